#pragma once
// What every console connection shares: the strand its handlers run on, the read buffer, the request, its parser
// and the reply, and the request cycle that turns bytes read into a reply to write. One request per connection.

#include "web/server/connection_manager.h"
#include "web/server/reply.h"
#include "web/server/request.h"
#include "web/server/request_parser.h"
#include "web/server/server_options.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <string>
#include <chrono>
#include <memory>
#include <vector>

namespace http::server {

class request_handler;

class base_connection : public std::enable_shared_from_this<base_connection> {
public:
    base_connection(boost::asio::io_context& io_context, connection_manager& manager, request_handler& handler,
                    const server_options& options);
    base_connection(const base_connection&) = delete;
    base_connection& operator=(const base_connection&) = delete;
    virtual ~base_connection();

    virtual void start() = 0;
    virtual void stop() = 0;
    // The TCP socket an accept places the client into.
    virtual boost::asio::ip::tcp::socket& socket() = 0;

    // Stores the peer's address as the request's client address; false when it cannot be read.
    bool set_client_address();
    const std::string& client_address() const { return request_.client_address; }
    // The time the client has kept the server waiting for its bytes on this connection; the server's own delay in
    // getting to bytes already sent does not count. Callable under the connection manager's lock.
    virtual std::chrono::steady_clock::duration client_delay() const = 0;
    // True from the start of the connection until its TLS handshake has ended.
    bool in_handshake() const { return started_ && !handshake_done_; }
    // When the connection was started; set under the connection manager's lock, read under it.
    std::chrono::steady_clock::time_point started_at() const { return started_at_; }
    // True while the connection waits on its client after the handshake: from the end of the TLS handshake until
    // a whole request has been read, and again from the start of the reply until the TLS close has been sent.
    // False while the request handler runs: that time is the server's.
    bool waiting_for_client() const { return (handshake_done_ && !request_read_) || replying_; }
    // True from the start of the reply.
    bool replying() const { return replying_; }
    // When the connection's current wait on its client began.
    std::chrono::steady_clock::time_point waiting_since() const
    {
        return replying_ ? replying_since_ : waiting_since_;
    }
    // The client's delay in its current wait: since the end of the handshake while the request comes in, since the
    // start of the reply while it goes out.
    std::chrono::steady_clock::duration wait_delay() const
    {
        return client_delay() - (replying_ ? reply_delay_ : handshake_delay_);
    }

protected:
    enum class next_step { read_more, write };

    // Feeds the bytes read to the parser. On a complete request the handler fills the reply; on a malformed one
    // (or one past a bound) the reply becomes the stock refusal.
    next_step handle_data(std::size_t bytes);
    // The serialised reply as one buffer, so that TLS writes it in as few records as it can.
    std::vector<boost::asio::const_buffer> reply_buffers();
    // A connection still open when the timer expires is stopped through the manager. On the client's clock the limit
    // counts only the client's delay (client_delay), so that a busy server does not drop clients it kept waiting.
    enum class clock_of { wall, client };
    void arm_timer(std::chrono::milliseconds limit, clock_of clock = clock_of::wall);
    void cancel_timer();
    void wait_timer(unsigned generation, clock_of clock, std::chrono::steady_clock::duration deadline);

    request_handler& request_handler_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    std::array<char, 8192> buffer_{};
    request request_;
    reply reply_;
    request_parser request_parser_;
    connection_manager& connection_manager_;
    server_options options_;
    boost::asio::steady_timer timer_;
    unsigned timer_generation_ = 0;
    std::string write_buffer_;
    // A HEAD request: answered as GET is, without the body.
    bool head_only_ = false;
    std::atomic<bool> request_read_{false};
    std::atomic<bool> handshake_done_{false};
    // Written before handshake_done_ is set, read only after it was seen set.
    std::chrono::steady_clock::time_point waiting_since_;
    std::chrono::steady_clock::duration handshake_delay_{};
    // Set once the reply starts (after the handler), with the two below written before it.
    std::atomic<bool> replying_{false};
    std::chrono::steady_clock::time_point replying_since_;
    std::chrono::steady_clock::duration reply_delay_{};
    std::atomic<bool> started_{false};
    std::chrono::steady_clock::time_point started_at_;
};

}  // namespace http::server
