/*
 * Keeps at most one waiting handler in a slot guarded by a mutex and hands it to the I/O context
 * through boost::asio::post, so whichever thread calls notify never runs it; notify empties the
 * slot, so each wait is answered at most once.
 */
#include "events/AsyncConditional.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace Vexil {

AsyncConditional::AsyncConditional(boost::asio::io_context& context) : context_(context) {}

void AsyncConditional::wait(Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
}

void AsyncConditional::notify()
{
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The handler leaves the slot under the lock, but the post happens after the lock is
        // released.
        handler.swap(handler_);
    }
    if (handler) boost::asio::post(context_, std::move(handler));
}

void AsyncConditional::post(Handler handler)
{
    if (handler) boost::asio::post(context_, std::move(handler));
}

bool AsyncConditional::isWaiting() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(handler_);
}

}  // namespace Vexil
