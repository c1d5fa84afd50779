#include "common/platform/EventLog.h"
#include "common/platform/ServiceControl.h"
#include "common/platform/WinRegistry.h"
#include "testing/support/TestSupport.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Vexil;
using namespace Vexil::test;
using namespace std::chrono_literals;

namespace {

// The helper executable from the build tree, installed as the image of most test services.
const std::string stubPath = std::string(VEXIL_BINARY_DIR) + "/common/vexil_service_stub";

// Uses EXPECT rather than ASSERT because ASSERT only works in functions returning void, and this
// one also runs inside waitFor predicates; when the query fails it returns 0.
std::uint32_t stateOf(const std::string& name)
{
    std::uint32_t state = 0;
    EXPECT_EQ(ServiceControlManager::queryState(name, state), ERROR_SUCCESS);
    return state;
}

// A system root with the stub's folder in the environment that started services inherit.
struct ServiceControlTest : ::testing::Test {
    SystemRoot root;
    TempDir stubDir;
    // Ids of started services not yet reaped by the test itself; a test that reaps its child must
    // clear this list, so a reused id is never signalled.
    std::vector<pid_t> children;

    // Set before any start so every started service inherits it; the overwrite flag replaces any
    // value left by an earlier test.
    ServiceControlTest() { setenv("STUB_DIR", stubDir.path().c_str(), 1); }
    ~ServiceControlTest() override
    {
        // SIGKILL then waitpid, so no helper outlives the test or stays a zombie.
        for (pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        unsetenv("STUB_DIR");
    }
    // A failed ASSERT here only returns from this helper, so the calling test goes on after a
    // failed install.
    void install(const std::string& name, const std::string& imagePath)
    {
        ServiceDefinition definition;
        definition.displayName = name;
        definition.imagePath = imagePath;
        ASSERT_EQ(ServiceControlManager::createService(name, definition), ERROR_SUCCESS);
    }
};

}  // namespace

// Windows rules: blanks and tabs separate words outside quotes, a backslash is literal unless a
// quote follows it, a doubled quote inside a quoted run gives one quote, and shell characters such
// as ";" and "$(" have no meaning.
TEST(ServiceCommandLine, SplitsAsWindowsDoes)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"/opt/v/VexilMSSQL", {"/opt/v/VexilMSSQL"}},
        {"\"/opt/my dir/VexilMSSQL\" -s INST", {"/opt/my dir/VexilMSSQL", "-s", "INST"}},
        {"  a\t b  ", {"a", "b"}},
        {"a\\\\b \"c\\\"d\"", {"a\\\\b", "c\"d"}},
        {"\"x\"\"y\" z", {"x\"y", "z"}},
        {"a;rm -rf / $(id)", {"a;rm", "-rf", "/", "$(id)"}},
        {"", {}},
    };
    for (const auto& [line, expected] : cases)
        EXPECT_EQ(ServiceControlManager::splitCommandLine(line), expected) << line;
}

TEST(ServiceCommandLine, QuotesTheProgramAlwaysAndArgumentsWhereNeeded)
{
    struct Case {
        std::string program;
        std::vector<std::string> arguments;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"/opt/v/VexilMSSQL", {}, "\"/opt/v/VexilMSSQL\""},
        {"/opt/my dir/VexilMSSQL", {"-s", "SALES01"}, "\"/opt/my dir/VexilMSSQL\" -s SALES01"},
        {"/p", {"a b", "", "q\"t", "x\\", "tail\\ \\"}, "\"/p\" \"a b\" \"\" \"q\\\"t\" x\\ \"tail\\ \\\\\""},
        {"relative/p", {}, ""},
        {"/a\"b", {}, ""},
        {"/dir\\", {}, ""},
    };
    for (const Case& c : cases) {
        const std::string line = ServiceControlManager::commandLine(c.program, c.arguments);
        EXPECT_EQ(line, c.line) << c.program;
        // An empty line is a refusal; every other line must split back into the program followed
        // by the arguments.
        if (line.empty()) continue;
        std::vector<std::string> expected = {c.program};
        expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
        EXPECT_EQ(ServiceControlManager::splitCommandLine(line), expected) << line;
    }
}

// Neither start nor changeConfig accepts an unquoted program path that contains a blank; each
// returns ERROR_INVALID_PARAMETER.
TEST_F(ServiceControlTest, AnUnquotedProgramBeforeABlankIsNotStarted)
{
    // Start would run whatever lies at the first word ("<dir>/my").
    TempDir dir;
    std::filesystem::create_directories(dir.file("my folder"));
    // The script writes its marker into the inherited STUB_DIR, so the marker can only appear if
    // the service start ran it.
    writeFile(dir.file("my"), "#!/bin/sh\ntouch \"$STUB_DIR/planted\"\n");
    // owner_all makes the script executable, so only the refusal keeps it from running.
    std::filesystem::permissions(dir.file("my"), std::filesystem::perms::owner_all);
    install("Stub", dir.file("my folder") + "/stub -x");
    EXPECT_EQ(ServiceControlManager::startService("Stub"), ERROR_INVALID_PARAMETER);
    ServiceConfigChange change;
    change.imagePath = dir.file("my folder") + "/stub -y";
    EXPECT_EQ(ServiceControlManager::changeConfig("Stub", change), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(std::filesystem::exists(stubDir.file("planted")));
}

// Names are matched without regard to case ("stub" clashes with "Stub", "STUB" reads it back), and
// a backslash in a name is refused; ImagePath is stored as REG_EXPAND_SZ and Start defaults to
// SERVICE_AUTO_START.
TEST_F(ServiceControlTest, DefinitionsLiveInTheServicesKey)
{
    install("Stub", "\"" + stubPath + "\" -x");
    ServiceDefinition again;
    again.imagePath = "/bin/true";
    EXPECT_EQ(ServiceControlManager::createService("stub", again), ERROR_SERVICE_EXISTS);
    EXPECT_EQ(ServiceControlManager::createService("a\\b", again), ERROR_INVALID_PARAMETER);

    const RegistryKey key = WinRegistry(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Stub").openKey(false);
    ASSERT_TRUE(key);
    std::uint32_t type = 0;
    std::string bytes;
    ASSERT_EQ(WinRegistry::queryValue(key, "ImagePath", type, bytes), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_EXPAND_SZ);
    std::uint32_t start = 0;
    EXPECT_TRUE(WinRegistry::readDword(key, "Start", start));
    EXPECT_EQ(start, SERVICE_AUTO_START);
    ServiceDefinition read;
    ASSERT_EQ(ServiceControlManager::readDefinition("STUB", read), ERROR_SUCCESS);
    EXPECT_EQ(read.imagePath, "\"" + stubPath + "\" -x");

    // A freshly installed service is stopped; after deletion, both a second delete and a start
    // report that the service does not exist.
    EXPECT_EQ(stateOf("Stub"), SERVICE_STOPPED);
    EXPECT_EQ(ServiceControlManager::deleteService("Stub"), ERROR_SUCCESS);
    EXPECT_FALSE(ServiceControlManager::serviceExists("Stub"));
    EXPECT_EQ(ServiceControlManager::deleteService("Stub"), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(ServiceControlManager::startService("Stub"), ERROR_SERVICE_DOES_NOT_EXIST);
}

// Start returns the child's id through the pointer; the stop is delivered as a single control that
// the helper writes to "controls", after which the helper exits with status 0.
TEST_F(ServiceControlTest, StartsAndStopsARealProcess)
{
    install("Stub", stubPath);
    pid_t pid = 0;
    ASSERT_EQ(ServiceControlManager::startService("Stub", &pid), ERROR_SUCCESS);
    children.push_back(pid);
    // Polled, because start may return before the process reports RUNNING.
    ASSERT_TRUE(waitFor([] { return stateOf("Stub") == SERVICE_RUNNING; }));
    EXPECT_EQ(ServiceControlManager::startService("Stub"), ERROR_SERVICE_ALREADY_RUNNING);
    // Detached: a session of its own.
    EXPECT_EQ(::getsid(pid), pid);

    ASSERT_EQ(ServiceControlManager::stopService("Stub"), ERROR_SUCCESS);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Already reaped, so the fixture must not kill or wait for this id again.
    children.clear();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(stubDir.file("controls")), "1\n");
    EXPECT_EQ(stateOf("Stub"), SERVICE_STOPPED);
    EXPECT_EQ(ServiceControlManager::stopService("Stub"), ERROR_SERVICE_NOT_ACTIVE);
}

// Runs twice, once with STUB_MAIN_ENDS_FIRST set; STUB_EXIT_PAUSE_MS keeps the first process alive
// after it reports STOPPED, and a start issued meanwhile must wait until that process has exited.
TEST_F(ServiceControlTest, StartRightAfterAStopWaitsForTheStoppedProcessToEnd)
{
    install("Stub", stubPath);
    // The process reports STOPPED and then takes its time to exit, as the agent does; in the second case its main
    // thread has ended meanwhile (it shows as a zombie, yet its other threads still run and hold what it opened).
    for (const char* mainEndsFirst : {"", "1"}) {
        SCOPED_TRACE(*mainEndsFirst ? "main thread ended first" : "main thread ends last");
        // Set only around the first start so that only the first process inherits the pause; both
        // are unset before the second start.
        setenv("STUB_EXIT_PAUSE_MS", "1500", 1);
        if (*mainEndsFirst) setenv("STUB_MAIN_ENDS_FIRST", "1", 1);
        pid_t first = 0;
        ASSERT_EQ(ServiceControlManager::startService("Stub", &first), ERROR_SUCCESS);
        children.push_back(first);
        ASSERT_TRUE(waitFor([] { return stateOf("Stub") == SERVICE_RUNNING; }));
        ASSERT_EQ(ServiceControlManager::stopService("Stub"), ERROR_SUCCESS);
        ASSERT_TRUE(waitFor([] { return stateOf("Stub") == SERVICE_STOPPED; }));
        unsetenv("STUB_EXIT_PAUSE_MS");
        unsetenv("STUB_MAIN_ENDS_FIRST");
        // Stopped and still ending: a second stop is not a control of it (nor a signal that cuts its tear-down short).
        EXPECT_EQ(ServiceControlManager::stopService("Stub"), ERROR_SERVICE_NOT_ACTIVE);

        pid_t second = 0;
        ASSERT_EQ(ServiceControlManager::startService("Stub", &second), ERROR_SUCCESS);
        children.push_back(second);
        EXPECT_NE(second, first);
        // The first one had ended before the second one was started.
        int status = 0;
        // WNOHANG: the first child must already be finished, which shows that startService waited
        // rather than this waitpid.
        ASSERT_EQ(::waitpid(first, &status, WNOHANG), first);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_TRUE(waitFor([] { return stateOf("Stub") == SERVICE_RUNNING; }));
        ASSERT_EQ(ServiceControlManager::stopService("Stub"), ERROR_SUCCESS);
        ASSERT_EQ(::waitpid(second, &status, 0), second);
        // Both children are reaped, so the list is emptied before the next pass.
        children.clear();
    }
}

// STUB_REGISTER_DELAY_MS delays the helper's handler registration; a stop sent inside that window
// must still reach the handler once it is registered, and it must be recorded exactly once.
TEST_F(ServiceControlTest, AStopBeforeTheHandlerIsRegisteredReachesItOnceItIs)
{
    setenv("STUB_REGISTER_DELAY_MS", "500", 1);
    install("Stub", stubPath);
    pid_t pid = 0;
    ASSERT_EQ(ServiceControlManager::startService("Stub", &pid), ERROR_SUCCESS);
    children.push_back(pid);
    unsetenv("STUB_REGISTER_DELAY_MS");
    // Past the start of the dispatcher, which blocks the controls for itself and then starts the service's thread,
    // and before the registration. (Not told by the count of threads: a sanitizer adds threads of its own.)
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(stubDir.file("started")); }));
    ASSERT_EQ(ServiceControlManager::stopService("Stub"), ERROR_SUCCESS);
    // The longer limit leaves room for the registration delay.
    EXPECT_TRUE(waitFor([] { return stateOf("Stub") == SERVICE_STOPPED; }, 10s));
    EXPECT_EQ(readFile(stubDir.file("controls")), "1\n");
}

// SIGINT sent straight to the service process arrives as a control, which the helper records as
// "5".
TEST_F(ServiceControlTest, InterruptIsShutdown)
{
    install("Stub", stubPath);
    pid_t pid = 0;
    ASSERT_EQ(ServiceControlManager::startService("Stub", &pid), ERROR_SUCCESS);
    children.push_back(pid);
    ASSERT_TRUE(waitFor([] { return stateOf("Stub") == SERVICE_RUNNING; }));
    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    children.clear();
    EXPECT_EQ(readFile(stubDir.file("controls")), "5\n");
}

TEST_F(ServiceControlTest, StopSignalsOnlyTheRecordedProcess)
{
    // A recorded id whose process is another one now (a different start time) is not signalled.
    install("Stub", stubPath);
    const RegistryKey key = WinRegistry(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Stub").openKey(true);
    // Records this test process's own id together with a zero start time, so the id names a live
    // process whose start time differs from the recorded one.
    ASSERT_TRUE(WinRegistry::writeDword(key, "ProcessId", static_cast<std::uint32_t>(::getpid())));
    ASSERT_EQ(WinRegistry::setValue(key, "ProcessStartTime", REG_QWORD, std::string(8, '\0')), ERROR_SUCCESS);
    // The test process is not signalled; the service is treated as not running.
    EXPECT_EQ(ServiceControlManager::stopService("Stub"), ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(stateOf("Stub"), SERVICE_STOPPED);
}

// A missing image makes start fail, and the state stays stopped rather than running or pending.
TEST_F(ServiceControlTest, ImageThatCannotRunIsReported)
{
    install("Missing", stubDir.file("no-such-program"));
    EXPECT_NE(ServiceControlManager::startService("Missing"), ERROR_SUCCESS);
    EXPECT_EQ(stateOf("Missing"), SERVICE_STOPPED);
}

// Run directly instead of by the control manager, the helper exits with 3; in this process run
// fails without calling the body, and registerHandler returns 0.
TEST_F(ServiceControlTest, DispatcherNeedsTheControlManager)
{
    const ProcessResult result = runProcess({stubPath}, "", 20s);
    EXPECT_EQ(result.exitCode, 3);
    LSTATUS error = 0;
    bool ran = false;
    EXPECT_FALSE(ServiceDispatcher::run("Stub", [&] { ran = true; }, &error));
    EXPECT_FALSE(ran);
    EXPECT_EQ(error, ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    EXPECT_EQ(ServiceDispatcher::registerHandler("Stub", [](std::uint32_t) {}), 0u);
}

// The helper, run with --later, exits with 0 at once, and the service reaches RUNNING afterwards;
// the 30-second limits allow for that delay.
TEST_F(ServiceControlTest, HelperStartsTheServiceLater)
{
    install("Stub", stubPath);
    const ProcessResult asked = runProcess({stubPath, "--later", "Stub", "200"}, "", 20s);
    ASSERT_EQ(asked.exitCode, 0) << asked.err;
    ASSERT_TRUE(waitFor([] { return stateOf("Stub") == SERVICE_RUNNING; }, 30s));
    ASSERT_EQ(ServiceControlManager::stopService("Stub"), ERROR_SUCCESS);
    EXPECT_TRUE(waitFor([] { return stateOf("Stub") == SERVICE_STOPPED; }, 30s));
}

// Four threads write 25 events each, using a string that holds quotes and a newline; every line of
// the file must parse as one JSON object, so concurrent writes must not interleave and the newline
// must be escaped.
TEST_F(ServiceControlTest, EventLogLinesAreWholeJson)
{
    EventSource source("VexilMSSQL");
    ASSERT_TRUE(source.registerSource());
    const std::string tricky = "name \"quoted\"\nsecond line";
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) EXPECT_TRUE(source.report(EVENTLOG_INFORMATION_TYPE, 0, 100, {tricky}));
        });
    for (auto& w : writers) w.join();
    EXPECT_TRUE(source.report(EVENTLOG_ERROR_TYPE, 0, 104, {}));

    EXPECT_EQ(EventSource::logPath(), root.hostDir() + "/eventlog/Application.jsonl");
    std::istringstream lines(readFile(EventSource::logPath()));
    std::string line;
    int count = 0;
    boost::json::object last;
    while (std::getline(lines, line)) {
        last = boost::json::parse(line).as_object();
        ++count;
        // The writers are joined before the error is reported, so the first 100 lines are the
        // information events and the last line is the error.
        if (count <= 100) {
            EXPECT_EQ(last.at("strings").as_array().at(0).as_string(), tricky);
        }
    }
    EXPECT_EQ(count, 101);
    EXPECT_EQ(last.at("source").as_string(), "VexilMSSQL");
    EXPECT_EQ(last.at("id").to_number<int>(), 104);
    // The event type is written as a name, not as its number.
    EXPECT_EQ(last.at("type").as_string(), "Error");
    EXPECT_TRUE(last.at("strings").as_array().empty());
}
