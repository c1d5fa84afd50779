#pragma once
// Moves the events of one queue to one destination, oldest first, one send in flight. Driven entirely by
// completions on the destination manager's I/O context: it waits for an event, for the destination, for the rate
// limit, then renders and sends. An event leaves the queue only once its send is confirmed: at completion for
// datagrams and files, once the peer has acknowledged its bytes for the stream destinations. Until then it is the
// queue's, so a stop or shutdown saves it to the cache file.
//
// A stream destination gets everything already queued, up to streamSendBytes, in its one send: the bytes on the
// wire, the order, the tokens and the sent reports are those of one event per send, and nothing waits to fill a
// batch. What it wrote and the peer has not acknowledged is at most maxUnconfirmedBytes: a process that dies repeats
// no more than that, and a stop first waits a while for the peer's acknowledgement. A file destination takes batches
// of up to batchBytes.

#include "events/DeliveryTimings.h"
#include "events/DestinationConfig.h"

#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace Vexil {

class Destination;
class Event;
class Queue;

class DestinationWorker : public std::enable_shared_from_this<DestinationWorker> {
public:
    // Bound of one send of a batch; a single longer event still goes alone.
    static constexpr std::size_t batchBytes = 64 * 1024;
    // Bound of the bytes sent and not yet confirmed, the send in flight included: the next send waits for the
    // peer to acknowledge enough of them.
    static constexpr std::size_t maxUnconfirmedBytes = batchBytes;
    // Bound of one send of a stream destination: an eighth of the window, so that several sends are on their way
    // at once and the peer acknowledges them as they come (a receiver holds back the acknowledgement of a lone
    // segment), instead of one send that waits for a delayed acknowledgement before the next may go.
    static constexpr std::size_t streamSendBytes = maxUnconfirmedBytes / 8;

    DestinationWorker(boost::asio::io_context& context, std::shared_ptr<Queue> queue,
                      std::shared_ptr<Destination> destination, const DeliveryTimings& timings = {});
    ~DestinationWorker();
    DestinationWorker(const DestinationWorker&) = delete;
    DestinationWorker& operator=(const DestinationWorker&) = delete;

    void start();
    // One step of the delivery loop; every wake-up (queue, destination, timers, completions) comes here.
    void handleSent(const boost::system::error_code& code);
    // What the destination calls once it can take records again.
    void handleAvailable(const boost::system::error_code& code);
    void shutdown();
    // Before a stop: starts no further send and calls done (once, on the I/O context) when nothing sent waits for
    // its confirmation any more, or after the limit. What stays unconfirmed stays queued.
    void finishDelivery(DeliveryTimings::Duration limit, std::function<void()> done);

    const std::shared_ptr<Queue>& queue() const { return queue_; }
    const std::shared_ptr<Destination>& destination() const { return destination_; }
    // Records the destination can never take (longer than one datagram): dropped from the queue, logged.
    std::uint64_t droppedCount() const { return dropped_.load(); }
    // Events sent to a stream destination and not yet confirmed by its peer (still queued).
    std::size_t unconfirmedCount() const { return written_.size(); }

private:
    struct Written {
        std::shared_ptr<Event> event;
        std::size_t bytes;
    };

    void post();
    void handleSendComplete(const boost::system::error_code& code, std::size_t bytes);
    void endDelivery();
    // Takes the destination's confirmations and, after a lost connection, starts again from the oldest event.
    void settle();
    void confirm(std::vector<std::shared_ptr<Event>> events);
    void pollConfirmations();
    // False when the rate limit holds the front event back (the retry is then armed).
    bool takeToken(bool first);
    // For an event that took a token and then did not fit the send.
    void giveBackToken();

    boost::asio::io_context& context_;
    struct Timers;
    std::unique_ptr<Timers> timers_;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<Destination> destination_;
    DeliveryTimings timings_;
    bool started_ = false;
    bool sending_ = false;
    bool finishing_ = false;
    std::function<void()> finished_;
    std::atomic<std::uint64_t> dropped_{0};

    DestinationConfig configuration_;
    std::uint64_t configVersion_ = ~std::uint64_t{0};
    std::deque<Written> written_;
    std::size_t writtenBytes_ = 0;
    std::vector<std::shared_ptr<Event>> batch_;
    std::vector<std::size_t> ends_;
    std::vector<std::size_t> inFlightEnds_;  // of a send confirmed at completion
    std::string buffer_;
    std::size_t inFlightBytes_ = 0;
    DeliveryTimings::Duration pollDelay_{};
};

}  // namespace Vexil
