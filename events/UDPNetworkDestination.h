#pragma once
// Sends each rendered record as one UDP datagram. "Connected" only means the target is resolved and the socket is
// open; a failed or timed-out send closes the socket, waits and resolves again.

#include "events/NetworkDestination.h"

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <string>

namespace Vexil {

class UDPNetworkDestination : public NetworkDestination {
public:
    // The largest payload of one IPv4 datagram. A longer record can never be sent.
    static constexpr std::size_t maxDatagram = 65507;

    UDPNetworkDestination(boost::asio::io_context& context, const std::string& host, std::uint16_t port,
                          const DeliveryTimings& timings = {});
    ~UDPNetworkDestination() override;

    bool isAvailable() const override;
    std::string statusKey() const override;
    std::string displayLabel() const override;
    // Raises std::runtime_error "UDPDestination Not Available" when not available. A record longer than one
    // datagram completes with boost::asio::error::message_size and is never put on the wire.
    void send(const std::string& text, Completion completion) override;

private:
    void advanceState();
    void resolve();
    void onStateTimer(NetworkDestinationState target) override;
    void handleSend(const boost::system::error_code& code, std::size_t bytes, const Completion& completion);
    void closeSocket();

    boost::asio::ip::udp::resolver resolver_;
    boost::asio::ip::udp::socket socket_;
    boost::asio::ip::udp::endpoint target_;
    std::string host_;
    std::uint16_t port_;
    std::string sendBuffer_;
};

}  // namespace Vexil
