/*
 * Tests the service framework base class in two ways: in process, through a subclass whose hooks
 * only record what they are asked, and end to end, by installing and running a probe program under
 * the control manager. The in-process tests call Initialize, SetStatus and the static Handler,
 * whose effects show on the fixture's service. They then check the recorded calls, the restart
 * requests, the status record and the event log, which is read back as one JSON object per line.
 * Restarting and ending the process are replaced by a record and a thrown AbortCalled, so neither
 * leaves the test. The probe fixture points the probe at a temporary folder, then stops the
 * service and checks that every child process exited with status 0.
 */
#include "common/platform/EventLog.h"
#include "common/platform/ServiceControl.h"
#include "service/CNTService.h"
#include "service/tests/ServiceTestSupport.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <sys/wait.h>

using namespace Vexil;
using namespace Vexil::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The probe is found in the build tree, so these tests must run from the build they belong to.
const std::string probePath = std::string(VEXIL_BINARY_DIR) + "/service/vexil_service_probe";

struct EventLine {
    std::string source;
    int id;
    std::string type;
    std::vector<std::string> strings;
};

// Parses every line of the event log in file order; a line that is not a JSON object with source,
// id, type and strings makes boost::json throw and ends the test.
std::vector<EventLine> eventLog()
{
    std::vector<EventLine> events;
    std::istringstream lines(readFile(EventSource::logPath()));
    std::string line;
    while (std::getline(lines, line)) {
        const boost::json::object o = boost::json::parse(line).as_object();
        EventLine e{std::string(o.at("source").as_string()), o.at("id").to_number<int>(),
                    std::string(o.at("type").as_string()), {}};
        for (const auto& s : o.at("strings").as_array()) e.strings.emplace_back(s.as_string());
        events.push_back(e);
    }
    return events;
}

// Only the ids in log order, so a test can compare the whole sequence of logged events at once.
std::vector<int> eventIds()
{
    std::vector<int> ids;
    for (const EventLine& e : eventLog()) ids.push_back(e.id);
    return ids;
}

// Thrown in place of ending the process, carrying the exit code so a test can catch it and check
// it.
struct AbortCalled {
    int code;
};

class FrameworkService : public CNTService {
public:
    using CNTService::CNTService;
    void requestRestart() override {}
    bool applyRemoteSettings(const boost::property_tree::ptree&, std::vector<Vexil::SettingError>&, bool&) override { return false; }
    bool isRunning() override { return running != 0; }
    bool isResetIdle() override { return true; }
    std::shared_ptr<WebSite> createWebSite() override { return nullptr; }
    void Run() override { ++runs; }
    bool OnInit() override
    {
        // Sends a stop through the control handler from inside OnInit, the same as a stop arriving
        // while the service starts.
        if (stopWhileStarting) CNTService::Handler(SERVICE_CONTROL_STOP);
        return initResult;
    }
    void OnStop() override { calls.push_back("stop"); }
    bool OnUserControl(std::uint32_t code) override
    {
        calls.push_back("user " + std::to_string(code));
        // Reports a user code as handled only when it equals acceptedUserCode, which lets
        // ControlCodes check both outcomes.
        return code == acceptedUserCode;
    }

    // Records each restart request instead of launching anything; spawnWorks decides whether the
    // request counts as started.
    bool spawnRestart(const std::string& service, std::chrono::milliseconds delay) override
    {
        restarts.emplace_back(service, delay);
        return spawnWorks;
    }
    [[noreturn]] void abortProcess(int code) override { throw AbortCalled{code}; }

    bool initResult = true;
    bool stopWhileStarting = false;
    bool spawnWorks = true;
    std::uint32_t acceptedUserCode = 0;
    int runs = 0;
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, std::chrono::milliseconds>> restarts;
};

// Members are built in declaration order, and the service keeps the configuration it is given, so
// configuration must stay declared before service.
struct CNTServiceTest : ::testing::Test {
    SystemRoot root;
    WindowsMSSQLConfiguration configuration{ClusterInstanceInfo{}};
    FrameworkService service{configuration};
};

}  // namespace

TEST_F(CNTServiceTest, ControlCodes)
{
    struct Case {
        std::uint32_t code;
        std::uint32_t acceptedUser;
        std::vector<std::string> calls;
        std::vector<int> events;
    };
    // Stop calls OnStop and logs 108, shutdown logs 108 without OnStop, and interrogate does
    // nothing. User code 200 is refused and logs 106, while 128 is accepted and logs nothing. Code
    // 10 logs 106 without reaching OnUserControl.
    const std::vector<Case> cases = {
        {SERVICE_CONTROL_STOP, 0, {"stop"}, {108}},
        {SERVICE_CONTROL_SHUTDOWN, 0, {}, {108}},
        {SERVICE_CONTROL_INTERROGATE, 0, {}, {}},
        {200, 0, {"user 200"}, {106}},
        {128, 128, {"user 128"}, {}},
        {10, 0, {}, {106}},
    };
    for (const Case& c : cases) {
        // Deleting the log makes each case's event ids its own.
        std::remove(EventSource::logPath().c_str());
        service.calls.clear();
        service.acceptedUserCode = c.acceptedUser;
        // A stop or shutdown case leaves running at 0 and the state at stop-pending, so both are
        // put back before every case.
        service.running = 1;
        service.updateStatus([](ServiceStatus& s) { s.currentState = SERVICE_RUNNING; });
        CNTService::Handler(c.code);
        EXPECT_EQ(service.calls, c.calls) << c.code;
        EXPECT_EQ(eventIds(), c.events) << c.code;
        // Only stop and shutdown clear running and report stop-pending; every other code must
        // leave both as they were.
        const bool stops = c.code == SERVICE_CONTROL_STOP || c.code == SERVICE_CONTROL_SHUTDOWN;
        EXPECT_EQ(service.running.load(), stops ? 0u : 1u) << c.code;
        EXPECT_EQ(service.getStatus().currentState, stops ? SERVICE_STOP_PENDING : SERVICE_RUNNING) << c.code;
    }
    for (const EventLine& e : eventLog()) EXPECT_EQ(e.source, "VexilMSSQL");
}

// The control handler reads the status record while the service thread changes it: every copy it takes is whole.
// (Under the tsan preset this also shows that no field is touched outside the record's lock.)
TEST_F(CNTServiceTest, StatusRecordIsReadWholeWhileTheServiceThreadChangesIt)
{
    std::atomic<bool> done{false};
    std::thread serviceThread([&] {
        for (std::uint32_t i = 0; i < 20000; ++i) {
            // Each update writes the same value to all three fields, so a copy where they differ
            // was taken part-way through a change.
            const std::uint32_t state = i % 2 ? SERVICE_RUNNING : SERVICE_START_PENDING;
            service.updateStatus([&](ServiceStatus& s) {
                s.currentState = state;
                s.checkPoint = state;
                s.waitHint = state;
            });
            // Every hundredth step also goes through SetStatus, so the handler's reads race with
            // that path as well.
            if (i % 100 == 0) service.SetStatus(state, false);
        }
        done = true;
    });
    std::size_t torn = 0, reads = 0;
    while (!done) {
        CNTService::Handler(SERVICE_CONTROL_INTERROGATE);
        const ServiceStatus s = service.getStatus();
        // A copy with checkPoint and waitHint both zero is not counted, whatever its state; any
        // other copy is whole only if all three fields match.
        if (s.checkPoint != s.waitHint || (s.checkPoint != 0 && s.checkPoint != s.currentState)) ++torn;
        ++reads;
    }
    serviceThread.join();
    EXPECT_EQ(torn, 0u) << "of " << reads;
}

TEST_F(CNTServiceTest, InitializeReportsTheOutcome)
{
    // Initialized as the service's main function does it, running.
    service.running = 1;
    // Initialize returns what OnInit returned: true leaves the state running, and false leaves it
    // stopped.
    EXPECT_TRUE(service.Initialize());
    EXPECT_EQ(service.getStatus().currentState, SERVICE_RUNNING);
    service.initResult = false;
    EXPECT_FALSE(service.Initialize());
    EXPECT_EQ(service.getStatus().currentState, SERVICE_STOPPED);
    // A stop received while starting stays in effect: neither started nor reported running.
    service.initResult = true;
    service.stopWhileStarting = true;
    service.running = 1;
    EXPECT_TRUE(service.Initialize());
    EXPECT_EQ(service.running.load(), 0u);
    EXPECT_EQ(service.getStatus().currentState, SERVICE_STOP_PENDING);
    // The three calls log 105, then 104 for the failed start, then 108 from the stop; the third
    // call logs no 105 even though it returns true.
    EXPECT_EQ(eventIds(), (std::vector<int>{105, 104, 108}));
    EXPECT_EQ(eventLog()[1].type, "Error");
    EXPECT_TRUE(service.restarts.empty());
}

TEST_F(CNTServiceTest, StoppedWithRestartStartsTheServiceAgain)
{
    // A restart is requested only for stopped with the restart flag: stopped without it, or
    // running with it, requests nothing.
    service.SetStatus(SERVICE_STOPPED, false);
    EXPECT_TRUE(service.restarts.empty());
    service.SetStatus(SERVICE_RUNNING, true);
    EXPECT_TRUE(service.restarts.empty());
    service.SetStatus(SERVICE_STOPPED, true);
    ASSERT_EQ(service.restarts.size(), 1u);
    EXPECT_EQ(service.restarts[0].first, "VexilMSSQL");
    // The plain service asks to be started again after 3000 ms.
    EXPECT_EQ(service.restarts[0].second, 3000ms);

    // A clustered instance restarts the service of that instance, then waits before it reports.
    SetClusterInstance(true, "INST");
    service.clusterRestartWait = 200ms;
    const auto before = std::chrono::steady_clock::now();
    service.SetStatus(SERVICE_STOPPED, true);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
    // The cluster setting is cleared before the ASSERT below, so a failure there does not leave it
    // set for later tests.
    SetClusterInstance(false, "");
    ASSERT_EQ(service.restarts.size(), 2u);
    EXPECT_EQ(service.restarts[1].first, "VexilMSSQL$INST");

    // If the restart cannot be spawned, SetStatus ends the process with code 1, which appears here
    // as AbortCalled.
    service.spawnWorks = false;
    try {
        service.SetStatus(SERVICE_STOPPED, true);
        FAIL() << "the process must end";
    } catch (const AbortCalled& abort) {
        EXPECT_EQ(abort.code, 1);
    }
}

TEST_F(CNTServiceTest, NotStartedByTheControlManager)
{
    // Called outside the control manager, StartService fails and never reaches Run.
    EXPECT_FALSE(CNTService::StartService());
    EXPECT_EQ(service.runs, 0);
}

// The probe program, installed and run under the control manager.
struct ServiceProbeTest : ::testing::Test {
    SystemRoot root;
    TempDir probeDir;

    // The variable is set before any probe runs; starts() reads the probe's starts file from that
    // same folder.
    ServiceProbeTest() { setenv("PROBE_DIR", probeDir.path().c_str(), 1); }
    ~ServiceProbeTest() override
    {
        // Stops whatever a test left running and waits up to 30 s for the stopped state before the
        // children are reaped.
        ServiceControlManager::stopService("VexilMSSQL");
        waitFor([] { return state() == SERVICE_STOPPED; }, 30s);
        unsetenv("PROBE_DIR");
        unsetenv("PROBE_RESTART_ONCE");
        // Services started from here end as this process's children, and each must have ended cleanly.
        for (const auto& [pid, status] : reapChildren())
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "service process " << pid << " ended with wait status " << status;
    }
    static std::uint32_t state()
    {
        // Stays 0 if the query fails, so a missing service never equals any state it is compared
        // with.
        std::uint32_t s = 0;
        ServiceControlManager::queryState("VexilMSSQL", s);
        return s;
    }
    int starts() const
    {
        const std::string text = readFile(probeDir.file("starts"));
        // Counts newline-terminated lines, so a start whose line is still being written is not
        // counted yet.
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    static std::string imagePath(const std::string& name)
    {
        ServiceDefinition definition;
        ServiceControlManager::readDefinition(name, definition);
        return definition.imagePath;
    }
};

TEST_F(ServiceProbeTest, InstallAndRemove)
{
    ASSERT_EQ(runProcess({probePath, "--install"}).exitCode, 0);
    // Installing the same name a second time fails with exit code 1.
    EXPECT_EQ(runProcess({probePath, "--install"}).exitCode, 1);
    EXPECT_EQ(imagePath("VexilMSSQL"), "\"" + probePath + "\"");
    ASSERT_EQ(runProcess({probePath, "--install", "INST"}).exitCode, 0);
    // An instance install adds "-s INST" after the quoted program and names the service
    // VexilMSSQL$INST.
    EXPECT_EQ(imagePath("VexilMSSQL$INST"), "\"" + probePath + "\" -s INST");
    ServiceDefinition definition;
    ServiceControlManager::readDefinition("VexilMSSQL$INST", definition);
    EXPECT_EQ(definition.displayName, "VexilMSSQL (INST)");
    const WinRegistry eventKey(HKEY_LOCAL_MACHINE,
                               "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VexilMSSQL$INST");
    std::uint32_t types = 0;
    EXPECT_TRUE(WinRegistry::readDword(eventKey.openKey(false), "TypesSupported", types));
    EXPECT_EQ(types, 7u);

    // Removing an instance that was never installed fails with exit code 1.
    EXPECT_EQ(runProcess({probePath, "--remove", "OTHER"}).exitCode, 1);
    EXPECT_EQ(runProcess({probePath, "--remove", "INST"}).exitCode, 0);
    EXPECT_FALSE(ServiceControlManager::serviceExists("VexilMSSQL$INST"));
    // Removing the service leaves the event source key in place.
    EXPECT_TRUE(eventKey.keyExists(""));

    const std::vector<EventLine> events = eventLog();
    // Only the two successful installs (100, each naming its service) and the one removal (101)
    // are logged; the failed calls log nothing.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].id, 100);
    EXPECT_EQ(events[0].strings, std::vector<std::string>{"VexilMSSQL"});
    EXPECT_EQ(events[1].id, 100);
    EXPECT_EQ(events[1].strings, std::vector<std::string>{"VexilMSSQL$INST"});
    EXPECT_EQ(events[2].id, 101);
    for (const EventLine& e : events) EXPECT_EQ(e.source, "VexilMSSQL");
}

TEST_F(ServiceProbeTest, InstalledFromAFolderWithABlankStartsThatProgramAndALongPathIsRefused)
{
    // A program planted at the first word of the folder ("<dir>/my") must never be what the service starts.
    TempDir dir;
    fs::create_directories(dir.file("my folder"));
    const std::string copy = dir.file("my folder/VexilMSSQL");
    fs::copy_file(probePath, copy);
    writeFile(dir.file("my"), "#!/bin/sh\ntouch \"$PROBE_DIR/planted\"\n");
    fs::permissions(dir.file("my"), fs::perms::owner_all);
    ASSERT_EQ(runProcess({copy, "--install"}).exitCode, 0);
    // The image path is quoted, so the folder's first word "my" is not taken as the program.
    EXPECT_EQ(imagePath("VexilMSSQL"), "\"" + copy + "\"");
    ASSERT_EQ(ServiceControlManager::startService("VexilMSSQL"), ERROR_SUCCESS);
    ASSERT_TRUE(waitFor([&] { return starts() == 1; }, 30s));
    EXPECT_FALSE(fs::exists(probeDir.file("planted")));
    ASSERT_EQ(ServiceControlManager::stopService("VexilMSSQL"), ERROR_SUCCESS);
    ASSERT_TRUE(waitFor([] { return state() == SERVICE_STOPPED; }, 30s));

    // A command line over 259 characters fails to install rather than being cut (a cut "-s SALES01" would
    // start the service of another instance).
    std::string deep = dir.file("d");
    while (deep.size() + std::string("/VexilMSSQL\" -s SALES01").size() < 262) deep += "d";
    // The loop stops once deep plus the 23-character suffix reaches 262. From a shorter start,
    // deep ends at 239: the quoted command line is then 263 characters, over the limit, while the
    // program path alone is 250.
    fs::create_directories(deep);
    fs::copy_file(probePath, deep + "/VexilMSSQL");
    ASSERT_LT(deep.size() + std::string("/VexilMSSQL").size(), 259u) << "the program itself fits";
    // The install fails with exit code 1 and creates no service.
    EXPECT_EQ(runProcess({deep + "/VexilMSSQL", "--install", "SALES01"}).exitCode, 1);
    EXPECT_FALSE(ServiceControlManager::serviceExists("VexilMSSQL$SALES01"));
}

TEST_F(ServiceProbeTest, RunsUntilStopped)
{
    ASSERT_EQ(runProcess({probePath, "--install"}).exitCode, 0);
    ASSERT_EQ(ServiceControlManager::startService("VexilMSSQL"), ERROR_SUCCESS);
    ASSERT_TRUE(waitFor([] { return state() == SERVICE_RUNNING; }, 30s));
    ASSERT_TRUE(waitFor([&] { return starts() == 1; }, 30s));
    ASSERT_EQ(ServiceControlManager::stopService("VexilMSSQL"), ERROR_SUCCESS);
    ASSERT_TRUE(waitFor([] { return state() == SERVICE_STOPPED; }, 30s));
    // Install (100), start (105) and stop (108), with exactly one start written by the probe.
    EXPECT_EQ(eventIds(), (std::vector<int>{100, 105, 108}));
    EXPECT_EQ(starts(), 1);
}

TEST_F(ServiceProbeTest, RestartFlagStartsItAgain)
{
    setenv("PROBE_RESTART_ONCE", "1", 1);
    ASSERT_EQ(runProcess({probePath, "--install"}).exitCode, 0);
    ASSERT_EQ(ServiceControlManager::startService("VexilMSSQL"), ERROR_SUCCESS);
    // With PROBE_RESTART_ONCE set, the probe is expected to start twice and end up running. The
    // log then shows two 105 events and no 108.
    ASSERT_TRUE(waitFor([&] { return starts() == 2 && state() == SERVICE_RUNNING; }, 60s));
    EXPECT_EQ(eventIds(), (std::vector<int>{100, 105, 105}));
}
