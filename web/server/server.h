#pragma once
// The console's listening server: one I/O context run by the calling thread and a pool of workers, an acceptor,
// and one TLS connection per accepted client. The TLS context belongs to the owner (the web server thread).

#include "web/server/connection_manager.h"
#include "web/server/server_options.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace http::server {

class request_handler;

class server {
public:
    // Resolves, binds and listens at once; throws a system error naming the failed step ("resolve", "open",
    // "set_option", "bind", "listen").
    server(const std::string& address, const std::string& port, request_handler& handler,
           boost::asio::ssl::context& context, int tls_restriction, const std::string& log_channel,
           const server_options& options = {});
    server(const server&) = delete;
    server& operator=(const server&) = delete;
    virtual ~server();

    // Serves on the calling thread and the worker pool until the I/O context stops.
    void run();
    // Stops serving; the listening socket stays open and run() may be called again.
    void pause();
    // Closes the listening socket and every client's connection, then joins the workers once the pages under way
    // have returned, and stops the I/O context. Never from a worker.
    void stop();

    unsigned short local_port();
    std::size_t connection_count() const { return connection_manager_.size(); }

private:
    void start_accept();
    void handle_accept(const boost::system::error_code& ec);
    void admit(const connection_ptr& c);
    // Accepts the next client when the table has room (or can make it); otherwise checks again shortly.
    // Closes a newcomer while the table is full if its address keeps max_waiting_per_client connections waiting.
    bool refused_while_full(const connection_ptr& c);
    void accept_when_room();
    void join_workers();

    boost::asio::io_context io_context_;
    std::vector<std::thread> workers_;
    std::mutex workers_mutex_;
    // The acceptor is closed by stop() on the owner's thread while a worker may be starting the next accept.
    std::mutex acceptor_mutex_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer accept_retry_;
    bool accept_error_logged_ = false;
    boost::asio::ssl::context& context_;
    connection_manager connection_manager_;
    connection_ptr new_connection_;
    // An accepted client waiting for room in the table.
    connection_ptr pending_;
    int tls_restriction_;
    request_handler& request_handler_;
    std::string log_channel_;
    server_options options_;
};

}  // namespace http::server
