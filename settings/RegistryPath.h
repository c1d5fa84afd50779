#pragma once
// A registry value named by one path text, "ROOT\key\path\value": how the path splits into root key name, key path
// and value name, and which keys such a path may never name.

#include <string>

namespace Vexil {

struct RegistryPath {
    std::string root;       // one of the five root key names, or empty (then HKEY_LOCAL_MACHINE)
    std::string keyPath;    // may be empty
    std::string valueName;  // may be empty (the key's default value)
};

// A first component that is exactly a root key name is the root; the last component is the value name.
RegistryPath splitRegistryPath(const std::string& path);

// True when the path leads into the agent's own configuration or the policy keys of its maker (case ignored, as
// the registry ignores it). Those keys hold the private key and the authentication keys, and a value read through
// a configured path is sent out with every event.
bool isProtectedRegistryPath(const RegistryPath& path);

}  // namespace Vexil
