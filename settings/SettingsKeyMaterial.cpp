#include "settings/SettingsKeyMaterial.h"

namespace Vexil {

const std::string& defaultSettingsKeyMaterial()
{
    static const std::string material = "4906CC434F3D8AFF3EDC0217B94D57349C0AC45B507983821C34C748A948CDB9";
    return material;
}

std::string settingsKeyMaterial() { return defaultSettingsKeyMaterial(); }

}  // namespace Vexil
