/*
 * Resolves a library file name, compared in lower case, to an entry of a fixed table of named
 * functions, and counts loads against that entry. load hands out a pointer into the table,
 * function looks a name up in it, and release finds the entry by address and decrements its count.
 * The table is built once on first use, and one mutex guards the counts.
 */
#include "common/platform/SystemModules.h"

#include "common/platform/WinRegistry.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace Vexil {

namespace {

// Gives WinRegistry::deleteKeyEx the RegDeleteKeyExA signature: a null path becomes the empty
// string and the reserved argument is ignored.
LSTATUS regDeleteKeyExA(const RegistryKey& parent, const char* path, std::uint32_t view, std::uint32_t)
{
    return WinRegistry::deleteKeyEx(parent, path ? path : "", view);
}

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

struct SystemModules::Module {
    std::map<std::string, void*> functions;
    int loads = 0;
};

namespace {

std::mutex modulesMutex;

std::map<std::string, SystemModules::Module>& modules()
{
    // Keys are lower case, so lowerCase("AdvAPI32.dll") finds this entry; map nodes never move, so
    // handles stay valid.
    static std::map<std::string, SystemModules::Module> table = {
        {"advapi32.dll", {{{"RegDeleteKeyExA", reinterpret_cast<void*>(&regDeleteKeyExA)}}, 0}},
    };
    return table;
}

}  // namespace

SystemModules::Handle SystemModules::load(const std::string& fileName)
{
    std::lock_guard<std::mutex> lock(modulesMutex);
    auto found = modules().find(lowerCase(fileName));
    if (found == modules().end()) return nullptr;
    ++found->second.loads;
    return &found->second;
}

void* SystemModules::function(Handle module, const std::string& name)
{
    if (!module) return nullptr;
    auto found = module->functions.find(name);
    return found == module->functions.end() ? nullptr : found->second;
}

bool SystemModules::release(Handle module)
{
    std::lock_guard<std::mutex> lock(modulesMutex);
    // The handle carries no name, so the entry is found by address; any other pointer returns
    // false.
    for (auto& [name, entry] : modules()) {
        if (&entry != module) continue;
        if (entry.loads == 0) return false;
        --entry.loads;
        return true;
    }
    return false;
}

int SystemModules::loadCount(const std::string& fileName)
{
    std::lock_guard<std::mutex> lock(modulesMutex);
    auto found = modules().find(lowerCase(fileName));
    return found == modules().end() ? 0 : found->second.loads;
}

}  // namespace Vexil
