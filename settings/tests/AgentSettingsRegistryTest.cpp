// The agent settings over the service's six registry layers in the host's registry store.

#include "common/platform/WinRegistry.h"
#include "settings/PTreeSource.h"
#include "settings/RegistrySource.h"
#include "settings/tests/AgentSettingsTestSupport.h"

#include <gtest/gtest.h>

using namespace Vexil;
using namespace Vexil::test;

namespace {

// Runs the agent settings against the host's registry under a SystemRoot, with a fake host probe
// that reports one adapter at 10.0.0.5. build() creates a fresh WindowsAgent and attaches one
// RegistrySource for each service layer key, with that key's level, name and schema version. It
// replaces the sources of any earlier build, so a second build acts as a service restart over the
// same registry. put() and get() write and read single string values under HKEY_LOCAL_MACHINE, so
// tests can seed layers and inspect exactly what a save stored.
class AgentSettingsRegistryTest : public testing::Test {
protected:
    SystemRoot root;
    std::shared_ptr<FakeHostProbe> probe = std::make_shared<FakeHostProbe>();
    WinSystem system{probe};
    std::vector<std::unique_ptr<RegistrySource>> sources;

    AgentSettingsRegistryTest() { probe->table = {FakeHostProbe::adapter(adapterA, {"10.0.0.5"}, true)}; }

    std::unique_ptr<WindowsAgent> build()
    {
        auto agent = std::make_unique<WindowsAgent>(&system);
        sources.clear();
        for (const auto& layer : Cfg::serviceLayerKeys(Cfg::serviceName())) {
            // The fixture owns the sources because addSource receives only a raw pointer to each
            // one.
            sources.push_back(std::make_unique<RegistrySource>(layer.path, layer.writable));
            agent->addSource(static_cast<std::uint8_t>(layer.level), sources.back().get(), layer.name,
                             layer.schemaVersion);
        }
        return agent;
    }
    static void put(const std::string& keyPath, const std::string& name, const std::string& text)
    {
        const WinRegistry registry(HKEY_LOCAL_MACHINE, keyPath);
        const RegistryKey key = registry.openKey(true);
        // ASSERT inside a void helper returns only from the helper, so a key that cannot be opened
        // stops this write but not the calling test.
        ASSERT_TRUE(key);
        ASSERT_TRUE(WinRegistry::writeString(key, name, text));
    }
    static std::string get(const std::string& keyPath, const std::string& name)
    {
        const WinRegistry registry(HKEY_LOCAL_MACHINE, keyPath);
        const RegistryKey key = registry.openKey(false);
        std::u16string text;
        // A missing key or value maps to "<absent>" rather than an empty string, so a stored empty
        // value and a value that was never stored read differently.
        if (!key || !WinRegistry::readValueAsText(key, toWide(name), text)) return "<absent>";
        return toNarrow(text);
    }
};

TEST_F(AgentSettingsRegistryTest, PolicyAndLocalKeysLoadAndTheLocalKeyIsSaved)
{
    const std::string local = Cfg::RegistryKey::ProductRoot + "\\" + Cfg::serviceName();
    // Policy values sit under a versioned subkey of the policy root, not under the service name.
    const std::string policy = Cfg::RegistryKey::PolicyRoot + "\\" + Cfg::ProgramName + "\\5.0.0.0";
    put(local + "\\Certificate", "DestinationCertPreference", "STRICT");
    put(local + "\\Network", "Destination1Host", "local.example.com");
    put(local + "\\Network", "Destination1TLSAuthKey", "LocalDestinationKey1");
    put(local + "\\Config", "Clientname", "db01");
    put(policy + "\\Remote", "LockTime", "30");
    put(policy + "\\Config", "Clientname", "from-policy");

    auto agent = build();
    ASSERT_TRUE(agent->load(0));
    // The policy LockTime wins over the default and is reported as coming from the AGP layer.
    EXPECT_EQ(agent->getKeySource("Remote", "LockTime"), "AGP");
    EXPECT_EQ(agent->getInt("Remote", "LockTime"), 30u);
    // The host IP resolves to the local Clientname, db01, not to the policy's "from-policy".
    EXPECT_EQ(agent->getHostIP(), "db01");
    ASSERT_EQ(agent->getDestinations().size(), 1u);
    EXPECT_EQ(agent->getDestinations()[0].target.authKey, "LocalDestinationKey1");
    ASSERT_TRUE(agent->save());

    // The local key now holds the key encrypted, the private key, and no policy value.
    const std::string stored = get(local + "\\Network", "Destination1TLSAuthKey");
    EXPECT_TRUE(AES256CipherAuth::isValidSerializedString(stored)) << stored;
    EXPECT_EQ(get(local + "\\Config", "Installed"), "1");
    EXPECT_EQ(get(local + "\\Config", "AgentKey").size(), 64u);
    EXPECT_EQ(get(local + "\\Config", "Clientname"), "db01");
    // The local layer holds 15, not the policy's 30, so a save does not copy policy values down
    // into the writable key.
    EXPECT_EQ(get(local + "\\Remote", "LockTime"), "15");

    // A restart reads the same configuration back.
    auto restarted = build();
    ASSERT_TRUE(restarted->load(0));
    EXPECT_EQ(restarted->getDestinations().at(0).target.authKey, "LocalDestinationKey1");
    // The reload leaves the stored ciphertext unchanged, so loading does not rewrite a secret that
    // is already encrypted.
    EXPECT_EQ(get(local + "\\Network", "Destination1TLSAuthKey"), stored);
}

TEST_F(AgentSettingsRegistryTest, AManagedImportDoesNotStoreARefusedDestinationHost)
{
    // As the service applies a configuration from the manager: imported into the "Remote" layer, not strict,
    // errors recorded for the manager.
    const std::string remote = Cfg::RegistryKey::ProductRoot + "\\" + Cfg::ProgramName + "-" + Cfg::Layer::Remote;
    struct Case {
        std::string stored;  // the layer's host before the import; empty when it has none
        std::string kept;
    };
    // In the first case a valid stored host must survive the refused one. In the second there is
    // no stored host, and the refused host must not be stored either.
    for (const Case& c : {Case{"10.0.0.7", "10.0.0.7"}, Case{"", ""}}) {
        // The remote key is deleted on each round, so the first case's host cannot carry over into
        // the second.
        WinRegistry(HKEY_LOCAL_MACHINE, remote).deleteKey("");
        put(remote + "\\Config", "Checksum", "0");
        if (!c.stored.empty()) put(remote + "\\Network", "Destination1Host", c.stored);

        WindowsAgent managed(&system);
        RegistrySource layer(remote, true);
        // Only the remote layer is attached, writable, at level 1 with schema version 5000.
        managed.addSource(1, &layer, Cfg::Layer::Remote, 5000);
        PTreeSource incoming(treeOf({{"Certificate.DestinationCertPreference", "STRICT"},
                                     {"Network.Destination1Host", "not a host!"},
                                     {"Network.Destination2Host", "10.0.0.8"}}),
                             Cfg::Layer::Remote);
        // The import succeeds even though one value is refused. The refusal appears as exactly one
        // setting error instead of a failed import.
        ASSERT_TRUE(managed.importFrom(incoming, false, true));
        const auto errors = managed.getSettingErrors();
        ASSERT_EQ(errors.size(), 1u) << "the manager must learn that the host was not applied";
        EXPECT_EQ(errors[0].code, 2);
        ASSERT_TRUE(managed.save());
        // In the empty case the expected value is an empty string and not "<absent>", so the layer
        // ends up holding an empty Destination1Host. In both cases the valid second destination is
        // stored.
        EXPECT_EQ(get(remote + "\\Network", "Destination1Host"), c.kept) << c.stored;
        EXPECT_EQ(get(remote + "\\Network", "Destination2Host"), "10.0.0.8") << c.stored;

        // The service reads what was stored: the refused host never becomes a destination.
        auto agent = build();
        ASSERT_TRUE(agent->load(0));
        std::vector<std::string> hosts;
        for (const auto& destination : agent->getDestinations()) hosts.push_back(destination.target.host);
        std::vector<std::string> expected = {"10.0.0.8"};
        // When a stored host was kept, it comes first, ahead of 10.0.0.8.
        if (!c.kept.empty()) expected.insert(expected.begin(), c.kept);
        EXPECT_EQ(hosts, expected) << c.stored;
    }
}

}  // namespace
