#include "common/platform/ManualResetEvent.h"

#include <condition_variable>
#include <mutex>

namespace Vexil {

namespace {

// One lock and one wake-up for all events: waits on several events need a common one, and the events are few.
std::mutex eventsMutex;
std::condition_variable eventsChanged;

}  // namespace

void ManualResetEvent::set()
{
    {
        std::lock_guard lock(eventsMutex);
        signalled = true;
    }
    eventsChanged.notify_all();
}

void ManualResetEvent::reset()
{
    std::lock_guard lock(eventsMutex);
    signalled = false;
}

bool ManualResetEvent::isSet() const
{
    std::lock_guard lock(eventsMutex);
    return signalled;
}

int ManualResetEvent::waitAny(std::initializer_list<ManualResetEvent*> events, std::chrono::milliseconds limit)
{
    std::unique_lock lock(eventsMutex);
    int found = timedOut;
    eventsChanged.wait_for(lock, limit, [&] {
        int index = 0;
        for (const ManualResetEvent* event : events) {
            if (event && event->signalled) {
                found = index;
                return true;
            }
            ++index;
        }
        return false;
    });
    return found;
}

}  // namespace Vexil
