/*
 * Holds the host-facts singleton and the helpers built on its virtual queries. getInstance makes
 * one WinSystem on first use. Each getFirst* helper asks for all adapters again through
 * firstAddress and returns an empty string when none qualifies.
 */
#include "common/System.h"

#include "common/platform/WinSystem.h"

#include <cstring>

namespace Vexil {

namespace {

// The first adapter (static ones only when asked) that has an address, with that address.
bool firstAddress(System& system, bool staticOnly, std::string& address, std::string& adapterName)
{
    // Each call reads the adapter list anew, so an address and a name taken by two helper calls
    // can come from different adapters if the list changes between them.
    for (const auto& adapter : system.getNetworkAdapters(true)) {
        if (adapter.addresses.empty()) continue;
        if (staticOnly && !(!adapter.dhcp)) continue;
        address = adapter.addresses.front().to_string();
        adapterName = adapter.name;
        return true;
    }
    return false;
}

}  // namespace

System& System::getInstance()
{
    static WinSystem instance;
    return instance;
}

bool System::hasIpAddress() { return !getIpAddresses(true).empty(); }

std::string System::getFirstIpAddress()
{
    std::string address, name;
    firstAddress(*this, false, address, name);
    return address;
}

std::string System::getFirstAdapterName()
{
    std::string address, name;
    firstAddress(*this, false, address, name);
    return name;
}

std::string System::getFirstStaticIpAddress()
{
    std::string address, name;
    firstAddress(*this, true, address, name);
    return address;
}

std::string System::getFirstStaticAdapterName()
{
    std::string address, name;
    firstAddress(*this, true, address, name);
    return name;
}

std::string getFqdn() { return System::getInstance().getFqdn(); }

std::string formatSystemError(std::uint32_t code)
{
    char buffer[255] = {};
    // This is the GNU form of strerror_r: the returned pointer, which need not point to buffer,
    // holds the text.
    const char* text = strerror_r(static_cast<int>(code), buffer, sizeof(buffer));
    const std::string message = text ? text : "";
    // Messages that only name an unknown code, such as "Unknown error 99999", count as none.
    if (message.empty() || message.rfind("Unknown error", 0) == 0) return {};
    return message + "\r\n";
}

}  // namespace Vexil
