#include "events/Destination.h"
#include "events/RateStatistics.h"

#include "testing/support/TestSupport.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using Vexil::RateStatistics;

namespace {

const RateStatistics::TimePoint start = RateStatistics::Clock::from_time_t(1700000000);

// Steady traffic of eventsPerSecond records of size bytes for the given seconds, one tick per second.
void steady(RateStatistics& statistics, RateStatistics::TimePoint& now, int seconds, int eventsPerSecond, std::uint32_t bytes)
{
    for (int s = 0; s < seconds; ++s) {
        for (int e = 0; e < eventsPerSecond; ++e) statistics.record(bytes, now);
        now += 1s;
        statistics.record(0, now);
    }
}

}  // namespace

TEST(RateStatisticsTest, NewStatisticsAreEmpty)
{
    RateStatistics statistics(start);
    EXPECT_EQ(statistics.totalEvents(), 0u);
    EXPECT_EQ(statistics.averageBytes(), 0.0);
    EXPECT_EQ(statistics.dailyAverage(), 0.0);
    EXPECT_EQ(statistics.history(), (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(statistics.historyStart(), start);
    EXPECT_EQ(statistics.windowSeconds(), 300u);
}

TEST(RateStatisticsTest, TotalsAndAverages)
{
    RateStatistics statistics(start);
    statistics.record(100, start + 1s);
    statistics.record(300, start + 2s);
    statistics.record(0, start + 3s);  // a tick counts no record
    EXPECT_EQ(statistics.totalEvents(), 2u);
    EXPECT_EQ(statistics.totalBytes(), 400.0);
    EXPECT_EQ(statistics.averageBytes(), 200.0);
    EXPECT_EQ(statistics.dailyEvents(), 2u);
    EXPECT_EQ(statistics.dailyAverage(), 200.0);
}

TEST(RateStatisticsTest, EventRateMovesOnlyInWholeSteps)
{
    // 10 events a second never lift the whole-number figure off 0, while the byte rate follows.
    RateStatistics slow(start);
    auto now = start;
    steady(slow, now, 120, 10, 50);
    EXPECT_EQ(slow.currentEventRate(), 0u);
    EXPECT_NEAR(slow.currentRate(), 500.0, 10.0);

    // A steady 100 a second settles up to 19 below; falling to 0 leaves it up to 19 above.
    RateStatistics fast(start);
    now = start;
    steady(fast, now, 200, 100, 10);
    EXPECT_GE(fast.currentEventRate(), 81u);
    EXPECT_LE(fast.currentEventRate(), 100u);
    steady(fast, now, 200, 0, 10);
    EXPECT_LE(fast.currentEventRate(), 19u);
    EXPECT_GT(fast.currentEventRate(), 0u);
}

TEST(RateStatisticsTest, GapOfMoreThanFiveSecondsResetsRates)
{
    RateStatistics statistics(start);
    auto now = start;
    steady(statistics, now, 60, 200, 10);
    ASSERT_GT(statistics.currentEventRate(), 0u);
    statistics.record(0, now + 6s);
    EXPECT_EQ(statistics.currentEventRate(), 0u);
    EXPECT_EQ(statistics.currentRate(), 0.0);
}

TEST(RateStatisticsTest, HistoryKeepsTwentyFourHoursOfWindows)
{
    RateStatistics statistics(start);
    auto now = start;
    // One record of 7 bytes in each of 300 windows.
    for (int w = 0; w < 300; ++w) {
        now += 300s;
        statistics.record(7, now + 1s);  // closes the previous window, counts into the new one
    }
    const auto history = statistics.history();
    ASSERT_EQ(history.size(), RateStatistics::historyWindows + 1);
    EXPECT_EQ(history.back(), 7.0);  // running window
    EXPECT_EQ(history.front(), 7.0);  // the initial 0 and the oldest windows were dropped
    EXPECT_EQ(statistics.dailyEvents(), RateStatistics::historyWindows + 1);
    EXPECT_EQ(statistics.totalEvents(), 300u);
    EXPECT_EQ(statistics.historyStart() + std::chrono::seconds(300 * RateStatistics::historyWindows), start + 300s * 301);
}

namespace {

class StubDestination : public Vexil::Destination {
public:
    using Destination::Destination;
    bool isAvailable() const override { return true; }
    std::string statusKey() const override { return "stub"; }
    std::string displayLabel() const override { return "stub"; }
    std::string statusHtml() const override { return "stub"; }
    void send(const std::string&, Completion) override {}
};

}  // namespace

TEST(DestinationTest, TokenBucketRefusesPastTheLimitUntilTheNextTick)
{
    boost::asio::io_context context;
    Vexil::DeliveryTimings timings;
    timings.tick = 20ms;
    StubDestination destination(context, timings);

    destination.setRateLimit(3);
    bool changed = true;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(destination.takeToken(changed));
        EXPECT_FALSE(changed);
    }
    EXPECT_FALSE(destination.takeToken(changed));
    EXPECT_TRUE(changed);
    EXPECT_FALSE(destination.takeToken(changed));
    EXPECT_FALSE(changed);

    // One tick refills to the limit, no more.
    context.run_one();
    EXPECT_TRUE(destination.takeToken(changed));
    EXPECT_TRUE(changed);
    EXPECT_TRUE(destination.takeToken(changed));
    EXPECT_TRUE(destination.takeToken(changed));
    EXPECT_FALSE(destination.takeToken(changed));

    // A lower limit cuts the tokens at once; a higher one waits for the tick.
    context.run_one();
    destination.setRateLimit(1);
    EXPECT_TRUE(destination.takeToken(changed));
    EXPECT_FALSE(destination.takeToken(changed));
    destination.setRateLimit(5);
    EXPECT_FALSE(destination.takeToken(changed));
    context.run_one();
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(destination.takeToken(changed));
    EXPECT_FALSE(destination.takeToken(changed));
}

TEST(DestinationTest, ClearCallbackStopsTheTick)
{
    boost::asio::io_context context;
    Vexil::DeliveryTimings timings;
    timings.tick = 1ms;
    StubDestination destination(context, timings);
    destination.clearCallback();
    // Only the cancelled wait is left; the context runs dry instead of ticking on.
    context.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(context.stopped());
}
