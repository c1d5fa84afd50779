#include "web/server/ssl_connection.h"

#include "common/Logging.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <openssl/dh.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <atomic>
#include <mutex>

VEXIL_FILE_LOGGER()

namespace http::server {

namespace ssl = boost::asio::ssl;

namespace {

constexpr const char* tls12_ciphers =
    "DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
    "DHE-RSA-AES256-SHA256:DHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:!CAMELLIA:!CBC:"
    "!DES-CBC3-SHA:!aNULL:!eNULL:!EXPORT:!DES:!RC4:!MD5:!PSK:!aECDH:!EDH-DSS-DES-CBC3-SHA:!EDH-RSA-DES-CBC3-SHA:"
    "!KRB5-DES-CBC3-SHA";
constexpr const char* tls13_suites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";

// The DH and EC calls the policy needs are the older OpenSSL interface, still the one the callback speaks.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// Made once and kept: the library takes its own reference to what the callback returns and never frees ours.
DH* dh_group(int nid)
{
    static std::once_flag once;
    static DH* groups[3] = {};
    std::call_once(once, [] {
        groups[0] = DH_new_by_nid(NID_ffdhe2048);
        groups[1] = DH_new_by_nid(NID_ffdhe3072);
        groups[2] = DH_new_by_nid(NID_ffdhe4096);
    });
    switch (nid) {
    case NID_ffdhe2048: return groups[0];
    case NID_ffdhe3072: return groups[1];
    default: return groups[2];
    }
}

// The groups browsers and tools offer first; P-256 alone would cost most clients an extra round trip or fail.
bool set_ecdh_key(SSL_CTX* ctx) { return SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384") == 1; }

void install_dh_callback(SSL_CTX* ctx) { SSL_CTX_set_tmp_dh_callback(ctx, &ssl_connection::tmp_dh_callback); }

#pragma GCC diagnostic pop

// Which restriction a context already carries, so that concurrent handshakes never see it changed again.
int policy_index()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

std::mutex& policy_mutex()
{
    static std::mutex m;
    return m;
}

bool apply_policy(ssl::context& context, int restriction)
{
    SSL_CTX* ctx = context.native_handle();
    if (restriction != 0 && restriction != 1) {
        VLOG(Vexil::Severity::error, "---") << "Invalid TLSRestriction";
    }
    std::lock_guard lock(policy_mutex());
    // Marked with restriction + 1: an unmarked context reads as null.
    const auto mark = reinterpret_cast<std::intptr_t>(SSL_CTX_get_ex_data(ctx, policy_index()));
    if (mark == static_cast<std::intptr_t>(restriction) + 1) {
        return true;
    }
    install_dh_callback(ctx);
    if (!set_ecdh_key(ctx)) {
        VLOG(Vexil::Severity::error, "---")
            << "Could not set EC DH Parameters. This is not a critical error, but will restrict the available ciphers";
    }
    // Whatever the context was made with, nothing below TLS 1.2 is spoken.
    const long lowest = SSL_CTX_get_min_proto_version(ctx);
    if (lowest == 0 || lowest < TLS1_2_VERSION) {
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    }
    if (restriction == 1) {
        if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1) {
            VLOG(Vexil::Severity::info, "---") << "SSL set to TLS1.3 as minimum version.";
        } else {
            VLOG(Vexil::Severity::error, "---") << "Failed to set TLS1.3 as minimum version.";
        }
    } else if (restriction == 0) {
        if (SSL_CTX_set_cipher_list(ctx, tls12_ciphers) != 1) {
            VLOG(Vexil::Severity::error, "---") << "Failed to set SSL ciphers.";
        }
    }
    SSL_CTX_set_ciphersuites(ctx, tls13_suites);
    SSL_CTX_set_ex_data(ctx, policy_index(), reinterpret_cast<void*>(static_cast<std::intptr_t>(restriction) + 1));
    return true;
}

bool is_plain_http(const boost::system::error_code& ec)
{
    return ec.category() == boost::asio::error::get_ssl_category() &&
           ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST;
}

}  // namespace

DH* ssl_connection::tmp_dh_callback(SSL*, int, int key_length)
{
    // Shorter groups are refused outright: below 2052 bits the 2048-bit group is used.
    if (key_length < 2052) {
        return dh_group(NID_ffdhe2048);
    }
    if (key_length < 3076) {
        return dh_group(NID_ffdhe3072);
    }
    return dh_group(NID_ffdhe4096);
}

ssl_connection::ssl_connection(boost::asio::io_context& io_context, ssl::context& context,
                               connection_manager& manager, request_handler& handler, int tls_restriction,
                               const server_options& options)
    : base_connection(io_context, manager, handler, options),
      policy_applied_(apply_policy(context, tls_restriction)),
      stream_(strand_, context),
      tls_restriction_(tls_restriction)
{
    reply_.setSecure();
    reply_.setHsts();
}

ssl_connection::~ssl_connection() = default;

std::shared_ptr<ssl_connection> ssl_connection::self()
{
    return std::static_pointer_cast<ssl_connection>(shared_from_this());
}

void ssl_connection::start()
{
    if (request_.client_address.empty() && !set_client_address()) {
        connection_manager_.stop(shared_from_this());
        return;
    }
    stream_.next_layer().watch();
    started_at_ = std::chrono::steady_clock::now();
    started_ = true;
    arm_timer(options_.handshake_timeout, clock_of::client);
    stream_.async_handshake(ssl::stream_base::server,
                            [self = self()](const boost::system::error_code& ec) { self->handle_handshake(ec); });
}

std::chrono::steady_clock::duration ssl_connection::client_delay() const
{
    return stream_.next_layer().client_delay();
}

void ssl_connection::stop()
{
    // The server closes connections to make room from its accept thread: the socket is closed on the connection's
    // strand, never while one of its handlers starts an operation on it.
    boost::asio::dispatch(strand_, [self = self()] {
        self->stream_.next_layer().unwatch();
        boost::system::error_code ignored;
        self->discard_unread();
        self->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        self->socket().close(ignored);
        self->cancel_timer();
    });
}

void ssl_connection::discard_unread()
{
    // A socket closed with bytes unread is reset, and a reset throws away the reply the kernel has not yet sent.
    char bytes[4096];
    for (int i = 0; i < 16; ++i) {
        const ssize_t got = ::recv(socket().native_handle(), bytes, sizeof bytes, MSG_DONTWAIT);
        if (got <= 0) break;
    }
}

void ssl_connection::handle_handshake(const boost::system::error_code& ec)
{
    if (!ec) {
        waiting_since_ = std::chrono::steady_clock::now();
        handshake_delay_ = client_delay();
        handshake_done_ = true;
        arm_timer(options_.head_timeout, clock_of::client);
        do_read();
    } else if (is_plain_http(ec)) {
        send_redirect();
    } else if (ec != boost::asio::error::operation_aborted) {
        connection_manager_.stop(shared_from_this());
    }
}

void ssl_connection::send_redirect()
{
    reply_ = reply::stock_reply(301);
    reply_.setSecure();
    reply_.setHsts();
    boost::system::error_code ec;
    boost::asio::write(socket(), reply_buffers(), ec);
    if (ec) {
        VLOG(Vexil::Severity::debug, "---") << "Redirect page not sent to " << request_.client_address << ": "
                                            << ec.message();
    }
    connection_manager_.stop(shared_from_this());
}

void ssl_connection::do_read()
{
    stream_.async_read_some(boost::asio::buffer(buffer_),
                            [self = self()](const boost::system::error_code& ec, std::size_t bytes) {
                                self->handle_read(ec, bytes);
                            });
}

void ssl_connection::handle_read(const boost::system::error_code& ec, std::size_t bytes)
{
    if (ec) {
        handle_error(ec);
        return;
    }
    if (handle_data(bytes) == next_step::read_more) {
        // The head is in: the body has the request's own, longer bound.
        if (!body_timer_armed_ && request_parser_.in_body()) {
            body_timer_armed_ = true;
            arm_timer(options_.request_timeout, clock_of::client);
        }
        do_read();
        return;
    }
    do_write();
}

void ssl_connection::do_write()
{
    replying_since_ = std::chrono::steady_clock::now();
    reply_delay_ = client_delay();
    replying_ = true;
    arm_timer(options_.reply_timeout);
    boost::asio::async_write(stream_, reply_buffers(),
                             [self = self()](const boost::system::error_code& ec, std::size_t) {
                                 self->handle_write(ec);
                             });
}

void ssl_connection::handle_write(const boost::system::error_code& ec)
{
    if (ec) {
        handle_error(ec);
        return;
    }
    do_shutdown();
}

void ssl_connection::do_shutdown()
{
    // Nothing is read after the reply: the connection ends once its own close_notify is sent, without waiting for
    // the client's, which a client that never closes would make it do until the reply time-out.
    SSL_set_shutdown(stream_.native_handle(), SSL_get_shutdown(stream_.native_handle()) | SSL_RECEIVED_SHUTDOWN);
    stream_.async_shutdown([self = self()](const boost::system::error_code& ec) { self->handle_shutdown(ec); });
}

void ssl_connection::handle_shutdown(const boost::system::error_code& ec)
{
    if (ec != boost::asio::error::operation_aborted) {
        connection_manager_.stop(shared_from_this());
    }
}

void ssl_connection::handle_error(const boost::system::error_code& ec)
{
    if (ec == boost::asio::error::operation_aborted) {
        return;
    }
    if (ec == boost::asio::error::connection_reset || ec == ssl::error::stream_truncated) {
        connection_manager_.stop(shared_from_this());
        return;
    }
    do_shutdown();
}

}  // namespace http::server
