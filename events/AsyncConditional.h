#pragma once
// Wake-up link from a queue to its destination worker: at most one waiting handler, posted to the worker's
// I/O context when the queue gets an event. The pushing thread never runs worker code.

#include <functional>
#include <mutex>

namespace boost::asio {
class io_context;
}

namespace Vexil {

class AsyncConditional {
public:
    using Handler = std::function<void()>;

    explicit AsyncConditional(boost::asio::io_context& context);
    AsyncConditional(const AsyncConditional&) = delete;
    AsyncConditional& operator=(const AsyncConditional&) = delete;

    // Stores the handler, replacing one already stored.
    void wait(Handler handler);
    // Posts the stored handler, if any, and empties the slot.
    void notify();
    // Posts a handler at once (the queue already holds what the waiter wants).
    void post(Handler handler);
    bool isWaiting() const;

private:
    boost::asio::io_context& context_;
    mutable std::mutex mutex_;
    Handler handler_;
};

}  // namespace Vexil
