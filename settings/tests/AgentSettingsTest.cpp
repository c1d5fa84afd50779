// The agent settings object on the real store: private key and stored authentication keys, destinations and
// manager servers, layer rules, host address, agent description and the small accessors.

#include "common/Encryption.h"
#include "common/RsaPublicKey.h"
#include "common/tests/FailingRandom.h"
#include "common/platform/WinRegistry.h"
#include "settings/SettingsKeyMaterial.h"
#include "settings/TransportKeys.h"
#include "settings/tests/AgentSettingsTestSupport.h"

#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Vexil;
using namespace Vexil::test;
using boost::property_tree::ptree;
using testing::HasSubstr;
using testing::Not;

namespace {

// The dotted tree path of the first destination's TLS authentication key, used to build local
// trees and to read saved ones; calls that take section and key separately spell the key out
// instead.
const std::string destinationKey1 = "Network.Destination1TLSAuthKey";

// Each test gets a new AgentFixture: a fresh probe with adapter A, empty in-memory layers, and an
// agent built over them by rebuild().
class AgentSettingsTest : public testing::Test, public AgentFixture {
protected:
    // ASSERT_TRUE in a helper ends only this helper on failure; the calling test keeps running, so
    // later checks also report against the unloaded state.
    void load() { ASSERT_TRUE(agent->load(0)); }
    // What the local registry key holds after a save.
    ptree savedLocal()
    {
        // EXPECT rather than ASSERT, because ASSERT_* cannot be used in a function that returns a
        // value; a failed save still returns whatever LR held before.
        EXPECT_TRUE(agent->save());
        // LR is the only source registered as writable (its last flag in AgentLayers is true), so
        // a save can only land here.
        return layers.lr.held();
    }
};

// ---- Private key and stored authentication keys ----

TEST_F(AgentSettingsTest, FreshInstallationKeepsItsKeyAndMarksItselfInstalled)
{
    // localTree({}) holds only the DestinationCertPreference marker, so no AgentKey and no
    // Installed value are stored.
    layers.lr.set(localTree({}));
    load();
    // With no stored key, the candidate key that the constructor generated becomes the stored
    // AgentKey.
    EXPECT_EQ(agent->getString("Config", "AgentKey"), agent->getAgentKeyCandidate());
    // Loading a layer without Installed sets it to 1, so a later start takes the stored key as
    // final.
    EXPECT_EQ(agent->getInt("Config", "Installed"), 1u);
    // The default manager key is the placeholder under this key: nothing configured, nothing rewritten.
    EXPECT_EQ(agent->getKeySource("QOM", "QOM1AuthKey"), "D");
    EXPECT_EQ(agent->getManagerAuthKey(), "");
    // The flag reaches the registry layer as the text "1", not only the in-memory value.
    EXPECT_EQ(savedLocal().get<std::string>("Config.Installed"), "1");
}

TEST_F(AgentSettingsTest, InstallerKeyIsReplacedOnceAndSecretsFollowIt)
{
    // Installed "0" below marks this 64-character key as one the installer wrote, which load is
    // expected to replace.
    const std::string installerKey(64, 'A');
    // The working key derived from the installer key, so the two secrets below are stored as an
    // installation under that key would store them.
    const std::string installerWorking = deriveHexKey(installerKey, 32, settingsKeyMaterial());
    layers.lr.set(localTree({{"Config.AgentKey", installerKey},
                             {"Config.Installed", "0"},
                             {"Network.Destination1Host", "10.1.1.1"},
                             {"Network.Destination1SocketType", "3"},
                             {destinationKey1, AES256CipherAuth("dest-secret-1", installerWorking, false).serialize()},
                             {"QOM.QOM1IP", "manager.example.com"},
                             {"QOM.QOM1AuthKey", AES256CipherAuth("manager-secret", installerWorking, false).serialize()}}));
    load();
    // After load, the replaced key differs from the installer's, yet both secrets still decrypt,
    // so they were re-encrypted under the new working key.
    const std::string replaced = agent->getString("Config", "AgentKey");
    EXPECT_NE(replaced, installerKey);
    // storedClear decrypts with the agent's current settings key, so a match proves the
    // re-encryption rather than a copied ciphertext.
    EXPECT_EQ(agent->storedClear("Network", "Destination1TLSAuthKey"), "dest-secret-1");
    EXPECT_EQ(agent->getManagerAuthKey(), "manager-secret");
    ASSERT_EQ(agent->getDestinations().size(), 1u);
    EXPECT_EQ(agent->getDestinations()[0].target.authKey, "dest-secret-1");

    // The next start finds "Installed" 1 and leaves the key alone.
    layers.lr.set(savedLocal());
    // rebuild() makes a new agent with a new candidate key; only a stored Installed of 1 keeps
    // that candidate from being used.
    rebuild();
    load();
    // The key is the one saved from the first start, and the manager secret still decrypts under
    // it.
    EXPECT_EQ(agent->getString("Config", "AgentKey"), replaced);
    EXPECT_EQ(agent->getManagerAuthKey(), "manager-secret");
}

TEST_F(AgentSettingsTest, PolicyOwnedConfigSkipsTheInstallationCheck)
{
    // AGP supplies both Config values, so the key and the Installed flag belong to policy rather
    // than to the local layer.
    layers.agp.set(treeOf({{"Config.AgentKey", std::string(64, 'B')}, {"Config.Installed", "0"}}));
    layers.lr.set(localTree({}));
    load();
    // The policy key is neither replaced nor marked installed: Installed still reads 0.
    EXPECT_EQ(agent->getString("Config", "AgentKey"), std::string(64, 'B'));
    EXPECT_EQ(agent->getInt("Config", "Installed"), 0u);
}

TEST_F(AgentSettingsTest, StoredAuthenticationKeysAreBroughtUnderTheWorkingKey)
{
    // LogCapture gathers log lines for the checks on reported errors and on secrets never logged.
    LogCapture log;
    const std::string privateKey(64, 'C');
    const std::string working = deriveHexKey(privateKey, 32, settingsKeyMaterial());
    // Encrypted under this configuration's own working key; it must come back unchanged.
    const std::string current = AES256CipherAuth("kept-as-is", working, false).serialize();
    // Encrypted under a working key derived from another private key, which this configuration
    // cannot decrypt.
    const std::string foreign = AES256CipherAuth("other-secret", deriveHexKey(std::string(64, 'D'), 32, settingsKeyMaterial()), false).serialize();
    // Encrypted with the default destination transport key and an empty third argument, the form
    // of a secret sent in transit.
    const std::string transported = aes256Encrypt("sent-in-transit", defaultDestinationTransportKey(), "");
    layers.lr.set(localTree({{"Config.AgentKey", privateKey},
                             {"Config.Installed", "1"},
                             {"QOM.QOM1IP", "manager.example.com"},
                             {"QOM.QOM1AuthKey", "TypedClearKey1"},
                             {"Network.Destination1Host", "h1"},
                             {destinationKey1, current},
                             {"Network.Destination2Host", "h2"},
                             {"Network.Destination2TLSAuthKey", transported},
                             {"Network.Destination3Host", "h3"},
                             {"Network.Destination3TLSAuthKey", foreign}}));
    load();

    // A key typed in clear is stored encrypted from now on.
    const std::string manager = agent->getString("QOM", "QOM1AuthKey");
    // The clear manager key now has the serialized cipher form, and it decrypts back to the typed
    // text.
    EXPECT_TRUE(AES256CipherAuth::isValidSerializedString(manager));
    EXPECT_EQ(agent->storedClear("QOM", "QOM1AuthKey"), "TypedClearKey1");
    // Already under the working key: not rewritten.
    EXPECT_EQ(agent->getString("Network", "Destination1TLSAuthKey"), current);
    // Read from the transport key, written only under the working key.
    const std::string moved = agent->getString("Network", "Destination2TLSAuthKey");
    EXPECT_EQ(agent->storedClear("Network", "Destination2TLSAuthKey"), "sent-in-transit");
    // The rewritten value decrypts under the transport key neither whole nor after its first 32
    // characters are dropped.
    EXPECT_FALSE(aes256CanDecrypt(moved, defaultDestinationTransportKey(), ""));
    EXPECT_FALSE(aes256CanDecrypt(moved.substr(32), defaultDestinationTransportKey(), ""));
    // Encrypted under a key this configuration does not have: kept byte for byte, reported, not taken as a key.
    EXPECT_EQ(agent->getString("Network", "Destination3TLSAuthKey"), foreign);
    // The undecryptable key is reported as an error naming its section.
    EXPECT_TRUE(log.contains("AgentSettings - Invalid Auth key: Network", "---", "error"));
    const auto list = agent->getDestinations();
    ASSERT_EQ(list.size(), 3u);
    // Destination 2's key was read through the transport key; destination 3's foreign key yields
    // an empty key rather than its ciphertext.
    EXPECT_EQ(list[1].target.authKey, "sent-in-transit");
    EXPECT_EQ(list[2].target.authKey, "");
    // Neither clear secret appears anywhere in the captured log.
    EXPECT_THAT(log.all(), Not(HasSubstr("TypedClearKey1")));
    EXPECT_THAT(log.all(), Not(HasSubstr("sent-in-transit")));
}

TEST_F(AgentSettingsTest, TransportKeyComesFromTheProductKeyWhenSet)
{
    const std::string transport(64, 'E');
    {
        // The product root key under HKEY_LOCAL_MACHINE, opened for writing; the block limits the
        // registry objects to this one write.
        WinRegistry product(HKEY_LOCAL_MACHINE, Cfg::RegistryKey::ProductRoot);
        const RegistryKey key = product.openKey(true);
        ASSERT_TRUE(key);
        ASSERT_TRUE(WinRegistry::writeString(key, "DestinationTransportKey", transport));
    }
    // Only the destination transport key follows the product value; the manager transport key
    // keeps its default.
    EXPECT_EQ(destinationTransportKey(), transport);
    EXPECT_EQ(managerTransportKey(), defaultManagerTransportKey());
    // The stored key is encrypted under the configured transport key, and the destination reads it
    // back in clear.
    layers.lr.set(localTree({{"Config.Installed", "1"},
                             {"Network.Destination1Host", "h1"},
                             {destinationKey1, aes256Encrypt("configured-transport", transport, "")}}));
    load();
    EXPECT_EQ(agent->getDestinations().at(0).target.authKey, "configured-transport");
}

TEST_F(AgentSettingsTest, PlaceholderKeysReadAsNotSet)
{
    // A destination without a key and one whose key is the schema default, encrypted under an earlier run's key.
    layers.lr.set(localTree({{"Config.Installed", "1"},
                             {"Network.Destination1Host", "h1"},
                             {"Network.Destination2Host", "h2"},
                             {"Network.Destination2TLSAuthKey", agent->getDefaultTlsAuthKeyText()},
                             {"QOM.QOM1IP", "manager.example.com"}}));
    load();
    // Both destinations, without a key and with the placeholder, report an empty key.
    for (const auto& destination : agent->getDestinations()) EXPECT_EQ(destination.target.authKey, "");
    EXPECT_EQ(agent->getManagerAuthKey(), "");
    EXPECT_EQ(agent->getQOMServers().at(0).managerAuthKey, "");
    // The stored form still says "placeholder" to older readers.
    EXPECT_EQ(agent->storedClear("Network", "Destination2TLSAuthKey"), AgentSettings::placeholderDestinationAuthKey);
}

TEST_F(AgentSettingsTest, AnEmptyPrivateKeyNeverOverwritesAStoredKey)
{
    // The empty key gives an empty working key: nothing can be encrypted, so nothing may be written. The schema
    // refuses an empty private key; a store without one takes it.
    agent->schema = std::make_shared<SettingsSchemaValidator>(*agent);
    auto tree = localTree({{"Config.Installed", "1"}, {"QOM.QOM1IP", "m"}, {"QOM.QOM1AuthKey", "TypedClearKey2"}});
    tree.put("Config.AgentKey", "");
    layers.lr.set(tree);
    load();
    // With an empty working key the clear manager key is left in clear rather than encrypted.
    EXPECT_EQ(agent->getString("QOM", "QOM1AuthKey"), "TypedClearKey2");
    std::vector<ManagerTarget> servers = agent->getQOMServers();
    servers.at(0).managerAuthKey = "ChangedKey99";
    // A changed manager key is handed in, but the save below still holds the original clear text.
    agent->setQOMServers(servers);
    EXPECT_EQ(savedLocal().get<std::string>("QOM.QOM1AuthKey"), "TypedClearKey2");
}

// ---- Destinations and manager servers ----

TEST_F(AgentSettingsTest, DestinationsAreReadFromTheTree)
{
    layers.lr.set(localTree({{"Config.Installed", "1"},
                             {"Network.RateLimit", "500"},
                             {"Network.CacheSize", "1000"},
                             {"Network.Destination1Host", "a"},
                             {"Network.Destination1Port", "514"},
                             {"Network.Destination1SocketType", "2"},
                             {"Network.Destination1Format", "5"},
                             {"Network.Destination1Delimiter", ","},
                             {"Network.Destination2Host", ""},
                             {"Network.Destination3Host", "c"},
                             {"Network.Destination4Host", "d"},
                             {"Network.FileOutput1FileName", "C:\\Logs\\audit.log"},
                             {"Network.FileOutput1Format", "7"},
                             {"Config.FileSize", "64"},
                             {"Config.UseUTC", "1"}}));
    load();
    const auto list = agent->getDestinations();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].target.host, "a");
    EXPECT_EQ(list[0].target.port, 514);
    // SocketType 2 reads as TLS, and the marker value from localTree gives STRICT verification.
    EXPECT_EQ(list[0].target.protocol, Protocol::TLS);
    EXPECT_EQ(list[0].target.verificationMode, VerificationMode::STRICT);
    EXPECT_EQ(list[0].outputFormat.type, OutputFormatType(5));
    EXPECT_EQ(list[0].outputFormat.delimiterText(), ",");
    // The product name comes from the TestAgent override of getProductName.
    EXPECT_EQ(list[0].outputFormat.product, "MSSQL Agent");
    EXPECT_EQ(list[0].outputFormat.syslogFacility, 1);
    EXPECT_TRUE(list[0].rateLimits.enabled);
    // Network.RateLimit applies to network destinations; the file output at index 3 is not
    // limited.
    EXPECT_EQ(list[0].rateLimits.limit, 500u);
    EXPECT_EQ(list[1].target.host, "c");
    // Destination 3 has no Port value and gets 6161.
    EXPECT_EQ(list[1].target.port, 6161);
    EXPECT_EQ(list[2].target.host, "d");
    // File outputs follow the network destinations in the list.
    EXPECT_EQ(list[3].kind, DestinationConfig::fileKind);
    EXPECT_EQ(list[3].file.pathText(), "C:\\Logs\\audit.log");
    // Config.FileSize 64 becomes the file output's size limit in MiB, and Config.UseUTC 1 turns on
    // UTC.
    EXPECT_EQ(list[3].file.maxFileSizeMiB, 64);
    EXPECT_TRUE(list[3].file.useUtc);
    EXPECT_FALSE(list[3].rateLimits.enabled);
    // 1000 events of cache shared by three network destinations.
    EXPECT_EQ(agent->getCachePerDestination(), 333u);
    // 100 MB is 104857600 bytes; over the 8192-byte average event size that TestAgent reports,
    // this gives 12800 events. Zero MB gives zero.
    EXPECT_EQ(agent->cacheSizeMBToEvents(100), 12800u);
    EXPECT_EQ(agent->cacheSizeMBToEvents(0), 0u);
}

TEST_F(AgentSettingsTest, VerificationIsStrictByDefaultAndAnyIsAWarning)
{
    LogCapture log;
    // treeOf, not localTree: no DestinationCertPreference marker, yet verification still defaults
    // to STRICT for destinations and manager servers.
    layers.lr.set(treeOf({{"Network.Destination1Host", "a"}, {"Network.Destination1SocketType", "2"}, {"QOM.QOM1IP", "m"}}));
    load();
    EXPECT_EQ(agent->getDestinations().at(0).target.verificationMode, VerificationMode::STRICT);
    EXPECT_EQ(agent->getQOMServers().at(0).verificationMode, VerificationMode::STRICT);
    EXPECT_FALSE(log.contains("Certificate verification is ANY"));

    // An explicit ANY preference is applied and logged as a warning for destinations.
    layers.lr.set(treeOf({{"Network.Destination1Host", "a"},
                          {"Network.Destination1SocketType", "2"},
                          {"Certificate.DestinationCertPreference", "ANY"}}));
    load();
    EXPECT_EQ(agent->getDestinations().at(0).target.verificationMode, VerificationMode::ANY);
    EXPECT_TRUE(log.contains("Certificate verification is ANY for destinations", "---", "warning"));
}

TEST_F(AgentSettingsTest, SavingKeepsAnUnchangedKeyAndEncryptsAChangedOne)
{
    layers.lr.set(localTree({{"Config.Installed", "1"},
                             {"Network.Destination1Host", "a"},
                             {"Network.Destination1Port", "514"},
                             {"Network.Destination1SocketType", "3"},
                             {destinationKey1, "FirstSecret1"},
                             {"Network.Destination2Host", "b"},
                             {"Network.FileOutput1FileName", "C:\\old.log"}}));
    load();
    // The stored cipher text of FirstSecret1 after load has encrypted the clear value.
    const std::string stored = agent->getString("Network", "Destination1TLSAuthKey");
    // Saving without changes writes exactly the same cipher text back.
    EXPECT_EQ(savedLocal().get<std::string>(destinationKey1), stored);

    // The list is a, b, then the file output; pop_back and erase(begin()+1) leave only a before n
    // is added.
    auto list = agent->getDestinations();
    list.pop_back();                  // the file output goes
    list.erase(list.begin() + 1);     // and so does destination b
    list[0].target.port = 515;        // a new port: the same key, encrypted anew
    DestinationConfig added;
    added.target.host = "n";
    added.target.authKey = "NewSecret22";
    list.push_back(added);
    agent->setDestinations(list);
    const ptree saved = savedLocal();
    // Changing destination 1 re-encrypts its unchanged key, so the stored text differs.
    EXPECT_NE(saved.get<std::string>(destinationKey1), stored);
    EXPECT_EQ(saved.get<std::string>("Network.Destination1Port"), "515");
    // The added destination takes number 2, the slot left after b was removed.
    EXPECT_EQ(saved.get<std::string>("Network.Destination2Host"), "n");
    // A removed file output leaves no FileOutput1 values in the saved tree.
    EXPECT_FALSE(saved.get_optional<std::string>("Network.FileOutput1FileName"));
    // Reading the saved layer back gives both keys in clear.
    load();
    ASSERT_EQ(agent->getDestinations().size(), 2u);
    EXPECT_EQ(agent->getDestinations()[0].target.authKey, "FirstSecret1");
    EXPECT_EQ(agent->getDestinations()[1].target.authKey, "NewSecret22");
}

TEST_F(AgentSettingsTest, ManagerServersAreReadAndWritten)
{
    // Only QOM2IP is set; with no QOM1IP no server is read.
    layers.lr.set(localTree({{"Config.Installed", "1"}, {"QOM.QOM2IP", "second"}}));
    load();
    EXPECT_TRUE(agent->getQOMServers().empty());

    ManagerTarget server;
    server.host = "manager.example.com";
    server.port = 6263;
    server.managerAuthKey = "ManagerKey77";
    agent->setQOMServers({server});
    const ptree saved = savedLocal();
    // The single server set is written as number 1.
    EXPECT_EQ(saved.get<std::string>("QOM.QOM1IP"), "manager.example.com");
    load();
    const auto servers = agent->getQOMServers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].port, 6263);
    // A server set without a protocol reads back as TLS.
    EXPECT_EQ(servers[0].protocol, Protocol::TLS);
    EXPECT_EQ(servers[0].managerAuthKey, "ManagerKey77");
}

TEST_F(AgentSettingsTest, HeartbeatDestinations)
{
    layers.lr.set(localTree({{"Config.Installed", "1"}, {"Network.Destination1Host", "a"}, {"Config.HeartBeat", "0"}}));
    load();
    // With HeartBeat 0, the false argument yields no destinations, and true still yields the one
    // network destination.
    EXPECT_TRUE(agent->getHeartbeatDestinations(false).empty());
    EXPECT_EQ(agent->getHeartbeatDestinations(true).size(), 1u);

    // HeartBeatFileExport adds a file destination in HeartBeatOutputPath, after the network one.
    layers.lr.set(localTree({{"Config.Installed", "1"},
                             {"Network.Destination1Host", "a"},
                             {"Config.HeartBeat", "1"},
                             {"Config.HeartBeatFileExport", "1"},
                             {"Config.HeartBeatOutputPath", "C:\\Logs"},
                             {"Config.Delimiter", "|"}}));
    load();
    const auto list = agent->getHeartbeatDestinations(false);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].kind, DestinationConfig::fileKind);
    // The file name is the output path joined with "MSSQL-heartbeat.log", and its delimiter is
    // Config.Delimiter.
    EXPECT_EQ(list[1].file.pathText(), "C:\\Logs\\MSSQL-heartbeat.log");
    EXPECT_EQ(list[1].outputFormat.delimiterText(), "|");
}

TEST_F(AgentSettingsTest, EachConstructionMakesItsOwnPrivateKey)
{
    // A second fixture builds another agent, so the two agents' generated values can be compared.
    AgentFixture second;
    // The candidate key is 64 characters, and the settings key and default auth key text differ
    // between agents.
    EXPECT_EQ(agent->getAgentKeyCandidate().size(), 64u);
    EXPECT_NE(agent->getAgentKeyCandidate(), second.agent->getAgentKeyCandidate());
    EXPECT_NE(agent->getSettingsKey(), second.agent->getSettingsKey());
    EXPECT_NE(agent->getDefaultAuthKeyText(), second.agent->getDefaultAuthKeyText());

    // Without random bytes there is no private key, and no configuration to encrypt secrets with.
    FailingRandom failing;
    EXPECT_THROW(WindowsAgent{&system}, std::runtime_error);
}

// ---- Layer rules ----

TEST_F(AgentSettingsTest, FamilyPolicyDestinationsShutOutLocalOnes)
{
    // One destination from SGP policy hides every local destination: LR's Destination2Host is not
    // visible at all.
    layers.sgp.set(treeOf({{"Network.Destination1Host", "policy"}}));
    layers.lr.set(localTree({{"Network.Destination1Host", "local1"},
                             {"Network.Destination2Host", "local2"}}));
    load();
    EXPECT_EQ(agent->getString("Network", "Destination1Host"), "policy");
    EXPECT_EQ(agent->getKeySource("Network", "Destination1Host"), "SGP");
    EXPECT_FALSE(agent->hasKey("Network", "Destination2Host"));
    EXPECT_TRUE(agent->localDestinationsIgnored());
    EXPECT_FALSE(agent->localFileDestinationsIgnored());
    EXPECT_EQ(agent->getDestinations().size(), 1u);

    // clear() resets both the ignored flag and the loaded destinations.
    agent->clear();
    EXPECT_FALSE(agent->localDestinationsIgnored());
    EXPECT_TRUE(agent->getDestinations().empty());
}

TEST_F(AgentSettingsTest, ManagerDestinationsStandBesideLocalOnes)
{
    // The schema walks a layer's destinations from 1, so the rule is shown with every key accepted unchecked.
    agent->schema = std::make_shared<SettingsSchemaValidator>(*agent);
    // Builds a tree holding the five values of destination n under their Cfg::destinationValueName
    // names.
    const auto destination = [](unsigned n, const std::string& host) {
        ptree tree;
        for (const auto& [field, value] : {std::pair<std::string, std::string>{"Host", host}, {"Port", "514"},
                                           {"SocketType", "1"}, {"Format", "0"}, {"Delimiter", ","}})
            tree.put("Network." + Cfg::destinationValueName(n, field), value);
        return tree;
    };
    // Remote supplies destination 1 and LR destination 2; both are listed, and the local-ignored
    // flag is still set.
    layers.remote.set(destination(1, "remote"));
    layers.lr.set(destination(2, "local2"));
    load();
    EXPECT_EQ(agent->getString("Network", "Destination2Host"), "local2");
    ASSERT_EQ(agent->getDestinations().size(), 2u);
    EXPECT_TRUE(agent->localDestinationsIgnored());
}

TEST_F(AgentSettingsTest, HostKeysAndStateComeOnlyFromTheLocalLayer)
{
    // AGP values for HostGUID, CacheSize and State are ignored: the two checked keys report the
    // default source "D".
    layers.agp.set(treeOf({{"Config.HostGUID", adapterB}, {"Network.CacheSize", "10"}, {"State.AgentID", "x"}}));
    layers.lr.set(localTree({}));
    load();
    EXPECT_EQ(agent->getKeySource("Config", "HostGUID"), "D");
    EXPECT_EQ(agent->getKeySource("Network", "CacheSize"), "D");
    // The default cache size is used, not the policy's 10.
    EXPECT_EQ(agent->getInt("Network", "CacheSize"), 500000u);

    // The same key from LR is taken and reported as source "LR".
    layers.lr.set(localTree({{"Config.HostGUID", adapterA}}));
    load();
    EXPECT_EQ(agent->getString("Config", "HostGUID"), adapterA);
    EXPECT_EQ(agent->getKeySource("Config", "HostGUID"), "LR");
}

TEST_F(AgentSettingsTest, ReleaseSigningKeyDefaultsToTheBuiltInKey)
{
    // strnlen is bounded by the array's size, so the copy stops at the first NUL or at the array's
    // end.
    const std::string builtIn(BuiltInReleaseKey, ::strnlen(BuiltInReleaseKey, sizeof BuiltInReleaseKey));
    TempDir dir;
    const std::string keyFile = dir.file("key.pem");
    // The openssl command line generates a fresh 2048-bit RSA private key; the next call extracts
    // its public key in PEM form.
    ASSERT_EQ(
        runProcess({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", keyFile})
            .exitCode,
        0);
    const std::string ownKey = runProcess({"openssl", "pkey", "-in", keyFile, "-pubout"}).out;
    ASSERT_FALSE(ownKey.empty());

    layers.lr.set(localTree({}));
    load();
    // With no configured key, the built-in key is returned.
    EXPECT_EQ(agent->getReleaseSigningKey(), builtIn);

    layers.lr.set(localTree({{"Config.ReleaseSigningKey", ownKey}}));
    load();
    EXPECT_EQ(agent->getReleaseSigningKey(), ownKey);

    // A PEM header with no valid key after it falls back to the built-in key.
    layers.lr.set(localTree({{"Config.ReleaseSigningKey", "-----BEGIN PUBLIC KEY-----\nnot a key\n"}}));
    load();
    EXPECT_EQ(agent->getReleaseSigningKey(), builtIn);
}

TEST_F(AgentSettingsTest, PolicyObjectivesKeepTheLocalOnesOutOfASave)
{
    // AGP and LR both hold Objective1; the plain validator is put in place below so the key is
    // accepted.
    layers.agp.set(treeOf({{"Objective.Objective1", "policy objective"}}));
    layers.lr.set(localTree({{"Objective.Objective1", "local objective"}}));
    // Objectives are the SQL Server schema's keys; here every key is accepted unchecked.
    agent->schema = std::make_shared<SettingsSchemaValidator>(*agent);
    load();
    // Reads give the policy objective, while a save keeps the local objective in LR.
    EXPECT_TRUE(agent->localObjectivesIgnored());
    EXPECT_EQ(agent->getString("Objective", "Objective1"), "policy objective");
    EXPECT_EQ(savedLocal().get<std::string>("Objective.Objective1"), "local objective");
}

TEST_F(AgentSettingsTest, PolicyDestinationsLeaveTheLocalOnesInTheRegistry)
{
    layers.sgp.set(treeOf({{"Network.Destination1Host", "policy"}}));
    layers.lr.set(localTree({{"Config.Installed", "1"},
                             {"Network.Destination1Host", "local"},
                             {"Network.FileOutput1FileName", "C:\\Logs\\old.log"}}));
    load();
    // Index 0 is the policy destination and index 1 the local file output; only the file output's
    // path is changed.
    auto list = agent->getDestinations();
    ASSERT_EQ(list.size(), 2u);
    list[1].file.path = "C:\\Logs\\new.log";
    agent->setDestinations(list);
    const ptree saved = savedLocal();
    // The policy's destination is not copied into the local key, and the local one is kept as it was.
    EXPECT_EQ(saved.get<std::string>("Network.Destination1Host"), "local");
    EXPECT_EQ(saved.get<std::string>("Network.FileOutput1FileName"), "C:\\Logs\\new.log");
    EXPECT_EQ(agent->getString("Network", "Destination1Host"), "policy");
}

// ---- Host address ----

TEST_F(AgentSettingsTest, HostAddressFollowsTheConfiguration)
{
    probe->table = {FakeHostProbe::adapter(adapterA, {"10.0.0.5"}, true),
                    FakeHostProbe::adapter(adapterB, {"192.168.1.7"}, false)};
    // A new agent is built after the adapter table is set.
    rebuild();

    // With UseHostIP 0, the client name is returned; when it is empty, the probe's fully qualified
    // name is used instead.
    layers.lr.set(localTree({{"Config.UseHostIP", "0"}, {"Config.Clientname", "db01"}}));
    load();
    EXPECT_EQ(agent->getHostIP(), "db01");
    layers.lr.set(localTree({{"Config.UseHostIP", "0"}, {"Config.Clientname", ""}}));
    load();
    EXPECT_EQ(agent->getHostIP(), "db01.example.com");

    // Pinned to an adapter that is gone: a static adapter is chosen and written back.
    LogCapture log;
    // The pinned GUID matches no adapter, so the static adapter B is chosen and its GUID is
    // stored.
    layers.lr.set(localTree({{"Config.UseHostIP", "1"},
                             {"Config.HostIP", "172.16.0.1"},
                             {"Config.HostGUID", "{33333333-3333-3333-3333-333333333333}"}}));
    load();
    EXPECT_EQ(agent->getHostIP(), "192.168.1.7");
    EXPECT_EQ(agent->getString("Config", "HostGUID"), adapterB);
    EXPECT_TRUE(log.contains("Using static IP: 192.168.1.7", "---", "info"));

    // The pinned adapter got another address.
    probe->table[1].ipv4 = {"192.168.1.9"};
    layers.lr.set(savedLocal());
    load();
    EXPECT_EQ(agent->getHostIP(), "192.168.1.9");

    // An adapter with two addresses, neither the pinned one: chosen anew.
    probe->table[1].ipv4 = {"192.168.1.10", "192.168.1.11"};
    load();
    EXPECT_EQ(agent->getHostIP(), "192.168.1.10");

    // Only adapters with DHCP: the first address; no adapter at all: the host name.
    probe->table = {FakeHostProbe::adapter(adapterA, {"10.0.0.5"}, true)};
    layers.lr.set(localTree({{"Config.UseHostIP", "1"}, {"Config.HostIP", ""}, {"Config.HostGUID", adapterB}}));
    load();
    EXPECT_EQ(agent->getHostIP(), "10.0.0.5");
    EXPECT_TRUE(log.contains("Using first IP: 10.0.0.5"));
    // With no adapters at all, the probe's fully qualified name is used and the fallback is
    // logged.
    probe->table.clear();
    layers.lr.set(localTree({{"Config.UseHostIP", "1"}, {"Config.HostIP", ""}, {"Config.HostGUID", adapterB}}));
    load();
    EXPECT_EQ(agent->getHostIP(), "db01.example.com");
    EXPECT_TRUE(log.contains("No IP found. Hostname will be used instead of Host IP"));

    // A copy resolves its own address only when it loads.
    EXPECT_EQ(agent->copy()->getHostIPNoLock(), "");
}

TEST_F(AgentSettingsTest, HostAddressCheckWaitsForTheFirstAddress)
{
    LogCapture log;
    layers.lr.set(localTree({{"Config.UseHostIP", "1"}, {"Config.HostIP", "10.0.0.5"}, {"Config.HostGUID", adapterA}}));
    // The first three adapter reads find nothing; the fourth read, retry 3, finds the pinned
    // address.
    probe->emptyReads = 3;
    load();
    EXPECT_EQ(agent->getHostIP(), "10.0.0.5");
    for (const char* retry : {"No Host IP found. Retry 0 in", "No Host IP found. Retry 1 in", "No Host IP found. Retry 2 in"})
        EXPECT_TRUE(log.contains(retry)) << retry;
    EXPECT_TRUE(log.contains("Host IP found in retry: 3"));

    // No address ever: the configured one stays.
    probe->emptyReads = 1000;
    load();
    EXPECT_EQ(agent->getHostIP(), "10.0.0.5");
    EXPECT_TRUE(log.contains("No Host IP found. Using the existing IP address in the settings. Next retry in 10 mins"));
}

// ---- Agent description and accessors ----

TEST_F(AgentSettingsTest, AgentDescription)
{
    // One DHCP adapter with two addresses; both appear in the ips list below.
    probe->table = {FakeHostProbe::adapter(adapterA, {"10.0.0.5", "10.0.0.6"}, true)};
    layers.lr.set(localTree({{"State.AgentID", "{44444444-4444-4444-4444-444444444444}"}, {"Remote.WebPort", "8443"}}));
    load();
    ptree details;
    agent->getAgentDetails(details);
    EXPECT_EQ(details.get<std::string>("name"), "MSSQL Agent");
    EXPECT_EQ(details.get<std::string>("vendor"), "QS");
    EXPECT_EQ(details.get<std::string>("os"), "AGENT_OS_WINDOWS");
    EXPECT_EQ(details.get<std::string>("hostname"), "db01.example.com");
    // The adapter address bytes as dash-separated hex: 00-1A-2B-3C-4D, then 0x26, which is 38, the
    // length of adapter A's GUID text.
    EXPECT_EQ(details.get<std::string>("agentToken"), "00-1A-2B-3C-4D-26");
    EXPECT_EQ(details.get<std::string>("agentID"), "{44444444-4444-4444-4444-444444444444}");
    EXPECT_EQ(details.get<std::string>("masterConfigVersion"), "0.0.0");
    EXPECT_EQ(details.get<std::string>("WebPort"), "8443");
    // The build date has ten characters.
    EXPECT_EQ(details.get<std::string>("buildDate").size(), 10u);
    std::vector<std::string> ips;
    for (const auto& child : details.get_child("ips")) ips.push_back(child.second.data());
    EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
    EXPECT_TRUE(details.get_child("features").empty());
    // The first supported range runs from 5.8.0 to 999.999.999.
    const ptree& range = details.get_child("supportedVersions").front().second;
    EXPECT_EQ(range.front().second.data(), "5.8.0");
    EXPECT_EQ(range.back().second.data(), "999.999.999");

    // The token stays what it was made from, whatever the adapters do later.
    probe->table.clear();
    EXPECT_EQ(agent->getAgentToken(), "00-1A-2B-3C-4D-26");
}

TEST_F(AgentSettingsTest, AllowedClientListAndStateAccessors)
{
    layers.lr.set(localTree({{"Remote.RestrictIP", "10.0.0.1,10.0.0.2"}, {"State.QOMCToken", "token-1"}}));
    load();
    // Remote.RestrictIP is split at commas into the list of allowed clients.
    EXPECT_EQ(agent->getRestrictIPList(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(agent->getQOMCToken(), "token-1");
    // A new token is kept in State and written to LR on save.
    agent->setQOMCToken("token-2");
    EXPECT_EQ(savedLocal().get<std::string>("State.QOMCToken"), "token-2");
}

TEST_F(AgentSettingsTest, DefaultUpgradeFolderIsInsideTheHostsOwnFolder)
{
    // Downloads there are started as the installer: never the shared temporary folder.
    layers.lr.set(localTree({}));
    load();
    // With no configured path, the default is the Upgrade folder inside the host's own folder.
    EXPECT_EQ(agent->getKeySource("Config", "UpgradePath"), "D");
    EXPECT_EQ(agent->getUpgradePath(), root.hostDir() + "/Upgrade");
}

TEST_F(AgentSettingsTest, ConfigurationsDifferingOnlyInTheirPrivateKeyCompareEqual)
{
    layers.lr.set(localTree({{"Config.Installed", "1"}, {"QOM.QOM1IP", "m"}, {"QOM.QOM1AuthKey", "SameManagerKey"}}));
    load();
    // The copy loads the same layers and is then given a different AgentKey.
    auto other = agent->copy();
    ASSERT_TRUE(other->load(0));
    other->setString("Config", "AgentKey", std::string(64, 'F'));
    // The two configurations differ only in AgentKey; compare is false until initKeyExclusions
    // leaves that key out, and false again after clearKeyExclusions.
    EXPECT_FALSE(agent->compare(*other));
    agent->initKeyExclusions();
    EXPECT_TRUE(agent->compare(*other));
    agent->clearKeyExclusions();
    EXPECT_FALSE(agent->compare(*other));
}

}  // namespace
