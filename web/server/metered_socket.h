#pragma once
// The TCP socket under a console connection's TLS stream. It counts the time the server has spent waiting for bytes
// the client had not yet sent (or for the client to take the server's), apart from the time the server took to get
// to bytes already there: only the first is the client's doing, so only it may cost the client its connection while
// the server is busy.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <mutex>
#include <utility>

namespace http::server {

class metered_socket {
public:
    using socket_type = boost::asio::ip::tcp::socket;
    using executor_type = socket_type::executor_type;
    using lowest_layer_type = socket_type::lowest_layer_type;
    using clock = std::chrono::steady_clock;

    template <typename Executor>
    explicit metered_socket(const Executor& executor) : socket_(executor)
    {
    }

    executor_type get_executor() { return socket_.get_executor(); }
    lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }
    socket_type& socket() { return socket_; }

    template <typename Buffers, typename Handler>
    void async_read_some(const Buffers& buffers, Handler&& handler)
    {
        metered(
            direction::in, [&](auto&& done) { socket_.async_read_some(buffers, std::move(done)); },
            std::forward<Handler>(handler));
    }

    template <typename Buffers, typename Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler)
    {
        metered(
            direction::out, [&](auto&& done) { socket_.async_write_some(buffers, std::move(done)); },
            std::forward<Handler>(handler));
    }

    // The descriptor the clock asks the kernel about; set once the socket is connected.
    void watch();
    // Forgets the descriptor before the socket is closed, so that its number, once reused, is never asked about.
    void unwatch();
    // The time the client has kept the server waiting so far. Callable from any thread while the socket is open.
    clock::duration client_delay() const;

private:
    enum class direction { in, out };

    template <typename Start, typename Handler>
    void metered(direction way, Start&& start, Handler&& handler)
    {
        started(way);
        // The completion runs on the socket's executor (the connection's strand), as the handler's own would.
        start([this, way, handler = std::forward<Handler>(handler)](const boost::system::error_code& ec,
                                                                    std::size_t bytes) mutable {
            way == direction::in ? read_done() : write_done();
            std::move(handler)(ec, bytes);
        });
    }

    void started(direction way);
    void read_done();
    void write_done();
    // Bytes the server has sent and the client has not taken: a client that does not read delays the server too.
    bool client_not_taking() const;
    // When the kernel last took in bytes from the client, or nothing when it cannot say.
    bool last_arrival(clock::time_point now, clock::time_point& at) const;

    socket_type socket_;
    mutable std::mutex mutex_;
    int descriptor_ = -1;
    bool reading_ = false;
    clock::time_point read_since_;
    bool writing_ = false;
    clock::time_point write_since_;
    clock::duration delay_{};
};

}  // namespace http::server
