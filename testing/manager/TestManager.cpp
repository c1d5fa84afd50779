/*
 * Runs the test agent manager as a child Python process and lets a test steer and inspect it
 * through files in a private temporary folder: the scenario it answers from, the port it reports
 * once listening, the JSON lines of the requests it recorded, and its combined output. The
 * constructor writes the scenario before the first start. stop and start may then be repeated, and
 * a later start passes the port read on the first one. The query methods only read files, so they
 * can be called while the child runs.
 */
#include "testing/manager/TestManager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

extern char** environ;

namespace Vexil::test {

TestManager::TestManager(std::string certificate, std::string key, const boost::json::object& scenario)
    : certificate_(std::move(certificate)), key_(std::move(key))
{
    // Written before start, so the file named in the child's arguments already holds this
    // scenario.
    setScenario(scenario);
    start();
}

// stop does nothing when no child is running, so a manager stopped earlier is not signalled twice.
TestManager::~TestManager() { stop(); }

void TestManager::setScenario(const boost::json::object& scenario)
{
    // The copy in memory is what scenario() returns; the file is what the child reads.
    scenario_ = scenario;
    // Replaced whole, so that the manager never reads half a file.
    writeFile(dir_.file("scenario.tmp"), boost::json::serialize(scenario_));
    ::rename(dir_.file("scenario.tmp").c_str(), dir_.file("scenario.json").c_str());
}

// The port file is unlinked first because its appearance is the only readiness sign checked; a
// file left by an earlier run would be read at once.
void TestManager::start()
{
    ::unlink(dir_.file("port").c_str());
    // -I runs Python in isolated mode, ignoring user site packages and PYTHON* environment
    // variables.
    std::vector<std::string> argv = {"/usr/bin/python3", "-I", VEXIL_TEST_MANAGER_SCRIPT, certificate_, key_,
                                     dir_.file("port"), dir_.file("requests.jsonl"), dir_.file("scenario.json")};
    // No port is passed on a first start; later starts pass the port read before, so port() stays
    // the same.
    if (port_ != 0) argv.push_back(std::to_string(port_));
    std::vector<char*> args;
    // posix_spawn takes mutable char pointers, so these point into the strings of argv, which must
    // outlive the spawn.
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output is appended, so diagnostics() keeps what every run wrote, and stderr is then
    // duplicated onto the same file.
    posix_spawn_file_actions_addopen(&actions, 1, dir_.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // An ASSERT failure returns from this void function, so pid_ and port_ keep their old values.
    ASSERT_EQ(posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    pid_ = pid;
    // Waits up to 20 seconds for the port file; on a timeout the child's output is shown with the
    // failure.
    ASSERT_TRUE(waitFor([&] { return ::access(dir_.file("port").c_str(), R_OK) == 0; }, std::chrono::seconds(20)))
        << diagnostics();
    port_ = static_cast<std::uint16_t>(std::stoi(readFile(dir_.file("port"))));
}

void TestManager::stop()
{
    // pid_ is -1 before a successful spawn and after a stop, which makes a second stop a no-op.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

std::vector<boost::json::object> TestManager::requests() const
{
    std::vector<boost::json::object> lines;
    // The manager may be writing a record right now: only whole lines count.
    const std::string text = readFile(dir_.file("requests.jsonl"));
    // Takes the text up to each newline; a last segment without one is not parsed yet, and empty
    // lines are skipped.
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        if (end > start) lines.push_back(boost::json::parse(text.substr(start, end - start)).as_object());
    }
    return lines;
}

std::vector<boost::json::object> TestManager::requests(const std::string& kind) const
{
    std::vector<boost::json::object> selected;
    for (auto& request : requests()) {
        // at throws when a record has no kind member.
        if (request.at("kind").as_string() == kind) selected.push_back(std::move(request));
    }
    return selected;
}

bool TestManager::waitForRequest(const std::string& kind, std::chrono::milliseconds limit,
                                 const std::function<bool(const boost::json::object&)>& condition) const
{
    return waitFor(
        [&] {
            for (const auto& request : requests(kind)) {
                // An empty condition accepts the first request of the kind; each poll rereads the
                // whole request file.
                if (!condition || condition(request)) return true;
            }
            return false;
        },
        limit);
}

std::string TestManager::diagnostics() const { return readFile(dir_.file("out.txt")); }

}  // namespace Vexil::test
