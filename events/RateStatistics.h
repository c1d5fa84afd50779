#pragma once
// Throughput of one destination: smoothed per-second rates, totals since start and 24 hours of five-minute windows.
// The destination manager's thread writes; web pages read from their own threads, so every access takes the lock.

#include <boost/circular_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Vexil {

class RateStatistics {
public:
    using Clock = std::chrono::system_clock;
    using TimePoint = Clock::time_point;

    static constexpr std::uint32_t historyWindows = 288;  // 24 hours of 300 s windows

    RateStatistics();
    explicit RateStatistics(TimePoint start);

    // Accounts one delivered record of n bytes; 0 is a clock step without a record.
    void record(std::uint32_t bytes);
    void record(std::uint32_t bytes, TimePoint now);

    double currentRate() const;
    std::uint32_t currentEventRate() const;
    double totalBytes() const;
    std::uint64_t totalEvents() const;
    double averageBytes() const;
    double dailyTotal() const;
    std::uint64_t dailyEvents() const;
    double dailyAverage() const;
    // Byte sums of the closed windows, oldest first, then the running window's.
    std::vector<double> history() const;
    std::uint32_t windowSeconds() const { return windowSeconds_; }
    TimePoint startTime() const { return startTime_; }
    // Start of the oldest plotted window.
    TimePoint historyStart() const;

private:
    struct Sum {
        std::uint64_t events = 0;
        double bytes = 0;
    };

    mutable std::mutex mutex_;
    const std::uint32_t windowSeconds_ = 300;
    TimePoint windowEnd_;
    TimePoint startTime_;
    TimePoint lastUpdate_;
    double pendingEvents_ = 0;
    double pendingBytes_ = 0;
    double smoothedBytes_ = 0;
    std::uint32_t smoothedEvents_ = 0;
    Sum window_;
    Sum total_;
    boost::circular_buffer<double> byteHistory_;
    boost::circular_buffer<std::uint64_t> eventHistory_;
};

}  // namespace Vexil
