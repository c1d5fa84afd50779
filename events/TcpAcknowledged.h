#pragma once
// How many bytes written on a TCP socket its peer has acknowledged. A plain stream has no receipts of its own; this
// is what lets a destination tell which records reached the collector before a connection was lost.

#include <cstdint>
#include <optional>

namespace Vexil {

// Empty when the system cannot tell (then every record written since the last known point counts as unconfirmed).
std::optional<std::uint64_t> tcpBytesAcknowledged(int socketHandle);
// Bytes written on the socket and not yet acknowledged (sent or not); 0 when the system cannot tell.
std::uint64_t tcpBytesQueued(int socketHandle);

}  // namespace Vexil
