/*
 * Adds a key exchange between a successful TLS handshake and the connected state. handleHandshake
 * picks the group and calls sendPublicToken, which writes the offer, arms the authentication timer
 * and starts reading the reply line; handlePublicToken checks the reply, sends the proof and calls
 * connectionEstablished. Any failure replaces the stream and schedules a retry. attempts_
 * alternates the group and chooses between a quick reconnect and the connect delay; diffieHellman_
 * holds the key pair of the offer in flight.
 */
#include "events/SSLAuthTCPNetworkDestination.h"

#include "common/CommonFunctions.h"
#include "common/Encryption.h"
#include "common/Logging.h"
#include "events/DiffieHellmanMessage.h"

#include <boost/asio/ip/tcp.hpp>

#include <openssl/crypto.h>

VEXIL_FILE_LOGGER()

namespace Vexil {

const char* const authenticationConstant = "e22be3ae2cf9f0441da3735582e42c97b3b0e6d2edd242e9a91f2031c3d9fc68]";

namespace {

constexpr char channel[] = "DiffieHellman";
// The reply is one line of about two kilobytes; a collector that sends more without a line end is cut off.
constexpr std::size_t maxReplyBytes = 16 * 1024;
// Unanswered offers retried at once (switching group); after that each waits for the connect delay.
constexpr std::uint16_t quickAttempts = 6;

// Hashes the text to hex, then derives a key of aesKeyBytes from it with authenticationConstant as
// the pad; it gives both the token key and the confirmation's key.
std::string deriveExchangeKey(const std::string& text)
{
    return deriveHexKey(sha256Hex(text), aesKeyBytes, authenticationConstant);
}

// Overwrites the bytes with OPENSSL_cleanse before clearing, so key material does not stay in the
// string's buffer.
void cleanse(std::string& text)
{
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

}  // namespace

SSLAuthTCPNetworkDestination::SSLAuthTCPNetworkDestination(boost::asio::io_context& context, const std::string& host,
                                                           std::uint16_t port, VerificationMode mode,
                                                           const std::string& authKey, const DeliveryTimings& timings,
                                                           const std::string& trustedCaFile)
    : SSLTCPNetworkDestination(context, host, port, mode, timings, trustedCaFile)
{
    // An empty key only logs here; tokenKey_ stays empty and handleHandshake then fails every
    // connection before any exchange.
    if (authKey.empty()) {
        VLOG(Severity::error, channel) << "SSLAuthTCPNetworkDestination :  No authentication key is set for host " << host
                                       << "; nothing will be sent";
    } else {
        tokenKey_ = deriveExchangeKey(authKey);
    }
}

SSLAuthTCPNetworkDestination::~SSLAuthTCPNetworkDestination()
{
    diffieHellman_.reset();
    cleanse(tokenKey_);
}

std::string SSLAuthTCPNetworkDestination::displayLabel() const
{
    return xmlEscape(host()) + ":" + std::to_string(port()) + " (TLS_AUTH TCP)";
}

void SSLAuthTCPNetworkDestination::handleHandshake(const boost::system::error_code& code)
{
    if (code) {
        SSLTCPNetworkDestination::handleHandshake(code);
        return;
    }
    // The TLS handshake succeeded, so its timer and its run of failures no longer apply.
    cancelStateTimer();
    resetHandshakeFailures();
    if (tokenKey_.empty()) {
        VLOG(Severity::error, channel) << "SSLAuthTCPNetworkDestination :  No authentication key is set for host "
                                       << host();
        setStateAndSchedule(false, ConnectFailed);
        return;
    }
    // Odd attempts offer the primary group and even ones the legacy group: 1 primary, 2 legacy, 3
    // primary. attempts_ returns to 0 only when a reply is read.
    ++attempts_;
    const int result = sendPublicToken(attempts_ % 2 == 1 ? DiffieHellmanGroup::primary : DiffieHellmanGroup::legacy);
    VLOG(Severity::debug, channel) << "Authentication (" << attempts_ << ") = " << result;
}

int SSLAuthTCPNetworkDestination::sendPublicToken(DiffieHellmanGroup group)
{
    // Each offer gets a new key pair; the one of an earlier offer is dropped here.
    diffieHellman_ = std::make_shared<DiffieHellman>(group);
    const DiffieHellmanMessage offer(diffieHellman_->publicValue(), tokenKey_, true);
    if (!diffieHellman_->isValid() || !offer.valid) {
        VLOG(Severity::error, channel) << "SSLAuthTCPNetworkDestination :  Error while encrypting public token for host "
                                       << host();
        setStateAndSchedule(false, ConnectFailed);
        return 1;
    }
    boost::system::error_code error;
    writeNow(offer.token, error);
    if (error) {
        VLOG(Severity::error, channel) << "SSLAuthTCPNetworkDestination :  Error while sending public token for host"
                                       << host();
        VLOG(Severity::error, channel) << "SSLAuthTCPNetworkDestination :  Error Message :" << error.message();
        setStateAndSchedule(false, ConnectFailed);
        return 2;
    }
    // State, timer and read are set only once the offer is written: a reply counts only in
    // AuthenticatingTLS, and the timer turns an unanswered offer into a failure.
    setState(AuthenticatingTLS);
    boost::system::error_code ignored;
    socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    armStateTimer(timings().authenticationTimeout, ConnectFailed);
    readBuffer_.clear();
    readLine(readBuffer_, maxReplyBytes,
             [this](const boost::system::error_code& code, std::size_t bytes) { handlePublicToken(code, bytes); });
    return 0;
}

void SSLAuthTCPNetworkDestination::onStateTimer(NetworkDestinationState target)
{
    // Only the authentication timer fires in AuthenticatingTLS; timers of other states go to the
    // TLS destination.
    if (state() == AuthenticatingTLS) {
        handleAuthenticationTimeout();
        return;
    }
    SSLTCPNetworkDestination::onStateTimer(target);
}

void SSLAuthTCPNetworkDestination::handleAuthenticationTimeout()
{
    VLOG(Severity::trace, channel) << "SSLAuthTCPNetworkDestination :  Authentication timeout";
    // A new stream: the next connection must run a whole handshake of its own, certificate check included, not
    // find one already done on this stream.
    setStateAndSchedule(false, ConnectFailed);
}

void SSLAuthTCPNetworkDestination::handlePublicToken(const boost::system::error_code& code, std::size_t)
{
    if (code || state() != AuthenticatingTLS) {
        VLOG(Severity::warning, channel) << "SSLAuthTCPNetworkDestination :  Error while reading public token for host "
                                         << host() << " : " << code.message() << " : state "
                                         << static_cast<int>(state());
        if (state() != AuthenticatingTLS) return;
        // With quickAttempts 6, failures after attempts 1 to 6 go to Initial, so the next
        // connection offers the other group after the send-failed hold. From the 7th on, the
        // connect delay follows, and since attempts_ keeps counting, so does every later failure
        // until a reply is read.
        if (attempts_ > quickAttempts) {
            VLOG(Severity::error, channel) << "SSLAuthTCPNetworkDestination :  Authentication failed.";
            setStateAndSchedule(false, ConnectFailed);
        } else if (attempts_ == 1) {
            VLOG(Severity::debug, channel) << "SSLAuthTCPNetworkDestination :  Failling back to legacy authentication.";
            setStateAndSchedule(false, Initial);
        } else {
            VLOG(Severity::error, channel) << "SSLAuthTCPNetworkDestination :  Failling back to legacy authentication ("
                                           << attempts_ << ")";
            setStateAndSchedule(false, Initial);
        }
        return;
    }
    attempts_ = 0;
    cancelStateTimer();
    std::string reply;
    // Takes the line out of readBuffer_, leaving it empty for the next exchange.
    reply.swap(readBuffer_);

    const DiffieHellmanMessage answer(reply, tokenKey_, false);
    if (!answer.valid) {
        VLOG(Severity::error, channel) << "SSLAuthTCPNetworkDestination :  Error while decrypting public token for host "
                                       << host();
        setStateAndSchedule(false, ConnectFailed);
        return;
    }
    // A missing key pair or a public value the key pair rejects ends the connection.
    if (!diffieHellman_ || !diffieHellman_->computeSharedSecret(answer.value)) {
        VLOG(Severity::error, channel) << "SSLAuthTCPNetworkDestination :  Invalid public token received for host "
                                       << host();
        setStateAndSchedule(false, ConnectFailed);
        return;
    }
    // The proof is the hex SHA-256 of the shared secret, sent under a key derived from the
    // collector's public value; secret and proof are wiped right after use and the key pair is
    // released.
    std::string secret = diffieHellman_->sharedSecret();
    std::string proof = sha256Hex(secret);
    cleanse(secret);
    const DiffieHellmanMessage confirmation(proof, deriveExchangeKey(answer.value), true);
    cleanse(proof);
    diffieHellman_.reset();
    if (!confirmation.valid) {
        VLOG(Severity::error, channel) << "SSLAuthTCPNetworkDestination :  Error while encrypting shared secret for host "
                                       << host();
        setStateAndSchedule(false, ConnectFailed);
        return;
    }
    boost::system::error_code error;
    writeNow(confirmation.token, error);
    if (error) {
        VLOG(Severity::error, channel) << "SSLAuthTCPNetworkDestination :  Error while sending shared secret for host "
                                       << host();
        setStateAndSchedule(false, ConnectFailed);
        return;
    }
    connectionEstablished();
}

}  // namespace Vexil
