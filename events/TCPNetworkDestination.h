#pragma once
// Delivers each rendered record unchanged over one TCP connection to a collector. On any failure it waits and
// starts again from name resolution, for ever.
//
// A plain stream has no receipts: a record written just before the collector went away can be lost after the
// write reported success. So the destination keeps the records written on the current connection until the peer
// has acknowledged their bytes, notices a closed connection on its reading side, and writes the unconfirmed
// records again, in order, on the next connection before it takes new ones. A record may therefore arrive twice
// around a lost connection, never not at all.

#include "events/NetworkDestination.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Vexil {

class TCPNetworkDestination : public NetworkDestination {
public:
    TCPNetworkDestination(boost::asio::io_context& context, const std::string& host, std::uint16_t port,
                          const DeliveryTimings& timings = {});
    ~TCPNetworkDestination() override;

    bool isAvailable() const override;
    std::string statusKey() const override;
    std::string displayLabel() const override;
    void send(const std::string& text, Completion completion) override;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    // Records written on a lost connection and waiting to be written again.
    std::size_t unconfirmedCount() const { return replay_.size() + unacked_.size(); }

protected:
    // Constructor for subclasses that start the state machine themselves.
    struct NoStart {};
    TCPNetworkDestination(boost::asio::io_context& context, const std::string& host, std::uint16_t port,
                          const DeliveryTimings& timings, NoStart);

    virtual void advanceState();
    virtual void handleConnect(const boost::system::error_code& code, std::vector<boost::asio::ip::tcp::endpoint> remaining);
    virtual boost::asio::ip::tcp::socket& socket();
    using WriteHandler = std::function<void(const boost::system::error_code&, std::size_t)>;
    // Writes the send buffer whole. A destination with its own stream layer (TLS) writes through it.
    virtual void writeRecord(WriteHandler handler);
    const std::string& sendBuffer() const { return sendBuffer_; }
    // Bytes of the send buffers the peer has acknowledged on this connection, counted as they leave writeRecord;
    // empty when unknown. A stream layer that changes the byte count (TLS) must answer empty.
    virtual std::optional<std::uint64_t> acknowledgedBytes();
    // Sets the state now and takes the next step one second later. The flag is for the TLS destinations.
    virtual void setStateAndSchedule(bool flag, NetworkDestinationState state);
    void onStateTimer(NetworkDestinationState target) override;

    void resolve();
    void connectTo(std::vector<boost::asio::ip::tcp::endpoint> endpoints);
    void closeSocket();
    // After the connection is up (and, for TLS, its handshake done): reading side, then the records of the lost
    // connection, then available.
    void connectionEstablished();

private:
    // Records kept for writing again, beyond what the peer acknowledged.
    static constexpr std::uint64_t maxUnconfirmedBytes = 8u << 20;

    struct Written {
        std::uint64_t end;  // offset after the record's last byte on this connection
        std::string text;
    };

    void startReading();
    void handleWrite(const boost::system::error_code& code, std::size_t bytes, const Completion& completion);
    void handleReplay(const boost::system::error_code& code, std::size_t count);
    void writeFailed(const boost::system::error_code& code);
    void connectionLost();
    void trimAcknowledged();

    std::string sendBuffer_;
    std::string host_;
    std::uint16_t port_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::ip::tcp::resolver resolver_;
    char readByte_ = 0;

    std::deque<Written> unacked_;
    std::deque<std::string> replay_;
    std::uint64_t written_ = 0;
    std::uint64_t unackedBytes_ = 0;
    std::uint64_t ackedBase_ = 0;
    bool peerGone_ = false;
    bool writing_ = false;
};

}  // namespace Vexil
