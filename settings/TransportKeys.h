#pragma once
// The keys under which older agents and installers sent authentication keys: a key of the agent-manager server and
// a key of destinations. Values found encrypted under them are read and then kept under the configuration's own
// working key; nothing is ever encrypted with them.

#include <string>

namespace Vexil {

// The value "ManagerTransportKey" under the product key when it holds 64 hexadecimal digits, otherwise the built-in
// default (which every value sent so far relies on).
std::string managerTransportKey();
// The same with the value "DestinationTransportKey".
std::string destinationTransportKey();

const std::string& defaultManagerTransportKey();
const std::string& defaultDestinationTransportKey();

}  // namespace Vexil
