#include "settings/RegistryPathValidator.h"

#include "settings/RegistryPath.h"

#include <algorithm>
#include <array>

namespace Vexil {

void RegistryPathValidator::validate()
{
    if (value_.empty()) return;
    if (value_.size() >= 256) throw ValidationException("Registry Path is too long (more than 255 characters): " + value_);

    static const std::array<std::string, 5> roots = {"HKEY_CURRENT_USER", "HKEY_USERS", "HKEY_LOCAL_MACHINE",
                                                     "HKEY_CLASSES_ROOT", "HKEY_CURRENT_CONFIG"};
    const std::string root = value_.substr(0, value_.find('\\'));
    if (std::find(roots.begin(), roots.end(), root) == roots.end())
        throw ValidationException("Registry Path contains invalid root key: " + value_);
    // A value read through this path goes out with every event; the agent's own keys hold its secrets.
    if (isProtectedRegistryPath(splitRegistryPath(value_)))
        throw ValidationException("Registry Path names a key of the agent's own settings: " + value_);
}

}  // namespace Vexil
