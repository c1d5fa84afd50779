/*
 * Checks the logging layer by emitting records with VLOG and reading them back through a
 * LogCapture, after levels are changed with setLogLevel or parsed from text by applyLogLevels.
 * Levels are global state shared by every test here, so tests reset with setLogLevel("",
 * Severity::trace) before or after changing them. The tests cover numeric and named level texts,
 * per-channel pairs, refused texts, skipping the formatting of filtered messages, the agent's line
 * format through a Boost.Log sink, and level changes from several threads at once.
 */
#include "common/LogFormat.h"
#include "common/Logging.h"
#include "testing/support/TestSupport.h"

#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

VEXIL_FILE_LOGGER()

using Vexil::Severity;

namespace {

// Emits one record per channel at the given severity and returns the channels that came through.
std::string passing(Severity severity, std::initializer_list<const char*> channels)
{
    Vexil::test::LogCapture capture;
    for (const char* channel : channels) VLOG(severity, channel) << "probe";
    std::string out;
    // Only records whose text is "probe" count, so records the logging code writes itself, such as
    // level reports, are not mixed in; channels are joined in emission order, for example
    // "Main,---".
    for (const auto& r : capture.records()) {
        if (r.message == "probe") out += (out.empty() ? "" : ",") + r.channel;
    }
    return out;
}

}  // namespace

TEST(Logging, LevelNumbersAndNames)
{
    struct Case {
        const char* spec;
        Severity lets;      // lowest severity that passes on every channel
    } cases[] = {{"8", Severity::debug}, {"0", Severity::fatal}, {"+3", Severity::info}, {"-1", Severity::trace},
                 {"9", Severity::trace}, {"4294967295", Severity::trace}, {"debug", Severity::debug},
                 {"2", Severity::warning}, {"1", Severity::error}};
    // Each spec sets the global level; the severity just below the expected one must then be
    // blocked on both channels and the expected one must pass. For example "+3" lets info through,
    // while "-1", "9" and "4294967295" all let everything down to trace through.
    for (const auto& c : cases) {
        ASSERT_TRUE(Vexil::applyLogLevels(c.spec)) << c.spec;
        int lets = static_cast<int>(c.lets);
        // A level whose enum value is 0 has nothing below it to check.
        if (lets > 0) {
            EXPECT_EQ(passing(static_cast<Severity>(lets - 1), {"Main", "---"}), "") << c.spec;
        }
        EXPECT_EQ(passing(c.lets, {"Main", "---"}), "Main,---") << c.spec;
    }
    // LogLevelNames is indexed by level number and holds capitalised names, yet the number 8 maps
    // to Severity::debug; a number with no name, such as 7, is rendered as its digits.
    EXPECT_EQ(Vexil::LogLevelNames.at(8), "Debug");
    EXPECT_EQ(Vexil::severityName(7), "7");
}

TEST(Logging, RefusedLevelTextsReportTheFailingText)
{
    // Level names are case-sensitive, so "Debug" is refused even though it is the table's own
    // spelling; the empty text and 4294967296, one past the largest 32-bit unsigned value, are
    // refused too.
    for (const char* spec : {"Debug", "DEBUG", "", "4294967296"}) {
        // Trace is set first so the fatal report of the refused text is not filtered out before
        // the capture sees it.
        Vexil::setLogLevel("", Severity::trace);
        Vexil::test::LogCapture capture;
        EXPECT_FALSE(Vexil::applyLogLevels(spec)) << spec;
        EXPECT_TRUE(capture.contains(std::string("Invalid logging level given:") + spec, "Logging", "fatal"))
            << capture.all();
    }
}

TEST(Logging, ChannelPairsSelectOnlyTheirChannels)
{
    Vexil::setLogLevel("", Severity::trace);
    // With pairs, the listed channels take their own levels and unlisted ones such as Main and
    // "---" are blocked even at info, while the Logging channel still passes at info.
    ASSERT_TRUE(Vexil::applyLogLevels("SQLConnector:debug,Service:info"));
    EXPECT_EQ(passing(Severity::debug, {"SQLConnector", "Service", "Main", "---"}), "SQLConnector");
    EXPECT_EQ(passing(Severity::info, {"SQLConnector", "Service", "Main", "---", "Logging"}),
              "SQLConnector,Service,Logging");

    // Text between the pairs is ignored; a pair with a digit before ":" matches nothing.
    ASSERT_TRUE(Vexil::applyLogLevels("Web1:debug"));
    // Service still passes at info, so a new pair adds to the pairs already set instead of
    // clearing them.
    EXPECT_EQ(passing(Severity::info, {"Web", "Service"}), "Service");

    // A plain number replaces the selection; a later pair brings every earlier entry back.
    ASSERT_TRUE(Vexil::applyLogLevels("3"));
    EXPECT_EQ(passing(Severity::info, {"Main", "Web"}), "Main,Web");
    // After this call SQLConnector passes at debug again from its earlier pair, Main is held to
    // error, and Service, still at info, is blocked at debug.
    ASSERT_TRUE(Vexil::applyLogLevels("Cert:trace;Main:error"));
    EXPECT_EQ(passing(Severity::trace, {"Cert", "Main", "SQLConnector"}), "Cert");
    EXPECT_EQ(passing(Severity::debug, {"Cert", "Main", "SQLConnector", "Service"}), "Cert,SQLConnector");

    // A bad level name stops the call after applying the pairs before it.
    {
        Vexil::test::LogCapture capture;
        EXPECT_FALSE(Vexil::applyLogLevels("Service:debug,Main:loud"));
        EXPECT_TRUE(capture.contains("Invalid logging level given:loud", "Logging", "fatal")) << capture.all();
    }
    // Service:debug took effect before the failure on "loud", so Service now passes at debug while
    // Main stays blocked.
    EXPECT_EQ(passing(Severity::debug, {"Service", "Main"}), "Service");
    Vexil::setLogLevel("", Severity::trace);
}

TEST(Logging, FilteredStatementDoesNotFormatItsMessage)
{
    Vexil::setLogLevel("", Severity::error);
    int evaluated = 0;
    auto costly = [&] {
        ++evaluated;
        return "x";
    };
    // The streamed expression runs only when the record passes the filter, so an expensive message
    // costs nothing while its level is off.
    VLOG(Severity::debug, "Main") << costly();
    EXPECT_EQ(evaluated, 0);
    VLOG(Severity::error, "Main") << costly();
    EXPECT_EQ(evaluated, 1);
    Vexil::setLogLevel("", Severity::trace);
}

TEST(Logging, AgentLineFormat)
{
    namespace logging = boost::log;
    Vexil::setLogLevel("", Severity::trace);
    // A private sink writes to a string stream with the agent formatter so the lines can be
    // compared exactly; it is removed before the check so later tests do not write to it.
    auto stream = boost::make_shared<std::ostringstream>();
    using Backend = logging::sinks::text_ostream_backend;
    auto backend = boost::make_shared<Backend>();
    backend->add_stream(stream);
    auto sink = boost::make_shared<logging::sinks::synchronous_sink<Backend>>(backend);
    sink->set_formatter(Vexil::agentLineFormatter("MSSQL", "5.8.1"));
    auto core = logging::core::get();
    core->add_sink(sink);

    using boost::posix_time::ptime;
    using boost::posix_time::time_from_string;
    // The time stamp is pinned by a constant global attribute around each record; with half a
    // second it prints six fraction digits, and with none it prints no fraction at all.
    for (const char* when : {"2024-03-05 14:07:09.500", "2024-03-05 14:07:09"}) {
        auto [it, added] = core->add_global_attribute(
            "TimeStamp", logging::attributes::constant<ptime>(time_from_string(when)));
        VLOG(Severity::info, "Service") << "hello";
        core->remove_global_attribute(it);
    }
    core->remove_sink(sink);
    EXPECT_EQ(stream->str(),
              "[MSSQL 5.8.1][2024-Mar-05 14:07:09.500000][Service][info] hello\n"
              "[MSSQL 5.8.1][2024-Mar-05 14:07:09][Service][info] hello\n");
}

TEST(Logging, ConcurrentLevelChangesKeepEveryChannel)
{
    // Console requests and the agent core may change levels at once; every channel set must survive.
    std::vector<std::thread> threads;
    // Four threads each set 20 channels, RaceA0 to RaceA19 and so on, ten times over; the check
    // samples one channel per thread, and each must have kept its info level.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) Vexil::setLogLevel("Race" + std::string(1, char('A' + t)) + std::to_string(i % 20),
                                                             Severity::info);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(passing(Severity::info, {"RaceA0", "RaceB19", "RaceC7", "RaceD13"}), "RaceA0,RaceB19,RaceC7,RaceD13");
    Vexil::setLogLevel("", Severity::trace);
}
