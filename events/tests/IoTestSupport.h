#pragma once
// Driving an I/O context from a test: run it handler by handler until a condition holds, with a deadline.

#include "events/Destination.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace Vexil::test {

// Waits of the delivery road short enough for tests; the TLS timeouts stay long enough for a loaded machine.
inline DeliveryTimings fastTimings()
{
    using namespace std::chrono_literals;
    DeliveryTimings timings;
    timings.resolveDelay = 100ms;
    timings.connectDelay = 100ms;
    timings.sendFailedHold = 20ms;
    timings.tick = 50ms;
    timings.handshakeTimeout = 5s;
    timings.authenticationTimeout = 5s;
    return timings;
}

inline bool runUntil(boost::asio::io_context& context, const std::function<bool()>& condition,
                     std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        context.restart();
        context.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Sends the records one after the other as the destination worker does: each once the destination is available, and
// again after a failed send. False when the destination did not come up in time.
inline bool deliver(boost::asio::io_context& context, Destination& destination, const std::vector<std::string>& records)
{
    for (const auto& record : records) {
        for (bool sent = false; !sent;) {
            if (!runUntil(context, [&] { return destination.isAvailable(); })) return false;
            bool done = false;
            destination.send(record, [&](const boost::system::error_code& code, std::size_t) {
                sent = !code;
                done = true;
            });
            if (!runUntil(context, [&] { return done; })) return false;
        }
    }
    return true;
}

}  // namespace Vexil::test
