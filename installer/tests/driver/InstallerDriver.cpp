// Plays the installer: loads the support library with dlopen and calls its exports in the order given, one line of
// output per call. Usage: vexil_installer_driver <library> <call>...
//   start            StartVexilInstallLog(null)        start:<path>   StartVexilInstallLog(path, may be empty)
//   stop             StopVexilInstallLog()
//   hash:<password>  getPasswordHash(password)         hash-null      getPasswordHash(null)
//   instances:<host> GetInstanceNames(new map, host), printed as name:host,host;...
//   fail-random      makes OpenSSL's random generator fail from here on
// Exit code 2 when the library or an export cannot be found.

#include "common/tests/FailingRandom.h"
#include "installer/InstanceDiscovery.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void* library = nullptr;

template <typename Function>
Function find(const char* name)
{
    void* symbol = dlsym(library, name);
    if (!symbol) {
        std::fprintf(stderr, "missing export %s\n", name);
        std::exit(2);
    }
    return reinterpret_cast<Function>(symbol);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <library> <call>...\n", argv[0]);
        return 2;
    }
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    using StartLog = int (*)(const char*);
    using StopLog = int (*)();
    using PasswordHash = const char* (*)(const char*);
    using InstanceNames = void (*)(InstanceNodeMap*, const std::string*);

    for (int i = 2; i < argc; ++i) {
        const std::string call = argv[i];
        const auto colon = call.find(':');
        const std::string name = call.substr(0, colon);
        const char* argument = colon == std::string::npos ? nullptr : argv[i] + colon + 1;
        if (name == "start") {
            std::printf("start=%d\n", find<StartLog>("StartVexilInstallLog")(argument));
        } else if (name == "stop") {
            std::printf("stop=%d\n", find<StopLog>("StopVexilInstallLog")());
        } else if (name == "hash" || name == "hash-null") {
            const char* hash = find<PasswordHash>("getPasswordHash")(argument);
            std::printf("hash=%s\n", hash ? hash : "(null)");
        } else if (name == "instances") {
            InstanceNodeMap map;
            const std::string host = argument ? argument : "";
            find<InstanceNames>("GetInstanceNames")(&map, &host);
            std::string text;
            for (const auto& [instance, hosts] : map) {
                text += instance + ":";
                for (const std::string& each : hosts) text += each + (&each == &hosts.back() ? ";" : ",");
            }
            std::printf("instances=%s\n", text.c_str());
        } else if (name == "fail-random") {
            new Vexil::test::FailingRandom();  // for the rest of the run
        } else {
            std::fprintf(stderr, "unknown call %s\n", call.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
