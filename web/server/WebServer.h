#pragma once
// The web console's server thread, as the agent core holds it: made with the port, the site it serves, the TLS
// floor, the bind address and its log channel; started and stopped as a thread, stopped when deleted. The serving
// body comes with the HTTP server.

#include "common/Thread.h"

#include <memory>
#include <string>

namespace Vexil {

class WebSite;

class WebServer : public Thread {
public:
    WebServer(const std::string& port, std::shared_ptr<WebSite> site, bool tls13Minimum,
              const std::string& bindAddress, const std::string& name)
        : port_(port), site_(std::move(site)), tls13Minimum_(tls13Minimum), bindAddress_(bindAddress), name_(name)
    {
    }
    ~WebServer() override = default;

protected:
    std::string port_;
    std::shared_ptr<WebSite> site_;
    bool tls13Minimum_;
    std::string bindAddress_;
    std::string name_;
};

}  // namespace Vexil
