#include "collector/CSQLConnector.h"
#include "collector/tests/ConnectorTestFacts.h"
#include "events/HeartBeatEvent.h"
#include "events/WindowsMSSQLAgentEvent.h"
#include "service/EventBuffer.h"
#include "service/tests/ServiceTestSupport.h"
#include "testing/odbc/ScriptedOdbc.h"
#include "testing/support/SanitizerReports.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace Vexil;
using namespace Vexil::test;
using namespace std::chrono_literals;

namespace {

// The service with connectors that take the test's host facts and its inner state in reach.
class ConnectingService : public CVexilMSSQLService {
public:
    using CVexilMSSQLService::CVexilMSSQLService;
    using CVexilMSSQLService::wakeEvent;
    void Run() override {}

protected:
    std::unique_ptr<CSQLConnector> makeConnector(std::uint16_t port) override
    {
        return std::make_unique<CSQLConnector>(false, "", 0, port, std::make_shared<FakeHostFacts>());
    }
};

struct MSSQLServiceTest : ::testing::Test {
    ServiceHost host;
    std::unique_ptr<ConnectingService> service;
    LogCapture log;

    MSSQLServiceTest()
    {
        host.service.reset();
        service = std::make_unique<ConnectingService>(*host.config);
    }
    std::vector<std::shared_ptr<WindowsMSSQLAgentEvent>> latest()
    {
        return CVexilMSSQLService::LatestEvents::copyNamed(service->getNamedBuffers(), "MSSQL");
    }
    void addNode(const std::string& instance, const std::string& raw)
    {
        ASSERT_NE(service->AddToList("14", "", ".*", false, {}, 0, 0, 0, 0, instance, "master", "Login_Local", "",
                                     "", 0, "", 0, 0, raw),
                  nullptr);
    }
};

}  // namespace

TEST_F(MSSQLServiceTest, SentAuditEventsReachTheLatestEventsRing)
{
    auto queue = std::shared_ptr<Queue>();
    auto audit = std::make_shared<WindowsMSSQLAgentEvent>("MSSQLLog", "select 1", "HOST");
    service->onQueueEvent(queue, audit, Queue::rateLimitReached);
    EXPECT_TRUE(latest().empty());
    service->onQueueEvent(queue, audit, Queue::eventSent);
    service->onQueueEvent(queue, std::make_shared<HeartBeatEvent>("HOST", "HeartBeat", "MSSQL", "5.8.1", "m"),
                          Queue::eventSent);
    EXPECT_EQ(latest(), (std::vector<std::shared_ptr<WindowsMSSQLAgentEvent>>{audit}));
}

TEST_F(MSSQLServiceTest, ControlRequestsOnlySetFlagsAndWake)
{
    EXPECT_TRUE(service->OnUserControl(128));
    for (std::uint32_t code : {0u, 127u, 129u, 200u}) EXPECT_FALSE(service->OnUserControl(code)) << code;

    ASSERT_TRUE(service->OnInit());
    service->running = 1;
    service->OnShutdown();
    EXPECT_TRUE(service->stopRequested);
    EXPECT_EQ(service->running.load(), 1u);
    EXPECT_TRUE(service->wakeEvent->isSet());
    service->wakeEvent->reset();
    service->stopRequested = false;
    service->OnStop();
    EXPECT_TRUE(service->stopRequested);
    EXPECT_EQ(service->running.load(), 0u);
    EXPECT_TRUE(service->wakeEvent->isSet());
    EXPECT_TRUE(log.contains("VexilMSSQL Stop request received", "Service"));
    EXPECT_TRUE(log.contains("VexilMSSQL Shutdown request received", "Service"));
}

TEST_F(MSSQLServiceTest, InitLoadsAndWritesBackTheConfiguration)
{
    const auto names = [&] { return ServiceHost::valueNames(host.localKey() + "\\Config"); };
    EXPECT_TRUE(names().empty());
    host.config->setString("Config", "MSSQLPortNumbers", "1444");
    ASSERT_TRUE(host.config->save());
    host.config->setString("Config", "MSSQLPortNumbers", "1433");
    ASSERT_TRUE(service->OnInit());
    EXPECT_EQ(host.config->getString("Config", "MSSQLPortNumbers"), "1444");
    // Written back: the defaults now stand in the writable layer beside the stored value.
    const std::vector<std::string> stored = names();
    EXPECT_NE(std::find(stored.begin(), stored.end(), "MemCheckLimit"), stored.end());
}

TEST_F(MSSQLServiceTest, RestartRequestsAreFullResets)
{
    ASSERT_TRUE(service->OnInit());
    EXPECT_TRUE(service->isResetIdle());
    service->requestRestart();
    EXPECT_EQ(service->WebResetFlag.load(), 2u);
    EXPECT_FALSE(service->isResetIdle());

    // A managed configuration is only stored: the manager handler asks for the reset, once.
    service->WebResetFlag = 0;
    boost::property_tree::ptree tree;
    tree.put("Config.HeartBeat", "7");
    std::vector<Vexil::SettingError> errors;
    bool changed = false;
    EXPECT_TRUE(service->applyRemoteSettings(tree, errors, changed));
    EXPECT_TRUE(errors.empty());
    EXPECT_TRUE(changed);
    EXPECT_EQ(service->WebResetFlag.load(), 0u);
    const std::vector<std::string> stored =
        ServiceHost::valueNames("SOFTWARE\\Quarrow Systems\\VexilMSSQL-Remote\\Config");
    EXPECT_NE(std::find(stored.begin(), stored.end(), "HeartBeat"), stored.end());
}

// A push is compared with what the managed layer holds by value: the same push again (its destination's key in clear,
// encrypted anew each time) changes nothing, so a reset would have nothing to do; another key is a change.
TEST_F(MSSQLServiceTest, APushIsComparedWithWhatTheManagedLayerHoldsByValueNotByItsEncryption)
{
    ASSERT_TRUE(service->OnInit());
    const auto push = [&](const std::string& key) {
        boost::property_tree::ptree tree;
        tree.put("Config.HeartBeat", "7");
        for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{
                 {"Host", "127.0.0.1"}, {"Port", "6514"}, {"SocketType", "3"}, {"TLSAuthKey", key}})
            tree.put(boost::property_tree::ptree::path_type("Network\nDestination1" + field, '\n'), value);
        std::vector<Vexil::SettingError> errors;
        bool changed = false;
        EXPECT_TRUE(service->applyRemoteSettings(tree, errors, changed));
        EXPECT_TRUE(errors.empty());
        return changed;
    };
    const std::string stored = "SOFTWARE\\Quarrow Systems\\VexilMSSQL-Remote\\Network";
    EXPECT_TRUE(push("Pushed-Key-12345"));
    const std::string first = ServiceHost::get(stored, "Destination1TLSAuthKey");
    EXPECT_FALSE(push("Pushed-Key-12345"));
    // Not written again: the stored text is the first one.
    EXPECT_EQ(ServiceHost::get(stored, "Destination1TLSAuthKey"), first);
    EXPECT_TRUE(push("Other-Key-98765"));
    EXPECT_NE(ServiceHost::get(stored, "Destination1TLSAuthKey"), first);
}

// The host-only settings of a managed configuration are known but left out: the rest is taken, they are not stored
// in the managed layer, and each one that differs from the value in force is reported.
TEST_F(MSSQLServiceTest, ManagedConfigurationsLeaveHostOnlySettingsOut)
{
    ASSERT_TRUE(service->OnInit());
    boost::property_tree::ptree tree;
    tree.put("Config.HeartBeat", "9");
    tree.put("Config.HostGUID", "pushed-guid");
    tree.put("State.AgentID", "pushed-agent");
    std::vector<Vexil::SettingError> errors;
    bool changed = false;
    ASSERT_TRUE(service->applyRemoteSettings(tree, errors, changed));
    EXPECT_TRUE(changed);
    std::vector<std::string> reported;
    for (const auto& error : errors) reported.push_back(error.setting);
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"Config.HostGUID", "State.AgentID"}));
    const std::string remoteKey = "SOFTWARE\\Quarrow Systems\\VexilMSSQL-Remote";
    EXPECT_EQ(ServiceHost::valueNames(remoteKey + "\\Config"), std::vector<std::string>{"HeartBeat"});
    EXPECT_TRUE(ServiceHost::valueNames(remoteKey + "\\State").empty());
}

// Managed configurations taken and put in effect on one thread (as the manager handler does) while another saves
// and loads the configuration (as console logins, imports and the reset do): neither waits for the other for good.
TEST_F(MSSQLServiceTest, ManagedConfigurationsBesideSavesAndLoadsOfTheConfigurationNeverHang)
{
    ASSERT_TRUE(service->OnInit());
    constexpr int pushes = 10;
    std::atomic<int> finished{0};
    std::atomic<int> taken{0};
    std::atomic<bool> pushing{true};
    std::thread link([&] {
        for (int i = 1; i <= pushes; ++i) {
            boost::property_tree::ptree tree;
            tree.put("Config.HeartBeat", std::to_string(i));
            std::vector<Vexil::SettingError> errors;
            bool changed = false;
            if (service->applyRemoteSettings(tree, errors, changed) && errors.empty()) {
                ++taken;
                service->requestRestart();
            }
        }
        pushing = false;
        ++finished;
    });
    std::thread saver([&] {
        while (pushing) {
            host.config->save();
            host.config->load(0);
        }
        ++finished;
    });
    if (!waitFor([&] { return finished == 2; }, std::chrono::seconds(60 * sanitizerSlowdown()))) {
        // The threads hold the two locks for good: nothing can end them.
        std::printf("the pushes and the saves hang after %d taken pushes\n", taken.load());
        std::fflush(stdout);
        std::_Exit(1);
    }
    link.join();
    saver.join();
    EXPECT_EQ(taken, pushes);
    ASSERT_TRUE(host.config->load(0));
    EXPECT_EQ(host.config->getString("Config", "HeartBeat"), std::to_string(pushes));
    EXPECT_EQ(host.config->getKeySource("Config", "HeartBeat"), "Remote");
}

// The trace folder may be shared with the agents of other clustered instances: the service deletes nothing there
// itself, and each objective's connector removes only what an earlier run left of its own trace.
TEST_F(MSSQLServiceTest, ConnectLeavesOtherInstancesTraceFilesAlone)
{
    const std::filesystem::path folder = std::filesystem::path(host.root.hostDir()) / "drives/C/Traces";
    std::filesystem::create_directories(folder);
    const std::vector<std::string> names = {"Vexil_Objective1.trc", "VexilObj_1OTHER_trc.trc", "VexilObj_3_trc_1.trc",
                                            "other.trc"};
    for (const std::string& name : names) std::ofstream(folder / name) << "x";
    EXPECT_TRUE(service->Connect("C:\\Traces", 5, 3));
    EXPECT_EQ(service->connectorCount(), 0u);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
}

TEST_F(MSSQLServiceTest, FailedConnectionsAreShownPerObjective)
{
    setLogLevel("", Severity::debug);
    ScriptedOdbc odbc(allOdbcDrivers);
    odbc.setScript(R"({"connect": [{"like": "*", "error": {"state": "08001", "native": 17, "message": "no server"}}]})");
    ASSERT_TRUE(service->OnInit());
    host.config->setString("Config", "MSSQLPortNumbers", "1433,1444");
    // One objective on two instances (as "(all)" gives), then another objective. The list is newest first.
    addNode("HOST\\inst", "objective C");
    addNode("HOST\\OTHER", "objective B");
    addNode("HOST\\INST", "objective A");
    addNode("HOST", "objective A");
    EXPECT_FALSE(service->Connect("C:\\Traces", 5, 3));
    EXPECT_EQ(service->connectorCount(), 0u);

    const std::vector<std::string> a = host.config->getOrCreateObjectiveStatus("objective A");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].rfind("Failed to connect objective [MSSQLSERVER:1] ", 0), 0u) << a[0];
    EXPECT_EQ(a[1].rfind("Failed to connect audit policy [INST:1] ", 0), 0u) << a[1];
    const std::vector<std::string> b = host.config->getOrCreateObjectiveStatus("objective B");
    ASSERT_EQ(b.size(), 1u);
    // The second port starts the counters again.
    EXPECT_EQ(b[0].rfind("Failed to connect objective [OTHER:1] ", 0), 0u) << b[0];
    EXPECT_TRUE(log.contains("CVexilMSSQLService::Connect: PORT: 1444", "---"));
    // One instance written in two cases counts as one: its objectives get numbers of their own.
    EXPECT_TRUE(log.contains("Failed to connect audit policy [inst:2] ", "Main"));
}

// Two instances, one Extended Events objective each (both numbered 1 for their instance), one trace folder, and a
// third instance's files there (another clustered service's): each session and its files are named for their own
// instance, and neither the set-up nor the removal nor a restart touches another instance's files.
TEST_F(MSSQLServiceTest, SessionsOfTwoInstancesSharingATraceFolderAreTheirOwn)
{
    ScriptedOdbc odbc(allOdbcDrivers);
    odbc.setScript(R"({"server": {"dbms_ver": "13.00.5026"}, "unmatched": "ok", "statements": [
        {"sql": "SELECT @@spid as myspid, SUSER_SNAME() as mylogin",
         "result": {"columns": ["myspid:int", "mylogin:nvarchar"], "rows": [[57, "CORP\\svc"]]}}]})");
    ASSERT_TRUE(service->OnInit());
    for (const char* instance : {"HOST\\B", "HOST\\A"})
        ASSERT_NE(service->AddToList("$,sqlserver.sql_batch_completed$", "", ".*", false, {}, 0, 0, 0, 0, instance,
                                     "master", "Login_Local", "", "", 0, "", 0, 0, std::string("objective ") + instance),
                  nullptr);
    const std::filesystem::path folder = std::filesystem::path(host.root.hostDir()) / "drives/C/Traces";
    std::filesystem::create_directories(folder);
    const std::string other = "VexilMSSQL_C-Objective_1_0_1.xel";
    std::ofstream(folder / other) << "x";

    for (int start = 0; start < 2; ++start) {
        odbc.clearLog();
        ASSERT_TRUE(service->Connect("C:\\Traces", 10, 4)) << odbc.log();
        EXPECT_EQ(service->connectorCount(), 2u);
        std::vector<std::string> sessions;
        for (const auto& call : odbc.calls("execute"))
            if (call.sql.rfind("ALTER EVENT SESSION", 0) == 0) sessions.push_back(call.sql);
        EXPECT_EQ(sessions, (std::vector<std::string>{
                                "ALTER EVENT SESSION [VexilMSSQL_A-Objective_1] ON SERVER STATE = start;",
                                "ALTER EVENT SESSION [VexilMSSQL_B-Objective_1] ON SERVER STATE = start;"}));
        for (const char* own : {"VexilMSSQL_A-Objective_1_0_1.xel", "VexilMSSQL_B-Objective_1_0_1.xel"})
            std::ofstream(folder / own) << "x";
        service->Disconnect();
        EXPECT_FALSE(std::filesystem::exists(folder / "VexilMSSQL_A-Objective_1_0_1.xel"));
        EXPECT_FALSE(std::filesystem::exists(folder / "VexilMSSQL_B-Objective_1_0_1.xel"));
        EXPECT_TRUE(std::filesystem::exists(folder / other));
    }
}
