/*
 * Keeps one destination's throughput under one mutex: record() moves the smoothed rates, the
 * running five-minute window and the totals forward, and the getters only read them. Closed
 * windows go into two circular buffers of 288 slots, bytes and events side by side, so the oldest
 * is overwritten once a day is held. Nothing runs on a timer, so rates and windows move only when
 * record() is called, record(0) included.
 */
#include "events/RateStatistics.h"

#include <numeric>

namespace Vexil {

RateStatistics::RateStatistics() : RateStatistics(Clock::now()) {}

RateStatistics::RateStatistics(TimePoint start)
    : windowEnd_(start + std::chrono::seconds(windowSeconds_)),
      startTime_(start),
      lastUpdate_(start),
      byteHistory_(historyWindows),
      eventHistory_(historyWindows)
{
    // Starts the history with one empty closed window: windowEnd_ is start + 300 s, so
    // historyStart() gives the start time until a window closes.
    byteHistory_.push_back(0);
    eventHistory_.push_back(0);
}

void RateStatistics::record(std::uint32_t bytes)
{
    record(bytes, Clock::now());
}

void RateStatistics::record(std::uint32_t bytes, TimePoint now)
{
    std::lock_guard lock(mutex_);
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - lastUpdate_).count();
    const std::int64_t seconds = elapsed / 1000000;
    if (seconds > 0) {
        // Rates move only once a whole second has passed; calls within the same second only add to
        // the pending sums. A 1 to 5 s gap folds them in with weight seconds/20: smoothed 0 bytes
        // and 2000 pending give 100 after 1 s, while 30 pending events give a step of 1.5,
        // truncated to 1. A longer gap zeroes both rates.
        if (seconds <= 5) {
            smoothedBytes_ += (pendingBytes_ - smoothedBytes_) * static_cast<double>(seconds) / 20.0;
            // A whole-number step, truncated toward zero: small differences never move the figure.
            const double step = (pendingEvents_ - static_cast<double>(smoothedEvents_)) * static_cast<double>(seconds) / 20.0;
            smoothedEvents_ = static_cast<std::uint32_t>(static_cast<std::int32_t>(smoothedEvents_) +
                                                         static_cast<std::int32_t>(step));
            pendingBytes_ = 0;
            pendingEvents_ = 0;
        } else {
            smoothedBytes_ = 0;
            smoothedEvents_ = 0;
        }
        lastUpdate_ = now;
    }
    // Past the window's end, its sums become the newest history entry and the next window ends 300
    // s after the old end; with 288 entries held, the oldest is overwritten.
    if (now > windowEnd_) {
        byteHistory_.push_back(window_.bytes);
        eventHistory_.push_back(window_.events);
        window_ = Sum{};
        windowEnd_ += std::chrono::seconds(windowSeconds_);
    }
    // A zero-byte call only moves the clock; no count changes.
    if (bytes > 0) {
        ++total_.events;
        total_.bytes += bytes;
        ++window_.events;
        window_.bytes += bytes;
        pendingEvents_ += 1;
        pendingBytes_ += bytes;
    }
}

double RateStatistics::currentRate() const
{
    std::lock_guard lock(mutex_);
    return smoothedBytes_;
}

std::uint32_t RateStatistics::currentEventRate() const
{
    std::lock_guard lock(mutex_);
    return smoothedEvents_;
}

double RateStatistics::totalBytes() const
{
    std::lock_guard lock(mutex_);
    return total_.bytes;
}

std::uint64_t RateStatistics::totalEvents() const
{
    std::lock_guard lock(mutex_);
    return total_.events;
}

double RateStatistics::averageBytes() const
{
    std::lock_guard lock(mutex_);
    return total_.events == 0 ? 0.0 : total_.bytes / static_cast<double>(total_.events);
}

double RateStatistics::dailyTotal() const
{
    std::lock_guard lock(mutex_);
    return std::accumulate(byteHistory_.begin(), byteHistory_.end(), 0.0) + window_.bytes;
}

std::uint64_t RateStatistics::dailyEvents() const
{
    std::lock_guard lock(mutex_);
    return std::accumulate(eventHistory_.begin(), eventHistory_.end(), std::uint64_t{0}) + window_.events;
}

double RateStatistics::dailyAverage() const
{
    const std::uint64_t events = dailyEvents();
    // 0 when nothing was recorded, so the division never sees zero events.
    return events == 0 ? 0.0 : dailyTotal() / static_cast<double>(events);
}

std::vector<double> RateStatistics::history() const
{
    std::lock_guard lock(mutex_);
    std::vector<double> values(byteHistory_.begin(), byteHistory_.end());
    values.push_back(window_.bytes);
    return values;
}

RateStatistics::TimePoint RateStatistics::historyStart() const
{
    std::lock_guard lock(mutex_);
    // windowEnd_ less 300 s for each held window: at construction one held window gives the start
    // time.
    return windowEnd_ - std::chrono::seconds(static_cast<std::int64_t>(byteHistory_.size()) * windowSeconds_);
}

}  // namespace Vexil
