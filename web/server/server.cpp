#include "web/server/server.h"

#include "common/Logging.h"
#include "web/server/base_connection.h"
#include "web/server/ssl_connection.h"

#include <boost/system/system_error.hpp>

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
    }
    io_context_.stop();
    join_workers();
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

void server::handle_accept(const boost::system::error_code& ec)
{
    std::lock_guard lock(acceptor_mutex_);
    if (!acceptor_.is_open()) {
        return;
    }
    if (!ec) {
        if (connection_manager_.size() >= options_.max_connections) {
            // Past the bound the client is turned away rather than held: it may try again later.
            VLOG(Vexil::Severity::debug, log_channel_) << "Web console connection refused: "
                                                       << options_.max_connections << " connections open";
            new_connection_->stop();
        } else {
            connection_manager_.start(new_connection_);
        }
    }
    if (ec != boost::asio::error::operation_aborted) {
        start_accept();
    }
}

}  // namespace http::server
