// Plays the installer: loads the support library with dlopen and calls its exports in the order given, one line of
// output per call. Usage: vexil_installer_driver <library> <call>...
//   start            StartVexilInstallLog(null)        start:<path>   StartVexilInstallLog(path, may be empty)
//   stop             StopVexilInstallLog()
//   hash:<password>  getPasswordHash(password)         hash-null      getPasswordHash(null)
//   instances:<host> GetInstanceNames(new map, host), printed as name:host,host;...
//   fail-random      makes OpenSSL's random generator fail from here on
//   pause:<file>     makes <file>.paused, then waits until <file> exists (two minutes at most; exit code 3 after)
// The installation calls take their arguments separated by "|"; "(null)" passes a null text:
//   need:<cluster>                       NeedNewInstallationDuringKeepSeetings
//   session:<text>                       SessionPassword
//   value:<subkey>|<type>|<name>|<text>  AddValue
//   objective:<plain flag>|<text>        AddObjective (the text may hold "|" and TABs)
//   finish:<path>|<account>|<password>|<encrypted>|<cluster>|<keep settings>   FinishInstall
//   services:<Start|Stop|Delete|Update>|<cluster>|<force>                      <name>VexilServices
//   uninstall:<cluster>|<path>|<instance>|<in uninstall>                       Uninstall
//   remove-entries  RemoveMSIAddRemoveProgramsEntry    upgrade:<path>  RemoteUpgrade    is-cluster  IsCluster
// Exit code 2 when the library or an export cannot be found.

#include "common/tests/FailingRandom.h"
#include "installer/InstanceDiscovery.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set once by main before any call is handled; find looks up every export in this handle.
void* library = nullptr;

// Resolves an export and casts it to the caller's function-pointer type. A missing export ends the
// process with exit code 2 instead of returning, so callers never get a null pointer. The cast is
// only correct when Function matches the export's real signature.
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

// The fields of an argument; "(null)" stands for a null text.
struct Fields {
    // Kept the same length as null: entry i of each describes field i.
    std::vector<std::string> texts;
    std::vector<bool> null;
    // An index past the end or a "(null)" field gives nullptr. The pointer lives only as long as
    // this Fields, which for split(...).text(0) is the end of the full call expression.
    const char* text(std::size_t i) const { return i < texts.size() && !null[i] ? texts[i].c_str() : nullptr; }
    std::uint32_t number(std::size_t i) const
    {
        // Base 0 lets the text pick its radix: "0x10" reads as 16, "010" as 8. A missing field or
        // non-numeric text gives 0.
        return i < texts.size() ? static_cast<std::uint32_t>(std::strtoul(texts[i].c_str(), nullptr, 0)) : 0;
    }
};

// Always yields exactly count fields, and the last one keeps the rest of the text. For example,
// split("1|a|b", 2) gives "1" and "a|b". A null argument gives count empty fields, not null ones.
Fields split(const char* argument, std::size_t count)
{
    Fields fields;
    std::string rest = argument ? argument : "";
    for (std::size_t i = 0; i < count; ++i) {
        // The last field never looks for a bar, which is why an objective's text may itself hold
        // "|".
        const std::size_t bar = i + 1 < count ? rest.find('|') : std::string::npos;
        const std::string field = rest.substr(0, bar);
        fields.texts.push_back(field);
        fields.null.push_back(field == "(null)");
        // With no bar left, rest becomes empty, so split("a", 3) gives "a", "", "".
        rest = bar == std::string::npos ? std::string() : rest.substr(bar + 1);
    }
    return fields;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <library> <call>...\n", argv[0]);
        return 2;
    }
    // RTLD_NOW binds all of the library's symbols at load time, so an unresolvable dependency
    // fails here with dlerror's message rather than at the first call.
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
    using StartLog = int (*)(const char*);
    using StopLog = int (*)();
    using PasswordHash = const char* (*)(const char*);
    using InstanceNames = void (*)(InstanceNodeMap*, const std::string*);
    using FlagCall = std::uint32_t (*)(std::uint32_t);
    using TwoFlags = std::uint32_t (*)(std::uint32_t, std::uint32_t);
    using TextCall = std::uint32_t (*)(const char*);
    using AddValueCall = int (*)(const char*, std::int32_t, const char*, const char*);
    using AddObjectiveCall = int (*)(const char*, std::uint32_t);
    using FinishCall = std::uint32_t (*)(const char*, const char*, const char*, std::uint32_t, std::uint32_t,
                                         std::uint32_t, const char*);
    using UninstallCall = std::uint32_t (*)(std::uint32_t, const char*, const char*, std::uint32_t);
    using NoArguments = std::uint32_t (*)();
    // Empty until "fail-random" appears. Once emplaced, it stays alive until main returns, so
    // every later call sees the failing generator.
    std::optional<Vexil::test::FailingRandom> failingRandom;  // for the rest of the run once asked for

    for (int i = 2; i < argc; ++i) {
        const std::string call = argv[i];
        const auto colon = call.find(':');
        const std::string name = call.substr(0, colon);
        // Points into argv itself. A call without a colon passes null, and "name:" passes an empty
        // string; this is how "hash-null" differs from "hash:" and "start" from "start:<path>".
        const char* argument = colon == std::string::npos ? nullptr : argv[i] + colon + 1;
        if (name == "start") {
            std::printf("start=%d\n", find<StartLog>("StartVexilInstallLog")(argument));
        } else if (name == "stop") {
            std::printf("stop=%d\n", find<StopLog>("StopVexilInstallLog")());
        } else if (name == "hash" || name == "hash-null") {
            const char* hash = find<PasswordHash>("getPasswordHash")(argument);
            // A null result is printed as "(null)" so it can be told apart from an empty hash,
            // which prints "hash=".
            std::printf("hash=%s\n", hash ? hash : "(null)");
        } else if (name == "instances") {
            InstanceNodeMap map;
            const std::string host = argument ? argument : "";
            find<InstanceNames>("GetInstanceNames")(&map, &host);
            std::string text;
            for (const auto& [instance, hosts] : map) {
                text += instance + ":";
                // An identity comparison with back() marks the last host, which is followed by ";"
                // instead of ","; for example, one host gives "REPORTS:INSTALLHOST;".
                for (const std::string& each : hosts) text += each + (&each == &hosts.back() ? ";" : ",");
            }
            std::printf("instances=%s\n", text.c_str());
        } else if (name == "need") {
            std::printf("need=%u\n", find<FlagCall>("NeedNewInstallationDuringKeepSeetings")(split(argument, 1).number(0)));
        } else if (name == "session") {
            std::printf("session=%u\n", find<TextCall>("SessionPassword")(split(argument, 1).text(0)));
        } else if (name == "value") {
            const Fields f = split(argument, 4);
            std::printf("value=%d\n", find<AddValueCall>("AddValue")(f.text(0), static_cast<std::int32_t>(f.number(1)),
                                                                      f.text(2), f.text(3)));
        } else if (name == "objective") {
            const Fields f = split(argument, 2);
            // The argument lists the flag first, but the export takes the text first, so the
            // fields are passed in swapped order.
            std::printf("objective=%d\n", find<AddObjectiveCall>("AddObjective")(f.text(1), f.number(0)));
        } else if (name == "finish") {
            const Fields f = split(argument, 6);
            // The seventh parameter is always passed as null; no argument field maps to it.
            std::printf("finish=%u\n", find<FinishCall>("FinishInstall")(f.text(0), f.text(1), f.text(2), f.number(3),
                                                                         f.number(4), f.number(5), nullptr));
        } else if (name == "services") {
            const Fields f = split(argument, 3);
            // The first field picks the export, so "Stop|0|1" calls StopVexilServices(0, 1). Any
            // other word fails in find with exit code 2.
            const std::string exportName = f.texts[0] + "VexilServices";
            std::printf("services=%u\n", find<TwoFlags>(exportName.c_str())(f.number(1), f.number(2)));
        } else if (name == "uninstall") {
            const Fields f = split(argument, 4);
            std::printf("uninstall=%u\n",
                        find<UninstallCall>("Uninstall")(f.number(0), f.text(1), f.text(2), f.number(3)));
        } else if (name == "remove-entries") {
            std::printf("remove-entries=%u\n", find<NoArguments>("RemoveMSIAddRemoveProgramsEntry")());
        } else if (name == "upgrade") {
            std::printf("upgrade=%u\n", find<TextCall>("RemoteUpgrade")(split(argument, 1).text(0)));
        } else if (name == "is-cluster") {
            std::printf("is-cluster=%u\n", find<NoArguments>("IsCluster")());
        } else if (name == "fail-random") {
            failingRandom.emplace();
        } else if (name == "pause" && argument) {
            const std::string go = argument;
            // The marker file tells the watching test that every earlier call has finished and the
            // driver is now waiting.
            if (std::FILE* paused = std::fopen((go + ".paused").c_str(), "w")) std::fclose(paused);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            // Polls every 10 ms; if the go file never appears, the run ends with exit code 3 and
            // the remaining calls are skipped.
            while (access(go.c_str(), F_OK) != 0) {
                if (std::chrono::steady_clock::now() >= deadline) return 3;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } else {
            // Stops the run at the first unknown call; results already printed stay on stdout
            // because each one was flushed.
            std::fprintf(stderr, "unknown call %s\n", call.c_str());
            return 2;
        }
        // Flushing after each call makes its result line reach the pipe before the next call runs,
        // even if that call pauses or ends the process.
        std::fflush(stdout);
    }
    return 0;
}
