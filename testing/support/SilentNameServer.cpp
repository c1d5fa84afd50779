/*
 * Opens a UDP socket on port 53 of a randomly drawn loopback address, trying up to 50 addresses
 * until one binds, and writes a resolv.conf naming that address into its own temporary folder.
 * names() drains the queries that have arrived without ever replying, and asResolver() wraps a
 * command so that this resolv.conf covers /etc/resolv.conf for that command alone.
 */
#include "testing/support/SilentNameServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <stdexcept>

namespace Vexil::test {

SilentNameServer::SilentNameServer(int timeoutSeconds)
{
    // An address of 127/8 drawn at random, so that tests running side by side each have their own port 53.
    std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < 50 && socket_ < 0; ++attempt) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(53);
        local.sin_addr.s_addr = htonl(0x7f000000u | (1u + random() % 0xfffffeu));
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (s < 0) throw std::runtime_error("socket failed");
        if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
            address_ = text;
            socket_ = s;
        } else {
            ::close(s);
        }
    }
    if (socket_ < 0) throw std::runtime_error("no loopback address with a free port 53");
    // attempts:1 makes the resolver send one try per server, so an unanswered lookup waits
    // timeoutSeconds.
    writeFile(dir_.file("resolv.conf"),
              "nameserver " + address_ + "\noptions timeout:" + std::to_string(timeoutSeconds) + " attempts:1\n");
}

SilentNameServer::~SilentNameServer() { ::close(socket_); }

std::vector<std::string> SilentNameServer::names()
{
    unsigned char packet[512];
    for (;;) {
        // Reading stops at the first failure, EAGAIN included; names_ keeps every earlier name, so
        // each call returns all names so far.
        const ssize_t n = ::recv(socket_, packet, sizeof packet, MSG_DONTWAIT);
        if (n < 0) break;
        // The question's name follows the 12-byte header as labels, each preceded by its length.
        std::string name;
        for (ssize_t at = 12; at < n && packet[at] != 0 && at + packet[at] < n; at += packet[at] + 1) {
            if (!name.empty()) name += '.';
            name.append(reinterpret_cast<const char*>(packet) + at + 1, packet[at]);
        }
        names_.push_back(name);
    }
    return names_;
}

std::vector<std::string> SilentNameServer::asResolver(const std::vector<std::string>& argv) const
{
    // sh is $0 and the resolv.conf path is $1; after the shift, exec replaces the shell, so argv
    // runs in the started process.
    std::vector<std::string> wrapped = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-ec",
                                        "mount --bind \"$1\" /etc/resolv.conf\n"
                                        "shift\n"
                                        "exec \"$@\"",
                                        "sh", dir_.file("resolv.conf")};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

}  // namespace Vexil::test
