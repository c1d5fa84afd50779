#pragma once
// The test agent manager (agent_manager.py, run by Debian's Python) as a test holds it: started on 127.0.0.1 with a
// certificate, answering from a scenario the test can change at any time, every request recorded. Stopped and
// reaped on destruction; restart keeps the port.

#include "testing/support/TestSupport.h"

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Vexil::test {

class TestManager {
public:
    // certificate and key: PEM files of the manager's certificate chain and its key.
    TestManager(std::string certificate, std::string key, const boost::json::object& scenario = {});
    ~TestManager();
    TestManager(const TestManager&) = delete;
    TestManager& operator=(const TestManager&) = delete;

    std::uint16_t port() const { return port_; }
    void setScenario(const boost::json::object& scenario);
    const boost::json::object& scenario() const { return scenario_; }

    // Stops the manager (requests fail from then on) and starts it again on the same port.
    void stop();
    void start();

    // Every request so far: {"kind", "method", "path", "headers", "body", "answered", "time"}, the time in unix
    // seconds of its arrival.
    std::vector<boost::json::object> requests() const;
    std::vector<boost::json::object> requests(const std::string& kind) const;
    // Waits until a request of the kind satisfies the condition (any request of the kind when none is given).
    bool waitForRequest(const std::string& kind, std::chrono::milliseconds limit,
                        const std::function<bool(const boost::json::object&)>& condition = {}) const;
    std::string diagnostics() const;

private:
    TempDir dir_;
    std::string certificate_;
    std::string key_;
    boost::json::object scenario_;
    std::uint16_t port_ = 0;
    int pid_ = -1;
};

}  // namespace Vexil::test
