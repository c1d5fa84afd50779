#pragma once
// Connection states shared by the network destinations. The values are shown in logs and pages; keep them.

#include <cstdint>

namespace Vexil {

enum NetworkDestinationState : std::int32_t {
    Initial = 0,
    Resolving = 1,
    ResolveFailed = 2,
    ResolveDelay = 3,
    Connecting = 4,
    ConnectFailed = 5,
    ConnectDelay = 6,
    Connected = 7,
    Disconnected = 8,
    Sending = 9,
    SendFailed = 10,
    Handshake = 11,
    HandshakeFailed = 12,
    AuthenticatingTLS = 13,
    TLSAuthenticationFailed = 14,
};

}  // namespace Vexil
