/*
 * Provides the part every destination shares: a repeating tick on the I/O context that records a
 * zero-count statistics step and refills the token bucket to its limit, the take and return of
 * tokens, and the posting of the availability callback. The life token is a shared pointer owned
 * by the object and handed out weakly, so handlers that outlive it return without touching it.
 */
#include "events/Destination.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace Vexil {

struct Destination::TickTimer {
    explicit TickTimer(boost::asio::io_context& context) : timer(context) {}
    boost::asio::steady_timer timer;
};

Destination::Destination(boost::asio::io_context& context, const DeliveryTimings& timings)
    : context_(context), timings_(timings), tick_(std::make_unique<TickTimer>(context)), life_(std::make_shared<char>())
{
    armTick();
}

Destination::~Destination()
{
    // The token is dropped before the timer is cancelled, so a tick handler already queued sees it
    // expired and does not use the destroyed object.
    life_.reset();
    tick_->timer.cancel();
}

void Destination::armTick()
{
    tick_->timer.expires_after(timings_.tick);
    tick_->timer.async_wait([this, life = lifeToken()](const boost::system::error_code& code) {
        if (code == boost::asio::error::operation_aborted || life.expired()) {
            return;
        }
        statistics_.record(0);
        tokens_ = limit_;  // one second's worth, never more
        armTick();
    });
}

void Destination::sendRecords(std::string& text, std::vector<std::size_t>& ends, Completion completion)
{
    // Default for destinations that take no batches: the whole text goes out as one send, and the
    // caller's buffers are emptied without being swapped.
    send(text, std::move(completion));
    text.clear();
    ends.clear();
}

void Destination::setCallback(Callback callback)
{
    callback_ = std::move(callback);
}

void Destination::clearCallback()
{
    callback_ = nullptr;
    tick_->timer.cancel();
}

void Destination::setRateLimit(std::uint32_t limit)
{
    limit_ = limit;
    if (tokens_ > limit) {
        tokens_ = limit;
    }
}

bool Destination::takeToken(bool& changed)
{
    bool result = false;
    if (tokens_ > 0) {
        --tokens_;
        result = true;
    }
    // Example: while tokens last each take returns true with changed false; the first take on an
    // empty bucket returns false with changed true, and the next false take has changed false.
    changed = result != lastTokenResult_;
    lastTokenResult_ = result;
    return result;
}

void Destination::returnToken()
{
    if (tokens_ < limit_) {
        ++tokens_;
    }
}

void Destination::postCallback(const boost::system::error_code& code)
{
    if (callback_) {
        // The posted handler holds its own copy of the callback, so clearing it afterward does not
        // stop a post already made.
        boost::asio::post(context_, [callback = callback_, code] { callback(code); });
    }
}

}  // namespace Vexil
