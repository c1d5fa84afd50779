#pragma once
// One HTTPS connection of the console: TLS handshake, one request, the reply, the TLS close. A plain HTTP request
// sent to the port is answered with a fixed redirect page in clear text.

#include "web/server/base_connection.h"
#include "web/server/metered_socket.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <openssl/types.h>

namespace http::server {

class ssl_connection : public base_connection {
public:
    // TLS restriction: 1 TLS 1.3 only, 0 the restricted TLS 1.2 cipher list; anything else is logged as invalid.
    ssl_connection(boost::asio::io_context& io_context, boost::asio::ssl::context& context,
                   connection_manager& manager, request_handler& handler, int tls_restriction,
                   const server_options& options = {});
    ~ssl_connection() override;

    void start() override;
    void stop() override;
    boost::asio::ip::tcp::socket& socket() override { return stream_.next_layer().socket(); }
    std::chrono::steady_clock::duration client_delay() const override;

    // Diffie-Hellman parameters for a requested key length: never a group below 2048 bits.
    static DH* tmp_dh_callback(SSL* ssl, int is_export, int key_length);

private:
    void handle_handshake(const boost::system::error_code& ec);
    void do_read();
    void handle_read(const boost::system::error_code& ec, std::size_t bytes);
    void do_write();
    void handle_write(const boost::system::error_code& ec);
    void do_shutdown();
    void handle_shutdown(const boost::system::error_code& ec);
    void handle_error(const boost::system::error_code& ec);
    void send_redirect();
    // Reads and drops what the client sent after its request, so that closing the socket does not reset it.
    void discard_unread();
    std::shared_ptr<ssl_connection> self();

    // Applied to the shared context before this connection's own TLS session is made from it.
    bool policy_applied_;
    boost::asio::ssl::stream<metered_socket> stream_;
    int tls_restriction_;
    bool body_timer_armed_ = false;
};

}  // namespace http::server
