/*
 * Tests Vexil::Thread (start, stop, restart, concurrent and self stops) and ThreadSynchronization
 * (pause, resume, the run gate and checkpoints) with small test bodies. Every fixture test holds a
 * Watchdog that ends the process if the test runs longer than 60 seconds, because pause and stop
 * can block without limit. launch runs a call that may block on its own thread, so a test can
 * check whether it returned within a time limit. Worker counts its turns, and the test can hold it
 * inside a turn with hold, release and setFree; between turns it calls checkpoint, where pause
 * parks it.
 */
#include "common/Thread.h"
#include "common/ThreadSynchronization.h"
#include "testing/support/TestSupport.h"

#include <boost/thread/exceptions.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using Vexil::test::waitFor;

namespace {

// Ends the whole program when a test has not finished in time: pause and stop wait without limit by design.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              // wait_for with a predicate returns false only when the limit runs out while done_
              // is still false.
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "watchdog: %s did not finish within %llds\n",
                               ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                               static_cast<long long>(limit.count()));
                  // _Exit ends the process at once without running destructors or joining the
                  // stuck threads.
                  std::_Exit(3);
              }
          })
    {
    }
    // done_ is set under the lock before the notify, so the watchdog thread cannot miss it between
    // its check and its wait.
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    // Declared last: members are built in declaration order, so the thread starts only once the
    // mutex, the condition and done_ exist.
    std::thread thread_;
};

class ThreadTest : public ::testing::Test {
protected:
    Watchdog watchdog_{std::chrono::seconds(60)};
};

// Runs a call that is expected to return soon, on a helper thread; true when it returned within the limit.
struct Pending {
    std::future<void> result;
    bool returnsWithin(std::chrono::milliseconds limit) { return result.wait_for(limit) == std::future_status::ready; }
};
Pending launch(std::function<void()> call)
{
    // std::launch::async forces a new thread; the future's destructor waits for the call, so a
    // Pending that is still blocked holds up the end of its scope.
    return Pending{std::async(std::launch::async, std::move(call))};
}

// A worker that counts its turns and can be held inside a turn, like a worker busy with a step.
class Worker : public Vexil::Thread, public Vexil::ThreadSynchronization {
public:
    explicit Worker(bool pausable = true) : pausable_(pausable) {}
    // Stops in the destructor so the thread is joined before the members its body uses are
    // destroyed.
    ~Worker() override { stop(); }

    // bodies_ counts runs of the body, one for each start. Each turn increments turns_, wakes
    // advancesPast waiters, then waits for freedom, a ticket or a stop; the checkpoint comes after
    // that wait.
    void operator()() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++bodies_;
        }
        while (isRunning()) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++turns_;
                cv_.notify_all();
                // stopping_ lets a held worker leave this wait once stop has begun.
                cv_.wait(lock, [this] { return free_ || tickets_ > 0 || stopping_; });
                // A ticket is used up only while the worker is held; a free worker keeps its
                // tickets.
                if (!free_ && tickets_ > 0) --tickets_;
            }
            checkpoint();
        }
    }
    bool isPausable() override { return pausable_; }

    // Holds the worker inside its next turn until tickets or freedom are given.
    void hold()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_ = false;
        tickets_ = 0;
    }
    void release(int tickets)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tickets_ += tickets;
        }
        cv_.notify_all();
    }
    void setFree()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_ = true;
        }
        cv_.notify_all();
    }
    int turns()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return turns_;
    }
    int bodies()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bodies_;
    }
    // True when the worker has begun more than the given number of turns within the limit.
    bool advancesPast(int turns, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return turns_ > turns; });
    }

protected:
    // Called from stop before the thread is joined; it must wake every place the worker might be
    // blocked.
    void onStop() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        cv_.notify_all();
        resume();  // a worker parked at its checkpoint must see the stop
    }

private:
    const bool pausable_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int turns_ = 0;
    int bodies_ = 0;
    int tickets_ = 0;
    bool free_ = true;
    bool stopping_ = false;
};

}  // namespace

TEST_F(ThreadTest, StartStopAndRestart)
{
    Worker worker;
    EXPECT_FALSE(worker.isRunning());
    worker.start();
    // The second start finds the thread running and does nothing, so bodies() stays 1.
    worker.start();  // a second start while running makes no second worker
    EXPECT_TRUE(worker.isRunning());
    ASSERT_TRUE(worker.advancesPast(0));
    worker.stop();
    EXPECT_FALSE(worker.isRunning());
    EXPECT_EQ(worker.bodies(), 1);
    int turns = worker.turns();

    worker.start();  // a stopped thread starts a new worker
    EXPECT_TRUE(worker.isRunning());
    EXPECT_TRUE(worker.advancesPast(turns));
    worker.stop();
    EXPECT_EQ(worker.bodies(), 2);
}

namespace {

// A body that returns by itself, optionally after trying to stop its own thread.
class OneShot : public Vexil::Thread {
public:
    explicit OneShot(bool stopItself = false) : stopItself_(stopItself) {}
    ~OneShot() override { stop(); }
    // When asked, the body stops its own thread; the join of itself throws
    // boost::thread_resource_error, and the message and isRunning at that moment are recorded.
    void operator()() override
    {
        if (stopItself_) {
            try {
                stop();
            } catch (const boost::thread_resource_error& e) {
                std::lock_guard<std::mutex> lock(mutex_);
                error_ = e.what();
                runningAfterSelfStop_ = isRunning();
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
    }
    bool ended()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }
    std::string error()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }
    // Counts onStop calls; the tests read it only after the body has finished.
    int onStopCalls = 0;
    bool runningAfterSelfStop_ = true;

protected:
    void onStop() override { ++onStopCalls; }

private:
    const bool stopItself_;
    std::mutex mutex_;
    bool ended_ = false;
    std::string error_;
};

}  // namespace

// stop on a thread that never started still calls onStop; a body that returned on its own still
// reads as running until stop clears the flag.
TEST_F(ThreadTest, StopOfABodyThatEndedOrNeverStarted)
{
    OneShot never;
    never.stop();
    EXPECT_EQ(never.onStopCalls, 1);
    EXPECT_FALSE(never.isRunning());

    OneShot ended;
    ended.start();
    ASSERT_TRUE(waitFor([&] { return ended.ended(); }));
    EXPECT_TRUE(ended.isRunning()) << "only stop clears the flag";
    EXPECT_TRUE(launch([&] { ended.stop(); }).returnsWithin(10s));
    EXPECT_FALSE(ended.isRunning());
}

// Even the refused self-stop ran onStop and cleared the run flag before the join threw; the
// owner's later stop calls onStop again and joins.
TEST_F(ThreadTest, StopFromTheWorkerItselfIsRefused)
{
    OneShot self(true);
    self.start();
    ASSERT_TRUE(waitFor([&] { return self.ended(); }));
    EXPECT_NE(self.error().find("boost thread: trying joining itself"), std::string::npos) << self.error();
    EXPECT_EQ(self.onStopCalls, 1);
    EXPECT_FALSE(self.runningAfterSelfStop_);
    self.stop();  // the owner still joins it
    EXPECT_EQ(self.onStopCalls, 2);
}

namespace {

// A body that, once asked to stop, finishes only when the test lets it.
class SlowToEnd : public Vexil::Thread {
public:
    ~SlowToEnd() override { stop(); }
    // Waits only for finish and never checks the run flag, so a stop blocks in its join until the
    // test calls finish.
    void operator()() override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return finish_; });
        ended_ = true;
    }
    void finish()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finish_ = true;
        }
        cv_.notify_all();
    }
    bool ended()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool finish_ = false;
    bool ended_ = false;
};

}  // namespace

// Two concurrent stops both block until the body ends, and both see ended() as true afterwards.
TEST_F(ThreadTest, ConcurrentStopsEachReturnAfterTheBodyEnded)
{
    SlowToEnd slow;
    slow.start();
    std::atomic<int> sawEnded{0};
    auto stopper = [&] {
        slow.stop();
        if (slow.ended()) ++sawEnded;
    };
    Pending first = launch(stopper);
    Pending second = launch(stopper);
    EXPECT_FALSE(first.returnsWithin(100ms));
    // 1 ms is enough here because the first check has already waited 100 ms.
    EXPECT_FALSE(second.returnsWithin(1ms));
    slow.finish();
    ASSERT_TRUE(first.returnsWithin(10s));
    ASSERT_TRUE(second.returnsWithin(10s));
    EXPECT_EQ(sawEnded, 2);
}

// pause blocks until the worker reaches its next checkpoint; release(1) lets it finish the held
// turn and arrive there, and after setFree it still must not run on until resume.
TEST_F(ThreadTest, PauseWaitsForTheNextCheckpointAndHoldsTheWorker)
{
    Worker worker;
    worker.hold();
    worker.start();
    ASSERT_TRUE(worker.advancesPast(0));  // inside its first turn
    Pending pause = launch([&] { worker.pause(); });
    EXPECT_FALSE(pause.returnsWithin(100ms)) << "pause returned before the worker reached a checkpoint";
    EXPECT_FALSE(worker.isResumed());

    worker.release(1);
    ASSERT_TRUE(pause.returnsWithin(10s));
    int parkedAt = worker.turns();
    worker.setFree();
    EXPECT_FALSE(worker.advancesPast(parkedAt, 100ms)) << "worker ran on while paused";

    worker.resume();
    EXPECT_TRUE(worker.isResumed());
    EXPECT_TRUE(worker.advancesPast(parkedAt));

    // Resume without a pause changes nothing.
    worker.resume();
    EXPECT_TRUE(worker.advancesPast(worker.turns()));
}

// clearRunFlag closes the gate without waiting; a resume before the next checkpoint reopens it, so
// the worker goes on and starts its second turn.
TEST_F(ThreadTest, ClearedRunFlagParksAtTheNextCheckpointUnlessResumedFirst)
{
    Worker worker;
    worker.hold();
    worker.start();
    ASSERT_TRUE(worker.advancesPast(0));

    // Resumed before the checkpoint: the worker never blocks.
    worker.clearRunFlag();
    worker.resume();
    worker.release(1);
    ASSERT_TRUE(worker.advancesPast(1));

    {
        // ScopedRunGate closes the gate for this block and reopens it when the block ends, which
        // lets the worker continue afterwards.
        Vexil::ScopedRunGate closed(worker);
        EXPECT_FALSE(worker.isResumed());
        worker.setFree();  // leaves its turn and meets the closed gate
        int parkedAt = worker.turns();
        EXPECT_FALSE(worker.advancesPast(parkedAt, 100ms)) << "worker passed a closed gate";
    }
    EXPECT_TRUE(worker.advancesPast(worker.turns()));
}

// For a worker whose isPausable is false, pause returns, the gate reads as resumed and
// clearRunFlag never holds it.
TEST_F(ThreadTest, UnpausableWorkerIsNeverHeld)
{
    Worker worker(false);
    worker.start();
    ASSERT_TRUE(worker.advancesPast(0));
    EXPECT_TRUE(launch([&] { worker.pause(); }).returnsWithin(10s));
    EXPECT_TRUE(worker.isResumed()) << "an unpausable gate changes nothing";
    worker.clearRunFlag();
    EXPECT_TRUE(worker.advancesPast(worker.turns() + 2));
}

// 300 pause and resume cycles each let the worker advance; a stop issued while paused returns
// because onStop calls resume.
TEST_F(ThreadTest, ManyPauseResumeCyclesAndStopWhilePaused)
{
    Worker worker;
    worker.start();
    for (int i = 0; i < 300; ++i) {
        worker.pause();
        int parkedAt = worker.turns();
        worker.resume();
        ASSERT_TRUE(worker.advancesPast(parkedAt)) << "cycle " << i;
    }
    worker.pause();
    EXPECT_TRUE(launch([&] { worker.stop(); }).returnsWithin(10s));
    EXPECT_FALSE(worker.isRunning());
}
