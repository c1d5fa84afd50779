// A reset while the collector holds its acknowledgement, as a busy or stalled collector does: the agent against the
// demo instance played as a server, rsyslog over TCP, and a restart from the console while rsyslog is stopped. The
// destination the reset leaves unchanged keeps its connection and what it sent on it, so every row the traces
// captured arrives once; a destination the reset changes is taken over by it.

#include "tests/AgentProcess.h"

#include "common/platform/ServiceControl.h"
#include "testing/support/RsyslogPeer.h"
#include "testing/support/SanitizerReports.h"
#include "web/agent/tests/integration/CurlClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace Vexil::test;
using namespace std::chrono_literals;

namespace {

// The demo stream with one row whose fetch fails every time (a cell the driver cannot convert).
void failRow(AgentProcess& agent, long long bad)
{
    boost::json::value script = boost::json::parse(readFile(agent.work.file("script.json")));
    for (auto& rule : script.at("statements").as_array())
        if (auto* stream = rule.as_object().if_contains("stream"))
            stream->as_object()["failing_rows"] = boost::json::array{bad};
    writeFile(agent.work.file("script.json"), boost::json::serialize(script));
}

// The server's faults or delays (see testing/odbc/ScriptedOdbc.h) from now on.
void setScriptMember(AgentProcess& agent, const char* member, const boost::json::array& value)
{
    boost::json::value script = boost::json::parse(readFile(agent.work.file("script.json")));
    script.as_object()[member] = value;
    writeFile(agent.work.file("script.json"), boost::json::serialize(script));
}

// The agent against the demo instance played as a server, whose stream of rows (1 to rows) is made at rate a second
// from the first trace on, and rsyslogd taking the events over TCP.
struct StreamRun {
    // How many of the rows a trace captured did not arrive, given those that arrived and how many times each.
    using Missing = std::function<std::size_t(const ScriptedServerState&, const std::map<long long, std::size_t>&)>;
    struct Delivery {
        std::size_t captured = 0, missing = 0, repeated = 0;
    };

    StreamRun(double rate, long long rows) : rate(rate), rows(rows)
    {
        agent.playServer();
        agent.writeScript(rows, rate, 0, {}, rows);
    }

    // The collector as the destination and, with console, the console on a port of its own.
    int configure(bool console)
    {
        std::vector<std::string> args{"--syslog", "127.0.0.1:" + std::to_string(collector.port())};
        if (console) {
            webPort = std::to_string(freeLoopbackPort());
            args.insert(args.end(), {"--web", webPort, "--console-password", AgentProcess::consolePassword});
        }
        return agent.configure(args);
    }

    // Starts the agent in the foreground: true once the first events have arrived within the time.
    bool start(std::size_t events = 5, std::chrono::seconds within = 60s)
    {
        process = agent.start();
        return collector.waitForLines(events, within).size() >= events;
    }

    // Asks the agent to stop as the service manager does: its exit code if it ended within the 5 s it is given.
    std::optional<int> stop(std::chrono::milliseconds* took = nullptr)
    {
        const auto asked = std::chrono::steady_clock::now();
        process->signal(SIGTERM);
        const auto code = process->wait(std::chrono::seconds(5 * sanitizerSlowdown()));
        if (took)
            *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        return code;
    }

    ScriptedServerState state() const { return agent.serverState(); }

    // How many traces have started capturing.
    std::size_t startedTraces() const
    {
        std::size_t count = 0;
        for (const auto& trace : state().traces) count += trace.from >= 0 ? 1 : 0;
        return count;
    }

    // How many times the agent's core has started.
    std::size_t starts() const { return occurrences(agent.agentLog(), "Service started"); }

    // Waits up to within for the core to start again after the given number of starts, and a new trace to run.
    bool restartedWithANewTrace(std::size_t startsBefore, std::chrono::seconds within) const
    {
        return waitFor(
            [&] {
                const ScriptedServerState now = state();
                return starts() > startsBefore && now.traces.size() >= 2 && now.traces.back().from >= 0;
            },
            within);
    }

    // The start of the agent's log and what rsyslogd said, for a failure's message.
    std::string diagnostics() const { return agent.agentLog().substr(0, 100000) + collector.diagnostics(); }

    // The rows of the stream that arrived, and how many times each.
    std::map<long long, std::size_t> arrived(const ScriptedServerState& server) const
    {
        std::vector<std::string> times;
        for (const auto& line : collector.lines())
            if (const auto data = eventData(line))
                if (const auto* time = data->if_contains("StartTime"); time && time->is_string())
                    times.emplace_back(time->as_string());
        return rowsArrived(times, server, rate, rows);
    }

    std::size_t capturedMissing(const ScriptedServerState& server, const std::map<long long, std::size_t>& seen) const
    {
        std::size_t count = 0;
        for (long long n = 1; n <= rows; ++n)
            if (server.captured(n) && seen.count(n) == 0) ++count;
        return count;
    }

    // Waits up to within for the stream's end and for every row a trace captured to arrive.
    bool everyCapturedRowArrives(std::chrono::seconds within, const Missing& missing = {}) const
    {
        return waitFor(
            [&] {
                const ScriptedServerState now = state();
                return nowSeconds() >= now.start + static_cast<double>(rows) / rate &&
                       delivery(now, missing).missing == 0;
            },
            within);
    }

    // The rows from first to last a trace captured that have not arrived at the collector, those from lost.first to
    // lost.second aside; and how many arrived more often than captured. Rows are told apart by their start time, which
    // rows share above 1,000 a second.
    std::pair<std::size_t, std::size_t> tally(const ScriptedServerState& server, long long first, long long last,
                                                  std::pair<long long, long long> lost = {0, -1}) const
    {
        std::map<std::string, std::pair<std::size_t, std::size_t>> expected;  // time -> (wanted, captured)
        for (long long n = first; n <= last; ++n) {
            if (!server.captured(n)) continue;
            auto& [wanted, captured] = expected[scriptedRowTime(server.start, rate, n)];
            ++captured;
            if (n < lost.first || n > lost.second) ++wanted;
        }
        // Rows just outside the range that share a millisecond with one inside may arrive too.
        const auto margin = static_cast<long long>(rate / 1000) + 1;
        for (long long n = first - margin; n <= last + margin; ++n)
            if ((n < first || n > last) && server.captured(n))
                if (const auto shared = expected.find(scriptedRowTime(server.start, rate, n)); shared != expected.end())
                    ++shared->second.second;
        std::map<std::string, std::size_t> seen;
        for (const auto& line : collector.lines())
            if (const auto data = eventData(line))
                if (const auto* time = data->if_contains("StartTime"); time && time->is_string())
                    ++seen[std::string(time->as_string())];
        std::size_t missing = 0, repeated = 0;
        for (const auto& [time, counts] : expected) {
            const auto found = seen.find(time);
            const std::size_t got = found == seen.end() ? 0 : found->second;
            missing += got < counts.first ? counts.first - got : 0;
            repeated += got > counts.second ? got - counts.second : 0;
        }
        return {missing, repeated};
    }

    // How many rows the traces captured, how many of them did not arrive, and how many times one arrived again.
    Delivery delivery(const ScriptedServerState& server, const Missing& missing = {}) const
    {
        const auto seen = arrived(server);
        Delivery counts;
        for (long long n = 1; n <= rows; ++n) counts.captured += server.captured(n) ? 1 : 0;
        for (const auto& [row, times] : seen) counts.repeated += times - 1;
        counts.missing = missing ? missing(server, seen) : capturedMissing(server, seen);
        return counts;
    }

    AgentProcess agent;
    RsyslogPeer collector{[] {
        RsyslogPeer::Options options;
        options.udp = false;
        return options;
    }()};
    const double rate;
    const long long rows;
    std::string webPort;
    std::unique_ptr<ChildProcess> process;
};

}  // namespace

TEST(ResetDeliveryEndToEnd, ACollectorHeldAcrossAResetGetsEveryCapturedRowOnce)
{
    enum Kind { unchanged, fileChanged };
    const std::vector<std::pair<Kind, const char*>> cases = {
        {unchanged, "restart with the configuration unchanged"},
        {fileChanged, "restart that changes the file destination's format"},
    };
    for (const auto& [kind, name] : cases) {
        SCOPED_TRACE(name);
        // A busy server's rate, long enough to outlast the hold and the reset on a loaded machine; the stream begins
        // with the first trace.
        const double rate = 400;
        StreamRun run(rate, static_cast<long long>(30 * rate) * sanitizerSlowdown());
        AgentProcess& agent = run.agent;
        ASSERT_EQ(run.configure(true), 0);
        // Room for everything read while the collector is held, so that the reader never waits for it.
        const ProcessResult room = agent.registryTool({"add", AgentProcess::productKey() + "\\Network", "/v",
                                                       "CacheSizeM", "/t", "REG_DWORD", "/d", "16", "/f"});
        ASSERT_EQ(room.exitCode, 0) << room.out;
        ASSERT_TRUE(run.start()) << run.diagnostics();

        // Held until its kernel takes no more: what the agent sends from then on waits for the acknowledgement.
        ::kill(run.collector.pid(), SIGSTOP);
        ASSERT_TRUE(waitFor([&] { return unacknowledgedBytesTo(run.collector.port()) > 0; }, 30s)) << agent.agentLog();
        if (kind == fileChanged) {
            const ProcessResult edit = agent.registryTool({"add", AgentProcess::productKey() + "\\Network", "/v",
                                                           "FileOutput1Format", "/t", "REG_DWORD", "/d", "3", "/f"});
            ASSERT_EQ(edit.exitCode, 0) << edit.out;
        }
        const std::size_t starts = run.starts();
        AgentProcess::restartFromConsole(run.webPort);
        // Held until the reset is over and the new trace runs.
        const bool resetDone = run.restartedWithANewTrace(starts, 60s);
        ::kill(run.collector.pid(), SIGCONT);
        ASSERT_TRUE(resetDone) << agent.agentLog();

        // Every row a trace captured and the objective takes arrives once the stream has ended. Row n is made from
        // template (n - 1) modulo their number: a template none of whose rows arrives is one the objective does not
        // take.
        const std::size_t templates = agent.templates().size();
        const StreamRun::Missing missing = [&](const ScriptedServerState& server,
                                               const std::map<long long, std::size_t>& seen) {
            std::set<std::size_t> taken;
            for (const auto& [row, times] : seen) taken.insert(static_cast<std::size_t>(row - 1) % templates);
            std::size_t count = 0;
            for (long long n = 1; n <= run.rows; ++n)
                if (server.captured(n) && taken.count(static_cast<std::size_t>(n - 1) % templates) != 0 &&
                    seen.count(n) == 0)
                    ++count;
            return count;
        };
        EXPECT_TRUE(run.everyCapturedRowArrives(120s, missing))
            << run.delivery(run.state(), missing).missing << " captured rows missing\n" << run.diagnostics();
        // A stop after the reset is still answered within the service manager's patience.
        ASSERT_EQ(run.stop(), std::optional<int>(0)) << run.diagnostics();

        const ScriptedServerState server = run.state();
        ASSERT_LT(server.traces.back().from, run.rows) << "the stream ended before the reset";
        const auto delivered = run.delivery(server, missing);
        EXPECT_GT(run.arrived(server).size(), delivered.captured / 2);
        std::cout << name << ": " << delivered.captured << " rows captured, " << delivered.missing << " lost, "
                  << delivered.repeated << " arrived twice\n";
        EXPECT_EQ(delivered.missing, 0u);
        EXPECT_EQ(delivered.repeated, 0u);

        // The file destination written in the new format from the reset on.
        const auto lines = agent.eventLines();
        ASSERT_FALSE(lines.empty());
        const bool cef = lines.back().find("CEF:0|") != std::string::npos;
        EXPECT_EQ(cef, kind == fileChanged) << lines.back();
        EXPECT_TRUE(eventData(lines.front())) << lines.front();
    }
}

// A collector down for a minute while the rows come at 2,000 a second, and a reset from the console in the middle of
// it: the queue is full, so the rows wait on the server. The old trace, stopped at the reset, is read in the turns
// after the reset as the queue makes room, its rows before its successor's, and removed once read to its end: every
// row a trace captured arrives once the collector is back, none twice.
TEST(ResetDeliveryEndToEnd, AResetDuringAMinuteLongCollectorOutageLosesAndRepeatsNoRow)
{
    // A sanitizer's agent cannot read 2,000 rows a second: the rate is lowered as far as it slows the agent.
    const double rate = 2000.0 / sanitizerSlowdown();
    const auto outage = 60s;
    StreamRun run(rate, static_cast<long long>(rate * 80));
    ASSERT_EQ(run.configure(true), 0);
    ASSERT_TRUE(run.start()) << run.diagnostics();
    const AgentProcess& agent = run.agent;

    ::kill(run.collector.pid(), SIGSTOP);
    const auto down = std::chrono::steady_clock::now();
    // The queue fills: from then on the rows wait on the server.
    const bool full = waitFor([&] { return agent.agentLog().find("Queue: full, refused") != std::string::npos; }, 30s);
    if (full) std::this_thread::sleep_until(down + outage / 2);
    const std::size_t starts = run.starts();
    if (full) AgentProcess::restartFromConsole(run.webPort);
    const bool resetDone = full && run.restartedWithANewTrace(starts, 30s);
    if (resetDone) std::this_thread::sleep_until(down + outage);
    ::kill(run.collector.pid(), SIGCONT);
    ASSERT_TRUE(full) << agent.agentLog();
    ASSERT_TRUE(resetDone) << agent.agentLog();

    EXPECT_TRUE(run.everyCapturedRowArrives(180s))
        << run.delivery(run.state()).missing << " captured rows missing\n" << run.diagnostics();
    ASSERT_EQ(run.stop(), std::optional<int>(0)) << run.diagnostics();

    const ScriptedServerState server = run.state();
    ASSERT_GE(server.traces.size(), 2u);
    ASSERT_LT(server.traces.back().from, run.rows) << "the stream ended before the reset";
    const auto delivered = run.delivery(server);
    std::cout << "reset in a " << outage.count() << " s outage at " << rate << " rows a second: " << delivered.captured
              << " rows captured, " << delivered.missing << " lost, " << delivered.repeated << " arrived twice\n";
    EXPECT_EQ(delivered.missing, 0u);
    EXPECT_EQ(delivered.repeated, 0u);
}

// The old trace's fetch fails on one of its rows every time (a cell the driver cannot convert), at 2,000 rows a
// second: the first trace stops at the row and is replaced by the reset its failing read asks for. The successor's
// rows arrive while the old trace fails; a reset from the console waits until the old trace is given up after its
// tries (the unread rows named in the log), and then makes new traces. Every other captured row arrives, none twice.
TEST(ResetDeliveryEndToEnd, AnOldTraceThatCannotBeReadHoldsNeitherItsSuccessorNorALaterReset)
{
    const double rate = 2000.0 / sanitizerSlowdown();
    // Long enough for the old trace's give-up (5 tries over 60 s) and the new traces after it.
    StreamRun run(rate, static_cast<long long>(rate * 150));
    const AgentProcess& agent = run.agent;
    const long long bad = static_cast<long long>(rate * 3);
    failRow(run.agent, bad);
    ASSERT_EQ(run.configure(true), 0);
    run.process = run.agent.start();
    const auto state = [&] { return run.state(); };
    // The first trace's read stops at the row, and the reset it asks for replaces it.
    ASSERT_TRUE(waitFor([&] { return run.startedTraces() >= 2; }, 60s)) << agent.agentLog();
    EXPECT_NE(agent.agentLog().find("error fetching logs"), std::string::npos);
    const ScriptedTrace successor = state().traces[1];

    const auto tally = [&](long long first, long long last, std::pair<long long, long long> lost) {
        return run.tally(state(), first, last, lost);
    };
    const long long firstSecond = successor.from + static_cast<long long>(rate);
    EXPECT_TRUE(waitFor([&] { return nowSeconds() > state().start + firstSecond / rate &&
                                     tally(successor.from + 1, firstSecond, {0, -1}).first == 0; },
                        std::chrono::seconds(30 * sanitizerSlowdown())))
        << "the successor's first second of rows did not arrive while the old trace failed\n" << agent.agentLog();
    EXPECT_EQ(agent.agentLog().find("could not be read to its end"), std::string::npos);

    AgentProcess::restartFromConsole(run.webPort);
    ASSERT_TRUE(waitFor([&] { return run.startedTraces() >= 3; }, std::chrono::seconds(120 * sanitizerSlowdown())))
        << agent.agentLog();
    const ScriptedServerState server = state();
    ASSERT_LT(server.traces[2].from, run.rows) << "the stream ended before the new traces";
    const ScriptedTrace old = server.traces[0];
    const std::string log = agent.agentLog();
    EXPECT_NE(log.find(": " + std::to_string(old.to - bad + 1) + " audit row(s) it held are lost"), std::string::npos)
        << "rows " << bad << " to " << old.to << "\n" << log;
    const auto given = log.find("could not be read to its end after");
    ASSERT_NE(given, std::string::npos) << log;
    std::cout << log.substr(given, log.find('\n', given) - given) << "\n";

    const long long third = server.traces[2].from;
    EXPECT_TRUE(waitFor([&] { return tally(1, third, {bad, old.to}).first == 0; }, 60s))
        << tally(1, third, {bad, old.to}).first << " captured rows missing\n" << run.diagnostics();
    ASSERT_EQ(run.stop(), std::optional<int>(0)) << run.diagnostics();
    const auto [missing, repeated] = tally(1, third, {bad, old.to});
    std::cout << "old trace unreadable from row " << bad << ": rows " << bad << " to " << old.to << " given up, "
              << missing << " other rows lost, " << repeated << " arrived twice\n";
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(repeated, 0u);
}

// A trace with a row it can never fetch, at 2,000 rows a second, and no reset asked for: the failing read replaces the
// trace, whose successor's rows arrive while the old one is tried again. A stop before the old trace is given up
// names the rows it held from the bad one on in one warning; every other captured row arrived before it.
TEST(ResetDeliveryEndToEnd, ATraceStuckOnARowIsReplacedAndAStopNamesTheRowsItHeld)
{
    const double rate = 2000.0 / sanitizerSlowdown();
    StreamRun run(rate, static_cast<long long>(rate * 120));
    const AgentProcess& agent = run.agent;
    const long long bad = static_cast<long long>(rate * 3);
    failRow(run.agent, bad);
    ASSERT_EQ(run.configure(false), 0);
    run.process = run.agent.start();
    const auto state = [&] { return run.state(); };
    ASSERT_TRUE(waitFor([&] { return run.startedTraces() >= 2; }, std::chrono::seconds(30 * sanitizerSlowdown())))
        << agent.agentLog().substr(0, 100000);
    const ScriptedTrace successor = state().traces[1];
    const auto begun = std::chrono::steady_clock::now();
    // Two seconds of the successor's rows, and every row before them but the old trace's from the bad one on.
    const long long last = successor.from + static_cast<long long>(2 * rate);
    const auto lost = std::make_pair(bad, state().traces[0].to);
    EXPECT_TRUE(waitFor([&] { return nowSeconds() > state().start + last / rate &&
                                     run.tally(state(), 1, last, lost).first == 0; },
                        std::chrono::seconds(30 * sanitizerSlowdown())))
        << run.tally(state(), 1, last, lost).first << " captured rows missing\n"
        << agent.agentLog().substr(0, 100000);
    std::cout << "rows " << successor.from + 1 << " to " << last << " of the successor arrived "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count()
              << " ms after it started\n";
    EXPECT_EQ(agent.agentLog().find("could not be read to its end"), std::string::npos) << "given up already";

    ASSERT_EQ(run.stop(), std::optional<int>(0)) << run.diagnostics();
    const ScriptedTrace old = state().traces[0];
    ASSERT_GE(old.to, bad);
    const std::string log = agent.agentLog();
    const std::string named = "The traces could not be read to their end before they were removed: " +
                              std::to_string(old.to - bad + 1) + " audit row(s) they held were not read and are lost";
    // On a loaded machine the stop can run out of its time while the successor catches up: then its one warning
    // counts the rows of every trace, the stuck one's among them.
    const std::string timedOut = "The stop gave up reading the traces after ";
    const std::size_t late = log.find(timedOut);
    if (late == std::string::npos) {
        EXPECT_EQ(occurrences(log, named), 1u) << "rows " << bad << " to " << old.to << "\n" << log.substr(0, 100000);
    } else {
        const std::size_t count = log.find(" ms: ", late) + 5;
        if (std::isdigit(static_cast<unsigned char>(log[count]))) {
            EXPECT_GE(std::stoll(log.substr(count)), old.to - bad + 1) << log.substr(late, 300);
        }
    }
    EXPECT_EQ(occurrences(log, "are lost"), 1u) << log.substr(0, 100000);
    const auto [missing, repeated] = run.tally(state(), 1, last, {bad, old.to});
    std::cout << "trace stuck at row " << bad << ": rows " << bad << " to " << old.to << " named lost at the stop, "
              << missing << " other rows lost, " << repeated << " arrived twice\n";
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(repeated, 0u);
}

// A network cut of 20 s at 2,000 rows a second, the server back afterwards with the trace still running: the trace's
// connection broken (every statement on it fails) and new connections refused meanwhile, or its statements failing on
// a connection that survives. The trace goes on through the cut and is read on once the server answers: every
// captured row arrives once, the console never shows the objective connected while its reads fail, and a stop after
// the cut is answered within the service manager's patience.
TEST(ResetDeliveryEndToEnd, ANetworkCutOfTwentySecondsLosesAndRepeatsNoRow)
{
    struct Cut {
        const char* name;
        std::function<boost::json::array(double at, double until)> faults;
    };
    const Cut cuts[] = {
        {"connection broken",
         [](double at, double until) {
             return boost::json::array{boost::json::object{{"kind", "break"}, {"at", at}},
                                       boost::json::object{{"kind", "refuse"}, {"at", at}, {"until", until}}};
         }},
        {"connection surviving",
         [](double at, double until) {
             return boost::json::array{boost::json::object{{"kind", "fail"}, {"at", at}, {"until", until}}};
         }},
    };
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.name);
        const double rate = 2000.0 / sanitizerSlowdown();
        const double length = 20;
        StreamRun run(rate, static_cast<long long>(rate * 60));
        AgentProcess& agent = run.agent;
        const RsyslogPeer& collector = run.collector;
        ASSERT_EQ(run.configure(true), 0);
        ASSERT_TRUE(run.start()) << run.diagnostics();
        const auto state = [&] { return run.state(); };

        // How long after it was made a row arrives: of one made just before the cut, and of the first one after it.
        const auto arrivalLag = [&](double made) {
            const double start = state().start;
            const std::string time = "\"" + scriptedRowTime(start, rate, static_cast<long long>((made - start) * rate) + 1);
            waitFor([&] { return nowSeconds() >= made; }, 60s);
            const auto arrived = [&] {
                const auto lines = collector.lines();
                return std::any_of(lines.rbegin(), lines.rend(),
                                   [&](const std::string& line) { return line.find(time) != std::string::npos; });
            };
            return waitFor(arrived, std::chrono::seconds(60 * sanitizerSlowdown())) ? nowSeconds() - made : -1.0;
        };
        const double before = arrivalLag(nowSeconds() + 0.5);
        const double at = nowSeconds() + 2, until = at + length;
        setScriptMember(agent, "faults", cut.faults(at, until));
        // The objective list while the reads fail, from a few turns into the cut on.
        // Each reset restarts the console: a page it does not answer is not looked at.
        Curl console(run.webPort, Curl::anyCertificate);
        console.mayFail = true;
        std::size_t pages = 0, connected = 0;
        while (nowSeconds() < until - 1) {
            std::this_thread::sleep_for(1s);
            if (nowSeconds() < at + 6) continue;
            Answer page = console.request("/objective");
            if (page.body.find("data-msg=") == std::string::npos && console.login().status == 302)
                page = console.request("/objective");
            if (page.status != 200 || page.body.find("data-msg=") == std::string::npos || nowSeconds() >= until)
                continue;
            ++pages;
            if (page.body.find("data-msg=\"CONNECTED\"") != std::string::npos) ++connected;
        }
        const double after = arrivalLag(until);
        EXPECT_GE(after, 0) << agent.agentLog().substr(0, 100000);

        const auto tally = [&] { return run.tally(state(), 1, run.rows); };
        EXPECT_TRUE(waitFor([&] { return nowSeconds() >= state().start + static_cast<double>(run.rows) / rate &&
                                         tally().first == 0; },
                            std::chrono::seconds(120 * sanitizerSlowdown())))
            << tally().first << " captured rows missing\n" << run.diagnostics();
        std::chrono::milliseconds stopTook{};
        ASSERT_EQ(run.stop(&stopTook), std::optional<int>(0)) << run.diagnostics();

        const ScriptedServerState server = state();
        // From the first trace's start on, every row is captured by a trace but those made while a hand-over stops
        // the old trace and starts the new one (a round trip).
        std::size_t captured = 0, uncaptured = 0;
        for (long long n = 1; n <= run.rows; ++n) {
            captured += server.captured(n) ? 1 : 0;
            uncaptured += n > server.traces.at(0).from && !server.captured(n) ? 1 : 0;
        }
        const auto [missing, repeated] = tally();
        const std::string log = agent.agentLog();
        std::cout << "network cut of " << length << " s, " << cut.name << ", at " << rate << " rows a second: "
                  << captured << " rows captured (" << uncaptured << " by no trace), " << missing << " lost, " << repeated
                  << " arrived twice; the first row after the cut arrived " << after << " s after it was made (one before the cut "
                  << before << " s); " << pages
                  << " objective pages during the cut, " << connected << " of them CONNECTED; stop answered in " << stopTook.count()
                  << " ms\n";
        EXPECT_LE(uncaptured, static_cast<std::size_t>(rate / 5));
        EXPECT_EQ(missing, 0u);
        EXPECT_EQ(repeated, 0u);
        EXPECT_EQ(connected, 0u);
        EXPECT_EQ(log.find(" was left "), std::string::npos) << log.substr(0, 100000);
        EXPECT_EQ(log.find("are lost"), std::string::npos) << log.substr(0, 100000);
    }
}

namespace {

// Adds one fault of the scripted server to the agent's script, from now for the given seconds.
void addFault(AgentProcess& agent, boost::json::object fault, double seconds)
{
    boost::json::value script = boost::json::parse(readFile(agent.work.file("script.json")));
    fault["at"] = nowSeconds();
    fault["until"] = nowSeconds() + seconds;
    auto& faults = script.as_object()["faults"];
    if (!faults.is_array()) faults = boost::json::array{};
    faults.as_array().push_back(std::move(fault));
    writeFile(agent.work.file("script.json"), boost::json::serialize(script));
}

}  // namespace

// The server stops answering the trace's read for a minute (its connection open, no reply) at 2,000 rows a second.
// Once a read has run out of its time the console's status page names the silence; SIGTERM then, at least 20 s into
// it, is answered within five seconds with exit code 0, naming where the rows it could not read begin; every row
// before them arrived.
TEST(ResetDeliveryEndToEnd, AStopDuringAMinuteOfServerSilenceIsAnsweredInTimeAndNamesTheLoss)
{
    const double rate = 2000.0 / sanitizerSlowdown();
    StreamRun run(rate, static_cast<long long>(rate * 120));
    AgentProcess& agent = run.agent;
    ASSERT_EQ(run.configure(true), 0);
    ASSERT_TRUE(run.start(1000)) << run.diagnostics();

    addFault(agent, {{"kind", "stall"}, {"like", "SELECT TextData,*"}}, 60);
    const auto silent = std::chrono::steady_clock::now();
    Curl curl(run.webPort, Curl::anyCertificate);
    ASSERT_EQ(curl.login().status, 302);
    // A read under way when the silence began is answered; the next one, at the next turn, runs out of its 15 s.
    // On a loaded machine the turn and the status page take a few seconds more: the stop follows, within the silence.
    std::string page;
    EXPECT_TRUE(waitFor([&] {
        page = curl.request("/status").body;
        return page.find("The server has not answered for ") != std::string::npos;
    }, 35s)) << page;
    std::cout << "the status named the silence "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - silent).count()
              << " ms into it\n";
    ASSERT_TRUE(waitFor([&] { return std::chrono::steady_clock::now() - silent >= 20s; }, 30s));

    const auto asked = std::chrono::steady_clock::now();
    run.process->signal(SIGTERM);
    const auto code = run.process->wait(60s);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_EQ(code, std::optional<int>(0)) << agent.agentLog().substr(0, 100000);
    EXPECT_LE(took, 5s * sanitizerSlowdown());
    const std::string log = agent.agentLog();
    std::smatch named;
    ASSERT_TRUE(std::regex_search(log, named, std::regex(R"(captured after the last one read \(event sequence (\d+)\) were not read and are lost)")))
        << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
    const long long last = std::stoll(named[1]);
    const ScriptedServerState server = agent.serverState();
    // The trace stays on the silent server (the next start closes it): it captured on after the stop.
    EXPECT_FALSE(server.traces.at(0).closed);
    const long long made = static_cast<long long>((nowSeconds() - server.start) * rate);
    const auto [missing, repeated] = run.tally(server, 1, last);
    std::cout << "stop " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after SIGTERM in the silence: rows from " << last + 1 << " on named lost (" << made - last
              << " made by now), " << missing << " rows before them lost, " << repeated << " arrived twice\n";
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(repeated, 0u);
    EXPECT_EQ(occurrences(log, "are lost"), 1u) << log.substr(0, 100000);
}

// The memory cap breached (Config "MemCheckLimit" 10 MiB, checked every "MemCheckTimeout" two minutes) at 2,000 rows a
// second, by an agent in the foreground and one run as a service, side by side: each reads its trace within a stop's
// time before removing it and names what it could not read, then pauses. The service is started again; in the
// foreground the agent ends with exit code 1, saying why. Every row the traces captured arrived or was named.
TEST(ResetDeliveryEndToEnd, AMemoryCapRestartReadsTheTraceAndNamesEveryRowItGivesUp)
{
    const double rate = 2000.0 / sanitizerSlowdown();
    const long long rows = static_cast<long long>(rate * 200);
    StreamRun foreground(rate, rows), service(rate, rows);
    for (StreamRun* run : {&foreground, &service}) {
        ASSERT_EQ(run->configure(false), 0);
        for (const auto& [name, value] : {std::pair<std::string, std::string>{"MemCheckLimit", "10"}, {"MemCheckTimeout", "2"}}) {
            const ProcessResult set = run->agent.registryTool(
                {"add", AgentProcess::productKey() + "\\Config", "/v", name, "/t", "REG_DWORD", "/d", value, "/f"});
            ASSERT_EQ(set.exitCode, 0) << set.out;
        }
    }
    // The service as the control manager starts it (with its name), its log kept; the restart helper starts the next
    // process through the control manager, which needs the agent's environment in this process.
    for (const auto& [name, value] : service.agent.environment()) setenv(name.c_str(), value.c_str(), 1);
    ASSERT_EQ(service.agent.run({"-i"}).exitCode, 0);
    auto environment = service.agent.environment();
    environment["VEXIL_SERVICE_NAME"] = "VexilMSSQL";
    service.process = std::make_unique<ChildProcess>(std::vector<std::string>{VEXIL_AGENT_PROGRAM}, environment,
                                                     service.agent.work.file("agent.log"));
    foreground.process = foreground.agent.start();

    for (StreamRun* run : {&foreground, &service}) {
        SCOPED_TRACE(run == &service ? "service" : "foreground");
        const auto code = run->process->wait(std::chrono::seconds(150 * sanitizerSlowdown()));
        ASSERT_TRUE(code) << run->agent.agentLog().substr(0, 100000);
        const std::string log = run->agent.agentLog();
        EXPECT_NE(log.find("Agent has breached the assigned memory cap of 10"), std::string::npos);
        if (run == &foreground) {
            EXPECT_EQ(*code, 1);
            EXPECT_NE(log.find("The agent ends: it breached its memory cap, and in the foreground (-c) it is not "
                               "started again"),
                      std::string::npos)
                << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
        }
        const ScriptedServerState server = run->agent.serverState();
        const ScriptedTrace trace = server.traces.at(0);
        EXPECT_TRUE(trace.closed);
        // Named: a stop that ran out of its time counts the rows it gave up.
        long long named = 0;
        std::smatch given;
        if (std::regex_search(log, given, std::regex(R"((\d+) audit row\(s\)[^\n]* are lost)"))) named = std::stoll(given[1]);
        const auto [missing, repeated] = run->tally(server, 1, trace.to);
        std::cout << (run == &service ? "service" : "foreground") << ": memory cap restart at row " << trace.to << ", "
                  << missing << " captured rows lost, " << named << " named, " << repeated << " arrived twice\n";
        EXPECT_LE(static_cast<long long>(missing), named) << log.substr(0, 100000);
        EXPECT_EQ(repeated, 0u);
    }
    // The service runs again: its next process makes a new trace. The server is untraced from the removal of the
    // first until then (the pause, the restart's wait and the start).
    const auto restarted = [&] {
        const auto traces = service.agent.serverState().traces;
        return traces.size() >= 2 && traces[1].from >= 0;
    };
    EXPECT_TRUE(waitFor(restarted, 60s));
    if (restarted()) {
        const auto traces = service.agent.serverState().traces;
        std::cout << "service: untraced between the restart's two traces for " << traces[1].from - traces[0].to
                  << " rows\n";
    }
    std::uint32_t state = 0;
    if (Vexil::ServiceControlManager::queryState("VexilMSSQL", state) == Vexil::ERROR_SUCCESS &&
        state != Vexil::SERVICE_STOPPED) {
        EXPECT_EQ(Vexil::ServiceControlManager::stopService("VexilMSSQL"), Vexil::ERROR_SUCCESS);
    }
}

// Every trace read refused for 20 s (the agent's permission taken away), at 2,000 rows a second: the failing trace is
// replaced once, and its successor, failing as well, asks for nothing more while the old trace is tried. The console
// answers throughout and its status page names the failure; once the permission is back the old trace is read to
// its end and its successor read on: every captured row arrives, none twice.
TEST(ResetDeliveryEndToEnd, ReadsRefusedFor20SecondsResetTheAgentOnceAndLoseNoRow)
{
    const double rate = 2000.0 / sanitizerSlowdown();
    StreamRun run(rate, static_cast<long long>(rate * 45));
    AgentProcess& agent = run.agent;
    const std::string& webPort = run.webPort;
    ASSERT_EQ(run.configure(true), 0);
    ASSERT_TRUE(run.start()) << run.diagnostics();
    ASSERT_TRUE(waitFor([&] {
        return runProcess({"curl", "-sk", "-o", "/dev/null", "--max-time", "10",
                           "https://127.0.0.1:" + webPort + "/auth/login"})
                   .exitCode == 0;
    }, 60s));
    Curl console(webPort, Curl::anyCertificate);
    ASSERT_EQ(console.login().status, 302);

    const std::size_t startsBefore = run.starts();
    const auto resets = [&] { return run.starts() - startsBefore; };
    const double from = nowSeconds(), until = from + 20;
    setScriptMember(agent, "faults", {boost::json::object{{"kind", "deny_read"}, {"at", from}, {"until", until}}});
    // Once a second while the reads are refused: the console answers, and once the reset has replaced the failing
    // trace (and the console with the agent's core), its status page names the failure.
    std::size_t polls = 0, answered = 0;
    bool named = false;
    while (nowSeconds() < until) {
        const auto asked = std::chrono::steady_clock::now();
        const ProcessResult page = runProcess({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                                               "10", "https://127.0.0.1:" + webPort + "/auth/login"});
        ++polls;
        answered += page.exitCode == 0 && page.out == "200" ? 1 : 0;
        if (!named && resets() != 0) {
            Answer status = console.request("/status");
            if (status.body.find("Agent Status") == std::string::npos && console.login().status == 302)
                status = console.request("/status");
            named = status.body.find("You do not have permission to run") != std::string::npos;
        }
        std::this_thread::sleep_until(asked + 1s);
    }
    std::cout << "reads refused for 20 s at " << rate << " rows a second: " << resets() << " core reset(s), "
              << answered << " of " << polls << " console polls answered\n";
    EXPECT_LE(resets(), 2u) << agent.agentLog().substr(0, 100000);
    // A restart of the console costs a poll or two at most.
    EXPECT_GE(answered + 2, polls);
    EXPECT_TRUE(named) << agent.agentLog().substr(0, 100000);

    EXPECT_TRUE(run.everyCapturedRowArrives(120s))
        << run.delivery(run.state()).missing << " captured rows missing\n" << run.diagnostics();
    ASSERT_EQ(run.stop(), std::optional<int>(0)) << run.diagnostics();

    const ScriptedServerState server = run.state();
    ASSERT_GE(server.traces.size(), 2u) << "the failing trace was not replaced";
    const long long refusedFrom = static_cast<long long>((from - server.start) * rate);
    ASSERT_LT(refusedFrom, run.rows / 2) << "the stream had ended";
    const auto delivered = run.delivery(server);
    const std::string log = agent.agentLog();
    std::cout << delivered.captured << " rows captured, " << delivered.missing << " lost, " << delivered.repeated
              << " arrived twice, " << server.traces.size() << " traces, " << occurrences(log, "are lost")
              << " warning(s) of lost rows\n";
    EXPECT_EQ(delivered.missing, 0u);
    EXPECT_EQ(delivered.repeated, 0u);
    EXPECT_EQ(occurrences(log, "are lost"), 0u) << log.substr(0, 100000);
}

// A server whose trace read takes 20 s every time, as one scanning a large set of trace files does, at 2,000 rows a
// second: the read that runs out of the statement's time is tried again with a longer one, and from then on every
// read is answered. Every captured row arrives, none twice, and a stop during a read is answered in time.
TEST(ResetDeliveryEndToEnd, ATraceReadSlowerThanTheStatementTimeIsReadWithALongerOne)
{
    const double rate = 2000.0 / sanitizerSlowdown();
    StreamRun run(rate, static_cast<long long>(rate * 60));
    setScriptMember(run.agent, "delays", {boost::json::object{{"like", "SELECT TextData,*"}, {"seconds", 20}}});
    ASSERT_EQ(run.configure(false), 0);
    const auto started = std::chrono::steady_clock::now();
    // The first read runs out of its 15 s, the second takes 20 s.
    ASSERT_TRUE(run.start(5, std::chrono::seconds(150 * sanitizerSlowdown()))) << run.diagnostics();
    const auto firstRows = std::chrono::steady_clock::now() - started;

    EXPECT_TRUE(run.everyCapturedRowArrives(std::chrono::seconds(180 * sanitizerSlowdown())))
        << run.delivery(run.state()).missing << " captured rows missing\n" << run.diagnostics();
    // A stop while a read waits on the server.
    std::chrono::milliseconds took{};
    ASSERT_EQ(run.stop(&took), std::optional<int>(0)) << run.diagnostics();
    const auto delivered = run.delivery(run.state());
    const std::string log = run.agent.agentLog();
    std::cout << "trace reads of 20 s at " << rate << " rows a second: the first rows arrived after "
              << std::chrono::duration_cast<std::chrono::seconds>(firstRows).count() << " s; " << delivered.captured
              << " rows captured, " << delivered.missing << " lost, " << delivered.repeated
              << " arrived twice; stop answered in " << took.count() << " ms\n";
    EXPECT_EQ(delivered.missing, 0u);
    EXPECT_EQ(delivered.repeated, 0u);
    EXPECT_NE(log.find("the next one waits up to 30 s"), std::string::npos) << log.substr(0, 100000);
    // The stop's last read cannot be answered within its time: what the trace captured after the last row read is
    // named, and the trace left for the next start.
    EXPECT_LE(occurrences(log, "are lost"), 1u) << log.substr(0, 100000);
}

// A console page that lists the databases while the server does not answer its lookup (for a minute): SIGTERM is
// answered within five seconds with exit code 0, as at any other time, and the page is answered or closed.
TEST(ResetDeliveryEndToEnd, AStopWhileAConsoleLookupWaitsOnASilentServerIsAnsweredInTime)
{
    const double rate = 2000.0 / sanitizerSlowdown();
    StreamRun run(rate, static_cast<long long>(rate * 60));
    ASSERT_EQ(run.configure(true), 0);
    ASSERT_TRUE(run.start()) << run.diagnostics();
    Curl console(run.webPort, Curl::anyCertificate);
    ASSERT_EQ(console.login().status, 302);

    addFault(run.agent, {{"kind", "stall"}, {"sql", "EXEC sp_databases"}}, 60);
    std::thread page([&] {
        console.mayFail = true;
        console.request("/Enum");
    });
    const bool held = waitFor(
        [&] {
            const std::string calls = run.agent.odbcLog();
            return calls.find("\"event\":\"stall\"") != std::string::npos &&
                   calls.find("EXEC sp_databases", calls.find("\"event\":\"stall\"")) != std::string::npos;
        },
        30s);
    std::chrono::milliseconds took{};
    const auto code = held ? run.stop(&took) : std::nullopt;
    page.join();
    ASSERT_TRUE(held) << "the lookup never waited on the server\n" << run.diagnostics();
    std::cout << "stop with a console lookup held by a silent server answered in " << took.count() << " ms\n";
    ASSERT_EQ(code, std::optional<int>(0)) << run.diagnostics();
}
