#pragma once
// A real collector for tests: an rsyslogd of the test's own (own config, pid file and work folder in a temporary
// folder), in the foreground, bound to 127.0.0.1 on a free port, writing every received message's raw text as one
// line of its output file. Stopped and reaped on destruction.

#include "testing/support/TestSupport.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Vexil::test {

// A port on 127.0.0.1 that was free a moment ago (for peers that cannot report the port they bound), and that no
// other test program running now was given.
std::uint16_t freeLoopbackPort();
// The same with the claims in the given folder rather than the one every test program shares.
std::uint16_t freeLoopbackPort(const std::string& claimFolder);
// The bytes written on connections to 127.0.0.1:port that their peer has not acknowledged yet.
std::uint64_t unacknowledgedBytesTo(std::uint16_t port);

class RsyslogPeer {
public:
    struct Options {
        bool udp = true;
        bool tcp = true;
        // The port to bind; 0 takes a free one.
        std::uint16_t port = 0;
        // Also a local socket, as the system log's, that a program run through asSystemLog sends its syslog(3) to.
        bool local = false;
    };

    RsyslogPeer() : RsyslogPeer(Options{}) {}
    explicit RsyslogPeer(const Options& options);
    ~RsyslogPeer();
    RsyslogPeer(const RsyslogPeer&) = delete;
    RsyslogPeer& operator=(const RsyslogPeer&) = delete;

    std::uint16_t port() const { return port_; }
    // rsyslogd's process id (a test may stop and continue it to stall the collector).
    int pid() const { return pid_; }
    // The received messages so far, one per line, in arrival order.
    std::vector<std::string> lines() const;
    // Waits until at least count messages arrived; the messages then.
    std::vector<std::string> waitForLines(std::size_t count,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    // Stops rsyslogd (by its process id, as an operator would) and starts it again on the same port; what it
    // received before stays in lines(). A sender's process id, when given, is held while rsyslogd reads all that
    // its kernel acknowledged and stops, so that the stop loses none of it.
    void restart(int sender = -1);
    // The command line that runs argv with this collector's local socket as its system log (/dev/log): in a mount
    // namespace of its own, where /dev is overlaid so that nothing outside sees the socket. Its process id is argv's.
    std::vector<std::string> asSystemLog(const std::vector<std::string>& argv) const;
    // False where a mount namespace cannot be made (asSystemLog needs one).
    static bool systemLogCanBeRedirected();
    // rsyslogd's own standard output and error, for failure messages.
    std::string diagnostics() const;

private:
    void start();
    void stop();

    Options options_;
    TempDir dir_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

}  // namespace Vexil::test
