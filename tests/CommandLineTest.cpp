// The command line of VexilMSSQL as a person types it: version and installation state, install and removal, log
// levels, cluster instance, cache deletion, the test trace definition file, the export for a silent installation and
// the JSON export read back by the JSON import, and what it says about options it does not know.

#include "tests/AgentConfiguration.h"
#include "tests/AgentProcess.h"

#include "service/CVexilMSSQLService.h"
#include "service/CommandLine.h"
#include "settings/AgentJSONConfigFormatter.h"
#include "settings/BufferSource.h"
#include "settings/RegistrySource.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"
#include "testing/support/RsyslogPeer.h"
#include "testing/support/SanitizerReports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using namespace Vexil::test;
using namespace std::chrono_literals;

namespace {

struct CommandLineTest : ::testing::Test {
    AgentProcess agent;

    // Runs the program and checks that it ended by itself with the exit code.
    std::string run(const std::vector<std::string>& args, int exitCode = 0, const std::string& folder = "")
    {
        const ProcessResult r = agent.run(args, folder);
        EXPECT_FALSE(r.timedOut) << r.out;
        EXPECT_EQ(r.exitCode, exitCode) << r.out;
        return r.out;
    }

    // Starts the agent in the foreground and as the service systemd runs: each start ends with 78, the code its unit
    // does not restart for, and says each of the texts (the reason and how to mend it).
    void expectRefusedInBothModes(const std::vector<std::string>& said)
    {
        auto asService = agent.environment();
        asService.insert({{"VEXIL_SERVICE_NAME", "VexilMSSQL"}, {"INVOCATION_ID", "0123456789abcdef"},
                          {"NOTIFY_SOCKET", agent.work.file("no-notify-socket")}});
        for (const auto& [args, environment] :
             {std::pair{std::vector<std::string>{VEXIL_AGENT_PROGRAM, "-c", "-d", "3"}, agent.environment()},
              std::pair{std::vector<std::string>{VEXIL_AGENT_PROGRAM, "-d", "3"}, asService}}) {
            const std::string log = agent.work.file("refused" + std::to_string(++refusedStarts) + ".log");
            SCOPED_TRACE(args.size() == 4 ? "foreground" : "service mode");
            ChildProcess process(args, environment, log);
            const auto code = process.wait(60s * sanitizerSlowdown());
            const std::string refused = readFile(log);
            ASSERT_TRUE(code) << "the agent went on without its store\n" << refused;
            EXPECT_EQ(*code, 78) << refused;
            for (const std::string& text : said) EXPECT_NE(refused.find(text), std::string::npos) << text << "\n" << refused;
            EXPECT_EQ(refused.find("The service manager starts the service again"), std::string::npos) << refused;
        }
    }
    int refusedStarts = 0;
};

}  // namespace

TEST_F(CommandLineTest, OptionsThatEndTheProcessExitWithAnErrorWhenRefused)
{
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string output;
    };
    const std::vector<Case> cases = {
        {{"-v"}, 0, "VexilMSSQL Version 5.8.1\nThe service is not installed\n"},
        {{"-version", "-c"}, 0, "VexilMSSQL Version 5.8.1\nThe service is not installed\n"},
        {{"-u"}, 0, "VexilMSSQL is not installed\n"},
        {{"-d"}, 1, "ERROR: The debug option (-d) requires and argument\n"},
        {{"-d", "-c"}, 1, "ERROR: The debug option (-d) requires and argument\n"},
        {{"-d", "Main:Loud"}, 1, "Invalid logging level given:Loud"},
        {{"-s"}, 1, "ERROR: incorrect number of aguments to start in cluster mode"},
        {{"-sINST"}, 1,
         "ERROR: Invalid parameter -s INST. Only valid for cluster machine or instance name does not exist"},
        {{"-s", "INST"}, 1,
         "ERROR: Invalid parameter -s INST. Only valid for cluster machine or instance name does not exist"},
        {{"-q"}, 1, "ERROR: Unrecognised option '-q'\n"},
        {{"-c", "extra"}, 1, "ERROR: Unrecognised option 'extra'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const std::string out = run(c.args, c.exitCode);
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
        EXPECT_EQ(out.find("processing..."), std::string::npos) << "the service must not start";
    }
}

TEST_F(CommandLineTest, TasksThatFailExitWithAnError)
{
    // The service table lives in the host's registry store: a store that cannot be opened fails every task on it.
    const std::string store = agent.root.hostDir() + "/registry.db";
    std::filesystem::create_directories(store);
    struct Case {
        std::vector<std::string> args;
        std::string output;
    };
    const std::vector<Case> cases = {
        {{"-i"}, "VexilMSSQL failed to install. Error "},
        {{"-i", "SALES_2"}, "VexilMSSQL$SALES_2 failed to install. Error "},
        {{"-u"}, "ERROR: Unable to connect to Service Manager"},
        {{"-v"}, "VexilMSSQL Version 5.8.1\nERROR: Unable to connect to Service Manager"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        const std::string out = run(c.args, 1);
        EXPECT_NE(out.find(c.output), std::string::npos) << out;
        EXPECT_EQ(out.find(" installed\n"), std::string::npos) << "no claim about the service: " << out;
        EXPECT_EQ(out.find("processing..."), std::string::npos) << out;
    }

    // An export to a file it cannot write goes to the screen, and the missing file is an error.
    std::filesystem::remove(store);
    ASSERT_EQ(agent.configure({}), 0);
    const ProcessResult r =
        runOnTerminal({VEXIL_AGENT_PROGRAM, "-j", agent.work.file("no-such-folder/export.json")}, {"secret-1"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("ERROR: Failed to open output file, results will be printed to screen instead."),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"TracePath\""), std::string::npos) << r.out;
}

TEST_F(CommandLineTest, InstallAndRemoveTheService)
{
    EXPECT_NE(run({"-i"}).find("VexilMSSQL installed\n"), std::string::npos);
    EXPECT_NE(run({"-i"}).find("VexilMSSQL is already installed\n"), std::string::npos);
    EXPECT_NE(run({"-v"}).find("The service is currently installed\n"), std::string::npos);
    EXPECT_NE(run({"-u"}).find("VexilMSSQL removed.\n"), std::string::npos);
    EXPECT_NE(run({"-v"}).find("The service is not installed\n"), std::string::npos);

    // An instance name becomes part of the service's name and command line: only an SQL Server instance name passes.
    EXPECT_NE(run({"-i", "SALES_2"}).find("VexilMSSQL$SALES_2 installed\n"), std::string::npos);
    EXPECT_NE(run({"-u", "SALES_2"}).find("VexilMSSQL$SALES_2 removed.\n"), std::string::npos);
    const std::vector<std::string> refused = {"a;b", "A B", "x\\y", "9LIVES", "SEVENTEEN_LETTERS", "a\"b"};
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        for (const char* option : {"-i", "-u"}) {
            const std::string out = run({option, name}, 1);
            EXPECT_NE(out.find("ERROR: Invalid instance name"), std::string::npos) << out;
        }
    }
    const ProcessResult services =
        agent.registryTool({"query", "HKLM\\SYSTEM\\CurrentControlSet\\Services", "/s"});
    for (const std::string& name : refused)
        EXPECT_EQ(services.out.find("VexilMSSQL$" + name), std::string::npos) << services.out;
}

TEST_F(CommandLineTest, StatusQueriesOnlyReadTheServiceTableAndCreateNothing)
{
    const std::string store = agent.root.hostDir() + "/registry.db";
    // A host without a store has no services: asking makes no store.
    EXPECT_NE(run({"-v"}).find("The service is not installed\n"), std::string::npos);
    EXPECT_NE(run({"-u"}).find("VexilMSSQL is not installed\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(store));

    // A store emptied to no bytes, asked by a user who may write it: the queries read only, whoever runs them; the
    // store is set up anew by what changes it, not by a question.
    std::filesystem::create_directories(agent.root.hostDir());
    writeFile(store, "");
    const auto readable = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                          std::filesystem::perms::group_read | std::filesystem::perms::others_read;
    std::filesystem::permissions(store, readable);
    for (const std::string& option : {"-v", "-u"}) {
        SCOPED_TRACE(option);
        const std::string out = run({option});
        EXPECT_NE(out.find(" not installed\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("set up as a new store"), std::string::npos) << out;
        EXPECT_EQ(std::filesystem::file_size(store), 0u);
        EXPECT_EQ(std::filesystem::status(store).permissions() & std::filesystem::perms::all, readable);
        EXPECT_EQ(filesUnder(agent.root.hostDir()), std::vector<std::string>{store});
    }
    std::filesystem::remove(store);

    // A store another user may read but not write (its mode lets others read, as an older store's did), asked by
    // that user: the queries answer and leave everything as it was; a removal is refused.
    EXPECT_NE(run({"-i"}).find("VexilMSSQL installed\n"), std::string::npos);
    for (const std::string& folder : {agent.root.path(), agent.root.path() + "/hosts", agent.root.hostDir()})
        std::filesystem::permissions(folder, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
    std::filesystem::permissions(store, std::filesystem::perms::others_read, std::filesystem::perm_options::add);
    const std::vector<std::string> before = filesUnder(agent.root.path());
    const auto asAnotherUser = [&](const std::string& option) {
        return runProcess({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           VEXIL_AGENT_PROGRAM, option},
                          "", 60s, agent.environment());
    };
    const ProcessResult version = asAnotherUser("-v");
    EXPECT_EQ(version.exitCode, 0) << version.out << version.err;
    EXPECT_NE(version.out.find("The service is currently installed\n"), std::string::npos) << version.out;
    const ProcessResult removal = asAnotherUser("-u");
    EXPECT_EQ(removal.exitCode, 1) << removal.out << removal.err;
    EXPECT_NE(removal.out.find("Could not remove VexilMSSQL."), std::string::npos) << removal.out;
    EXPECT_EQ(filesUnder(agent.root.path()), before);
    EXPECT_NE(run({"-v"}).find("The service is currently installed\n"), std::string::npos);
}

TEST_F(CommandLineTest, ASystemRootReachedThroughALinkIsUsedWhereItLies)
{
    ASSERT_EQ(agent.configure({}), 0);
    // The state moved to another disk, as it is done: the root itself a link, or one of the folders above it.
    const std::filesystem::path real = agent.root.path();
    TempDir links;
    std::filesystem::create_directory_symlink(real, links.file("root"));
    std::filesystem::create_directory_symlink(real.parent_path(), links.file("parent"));
    const std::string cachePath = AgentProcess::productKey() + "\\Config";
    for (const std::string& root : {links.file("root"), links.file("parent") + "/" + real.filename().string()}) {
        SCOPED_TRACE(root);
        auto environment = agent.environment();
        environment["VEXIL_SYSTEM_ROOT"] = root;
        const ProcessResult query = runProcess({VEXIL_BINARY_DIR "/tools/vexilreg", "query", cachePath, "/v",
                                                "CachePath"},
                                               "", 60s, environment);
        EXPECT_EQ(query.exitCode, 0) << query.out << query.err;
        EXPECT_NE(query.out.find("CachePath    REG_SZ    C:\\"), std::string::npos) << query.out << query.err;
        const ProcessResult install = runProcess({VEXIL_AGENT_PROGRAM, "-i"}, "", 60s, environment);
        EXPECT_EQ(install.exitCode, 0) << install.out << install.err;
        EXPECT_NE(install.out.find("VexilMSSQL installed\n"), std::string::npos) << install.out << install.err;
        const ProcessResult removal = runProcess({VEXIL_AGENT_PROGRAM, "-u"}, "", 60s, environment);
        EXPECT_EQ(removal.exitCode, 0) << removal.out << removal.err;
        EXPECT_NE(removal.out.find("VexilMSSQL removed.\n"), std::string::npos) << removal.out << removal.err;
    }

    // The agent started on the linked root runs and delivers.
    auto environment = agent.environment();
    environment["VEXIL_SYSTEM_ROOT"] = links.file("root");
    agent.writeScript(20, 1000, nowSeconds() - 1);
    {
        ChildProcess process({VEXIL_AGENT_PROGRAM, "-c", "-d", "3"}, environment, agent.work.file("agent.log"));
        EXPECT_TRUE(waitFor([&] { return !agent.eventLines().empty(); }, 120s)) << agent.agentLog();
        process.signal(SIGTERM);
        EXPECT_EQ(process.wait(60s), std::optional<int>(0)) << agent.agentLog();
    }

    // A copy of the root made with hard links (cp -al) shares the store's file: it is refused, and the answer and
    // the log say why.
    TempDir snapshot;
    const ProcessResult copy = runProcess({"cp", "-al", real.string(), snapshot.file("root")});
    ASSERT_EQ(copy.exitCode, 0) << copy.err;
    const ProcessResult query = agent.registryTool({"query", cachePath, "/v", "CachePath"});
    EXPECT_EQ(query.exitCode, 1) << query.out;
    EXPECT_NE(query.out.find("hard links"), std::string::npos) << query.out;
    // The agent says how to mend it, and ends with the code its unit does not restart for: in the foreground and
    // as the service systemd runs.
    const std::string store = agent.root.hostDir() + "/registry.db";
    expectRefusedInBothModes({"the file has 2 names (hard links",
                              "To mend it, with the agent stopped give the store a file of its own: cp -p '" + store +
                                  "' '" + store + ".own' && mv '" + store + ".own' '" + store + "'"});
    const std::string unit = readFile(VEXIL_SOURCE_DIR "/packaging/vexilmssql.service");
    EXPECT_NE(unit.find("\nRestartPreventExitStatus=78\n"), std::string::npos) << unit;

    // Mended as it says, the store opens again, and the copy keeps a file of its own.
    const ProcessResult mend =
        runProcess({"/bin/sh", "-c", "cp -p \"$0\" \"$0.own\" && mv \"$0.own\" \"$0\"", store});
    ASSERT_EQ(mend.exitCode, 0) << mend.err;
    const ProcessResult mended = agent.registryTool({"query", cachePath, "/v", "CachePath"});
    EXPECT_EQ(mended.exitCode, 0) << mended.out;
    EXPECT_EQ(std::filesystem::hard_link_count(snapshot.file("root") + store.substr(real.string().size())), 1u);
}

// A second name given to the store while the agent runs (hardlink over a folder holding a backup copy) is named at the
// stop's save, which refuses to write through it: not taken for a busy store.
TEST_F(CommandLineTest, ASecondNameGivenToTheStoreWhileTheAgentRunsIsNamedAtTheSave)
{
    ASSERT_EQ(agent.configure({}), 0);
    agent.writeScript(20, 1000, nowSeconds() - 1);
    TempDir backup;
    const std::string store = agent.root.hostDir() + "/registry.db";
    ChildProcess process({VEXIL_AGENT_PROGRAM, "-c", "-d", "3"}, agent.environment(), agent.work.file("agent.log"));
    ASSERT_TRUE(waitFor([&] { return !agent.eventLines().empty(); }, 120s)) << agent.agentLog();
    ASSERT_EQ(::link(store.c_str(), backup.file("registry.db").c_str()), 0);
    process.signal(SIGTERM);
    EXPECT_TRUE(process.wait(60s * sanitizerSlowdown())) << agent.agentLog();
    const std::string log = agent.agentLog();
    EXPECT_NE(log.find("Failed to save settings: Registry:"), std::string::npos) << log;
    EXPECT_NE(log.find(" cannot be opened: cannot open " + store + ": the file has 2 names (hard links"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(" is busy"), std::string::npos) << log;
}

// Below the system root the agent reaches nothing through a link: its host folder linked to a folder elsewhere is
// refused with the reason, nothing there changes, and it is not started again.
TEST_F(CommandLineTest, AHostFolderThatIsALinkBelowTheRootIsRefusedWithTheReason)
{
    ASSERT_EQ(agent.configure({}), 0);
    TempDir outside;
    const std::string host = agent.root.hostDir();
    std::filesystem::rename(host, outside.file("host"));
    std::filesystem::create_directory_symlink(outside.file("host"), host);
    const std::vector<std::string> before = filesUnder(outside.path());
    const std::string storeBefore = readFile(outside.file("host") + "/registry.db");

    const ProcessResult run = runProcess({VEXIL_AGENT_PROGRAM, "-c", "-d", "3"}, "", 60s * sanitizerSlowdown(),
                                         agent.environment());
    const std::string said = run.out + run.err;
    EXPECT_EQ(run.exitCode, 78) << said;
    EXPECT_NE(said.find(host + " is a symbolic link: below the system root " + agent.root.path()), std::string::npos)
        << said;
    EXPECT_EQ(filesUnder(outside.path()), before);
    EXPECT_EQ(readFile(outside.file("host") + "/registry.db"), storeBefore);
}

// What stands at the store's name, or at its host folder's name, is of a kind the store cannot be: another start
// cannot mend it, so the agent is not started again until a person has; moved away as the agent says, with the store
// put back, it starts on its store.
TEST_F(CommandLineTest, AStoreOrHostFolderOfAnotherKindIsRefusedWithTheReasonAndHowToMendIt)
{
    ASSERT_EQ(agent.configure({}), 0);
    const std::string host = agent.root.hostDir(), store = host + "/registry.db";
    TempDir aside;
    const struct Case {
        std::string name, planted, kind;
    } cases[] = {
        {"a folder at the store's name", store, "a folder, not a regular file"},
        {"a FIFO at the store's name", store, "a FIFO, not a regular file"},
        {"a file at the host folder's name", host, "a file, not a folder"},
        {"a file at the name of the folder of hosts", agent.root.path() + "/hosts", "a file, not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string saved = aside.file("saved");
        std::filesystem::rename(c.planted, saved);
        if (c.kind.starts_with("a folder")) std::filesystem::create_directory(c.planted);
        else if (c.kind.starts_with("a FIFO")) ASSERT_EQ(::mkfifo(c.planted.c_str(), 0600), 0);
        else writeFile(c.planted, "planted\n");

        const std::string moved = c.planted + ".moved";
        expectRefusedInBothModes({"cannot open " + store + ": " + c.planted + " is " + c.kind,
                                  "To mend it, with the agent stopped move it away: mv '" + c.planted + "' '" + moved +
                                      "'"});
        if (std::filesystem::is_directory(c.planted)) EXPECT_TRUE(std::filesystem::is_empty(c.planted));

        // Mended as it says, with the store put back: the store opens.
        const ProcessResult mend = runProcess({"/bin/sh", "-c", "mv \"$0\" \"$1\"", c.planted, moved});
        ASSERT_EQ(mend.exitCode, 0) << mend.err;
        std::filesystem::rename(saved, c.planted);
        std::filesystem::remove_all(moved);
        const ProcessResult query = agent.registryTool({"query", AgentProcess::productKey() + "\\Config"});
        EXPECT_EQ(query.exitCode, 0) << query.out;
    }
}

// A store damaged in its pages (every page from the third on overwritten, or only the last one, which the open does
// not otherwise read) is refused as bytes that are no store are: 78 in both modes, the damage named with how to mend
// it, the bytes kept; the registry tool names it too.
TEST_F(CommandLineTest, AStoreDamagedInItsPagesIsRefusedWithTheDamageNamedAndItsBytesKept)
{
    ASSERT_EQ(agent.configure({}), 0);
    const std::string store = agent.root.hostDir() + "/registry.db";
    for (const char* extra : {"-wal", "-shm"}) std::filesystem::remove(store + extra);
    const std::string intact = readFile(store);
    constexpr std::size_t page = 4096;
    ASSERT_GE(intact.size(), 4 * page);
    std::string noise(intact.size(), '\0');
    std::ifstream("/dev/urandom", std::ios::binary).read(noise.data(), static_cast<std::streamsize>(noise.size()));
    for (const auto& [damage, from] : {std::pair{"pages 3 on", 2 * page}, {"the last page", intact.size() - page}}) {
        SCOPED_TRACE(damage);
        const std::string damaged = intact.substr(0, from) + noise.substr(from);
        writeFile(store, damaged);
        expectRefusedInBothModes({"cannot set up " + store + ": database disk image is malformed",
                                  "To mend it, with the agent stopped put a copy of the store from a backup in its "
                                  "place, or move it away: mv '" + store + "' '" + store + ".moved'"});
        EXPECT_TRUE(readFile(store) == damaged) << "the store was written";
        const ProcessResult query = agent.registryTool({"query", AgentProcess::productKey() + "\\Config"});
        EXPECT_NE(query.exitCode, 0) << query.out;
        EXPECT_NE(query.out.find("cannot set up " + store + ": database disk image is malformed"), std::string::npos)
            << query.out;
    }
}

// The host's event log folder a link to a folder elsewhere: the agent writes nothing through it, says once why,
// and the syslog copy of each event goes all the same.
TEST_F(CommandLineTest, AnEventLogFolderThatIsALinkIsRefusedOnceWithTheReasonAndSyslogStillGetsTheEvents)
{
    if (!RsyslogPeer::systemLogCanBeRedirected()) GTEST_SKIP() << "mount namespaces are not permitted here";
    ASSERT_EQ(agent.configure({}), 0);
    agent.writeScript(20, 1000, nowSeconds() - 1);
    TempDir outside;
    const std::string eventLog = agent.root.hostDir() + "/eventlog";
    std::filesystem::remove_all(eventLog);
    std::filesystem::create_directory(outside.file("eventlog"));
    std::filesystem::create_directory_symlink(outside.file("eventlog"), eventLog);
    RsyslogPeer::Options options;
    options.udp = options.tcp = false;
    options.local = true;
    RsyslogPeer systemLog(options);

    // As the service systemd runs: it logs its start and its stop.
    auto asService = agent.environment();
    asService.insert({{"VEXIL_SERVICE_NAME", "VexilMSSQL"}, {"INVOCATION_ID", "0123456789abcdef"},
                      {"NOTIFY_SOCKET", agent.work.file("no-notify-socket")}});
    {
        ChildProcess process(systemLog.asSystemLog({VEXIL_AGENT_PROGRAM, "-d", "3"}), asService,
                             agent.work.file("agent.log"));
        ASSERT_TRUE(waitFor([&] { return !agent.eventLines().empty(); }, 120s)) << agent.agentLog();
        process.signal(SIGTERM);
        EXPECT_EQ(process.wait(60s * sanitizerSlowdown()), std::optional<int>(0)) << agent.agentLog();
    }
    const std::string log = agent.agentLog();
    EXPECT_EQ(occurrences(log, "The event log is not written: " + eventLog + " is a symbolic link: below the system "
                                   "root " + agent.root.path()),
              1u)
        << log;
    EXPECT_TRUE(filesUnder(outside.file("eventlog")).empty());
    const auto received = systemLog.waitForLines(2);
    const auto sent = [&](const std::string& event) {
        return std::any_of(received.begin(), received.end(), [&](const std::string& line) {
            return line.find(" VexilMSSQL[") != std::string::npos && line.find(event) != std::string::npos;
        });
    };
    EXPECT_TRUE(sent("event 105 Information")) << ::testing::PrintToString(received) << systemLog.diagnostics();
    EXPECT_TRUE(sent("event 108 Information")) << ::testing::PrintToString(received) << systemLog.diagnostics();
}

// The event log's file refused for what stands at its name (another name of a file elsewhere, as a snapshot's hard
// links make, a link, a FIFO, another user's file): nothing is written into it, and why is said once, in the
// foreground (which logs the stop) and as the service systemd runs (which logs its start and its stop).
TEST_F(CommandLineTest, AnEventLogFileThatIsRefusedIsSaidOnceWithTheReasonInBothModes)
{
    ASSERT_EQ(agent.configure({}), 0);
    agent.writeScript(20, 1000, nowSeconds() - 1);
    const std::string eventLog = agent.root.hostDir() + "/eventlog", file = eventLog + "/Application.jsonl";
    // Beside the log, where a hard link can reach.
    const std::string victim = agent.root.hostDir() + "/victim.jsonl";
    const struct Case {
        std::string name, reason;
        bool service;
        std::function<void()> plant;
        bool needsRoot = false;
    } cases[] = {
        {"another name of a file", "it has another name as well (a hard link)", false,
         [&] { std::filesystem::create_hard_link(victim, file); }},
        {"a link", "it is a symbolic link", true, [&] { std::filesystem::create_symlink(victim, file); }},
        {"a FIFO", "it is not a regular file", true, [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        {"another user's file", "it belongs to another user", false,
         [&] {
             std::filesystem::copy_file(victim, file);
             ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         },
         true},
    };
    auto asService = agent.environment();
    asService.insert({{"VEXIL_SERVICE_NAME", "VexilMSSQL"}, {"INVOCATION_ID", "0123456789abcdef"},
                      {"NOTIFY_SOCKET", agent.work.file("no-notify-socket")}});
    int runs = 0;
    for (const Case& c : cases) {
        if (c.needsRoot && ::geteuid() != 0) continue;
        SCOPED_TRACE(c.name + (c.service ? ", service mode" : ", foreground"));
        std::filesystem::remove_all(eventLog);
        std::filesystem::remove(victim);
        std::filesystem::create_directory(eventLog);
        writeFile(victim, "his own\n");
        c.plant();
        const std::string log = agent.work.file("run" + std::to_string(++runs) + ".log");
        const std::size_t linesBefore = agent.eventLines().size();
        {
            ChildProcess process(c.service ? std::vector<std::string>{VEXIL_AGENT_PROGRAM, "-d", "3"}
                                           : std::vector<std::string>{VEXIL_AGENT_PROGRAM, "-c", "-d", "3"},
                                 c.service ? asService : agent.environment(), log);
            ASSERT_TRUE(waitFor([&] { return agent.eventLines().size() > linesBefore; }, 120s)) << readFile(log);
            process.signal(SIGTERM);
            EXPECT_EQ(process.wait(60s * sanitizerSlowdown()), std::optional<int>(0)) << readFile(log);
        }
        const std::string said = readFile(log);
        EXPECT_EQ(occurrences(said, "The event log is not written: " + file + ": " + c.reason), 1u) << said;
        EXPECT_EQ(occurrences(said, "The event log is not written"), 1u) << said;
        EXPECT_EQ(readFile(victim), "his own\n");
        std::filesystem::remove(file);
    }
}

// A host name that is no plain name has no event log: nothing is opened for it, outside the system root least of all
// (its folder would be "/eventlog"). Seen in the calls the program makes.
TEST_F(CommandLineTest, AHostNameThatIsNoPlainNameOpensNoEventLogOutsideTheRoot)
{
    if (runProcess({"/usr/bin/strace", "-o", "/dev/null", "/bin/true"}).exitCode != 0)
        GTEST_SKIP() << "strace cannot trace here";
    ASSERT_EQ(agent.configure({}), 0);
    auto environment = agent.environment();
    environment["VEXIL_HOST_NAME"] = "evil/eventlog";
    environment.insert({{"VEXIL_SERVICE_NAME", "VexilMSSQL"}, {"INVOCATION_ID", "0123456789abcdef"},
                        {"NOTIFY_SOCKET", agent.work.file("no-notify-socket")}});
    // The leak check cannot run in a traced program.
    if (const char* options = std::getenv("ASAN_OPTIONS"))
        environment["ASAN_OPTIONS"] = options + std::string(":detect_leaks=0");
    const std::string calls = agent.work.file("calls.txt");
    const ProcessResult run = runProcess({"/usr/bin/strace", "-f", "-qq", "-e", "trace=%file", "-o", calls,
                                          VEXIL_AGENT_PROGRAM, "-d", "3"},
                                         "", 120s * sanitizerSlowdown(), environment);
    EXPECT_FALSE(run.timedOut) << run.out << run.err;
    EXPECT_NE(run.exitCode, 0) << run.out << run.err;
    const std::string traced = readFile(calls);
    ASSERT_NE(traced.find(VEXIL_AGENT_PROGRAM), std::string::npos) << traced.substr(0, 2000);
    EXPECT_EQ(traced.find("\"/eventlog"), std::string::npos) << traced;
    // The start ends naming the name: at the store, which it opens first, or at the event log.
    const std::string said = run.out + run.err;
    EXPECT_TRUE(said.find("The event log is not written: the local host's name is not a plain host name") !=
                    std::string::npos ||
                said.find("The registry store cannot be opened: not a host name") != std::string::npos)
        << said;
}

TEST_F(CommandLineTest, AStoreEmptiedToNoBytesIsSetUpAnewAsPrivateAsANewOne)
{
    const std::string store = agent.root.hostDir() + "/registry.db";
    std::filesystem::create_directories(agent.root.hostDir());
    writeFile(store, "");
    std::filesystem::permissions(store, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                            std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    EXPECT_NE(run({"-i"}).find("VexilMSSQL installed\n"), std::string::npos);
    EXPECT_GT(std::filesystem::file_size(store), 0u);
    EXPECT_EQ(std::filesystem::status(store).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(CommandLineTest, TestTraceDefinitionFileIsWrittenByteForByteAndNeverOverAnything)
{
    TempDir folder;
    run({"-t"}, 0, folder.path());
    // The layout, composed independently.
    const ProcessResult expected = runPython(R"(
import struct, sys
b = bytearray(b"\xff\xfe\x90\x02\x09\x00" + "Microsoft SQL Server".encode("utf-16-le"))
b += bytes(390 - len(b)) + b"\x09" + bytes(256) + bytes.fromhex("00000000000000FAFBEDFB00")
columns = [1, 4, 6, 8, 10, 11, 12, 14, 19, 21, 23, 27, 31, 34, 35, 38, 39, 40, 42, 51, 64]
for cls in (14, 15, 20, 40):
    b += bytes([0xFC, 0xFF, 0x2C, cls, 0]) + b"".join(bytes([c, 0]) for c in columns)
b += bytes([0xFC, 0xFB, 0x2A]) + b"".join(bytes([c, 0]) for c in columns)
def text(col, op, s):
    d = s.encode("utf-16-le") + b"\0\0"
    return bytes([col, 0, op]) + struct.pack("<I", len(d)) + d
f = text(35, 6, "master") + text(35, 6, "longnamerofthings") + bytes([12, 0, 1]) + struct.pack("<Ii", 4, 53)
b += bytes([0xFB, 0xFB, len(f)]) + f
sys.stdout.write(b.hex())
)");
    ASSERT_EQ(expected.exitCode, 0) << expected.err;
    std::string hex;
    for (unsigned char c : readFile(folder.file("test.tdf"))) {
        static const char* digits = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    EXPECT_EQ(hex, expected.out);

    // An existing file stays as it is; a link is not followed. Either way the file asked for was not written.
    writeFile(folder.file("test.tdf"), "keep");
    EXPECT_NE(run({"-t"}, 1, folder.path()).find("ERROR: Cannot create test.tdf: File exists"), std::string::npos);
    EXPECT_EQ(readFile(folder.file("test.tdf")), "keep");
    TempDir other;
    TempDir linked;
    std::filesystem::create_symlink(other.file("target"), linked.file("test.tdf"));
    run({"-t"}, 1, linked.path());
    EXPECT_FALSE(std::filesystem::exists(other.file("target")));
}

TEST_F(CommandLineTest, CacheDeletionRemovesTheAgentsCacheFilesOrFailsWithoutStarting)
{
    ASSERT_EQ(agent.configure({}), 0);
    const std::string cache = agent.driveC() + "/Cache";
    writeFile(cache + "/MSSQL_0123.cache", "x");
    writeFile(cache + "/MSSQL_4567.cache", "x");
    writeFile(cache + "/OTHER_0123.cache", "x");
    run({"-e"});
    EXPECT_FALSE(std::filesystem::exists(cache + "/MSSQL_0123.cache"));
    EXPECT_FALSE(std::filesystem::exists(cache + "/MSSQL_4567.cache"));
    EXPECT_TRUE(std::filesystem::exists(cache + "/OTHER_0123.cache"));

    // A registry that cannot be read: the message, an error exit code, and no start.
    const std::string store = agent.root.hostDir() + "/registry.db";
    std::filesystem::rename(store, store + ".aside");
    std::filesystem::create_directory(store);
    const std::string out = run({"-e", "-c"}, 1);
    EXPECT_NE(
        out.find("Cannot read registry Config\\CachePath. Make sure you have read access to VexilMSSQL registry."),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("processing..."), std::string::npos) << out;
}

TEST_F(CommandLineTest, ExportsWriteNoSecretInClearAndTheJsonExportReadsBack)
{
    ASSERT_EQ(agent.configure({"--syslog", "127.0.0.1:6514"}), 0);
    const std::string loginPassword = "Pa55-word-of-the-login";
    {
        // An objective with an SQL Server login, whose password the export must not show.
        AgentConfiguration configuration;
        ASSERT_TRUE(configuration->load(0));
        ObjectiveRecord objective;
        objective.groups = ",Logon_Logoff";
        objective.userMatchType = "Include";
        objective.generalMatchType = "Include";
        objective.sqlInstance = "(local)";
        objective.database = "master";
        objective.loginType = "Login_User";
        objective.loginUser = "auditor";
        objective.loginPassword = loginPassword;
        objective.dbFilterType = "Include";
        CVexilMSSQLService service(*configuration);
        service.writeObjective(2, objective, false, false);
        ASSERT_TRUE(configuration->save());
    }
    const std::string password = "export-secret-1";
    const std::string ini = agent.work.file("export.ini");
    ProcessResult r = runOnTerminal({VEXIL_AGENT_PROGRAM, "-x", ini}, {password});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Your Installation Key is: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Export complete."), std::string::npos) << r.out;
    const std::string text = readFile(ini);
    EXPECT_EQ(text.rfind("[Setup]\nLang=default\nGroup=Quarrow Systems\nNoIcons=0\n"
                         "Dir=\"C:\\Program Files\\VexilMSSQL\\\"\nVersion=5.8.1\n\n[Service]\nAccount=\"LocalSystem\"\nPassword=\"\"\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("\n[Config]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("TracePath=\"C:\\Traces\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Installed=0\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(loginPassword), std::string::npos) << "a login password in clear";
    EXPECT_EQ(text.find(password), std::string::npos);
    // The objectives are there, encrypted with the export's password; the installer opens them with it.
    const auto at = text.find("\nObjective2=");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string cipher = text.substr(at + 12, text.find('\n', at + 1) - at - 12);
    const std::string clear = DecryptFromInstaller(cipher, password);
    EXPECT_NE(clear.find("\tauditor\t" + loginPassword + "\t"), std::string::npos) << clear;
    EXPECT_TRUE(DecryptFromInstaller(cipher, "another password").empty());

    // The JSON document, read back by the JSON import into a configuration of its own.
    const std::string json = agent.work.file("export.json");
    r = runOnTerminal({VEXIL_AGENT_PROGRAM, "-j", json}, {password});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    Vexil::WindowsMSSQLConfiguration imported{Vexil::ClusterInstanceInfo{}};
    Vexil::RegistrySource scratch("SOFTWARE\\Quarrow Systems\\ImportCheck", true);
    imported.addSource(4, &scratch, Vexil::Cfg::Layer::LR, 0);
    ASSERT_TRUE(imported.load(0));
    Vexil::AgentJSONConfigFormatter formatter(imported);
    Vexil::BufferSource buffer(formatter);
    buffer.setText(readFile(json));
    ASSERT_TRUE(imported.importFrom(buffer, false, false)) << readFile(json);
    ASSERT_TRUE(imported.save());
    ASSERT_TRUE(imported.load(0));
    EXPECT_EQ(imported.getString("Config", "TracePath"), "C:\\Traces") << readFile(json);
    const auto destinations = imported.getDestinations();
    ASSERT_EQ(destinations.size(), 2u);
    EXPECT_TRUE(std::any_of(destinations.begin(), destinations.end(),
                            [](const auto& d) { return d.target.port == 6514 && d.target.host == "127.0.0.1"; }));

    // Without a terminal there is no password to ask for: no export.
    const ProcessResult none = agent.run({"-x", agent.work.file("none.ini")});
    EXPECT_EQ(none.exitCode, 1) << none.out;
    EXPECT_FALSE(std::filesystem::exists(agent.work.file("none.ini")));

    // Both hold secrets: owner-only. A link at the name is replaced by the export, never written through.
    for (const std::string& name : {ini, json})
        EXPECT_EQ(std::filesystem::status(name).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << name;
    TempDir other;
    for (const std::string option : {"-x", "-j"}) {
        SCOPED_TRACE(option);
        const std::string linked = agent.work.file("linked" + option);
        writeFile(other.file("target"), "keep");
        std::filesystem::create_symlink(other.file("target"), linked);
        r = runOnTerminal({VEXIL_AGENT_PROGRAM, option, linked}, {password});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(readFile(other.file("target")), "keep");
        EXPECT_FALSE(std::filesystem::is_symlink(linked));
        EXPECT_NE(readFile(linked).find("TracePath"), std::string::npos);
        EXPECT_EQ(std::filesystem::status(linked).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}
