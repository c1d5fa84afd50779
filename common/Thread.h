#pragma once
// Base of the long-running workers: owns one worker thread that runs the object itself.
//
//   class Worker : public Vexil::Thread {
//       void operator()() override { while (isRunning()) { ...one step... } }
//       void onStop() override { /* make a blocked step return */ }
//   public:
//       ~Worker() override { stop(); }   // the body's class is gone by the time ~Thread runs
//   };

#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <memory>

namespace Vexil {

class Thread {
public:
    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    virtual ~Thread();

    // Starts the worker unless one exists. Raises boost::thread_resource_error when it cannot be created.
    virtual void start();
    // Clears the running flag, calls onStop, then joins the worker without limit. Raises
    // boost::thread_resource_error "boost thread: trying joining itself" when called from the worker.
    virtual void stop();
    // True from start until stop, also after the body has returned by itself.
    virtual bool isRunning();

    // The thread body; it loops while isRunning().
    virtual void operator()() = 0;

protected:
    // Called by stop before the join, outside the lock.
    virtual void onStop() {}

private:
    std::unique_ptr<boost::thread> worker_;
    boost::mutex mutex_;
    bool running_ = false;
    // Serialises the join of concurrent stops, so that each returns only after the body has ended.
    boost::mutex joinMutex_;
};

}  // namespace Vexil
