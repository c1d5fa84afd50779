// A reset while the collector holds its acknowledgement, as a busy or stalled collector does: the agent against the
// demo instance played as a server, rsyslog over TCP, and a restart from the console while rsyslog is stopped. The
// destination the reset leaves unchanged keeps its connection and what it sent on it, so every row the traces
// captured arrives once; a destination the reset changes is taken over by it.

#include "tests/AgentProcess.h"

#include "testing/support/RsyslogPeer.h"
#include "testing/support/SanitizerReports.h"

#include <gtest/gtest.h>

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

    const auto received = [&] {
        std::vector<std::string> times;
        for (const auto& line : collector.lines())
            if (const auto data = eventData(line))
                if (const auto* time = data->if_contains("StartTime"); time && time->is_string())
                    times.emplace_back(time->as_string());
        return rowsArrived(times, state(), rate, rows);
    };
    const auto missing = [&](const ScriptedServerState& server, const std::map<long long, std::size_t>& seen) {
        std::size_t count = 0;
        for (long long n = 1; n <= rows; ++n)
            if (server.captured(n) && seen.count(n) == 0) ++count;
        return count;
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
