/*
 * Runs each SQL Server lookup on a thread of its own and lets the calling page wait for it only up
 * to the limit. A shared Running record links the caller and the thread: the thread marks it done
 * and signals its condition variable. threads_ keeps every started thread until a later run()
 * reaps it or the destructor joins it.
 */
#include "web/mssql/SqlLookupGate.h"

#include "common/Logging.h"

VEXIL_FILE_LOGGER()

namespace Vexil {

// Shared between run() and its thread, so a caller that gave up leaves it alive for the thread to
// finish with.
struct SqlLookupGate::Running {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
};

SqlLookupGate::SqlLookupGate(const Settings& settings) : settings_(settings) {}

SqlLookupGate::~SqlLookupGate()
{
    // Joins outside mutex_, because each thread takes mutex_ to lower running_ before it ends, so
    // joining while holding it would deadlock.
    std::list<std::shared_ptr<Running>> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (const auto& running : threads)
        if (running->thread.joinable()) running->thread.join();
}

void SqlLookupGate::reapLocked()
{
    for (auto it = threads_.begin(); it != threads_.end();) {
        bool done = false;
        {
            std::lock_guard lock((*it)->mutex);
            done = (*it)->done;
        }
        if (!done) {
            ++it;
            continue;
        }
        // done is set as the thread's last step, so this join returns at once.
        if ((*it)->thread.joinable()) (*it)->thread.join();
        it = threads_.erase(it);
    }
}

SqlLookupGate::Outcome SqlLookupGate::run(std::function<void()> work)
{
    auto running = std::make_shared<Running>();
    {
        std::lock_guard lock(mutex_);
        // Reaping first frees the entries of lookups that already ended.
        reapLocked();
        if (running_ >= settings_.concurrent) {
            VLOG(Severity::warning, "Web") << "SQL Server lookup refused: " << running_ << " lookups still running";
            return Outcome::busy;
        }
        ++running_;
        // running_ is lowered before done is set, so a lookup that outlived its page still holds a
        // place until its work returns.
        running->thread = std::thread([this, running, work = std::move(work)] {
            try {
                work();
            } catch (const std::exception& e) {
                VLOG(Severity::error, "Web") << "SQL Server lookup failed: " << e.what();
            }
            {
                std::lock_guard lock(mutex_);
                --running_;
            }
            std::lock_guard lock(running->mutex);
            running->done = true;
            running->finished.notify_all();
        });
        threads_.push_back(running);
    }
    std::unique_lock lock(running->mutex);
    // The predicate covers spurious wakeups and work that ended before the wait began.
    if (running->finished.wait_for(lock, settings_.limit, [&] { return running->done; })) return Outcome::done;
    VLOG(Severity::warning, "Web") << "SQL Server lookup did not finish within " << settings_.limit.count() << " ms";
    return Outcome::timedOut;
}

}  // namespace Vexil
