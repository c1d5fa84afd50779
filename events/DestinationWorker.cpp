#include "events/DestinationWorker.h"

#include "common/Logging.h"
#include "events/AsyncConditional.h"
#include "events/Destination.h"
#include "events/Event.h"
#include "events/Queue.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

VEXIL_FILE_LOGGER()

namespace Vexil {

struct DestinationWorker::RetryTimer {
    explicit RetryTimer(boost::asio::io_context& context) : timer(context) {}
    boost::asio::steady_timer timer;
};

DestinationWorker::DestinationWorker(boost::asio::io_context& context, std::shared_ptr<Queue> queue,
                                     std::shared_ptr<Destination> destination, const DeliveryTimings& timings)
    : context_(context),
      retryTimer_(std::make_unique<RetryTimer>(context)),
      queue_(std::move(queue)),
      destination_(std::move(destination)),
      timings_(timings)
{
}

DestinationWorker::~DestinationWorker()
{
    shutdown();
}

void DestinationWorker::post(void (DestinationWorker::*step)(const boost::system::error_code&))
{
    boost::asio::post(context_, [weak = weak_from_this(), step] {
        if (auto self = weak.lock()) ((*self).*step)({});
    });
}

void DestinationWorker::start()
{
    queue_->setConditional(std::make_shared<AsyncConditional>(context_));
    destination_->setCallback([weak = weak_from_this()](const boost::system::error_code& code) {
        if (auto self = weak.lock()) self->handleAvailable(code);
    });
    started_ = true;
    handleSent({});
}

void DestinationWorker::handleSent(const boost::system::error_code& code)
{
    if (!started_ || code == boost::asio::error::operation_aborted) {
        return;
    }
    if (queue_->isEmpty()) {
        // The queue posts the handler at once when an event arrived since the test: no push is missed.
        queue_->asyncWait([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->handleSent({});
        });
        return;
    }
    if (!destination_->isAvailable()) {
        VLOG(Severity::trace, "DM") << " " << destination_->statusKey()
                                    << " destination is unavailable, waiting for it to become available";
        return;
    }
    // A copy: the agent core may reconfigure the queue meanwhile.
    const DestinationConfig configuration = queue_->destinationConfig();
    const RateLimits& limits = configuration.rateLimits;
    if (limits.isEnabled()) {
        destination_->setRateLimit(limits.getLimit());
        bool changed = false;
        if (!destination_->takeToken(changed)) {
            if (changed) {
                queue_->notify(nullptr, Queue::rateLimitReached);
            }
            retryTimer_->timer.expires_after(timings_.rateLimitRetry);
            retryTimer_->timer.async_wait([weak = weak_from_this()](const boost::system::error_code& waited) {
                if (auto self = weak.lock()) self->handleSent(waited);
            });
            return;
        }
        if (changed) {
            queue_->notify(nullptr, Queue::rateLimitReleased);
        }
    }
    const std::shared_ptr<Event> event = queue_->front();
    if (!event) {
        queue_->remove(nullptr);
        post(&DestinationWorker::handleSent);
        return;
    }
    const std::string text = event->format(configuration.outputFormat);
    destination_->send(text, [self = shared_from_this(), event](const boost::system::error_code& sent, std::size_t bytes) {
        self->handleSendComplete(sent, bytes, event);
    });
}

void DestinationWorker::handleSendComplete(const boost::system::error_code& code, std::size_t bytes,
                                           const std::shared_ptr<Event>& event)
{
    if (code == boost::asio::error::message_size) {
        // Can never be sent: holding it would stop the queue for good.
        ++dropped_;
        VLOG(Severity::error, "DM") << "DM: Dropping an event that " << destination_->statusKey()
                                    << " can never take (too large for one datagram); dropped so far: " << dropped_.load();
        queue_->remove(event);
        if (started_) post(&DestinationWorker::handleSent);
        return;
    }
    if (code) {
        // Stays at the front; sent again once the destination calls back.
        return;
    }
    queue_->remove(event);
    if (event) {
        event->setSent();
        queue_->notify(event, Queue::eventSent);
        if (started_) post(&DestinationWorker::handleSent);
    }
}

void DestinationWorker::handleAvailable(const boost::system::error_code& code)
{
    VLOG(Severity::trace, "DM") << destination_->statusKey() << " has become available";
    handleSent(code);
}

void DestinationWorker::shutdown()
{
    retryTimer_->timer.cancel();
    queue_->setConditional(nullptr);
    if (started_) {
        destination_->setCallback(nullptr);
        destination_->clearCallback();
    }
    started_ = false;
}

}  // namespace Vexil
