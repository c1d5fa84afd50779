// The agent as it runs for a person: VexilMSSQL -c against the demo instance (the scripted ODBC driver) and rsyslog
// collectors on loopback. Matched rows arrive field by field, nothing matched is lost across a kill, a restart or a
// collector that comes up late, and the stop removes the trace and leaves no cache. (A change of destinations is
// picked up after Network "CheckTime", ten minutes at least: service/tests/PrimaryLoopTest.cpp runs that loop.)

#include "tests/AgentProcess.h"

#include "events/CacheFile.h"
#include "testing/support/RsyslogPeer.h"
#include "testing/support/SanitizerReports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace Vexil::test;
using namespace std::chrono_literals;

namespace {

// Columns of a row template of the trace read.
enum Column {
    TextData = 0, TransactionID = 1, NTUserName = 2, HostName = 3, ApplicationName = 4, LoginName = 5, SPID = 6,
    StartTime = 7, Permissions = 8, EventSubClass = 9, Success = 10, EventClass = 11, Error = 12, ObjectName = 13,
    DatabaseName = 14, RoleName = 15, TargetUserName = 16, DBUserName = 17, TargetLoginName = 18,
    SessionLoginName = 20
};

const std::string excludedUser = "report_svc";
constexpr int ownSpid = 57;  // the session the demo instance gives the agent's connection

std::string text(const boost::json::value& v)
{
    if (v.is_null()) return "";
    if (v.is_string()) return std::string(v.as_string());
    return boost::json::serialize(v);
}

std::string field(const boost::json::object& data, const char* key)
{
    const auto* v = data.if_contains(key);
    return v ? text(*v) : "";
}

// A row the objective matches: not of the excluded user, not of the agent's own session.
bool matched(const boost::json::array& row)
{
    return text(row[LoginName]) != excludedUser && row[SPID].to_number<int>() != ownSpid;
}

// How many of rows 1..count the objective matches.
std::size_t matchedRows(const boost::json::array& templates, long long count)
{
    std::size_t n = 0;
    for (long long i = 0; i < count; ++i)
        if (matched(templates[static_cast<std::size_t>(i) % templates.size()].as_array())) ++n;
    return n;
}

// The row a received event stands for: its start time and event id (every row of a stream has its own start time).
// An event reloaded from a cache file carries the row's native text as its message, which ends with start time, SQL
// Server version, event id, event class, SPID, database and user.
struct RowOf {
    std::string startTime, eventId;
    bool reloaded = false;
};

RowOf rowOf(const boost::json::object& data)
{
    if (!data.contains("Message")) return {field(data, "StartTime"), field(data, "EventID")};
    const std::string message = field(data, "Message");
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
        const auto bar = message.find('|', start);
        fields.push_back(message.substr(start, bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    if (fields.size() < 7) return {message, "", true};
    return {fields[fields.size() - 7], fields[fields.size() - 5], true};
}

std::string rowKey(const boost::json::object& data)
{
    const RowOf row = rowOf(data);
    return row.startTime + "|" + row.eventId;
}

// The distinct rows among the received lines.
std::set<std::string> distinctRows(const std::vector<std::string>& lines)
{
    std::set<std::string> rows;
    for (const auto& line : lines)
        if (const auto data = eventData(line)) rows.insert(rowKey(*data));
    return rows;
}

std::vector<std::string> cacheFiles(const AgentProcess& agent)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(agent.driveC() + "/Cache", ec))
        names.push_back(entry.path().filename().string());
    return names;
}

bool traceClosed(const AgentProcess& agent)
{
    return agent.odbcLog().find("EXEC sp_trace_setstatus ?,2") != std::string::npos;
}

// Makes the server answer the statement only after the given seconds (or fail once the statement's time-out is up).
void delayStatement(const AgentProcess& agent, const std::string& sql, double seconds)
{
    const std::string path = agent.work.file("script.json");
    boost::json::value script = boost::json::parse(readFile(path));
    script.as_object()["delays"] = boost::json::array{boost::json::object{{"sql", sql}, {"seconds", seconds}}};
    writeFile(path, boost::json::serialize(script));
}

const std::string countStatement = "SELECT COUNT_BIG(*) FROM fn_trace_gettable(?,default) where EventSequence > ?";

struct EndToEndTest : ::testing::Test {
    AgentProcess agent;

    void stopAgent(ChildProcess& process)
    {
        process.signal(SIGTERM);
        const auto code = process.wait(60s);
        ASSERT_TRUE(code) << "the agent did not stop\n" << agent.agentLog();
        EXPECT_EQ(*code, 0) << agent.agentLog();
        EXPECT_TRUE(traceClosed(agent)) << agent.odbcLog();
        EXPECT_TRUE(cacheFiles(agent).empty());
    }
};

}  // namespace

TEST_F(EndToEndTest, MatchedRowsArriveFieldByFieldAndOthersNever)
{
    RsyslogPeer collector;
    // One more template: a row of the agent's own session, which the reader skips.
    boost::json::array own = agent.templates()[0].as_array();
    own[SPID] = ownSpid;
    own[TextData] = "SELECT * FROM fn_trace_gettable(N'C:\\Traces\\VexilObj_1MSSQLSERVER_trc.trc', default)";
    agent.writeScript(0, 1, 0, {own});
    const long long rows = static_cast<long long>(agent.templates().size());
    agent.writeScript(rows, 200, 0, {own});
    const boost::json::array templates = agent.templates();
    ASSERT_EQ(agent.configure({"--syslog", "127.0.0.1:" + std::to_string(collector.port()), "--exclude-user",
                               excludedUser}),
              0);
    const std::size_t expected = matchedRows(templates, rows);
    ASSERT_LT(expected, templates.size() - 1) << "the script must hold rows of the excluded user";

    auto process = agent.start();
    const auto lines = collector.waitForLines(expected, 30s);
    ASSERT_EQ(lines.size(), expected) << agent.agentLog() << collector.diagnostics();
    EXPECT_TRUE(waitFor([&] { return agent.eventLines().size() >= expected; }, 10s));

    std::size_t next = 0;
    const std::regex startTime(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})");
    for (const auto& line : lines) {
        const auto data = eventData(line);
        ASSERT_TRUE(data) << line;
        while (next < templates.size() && !matched(templates[next].as_array())) ++next;
        ASSERT_LT(next, templates.size());
        const boost::json::array& row = templates[next++].as_array();
        SCOPED_TRACE(line);
        EXPECT_EQ(field(*data, "EventID"), text(row[EventClass]));
        EXPECT_EQ(field(*data, "Username"), text(row[LoginName]));
        EXPECT_EQ(field(*data, "SPID"), text(row[SPID]));
        EXPECT_EQ(field(*data, "EventClass"), text(row[EventSubClass]));
        EXPECT_EQ(field(*data, "DatabaseName"), "MSSQLSERVER/" + text(row[DatabaseName]));
        std::string statement = text(row[TextData]);
        for (char& c : statement)
            if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        EXPECT_EQ(field(*data, "TextData"), statement);
        EXPECT_EQ(field(*data, "NTUserName"), text(row[NTUserName]));
        EXPECT_EQ(field(*data, "EventHostname"), text(row[HostName]));
        EXPECT_EQ(field(*data, "ApplicationName"), text(row[ApplicationName]));
        EXPECT_EQ(field(*data, "ObjectName"), text(row[ObjectName]));
        EXPECT_EQ(field(*data, "RoleName"), text(row[RoleName]));
        EXPECT_EQ(field(*data, "TargetUserName"), text(row[TargetUserName]));
        EXPECT_EQ(field(*data, "TargetLoginName"), text(row[TargetLoginName]));
        EXPECT_EQ(field(*data, "DatabaseUserName"), text(row[DBUserName]));
        EXPECT_EQ(field(*data, "SessionLoginName"), text(row[SessionLoginName]));
        const std::string transaction = text(row[TransactionID]);
        EXPECT_EQ(field(*data, "TransID"), transaction == "0" ? "" : transaction);
        EXPECT_EQ(field(*data, "SQLVersion"), "15.00.2000");
        EXPECT_TRUE(std::regex_match(field(*data, "StartTime"), startTime)) << field(*data, "StartTime");
        if (row[Error].to_number<int>() != 0) {
            const auto* error = data->if_contains("Error");
            ASSERT_TRUE(error && error->is_object());
            EXPECT_EQ(text(error->as_object().at("ID")), text(row[Error]));
        }
    }
    stopAgent(*process);
    // Nothing more came: the excluded user's rows and the agent's own never arrive.
    EXPECT_EQ(collector.lines().size(), expected);
}

namespace {

// The matched rows of a stream by the moment each was made, to find them among received lines. Above 1,000 rows a
// second two rows can share a millisecond: the arrivals of one moment are given to its rows in their order.
std::map<std::string, std::vector<long long>> rowsByTime(const ScriptedServerState& state, double rate,
                                                         long long rows, const boost::json::array& templates)
{
    std::map<std::string, std::vector<long long>> byTime;
    for (long long n = 1; n <= rows; ++n)
        if (matched(templates[static_cast<std::size_t>(n - 1) % templates.size()].as_array()))
            byTime[scriptedRowTime(state.start, rate, n)].push_back(n);
    return byTime;
}

// The driver calls made between the stop of one trace and the start of the next, the most of any two traces that
// follow each other.
long long callsBetweenStopAndStart(const std::string& callLog, const ScriptedServerState& server)
{
    std::vector<boost::json::object> calls;
    std::istringstream in(callLog);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) calls.push_back(boost::json::parse(line).as_object());
    const auto find = [&](const char* sql, int trace) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const auto* text = calls[i].if_contains("sql");
            const auto* params = calls[i].if_contains("params");
            if (text && *text == sql && params && params->as_array().size() == 1 &&
                params->as_array()[0].to_number<int>() == trace)
                return static_cast<long long>(i);
        }
        return -1LL;
    };
    long long most = 0;
    for (std::size_t i = 1; i < server.traces.size(); ++i) {
        const long long stop = find("EXEC sp_trace_setstatus ?,0", server.traces[i - 1].id);
        const long long start = find("EXEC sp_trace_setstatus ?,1", server.traces[i].id);
        if (stop < 0 || start < 0) return static_cast<long long>(calls.size());
        most = std::max(most, std::abs(start - stop) - 1);
    }
    return most;
}

}  // namespace

// The fault table, against a server: the demo instance keeps its rows and its traces across the agent's processes, as
// a server does, so that a row read twice or given up shows. Each interruption comes while the rows are being made.
// The rows come at a busy server's rate, 400 a second (a reset also at 2,000) for 20 seconds (longer as far as a
// sanitizer slows the agent, whose restart must fall inside the stream), and a read answers all a trace holds, as a
// server does. Every matched row that the running trace captured arrives; a stop or a reset stops its trace and reads
// it to its end before the trace goes, so only a killed agent's trace gives up rows (those after the last one its
// agent read); rows made while no trace ran (an agent between its stop and its next trace, a reset between stopping
// the old trace and starting the new one) never reach a trace. Lost rows are counted; the rows that arrive twice are
// counted and bounded by one send (64 KiB of lines) per interruption. The figures printed are those of the README's
// reliability section.
TEST(EndToEndFaults, EveryCapturedRowArrivesWhateverInterruptsTheStream)
{
    enum Kind { collectorRestarted, cacheUnwritable, agentStopped, agentKilled, agentReset, killedCollectorDown };
    struct Case {
        Kind kind;
        double rate;
        const char* name;
    };
    const std::vector<Case> cases = {
        {collectorRestarted, 400, "collector restarted by its process id"},
        {cacheUnwritable, 400, "cache folder unwritable, collector restarted"},
        {agentStopped, 400, "agent stopped and started again"},
        {agentKilled, 400, "agent killed and started again"},
        {agentReset, 400, "agent reset from its console"},
        {agentReset, 2000, "agent reset from its console, 2,000 rows a second"},
        {killedCollectorDown, 400, "agent killed while the collector is down, started again once it is up"},
    };
    for (const auto& [kind, rate, name] : cases) {
        SCOPED_TRACE(name);
        AgentProcess agent;
        agent.playServer();
        const std::uint16_t port = freeLoopbackPort();
        RsyslogPeer::Options options;
        options.udp = false;
        options.port = port;
        std::optional<RsyslogPeer> collector;
        if (kind != killedCollectorDown) collector.emplace(options);
        const long long rows = static_cast<long long>(20 * rate) * sanitizerSlowdown();
        // The stream begins with the first trace, so that the agent's start-up, however slow, takes none of it.
        agent.writeScript(rows, rate, 0, {}, rows);
        const boost::json::array templates = agent.templates();
        const std::string webPort = std::to_string(freeLoopbackPort());
        std::vector<std::string> args = {"--syslog", "127.0.0.1:" + std::to_string(port), "--exclude-user",
                                         excludedUser};
        if (kind == agentReset)
            args.insert(args.end(), {"--web", webPort, "--console-password", AgentProcess::consolePassword});
        ASSERT_EQ(agent.configure(args), 0);
        if (kind == cacheUnwritable) {
            // Not a folder at all: nothing can be written there, whoever the agent runs as.
            std::filesystem::remove_all(agent.driveC() + "/Cache");
            writeFile(agent.driveC() + "/Cache", "");
        }
        auto process = agent.start();
        if (collector) {
            ASSERT_GE(collector->waitForLines(5, 30s).size(), 5u) << agent.agentLog() << collector->diagnostics();
        } else {
            ASSERT_TRUE(waitFor([&] { return agent.eventLines().size() >= 5; }, 30s)) << agent.agentLog();
        }
        switch (kind) {
        case collectorRestarted:
        case cacheUnwritable:
            collector->restart(process->pid());
            break;
        case agentStopped:
        case agentKilled:
        case killedCollectorDown:
            process->signal(kind == agentStopped ? SIGTERM : SIGKILL);
            ASSERT_EQ(process->wait(60s), std::optional<int>(kind == agentStopped ? 0 : 128 + SIGKILL))
                << agent.agentLog();
            if (kind == killedCollectorDown) collector.emplace(options);
            process = agent.start();
            break;
        case agentReset:
            AgentProcess::restartFromConsole(webPort);
            break;
        }
        const auto state = [&] { return agent.serverState(); };
        ASSERT_FALSE(state().traces.empty());
        const auto byTime = rowsByTime(state(), rate, rows, templates);
        // A row arrives as its own event or, saved at a stop while its delivery was behind, reloaded from the cache.
        std::size_t fromCache = 0;
        const auto received = [&] {
            std::map<long long, std::size_t> seen;
            std::map<std::string, std::size_t> arrivals;
            // Only a row some trace captured can arrive: the arrivals of a moment go to its captured rows.
            const ScriptedServerState now = state();
            fromCache = 0;
            for (const auto& line : collector->lines())
                if (const auto data = eventData(line)) {
                    const RowOf of = rowOf(*data);
                    const auto row = byTime.find(of.startTime);
                    if (row == byTime.end()) continue;
                    std::vector<long long> rowsOfMoment;
                    for (long long n : row->second)
                        if (now.captured(n)) rowsOfMoment.push_back(n);
                    if (rowsOfMoment.empty()) rowsOfMoment = row->second;
                    const std::size_t k = arrivals[of.startTime]++;
                    ++seen[rowsOfMoment[std::min(k, rowsOfMoment.size() - 1)]];
                    if (of.reloaded) ++fromCache;
                }
            return seen;
        };
        // The rows made before the agent's first trace started were never the agent's to read.
        std::vector<long long> matchedRows;
        for (long long n = state().traces.front().from + 1; n <= rows; ++n)
            if (matched(templates[static_cast<std::size_t>(n - 1) % templates.size()].as_array()))
                matchedRows.push_back(n);
        ASSERT_LT(received().size(), matchedRows.size()) << "the interruption came too late";
        // Done when the stream has ended and the last trace's matched rows are all in.
        EXPECT_TRUE(waitFor(
            [&] {
                const ScriptedServerState now = state();
                if (nowSeconds() < now.start + static_cast<double>(rows) / rate) return false;
                const ScriptedTrace& last = now.traces.back();
                const auto seen = received();
                return last.from >= 0 && std::all_of(matchedRows.begin(), matchedRows.end(), [&](long long n) {
                           return n <= last.from || seen.count(n) != 0;
                       });
            },
            90s * sanitizerSlowdown()))
            << received().size() << " of " << matchedRows.size() << "\n"
            << agent.agentLog() << collector->diagnostics();
        process->signal(SIGTERM);
        ASSERT_EQ(process->wait(60s), std::optional<int>(0)) << agent.agentLog();
        EXPECT_TRUE(cacheFiles(agent).empty());

        const ScriptedServerState server = state();
        const auto seen = received();
        // The interruption replaced the trace while the rows were being made.
        ASSERT_GE(server.traces.size(), kind == collectorRestarted || kind == cacheUnwritable ? 1u : 2u);
        ASSERT_LT(server.traces.back().from, rows) << "the stream ended before the interruption was over";
        std::size_t lost = 0, notCaptured = 0, givenUp = 0, repeated = 0;
        for (long long n : matchedRows) {
            if (seen.count(n) != 0) continue;
            ++lost;
            if (!server.captured(n)) ++notCaptured;
        }
        // A trace gives up only the rows after the last one its agent read (a kill, or the moment between the final
        // read and the trace's stop): a tail of its rows, never one in the middle, and never of the running trace.
        for (const ScriptedTrace& trace : server.traces) {
            bool tail = false;
            for (long long n : matchedRows) {
                if (n <= trace.from || (trace.to >= 0 && n > trace.to)) continue;
                const bool missing = seen.count(n) == 0;
                if (missing) ++givenUp;
                EXPECT_TRUE(!tail || missing) << "row " << n << " of trace " << trace.id << " arrived after a lost one";
                tail = tail || missing;
                EXPECT_FALSE(missing && &trace == &server.traces.back()) << "row " << n << " was lost";
            }
        }
        for (const auto& [row, times] : seen) repeated += times - 1;
        // Rows of the stream (matched or not) made between one trace's stop and the next one's start.
        long long untraced = 0;
        for (std::size_t i = 1; i < server.traces.size(); ++i)
            untraced += std::max(0LL, server.traces[i].from -
                                          std::max(server.traces[i - 1].to, server.traces[i - 1].from));
        if (kind == collectorRestarted || kind == cacheUnwritable) {
            EXPECT_EQ(lost, 0u);
        }
        // Read to its end after it stopped: nothing of a stopped or reset agent's trace is given up. A sanitizer
        // build on a loaded machine may read slower than the stream comes: a stop then gives up what its read bound
        // left, never more than it names.
        if (kind == agentReset || (kind == agentStopped && !sanitizerBuild())) {
            EXPECT_EQ(givenUp, 0u) << agent.agentLog();
        } else if (kind == agentStopped) {
            const std::string log = agent.agentLog();
            std::smatch named;
            const bool gaveUp = std::regex_search(
                log, named, std::regex(R"(The stop gave up reading the traces after \d+ ms: (\d+) audit row\(s\))"));
            EXPECT_LE(givenUp, gaveUp ? std::stoull(named[1]) : 0ull) << log;
        }
        // A reset makes and defines its new trace while the old one runs, then stops the old one and starts the new
        // one back to back: the server is untraced for those two driver calls only (each a round trip to a real
        // server), at most 20 ms here however loaded the machine, and no row comes from both traces.
        if (kind == agentReset) {
            EXPECT_EQ(repeated, 0u);
            EXPECT_LE(untraced, static_cast<long long>(std::ceil(rate * 0.02)) * sanitizerSlowdown())
                << agent.agentLog();
            EXPECT_LE(callsBetweenStopAndStart(agent.odbcLog(), server), 1) << agent.odbcLog();
        }
        std::cout << name << ": " << matchedRows.size() << " rows, " << lost << " lost (" << notCaptured
                  << " made while no trace ran, " << givenUp << " given up with their trace), " << repeated
                  << " arrived twice, " << fromCache << " reloaded from the cache; untraced for " << untraced << " rows ("
                  << static_cast<long long>(1000.0 * static_cast<double>(untraced) / rate) << " ms)\n";
        std::size_t shortest = 65536;
        for (const auto& line : collector->lines()) shortest = std::min(shortest, line.size() + 1);
        EXPECT_LE(repeated, 65536 / shortest + 1);
    }
}

// A stop while the trace holds a backlog (the agent's clock stepped on, as after a long pause of the agent): a
// service manager waits a bounded time for a stop, so the stop reads the trace only so long, is answered within
// five seconds, and says how many rows it gave up; the figure is the trace's own count. A count that takes as long
// as the reading it stands for is bounded too, and the figure is then a lower bound.
TEST(EndToEndFaults, AStopWithABacklogIsAnsweredInTimeAndNamesTheRowsGivenUp)
{
    ASSERT_TRUE(std::filesystem::exists(AgentProcess::faketimeLibrary)) << "scripts/install-deps.sh installs faketime";
    for (const bool slowCount : {false, true}) {
        SCOPED_TRACE(slowCount ? "the count takes ten minutes" : "the count answers");
        AgentProcess agent;
        agent.playServer();
        const double rate = 20;
        const long long backlog = 20'000'000;
        // A read answers all the trace holds, as a server does.
        agent.writeScript(2 * backlog, rate, 0, {}, 2 * backlog);
        if (slowCount) delayStatement(agent, countStatement, 600);
        ASSERT_EQ(agent.configure({}), 0);
        const std::string clock = agent.work.file("clock");
        writeFile(clock, "+0\n");
        const auto environment = agent.environmentWithClock(clock);
        ChildProcess process({VEXIL_AGENT_PROGRAM, "-c"}, environment, agent.work.file("agent.log"));
        ASSERT_TRUE(waitFor([&] { return !agent.eventLines().empty(); }, 60s)) << agent.agentLog();
        writeFile(clock, "+" + std::to_string(static_cast<long long>(static_cast<double>(backlog) / rate)) + "\n");
        // The agent is into the backlog: far more rows arrived than the stream made before the step.
        const std::size_t before = agent.eventLines().size();
        ASSERT_TRUE(waitFor([&] { return agent.eventLines().size() > before + 1000; }, 60s)) << agent.agentLog();

        const auto asked = std::chrono::steady_clock::now();
        process.signal(SIGTERM);
        const auto code = process.wait(60s);
        const auto took = std::chrono::steady_clock::now() - asked;
        ASSERT_TRUE(code) << "the agent did not stop";
        EXPECT_EQ(*code, 0) << agent.agentLog().substr(0, 20000);
        EXPECT_LE(took, 5s * sanitizerSlowdown());
        std::cout << "stopped " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                  << " ms after SIGTERM\n";

        const std::string log = agent.agentLog();
        std::smatch given;
        ASSERT_TRUE(std::regex_search(log, given,
                                      std::regex(R"(The stop gave up reading the traces after \d+ ms: (?:(at least )?(\d+)|(an unknown number of)) audit row\(s\)[^\n]* they held were not read)")))
            << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
        // A count that did not say gives a lower bound, or no figure.
        EXPECT_EQ(given[1].matched || given[3].matched, slowCount) << given[0];
        const long long givenUp = given[2].matched ? std::stoll(given[2]) : 0;
        const ScriptedServerState server = agent.serverState();
        ASSERT_FALSE(server.traces.empty());
        const ScriptedTrace& trace = server.traces.back();
        if (!slowCount) EXPECT_GT(givenUp, 0);
        EXPECT_LT(givenUp, trace.to - trace.from);
        // The trace went with the stop; the rows it held are the ones named, not left for the next run to find.
        EXPECT_TRUE(trace.closed);
    }
}

// A stop a moment after a collector came back from ten seconds down, while the agent catches up at 2,000 rows a
// second: the stop reads for its whole bound (2.5 s) as the queue drains, and names exactly the rows it gave up.
// Every row the trace captured arrived, waits in the cache file, or is among those named.
TEST(EndToEndFaults, AStopWhileTheAgentCatchesUpReadsForItsBoundAndNamesEveryRowGivenUp)
{
    AgentProcess agent;
    agent.playServer();
    RsyslogPeer::Options options;
    options.udp = false;
    RsyslogPeer collector(options);
    const double rate = 2000.0 / sanitizerSlowdown();
    const long long rows = static_cast<long long>(rate * 60);
    agent.writeScript(rows, rate, 0, {}, rows);
    // Every row is the objective's.
    ASSERT_EQ(agent.configure({"--syslog", "127.0.0.1:" + std::to_string(collector.port())}), 0);
    auto process = agent.start();
    ASSERT_GE(collector.waitForLines(5, 60s).size(), 5u) << agent.agentLog() << collector.diagnostics();
    ::kill(collector.pid(), SIGSTOP);
    const auto down = std::chrono::steady_clock::now();
    const bool full = waitFor([&] { return agent.agentLog().find("Queue: full, refused") != std::string::npos; }, 30s);
    if (full) std::this_thread::sleep_until(down + 10s);
    ::kill(collector.pid(), SIGCONT);
    ASSERT_TRUE(full) << agent.agentLog();
    // The agent is catching up: the collector takes events again.
    const std::size_t before = collector.lines().size();
    ASSERT_TRUE(waitFor([&] { return collector.lines().size() > before + 100; }, 30s)) << agent.agentLog();
    const auto asked = std::chrono::steady_clock::now();
    process->signal(SIGTERM);
    ASSERT_EQ(process->wait(std::chrono::seconds(5 * sanitizerSlowdown())), std::optional<int>(0))
        << agent.agentLog().substr(0, 100000);
    const auto took = std::chrono::steady_clock::now() - asked;
    std::cout << "stopped " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after SIGTERM\n";

    const std::string log = agent.agentLog();
    EXPECT_EQ(log.find("The queues refused events before the traces were removed"), std::string::npos)
        << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    std::smatch given;
    long long named = 0;
    if (std::regex_search(log, given,
                          std::regex(R"(The stop gave up reading the traces after (\d+) ms: (\d+) audit row\(s\) they held were not read)"))) {
        // Its whole bound, not the moment a wake event left set would give it.
        EXPECT_GE(std::stoll(given[1]), 2000) << given[0];
        named = std::stoll(given[2]);
    }

    // Every captured row arrived, was saved in the cache file, or is among those the stop named.
    const ScriptedServerState server = agent.serverState();
    std::vector<std::string> times;
    for (const auto& line : collector.lines())
        if (const auto data = eventData(line)) times.push_back(rowOf(*data).startTime);
    for (const auto& name : cacheFiles(agent)) {
        std::istringstream content(readFile(agent.driveC() + "/Cache/" + name));
        for (std::string line; std::getline(content, line);)
            if (const auto record = Vexil::CacheFile::decodeRecord(line))
                times.push_back(rowOf(boost::json::object{{"Message", record->text}}).startTime);
    }
    const auto kept = rowsArrived(times, server, rate, rows);
    long long captured = 0, lost = 0;
    for (long long n = 1; n <= rows; ++n) {
        if (!server.captured(n)) continue;
        ++captured;
        if (kept.count(n) == 0) ++lost;
    }
    std::cout << captured << " rows captured, " << kept.size() << " arrived or saved, " << lost << " lost, " << named
              << " named as given up\n";
    EXPECT_EQ(lost, named);
}

TEST_F(EndToEndTest, CollectorDownAtTheStartGetsEveryEventOnceItIsUp)
{
    agent.playServer();
    const std::uint16_t port = freeLoopbackPort();
    const long long rows = 40;
    agent.writeScript(rows, 100);
    const std::size_t expected = matchedRows(agent.templates(), rows);
    ASSERT_EQ(agent.configure({"--syslog", "127.0.0.1:" + std::to_string(port), "--exclude-user", excludedUser}), 0);
    auto process = agent.start();
    // Every row has been read and written to the file while the collector is down.
    ASSERT_TRUE(waitFor([&] { return agent.eventLines().size() >= expected; }, 30s)) << agent.agentLog();
    RsyslogPeer::Options options;
    options.port = port;
    options.udp = false;
    RsyslogPeer collector(options);
    const auto lines = collector.waitForLines(expected, 60s);
    EXPECT_EQ(distinctRows(lines).size(), expected) << agent.agentLog();
    stopAgent(*process);
    EXPECT_EQ(collector.lines().size(), expected);
}

// The backlog saved at a stop is reloaded at the next start; the cache file stays until it is delivered, so an
// agent killed before the collector is back loses none of it.
TEST_F(EndToEndTest, BacklogReloadedAndKilledBeforeTheCollectorIsBackIsKept)
{
    agent.playServer();
    const std::uint16_t port = freeLoopbackPort();
    const long long rows = 40;
    agent.writeScript(rows, 100);
    const std::size_t expected = matchedRows(agent.templates(), rows);
    ASSERT_EQ(agent.configure({"--syslog", "127.0.0.1:" + std::to_string(port), "--exclude-user", excludedUser}), 0);
    {
        auto first = agent.start();
        ASSERT_TRUE(waitFor([&] { return agent.eventLines().size() >= expected; }, 30s)) << agent.agentLog();
        first->signal(SIGTERM);
        ASSERT_EQ(first->wait(60s), std::optional<int>(0)) << agent.agentLog();
    }
    ASSERT_EQ(cacheFiles(agent).size(), 1u) << agent.agentLog();
    const std::string saved = readFile(agent.driveC() + "/Cache/" + cacheFiles(agent)[0]);
    {
        // The log is appended to: the second start has loaded the cache once its "Service started" follows the
        // first stop's save.
        auto second = agent.start();
        ASSERT_TRUE(waitFor(
            [&] {
                const std::string log = agent.agentLog();
                const auto saved = log.find("Queue: Saving Cache");
                return saved != std::string::npos && log.find("Service started", saved) != std::string::npos;
            },
            30s))
            << agent.agentLog();
        second->signal(SIGKILL);
        ASSERT_TRUE(second->wait(10s));
    }
    ASSERT_EQ(cacheFiles(agent).size(), 1u) << agent.agentLog();
    // Nothing of it was delivered, so nothing was marked as delivered either.
    EXPECT_EQ(readFile(agent.driveC() + "/Cache/" + cacheFiles(agent)[0]), saved);

    RsyslogPeer::Options options;
    options.port = port;
    options.udp = false;
    RsyslogPeer collector(options);
    auto third = agent.start();
    // The backlog arrives as the cache file holds it; the later processes' traces hold no earlier row, so every
    // event arrives once.
    const auto distinctEvents = [&] {
        std::set<std::string> events;
        for (const auto& line : collector.lines())
            if (const auto data = eventData(line)) events.insert(boost::json::serialize(*data));
        return events.size();
    };
    EXPECT_TRUE(waitFor([&] { return distinctEvents() >= expected; }, 60s))
        << distinctEvents() << " of " << expected << "\n"
        << agent.agentLog();
    stopAgent(*third);
    EXPECT_EQ(collector.lines().size(), expected);
}

// What a killed agent left in the shared trace folder: its objective's trace on the server, running (killed as it
// read) or defined and never started (killed while it set the trace up), with its file unread. The next start
// closes that trace, saying which it was, before it creates its own, deletes the file and names the rows it held
// (the trace's own count); another clustered instance's files in the same folder stay.
TEST(EndToEndFaults, AKilledRunsTraceIsClosedAndItsRowsCountedWhileOtherInstancesFilesStay)
{
    const std::string startTrace = "EXEC sp_trace_setstatus ?,1";
    for (const bool started : {true, false}) {
        SCOPED_TRACE(started ? "killed as it read" : "killed before its trace started");
        AgentProcess agent;
        agent.playServer();
        const double rate = 100;
        const long long rows = static_cast<long long>(rate * 600);
        agent.writeScript(rows, rate, 0, {}, rows);
        // The start waits, so that the kill comes first.
        if (!started) delayStatement(agent, startTrace, 600);
        ASSERT_EQ(agent.configure({}), 0);
        const std::string traces = agent.driveC() + "/Traces/";
        const std::vector<std::string> others = {"VexilObj_1INST2_trc.trc", "VexilObj_1INST2_trc_1.trc"};
        for (const std::string& name : others) writeFile(traces + name, "x");
        {
            auto first = agent.start();
            if (started)
                ASSERT_TRUE(waitFor([&] { return agent.eventLines().size() >= 5; }, 60s)) << agent.agentLog();
            else
                ASSERT_TRUE(waitFor([&] { return !agent.serverState().traces.empty(); }, 60s)) << agent.agentLog();
            first->signal(SIGKILL);
            ASSERT_EQ(first->wait(60s), std::optional<int>(128 + SIGKILL));
        }
        ASSERT_EQ(agent.serverState().traces.size(), 1u);
        ASSERT_EQ(agent.serverState().traces[0].from >= 0, started);

        const std::size_t firstLog = agent.agentLog().size();
        agent.writeScript(rows, rate, 0, {}, rows);
        auto second = agent.start();
        const std::regex given(R"(\[warning\] MSSQLSERVER:Objective 1: deleted 1 trace file\(s\) that an earlier run left; they held (\d+) audit row\(s\), and those that run had not read are lost)");
        std::smatch found;
        std::string log;
        ASSERT_TRUE(waitFor(
            [&] {
                log = agent.agentLog().substr(firstLog);
                return std::regex_search(log, found, given);
            },
            30s))
            << agent.agentLog();
        const std::string state = started ? "was left running by an earlier run: stopping and closing it"
                                          : "was left by an earlier run, not running: closing it";
        EXPECT_NE(log.find("[warning] MSSQLSERVER:Trace 2 of objective 1 " + state), std::string::npos) << log;
        ASSERT_TRUE(waitFor([&] { return agent.serverState().traces.size() == 2; }, 30s)) << agent.odbcLog();
        // The old trace, closed before the new one was created, held the rows named.
        const ScriptedTrace old = agent.serverState().traces[0];
        EXPECT_TRUE(old.closed);
        EXPECT_EQ(std::stoll(found[1]), started ? old.to - old.from : 0);
        // The driver logs a statement once it has answered it, after the server holds the trace.
        ASSERT_TRUE(waitFor([&] { return occurrences(agent.odbcLog(), "sp_trace_create") == 2; }, 30s))
            << agent.odbcLog();
        const std::string odbc = agent.odbcLog();
        EXPECT_LT(odbc.find("EXEC sp_trace_setstatus ?,2"), odbc.rfind("sp_trace_create")) << odbc;
        for (const std::string& name : others) EXPECT_TRUE(std::filesystem::exists(traces + name)) << name;
        second->signal(SIGTERM);
        ASSERT_EQ(second->wait(60s), std::optional<int>(0)) << agent.agentLog();
        for (const std::string& name : others) EXPECT_TRUE(std::filesystem::exists(traces + name)) << name;
    }
}

TEST_F(EndToEndTest, WebConsoleStartsOnAGeneratedCertificateThatTheNextStartKeeps)
{
    const std::uint16_t port = freeLoopbackPort();
    agent.writeScript(0, 1);
    ASSERT_EQ(agent.configure({"--web", std::to_string(port)}), 0);
    const auto fetch = [&] {
        return runProcess({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code} %{certs}", "--max-time", "10",
                           "https://127.0.0.1:" + std::to_string(port) + "/"});
    };
    // The console may answer before the trace is set up: each stop comes once the run's trace runs, so that its close
    // can be asked for.
    const auto traceStarted = [&](std::size_t starts) {
        return waitFor([&] { return occurrences(agent.odbcLog(), "EXEC sp_trace_setstatus ?,1") > starts; },
                       std::chrono::seconds(30 * sanitizerSlowdown()));
    };
    std::string firstCertificate;
    {
        auto process = agent.start();
        ProcessResult r;
        const bool answered = waitFor([&] { return (r = fetch()).exitCode == 0; }, 30s);
        // The free port was only free when it was chosen: another test may have bound it since.
        if (!answered && agent.agentLog().find("bind: Address already in use") != std::string::npos)
            GTEST_SKIP() << "the console's port was taken by another program";
        ASSERT_TRUE(answered) << agent.agentLog();
        // The console's site answers (while no password is set, with the page that sets one).
        EXPECT_NE(r.out.substr(0, 3), "000") << r.out;
        const ProcessResult peer = runProcess({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                               "-showcerts"},
                                              "", 20s);
        EXPECT_NE(peer.out.find("CN = Vexil Agent"), std::string::npos) << peer.out;
        firstCertificate = peer.out.substr(peer.out.find("-----BEGIN CERTIFICATE-----"), 200);
        ASSERT_TRUE(traceStarted(0)) << agent.odbcLog() << agent.agentLog();
        stopAgent(*process);
    }
    EXPECT_NE(agent.agentLog().find("Generated new self signed host certificate with ID: '"), std::string::npos);
    const std::size_t generated = agent.agentLog().find("Generated new self signed");
    {
        const std::size_t starts = occurrences(agent.odbcLog(), "EXEC sp_trace_setstatus ?,1");
        const std::size_t closes = occurrences(agent.odbcLog(), "EXEC sp_trace_setstatus ?,2");
        auto process = agent.start();
        ASSERT_TRUE(waitFor([&] { return fetch().exitCode == 0; }, 30s)) << agent.agentLog();
        const ProcessResult peer = runProcess({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                               "-showcerts"},
                                              "", 20s);
        EXPECT_EQ(peer.out.substr(peer.out.find("-----BEGIN CERTIFICATE-----"), 200), firstCertificate);
        ASSERT_TRUE(traceStarted(starts)) << agent.odbcLog() << agent.agentLog();
        stopAgent(*process);
        EXPECT_GT(occurrences(agent.odbcLog(), "EXEC sp_trace_setstatus ?,2"), closes) << agent.odbcLog();
    }
    EXPECT_EQ(agent.agentLog().find("Generated new self signed", generated + 1), std::string::npos);
}

namespace {

// The first "Raw Grab" count above 0 in the agent log: the rows read by the first turn that read any.
long long firstTurnRows(const std::string& log)
{
    static const std::regex counted(R"(Messages count \(Raw Grab\) (\d+))");
    for (std::sregex_iterator it(log.begin(), log.end(), counted), end; it != end; ++it)
        if (const long long rows = std::stoll((*it)[1]); rows > 0) return rows;
    return 0;
}

// The records of the agent's queue cache files.
std::size_t cachedRecords(const AgentProcess& agent)
{
    std::size_t records = 0;
    for (const auto& name : cacheFiles(agent)) {
        std::istringstream content(readFile(agent.driveC() + "/Cache/" + name));
        std::string line;
        while (std::getline(content, line))
            if (Vexil::CacheFile::decodeRecord(line)) ++records;
    }
    return records;
}

}  // namespace

// A busy server's rows all wait at once. A full queue no longer ends the turn for a five-second wait: the reader
// waits only until the delivery has made room and reads on, so the first turn reads them all.
TEST_F(EndToEndTest, RowsOfABusyServerAreReadInOneTurnAsTheQueuesMakeRoom)
{
    RsyslogPeer::Options options;
    options.udp = false;
    RsyslogPeer collector(options);
    const long long rows = 3000;
    // Made before the agent's first read, a millisecond apart (rows are told apart by their start time).
    agent.writeScript(rows, 1000, nowSeconds() - rows / 1000.0 - 1, {}, rows);
    const std::size_t expected = matchedRows(agent.templates(), rows);
    ASSERT_EQ(agent.configure({"--syslog", "127.0.0.1:" + std::to_string(collector.port()), "--exclude-user",
                               excludedUser}),
              0);
    auto process = agent.start();
    const auto lines = collector.waitForLines(expected, 120s);
    EXPECT_EQ(distinctRows(lines).size(), expected) << agent.agentLog() << collector.diagnostics();
    EXPECT_TRUE(waitFor([&] { return firstTurnRows(agent.agentLog()) != 0; }, 30s));
    EXPECT_EQ(firstTurnRows(agent.agentLog()), rows) << agent.agentLog();
    stopAgent(*process);
}

// The queue's bound is the memory of Network "CacheSizeM" (1 MiB by default), counted in the bytes its events
// hold: a collector that is down leaves well over a thousand events queued and saved, not 128 of an assumed 8 KiB.
TEST_F(EndToEndTest, QueueForACollectorThatIsDownHoldsTheMemoryOfItsSetting)
{
    const std::uint16_t port = freeLoopbackPort();
    const long long rows = 5000;
    // Made before the agent's first read, a millisecond apart (rows are told apart by their start time).
    agent.writeScript(rows, 1000, nowSeconds() - rows / 1000.0 - 1, {}, rows);
    ASSERT_EQ(agent.configure({"--syslog", "127.0.0.1:" + std::to_string(port), "--file", "off"}), 0);
    auto process = agent.start();
    ASSERT_TRUE(waitFor([&] { return agent.agentLog().find("Queue: full, refused") != std::string::npos; }, 60s))
        << agent.agentLog();
    process->signal(SIGTERM);
    ASSERT_EQ(process->wait(60s), std::optional<int>(0)) << agent.agentLog();
    const std::size_t saved = cachedRecords(agent);
    EXPECT_GT(saved, 1000u) << agent.agentLog();
    EXPECT_LT(saved, static_cast<std::size_t>(rows));
}

namespace {

// The rows of the records in the agent's queue cache files, keyed as distinctRows keys a received event.
std::set<std::string> cachedRows(const AgentProcess& agent)
{
    std::set<std::string> rows;
    for (const auto& name : cacheFiles(agent)) {
        std::istringstream content(readFile(agent.driveC() + "/Cache/" + name));
        std::string line;
        while (std::getline(content, line))
            if (const auto record = Vexil::CacheFile::decodeRecord(line))
                rows.insert(rowKey(boost::json::object{{"Message", record->text}}));
    }
    return rows;
}

// The refusal reports of a memory-bounded queue: its bound, and the bytes and events it held.
struct RefusalReport {
    std::size_t bound, bytes, events;
};

std::vector<RefusalReport> refusalReports(const std::string& log)
{
    static const std::regex report(R"(Queue: full, refused \d+ event\(s\) for: .* \(capacity (\d+) bytes, (\d+) held by (\d+) events)");
    std::vector<RefusalReport> reports;
    for (std::sregex_iterator it(log.begin(), log.end(), report), end; it != end; ++it)
        reports.push_back({std::stoul((*it)[1]), std::stoul((*it)[2]), std::stoul((*it)[3])});
    return reports;
}

// A server slow to take the trace's events (one statement for each event and column, thousands of them): a stop
// during the set-up is answered within the service manager's patience, gives the set-up up without calling it a
// failure, and leaves no trace on the server.
TEST(EndToEndFaults, AStopDuringASlowTraceSetUpIsAnsweredAtOnceAndLeavesNoTrace)
{
    AgentProcess agent;
    agent.playServer();
    agent.writeScript(1000, 10);
    delayStatement(agent, "DECLARE @on bit;SET @on=1;EXEC sp_trace_setevent ?,?,?,@on;", 0.02);
    ASSERT_EQ(agent.configure({}), 0);
    auto process = agent.start();
    ASSERT_TRUE(waitFor([&] { return agent.agentLog().find("StartVexilTraceID") != std::string::npos; }, 60s))
        << agent.agentLog();
    // Some of the events are set: the stop comes in the middle of the set-up.
    ASSERT_TRUE(waitFor([&] { return occurrences(agent.odbcLog(), "sp_trace_setevent") >= 10; }, 30s));
    const auto asked = std::chrono::steady_clock::now();
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(120s), std::optional<int>(0)) << agent.agentLog();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    std::printf("[ figures  ] stop during the trace set-up answered in %.2f s\n", seconds);
    EXPECT_LT(seconds, 5.0 * sanitizerSlowdown()) << agent.agentLog();
    const std::string log = agent.agentLog();
    EXPECT_NE(log.find("Trace set-up given up: the agent is stopping"), std::string::npos) << log;
    EXPECT_EQ(log.find("Trace Initialization complete"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to connect"), std::string::npos) << log;
    const ScriptedServerState server = agent.serverState();
    ASSERT_EQ(server.traces.size(), 1u);
    EXPECT_TRUE(server.traces[0].closed);
    EXPECT_EQ(server.traces[0].from, -1) << "never started";
}

}  // namespace

// A collector down: the queue fills to its memory bound (Network "CacheSizeM", 1 MiB), the stop saves it, and every
// saved event arrives after the restart, whether the collector is up at the restart or comes up later. The queue's
// refusals are reported with what it held when it refused, the last of them before the save.
TEST(EndToEndFaults, FullQueueSavedAtAStopArrivesWholeAfterTheRestart)
{
    for (const bool upAtRestart : {true, false}) {
        SCOPED_TRACE(upAtRestart ? "collector up at the restart" : "collector up after the restart");
        AgentProcess agent;
        const std::uint16_t port = freeLoopbackPort();
        const long long rows = 5000;
        // Made before the agent's first read, a millisecond apart (rows are told apart by their start time).
        agent.writeScript(rows, 1000, nowSeconds() - rows / 1000.0 - 1, {}, rows);
        ASSERT_EQ(agent.configure({"--syslog", "127.0.0.1:" + std::to_string(port), "--file", "off"}), 0);
        {
            auto first = agent.start();
            ASSERT_TRUE(waitFor([&] { return !refusalReports(agent.agentLog()).empty(); }, 60s)) << agent.agentLog();
            first->signal(SIGTERM);
            ASSERT_EQ(first->wait(60s), std::optional<int>(0)) << agent.agentLog();
        }
        const std::string firstLog = agent.agentLog();
        const std::set<std::string> saved = cachedRows(agent);
        ASSERT_GT(saved.size(), 1000u) << firstLog;
        ASSERT_LT(saved.size(), static_cast<std::size_t>(rows));
        std::cout << "1 MiB held " << saved.size() << " demo events\n";
        const auto reports = refusalReports(firstLog);
        EXPECT_FALSE(reports.empty());
        // The refusals came before the stop saved the queue, and its log says so in that order.
        const auto save = firstLog.find("Queue: Saving Cache");
        ASSERT_NE(save, std::string::npos) << firstLog;
        EXPECT_EQ(firstLog.find("Queue: full, refused", save), std::string::npos) << firstLog.substr(save);
        for (const auto& report : reports) {
            EXPECT_GE(report.bytes, report.bound) << firstLog;
            EXPECT_GE(report.events, saved.size()) << firstLog;
        }

        // No new rows: what arrives is what was saved.
        agent.writeScript(0, 1);
        RsyslogPeer::Options options;
        options.udp = false;
        options.port = port;
        std::optional<RsyslogPeer> collector;
        if (upAtRestart) collector.emplace(options);
        auto second = agent.start();
        if (!upAtRestart) {
            ASSERT_TRUE(waitFor(
                [&] {
                    const std::string log = agent.agentLog();
                    return log.find("Service started", firstLog.size()) != std::string::npos;
                },
                30s))
                << agent.agentLog();
            collector.emplace(options);
        }
        EXPECT_TRUE(waitFor([&] { return distinctRows(collector->lines()).size() >= saved.size(); }, 90s))
            << distinctRows(collector->lines()).size() << " of " << saved.size() << "\n"
            << agent.agentLog().substr(firstLog.size());
        second->signal(SIGTERM);
        ASSERT_EQ(second->wait(60s), std::optional<int>(0)) << agent.agentLog();
        const std::string secondLog = agent.agentLog().substr(firstLog.size());
        EXPECT_EQ(secondLog.find("dropped"), std::string::npos) << secondLog;
        EXPECT_EQ(distinctRows(collector->lines()), saved);
        EXPECT_TRUE(cacheFiles(agent).empty());
    }
}

namespace {

// The lines of the file destination's files so far.
std::size_t eventFileLines(const AgentProcess& agent)
{
    std::size_t lines = 0;
    for (const auto& entry : std::filesystem::directory_iterator(agent.work.path()))
        if (entry.path().filename().string().rfind("events_", 0) == 0) {
            const std::string content = readFile(entry.path().string());
            lines += static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
        }
    return lines;
}

}  // namespace

// The memory bound covers all that a queued event holds. With the collector down its queue fills to the bound of
// Network "CacheSizeM", while a JSON file destination writes every event at once: the process is no bigger at its
// peak than without the file (a rendered text kept in the events it waits with would double it).
TEST(EndToEndFaults, FileDestinationBesideACollectorThatIsDownKeepsTheProcessWithinTheBound)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator pads every block and keeps freed ones aside: the size says nothing";
#endif
    constexpr long megabytes = 24;
    std::map<bool, long> peakKiB;
    for (const bool withFile : {false, true}) {
        SCOPED_TRACE(withFile ? "with a JSON file" : "without a file");
        AgentProcess agent;
        const long long rows = 45000;
        agent.writeScript(rows, 1000, nowSeconds() - rows / 1000.0 - 1, {}, rows);
        std::vector<std::string> args = {"--syslog", "127.0.0.1:" + std::to_string(freeLoopbackPort())};
        if (!withFile) args.insert(args.end(), {"--file", "off"});
        ASSERT_EQ(agent.configure(args), 0);
        const ProcessResult set = agent.registryTool({"add", AgentProcess::productKey() + "\\Network", "/v",
                                                      "CacheSizeM", "/t", "REG_DWORD", "/d",
                                                      std::to_string(megabytes), "/f"});
        ASSERT_EQ(set.exitCode, 0) << set.out;
        auto process = agent.start();
        ASSERT_TRUE(waitFor([&] { return !refusalReports(agent.agentLog()).empty(); }, 120s)) << agent.agentLog();
        const RefusalReport full = refusalReports(agent.agentLog()).front();
        EXPECT_EQ(full.bound, static_cast<std::size_t>(megabytes) << 20);
        if (withFile) {
            // Every event the collector waits for has been rendered and written for the file.
            EXPECT_TRUE(waitFor([&] { return eventFileLines(agent) >= full.events; }, 120s))
                << eventFileLines(agent) << " of " << full.events;
        }
        peakKiB[withFile] = static_cast<long>(processStatusBytes(process->pid(), "VmHWM").value_or(0) / 1024);
        process->signal(SIGTERM);
        ASSERT_EQ(process->wait(60s), std::optional<int>(0)) << agent.agentLog();
        std::cout << (withFile ? "with" : "without") << " a JSON file: " << full.events << " events queued for the "
                  << "collector, the process's peak " << peakKiB[withFile] / 1024 << " MiB\n";
    }
    ASSERT_GT(peakKiB[false], megabytes * 1024);
    EXPECT_LT(peakKiB[true] - peakKiB[false], megabytes * 1024 / 4);
}

// A collector that acknowledges slowly: its process is held while the agent is interrupted. What the agent wrote
// and the collector's kernel acknowledged must not come again. A stop waits up to 5 seconds for the acknowledgement
// of what was written: a collector that goes on within it gets no repeat. One held longer gets up to one window
// again: the stop saves what was not acknowledged, yet closes the connection normally, so its kernel still delivers
// what it had sent (plain TCP cannot tell which of it the collector will read, and a reset would lose what it had
// taken). A kill repeats at most that one window too. The backlog comes from a cache file, so that no row is read
// twice from the server.
TEST(EndToEndFaults, SlowCollectorGetsNoRepeatAfterAStopAndOneSendAtMostAfterAKill)
{
    enum Kind { stopped, stoppedPastTheWait, killed };
    const std::vector<std::pair<Kind, const char*>> cases = {
        {stopped, "stopped with a slow collector"},
        {stoppedPastTheWait, "stopped with a collector held past the stop's wait"},
        {killed, "killed with a slow collector"},
    };
    for (const auto& [kind, name] : cases) {
        SCOPED_TRACE(name);
        const bool kill = kind == killed;
        AgentProcess agent;
        const std::uint16_t port = freeLoopbackPort();
        const long long rows = 800;
        agent.writeScript(rows, 1000, nowSeconds() - 2, {}, rows);
        const std::size_t expected = matchedRows(agent.templates(), rows);
        ASSERT_EQ(agent.configure({"--syslog", "127.0.0.1:" + std::to_string(port), "--exclude-user", excludedUser}),
                  0);
        {
            // The collector is down: every row is read into the queue and saved at the stop.
            auto first = agent.start();
            ASSERT_TRUE(waitFor([&] { return agent.eventLines().size() >= expected; }, 60s)) << agent.agentLog();
            first->signal(SIGTERM);
            ASSERT_EQ(first->wait(60s), std::optional<int>(0)) << agent.agentLog();
        }
        ASSERT_EQ(cachedRecords(agent), expected) << agent.agentLog();
        agent.writeScript(0, 1);

        RsyslogPeer::Options options;
        options.udp = false;
        options.port = port;
        RsyslogPeer collector(options);
        // Held from the start, so that its kernel takes only what its first small receive window holds.
        ::kill(collector.pid(), SIGSTOP);
        auto second = agent.start();
        ASSERT_TRUE(waitFor([&] { return unacknowledgedBytesTo(port) > 0; }, 30s)) << agent.agentLog();
        if (kill) {
            second->signal(SIGKILL);
            ASSERT_EQ(second->wait(30s), std::optional<int>(128 + SIGKILL));
            ::kill(collector.pid(), SIGCONT);
        } else {
            second->signal(SIGTERM);
            ASSERT_TRUE(waitFor(
                [&] {
                    const std::string log = agent.agentLog();
                    return log.find("Service stop request received", log.rfind("Service started")) != std::string::npos;
                },
                30s));
            // Held a moment longer: a stop that did not wait would be over by then. Or held until the stop, done
            // waiting, has saved the queue and ended.
            auto code = second->wait(kind == stopped ? 1s : 60s);
            ::kill(collector.pid(), SIGCONT);
            if (!code) code = second->wait(60s);
            ASSERT_EQ(code, std::optional<int>(0)) << agent.agentLog();
        }
        // Events not yet delivered (or not known to be) are still in the cache file.
        ASSERT_FALSE(cacheFiles(agent).empty()) << "the interruption came too late";

        // The cache file goes once the third run has delivered it.
        auto third = agent.start();
        EXPECT_TRUE(waitFor(
            [&] { return cacheFiles(agent).empty() && distinctRows(collector.lines()).size() >= expected; }, 90s))
            << distinctRows(collector.lines()).size() << " of " << expected << "\n" << agent.agentLog();
        third->signal(SIGTERM);
        ASSERT_EQ(third->wait(60s), std::optional<int>(0)) << agent.agentLog();

        const auto lines = collector.lines();
        const std::size_t distinct = distinctRows(lines).size();
        EXPECT_EQ(distinct, expected);
        std::size_t shortest = 65536;
        for (const auto& line : lines) shortest = std::min(shortest, line.size() + 1);
        const std::size_t repeats = lines.size() - distinct;
        std::cout << name << ": " << expected << " rows, " << repeats << " arrived twice (one window holds "
                  << 65536 / shortest + 1 << ")\n";
        if (kind == stopped) {
            EXPECT_EQ(repeats, 0u);
        } else {
            EXPECT_LE(repeats, 65536 / shortest + 1);
        }
    }
}

// Under a burst the file destination writes what its queue holds in one write and looks for a replaced or removed
// file once per write, not per record: the agent runs under strace, which counts its calls on the events file.
TEST_F(EndToEndTest, FileDestinationChecksForAReplacedFileOncePerWriteNotPerRecord)
{
    if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "no strace";
    const long long rows = 2000;
    // Made before the agent's first read, a millisecond apart (rows are told apart by their start time).
    agent.writeScript(rows, 1000, nowSeconds() - rows / 1000.0 - 1, {}, rows);
    const std::size_t expected = matchedRows(agent.templates(), rows);
    ASSERT_EQ(agent.configure({"--exclude-user", excludedUser}), 0);
    auto process = agent.start();
    // Attached at once: the first read comes after the first turn's wait.
    const std::string trace = agent.work.file("strace.txt");
    ChildProcess strace({"/usr/bin/strace", "-f", "-qq", "-y", "-e", "trace=write,fstat,newfstatat,lstat,stat,statx",
                         "-o", trace, "-p", std::to_string(process->pid())},
                        {}, agent.work.file("strace.out"));
    ASSERT_TRUE(waitFor([&] { return agent.eventLines().size() >= expected; }, 120s)) << agent.agentLog();
    // Detached before the agent ends: a traced program's leak check cannot run at its exit.
    strace.signal(SIGINT);
    ASSERT_TRUE(strace.wait(30s)) << readFile(agent.work.file("strace.out"));
    process->signal(SIGTERM);
    ASSERT_EQ(process->wait(60s), std::optional<int>(0)) << agent.agentLog();
    EXPECT_EQ(agent.eventLines().size(), expected);

    std::size_t writes = 0, looks = 0;
    const std::string file = agent.work.file("events");
    std::istringstream calls(readFile(trace));
    std::string line;
    static const std::regex call(R"(^\d+\s+(\w+)\()");
    while (std::getline(calls, line)) {
        std::smatch name;
        if (line.find(file) == std::string::npos || !std::regex_search(line, name, call)) continue;
        if (name[1] == "write") ++writes;
        else ++looks;
    }
    ASSERT_GT(writes, 0u) << readFile(trace).substr(0, 4000);
    // One look is an fstat of the open file and an lstat of its path.
    EXPECT_LE(looks, 2 * writes + 4) << writes << " writes, " << looks << " status calls";
    std::cout << expected << " rows in " << writes << " writes, " << looks << " status calls on the file\n";
}
