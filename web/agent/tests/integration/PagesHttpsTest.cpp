// The configuration pages over HTTPS with curl: hostile posts (markup, quotes, line breaks, "</script>") come back
// escaped and are refused or stored exactly as the checks say, and a refused save leaves the registry as it was.

#include "web/agent/tests/ConsoleFixture.h"
#include "web/agent/tests/integration/CurlClient.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Vexil;
using namespace Vexil::test;

namespace
{

namespace Sec = Cfg::Section;

// Gives each test the console fixture; post() shows a page before each post, so every post carries
// a nonce from a freshly shown form.
class PagesHttpsTest : public ::testing::Test, public ConsoleFixture
{
protected:
    // Shows the page and posts the fields (url-encoded by curl) with its nonce.
    Answer post(Curl& curl, const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields)
    {
        // The GET comes first because the nonce is read from the form it returns; if the form has
        // no nonce, formNonceIn gives "" and the post goes with an empty nonce.
        const Answer page = curl.request(path);
        EXPECT_EQ(page.status, 200) << path;
        std::vector<std::string> extra;
        // Each field becomes its own --data-urlencode "name=value" argument, and curl encodes only
        // the part after the first "=". Quotes, angle brackets and the CR LF in a hostile value
        // therefore reach the server as posted text, not as form syntax.
        for (const auto& [name, value] : fields) extra.insert(extra.end(), {"--data-urlencode", name + "=" + value});
        extra.insert(extra.end(), {"--data-urlencode", "nonce=" + Curl::formNonceIn(page.body)});
        // The same Curl object, and so its cookie jar, holds the session cookie from login, which
        // both requests need.
        return curl.request(path, extra);
    }
    // Key ids included: a refused save opens no key for writing either.
    std::string registryBytes() { return registryDump(root.hostDir() + "/registry.db", true); }
};

// One value probes several escapes at once: the quotes try to leave an attribute, the tags try to
// add markup, "</script>" tries to leave a script block, and the CR LF followed by "X-Injected: 1"
// tries to add a response header.
const std::string hostile = "\"'><b>x</b></script><script>alert(1)</script>\r\nX-Injected: 1";

// A plain substring search, used for both the expected refusal texts and the markup that must not
// appear.
bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST_F(PagesHttpsTest, HostilePostsComeBackEscapedAndChangeNothing)
{
    setPassword();
    // Heartbeat files go to a folder of the host's drive C.
    std::filesystem::create_directories(root.hostDir() + "/drives/C/hb");
    config->setString(Sec::Config, Cfg::ConfigKey::HeartBeatOutputPath, "C:\\hb");
    makeSite();
    ConsoleServer server(site);
    Curl curl(server);
    // A successful login answers with a redirect (302). ASSERT ends the test otherwise, because
    // every later post needs the session.
    ASSERT_EQ(curl.login().status, 302);
    // Each case puts the hostile value in exactly one field and gives the others valid values, so
    // the expected refusal text belongs to that field.
    struct Case {
        const char* path;
        std::vector<std::pair<std::string, std::string>> fields;
        const char* refusal;
    } cases[] = {
        {"/agentlog",
         {{"AgentLog", "3"},
          {"HeartbeatFrequency", "15"},
          {"HeartBeatFileExport", "1"},
          {"HeartBeatOutputPath", hostile}},
         "is not absolute"},
        {"/agentlog", {{"AgentLog", hostile}, {"HeartbeatFrequency", "15"}}, "Invalid value for AgentLog"},
        {"/remote",
         {{"AccessKey", "1"},
          {"WebPort", "6163"},
          {"MaxFailAttempt", "3"},
          {"Locktime", "15"},
          {"RestrictIP", hostile},
          {"Restrict", "1"},
          {"QOM1_IP", ""},
          {"QOM1_Port", "6262"},
          {"QOM1_AuthKey", AgentWebSite::storedSecretPlaceholder}},
         "RestrictIP: "},
        {"/remote",
         {{"AccessKey", "1"},
          {"WebPort", hostile},
          {"MaxFailAttempt", "3"},
          {"Locktime", "15"},
          {"QOM1_IP", ""},
          {"QOM1_Port", "6262"},
          {"QOM1_AuthKey", AgentWebSite::storedSecretPlaceholder}},
         "Number of characters not in bound"},
        {"/remote",
         {{"AccessKey", "1"},
          {"WebPort", "6163"},
          {"MaxFailAttempt", "3"},
          {"Locktime", "15"},
          {"QOM1_IP", hostile},
          {"QOM1_Port", "6262"},
          {"QOM1_AuthKey", AgentWebSite::storedSecretPlaceholder}},
         "QOM1_IP"},
        {"/remote",
         {{"AccessKey", "1"},
          {"WebPort", "6163"},
          {"MaxFailAttempt", "3"},
          {"Locktime", "15"},
          {"QOM1_IP", "manager.example"},
          {"QOM1_Port", "6262"},
          {"QOM1_AuthKey", hostile}},
         "QOMAuthKeyValidator: Invalid key"},
        {"/certificate",
         {{"destination_preference", hostile}, {"destination_preference_QOM", "STRICT"}},
         "Invalid value for destination_preference"},
        {"/vexillog", {{"debug_output_path", hostile}, {"debug_output_duration", "5"}}, "is not absolute"},
        {"/vexillog", {{"debug_output_path", "C:\\hb"}, {"debug_output_duration", hostile}},
         "debug_output_duration: Value is not a number"},
    };
    // The snapshot is taken after login and before any hostile post, so only the posts can change
    // it.
    const std::string registry = registryBytes();
    const std::string outputPath = config->getString(Sec::Config, Cfg::ConfigKey::HeartBeatOutputPath);
    for (const auto& c : cases) {
        const Answer a = post(curl, c.path, c.fields);
        EXPECT_EQ(a.status, 200) << c.path;
        EXPECT_TRUE(contains(a.body, c.refusal)) << c.path << ": " << c.refusal << "\n" << a.body.substr(0, 3000);
        EXPECT_FALSE(contains(a.body, "<script>alert(1)")) << c.path;
        EXPECT_FALSE(contains(a.body, "<b>x</b>")) << c.path;
        // header() returns "" when no such header exists. A CR LF that reached the response head
        // would have made "X-Injected" a header of its own.
        EXPECT_EQ(a.header("X-Injected"), "") << c.path;
    }
    // Nothing refused reached the running configuration or the registry.
    EXPECT_EQ(config->getString(Sec::Remote, Cfg::RemoteKey::RestrictIP), "127.0.0.1");
    EXPECT_EQ(config->getString(Sec::Config, Cfg::ConfigKey::HeartBeatOutputPath), outputPath);
    // The first case posted HeartBeatFileExport=1 next to a bad path; a refused save stores none
    // of its fields, not even the valid ones.
    EXPECT_EQ(config->getInt(Sec::Config, Cfg::ConfigKey::HeartBeatFileExport), 0u);
    EXPECT_TRUE(registryBytes() == registry) << "the registry changed";
}

TEST_F(PagesHttpsTest, AccessPageNeverSendsKeysOrPasswordsAndKeepsThemWhenThePlaceholderComesBack)
{
    setPassword();
    // The manager key is stored and saved before the site is made, so the page has a real secret
    // it could leak.
    config->setString(Sec::QOM, "QOM1IP", "manager.example");
    config->setString(Sec::QOM, "QOM1AuthKey", "Manager-Secret-Key1");
    config->save();
    reloadSettings();
    makeSite();
    ConsoleServer server(site);
    Curl curl(server);
    ASSERT_EQ(curl.login().status, 302);
    // Read after login, so it is the value a save with an empty AccessKeyAuth must keep.
    const std::string storedHash = config->getString(Sec::Remote, Cfg::RemoteKey::AccessKeyAuth);
    const Answer page = curl.request("/remote");
    EXPECT_FALSE(contains(page.body, "Manager-Secret-Key1"));
    EXPECT_FALSE(contains(page.body, storedHash));
    EXPECT_FALSE(contains(page.body, "EYNURVQ_JLMU_DWD__BRKO_ZJ_HITCQL"));
    // The page says a password exists without showing the key, the stored hash or the fixed string
    // above.
    EXPECT_TRUE(contains(page.body, "Password is set"));

    // An empty AccessKeyAuth and the placeholder as QOM1_AuthKey both mean "keep what is stored".
    // RestrictIP has spaces around each entry.
    const Answer saved = post(curl, "/remote",
                              {{"AccessKey", "1"},
                               {"WebPort", "7443"},
                               {"MaxFailAttempt", "4"},
                               {"Locktime", "20"},
                               {"Restrict", "1"},
                               {"RestrictIP", " 127.0.0.1 , localhost "},
                               {"AccessKeyAuth", ""},
                               {"QOM1_IP", "manager.example"},
                               {"QOM1_Port", "6262"},
                               {"QOM1_AuthKey", AgentWebSite::storedSecretPlaceholder}});
    EXPECT_EQ(saved.status, 302) << saved.body.substr(0, 3000);
    EXPECT_EQ(config->getString(Sec::Remote, Cfg::RemoteKey::RestrictIP), "127.0.0.1,localhost");
    EXPECT_EQ(config->getInt(Sec::Remote, Cfg::RemoteKey::WebPort), 7443u);
    EXPECT_EQ(config->getString(Sec::Remote, Cfg::RemoteKey::AccessKeyAuth), storedHash);
    EXPECT_EQ(config->getManagerAuthKey(), "Manager-Secret-Key1");

    // This time a new pass phrase and a new manager key are posted, and Restrict and RestrictIP
    // are left out.
    const Answer changed = post(curl, "/remote",
                                {{"AccessKey", "1"},
                                 {"WebPort", "7443"},
                                 {"MaxFailAttempt", "4"},
                                 {"Locktime", "20"},
                                 {"AccessKeyAuth", "N3w pass phrase"},
                                 {"QOM1_IP", "manager.example"},
                                 {"QOM1_Port", "6262"},
                                 {"QOM1_AuthKey", "Another-Key-2"}});
    EXPECT_EQ(changed.status, 302);
    PasswordAuth hash;
    // The stored value is a hash, so the test can only check it by verifying the new pass phrase
    // against it.
    hash.SetFromString(config->getString(Sec::Remote, Cfg::RemoteKey::AccessKeyAuth));
    EXPECT_TRUE(hash.verify("N3w pass phrase"));
    ASSERT_EQ(config->getQOMServers().size(), 1u);
    EXPECT_EQ(config->getQOMServers()[0].managerAuthKey, "Another-Key-2");
    // The new key was stored, yet the page shown next still leaves it out.
    EXPECT_FALSE(contains(curl.request("/remote").body, "Another-Key-2"));
}

} // namespace
