/*
 * Moves events from one queue to one destination, entirely on the I/O context. Every wake-up (a
 * queue push, the destination's callback, a timer, a finished send) goes through handleSent, which
 * renders a batch taken after the events already written, takes rate-limit tokens and sends one
 * buffer. For a destination that confirmsLater, sent events wait in written_, bounded by
 * maxUnconfirmedBytes, until takeConfirmed reports them acknowledged. Other destinations confirm
 * each record written whole when the send completes. start() must come first, and finishDelivery
 * then shutdown end the delivery.
 */
#include "events/DestinationWorker.h"

#include "common/Logging.h"
#include "events/AsyncConditional.h"
#include "events/Destination.h"
#include "events/Event.h"
#include "events/Queue.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <utility>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

// Events looked at for one send of a stream destination; the byte bound usually ends it first.
constexpr std::size_t maxBatchEvents = 1024;

}  // namespace

struct DestinationWorker::Timers {
    explicit Timers(boost::asio::io_context& context) : retry(context), poll(context), finish(context) {}
    boost::asio::steady_timer retry;
    boost::asio::steady_timer poll;
    boost::asio::steady_timer finish;
};

DestinationWorker::DestinationWorker(boost::asio::io_context& context, std::shared_ptr<Queue> queue,
                                     std::shared_ptr<Destination> destination, const DeliveryTimings& timings)
    : context_(context),
      timers_(std::make_unique<Timers>(context)),
      queue_(std::move(queue)),
      destination_(std::move(destination)),
      timings_(timings),
      pollDelay_(timings.confirmPoll)
{
}

DestinationWorker::~DestinationWorker()
{
    // After this, handlers hold only weak pointers that no longer lock, so none reaches the
    // destroyed worker.
    shutdown();
}

void DestinationWorker::post()
{
    boost::asio::post(context_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->handleSent({});
    });
}

void DestinationWorker::start()
{
    // A conditional bound to this context makes the queue's asyncWait handlers run on the worker's
    // thread.
    queue_->setConditional(std::make_shared<AsyncConditional>(context_));
    destination_->setCallback([weak = weak_from_this()](const boost::system::error_code& code) {
        if (auto self = weak.lock()) self->handleAvailable(code);
    });
    // Set before the first handleSent, which returns at once while it is false.
    started_ = true;
    handleSent({});
}

void DestinationWorker::settle()
{
    // Clamped to written_.size(): if the destination reports 5 but only 3 are written, 3 are
    // confirmed.
    if (const std::size_t confirmed = std::min(destination_->takeConfirmed(), written_.size()); confirmed != 0) {
        std::vector<std::shared_ptr<Event>> events;
        events.reserve(confirmed);
        for (std::size_t i = 0; i < confirmed; ++i) {
            writtenBytes_ -= written_.front().bytes;
            events.push_back(std::move(written_.front().event));
            written_.pop_front();
        }
        // Progress resets the poll backoff to its shortest delay.
        pollDelay_ = timings_.confirmPoll;
        confirm(std::move(events));
    }
    if (destination_->takeRewind() && !written_.empty()) {
        // Still queued: they go out again from the oldest, ahead of anything newer.
        VLOG(Severity::info, "DM") << "DM: Sending again " << written_.size()
                                   << " event(s) not confirmed before the connection was lost: " << destination_->statusKey();
        // The events are not removed from the queue, so the next peek starts at index 0 and sends
        // them again.
        written_.clear();
        writtenBytes_ = 0;
    }
}

void DestinationWorker::confirm(std::vector<std::shared_ptr<Event>> events)
{
    // Removed from the queue before being marked sent and announced.
    queue_->remove(events);
    for (const auto& event : events) {
        event->setSent();
        queue_->notify(event, Queue::eventSent);
    }
}

void DestinationWorker::pollConfirmations()
{
    timers_->poll.expires_after(pollDelay_);
    timers_->poll.async_wait([weak = weak_from_this()](const boost::system::error_code& waited) {
        if (auto self = weak.lock()) self->handleSent(waited);
    });
    // Doubles after each poll up to the cap, e.g. 100 ms, 200 ms, 400 ms and so on until
    // confirmPollLongest.
    pollDelay_ = std::min(pollDelay_ * 2, timings_.confirmPollLongest);
}

bool DestinationWorker::takeToken(bool first)
{
    const RateLimits& limits = configuration_.rateLimits;
    if (!limits.isEnabled()) {
        return true;
    }
    // Set on every token, so a limit changed by reconfiguration applies at the next event.
    destination_->setRateLimit(limits.getLimit());
    bool changed = false;
    if (!destination_->takeToken(changed)) {
        // changed reports a transition, so the queue is told once per change and not for every
        // refused token.
        if (changed) {
            queue_->notify(nullptr, Queue::rateLimitReached);
        }
        // Only a refusal of a send's first event arms the retry; a later refusal just ends the
        // batch, and the post after completion continues it.
        if (first) {
            timers_->retry.expires_after(timings_.rateLimitRetry);
            timers_->retry.async_wait([weak = weak_from_this()](const boost::system::error_code& waited) {
                if (auto self = weak.lock()) self->handleSent(waited);
            });
        }
        return false;
    }
    if (changed) {
        queue_->notify(nullptr, Queue::rateLimitReleased);
    }
    return true;
}

void DestinationWorker::giveBackToken()
{
    // Gives back only when limits are enabled, matching takeToken, which takes nothing otherwise.
    if (configuration_.rateLimits.isEnabled()) {
        destination_->returnToken();
    }
}

void DestinationWorker::handleSent(const boost::system::error_code& code)
{
    // The queue, the destination and the timers may all wake the worker: only one send is ever in flight.
    if (!started_ || sending_ || code == boost::asio::error::operation_aborted) {
        return;
    }
    const bool stream = destination_->confirmsLater();
    if (stream) {
        settle();
    }
    // While finishing nothing new is sent: it polls until written_ is empty or the finish timer
    // ends the delivery.
    if (finishing_) {
        if (written_.empty()) {
            endDelivery();
        } else {
            pollConfirmations();
        }
        return;
    }
    // What may still go out before the peer acknowledges more: a new send once everything sent is confirmed,
    // else the room left in the window.
    const std::size_t room =
        stream ? std::min(streamSendBytes, maxUnconfirmedBytes - std::min(writtenBytes_, maxUnconfirmedBytes))
               : batchBytes;
    if (room == 0) {
        pollConfirmations();
        return;
    }
    const std::shared_ptr<Event> last = written_.empty() ? nullptr : written_.back().event;
    // Skips the written_.size() events still awaiting confirmation; a destination without batches
    // gets one event per send.
    batch_ = queue_->peek(written_.size(), last, destination_->takesBatches() ? maxBatchEvents : 1);
    if (batch_.empty()) {
        if (!written_.empty()) {
            pollConfirmations();
        }
        // The queue posts the handler at once when it holds more than the events already sent: no push is missed.
        queue_->asyncWait(
            [weak = weak_from_this()] {
                if (auto self = weak.lock()) self->handleSent({});
            },
            written_.size());
        return;
    }
    // No wait is armed: the destination's callback calls handleAvailable once it becomes
    // available.
    if (!destination_->isAvailable()) {
        batch_.clear();
        VLOG(Severity::trace, "DM") << " " << destination_->statusKey()
                                    << " destination is unavailable, waiting for it to become available";
        return;
    }
    // The configuration is copied again only when the queue's version changes.
    if (const auto version = queue_->configVersion(); version != configVersion_) {
        configuration_ = queue_->destinationConfig();
        configVersion_ = version;
    }
    buffer_.clear();
    ends_.clear();
    std::size_t count = 0;
    // The first event is always rendered whatever its size; later ones only while the buffer is
    // below the room.
    while (count < batch_.size() && (count == 0 || buffer_.size() < room)) {
        if (!takeToken(count == 0)) {
            break;
        }
        const std::size_t start = buffer_.size();
        batch_[count]->formatTo(buffer_, configuration_.outputFormat);
        if (count != 0 && buffer_.size() > room) {
            // Does not fit this send: it leads the next one, which renders it again.
            buffer_.resize(start);
            giveBackToken();
            break;
        }
        ends_.push_back(buffer_.size());
        ++count;
    }
    // Trimmed to the events actually rendered, so the completion acts on exactly the buffer sent.
    batch_.resize(count);
    // Count is 0 only when the first token was refused, and then the retry timer is already armed.
    if (count == 0) {
        if (!written_.empty()) {
            pollConfirmations();
        }
        return;
    }
    // Only when something is outstanding: with written_ empty, an oversized event goes out alone.
    if (stream && !written_.empty() && writtenBytes_ + buffer_.size() > maxUnconfirmedBytes) {
        // A single event longer than the room left waits until everything sent before it is confirmed.
        batch_.clear();
        giveBackToken();
        pollConfirmations();
        return;
    }
    sending_ = true;
    inFlightBytes_ = buffer_.size();
    if (!stream) {
        inFlightEnds_ = ends_;
    }
    // A strong reference, unlike the weak ones in timer handlers, keeps the worker alive until the
    // send completes.
    auto done = [self = shared_from_this()](const boost::system::error_code& sent, std::size_t bytes) {
        self->handleSendComplete(sent, bytes);
    };
    if (destination_->takesBatches()) {
        destination_->sendRecords(buffer_, ends_, std::move(done));
    } else {
        destination_->send(buffer_, std::move(done));
    }
}

void DestinationWorker::handleSendComplete(const boost::system::error_code& code, std::size_t bytes)
{
    sending_ = false;
    std::vector<std::shared_ptr<Event>> batch = std::move(batch_);
    batch_.clear();
    // message_size drops the whole batch from the queue without marking it sent.
    if (code == boost::asio::error::message_size) {
        // Can never be sent: holding it would stop the queue for good.
        dropped_ += batch.size();
        VLOG(Severity::error, "DM") << "DM: Dropping an event that " << destination_->statusKey()
                                    << " can never take (too large for one datagram); dropped so far: " << dropped_.load();
        queue_->remove(batch);
    } else if (destination_->confirmsLater()) {
        if (code) {
            // Stays queued; sent again once the destination calls back.
            if (started_ && (finishing_ || destination_->isAvailable())) post();
            return;
        }
        for (auto& event : batch) {
            // Each gets 0 bytes here; only the last event of the batch carries the batch's size.
            written_.push_back({std::move(event), 0});
        }
        // Sizes only bound what waits for the peer: the batch's bytes go to its last event.
        written_.back().bytes = inFlightBytes_;
        writtenBytes_ += written_.back().bytes;
        pollDelay_ = timings_.confirmPoll;
    } else {
        // The records written whole are delivered, even when the write then failed; the rest stay queued, in order.
        const auto whole = std::upper_bound(inFlightEnds_.begin(), inFlightEnds_.end(), bytes) - inFlightEnds_.begin();
        batch.resize(std::min<std::size_t>(batch.size(), static_cast<std::size_t>(whole)));
        if (!batch.empty()) {
            confirm(std::move(batch));
        }
        if (code) {
            // On an error it retries at once only when finishing or still available; otherwise the
            // destination's callback restarts it.
            if (started_ && (finishing_ || destination_->isAvailable())) post();
            return;
        }
    }
    // Posted rather than called directly, so the next send starts in a new handler.
    if (started_) post();
}

void DestinationWorker::finishDelivery(DeliveryTimings::Duration limit, std::function<void()> done)
{
    finishing_ = true;
    finished_ = std::move(done);
    // A worker that never started has nothing in flight and ends at once.
    if (!started_) {
        endDelivery();
        return;
    }
    // The rate-limit retry is cancelled; the handleSent below, now finishing, either ends the
    // delivery or polls.
    timers_->retry.cancel();
    timers_->finish.expires_after(limit);
    timers_->finish.async_wait([weak = weak_from_this()](const boost::system::error_code& waited) {
        // Aborted means endDelivery already cancelled this timer.
        if (waited == boost::asio::error::operation_aborted) return;
        if (auto self = weak.lock()) {
            if (!self->written_.empty()) {
                VLOG(Severity::info, "DM") << "DM: " << self->written_.size() << " event(s) sent to "
                                           << self->destination_->statusKey()
                                           << " were not acknowledged in time; they stay queued";
            }
            self->endDelivery();
        }
    });
    handleSent({});
}

void DestinationWorker::endDelivery()
{
    timers_->finish.cancel();
    // exchange runs done at most once, even if both the timer and an emptied written_ reach here.
    if (auto done = std::exchange(finished_, nullptr)) {
        done();
    }
}

void DestinationWorker::handleAvailable(const boost::system::error_code& code)
{
    VLOG(Severity::trace, "DM") << destination_->statusKey() << " has become available";
    handleSent(code);
}

void DestinationWorker::shutdown()
{
    timers_->retry.cancel();
    timers_->poll.cancel();
    timers_->finish.cancel();
    // The callbacks are cleared only when start set them.
    queue_->setConditional(nullptr);
    if (started_) {
        destination_->setCallback(nullptr);
        destination_->clearCallback();
    }
    started_ = false;
}

}  // namespace Vexil
