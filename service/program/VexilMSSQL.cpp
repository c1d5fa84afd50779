// Entry of the SQL Server audit agent.

#include "common/Logging.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

VEXIL_FILE_LOGGER()

namespace {

std::string programPath(const char* argv0)
{
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return argv0 ? argv0 : "";
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace

int main(int argc, char** argv)
{
    VLOG(Vexil::Severity::info, "Main") << "Vexil MSSQL agent v" << VEXIL_VERSION
                                         << " started with command line parameters \"" << programPath(argv[0]);
    Vexil::setLogLevel("", Vexil::Severity::info);

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.compare(0, 2, "-v") == 0) {
            std::printf("%s Version %s\n", "VexilMSSQL", VEXIL_VERSION);
            std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            return 0;
        }
    }
    return 0;
}
