/*
 * Chooses the key material for encrypted settings. It takes a 64-digit hexadecimal value from the
 * product registry key when one is present and well formed, and otherwise the built-in default.
 */
#include "settings/SettingsKeyMaterial.h"

#include "common/platform/WinRegistry.h"
#include "settings/SettingsVocabulary.h"

namespace Vexil {

namespace {

const std::string materialValueName = "SettingsKeyMaterial";

bool isHex64(const std::string& text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

}  // namespace

const std::string& defaultSettingsKeyMaterial()
{
    // A function-local static: initialised once on the first call, so the returned reference stays
    // valid for the whole program.
    static const std::string material = "4906CC434F3D8AFF3EDC0217B94D57349C0AC45B507983821C34C748A948CDB9";
    return material;
}

std::string productKeyHex64(const std::string& valueName, const std::string& defaultValue)
{
    WinRegistry product(HKEY_LOCAL_MACHINE, Cfg::RegistryKey::ProductRoot);
    // A missing product key gives the default without the key ever being opened.
    if (!product.keyExists("")) return defaultValue;
    RegistryKey key = product.openKey(false);
    std::string text;
    // An unopenable key, an unreadable value or a malformed one (63 digits, or a non-hex
    // character) all fall back to the default; a good value is returned with its letter case as
    // stored.
    if (key && WinRegistry::readString(key, valueName, text) && isHex64(text)) return text;
    return defaultValue;
}

std::string settingsKeyMaterial() { return productKeyHex64(materialValueName, defaultSettingsKeyMaterial()); }

}  // namespace Vexil
