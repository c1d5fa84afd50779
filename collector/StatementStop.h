#pragma once
// Ends, from another thread, what the connectors of one service wait for on the server: a stop cancels the
// statement each one has under way, and bounds every statement run after it by the stop's deadline.
//
//     auto stop = std::make_shared<StatementStop>();
//     connector.SetStatementStop(stop);             // the service thread's connectors
//     stop->cancel(steady_clock::now() + 2500ms);   // the stopping thread
//
// A statement registers itself (UnderWay) only while it waits on the server, so that cancel never reaches a handle
// that is idle or being freed.

#include <chrono>
#include <mutex>
#include <optional>
#include <set>

class StatementStop {
public:
    using Clock = std::chrono::steady_clock;

    // Cancels every statement under way (SQLCancel); from then on statements are bounded by the deadline.
    void cancel(Clock::time_point deadline);
    // The deadline once cancel was called.
    std::optional<Clock::time_point> deadline() const;

    // One statement waiting on the server, for as long as it lives.
    class UnderWay {
    public:
        UnderWay(StatementStop& stop, void* statement);
        ~UnderWay();
        UnderWay(const UnderWay&) = delete;
        UnderWay& operator=(const UnderWay&) = delete;
        // The deadline, when the stop came before the statement began.
        const std::optional<Clock::time_point>& deadline() const { return deadline_; }

    private:
        StatementStop& stop_;
        void* statement_;
        std::optional<Clock::time_point> deadline_;
    };

private:
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> deadline_;
    std::multiset<void*> underWay_;
};
