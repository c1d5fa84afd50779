#pragma once
// Pause/resume gate between a controlling thread and a worker that calls checkpoint() once per turn.
// pause() returns only after the worker has parked at a checkpoint; resume() lets it go on.

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

namespace Vexil {

class ThreadSynchronization {
public:
    ThreadSynchronization() = default;
    ThreadSynchronization(const ThreadSynchronization&) = delete;
    ThreadSynchronization& operator=(const ThreadSynchronization&) = delete;
    virtual ~ThreadSynchronization() = default;

    // Requests a pause and waits, without limit, until the worker acknowledges at its next checkpoint.
    // Never call it from the worker itself, nor for a worker that stops reaching checkpoints.
    virtual void pause();
    // Lets a parked worker go on; a pending request that no checkpoint has seen yet is withdrawn.
    virtual void resume();
    // A gate that is not pausable never parks its worker and its pause returns at once.
    virtual bool isPausable() { return true; }

    // Worker side: parks here while a pause is requested.
    void checkpoint();
    // Pause with the caller holding the gate's lock (taken on mutex()); the wait releases it meanwhile.
    void waitForPauseAck(boost::unique_lock<boost::mutex>& lock);
    bool isResumed();
    // Closes the gate without waiting: the next checkpoint parks the worker until resume.
    void clearRunFlag();

protected:
    boost::mutex& mutex() { return mutex_; }

private:
    boost::mutex mutex_;
    boost::condition_variable resumed_;
    boost::condition_variable paused_;
    bool run_ = true;
    bool pauseAcknowledged_ = false;
};

// Closes the gate for a span of code: clearRunFlag when made, resume when it ends.
class ScopedRunGate {
public:
    explicit ScopedRunGate(ThreadSynchronization& gate) : gate_(gate) { gate_.clearRunFlag(); }
    ~ScopedRunGate() { gate_.resume(); }
    ScopedRunGate(const ScopedRunGate&) = delete;
    ScopedRunGate& operator=(const ScopedRunGate&) = delete;

private:
    ThreadSynchronization& gate_;
};

}  // namespace Vexil
