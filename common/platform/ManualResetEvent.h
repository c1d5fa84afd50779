#pragma once
// Manual-reset events and the wait on several of them with a time-out, in-process: an event stays signalled until
// it is reset, and every waiter sees it.

#include <chrono>
#include <cstddef>
#include <initializer_list>

namespace Vexil {

class ManualResetEvent {
public:
    static constexpr int timedOut = -1;

    ManualResetEvent() = default;
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    void set();
    void reset();
    bool isSet() const;

    // The index of the first signalled event (lowest index wins), or timedOut.
    static int waitAny(std::initializer_list<ManualResetEvent*> events, std::chrono::milliseconds limit);

private:
    bool signalled = false;
};

}  // namespace Vexil
