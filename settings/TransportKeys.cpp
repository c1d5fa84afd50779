/*
 * Supplies the two transport keys. Each one comes from productKeyHex64, which is given a value
 * name and a built-in hexadecimal default.
 */
#include "settings/TransportKeys.h"

#include "settings/SettingsKeyMaterial.h"

namespace Vexil {

const std::string& defaultManagerTransportKey()
{
    // The default is built once, on the first call, as a function-local static, so the returned
    // reference stays valid until the program ends.
    static const std::string key = "A1C63E0F2B8D47952E6F0C3A9B17D4E8563F0A2C7E914B6D08F3A5C2E71B9D46";
    return key;
}

const std::string& defaultDestinationTransportKey()
{
    static const std::string key = "5E2B9C07D4A1F6382B0E7C5D19A4F3E6C80B2D7A4E9163F5B2C8D0A7E6F14B93";
    return key;
}

std::string managerTransportKey() { return productKeyHex64("ManagerTransportKey", defaultManagerTransportKey()); }

std::string destinationTransportKey()
{
    return productKeyHex64("DestinationTransportKey", defaultDestinationTransportKey());
}

}  // namespace Vexil
