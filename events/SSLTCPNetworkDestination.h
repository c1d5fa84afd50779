#pragma once
// Delivers each rendered record unchanged over TLS on one TCP connection to a collector. Connection handling,
// retries and the records kept for writing again are those of the TCP destination; this adds the handshake, the
// collector's certificate check and the TLS stream that every write goes through.
//
// STRICT checks the collector's whole chain against the trusted certificates (the system's and the machine's
// certificate store, unless a CA file is given) and the host name of its own certificate. ANY accepts any certificate and says so in a warning.

#include "events/Protocol.h"
#include "events/TCPNetworkDestination.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Vexil {

class SSLTCPNetworkDestination : public TCPNetworkDestination {
public:
    // trustedCaFile: PEM file of the certificates trusted for STRICT; empty means the system's trust store and the
    // machine's certificate store.
    SSLTCPNetworkDestination(boost::asio::io_context& context, const std::string& host, std::uint16_t port,
                             VerificationMode mode, const DeliveryTimings& timings = {},
                             const std::string& trustedCaFile = {});
    ~SSLTCPNetworkDestination() override;

    std::string statusKey() const override;
    std::string displayLabel() const override;
    VerificationMode verificationMode() const { return mode_; }

protected:
    void handleConnect(const boost::system::error_code& code, std::vector<boost::asio::ip::tcp::endpoint> remaining) override;
    boost::asio::ip::tcp::socket& socket() override;
    // keepStream false replaces the TLS stream (and its socket) with a new one.
    void setStateAndSchedule(bool keepStream, NetworkDestinationState state) override;
    void onStateTimer(NetworkDestinationState target) override;
    void writeRecord(WriteHandler handler) override;
    // TLS adds its own bytes to the connection: records are placed by the socket's position after their write.
    bool plainBytes() const override { return false; }
    virtual void handleHandshake(const boost::system::error_code& code);
    void resetHandshakeFailures() { handshakeFailures_ = 0; }

    // For an exchange of our own over the TLS stream after the handshake, before any record is written.
    // Writes the whole text at once; the bytes written, fewer than the text's only with an error.
    std::size_t writeNow(const std::string& text, boost::system::error_code& error);
    using ReadHandler = std::function<void(const boost::system::error_code&, std::size_t)>;
    // Reads into the buffer until it holds a line feed; more than limit bytes without one fails the read. The
    // handler is not called once the stream has been replaced or the destination is gone.
    void readLine(std::string& buffer, std::size_t limit, ReadHandler handler);

private:
    struct Tls;

    void newStream();

    VerificationMode mode_;
    bool useCertificateStore_ = true;
    std::uint32_t handshakeFailures_ = 0;
    std::unique_ptr<Tls> tls_;
};

}  // namespace Vexil
