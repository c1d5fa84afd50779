// The SQL Server agent's configuration on the real store: identity, objectives held encrypted and read plain,
// objective statuses, layer rules, the upgrade of older layers, the port list and the cluster facts.

#include "common/CommonFunctions.h"
#include "settings/ObjectiveValue.h"
#include "settings/WindowsMSSQLConfiguration.h"
#include "settings/tests/AgentSettingsTestSupport.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

using namespace Vexil;
using namespace Vexil::test;
using boost::property_tree::ptree;

namespace {

// The tab-separated tail that every test objective shares. objectiveA and objectiveB differ in the
// leading comma list and in a final letter, so each is a distinct key in the status map, which is
// keyed by plain text.
const std::string rest = "\tTRUE\tLogins\tsa\t*\t*\t*\t*\t*\t*\t*\t*\t*\t*";
const std::string objectiveA = "2,5,5,5,5,5,0,0,0,0" + rest + "A";
const std::string objectiveB = "1,6,6,6,3,3,0,0,0,0" + rest + "B";

// Gives the stored form of a plain objective under the built-in key. The assertions compare it
// with what the configuration holds, so they expect one plain text to give the same stored text on
// every call.
std::string encrypted(const std::string& plain)
{
    std::string out;
    encryptObjectiveValue(plain, out, ObjectiveKey::builtIn());
    return out;
}

class MSSQLConfigurationTest : public testing::Test {
protected:
    // Every fixture sees one probed adapter, adapterA with address 10.0.0.5. The standalone test
    // expects exactly that adapter back from getIPAddresses.
    MSSQLConfigurationTest() { probe->table = {FakeHostProbe::adapter(adapterA, {"10.0.0.5"}, true)}; }

    // Builds a fresh configuration, so statuses and database instances set on the previous object
    // are gone. An empty record means standalone mode, and the layers are registered only after
    // the timing is set.
    void build(const ClusterInstanceInfo& info = {})
    {
        config = std::make_unique<WindowsMSSQLConfiguration>(info, &system);
        config->setHostAddressTiming({10, std::chrono::milliseconds(20)});
        layers.registerWith(*config);
    }
    // load(0) re-reads every registered layer. A test therefore changes layers.lr or layers.agp
    // and calls load again to see the effect on the same object.
    void load() { ASSERT_TRUE(config->load(0)); }
    // The configuration as it is held (objectives in their stored form).
    ptree held()
    {
        // Exports into a PTreeSource and reads it back. This gives objectives in their stored,
        // encrypted form, unlike getObjectiveValue, which gives them plain.
        PTreeSource target;
        EXPECT_TRUE(config->exportTo(target));
        ptree tree;
        target.read(tree, 0);
        return tree;
    }

    // writeCluster puts cluster.json under root.path(), and the upgrade test creates a drive
    // folder under root.hostDir().
    SystemRoot root;
    // The same probe is handed to system, so the adapter table set in the constructor is what the
    // configuration's host lookups see.
    std::shared_ptr<FakeHostProbe> probe = std::make_shared<FakeHostProbe>();
    WinSystem system{probe};
    AgentLayers layers;
    std::unique_ptr<WindowsMSSQLConfiguration> config;
};

// With both names set the configuration runs in cluster mode, and the agent name becomes
// "MSSQL$INST". Blanking either name makes the constructor throw.
ClusterInstanceInfo clusterRecord()
{
    ClusterInstanceInfo info;
    info._clusterInstanceName = "INST";
    info._clusterVirtualHostName = "VSQL";
    return info;
}

void writeCluster(const SystemRoot& root)
{
    boost::json::value cluster = boost::json::parse(R"json({"name": "SQLCLUS", "groups": [
        {"name": "Cluster Group", "resources": [
            {"name": "Cluster Name", "type": "Network Name", "private": {"Name": "SQLCLUS"}},
            {"name": "Cluster IP Address", "type": "IP Address", "private": {"Address": "10.0.0.10"}}]},
        {"name": "SQL Server (INST)", "resources": [
            {"name": "SQL IP Address 1 (VSQL)", "type": "IP Address", "private": {"Address": "10.0.0.20"}},
            {"name": "Cluster Disk 2", "type": "Physical Disk"},
            {"name": "SQL Server (INST)", "type": "SQL Server", "private": {"InstanceName": "INST"}}]}]})json");
    writeFile(root.path() + "/cluster.json", boost::json::serialize(cluster));
}

}  // namespace

TEST_F(MSSQLConfigurationTest, IdentityStandaloneAndClustered)
{
    build();
    EXPECT_EQ(config->getAgentName(), "MSSQL");
    EXPECT_EQ(config->getProductName(), "Vexil Enterprise Agent for MSSQL");
    EXPECT_EQ(config->getAverageEventSize(), 8192u);

    build(clusterRecord());
    EXPECT_EQ(config->getAgentName(), "MSSQL$INST");
    EXPECT_EQ(config->getProductName(), "Vexil Enterprise Agent for MSSQL - INST");

    // Pointers to members blank each name in turn. Only a ValidationException with exactly this
    // text counts as a pass.
    for (auto half : {&ClusterInstanceInfo::_clusterInstanceName, &ClusterInstanceInfo::_clusterVirtualHostName}) {
        ClusterInstanceInfo info = clusterRecord();
        info.*half = "";
        try {
            WindowsMSSQLConfiguration broken(info, &system);
            ADD_FAILURE() << "accepted half a cluster record";
        } catch (const ValidationException& e) {
            EXPECT_STREQ(e.what(), "_clusterInstanceName and _clusterVirtualHostName must be specified in cluster mode");
        }
    }
}

TEST_F(MSSQLConfigurationTest, ObjectivesAreHeldEncryptedAndReadPlain)
{
    // Objective1 is stored plain and Objective2 encrypted. Both must read back plain through
    // getObjectiveValue, getString and getValuesWithPrefix.
    layers.lr.set(localTree({{"Objective.Objective1", objectiveA}, {"Objective.Objective2", encrypted(objectiveB)}}));
    build();
    load();
    EXPECT_EQ(config->getObjectiveValue("Objective1"), objectiveA);
    EXPECT_EQ(config->getString("Objective", "Objective2"), objectiveB);
    // An empty prefix returns every objective value, in key order: Objective1, then Objective2.
    EXPECT_EQ(config->getValuesWithPrefix("Objective", ""), (std::vector<std::string>{objectiveA, objectiveB}));
    const ptree stored = held();
    EXPECT_EQ(stored.get<std::string>("Objective.Objective1"), encrypted(objectiveA));
    EXPECT_EQ(stored.get<std::string>("Objective.Objective2"), encrypted(objectiveB));

    // Every loaded objective starts PENDING; the statuses are keyed by the plain text.
    EXPECT_EQ(config->getOrCreateObjectiveStatus(objectiveA), std::vector<std::string>{"PENDING"});
    // B's status was created by loading alone; no call asked for it.
    EXPECT_TRUE(config->hasObjectiveStatus(objectiveB));

    // Writing through setString into the Objective section also encrypts, as the held tree shows.
    config->setString("Objective", "Objective3", objectiveB + "C");
    EXPECT_EQ(held().get<std::string>("Objective.Objective3"), encrypted(objectiveB + "C"));
    EXPECT_EQ(config->getObjectiveValue("Objective3"), objectiveB + "C");

    // A value that is no encrypted text reads as empty.
    layers.lr.set(localTree({{"Objective.Objective1", "ENCRYPTEDnot-a-cipher"}}));
    load();
    EXPECT_EQ(config->getObjectiveValue("Objective1"), "");
}

TEST_F(MSSQLConfigurationTest, UnencryptedObjSavesObjectivesPlain)
{
    // The same key sits under both Objective and PersistentObj, to show that UnencryptedObj
    // governs how both sections are saved.
    layers.lr.set(localTree({{"Objective.Objective1", objectiveA}, {"PersistentObj.Objective1", objectiveB}}));
    build();
    load();
    ASSERT_TRUE(config->save());
    // With UnencryptedObj at its default of 0, save writes the objectives into the local layer
    // encrypted.
    EXPECT_EQ(layers.lr.held().get<std::string>("Objective.Objective1"), encrypted(objectiveA));

    // With 1, save writes plain objectives into the local layer, while the held form stays
    // encrypted.
    config->setInt("Config", "UnencryptedObj", 1);
    ASSERT_TRUE(config->save());
    EXPECT_EQ(layers.lr.held().get<std::string>("Objective.Objective1"), objectiveA);
    EXPECT_EQ(layers.lr.held().get<std::string>("PersistentObj.Objective1"), objectiveB);
    EXPECT_EQ(held().get<std::string>("Objective.Objective1"), encrypted(objectiveA)) << "held encrypted still";

    // Reloading the plain values encrypts them again in the held form.
    load();
    EXPECT_EQ(held().get<std::string>("Objective.Objective1"), encrypted(objectiveA));
    EXPECT_EQ(config->getObjectiveValue("Objective1"), objectiveA);
}

TEST_F(MSSQLConfigurationTest, ObjectiveStatuses)
{
    build();
    config->setObjectiveStatus(objectiveA, {"CONNECTING"});
    // With true, the status is appended to the held list {"CONNECTING"}; with false, to the given
    // base {"x"}. Neither call stores its result, since the next read still gives only CONNECTING.
    EXPECT_EQ(config->appendObjectiveStatus(objectiveA, {"x"}, "OK", true),
              (std::vector<std::string>{"CONNECTING", "OK"}));
    EXPECT_EQ(config->appendObjectiveStatus(objectiveA, {"x"}, "OK", false), (std::vector<std::string>{"x", "OK"}));
    EXPECT_EQ(config->getOrCreateObjectiveStatus(objectiveA), std::vector<std::string>{"CONNECTING"});
    EXPECT_TRUE(config->objectiveStatusContains(objectiveA, "CONNECTING"));
    EXPECT_FALSE(config->objectiveStatusContains(objectiveB, "CONNECTING"));
    // An objective with no status gets PENDING on its first read.
    EXPECT_EQ(config->getOrCreateObjectiveStatus(objectiveB), std::vector<std::string>{"PENDING"});

    // An empty status clears every list to an empty list, not to a single empty string. Passing
    // CONNECTING then sets every list to that one value.
    config->setAllObjectiveStatuses("");
    EXPECT_EQ(config->getOrCreateObjectiveStatus(objectiveA), std::vector<std::string>{});
    config->setAllObjectiveStatuses("CONNECTING");
    EXPECT_EQ(config->getOrCreateObjectiveStatus(objectiveB), std::vector<std::string>{"CONNECTING"});
    // removeObjectiveStatus drops one entry; clearObjectiveStatuses drops all that remain.
    config->removeObjectiveStatus(objectiveA);
    EXPECT_FALSE(config->hasObjectiveStatus(objectiveA));
    config->clearObjectiveStatuses();
    EXPECT_FALSE(config->hasObjectiveStatus(objectiveB));
}

TEST_F(MSSQLConfigurationTest, OlderAlertLevelsAreRewrittenOnLoad)
{
    // A single-number level is widened at load, so "3" becomes "3,5,5,5,8,8,0,0,0,0" and
    // SyslogPriority 5 becomes 8. A ten-field value is left as it is. Objective3 is absent, so the
    // walk stops after Objective2 and Objective4 keeps its old form.
    layers.lr.set(localTree({{"Network.SyslogPriority", "5"},
                             {"Objective.Objective1", "3" + rest},
                             {"Objective.Objective2", objectiveA},
                             {"Objective.Objective4", "4" + rest}}));
    build();
    load();
    EXPECT_EQ(config->getObjectiveValue("Objective1"), "3,5,5,5,8,8,0,0,0,0" + rest);
    EXPECT_EQ(config->getObjectiveValue("Objective2"), objectiveA);
    EXPECT_EQ(held().get<std::string>("Objective.Objective4"), "4" + rest) << "a value after a gap is not visited";
    EXPECT_EQ(config->getInt("Network", "SyslogPriority"), 8u);
    // CacheSize reads 128 even though no layer set it.
    EXPECT_EQ(config->getInt("Network", "CacheSize"), 128u);
}

TEST_F(MSSQLConfigurationTest, LayerRules)
{
    // The policy layer (agp) holds objectives, so the local layer's Objective2 is dropped and
    // localObjectivesIgnored is true. The local PersistentObj key still wins over the policy's and
    // reports source LR.
    layers.agp.set(treeOf({{"PersistentObj.Objective1", objectiveA},
                           {"Remote.WebPort", "7000"},
                           {"Objective.Objective1", objectiveB}}));
    layers.lr.set(localTree({{"PersistentObj.Objective1", objectiveB}, {"Objective.Objective2", objectiveA}}));
    build();
    load();
    EXPECT_EQ(config->getKeySource("PersistentObj", "Objective1"), "LR");
    EXPECT_EQ(config->getObjectiveValue("Objective1"), objectiveB);
    EXPECT_FALSE(config->hasKey("Objective", "Objective2")) << "local objectives yield to a policy's";
    EXPECT_TRUE(config->localObjectivesIgnored());
    // A standalone instance takes the policy's WebPort of 7000. The same policy in cluster mode
    // leaves the port at 6163.
    EXPECT_EQ(config->getInt("Remote", "WebPort"), 7000u);

    writeCluster(root);
    // Rebuilding registers the same layers, so only the cluster record and cluster.json differ
    // from the standalone load.
    build(clusterRecord());
    load();
    EXPECT_EQ(config->getInt("Remote", "WebPort"), 6163u) << "a clustered instance keeps its own port";
}

TEST_F(MSSQLConfigurationTest, AnInstallersLocalLayerIsReadAndKeptWhole)
{
    // What an installer writes: none of the values that mark a layout.
    layers.lr.set(treeOf({{"Objective.Objective1", objectiveA},
                          {"Objective.Objective2", objectiveB},
                          {"Remote.WebPort", "8443"},
                          {"Config.InstallPath", "C:\\Program Files\\Vexil"},
                          {"Config.TraceCount", "20"}}));
    build();
    for (int run = 0; run < 2; ++run) {  // the first start saves; the second reads what it saved
        load();
        EXPECT_EQ(config->getObjectiveValue("Objective1"), objectiveA) << run;
        EXPECT_EQ(config->getObjectiveValue("Objective2"), objectiveB) << run;
        EXPECT_EQ(config->getInt("Remote", "WebPort"), 8443u) << run;
        EXPECT_EQ(config->getInt("Config", "TraceCount"), 20u) << run;
        // After saving, objectives are stored encrypted while every other key keeps its text. The
        // rebuild at the end of the loop makes the second pass start from what was saved.
        ASSERT_TRUE(config->save());
        const ptree saved = layers.lr.held();
        EXPECT_EQ(saved.get<std::string>("Objective.Objective1"), encrypted(objectiveA)) << run;
        EXPECT_EQ(saved.get<std::string>("Objective.Objective2"), encrypted(objectiveB)) << run;
        EXPECT_EQ(saved.get<std::string>("Remote.WebPort"), "8443") << run;
        EXPECT_EQ(saved.get<std::string>("Config.InstallPath"), "C:\\Program Files\\Vexil") << run;
        EXPECT_EQ(saved.get<std::string>("Config.TraceCount"), "20") << run;
        build();
    }
}

TEST_F(MSSQLConfigurationTest, OlderLayersAreUpgraded)
{
    // The D: folder is created under the host directory, so OutputFilePath "D:\Logs" names a
    // folder that exists.
    std::filesystem::create_directories(root.hostDir() + "/drives/D/Logs");
    // Here the PersistentObj numbers start at 0. The upgrade moves each one up by one, so
    // Objective0..2 become Objective1..3 and Objective0 disappears. Objective.Objective0 likewise
    // reads back as Objective1.
    layers.lr.set(treeOf({{"Config.FileExport", "1"},
                          {"Config.OutputFilePath", "D:\\Logs"},
                          {"Config.Delimiter", ","},
                          {"PersistentObj.Objective0", objectiveA},
                          {"PersistentObj.Objective1", objectiveB},
                          {"PersistentObj.Objective2", "legacy binary blob"},
                          {"Objective.Objective0", objectiveB}}));
    build();
    // The local layer here is of the older schema; its binary value cannot be unprotected here.
    LogCapture log;
    ASSERT_TRUE(config->load(0));
    // The error names Objective3, the blob's number after the shift. The blob itself is kept
    // unchanged.
    EXPECT_TRUE(log.contains("ERROR: Cannot convert legacy binary \\\\PersistentObj\\\\Objective3: audit policy ignored",
                             "---", "trace"))
        << log.all();
    const ptree stored = held();
    EXPECT_EQ(stored.get<std::string>("PersistentObj.Objective1"), encrypted(objectiveA));
    EXPECT_EQ(stored.get<std::string>("PersistentObj.Objective2"), encrypted(objectiveB));
    EXPECT_EQ(stored.get<std::string>("PersistentObj.Objective3"), "legacy binary blob");
    EXPECT_FALSE(stored.get_optional<std::string>("PersistentObj.Objective0"));
    EXPECT_EQ(config->getObjectiveValue("Objective1"), objectiveB);
    // FileExport 1, with its path and delimiter, becomes the first file output under Network: the
    // file name is VexilMSSQLEvents.log in that folder, the format is 0, and the old key is
    // removed.
    EXPECT_EQ(config->getString("Network", "FileOutput1FileName"), "D:\\Logs\\VexilMSSQLEvents.log");
    EXPECT_EQ(config->getString("Network", "FileOutput1Delimiter"), ",");
    EXPECT_EQ(config->getInt("Network", "FileOutput1Format"), 0u);
    EXPECT_FALSE(config->hasKey("Config", "FileExport"));
    EXPECT_EQ(config->getInt("Network", "CacheSizeM"), 1u);
    EXPECT_EQ(config->getInt("Network", "CacheSize"), 128u);
}

TEST_F(MSSQLConfigurationTest, EncodedObjectivesOfOlderInstallersAreReEncrypted)
{
    // The built-in key block is passed as hex to a Python script. The script derives a Triple DES
    // key from the block's MD5 and prints "ENCODED" followed by the base64 of the NUL-terminated
    // objective.
    const std::string block = ObjectiveKey::builtIn().block;
    const std::string blockHex = bytesToHex(std::vector<unsigned char>(block.begin(), block.end()));
    auto py = runPython(R"(
import sys, hashlib, base64
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import padding
h = hashlib.md5(bytes.fromhex(sys.argv[1])).digest()
key = (hashlib.md5(bytes(b ^ 0x36 for b in h) + b'\x36' * 48).digest() + hashlib.md5(bytes(b ^ 0x5c for b in h) + b'\x5c' * 48).digest())[:24]
p = padding.PKCS7(64).padder()
data = p.update(sys.argv[2].encode() + b'\0') + p.finalize()
e = Cipher(algorithms.TripleDES(key), modes.CBC(b'\0' * 8)).encryptor()
print('ENCODED' + base64.b64encode(e.update(data) + e.finalize()).decode())
)",
                        {blockHex, objectiveA});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    // Drops the newline that print adds.
    const std::string encoded = py.out.substr(0, py.out.size() - 1);
    layers.agp.set(treeOf({{"Objective.Objective1", encoded},
                           {"Objective.Objective2", "ENCODEDbroken"}}));
    build();
    load();
    // Load turns a value it can decode into the current encrypted form. "ENCODEDbroken" cannot be
    // decoded, so it is held unchanged.
    EXPECT_EQ(held().get<std::string>("Objective.Objective1"), encrypted(objectiveA));
    EXPECT_EQ(config->getObjectiveValue("Objective1"), objectiveA);
    EXPECT_EQ(held().get<std::string>("Objective.Objective2"), "ENCODEDbroken");
}

TEST_F(MSSQLConfigurationTest, ABadPortListFallsBackAndNeverFailsALoad)
{
    // A bad port list in the policy is replaced by the default 1433, not by the local layer's
    // list. TraceCount 5 falls back to 10. The load still succeeds and logs the bad port.
    layers.agp.set(treeOf({{"Config.MSSQLPortNumbers", "1433,abc"}, {"Config.TraceCount", "5"}}));
    layers.lr.set(localTree({{"Config.MSSQLPortNumbers", "1500,1501"}}));
    build();
    LogCapture log;
    load();
    EXPECT_EQ(config->getString("Config", "MSSQLPortNumbers"), "1433");
    EXPECT_EQ(config->getInt("Config", "TraceCount"), 10u);
    EXPECT_TRUE(log.contains("Invalid port: abc", "Settings")) << log.all();

    layers.agp.set(ptree());
    load();
    // Without the policy the local list is used, written back as "1500, 1501" with a space after
    // each comma.
    EXPECT_EQ(config->getString("Config", "MSSQLPortNumbers"), "1500, 1501");
    EXPECT_EQ(config->getKeySource("Config", "MSSQLPortNumbers"), "LR");

    // An import reports the bad list as a setting error of "Config" and keeps going.
    PTreeSource import(localTree({{"Config.MSSQLPortNumbers", "99999"}, {"Config.LookupTimeout", "50"}}), "import");
    // 99999 is out of the port range, yet importFrom returns true and records one error with code
    // 1. LookupTimeout 50 from the same import survives the save and the reload.
    ASSERT_TRUE(config->importFrom(import, false, true));
    const auto errors = config->getSettingErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 1);
    ASSERT_TRUE(config->save());
    load();
    EXPECT_EQ(config->getString("Config", "MSSQLPortNumbers"), "1433");
    EXPECT_EQ(config->getInt("Config", "LookupTimeout"), 50u);
}

TEST_F(MSSQLConfigurationTest, ClusterFactsAddressAndDescription)
{
    writeCluster(root);
    layers.lr.set(localTree({{"Config.UseHostIP", "1"}}));
    build(clusterRecord());
    load();
    EXPECT_EQ(config->getHostIP(), "10.0.0.20");
    ClusterInstanceInfo info = config->getClusterInstanceInfo();
    EXPECT_EQ(info._windowsClusterName, "SQLCLUS");
    EXPECT_EQ(info._clusterDiskName, "Cluster Disk 2");
    EXPECT_EQ(info._localHostName, "db01.example.com");

    // In cluster mode a single adapter is reported. It is described by the virtual host name and
    // holds only the instance's address.
    const auto adapters = config->getIPAddresses();
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].name, "{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(adapters[0].description, "VSQL");
    ASSERT_EQ(adapters[0].addresses.size(), 1u);
    EXPECT_EQ(adapters[0].addresses[0].to_string(), "10.0.0.20");

    // The instance names are reported sorted and comma-joined, "A" before "VSQL\INST", without
    // their versions.
    config->setDatabaseInstances({{"VSQL\\INST", "15.0"}, {"A", "16.0"}});
    ptree details;
    config->getAgentDetails(details);
    EXPECT_EQ(details.get<std::string>("meta.mssql_clusterName"), "INST");
    EXPECT_EQ(details.get<std::string>("meta.windows_clusterName"), "SQLCLUS");
    EXPECT_EQ(details.get<std::string>("meta.mssql_dbinstances"), "A,VSQL\\INST");

    // Without "UseHostIP" the client name, then the virtual host name.
    layers.lr.set(localTree({{"Config.Clientname", "sql.example.com"}}));
    load();
    EXPECT_EQ(config->getHostIP(), "sql.example.com");
    layers.lr.set(localTree({}));
    load();
    EXPECT_EQ(config->getHostIP(), "VSQL");

    // A clone carries the identity and the cluster record, not the statuses or instances.
    config->setObjectiveStatus(objectiveA, {"CONNECTING"});
    // clone returns a Settings pointer that the caller owns; the unique_ptr frees it.
    auto copy = std::unique_ptr<Settings>(config->clone());
    auto* clone = dynamic_cast<WindowsMSSQLConfiguration*>(copy.get());
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->getAgentName(), "MSSQL$INST");
    EXPECT_EQ(clone->getClusterInstanceInfo()._windowsClusterName, "SQLCLUS");
    EXPECT_FALSE(clone->hasObjectiveStatus(objectiveA));
    EXPECT_TRUE(clone->getDatabaseInstances().empty());
}

TEST_F(MSSQLConfigurationTest, StandaloneReportsTheHost)
{
    build();
    layers.lr.set(localTree({}));
    load();
    ptree details;
    config->getAgentDetails(details);
    // Standalone, both cluster names are empty strings, and the instance list key is absent when
    // no instances were set.
    EXPECT_EQ(details.get<std::string>("meta.mssql_clusterName"), "");
    EXPECT_EQ(details.get<std::string>("meta.windows_clusterName"), "");
    EXPECT_FALSE(details.get_optional<std::string>("meta.mssql_dbinstances"));
    // Standalone lists only the probe's adapter, adapterA.
    EXPECT_EQ(config->getIPAddresses().size(), 1u);
    EXPECT_EQ(config->getIPAddresses()[0].name, adapterA);
    EXPECT_EQ(config->getClusterInstanceInfo()._localHostName, "");
}

TEST_F(MSSQLConfigurationTest, SchemaOfTheAgentsOwnKeys)
{
    build();
    layers.lr.set(localTree({}));
    load();
    // The defaults an empty local layer receives; held() shows every one of them written out.
    const std::pair<const char*, const char*> defaults[] = {
        {"Config.LookupTimeout", "60"}, {"Config.MemCheckLimit", "100"}, {"Config.MemCheckTimeout", "60"},
        {"Config.TraceCount", "10"},    {"Config.TraceSize", "10"},      {"Config.UnencryptedObj", "0"},
        {"Config.MSSQLPortNumbers", "1433"}, {"Network.CacheSizeM", "1"}, {"Remote.WebPort", "6163"}};
    const ptree stored = held();
    for (const auto& [path, value] : defaults) EXPECT_EQ(stored.get<std::string>(path), value) << path;
    // The program's folder is the registered default; the local layer's check supplies its own default "C:\".
    EXPECT_EQ(config->getKeySource("Config", "TracePath"), "LR");
    EXPECT_EQ(stored.get<std::string>("Config.TracePath"), "C:\\");

    // Bad values of a current layer fall back to their defaults.
    layers.lr.set(localTree({{"Config.TraceCount", "5"},
                             {"Config.LookupTimeout", "101"},
                             {"Config.TracePath", "relative\\folder"},
                             {"Config.MemCheckLimit", "10"},
                             {"Network.CacheSizeM", "0"}}));
    load();
    EXPECT_EQ(config->getInt("Config", "TraceCount"), 10u);
    EXPECT_EQ(config->getInt("Config", "LookupTimeout"), 60u);
    EXPECT_EQ(config->getString("Config", "TracePath"), "C:\\");
    // MemCheckLimit 10 is kept, while TraceCount 5, LookupTimeout 101, a relative TracePath and
    // CacheSizeM 0 each fall back to their defaults.
    EXPECT_EQ(config->getInt("Config", "MemCheckLimit"), 10u);
    EXPECT_EQ(config->getInt("Network", "CacheSizeM"), 1u);
}
