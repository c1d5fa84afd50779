#pragma once
// The web console's server thread: owns the console's TLS context, creates the HTTPS server on its own thread,
// runs it (the server's worker pool joins that thread) and creates it anew after an error.
//
//   WebServer web("6163", site, settings.isTLS13Minimum() ? 1 : 0, "0.0.0.0", "Web");
//   web.loadCertificate(certificatePem, keyPem);   // before start; throws when TLS refuses them
//   web.start();
//   ...
//   web.stop();                                    // also done by the destructor
//
// Stop, pause and resume come from the agent core's thread; the server is created, deleted, paused and stopped
// only under the ThreadSynchronization lock.

#include "common/Thread.h"
#include "common/ThreadSynchronization.h"
#include "web/server/server_options.h"

#include <chrono>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace http::server {
class request_handler;
class server;
}  // namespace http::server

namespace Vexil {

struct WebServerTimings {
    // Wait after a failed server before the next attempt.
    std::chrono::milliseconds restartDelay{std::chrono::seconds(10)};
    http::server::server_options server;
};

class WebServer : public Thread, public ThreadSynchronization {
public:
    // TLS restriction 1: TLS 1.3 only; otherwise TLS 1.2 and 1.3. Throws boost::system::system_error "context" when
    // the TLS library cannot make the context. The handler (the site) stays alive as long as the server.
    WebServer(const std::string& port, std::shared_ptr<http::server::request_handler> handler, int tlsRestriction,
              const std::string& bindAddress, const std::string& channel, const WebServerTimings& timings = {});
    ~WebServer() override;

    // Returns at once when the thread already runs.
    void start() override;
    void pause() override;
    void resume() override;

    boost::asio::ssl::context& getTlsContext() { return *context_; }
    // The console certificate and its private key, both PEM; throws when the TLS context refuses either.
    void loadCertificate(const std::string& certificatePem, const std::string& privateKeyPem);
    // The port the running server listens on; 0 while there is none (tests listen on port "0").
    unsigned short localPort();

    void operator()() override;

protected:
    void onStop() override;

private:
    void startServer();

    std::string port;
    std::unique_ptr<http::server::server> server;
    std::string bindAddress;
    std::string logChannel;
    std::unique_ptr<boost::asio::ssl::context> context_;
    std::shared_ptr<http::server::request_handler> requestHandler;
    int tlsRestriction;
    WebServerTimings timings_;
};

}  // namespace Vexil
