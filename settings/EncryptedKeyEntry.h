#pragma once
// A family of encrypted settings: the keys prefix + n + suffix (n = 1, 2, ...) of a section, and the key that
// equals the suffix.

#include <string>

namespace Vexil {

struct EncryptedKeyEntry {
    std::string section;
    std::string suffix;
    std::string prefix;

    bool operator==(const EncryptedKeyEntry&) const = default;
};

}  // namespace Vexil
