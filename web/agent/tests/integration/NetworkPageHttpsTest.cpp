// The network destinations page over HTTPS with curl: hostile values (markup, quotes, line breaks, "</script>") come
// back HTML-escaped in the page and JSON-encoded in its script; the checks refuse them or store them exactly, and
// a refused save leaves the registry byte for byte as it was.

#include "web/agent/tests/ConsoleFixture.h"
#include "web/agent/tests/integration/CurlClient.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Vexil;
using namespace Vexil::test;

namespace
{

namespace Sec = Cfg::Section;
using Fields = std::vector<std::pair<std::string, std::string>>;

const std::string hostile = "\"'><b>x</b></script><script>alert(1)</script>\r\nX-Injected: 1";

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class NetworkPageHttpsTest : public ::testing::Test, public ConsoleFixture
{
protected:
    // Shows the page and posts the fields (url-encoded by curl) with its nonce.
    Answer post(Curl& curl, const Fields& fields)
    {
        const Answer page = curl.request("/network");
        EXPECT_EQ(page.status, 200);
        std::vector<std::string> extra;
        for (const auto& [name, value] : fields) extra.insert(extra.end(), {"--data-urlencode", name + "=" + value});
        extra.insert(extra.end(), {"--data-urlencode", "nonce=" + Curl::formNonceIn(page.body)});
        return curl.request("/network", extra);
    }
    // The page's fields as a browser posts them unchanged, with these values replaced.
    static Fields page(const Fields& changes)
    {
        Fields f = {{"Clientname", ""},          {"MaxFileSize", "256"},          {"CacheSize", "128"},
                    {"CacheSizeM", "1"},         {"CachePath", "C:\\Cache"},      {"SyslogFacility", "1"},
                    {"RateLimit", "1000000"},    {"NotifyMsgLimitFrequency", "60"}, {"EventSourceIdType", "0"},
                    {"EventSourceIdInput", ""},  {"NetworkOutput1_DNSNAME", ""},  {"NetworkOutput1_PORT", "6161"},
                    {"NetworkOutput1_PROTOCOL", "UDP"}, {"NetworkOutput1_FORMAT", "VEXIL"},
                    {"NetworkOutput1_DELIMITER", "\t"}, {"FileOutput1_FILENAME", ""},
                    {"FileOutput1_FORMAT", "VEXIL"}, {"FileOutput1_DELIMITER", "\t"}};
        for (const auto& [name, value] : changes)
            for (auto& field : f)
                if (field.first == name) field.second = value;
        return f;
    }
};

TEST_F(NetworkPageHttpsTest, HostileValuesAreEscapedRefusedOrStoredExactly)
{
    setPassword();
    std::filesystem::create_directories(root.hostDir() + "/drives/C/Cache");
    config->setString(Sec::Config, Cfg::ConfigKey::CachePath, "C:\\Cache");
    config->save();
    makeSite();
    ConsoleServer server(site);
    Curl curl(server);
    ASSERT_EQ(curl.login().status, 302);

    struct Case {
        const char* name;
        Fields changes;
        const char* refusal;
    } refused[] = {
        {"host", {{"NetworkOutput1_DNSNAME", hostile}}, "NetworkOutput1_DNSNAME: "},
        {"port", {{"NetworkOutput1_DNSNAME", "collector.example"}, {"NetworkOutput1_PORT", hostile}},
         "NetworkOutput1_PORT: "},
        {"protocol", {{"NetworkOutput1_DNSNAME", "collector.example"}, {"NetworkOutput1_PROTOCOL", hostile}},
         "Invalid value for NetworkOutput1_PROTOCOL"},
        {"delimiter", {{"NetworkOutput1_DNSNAME", "collector.example"}, {"NetworkOutput1_DELIMITER", "\r\n"}},
         "Must specify a single character delimiter for destination: collector.example"},
        {"file name", {{"FileOutput1_FILENAME", hostile}}, "FileOutput1_FILENAME: "},
        {"cache folder", {{"CachePath", hostile}}, "CachePath: "},
        {"event source id", {{"EventSourceIdType", "1"}, {"EventSourceIdInput", hostile}},
         "Invalid character in Event Source Id text"},
    };
    const std::string registry = registryDump(root.hostDir() + "/registry.db");
    for (const auto& c : refused) {
        const Answer a = post(curl, page(c.changes));
        EXPECT_EQ(a.status, 200) << c.name;
        EXPECT_TRUE(contains(a.body, c.refusal)) << c.name << "\n" << a.body.substr(0, 3000);
        EXPECT_FALSE(contains(a.body, "<script>alert(1)")) << c.name;
        EXPECT_FALSE(contains(a.body, "<b>x</b>")) << c.name;
        EXPECT_EQ(a.header("X-Injected"), "") << c.name;
        EXPECT_TRUE(config->getDestinations().empty()) << c.name;
    }
    EXPECT_TRUE(registryDump(root.hostDir() + "/registry.db") == registry) << "the registry changed";

    // The refused event source id text comes back in the script as a JSON string.
    const Answer rejected = post(curl, page({{"EventSourceIdType", "1"}, {"EventSourceIdInput", hostile}}));
    EXPECT_TRUE(contains(rejected.body, "\"value\": \"\\\"'\\u003e\\u003cb\\u003ex\\u003c\\/b\\u003e")) << rejected.body;
    EXPECT_TRUE(contains(rejected.body, "\\r\\nX-Injected: 1\""));

    // A host name override has only a length limit: it is stored as posted and shown escaped. A markup character
    // is a valid custom delimiter.
    const Answer saved = post(curl, page({{"Clientname", hostile},
                                          {"NetworkOutput1_DNSNAME", "collector.example"},
                                          {"NetworkOutput1_FORMAT", "CEF"},
                                          {"NetworkOutput1_DELIMITER", "<"}}));
    EXPECT_EQ(saved.status, 302) << saved.body.substr(0, 3000);
    EXPECT_EQ(config->getString(Sec::Config, Cfg::ConfigKey::Clientname), hostile);
    ASSERT_EQ(config->getDestinations().size(), 1u);
    EXPECT_EQ(config->getDestinations()[0].outputFormat.customDelimiter, "<");
    const Answer shown = curl.request("/network");
    EXPECT_TRUE(contains(shown.body, "value=\"&quot;&#39;&gt;&lt;b&gt;x&lt;/b&gt;&lt;/script&gt;")) << shown.body;
    EXPECT_TRUE(contains(shown.body, "<option value=\"&lt;\" selected>Custom</option>"));
    EXPECT_FALSE(contains(shown.body, "<script>alert(1)"));
}

} // namespace
