#pragma once
// The registry's text export form (".reg", "Windows Registry Editor Version 5.00"): reading and writing.
//
//     [HKEY_LOCAL_MACHINE\SOFTWARE\Key]      a key (created when missing)
//     [-HKEY_LOCAL_MACHINE\SOFTWARE\Key]     a key deleted with everything below it
//     "Name"="text"  @="default value"       REG_SZ
//     "Count"=dword:0000000a                 REG_DWORD
//     "Data"=hex:01,02  hex(2): hex(7): hex(b): hex(N):   REG_BINARY, EXPAND_SZ, MULTI_SZ, QWORD, any type
//     "Name"=-                               a value deleted

#include "common/platform/RegistryStore.h"

#include <string>
#include <string_view>
#include <vector>

namespace Vexil {

class RegFile {
public:
    static constexpr const char* header = "Windows Registry Editor Version 5.00";

    struct Entry {
        enum class Kind { key, deleteKey, value, deleteValue } kind = Kind::key;
        std::string key;    // full key path with its root name, as written
        std::string name;   // value name ("" for the default value)
        RegistryStore::Value value;
        int line = 0;
    };

    // Reads a .reg text (UTF-8, or UTF-16LE with its byte-order mark). False with "line N: reason" on a fault.
    static bool parse(std::string_view text, std::vector<Entry>& entries, std::string& error);

    // "[path]" and one "name=data" line (wrapped as the registry editor wraps long hex lists).
    static std::string keyLine(const std::string& path);
    static std::string valueLine(const std::string& name, const RegistryStore::Value& value);
};

}  // namespace Vexil
