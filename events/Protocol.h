#pragma once
// Transport and certificate-check choices of a destination, with their configuration texts.

#include <cstdint>
#include <string>

namespace Vexil {

enum class Protocol : std::int32_t { UDP = 0, TCP = 1, TLS = 2, TLS_AUTH = 3 };

enum class VerificationMode : std::int32_t { ANY = 0, STRICT = 1 };

// "UDP" for any value outside TCP, TLS and TLS_AUTH.
std::string protocolToString(Protocol protocol);
// SSL, TLS, TLS_AUTH, TCP, UDP in any case; throws std::out_of_range "Protocol Unknown: <text>".
Protocol protocolFromString(const std::string& text);
// "ANY" for 0, "STRICT" for anything else.
std::string verificationModeToString(VerificationMode mode);
// STRICT or ANY in any case; throws std::out_of_range "VerificationMode Unknown: <text>".
VerificationMode verificationModeFromString(const std::string& text);

}  // namespace Vexil
