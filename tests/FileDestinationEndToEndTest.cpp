// The agent's file destination in a folder that others may write (an operator's choice: a shared or group folder):
// the audit records go only into a file of the agent's own, made owner-only, and never along a link that another user
// put on the way. What it refuses is logged once; a refused name is passed over for the next rotation number, and
// while a folder on the way is refused the records wait in their queue.

#include "tests/AgentProcess.h"
#include "testing/support/SanitizerReports.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

using namespace Vexil::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The local date, as the file destination names its files by default.
std::string localDate()
{
    char text[16];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

std::size_t lineCount(const std::string& path)
{
    const std::string text = fs::exists(path) ? readFile(path) : std::string();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The agent with its rows ready, and a shared folder (others may write it; the sticky bit keeps their files theirs)
// beside a folder of another user's.
struct SharedFolder {
    AgentProcess agent;
    TempDir shared;
    TempDir victim;

    SharedFolder()
    {
        fs::permissions(shared.path(), fs::perms::all | fs::perms::sticky_bit);
        const long long rows = 200;
        agent.writeScript(rows, 1000, nowSeconds() - rows / 1000.0 - 1, {}, rows);
    }
};

}  // namespace

TEST(FileDestinationEndToEnd, RecordsNeverGoAlongALinkOfAnotherUserOnTheWayAndWaitUntilItIsMended)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a file or link of another user can be made only as root (chown)";
    constexpr uid_t other = 65534;
    struct Case {
        const char* name;
        const char* folder;  // of the destination's file, below the shared folder
        // Another user's doing, before the agent starts; what must stay untouched.
        std::function<std::string(const std::string& shared, const std::string& victim)> plant;
        const char* refusal;
        // Undoing it, as an operator does after reading the log.
        std::function<void(const std::string& shared)> mend;
    };
    const std::vector<Case> cases = {
        {"a folder on the way that another user made a link to a folder of his choice", "/sub",
         [](const std::string& shared, const std::string& victim) {
             fs::create_directory_symlink(victim, shared + "/sub");
             EXPECT_EQ(::lchown((shared + "/sub").c_str(), other, other), 0);
             return victim;
         },
         "refused: the file or a folder on its way is a symbolic link",
         [](const std::string& shared) {
             fs::remove(shared + "/sub");
             fs::create_directory(shared + "/sub");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedFolder setting;
        AgentProcess& agent = setting.agent;
        const TempDir& shared = setting.shared;
        const TempDir& victim = setting.victim;
        const std::string folder = shared.path() + c.folder;
        const std::string planted = c.plant(shared.path(), victim.path());
        ASSERT_EQ(agent.configure({"--file", folder + "/events.log"}), 0);
        const auto untouched = [&] {
            return fs::is_directory(planted) ? fs::is_empty(planted) : fs::file_size(planted) == 0;
        };

        auto process = agent.start();
        ASSERT_TRUE(waitFor([&] { return agent.agentLog().find(c.refusal) != std::string::npos || !untouched(); },
                            120s))
            << agent.agentLog();
        EXPECT_TRUE(untouched()) << agent.agentLog();
        EXPECT_NE(agent.agentLog().find("DM: OPEN_FAILED => " + folder + "/events_" + localDate() + ".log"),
                  std::string::npos)
            << agent.agentLog();

        // Mended: the file the agent makes itself, owner-only, receives the records that waited.
        c.mend(shared.path());
        const std::string own = folder + "/events_" + localDate() + ".log";
        EXPECT_TRUE(waitFor([&] { return lineCount(own) > 0; }, 120s)) << agent.agentLog();
        process->signal(SIGTERM);
        ASSERT_EQ(process->wait(60s), std::optional<int>(0)) << agent.agentLog();
        if (fs::is_directory(planted)) EXPECT_TRUE(fs::is_empty(planted));
        struct stat made {};
        ASSERT_EQ(::lstat(own.c_str(), &made), 0);
        EXPECT_TRUE(S_ISREG(made.st_mode));
        EXPECT_EQ(made.st_uid, ::geteuid());
        EXPECT_EQ(made.st_mode & 0777, 0600u);
    }
}

// The day's name taken in a shared folder by another user's file or link: the agent refuses it, says so once, and
// writes on into a file of its own under the next rotation number; what the other user planted stays as it was.
TEST(FileDestinationEndToEnd, ATakenDatedNameIsRefusedOnceAndTheRecordsGoOnIntoAFileOfTheAgentsOwn)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a file or link of another user can be made only as root (chown)";
    constexpr uid_t other = 65534;
    struct Case {
        const char* name;
        // Plants at the name; the file whose text must stay "his own\n", or none when the name holds no file.
        std::function<std::string(const std::string& name, const std::string& victim)> plant;
        int error;
        const char* refusal;
    };
    // A FIFO that nobody reads (opened for writing, it takes no byte) or a folder: nothing to read back, and they
    // must stand as he made them.
    const auto notAFile = [](bool fifo) {
        return [fifo](const std::string& name, const std::string&) {
            EXPECT_EQ(fifo ? ::mkfifo(name.c_str(), 0666) : ::mkdir(name.c_str(), 0777), 0);
            EXPECT_EQ(::chown(name.c_str(), other, other), 0);
            return std::string();
        };
    };
    const std::vector<Case> cases = {
        {"a file another user made first, open to all",
         [](const std::string& name, const std::string&) {
             writeFile(name, "his own\n");
             EXPECT_EQ(::chmod(name.c_str(), 0666), 0);
             EXPECT_EQ(::chown(name.c_str(), other, other), 0);
             return name;
         },
         EPERM, "refused: it belongs to another user"},
        {"a link another user made to a file elsewhere",
         [](const std::string& name, const std::string& victim) {
             const std::string file = victim + "/victim.log";
             writeFile(file, "his own\n");
             fs::create_symlink(file, name);
             EXPECT_EQ(::lchown(name.c_str(), other, other), 0);
             return file;
         },
         ELOOP, "refused: the file or a folder on its way is a symbolic link"},
        {"a FIFO another user made, that nobody reads", notAFile(true), EINVAL, "refused: it is not a regular file"},
        {"a folder another user made", notAFile(false), EINVAL, "refused: it is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SharedFolder setting;
        AgentProcess& agent = setting.agent;
        const TempDir& shared = setting.shared;
        const TempDir& victim = setting.victim;
        const std::string dated = shared.path() + "/events_" + localDate() + ".log";
        const std::string numbered = shared.path() + "/events_" + localDate() + "_1.log";
        const std::string planted = c.plant(dated, victim.path());
        const std::vector<std::string> elsewhere = filesUnder(victim.path());
        ASSERT_EQ(agent.configure({"--file", shared.path() + "/events.log"}), 0);
        const std::string refused = "DM: OPEN_FAILED => " + dated + " : Error code: ";
        const auto refusals = [&] { return occurrences(agent.agentLog(), refused); };

        auto process = agent.start();
        // Before: nothing written, and the refusal again every second.
        ASSERT_TRUE(waitFor([&] { return lineCount(numbered) > 0 || refusals() >= 3; }, 120s)) << agent.agentLog();
        EXPECT_GT(lineCount(numbered), 0u) << agent.agentLog();
        // Some seconds of the agent at work: a refusal said once stays said once.
        std::this_thread::sleep_for(3s * sanitizerSlowdown());
        EXPECT_EQ(refusals(), 1u) << agent.agentLog();
        EXPECT_NE(agent.agentLog().find(refused + std::to_string(c.error) + " : " + c.refusal), std::string::npos)
            << agent.agentLog();
        process->signal(SIGTERM);
        ASSERT_EQ(process->wait(60s), std::optional<int>(0)) << agent.agentLog();

        if (!planted.empty()) EXPECT_EQ(readFile(planted), "his own\n");
        struct stat his {};
        ASSERT_EQ(::lstat(dated.c_str(), &his), 0);
        EXPECT_EQ(his.st_uid, other);
        if (planted.empty()) EXPECT_TRUE(S_ISFIFO(his.st_mode) || (S_ISDIR(his.st_mode) && fs::is_empty(dated)));
        EXPECT_EQ(filesUnder(victim.path()), elsewhere);
        struct stat made {};
        EXPECT_EQ(::lstat(numbered.c_str(), &made), 0);
        EXPECT_TRUE(S_ISREG(made.st_mode));
        EXPECT_EQ(made.st_uid, ::geteuid());
        EXPECT_EQ(made.st_mode & 0777, 0600u);
    }
}

// An administrator moves the destination's folder C:\Logs to another disk and leaves a link in its place: a link of
// root's (or the agent's user's) is followed, as one at C: itself is; another user's is refused, and the link is named
// once in the log. Either way nothing is written where the agent was started.
TEST(FileDestinationEndToEnd, AFolderOfTheDriveMovedElsewhereByALinkIsFollowedOnlyWhenRootsAndNeverIntoTheWorkingFolder)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user can be made only as root (lchown)";
    struct Case {
        const char* name;
        uid_t owner;  // of the link
        bool followed;
    };
    const std::vector<Case> cases = {
        {"a link of root's", 0, true},
        {"a link of another user's", 65534, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentProcess agent;
        const long long rows = 200;
        agent.writeScript(rows, 1000, nowSeconds() - rows / 1000.0 - 1, {}, rows);
        TempDir moved;    // the other disk
        TempDir started;  // where the agent is started from
        const std::string logs = agent.driveC() + "/Logs";
        fs::create_directories(logs);
        ASSERT_EQ(agent.configure({"--file", "C:\\Logs\\events.log"}), 0);
        fs::remove(logs);
        fs::create_directory_symlink(moved.path(), logs);
        ASSERT_EQ(::lchown(logs.c_str(), c.owner, c.owner), 0);
        const std::string file = moved.path() + "/events_" + localDate() + ".log";
        const std::string refusal = "DM: OPEN_FAILED => " + logs + "/events_" + localDate() + ".log : Error code: " +
                                    std::to_string(ELOOP) +
                                    " : refused: the file or a folder on its way is a symbolic link: " + logs +
                                    " belongs to user " + std::to_string(c.owner);

        ChildProcess process({VEXIL_AGENT_PROGRAM, "-c", "-d", "3"}, agent.environment(), agent.work.file("agent.log"),
                             started.path());
        const auto strayed = [&] { return !filesUnder(started.path()).empty(); };
        if (c.followed) {
            ASSERT_TRUE(waitFor([&] { return lineCount(file) > 0 || strayed(); }, 120s)) << agent.agentLog();
            EXPECT_GT(lineCount(file), 0u) << agent.agentLog();
            EXPECT_EQ(occurrences(agent.agentLog(), "DM: OPEN_FAILED"), 0u) << agent.agentLog();
        } else {
            ASSERT_TRUE(waitFor([&] { return occurrences(agent.agentLog(), refusal) > 0 || strayed(); }, 120s))
                << agent.agentLog();
            // Some seconds of the agent at work: the refusal said once stays said once.
            std::this_thread::sleep_for(3s * sanitizerSlowdown());
            EXPECT_EQ(occurrences(agent.agentLog(), "DM: OPEN_FAILED"), 1u) << agent.agentLog();
            EXPECT_EQ(occurrences(agent.agentLog(), refusal), 1u) << agent.agentLog();
            EXPECT_EQ(filesUnder(moved.path()), std::vector<std::string>{});
        }
        process.signal(SIGTERM);
        ASSERT_EQ(process.wait(60s), std::optional<int>(0)) << agent.agentLog();
        EXPECT_EQ(filesUnder(started.path()), std::vector<std::string>{}) << agent.agentLog();
        EXPECT_EQ(occurrences(agent.agentLog(), "is not a local path"), 0u) << agent.agentLog();
    }
}
