/*
 * Adds TLS to the TCP destination. socket() hands the base class the TCP layer of a TLS stream,
 * and a handshake sits between connect and connected. The stream lives in a shared Link with its
 * SSL context; newStream() replaces it when a connection ends, so each connection handshakes on a
 * new stream. Read and handshake handlers capture the Link and drop results from a replaced
 * stream. The verify callback checks each certificate against the mode, the trust source and the
 * host name.
 */
#include "events/SSLTCPNetworkDestination.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "common/platform/WinCertificateStore.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace ssl = boost::asio::ssl;
using boost::asio::ip::tcp;

namespace {

// Handshakes before the failure is logged and the destination pauses for the connect delay.
constexpr std::uint32_t quietHandshakeFailures = 4;

// Client context for TLS 1.2 and later, compression off; throws when the lowest version cannot be
// set, and load_verify_file throws when the CA file cannot be loaded.
std::shared_ptr<ssl::context> makeContext(const std::string& trustedCaFile)
{
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_compression | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
        throw std::runtime_error("TLS 1.2 cannot be set as the lowest protocol version");
    }
    if (trustedCaFile.empty()) {
        context->set_default_verify_paths();
    } else {
        context->load_verify_file(trustedCaFile);
    }
    return context;
}

// The one context of all destinations that trust the system's certificates.
std::shared_ptr<ssl::context> systemTrustContext()
{
    // Built once on first use, as any function-local static, and shared; a destination with its
    // own CA file gets a context of its own.
    static const std::shared_ptr<ssl::context> context = makeContext({});
    return context;
}

// A host that parses as an IP address is matched against the certificate's IP entries, any other
// against its DNS names.
bool hostMatches(X509* certificate, const std::string& host)
{
    boost::system::error_code notAnAddress;
    boost::asio::ip::make_address(host, notAnAddress);
    if (!notAnAddress) {
        return X509_check_ip_asc(certificate, host.c_str(), 0) == 1;
    }
    return X509_check_host(certificate, host.data(), host.size(), 0, nullptr) == 1;
}

// Called by OpenSSL for each certificate of the chain; returning false ends the handshake.
bool verifyCertificate(VerificationMode mode, const std::string& host, bool preverified, X509_STORE_CTX* store,
                       bool useCertificateStore)
{
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    if (certificate == nullptr) {
        return false;
    }
    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof(subject));
    VLOG(Severity::trace, "SSL") << "Received a certfificate with the common name for SSLTCPNetworkDestination verifyCertificate: "
                                 << subject;
    if (mode != VerificationMode::STRICT) {
        VLOG(Severity::trace, "SSL") << "Accepting Certificate (SSL_ANY set)";
        return true;
    }
    VLOG(Severity::trace, "SSL") << "Validating Certificate";
    // The chain was checked by the library against the trusted certificates; the name belongs to the collector's
    // own certificate only.
    bool result = preverified;
    if (!result && useCertificateStore) {
        // Not trusted by the system alone: the machine's certificate store (its ROOT and CA stores) may trust it.
        result = WinCertificateStore().validateCertificate(preverified, store, host);
        // Clears the error the library recorded, so the handshake goes on with the store's
        // verdict.
        if (result) X509_STORE_CTX_set_error(store, X509_V_OK);
    }
    // Only depth 0, the collector's own certificate, is matched to the host, so a trusted chain
    // still fails for a certificate of another host.
    if (result && X509_STORE_CTX_get_error_depth(store) == 0 && !hostMatches(certificate, host)) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
        result = false;
    }
    VLOG(Severity::trace, "SSL") << "Validation Result for host : " << host << " : " << (result ? "1" : "0");
    return result;
}

}  // namespace

// A stream and the context it was made with. Pending operations hold it, so a replaced stream lives until they end.
struct SSLTCPNetworkDestination::Tls {
    struct Link {
        // context is declared before stream, so it is built first and destroyed last: the stream
        // is made from *context and must not outlive it.
        Link(boost::asio::io_context& io, std::shared_ptr<ssl::context> shared) : context(std::move(shared)), stream(io, *context) {}
        std::shared_ptr<ssl::context> context;
        ssl::stream<tcp::socket> stream;
    };

    std::shared_ptr<ssl::context> context;
    std::shared_ptr<Link> link;
};

// NoStart keeps the TCP constructor from resolving before the TLS context and stream exist;
// advanceState at the end starts the destination.
SSLTCPNetworkDestination::SSLTCPNetworkDestination(boost::asio::io_context& context, const std::string& host,
                                                   std::uint16_t port, VerificationMode mode,
                                                   const DeliveryTimings& timings, const std::string& trustedCaFile)
    : TCPNetworkDestination(context, host, port, timings, NoStart{}), mode_(mode), tls_(std::make_unique<Tls>())
{
    tls_->context = trustedCaFile.empty() ? systemTrustContext() : makeContext(trustedCaFile);
    // The machine's certificate store is asked only when no CA file is given.
    useCertificateStore_ = trustedCaFile.empty();
    newStream();
    if (mode_ != VerificationMode::STRICT) {
        VLOG(Severity::warning, "SSL") << "SSLTCPNetworkDestination :  Certificate check switched off (ANY) for "
                                       << host << ":" << port;
    }
    advanceState();
}

SSLTCPNetworkDestination::~SSLTCPNetworkDestination()
{
    cancelStateTimer();
    // Ends the pending operations at once; they hold the stream, not this object.
    boost::system::error_code ignored;
    tls_->link->stream.lowest_layer().close(ignored);
}

std::string SSLTCPNetworkDestination::statusKey() const
{
    return host() + ":" + std::to_string(port()) + ":TLS TCP:" + stateName();
}

std::string SSLTCPNetworkDestination::displayLabel() const
{
    return xmlEscape(host()) + ":" + std::to_string(port()) + " (TLS TCP)";
}

tcp::socket& SSLTCPNetworkDestination::socket()
{
    // The base class connects, sets options on and closes this socket, so its work lands on the
    // current stream's TCP layer.
    return tls_->link->stream.next_layer();
}

void SSLTCPNetworkDestination::newStream()
{
    // Closing the old socket ends its pending operations; their handlers still hold the old Link.
    if (tls_->link) {
        boost::system::error_code ignored;
        tls_->link->stream.lowest_layer().close(ignored);
    }
    tls_->link = std::make_shared<Tls::Link>(ioContext(), tls_->context);
    auto& stream = tls_->link->stream;
    stream.set_verify_mode(ssl::verify_peer);
    // Fails verification once the destination is gone, since the check reads mode_ and host from
    // it.
    stream.set_verify_callback([this, life = lifeToken()](bool preverified, ssl::verify_context& context) {
        if (life.expired()) {
            return false;
        }
        return verifyCertificate(mode_, host(), preverified, context.native_handle(), useCertificateStore_);
    });
}

// keepStream false also replaces the stream; connectionLost and every failure in this file ask for
// that.
void SSLTCPNetworkDestination::setStateAndSchedule(bool keepStream, NetworkDestinationState newState)
{
    cancelStateTimer();
    setState(newState);
    if (!keepStream) {
        newStream();
    }
    armStateTimer(timings().sendFailedHold, newState);
}

void SSLTCPNetworkDestination::onStateTimer(NetworkDestinationState target)
{
    if (state() == Handshake) {
        // Closing the socket ends the handshake, whose completion counts it as failed.
        VLOG(Severity::error, "SSL") << "SSLTCPNetworkDestination :  Handshake timeout";
    }
    TCPNetworkDestination::onStateTimer(target);
}

void SSLTCPNetworkDestination::handleConnect(const boost::system::error_code& code, std::vector<tcp::endpoint> remaining)
{
    cancelStateTimer();
    // Same endpoint fallback as the TCP destination; only the last endpoint's failure goes to
    // ConnectFailed, here through the send-failed hold with a new stream.
    if (code && !remaining.empty()) {
        closeSocket();
        connectTo(std::move(remaining));
        return;
    }
    if (code) {
        VLOG(Severity::error, "SSL") << "SSLTCPNetworkDestination :  Error while connecting to host " << host() << " : "
                                     << code.message();
        setStateAndSchedule(false, ConnectFailed);
        return;
    }
    setState(Handshake);
    // The handler keeps the Link alive and ignores the result if the stream was replaced in the
    // meantime.
    auto link = tls_->link;
    link->stream.async_handshake(ssl::stream_base::client, [this, link, life = lifeToken()](const boost::system::error_code& result) {
        // A replaced stream's handshake no longer concerns this destination.
        if (life.expired() || link != tls_->link) {
            return;
        }
        handleHandshake(result);
    });
    // A hanging handshake is cut by this timer, which closes the socket and moves to
    // ConnectFailed.
    armStateTimer(timings().handshakeTimeout, ConnectFailed);
}

void SSLTCPNetworkDestination::handleHandshake(const boost::system::error_code& code)
{
    cancelStateTimer();
    if (code) {
        // The first four failures in a row retry quietly through Initial after the send-failed
        // hold; the fifth is logged, resets the count and waits for the connect delay, so a sixth
        // counts as 1 again.
        if (++handshakeFailures_ <= quietHandshakeFailures) {
            setStateAndSchedule(false, Initial);
            return;
        }
        VLOG(Severity::error, "SSL") << "SSLTCPNetworkDestination :  Error while handshake " << host() << " : "
                                     << code.message();
        handshakeFailures_ = 0;
        setStateAndSchedule(false, ConnectFailed);
        return;
    }
    handshakeFailures_ = 0;
    connectionEstablished();
}

void SSLTCPNetworkDestination::writeRecord(WriteHandler handler)
{
    auto link = tls_->link;
    // Capturing the Link keeps the stream alive until the write completes even if it is replaced;
    // the handler is called either way.
    boost::asio::async_write(link->stream, boost::asio::buffer(sendBuffer()),
                             [link, handler = std::move(handler)](const boost::system::error_code& code, std::size_t bytes) {
                                 handler(code, bytes);
                             });
}

std::size_t SSLTCPNetworkDestination::writeNow(const std::string& text, boost::system::error_code& error)
{
    // Blocks the calling thread until the whole text is written or an error occurs.
    return boost::asio::write(tls_->link->stream, boost::asio::buffer(text), error);
}

void SSLTCPNetworkDestination::readLine(std::string& buffer, std::size_t limit, ReadHandler handler)
{
    auto link = tls_->link;
    // dynamic_buffer with limit makes a line longer than limit fail instead of growing the buffer.
    boost::asio::async_read_until(link->stream, boost::asio::dynamic_buffer(buffer, limit), '\n',
                                  [this, link, life = lifeToken(), handler = std::move(handler)](
                                      const boost::system::error_code& code, std::size_t bytes) {
                                      if (life.expired() || link != tls_->link) {
                                          return;
                                      }
                                      handler(code, bytes);
                                  });
}

}  // namespace Vexil
