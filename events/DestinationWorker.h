#pragma once
// Moves the events of one queue to one destination, oldest first, one send in flight. Driven entirely by
// completions on the destination manager's I/O context: it waits for an event, for the destination, for the rate
// limit, then renders the front event and removes it from the queue only once the destination reports success.

#include "events/DeliveryTimings.h"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace Vexil {

class Destination;
class Event;
class Queue;

class DestinationWorker : public std::enable_shared_from_this<DestinationWorker> {
public:
    DestinationWorker(boost::asio::io_context& context, std::shared_ptr<Queue> queue,
                      std::shared_ptr<Destination> destination, const DeliveryTimings& timings = {});
    ~DestinationWorker();
    DestinationWorker(const DestinationWorker&) = delete;
    DestinationWorker& operator=(const DestinationWorker&) = delete;

    void start();
    // One step of the delivery loop.
    void handleSent(const boost::system::error_code& code);
    void handleSendComplete(const boost::system::error_code& code, std::size_t bytes, const std::shared_ptr<Event>& event);
    // What the destination calls once it can take records again.
    void handleAvailable(const boost::system::error_code& code);
    void shutdown();

    const std::shared_ptr<Queue>& queue() const { return queue_; }
    const std::shared_ptr<Destination>& destination() const { return destination_; }
    // Records the destination can never take (longer than one datagram): dropped from the queue, logged.
    std::uint64_t droppedCount() const { return dropped_.load(); }

private:
    void post(void (DestinationWorker::*step)(const boost::system::error_code&));

    boost::asio::io_context& context_;
    struct RetryTimer;
    std::unique_ptr<RetryTimer> retryTimer_;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<Destination> destination_;
    DeliveryTimings timings_;
    bool started_ = false;
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace Vexil
