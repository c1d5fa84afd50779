/*
 * Names the root keys and builds the predefined root handle, which has full access and no store
 * yet.
 */
#include "common/platform/RegistryKey.h"

#include "common/platform/RegistryStore.h"

namespace Vexil {

const char* rootKeyName(RootKey root)
{
    switch (root) {
    case RootKey::classesRoot: return "HKEY_CLASSES_ROOT";
    case RootKey::currentUser: return "HKEY_CURRENT_USER";
    case RootKey::localMachine: return "HKEY_LOCAL_MACHINE";
    case RootKey::users: return "HKEY_USERS";
    case RootKey::currentConfig: return "HKEY_CURRENT_CONFIG";
    }
    // A value outside the enum is named as the local machine.
    return "HKEY_LOCAL_MACHINE";
}

RegistryKey::RegistryKey(RootKey root) : root_(root), access_(KEY_ALL_ACCESS), predefined_(true) {}

}  // namespace Vexil
