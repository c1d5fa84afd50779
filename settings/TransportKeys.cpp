#include "settings/TransportKeys.h"

#include "common/platform/WinRegistry.h"
#include "settings/SettingsVocabulary.h"

#include <algorithm>
#include <cctype>

namespace Vexil {

namespace {

std::string configuredKey(const std::string& valueName, const std::string& fallback)
{
    const WinRegistry product(HKEY_LOCAL_MACHINE, Cfg::RegistryKey::ProductRoot);
    const RegistryKey key = product.openKey(false);
    std::string text;
    if (!key || !WinRegistry::readString(key, valueName, text)) return fallback;
    const bool hex64 = text.size() == 64 &&
                       std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
    return hex64 ? text : fallback;
}

}  // namespace

const std::string& defaultManagerTransportKey()
{
    static const std::string key = "A1C63E0F2B8D47952E6F0C3A9B17D4E8563F0A2C7E914B6D08F3A5C2E71B9D46";
    return key;
}

const std::string& defaultDestinationTransportKey()
{
    static const std::string key = "5E2B9C07D4A1F6382B0E7C5D19A4F3E6C80B2D7A4E9163F5B2C8D0A7E6F14B93";
    return key;
}

std::string managerTransportKey() { return configuredKey("ManagerTransportKey", defaultManagerTransportKey()); }

std::string destinationTransportKey()
{
    return configuredKey("DestinationTransportKey", defaultDestinationTransportKey());
}

}  // namespace Vexil
