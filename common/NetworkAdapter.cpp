/*
 * Checks, writes and reads one adapter address as text. toText builds the stored form
 * "name|description|code|address", parse reads it back field by field, and toDisplayText builds
 * the label shown to users. Both writers call validate first, so a missing address, name or
 * description raises ValidationException before any text is made.
 */
#include "common/NetworkAdapter.h"

#include "common/HostValidator.h"

namespace Vexil {

bool NetworkAdapter::validate(const std::string& address) const
{
    if (address.empty()) throw ValidationException("NetworkAdapter : IP not given");
    if (name.empty()) throw ValidationException("NetworkAdapter : Name not given");
    if (description.empty()) throw ValidationException("NetworkAdapter : Description not given");
    return true;
}

std::string NetworkAdapter::toText(const std::string& address) const
{
    validate(address);
    // The tribool gives "1" for true and "0" for false, and indeterminate falls through to "2".
    // parse turns "2", or any other code, back into indeterminate.
    const char* code = dhcp ? "1" : !dhcp ? "0" : "2";
    return name + "|" + description + "|" + code + "|" + address;
}

std::string NetworkAdapter::toDisplayText(const std::string& address) const
{
    validate(address);
    const char* mode = dhcp ? "DHCP" : !dhcp ? "STATIC" : "";
    return description + " " + mode + " " + address;
}

void NetworkAdapter::parse(const std::string& text)
{
    std::string rest = text;
    auto field = [&rest](const char* missing) {
        const auto bar = rest.find('|');
        if (bar == std::string::npos || bar == 0) throw ValidationException(missing);
        std::string value = rest.substr(0, bar);
        rest.erase(0, bar + 1);
        return value;
    };
    // Fields are assigned as they are read, so a failure further on leaves the earlier ones
    // already changed.
    name = field("Invalid NetworkAdapter : name not found");
    description = field("Invalid NetworkAdapter : description not found");
    const std::string code = field("Invalid NetworkAdapter : DHCP information not found");
    dhcp = code == "0" ? boost::logic::tribool(false)
         : code == "1" ? boost::logic::tribool(true)
                       : boost::logic::tribool(boost::logic::indeterminate);
    if (rest.empty()) throw ValidationException("Invalid NetworkAdapter : IP not found");

    HostValidator check(HostValidator::ipv4Only, 0, false);
    check.setValue(rest);
    check.validate();
    addresses = {boost::asio::ip::make_address_v4(rest)};
}

}  // namespace Vexil
