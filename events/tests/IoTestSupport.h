#pragma once
// Driving an I/O context from a test: run it handler by handler until a condition holds, with a deadline.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>

namespace Vexil::test {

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

}  // namespace Vexil::test
