// Kept apart: the kernel's tcp_info (with the acknowledged-byte count) clashes with the C library's declaration
// that the socket headers pull in.
#include "events/TcpAcknowledged.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace Vexil {

std::optional<std::uint64_t> tcpBytesAcknowledged(int socketHandle)
{
    struct tcp_info info {};
    socklen_t length = sizeof info;
    if (getsockopt(socketHandle, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return std::nullopt;
    }
    if (length < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
        return std::nullopt;
    }
    return info.tcpi_bytes_acked;
}

std::uint64_t tcpBytesQueued(int socketHandle)
{
    int queued = 0;
    if (ioctl(socketHandle, SIOCOUTQ, &queued) != 0 || queued < 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(queued);
}

}  // namespace Vexil
