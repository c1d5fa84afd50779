// The agent-manager link of the service against the test agent manager (Debian's Python over HTTPS with a
// certificate of a test CA): version, connect, ping, registration, managed configuration and its acknowledgement,
// the certificate check, reconnection, and the upgrade chain down to the installer's start. The link runs with
// its waits shortened; the service and its registry are real.

#include "common/Logging.h"
#include "common/platform/CertificateFolderStore.h"
#include "common/tests/TestPki.h"
#include "events/tests/TestCertificates.h"
#include "remote/QMCHandler.h"
#include "remote/tests/ReleaseSigner.h"
#include "service/tests/ServiceTestSupport.h"
#include "testing/manager/TestManager.h"
#include "testing/support/SanitizerReports.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

using namespace Vexil;
using namespace Vexil::test;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

const std::string managerKey = "Manager-Key-7f3a";
const std::string managerToken = "manager-token-1";
const std::string agentId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string groupId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string masterId = "16fd2706-8baf-433b-82eb-8c7fada847da";

std::string text(const json::value& value) { return std::string(value.as_string()); }

// Makes the CA (or none) the only one of the certificate store's ROOT folder.
void trustOnly(const std::string& ca)
{
    const CertificateFolderStore folders;
    for (const auto& entry : folders.list("ROOT")) folders.remove("ROOT", entry.id);
    if (ca.empty()) return;
    const std::string pem = readFile(certificates().file(ca + ".pem"));
    ASSERT_TRUE(folders.add("ROOT", certificateId(pem), pem));
}

json::object registerAnswer()
{
    return {{"agentID", agentId}, {"configGroupID", groupId}, {"configGroupName", "Group_1"},
            {"masterConfigID", masterId}};
}

// A config answer carrying a changed configuration (its "Configuration" member is a JSON text).
json::object changedConfig(const json::object& configuration, long long nextCallAfter = 3600)
{
    json::object document{{"Configuration", configuration}};
    return {{"hasConfigChanged", true},
            {"configGroup", json::object{{"ID", groupId}, {"Name", "Group_1"}}},
            {"NextCallAfter", nextCallAfter},
            {"masterConfig", json::object{{"ID", masterId}, {"Name", "Master_1"}, {"Version", "1.2.3"}}},
            {"Configuration", json::serialize(document)}};
}

// A config answer of an ordinary group whose configuration has not changed.
json::object unchangedConfig()
{
    return {{"hasConfigChanged", false},
            {"configGroup", json::object{{"ID", groupId}, {"Name", "G"}}},
            {"NextCallAfter", 3600}};
}

json::object baseScenario()
{
    return {{"authKey", managerKey}, {"token", managerToken}, {"nextPing", "00:00:01"},
            {"register", registerAnswer()}};
}

std::string basicAuthorization() { return "Basic " + ReleaseSigner::openssl({"base64", "-A"}, "Vexil:" + managerKey).out; }

class ManagerLinkTest : public testing::Test {
protected:
    ManagerLinkTest()
    {
        applyLogLevels("9");
        trustOnly("caA");
        host.build(true);
        timings.wakeUp = 2s;
        timings.retry = 1s;
        timings.registerRetry = 2s;
        timings.registerAfterConfigFailure = 1s;
        timings.configAfterRegister = 0s;
        timings.installerWatchdog = 3s;
        // The upgrade back-off a tenth of the program's; the download bound short, yet long enough for a download
        // of a few chunks on a loaded machine under a sanitizer.
        timings.failedUpgradeRetry = 3s;
        timings.failedUpgradeRetryLimit = 360s;
        timings.downloadLimit = 30s;
        timings.requestTimeout = 3000ms;
        timings.connectTimeout = 2000ms;
        timings.acknowledgementWait = 10s;
    }
    ~ManagerLinkTest() override
    {
        if (link) link->stop();
    }

    std::unique_ptr<TestManager> startManager(const json::object& scenario)
    {
        return std::make_unique<TestManager>(certificates().file("good.pem"), certificates().file("collector.key"),
                                             scenario);
    }

    void useManager(const TestManager& manager, const std::string& mode = "STRICT")
    {
        ManagerTarget server;
        server.host = "127.0.0.1";
        server.port = manager.port();
        server.managerAuthKey = managerKey;
        host.config->setQOMServers({server});
        host.config->setString("Certificate", "DestinationCertPreferenceQOM", mode);
        ASSERT_TRUE(host.config->save());
    }

    void startLink()
    {
        link = std::make_unique<QMCHandler>(*host.service, *host.config, timings);
        link->start();
    }

    std::string state(const std::string& key) { return host.config->getString("State", key); }

    ServiceHost host;
    RemoteTimings timings;
    std::unique_ptr<QMCHandler> link;
};

TEST_F(ManagerLinkTest, RegistersTakesTheManagedConfigurationAndAcknowledgesIt)
{
    LogCapture log;
    json::object scenario = baseScenario();
    scenario["configs"] = json::array{changedConfig({{"Config", json::object{{"HeartBeat", "7"}}}})};
    auto manager = startManager(scenario);
    useManager(*manager);
    startLink();

    ASSERT_TRUE(manager->waitForRequest("acknowledge", 20s)) << log.all() << manager->diagnostics();
    ASSERT_TRUE(waitFor([&] { return state("MasterConfigVersion") == "1.2.3"; }, 10s)) << log.all();

    // The chain in its order, each request with the agent's token and the manager's. Once registered, a ping that
    // falls due on a slow machine may come before the configuration request, which waits for it.
    std::vector<std::string> kinds;
    for (const auto& request : manager->requests()) {
        const std::string kind = text(request.at("kind"));
        const bool registered = std::find(kinds.begin(), kinds.end(), "register") != kinds.end();
        if (kind == "ping" && registered) continue;
        if (kinds.empty() || kinds.back() != kind) kinds.push_back(kind);
    }
    ASSERT_GE(kinds.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 6),
              (std::vector<std::string>{"version", "connect", "ping", "register", "config", "acknowledge"}));
    const std::string agentToken = host.config->getAgentToken();
    EXPECT_EQ(text(manager->requests("ping").front().at("path")),
              "/api/v1/" + managerToken + "/" + agentToken + "/ping");
    EXPECT_EQ(text(manager->requests("config").front().at("path")),
              "/api/v1/" + managerToken + "/" + agentToken + "/agents/" + agentId + "/config");
    for (const std::string kind : {"version", "connect", "ping"}) {
        EXPECT_EQ(text(manager->requests(kind).front().at("headers").at("authorization")), basicAuthorization())
            << kind;
    }
    // The first config request of a start asks for the whole configuration.
    const json::value description = json::parse(text(manager->requests("config").front().at("body")));
    EXPECT_EQ(text(description.at("masterConfigVersion")), "0.0.0");

    EXPECT_EQ(json::parse(text(manager->requests("acknowledge").front().at("body"))),
              json::parse(R"({"settingErrors": []})"));
    EXPECT_EQ(text(manager->requests("acknowledge").front().at("method")), "POST");

    // In effect: in the remote layer, restart requested (once: one record, one save), the manager's assignments
    // stored.
    EXPECT_EQ(host.service->WebResetFlag.load(), 2u);
    const std::string records = log.all();
    std::size_t restarts = 0;
    for (auto at = records.find("VexilMSSQL restarting"); at != std::string::npos;
         at = records.find("VexilMSSQL restarting", at + 1))
        ++restarts;
    EXPECT_EQ(restarts, 1u) << records;
    EXPECT_EQ(state("MasterConfigError"), "<p style=\"color:green;\">ACTIVE</p>");
    EXPECT_TRUE(link->lastPingTime().has_value());
    link->stop();
    // The remote layer holds what the manager sent and nothing else: it stands above the local values.
    const std::string remoteKey = "SOFTWARE\\Quarrow Systems\\VexilMSSQL-Remote";
    EXPECT_EQ(ServiceHost::valueNames(remoteKey + "\\Config"), std::vector<std::string>{"HeartBeat"});
    for (const char* section : {"Network", "Remote", "QOM", "State", "Certificate"})
        EXPECT_TRUE(ServiceHost::valueNames(remoteKey + "\\" + section).empty()) << section;
    // Stored: what the reset reloads.
    ASSERT_TRUE(host.config->load(0));
    EXPECT_EQ(host.config->getInt("Config", "HeartBeat"), 7u);
    EXPECT_EQ(host.config->getKeySource("Config", "HeartBeat"), "Remote");
    EXPECT_EQ(state("AgentID"), agentId);
    EXPECT_EQ(state("ConfigGroupName"), "Group_1");
    EXPECT_EQ(state("MasterConfigName"), "Master_1");
    EXPECT_EQ(state("QOMCToken"), managerToken);

    // Neither the key nor the manager's token is in any record.
    EXPECT_EQ(log.all().find(managerKey), std::string::npos);
    EXPECT_EQ(log.all().find(managerToken), std::string::npos);
}

namespace {

// The link with the reset's load of the configuration coming in on another thread while the link writes what it
// records, as the service's primary loop may after a push. At the group's ID, set while the link records the
// registration (and again when it takes a configuration), the load runs just before the write; at the applied
// configuration's record, it runs on its own thread beside it. Whatever the order, nothing the link recorded before
// or records then may be put back by the load.
class LoadBeside : public QMCHandler {
public:
    enum Point { groupID, appliedRecord };
    LoadBeside(ManagedAgent& service, AgentSettings& settings, const RemoteTimings& timings, Point point)
        : QMCHandler(service, settings, timings), settings_(settings), point_(point)
    {
    }
    void setConfigGroupID(const std::string& id) override
    {
        if (point_ == groupID) load();
        QMCHandler::setConfigGroupID(id);
    }
    void recordAppliedConfiguration(const std::string& id, const std::string& name, const std::string& version,
                                    const std::string& applyTime) override
    {
        if (point_ != appliedRecord) return QMCHandler::recordAppliedConfiguration(id, name, version, applyTime);
        std::thread beside([this] { load(); });
        QMCHandler::recordAppliedConfiguration(id, name, version, applyTime);
        beside.join();
    }
    int loads() const { return loads_; }

private:
    void load()
    {
        if (settings_.load(0)) ++loads_;
    }
    AgentSettings& settings_;
    Point point_;
    std::atomic<int> loads_{0};
};

}  // namespace

// What the link records of the registration and of an applied configuration is saved whole, whatever load of the
// configuration comes on another thread while it is recorded.
TEST_F(ManagerLinkTest, TheRecordOfAnAppliedConfigurationIsSavedWholeBesideALoad)
{
    for (const auto point : {LoadBeside::groupID, LoadBeside::appliedRecord}) {
        SCOPED_TRACE(point == LoadBeside::groupID ? "load at the group's ID" : "load beside the applied record");
        LogCapture log;
        json::object scenario = baseScenario();
        scenario["configs"] = json::array{changedConfig({{"Config", json::object{{"HeartBeat", "7"}}}})};
        auto manager = startManager(scenario);
        useManager(*manager);
        auto* beside = new LoadBeside(*host.service, *host.config, timings, point);
        link.reset(beside);
        link->start();
        ASSERT_TRUE(manager->waitForRequest("acknowledge", 20s)) << log.all() << manager->diagnostics();
        const auto stored = [&](const std::string& key) {
            return ServiceHost::get(host.localKey() + "\\State", key);
        };
        ASSERT_TRUE(waitFor([&] { return stored("MasterConfigVersion") == "1.2.3"; }, 10s)) << log.all();
        link->stop();
        // The load came while the link recorded.
        EXPECT_GE(beside->loads(), 1);
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"AgentID", agentId}, {"ConfigGroupID", groupId}, {"ConfigGroupName", "Group_1"},
                 {"MasterConfigID", masterId}, {"MasterConfigName", "Master_1"}, {"MasterConfigVersion", "1.2.3"}}) {
            EXPECT_EQ(stored(key), value) << key;
            EXPECT_EQ(state(key), value) << key;
        }
        EXPECT_NE(stored("LastMasterConfigApplyTime"), "<absent>");
        link.reset();
        // The next case starts from a host that knows nothing of the manager.
        ASSERT_TRUE(host.config->setStringsAndSave("State", {{"AgentID", ""}, {"MasterConfigVersion", ""}}));
    }
}

// A reset from the console just as the manager answers a configuration request: the new pass waits for the answer,
// so the configuration is taken and acknowledged, not lost to the restart.
TEST_F(ManagerLinkTest, AConfigurationAnsweredAsTheLinkRestartsIsTakenAndAcknowledged)
{
    LogCapture log;
    host.config->setString("State", "AgentID", agentId);
    ASSERT_TRUE(host.config->save());
    json::object scenario = baseScenario();
    scenario["configs"] = json::array{changedConfig({{"Config", json::object{{"HeartBeat", "7"}}}}), unchangedConfig()};
    scenario["delay"] = json::object{{"config", 1}};
    auto manager = startManager(scenario);
    useManager(*manager);
    startLink();
    ASSERT_TRUE(waitFor([&] { return log.contains("RequestConfig: ", "Remote"); }, 20s)) << log.all();
    // The reset: the settings read again, the link started again, while the answer is on its way.
    ASSERT_TRUE(host.config->load(0));
    link->start();
    ASSERT_TRUE(manager->waitForRequest("acknowledge", 20s)) << log.all() << manager->diagnostics();
    EXPECT_EQ(json::parse(text(manager->requests("acknowledge").front().at("body"))),
              json::parse(R"({"settingErrors": []})"));
    EXPECT_TRUE(waitFor([&] { return state("MasterConfigVersion") == "1.2.3"; }, 10s)) << log.all();
    // The new pass began once the acknowledgement had ended.
    const double acknowledged = manager->requests("acknowledge").front().at("time").to_number<double>();
    ASSERT_TRUE(manager->waitForRequest("version", 20s, [&](const json::object& request) {
        return request.at("time").to_number<double>() > acknowledged - 0.5;
    })) << log.all();
    link->stop();
    EXPECT_EQ(host.service->WebResetFlag.load(), 2u);
}

TEST_F(ManagerLinkTest, AConfigurationWithRefusedValuesChangesNothingAndIsAcknowledgedWithItsErrors)
{
    LogCapture log;
    json::object scenario = baseScenario();
    scenario["configs"] = json::array{changedConfig({{"Config", json::object{{"HeartBeat", "not a number"}}},
                                                     {"Network", json::object{{"CheckTime", "7"}}}})};
    auto manager = startManager(scenario);
    useManager(*manager);
    startLink();

    ASSERT_TRUE(manager->waitForRequest("acknowledge", 20s)) << log.all();
    const json::value ack = json::parse(text(manager->requests("acknowledge").front().at("body")));
    const json::array& errors = ack.at("settingErrors").as_array();
    ASSERT_FALSE(errors.empty()) << ack;
    for (const auto& error : errors) {
        EXPECT_GT(error.at("settingErrorCode").as_int64(), 0);
        EXPECT_EQ(text(error.at("settingErrorTime")).size(), 19u);
    }

    EXPECT_TRUE(waitFor([&] { return state("MasterConfigError") == "<p style=\"color:red;\">Retrying....</p>"; }, 5s));
    link->stop();
    // Nothing of it was taken, and nothing restarts.
    ASSERT_TRUE(host.config->load(0));
    EXPECT_NE(host.config->getKeySource("Network", "CheckTime"), "Remote");
    EXPECT_EQ(host.service->WebResetFlag.load(), 0u);
    EXPECT_TRUE(log.contains("Some of the received configuration settings could not be applied", "QOM"));
    EXPECT_NE(state("MasterConfigVersion"), "1.2.3");
}

TEST_F(ManagerLinkTest, AConfigurationThatCannotBeStoredIsAcknowledgedWithTheFailedSave)
{
    LogCapture log;
    // The registry refuses the remote layer's value, as a full disk would: the save fails without an exception.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((host.root.hostDir() + "/registry.db").c_str(), &db), SQLITE_OK);
    const char* refuse =
        "CREATE TRIGGER refuse_remote BEFORE INSERT ON vals WHEN NEW.name = 'HeartBeat' AND NEW.key IN "
        "(SELECT id FROM keys WHERE parent IN (SELECT id FROM keys WHERE name = 'VexilMSSQL-Remote')) "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END;";
    EXPECT_EQ(sqlite3_exec(db, refuse, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    json::object scenario = baseScenario();
    scenario["configs"] = json::array{changedConfig({{"Config", json::object{{"HeartBeat", "7"}}}})};
    auto manager = startManager(scenario);
    useManager(*manager);
    startLink();
    ASSERT_TRUE(manager->waitForRequest("acknowledge", 20s)) << log.all();
    EXPECT_TRUE(log.contains("Managed configuration could not be stored", "Service", "error")) << log.all();
    // The cause is a failed save (code 0), not a refused section.
    std::vector<std::int64_t> codes;
    const json::value ack = json::parse(text(manager->requests("acknowledge").front().at("body")));
    for (const auto& error : ack.at("settingErrors").as_array())
        codes.push_back(error.at("settingErrorCode").as_int64());
    EXPECT_EQ(codes, (std::vector<std::int64_t>{0})) << ack;
    EXPECT_EQ(host.service->WebResetFlag.load(), 0u);
    EXPECT_NE(state("MasterConfigVersion"), "1.2.3");
}

TEST_F(ManagerLinkTest, AReceivedConfigurationIsLoggedByItsKeyNamesNeverByItsValues)
{
    LogCapture log;
    const std::string password = "Objective-Password-9c2b";
    const std::string tlsKey = "Tls-Auth-Key-4e1d";
    // An objective that logs in with a user and password (tokens 8 to 10), and a destination's TLS key.
    const std::string objective =
        "0,4,4,4,0,1,0,0,0,0\t*|\t*\t0\t\t0\t(all)\t\t2\tauditor\t" + password + "\t0\t\t0\t0";
    json::object scenario = baseScenario();
    scenario["configs"] = json::array{
        changedConfig({{"Network", json::object{{"Destination1Host", "127.0.0.1"}, {"Destination1Port", "6514"},
                                                {"Destination1SocketType", "2"}, {"Destination1TLSAuthKey", tlsKey}}},
                       {"Objective", json::object{{"Objective1", objective}}}})};
    auto manager = startManager(scenario);
    useManager(*manager);
    startLink();
    ASSERT_TRUE(manager->waitForRequest("acknowledge", 20s)) << log.all();
    link->stop();

    EXPECT_TRUE(log.contains("Config: 5 values: Network.Destination1Host, Network.Destination1Port, "
                             "Network.Destination1SocketType, Network.Destination1TLSAuthKey, Objective.Objective1",
                             "QOM", "trace"))
        << log.all();
    // Every level was recorded: neither secret is in any record.
    EXPECT_EQ(log.all().find(password), std::string::npos) << log.all();
    EXPECT_EQ(log.all().find(tlsKey), std::string::npos) << log.all();
}

TEST_F(ManagerLinkTest, AfterARestartTheFirstConfigRequestAsksForTheWholeConfigurationWhateverVersionIsStored)
{
    for (const std::string stored : {"1.2.3-rc1", "7.0.1"}) {
        SCOPED_TRACE(stored);
        LogCapture log;
        host.config->setString("State", "MasterConfigVersion", stored);
        ASSERT_TRUE(host.config->save());
        json::object scenario = baseScenario();
        scenario["configs"] = json::array{unchangedConfig()};
        auto manager = startManager(scenario);
        useManager(*manager);
        startLink();
        // The first request of the start asks for everything; once the unchanged answer counts as in effect, the
        // stored version goes out as it is.
        ASSERT_TRUE(waitFor([&] { return manager->requests("config").size() >= 2; }, 20s)) << log.all();
        const auto configs = manager->requests("config");
        EXPECT_EQ(text(json::parse(text(configs[0].at("body"))).at("masterConfigVersion")), "0.0.0");
        EXPECT_EQ(text(json::parse(text(configs[1].at("body"))).at("masterConfigVersion")), stored);
        link->stop();
        link.reset();
    }
}

TEST_F(ManagerLinkTest, AConfigurationAnswerSlowerThanThePingIntervalIsTakenAndAcknowledged)
{
    LogCapture log;
    json::object scenario = baseScenario();
    scenario["configs"] = json::array{changedConfig({{"Config", json::object{{"HeartBeat", "7"}}}})};
    // A ping falls due every second, a configuration answer takes one and a half.
    scenario["delay"] = json::object{{"config", 1.5}};
    auto manager = startManager(scenario);
    useManager(*manager);
    startLink();
    ASSERT_TRUE(manager->waitForRequest("acknowledge", 20s)) << log.all();
    EXPECT_EQ(json::parse(text(manager->requests("acknowledge").front().at("body"))),
              json::parse(R"({"settingErrors": []})"));
    EXPECT_TRUE(waitFor([&] { return state("MasterConfigVersion") == "1.2.3"; }, 10s)) << log.all();
    link->stop();
    EXPECT_FALSE(log.contains("Get config: Failed to connect to remote server", "Remote")) << log.all();
    // No ping went out while a configuration answer was on its way.
    const auto time = [](const json::object& request) { return request.at("time").to_number<double>(); };
    for (const auto& config : manager->requests("config")) {
        for (const auto& ping : manager->requests("ping"))
            EXPECT_FALSE(time(ping) > time(config) + 0.05 && time(ping) < time(config) + 1.4) << log.all();
    }
}

TEST_F(ManagerLinkTest, ARestartWhileAConfigRequestIsOutstandingLeavesNothingOfItToTheNextPass)
{
    LogCapture log;
    host.config->setString("State", "AgentID", agentId);
    ASSERT_TRUE(host.config->save());
    json::object scenario = baseScenario();
    scenario["configs"] = json::array{unchangedConfig()};
    json::object held = scenario;
    held["hang"] = json::array{"config"};
    auto manager = startManager(held);
    useManager(*manager);
    startLink();
    ASSERT_TRUE(manager->waitForRequest("config", 20s)) << log.all();
    // The reset that an applied configuration requests stops the link and starts it again.
    link->stop();
    manager->setScenario(scenario);
    const double restart =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    link->start();
    // The new pass runs its own chain, past the time a stale failure would have registered again.
    ASSERT_TRUE(waitFor([&] {
        const auto configs = manager->requests("config");
        return std::count_if(configs.begin(), configs.end(), [&](const json::object& config) {
                   return config.at("time").to_number<double>() > restart && config.at("answered").as_bool();
               }) >= 3;
    }, 20s)) << log.all();
    link->stop();
    EXPECT_TRUE(manager->requests("register").empty()) << log.all();
    EXPECT_FALSE(log.contains("Get config: Failed to connect to remote server", "Remote")) << log.all();
}

TEST_F(ManagerLinkTest, StoppingRightAfterAnApplyWaitsUntilTheManagerHasTheAcknowledgement)
{
    LogCapture log;
    json::object scenario = baseScenario();
    scenario["configs"] = json::array{changedConfig({{"Config", json::object{{"HeartBeat", "9"}}}})};
    scenario["delay"] = json::object{{"acknowledge", 2}};
    auto manager = startManager(scenario);
    useManager(*manager);
    startLink();
    // The reset that the apply requests stops the link at once.
    ASSERT_TRUE(waitFor([&] { return host.service->WebResetFlag.load() == 2u; }, 20s)) << log.all();
    link->stop();
    EXPECT_TRUE(log.contains("success", "Remote", "info")) << log.all();
    // The manager records a request once its answer is written: the record may follow the agent's reading of it.
    ASSERT_TRUE(manager->waitForRequest("acknowledge", 10s));
    const auto acks = manager->requests("acknowledge");
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_TRUE(acks.front().at("answered").as_bool());
}

TEST_F(ManagerLinkTest, StrictRefusesAnUntrustedManagerAndSendsItNoKeyWhileAnyIsAnExplicitWarnedChoice)
{
    LogCapture log;
    trustOnly("caB");
    auto manager = startManager(baseScenario());
    useManager(*manager);
    startLink();
    ASSERT_TRUE(waitFor([&] { return log.contains("API: Failed to connect to QOM: 127.0.0.1:", "Remote"); }, 20s))
        << log.all();
    ASSERT_TRUE(waitFor([&] { return log.contains("No Remote Set/Available, sleeping", "Remote"); }, 10s));
    link->stop();
    // The handshake failed before any request: the manager never saw the key.
    EXPECT_TRUE(manager->requests().empty());

    useManager(*manager, "ANY");
    startLink();
    ASSERT_TRUE(manager->waitForRequest("ping", 20s)) << log.all();
    EXPECT_TRUE(log.contains("Certificate verification mode ANY", "Remote", "warning"));
}

TEST_F(ManagerLinkTest, ReconnectsAfterTheManagerRestartsWithANewToken)
{
    LogCapture log;
    json::object scenario = baseScenario();
    scenario["configs"] = json::array{unchangedConfig()};
    auto manager = startManager(scenario);
    useManager(*manager);
    startLink();
    ASSERT_TRUE(manager->waitForRequest("ping", 20s)) << log.all();
    const auto pingsWith = [&](const std::string& token) {
        return manager->waitForRequest("ping", 30s, [&](const json::object& request) {
            return text(request.at("path")).find("/" + token + "/") != std::string::npos;
        });
    };

    // The restarted manager has forgotten the agent's token. Whether the link's reconnect with the old token
    // reaches it or falls while it is down depends on how long the restart takes: either way a fresh connect
    // gets the new token.
    manager->stop();
    scenario["token"] = "manager-token-2";
    manager->setScenario(scenario);
    manager->start();
    ASSERT_TRUE(pingsWith("manager-token-2")) << log.all();
    EXPECT_FALSE(manager->requests("connect").empty());
    EXPECT_TRUE(waitFor([&] { return state("QOMCToken") == "manager-token-2"; }, 5s));

    // A manager that forgets the token while it is up: the ping is refused, the reconnect with the old token
    // fails, and a fresh connect gets the new one. The manager records a request once its answer is written: on a
    // loaded machine a record can follow those of the requests after it, so the reconnect is looked for by its path.
    scenario["token"] = "manager-token-3";
    manager->setScenario(scenario);
    ASSERT_TRUE(pingsWith("manager-token-3")) << log.all();
    std::optional<json::object> reconnect;
    ASSERT_TRUE(waitFor([&] {
        for (const auto& request : manager->requests("reconnect"))
            if (text(request.at("path")) == "/api/v1/manager-token-2/reconnect") reconnect = request;
        return reconnect.has_value();
    }, 10s)) << log.all();
    EXPECT_EQ(text(reconnect->at("headers").at("authorization")), basicAuthorization());
    EXPECT_TRUE(waitFor([&] { return state("QOMCToken") == "manager-token-3"; }, 5s));

    // A reset reads the settings again and starts the link again: the token it goes on with is the newest.
    ASSERT_TRUE(host.config->load(0));
    EXPECT_EQ(state("QOMCToken"), "manager-token-3");
    const double reset = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    link->start();
    ASSERT_TRUE(manager->waitForRequest("reconnect", 30s, [&](const json::object& request) {
        return request.at("time").to_number<double>() > reset;
    })) << log.all();
    for (const auto& request : manager->requests()) {
        if (request.at("time").to_number<double>() > reset && text(request.at("kind")) != "version") {
            EXPECT_NE(text(request.at("path")).find("manager-token-3"), std::string::npos) << text(request.at("path"));
        }
    }
}

// A reset while the manager takes its time over a connect or a reconnect: the new pass begins once the answer is
// in, so the token it hands out is kept and the manager holds one session, not two.
TEST_F(ManagerLinkTest, ARestartDuringALateConnectOrReconnectWaitsForItsAnswer)
{
    // The answer's delay well inside the request's time-out, on a loaded machine under a sanitizer too.
    timings.requestTimeout = 10s * sanitizerSlowdown();
    timings.connectTimeout = 5s * sanitizerSlowdown();
    for (const std::string kind : {"connect", "reconnect"}) {
        SCOPED_TRACE(kind);
        LogCapture log;
        ASSERT_TRUE(host.config->setStringsAndSave("State", {{"QOMCToken", kind == "reconnect" ? managerToken : ""}}));
        json::object scenario = baseScenario();
        scenario["configs"] = json::array{unchangedConfig()};
        scenario["delay"] = json::object{{kind, 2}};
        auto manager = startManager(scenario);
        useManager(*manager);
        startLink();
        const std::string sent = kind == "connect" ? "Connect: " : "Reconnect: ";
        ASSERT_TRUE(waitFor([&] { return log.contains(sent, "Remote"); }, 20s)) << log.all();
        ASSERT_TRUE(host.config->load(0));
        link->start();
        // The new pass: a version request, then a reconnect with the token of the first pass.
        ASSERT_TRUE(waitFor([&] { return manager->requests("version").size() >= 2; }, 20s)) << log.all();
        ASSERT_TRUE(manager->waitForRequest("ping", 20s)) << log.all();
        link->stop();
        const auto time = [](const json::object& request) { return request.at("time").to_number<double>(); };
        auto versions = manager->requests("version");
        std::sort(versions.begin(), versions.end(), [&](auto& a, auto& b) { return time(a) < time(b); });
        auto first = manager->requests(kind);
        ASSERT_FALSE(first.empty());
        std::sort(first.begin(), first.end(), [&](auto& a, auto& b) { return time(a) < time(b); });
        // The new pass's version request came once the answer (two seconds after its request) was in.
        EXPECT_GE(time(versions[1]) - time(first.front()), 1.8) << log.all();
        EXPECT_EQ(manager->requests("connect").size(), kind == "connect" ? 1u : 0u);
        EXPECT_FALSE(log.contains("onnect: Failed to connect", "Remote")) << log.all();
        EXPECT_EQ(state("QOMCToken"), managerToken);
        link.reset();
    }
}

// A restart while the manager leaves the version request unanswered: its answer carries nothing to keep, so the
// new pass, with the manager's address corrected meanwhile, begins at once, not after the request's time-out.
TEST_F(ManagerLinkTest, ARestartWhileTheVersionIsUnansweredTakesUpTheCorrectedManagerAtOnce)
{
    timings.requestTimeout = 60s * sanitizerSlowdown();
    timings.connectTimeout = 5s * sanitizerSlowdown();
    LogCapture log;
    json::object scenario = baseScenario();
    scenario["hang"] = json::array{"version"};
    auto wrong = startManager(scenario);
    useManager(*wrong);
    startLink();
    ASSERT_TRUE(wrong->waitForRequest("version", 20s)) << log.all();

    json::object corrected = baseScenario();
    corrected["configs"] = json::array{unchangedConfig()};
    auto right = startManager(corrected);
    useManager(*right);
    link->start();
    ASSERT_TRUE(right->waitForRequest("ping", 30s * sanitizerSlowdown())) << log.all();
    EXPECT_EQ(wrong->requests().size(), 1u);
}

// A token that a later URL cannot carry as one path segment, handed out by connect or reconnect (or stored so by an
// earlier version): it is neither stored nor used, and counts as a failed connect, tried again at the retry pace.
TEST_F(ManagerLinkTest, ATokenThatIsNotAPlainBoundedPathSegmentIsAFailedConnect)
{
    struct Case {
        std::string stored;  // the token stored before the link starts
        std::string issued;  // the token connect and reconnect hand out
        bool taken;
    };
    // Handshakes may take seconds under a sanitizer on a loaded machine: only the token fails a connect.
    timings.requestTimeout = 10s * sanitizerSlowdown();
    timings.connectTimeout = 5s * sanitizerSlowdown();
    const std::string hostile = "../../x?y#z";
    const std::string longest = std::string(1000, 'A') + "az09-._~" + std::string(16, 'b');
    const Case cases[] = {
        {"", "", false},
        {"", hostile, false},
        {"", "..", false},
        {"", "%2e%2e%2fx", false},
        {"", std::string(1025, 'a'), false},
        {managerToken, hostile, false},  // through a reconnect
        {"", longest, true},
        {hostile, managerToken, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("stored '" + c.stored.substr(0, 40) + "', issued '" + c.issued.substr(0, 40) + "'");
        LogCapture log;
        ASSERT_TRUE(host.config->setStringsAndSave("State", {{"QOMCToken", c.stored}}));
        json::object scenario = baseScenario();
        scenario["configs"] = json::array{unchangedConfig()};
        if (c.taken)
            scenario["token"] = c.issued;
        else
            scenario["issuedToken"] = c.issued;
        auto manager = startManager(scenario);
        useManager(*manager);
        startLink();
        if (c.taken) {
            const std::string ping = "/api/v1/" + c.issued + "/" + host.config->getAgentToken() + "/ping";
            ASSERT_TRUE(manager->waitForRequest(
                "ping", 20s * sanitizerSlowdown(), [&](const json::object& request) { return text(request.at("path")) == ping; }))
                << log.all();
            EXPECT_TRUE(manager->requests("reconnect").empty());
            // Nothing went to a path that a token bent.
            EXPECT_TRUE(manager->requests("unknown").empty());
            EXPECT_TRUE(waitFor([&] { return state("QOMCToken") == c.issued; }, 5s));
        } else {
            ASSERT_TRUE(waitFor([&] { return manager->requests("connect").size() >= 2; }, 20s * sanitizerSlowdown()))
                << log.all();
            link->stop();
            std::vector<double> connects;
            for (const auto& request : manager->requests()) {
                const std::string kind = text(request.at("kind"));
                EXPECT_TRUE(kind == "version" || kind == "connect" || kind == "reconnect")
                    << kind << " " << text(request.at("path"));
                if (kind == "connect") connects.push_back(request.at("time").to_number<double>());
            }
            std::sort(connects.begin(), connects.end());
            EXPECT_GE(connects[1] - connects[0], 0.9);
            EXPECT_EQ(state("QOMCToken"), c.stored);
            EXPECT_TRUE(log.contains("onnect: Received an invalid token from remote server", "Remote")) << log.all();
        }
        link.reset();
    }
}

// A reconnect answered late while a registration retry of the session before falls due: the retry neither cuts the
// reconnect off nor fires into the session the reconnect begins.
TEST_F(ManagerLinkTest, ARetryOfTheSessionBeforeNeitherCutsOffALateReconnectNorOutlivesIt)
{
    LogCapture log;
    // The manager refuses registrations, so a registration retry is always armed (every two seconds).
    json::object scenario = baseScenario();
    scenario["status"] = json::object{{"register", 500}};
    scenario["delay"] = json::object{{"reconnect", 4}};
    timings.requestTimeout = 10s;
    auto manager = startManager(scenario);
    useManager(*manager);
    startLink();
    ASSERT_TRUE(manager->waitForRequest("register", 20s)) << log.all();
    // From now on the pings fail: each is followed by a reconnect, answered after four seconds.
    scenario["status"] = json::object{{"register", 500}, {"ping", 500}};
    manager->setScenario(scenario);
    ASSERT_TRUE(waitFor([&] { return manager->requests("reconnect").size() >= 2; }, 40s)) << log.all();
    link->stop();
    EXPECT_FALSE(log.contains("ReConnect: Failed to connect to QOM", "Remote")) << log.all();
    for (const auto& reconnect : manager->requests("reconnect")) EXPECT_TRUE(reconnect.at("answered").as_bool());
    // Nothing of the session before the first reconnect went out after it: the pings fail, so nothing registers.
    double firstReconnect = 1e300;
    for (const auto& reconnect : manager->requests("reconnect"))
        firstReconnect = std::min(firstReconnect, reconnect.at("time").to_number<double>());
    for (const auto& request : manager->requests("register"))
        EXPECT_LT(request.at("time").to_number<double>() - firstReconnect, 0) << "a registration after the reconnect";
}

TEST_F(ManagerLinkTest, APingIsNotCutOffByAConfigurationRequestFallingDue)
{
    // The ping's answer comes well inside its time-out also when its TLS handshake takes seconds (under a sanitizer
    // on a loaded machine): only a request that cuts it off makes it fail.
    timings.requestTimeout = 10s * sanitizerSlowdown();
    timings.connectTimeout = 5s * sanitizerSlowdown();
    LogCapture log;
    json::object scenario = baseScenario();
    // A ping falls due every second and takes one and a half to be answered; a configuration request falls
    // due a second after each answer.
    json::object config = unchangedConfig();
    config["NextCallAfter"] = 1;
    scenario["configs"] = json::array{config};
    scenario["delay"] = json::object{{"ping", 1.5}};
    auto manager = startManager(scenario);
    useManager(*manager);
    startLink();
    ASSERT_TRUE(waitFor([&] { return manager->requests("config").size() >= 4; }, 30s * sanitizerSlowdown()))
        << log.all();
    link->stop();
    EXPECT_FALSE(log.contains("Ping: Failed to connect to remote server", "Remote")) << log.all();
    EXPECT_TRUE(manager->requests("reconnect").empty());
    for (const auto& ping : manager->requests("ping")) EXPECT_TRUE(ping.at("answered").as_bool());
}

TEST_F(ManagerLinkTest, AStartWhileTheLinkRunsTakesUpTheNewSettingsOnceTheAcknowledgementHasEnded)
{
    LogCapture log;
    // The first manager never answers the acknowledgement: the link's own time-out ends it.
    json::object scenario = baseScenario();
    scenario["configs"] = json::array{changedConfig({{"Config", json::object{{"HeartBeat", "7"}}}})};
    scenario["hang"] = json::array{"acknowledge"};
    auto first = startManager(scenario);
    useManager(*first);
    startLink();
    ASSERT_TRUE(first->waitForRequest("acknowledge", 20s)) << log.all();

    // The reset reads the settings again, which now name another manager, and starts the link: it does not wait.
    json::object otherScenario = baseScenario();
    otherScenario["configs"] = json::array{unchangedConfig()};
    auto second = startManager(otherScenario);
    useManager(*second);
    const auto started = std::chrono::steady_clock::now();
    link->start();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
    ASSERT_TRUE(second->waitForRequest("ping", 30s)) << log.all();
    EXPECT_TRUE(link->isRunning());
    // Nothing of the first pass went on after the second began, and the acknowledgement was not cut off by it.
    const double begun = second->requests().front().at("time").to_number<double>();
    for (const auto& request : first->requests())
        EXPECT_LT(request.at("time").to_number<double>(), begun) << text(request.at("kind"));
    EXPECT_TRUE(log.contains("system error", "Remote")) << log.all();
    EXPECT_GE(begun - first->requests("acknowledge").front().at("time").to_number<double>(),
              timings.requestTimeout.count() / 1000.0 - 0.5);
}

TEST_F(ManagerLinkTest, AHostileManagerCanNeitherMakeTheLinkSpinNorBreakIt)
{
    LogCapture log;
    json::object scenario = baseScenario();
    // Delays of nothing, and a configuration nested past any reason.
    scenario["nextPing"] = "00:00:00";
    json::object config = changedConfig({}, 0);
    config["Configuration"] = std::string(200000, '[') + std::string(200000, ']');
    scenario["configs"] = json::array{config};
    auto manager = startManager(scenario);
    useManager(*manager);
    startLink();
    ASSERT_TRUE(manager->waitForRequest("config", 20s)) << log.all();
    // Three more pings and config requests take three seconds at least: a second apart, whatever it asks for.
    const auto pings = manager->requests("ping").size();
    const auto configs = manager->requests("config").size();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor([&] {
        return manager->requests("ping").size() >= pings + 3 && manager->requests("config").size() >= configs + 3;
    }, 20s)) << log.all();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_TRUE(log.contains("Get config: Invalid remote configuration received: ", "Remote"));
    EXPECT_TRUE(link->isRunning());
    EXPECT_EQ(host.service->WebResetFlag.load(), 0u);
}

TEST_F(ManagerLinkTest, NoManagerSleepsAndWakesWithoutARequest)
{
    LogCapture log;
    startLink();
    ASSERT_TRUE(waitFor([&] { return log.contains("Thread woke up", "Remote"); }, 10s)) << log.all();
    EXPECT_TRUE(log.contains("No Remote Set/Available, sleeping", "Remote"));
}

// ---- Upgrade ----------------------------------------------------------------------------------------------------

class ManagerUpgradeTest : public ManagerLinkTest {
protected:
    static void SetUpTestSuite()
    {
        signer_ = new ReleaseSigner();
        other_ = new ReleaseSigner();
    }
    static void TearDownTestSuite()
    {
        delete signer_;
        delete other_;
    }

    ManagerUpgradeTest()
    {
        host.config->setString("Config", "ReleaseSigningKey", signer_->publicPem());
        // The installer: records what it was started with, and where.
        installer = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + files.file("started") + "'\npwd >> '" +
                    files.file("started") + "'\n";
        for (int i = 0; i < 40; ++i) installer += "# padding so that the download takes several chunks\n";
        writeFile(files.file("setup.exe"), installer);
    }

    // The manager's scenario for an upgrade to 5.9.0 whose meta file signs the given hash lines.
    json::object upgradeScenario(const ReleaseSigner& signer, const std::string& hashLines)
    {
        return upgradeScenario(signer.sign(metaBody("5.9.0", "setup.exe", hashLines)));
    }

    // The same with the meta file given whole.
    json::object upgradeScenario(const std::string& meta)
    {
        writeFile(files.file("meta.txt"), meta);
        const std::string metaHash = ReleaseSigner::digest("sha256", meta);
        json::object scenario = baseScenario();
        scenario["action"] = "upgrade";
        scenario["upgradeVersion"] = "5.9.0";
        scenario["chunkSize"] = 1000;
        scenario["release"] = json::object{
            {"manifest-version", 1},
            {"release", json::object{{"version", "5.9.0"},
                                     {"staticName", "QS-MSSQL-WINDOWS-"},
                                     {"metaHash", json::object{{"SHA256", metaHash}}}}}};
        scenario["files"] = json::object{{metaHash, files.file("meta.txt")},
                                         {ReleaseSigner::digest("sha512", installer), files.file("setup.exe")}};
        return scenario;
    }

    std::string hashLines() const
    {
        return "SHA256=" + ReleaseSigner::digest("sha256", installer) + "\nSHA512=" +
               ReleaseSigner::digest("sha512", installer) + "\n";
    }

    std::string upgradeFolder() const { return host.root.hostDir() + "/Upgrade"; }

    static ReleaseSigner* signer_;
    static ReleaseSigner* other_;
    TempDir files;
    std::string installer;
};

ReleaseSigner* ManagerUpgradeTest::signer_ = nullptr;
ReleaseSigner* ManagerUpgradeTest::other_ = nullptr;

TEST_F(ManagerUpgradeTest, AVerifiedReleaseIsDownloadedInChunksAndItsInstallerStartedWithTheUpgradeArguments)
{
    LogCapture log;
    auto manager = startManager(upgradeScenario(*signer_, hashLines()));
    useManager(*manager);
    startLink();

    const auto lines = [&] {
        const std::string started = readFile(files.file("started"));
        return std::count(started.begin(), started.end(), '\n');
    };
    ASSERT_TRUE(waitFor([&] { return lines() == 4; }, 30s))
        << log.all() << manager->diagnostics();
    const std::string started = readFile(files.file("started"));
    EXPECT_EQ(started, "/suppressmsgboxes\n/upgrade\n/verysilent\n" + upgradeFolder() + "\n");
    EXPECT_GT(manager->requests("download").size(), 3u);
    struct stat info {};
    ASSERT_EQ(::stat(upgradeFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(log.contains("Running command: \"setup.exe\" /suppressmsgboxes /upgrade /verysilent", "QOM"));

    // The installer was expected to replace the agent: the watchdog tells the manager it did not.
    ASSERT_TRUE(manager->waitForRequest("upgrade", 20s)) << log.all();
    const json::value report = json::parse(text(manager->requests("upgrade").front().at("body")));
    EXPECT_EQ(text(report.at("status")), "error");
    EXPECT_EQ(text(report.at("msg")), "The installer did not complete within the expected time");
}

TEST_F(ManagerUpgradeTest, AReleaseThatDoesNotVerifyIsReportedAndNothingIsStarted)
{
    struct Case {
        const char* name;
        std::string meta;  // the signed meta file; empty: the usual one
        bool wrongDigest;
        int truncate;
        std::string report;
    };
    const std::vector<Case> cases{
        {"executable name leading out", signer_->sign(metaBody("5.9.0", "../setup.exe", hashLines())), false, 0,
         "Metafile refused: Invalid EXECUTABLE_NAME: ../setup.exe"},
        {"text after the code line", signer_->sign(metaBody("5.9.0", "setup.exe", hashLines())) + "NOTE=unsigned\n",
         false, 0, "Metafile refused: Invalid signed text - text after the Verification-Code line is refused"},
        {"wrong digest", "", true, 0, "Unable to find downloaded release, upgrade failed"},
        {"truncated download", "", false, 10, "Unable to find downloaded release, upgrade failed"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const std::string lines = c.wrongDigest ? "SHA512=" + ReleaseSigner::digest("sha512", installer + "x") + "\n"
                                                : hashLines();
        json::object scenario = c.meta.empty() ? upgradeScenario(*signer_, lines) : upgradeScenario(c.meta);
        if (c.wrongDigest) {
            // The manager serves the real installer under the digest the meta file names.
            scenario["files"].as_object()[ReleaseSigner::digest("sha512", installer + "x")] = files.file("setup.exe");
        }
        if (c.truncate) scenario["truncate"] = json::object{{ReleaseSigner::digest("sha512", installer), c.truncate}};
        auto manager = startManager(scenario);
        useManager(*manager);
        startLink();
        ASSERT_TRUE(manager->waitForRequest("upgrade", 30s)) << manager->diagnostics();
        EXPECT_EQ(text(json::parse(text(manager->requests("upgrade").front().at("body"))).at("msg")), c.report);
        link->stop();
        link.reset();
        EXPECT_EQ(::access(files.file("started").c_str(), F_OK), -1);
    }
}

TEST_F(ManagerUpgradeTest, AMetaFileThatDoesNotVerifyIsAskedForAgainThroughAReconnectNotReported)
{
    LogCapture log;
    auto manager = startManager(upgradeScenario(*other_, hashLines()));
    useManager(*manager);
    startLink();
    ASSERT_TRUE(manager->waitForRequest("reconnect", 30s)) << log.all();
    EXPECT_TRUE(log.contains("MetaFile: Invalid parameters supplied by server:", "QOM", "error"));
    EXPECT_TRUE(manager->requests("upgrade").empty());
    EXPECT_EQ(::access(files.file("started").c_str(), F_OK), -1);
}

TEST_F(ManagerUpgradeTest, AManagerAskingForFailingReleasesOnEveryPingGetsAttemptsOnlyAfterADoublingBackOff)
{
    // A release whose installer does not match its meta file, asked for on every ping (one a second) even after
    // the failure reports: the same release each time, or two releases in turn.
    const std::vector<std::pair<const char*, json::array>> cases{
        {"the same release", {}}, {"two releases in turn", json::array{"5.9.0", "5.9.1"}}};
    for (const auto& [name, versions] : cases) {
        SCOPED_TRACE(name);
        LogCapture log;
        const std::string wrong = ReleaseSigner::digest("sha512", installer + "x");
        json::object scenario = upgradeScenario(*signer_, "SHA512=" + wrong + "\n");
        scenario["files"].as_object()[wrong] = files.file("setup.exe");
        scenario["repeatUpgrade"] = true;
        if (!versions.empty()) scenario["upgradeVersions"] = versions;
        auto manager = startManager(scenario);
        useManager(*manager);
        startLink();

        // Back-off 3 s, then 6 s: the third attempt comes about ten seconds after the first.
        ASSERT_TRUE(waitFor([&] { return manager->requests("release").size() >= 3; }, 40s)) << log.all();
        link->stop();
        const auto releases = manager->requests("release");
        const auto reports = manager->requests("upgrade");
        ASSERT_GE(reports.size(), 2u);
        const auto time = [](const json::object& request) { return request.at("time").to_number<double>(); };
        // Each back-off starts after the attempt's release request reached the manager and ends before the next
        // one is sent; the report's own arrival may lag by a connection's set-up on a loaded machine.
        EXPECT_GE(time(releases[1]) - time(releases[0]), 3.0) << log.all();
        EXPECT_GE(time(releases[2]) - time(releases[1]), 6.0) << log.all();
        EXPECT_LT(time(reports[0]), time(releases[1]));
        EXPECT_LT(time(reports[1]), time(releases[2]));
        if (!versions.empty()) {
            EXPECT_NE(text(releases[1].at("path")), text(releases[2].at("path")));
        }
        // Meanwhile the agent goes on pinging at the manager's pace.
        const auto pings = manager->requests("ping");
        EXPECT_GE(std::count_if(pings.begin(), pings.end(),
                                [&](const json::object& ping) {
                                    return time(ping) > time(reports[1]) && time(ping) < time(releases[2]);
                                }),
                  4);
        for (const auto& report : reports)
            EXPECT_EQ(text(json::parse(text(report.at("body"))).at("msg")),
                      "Unable to find downloaded release, upgrade failed");
        EXPECT_EQ(::access(files.file("started").c_str(), F_OK), -1);
        link.reset();
    }
}

TEST_F(ManagerUpgradeTest, ADownloadThatNeverEndsIsGivenUpAndReportedAndThePingsGoOn)
{
    const std::string payloadHash = ReleaseSigner::digest("sha512", installer);
    const std::string sizeLine = "SIZE=" + std::to_string(installer.size()) + "\n";
    struct Case {
        const char* name;
        json::object members;  // added to the scenario
        std::string sizeLine;
        std::chrono::seconds limit;
        const char* report;
    };
    const std::vector<Case> cases{
        {"empty chunks, never final", {{"neverFinal", json::array{json::value(payloadHash)}}}, "", 60s,
         "Download makes no progress: a chunk brought nothing new"},
        {"the first chunk again and again", {{"fixedIndex", json::object{{payloadHash, 0}}}}, sizeLine, 60s,
         "Download makes no progress: a chunk brought nothing new"},
        {"full chunks without end", {{"endless", json::array{json::value(payloadHash)}}}, "", 60s,
         "Download exceeds the largest size a release may have"},
        {"full chunks past the declared size", {{"endless", json::array{json::value(payloadHash)}}}, sizeLine, 60s,
         "Download exceeds the size the release declares"},
        {"chunks too slow", {{"delay", json::object{{"download", 0.6}}}}, "", 1s,
         "Download did not complete within the expected time"}};
    timings.largestRelease = 8000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        json::object scenario = upgradeScenario(*signer_, hashLines() + c.sizeLine);
        for (const auto& [key, value] : c.members) scenario[key] = value;
        timings.downloadLimit = c.limit;
        auto manager = startManager(scenario);
        useManager(*manager);
        startLink();
        ASSERT_TRUE(manager->waitForRequest("upgrade", 60s)) << log.all();
        const auto report = manager->requests("upgrade").front();
        EXPECT_EQ(text(json::parse(text(report.at("body"))).at("msg")), c.report);
        ASSERT_TRUE(manager->waitForRequest("ping", 10s, [&](const json::object& ping) {
            return ping.at("time").to_number<double>() > report.at("time").to_number<double>();
        })) << log.all();
        link->stop();
        link.reset();
        EXPECT_EQ(::access(files.file("started").c_str(), F_OK), -1);
        // What the attempt wrote went with it: the next one downloads everything again.
        EXPECT_FALSE(std::filesystem::exists(upgradeFolder() + "/setup.exe.part"));
        EXPECT_TRUE(log.contains("Download: Received update fileIndex 0 for setup.exe.part", "QOM"));
    }
}

TEST_F(ManagerUpgradeTest, AReleaseOrMetaFileTheManagerFailsToServeIsAskedForAgainOnlyAfterADoublingBackOff)
{
    // The meta file is the first download of an attempt: a failed download there is the meta file's.
    for (const char* kind : {"release", "download"}) {
        SCOPED_TRACE(kind);
        LogCapture log;
        json::object scenario = upgradeScenario(*signer_, hashLines());
        scenario["status"] = json::object{{kind, 500}};
        scenario["repeatUpgrade"] = true;
        auto manager = startManager(scenario);
        useManager(*manager);
        startLink();
        // Back-off 3 s, then 6 s: the third attempt comes about ten seconds after the first.
        ASSERT_TRUE(waitFor([&] { return manager->requests(kind).size() >= 3; }, 40s)) << log.all();
        link->stop();
        const auto attempts = manager->requests(kind);
        const auto time = [](const json::object& request) { return request.at("time").to_number<double>(); };
        EXPECT_GE(time(attempts[1]) - time(attempts[0]), 3.0) << log.all();
        EXPECT_GE(time(attempts[2]) - time(attempts[1]), 6.0) << log.all();
        EXPECT_TRUE(log.contains("Upgrade to 5.9.0 failed (2 time(s) in a row): not tried again for 6 seconds",
                                 "QOM", "warning"))
            << log.all();
        EXPECT_EQ(::access(files.file("started").c_str(), F_OK), -1);
        link.reset();
    }
}

TEST_F(ManagerUpgradeTest, TheAgentGoesOnPingingWhileADownloadRuns)
{
    LogCapture log;
    // A download of some twenty chunks, each answered after a quarter of a second; a ping is due every second.
    installer += "#" + std::string(20000, 'x') + "\n";
    writeFile(files.file("setup.exe"), installer);
    json::object scenario = upgradeScenario(*signer_, hashLines());
    scenario["delay"] = json::object{{"download", 0.25}};
    timings.downloadLimit = 60s;
    auto manager = startManager(scenario);
    useManager(*manager);
    startLink();
    ASSERT_TRUE(waitFor([&] { return ::access(files.file("started").c_str(), F_OK) == 0; }, 60s)) << log.all();
    const auto downloads = manager->requests("download");
    ASSERT_GT(downloads.size(), 20u);
    const auto time = [](const json::object& request) { return request.at("time").to_number<double>(); };
    const auto pings = manager->requests("ping");
    EXPECT_GE(std::count_if(pings.begin(), pings.end(),
                            [&](const json::object& ping) {
                                return time(ping) > time(downloads.front()) && time(ping) < time(downloads.back());
                            }),
              3)
        << log.all();
    // The download came whole and in order all the same.
    EXPECT_TRUE(log.contains("Running command: \"setup.exe\" /suppressmsgboxes /upgrade /verysilent", "QOM"));
}

TEST_F(ManagerUpgradeTest, ADownloadThatStallsPartWayIsReportedAndTriedAgainOnlyAfterTheBackOff)
{
    LogCapture log;
    json::object scenario = upgradeScenario(*signer_, hashLines());
    scenario["hangFromIndex"] = json::object{{ReleaseSigner::digest("sha512", installer), 1}};
    scenario["repeatUpgrade"] = true;
    auto manager = startManager(scenario);
    useManager(*manager);
    startLink();
    ASSERT_TRUE(waitFor([&] { return manager->requests("upgrade").size() >= 2; }, 40s)) << log.all();
    link->stop();
    const auto reports = manager->requests("upgrade");
    for (const auto& report : reports) {
        const std::string message = text(json::parse(text(report.at("body"))).at("msg"));
        EXPECT_EQ(message.rfind("Download interrupted at chunk 1: ", 0), 0u) << message;
    }
    // The second attempt waited for the back-off after the first report.
    const auto releases = manager->requests("release");
    ASSERT_GE(releases.size(), 2u);
    const auto time = [](const json::object& request) { return request.at("time").to_number<double>(); };
    EXPECT_GE(time(releases[1]) - time(reports[0]), 2.5) << log.all();
    EXPECT_EQ(::access(files.file("started").c_str(), F_OK), -1);
}

TEST_F(ManagerUpgradeTest, APartFileThatCannotBeCreatedIsReportedWithItsPath)
{
    LogCapture log;
    // The meta file's name (its stem and "-Meta.txt") fits the folder, the part file's name is too long for it.
    const std::string executable = "a." + std::string(250, 'x');
    auto manager = startManager(upgradeScenario(signer_->sign(metaBody("5.9.0", executable, hashLines()))));
    useManager(*manager);
    startLink();
    ASSERT_TRUE(manager->waitForRequest("upgrade", 30s)) << log.all();
    EXPECT_EQ(text(json::parse(text(manager->requests("upgrade").front().at("body"))).at("msg")),
              "Failed to create update file on agent machine:" + upgradeFolder() + "/" + executable + ".part");
}

TEST_F(ManagerUpgradeTest, AManagerThatStopsAnsweringTheDownloadStartsNothing)
{
    LogCapture log;
    json::object scenario = upgradeScenario(*signer_, hashLines());
    scenario["hangHashes"] = json::array{json::value(ReleaseSigner::digest("sha512", installer))};
    auto manager = startManager(scenario);
    useManager(*manager);
    startLink();
    ASSERT_TRUE(waitFor([&] { return log.contains("Manifest: Failed to connect to UpdateProvider: ", "QOM"); }, 30s))
        << log.all();
    // Reported as a failed attempt; the installer is never started.
    ASSERT_TRUE(manager->waitForRequest("upgrade", 20s)) << log.all();
    const std::string message = text(json::parse(text(manager->requests("upgrade").front().at("body"))).at("msg"));
    EXPECT_EQ(message.rfind("Download interrupted at chunk 0: ", 0), 0u) << message;
    EXPECT_EQ(::access(files.file("started").c_str(), F_OK), -1);
}

TEST_F(ManagerUpgradeTest, ADownloadThatStoppedPartWayStartsAgainFromAnEmptyPartFile)
{
    LogCapture log;
    // The first attempt gets a first chunk of other bytes, then no answer.
    std::string other = installer;
    other[20] = 'X';
    writeFile(files.file("other.exe"), other);
    const std::string payloadHash = ReleaseSigner::digest("sha512", installer);
    json::object scenario = upgradeScenario(*signer_, hashLines());
    json::object firstAttempt = scenario;
    firstAttempt["files"].as_object()[payloadHash] = files.file("other.exe");
    firstAttempt["hangFromIndex"] = json::object{{payloadHash, 1}};
    auto manager = startManager(firstAttempt);
    useManager(*manager);
    startLink();
    ASSERT_TRUE(waitFor([&] { return log.contains("Manifest: Failed to connect to UpdateProvider: ", "QOM"); }, 30s))
        << log.all();

    // The next attempt, after the back-off, fetches everything again: nothing of the first one is kept.
    scenario["repeatUpgrade"] = true;
    manager->setScenario(scenario);
    const auto lines = [&] {
        const std::string started = readFile(files.file("started"));
        return std::count(started.begin(), started.end(), '\n');
    };
    ASSERT_TRUE(waitFor([&] { return lines() == 4; }, 30s)) << log.all();
    const auto downloads = manager->requests("download");
    EXPECT_EQ(text(json::parse(text(downloads.back().at("body"))).at("index")), "2");
}

}  // namespace

// A stop of the link while a download runs (as a reset of the agent stops it) is no failed upgrade: nothing is
// reported, no back-off holds the next attempt, which the link makes as soon as it runs again.
TEST_F(ManagerUpgradeTest, AStopWhileADownloadRunsIsNoFailedUpgrade)
{
    LogCapture log;
    // Some thirty chunks of the agent's own size, each an answer of some 350 KB to read.
    installer += "#" + std::string(8 << 20, 'x') + "\n";
    writeFile(files.file("setup.exe"), installer);
    json::object scenario = upgradeScenario(*signer_, hashLines());
    scenario.erase("chunkSize");
    timings.downloadLimit = 600s;
    auto manager = startManager(scenario);
    useManager(*manager);
    const std::string installerHash = ReleaseSigner::digest("sha512", installer);
    const auto now = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    // The installer's chunk 0 asked for since the start, then a later chunk: chunk 0 is in the part file. The
    // manager records a request once answered, so the one the stop cut off may be recorded after the next start;
    // only one was outstanding, so two requests after the start are of this pass.
    const auto chunkWrittenSince = [&](double started) {
        double firstChunk = 0;
        for (const auto& request : manager->requests("download")) {
            const double time = request.at("time").to_number<double>();
            if (time <= started || text(request.at("path")).find(installerHash) == std::string::npos) continue;
            if (text(json::parse(text(request.at("body"))).at("index")) == "0")
                firstChunk = std::max(firstChunk, time);
        }
        for (const auto& request : manager->requests("download")) {
            if (firstChunk > 0 && request.at("time").to_number<double>() > firstChunk &&
                text(request.at("path")).find(installerHash) != std::string::npos)
                return true;
        }
        return false;
    };
    double started = now();
    startLink();
    for (int stop = 0; stop < 8; ++stop) {
        ASSERT_TRUE(waitFor([&] { return chunkWrittenSince(started); }, std::chrono::seconds(60 * sanitizerSlowdown())))
            << log.all() << manager->diagnostics();
        // The stops land at different points of a chunk's exchange: its request, its answer, its reading.
        std::this_thread::sleep_for(std::chrono::milliseconds(4 * stop));
        link->stop();
        // Inside the download: a part of the installer written, not all of it, nothing renamed yet.
        std::error_code error;
        const auto written = std::filesystem::file_size(upgradeFolder() + "/setup.exe.part", error);
        ASSERT_FALSE(error) << "stop " << stop << ": no part file";
        EXPECT_GT(written, 0u) << "stop " << stop;
        EXPECT_LT(written, installer.size()) << "stop " << stop;
        EXPECT_FALSE(std::filesystem::exists(upgradeFolder() + "/setup.exe")) << "stop " << stop;
        started = now();
        link->start();
    }
    link->stop();
    EXPECT_FALSE(log.contains("in a row", "QOM")) << log.all();
    EXPECT_FALSE(log.contains("UpgradeFailed", "QOM")) << log.all();
    EXPECT_FALSE(log.contains("an upgrade failed a short while ago", "QOM")) << log.all();
    EXPECT_TRUE(manager->requests("upgrade").empty());
}
