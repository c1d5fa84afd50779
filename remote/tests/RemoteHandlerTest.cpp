// The manager link's helpers that hold no state of the link: request URLs, the jitter of the config request, the
// duration of a ping answer, the checks of names and versions, the status texts and the acknowledgement document.

#include "common/JsonText.h"
#include "common/ValidationException.h"
#include "remote/QMCHandler.h"
#include "remote/RemoteHandler.h"
#include "testing/support/TestSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

using namespace Vexil;

namespace {

// The URL builders only: every agent-specific operation is a stub.
class UrlHandler : public RemoteHandler {
public:
    UrlHandler(const std::string& token, const std::string& host = "mgr.example", std::uint16_t port = 6262)
    {
        managerToken = token;
        currentManager.host = host;
        currentManager.port = port;
    }
    ~UrlHandler() override = default;

protected:
    // Each agent-specific override returns an empty or fixed value so that the abstract base can
    // be instantiated, and start and stop can run against it.
    std::vector<ManagerServer> getManagerServers() override { return {}; }
    std::string getAgentDescriptionJSON() override { return "{}"; }
    std::string getAgentToken() override { return ""; }
    std::string getManagerToken() override { return ""; }
    bool isStrictCertificateCheck() override { return true; }
    void setManagerToken(const std::string&) override {}
    bool startUpgrade(const std::string&) override { return false; }
    ApplyResult applyConfiguration(const boost::property_tree::ptree&, const Version&) override { return {}; }
    std::string getAgentID() override { return ""; }
    std::string getMasterConfigID() override { return ""; }
    std::string getMasterConfigVersion() override { return ""; }
    std::string getMasterConfigName() override { return ""; }
    std::string getAgentsPathSegment() override { return "agents"; }
    std::string getProductName() override { return ""; }
    std::string getAgentType() override { return ""; }
    std::string getOSName() override { return ""; }
    std::string getHostIP() override { return ""; }
    std::string getVersion() override { return ""; }
    std::string getWebPort() override { return ""; }
    void setAgentID(const std::string&) override {}
    std::string getSettingsKey() override { return ""; }
    void setMasterConfigID(const std::string&) override {}
    void setConfigGroupID(const std::string&) override {}
    void setConfigGroupName(const std::string&) override {}
    void saveSettings() override {}
    void setMasterConfigName(const std::string&) override {}
    void setMasterConfigVersion(const std::string&) override {}
    void setLastMasterConfigCheckTime(const std::string&) override {}
    void setLastMasterConfigApplyTime(const std::string&) override {}
    void setMasterConfigError(const std::string&) override {}
};

// buildApiUrl puts /api/v1/ and the manager token after the server part, then the agent token when
// there is one, then the path. For example "/ping" with "AA-BB" gives .../api/v1/tok/AA-BB/ping.
// buildAgentUrl adds the path segment and the agent ID before its path.
TEST(RemoteHandlerTest, RequestUrlsHaveTheirFormsWithAndWithoutTokens)
{
    const UrlHandler link("tok");
    EXPECT_EQ(link.buildServerUrl("/api/version"), "https://mgr.example:6262/api/version");
    EXPECT_EQ(link.buildApiUrl("/reconnect", ""), "https://mgr.example:6262/api/v1/tok/reconnect");
    EXPECT_EQ(link.buildApiUrl("/ping", "AA-BB"), "https://mgr.example:6262/api/v1/tok/AA-BB/ping");
    EXPECT_EQ(link.buildProductUrl("agents", "AA-BB"), "https://mgr.example:6262/api/v1/tok/AA-BB/agents");
    EXPECT_EQ(link.buildAgentUrl("/config", "agents", "AA-BB", "id-1"),
              "https://mgr.example:6262/api/v1/tok/AA-BB/agents/id-1/config");

    // An empty manager token leaves two slashes; an empty agent token or ID leaves the agent part out.
    const UrlHandler empty("");
    EXPECT_EQ(empty.buildApiUrl("/reconnect", ""), "https://mgr.example:6262/api/v1//reconnect");
    EXPECT_EQ(empty.buildApiUrl("/ping", "AA"), "https://mgr.example:6262/api/v1//AA/ping");
    // With no agent token, the "agents" segment is dropped as well, so the URL ends at the manager
    // token.
    EXPECT_EQ(link.buildProductUrl("agents", ""), "https://mgr.example:6262/api/v1/tok");
    // An empty agent ID drops the token, the segment and the ID alike, and the path follows the
    // manager token directly.
    EXPECT_EQ(link.buildAgentUrl("/config", "agents", "AA-BB", ""), "https://mgr.example:6262/api/v1/tok/config");
}

TEST(RemoteHandlerTest, JitterStaysWithinItsSpread)
{
    // A spread of 0 returns the base unchanged, and this holds for a base of 0 too.
    EXPECT_EQ(RemoteHandler::jitter(1, 0), 1);
    EXPECT_EQ(RemoteHandler::jitter(0, 0), 0);
    bool low = false, high = false;
    // Two thousand draws must all lie in the inclusive range base ± spread (1800..5400), and must
    // reach both the lowest quarter (below 2700) and the highest quarter (above 4500). A generator
    // that stays near the middle therefore fails.
    for (int i = 0; i < 2000; ++i) {
        const std::int32_t d = RemoteHandler::jitter(3600, 1800);
        ASSERT_GE(d, 1800);
        ASSERT_LE(d, 5400);
        low = low || d < 2700;
        high = high || d > 4500;
    }
    EXPECT_TRUE(low && high);
    // With a small base and spread, the inclusive bounds 2 and 4 must still hold.
    for (int i = 0; i < 200; ++i) {
        const std::int32_t d = RemoteHandler::jitter(3, 1);
        ASSERT_GE(d, 2);
        ASSERT_LE(d, 4);
    }
}

TEST(RemoteHandlerTest, PingDurationsAreWholeSeconds)
{
    struct Case {
        const char* text;
        std::int64_t seconds;
    };
    // The fields are hours:minutes:seconds with an optional fraction, and the fraction is dropped:
    // "00:00:07.999" gives 7 and "00:00:00.5" gives 0. "100:00:00" gives 360000, so hours may take
    // more than two digits.
    for (const Case& c : {Case{"00:05:00", 300}, Case{"00:00:00.5", 0}, Case{"01:00:01", 3601},
                          Case{"00:00:07.999", 7}, Case{"100:00:00", 360000}}) {
        EXPECT_EQ(RemoteHandler::parseDuration(c.text), c.seconds) << c.text;
    }
    // Too few or too many fields, non-digits, a leading space and trailing characters each throw
    // std::invalid_argument rather than returning a value.
    for (const char* bad : {"", "5", "00:05", "aa:bb:cc", "00:00:00:00", " 00:00:01", "00:00:01x"}) {
        EXPECT_THROW(RemoteHandler::parseDuration(bad), std::invalid_argument) << bad;
    }
}

TEST(RemoteHandlerTest, NamesIdsAndVersionsFromTheManagerAreChecked)
{
    EXPECT_TRUE(RemoteHandler::isValidUuid("0f8fad5b-d9cb-469f-a165-70867728950e"));
    EXPECT_FALSE(RemoteHandler::isValidUuid(""));
    EXPECT_FALSE(RemoteHandler::isValidUuid("not-a-uuid"));

    // Letters, digits, underscore, hyphen, space and dot are accepted up to 255 characters. A
    // 256th character, an empty name or angle brackets are refused.
    EXPECT_TRUE(RemoteHandler::isValidConfigGroupName("Group_1-A b.c"));
    EXPECT_TRUE(RemoteHandler::isValidConfigGroupName(std::string(255, 'a')));
    EXPECT_FALSE(RemoteHandler::isValidConfigGroupName(std::string(256, 'a')));
    EXPECT_FALSE(RemoteHandler::isValidConfigGroupName(""));
    EXPECT_FALSE(RemoteHandler::isValidConfigGroupName("<script>"));

    // This check either returns true or throws. "0.0.0" throws ValidationException, while the
    // malformed "1.x" is expected as std::runtime_error.
    EXPECT_TRUE(RemoteHandler::isValidMasterConfigVersion("1.2.3"));
    EXPECT_TRUE(RemoteHandler::isValidMasterConfigVersion("0.0.0-rc1"));
    EXPECT_THROW(RemoteHandler::isValidMasterConfigVersion("0.0.0"), ValidationException);
    EXPECT_THROW(RemoteHandler::isValidMasterConfigVersion("1.x"), std::runtime_error);
}

TEST(RemoteHandlerTest, StatusTextsAndTheAcknowledgementDocument)
{
    // An empty error text shows as a green ACTIVE paragraph; any other text is shown verbatim in
    // red.
    EXPECT_EQ(RemoteHandler::formatConfigStatus(""), "<p style=\"color:green;\">ACTIVE</p>");
    EXPECT_EQ(RemoteHandler::formatConfigStatus("Retrying...."), "<p style=\"color:red;\">Retrying....</p>");
    // The time text for any moment has a fixed length of 19 characters.
    EXPECT_EQ(RemoteHandler::formatStatusTime(0).size(), 19u);

    // An empty list gives an empty JSON array. Each pair becomes one object with settingErrorCode
    // and settingErrorTime, in the order given.
    EXPECT_EQ(settingErrorsToJSON({}), "[]");
    EXPECT_EQ(settingErrorsToJSON({{2, "2026-12-14T01:02:03"}, {16, "2026-12-14T01:02:04"}}),
              R"([{"settingErrorCode":2,"settingErrorTime":"2026-12-14T01:02:03"},)"
              R"({"settingErrorCode":16,"settingErrorTime":"2026-12-14T01:02:04"}])");
}

TEST(RemoteHandlerTest, DeeplyNestedAnswersAreRefusedBeforeTheyAreParsed)
{
    boost::property_tree::ptree tree;
    // One hundred thousand opening brackets followed by as many closing ones form well-formed
    // JSON, so the throw comes from the nesting limit and not from a syntax error.
    std::istringstream deep(std::string(100000, '[') + std::string(100000, ']'));
    EXPECT_THROW(readJson(deep, tree), boost::property_tree::json_parser_error);
    // Brackets inside strings are text, not nesting.
    std::istringstream text(R"({"a": ")" + std::string(1000, '[') + R"("})");
    // The thousand brackets stay inside the string value, and the value is read back whole.
    EXPECT_NO_THROW(readJson(text, tree));
    EXPECT_EQ(tree.get<std::string>("a").size(), 1000u);
}

TEST(RemoteHandlerTest, TheUpgradeFolderSettingIsALocalPathInsideTheSystemRoot)
{
    const test::SystemRoot root;
    // The default is a path of the host's own folder; a Windows path lies on the host's drive.
    EXPECT_EQ(QMCHandler::upgradeFolder(root.hostDir() + "/Upgrade"), root.hostDir() + "/Upgrade");
    // The drive letter becomes a folder under the host's drives folder, and the backslashes become
    // slashes.
    EXPECT_EQ(QMCHandler::upgradeFolder("C:\\Vexil\\Upgrade"), root.hostDir() + "/drives/C/Vexil/Upgrade");
    EXPECT_EQ(QMCHandler::upgradeFolder(""), "");
    // Outside the system root a path is taken as one of drive C, and ".." never leads above that drive.
    EXPECT_EQ(QMCHandler::upgradeFolder("/tmp/x"), root.hostDir() + "/drives/C/tmp/x");
    // One ".." more than the root is deep, however deep the temporary folder lies.
    std::string above = root.path();
    // One "/.." is appended per slash in the root path, plus one more. A root of "/tmp/r" has two
    // slashes and so gets three "/..", which climbs above "/" whatever the depth.
    for (auto depth = std::count(above.begin(), above.end(), '/'); depth >= 0; --depth) above += "/..";
    // However far the climb goes, the result still lands under drive C's folder.
    EXPECT_EQ(QMCHandler::upgradeFolder(above + "/etc"), root.hostDir() + "/drives/C/etc");
}

TEST(RemoteHandlerTest, AStopRightAfterAStartEndsTheThread)
{
    // A stop that lands while the thread readies its loop must still end it: the agent's restart and its service
    // stop both wait for this thread.
    auto rounds = std::async(std::launch::async, [] {
        // An empty manager token is enough here, since only starting and stopping the thread is
        // tested.
        UrlHandler handler("");
        for (int round = 0; round < 300; ++round) {
            handler.start();
            // Even rounds stop at once; odd rounds wait 0 to 300 µs (round % 7 × 50). The stop
            // therefore lands at different points of the thread's startup.
            if (round % 2) std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 50));
            handler.stop();
        }
    });
    // A future from std::async blocks in its destructor until the task ends. A hung stop is
    // therefore reported and the process left with _Exit, rather than leaving the test run waiting
    // forever.
    if (rounds.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "a stop of the manager link's thread never returned\n");
        std::_Exit(1);
    }
    // get rethrows any exception the rounds threw.
    rounds.get();
}

}  // namespace
