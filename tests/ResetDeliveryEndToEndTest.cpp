// A reset while the collector holds its acknowledgement, as a busy or stalled collector does: the agent against the
// demo instance played as a server, rsyslog over TCP, and a restart from the console while rsyslog is stopped. The
// destination the reset leaves unchanged keeps its connection and what it sent on it, so every row the traces
// captured arrives once; a destination the reset changes is taken over by it.

#include "tests/AgentProcess.h"

#include "testing/support/RsyslogPeer.h"
#include "testing/support/SanitizerReports.h"
#include "web/agent/tests/integration/CurlClient.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

using namespace Vexil::test;
using namespace std::chrono_literals;

namespace {

// The rows from first to last a trace captured that have not arrived at the collector, those from lost.first to
// lost.second aside; and how many arrived more often than captured. Rows are told apart by their start time, which
// rows share above 1,000 a second.
std::pair<std::size_t, std::size_t> tallyRows(const ScriptedServerState& server, const RsyslogPeer& collector,
                                              double rate, long long first, long long last,
                                              std::pair<long long, long long> lost)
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

// The demo stream with one row whose fetch fails every time (a cell the driver cannot convert).
void failRow(AgentProcess& agent, long long bad)
{
    boost::json::value script = boost::json::parse(readFile(agent.work.file("script.json")));
    for (auto& rule : script.at("statements").as_array())
        if (auto* stream = rule.as_object().if_contains("stream"))
            stream->as_object()["failing_rows"] = boost::json::array{bad};
    writeFile(agent.work.file("script.json"), boost::json::serialize(script));
}

// The rows of the stream (1 to rows) that arrived at the collector, and how many times each.
std::map<long long, std::size_t> arrivedRows(const RsyslogPeer& collector, const ScriptedServerState& server,
                                             double rate, long long rows)
{
    std::vector<std::string> times;
    for (const auto& line : collector.lines())
        if (const auto data = eventData(line))
            if (const auto* time = data->if_contains("StartTime"); time && time->is_string())
                times.emplace_back(time->as_string());
    return rowsArrived(times, server, rate, rows);
}

// How many of the rows a trace captured did not arrive.
std::size_t capturedMissing(const ScriptedServerState& server, const std::map<long long, std::size_t>& seen,
                            long long rows)
{
    std::size_t count = 0;
    for (long long n = 1; n <= rows; ++n)
        if (server.captured(n) && seen.count(n) == 0) ++count;
    return count;
}

// The server's faults, as the scripted driver plays them from its script.
void setFaults(AgentProcess& agent, const boost::json::array& faults)
{
    boost::json::value script = boost::json::parse(readFile(agent.work.file("script.json")));
    script.as_object()["faults"] = faults;
    writeFile(agent.work.file("script.json"), boost::json::serialize(script));
}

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
        AgentProcess agent;
        agent.playServer();
        RsyslogPeer::Options options;
        options.udp = false;
        RsyslogPeer collector(options);
        // A busy server's rate, long enough to outlast the hold and the reset on a loaded machine; the stream begins
        // with the first trace.
        const double rate = 400;
        const long long rows = static_cast<long long>(30 * rate) * sanitizerSlowdown();
        agent.writeScript(rows, rate, 0, {}, rows);
        const std::string webPort = std::to_string(freeLoopbackPort());
        ASSERT_EQ(agent.configure({"--syslog", "127.0.0.1:" + std::to_string(collector.port()), "--web", webPort,
                                   "--console-password", AgentProcess::consolePassword}),
                  0);
        // Room for everything read while the collector is held, so that the reader never waits for it.
        const ProcessResult room = agent.registryTool({"add", AgentProcess::productKey() + "\\Network", "/v",
                                                       "CacheSizeM", "/t", "REG_DWORD", "/d", "16", "/f"});
        ASSERT_EQ(room.exitCode, 0) << room.out;
        auto process = agent.start();
        ASSERT_GE(collector.waitForLines(5, 60s).size(), 5u) << agent.agentLog() << collector.diagnostics();

        // Held until its kernel takes no more: what the agent sends from then on waits for the acknowledgement.
        ::kill(collector.pid(), SIGSTOP);
        ASSERT_TRUE(waitFor([&] { return unacknowledgedBytesTo(collector.port()) > 0; }, 30s)) << agent.agentLog();
        if (kind == fileChanged) {
            const ProcessResult edit = agent.registryTool({"add", AgentProcess::productKey() + "\\Network", "/v",
                                                           "FileOutput1Format", "/t", "REG_DWORD", "/d", "3", "/f"});
            ASSERT_EQ(edit.exitCode, 0) << edit.out;
        }
        const std::size_t starts = occurrences(agent.agentLog(), "Service started");
        AgentProcess::restartFromConsole(webPort);
        // Held until the reset is over and the new trace runs.
        const auto state = [&] { return agent.serverState(); };
        const bool resetDone = waitFor(
            [&] {
                const ScriptedServerState now = state();
                return occurrences(agent.agentLog(), "Service started") > starts && now.traces.size() >= 2 &&
                       now.traces.back().from >= 0;
            },
            60s);
        ::kill(collector.pid(), SIGCONT);
        ASSERT_TRUE(resetDone) << agent.agentLog();

        // Every row a trace captured and the objective takes arrives once the stream has ended.
        std::map<std::string, long long> byTime;
        for (long long n = 1; n <= rows; ++n) byTime[scriptedRowTime(state().start, rate, n)] = n;
        const auto received = [&] {
            std::map<long long, std::size_t> seen;
            for (const auto& line : collector.lines())
                if (const auto data = eventData(line))
                    if (const auto* time = data->if_contains("StartTime"); time && time->is_string())
                        if (const auto row = byTime.find(std::string(time->as_string())); row != byTime.end())
                            ++seen[row->second];
            return seen;
        };
        // Row n is made from template (n - 1) modulo their number: a template none of whose rows arrives is one the
        // objective does not take.
        const std::size_t templates = agent.templates().size();
        const auto missing = [&](const ScriptedServerState& server, const std::map<long long, std::size_t>& seen) {
            std::set<std::size_t> taken;
            for (const auto& [row, times] : seen) taken.insert(static_cast<std::size_t>(row - 1) % templates);
            std::size_t count = 0;
            for (long long n = 1; n <= rows; ++n)
                if (server.captured(n) && taken.count(static_cast<std::size_t>(n - 1) % templates) != 0 &&
                    seen.count(n) == 0)
                    ++count;
            return count;
        };
        EXPECT_TRUE(waitFor(
            [&] {
                const ScriptedServerState now = state();
                return nowSeconds() >= now.start + static_cast<double>(rows) / rate && missing(now, received()) == 0;
            },
            120s))
            << missing(state(), received()) << " captured rows missing\n"
            << agent.agentLog() << collector.diagnostics();
        // A stop after the reset is still answered within the service manager's patience.
        process->signal(SIGTERM);
        ASSERT_EQ(process->wait(std::chrono::seconds(5 * sanitizerSlowdown())), std::optional<int>(0))
            << agent.agentLog();

        const ScriptedServerState server = state();
        ASSERT_LT(server.traces.back().from, rows) << "the stream ended before the reset";
        const auto seen = received();
        std::size_t captured = 0, repeated = 0;
        for (long long n = 1; n <= rows; ++n) captured += server.captured(n) ? 1 : 0;
        EXPECT_GT(seen.size(), captured / 2);
        for (const auto& [row, times] : seen) repeated += times - 1;
        std::cout << name << ": " << captured << " rows captured, " << missing(server, seen) << " lost, " << repeated
                  << " arrived twice\n";
        EXPECT_EQ(missing(server, seen), 0u);
        EXPECT_EQ(repeated, 0u);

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
    AgentProcess agent;
    agent.playServer();
    RsyslogPeer::Options options;
    options.udp = false;
    RsyslogPeer collector(options);
    // A sanitizer's agent cannot read 2,000 rows a second: the rate is lowered as far as it slows the agent.
    const double rate = 2000.0 / sanitizerSlowdown();
    const auto outage = 60s;
    const long long rows = static_cast<long long>(rate * 80);
    agent.writeScript(rows, rate, 0, {}, rows);
    const std::string webPort = std::to_string(freeLoopbackPort());
    ASSERT_EQ(agent.configure({"--syslog", "127.0.0.1:" + std::to_string(collector.port()), "--web", webPort,
                               "--console-password", AgentProcess::consolePassword}),
              0);
    auto process = agent.start();
    ASSERT_GE(collector.waitForLines(5, 60s).size(), 5u) << agent.agentLog() << collector.diagnostics();

    ::kill(collector.pid(), SIGSTOP);
    const auto down = std::chrono::steady_clock::now();
    // The queue fills: from then on the rows wait on the server.
    const bool full = waitFor([&] { return agent.agentLog().find("Queue: full, refused") != std::string::npos; }, 30s);
    if (full) std::this_thread::sleep_until(down + outage / 2);
    const std::size_t starts = occurrences(agent.agentLog(), "Service started");
    if (full) AgentProcess::restartFromConsole(webPort);
    const auto state = [&] { return agent.serverState(); };
    const bool resetDone = full && waitFor(
                                       [&] {
                                           const ScriptedServerState now = state();
                                           return occurrences(agent.agentLog(), "Service started") > starts &&
                                                  now.traces.size() >= 2 && now.traces.back().from >= 0;
                                       },
                                       30s);
    if (resetDone) std::this_thread::sleep_until(down + outage);
    ::kill(collector.pid(), SIGCONT);
    ASSERT_TRUE(full) << agent.agentLog();
    ASSERT_TRUE(resetDone) << agent.agentLog();

    const auto received = [&] { return arrivedRows(collector, state(), rate, rows); };
    const auto missing = [&](const ScriptedServerState& server, const std::map<long long, std::size_t>& seen) {
        return capturedMissing(server, seen, rows);
    };
    EXPECT_TRUE(waitFor(
        [&] {
            const ScriptedServerState now = state();
            return nowSeconds() >= now.start + static_cast<double>(rows) / rate && missing(now, received()) == 0;
        },
        180s))
        << missing(state(), received()) << " captured rows missing\n"
        << agent.agentLog().substr(0, 100000) << collector.diagnostics();
    process->signal(SIGTERM);
    ASSERT_EQ(process->wait(std::chrono::seconds(5 * sanitizerSlowdown())), std::optional<int>(0))
        << agent.agentLog().substr(0, 100000);

    const ScriptedServerState server = state();
    ASSERT_GE(server.traces.size(), 2u);
    ASSERT_LT(server.traces.back().from, rows) << "the stream ended before the reset";
    const auto seen = received();
    std::size_t captured = 0, repeated = 0;
    for (long long n = 1; n <= rows; ++n) captured += server.captured(n) ? 1 : 0;
    for (const auto& [row, times] : seen) repeated += times - 1;
    std::cout << "reset in a " << outage.count() << " s outage at " << rate << " rows a second: " << captured
              << " rows captured, " << missing(server, seen) << " lost, " << repeated << " arrived twice\n";
    EXPECT_EQ(missing(server, seen), 0u);
    EXPECT_EQ(repeated, 0u);
}

// The old trace's fetch fails on one of its rows every time (a cell the driver cannot convert), at 2,000 rows a
// second: the first trace stops at the row and is replaced by the reset its failing read asks for. The successor's
// rows arrive while the old trace fails; a reset from the console waits until the old trace is given up after its
// tries (the unread rows named in the log), and then makes new traces. Every other captured row arrives, none twice.
TEST(ResetDeliveryEndToEnd, AnOldTraceThatCannotBeReadHoldsNeitherItsSuccessorNorALaterReset)
{
    AgentProcess agent;
    agent.playServer();
    RsyslogPeer::Options options;
    options.udp = false;
    RsyslogPeer collector(options);
    const double rate = 2000.0 / sanitizerSlowdown();
    // Long enough for the old trace's give-up (5 tries over 60 s) and the new traces after it.
    const long long rows = static_cast<long long>(rate * 150);
    const long long bad = static_cast<long long>(rate * 3);
    agent.writeScript(rows, rate, 0, {}, rows);
    failRow(agent, bad);
    const std::string webPort = std::to_string(freeLoopbackPort());
    ASSERT_EQ(agent.configure({"--syslog", "127.0.0.1:" + std::to_string(collector.port()), "--web", webPort,
                               "--console-password", AgentProcess::consolePassword}),
              0);
    auto process = agent.start();
    const auto state = [&] { return agent.serverState(); };
    const auto startedTraces = [&] {
        std::size_t count = 0;
        for (const auto& trace : state().traces) count += trace.from >= 0 ? 1 : 0;
        return count;
    };
    // The first trace's read stops at the row, and the reset it asks for replaces it.
    ASSERT_TRUE(waitFor([&] { return startedTraces() >= 2; }, 60s)) << agent.agentLog();
    EXPECT_NE(agent.agentLog().find("error fetching logs"), std::string::npos);
    const ScriptedTrace successor = state().traces[1];

    const auto tally = [&](long long first, long long last, std::pair<long long, long long> lost) {
        return tallyRows(state(), collector, rate, first, last, lost);
    };
    const long long firstSecond = successor.from + static_cast<long long>(rate);
    EXPECT_TRUE(waitFor([&] { return nowSeconds() > state().start + firstSecond / rate &&
                                     tally(successor.from + 1, firstSecond, {0, -1}).first == 0; },
                        std::chrono::seconds(30 * sanitizerSlowdown())))
        << "the successor's first second of rows did not arrive while the old trace failed\n" << agent.agentLog();
    EXPECT_EQ(agent.agentLog().find("could not be read to its end"), std::string::npos);

    AgentProcess::restartFromConsole(webPort);
    ASSERT_TRUE(waitFor([&] { return startedTraces() >= 3; }, std::chrono::seconds(120 * sanitizerSlowdown())))
        << agent.agentLog();
    const ScriptedServerState server = state();
    ASSERT_LT(server.traces[2].from, rows) << "the stream ended before the new traces";
    const ScriptedTrace old = server.traces[0];
    const std::string log = agent.agentLog();
    EXPECT_NE(log.find(": " + std::to_string(old.to - bad + 1) + " audit row(s) it held are lost"), std::string::npos)
        << "rows " << bad << " to " << old.to << "\n" << log;
    const auto given = log.find("could not be read to its end after");
    ASSERT_NE(given, std::string::npos) << log;
    std::cout << log.substr(given, log.find('\n', given) - given) << "\n";

    const long long third = server.traces[2].from;
    EXPECT_TRUE(waitFor([&] { return tally(1, third, {bad, old.to}).first == 0; }, 60s))
        << tally(1, third, {bad, old.to}).first << " captured rows missing\n" << agent.agentLog().substr(0, 100000);
    process->signal(SIGTERM);
    ASSERT_EQ(process->wait(std::chrono::seconds(5 * sanitizerSlowdown())), std::optional<int>(0))
        << agent.agentLog().substr(0, 100000);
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
    AgentProcess agent;
    agent.playServer();
    RsyslogPeer::Options options;
    options.udp = false;
    RsyslogPeer collector(options);
    const double rate = 2000.0 / sanitizerSlowdown();
    const long long rows = static_cast<long long>(rate * 120);
    const long long bad = static_cast<long long>(rate * 3);
    agent.writeScript(rows, rate, 0, {}, rows);
    failRow(agent, bad);
    ASSERT_EQ(agent.configure({"--syslog", "127.0.0.1:" + std::to_string(collector.port())}), 0);
    auto process = agent.start();
    const auto state = [&] { return agent.serverState(); };
    const auto startedTraces = [&] {
        std::size_t count = 0;
        for (const auto& trace : state().traces) count += trace.from >= 0 ? 1 : 0;
        return count;
    };
    ASSERT_TRUE(waitFor([&] { return startedTraces() >= 2; }, std::chrono::seconds(30 * sanitizerSlowdown())))
        << agent.agentLog().substr(0, 100000);
    const ScriptedTrace successor = state().traces[1];
    const auto begun = std::chrono::steady_clock::now();
    // Two seconds of the successor's rows, and every row before them but the old trace's from the bad one on.
    const long long last = successor.from + static_cast<long long>(2 * rate);
    const auto lost = std::make_pair(bad, state().traces[0].to);
    EXPECT_TRUE(waitFor([&] { return nowSeconds() > state().start + last / rate &&
                                     tallyRows(state(), collector, rate, 1, last, lost).first == 0; },
                        std::chrono::seconds(30 * sanitizerSlowdown())))
        << tallyRows(state(), collector, rate, 1, last, lost).first << " captured rows missing\n"
        << agent.agentLog().substr(0, 100000);
    std::cout << "rows " << successor.from + 1 << " to " << last << " of the successor arrived "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count()
              << " ms after it started\n";
    EXPECT_EQ(agent.agentLog().find("could not be read to its end"), std::string::npos) << "given up already";

    process->signal(SIGTERM);
    ASSERT_EQ(process->wait(std::chrono::seconds(5 * sanitizerSlowdown())), std::optional<int>(0))
        << agent.agentLog().substr(0, 100000);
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
    const auto [missing, repeated] = tallyRows(state(), collector, rate, 1, last, {bad, old.to});
    std::cout << "trace stuck at row " << bad << ": rows " << bad << " to " << old.to << " named lost at the stop, "
              << missing << " other rows lost, " << repeated << " arrived twice\n";
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(repeated, 0u);
}

// Every trace read refused for 20 s (the agent's permission taken away), at 2,000 rows a second: the failing trace is
// replaced once, and its successor, failing as well, asks for nothing more while the old trace is tried. The console
// answers throughout and its status page names the failure; once the permission is back the old trace is read to
// its end and its successor read on: every captured row arrives, none twice.
TEST(ResetDeliveryEndToEnd, ReadsRefusedFor20SecondsResetTheAgentOnceAndLoseNoRow)
{
    AgentProcess agent;
    agent.playServer();
    RsyslogPeer::Options options;
    options.udp = false;
    RsyslogPeer collector(options);
    const double rate = 2000.0 / sanitizerSlowdown();
    const long long rows = static_cast<long long>(rate * 45);
    agent.writeScript(rows, rate, 0, {}, rows);
    const std::string webPort = std::to_string(freeLoopbackPort());
    ASSERT_EQ(agent.configure({"--syslog", "127.0.0.1:" + std::to_string(collector.port()), "--web", webPort,
                               "--console-password", AgentProcess::consolePassword}),
              0);
    auto process = agent.start();
    ASSERT_GE(collector.waitForLines(5, 60s).size(), 5u) << agent.agentLog() << collector.diagnostics();
    const auto state = [&] { return agent.serverState(); };
    ASSERT_TRUE(waitFor([&] {
        return runProcess({"curl", "-sk", "-o", "/dev/null", "--max-time", "10",
                           "https://127.0.0.1:" + webPort + "/auth/login"})
                   .exitCode == 0;
    }, 60s));
    Curl console(webPort, Curl::anyCertificate);
    ASSERT_EQ(console.login().status, 302);

    const std::size_t startsBefore = occurrences(agent.agentLog(), "Service started");
    const auto resets = [&] { return occurrences(agent.agentLog(), "Service started") - startsBefore; };
    const double from = nowSeconds(), until = from + 20;
    setFaults(agent, {boost::json::object{{"kind", "deny_read"}, {"at", from}, {"until", until}}});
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

    const auto received = [&] { return arrivedRows(collector, state(), rate, rows); };
    const auto missing = [&](const ScriptedServerState& server, const std::map<long long, std::size_t>& seen) {
        return capturedMissing(server, seen, rows);
    };
    EXPECT_TRUE(waitFor(
        [&] {
            const ScriptedServerState now = state();
            return nowSeconds() >= now.start + static_cast<double>(rows) / rate && missing(now, received()) == 0;
        },
        120s))
        << missing(state(), received()) << " captured rows missing\n"
        << agent.agentLog().substr(0, 100000) << collector.diagnostics();
    process->signal(SIGTERM);
    ASSERT_EQ(process->wait(std::chrono::seconds(5 * sanitizerSlowdown())), std::optional<int>(0))
        << agent.agentLog().substr(0, 100000);

    const ScriptedServerState server = state();
    ASSERT_GE(server.traces.size(), 2u) << "the failing trace was not replaced";
    const long long refusedFrom = static_cast<long long>((from - server.start) * rate);
    ASSERT_LT(refusedFrom, rows / 2) << "the stream had ended";
    const auto seen = received();
    std::size_t captured = 0, repeated = 0;
    for (long long n = 1; n <= rows; ++n) captured += server.captured(n) ? 1 : 0;
    for (const auto& [row, times] : seen) repeated += times - 1;
    const std::string log = agent.agentLog();
    std::cout << captured << " rows captured, " << missing(server, seen) << " lost, " << repeated
              << " arrived twice, " << server.traces.size() << " traces, " << occurrences(log, "are lost")
              << " warning(s) of lost rows\n";
    EXPECT_EQ(missing(server, seen), 0u);
    EXPECT_EQ(repeated, 0u);
    EXPECT_EQ(occurrences(log, "are lost"), 0u) << log.substr(0, 100000);
}
