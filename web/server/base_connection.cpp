#include "web/server/base_connection.h"

#include "common/Logging.h"
#include "web/server/request_handler.h"

#include <boost/asio/buffer.hpp>

#include <exception>

VEXIL_FILE_LOGGER()

namespace http::server {

base_connection::base_connection(boost::asio::io_context& io_context, connection_manager& manager,
                                 request_handler& handler, const server_options& options)
    : request_handler_(handler),
      strand_(boost::asio::make_strand(io_context)),
      connection_manager_(manager),
      options_(options),
      timer_(strand_)
{
}

base_connection::~base_connection() = default;

base_connection::next_step base_connection::handle_data(std::size_t bytes)
{
    const auto [result, consumed] = request_parser_.parse(request_, buffer_.data(), buffer_.data() + bytes);
    (void)consumed;
    if (result == request_parser::indeterminate) {
        return next_step::read_more;
    }
    request_read_ = true;
    head_only_ = request_parser_.method_token() == "HEAD";
    if (result == request_parser::bad) {
        reply_ = reply::stock_reply(request_parser_.bad_status());
        return next_step::write;
    }
    if (head_only_) {
        // The pages see the GET it stands for; the body is left out when the reply is written.
        request_.method = method_get;
    } else if (request_.method == 0) {
        // A method no page knows (TRACE, a lower-case get) is not served as if it were GET.
        reply_ = reply::stock_reply(501);
        return next_step::write;
    }
    try {
        request_handler_.handle_request(request_, reply_);
    } catch (const std::exception& e) {
        // A handler's failure must not end the thread that runs every connection.
        VLOG(Vexil::Severity::error, "---") << "Request handler failed: " << e.what();
        reply_ = reply::stock_reply(500);
    } catch (...) {
        VLOG(Vexil::Severity::error, "---") << "Request handler failed";
        reply_ = reply::stock_reply(500);
    }
    return next_step::write;
}

bool base_connection::set_client_address()
{
    boost::system::error_code ec;
    const auto endpoint = socket().remote_endpoint(ec);
    if (ec) {
        return false;
    }
    request_.client_address = endpoint.address().to_string();
    return true;
}

std::vector<boost::asio::const_buffer> base_connection::reply_buffers()
{
    write_buffer_.clear();
    std::vector<std::string_view> views = reply_.to_buffers();
    if (head_only_) {
        // The head announces the body's length all the same.
        views.pop_back();
    }
    for (const std::string_view view : views) {
        write_buffer_.append(view);
    }
    return {boost::asio::const_buffer(write_buffer_.data(), write_buffer_.size())};
}

void base_connection::arm_timer(std::chrono::milliseconds limit, clock_of clock)
{
    timer_.expires_after(limit);
    // A wait that expired just before it was re-armed may still be queued: only the latest one counts.
    const unsigned generation = ++timer_generation_;
    const auto deadline = clock == clock_of::client ? client_delay() + limit : std::chrono::steady_clock::duration{};
    wait_timer(generation, clock, deadline);
}

void base_connection::wait_timer(unsigned generation, clock_of clock, std::chrono::steady_clock::duration deadline)
{
    timer_.async_wait([self = shared_from_this(), generation, clock, deadline](const boost::system::error_code& ec) {
        if (ec == boost::asio::error::operation_aborted || generation != self->timer_generation_) {
            return;
        }
        if (clock == clock_of::client) {
            const auto delay = self->client_delay();
            if (delay < deadline) {
                self->timer_.expires_after(deadline - delay);
                self->wait_timer(generation, clock, deadline);
                return;
            }
        }
        VLOG(Vexil::Severity::debug, "---") << "Web console connection from " << self->request_.client_address
                                            << " timed out";
        self->connection_manager_.stop(self);
    });
}

void base_connection::cancel_timer()
{
    ++timer_generation_;
    timer_.cancel();
}

}  // namespace http::server
