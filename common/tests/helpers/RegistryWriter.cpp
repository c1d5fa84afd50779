// Test helper: writes <count> REG_DWORD values named <prefix><n> = n into HKLM\SOFTWARE\Concurrency of the local
// registry store, each write a change of its own. Exit code 0 when every write succeeded.

#include "common/platform/WinRegistry.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s COUNT PREFIX\n", argv[0]);
        return 2;
    }
    int count = std::atoi(argv[1]);
    std::string prefix = argv[2];
    Vexil::WinRegistry reg(Vexil::HKEY_LOCAL_MACHINE, "SOFTWARE\\Concurrency");
    Vexil::RegistryKey key = reg.openKey(true);
    if (!key) return 1;
    for (int n = 0; n < count; ++n) {
        if (!Vexil::WinRegistry::writeDword(key, prefix + std::to_string(n), static_cast<std::uint32_t>(n))) {
            std::fprintf(stderr, "write %d failed\n", n);
            return 1;
        }
    }
    return 0;
}
