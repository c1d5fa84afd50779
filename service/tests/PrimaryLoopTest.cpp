// The primary loop's own rules: the start-time conversions, the statement text's flattening and masking, and the
// loop's answers to stop and reset requests (the loop against the scripted driver and collectors is run end to end
// in tests/).

#include "collector/CSQLConnector.h"
#include "collector/tests/ConnectorTestFacts.h"
#include "events/DestinationConfig.h"
#include "service/tests/ServiceTestSupport.h"
#include "testing/odbc/ScriptedOdbc.h"
#include "testing/odbc/ScriptedServerState.h"
#include "testing/support/RsyslogPeer.h"
#include "testing/support/SanitizerReports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <map>
#include <set>
#include <future>
#include <iostream>
#include <optional>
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

    // Run before each connector is made (a reset makes its connectors while the old traces run).
    std::function<void(int)> beforeConnector;

protected:
    std::unique_ptr<CSQLConnector> makeConnector(std::uint16_t port) override
    {
        if (beforeConnector) beforeConnector(++made_);
        return std::make_unique<CSQLConnector>(false, "", 0, port, std::make_shared<FakeHostFacts>());
    }

private:
    int made_ = 0;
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

// How many times each audit row arrived among received JSON events: every row of the demo stream has its own start
// time.
std::map<std::string, std::size_t> rowArrivals(const std::vector<std::string>& lines)
{
    std::map<std::string, std::size_t> rows;
    for (const auto& line : lines) {
        const auto brace = line.find('{');
        if (brace == std::string::npos) continue;
        boost::system::error_code ec;
        const auto v = boost::json::parse(line.substr(brace), ec);
        if (ec) continue;
        const auto* data = v.as_object().at("Event").as_object().if_contains("Data");
        if (data) ++rows[boost::json::serialize(data->as_object().at("StartTime"))];
    }
    return rows;
}

std::set<std::string> distinctRows(const std::vector<std::string>& lines)
{
    std::set<std::string> rows;
    for (const auto& [row, times] : rowArrivals(lines)) rows.insert(row);
    return rows;
}

// An objective of the local instance that takes every row of the demo instance.
ObjectiveRecord everyDemoRow()
{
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
    return objective;
}

// The demo instance's script with its stream limited to rows made at rate a second.
boost::json::value demoScript(long long rows, double rate)
{
    boost::json::value script = boost::json::parse(readFile(VEXIL_SOURCE_DIR "/testing/demo/demo-instance.json"));
    for (auto& rule : script.at("statements").as_array()) {
        if (auto* stream = rule.as_object().if_contains("stream")) {
            stream->as_object()["limit"] = rows;
            stream->as_object()["rate"] = rate;
        }
    }
    return script;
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

// A clock for the loop's intervals that stands still until the test moves it; it counts how often it was read.
struct HandClock {
    const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> millisecondsOn{0};
    std::atomic<std::uint64_t> reads{0};

    std::chrono::steady_clock::time_point operator()()
    {
        ++reads;
        return origin + std::chrono::milliseconds(millisecondsOn.load());
    }
};

struct PrimaryLoopTest : ::testing::Test {
    // Outlives the loop, which the destructor ends.
    HandClock clock;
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

    // The status entries of every objective, one a line.
    std::string status()
    {
        std::string text;
        for (const auto& [raw, entries] : host.config->getObjectiveStatuses())
            for (const std::string& entry : entries) text += entry + "\n";
        return text;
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
    const long long rows = 120;
    odbc.setScript(boost::json::serialize(demoScript(rows, 20)));
    std::filesystem::create_directories(host.root.hostDir() + "/drives/C/Traces");
    std::filesystem::create_directories(host.root.hostDir() + "/drives/C/Cache");

    RsyslogPeer first, second;
    host.config->load(0);
    host.config->setString("Config", "TracePath", "C:\\Traces");
    host.config->setString("Config", "CachePath", "C:\\Cache");
    host.config->setDestinations({jsonCollector(first.port())});
    service->writeObjective(1, everyDemoRow(), false, false);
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

namespace {

const char* const startTrace = "EXEC sp_trace_setstatus ?,1";
const char* const stopTrace = "EXEC sp_trace_setstatus ?,0";
const boost::json::object refused{{"state", "42000"}, {"native", 8189}, {"message", "refused by the test"}};

// One status change of a trace as the driver saw it: the status asked for, the trace id and whether it was done.
struct StatusCall {
    int status;
    std::string trace;
    bool done;
};

}  // namespace

// A reset hands each objective over from its old trace (id 2) to a new one (id 3) of the other name, on a server
// that refuses one step of it once.
struct TraceHandOverTest : PrimaryLoopTest {
    ScriptedOdbc odbc;
    ObjectiveRecord objective;

    TraceHandOverTest()
    {
        std::filesystem::create_directories(host.root.hostDir() + "/drives/C/Traces");
        host.config->load(0);
        host.config->setString("Config", "TracePath", "C:\\Traces");
        objective.groups = ",Logon_Logoff,SQL_Events";
        objective.userMatchType = "Include";
        objective.generalMatchType = "Include";
        objective.sqlInstance = "(local)";
        objective.database = "master";
        objective.loginType = "Login_Local";
        objective.dbFilterType = "Include";
        service->writeObjective(1, objective, false, false);
        EXPECT_TRUE(host.config->save());
        service->loopTimings.reconnectAfter = 0s;
    }

    // A file trace server whose traces hold no rows, with the rules given first.
    void fileTraces(boost::json::array rules)
    {
        rules.push_back(boost::json::object{
            {"sql", "SELECT traceid,value FROM fn_trace_getinfo(default) WHERE property=2"},
            {"result", boost::json::object{
                           {"columns", boost::json::array{"traceid:int", "value:nvarchar"}},
                           {"rows", boost::json::array{{2, "C:\\Traces\\VexilObj_1MSSQLSERVER_trc.trc"},
                                                       {3, "C:\\Traces\\VexilObj_1MSSQLSERVER_trcB.trc"}}}}}});
        rules.push_back(boost::json::object{
            {"like", "SELECT TextData,*"},
            {"result", {{"columns", {"TextData:ntext"}}, {"rows", boost::json::array{}}}}});
        rules.push_back(spidRule());
        odbc.setScript(boost::json::serialize(boost::json::object{{"statements", rules}, {"unmatched", "ok"}}));
    }

    static boost::json::object spidRule()
    {
        return {{"sql", "SELECT @@spid as myspid, SUSER_SNAME() as mylogin"},
                {"result", boost::json::object{{"columns", boost::json::array{"myspid:int", "mylogin:nvarchar"}},
                                               {"rows", boost::json::array{{57, "CORP\\SqlAudit"}}}}}};
    }

    std::vector<StatusCall> statusCalls() const
    {
        std::vector<StatusCall> calls;
        for (const OdbcCall& call : odbc.calls("execute")) {
            if (call.sql.rfind("EXEC sp_trace_setstatus ?,", 0) != 0 || call.params.size() != 1) continue;
            calls.push_back({call.sql.back() - '0', call.params[0].value_or(""), call.result == "ok"});
        }
        return calls;
    }
    bool started(const std::string& trace) const
    {
        for (const StatusCall& call : statusCalls())
            if (call.status == 1 && call.trace == trace && call.done) return true;
        return false;
    }
    std::string statusLog() const
    {
        std::string text;
        for (const StatusCall& call : statusCalls())
            text += std::to_string(call.status) + "[" + call.trace + "]" + (call.done ? " " : "(refused) ");
        return text;
    }
};

// The new trace cannot start: the old one is started again, the objective's status says so, and the start is tried
// again once its interval has passed on the loop's clock (to the millisecond), until the new trace runs.
TEST_F(TraceHandOverTest, ANewTraceThatCannotStartLeavesTheOldOneRunningUntilItsStartIsTriedAgain)
{
    fileTraces({boost::json::object{{"sql", startTrace}, {"params", {"3"}}, {"times", 1}, {"error", refused}}});
    service->loopTimings.reconnectAfter = 5s;
    service->loopTimings.now = [this] { return clock(); };
    runLoop();
    ASSERT_TRUE(waitFor([&] { return started("2"); }, 30s)) << log.all();
    service->requestRestart();
    ASSERT_TRUE(waitFor([&] { return status().find("Failed to start the new trace") != std::string::npos; }, 30s))
        << statusLog() << "\n" << status() << log.all();
    const std::string failed = status();
    EXPECT_NE(failed.find("[refused by the test]) The previous trace goes on."), std::string::npos) << failed;
    // One entry of one line: the driver's error text ends in a line break, which the status does not keep.
    EXPECT_EQ(std::count(failed.begin(), failed.end(), '\n'), 1) << failed;
    // Turns after the refusal, all at its moment; then just short of the interval, without a try.
    std::uint64_t reads = clock.reads;
    ASSERT_TRUE(waitFor([&] { return clock.reads > reads + 5; }, 30s));
    clock.millisecondsOn = 4999;
    reads = clock.reads;
    ASSERT_TRUE(waitFor([&] { return clock.reads > reads + 20; }, 30s));
    EXPECT_FALSE(started("3")) << statusLog();
    clock.millisecondsOn = 5000;
    ASSERT_TRUE(waitFor([&] { return started("3"); }, 30s)) << statusLog() << "\n" << log.all();
    EXPECT_TRUE(waitFor([&] { return status() == "CONNECTED\n"; }, 30s)) << status();
    EXPECT_TRUE(log.contains("Failed to start the new trace of objective 1 on MSSQLSERVER"));

    // Trace 2 runs whenever trace 3 does not: it is started again after the refused start, and stopped only for
    // the next try.
    bool running2 = false, running3 = false;
    for (const StatusCall& call : statusCalls()) {
        if (!call.done) continue;
        (call.trace == "2" ? running2 : running3) = call.status == 1;
        if (call.status == 1 || call.trace == "3") {
            EXPECT_TRUE(running2 || running3) << statusLog();
        }
    }
    EXPECT_TRUE(running3) << statusLog();
    // The successor leaves the waiting ones before its status says CONNECTED (under the configuration's lock, which
    // status() takes too), and nothing changes them afterwards.
    EXPECT_EQ(service->waitingCount(), 0u);
}

// Turns that wait long (no rows come, nothing is asked): the wait ends when the try is due.
TEST_F(TraceHandOverTest, ARefusedStartIsTriedAgainWithinALongTurn)
{
    fileTraces({boost::json::object{{"sql", startTrace}, {"params", {"3"}}, {"times", 1}, {"error", refused}}});
    service->loopTimings.turnWait = 10min;
    service->loopTimings.reconnectAfter = 1s;
    runLoop();
    ASSERT_TRUE(waitFor([&] { return started("2"); }, 30s)) << log.all();
    service->requestRestart();
    ASSERT_TRUE(waitFor([&] { return status().find("Failed to start the new trace") != std::string::npos; }, 30s))
        << statusLog() << "\n" << status() << log.all();
    EXPECT_TRUE(waitFor([&] { return started("3"); }, 30s)) << statusLog() << "\n" << log.all();
}

// Every objective failed to connect: the connection is tried again once its interval has passed on the loop's clock
// (to the millisecond), and a long turn's wait ends then.
TEST_F(TraceHandOverTest, AFailedConnectionIsTriedAgainAtItsInterval)
{
    const std::string script = boost::json::serialize(boost::json::object{
        {"connect", boost::json::array{boost::json::object{
                        {"like", "*"},
                        {"error", {{"state", "08001"}, {"native", 53}, {"message", "server not found"}}}}}},
        {"unmatched", "ok"}});
    const auto connects = [&] { return odbc.calls("connect").size(); };
    {
        SCOPED_TRACE("on the loop's clock");
        odbc.setScript(script);
        service->loopTimings.reconnectAfter = 5s;
        service->loopTimings.now = [this] { return clock(); };
        runLoop();
        ASSERT_TRUE(waitFor([&] { return connects() != 0; }, 30s)) << log.all();
        const std::size_t first = connects();
        std::uint64_t reads = clock.reads;
        ASSERT_TRUE(waitFor([&] { return clock.reads > reads + 5; }, 30s));
        clock.millisecondsOn = 4999;
        reads = clock.reads;
        ASSERT_TRUE(waitFor([&] { return clock.reads > reads + 20; }, 30s));
        EXPECT_EQ(connects(), first) << odbc.log();
        clock.millisecondsOn = 5000;
        EXPECT_TRUE(waitFor([&] { return connects() > first; }, 30s)) << log.all();
        EXPECT_TRUE(waitFor([&] { return status().find("server not found") != std::string::npos; }, 30s))
            << status();
        CNTService::Handler(SERVICE_CONTROL_STOP);
        loop.wait();
    }
    {
        SCOPED_TRACE("within a long turn");
        service = std::make_unique<LoopService>(*host.config);
        odbc.clearLog();
        service->loopTimings.turnWait = 10min;
        service->loopTimings.reconnectAfter = 1s;
        runLoop();
        ASSERT_TRUE(waitFor([&] { return connects() != 0; }, 30s)) << log.all();
        const std::size_t first = connects();
        EXPECT_TRUE(waitFor([&] { return connects() > first; }, 30s)) << log.all();
    }
}

// A reset asked for while the start connects (a console save, a manager's push landing then) is not cleared with the
// start: the reset follows, and the trace is handed over to the next one.
TEST_F(TraceHandOverTest, AResetAskedForWhileTheStartConnectsFollowsIt)
{
    fileTraces({});
    service->beforeConnector = [this](int made) {
        if (made == 1) service->requestRestart();
    };
    runLoop();
    ASSERT_TRUE(waitFor([&] { return started("3"); }, 30s)) << statusLog() << "\n" << log.all();
    EXPECT_TRUE(log.contains("A reset was asked for while the configuration was read: it follows", "Main"));
}

// The old trace cannot be stopped: its successor does not start beside it, which would capture every row twice; the
// hand-over is tried again and the successor starts once the old trace has stopped.
TEST_F(TraceHandOverTest, AnOldTraceThatCannotBeStoppedRunsAloneUntilItStops)
{
    fileTraces({boost::json::object{{"sql", stopTrace}, {"params", {"2"}}, {"times", 1}, {"error", refused}}});
    runLoop();
    ASSERT_TRUE(waitFor([&] { return started("2"); }, 30s)) << log.all();
    service->requestRestart();
    ASSERT_TRUE(waitFor([&] { return started("3"); }, 30s)) << statusLog() << "\n" << log.all();
    bool running2 = false, refusedStop = false;
    for (const StatusCall& call : statusCalls()) {
        if (call.trace == "2" && call.status == 0 && !call.done) refusedStop = true;
        if (call.trace == "2" && call.done) running2 = call.status == 1;
        if (call.trace == "3" && call.status == 1) {
            EXPECT_FALSE(running2) << statusLog();
        }
    }
    EXPECT_TRUE(refusedStop) << statusLog();
    EXPECT_TRUE(log.contains("could not be stopped: it goes on, and its successor waits"));
}

// SQL Server 2000 has rowset traces only, read while they run: at a reset the old one is read to its end before it
// stops, so the events it buffered since the last turn arrive.
TEST_F(TraceHandOverTest, ARowsetTraceIsReadToItsEndBeforeItStops)
{
    RsyslogPeer collector;
    host.config->setDestinations({jsonCollector(collector.port())});
    ASSERT_TRUE(host.config->save());
    const auto hex16 = [](const std::string& ascii) {
        std::string out;
        char buffer[8];
        for (char c : ascii) {
            std::snprintf(buffer, sizeof buffer, "%02x00", static_cast<unsigned char>(c));
            out += buffer;
        }
        return out;
    };
    const auto hex32 = [](std::uint32_t v) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%02x%02x%02x%02x", v & 0xff, v >> 8 & 0xff, v >> 16 & 0xff, v >> 24);
        return std::string(buffer);
    };
    const boost::json::array columns = {"ColumnID:int", "Data Length:int", "Data:varbinary"};
    const auto script = [&](bool buffered) {
        boost::json::array rules;
        if (buffered) {
            // Two logins the old trace buffered while the reset made its successor.
            const boost::json::array rows = {
                {65526, 4, hex32(14)}, {12, 4, hex32(61)}, {11, 10, hex16("alice")}, {35, 12, hex16("master")},
                {65526, 4, hex32(14)}, {12, 4, hex32(62)}, {11, 6, hex16("bob")},    {35, 12, hex16("master")},
            };
            rules.push_back(boost::json::object{{"sql", "EXEC sp_trace_getdata ?,1;"},
                                                {"params", {"2"}},
                                                {"times", 1},
                                                {"result", {{"columns", columns}, {"rows", rows}}}});
        }
        rules.push_back(boost::json::object{
            {"sql", "EXEC sp_trace_getdata ?,1;"},
            {"result", {{"columns", columns}, {"rows", boost::json::array{{65522, 0, nullptr}}}}}});
        rules.push_back(boost::json::object{{"like", "declare @ID int;EXEC sp_trace_create *"},
                                            {"times", buffered ? 0 : 1},
                                            {"result", {{"columns", {"id:int"}}, {"rows", {{2}}}}}});
        rules.push_back(boost::json::object{{"like", "declare @ID int;EXEC sp_trace_create *"},
                                            {"result", {{"columns", {"id:int"}}, {"rows", {{3}}}}}});
        rules.push_back(spidRule());
        odbc.setScript(boost::json::serialize(boost::json::object{
            {"server", {{"dbms_ver", "8.00.2039"}}}, {"statements", rules}, {"unmatched", "ok"}}));
    };
    script(false);
    // The reset's connector is made while the old trace runs: the old one has buffered the two events since.
    service->beforeConnector = [&](int made) {
        if (made == 2) script(true);
    };
    runLoop();
    ASSERT_TRUE(waitFor([&] { return started("2"); }, 30s)) << log.all();
    service->requestRestart();
    ASSERT_TRUE(waitFor([&] { return started("3"); }, 30s)) << statusLog() << "\n" << log.all();
    const auto lines = collector.waitForLines(2, 30s);
    EXPECT_EQ(lines.size(), 2u) << statusLog() << "\n" << odbc.log();
    EXPECT_FALSE(log.contains("Error reading logs from trace"));
    // Read before it stopped, and stopped before its successor started.
    const auto calls = odbc.calls("execute");
    long read = -1, stopped = -1, startedNew = -1;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& call = calls[i];
        const std::string trace = call.params.empty() ? "" : call.params[0].value_or("");
        if (call.sql == "EXEC sp_trace_getdata ?,1;" && trace == "2" && call.rule == 0) read = static_cast<long>(i);
        if (call.sql == stopTrace && trace == "2" && stopped < 0) stopped = static_cast<long>(i);
        if (call.sql == startTrace && trace == "3" && startedNew < 0) startedNew = static_cast<long>(i);
    }
    EXPECT_GE(read, 0) << statusLog();
    EXPECT_LT(read, stopped) << statusLog();
    EXPECT_LT(stopped, startedNew) << statusLog();
}

// The demo instance played as a server (its rows and traces kept in a state file, see ScriptedServerState.h), 100
// rows a second, every row taken by the one objective and sent to a JSON collector.
struct ServerTraceTest : PrimaryLoopTest {
    static constexpr double rate = 100;
    ScriptedOdbc odbc;
    TempDir server;
    RsyslogPeer collector;

    ServerTraceTest()
    {
        std::filesystem::create_directories(host.root.hostDir() + "/drives/C/Traces");
        host.config->load(0);
        host.config->setString("Config", "TracePath", "C:\\Traces");
        host.config->setDestinations({jsonCollector(collector.port())});
        service->writeObjective(1, everyDemoRow(), false, false);
        EXPECT_TRUE(host.config->save());
    }

    // The demo's script with these rules answered first, the stream's rows whose fetch fails, the server's faults
    // (see ScriptedOdbc.h; these beside the fixture's own) and the most rows one read answers.
    void writeScript(const boost::json::array& first = {}, const std::vector<long long>& failingRows = {},
                     const boost::json::array& theseFaults = {}, long long batch = 500)
    {
        boost::json::value script = demoScript(1000000, rate);
        auto& rules = script.at("statements").as_array();
        for (auto& rule : rules)
            if (auto* stream = rule.as_object().if_contains("stream")) {
                stream->as_object()["failing_rows"] = boost::json::value_from(failingRows);
                stream->as_object()["batch"] = batch;
            }
        rules.insert(rules.begin(), first.begin(), first.end());
        boost::json::array allFaults = faults;
        allFaults.insert(allFaults.end(), theseFaults.begin(), theseFaults.end());
        if (!allFaults.empty()) script.as_object()["faults"] = allFaults;
        script.as_object()["server_mode"] = {
            {"state", server.file("server.json")},
            {"folders", {{"C:\\Traces", host.root.hostDir() + "/drives/C/Traces"}}}};
        odbc.setScript(boost::json::serialize(script));
    }
    // The scripted server's faults (their "at" and "until" in unix seconds), written with the next script.
    boost::json::array faults;
    static double unixNow()
    {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    ScriptedServerState state() const { return readScriptedServerState(server.file("server.json")); }
    // The rows the server has made so far.
    long long madeRows() const
    {
        const double start = state().start;
        if (start == 0) return 0;
        return static_cast<long long>((nowSeconds() - start) * rate);
    }
    // How many of the rows from first to last, all made, that a trace captured have not arrived; rows from lost.first
    // to lost.second are not looked at.
    long long missing(long long first, long long last, std::pair<long long, long long> lost = {0, -1}) const
    {
        if (madeRows() < last) return -1;
        const ScriptedServerState now = state();
        const std::set<std::string> rows = distinctRows(collector.lines());
        long long count = 0;
        for (long long n = first; n <= last; ++n)
            if (now.captured(n) && (n < lost.first || n > lost.second) &&
                rows.count(boost::json::serialize(boost::json::value(scriptedRowTime(now.start, rate, n)))) == 0)
                ++count;
        return count;
    }
    static double nowSeconds()
    {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    // The trace the server made as the index-th (from 0), once it has started.
    std::optional<ScriptedTrace> startedTrace(std::size_t index) const
    {
        const ScriptedServerState now = state();
        if (now.traces.size() <= index || now.traces[index].from < 0) return std::nullopt;
        return now.traces[index];
    }
};

// The trace's fetch fails on one of its rows every time (a cell the driver cannot convert), and nothing else asks
// for a reset. The failing read does: the trace becomes an old one, its successor is read meanwhile and the
// objective's status says what fails; a reset asked for then waits, and once the old trace has failed its tries over
// their time it is given up, its unread rows counted in the log, and new traces are made.
TEST_F(ServerTraceTest, ATraceWhoseFetchFailsPartWayIsReplacedAndGivenUpAfterItsBoundWhileItsSuccessorIsRead)
{
    const long long bad = 100;
    writeScript({}, {bad});
    service->loopTimings.retiringTries = 3;
    service->loopTimings.retiringPatience = std::chrono::seconds(3 * sanitizerSlowdown());
    runLoop();
    ASSERT_TRUE(waitFor([&] { return startedTrace(1).has_value(); }, 30s)) << log.all();
    EXPECT_TRUE(log.contains("error fetching logs"));
    const ScriptedTrace successor = *startedTrace(1);
    // Replaced at its second failure, the first two of its tries.
    EXPECT_TRUE(waitFor([&] { return log.contains("could not be read (try 3)"); }, 30s)) << log.all();
    EXPECT_FALSE(log.contains("could not be read (try 2)")) << log.all();

    EXPECT_TRUE(waitFor([&] { return missing(successor.from + 1, successor.from + 1) == 0; }, 30s))
        << "the successor's rows do not arrive\n" << log.all();
    EXPECT_FALSE(log.contains("could not be read to its end")) << "the successor was read only after the bound";
    EXPECT_TRUE(waitFor([&] { return status().find("The previous trace could not be read") != std::string::npos; },
                        30s))
        << status();
    EXPECT_EQ(status().find("CONNECTED"), std::string::npos) << status();

    // A reset asked for now makes its new traces once the old trace is given up.
    service->requestRestart();
    ASSERT_TRUE(waitFor([&] { return log.contains("could not be read to its end after"); }, 60s)) << log.all();
    const ScriptedTrace old = state().traces[0];
    EXPECT_TRUE(log.contains(": " + std::to_string(old.to - bad + 1) + " audit row(s) it held are lost"))
        << "rows " << bad << " to " << old.to << "\n" << log.all();
    ASSERT_TRUE(waitFor([&] { return startedTrace(2).has_value(); }, 30s)) << log.all();
    EXPECT_TRUE(waitFor([&] { return status() == "CONNECTED\n"; }, 30s)) << status();
    // Every other row arrives.
    const long long third = startedTrace(2)->from;
    EXPECT_TRUE(waitFor([&] { return missing(1, third, {bad, old.to}) == 0; }, 30s))
        << missing(1, third, {bad, old.to}) << " rows missing\n" << log.all();
}

// An old trace given up whose rows the server does not count either: its warning says the number is unknown, and
// calls it what it is, the previous trace (it may never have stopped).
TEST_F(ServerTraceTest, AnOldTraceGivenUpWithoutACountSaysTheNumberOfItsRowsIsUnknown)
{
    writeScript({}, {100},
                {boost::json::object{{"kind", "fail"},
                                     {"sql", "SELECT COUNT_BIG(*) FROM fn_trace_gettable(?,default) where EventSequence > ?"},
                                     {"state", "42000"}}});
    service->loopTimings.retiringTries = 3;
    service->loopTimings.retiringPatience = 0s;
    runLoop();
    ASSERT_TRUE(waitFor([&] { return log.contains("could not be read to its end after"); }, 30s)) << log.all();
    EXPECT_TRUE(log.contains("The previous trace of objective 1 on MSSQLSERVER could not be read to its end after 3 "
                             "tries"))
        << log.all();
    EXPECT_TRUE(log.contains(": an unknown number of audit row(s) (the server did not say how many) it held are lost"))
        << log.all();
}

// A stop while the old trace still fails: the rows it holds from the bad one on are counted and named in one
// warning, and every row of its successor arrives.
TEST_F(ServerTraceTest, AStopWhileAnOldTraceFailsNamesTheRowsItHeld)
{
    const long long bad = 100;
    writeScript({}, {bad});
    service->loopTimings.retiringPatience = 10min;
    runLoop();
    ASSERT_TRUE(waitFor([&] { return log.contains("error fetching logs"); }, 30s)) << log.all();
    service->requestRestart();
    ASSERT_TRUE(waitFor([&] { return startedTrace(1).has_value(); }, 30s)) << log.all();
    ASSERT_TRUE(waitFor([&] { return status().find("The previous trace could not be read") != std::string::npos; },
                        30s))
        << status() << log.all();
    const long long successorFrom = startedTrace(1)->from;
    ASSERT_TRUE(waitFor([&] { return missing(successorFrom + 1, successorFrom + 1) == 0; }, 30s)) << log.all();
    CNTService::Handler(SERVICE_CONTROL_STOP);
    loop.wait();

    const ScriptedTrace old = state().traces[0];
    EXPECT_TRUE(log.contains("The traces could not be read to their end before they were removed: " +
                             std::to_string(old.to - bad + 1) + " audit row(s) they held were not read and are lost"))
        << "rows " << bad << " to " << old.to << "\n" << log.all();
    EXPECT_EQ(log.count("they held were not read and are lost"), 1u) << log.all();
    const ScriptedTrace successor = state().traces[1];
    EXPECT_TRUE(waitFor([&] { return missing(successor.from + 1, successor.to) == 0; }, 30s))
        << missing(successor.from + 1, successor.to) << " of the successor's rows missing\n" << log.all();
}

// Resets asked for again and again while the old trace fails: a read that a pending reset ends before it fetched
// anything says nothing of the trace. Its tries go on counting (no second first try, which would ask for another
// reset) and it is given up after its bound.
TEST_F(ServerTraceTest, AReadEndedByAPendingResetBeforeAnyRowLeavesTheOldTracesFailuresCounted)
{
    const long long bad = 100;
    writeScript({}, {bad});
    service->loopTimings.retiringTries = 4;
    service->loopTimings.retiringPatience = std::chrono::seconds(3 * sanitizerSlowdown());
    runLoop();
    ASSERT_TRUE(waitFor([&] { return log.contains("error fetching logs"); }, 30s)) << log.all();
    service->requestRestart();
    ASSERT_TRUE(waitFor([&] { return log.contains("could not be read (try"); }, 30s)) << log.all();
    // Requests faster than the resets serve them: most reads of the old trace find one pending.
    std::atomic<bool> asking{true};
    auto requests = std::async(std::launch::async, [&] {
        while (asking) {
            service->requestFullReset();
            std::this_thread::sleep_for(5ms);
        }
    });
    const std::size_t resets = log.count("HandleWebThread: resetting");
    waitFor([&] { return log.count("HandleWebThread: resetting") > resets + 30; }, 30s);
    asking = false;
    requests.wait();
    EXPECT_TRUE(waitFor([&] { return log.contains("could not be read to its end after"); }, 60s)) << log.all();
    EXPECT_FALSE(log.contains("is read again")) << log.all();
    EXPECT_LE(log.count("could not be read (try 1)"), 1u) << log.all();
}

// The old trace's first read after the reset fails once (a statement time-out): it is read again at the next turn
// and every row it captured arrives.
TEST_F(ServerTraceTest, AnOldTraceWhoseReadFailsOnceIsReadAgainAndLosesNoRow)
{
    writeScript();
    service->beforeConnector = [this](int made) {
        if (made != 2) return;
        // The old trace captures rows after its last read; the first read of them times out.
        const long long from = madeRows();
        waitFor([&] { return madeRows() >= from + 20; }, 10s);
        writeScript({boost::json::object{
            {"like", "SELECT TextData,*"},
            {"times", 1},
            {"error", {{"state", "HYT00"}, {"native", 0}, {"message", "Query timeout expired"}}}}});
    };
    runLoop();
    ASSERT_TRUE(waitFor([&] { return missing(1, 10) == 0; }, 30s)) << log.all();
    service->requestRestart();
    ASSERT_TRUE(waitFor([&] { return startedTrace(1).has_value(); }, 30s)) << log.all();
    const long long last = startedTrace(1)->from + static_cast<long long>(rate);
    EXPECT_TRUE(waitFor([&] { return missing(1, last) == 0; }, 30s))
        << missing(1, last) << " rows missing\n" << log.all();
    EXPECT_TRUE(log.contains("Query timeout expired"));
    EXPECT_FALSE(log.contains("could not be read to its end"));
}

namespace {

struct ServerFailure {
    const char* name;
    // The server's faults from at to until.
    std::function<boost::json::array(double at, double until)> faults;
    // The objective's reads fail meanwhile.
    bool readsFail;
    // A reset from the console during the failure, and whether it removes the objective.
    bool reset;
    bool removeObjective;
};

const ServerFailure serverFailures[] = {
    {"connection broken, logins refused",
     [](double at, double until) {
         return boost::json::array{boost::json::object{{"kind", "break"}, {"at", at}},
                                   boost::json::object{{"kind", "refuse"}, {"at", at}, {"until", until}}};
     },
     true, false, false},
    {"statements failing on a connection that survives",
     [](double at, double until) {
         return boost::json::array{boost::json::object{{"kind", "fail"}, {"at", at}, {"until", until}}};
     },
     true, false, false},
    {"logins refused at a reset",
     [](double at, double until) {
         return boost::json::array{boost::json::object{{"kind", "refuse"}, {"at", at}, {"until", until}}};
     },
     false, true, false},
    {"statements failing at a reset that removes the objective",
     [](double at, double until) {
         return boost::json::array{boost::json::object{{"kind", "fail"}, {"at", at}, {"until", until}}};
     },
     true, true, true},
};

void PrintTo(const ServerFailure& failure, std::ostream* out) { *out << failure.name; }

}  // namespace

struct ServerFailureTest : ServerTraceTest, ::testing::WithParamInterface<ServerFailure> {};

// The server fails for a few seconds and comes back with the trace still running. The trace goes on through it
// (the reset's new one cannot be made meanwhile), is read on a new connection if its own broke, and is replaced or
// removed only once the server answers, stopped first and read to its end then: every row the server made is
// captured and arrives once. While the trace cannot be read the objective's status never says it is connected.
TEST_P(ServerFailureTest, TheTraceGoesOnThroughItAndNoRowIsLost)
{
    const ServerFailure& failure = GetParam();
    // A server answers what it has in batches: the first read after the failure does not reach its end.
    constexpr long long batch = 100;
    writeScript({}, {}, {}, batch);
    service->loopTimings.reconnectAfter = 1s;
    runLoop();
    ASSERT_TRUE(waitFor([&] { return missing(1, 50) == 0; }, 30s)) << log.all();
    const double at = unixNow() + 0.5, until = at + 3;
    writeScript({}, {}, failure.faults(at, until), batch);
    if (failure.reset) {
        ASSERT_TRUE(waitFor([&] { return unixNow() > at + 0.5; }, 10s));
        if (failure.removeObjective) {
            ASSERT_TRUE(service->removeObjectiveValue("Objective", 1));
            ASSERT_TRUE(host.config->save());
        }
        service->requestRestart();
    }
    // Once the first read after the failure's start has come, and until the server answers again.
    std::string connectedWhileFailing;
    const double settled = at + 1.0 * sanitizerSlowdown();
    while (unixNow() < until) {
        const std::string now = status();
        if (failure.readsFail && unixNow() > settled && unixNow() < until && now.find("CONNECTED") != std::string::npos)
            connectedWhileFailing = now;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(connectedWhileFailing, "") << log.all();

    // Three seconds of rows after the failure, or the removed objective's trace read to its end.
    const long long last = static_cast<long long>((until - state().start) * rate) + 3 * static_cast<long long>(rate);
    if (failure.removeObjective)
        ASSERT_TRUE(waitFor([&] { return state().traces[0].closed; }, 60s)) << log.all();
    else
        ASSERT_TRUE(waitFor([&] { return madeRows() >= last && missing(1, last) == 0; }, 60s))
            << missing(1, last) << " captured rows missing\n" << log.all();
    const ScriptedServerState server = state();
    const long long end = failure.removeObjective ? server.traces[0].to : last;
    EXPECT_GE(end, static_cast<long long>((until - server.start) * rate)) << "stopped before the server answered";
    EXPECT_TRUE(waitFor([&] { return missing(1, end) == 0; }, 30s)) << missing(1, end) << " captured rows missing\n"
                                                                    << log.all();
    // Only the rows made while a hand-over stops the old trace and starts the new one go uncaptured: a round trip.
    long long uncaptured = 0;
    for (long long n = 1; n <= end; ++n) uncaptured += server.captured(n) ? 0 : 1;
    EXPECT_LE(uncaptured, static_cast<long long>(rate / 5) * sanitizerSlowdown()) << "rows captured by no trace";
    const auto arrivals = rowArrivals(collector.lines());
    EXPECT_EQ(std::count_if(arrivals.begin(), arrivals.end(), [](const auto& row) { return row.second > 1; }), 0)
        << "rows arrived twice";
    EXPECT_FALSE(log.contains("could not be read to its end")) << log.all();
    EXPECT_FALSE(log.contains(" was left ")) << log.all();
    if (!failure.removeObjective) {
        EXPECT_TRUE(waitFor([&] { return status() == "CONNECTED\n"; }, 30s)) << status();
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, ServerFailureTest, ::testing::ValuesIn(serverFailures),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// The server stops answering the trace's read for two minutes (its connection open, no reply): once a read has run
// out of its time the objective's status names the silence, and a stop during it cancels the read under way and is
// answered at once, naming where the rows it could not read begin. Every row before them arrived, and the trace is
// left on the silent server for the next start to close.
TEST_F(ServerTraceTest, AServerThatStopsAnsweringIsNamedInTheStatusAndAStopCancelsTheReadUnderWay)
{
    writeScript();
    const auto timeout = std::chrono::seconds(10 * sanitizerSlowdown());
    service->loopTimings.statementTimeout = timeout;
    runLoop();
    ASSERT_TRUE(waitFor([&] { return missing(1, 50) == 0; }, 30s)) << log.all();
    faults = {boost::json::object{
        {"kind", "stall"}, {"like", "SELECT TextData,*"}, {"at", unixNow()}, {"until", unixNow() + 120}}};
    writeScript();
    ASSERT_TRUE(waitFor([&] { return status().find("The server has not answered for ") != std::string::npos; },
                        timeout + 30s))
        << status() << log.all();
    EXPECT_NE(status().find("Query timeout expired"), std::string::npos) << status();
    EXPECT_FALSE(log.contains("Error reading logs from trace")) << "a new trace would wait on the same server";

    // The next read waits on the server: only its cancel answers the stop before the read's own time runs out.
    const std::size_t stalls = odbc.calls("stall").size();
    ASSERT_TRUE(waitFor([&] { return odbc.calls("stall").size() > stalls; }, 30s)) << odbc.log();
    const auto asked = std::chrono::steady_clock::now();
    CNTService::Handler(SERVICE_CONTROL_STOP);
    ASSERT_EQ(loop.wait_for(timeout + 60s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, std::chrono::seconds(4 * sanitizerSlowdown())) << log.all();
    std::cout << "stop during the silence answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

    const std::string all = log.all();
    const std::string named = "captured after the last one read (event sequence ";
    const auto at = all.find(named);
    ASSERT_NE(at, std::string::npos) << all;
    const long long last = std::stoll(all.substr(at + named.size()));
    const auto line = all.rfind('\n', at) + 1;
    std::cout << all.substr(line, all.find('\n', at) - line) << "\n";
    EXPECT_GE(last, 50);
    EXPECT_EQ(missing(1, last), 0) << "rows up to " << last << " missing\n" << all;
    EXPECT_EQ(log.count("are lost"), 1u) << all;
    EXPECT_FALSE(state().traces.at(0).closed);
}

// The agent breaches its memory cap (10 MiB, checked every two minutes of the loop's clock): it restarts as a stop
// ends it, reading the trace before removing it, and pauses only once the trace is gone. Every row the trace captured
// arrives.
TEST_F(ServerTraceTest, AMemoryCapRestartReadsTheTraceBeforeItGoesAndPausesAfter)
{
    writeScript();
    host.config->setInt("Config", "MemCheckLimit", 10);
    host.config->setInt("Config", "MemCheckTimeout", 2);
    ASSERT_TRUE(host.config->save());
    service->loopTimings.minute = 2s;
    service->loopTimings.resetPause = 3s;
    runLoop();
    ASSERT_TRUE(waitFor([&] { return log.contains("Agent has breached the assigned memory cap of 10"); }, 60s))
        << log.all();
    const long long atBreach = madeRows();
    ASSERT_EQ(loop.wait_for(60s), std::future_status::ready) << log.all();
    EXPECT_EQ(service->restartRequested.load(), 1u);

    const ScriptedTrace trace = state().traces.at(0);
    EXPECT_TRUE(trace.closed);
    // Stopped before the pause, not after it.
    EXPECT_LT(trace.to, atBreach + static_cast<long long>(rate * 1.5 * sanitizerSlowdown()))
        << "stopped at row " << trace.to << ", the cap breached at row " << atBreach;
    EXPECT_EQ(missing(1, trace.to), 0) << log.all();
    EXPECT_FALSE(log.contains("are lost")) << log.all();
}

// A fetch that fails once on a row (a passing link failure) is read on from that row at the next turn: no reset, no
// new trace, no row lost.
TEST_F(ServerTraceTest, AFetchThatFailsOnceIsReadOnAtTheNextTurnWithoutANewTrace)
{
    const long long bad = 100;
    writeScript({}, {}, {boost::json::object{{"kind", "fetch_once"}, {"row", bad}, {"state", "08S01"}}});
    runLoop();
    ASSERT_TRUE(waitFor([&] { return log.contains("error fetching logs"); }, 30s)) << log.all();
    const long long last = bad + 2 * static_cast<long long>(rate);
    EXPECT_TRUE(waitFor([&] { return missing(1, last) == 0; }, 30s))
        << missing(1, last) << " rows missing\n" << log.all();
    EXPECT_FALSE(startedTrace(1).has_value()) << "the trace was replaced\n" << log.all();
    EXPECT_FALSE(log.contains("Error reading logs from trace")) << log.all();
    EXPECT_EQ(status(), "CONNECTED\n");
}

// Every trace read refused for a while (the agent's permission taken away): the failing trace asks for one reset,
// whose successor fails as well without asking for another while the old trace is tried; both are tried once a turn,
// the status names the failure, and once the permission is back every row the traces captured arrives.
TEST_F(ServerTraceTest, ReadsRefusedForAWhileAskForOneResetAndTheRowsArriveOnceAllowedAgain)
{
    writeScript();
    runLoop();
    ASSERT_TRUE(waitFor([&] { return missing(1, 10) == 0; }, 30s)) << log.all();
    const double from = nowSeconds();
    const double until = from + 4.0 * sanitizerSlowdown();
    writeScript({}, {}, {boost::json::object{{"kind", "deny_read"}, {"at", from}, {"until", until}}});
    ASSERT_TRUE(waitFor([&] { return status().find("permission") != std::string::npos; }, 30s))
        << status() << log.all();
    ASSERT_TRUE(waitFor([&] { return nowSeconds() > until; }, 60s));
    const std::size_t resets = log.count("Set WebResetFlag to zero (full)");
    EXPECT_LE(resets, 1u) << log.all();
    EXPECT_TRUE(startedTrace(1).has_value()) << "the failing trace was not replaced\n" << log.all();
    // At most two refused reads a turn: the old trace's and its successor's.
    std::size_t refusedReads = 0;
    for (const OdbcCall& call : odbc.calls("execute"))
        refusedReads += call.result == "error" && call.sql.rfind("SELECT TextData", 0) == 0 ? 1 : 0;
    const auto turns = static_cast<std::size_t>((until - from) / std::chrono::duration<double>(service->loopTimings.turnWait).count());
    EXPECT_LE(refusedReads, 2 * turns + 4) << log.all();

    const long long last = static_cast<long long>((until - state().start) * rate) + static_cast<long long>(rate);
    EXPECT_TRUE(waitFor([&] { return missing(1, last) == 0; }, 30s))
        << missing(1, last) << " rows missing\n" << log.all();
    EXPECT_TRUE(waitFor([&] { return status() == "CONNECTED\n"; }, 30s)) << status();
    EXPECT_EQ(log.count("Set WebResetFlag to zero (full)"), resets) << log.all();
    EXPECT_FALSE(log.contains("could not be read to its end")) << log.all();
}

// The trace's connection breaks for good (its read and its stop fail, a new connection works): the trace is read on
// over a new connection, with at most one reset, and no further one at each turn, each with a new login.
TEST_F(ServerTraceTest, ABrokenConnectionAsksForOneResetNotOneEveryTurn)
{
    writeScript();
    runLoop();
    ASSERT_TRUE(waitFor([&] { return missing(1, 10) == 0; }, 30s)) << log.all();
    const std::size_t logins = odbc.calls("connect").size();
    const double from = nowSeconds();
    writeScript({}, {}, {boost::json::object{{"kind", "break"}, {"at", from}}});
    ASSERT_TRUE(waitFor([&] { return nowSeconds() > from + 3.0 * sanitizerSlowdown(); }, 60s));
    const long long last = static_cast<long long>((nowSeconds() - state().start) * rate);
    EXPECT_TRUE(waitFor([&] { return missing(1, last) == 0; }, 30s)) << missing(1, last) << " rows missing\n"
                                                                      << log.all();
    EXPECT_LE(log.count("Set WebResetFlag to zero (full)"), 1u) << log.all();
    EXPECT_LE(odbc.calls("connect").size(), logins + 2) << log.all();
}
