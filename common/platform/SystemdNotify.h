#pragma once
// Tells a service manager of the systemd kind about the service's state ("READY=1", "STOPPING=1") through the
// datagram socket named by NOTIFY_SOCKET. Without that variable it does nothing.

#include <string>

namespace Vexil {

// False when the variable is set but the message could not be sent.
bool notifySystemd(const std::string& state);

}  // namespace Vexil
