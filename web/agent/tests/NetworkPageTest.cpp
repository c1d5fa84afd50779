// The network destinations page answered in-process: the rows it shows, the list a post builds, the posts it
// refuses without changing anything, the fields a policy locks, the event source id values in its script and the
// warnings about the configured destinations.

#include "web/agent/tests/ConsoleFixture.h"
#include "web/agent/tests/SiteBrowser.h"

#include "common/CommonFunctions.h"
#include "common/platform/WinRegistry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

using namespace Vexil;
using namespace Vexil::test;
using http::server::method_post;
using http::server::reply;

namespace
{

namespace Sec = Cfg::Section;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The text the page puts into key inputs in place of a stored key. Posting it back keeps the key
// the row showed.
const std::string placeholder = AgentWebSite::storedSecretPlaceholder;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A network destination; an empty key means no key of its own, which the warnings test reports as
// using the default key.
DestinationConfig network(const std::string& host, std::uint16_t port, Protocol protocol, OutputFormatType format,
                          const std::string& key = "")
{
    DestinationConfig d;
    d.kind = DestinationConfig::networkKind;
    d.target.host = host;
    d.target.port = port;
    d.target.protocol = protocol;
    d.target.authKey = key;
    d.outputFormat.type = format;
    return d;
}

// A file destination, tab-delimited unless told otherwise.
DestinationConfig file(const std::string& path, OutputFormatType format, const std::string& delimiter = "\t")
{
    DestinationConfig d;
    d.kind = DestinationConfig::fileKind;
    d.file.path = path;
    d.outputFormat.type = format;
    d.outputFormat.setDelimiter(delimiter);
    return d;
}

// Replaces (or adds) the named values.
Fields with(Fields fields, const Fields& changes)
{
    // A name already present keeps its position and gets the new value; a new name is appended.
    // Fields is taken by value, so the caller's list is not changed.
    for (const auto& [name, value] : changes) {
        auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
        if (it != fields.end()) it->second = value;
        else fields.emplace_back(name, value);
    }
    return fields;
}

// Each test starts logged in, with a C:\Cache folder that exists under the host directory and is
// configured as the cache path.
class NetworkPageTest : public ::testing::Test, public ConsoleFixture
{
protected:
    void SetUp() override
    {
        setPassword();
        // The folder is made under drives/C of the system root so the configured Windows path
        // resolves to a real directory.
        std::filesystem::create_directories(root.hostDir() + "/drives/C/Cache");
        config->setString(Sec::Config, Cfg::ConfigKey::CachePath, "C:\\Cache");
        config->save();
        rebuild();
    }
    // Builds a new site and a new browser and logs in. It is needed after every reloadSettings,
    // because that drops the old site.
    void rebuild()
    {
        makeSite();
        browser = std::make_unique<Browser>(*site);
        ASSERT_EQ(browser->login("vexil", password).status, 302);
    }
    void putPolicy(const std::string& section, const std::string& name, const std::string& text)
    {
        const std::string path = Cfg::RegistryKey::PolicyRoot + "\\" + Cfg::ProgramName + "\\5.0.0.0\\" + section;
        const RegistryKey key = WinRegistry(HKEY_LOCAL_MACHINE, path).openKey(true);
        ASSERT_TRUE(key);
        ASSERT_TRUE(WinRegistry::writeString(key, name, text));
        reloadSettings();
        rebuild();
    }
    // Secrets are masked in the snapshot, so two snapshots can be compared even though each export
    // encrypts keys afresh.
    std::string snapshot() { return configurationSnapshot(*config); }
    // The key id counter is left out, so showing a page does not change this dump; only stored
    // keys and values do.
    std::string registryBytes() { return registryDump(root.hostDir() + "/registry.db"); }

    // Everything the page posts when nothing is changed, with one new network and one new file row.
    Fields unchanged(unsigned networkRows = 1, unsigned fileRows = 1)
    {
        // The general options as the page posts them by default: a cache of 128 with multiplier 1,
        // and no event source id.
        Fields f = {{"Clientname", ""},       {"MaxFileSize", "256"},    {"CacheSize", "128"},
                    {"CacheSizeM", "1"},      {"CachePath", "C:\\Cache"}, {"SyslogFacility", "1"},
                    {"SYSLOGTAGTerminator", "1"}, {"RateLimit", "1000000"}, {"NotifyMsgLimitFrequency", "60"},
                    {"EventSourceIdType", "0"}, {"EventSourceIdInput", ""}};
        for (unsigned n = 1; n <= networkRows; ++n) {
            // Network and file rows are numbered separately, each from 1. Every network row
            // defaults to UDP port 6161, VEXIL format and a tab delimiter.
            const std::string p = "NetworkOutput" + std::to_string(n) + "_";
            f = with(f, {{p + "DNSNAME", ""}, {p + "PORT", "6161"}, {p + "PROTOCOL", "UDP"}, {p + "FORMAT", "VEXIL"},
                         {p + "DELIMITER", "\t"}});
        }
        for (unsigned m = 1; m <= fileRows; ++m) {
            const std::string p = "FileOutput" + std::to_string(m) + "_";
            f = with(f, {{p + "FILENAME", ""}, {p + "FORMAT", "VEXIL"}, {p + "DELIMITER", "\t"}});
        }
        return f;
    }
    // Shows the page, then posts the values with its nonce.
    reply post(Fields values)
    {
        // The page is fetched first so this session holds the page's form. Its nonce is appended
        // last, after any nonce the caller put in the fields.
        const reply page = browser->get("/network");
        EXPECT_EQ(page.status, 200);
        values.emplace_back("nonce", Browser::formNonceIn(page.content));
        return browser->send(method_post, "/network", values);
    }
    std::string show() { return browser->get("/network").content; }

    std::unique_ptr<Browser> browser;
};

// Two network destinations and one file give network rows 1 and 2 plus an empty row 3, and file
// row 1 plus an empty row 2, with no rows beyond those.
TEST_F(NetworkPageTest, RowsFollowTheListWithOneEmptyRowOfEachKindAndNoKeyReachesThePage)
{
    config->setDestinations({network("alpha.example", 6164, Protocol::TLS_AUTH, OutputFormatType::VEXIL,
                                     "Alpha-Secret-Key1"),
                             file("C:\\out\\events.log", OutputFormatType::CEF, ";"),
                             network("beta.example", 514, Protocol::UDP, OutputFormatType::SYSLOG)});
    const std::string page = show();
    for (const char* name : {"NetworkOutput1_DNSNAME\"  value=\"alpha.example\"",
                             "NetworkOutput2_DNSNAME\"  value=\"beta.example\"", "NetworkOutput3_DNSNAME\"  value=\"\"",
                             "FileOutput1_FILENAME\"  value=\"C:\\out\\events.log\"", "FileOutput2_FILENAME\"  value=\"\"",
                             // the empty row offers the usual port; the custom delimiter is the fifth option
                             "NetworkOutput3_PORT\"  value=\"6161\"", "<option value=\";\" selected>Custom</option>",
                             "data-policy=\"LR\"", "NetworkOutput1_PROTOCOL_TLSAUTHKEY_EYE"})
        EXPECT_TRUE(contains(page, name)) << name;
    EXPECT_FALSE(contains(page, "NetworkOutput4_"));
    EXPECT_FALSE(contains(page, "FileOutput3_"));
    // Neither the configured key nor the built-in default key is sent; every key input carries the placeholder.
    EXPECT_FALSE(contains(page, "Alpha-Secret-Key1"));
    EXPECT_FALSE(contains(page, AgentSettings::placeholderDestinationAuthKey));
    // The key input of the TLS_AUTH row is a password input.
    EXPECT_TRUE(contains(page, "type=\"password\"   name=\"NetworkOutput1_PROTOCOL_TLSAUTHKEY\""));
    // The UDP row's key input shows eight asterisks and is disabled.
    EXPECT_TRUE(std::regex_search(page, std::regex("NetworkOutput2_PROTOCOL_TLSAUTHKEY\"  value=\"\\*{8}\".* disabled")));
    // No adapter on this host: the check box is disabled and the page says why.
    EXPECT_TRUE(contains(page, "No IP address found for the host"));
    // 131072 also appears as the maximum cache size in the next test.
    EXPECT_TRUE(contains(page, "131072"));
}

TEST_F(NetworkPageTest, GeneralOptionsFollowTheConfigurationForEveryMethod)
{
    // Facility 14 has no entry in the table, so the first option, Kernel (0), is shown as
    // selected.
    config->setInt(Sec::Network, Cfg::NetworkKey::CacheSizeM, 10);
    config->setInt(Sec::Network, Cfg::NetworkKey::SyslogFacility, 14);  // not in the facility table
    // The page is rendered for a PUT as for a GET. With multiplier 10 it shows a cache of 1280 and
    // a range starting at 640.
    const reply r = browser->send(http::server::method_put, "/network");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.content, "name=\"CacheSize\"  id=\"CacheSize\"  value=\"1280\""));
    EXPECT_TRUE(contains(r.content, "data-max-cache-size=\"131072\" data-msg-size-m-str=\"0.0078125\""));
    EXPECT_TRUE(contains(r.content, "<option value=\"0\" selected>Kernel</option>"));
    EXPECT_TRUE(contains(r.content, "640 - 131072 Events"));

    // The alert level row of the objective editor: a level no option has leaves its select without a choice.
    Form form("objective", "/objective");
    // The row adds four fields to the form, one for each select.
    const std::string row = AgentWebSite::renderCriticalityRow(form, "2", "9", "0", "0");
    EXPECT_EQ(form.fields.size(), 4u);
    EXPECT_TRUE(std::regex_search(row, std::regex("<option value=\"2\"[^>]*criticality-WARNING[^>]* selected>Warning<")));
    EXPECT_TRUE(contains(row, "<option value=\"0\" selected>0 - Least Important</option>"));
    // The part of the row from the select's name to its closing tag is searched for " selected",
    // so each select is checked on its own.
    const auto selected = [&row](const std::string& name) {
        const auto start = row.find("name=\"" + name + "\"");
        const auto end = row.find("</select>", start);
        return row.substr(start, end - start).find(" selected") != std::string::npos;
    };
    // "9" matches no option of this select, so nothing is selected.
    EXPECT_FALSE(selected("SyslogAlertLevel"));
    EXPECT_FALSE(selected("LeefAlertLevel"));  // its list starts at 1
    EXPECT_TRUE(selected("CefAlertLevel"));
}

// Posted rows rebuild the whole destination list, in place of editing it.
TEST_F(NetworkPageTest, PostedRowsBecomeTheListAndThePlaceholderKeepsTheKeyTheRowShowed)
{
    config->setDestinations({network("alpha.example", 6164, Protocol::TLS_AUTH, OutputFormatType::VEXIL,
                                     "Alpha-Secret-Key1"),
                             network("gone.example", 514, Protocol::UDP, OutputFormatType::SYSLOG),
                             network("10.0.0.5", 514, Protocol::UDP, OutputFormatType::CEF)});
    // Row 2 is emptied and drops gone.example. Row 4 reuses row 3's host and port over TCP, with
    // spaces around the host that end up trimmed. The client name mixes markup and a line break to
    // test both saving and escaping.
    const Fields posted = with(
        unchanged(4, 1),
        {{"Clientname", "<b>\"edge\"</b>\r\nhost"},
         {"NetworkOutput1_DNSNAME", "alpha.example"},
         {"NetworkOutput1_PORT", "6164"},
         {"NetworkOutput1_PROTOCOL", "TLS_AUTH"},
         {"NetworkOutput1_PROTOCOL_TLSAUTHKEY", placeholder},
         {"NetworkOutput2_DNSNAME", ""},  // removes the destination
         {"NetworkOutput3_DNSNAME", "10.0.0.5"},
         {"NetworkOutput3_PORT", "514"},
         {"NetworkOutput3_FORMAT", "CEF"},
         {"NetworkOutput3_DELIMITER", "x"},
         {"NetworkOutput4_DNSNAME", " 10.0.0.5 "},  // same host and port over TCP: another destination
         {"NetworkOutput4_PORT", "514"},
         {"NetworkOutput4_PROTOCOL", "TCP"},
         {"NetworkOutput4_FORMAT", "SYSLOG"},
         {"NetworkOutput4_DELIMITER", ";"},
         {"FileOutput1_FILENAME", "C:\\Cache\\events.log"},
         {"FileOutput1_FORMAT", "JSON"}});
    const reply r = post(posted);
    ASSERT_EQ(r.status, 302) << r.content.substr(0, 3000);
    EXPECT_EQ(r.location, "/network");
    // The name is stored exactly as posted; only the page escapes it.
    EXPECT_EQ(config->getString(Sec::Config, Cfg::ConfigKey::Clientname), "<b>\"edge\"</b>\r\nhost");
    // Index by index, the network row before the file row.
    const auto list = config->getDestinations();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].target.host, "alpha.example");
    // The placeholder posted for row 1 keeps the stored key.
    EXPECT_EQ(list[0].target.authKey, "Alpha-Secret-Key1");
    EXPECT_EQ(list[1].kind, DestinationConfig::fileKind);
    EXPECT_EQ(list[2].target.protocol, Protocol::UDP);
    // A letter delimiter is accepted for CEF; the refused-posts test rejects one only for SYSLOG.
    EXPECT_EQ(list[2].outputFormat.customDelimiter, "x");
    EXPECT_EQ(list[3].target.host, "10.0.0.5");
    EXPECT_EQ(list[3].target.protocol, Protocol::TCP);
    EXPECT_EQ(list[3].outputFormat.delimiterType, DelimiterType::CUSTOM);
    EXPECT_EQ(list[3].outputFormat.customDelimiter, ";");

    // The next page shows the outcome, the saved name escaped.
    const std::string page = show();
    EXPECT_TRUE(contains(page, "Configuration Settings updated successfully"));
    EXPECT_TRUE(contains(page, "Changes have been updated but not yet applied"));
    EXPECT_TRUE(contains(page, "value=\"&lt;b&gt;&quot;edge&quot;&lt;/b&gt;"));
    EXPECT_FALSE(contains(page, "<b>\"edge\""));

    // A typed key replaces the stored one and is not shown either.
    const reply changed = post(with(unchanged(4, 2), {{"NetworkOutput1_DNSNAME", "alpha.example"},
                                                      {"NetworkOutput1_PORT", "6164"},
                                                      {"NetworkOutput1_PROTOCOL", "TLS_AUTH"},
                                                      {"NetworkOutput1_PROTOCOL_TLSAUTHKEY", "Changed-Key-22"}}));
    ASSERT_EQ(changed.status, 302) << changed.content.substr(0, 3000);
    ASSERT_EQ(config->getDestinations().size(), 1u);
    EXPECT_EQ(config->getDestinations()[0].target.authKey, "Changed-Key-22");
    EXPECT_FALSE(contains(show(), "Changed-Key-22"));

    // A row shown with its key input disabled (TCP) takes the key the page script enables for TLS_AUTH.
    config->setDestinations({network("10.0.0.9", 6161, Protocol::TCP, OutputFormatType::VEXIL)});
    // The row was TCP when shown, so its key input was disabled. The post switches it to TLS_AUTH
    // with a typed key, and both are saved.
    const reply switched = post(with(unchanged(2, 1), {{"NetworkOutput1_DNSNAME", "10.0.0.9"},
                                                       {"NetworkOutput1_PORT", "6164"},
                                                       {"NetworkOutput1_PROTOCOL", "TLS_AUTH"},
                                                       {"NetworkOutput1_PROTOCOL_TLSAUTHKEY", "Typed-Key-333"}}));
    ASSERT_EQ(switched.status, 302) << switched.content.substr(0, 3000);
    EXPECT_EQ(config->getDestinations()[0].target.protocol, Protocol::TLS_AUTH);
    EXPECT_EQ(config->getDestinations()[0].target.authKey, "Typed-Key-333");
}

TEST_F(NetworkPageTest, RefusedPostsChangeNeitherTheConfigurationNorTheRegistry)
{
    // The list is saved first, so the registry dump taken below holds it.
    config->setDestinations({network("alpha.example", 514, Protocol::UDP, OutputFormatType::SYSLOG),
                             file("C:\\Cache\\a.log", OutputFormatType::VEXIL)});
    config->save();
    // Quotes, tags and a line break, to catch any raw echo into HTML or script.
    const std::string hostile = "\"'><b>x</b></script><script>alert(1)</script>\r\n";
    // A valid post that also changes the client name and the rate. Each case adds one fault, so a
    // refused post shows those changes were not kept either.
    const Fields base = with(unchanged(2, 2), {{"NetworkOutput1_DNSNAME", "alpha.example"},
                                               {"FileOutput1_FILENAME", "C:\\Cache\\a.log"},
                                               {"NetworkOutput1_PORT", "514"},
                                               {"NetworkOutput1_FORMAT", "SYSLOG"},
                                               {"Clientname", "renamed"},
                                               {"RateLimit", "500"}});
    struct Case {
        const char* name;
        Fields changes;
        const char* message;
    } cases[] = {
        {"TLS_AUTH needs the native format",
         {{"NetworkOutput2_DNSNAME", " hostA "}, {"NetworkOutput2_PROTOCOL", "TLS_AUTH"},
          {"NetworkOutput2_FORMAT", "SYSLOG"}, {"NetworkOutput2_PROTOCOL_TLSAUTHKEY", "Some-Key-123"}},
         "Must specify VEXIL or VEXIL V2 format with TLS_AUTH for destination:  hostA "},
        {"TLS_AUTH needs a key",
         {{"NetworkOutput2_DNSNAME", "hostA"}, {"NetworkOutput2_PROTOCOL", "TLS_AUTH"},
          {"NetworkOutput2_PROTOCOL_TLSAUTHKEY", ""}},
         "Apikey must be 8-4096 characters long"},
        {"two-character delimiter", {{"NetworkOutput2_DNSNAME", "hostA"}, {"NetworkOutput2_DELIMITER", ";;"}},
         "Must specify a single character delimiter for destination: hostA"},
        {"line break delimiter", {{"NetworkOutput2_DNSNAME", "hostA"}, {"NetworkOutput2_DELIMITER", "\n"}},
         "Must specify a single character delimiter for destination: hostA"},
        {"letter delimiter with SYSLOG",
         {{"NetworkOutput2_DNSNAME", "hostA"}, {"NetworkOutput2_FORMAT", "SYSLOG"}, {"NetworkOutput2_DELIMITER", "x"}},
         "Must specify non-alphanumeric delimiter for SYSLOG (RFC3164) destination: hostA"},
        {"same address, port and protocol",
         {{"NetworkOutput2_DNSNAME", "alpha.example"}, {"NetworkOutput2_PORT", "514"}},
         "has already been configured.alpha.example:514"},
        {"the same file twice", {{"FileOutput2_FILENAME", "C:/Cache//a.log"}},
         "A file output with this name has already been configured.C:/Cache//a.log"},
        {"unknown protocol", {{"NetworkOutput2_DNSNAME", "hostA"}, {"NetworkOutput2_PROTOCOL", "SCTP"}},
         "Invalid value for NetworkOutput2_PROTOCOL"},
        {"unknown format", {{"NetworkOutput2_DNSNAME", "hostA"}, {"NetworkOutput2_FORMAT", hostile}},
         "Invalid value for NetworkOutput2_FORMAT"},
        {"facility outside the table", {{"SyslogFacility", "14"}}, "Invalid value for SyslogFacility"},
        {"event source id type that is no number", {{"EventSourceIdType", hostile}},
         "Invalid number for EventSourceIdType"},
        {"hostile host", {{"NetworkOutput2_DNSNAME", hostile}}, "NetworkOutput2_DNSNAME: "},
        {"port out of range", {{"NetworkOutput2_DNSNAME", "hostA"}, {"NetworkOutput2_PORT", "65536"}},
         "NetworkOutput2_PORT: "},
        {"hostile cache folder", {{"CachePath", hostile}}, "CachePath: "},
        {"event source text", {{"EventSourceIdType", "1"}, {"EventSourceIdInput", hostile}},
         "Invalid character in Event Source Id text"},
        {"missing nonce", {{"nonce", ""}}, "The posted form does not verify with the generated form"},
    };
    const std::string registry = registryBytes();
    const std::string before = snapshot();
    for (const auto& c : cases) {
        const reply r = post(with(base, c.changes));
        EXPECT_EQ(r.status, 200) << c.name;
        // The expected message is searched in its HTML-escaped form, as the page renders it.
        EXPECT_TRUE(contains(r.content, htmlEscape(c.message, true))) << c.name << "\n" << r.content.substr(0, 3000);
        EXPECT_FALSE(contains(r.content, "<script>alert(1)")) << c.name;
        EXPECT_FALSE(contains(r.content, "<b>x</b>")) << c.name;
        // Each refused post must leave the running configuration as it was.
        EXPECT_EQ(snapshot(), before) << c.name;
    }
    // Across all cases, not one stored key or value changed.
    EXPECT_TRUE(registryBytes() == registry) << "the registry changed";
    // The same post without the fault is saved.
    EXPECT_EQ(post(base).status, 302);
    // The rate from the base post is now saved, which shows base was valid and only the added
    // faults caused the refusals.
    EXPECT_EQ(config->getInt(Sec::Network, Cfg::NetworkKey::RateLimit), 500u);
}

TEST_F(NetworkPageTest, FieldsAPolicySuppliesKeepTheirValuesWhateverIsPosted)
{
    // Each putPolicy rereads settings and rebuilds the site and browser, so the page below sees
    // all three policy values.
    putPolicy(Sec::Config, Cfg::ConfigKey::UseUTC, "1");
    putPolicy(Sec::Network, Cfg::NetworkKey::RateLimit, "700");
    putPolicy(Sec::Network, Cfg::destinationValueName(1, Cfg::DestinationField::Host), "policy.example");
    const std::string page = show();
    // The rate field shows the policy's 700 and is disabled.
    EXPECT_TRUE(std::regex_search(page, std::regex("name=\"RateLimit\"[^>]*700[^>]* disabled")));
    EXPECT_TRUE(contains(page, "<i class='fa fa-exclamation-triangle'></i>AGP</span>"));
    // The empty row of a list a policy supplies is locked too.
    EXPECT_TRUE(std::regex_search(page, std::regex("name=\"NetworkOutput2_DNSNAME\"[^>]* disabled")));

    // A crafted post sets the locked fields: the check box left out (0), another rate, a host in the locked row.
    const reply r = post(with(unchanged(2, 1), {{"RateLimit", "5"},
                                                {"NetworkOutput1_DNSNAME", "policy.example"},
                                                {"NetworkOutput2_DNSNAME", "crafted.example"}}));
    EXPECT_EQ(r.status, 302) << r.content.substr(0, 3000);
    // The policy values win and the post is still saved, not refused.
    EXPECT_EQ(config->getInt(Sec::Config, Cfg::ConfigKey::UseUTC), 1u);
    EXPECT_EQ(config->getInt(Sec::Network, Cfg::NetworkKey::RateLimit), 700u);
    for (const auto& d : config->getDestinations()) EXPECT_NE(d.target.host, "crafted.example");
}

TEST_F(NetworkPageTest, EventSourceIdValuesReachTheScriptAsJsonStrings)
{
    // Ends with a backslash so that escaping of '\' is checked too.
    const std::string hostile = "a\"</script><script>alert(1)</script>\\";
    const reply r = post(with(unchanged(), {{"EventSourceIdType", "1"}, {"EventSourceIdInput", hostile}}));
    ASSERT_EQ(r.status, 200);
    // The rejected text stays in the input through the script, JSON-encoded, with the shortened failure under it.
    EXPECT_TRUE(contains(r.content, "\"value\": \"a\\\"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)"
                                    "\\u003c\\/script\\u003e\\\\\""))
        << r.content;
    EXPECT_TRUE(contains(r.content, "\"validation_err\": \"Invalid character in Event Source Id text.\""));
    EXPECT_TRUE(contains(r.content, "var initialSelectedType = 1;"));
    EXPECT_FALSE(contains(r.content, "<script>alert(1)"));

    // Type NONE with a text: the text is dropped before the checks, so the post is saved.
    EXPECT_EQ(post(with(unchanged(), {{"EventSourceIdType", "0"}, {"EventSourceIdInput", "$$bad text$$"}})).status,
              302);
    // A valid text with type 1 is saved and shown back in the script as a JSON string.
    EXPECT_EQ(post(with(unchanged(), {{"EventSourceIdType", "1"}, {"EventSourceIdInput", "dc01-audit"}})).status, 302);
    EXPECT_EQ(config->getString(Sec::Config, Cfg::ConfigKey::EventSourceIdText), "dc01-audit");
    EXPECT_TRUE(contains(show(), "\"value\": \"dc01-audit\""));

    // A free text configured empty is reported.
    config->setEventSourceIdText("");
    EXPECT_TRUE(contains(show(), "Event source Id text is empty."));
}

TEST_F(NetworkPageTest, ConfiguredDestinationsGiveTheirWarnings)
{
    const std::string fqdn = getFqdn();
    // The number of warnings about the list is counted, and each expected part must occur in at
    // least one of them.
    struct Case {
        std::vector<DestinationConfig> list;
        std::vector<std::string> warnings;  // each a part of one warning, in any order
        std::size_t count;                  // warnings about the list in all
    } cases[] = {
        {{network("127.0.0.1", 6161, Protocol::TCP, OutputFormatType::VEXIL)}, {"render the webUI inaccessible."}, 1},
        {{network("localhost", 514, Protocol::UDP, OutputFormatType::SYSLOG)}, {}, 0},
        {{network("10.1.1.1", 6163, Protocol::UDP, OutputFormatType::VEXIL)},
         {"6163 as the port for host 10.1.1.1 to use protocol UDP", "logs for UDP host 10.1.1.1 to a port 6163"},
         2},
        {{network("10.1.1.1", 514, Protocol::UDP, OutputFormatType::JSON)}, {}, 0},
        {{network("10.1.1.1", 514, Protocol::TLS, OutputFormatType::JSON)},
         {"SYSLOG normally uses port 514 for UDP/TCP or port 6514 for TLS."},
         1},
        {{network("10.1.1.1", 514, Protocol::TCP, OutputFormatType::VEXIL)},
         {"whereas Vexil Central uses port 6161", "to ports 514 or 6514 that is normally SYSLOG format"},
         2},
        {{network("10.1.1.1", 6164, Protocol::TLS_AUTH, OutputFormatType::VEXIL)},
         {"You have not configured TLS Authentication Key yet for destination 10.1.1.1. Using default"},
         1},
        {{network("10.1.1.1", 6164, Protocol::TLS_AUTH, OutputFormatType::VEXIL, "Own-Key-1234")}, {}, 0},
        {{network("10.1.1.1", 514, Protocol::UDP, OutputFormatType::SYSLOG),
          network("localhost", 6164, Protocol::TLS_AUTH, OutputFormatType::VEXIL)},
         {"yet for destination localhost.", "Please remove 127.0.0.1/localhost"},
         2},
        {{file("C:\\Cache\\a.log", OutputFormatType::VEXIL, ",")},
         {"You have specified VEXIL or VEXIL V2 format for destination . If this destination"},
         1},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The list is set in memory only; the page reads the running configuration.
        config->setDestinations(cases[i].list);
        // The warnings as the page shows them, once.
        const std::string page = show();
        const std::string warning = "<div class=\"notification-area \nwarning\n";
        std::size_t count = 0;
        std::string all;
        // Each warning block runs from its opening marker to the next "</div>".
        for (auto at = page.find(warning); at != std::string::npos; at = page.find(warning, at + 1)) {
            const std::string block = page.substr(at, page.find("</div>", at) - at);
            all += block + "\n";
            // Only blocks with these phrases count, so warnings of other kinds on the page are
            // left out.
            if (contains(block, "You have") || contains(block, "Please remove")) ++count;
        }
        EXPECT_EQ(count, cases[i].count) << "case " << i;
        for (const auto& part : cases[i].warnings) EXPECT_TRUE(contains(all, part)) << "case " << i << ": " << part << "\n" << all;
    }
    // A TLS destination with certificates accepted unchecked says so.
    config->setString(Sec::Certificate, Cfg::CertificateKey::DestinationCertPreference, "ANY");
    config->setDestinations({network("10.1.1.1", 6514, Protocol::TLS, OutputFormatType::SYSLOG)});
    EXPECT_TRUE(contains(show(), "Network destinations accept any certificate (ANY)"));
}

TEST_F(NetworkPageTest, APostWithoutThisPagesFormSavesNothing)
{
    const std::string before = snapshot();
    // No form at all in the session: back to the page.
    const reply first = browser->send(method_post, "/network", with(unchanged(), {{"Clientname", "crafted"}}));
    EXPECT_EQ(first.status, 302);
    EXPECT_EQ(first.location, "/network");
    // Another page's form in the session: the page is shown again with the warning.
    const reply other = browser->get("/agentlog");
    const reply second = browser->send(method_post, "/network",
                                       with(unchanged(), {{"Clientname", "crafted"},
                                                          {"nonce", Browser::formNonceIn(other.content)}}));
    // A nonce from the other page's form is answered with the invalid-session warning, not a save.
    EXPECT_EQ(second.status, 200);
    EXPECT_TRUE(contains(second.content, "Your session has become invalid, please try again"));
    EXPECT_EQ(snapshot(), before);
}

TEST_F(NetworkPageTest, TheChosenAdapterGivesTheHostAddressAndItsName)
{
    // One adapter has one address, the other two; the third field of each option follows the
    // adapter's flag as 0 or 1.
    probe->table = {FakeHostProbe::adapter(adapterA, {"192.0.2.10"}, false),
                    FakeHostProbe::adapter(adapterB, {"198.51.100.7", "198.51.100.8"}, true)};
    // The configured address is the second one of adapter B, and the page preselects exactly that
    // option.
    config->setString(Sec::Config, Cfg::ConfigKey::HostIP, "198.51.100.8");
    const std::string page = show();
    const std::string chosen = adapterB + "|Adapter " + adapterB + "|1|198.51.100.8";
    EXPECT_TRUE(contains(page, "<option value=\"" + chosen + "\" selected>")) << page;
    EXPECT_FALSE(contains(page, "No IP address found for the host"));

    const std::string other = adapterA + "|Adapter " + adapterA + "|0|192.0.2.10";
    // Choosing an offered option stores both its address and its adapter id.
    EXPECT_EQ(post(with(unchanged(), {{"UseHostIP", "1"}, {"HostIP", other}})).status, 302);
    EXPECT_EQ(config->getString(Sec::Config, Cfg::ConfigKey::HostIP), "192.0.2.10");
    EXPECT_EQ(config->getString(Sec::Config, Cfg::ConfigKey::HostGUID), adapterA);
    // An address the page did not offer is refused.
    const reply crafted = post(with(unchanged(), {{"HostIP", adapterA + "|Adapter|0|203.0.113.9"}}));
    EXPECT_TRUE(contains(crafted.content, "Invalid value for HostIP"));
    EXPECT_EQ(config->getString(Sec::Config, Cfg::ConfigKey::HostIP), "192.0.2.10");
}

} // namespace
