// The event source identifier: free text, the content of a registry value (Windows class), the record's setters
// and its way back into the tree.

#include "common/platform/WinRegistry.h"
#include "settings/RegistryPath.h"
#include "settings/tests/AgentSettingsTestSupport.h"

#include <gtest/gtest.h>

using namespace Vexil;
using namespace Vexil::test;

namespace {

// Combines the agent fixture's layers and agent with helpers that write real values under
// HKEY_LOCAL_MACHINE for the reader to find.
class EventSourceIdTest : public testing::Test, public AgentFixture {
protected:
    // Loads a local layer that takes the identifier from the registry path.
    EventSourceIdConfig loadRegistryKind(const std::string& path)
    {
        // Type 2 selects the registry kind; EventSourceId holds the full path, value name
        // included.
        layers.lr.set(localTree({{"Config.EventSourceIdType", "2"}, {"Config.EventSourceId", path}}));
        // Each call reloads, so every case starts from the layer just set.
        EXPECT_TRUE(agent->load(0));
        return agent->getEventSourceIdConfig();
    }
    // Raw bytes go straight to setValue with the given type; a failing ASSERT here ends only this
    // helper, not the calling test.
    void writeValue(const std::string& keyPath, const std::string& name, std::uint32_t type, const std::string& data)
    {
        const WinRegistry registry(HKEY_LOCAL_MACHINE, keyPath);
        const RegistryKey key = registry.openKey(true);
        ASSERT_TRUE(key);
        ASSERT_EQ(WinRegistry::setValue(key, name, type, data), 0);
    }
    void writeText(const std::string& keyPath, const std::string& name, const std::string& text)
    {
        // REG_SZ data is UTF-16, and the two appended zero bytes form its terminating NUL.
        writeValue(keyPath, name, REG_SZ, toUtf16Bytes(toWide(text)) + std::string(2, '\0'));
    }
};

TEST_F(EventSourceIdTest, FreeText)
{
    layers.lr.set(localTree({{"Config.EventSourceIdType", "1"}, {"Config.EventSourceIdText", "App1"}}));
    ASSERT_TRUE(agent->load(0));
    std::string text;
    EXPECT_TRUE(agent->getEventSourceIdText(text));
    EXPECT_EQ(text, "App1");
    // Index 1 of the type names is the free-text kind.
    EXPECT_EQ(eventSourceIdTypeNames().at(1), "Free Text");
}

TEST_F(EventSourceIdTest, RegistryValuesBecomeIdentifierTexts)
{
    writeText("SOFTWARE\\Contoso\\Ids", "Name", "Host 7/Prod");
    writeText("SOFTWARE\\Contoso\\Ids", "Long", std::string(200, 'x'));
    writeText("SOFTWARE\\Contoso\\Ids", "Empty", "");
    const std::uint32_t number = 42;
    // Four bytes in host order, stored as a REG_DWORD.
    writeValue("SOFTWARE\\Contoso\\Ids", "Number", REG_DWORD, std::string(reinterpret_cast<const char*>(&number), 4));

    struct Case {
        std::string path;
        std::string text;
        bool adjusted;
        std::string error;
    };
    const std::string notFound = "Destination Configuration: Event Source ID value not set. Windows registry path not found.";
    // A space in the value is replaced and flagged as adjusted, and a trailing newline on the path
    // is tolerated. A number becomes its decimal text unadjusted, 200 characters are cut to 128
    // and flagged, and an empty value or a missing key leaves no text and an error.
    const std::vector<Case> cases = {
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso\\Ids\\Name", "Host_7/Prod", true, ""},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso\\Ids\\Name\n", "Host_7/Prod", true, ""},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso\\Ids\\Number", "42", false, ""},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso\\Ids\\Long", std::string(128, 'x'), true, ""},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso\\Ids\\Empty", "", false,
         "Destination Configuration: Event Source ID value not set. Windows registry value is empty."},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso\\Missing\\Name", "", false, notFound},
    };
    for (const auto& c : cases) {
        const EventSourceIdConfig record = loadRegistryKind(c.path);
        EXPECT_EQ(record.type, 2u) << c.path;
        EXPECT_EQ(record.text, c.text) << c.path;
        EXPECT_EQ(record.adjusted, c.adjusted) << c.path;
        EXPECT_EQ(record.error, c.error) << c.path;
        // The preset shows that the getter overwrites its output, with empty text in the error
        // cases, and still returns true.
        std::string text = "unchanged";
        EXPECT_TRUE(agent->getEventSourceIdText(text)) << c.path;
        EXPECT_EQ(text, c.text) << c.path;
    }
}

TEST_F(EventSourceIdTest, PathsSplitIntoRootKeyAndValue)
{
    // The last backslash separates the value name; an HKEY_ name is taken as the root only when it
    // leads.
    const auto parts = splitRegistryPath("SOFTWARE\\X\\Y");
    EXPECT_EQ(parts.root, "");
    EXPECT_EQ(parts.keyPath, "SOFTWARE\\X");
    EXPECT_EQ(parts.valueName, "Y");
    // A lone root has no value name, a single word with no backslash is only a value name, and a
    // root followed by one name leaves the key path empty.
    EXPECT_EQ(splitRegistryPath("HKEY_USERS").root, "HKEY_USERS");
    EXPECT_EQ(splitRegistryPath("HKEY_USERS").valueName, "");
    EXPECT_EQ(splitRegistryPath("Value").valueName, "Value");
    EXPECT_EQ(splitRegistryPath("HKEY_CURRENT_USER\\Name").keyPath, "");
}

TEST_F(EventSourceIdTest, TheAgentsOwnKeysCannotBeRead)
{
    // The private key would go out with every event.
    writeText("SOFTWARE\\Quarrow Systems\\VexilMSSQL\\Config", "AgentKey", std::string(64, 'A'));
    writeText("SOFTWARE\\Policies\\Quarrow Systems\\Super Group Policy\\5.0.0.0\\QOM", "QOM1AuthKey", "PolicySecret");
    writeText("SOFTWARE\\Contoso\\Ids", "Name", "Host 7/Prod");
    LogCapture log;
    // Variants in case, a doubled backslash, the 32-bit registry view and a policy key must all be
    // recognised as the agent's own keys.
    const std::vector<std::string> paths = {
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Quarrow Systems\\VexilMSSQL\\Config\\AgentKey",
        "HKEY_LOCAL_MACHINE\\software\\quarrow systems\\\\VexilMSSQL\\Config\\AgentKey",
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Quarrow Systems\\VexilMSSQL\\Config\\AgentKey",
        "HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Quarrow Systems\\Super Group Policy\\5.0.0.0\\QOM\\QOM1AuthKey"};
    for (const std::string& path : paths) {
        // The schema refuses such a path from any layer...
        EXPECT_EQ(loadRegistryKind(path).registryPath, "") << path;
        EXPECT_EQ(agent->getString("Config", "EventSourceId"), "") << path;
        // ...and the reader refuses it when the console sets it directly.
        agent->setEventSourceId(path);
        const EventSourceIdConfig record = agent->getEventSourceIdConfig();
        EXPECT_EQ(record.text, "") << path;
        EXPECT_NE(record.error, "") << path;
    }
    // Neither secret may appear verbatim anywhere in the log.
    EXPECT_EQ(log.all().find(std::string(64, 'A')), std::string::npos);
    EXPECT_EQ(log.all().find("PolicySecret"), std::string::npos);
    EXPECT_TRUE(log.contains("Event Source ID registry path refused", "---", "error"));
    EXPECT_TRUE(log.contains("Registry Path names a key of the agent's own settings", "Settings"));

    // Keys of other software stay readable.
    agent->setEventSourceId("HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso\\Ids\\Name");
    // The space is replaced here just as when the path comes from a layer.
    EXPECT_EQ(agent->getEventSourceIdConfig().text, "Host_7/Prod");
}

// The base settings class has no registry kind: type 2 is cleared to 0 without an invalid-type
// record, and the text getter reports false.
TEST_F(EventSourceIdTest, ThePlainAgentSettingsHaveNoRegistryKind)
{
    LogCapture log;
    TestAgent<AgentSettings> plain(&system);
    // Registers the same layers with this second agent so it loads the tree set next.
    layers.registerWith(plain);
    layers.lr.set(localTree({{"Config.EventSourceIdType", "2"}, {"Config.EventSourceId", "HKEY_USERS\\X"}}));
    ASSERT_TRUE(plain.load(0));
    EXPECT_EQ(plain.getEventSourceIdConfig().type, 0u);
    std::string text;
    EXPECT_FALSE(plain.getEventSourceIdText(text));
    EXPECT_FALSE(log.contains("Invalid Event Source ID Type"));
}

TEST_F(EventSourceIdTest, SettersChangeTreeAndRecordTogether)
{
    layers.lr.set(localTree({{"Config.EventSourceIdType", "1"}, {"Config.EventSourceIdText", "App1"}}));
    ASSERT_TRUE(agent->load(0));
    LogCapture log;
    // The tree keeps the invalid 7, while the record drops to kind 0 and logs an error.
    agent->setEventSourceIdType(7);
    EXPECT_EQ(agent->getInt("Config", "EventSourceIdType"), 7u);
    EXPECT_EQ(agent->getEventSourceIdConfig().type, 0u);
    EXPECT_TRUE(log.contains("Invalid Event Source ID Type. Clearing event source Id", "---", "error"));

    // Type first, then text; the record follows each setter at once.
    agent->setEventSourceIdType(1);
    agent->setEventSourceIdText("App2");
    EXPECT_EQ(agent->getEventSourceIdConfig().text, "App2");

    // A record of kind 0 writes its kind and leaves the texts alone.
    agent->writeEventSourceId(EventSourceIdConfig(0));
    EXPECT_EQ(agent->getInt("Config", "EventSourceIdType"), 0u);
    EXPECT_EQ(agent->getString("Config", "EventSourceIdText"), "App2");

    // Kind 2 writes the path only, never the value it names.
    EventSourceIdConfig record(2);
    record.registryPath = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Contoso\\Ids\\Name";
    record.text = "from the value";
    agent->writeEventSourceId(record);
    EXPECT_EQ(agent->getString("Config", "EventSourceId"), record.registryPath);
    EXPECT_EQ(agent->getString("Config", "EventSourceIdText"), "App2");

    // An unknown kind is logged as an error by the write path.
    agent->writeEventSourceId(EventSourceIdConfig(9));
    EXPECT_TRUE(log.contains("WindowsAgentConfiguration::fromObjects - Invalid Event Source ID Type", "---", "error"));
}

}  // namespace
