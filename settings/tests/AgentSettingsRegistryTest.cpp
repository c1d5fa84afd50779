// The agent settings over the service's six registry layers in the host's registry store.

#include "common/platform/WinRegistry.h"
#include "settings/RegistrySource.h"
#include "settings/tests/AgentSettingsTestSupport.h"

#include <gtest/gtest.h>

using namespace Vexil;
using namespace Vexil::test;

namespace {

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
        ASSERT_TRUE(key);
        ASSERT_TRUE(WinRegistry::writeString(key, name, text));
    }
    static std::string get(const std::string& keyPath, const std::string& name)
    {
        const WinRegistry registry(HKEY_LOCAL_MACHINE, keyPath);
        const RegistryKey key = registry.openKey(false);
        std::u16string text;
        if (!key || !WinRegistry::readValueAsText(key, toWide(name), text)) return "<absent>";
        return toNarrow(text);
    }
};

TEST_F(AgentSettingsRegistryTest, PolicyAndLocalKeysLoadAndTheLocalKeyIsSaved)
{
    const std::string local = Cfg::RegistryKey::ProductRoot + "\\" + Cfg::serviceName();
    const std::string policy = Cfg::RegistryKey::PolicyRoot + "\\" + Cfg::ProgramName + "\\5.0.0.0";
    put(local + "\\Certificate", "DestinationCertPreference", "STRICT");
    put(local + "\\Network", "Destination1Host", "local.example.com");
    put(local + "\\Network", "Destination1TLSAuthKey", "LocalDestinationKey1");
    put(local + "\\Config", "Clientname", "db01");
    put(policy + "\\Remote", "LockTime", "30");
    put(policy + "\\Config", "Clientname", "from-policy");

    auto agent = build();
    ASSERT_TRUE(agent->load(0));
    EXPECT_EQ(agent->getKeySource("Remote", "LockTime"), "AGP");
    EXPECT_EQ(agent->getInt("Remote", "LockTime"), 30u);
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
    EXPECT_EQ(get(local + "\\Remote", "LockTime"), "15");

    // A restart reads the same configuration back.
    auto restarted = build();
    ASSERT_TRUE(restarted->load(0));
    EXPECT_EQ(restarted->getDestinations().at(0).target.authKey, "LocalDestinationKey1");
    EXPECT_EQ(get(local + "\\Network", "Destination1TLSAuthKey"), stored);
}

}  // namespace
