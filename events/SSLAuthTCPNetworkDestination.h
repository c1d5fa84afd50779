#pragma once
// The TLS destination with a peer-authentication exchange: after every TLS handshake, and before any record, the
// destination and the collector prove to each other that they hold the same authentication key.
//
//   A  us -> collector: our Diffie-Hellman public value, under the token key (derived from the authentication key)
//   B  collector -> us: its public value, under the token key; a reply we cannot read ends the connection
//   C  us -> collector: SHA-256 of the shared secret, under a key derived from B's value
//
// Only then does the destination become available and send like the TLS destination. An unanswered offer is retried
// at once with the other group for a few attempts, then after the connect delay.

#include "events/DiffieHellman.h"
#include "events/SSLTCPNetworkDestination.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Vexil {

// Pad of every key derivation of the exchange; the collector has the same. Only its 64 hex digits take part.
extern const char* const authenticationConstant;

class SSLAuthTCPNetworkDestination : public SSLTCPNetworkDestination {
public:
    // authKey: the clear authentication key of the destination's configuration. Without one the exchange is never
    // started and nothing is sent.
    SSLAuthTCPNetworkDestination(boost::asio::io_context& context, const std::string& host, std::uint16_t port,
                                 VerificationMode mode, const std::string& authKey, const DeliveryTimings& timings = {},
                                 const std::string& trustedCaFile = {});
    ~SSLAuthTCPNetworkDestination() override;

    std::string displayLabel() const override;
    // Exchanges started since a reply was last read.
    std::uint16_t attempts() const { return attempts_; }

protected:
    void handleHandshake(const boost::system::error_code& code) override;
    void onStateTimer(NetworkDestinationState target) override;

private:
    // 0 when message A is sent and the reply awaited, 1 when A could not be built, 2 when it could not be written.
    int sendPublicToken(DiffieHellmanGroup group);
    void handlePublicToken(const boost::system::error_code& code, std::size_t bytes);
    void handleAuthenticationTimeout();

    std::string readBuffer_;
    std::string tokenKey_;
    std::uint16_t attempts_ = 0;
    std::shared_ptr<DiffieHellman> diffieHellman_;
};

}  // namespace Vexil
