// The console of the agent as it runs for a person: VexilMSSQL installed as a service and started by the service
// control stand-in, against the demo instance. A restart from the console rebuilds the agent in the same process and
// the console answers again; a lock-out outlives a restart of the process.

#include "tests/AgentProcess.h"

#include "common/platform/ServiceControl.h"
#include "testing/support/RsyslogPeer.h"
#include "web/agent/tests/integration/CurlClient.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

using namespace Vexil;
using namespace Vexil::test;
using namespace std::chrono_literals;

namespace {

const std::string serviceName = "VexilMSSQL";

// The status code of one request without a session, or 0 while nothing answers.
int answerOf(const std::string& port, const std::string& path)
{
    const auto r = runProcess({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                               "https://127.0.0.1:" + port + path},
                              "", 30s);
    return r.exitCode == 0 ? std::atoi(r.out.c_str()) : 0;
}

std::string nonceOf(const std::string& page)
{
    const std::string marker = "name=\"nonce\" value=\"";
    const auto at = page.find(marker);
    return at == std::string::npos ? "" : page.substr(at + marker.size(), 36);
}

class ConsoleEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = std::to_string(freeLoopbackPort());
        agent.writeScript(0, 1);
        ASSERT_EQ(agent.configure({"--web", port}), 0);
        // The control manager starts the service with the environment of its caller, as a service inherits the
        // system's: the demo instance's driver and the system root.
        for (const auto& [name, value] : agent.environment()) setenv(name.c_str(), value.c_str(), 1);
        const ProcessResult installed = agent.run({"-i"});
        ASSERT_EQ(installed.exitCode, 0) << installed.out;
    }
    void TearDown() override
    {
        std::uint32_t state = 0;
        if (ServiceControlManager::queryState(serviceName, state) == ERROR_SUCCESS && state != SERVICE_STOPPED)
            stopService();
    }

    // Started, not yet waited for.
    pid_t launchService()
    {
        pid_t pid = 0;
        // A stopped service's process reports STOPPED shortly before it ends: until then a start is refused.
        LSTATUS started = ERROR_SERVICE_ALREADY_RUNNING;
        EXPECT_TRUE(waitFor([&] {
            started = ServiceControlManager::startService(serviceName, &pid);
            return started != ERROR_SERVICE_ALREADY_RUNNING;
        }, 30s));
        EXPECT_EQ(started, ERROR_SUCCESS);
        return pid;
    }
    // Started, and its console answers.
    pid_t startService()
    {
        const pid_t pid = launchService();
        const bool answered = waitFor([&] { return answerOf(port, "/auth/login") != 0; }, 60s);
        if (!answered) ADD_FAILURE() << "the console did not answer\n" << eventLog();
        return pid;
    }
    void stopService()
    {
        ASSERT_EQ(ServiceControlManager::stopService(serviceName), ERROR_SUCCESS);
        EXPECT_TRUE(waitFor([] {
            std::uint32_t state = 0;
            ServiceControlManager::queryState(serviceName, state);
            return state == SERVICE_STOPPED;
        }, 60s)) << eventLog();
    }
    std::string eventLog() const { return readFile(agent.root.hostDir() + "/eventlog/Application.jsonl"); }

    AgentProcess agent;
    std::string port;
};

}  // namespace

TEST_F(ConsoleEndToEndTest, ARestartFromTheConsoleRebuildsTheAgentAndTheConsoleAnswersAgain)
{
    const pid_t pid = startService();
    Curl curl(port, Curl::anyCertificate);
    // No password yet: the console offers only the page that sets one, on loopback.
    const Answer setup = curl.request("/auth/setup");
    ASSERT_EQ(setup.status, 200);
    const Answer set = curl.post("/auth/setup", "password=Corr3ct+horse%21&confirm=Corr3ct+horse%21&nonce=" +
                                                    nonceOf(setup.body));
    ASSERT_EQ(set.status, 302) << set.body;
    ASSERT_EQ(curl.login().status, 302);
    const Answer status = curl.request("/status");
    ASSERT_EQ(status.status, 200);

    const Answer restart = curl.post("/restart", "nonce=" + nonceOf(status.body));
    ASSERT_EQ(restart.status, 200);
    EXPECT_NE(restart.body.find("Applying Settings!"), std::string::npos);
    // The old console answers 503 until the agent core, rebuilt in the same process, serves a new one.
    EXPECT_TRUE(waitFor([&] { return answerOf(port, "/auth/login") == 200; }, 60s)) << eventLog();
    const Answer after = curl.request("/status");
    EXPECT_EQ(after.status, 302);
    EXPECT_EQ(after.header("Location"), "/auth/login");
    ASSERT_EQ(curl.login().status, 302);
    EXPECT_EQ(curl.request("/status").status, 200);
    std::uint32_t state = 0;
    EXPECT_EQ(ServiceControlManager::queryState(serviceName, state), ERROR_SUCCESS);
    EXPECT_EQ(state, SERVICE_RUNNING);
    EXPECT_EQ(::kill(pid, 0), 0) << "the service process ended";

    // Three wrong passwords lock the console, and the lock holds when the process itself is restarted.
    Curl guesser(port, Curl::anyCertificate);
    for (int i = 0; i < 3; ++i) {
        const std::string nonce = Curl::nonceIn(guesser.request("/auth/login").body);
        guesser.post("/auth/validate", "username=vexil&password=wrong&nonce=" + nonce);
    }
    EXPECT_EQ(guesser.request("/status").header("Location"), "/auth/login?locked");
    stopService();
    startService();
    Curl later(port, Curl::anyCertificate);
    EXPECT_EQ(later.request("/status").header("Location"), "/auth/login?locked");
    // Even the right password is turned away until the lock ends.
    const std::string nonce = Curl::nonceIn(later.request("/auth/login?locked").body);
    ASSERT_FALSE(nonce.empty());
    EXPECT_EQ(later.post("/auth/validate", "username=vexil&password=Corr3ct+horse%21&nonce=" + nonce).header("Location"),
              "/auth/login?locked");
    stopService();
}

// The installer starts the services and may stop them again at once: a stop that lands while the agent is still
// starting ends it all the same, wherever in its start-up it lands.
TEST_F(ConsoleEndToEndTest, AStopWhileTheAgentStartsEndsIt)
{
    for (const auto delay : {0ms, 50ms, 100ms, 150ms, 200ms, 300ms, 400ms, 600ms}) {
        SCOPED_TRACE(std::to_string(delay.count()) + " ms");
        launchService();
        std::this_thread::sleep_for(delay);
        stopService();
        if (HasFailure()) return;
    }
}
