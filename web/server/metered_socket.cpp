/*
 * Measures how long reads and writes on the socket wait on the client. started stamps when an
 * operation begins, and read_done or write_done adds the client's share to delay_ when it
 * completes. A read's share ends when the kernel last took in client bytes, as reported by
 * TCP_INFO. A write's share counts only if the kernel still holds unsent bytes at that moment.
 * client_delay adds the share of any operation still running, and the mutex guards every field so
 * another thread can poll it; the kernel is asked only between watch and unwatch.
 */
#include "web/server/metered_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace http::server {

void metered_socket::watch()
{
    std::lock_guard lock(mutex_);
    descriptor_ = socket_.native_handle();
}

void metered_socket::unwatch()
{
    std::lock_guard lock(mutex_);
    descriptor_ = -1;
}

void metered_socket::started(direction way)
{
    std::lock_guard lock(mutex_);
    (way == direction::in ? reading_ : writing_) = true;
    (way == direction::in ? read_since_ : write_since_) = clock::now();
}

void metered_socket::read_done()
{
    std::lock_guard lock(mutex_);
    if (!reading_) {
        return;
    }
    reading_ = false;
    // The read took the bytes when the server got to them; the client is charged only until they arrived.
    const auto now = clock::now();
    clock::time_point arrived = now;
    // Example: a read started at 0 ms, now is 50 ms and the last bytes came 20 ms ago, so arrived
    // is 30 ms and 30 ms are charged.
    if (!last_arrival(now, arrived) || arrived > now) {
        arrived = now;
    }
    // Bytes that were already waiting when the read began charge nothing.
    if (arrived > read_since_) {
        delay_ += arrived - read_since_;
    }
}

void metered_socket::write_done()
{
    std::lock_guard lock(mutex_);
    if (writing_ && client_not_taking()) {
        delay_ += clock::now() - write_since_;
    }
    writing_ = false;
}

bool metered_socket::client_not_taking() const
{
    int unsent = 0;
    return descriptor_ >= 0 && ::ioctl(descriptor_, SIOCOUTQ, &unsent) == 0 && unsent > 0;
}

metered_socket::clock::duration metered_socket::client_delay() const
{
    std::lock_guard lock(mutex_);
    const auto now = clock::now();
    if (writing_ && client_not_taking()) {
        return delay_ + (now - write_since_);
    }
    if (!reading_) {
        return delay_;
    }
    // Bytes still unread in the kernel have arrived: from then on the server is the one behind.
    int unread = 0;
    clock::time_point arrived;
    if (descriptor_ >= 0 && ::ioctl(descriptor_, FIONREAD, &unread) == 0 && unread > 0 && last_arrival(now, arrived)) {
        return delay_ + std::max(clock::duration::zero(), std::min(arrived, now) - read_since_);
    }
    return delay_ + (now - read_since_);
}

bool metered_socket::last_arrival(clock::time_point now, clock::time_point& at) const
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (descriptor_ < 0 || ::getsockopt(descriptor_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return false;
    }
    at = now - std::chrono::milliseconds(info.tcpi_last_data_recv);
    return true;
}

}  // namespace http::server
