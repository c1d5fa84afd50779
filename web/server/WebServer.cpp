/*
 * Runs the console's HTTPS server on a thread of its own and builds it anew after any failure. The
 * constructor makes the TLS context, and loadCertificate fills it before start. The thread loop
 * creates the server under the ThreadSynchronization lock, runs it outside that lock and then
 * waits at its checkpoint. onStop and pause take the same lock to stop or pause the running
 * server, which makes its run return.
 */
#include "web/server/WebServer.h"

#include "common/Logging.h"
#include "web/server/request_handler.h"
#include "web/server/server.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

// Restriction 1 gives a minimum of TLS 1.3, and any other value gives 1.2. The maximum is always
// 1.3; SSL_OP_ALL enables the library's bug workarounds and compression is disabled.
std::unique_ptr<boost::asio::ssl::context> makeContext(int tlsRestriction)
{
    // tls_server throws a system_error "context" when the library cannot make it.
    auto context = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    const int version = tlsRestriction == 1 ? TLS1_3_VERSION : TLS1_2_VERSION;
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_ALL | SSL_OP_NO_COMPRESSION);
    return context;
}

}  // namespace

WebServer::WebServer(const std::string& port, std::shared_ptr<http::server::request_handler> handler,
                     int tlsRestriction, const std::string& bindAddress, const std::string& channel,
                     const WebServerTimings& timings)
    : port(port),
      bindAddress(bindAddress),
      logChannel(channel),
      context_(makeContext(tlsRestriction)),
      requestHandler(std::move(handler)),
      tlsRestriction(tlsRestriction),
      timings_(timings)
{
}

WebServer::~WebServer()
{
    // Stopping comes first so that the loop no longer uses the server when it is released here.
    stop();
    server.reset();
}

void WebServer::start()
{
    if (isRunning()) return;
    Thread::start();
}

void WebServer::loadCertificate(const std::string& certificatePem, const std::string& privateKeyPem)
{
    context_->use_certificate_chain(boost::asio::buffer(certificatePem));
    context_->use_private_key(boost::asio::buffer(privateKeyPem), boost::asio::ssl::context::pem);
}

unsigned short WebServer::localPort()
{
    boost::unique_lock lock(mutex());
    // The lock is needed because the thread creates and resets the server; with none present the
    // result is 0.
    return server ? server->local_port() : 0;
}

void WebServer::startServer()
{
    VLOG(Severity::info, logChannel) << "Starting HTTPS Interface. Address: " << bindAddress << ", Port:" << port;
    server = std::make_unique<http::server::server>(bindAddress, port, *requestHandler, *context_, tlsRestriction,
                                                    logChannel, timings_.server);
}

void WebServer::operator()()
{
    VLOG(Severity::debug, logChannel) << "Thread Starting";
    while (isRunning()) {
        try {
            http::server::server* current = nullptr;
            {
                boost::unique_lock lock(mutex());
                // After an error reset this is the point where the next iteration builds a fresh
                // server.
                if (!server && isRunning()) startServer();
                current = server.get();
            }
            // The server is deleted only by this thread, so it outlives the run.
            if (current && isResumed() && isRunning()) {
                // The run happens outside the lock so that onStop and pause can take it and end
                // the run.
                current->run();
                // Neither a stop nor a pause ended it: the server has nothing left to serve with.
                if (isRunning() && isResumed()) throw std::runtime_error("the server stopped by itself");
            }
            // A pause holds the thread here until resume, and pause's acknowledgement waits on
            // this point.
            checkpoint();
        } catch (const std::exception& e) {
            VLOG(Severity::warning, logChannel) << "Error in webserver, sleeping before restart: " << e.what();
            // In short steps, so that a stop during the wait is not held up by it.
            const auto until = std::chrono::steady_clock::now() + timings_.restartDelay;
            // With the default 10 s delay this loop sleeps 200 steps of 50 ms. The min keeps a
            // delay under 50 ms, such as 20 ms, from oversleeping.
            while (isRunning() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
                    std::chrono::milliseconds(50), timings_.restartDelay));
            boost::unique_lock lock(mutex());
            server.reset();
        }
    }
    {
        boost::unique_lock lock(mutex());
        // The server is released under the lock so that localPort and onStop never see it
        // half-deleted.
        server.reset();
    }
    VLOG(Severity::debug, logChannel) << " Thread Stopping";
}

void WebServer::onStop()
{
    {
        boost::unique_lock lock(mutex());
        if (server) server->stop();
        VLOG(Severity::debug, logChannel) << "WebServer Shutdown request received";
    }
    // A paused thread waits at its checkpoint: let it go so that it sees the stop and the join completes.
    ThreadSynchronization::resume();
}

void WebServer::pause()
{
    boost::unique_lock lock(mutex());
    // Pausing the server ends its run, and the thread then reaches its checkpoint, which the
    // acknowledgement awaits.
    if (server) server->pause();
    waitForPauseAck(lock);
    VLOG(Severity::debug, logChannel) << "Thread Paused";
}

void WebServer::resume()
{
    // Released from its checkpoint, the loop finds the paused server still present and runs it
    // again.
    ThreadSynchronization::resume();
    VLOG(Severity::debug, logChannel) << "Thread Resumed";
}

}  // namespace Vexil
