#pragma once
// Binding a function of a system library at run time (LoadLibrary, GetProcAddress, FreeLibrary). The system
// libraries here are the stand-ins of this folder, known by their Windows file names (compared without regard to
// case). A library counts its loads and is released when the count drops back to zero.
//
//     SystemModules::Handle module = SystemModules::load("AdvAPI32.dll");
//     auto remove = reinterpret_cast<RegDeleteKeyExAFunction>(SystemModules::function(module, "RegDeleteKeyExA"));
//     ...
//     SystemModules::release(module);

#include "common/platform/RegistryKey.h"
#include "common/platform/WinError.h"

#include <cstdint>
#include <string>

namespace Vexil {

// RegDeleteKeyExA of "AdvAPI32.dll": the plain delete of a key without sub-keys, in a registry view.
using RegDeleteKeyExAFunction = LSTATUS (*)(const RegistryKey& parent, const char* path, std::uint32_t view,
                                            std::uint32_t reserved);

class SystemModules {
public:
    struct Module;
    using Handle = const Module*;

    // Null when there is no such library.
    static Handle load(const std::string& fileName);
    // Null for a null handle or a name the library does not export.
    static void* function(Handle module, const std::string& name);
    // False for a null handle or a library that is not loaded.
    static bool release(Handle module);
    // How many loads of the library are not yet released.
    static int loadCount(const std::string& fileName);
};

}  // namespace Vexil
