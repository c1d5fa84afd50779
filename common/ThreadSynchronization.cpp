/*
 * A pause/resume handshake over one mutex and two condition variables: pause clears run_ and waits
 * on paused_ until the worker's checkpoint sets pauseAcknowledged_, then the worker waits on
 * resumed_ until resume sets run_ again.
 */
#include "common/ThreadSynchronization.h"

#include <boost/thread/lock_guard.hpp>

namespace Vexil {

void ThreadSynchronization::pause()
{
    boost::unique_lock<boost::mutex> lock(mutex_);
    waitForPauseAck(lock);
}

void ThreadSynchronization::waitForPauseAck(boost::unique_lock<boost::mutex>& lock)
{
    if (!isPausable()) return;
    run_ = false;
    pauseAcknowledged_ = false;
    // Only a checkpoint after this request acknowledges it, so an earlier acknowledgement never counts.
    do {
        paused_.wait(lock);
    } while (!pauseAcknowledged_);
}

void ThreadSynchronization::checkpoint()
{
    boost::unique_lock<boost::mutex> lock(mutex_);
    // While run_ is true, a checkpoint costs one lock and returns.
    if (!isPausable() || run_) return;
    pauseAcknowledged_ = true;
    paused_.notify_all();
    while (!run_) resumed_.wait(lock);
}

void ThreadSynchronization::resume()
{
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        run_ = true;
    }
    // The notify comes after the lock is released, so a woken worker does not block at once on a
    // mutex that is still held.
    resumed_.notify_all();
}

bool ThreadSynchronization::isResumed()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    return run_;
}

void ThreadSynchronization::clearRunFlag()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    run_ = false;
}

}  // namespace Vexil
