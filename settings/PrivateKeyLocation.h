#pragma once
// Where the configuration's private key lives, and what turns it into the working key of the encrypted values.

#include <cstddef>
#include <string>

namespace Vexil {

struct PrivateKeyLocation {
    std::string section = "Config";
    std::string key = "AgentKey";
    std::string keyMaterial;  // 64 hex digits
    std::size_t keyLength = 32;

    bool isValid() const { return !section.empty() && !key.empty() && !keyMaterial.empty() && keyLength >= 32; }
};

}  // namespace Vexil
