#pragma once
// Where a network destination sends: host, port, transport, certificate check and the TLS_AUTH key.

#include "events/Protocol.h"

#include <cstdint>
#include <string>

namespace Vexil {

struct NetworkTarget {
    Protocol protocol = Protocol::UDP;
    VerificationMode verificationMode = VerificationMode::STRICT;  // ANY only when set explicitly
    std::string host;
    std::uint16_t port = 0;
    std::string authKey;  // clear text; never part of any description

    // host:port:protocol, plus :mode for TLS.
    std::string toString() const;
};

// An agent-manager server: a TLS target with the manager's own key.
struct ManagerTarget : NetworkTarget {
    std::string managerAuthKey;
};

}  // namespace Vexil
