// The console of the running agent (VexilMSSQL -c against the demo instance) in headless Chromium: every agent page
// loads cleanly and is photographed, a debug log is started and downloaded, the statistics graph grows while events
// flow, changed heartbeats and a new console certificate are applied with a restart from the console, heartbeats
// arrive every minute, and the browser reconnects on the new certificate. The screenshots are kept in the build
// folder (console-screenshots).

#include "tests/AgentProcess.h"

#include "testing/support/RsyslogPeer.h"
#include "web/agent/tests/integration/CurlClient.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>

using namespace Vexil::test;
using namespace std::chrono_literals;

namespace {

const std::string password = "Corr3ct horse!";

std::string heartbeatFileText(const std::string& folder)
{
    std::string text;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().filename().string().rfind("MSSQL-heartbeat", 0) == 0) text += readFile(entry.path().string());
    return text;
}

}  // namespace

TEST(AgentConsoleBrowserTest, EveryPageOfTheRunningAgentInChromium)
{
    AgentProcess agent;
    const std::string port = std::to_string(freeLoopbackPort());
    // Rows all along the test, so that the statistics have something to show.
    agent.writeScript(100000, 20);
    ASSERT_EQ(agent.configure({"--web", port}), 0);
    for (const char* folder : {"hb", "logs"}) std::filesystem::create_directories(agent.driveC() + "/" + folder);
    auto process = agent.start({"-c"});
    ASSERT_TRUE(waitFor([&] {
        return runProcess({"curl", "-sk", "-o", "/dev/null", "--max-time", "10", "https://127.0.0.1:" + port + "/"})
                   .exitCode == 0;
    }, 60s)) << agent.agentLog();

    // The password is set on the page the console offers while it has none.
    Curl curl(port, Curl::anyCertificate);
    const Answer setup = curl.request("/auth/setup");
    const std::string nonce = Curl::nonceIn(setup.body);
    ASSERT_EQ(curl.post("/auth/setup", "password=Corr3ct+horse%21&confirm=Corr3ct+horse%21&nonce=" + nonce).status,
              302);

    const std::string shots = VEXIL_BINARY_DIR "/console-screenshots";
    const ProcessResult browser =
        runProcess({"/usr/bin/python3", "-I", VEXIL_SOURCE_DIR "/web/agent/tests/browser/console_browser.py", "agent",
                    "https://localhost:" + port, "-", password, shots},
                   "", 400s);
    EXPECT_EQ(browser.exitCode, 0) << browser.out << browser.err << agent.agentLog().substr(0, 20000);
    EXPECT_EQ(browser.out.find("FAIL"), std::string::npos) << browser.out;
    std::printf("%s", browser.out.c_str());
    for (const char* page : {"status", "agentlog", "remote", "vexillog", "stats", "certificate", "restart"}) {
        // The PNG header's width and height.
        const std::string png = readFile(shots + "/" + page + ".png");
        ASSERT_GE(png.size(), 24u) << page;
        const auto number = [&](std::size_t at) {
            return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
                   (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
        };
        EXPECT_EQ(number(16), 1280) << page;
        EXPECT_EQ(number(20), 800) << page;
    }

    // Heartbeats, every (real) minute, into the file folder the page named.
    const std::string folder = agent.driveC() + "/hb";
    EXPECT_TRUE(waitFor([&] { return occurrences(heartbeatFileText(folder), "\tMark") >= 2; }, 150s))
        << heartbeatFileText(folder);
    if (browser.out.find("FAIL") != std::string::npos) {
        std::istringstream log(agent.agentLog());
        for (std::string line; std::getline(log, line);)
            if (line.find("ertificate") != std::string::npos || line.find("Web Console") != std::string::npos)
                std::printf("%s\n", line.c_str());
    }

    process->signal(SIGTERM);
    const auto code = process->wait(60s);
    ASSERT_TRUE(code) << "the agent did not stop";
    EXPECT_EQ(*code, 0);
}

// The range slider of a graph with enough points to narrow, used with the pointer. A graph point is a five-minute
// window: the agent's clock (not its timers) is stepped half an hour on while it runs, as after half an hour of
// delivery.
TEST(AgentConsoleBrowserTest, TheStatisticsSliderNarrowsTheGraphUnderThePointer)
{
    ASSERT_TRUE(std::filesystem::exists(AgentProcess::faketimeLibrary)) << "scripts/install-deps.sh installs faketime";
    AgentProcess agent;
    const std::string port = std::to_string(freeLoopbackPort());
    agent.writeScript(100000, 20);
    ASSERT_EQ(agent.configure({"--web", port}), 0);
    const std::string clock = agent.work.file("clock");
    writeFile(clock, "+0\n");
    const auto environment = agent.environmentWithClock(clock);
    ChildProcess process({VEXIL_AGENT_PROGRAM, "-c"}, environment, agent.work.file("agent.log"));
    ASSERT_TRUE(waitFor([&] {
        return runProcess({"curl", "-sk", "-o", "/dev/null", "--max-time", "10", "https://127.0.0.1:" + port + "/"})
                   .exitCode == 0;
    }, 60s)) << agent.agentLog();
    Curl curl(port, Curl::anyCertificate);
    const std::string nonce = Curl::nonceIn(curl.request("/auth/setup").body);
    ASSERT_EQ(curl.post("/auth/setup", "password=Corr3ct+horse%21&confirm=Corr3ct+horse%21&nonce=" + nonce).status,
              302);
    ASSERT_TRUE(waitFor([&] { return !agent.eventLines().empty(); }, 60s)) << agent.agentLog();
    // The clock library reads the file again only now and then: the login page's nonce must be given on the new
    // clock, or the post half an hour later finds it expired. The second turn after the step runs on it.
    const std::size_t turns = occurrences(agent.agentLog(), "sending logs");
    writeFile(clock, "+1800\n");
    ASSERT_TRUE(waitFor([&] { return occurrences(agent.agentLog(), "sending logs") >= turns + 2; }, 60s))
        << agent.agentLog();

    const std::string shot = VEXIL_BINARY_DIR "/console-screenshots/stats-slider.png";
    std::filesystem::create_directories(VEXIL_BINARY_DIR "/console-screenshots");
    const ProcessResult browser =
        runProcess({"/usr/bin/python3", "-I", VEXIL_SOURCE_DIR "/web/agent/tests/browser/console_browser.py", "slider",
                    "https://localhost:" + port, "-", password, shot},
                   "", 300s);
    std::printf("%s", browser.out.c_str());
    EXPECT_EQ(browser.exitCode, 0) << browser.out << browser.err;
    EXPECT_EQ(browser.out.find("FAIL"), std::string::npos) << browser.out;

    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(60s), std::optional<int>(0)) << agent.agentLog().substr(0, 20000);
}
