#include "common/Thread.h"

#include <boost/ref.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/system/errc.hpp>

namespace Vexil {

Thread::~Thread()
{
    bool hasWorker = false;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        hasWorker = worker_ != nullptr;
    }
    if (!hasWorker) return;
    try {
        stop();
    } catch (const boost::thread_resource_error&) {
        // Destroyed from its own body: the thread cannot join itself, so let it finish on its own.
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (worker_) worker_->detach();
    }
}

void Thread::start()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (worker_) return;
    // The body waits on the mutex for its first isRunning, so it sees running set.
    worker_ = std::make_unique<boost::thread>(boost::ref(*this));
    running_ = true;
}

void Thread::stop()
{
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        running_ = false;
    }
    onStop();
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        if (worker_ && worker_->get_id() == boost::this_thread::get_id()) {
            throw boost::thread_resource_error(static_cast<int>(boost::system::errc::resource_deadlock_would_occur),
                                               "boost thread: trying joining itself");
        }
    }
    boost::lock_guard<boost::mutex> joinLock(joinMutex_);
    boost::thread* worker = nullptr;
    {
        boost::lock_guard<boost::mutex> lock(mutex_);
        worker = worker_.get();
    }
    if (!worker) return;
    // Joined outside the lock: the body keeps asking isRunning. Only the holder of joinMutex_ resets the worker.
    worker->join();
    boost::lock_guard<boost::mutex> lock(mutex_);
    worker_.reset();
}

bool Thread::isRunning()
{
    boost::lock_guard<boost::mutex> lock(mutex_);
    return running_;
}

}  // namespace Vexil
