// The agent schema on loaded layers, schema detection and the upgrade of layers of the older layout.

#include "common/Encryption.h"
#include "settings/SettingsKeyMaterial.h"
#include "settings/SettingsSource.h"
#include "settings/tests/AgentSettingsTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Vexil;
using namespace Vexil::test;
using boost::property_tree::ptree;
using testing::HasSubstr;
using testing::Not;

namespace {

// Tests the agent schema on single layers, apart from a store. prepare() wraps a tree in a
// LoadedLayer over the fixture's local layer, with that layer's writability set. Then, under the
// agent's lock, it picks a schema version, detecting it when 0 is passed, validates the layer and
// upgrades it, each step optional and in that order. Prepared exposes the resulting tree: at()
// returns "<absent>" for a missing key, and supplies() tells whether the layer counts a key as its
// own, which separates a value written into the layer from a plain default. The later tests load
// whole agents over the fixture's layers.
class AgentSettingsSchemaTest : public testing::Test, public AgentFixture {
protected:
    // A layer validated (and upgraded) by the agent as the store does it, detached from any store.
    struct Prepared {
        std::unique_ptr<LoadedLayer> layer;
        std::uint32_t version = 0;
        const ptree& tree() const { return layer->getTree(); }
        std::string at(const std::string& path) const { return tree().get<std::string>(path, "<absent>"); }
        bool supplies(const std::string& path) const { return layer->getSuppliedKeys().count(path) > 0; }
    };
    Prepared prepare(const ptree& tree, std::uint32_t version, bool writable = true, bool upgrade = true,
                     bool validate = true)
    {
        layers.lr.setWritable(writable);
        Prepared p;
        agent->locked([&](const SettingsLock& lock) {
            p.layer = std::make_unique<LoadedLayer>(agent->defaultsFor(lock), layers.lr, tree, false, true);
            // A version of 0 asks the agent to detect the layout from marker keys, and detection
            // can itself return 0, as it does for an empty layer.
            p.version = version == 0 ? agent->detectSchemaVersion(lock, *p.layer) : version;
            // Validation uses the given or detected version, before any upgrade, so an older layer
            // is checked by its own version's rules.
            if (validate) agent->schema->validate(p.version, *p.layer);
            if (upgrade) agent->upgradeLayer(lock, p.version, *p.layer);
            return 0;
        });
        return p;
    }
};

TEST_F(AgentSettingsSchemaTest, InvalidValuesRevertToTheirDefaults)
{
    LogCapture log;
    const auto p = prepare(treeOf({{"Config.FileSize", "4096"},
                                   {"Config.AgentLog", "4"},
                                   {"Remote.RestrictIP", "10.0.0.1, 10.0.0.2"},
                                   {"Certificate.WebCertID", "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC"},
                                   {"Certificate.DestinationCertPreference", "NONE"}}),
                           5000);
    // FileSize 4096 is refused and reverts to 256, and the layer still supplies the key with that
    // default. AgentLog 4 reverts to 3 in the same way.
    EXPECT_EQ(p.at("Config.FileSize"), "256");
    EXPECT_TRUE(p.supplies("Config.FileSize"));
    EXPECT_EQ(p.at("Config.AgentLog"), "3");
    EXPECT_TRUE(log.contains("Invalid token:", "Settings", "trace"));
    EXPECT_TRUE(log.contains("Config.FileSize", "Settings", "trace"));
    EXPECT_TRUE(log.contains(", reverting to default", "Settings", "trace"));
    // The address list is normalised by dropping the space after the comma rather than being
    // refused.
    EXPECT_EQ(p.at("Remote.RestrictIP"), "10.0.0.1,10.0.0.2");
    // The certificate ID is cleared, and the preference NONE is replaced by STRICT.
    EXPECT_EQ(p.at("Certificate.WebCertID"), "");
    EXPECT_EQ(p.at("Certificate.DestinationCertPreference"), "STRICT");
    // Setting errors carry the section numbers: "Config" 1, "Certificate" 11.
    std::vector<std::int32_t> codes;
    for (const auto& error : p.layer->getSettingErrors()) codes.push_back(error.code);
    // Four errors in all, two for Config values and two for Certificate values; RestrictIP is
    // normalised without an error.
    EXPECT_THAT(codes, testing::UnorderedElementsAre(1, 1, 11, 11));
}

TEST_F(AgentSettingsSchemaTest, HostAddressIsAnIPv4AddressOnly)
{
    EXPECT_EQ(prepare(treeOf({{"Config.HostIP", "10.1.2.3"}}), 5000).at("Config.HostIP"), "10.1.2.3");
    // A qualified name, a bare name and an address with an octet of 300 are each refused with a
    // single Config error.
    for (const std::string name : {"db01.example.com", "db01", "10.1.2.300"}) {
        const auto p = prepare(treeOf({{"Config.HostIP", name}}), 5000);
        EXPECT_EQ(p.at("Config.HostIP"), "10.0.0.5") << name;  // the host's first address, the default
        ASSERT_EQ(p.layer->getSettingErrors().size(), 1u) << name;
        EXPECT_EQ(p.layer->getSettingErrors()[0].code, 1) << name;
    }
}

TEST_F(AgentSettingsSchemaTest, ExplicitDefaultsAreSuppliedOnlyByTheWritableLayer)
{
    // In an empty writable layer the TLS13Minimum default is written and marked supplied. A
    // read-only layer reads back the default 0 but does not supply it.
    EXPECT_TRUE(prepare(treeOf({}), 5000, true).supplies("Config.TLS13Minimum"));
    const auto policy = prepare(treeOf({}), 5000, false);
    EXPECT_EQ(policy.at("Config.TLS13Minimum"), "0");
    EXPECT_FALSE(policy.supplies("Config.TLS13Minimum"));
    layers.lr.setWritable(true);
}

TEST_F(AgentSettingsSchemaTest, DestinationHosts)
{
    const auto p = prepare(treeOf({{"Network.Destination1Host", "10.0.0.5, 10.0.0.6"},
                                   {"Network.Destination2Host", ""},
                                   {"Network.Destination3Host", ",,"},
                                   {"Network.Destination4Host", "host 1"},
                                   {"Network.Destination4Port", "70000"},
                                   {"Network.Destination6Host", "unreached"}}),
                           5000);
    // Only the first entry of a comma list is kept. The missing TLS auth key and port are filled
    // in, the port with 6161.
    EXPECT_EQ(p.at("Network.Destination1Host"), "10.0.0.5");
    EXPECT_TRUE(p.supplies("Network.Destination1TLSAuthKey"));
    EXPECT_EQ(p.at("Network.Destination1Port"), "6161");
    // An empty host is not supplied at all, while a host of only commas becomes 127.0.0.1.
    EXPECT_FALSE(p.supplies("Network.Destination2Host"));
    EXPECT_EQ(p.at("Network.Destination3Host"), "127.0.0.1");
    // A host with a space is kept as given, while the out-of-range port 70000 reverts to 6161.
    EXPECT_EQ(p.at("Network.Destination4Host"), "host 1");
    EXPECT_EQ(p.at("Network.Destination4Port"), "6161");
    // Destination6Host is not supplied even though it is set, and the layer holds no Destination5.
    EXPECT_FALSE(p.supplies("Network.Destination6Host"));
}

TEST_F(AgentSettingsSchemaTest, SecretsNeverReachAValidationMessage)
{
    LogCapture log;
    // The manager key is encrypted with a working key derived from the agent's key candidate and
    // the settings key material, so the value that fails is the one behind the ciphertext.
    const std::string working = deriveHexKey(agent->getAgentKeyCandidate(), 32, settingsKeyMaterial());
    layers.lr.set(localTree({{"Remote.AccessKey", "1"},
                             {"Remote.AccessKeyAuth", "NotAHashButASecret9"},
                             {"Network.Destination1Host", "h"},
                             {"Network.Destination1TLSAuthKey", "short7"},
                             {"QOM.QOM1IP", "m"},
                             {"QOM.QOM1AuthKey", AES256CipherAuth("bad key with spaces", working, false).serialize()},
                             {"Config.AgentKey", "SECRETPRIVATEKEY-not-hex"}}));
    ASSERT_TRUE(agent->load(0));
    // Each offending key is named in the log, while the loop below checks that none of the secret
    // values appears.
    EXPECT_TRUE(log.contains("Remote.AccessKeyAuth"));
    EXPECT_TRUE(log.contains("QOM.QOM1AuthKey"));
    EXPECT_TRUE(log.contains("Config.AgentKey"));
    for (const char* secret : {"NotAHashButASecret9", "short7", "bad key with spaces", "SECRETPRIVATEKEY"})
        EXPECT_THAT(log.all(), Not(HasSubstr(secret))) << secret;
}

TEST_F(AgentSettingsSchemaTest, AccessKeyAuthIsCheckedOnlyWhenTheAccessKeyIsOn)
{
    // With AccessKey 0 the auth value is not checked and stays exactly as given.
    EXPECT_EQ(prepare(treeOf({{"Remote.AccessKey", "0"}, {"Remote.AccessKeyAuth", "anything"}}), 5000)
                  .at("Remote.AccessKeyAuth"),
              "anything");
    const auto on = prepare(treeOf({{"Remote.AccessKey", "1"}, {"Remote.AccessKeyAuth", ""}}), 5000);
    EXPECT_EQ(on.at("Remote.AccessKeyAuth"), "");
    // With AccessKey 1 an empty auth value stays empty but yields exactly one error, with code 9.
    EXPECT_EQ(on.layer->getSettingErrors().size(), 1u);
    EXPECT_EQ(on.layer->getSettingErrors()[0].code, 9);
}

TEST_F(AgentSettingsSchemaTest, SchemaVersionFromMarkerValues)
{
    struct Case {
        ptree tree;
        std::uint32_t version;
    };
    const std::vector<Case> cases = {
        {treeOf({{"Network.Destination", "a"}, {"Network.Destination1Host", "b"}}), 4000},
        {treeOf({{"Config.FileExport", "1"}}), 4000},
        {treeOf({{"Network.SyslogPriority", "5"}}), 5000},
        {treeOf({{"Network.FileOutput1FileName", "C:\\a.log"}}), 5000},
        // No marker, as an installer writes a local layer: read as the current layout, key by key.
        {treeOf({{"Remote.WebPort", "8443"}}), 5000},
        {treeOf({}), 0},
    };
    // Detection alone: validation still runs, but the upgrade is skipped.
    for (const auto& c : cases) EXPECT_EQ(prepare(c.tree, 0, true, false).version, c.version);

    LogCapture log;
    const auto installed = prepare(treeOf({{"Remote.WebPort", "8443"}, {"Config.FileSize", "512"}}), 0);
    // A layer without a marker logs that its schema is unidentified, yet its keys keep their
    // values and are supplied.
    EXPECT_TRUE(log.contains("Unable to identify Schema", "Settings", "trace"));
    EXPECT_EQ(installed.at("Remote.WebPort"), "8443");
    EXPECT_TRUE(installed.supplies("Remote.WebPort"));
    EXPECT_EQ(installed.at("Config.FileSize"), "512");
    EXPECT_TRUE(installed.supplies("Config.FileSize"));

    const auto empty = prepare(treeOf({}), 0);
    // An empty layer, detected as 0, supplies nothing, not even defaults.
    EXPECT_TRUE(empty.layer->getSuppliedKeys().empty());
}

TEST_F(AgentSettingsSchemaTest, OlderLayerIsUpgraded)
{
    const auto p = prepare(treeOf({{"Network.Destination", "10.0.0.1,10.0.0.2"},
                                   {"Network.Syslog", "1"},
                                   {"Network.SyslogHeaderFormat", "2"},
                                   {"Network.DestPort", "514"},
                                   {"Network.SocketType", "0"},
                                   {"Network.SyslogDest", "13"},
                                   {"Network.RateLimit", "500"},
                                   {"Config.Delimiter", ","},
                                   {"Config.AgentLog", "5"},
                                   {"Remote.WebHttps", "1"},
                                   {"Remote.EnableCookies", "1"}}),
                           0);
    // The old Destination key makes detection choose 4000 before the upgrade runs.
    EXPECT_EQ(p.version, 4000u);
    for (const std::string n : {"1", "2"}) {
        // Each host from the old list gets a full set of per-destination keys. The shared port,
        // socket type and delimiter are copied, the format is 5, and an empty TLS auth key is
        // added.
        EXPECT_EQ(p.at("Network.Destination" + n + "Format"), "5");
        EXPECT_EQ(p.at("Network.Destination" + n + "Port"), "514");
        EXPECT_EQ(p.at("Network.Destination" + n + "SocketType"), "0");
        EXPECT_EQ(p.at("Network.Destination" + n + "Delimiter"), ",");
        EXPECT_EQ(p.at("Network.Destination" + n + "TLSAuthKey"), "");
        for (const std::string field : {"Host", "Port", "SocketType", "Format", "Delimiter", "TLSAuthKey"})
            EXPECT_TRUE(p.supplies("Network.Destination" + n + field)) << n << field;
    }
    EXPECT_EQ(p.at("Network.Destination1Host"), "10.0.0.1");
    EXPECT_EQ(p.at("Network.Destination2Host"), "10.0.0.2");
    // The old SyslogDest value 13 becomes facility 1 and priority 5, and the facility is marked
    // supplied.
    EXPECT_EQ(p.at("Network.SyslogFacility"), "1");
    EXPECT_EQ(p.at("Network.SyslogPriority"), "5");
    EXPECT_TRUE(p.supplies("Network.SyslogFacility"));
    EXPECT_EQ(p.at("Network.RateLimit"), "500");
    // AgentLog 5 converts to 8, while RateLimit 500 is carried over unchanged.
    EXPECT_EQ(p.at("Config.AgentLog"), "8");
    // Every older-layout key is removed after conversion, including ones never set here, such as
    // SyslogAlt and WebPortChange.
    for (const std::string gone : {"Network.Destination", "Network.DestPort", "Network.SocketType", "Network.Syslog",
                                   "Network.SyslogAlt", "Network.SyslogDest", "Network.SyslogDynamicCritic",
                                   "Network.SyslogHeaderFormat", "Remote.WebHttps", "Remote.EnableCookies",
                                   "Remote.WebPortChange"})
        EXPECT_EQ(p.at(gone), "<absent>") << gone;
}

TEST_F(AgentSettingsSchemaTest, OlderDestinationListKeepsItsNonEmptyEntries)
{
    // Empty and blank entries are skipped without errors, and the remaining hosts are numbered
    // consecutively from 1, each with the shared port.
    for (const std::string list : {"10.0.0.1,,10.0.0.2", "10.0.0.1,10.0.0.2,", ",10.0.0.1, ,10.0.0.2"}) {
        const auto p = prepare(treeOf({{"Network.Destination", list}, {"Network.DestPort", "514"}}), 0);
        EXPECT_EQ(p.version, 4000u);
        EXPECT_EQ(p.at("Network.Destination1Host"), "10.0.0.1") << list;
        EXPECT_EQ(p.at("Network.Destination2Host"), "10.0.0.2") << list;
        EXPECT_EQ(p.at("Network.Destination2Port"), "514") << list;
        EXPECT_EQ(p.at("Network.Destination3Host"), "<absent>") << list;
        EXPECT_TRUE(p.layer->getSettingErrors().empty()) << list;
    }
    // A list of only commas produces no destination at all.
    EXPECT_EQ(prepare(treeOf({{"Network.Destination", ",,"}}), 0).at("Network.Destination1Host"), "<absent>");
}

TEST_F(AgentSettingsSchemaTest, OlderValuesConvert)
{
    struct Case {
        std::string agentLog;
        std::string expected;
    };
    // FileExport 0 forces the older layout. Observed conversions: 0 stays 0, 1 becomes 3, 2 and 7
    // become 9, and 4 and 5 become 8.
    for (const Case& c : std::vector<Case>{{"0", "0"}, {"1", "3"}, {"2", "9"}, {"4", "8"}, {"5", "8"}, {"7", "9"}}) {
        const auto p = prepare(treeOf({{"Config.FileExport", "0"}, {"Config.AgentLog", c.agentLog}}), 0);
        EXPECT_EQ(p.at("Config.AgentLog"), c.expected) << c.agentLog;
    }
    const auto dynamic = prepare(treeOf({{"Config.FileExport", "0"}, {"Network.SyslogDest", "13"},
                                         {"Network.SyslogDynamicCritic", "1"}}),
                                 0);
    // With SyslogDynamicCritic set, the priority is 8, not the 5 that SyslogDest 13 alone gives.
    EXPECT_EQ(dynamic.at("Network.SyslogFacility"), "1");
    EXPECT_EQ(dynamic.at("Network.SyslogPriority"), "8");
    // RateLimit absent or 0 in the older layout: the current default.
    EXPECT_EQ(prepare(treeOf({{"Config.FileExport", "0"}}), 0).at("Network.RateLimit"), "1000000");

    // A current layer loses only "Remote"/"WebHttps".
    const auto current = prepare(treeOf({{"Network.SyslogPriority", "5"}, {"Config.AgentLog", "8"}, {"Remote.WebHttps", "1"}}), 0);
    EXPECT_EQ(current.at("Config.AgentLog"), "8");
    EXPECT_EQ(current.at("Remote.WebHttps"), "<absent>");
}

TEST_F(AgentSettingsSchemaTest, OlderObjectivesAreRenumbered)
{
    // convertLegacyObjectives is called directly on a 4000 layer with the upgrade skipped, so only
    // the renumbering is under test.
    auto p = prepare(treeOf({{"Objective.Objective0", "A"}, {"Objective.Objective1", "B"}}), 4000, true, false);
    agent->convertLegacyObjectives(*p.layer);
    // Objectives numbered from 0 move up by one to start at 1, the old Objective0 key is removed,
    // and the moved keys are supplied.
    EXPECT_EQ(p.at("Objective.Objective1"), "A");
    EXPECT_EQ(p.at("Objective.Objective2"), "B");
    EXPECT_EQ(p.at("Objective.Objective0"), "<absent>");
    EXPECT_TRUE(p.supplies("Objective.Objective2"));

    auto current = prepare(treeOf({{"Objective.Objective1", "A"}, {"Objective.Objective2", "B"}}), 4000, true, false);
    // A layer already numbered from 1 stays as it is, even at version 4000.
    agent->convertLegacyObjectives(*current.layer);
    EXPECT_EQ(current.at("Objective.Objective1"), "A");
    EXPECT_EQ(current.at("Objective.Objective2"), "B");
}

TEST_F(AgentSettingsSchemaTest, AnOlderLocalLayerLoadsIntoTheCurrentConfiguration)
{
    layers.lr.set(treeOf({{"Network.Destination", "10.0.0.1,10.0.0.2"},
                          {"Network.DestPort", "514"},
                          {"Network.SocketType", "1"},
                          {"Network.Syslog", "1"}}));
    // A full load detects, upgrades and validates the older local layer, which yields one
    // destination for each listed host.
    ASSERT_TRUE(agent->load(0));
    const auto list = agent->getDestinations();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].target.host, "10.0.0.2");
    EXPECT_EQ(list[1].target.port, 514);
    // The old SocketType 1 reads as TCP, and the old Syslog flag gives output format 1.
    EXPECT_EQ(list[1].target.protocol, Protocol::TCP);
    EXPECT_EQ(list[1].outputFormat.type, OutputFormatType(1));
    // The saved local layer is in the current layout.
    ASSERT_TRUE(agent->save());
    // held() returns what the local layer stored on save, so the check sees the rewritten layout.
    const ptree saved = layers.lr.held();
    EXPECT_FALSE(saved.get_optional<std::string>("Network.Destination"));
    EXPECT_EQ(saved.get<std::string>("Network.Destination2Host"), "10.0.0.2");
}

}  // namespace
