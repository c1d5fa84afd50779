// The agent and the registry that holds its configuration, as an administrator meets them: a value edited with the
// registry tool while the agent runs wins at a reset and at a stop, a store that cannot be read stops the start
// and is left as it was, a store emptied to no bytes is named when it is set up anew, and a duplicate audit policy
// in any layer is passed over once.

#include "tests/AgentProcess.h"

#include "testing/support/RsyslogPeer.h"
#include "testing/support/SanitizerReports.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace Vexil::test;
using namespace std::chrono_literals;

namespace {

// An administrator's sqlite3 shell holding the store in an exclusive transaction until the object ends: writers
// are kept out, and in SQLite's exclusive locking mode readers as well.
class StoreHolder {
public:
    StoreHolder(const std::string& store, const TempDir& work, bool keepReadersOut)
        : input_(work.file("holder.sql")), output_(work.file("holder.out"))
    {
        EXPECT_EQ(::mkfifo(input_.c_str(), 0600), 0);
        shell_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/sqlite3", "-bail", store, ".read " + input_},
            std::map<std::string, std::string>{}, output_);
        // The shell reads its statements from the FIFO as they come; it ends, letting the store go, at its end.
        EXPECT_TRUE(waitFor([&] { return (fd_ = ::open(input_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
        const std::string sql = std::string(keepReadersOut ? "PRAGMA locking_mode=EXCLUSIVE;\n" : "") +
                                "BEGIN EXCLUSIVE;\nSELECT count(*) FROM keys;\nSELECT 'the store is held';\n";
        EXPECT_EQ(::write(fd_, sql.data(), sql.size()), static_cast<ssize_t>(sql.size()));
        EXPECT_TRUE(waitFor([&] { return readFile(output_).find("the store is held") != std::string::npos; }, 30s))
            << readFile(output_);
    }
    ~StoreHolder()
    {
        if (fd_ >= 0) ::close(fd_);
        EXPECT_EQ(shell_->wait(30s), std::optional<int>(0)) << readFile(output_);
        std::filesystem::remove(input_);
    }

private:
    std::string input_, output_;
    std::unique_ptr<ChildProcess> shell_;
    int fd_ = -1;
};

// Whether the process has the file open.
bool hasOpen(pid_t pid, const std::string& file)
{
    std::error_code error;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        if (std::filesystem::read_symlink(fd.path(), error) == file) return true;
    }
    return false;
}

}  // namespace

TEST(ConfigurationStoreEndToEnd, AValueEditedInTheStoreWhileTheAgentRunsWinsAtTheResetAndAtTheStop)
{
    AgentProcess agent;
    RsyslogPeer::Options tcpOnly;
    tcpOnly.udp = false;
    RsyslogPeer first(tcpOnly), second(tcpOnly);
    const std::string webPort = std::to_string(freeLoopbackPort());
    agent.writeScript(100000, 5, nowSeconds());
    ASSERT_EQ(agent.configure({"--syslog", "127.0.0.1:" + std::to_string(first.port()), "--format", "JSON", "--web",
                               webPort, "--console-password", AgentProcess::consolePassword}),
              0);
    const std::string network = AgentProcess::productKey() + "\\Network";
    const std::string config = AgentProcess::productKey() + "\\Config";
    const std::string cef = "3";
    const auto edit = [&](const std::string& key, const std::string& name, const std::string& value) {
        const ProcessResult r = agent.registryTool({"add", key, "/v", name, "/t", "REG_DWORD", "/d", value, "/f"});
        ASSERT_EQ(r.exitCode, 0) << r.out;
    };

    auto process = agent.start();
    ASSERT_FALSE(first.waitForLines(1, 30s).empty()) << agent.agentLog() << first.diagnostics();
    // The existing destination moves to another collector and another format.
    edit(network, "Destination1Port", std::to_string(second.port()));
    edit(network, "Destination1Format", cef);
    AgentProcess::restartFromConsole(webPort);
    const auto lines = second.waitForLines(2, 60s);
    ASSERT_GE(lines.size(), 2u) << "no connection on the edited port; the registry holds port "
                                << agent.registryValue(network, "Destination1Port").value_or("none") << ", the first "
                                << "collector has " << first.lines().size() << " lines\n"
                                << agent.agentLog();
    EXPECT_NE(lines.back().find("CEF:0|"), std::string::npos) << lines.back();
    EXPECT_EQ(agent.registryValue(network, "Destination1Port"), std::to_string(second.port()));
    EXPECT_EQ(agent.registryValue(network, "Destination1Format"), cef);

    // An edit of a value the agent read at its start, then a stop.
    edit(config, "HeartBeat", "5");
    process->signal(SIGTERM);
    ASSERT_EQ(process->wait(60s), std::optional<int>(0)) << agent.agentLog();
    EXPECT_EQ(agent.registryValue(config, "HeartBeat"), "5");
    EXPECT_EQ(agent.registryValue(network, "Destination1Port"), std::to_string(second.port()));
    EXPECT_EQ(agent.registryValue(network, "Destination1Format"), cef);
}

TEST(ConfigurationStoreEndToEnd, AStoreThatCannotBeReadStopsTheStartAndIsNotWritten)
{
    enum Kind { randomBytes, folder };
    for (const auto& [kind, cause] : {std::pair{randomBytes, "file is not a database"},
                                      std::pair{folder, "is a folder, not a regular file"}}) {
        SCOPED_TRACE(cause);
        AgentProcess agent;
        ASSERT_EQ(agent.configure({}), 0);
        const std::string store = agent.root.hostDir() + "/registry.db";
        for (const char* extra : {"-wal", "-shm"}) std::filesystem::remove(store + extra);
        std::string bytes;
        if (kind == randomBytes) {
            std::ifstream random("/dev/urandom", std::ios::binary);
            bytes.resize(64 * 1024);
            random.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            writeFile(store, bytes);
        } else {
            std::filesystem::remove(store);
            std::filesystem::create_directory(store);
        }

        const ProcessResult r = agent.run({"-c"}, "", 30s);
        ASSERT_FALSE(r.timedOut) << "the agent started on an unreadable store\n" << r.out;
        // Another start would find it alike: the unit does not start the agent again.
        EXPECT_EQ(r.exitCode, 78) << r.out;
        EXPECT_NE(r.out.find("Failed to load configuration from registry"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(store), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(cause), std::string::npos) << r.out;
        if (kind == randomBytes) {
            EXPECT_TRUE(readFile(store) == bytes) << "the store was written";
        } else {
            EXPECT_TRUE(std::filesystem::is_empty(store)) << "the store was written";
        }
        EXPECT_FALSE(std::filesystem::exists(store + "-wal"));
    }
}

// Another process holds the store (an administrator's sqlite3 shell in an exclusive transaction): from before the
// start, readers kept out too, or taken while the agent runs. A stop is answered within 5 s all the same, in the
// foreground and as the service systemd runs, and ends the agent as a stop does.
TEST(ConfigurationStoreEndToEnd, AStopIsAnsweredWithinFiveSecondsWhileAnotherProcessHoldsTheStore)
{
    for (const bool asService : {false, true}) {
        for (const bool fromTheStart : {true, false}) {
            SCOPED_TRACE(std::string(asService ? "service mode" : "foreground") +
                         (fromTheStart ? ", held from before the start" : ", held while it runs"));
            AgentProcess agent;
            ASSERT_EQ(agent.configure({}), 0);
            agent.writeScript(20, 1000, nowSeconds() - 1);
            const std::string store = agent.root.hostDir() + "/registry.db";
            auto environment = agent.environment();
            if (asService)
                environment.insert({{"VEXIL_SERVICE_NAME", "VexilMSSQL"}, {"INVOCATION_ID", "0123456789abcdef"},
                                    {"NOTIFY_SOCKET", agent.work.file("no-notify-socket")}});
            std::vector<std::string> args = {VEXIL_AGENT_PROGRAM, "-d", "3"};
            if (!asService) args.insert(args.begin() + 1, "-c");

            std::unique_ptr<StoreHolder> holder;
            if (fromTheStart) holder = std::make_unique<StoreHolder>(store, agent.work, true);
            ChildProcess process(args, environment, agent.work.file("agent.log"));
            if (fromTheStart) {
                // It waits for the store.
                ASSERT_TRUE(waitFor([&] { return hasOpen(process.pid(), store); }, 60s)) << agent.agentLog();
            } else {
                ASSERT_TRUE(waitFor([&] { return !agent.eventLines().empty(); }, 120s)) << agent.agentLog();
                holder = std::make_unique<StoreHolder>(store, agent.work, false);
            }
            process.signal(SIGTERM);
            const auto code = process.wait(5s * sanitizerSlowdown());
            if (!code) {
                ADD_FAILURE() << "the stop waits for the store\n" << agent.agentLog();
                continue;
            }
            EXPECT_EQ(*code, 0) << agent.agentLog();
            EXPECT_NE(agent.agentLog().find("Stop request received"), std::string::npos) << agent.agentLog();
        }
    }
}

// A store that another process holds, readers kept out, for longer than the start waits for it: the start ends within
// its bound, once, with the reason named.
TEST(ConfigurationStoreEndToEnd, AStartThatCannotHaveTheStoreWithinItsBoundEndsWithTheReason)
{
    AgentProcess agent;
    ASSERT_EQ(agent.configure({}), 0);
    const std::string store = agent.root.hostDir() + "/registry.db";
    StoreHolder holder(store, agent.work, true);
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult r = agent.run({"-c", "-d", "3"}, "", 60s * sanitizerSlowdown());
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    ASSERT_FALSE(r.timedOut) << "the start waits for the store again and again\n" << r.out;
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("The registry store cannot be opened: cannot set up " + store + ": database is locked"),
              std::string::npos)
        << r.out;
    EXPECT_LT(took.count(), 50 * sanitizerSlowdown()) << r.out;
}

TEST(ConfigurationStoreEndToEnd, AStoreEmptiedToNoBytesIsNamedInAWarningOnceItIsSetUpAnew)
{
    AgentProcess agent;
    ASSERT_EQ(agent.configure({}), 0);
    const std::string store = agent.root.hostDir() + "/registry.db";
    for (const char* extra : {"-wal", "-shm"}) std::filesystem::remove(store + extra);
    std::filesystem::resize_file(store, 0);
    const std::string warning = "Registry store " + store + " was empty (0 bytes): set up as a new store";
    const std::string idle = "No vexil audit policies are active";

    // The first start sets the store up anew and runs on defaults; the next start finds a store and says nothing.
    for (const bool emptied : {true, false}) {
        SCOPED_TRACE(emptied ? "emptied store" : "store set up by the first start");
        std::filesystem::remove(agent.work.file("agent.log"));
        auto process = agent.start();
        ASSERT_TRUE(waitFor([&] { return agent.agentLog().find(idle) != std::string::npos; }, 60s))
            << agent.agentLog();
        process->signal(SIGTERM);
        ASSERT_EQ(process->wait(60s), std::optional<int>(0)) << agent.agentLog();
        const std::string log = agent.agentLog();
        EXPECT_EQ(occurrences(log, warning), emptied ? 1u : 0u) << log;
        if (emptied) {
            EXPECT_LT(log.find(warning), log.find(idle)) << log;
        }
    }
}

TEST(ConfigurationStoreEndToEnd, ADuplicateAuditPolicyIsPassedOverOnceInEveryLayerAndRemovedOnlyFromTheAgentsOwn)
{
    const std::vector<std::pair<std::string, bool>> layers = {
        {AgentProcess::productKey(), true},
        {"HKLM\\SOFTWARE\\Policies\\Quarrow Systems\\VexilMSSQL\\5.0.0.0", false},
        {"HKLM\\SOFTWARE\\Quarrow Systems\\VexilMSSQL-Remote", false},
    };
    for (const auto& [layer, removed] : layers) {
        SCOPED_TRACE(layer);
        AgentProcess agent;
        ASSERT_EQ(agent.configure({}), 0);
        const auto objective = agent.registryValue(AgentProcess::productKey() + "\\Objective", "Objective1");
        ASSERT_TRUE(objective);
        const std::string section = layer + "\\Objective";
        for (const char* name : {"Objective1", "Objective2"}) {
            const ProcessResult r = agent.registryTool({"add", section, "/v", name, "/d", *objective, "/f"});
            ASSERT_EQ(r.exitCode, 0) << r.out;
        }

        auto process = agent.start();
        ASSERT_TRUE(waitFor(
            [&] { return agent.agentLog().find("Trace Initialization complete") != std::string::npos; },
            30s))
            << agent.agentLog().substr(0, 20000);
        process->signal(SIGTERM);
        ASSERT_EQ(process->wait(30s), std::optional<int>(0)) << agent.agentLog().substr(0, 20000);
        const std::string log = agent.agentLog();
        EXPECT_EQ(occurrences(log, "Found duplicate or invalid audit policy, ignoring : Objective\\Objective2"), 1u);
        EXPECT_EQ(agent.registryValue(section, "Objective1"), objective);
        EXPECT_EQ(agent.registryValue(section, "Objective2").has_value(), !removed);
    }
}
