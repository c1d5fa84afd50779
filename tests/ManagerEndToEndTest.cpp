// The agent program and the test agent manager (Debian's Python over HTTPS, a certificate of a test CA made at test
// time): the agent registers, takes the managed configuration, acknowledges it, and the destination that
// configuration adds receives the audit events; after the manager restarts the agent reconnects. The program runs
// with its designed waits, so the reconnection takes the design's 30 seconds.

#include "tests/AgentProcess.h"

#include "common/platform/CertificateFolderStore.h"
#include "common/platform/WinRegistry.h"
#include "common/CommonFunctions.h"
#include "common/tests/TestPki.h"
#include "common/platform/WideText.h"
#include "common/Encryption.h"
#include "events/SSLAuthTCPNetworkDestination.h"
#include "events/tests/TestCertificates.h"
#include "events/tests/TlsAuthCollector.h"
#include "testing/manager/TestManager.h"
#include "testing/support/RsyslogPeer.h"
#include "testing/support/SanitizerReports.h"
#include "testing/support/SilentNameServer.h"
#include "settings/SettingsVocabulary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

using namespace Vexil;
using namespace Vexil::test;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

const std::string managerKey = "E2E-Manager-Key-51";
const std::string groupId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string text(const json::value& value) { return std::string(value.as_string()); }

json::object unchangedConfig()
{
    return {{"hasConfigChanged", false},
            {"configGroup", json::object{{"ID", groupId}, {"Name", "Group_1"}}},
            {"NextCallAfter", 3600}};
}

// A configuration of the master configuration's given version.
json::object changedConfig(const json::object& configuration, const std::string& version)
{
    return {{"hasConfigChanged", true},
            {"configGroup", json::object{{"ID", groupId}, {"Name", "Group_1"}}},
            {"NextCallAfter", 3600},
            {"masterConfig", json::object{{"ID", "16fd2706-8baf-433b-82eb-8c7fada847da"},
                                          {"Name", "Master_1"},
                                          {"Version", version}}},
            {"Configuration", json::serialize(json::object{{"Configuration", configuration}})}};
}

// The manager registers the agent into Group_1, pings every 2 seconds and answers the configurations in turn.
json::object scenarioWith(json::array configs)
{
    return {{"authKey", managerKey},
            {"nextPing", "00:00:02"},
            {"register", json::object{{"agentID", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                      {"configGroupID", groupId},
                                      {"configGroupName", "Group_1"},
                                      {"masterConfigID", "16fd2706-8baf-433b-82eb-8c7fada847da"}}},
            {"configs", std::move(configs)}};
}

// Whether the agent has pinged the manager since the moment given (the manager's clock).
bool pingedSince(const TestManager& manager, double since)
{
    for (const auto& ping : manager.requests("ping"))
        if (ping.at("time").to_number<double>() > since) return true;
    return false;
}

// The agent's host: its registry names the manager, its certificate store trusts the test CA.
void pointAgentAt(const std::string& host, std::uint16_t port)
{
    ::setenv("VEXIL_HOST_NAME", "AGENTHOST", 1);
    const RegistryKey key = WinRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quarrow Systems\\VexilMSSQL\\QOM").openKey(true);
    ASSERT_TRUE(key);
    ASSERT_TRUE(WinRegistry::writeString(key, "QOM1IP", host));
    ASSERT_TRUE(WinRegistry::writeDword(key, "QOM1Port", port));
    ASSERT_TRUE(WinRegistry::writeString(key, "QOM1AuthKey", managerKey));
    const std::string pem = readFile(certificates().file("caA.pem"));
    ASSERT_TRUE(CertificateFolderStore().add("ROOT", certificateId(pem), pem));
}

void pointAgentAt(const TestManager& manager) { pointAgentAt("127.0.0.1", manager.port()); }

// SIGTERM to the agent: it ends with exit code 0 within 5 s (on the agent's own speed). The wait goes on past that
// bound, so that a late stop shows how late it was.
void expectStopAnswered(ChildProcess& process, const AgentProcess& agent, const char* when)
{
    const auto signalled = std::chrono::steady_clock::now();
    process.signal(SIGTERM);
    const auto code = process.wait(120s);
    const auto taken = std::chrono::steady_clock::now() - signalled;
    const std::string log = agent.agentLog();
    const std::string tail = log.substr(log.size() > 30000 ? log.size() - 30000 : 0);
    ASSERT_TRUE(code) << "no exit within 120 s of a stop " << when << "\n" << tail;
    EXPECT_EQ(*code, 0) << when << "\n" << tail;
    EXPECT_LT(taken, 5s * sanitizerSlowdown()) << "a stop " << when << "\n" << tail;
    std::printf("[ figures  ] stop %s answered in %.2f s\n", when, std::chrono::duration<double>(taken).count());
}

}  // namespace

TEST(ManagerEndToEndTest, TheManagedConfigurationIsAcknowledgedAndInEffectAndTheAgentReconnects)
{
    AgentProcess agent;
    agent.writeScript(100000, 20);
    ASSERT_EQ(agent.configure({}), 0);
    RsyslogPeer collector;

    const json::object network{{"Network", json::object{{"Destination1Host", "127.0.0.1"},
                                                        {"Destination1Port", std::to_string(collector.port())},
                                                        {"Destination1SocketType", "0"},
                                                        {"Destination1Format", "7"}}}};
    json::object scenario = scenarioWith(json::array{changedConfig(network, "1.0.0"), unchangedConfig()});
    TestManager manager(certificates().file("good.pem"), certificates().file("collector.key"), scenario);

    ASSERT_NO_FATAL_FAILURE(pointAgentAt(manager));

    auto process = agent.start();
    ASSERT_TRUE(manager.waitForRequest("acknowledge", 60s)) << agent.agentLog() << manager.diagnostics();
    EXPECT_EQ(json::parse(text(manager.requests("acknowledge").front().at("body"))),
              json::parse(R"({"settingErrors": []})"));
    // The chain in its order (pings go on beside it).
    std::vector<std::string> chain;
    const std::vector<std::string> expected{"version", "connect", "ping", "register", "config", "acknowledge"};
    for (const auto& request : manager.requests()) {
        if (chain.size() < expected.size() && text(request.at("kind")) == expected[chain.size()])
            chain.push_back(expected[chain.size()]);
    }
    EXPECT_EQ(chain, expected);

    // In effect: the reset that applies it starts the destination it added.
    const auto lines = collector.waitForLines(3, 60s);
    ASSERT_GE(lines.size(), 3u) << agent.agentLog();
    EXPECT_TRUE(eventData(lines.front()).has_value()) << lines.front();

    // The manager restarts once the link that the reset started again is pinging: the agent's next ping fails and it
    // reconnects with its token. (A manager gone while the link is still making its way in is tried again only
    // after the link's long wake-up.)
    const auto acknowledged = manager.requests("acknowledge").front().at("time").to_number<double>();
    ASSERT_TRUE(waitFor([&] { return pingedSince(manager, acknowledged); }, 90s))
        << agent.agentLog() << manager.diagnostics();
    manager.stop();
    scenario["configs"] = json::array{unchangedConfig()};
    manager.setScenario(scenario);
    const std::size_t before = manager.requests("reconnect").size();
    ASSERT_TRUE(waitFor(
        [&] { return agent.agentLog().find("Ping: Failed to connect to remote server") != std::string::npos; }, 30s))
        << agent.agentLog() << manager.diagnostics();
    manager.start();
    ASSERT_TRUE(waitFor([&] { return manager.requests("reconnect").size() > before; }, 90s)) << agent.agentLog();
    const std::size_t pings = manager.requests("ping").size();
    ASSERT_TRUE(waitFor([&] { return manager.requests("ping").size() > pings; }, 30s)) << agent.agentLog();

    process->signal(SIGTERM);
    const auto code = process->wait(60s);
    ASSERT_TRUE(code) << agent.agentLog();
    EXPECT_EQ(*code, 0) << agent.agentLog();
    // The key is nowhere in the agent's log.
    EXPECT_EQ(agent.agentLog().find(managerKey), std::string::npos);
}

// A restart from the console while the manager takes its time over the connect: the link's new pass waits for the
// answer, keeps the token and reconnects with it; the manager sees one connect, not a second session.
TEST(ManagerEndToEndTest, ARestartDuringALateConnectKeepsTheTokenItBrings)
{
    AgentProcess agent;
    agent.writeScript(100000, 20);
    const std::string webPort = std::to_string(freeLoopbackPort());
    ASSERT_EQ(agent.configure({"--web", webPort, "--console-password", AgentProcess::consolePassword}), 0);
    json::object scenario = scenarioWith(json::array{unchangedConfig()});
    scenario["token"] = "e2e-token-1";
    constexpr double connectDelay = 12;
    scenario["delay"] = json::object{{"connect", connectDelay}};
    TestManager manager(certificates().file("good.pem"), certificates().file("collector.key"), scenario);
    ASSERT_NO_FATAL_FAILURE(pointAgentAt(manager));

    auto process = agent.start({"-c", "-d", "9"});
    ASSERT_TRUE(waitFor([&] { return agent.agentLog().find("Connect: https://") != std::string::npos; },
                        60s * sanitizerSlowdown()))
        << agent.agentLog() << manager.diagnostics();
    AgentProcess::restartFromConsole(webPort);
    const char* const reset = "Set WebResetFlag to zero (full)";
    ASSERT_TRUE(waitFor([&] { return agent.agentLog().find(reset) != std::string::npos; }, 30s * sanitizerSlowdown()))
        << agent.agentLog();
    // After the answer: the new pass's reconnect, or (the connect cut off) a second connect.
    ASSERT_TRUE(waitFor([&] { return manager.requests("reconnect").size() + manager.requests("connect").size() >= 2; },
                        60s * sanitizerSlowdown()))
        << agent.agentLog() << manager.diagnostics();
    // The restart came while the connect was outstanding.
    {
        const std::string log = agent.agentLog();
        ASSERT_LT(log.find(reset), log.find("ConnectResult: response received")) << log;
    }
    const auto connects = manager.requests("connect");
    EXPECT_EQ(connects.size(), 1u);
    EXPECT_TRUE(connects.front().at("answered").as_bool());
    ASSERT_FALSE(manager.requests("reconnect").empty());
    const auto reconnect = manager.requests("reconnect").front();
    EXPECT_EQ(text(reconnect.at("path")), "/api/v1/e2e-token-1/reconnect");
    EXPECT_GE(reconnect.at("time").to_number<double>(), connects.front().at("time").to_number<double>() + connectDelay);
    expectStopAnswered(*process, agent, "after the reconnect");
}

// The manager named by a name whose name server never answers: a stop while the link looks the name up is
// answered as any other, without waiting for the lookup.
TEST(ManagerEndToEndTest, AStopWhileTheManagersNameIsLookedUpDoesNotWaitForTheLookup)
{
    if (!RsyslogPeer::systemLogCanBeRedirected()) GTEST_SKIP() << "mount namespaces are not permitted here";
    AgentProcess agent;
    agent.writeScript(100000, 20);
    ASSERT_EQ(agent.configure({}), 0);
    SilentNameServer nameServer;
    const std::string name = "agent-manager.vexil.test";
    ASSERT_NO_FATAL_FAILURE(pointAgentAt(name, 443));

    ChildProcess process(nameServer.asResolver({VEXIL_AGENT_PROGRAM, "-c", "-d", "9"}), agent.environment(),
                         agent.work.file("agent.log"));
    ASSERT_TRUE(waitFor([&] {
        const auto names = nameServer.names();
        return std::find(names.begin(), names.end(), name) != names.end();
    }, 60s * sanitizerSlowdown())) << agent.agentLog() << ::testing::PrintToString(nameServer.names());
    expectStopAnswered(process, agent, "while the manager's name is looked up");
    EXPECT_EQ(agent.agentLog().find("API: Failed to connect to QOM"), std::string::npos) << agent.agentLog();
}

// A push of 200,000 unknown keys (7 MB) is refused in time linear in its size, listed in the acknowledgement within
// its bound, and the pings go on; a long objective with a login pushed next is taken, stored encrypted and read
// whole at the restart, and its password is in no record of the agent's trace log; a stop ends the agent at once.
TEST(ManagerEndToEndTest, AHugePushIsRefusedQuicklyAndALongObjectiveIsTakenEncryptedWithoutItsPasswordInTheLog)
{
    AgentProcess agent;
    agent.writeScript(100000, 20);
    ASSERT_EQ(agent.configure({}), 0);

    json::object unknownKeys;
    for (int i = 0; i < 200000; ++i) {
        const std::string n = std::to_string(i);
        unknownKeys["UnknownKey" + std::string(6 - n.size(), '0') + n] = "1";
    }
    const std::string password = "E2E-Objective-Password-31c9";
    std::string databases;
    for (int i = 0; i < 90; ++i) databases += (i ? "," : "") + std::string("Database_Number_") + std::to_string(i);
    const std::string objective = "0,4,4,4,0,1,0,0,0,0\t*|\t*\t0\t\t0\t(all)\t\t2\tauditor\t" + password + "\t0\t" +
                                  databases + "\t0\t0";
    json::object scenario =
        scenarioWith(json::array{changedConfig({{"Config", unknownKeys}}, "1.0.0"),
                                 changedConfig({{"Objective", json::object{{"Objective1", objective}}}}, "1.0.1"),
                                 unchangedConfig()});
    TestManager manager(certificates().file("good.pem"), certificates().file("collector.key"), scenario);
    ASSERT_NO_FATAL_FAILURE(pointAgentAt(manager));

    // Every record of the agent, trace included, goes to its log.
    auto process = agent.start({"-c", "-d", "9"});
    // The refusal: every refused key counted, a bounded list acknowledged, soon after the document arrived.
    ASSERT_TRUE(manager.waitForRequest("acknowledge", 180s * sanitizerSlowdown())) << agent.agentLog().substr(0, 20000)
                                                             << manager.diagnostics();
    const auto config = manager.requests("config").front();
    const auto ack = manager.requests("acknowledge").front();
    EXPECT_LT(ack.at("time").to_number<double>() - config.at("time").to_number<double>(), 60.0 * sanitizerSlowdown());
    const json::value acknowledgement = json::parse(text(ack.at("body")));
    const json::array& errors = acknowledgement.at("settingErrors").as_array();
    EXPECT_EQ(errors.size(), 100u);
    for (const auto& error : errors) EXPECT_EQ(error.at("settingErrorCode").as_int64(), 1);
    EXPECT_NE(agent.agentLog().find("Unknown settings: Config/UnknownKey000000, "), std::string::npos);
    EXPECT_NE(agent.agentLog().find(" and 199990 more"), std::string::npos);
    const std::string remote = AgentProcess::productKey() + "-Remote\\Config";
    EXPECT_FALSE(agent.registryValue(remote, "UnknownKey000000").has_value());
    // The link goes on: it pings, and the next configuration is taken and in effect after the restart.
    EXPECT_TRUE(waitFor([&] { return pingedSince(manager, ack.at("time").to_number<double>()); }, 30s));
    ASSERT_TRUE(waitFor([&] { return manager.requests("acknowledge").size() >= 2; }, 120s))
        << agent.agentLog().substr(0, 20000);
    EXPECT_EQ(json::parse(text(manager.requests("acknowledge")[1].at("body"))),
              json::parse(R"({"settingErrors": []})"));
    const auto stored = agent.registryValue(AgentProcess::productKey() + "-Remote\\Objective", "Objective1");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->rfind("ENCRYPTED", 0), 0u) << stored->substr(0, 200);
    // Loaded at the restart, and not dropped as unreadable.
    ASSERT_TRUE(waitFor(
        [&] {
            const std::string log = agent.agentLog();
            const auto restart = log.rfind("VexilMSSQL restarting");
            return restart != std::string::npos && log.find("Loaded Settings:", restart) != std::string::npos;
        },
        60s))
        << agent.agentLog().substr(0, 20000);
    EXPECT_EQ(agent.agentLog().find("invalid number of token :  Ignored Objective"), std::string::npos);

    ASSERT_NO_FATAL_FAILURE(expectStopAnswered(*process, agent, "after the refused push"));
    EXPECT_EQ(agent.agentLog().find(password), std::string::npos);
}

// ---- A manager that holds the acknowledgement, a stop during a huge push ----

namespace {

// count objectives of every trace class on every instance ("(all)"), each for its own user, so that none is a
// duplicate: about 125 bytes each.
json::object manyObjectives(int count)
{
    json::object objectives;
    for (int i = 1; i <= count; ++i)
        objectives["Objective" + std::to_string(i)] =
            "0,4,4,4,0,1,0,0,0,0\t*|\t*\t0\tuser_" + std::to_string(i) + "\t0\t(all)\t\t1\t\t\t0\t\t0\t0";
    return objectives;
}

// The agent's log from the offset on.
std::string logSince(const AgentProcess& agent, std::size_t offset)
{
    const std::string log = agent.agentLog();
    return offset < log.size() ? log.substr(offset) : std::string();
}

}  // namespace

// The manager never answers the acknowledgement of a push: the reset that applies the push neither waits for it nor
// holds the main loop (the trace is read and delivered meanwhile), and a stop 3 s after the configuration answer
// ends the agent within the delivery's bound.
TEST(ManagerEndToEndTest, AHeldAcknowledgementHoldsNeitherTheResetNorTheStop)
{
    AgentProcess agent;
    agent.writeScript(100000, 20);
    ASSERT_EQ(agent.configure({}), 0);
    json::object scenario = scenarioWith(json::array{
        changedConfig({{"Config", json::object{{"HeartBeat", "9"}}}}, "1.0.0"), unchangedConfig()});
    scenario["hang"] = json::array{"acknowledge"};
    TestManager manager(certificates().file("good.pem"), certificates().file("collector.key"), scenario);
    ASSERT_NO_FATAL_FAILURE(pointAgentAt(manager));

    auto process = agent.start({"-c", "-d", "9"});
    ASSERT_TRUE(manager.waitForRequest("acknowledge", 60s * sanitizerSlowdown()))
        << agent.agentLog().substr(0, 20000) << manager.diagnostics();
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] { return agent.agentLog().find("VexilMSSQL restarting") != std::string::npos; }, 10s));
    // The link gives the acknowledgement up only after its own time-out (35 s): rows keep arriving long before.
    const std::size_t before = agent.eventLines().size();
    ASSERT_TRUE(waitFor([&] { return agent.eventLines().size() >= before + 40; }, 20s * sanitizerSlowdown()))
        << agent.agentLog().substr(0, 20000);
    const std::string log = agent.agentLog();
    EXPECT_NE(log.find("Set WebResetFlag to zero (full)", log.find("VexilMSSQL restarting")), std::string::npos);

    waitFor([&] { return std::chrono::steady_clock::now() - answered >= 3s; }, 10s);
    expectStopAnswered(*process, agent, "while the acknowledgement is held");
}

// A stop while the agent reads a push of 900,000 keys (15 MB, near the bound of an answer) is answered as any other.
TEST(ManagerEndToEndTest, AStopWhileAHugePushIsReadEndsTheAgentAtOnce)
{
    AgentProcess agent;
    agent.writeScript(100000, 20);
    ASSERT_EQ(agent.configure({}), 0);
    json::object unknownKeys;
    unknownKeys.reserve(900000);
    for (int i = 0; i < 900000; ++i) {
        const std::string n = std::to_string(i);
        unknownKeys[std::string(7 - n.size(), '0') + n] = "1";
    }
    json::object scenario = scenarioWith(json::array{changedConfig({{"Config", unknownKeys}}, "1.0.0")});
    TestManager manager(certificates().file("good.pem"), certificates().file("collector.key"), scenario);
    ASSERT_NO_FATAL_FAILURE(pointAgentAt(manager));

    auto process = agent.start({"-c", "-d", "9"});
    // Recorded once its answer was written: the agent is reading it.
    ASSERT_TRUE(manager.waitForRequest("config", 120s * sanitizerSlowdown()))
        << agent.agentLog().substr(0, 20000) << manager.diagnostics();
    expectStopAnswered(*process, agent, "while a huge push is read");
}

// 20,000 objectives (2.5 MB) pushed by the manager, and then stored at a start, are read and loaded within
// seconds, and a stop is answered within 5 s wherever it falls: while the objectives' traces are made, during the
// read of the configuration at a start, and as soon as the objectives are loaded.
TEST(ManagerEndToEndTest, TwentyThousandObjectivesLoadWithinSecondsAndAStopIsAnsweredAtAnyPoint)
{
    constexpr int count = 20000;
    AgentProcess agent;
    agent.writeScript(100000, 20);
    ASSERT_EQ(agent.configure({}), 0);
    json::object scenario =
        scenarioWith(json::array{changedConfig({{"Objective", manyObjectives(count)}}, "1.0.0"), unchangedConfig()});
    TestManager manager(certificates().file("good.pem"), certificates().file("collector.key"), scenario);
    ASSERT_NO_FATAL_FAILURE(pointAgentAt(manager));
    // Trace level: the log shows where the agent is.
    const std::vector<std::string> traced{"-c", "-d", "9"};
    const std::string loaded = "CVexilMSSQLService::Connect: PORT";
    const auto within = [&](std::size_t offset, const std::string& what, std::chrono::seconds limit) {
        const auto begun = std::chrono::steady_clock::now();
        const bool found = waitFor([&] { return logSince(agent, offset).find(what) != std::string::npos; },
                                   limit * sanitizerSlowdown());
        return found ? std::optional<double>(
                           std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count())
                     : std::nullopt;
    };

    // Pushed: taken, and after the reset read and loaded; the traces are being made when the stop comes.
    {
        auto process = agent.start(traced);
        ASSERT_TRUE(manager.waitForRequest("acknowledge", 180s * sanitizerSlowdown())) << manager.diagnostics();
        EXPECT_EQ(json::parse(text(manager.requests("acknowledge").front().at("body"))),
                  json::parse(R"({"settingErrors": []})"));
        ASSERT_TRUE(waitFor([&] { return agent.agentLog().find("VexilMSSQL restarting") != std::string::npos; },
                            30s * sanitizerSlowdown()));
        const std::size_t reset = agent.agentLog().rfind("VexilMSSQL restarting");
        const auto seconds = within(reset, loaded, 30s);
        ASSERT_TRUE(seconds) << "the pushed objectives were not loaded within 30 s of the reset";
        std::printf("[ figures  ] %d pushed objectives read and loaded %.2f s after the reset began\n", count,
                    *seconds);
        ASSERT_NO_FATAL_FAILURE(expectStopAnswered(*process, agent, "while the traces are made"));
    }
    const auto stored = agent.registryValue(AgentProcess::productKey() + "-Remote\\Objective",
                                            "Objective" + std::to_string(count));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->rfind("ENCRYPTED", 0), 0u);

    // Stored: a start reads and loads them within seconds.
    {
        const std::size_t offset = agent.agentLog().size();
        auto process = agent.start(traced);
        const auto seconds = within(offset, loaded, 30s);
        ASSERT_TRUE(seconds) << "the stored objectives were not loaded within 30 s of the start";
        std::printf("[ figures  ] %d stored objectives read and loaded %.2f s after the start\n", count, *seconds);
        ASSERT_NO_FATAL_FAILURE(expectStopAnswered(*process, agent, "after the load"));
    }
    // A stop while the configuration is read at a start.
    {
        const std::size_t offset = agent.agentLog().size();
        auto process = agent.start(traced);
        ASSERT_TRUE(within(offset, "Loading Settings From:", 30s));
        ASSERT_NO_FATAL_FAILURE(expectStopAnswered(*process, agent, "during the read of the configuration"));
        // Once the stop is received nothing more is started: the configuration is neither written back nor read
        // a second time, and no trace is made.
        const std::string log = logSince(agent, offset);
        const std::size_t received = log.find("Stop request received");
        ASSERT_NE(received, std::string::npos) << log.substr(0, 20000);
        for (const char* started : {"Service start request received", "VexilMSSQL running", "VexilMSSQL Disconnect"})
            EXPECT_EQ(log.find(started, received), std::string::npos) << started << "\n" << log.substr(0, 20000);
    }
    // A stop while the objectives are loaded.
    {
        const std::size_t offset = agent.agentLog().size();
        auto process = agent.start(traced);
        ASSERT_TRUE(within(offset, "VexilMSSQL is Running", 30s));
        ASSERT_NO_FATAL_FAILURE(expectStopAnswered(*process, agent, "during the load of the objectives"));
    }
}

// In cluster mode objectives that name an instance are aimed at the clustered instance's virtual server: 20,000 of
// them, on a cluster of many groups, are read and loaded within seconds as standalone (the cluster is read and the
// virtual server name resolved once per load, not once per objective), and a stop is answered within 5 s.
TEST(ManagerEndToEndTest, ClusterObjectivesNamingAnInstanceLoadWithinSecondsAndAStopIsAnswered)
{
    constexpr int count = 20000;
    AgentProcess agent;
    agent.writeScript(100000, 20);
    ASSERT_EQ(agent.configure({}), 0);
    // The instance INST on the virtual server "localhost" (resolved from the host file, nothing leaves the host),
    // in the last of 1,500 groups.
    json::array groups;
    for (int i = 0; i < 1500; ++i) {
        const std::string n = std::to_string(i);
        json::array resources;
        resources.push_back(json::object{{"name", "Disk " + n}, {"type", "Physical Disk"}, {"state", "online"},
                                         {"private", json::object{{"DiskPath", "E" + n + ":"}}}});
        resources.push_back(json::object{{"name", "Share " + n}, {"type", "File Share"}, {"state", "online"},
                                         {"private", json::object{{"ShareName", "share" + n}}},
                                         {"dependencies", json::array{"Disk " + n}}});
        groups.push_back(json::object{{"name", "Group " + n}, {"owner", "AGENTHOST"}, {"state", "online"},
                                      {"resources", std::move(resources)}});
    }
    json::array sqlResources;
    sqlResources.push_back(json::object{{"name", "SQL Network Name (localhost)"}, {"type", "Network Name"},
                                        {"state", "online"}, {"private", json::object{{"Name", "localhost"}}}});
    sqlResources.push_back(
        json::object{{"name", "SQL Server (INST)"}, {"type", "SQL Server"}, {"state", "online"},
                     {"private", json::object{{"InstanceName", "INST"}, {"VirtualServerName", "localhost"}}}});
    groups.push_back(json::object{{"name", "SQL Server (INST)"}, {"owner", "AGENTHOST"}, {"state", "online"},
                                  {"resources", std::move(sqlResources)}});
    writeFile(agent.root.path() + "/cluster.json",
              json::serialize(json::object{{"name", "SQLCLUS"},
                                           {"nodes", json::array{json::object{{"name", "AGENTHOST"}, {"state", "up"}}}},
                                           {"groups", std::move(groups)}}));

    // The demo configuration as the instance's service keeps it, and the objectives as a manager pushes them.
    const std::string exported = agent.work.file("standalone.reg");
    ProcessResult tool = agent.registryTool({"export", AgentProcess::productKey(), exported});
    ASSERT_EQ(tool.exitCode, 0) << tool.out;
    std::string reg;
    std::istringstream lines(readFile(exported));
    for (std::string line; std::getline(lines, line); reg += line + "\n") {
        if (line.empty() || line.front() != '[') continue;
        for (const char* tail : {"\\VexilMSSQL]", "\\VexilMSSQL\\"}) {
            const std::size_t found = line.find(tail);
            if (found != std::string::npos) line.insert(found + std::strlen("\\VexilMSSQL"), "$INST");
        }
    }
    // Where a manager's push of them is kept (the local layer's are saved at every stop, a cost of their own).
    reg += "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quarrow Systems\\VexilMSSQL-Remote\\Objective]\n";
    for (int i = 1; i <= count; ++i)
        reg += "\"Objective" + std::to_string(i) + "\"=\"0,4,4,4,0,1,0,0,0,0\t*|\t*\t0\tuser_" + std::to_string(i) +
               "\t0\tSQLNODE\\\\INST\t\t1\t\t\t0\t\t0\t0\"\n";
    const std::string clustered = agent.work.file("cluster.reg");
    writeFile(clustered, reg);
    tool = agent.registryTool({"import", clustered});
    ASSERT_EQ(tool.exitCode, 0) << tool.out;

    // Trace level: the log shows where the agent is. The objectives are loaded once it runs, up to its first
    // connection.
    const std::vector<std::string> traced{"-c", "-s", "INST", "-d", "9"};
    const auto running = [&](std::size_t offset) {
        return waitFor([&] { return logSince(agent, offset).find("VexilMSSQL is Running") != std::string::npos; },
                       60s * sanitizerSlowdown());
    };
    {
        const std::size_t offset = agent.agentLog().size();
        auto process = agent.start(traced);
        ASSERT_TRUE(running(offset)) << logSince(agent, offset).substr(0, 20000);
        const auto begun = std::chrono::steady_clock::now();
        const bool loaded = waitFor(
            [&] { return logSince(agent, offset).find("CVexilMSSQLService::Connect: PORT") != std::string::npos; },
            10s * sanitizerSlowdown());
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
        const std::string log = logSince(agent, offset);
        ASSERT_TRUE(loaded) << "the objectives were not loaded within 10 s\n" << log.substr(log.size() - 20000);
        std::printf("[ figures  ] %d objectives naming an instance loaded in %.2f s in cluster mode\n", count,
                    seconds);
        ASSERT_NO_FATAL_FAILURE(expectStopAnswered(*process, agent, "after the load in cluster mode"));
        EXPECT_NE(logSince(agent, offset).find("TARGET INSTANCE (use) is: localhost\\INST"), std::string::npos)
            << "aimed at the virtual server";
    }
    // A stop while they are loaded.
    const std::size_t offset = agent.agentLog().size();
    auto process = agent.start(traced);
    ASSERT_TRUE(running(offset)) << logSince(agent, offset).substr(0, 20000);
    ASSERT_NO_FATAL_FAILURE(expectStopAnswered(*process, agent, "during the load in cluster mode"));
}

namespace {

// Whether the host's registry store (its database and its log of recent changes) holds the text, as UTF-8 or as
// the UTF-16 the store keeps strings in.
bool registryHolds(const AgentProcess& agent, const std::string& text)
{
    const std::string wide = toUtf16Bytes(toWide(text));
    for (const char* suffix : {"", "-wal"}) {
        std::error_code error;
        const std::string path = agent.root.hostDir() + "/registry.db" + suffix;
        if (!std::filesystem::exists(path, error)) continue;
        const std::string bytes = readFile(path);
        if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
    }
    return false;
}

// The setting codes of an acknowledgement.
std::vector<std::int64_t> errorCodes(const json::object& acknowledgement)
{
    std::vector<std::int64_t> codes;
    const json::value body = json::parse(text(acknowledgement.at("body")));
    for (const auto& error : body.at("settingErrors").as_array())
        codes.push_back(error.at("settingErrorCode").as_int64());
    return codes;
}

}  // namespace

// Settings the managed layer cannot set (a manager port without the manager it belongs to, host-only settings)
// are left out: listed in the acknowledgement with their section's code and not stored; the authentication keys of
// a manager and of a destination sent next are stored encrypted, nowhere in the store in clear, also after the
// restart, and the agent authenticates with the key sent.
TEST(ManagerEndToEndTest, SettingsTheManagedLayerCannotSetAreRefusedAndPushedKeysAreStoredEncrypted)
{
    AgentProcess agent;
    agent.writeScript(100000, 20);
    ASSERT_EQ(agent.configure({}), 0);
    RsyslogPeer collector;
    const std::string pushedManagerKey = "E2E-Pushed-Manager-Key-77";
    const std::string destinationKey = "E2E-Pushed-Destination-Key-55";
    const auto soon = [](json::object config) {
        config["NextCallAfter"] = 2;
        return config;
    };
    json::object scenario = scenarioWith(json::array{
        soon(changedConfig({{"QOM", json::object{{"QOM1Port", "6263"}}}}, "1.0.0")),
        soon(changedConfig({{"Config", json::object{{"UpgradePath", "C:\\Upgrades"}, {"ReleaseSigningKey", "abc"}}}},
                           "1.0.1")),
        changedConfig({{"QOM", json::object{{"QOM1IP", "127.0.0.1"}, {"QOM1AuthKey", pushedManagerKey}}},
                       {"Network", json::object{{"Destination1Host", "127.0.0.1"},
                                                {"Destination1Port", std::to_string(collector.port())},
                                                {"Destination1SocketType", "0"},
                                                {"Destination1Format", "7"},
                                                {"Destination1TLSAuthKey", destinationKey}}}},
                      "1.0.2"),
        unchangedConfig()});
    TestManager manager(certificates().file("good.pem"), certificates().file("collector.key"), scenario);
    ASSERT_NO_FATAL_FAILURE(pointAgentAt(manager));
    scenario["configs"].as_array()[2].as_object()["Configuration"] = json::serialize(json::object{
        {"Configuration", json::object{{"QOM", json::object{{"QOM1IP", "127.0.0.1"},
                                                            {"QOM1Port", std::to_string(manager.port())},
                                                            {"QOM1AuthKey", pushedManagerKey}}},
                                       {"Network", json::object{{"Destination1Host", "127.0.0.1"},
                                                                {"Destination1Port", std::to_string(collector.port())},
                                                                {"Destination1SocketType", "0"},
                                                                {"Destination1Format", "7"},
                                                                {"Destination1TLSAuthKey", destinationKey}}}}}});
    manager.setScenario(scenario);

    auto process = agent.start();
    ASSERT_TRUE(waitFor([&] { return manager.requests("acknowledge").size() >= 2; }, 120s * sanitizerSlowdown()))
        << agent.agentLog() << manager.diagnostics();
    const auto acks = manager.requests("acknowledge");
    ASSERT_GE(acks.size(), 2u);
    EXPECT_EQ(errorCodes(acks[0]), std::vector<std::int64_t>{Cfg::registrySectionNumber(Cfg::Section::QOM)});
    const std::int64_t config = Cfg::registrySectionNumber(Cfg::Section::Config);
    EXPECT_EQ(errorCodes(acks[1]), (std::vector<std::int64_t>{config, config}));
    const std::string remote = AgentProcess::productKey() + "-Remote";
    EXPECT_FALSE(agent.registryValue(remote + "\\QOM", "QOM1Port").has_value());
    EXPECT_FALSE(agent.registryValue(remote + "\\Config", "UpgradePath").has_value());

    // The keys: taken, stored encrypted; from the restart on the manager accepts only the key it sent.
    ASSERT_TRUE(waitFor([&] { return manager.requests("acknowledge").size() >= 3; }, 120s * sanitizerSlowdown()))
        << agent.agentLog() << manager.diagnostics();
    EXPECT_TRUE(errorCodes(manager.requests("acknowledge")[2]).empty());
    scenario["authKey"] = pushedManagerKey;
    manager.setScenario(scenario);
    const auto stored = agent.registryValue(remote + "\\Network", "Destination1TLSAuthKey");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->find(destinationKey), std::string::npos);
    EXPECT_FALSE(registryHolds(agent, destinationKey));
    EXPECT_FALSE(registryHolds(agent, pushedManagerKey));
    const auto acknowledged = manager.requests("acknowledge")[2].at("time").to_number<double>();
    const auto sentKey = [&](const json::object& headers) {
        const auto* field = headers.if_contains("authorization");
        const std::string value = field ? text(*field) : std::string();
        return value.rfind("Basic ", 0) == 0 && base64Decode(value.substr(6)) == "Vexil:" + pushedManagerKey;
    };
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& ping : manager.requests("ping"))
                if (ping.at("time").to_number<double>() > acknowledged && ping.at("answered").as_bool() &&
                    sentKey(ping.at("headers").as_object()))
                    return true;
            return false;
        },
        90s * sanitizerSlowdown()))
        << agent.agentLog() << manager.diagnostics();
    // The destination it added is in effect.
    EXPECT_GE(collector.waitForLines(1, 60s).size(), 1u) << agent.agentLog();

    process->signal(SIGTERM);
    const auto code = process->wait(std::chrono::seconds(5 * sanitizerSlowdown()));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(registryHolds(agent, destinationKey));
    EXPECT_FALSE(registryHolds(agent, pushedManagerKey));
    EXPECT_EQ(agent.agentLog().find(destinationKey), std::string::npos);
    EXPECT_EQ(agent.agentLog().find(pushedManagerKey), std::string::npos);
}

namespace {

// A person at the console with curl, a session of its own: status 0 and no body while nothing answers (the console
// is down for a reset).
class ConsoleUser {
public:
    explicit ConsoleUser(std::string port) : port_(std::move(port)) {}

    struct Reply {
        int status = 0;
        std::string body;
    };
    Reply request(const std::string& path, std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv{"curl", "-sk", "--max-time", "30", "-w", "\n%{http_code}", "--cookie",
                                      jar_.file("jar"), "--cookie-jar", jar_.file("jar")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("https://127.0.0.1:" + port_ + path);
        const ProcessResult r = runProcess(argv, "", 60s);
        Reply reply;
        const auto end = r.out.rfind('\n');
        if (r.exitCode != 0 || end == std::string::npos) return reply;
        reply.status = std::atoi(r.out.c_str() + end + 1);
        reply.body = r.out.substr(0, end);
        return reply;
    }
    // True when the console took the password.
    bool login()
    {
        const std::string marker = "name=\"nonce\" value=\"";
        const Reply page = request("/auth/login");
        const auto at = page.body.find(marker);
        if (page.status != 200 || at == std::string::npos) return false;
        const std::string nonce = page.body.substr(at + marker.size(), 36);
        return request("/auth/validate", {"--data", "username=vexil&password=Corr3ct+horse%21&nonce=" + nonce}).status ==
               302;
    }
    // The console's export of the configuration, empty when it did not answer with one.
    std::string exportConfiguration()
    {
        const Reply exported = request("/api/v2/config");
        return exported.status == 200 ? exported.body : std::string();
    }
    int importConfiguration(const std::string& document)
    {
        const TempDir body;
        writeFile(body.file("config.json"), document);
        return request("/api/v2/config",
                       {"-H", "Content-Type: application/json", "--data-binary", "@" + body.file("config.json")})
            .status;
    }

private:
    std::string port_;
    TempDir jar_;
};

// Whether a ping after the moment given (the manager's clock) was answered and carried the key.
bool answeredPingWithKeySince(const TestManager& manager, double since, const std::string& key)
{
    for (const auto& ping : manager.requests("ping")) {
        if (ping.at("time").to_number<double>() <= since || !ping.at("answered").as_bool()) continue;
        const auto* field = ping.at("headers").as_object().if_contains("authorization");
        const std::string value = field ? text(*field) : std::string();
        if (value.rfind("Basic ", 0) == 0 && base64Decode(value.substr(6)) == "Vexil:" + key) return true;
    }
    return false;
}

}  // namespace

// A manager that pushes a changed configuration at every request while the console logs in and imports its own
// export as fast as it can: every push is acknowledged, the console goes on answering, and a stop is answered in
// time. (A push once held the store's lock while it saved the configuration, whose lock the console's saves hold
// while they wait for the store's.)
TEST(ManagerEndToEndTest, PushesAtEveryRequestBesideConsoleLoginsAndImportsHangNeitherTheAgentNorItsStop)
{
    AgentProcess agent;
    agent.writeScript(100000, 20);
    const std::string port = std::to_string(freeLoopbackPort());
    ASSERT_EQ(agent.configure({"--web", port, "--console-password", AgentProcess::consolePassword}), 0);
    json::object push = changedConfig({{"Config", json::object{{"HeartBeat", "2"}}}}, "1.0.0");
    push["NextCallAfter"] = 1;
    TestManager manager(certificates().file("good.pem"), certificates().file("collector.key"),
                        scenarioWith(json::array{push}));
    ASSERT_NO_FATAL_FAILURE(pointAgentAt(manager));

    auto process = agent.start();
    std::atomic<bool> done{false};
    std::atomic<int> logins{0}, imports{0};
    std::vector<std::thread> users;
    for (int i = 0; i < 2; ++i)
        users.emplace_back([&] {
            ConsoleUser user(port);
            while (!done)
                if (user.login()) ++logins;
        });
    users.emplace_back([&] {
        ConsoleUser user(port);
        while (!done) {
            if (!user.login()) continue;
            const std::string exported = user.exportConfiguration();
            if (!exported.empty() && user.importConfiguration(exported) == 200) ++imports;
        }
    });
    constexpr std::size_t pushes = 6;
    const bool acknowledged =
        waitFor([&] { return manager.requests("acknowledge").size() >= pushes && imports >= 2; },
                std::chrono::seconds(150 * sanitizerSlowdown()));
    done = true;
    for (auto& user : users) user.join();
    EXPECT_TRUE(acknowledged) << manager.requests("acknowledge").size() << " pushes acknowledged, " << imports
                              << " imports, " << logins << " logins\n"
                              << manager.diagnostics();
    for (const auto& ack : manager.requests("acknowledge")) EXPECT_TRUE(errorCodes(ack).empty());
    std::printf("[ figures  ] %zu pushes acknowledged beside %d console logins and %d imports\n",
                manager.requests("acknowledge").size(), logins.load(), imports.load());
    // The console answers.
    ConsoleUser user(port);
    EXPECT_TRUE(waitFor([&] { return user.login(); }, std::chrono::seconds(60 * sanitizerSlowdown())));
    ASSERT_NO_FATAL_FAILURE(expectStopAnswered(*process, agent, "after the pushes beside the console"));
}

// A manager that pushes a changed configuration at every request, so the agent resets again and again, while four
// people log in at the console (each login a save) and two more open the login page again and again: each of their
// requests, and those after the logins, ends within 5 s, answered or refused at once while the console is down for a
// reset, never held unanswered. (A reset once left a request it had accepted unserved while its stop waited
// for a login's turn at the password check.)
TEST(ManagerEndToEndTest, ResetsOneAfterAnotherBesideConsoleLoginsLeaveNoRequestUnanswered)
{
    AgentProcess agent;
    agent.writeScript(100000, 20);
    const std::string port = std::to_string(freeLoopbackPort());
    ASSERT_EQ(agent.configure({"--web", port, "--console-password", AgentProcess::consolePassword}), 0);
    // The manager answers its list in turn and repeats the last: enough for every request of the test.
    json::array pushes;
    for (int i = 0; i < 400; ++i) {
        const std::string level = i % 2 == 0 ? "2" : "3";
        json::object push = changedConfig({{"Config", json::object{{"AgentLog", level}}}}, "1.0." + level);
        push["NextCallAfter"] = 1;
        pushes.push_back(push);
    }
    TestManager manager(certificates().file("good.pem"), certificates().file("collector.key"),
                        scenarioWith(std::move(pushes)));
    ASSERT_NO_FATAL_FAILURE(pointAgentAt(manager));

    auto process = agent.start();
    ASSERT_TRUE(manager.waitForRequest("acknowledge", std::chrono::seconds(90 * sanitizerSlowdown())))
        << agent.agentLog() << manager.diagnostics();
    const std::size_t acknowledgedBefore = manager.requests("acknowledge").size();

    // One request for the login page: answered (curl's exit 0), refused or cut off (another non-zero exit) or left
    // without an answer until curl's limit (exit 28).
    const auto bound = 5s * sanitizerSlowdown();
    const std::string limit = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count());
    struct Probe {
        int exitCode;
        std::chrono::steady_clock::duration taken;
    };
    const auto probe = [&] {
        const auto sent = std::chrono::steady_clock::now();
        const ProcessResult r = runProcess({"curl", "-sk", "-o", "/dev/null", "--max-time", limit,
                                            "https://127.0.0.1:" + port + "/auth/login"},
                                           "", 60s);
        return Probe{r.exitCode, std::chrono::steady_clock::now() - sent};
    };
    std::atomic<bool> done{false};
    std::atomic<int> logins{0};
    std::vector<Probe> probes;
    std::vector<std::thread> users;
    for (int i = 0; i < 4; ++i)
        users.emplace_back([&] {
            ConsoleUser user(port);
            while (!done)
                if (user.login()) ++logins;
        });
    std::mutex probesMutex;
    for (int i = 0; i < 2; ++i)
        users.emplace_back([&] {
            while (!done) {
                const Probe p = probe();
                std::lock_guard lock(probesMutex);
                probes.push_back(p);
            }
        });
    std::this_thread::sleep_for(25s);
    done = true;
    for (auto& user : users) user.join();
    const std::size_t acknowledged = manager.requests("acknowledge").size() - acknowledgedBefore;
    // The pushes go on: a few requests after the logins as well.
    for (int i = 0; i < 5; ++i) probes.push_back(probe());

    // Refused at once: no listener while the console is down, or closed by the console being stopped.
    const auto refusedBound = 1s * sanitizerSlowdown();
    int answered = 0;
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (std::size_t i = 0; i < probes.size(); ++i) {
        const double seconds = std::chrono::duration<double>(probes[i].taken).count();
        if (probes[i].exitCode == 0) {
            ++answered;
            EXPECT_LT(probes[i].taken, bound + 1s) << "request " << i << " answered in " << seconds << " s";
        } else {
            EXPECT_NE(probes[i].exitCode, 28) << "request " << i << " of " << probes.size()
                                              << " had no answer within " << limit << " s";
            EXPECT_LT(probes[i].taken, refusedBound)
                << "request " << i << " was held " << seconds << " s before it was refused (curl's exit "
                << probes[i].exitCode << ")";
        }
        slowest = std::max(slowest, probes[i].taken);
    }
    std::printf("[ figures  ] %zu pushes acknowledged beside %d console logins in 25 s; %zu requests, %d answered, "
                "the slowest in %.2f s\n",
                acknowledged, logins.load(), probes.size(), answered, std::chrono::duration<double>(slowest).count());
    // Resets came during the logins (a loaded machine makes them fewer), and the console served between them.
    EXPECT_GE(acknowledged, 2u) << manager.diagnostics();
    EXPECT_GE(logins.load(), 5) << agent.agentLog().substr(0, 20000);
    EXPECT_GE(answered, 1);
    ASSERT_NO_FATAL_FAILURE(expectStopAnswered(*process, agent, "after the resets beside the console"));
}

// A manager's keys and a new file destination pushed, then the console's export imported back, then the export
// pushed: the file destination is taken and written; the pushed keys stay readable under whatever private key the
// import leaves (the link goes on authenticating with the pushed key); the export is taken without the settings the
// managed layer cannot set, and only the one whose value differs from the value in force is named.
TEST(ManagerEndToEndTest, PushedKeysOutliveAnImportAndAPushedExportOrFileDestinationIsTaken)
{
    AgentProcess agent;
    agent.writeScript(100000, 20);
    const std::string port = std::to_string(freeLoopbackPort());
    ASSERT_EQ(agent.configure({"--web", port, "--console-password", AgentProcess::consolePassword}), 0);
    const std::string pushedKey = "E2E-Pushed-Manager-Key-52";
    json::object scenario = scenarioWith(json::array{});
    TestManager manager(certificates().file("good.pem"), certificates().file("collector.key"), scenario);
    ASSERT_NO_FATAL_FAILURE(pointAgentAt(manager));
    const std::string pushedFile = agent.work.file("pushed.log");
    json::object first = changedConfig(
        {{"QOM", json::object{{"QOM1IP", "127.0.0.1"},
                              {"QOM1Port", std::to_string(manager.port())},
                              {"QOM1AuthKey", pushedKey}}},
         {"Network", json::object{{"FileOutput1FileName", agent.eventsFile()}, {"FileOutput2FileName", pushedFile}}}},
        "1.0.0");
    // The link asks again every 2 seconds or so.
    first["NextCallAfter"] = 2;
    json::object unchanged = unchangedConfig();
    unchanged["NextCallAfter"] = 2;
    scenario["configs"] = json::array{first, unchanged};
    manager.setScenario(scenario);

    auto process = agent.start();
    ASSERT_TRUE(manager.waitForRequest("acknowledge", std::chrono::seconds(90 * sanitizerSlowdown())))
        << agent.agentLog() << manager.diagnostics();
    EXPECT_TRUE(errorCodes(manager.requests("acknowledge").front()).empty());
    // From now on the manager takes only the key it sent.
    scenario["authKey"] = pushedKey;
    manager.setScenario(scenario);
    const auto firstAck = manager.requests("acknowledge").front().at("time").to_number<double>();
    ASSERT_TRUE(waitFor([&] { return answeredPingWithKeySince(manager, firstAck, pushedKey); },
                        std::chrono::seconds(90 * sanitizerSlowdown())))
        << agent.agentLog() << manager.diagnostics();
    // The new file destination writes the events.
    EXPECT_TRUE(waitFor(
        [&] {
            for (const std::string& path : filesUnder(agent.work.path()))
                if (path.find("pushed") != std::string::npos && !readFile(path).empty()) return true;
            return false;
        },
        std::chrono::seconds(60 * sanitizerSlowdown())))
        << agent.agentLog();

    // The console's export imported back: the link still reads the pushed key.
    ConsoleUser user(port);
    ASSERT_TRUE(waitFor([&] { return user.login(); }, std::chrono::seconds(60 * sanitizerSlowdown())));
    const std::string exported = user.exportConfiguration();
    ASSERT_FALSE(exported.empty());
    const double imported = nowSeconds();
    ASSERT_EQ(user.importConfiguration(exported), 200);
    // The reset the import asks for starts the link again, with the version request; its pings carry the key.
    double restarted = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            for (const auto& request : manager.requests("version"))
                if (const double time = request.at("time").to_number<double>(); time > imported) {
                    restarted = time;
                    return true;
                }
            return false;
        },
        std::chrono::seconds(60 * sanitizerSlowdown())))
        << agent.agentLog() << manager.diagnostics();
    ASSERT_TRUE(waitFor([&] { return answeredPingWithKeySince(manager, restarted, pushedKey); },
                        std::chrono::seconds(90 * sanitizerSlowdown())))
        << agent.agentLog() << manager.diagnostics();
    EXPECT_EQ(agent.agentLog().find("Invalid Auth key"), std::string::npos);

    // The export pushed whole, its cache size changed: taken, the event source identifier (as in force) left out
    // silently, the cache size named.
    json::value document = json::parse(exported);
    json::object& configuration = document.at("Configuration").as_object();
    ASSERT_TRUE(configuration.contains("Network") && configuration.contains("Config"));
    ASSERT_TRUE(configuration.at("Config").as_object().contains("EventSourceId"));
    const std::string cacheSize = text(configuration.at("Network").at("CacheSize"));
    configuration["Network"].as_object()["CacheSize"] = std::to_string(std::stoul(cacheSize) + 1);
    configuration["Config"].as_object()["HeartBeat"] = "3";
    json::object whole = changedConfig({}, "1.0.1");
    whole["Configuration"] = json::serialize(json::object{{"Configuration", configuration}});
    scenario["configs"] = json::array{whole};
    manager.setScenario(scenario);
    ASSERT_TRUE(waitFor([&] { return manager.requests("acknowledge").size() >= 2; },
                        std::chrono::seconds(90 * sanitizerSlowdown())))
        << agent.agentLog() << manager.diagnostics();
    EXPECT_EQ(errorCodes(manager.requests("acknowledge")[1]),
              std::vector<std::int64_t>{Cfg::registrySectionNumber(Cfg::Section::Network)});
    const std::string remote = AgentProcess::productKey() + "-Remote";
    EXPECT_EQ(agent.registryValue(remote + "\\Config", "HeartBeat"), std::optional<std::string>("3"));
    EXPECT_FALSE(agent.registryValue(remote + "\\Network", "CacheSize").has_value());
    EXPECT_FALSE(agent.registryValue(remote + "\\Config", "EventSourceId").has_value());

    ASSERT_NO_FATAL_FAILURE(expectStopAnswered(*process, agent, "after the pushes and the import"));
    EXPECT_EQ(agent.agentLog().find(pushedKey), std::string::npos);
}

namespace {

// The collector of a TLS_AUTH destination (Python, from the message description) taking one connection: it checks the
// agent's proof of the shared key and reads records until it has the number given. It waits for the connection for
// as long as the agent's designed reconnection takes, and longer.
ProcessResult collectTlsAuth(std::uint16_t port, const std::string& key, int records)
{
    const std::string conf = json::serialize(json::object{
        {"port", port},
        {"cert", certificates().file("good.pem")},
        {"key", certificates().file("collector.key")},
        {"authKey", key},
        {"constant", authenticationConstant},
        {"iv", aesDefaultIvHex},
        {"aad", aesAdditionalData},
        {"groups", json::array{certificates().file("modp_2048.pem"), certificates().file("modp_3072.pem")}},
        {"plan", json::array{json::value("good:" + std::to_string(records))}}});
    std::string script = tlsAuthCollector;
    const std::string wait = "listener.settimeout(30)";
    script.replace(script.find(wait), wait.size(), "listener.settimeout(" + std::to_string(120 * sanitizerSlowdown()) + ")");
    return runProcess({"/usr/bin/python3", "-I", "-c", script, conf}, "",
                      std::chrono::seconds(150 * sanitizerSlowdown()));
}

}  // namespace

// A console export pushed back whole carries the export's own private key: the host keeps its own, so the secrets of
// every layer stay readable. A TLS_AUTH destination of the local layer (which the push does not name) authenticates
// with its collector after the push, the managed layer holds no private key, and nothing names the key in the
// acknowledgement.
TEST(ManagerEndToEndTest, AFullPushOfAConsoleExportKeepsTheHostsKeyAndALocalTlsAuthDestinationAuthenticates)
{
    AgentProcess agent;
    agent.writeScript(100000, 20);
    const std::string port = std::to_string(freeLoopbackPort());
    ASSERT_EQ(agent.configure({"--web", port, "--console-password", AgentProcess::consolePassword}), 0);
    const std::string collectorKey = "E2E-Collector-Key-4711";
    const std::uint16_t collectorPort = freeLoopbackPort();
    {
        // Typed in clear into the local registry, as an administrator does: the agent keeps it encrypted.
        const RegistryKey key =
            WinRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quarrow Systems\\VexilMSSQL\\Network").openKey(true);
        ASSERT_TRUE(key);
        ASSERT_TRUE(WinRegistry::writeString(key, "Destination1Host", "127.0.0.1"));
        ASSERT_TRUE(WinRegistry::writeDword(key, "Destination1Port", collectorPort));
        ASSERT_TRUE(WinRegistry::writeDword(key, "Destination1SocketType", 3));
        ASSERT_TRUE(WinRegistry::writeDword(key, "Destination1Format", 7));
        ASSERT_TRUE(WinRegistry::writeString(key, "Destination1TLSAuthKey", collectorKey));
    }
    json::object scenario = scenarioWith(json::array{});
    TestManager manager(certificates().file("good.pem"), certificates().file("collector.key"), scenario);
    ASSERT_NO_FATAL_FAILURE(pointAgentAt(manager));
    auto process = agent.start();

    // The manager's configuration is the console's export, without the host's own destination.
    ConsoleUser user(port);
    ASSERT_TRUE(waitFor([&] { return user.login(); }, std::chrono::seconds(60 * sanitizerSlowdown())));
    const std::string exported = user.exportConfiguration();
    ASSERT_FALSE(exported.empty());
    json::value document = json::parse(exported);
    json::object& configuration = document.at("Configuration").as_object();
    ASSERT_TRUE(configuration.at("Config").as_object().contains("AgentKey"));
    json::object& network = configuration["Network"].as_object();
    for (auto it = network.begin(); it != network.end();)
        it = it->key().rfind("Destination", 0) == 0 ? network.erase(it) : std::next(it);
    configuration["Config"].as_object()["HeartBeat"] = "3";
    json::object whole = changedConfig({}, "1.0.0");
    whole["Configuration"] = json::serialize(json::object{{"Configuration", configuration}});
    scenario["configs"] = json::array{whole, unchangedConfig()};
    manager.setScenario(scenario);
    ASSERT_TRUE(manager.waitForRequest("acknowledge", std::chrono::seconds(90 * sanitizerSlowdown())))
        << agent.agentLog() << manager.diagnostics();
    EXPECT_TRUE(errorCodes(manager.requests("acknowledge").front()).empty());
    const std::string remote = AgentProcess::productKey() + "-Remote";
    EXPECT_EQ(agent.registryValue(remote + "\\Config", "HeartBeat"), std::optional<std::string>("3"));
    EXPECT_FALSE(agent.registryValue(remote + "\\Config", "AgentKey").has_value());
    ASSERT_TRUE(waitFor([&] { return agent.agentLog().find("VexilMSSQL restarting") != std::string::npos; },
                        std::chrono::seconds(60 * sanitizerSlowdown())));

    // After the reset the local destination still has its key: it connects, proves it, and delivers.
    const ProcessResult collected = collectTlsAuth(collectorPort, collectorKey, 3);
    ASSERT_EQ(collected.exitCode, 0) << collected.err << agent.agentLog();
    const json::object report = json::parse(collected.out).as_object();
    const json::object& connection = report.at("connections").as_array().at(0).as_object();
    EXPECT_TRUE(connection.at("c_ok").as_bool()) << collected.out;
    EXPECT_FALSE(text(connection.at("after")).empty()) << collected.out;
    EXPECT_EQ(agent.agentLog().find("Invalid Auth key"), std::string::npos) << agent.agentLog();
    EXPECT_EQ(agent.agentLog().find("No authentication key is set"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(expectStopAnswered(*process, agent, "after a pushed export"));
    EXPECT_EQ(agent.agentLog().find(collectorKey), std::string::npos);
}

// A push with a host-only setting that differs from the host's (left out, named in the acknowledgement) is applied
// all the same: recorded with its version, which the next requests carry, and put in effect by one reset. The same
// push again (its manager key in clear, encrypted anew) is in effect already: acknowledged alike, and no reset.
TEST(ManagerEndToEndTest, APushWithALeftOutSettingIsRecordedAndTheSamePushAgainAsksForNoReset)
{
    AgentProcess agent;
    agent.writeScript(100000, 20);
    ASSERT_EQ(agent.configure({}), 0);
    json::object scenario = scenarioWith(json::array{});
    TestManager manager(certificates().file("good.pem"), certificates().file("collector.key"), scenario);
    ASSERT_NO_FATAL_FAILURE(pointAgentAt(manager));
    json::object push = changedConfig({{"Config", json::object{{"HeartBeat", "3"}, {"UpgradePath", "C:\\Elsewhere"}}},
                                       {"QOM", json::object{{"QOM1IP", "127.0.0.1"},
                                                            {"QOM1Port", std::to_string(manager.port())},
                                                            {"QOM1AuthKey", managerKey}}}},
                                      "1.0.0");
    push["NextCallAfter"] = 2;
    json::object unchanged = unchangedConfig();
    unchanged["NextCallAfter"] = 2;
    scenario["configs"] = json::array{push, push, unchanged};
    manager.setScenario(scenario);

    auto process = agent.start();
    ASSERT_TRUE(waitFor([&] { return manager.requests("acknowledge").size() >= 2; },
                        std::chrono::seconds(120 * sanitizerSlowdown())))
        << agent.agentLog() << manager.diagnostics();
    const std::int64_t config = Cfg::registrySectionNumber(Cfg::Section::Config);
    const auto acks = manager.requests("acknowledge");
    EXPECT_EQ(errorCodes(acks[0]), std::vector<std::int64_t>{config});
    EXPECT_EQ(errorCodes(acks[1]), std::vector<std::int64_t>{config});
    // The request after each push carries its version.
    ASSERT_TRUE(waitFor([&] { return manager.requests("config").size() >= 3; },
                        std::chrono::seconds(60 * sanitizerSlowdown())))
        << agent.agentLog() << manager.diagnostics();
    const auto configs = manager.requests("config");
    const auto version = [](const json::object& request) {
        return text(json::parse(text(request.at("body"))).at("masterConfigVersion"));
    };
    EXPECT_EQ(version(configs[0]), "0.0.0");
    EXPECT_EQ(version(configs[1]), "1.0.0");
    EXPECT_EQ(version(configs[2]), "1.0.0");
    EXPECT_EQ(agent.registryValue(AgentProcess::productKey() + "\\State", "MasterConfigVersion"),
              std::optional<std::string>("1.0.0"));
    // One reset: the first push's. By the third request a reset the second push asked for would have been made.
    const std::string log = agent.agentLog();
    const auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Restarting all services"), 1u) << log;
    EXPECT_EQ(count("VexilMSSQL restarting"), 1u) << log;
    EXPECT_EQ(count("failed to load the remote settings"), 0u) << log;
    const std::string remote = AgentProcess::productKey() + "-Remote";
    EXPECT_EQ(agent.registryValue(remote + "\\Config", "HeartBeat"), std::optional<std::string>("3"));
    EXPECT_FALSE(agent.registryValue(remote + "\\Config", "UpgradePath").has_value());
    ASSERT_NO_FATAL_FAILURE(expectStopAnswered(*process, agent, "after an equal push"));
}

// ---- The memory of a large push ----

namespace {

constexpr double megabytes(std::size_t bytes) { return static_cast<double>(bytes) / (1024 * 1024); }

}  // namespace

// A push of about 16 MB of objectives (just under the bound of an answer) is taken, acknowledged without errors and
// in effect after the reset; on its way the agent's memory peaks at a bounded multiple of the push (the answer, its
// trees and the trial configuration go as soon as the next form exists) and, once the reset has loaded it, the agent
// hands back what the push took beyond the configuration it keeps; a stop is answered at once. The memory figures
// are checked in a plain build only.
TEST(ManagerEndToEndTest, ASixteenMegabytePushIsTakenWithoutHoldingItsMemory)
{
    // Under a sanitizer, where the memory figures are not checked, a quarter of it keeps the test's time modest.
    const int count = sanitizerBuild() ? 3250 : 13000;
    // The bound of an answer of the manager.
    constexpr std::size_t answerBound = 16 * 1024 * 1024;
    AgentProcess agent;
    agent.writeScript(100000, 20);
    ASSERT_EQ(agent.configure({}), 0);
    // Objectives as a large estate has them: each for its own user, on a list of 60 databases (about 1.2 KB).
    std::string databases;
    for (int i = 0; i < 60; ++i) databases += (i ? "," : "") + std::string("Database_Number_") + std::to_string(i);
    json::object objectives;
    for (int i = 1; i <= count; ++i)
        objectives["Objective" + std::to_string(i)] = "0,4,4,4,0,1,0,0,0,0\t*|\t*\t0\tuser_" + std::to_string(i) +
                                                      "\t0\t(all)\t\t1\t\t\t0\t" + databases + "\t0\t0";
    const json::object push = changedConfig({{"Objective", objectives}}, "1.0.0");
    const std::size_t pushSize = json::serialize(push).size();
    ASSERT_LT(pushSize, answerBound);
    if (!sanitizerBuild()) ASSERT_GT(pushSize, answerBound - 2 * 1024 * 1024);
    json::object scenario = scenarioWith(json::array{push, unchangedConfig()});
    // The configuration is answered a while after it is asked for: the agent's memory before the push is taken then.
    scenario["delay"] = json::object{{"config", 3 * sanitizerSlowdown()}};
    TestManager manager(certificates().file("good.pem"), certificates().file("collector.key"), scenario);
    ASSERT_NO_FATAL_FAILURE(pointAgentAt(manager));

    auto process = agent.start({"-c", "-d", "4"});
    const pid_t pid = process->pid();
    ASSERT_TRUE(manager.waitForRequest("register", 60s * sanitizerSlowdown()))
        << agent.agentLog().substr(0, 20000) << manager.diagnostics();
    const auto before = processStatusBytes(pid, "VmRSS");
    ASSERT_TRUE(before);
    // The peak counts from here on.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";

    ASSERT_TRUE(manager.waitForRequest("acknowledge", 120s * sanitizerSlowdown()))
        << agent.agentLog().substr(0, 20000) << manager.diagnostics();
    EXPECT_EQ(json::parse(text(manager.requests("acknowledge").front().at("body"))),
              json::parse(R"({"settingErrors": []})"));
    // In effect: the reset reads the pushed objectives and loads them.
    ASSERT_TRUE(waitFor([&] { return agent.agentLog().find("VexilMSSQL restarting") != std::string::npos; },
                        30s * sanitizerSlowdown()));
    ASSERT_TRUE(waitFor(
        [&] {
            return logSince(agent, agent.agentLog().rfind("VexilMSSQL restarting"))
                       .find("CVexilMSSQLService::Connect: PORT") != std::string::npos;
        },
        60s * sanitizerSlowdown()))
        << "the pushed objectives were not loaded";
    const auto loaded = std::chrono::steady_clock::now();
    // What the agent keeps settles within seconds of the load. The configuration it holds takes several times the
    // push (its layers, the merged view, the objectives).
    const std::size_t keptBound = *before + 12 * pushSize;
    waitFor([&] { return processStatusBytes(pid, "VmRSS").value_or(0) <= keptBound; }, 10s);
    const auto kept = processStatusBytes(pid, "VmRSS");
    const auto peak = processStatusBytes(pid, "VmHWM");
    ASSERT_TRUE(kept && peak);
    std::printf("[ figures  ] a push of %.1f MB (%d long objectives): before %.1f MB, peak %.1f MB (+%.1f MB), kept "
                "%.1f MB (+%.1f MB) %.1f s after the load\n",
                megabytes(pushSize), count, megabytes(*before), megabytes(*peak), megabytes(*peak - *before),
                megabytes(*kept), megabytes(*kept > *before ? *kept - *before : 0),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - loaded).count());
    if (!sanitizerBuild()) {
        EXPECT_LT(*peak - *before, 20 * pushSize) << "the peak of the push";
        EXPECT_LE(*kept, keptBound) << "what the agent keeps after the push";
    }
    ASSERT_NO_FATAL_FAILURE(expectStopAnswered(*process, agent, "after a large push"));
}
