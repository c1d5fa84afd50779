/*
 * Converts the Protocol and VerificationMode enums to and from their configuration texts. Parsing
 * ignores case, accepts "SSL" as another name for TLS, and throws std::out_of_range for unknown
 * text. Printing falls back to "UDP" or "STRICT" for unlisted values, so a parsed "ssl" prints
 * back as "TLS".
 */
#include "events/Protocol.h"

#include <boost/algorithm/string/predicate.hpp>

#include <stdexcept>

namespace Vexil {

std::string protocolToString(Protocol protocol)
{
    switch (protocol) {
    case Protocol::TCP: return "TCP";
    case Protocol::TLS: return "TLS";
    case Protocol::TLS_AUTH: return "TLS_AUTH";
    // Covers UDP and any value cast from a number outside the enumerators.
    default: return "UDP";
    }
}

Protocol protocolFromString(const std::string& text)
{
    using boost::algorithm::iequals;
    if (iequals(text, "SSL") || iequals(text, "TLS")) return Protocol::TLS;
    if (iequals(text, "TLS_AUTH")) return Protocol::TLS_AUTH;
    if (iequals(text, "TCP")) return Protocol::TCP;
    if (iequals(text, "UDP")) return Protocol::UDP;
    throw std::out_of_range("Protocol Unknown: " + text);
}

std::string verificationModeToString(VerificationMode mode)
{
    return mode == VerificationMode::ANY ? "ANY" : "STRICT";
}

VerificationMode verificationModeFromString(const std::string& text)
{
    using boost::algorithm::iequals;
    if (iequals(text, "STRICT")) return VerificationMode::STRICT;
    if (iequals(text, "ANY")) return VerificationMode::ANY;
    throw std::out_of_range("VerificationMode Unknown: " + text);
}

}  // namespace Vexil
