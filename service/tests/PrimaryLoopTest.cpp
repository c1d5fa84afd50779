// The primary loop's own rules: the start-time conversions, the statement text's flattening and masking, and the
// loop's answers to stop and reset requests (the loop against the scripted driver and collectors is run end to end
// in tests/).

#include "service/tests/ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

using namespace Vexil;
using namespace Vexil::test;
using namespace std::chrono_literals;

namespace {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        const char* old = std::getenv("TZ");
        if (old) saved_ = old;
        had_ = old != nullptr;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (had_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    bool had_ = false;
};

// The real loop, with short waits.
class LoopService : public CVexilMSSQLService {
public:
    explicit LoopService(WindowsMSSQLConfiguration& configuration) : CVexilMSSQLService(configuration)
    {
        loopTimings.turnWait = 200ms;
        loopTimings.idlePause = 200ms;
        loopTimings.resetPause = 200ms;
    }
};

}  // namespace

TEST(PrimaryLoopRules, StartTimeConversions)
{
    ScopedTimeZone zone("CET-1");
    struct Case {
        std::string text;
        bool extendedEvents;
        bool useUtc;
        std::string expected;
        bool converted;
    };
    const std::vector<Case> cases = {
        // Extended Events report UTC: with UseUTC only the "T" and "Z" go, the fraction stays as it is.
        {"2026-12-13T10:00:00.0051234Z", true, true, "2026-12-13 10:00:00.0051234", true},
        {"2026-12-13T23:30:00.5Z", true, false, "2026-12-14 00:30:00.5", true},
        {"2026-12-13T23:30:00Z", true, false, "2026-12-14 00:30:00", true},
        // SQL Trace reports local time: to UTC, milliseconds always with three digits.
        {"2026-12-13 10:00:00.005", false, true, "2026-12-13 09:00:00.005", true},
        {"2026-07-01 00:00:00.250", false, true, "2026-06-30 23:00:00.250", true},
        {"2026-12-13 10:00:00", false, true, "2026-12-13 10:00:00", false},
        {"2026-12-13 10:00:00.005", false, false, "2026-12-13 10:00:00.005", true},
        {"", false, true, "", true},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(CVexilMSSQLService::ConvertStartTime(c.text, c.extendedEvents, c.useUtc, out), c.converted) << c.text;
        EXPECT_EQ(out, c.expected) << c.text;
    }
}

TEST(PrimaryLoopRules, StatementTextIsFlattenedAndLiteralsMasked)
{
    EXPECT_EQ(CVexilMSSQLService::FlattenFieldText("a\tb\nc\rd", 100), "a b c d");
    EXPECT_EQ(CVexilMSSQLService::FlattenFieldText("abcdef", 4), "abc");
    EXPECT_EQ(CVexilMSSQLService::FlattenFieldText(nullptr, 4), "");

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"select * from t where a = 'abc' and b = 2", "select * from t where a = '###' and b = 2"},
        {"exec p \"x y\", 'z'", "exec p \"###\", '#'"},
        {"where name = 'open and more", "where name = '#############"},
        {"no literals", "no literals"},
    };
    for (auto [text, expected] : cases) {
        CVexilMSSQLService::MaskLiterals(text);
        EXPECT_EQ(text, expected);
    }
}

struct PrimaryLoopTest : ::testing::Test {
    ServiceHost host;
    LogCapture log;
    std::unique_ptr<LoopService> service;

    PrimaryLoopTest()
    {
        host.service.reset();
        service = std::make_unique<LoopService>(*host.config);
    }

    // Runs the loop on a thread of its own; the future is ready when Run has returned.
    std::future<void> runLoop()
    {
        EXPECT_TRUE(service->OnInit());
        service->running = 1;
        return std::async(std::launch::async, [this] { service->Run(); });
    }
};

TEST_F(PrimaryLoopTest, WithoutObjectivesEveryTurnSaysSoAndAStopEndsTheLoopAtOnce)
{
    auto loop = runLoop();
    ASSERT_TRUE(waitFor([&] { return log.contains("No vexil audit policies are active", "Service"); }, 10s));
    // The requests of the reset flag are logged and cleared without a reset.
    service->WebResetFlag = 9;
    ASSERT_TRUE(waitFor([&] { return log.contains("HandleWebThread: WebResetFlag Out of Bounds [9]", "Service"); }, 10s));
    service->WebResetFlag = 1;
    ASSERT_TRUE(waitFor([&] { return service->WebResetFlag == 0; }, 10s));
    EXPECT_TRUE(log.contains("HandleWebThread: resetting the web thread[1]", "Service"));
    EXPECT_FALSE(log.contains("Set WebResetFlag to zero (full)"));

    const auto asked = std::chrono::steady_clock::now();
    CNTService::Handler(SERVICE_CONTROL_STOP);
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    EXPECT_EQ(service->running.load(), 0u);
    EXPECT_TRUE(log.contains("VexilMSSQL Closing", "Service"));
}

TEST_F(PrimaryLoopTest, AFullResetStopsAndStartsTheAgentCoreAndReadsTheObjectivesAgain)
{
    auto loop = runLoop();
    ASSERT_TRUE(waitFor([&] { return log.contains("Initialization complete, entering primary loop."); }, 10s));
    service->requestRestart();
    ASSERT_TRUE(waitFor([&] { return log.contains("Set WebResetFlag to zero (full)"); }, 10s));
    EXPECT_TRUE(log.contains("VexilMSSQL restarting", "Service"));
    CNTService::Handler(SERVICE_CONTROL_SHUTDOWN);
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
}
