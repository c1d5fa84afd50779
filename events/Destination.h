#pragma once
// Base of every place events are delivered to: the interface the destination worker drives, the availability
// callback that wakes the worker, the events-per-second token bucket and the throughput statistics.
//
// All operations run on the destination manager's thread, inside its I/O context. Web pages read the texts and
// the statistics from their own threads; those reads are safe (atomic state, locked statistics).

#include "events/DeliveryTimings.h"
#include "events/RateStatistics.h"

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace Vexil {

class Destination {
public:
    using Completion = std::function<void(const boost::system::error_code&, std::size_t)>;
    using Callback = std::function<void(const boost::system::error_code&)>;

    explicit Destination(boost::asio::io_context& context, const DeliveryTimings& timings = {});
    virtual ~Destination();
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    virtual bool isAvailable() const = 0;
    virtual std::string statusKey() const = 0;
    virtual std::string displayLabel() const = 0;
    virtual std::string statusHtml() const = 0;
    // Starts delivering one rendered record; the completion is posted to the I/O context when it ends.
    virtual void send(const std::string& text, Completion completion) = 0;

    // Stream destinations (TCP, TLS, TLS_AUTH) take every record the worker has ready in one send and confirm
    // them later, once the peer has them; the others confirm a record when its send completes.
    virtual bool confirmsLater() const { return false; }
    // Takes several records in one send (sendRecords): the stream destinations, and files. A destination that
    // confirms at completion reports the bytes of the records it wrote whole; the rest stay queued.
    virtual bool takesBatches() const { return confirmsLater(); }
    // Starts one write of several rendered records; ends[i] is the offset after record i in text. The buffers are
    // swapped with the destination's own, so the caller gets back empty ones with their room kept.
    virtual void sendRecords(std::string& text, std::vector<std::size_t>& ends, Completion completion);
    // Records of completed sends that the peer has confirmed since the last call, oldest first.
    virtual std::size_t takeConfirmed() { return 0; }
    // True once after a lost connection: every record sent and not confirmed must be sent again, in order.
    virtual bool takeRewind() { return false; }
    virtual void setCallback(Callback callback);
    // Empties the callback and stops the tick (subclasses stop their own timers too).
    virtual void clearCallback();

    // A lower limit cuts the remaining tokens at once; a higher one applies from the next tick.
    void setRateLimit(std::uint32_t limit);
    // Never blocks. changed tells whether the outcome differs from the previous take.
    bool takeToken(bool& changed);
    // Gives back a token taken for a record that was then not sent.
    void returnToken();

    RateStatistics& statistics() { return statistics_; }
    const RateStatistics& statistics() const { return statistics_; }

protected:
    boost::asio::io_context& ioContext() { return context_; }
    const DeliveryTimings& timings() const { return timings_; }
    // Posts the callback, when one is set, with the code: this wakes the worker once the caller's handler is done.
    void postCallback(const boost::system::error_code& code);
    // Handlers posted or waited for by a destination hold this token weakly: they do nothing once it is gone.
    std::weak_ptr<void> lifeToken() const { return life_; }

private:
    void armTick();

    RateStatistics statistics_;
    boost::asio::io_context& context_;
    DeliveryTimings timings_;
    Callback callback_;
    std::uint32_t limit_ = 1000000;
    std::uint32_t tokens_ = 1000000;
    bool lastTokenResult_ = true;
    struct TickTimer;
    std::unique_ptr<TickTimer> tick_;
    std::shared_ptr<void> life_;
};

}  // namespace Vexil
