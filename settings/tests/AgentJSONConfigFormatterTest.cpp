// The JSON configuration document: export, import, the agent description and the document's refusals.

#include "settings/AgentJSONConfigFormatter.h"
#include "settings/BufferSource.h"
#include "settings/FormatterException.h"
#include "settings/tests/AgentSettingsTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

using namespace Vexil;
using namespace Vexil::test;
using boost::property_tree::ptree;
using testing::HasSubstr;

namespace {

// Tests the JSON configuration document against an agent loaded from a local layer that holds an
// installed host, an agent ID, one TLS destination and one manager, each with a plain secret.
// exported() runs the agent's export through a BufferSource wrapped around a formatter and returns
// the finished text. parse() feeds text straight to the formatter's parse, into a tree seeded with
// a "Before" key. A test can then see whether the parse replaced the tree or left it as it was.
// Each test builds its own formatter over the fixture's agent.
class AgentJSONConfigFormatterTest : public testing::Test, public AgentFixture {
protected:
    AgentJSONConfigFormatterTest()
    {
        // The secrets are given in plain text, so the export tests can check that they never
        // appear verbatim in the document and that an import recovers them intact.
        layers.lr.set(localTree({{"Config.Installed", "1"},
                                 {"Config.HostGUID", adapterA},
                                 {"Config.Clientname", "db01"},
                                 {"State.AgentID", "{44444444-4444-4444-4444-444444444444}"},
                                 {"Network.Destination1Host", "collector.example.com"},
                                 {"Network.Destination1SocketType", "3"},
                                 {"Network.Destination1TLSAuthKey", "DestinationSecret1"},
                                 {"QOM.QOM1IP", "manager.example.com"},
                                 {"QOM.QOM1AuthKey", "ManagerSecret1"}}));
        EXPECT_TRUE(agent->load(0));
    }
    std::string exported()
    {
        AgentJSONConfigFormatter formatter(*agent);
        BufferSource buffer(formatter);
        EXPECT_TRUE(agent->exportTo(buffer));
        return buffer.str();
    }
    ptree parse(const std::string& text)
    {
        AgentJSONConfigFormatter formatter(*agent);
        ptree tree;
        // The seeded key shows whether parse replaced the tree: a successful parse drops it, and a
        // refused document must leave it in place.
        tree.put("Before", "kept");
        std::istringstream in(text);
        formatter.parse(tree, in);
        return tree;
    }
};

TEST_F(AgentJSONConfigFormatterTest, ExportedDocumentReadsAsJson)
{
    const std::string document = exported();
    // Python's json reads it; members in order, every value a string, no host-only section or key.
    const auto result = runPython(R"(
import json, sys
doc = json.loads(sys.stdin.read())
assert list(doc.keys()) == ["APIVersion", "Header", "Configuration"], list(doc.keys())
assert doc["APIVersion"] == "2"
header = doc["Header"]
assert header["name"] == "MSSQL Agent" and header["hostname"] == "db01.example.com"
assert header["ips"] == ["10.0.0.5"], header["ips"]
assert header["supportedVersions"] == [["5.8.0", "999.999.999"]]
assert header["features"] == "", header["features"]
conf = doc["Configuration"]
assert "State" not in conf and "Setup" not in conf
for key in ("HostIP", "HostGUID", "Clientname", "UpgradePath", "ReleaseSigningKey"):
    assert key not in conf["Config"], key
assert conf["Network"]["Destination1Host"] == "collector.example.com"
assert all(isinstance(v, str) for s in conf.values() for v in s.values())
assert len(conf["Config"]["AgentKey"]) == 64
print("ok")
)",
                                  {}, document);
    EXPECT_EQ(result.exitCode, 0) << result.err << document;
    EXPECT_EQ(result.out, "ok\n");
    // Secrets travel encrypted, under the document's own fresh private key.
    EXPECT_THAT(document, testing::Not(HasSubstr("DestinationSecret1")));
    // The exported AgentKey has 64 characters but differs from this agent's stored key, so the
    // document is protected by a key of its own.
    EXPECT_THAT(document, testing::Not(HasSubstr(agent->getString("Config", "AgentKey"))));
}

TEST_F(AgentJSONConfigFormatterTest, ExportedDocumentImportsIntoAnotherAgent)
{
    const std::string document = exported();

    AgentFixture other;
    // The second agent has its own client name and agent ID but no destinations or manager, so
    // everything it gains must come from the document.
    other.layers.lr.set(localTree({{"Config.Installed", "1"},
                                   {"Config.Clientname", "db02"},
                                   {"State.AgentID", "{55555555-5555-5555-5555-555555555555}"}}));
    ASSERT_TRUE(other.agent->load(0));
    {
        AgentJSONConfigFormatter formatter(*other.agent);
        BufferSource buffer(formatter);
        buffer.setText(document);
        ASSERT_TRUE(other.agent->importFrom(buffer, true, false));
    }
    // Save and a fresh load follow the import, so the checks read what was persisted and not only
    // what sits in memory.
    ASSERT_TRUE(other.agent->save());
    ASSERT_TRUE(other.agent->load(0));
    const auto list = other.agent->getDestinations();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].target.host, "collector.example.com");
    // The destination secret reads back in plain form on an agent with a different AgentKey, so
    // the document carries what is needed to decrypt it.
    EXPECT_EQ(list[0].target.authKey, "DestinationSecret1");
    EXPECT_EQ(other.agent->getManagerAuthKey(), "ManagerSecret1");
    // This host's own values stay.
    EXPECT_EQ(other.agent->getString("Config", "Clientname"), "db02");
    EXPECT_EQ(other.agent->getAgentID(), "{55555555-5555-5555-5555-555555555555}");
}

TEST_F(AgentJSONConfigFormatterTest, ADocumentCannotSetHostOnlyValues)
{
    const ptree tree = parse(R"({"APIVersion": "2", "Header": {},
        "Configuration": {"State": {"AgentID": "x"}, "Service": {"a": "b"},
                          "Config": {"HostGUID": "g", "ReleaseSigningKey": "k", "Checksum": "1"}}})");
    // Host-only sections are dropped from the tree as a whole, not merely emptied.
    EXPECT_FALSE(tree.get_child_optional("State"));
    EXPECT_FALSE(tree.get_child_optional("Service"));
    EXPECT_FALSE(tree.get_optional<std::string>("Config.HostGUID"));
    EXPECT_FALSE(tree.get_optional<std::string>("Config.ReleaseSigningKey")) << "the manager cannot pick the release key";
    // Ordinary keys in a section that also held host-only keys pass through unchanged.
    EXPECT_EQ(tree.get<std::string>("Config.Checksum"), "1");
    EXPECT_FALSE(tree.get_optional<std::string>("Before"));

    // Names compare as the registry compares them.
    const ptree anyCase = parse(R"({"APIVersion": "2",
        "Configuration": {"STATE": {"AgentID": "x"}, "config": {"HOSTIP": "10.9.9.9", "clientName": "c", "Checksum": "1"}}})");
    EXPECT_FALSE(anyCase.get_child_optional("STATE"));
    // Of the three mixed-case keys only Checksum survives: HOSTIP and clientName still match the
    // host-only HostIP and Clientname.
    EXPECT_EQ(anyCase.get_child("config").size(), 1u);
    EXPECT_EQ(anyCase.get<std::string>("config.Checksum"), "1");
}

TEST_F(AgentJSONConfigFormatterTest, ADocumentThatRepeatsASectionIsRefused)
{
    // Both the exact repeat and the one differing only in case must be refused, because section
    // names compare without regard to case.
    for (const std::string repeat : {"Config", "config"}) {
        const std::string document = R"({"APIVersion": "2", "Configuration": {"Config": {"Checksum": "1"}, ")" +
                                     repeat + R"(": {"Clientname": "evil", "HostIP": "10.9.9.9", "UpgradePath": "C:\x"}}})";
        AgentJSONConfigFormatter formatter(*agent);
        BufferSource buffer(formatter);
        buffer.setText(document);
        // The whole import is refused. After save and reload the client name is still db01 and
        // Checksum is still 0, so not even the first section's Checksum of 1 was applied.
        EXPECT_THROW(agent->importFrom(buffer, true, false), FormatterException) << repeat;
        ASSERT_TRUE(agent->save());
        ASSERT_TRUE(agent->load(0));
        EXPECT_EQ(agent->getString("Config", "Clientname"), "db01") << repeat;
        EXPECT_EQ(agent->getInt("Config", "Checksum"), 0u) << repeat;
    }
}

TEST_F(AgentJSONConfigFormatterTest, DocumentsThatAreRefused)
{
    struct Case {
        std::string text;
        std::string message;
    };
    const std::vector<Case> cases = {
        {R"({"APIVersion": "2.0", "Configuration": {}})", "Unsupported API version:2.0"},
        {R"({"APIVersion": {"a": "b"}, "Configuration": {}})", "Unsupported API version:"},
        {R"({"APIVersion": "2", "Header": {}})", "No configuration provided"},
        {R"({"APIVersion": "2", "Configuration": )", ""},
    };
    for (const auto& c : cases) {
        AgentJSONConfigFormatter formatter(*agent);
        ptree tree;
        tree.put("Before", "kept");
        std::istringstream in(c.text);
        try {
            formatter.parse(tree, in);
            // Reaching this line means a refused document was accepted.
            ADD_FAILURE() << c.text;
        } catch (const FormatterException& e) {
            if (!c.message.empty()) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
        // Whatever the reason for the refusal, the target tree keeps its earlier contents.
        EXPECT_EQ(tree.get<std::string>("Before"), "kept") << c.text;
    }
    // A missing version is the tree's own path error.
    EXPECT_THROW(parse(R"({"Configuration": {}})"), boost::property_tree::ptree_bad_path);
}

TEST_F(AgentJSONConfigFormatterTest, LooseTypesAreRead)
{
    // A numeric version and a numeric value are both accepted, and the value reads back as the
    // string "1".
    EXPECT_EQ(parse(R"({"APIVersion": 2, "Configuration": {"Config": {"Checksum": 1}}})").get<std::string>("Config.Checksum"),
              "1");
    // A Configuration given as a plain string yields a tree with no children whose data is that
    // string.
    const ptree text = parse(R"({"APIVersion": "2", "Configuration": "plain"})");
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.data(), "plain");
}

TEST_F(AgentJSONConfigFormatterTest, AgentDescriptionAlone)
{
    AgentJSONConfigFormatter formatter(*agent);
    // formatAgentDetailsJson produces a standalone JSON object whose agentID is the loaded
    // State.AgentID and whose vendor is QS.
    const auto result = runPython("import json,sys; d=json.loads(sys.stdin.read()); print(d['agentID'], d['vendor'])", {},
                                  formatter.formatAgentDetailsJson());
    EXPECT_EQ(result.out, "{44444444-4444-4444-4444-444444444444} QS\n") << result.err;
}

}  // namespace
