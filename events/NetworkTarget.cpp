/*
 * Describes a target as host:port:protocol; only TLS, not TLS_AUTH, appends the verification mode.
 */
#include "events/NetworkTarget.h"

namespace Vexil {

std::string NetworkTarget::toString() const
{
    std::string text = host + ":" + std::to_string(port) + ":" + protocolToString(protocol);
    if (protocol == Protocol::TLS) text += ":" + verificationModeToString(verificationMode);
    return text;
}

}  // namespace Vexil
