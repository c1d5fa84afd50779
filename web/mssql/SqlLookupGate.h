#pragma once
// Bounds the pages' waits on SQL Server. A lookup runs on a thread of its own while the page's web worker waits
// for it at most the limit; a lookup that outlives the limit finishes unseen. At most `concurrent` lookups run at
// once (those that outlived their page included): a page that finds them all busy is answered at once, so slow or
// silent servers never hold more than that many web workers and the console stays answering.
//
//   auto result = std::make_shared<Listing>();               // shared: the lookup may outlive the page
//   switch (gate.run([result, ...] { fill(*result); })) { case SqlLookupGate::Outcome::done: ... }

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace Vexil {

struct SqlLookupSettings {
    // The longest a page waits for its lookup.
    std::chrono::milliseconds limit{30000};
    // Lookups running at once.
    std::size_t concurrent = 2;
};

class SqlLookupGate {
public:
    using Settings = SqlLookupSettings;
    enum class Outcome { done, busy, timedOut };

    explicit SqlLookupGate(const Settings& settings = Settings());
    // Waits for the lookups still running (each ends within its connectors' own timeouts).
    ~SqlLookupGate();
    SqlLookupGate(const SqlLookupGate&) = delete;
    SqlLookupGate& operator=(const SqlLookupGate&) = delete;

    // Runs the work unless all places are taken; the work must own what it touches. An exception of the work is
    // logged and counts as done.
    Outcome run(std::function<void()> work);
    const Settings& settings() const { return settings_; }

private:
    struct Running;
    // Joins the threads whose work has ended. The caller holds mutex_.
    void reapLocked();

    const Settings settings_;
    std::mutex mutex_;
    std::size_t running_ = 0;
    std::list<std::shared_ptr<Running>> threads_;
};

}  // namespace Vexil
