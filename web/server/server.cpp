#include "web/server/server.h"

#include "common/Logging.h"
#include "web/server/base_connection.h"
#include "web/server/ssl_connection.h"

#include <boost/system/system_error.hpp>

#include <cerrno>

VEXIL_FILE_LOGGER()

namespace http::server {

namespace {

void throw_on(const boost::system::error_code& ec, const char* what)
{
    if (ec) {
        throw boost::system::system_error(ec, what);
    }
}

unsigned worker_count()
{
    static const unsigned count = 8 * std::thread::hardware_concurrency();
    return count;
}

}  // namespace

server::server(const std::string& address, const std::string& port, request_handler& handler,
               boost::asio::ssl::context& context, int tls_restriction, const std::string& log_channel,
               const server_options& options)
    : acceptor_(io_context_),
      accept_retry_(io_context_),
      context_(context),
      tls_restriction_(tls_restriction),
      request_handler_(handler),
      log_channel_(log_channel),
      options_(options)
{
    boost::system::error_code ec;
    boost::asio::ip::tcp::resolver resolver(io_context_);
    const auto results = resolver.resolve(address, port, ec);
    throw_on(ec, "resolve");
    const boost::asio::ip::tcp::endpoint endpoint = *results.begin();
    acceptor_.open(endpoint.protocol(), ec);
    throw_on(ec, "open");
    acceptor_.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
    throw_on(ec, "set_option");
    acceptor_.bind(endpoint, ec);
    throw_on(ec, "bind");
    acceptor_.listen(boost::asio::socket_base::max_listen_connections, ec);
    throw_on(ec, "listen");
    VLOG(Vexil::Severity::trace, log_channel_) << "Server accepting connections";
    start_accept();
}

server::~server()
{
    // Workers still running (run failed part-way, or its caller left by an exception) would never return.
    io_context_.stop();
    join_workers();
    new_connection_.reset();
    pending_.reset();
    connection_manager_.clear();
}

void server::run()
{
    VLOG(Vexil::Severity::trace, log_channel_) << "server running";
    io_context_.restart();
    {
        std::lock_guard lock(workers_mutex_);
        for (unsigned i = 0; i < worker_count(); ++i) {
            workers_.emplace_back([this] { io_context_.run(); });
        }
    }
    io_context_.run();
}

void server::pause()
{
    VLOG(Vexil::Severity::trace, log_channel_) << "pausing server, active connections:" << connection_manager_.size();
    io_context_.stop();
}

void server::stop()
{
    VLOG(Vexil::Severity::trace, log_channel_) << "stop request, shutting down listening socket";
    boost::system::error_code ec;
    {
        std::lock_guard lock(acceptor_mutex_);
        acceptor_.close(ec);
        accept_retry_.cancel();
        if (pending_) {
            pending_->stop();
            pending_.reset();
        }
    }
    // Every client is closed on its strand, which the workers still run: a client accepted just before the stop is
    // told at once, rather than held unserved until a page under way (a login waiting for its turn) returns. The
    // workers then run out of work and end, as soon as the pages under way have returned.
    connection_manager_.stop_all();
    join_workers();
    io_context_.stop();
    throw_on(ec, "close");
}

unsigned short server::local_port()
{
    std::lock_guard lock(acceptor_mutex_);
    return acceptor_.local_endpoint().port();
}

void server::join_workers()
{
    std::lock_guard lock(workers_mutex_);
    for (std::thread& t : workers_) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) {
            t.join();
        }
    }
}

void server::start_accept()
{
    new_connection_ = std::make_shared<ssl_connection>(io_context_, context_, connection_manager_, request_handler_,
                                                       tls_restriction_, options_);
    acceptor_.async_accept(new_connection_->socket(),
                           [this](const boost::system::error_code& ec) { handle_accept(ec); });
}

void server::admit(const connection_ptr& c)
{
    if (!c->set_client_address()) {
        c->stop();
        return;
    }
    if (connection_manager_.count_for(c->client_address()) >= options_.max_connections_per_client) {
        VLOG(Vexil::Severity::debug, log_channel_) << "Web console connection refused: "
                                                   << options_.max_connections_per_client << " connections open from "
                                                   << c->client_address();
        c->stop();
        return;
    }
    if (refused_while_full(c)) {
        return;
    }
    if (connection_manager_.size() >= options_.max_connections) {
        // Held, not started, until the table has room; no further client is accepted meanwhile.
        pending_ = c;
        return;
    }
    connection_manager_.start(c);
}

bool server::refused_while_full(const connection_ptr& c)
{
    if (connection_manager_.size() < options_.max_connections ||
        connection_manager_.waiting_for(c->client_address(), options_.evict_handshake_after,
                                        options_.evict_request_after,
                                        options_.evict_reply_after) < options_.max_waiting_per_client) {
        return false;
    }
    // Closed before its handshake: a crowd of such newcomers in the listen queue then costs an accept each, not a
    // handshake each, and a client that keeps few places waiting (a person) behind them is soon at the head.
    VLOG(Vexil::Severity::debug, log_channel_) << "Web console connection refused: the table is full and "
                                               << c->client_address() << " keeps connections waiting";
    c->stop();
    return true;
}

void server::accept_when_room()
{
    if (!acceptor_.is_open()) {
        return;
    }
    if (!pending_) {
        start_accept();
        return;
    }
    // Its address may have come to keep connections waiting while it was held.
    if (refused_while_full(pending_)) {
        pending_.reset();
        start_accept();
        return;
    }
    if (connection_manager_.size() >= options_.max_connections) {
        // A newcomer waits: the table makes room by closing its oldest connection still in its TLS handshake, whatever
        // its client has sent, once that client has kept the server waiting long enough; else the one that has waited
        // longest on its client since, for the rest of its request (soon: a person's request comes whole) or for the
        // client to take its reply. Time the server itself took (a crowd of patient clients on a busy machine, a
        // handler at work) costs no client its place.
        auto oldest = connection_manager_.oldest_in_handshake(options_.evict_handshake_after);
        if (!oldest) {
            oldest = connection_manager_.oldest_waiting(options_.evict_request_after, options_.evict_reply_after);
        }
        if (oldest) {
            VLOG(Vexil::Severity::debug, log_channel_) << "Web console connection from " << oldest->client_address()
                                                       << " closed to make room";
            connection_manager_.stop(oldest);
        }
    }
    if (connection_manager_.size() < options_.max_connections) {
        connection_manager_.start(pending_);
        pending_.reset();
        start_accept();
        return;
    }
    // Still full: the newcomer waits, and those after it wait in the listen queue.
    accept_retry_.expires_after(options_.room_check);
    accept_retry_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) {
            std::lock_guard lock(acceptor_mutex_);
            accept_when_room();
        }
    });
}

void server::handle_accept(const boost::system::error_code& ec)
{
    std::lock_guard lock(acceptor_mutex_);
    if (!acceptor_.is_open()) {
        // Accepted just before the stop: closed, not left open until the server goes.
        if (!ec) {
            new_connection_->stop();
        }
        return;
    }
    if (!ec) {
        accept_error_logged_ = false;
        boost::system::error_code ignored;
        // Small TLS records would otherwise wait for the peer's acknowledgement (Nagle).
        new_connection_->socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
        admit(new_connection_);
    } else if (ec == boost::asio::error::no_descriptors || ec == boost::asio::error::no_buffer_space ||
               ec == boost::asio::error::no_memory || ec.value() == ENFILE) {
        // Accepting again at once would spin: wait a little, and say so once.
        if (!accept_error_logged_) {
            VLOG(Vexil::Severity::warning, log_channel_) << "Web console cannot accept connections: " << ec.message();
            accept_error_logged_ = true;
        }
        accept_retry_.expires_after(options_.accept_retry);
        accept_retry_.async_wait([this](const boost::system::error_code& wait_ec) {
            if (!wait_ec) {
                std::lock_guard relock(acceptor_mutex_);
                accept_when_room();
            }
        });
        return;
    } else if (ec == boost::asio::error::operation_aborted) {
        return;
    }
    accept_when_room();
}

}  // namespace http::server
