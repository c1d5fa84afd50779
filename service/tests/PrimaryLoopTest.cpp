// The primary loop's own rules: the start-time conversions, the statement text's flattening and masking, and the
// loop's answers to stop and reset requests (the loop against the scripted driver and collectors is run end to end
// in tests/).

#include "collector/CSQLConnector.h"
#include "collector/tests/ConnectorTestFacts.h"
#include "events/DestinationConfig.h"
#include "service/tests/ServiceTestSupport.h"
#include "testing/odbc/ScriptedOdbc.h"
#include "testing/support/RsyslogPeer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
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

protected:
    std::unique_ptr<CSQLConnector> makeConnector(std::uint16_t port) override
    {
        return std::make_unique<CSQLConnector>(false, "", 0, port, std::make_shared<FakeHostFacts>());
    }
};

DestinationConfig jsonCollector(std::uint16_t port)
{
    DestinationConfig destination;
    destination.kind = DestinationConfig::networkKind;
    destination.target.protocol = Protocol::TCP;
    destination.target.host = "127.0.0.1";
    destination.target.port = port;
    destination.outputFormat.type = OutputFormatType::JSON;
    return destination;
}

// The distinct audit rows among received JSON events: every row of the demo stream has its own start time.
std::set<std::string> distinctRows(const std::vector<std::string>& lines)
{
    std::set<std::string> rows;
    for (const auto& line : lines) {
        const auto brace = line.find('{');
        if (brace == std::string::npos) continue;
        boost::system::error_code ec;
        const auto v = boost::json::parse(line.substr(brace), ec);
        if (ec) continue;
        const auto* data = v.as_object().at("Event").as_object().if_contains("Data");
        if (data) rows.insert(boost::json::serialize(data->as_object().at("StartTime")));
    }
    return rows;
}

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

    std::future<void> loop;

    PrimaryLoopTest()
    {
        host.service.reset();
        service = std::make_unique<LoopService>(*host.config);
        // Every record, as with -d 9.
        service->setLogLevelOverride("9");
    }
    ~PrimaryLoopTest() override
    {
        // A failed test still ends its loop.
        if (loop.valid()) {
            CNTService::Handler(SERVICE_CONTROL_STOP);
            loop.wait();
        }
    }

    // Runs the loop on a thread of its own; the future is ready when Run has returned.
    std::future<void>& runLoop()
    {
        EXPECT_TRUE(service->OnInit());
        service->running = 1;
        loop = std::async(std::launch::async, [this] { service->Run(); });
        return loop;
    }
};

TEST_F(PrimaryLoopTest, WithoutObjectivesEveryTurnSaysSoAndAStopEndsTheLoopAtOnce)
{
    runLoop();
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
    runLoop();
    ASSERT_TRUE(waitFor([&] { return log.contains("Initialization complete, entering primary loop."); }, 10s));
    service->requestRestart();
    ASSERT_TRUE(waitFor([&] { return log.contains("Set WebResetFlag to zero (full)"); }, 10s));
    EXPECT_TRUE(log.contains("VexilMSSQL restarting", "Service"));
    CNTService::Handler(SERVICE_CONTROL_SHUTDOWN);
    ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
}

// Another writer changes the destinations in the registry while rows stream in: the next check of the stored
// configuration performs the full reset, the new collector gets events, and the old one misses none.
TEST_F(PrimaryLoopTest, AChangeOfDestinationsInTheRegistryIsPickedUpWithoutLosingEvents)
{
    ScriptedOdbc odbc;
    boost::json::value script = boost::json::parse(readFile(VEXIL_SOURCE_DIR "/testing/demo/demo-instance.json"));
    const long long rows = 120;
    for (auto& rule : script.at("statements").as_array()) {
        if (auto* stream = rule.as_object().if_contains("stream")) {
            stream->as_object()["limit"] = rows;
            stream->as_object()["rate"] = 20;
        }
    }
    odbc.setScript(boost::json::serialize(script));
    std::filesystem::create_directories(host.root.hostDir() + "/drives/C/Traces");
    std::filesystem::create_directories(host.root.hostDir() + "/drives/C/Cache");

    RsyslogPeer first, second;
    host.config->load(0);
    host.config->setString("Config", "TracePath", "C:\\Traces");
    host.config->setString("Config", "CachePath", "C:\\Cache");
    host.config->setDestinations({jsonCollector(first.port())});
    ObjectiveRecord objective;
    objective.groups = ",Logon_Logoff,User_Group_Management_Events,User_Right_DDL_Events,User_Right_Priv_Events,"
                       "SQL_Events,Error_Events,Object_Events";
    objective.userMatchType = "Include";
    objective.generalMatchType = "Include";
    objective.sqlInstance = "(local)";
    objective.database = "master";
    objective.loginType = "Login_Local";
    objective.dbFilterType = "Include";
    objective.includeSelect = 1;
    service->writeObjective(1, objective, false, false);
    ASSERT_TRUE(host.config->save());
    service->loopTimings.configurationCheck = 1;

    runLoop();
    ASSERT_GE(first.waitForLines(5, 30s).size(), 5u) << log.all();
    {
        WindowsMSSQLConfiguration other{ClusterInstanceInfo{}, &host.system};
        std::vector<std::unique_ptr<RegistrySource>> sources;
        for (const auto& layer : Cfg::serviceLayerKeys(Cfg::serviceName())) {
            sources.push_back(std::make_unique<RegistrySource>(layer.path, layer.writable));
            other.addSource(static_cast<std::uint8_t>(layer.level), sources.back().get(), layer.name,
                            layer.schemaVersion);
        }
        ASSERT_TRUE(other.load(0));
        other.setDestinations({jsonCollector(first.port()), jsonCollector(second.port())});
        ASSERT_TRUE(other.save());
    }
    EXPECT_FALSE(second.waitForLines(1, 30s).empty());
    EXPECT_TRUE(log.contains("Agent Internal Reset"));
    EXPECT_TRUE(waitFor([&] { return distinctRows(first.lines()).size() >= static_cast<std::size_t>(rows); }, 60s))
        << distinctRows(first.lines()).size() << " of " << rows;
}
