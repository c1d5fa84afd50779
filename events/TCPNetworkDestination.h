#pragma once
// Delivers each rendered record unchanged over one TCP connection to a collector. On any failure it waits and
// starts again from name resolution, for ever.
//
// A plain stream has no receipts: a record written just before the collector went away can be lost after the
// write reported success. So the destination keeps the offsets of the records written on the current connection
// and confirms them to the worker once the peer has acknowledged their bytes; the records themselves stay in the
// worker's queue. It notices a closed connection on its reading side, and then has the worker write the
// unconfirmed records again, in order, on the next connection. A record may therefore arrive twice around a lost
// connection, never not at all.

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
    bool confirmsLater() const override { return true; }
    void sendRecords(std::string& text, std::vector<std::size_t>& ends, Completion completion) override;
    std::size_t takeConfirmed() override;
    bool takeRewind() override;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    // Records written on this connection and not yet acknowledged by the peer.
    std::size_t unconfirmedCount() const { return unacked_.size(); }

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
    // Bytes the peer has acknowledged on this socket; empty when the system cannot tell (records are then
    // confirmed as their write completes).
    std::optional<std::uint64_t> acknowledgedBytes();
    // True when the socket carries the send buffers byte for byte; a stream layer that adds its own bytes (TLS)
    // answers false, and a write's records are then placed at the socket's position once the write completed.
    virtual bool plainBytes() const { return true; }
    // Sets the state now and takes the next step one second later. The flag is for the TLS destinations.
    virtual void setStateAndSchedule(bool flag, NetworkDestinationState state);
    void onStateTimer(NetworkDestinationState target) override;

    void resolve();
    void connectTo(std::vector<boost::asio::ip::tcp::endpoint> endpoints);
    void closeSocket();
    // After the connection is up (and, for TLS, its handshake done): reading side, then available.
    void connectionEstablished();

private:
    void startReading();
    void startWrite(Completion completion);
    void handleWrite(const boost::system::error_code& code, std::size_t bytes, const Completion& completion);
    void writeFailed(const boost::system::error_code& code);
    void connectionLost();
    void trimAcknowledged();

    std::string sendBuffer_;
    std::vector<std::size_t> sendEnds_;
    std::string host_;
    std::uint16_t port_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::ip::tcp::resolver resolver_;
    char readByte_ = 0;

    // End offsets, past ackedBase_, of the records written on this connection and not yet acknowledged.
    std::deque<std::uint64_t> unacked_;
    std::uint64_t written_ = 0;
    std::uint64_t ackedBase_ = 0;
    std::size_t confirmed_ = 0;
    bool rewind_ = false;
    bool peerGone_ = false;
    bool writing_ = false;
};

}  // namespace Vexil
