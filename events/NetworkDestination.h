#pragma once
// Common base of the network destinations: the connection state, one timer for delayed state changes, the state
// texts of the logs and the coloured status fragment of the web pages.

#include "events/Destination.h"
#include "events/NetworkDestinationState.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>

namespace Vexil {

class NetworkDestination : public Destination {
public:
    NetworkDestination(boost::asio::io_context& context, const DeliveryTimings& timings);
    ~NetworkDestination() override;

    std::string statusHtml() const override;

    NetworkDestinationState state() const { return static_cast<NetworkDestinationState>(state_.load()); }
    // The state's text ("Connect Delay (29)" counts down to the timer's expiry), ":Available:" and 1 or 0.
    std::string stateName() const;

protected:
    void setState(NetworkDestinationState state) { state_.store(state); }
    // Runs onStateTimer(target) after the delay unless the timer is cancelled or re-armed first.
    void armStateTimer(DeliveryTimings::Duration delay, NetworkDestinationState target);
    void cancelStateTimer();
    virtual void onStateTimer(NetworkDestinationState target) = 0;

    boost::asio::strand<boost::asio::io_context::executor_type> strand_;

private:
    std::string stateText() const;

    std::atomic<std::int32_t> state_{Initial};
    boost::asio::steady_timer stateTimer_;
    // The timer's expiry for the countdown texts, which web pages read from their own threads.
    std::atomic<std::chrono::steady_clock::rep> expiry_{0};
};

}  // namespace Vexil
