// The demo run as a person starts it: ./scripts/run.sh and the demo tool it runs. A wrong option is refused with its
// name before anything is written; Ctrl-C stops the agent and the event viewer, a second Ctrl-C included; the files
// the run makes are for its user and group only.

#include "tests/AgentConfiguration.h"
#include "tests/AgentProcess.h"

#include "testing/support/SanitizerReports.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <sys/stat.h>

using namespace Vexil::test;
using namespace std::chrono_literals;

namespace {

mode_t modeOf(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The run script with the tests' build (named by an absolute path) and a system root of its own, in a process group
// of its own as a terminal's Ctrl-C reaches it. Whatever of that group is left at the end is killed.
struct RunScript {
    TempDir folder;
    std::unique_ptr<ChildProcess> process;
    ~RunScript()
    {
        if (process && process->pid() > 0) ::kill(-process->pid(), SIGKILL);
    }
    std::string root() const { return folder.file("run"); }
    std::string output() const { return readFile(folder.file("run.out")); }
    ChildProcess* start(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {"/usr/bin/setsid", VEXIL_SOURCE_DIR "/scripts/run.sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        process = std::make_unique<ChildProcess>(
            argv,
            std::map<std::string, std::string>{{"VEXIL_BUILD_DIR", VEXIL_BINARY_DIR},
                                               {"VEXIL_SYSTEM_ROOT", root()},
                                               {"VEXIL_HOST_NAME", "AGENTHOST"}},
            folder.file("run.out"));
        return process.get();
    }
};

}  // namespace

TEST(DemoRunTest, AWrongOptionIsNamedAndNothingIsWritten)
{
    AgentProcess agent;
    const std::vector<std::string> before = filesUnder(agent.root.path());
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    const std::vector<Case> cases = {
        {{"--syslog", "127.0.0.1:5514", "--format", "RFC5424"}, "--format \"RFC5424\""},
        {{"--file-format", "XML"}, "--file-format \"XML\""},
        {{"--syslog", "127.0.0.1:5514", "--protocol", "FOO"}, "--protocol \"FOO\""},
        {{"--syslog", "127.0.0.1:5514", "--protocol", "TLS"}, "--protocol \"TLS\""},
        {{"--syslog", "127.0.0.1:abc"}, "--syslog \"127.0.0.1:abc\""},
        {{"--syslog", "127.0.0.1:99999"}, "--syslog \"127.0.0.1:99999\""},
        {{"--syslog", "127.0.0.1:0"}, "--syslog \"127.0.0.1:0\""},
        {{"--syslog", "127.0.0.1"}, "--syslog \"127.0.0.1\""},
        {{"--syslog", ":514"}, "--syslog \":514\""},
        {{"--web", "abc"}, "--web \"abc\""},
        {{"--web", "65536"}, "--web \"65536\""},
        {{"--heartbeat", "-1"}, "--heartbeat \"-1\""},
        {{"--check-time", "5"}, "--check-time \"5\""},
        {{"--colour", "red"}, "unknown option \"--colour\""},
        {{"--exclude-user"}, "the option --exclude-user needs a value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named);
        std::vector<std::string> argv = {VEXIL_DEMO_CONFIG, "--file", agent.eventsFile()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult r = runProcess(argv, "", 60s, agent.environment());
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_EQ(r.err.find("vexil_demo_config: " + c.named), 0u) << r.err;
        EXPECT_NE(r.err.find("\nusage: "), std::string::npos) << r.err;
        EXPECT_EQ(filesUnder(agent.root.path()), before) << "a refused option wrote nothing";
    }
    const ProcessResult noFile = runProcess({VEXIL_DEMO_CONFIG}, "", 60s, agent.environment());
    EXPECT_EQ(noFile.exitCode, 2);
    EXPECT_NE(noFile.err.find("--file EVENTS is required"), std::string::npos) << noFile.err;
    EXPECT_EQ(filesUnder(agent.root.path()), before);

    // The protocol's name in either case; the collector is reached over the protocol named.
    ASSERT_EQ(agent.configure({"--syslog", "127.0.0.1:5514", "--protocol", "udp", "--syslog", "127.0.0.1:6514",
                               "--format", "cef"}),
              0);
    AgentConfiguration configuration;
    ASSERT_TRUE(configuration->load(0));
    std::vector<std::pair<std::uint16_t, Vexil::Protocol>> collectors;
    for (const auto& destination : configuration->getDestinations()) {
        if (destination.kind != Vexil::DestinationConfig::networkKind) continue;
        collectors.emplace_back(destination.target.port, destination.target.protocol);
        EXPECT_EQ(destination.outputFormat.type, Vexil::OutputFormatType::CEF);
    }
    EXPECT_EQ(collectors, (std::vector<std::pair<std::uint16_t, Vexil::Protocol>>{{5514, Vexil::Protocol::UDP},
                                                                                {6514, Vexil::Protocol::UDP}}));
}

TEST(DemoRunTest, TheRunScriptRefusesAWrongOptionBeforeItWritesAnything)
{
    RunScript script;
    auto run = script.start({"--syslog", "127.0.0.1:5514", "--format", "RFC5424"});
    const auto code = run->wait(300s);
    ASSERT_TRUE(code) << script.output();
    EXPECT_NE(*code, 0) << script.output();
    EXPECT_NE(script.output().find("vexil_demo_config: --format \"RFC5424\""), std::string::npos) << script.output();
    EXPECT_FALSE(std::filesystem::exists(script.root())) << "the system root is left untouched";
}

TEST(DemoRunTest, CtrlCStopsTheAgentAndTheViewerEvenWhenPressedTwice)
{
    RunScript script;
    auto run = script.start({});
    // The viewer shows the events as they arrive.
    const std::string heading = "(Ctrl-C stops the agent):\n";
    ASSERT_TRUE(waitFor(
        [&] {
            if (run->wait(0ms)) return true;
            const std::string out = script.output();
            const auto at = out.find(heading);
            if (at == std::string::npos) return false;
            std::istringstream shown(out.substr(at + heading.size()));
            std::string line;
            while (std::getline(shown, line))
                if (!line.empty() && line.rfind("tail:", 0) != 0) return true;
            return false;
        },
        240s * sanitizerSlowdown()))
        << script.output();
    ASSERT_FALSE(run->wait(0ms)) << "the script ended before it was stopped\n" << script.output();
    std::smatch found;
    const std::string shown = script.output();
    ASSERT_TRUE(std::regex_search(shown, found, std::regex("VexilMSSQL runs \\(process ([0-9]+)\\)"))) << shown;
    const pid_t agent = std::stoi(found[1]);
    const pid_t group = run->pid();

    char day[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(day, sizeof day, "events_%Y%m%d.log", std::localtime(&now));
    const std::string events = script.root() + "/" + day;
    EXPECT_EQ(modeOf(events) & 0027, 0u) << std::oct << modeOf(events);
    EXPECT_EQ(modeOf(script.root() + "/agent.log") & 0027, 0u) << std::oct << modeOf(script.root() + "/agent.log");

    // A stop that takes its time: the agent is held while both presses of Ctrl-C arrive, the second once the first
    // has asked the agent to stop.
    ASSERT_EQ(::kill(agent, SIGSTOP), 0);
    ASSERT_EQ(::kill(-group, SIGINT), 0);
    const auto termPending = [&] {
        const std::string status = readFile("/proc/" + std::to_string(agent) + "/status");
        const auto at = status.find("ShdPnd:\t");
        return at != std::string::npos && (std::stoull(status.substr(at + 8, 16), nullptr, 16) & (1ull << (SIGTERM - 1)));
    };
    EXPECT_TRUE(waitFor(termPending, 30s * sanitizerSlowdown())) << script.output();
    ASSERT_EQ(::kill(-group, SIGINT), 0);
    // The script took the second press (or ended on it) before the agent goes on.
    EXPECT_TRUE(waitFor(
        [&] {
            return script.output().find("VexilMSSQL is stopping") != std::string::npos || ::kill(group, 0) != 0 ||
                   readFile("/proc/" + std::to_string(group) + "/stat").find(") Z") != std::string::npos;
        },
        30s * sanitizerSlowdown()));
    ::kill(agent, SIGCONT);

    const auto code = run->wait(60s * sanitizerSlowdown());
    EXPECT_TRUE(code && *code == 0) << (code ? *code : -1) << "\n" << script.output();
    EXPECT_NE(script.output().find("VexilMSSQL stopped."), std::string::npos) << script.output();
    // Nothing of the run is left: neither the agent nor the viewer.
    EXPECT_TRUE(waitFor([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }, 10s * sanitizerSlowdown()))
        << runProcess({"ps", "-o", "pid,args", "-g", std::to_string(group)}).out;
}
