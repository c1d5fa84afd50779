#pragma once
// A name server that never answers: a UDP socket on port 53 of a loopback address of its own, which takes the
// queries and leaves them unanswered, so that a lookup through it lasts the resolver's whole time-out. A program is
// pointed at it in a mount namespace of its own, where a resolv.conf naming it stands over /etc/resolv.conf;
// nothing outside sees it.

#include "testing/support/TestSupport.h"

#include <string>
#include <vector>

namespace Vexil::test {

class SilentNameServer {
public:
    // timeoutSeconds: how long the resolver waits for each of its tries (glibc's bound is 30).
    explicit SilentNameServer(int timeoutSeconds = 30);
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    const std::string& address() const { return address_; }
    // The names asked for so far, in their order.
    std::vector<std::string> names();
    // The command line that runs argv with this server as its only name server. Its process id is argv's.
    std::vector<std::string> asResolver(const std::vector<std::string>& argv) const;

private:
    TempDir dir_;
    std::string address_;
    int socket_ = -1;
    std::vector<std::string> names_;
};

}  // namespace Vexil::test
