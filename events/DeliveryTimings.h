#pragma once
// The waits of the delivery road. The program runs with these defaults; tests shorten them.

#include <chrono>

namespace Vexil {

struct DeliveryTimings {
    using Duration = std::chrono::microseconds;

    // Statistics step and token-bucket refill of every destination.
    Duration tick = std::chrono::seconds(1);
    // Network destinations: pause after a failed resolution or connection before starting again.
    Duration resolveDelay = std::chrono::seconds(30);
    Duration connectDelay = std::chrono::seconds(30);
    // TCP: how long "Connect Failed" shows after a write error before the connect delay starts.
    Duration sendFailedHold = std::chrono::seconds(1);
    // TLS: a handshake still running after this time is abandoned.
    Duration handshakeTimeout = std::chrono::seconds(10);
    // TLS_AUTH: the collector's reply to our public value must arrive within this time.
    Duration authenticationTimeout = std::chrono::seconds(5);
    // UDP: a datagram not sent within this time fails.
    Duration sendTimeout = std::chrono::seconds(60);
    // File destination: retry of a file that cannot be opened.
    Duration reopenDelay = std::chrono::seconds(1);
    // Destination manager: check of the registered queues, and retry of a worker held by its rate limit.
    Duration queueCheck = std::chrono::seconds(5);
    Duration rateLimitRetry = std::chrono::seconds(1);
    // Stream destinations: first look for the peer's acknowledgements when nothing else wakes the worker; the wait
    // doubles up to the longest one while none come. The next send waits for them, so the first look comes soon.
    Duration confirmPoll = std::chrono::microseconds(200);
    Duration confirmPollLongest = std::chrono::seconds(1);
    // Stop: how long the workers wait for the peers to acknowledge what was sent before the queues are saved.
    Duration stopAcknowledgeWait = std::chrono::seconds(5);
};

}  // namespace Vexil
