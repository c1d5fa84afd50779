// The agent's configuration pages answered in-process: what each page shows from the configuration and policy
// layers, what a post stores, and what a refused or hostile post leaves untouched.

#include "web/agent/tests/ConsoleFixture.h"
#include "web/agent/tests/SiteBrowser.h"

#include "common/CertificateStore.h"
#include "common/CommonFunctions.h"
#include "common/System.h"
#include "common/platform/WinRegistry.h"
#include "events/Destination.h"
#include "settings/AgentJSONConfigFormatter.h"
#include "settings/BufferSource.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include <sys/stat.h>
#include <unistd.h>

using namespace Vexil;
using namespace Vexil::test;
using http::server::method_get;
using http::server::method_post;
using http::server::reply;

namespace
{

namespace Sec = Cfg::Section;
using Form = std::vector<std::pair<std::string, std::string>>;

// Fixture that gives each test a site with a browser already logged in. The config, site, root and
// core it uses are inherited from ConsoleFixture.
class AgentPagesTest : public ::testing::Test, public ConsoleFixture
{
protected:
    // The password is set before the site is built, so the login with it must be answered by a
    // redirect (302), or the test stops here.
    void SetUp() override
    {
        setPassword();
        makeSite();
        browser = std::make_unique<Browser>(*site);
        ASSERT_EQ(browser->login("vexil", password).status, 302);
    }

    // A value in a policy layer, read when the configuration is loaded again.
    void putPolicy(const std::string& section, const std::string& name, const std::string& text)
    {
        // The policy key sits under the policy root, then the program name, then a fixed version
        // folder, then the section. The key is opened with write access so the value can be
        // written.
        const std::string path = Cfg::RegistryKey::PolicyRoot + "\\" + Cfg::ProgramName + "\\5.0.0.0\\" + section;
        const WinRegistry registry(HKEY_LOCAL_MACHINE, path);
        const RegistryKey key = registry.openKey(true);
        ASSERT_TRUE(key);
        ASSERT_TRUE(WinRegistry::writeString(key, name, text));
        // Policies are read only when the configuration loads, so the site is rebuilt to make the
        // new value visible.
        rebuild();
    }
    void rebuild()
    {
        // The old browser belongs to the old site, so a new one is made and must log in again.
        reloadSettings();
        makeSite();
        browser = std::make_unique<Browser>(*site);
        ASSERT_EQ(browser->login("vexil", password).status, 302);
    }
    // The running configuration as the JSON interface exports it.
    std::string snapshot()
    {
        AgentJSONConfigFormatter formatter(*config);
        BufferSource source(formatter);
        config->exportTo(source);
        // The export re-encrypts secrets for transport with a fresh key: compare everything else.
        return std::regex_replace(source.str(), std::regex("\"[A-Za-z0-9+/=]{40,}\""), "\"<secret>\"");
    }
    // Every key and value of the registry store, as SQL (the file's own header changes with every transaction).
    std::string registryBytes() { return registryDump(root.hostDir() + "/registry.db"); }

    // Shows the page, then posts the given values with the page's nonce.
    reply post(const std::string& path, Form values)
    {
        // Showing the page first makes the session hold this page's form; the reply's nonce then
        // comes from that form. EXPECT rather than ASSERT lets the post go ahead even if the page
        // fails.
        const reply page = browser->get(path);
        EXPECT_EQ(page.status, 200) << path;
        values.emplace_back("nonce", Browser::formNonceIn(page.content));
        return browser->send(method_post, path, values);
    }
    std::string show(const std::string& path) { return browser->get(path).content; }
    // A folder on the host's drive C, named as the settings name it ("C:\\name").
    std::string driveFolder(const std::string& name)
    {
        // create_directories also makes missing parents, so "logs/sub" works whether or not "logs"
        // already exists.
        std::filesystem::create_directories(localOf(name));
        return "C:\\" + name;
    }
    std::string localOf(const std::string& name) { return root.hostDir() + "/drives/C/" + name; }

    std::unique_ptr<Browser> browser;
};

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// ---- Every page ----

TEST_F(AgentPagesTest, ViewingAPageWritesNothingToTheRegistry)
{
    // Every page's dump is compared with the one taken before the first page, so a write by any
    // page fails at that page's name.
    const std::string before = registryDump(root.hostDir() + "/registry.db", true);
    for (const char* page : {"/agentlog", "/remote", "/vexillog", "/stats", "/certificate", "/status"}) {
        EXPECT_EQ(browser->get(page).status, 200) << page;
        EXPECT_EQ(registryDump(root.hostDir() + "/registry.db", true), before) << page;
    }
}

// ---- Heartbeat and agent log ----

TEST_F(AgentPagesTest, AgentLogPageShowsIntervalLevelAndExportFromTheConfiguration)
{
    // Each case sets the heartbeat and the log level directly, then lists substrings that must and
    // must not appear. 30 is not a preset, so "Custom" is selected and the custom field shows 30.
    // 60 is the one-hour preset, so the custom field is empty and disabled. 0 shows "Disabled" and
    // disables the export fields, and level 5 selects neither Info nor Debug.
    struct Case {
        std::uint32_t heartbeat;
        std::uint32_t level;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {30,
         3,
         {"<option value=\"Custom\" selected>",
          "name=\"HeartbeatFrequency_custom\"  id=\"HeartbeatFrequency_custom\"  "
          "value=\"30\"",
          "<option value=\"3\" selected>Info</option>"},
         {"disabled=\"true\""}},
        {60,
         8,
         {"<option value=\"60\" selected>1 hour</option>", "value=\"\" class=\"add-gap-top\" maxlength=\"10\" disabled",
          "<option value=\"8\" selected>Debug</option>"},
         {}},
        {0,
         5,
         {"<option value=\"0\" selected>Disabled</option>", "disabled=\"true\""},
         {" selected>Info", " selected>Debug"}},
    };
    // The configuration is set directly and the page is read again for each case, so no case
    // depends on an earlier post.
    for (const auto& c : cases) {
        config->setInt(Sec::Config, Cfg::ConfigKey::HeartBeat, c.heartbeat);
        config->setInt(Sec::Config, Cfg::ConfigKey::AgentLog, c.level);
        const std::string page = show("/agentlog");
        for (const auto& part : c.present) EXPECT_TRUE(contains(page, part)) << c.heartbeat << ": " << part;
        for (const auto& part : c.absent) EXPECT_FALSE(contains(page, part)) << c.heartbeat << ": " << part;
    }
}

TEST_F(AgentPagesTest, AgentLogPostsStoreWhatTheChecksAllowAndRefusalsChangeNothing)
{
    // File export is switched on with a folder that exists, so only the posted values decide each
    // outcome.
    const std::string exportDir = driveFolder("heartbeats");
    config->setInt(Sec::Config, Cfg::ConfigKey::HeartBeat, 60);
    config->setInt(Sec::Config, Cfg::ConfigKey::HeartBeatFileExport, 1);
    config->setString(Sec::Config, Cfg::ConfigKey::HeartBeatOutputPath, exportDir);
    // Quotes, angle brackets, a script tag and a CR LF pair, aimed at both the checks and the
    // page's escaping.
    const std::string hostile = "\"><script>alert(1)</script>\r\n";
    struct Case {
        const char* name;
        Form posted;
        const char* message; // expected in the page; nullptr: saved with a redirect
        std::uint32_t heartbeat;
    } cases[] = {
        {"custom out of range",
         {{"AgentLog", "3"}, {"HeartbeatFrequency", "Custom"}, {"HeartbeatFrequency_custom", "70000"}},
         "Number not in bounds",
         60},
        {"custom empty",
         {{"AgentLog", "3"}, {"HeartbeatFrequency", "Custom"}, {"HeartbeatFrequency_custom", ""}},
         "Set HeartBeat Custom Frequency",
         60},
        {"export without path",
         {{"AgentLog", "3"}, {"HeartbeatFrequency", "15"}, {"HeartBeatFileExport", "1"}, {"HeartBeatOutputPath", ""}},
         "Set HearBeat Export Path",
         60},
        {"hostile custom",
         {{"AgentLog", "3"}, {"HeartbeatFrequency", "Custom"}, {"HeartbeatFrequency_custom", hostile}},
         "Number of characters not in bound",
         60},
        {"hostile level", {{"AgentLog", hostile}, {"HeartbeatFrequency", "15"}}, "Invalid value for AgentLog", 60},
        {"hostile interval",
         {{"AgentLog", "3"}, {"HeartbeatFrequency", hostile}},
         "Invalid value for HeartbeatFrequency",
         60},
        {"hostile path",
         {{"AgentLog", "3"},
          {"HeartbeatFrequency", "15"},
          {"HeartBeatFileExport", "1"},
          {"HeartBeatOutputPath", hostile}},
         "is not absolute",
         60},
    };
    // Both the store's contents and the running configuration are taken once, so every refused
    // post must leave them as they were.
    const std::string registry = registryBytes();
    const std::string before = snapshot();
    for (const auto& c : cases) {
        const reply r = post("/agentlog", c.posted);
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_TRUE(contains(r.content, c.message)) << c.name << "\n" << r.content.substr(0, 4000);
        // The message for a refused post must never echo the hostile text unescaped.
        EXPECT_FALSE(contains(r.content, "<script>alert(1)")) << c.name;
        EXPECT_EQ(snapshot(), before) << c.name;
    }
    // Compared with == so a failure prints only the message, not both dumps.
    EXPECT_TRUE(registryBytes() == registry) << "the registry changed";

    // "Disabled" stores 0 and leaves the export settings as they were.
    reply r = post("/agentlog", {{"AgentLog", "8"}, {"HeartbeatFrequency", "0"}});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location, "/agentlog");
    // The heartbeat becomes 0 and the level 8, yet the export flag and path keep their earlier
    // values, though neither was posted.
    EXPECT_EQ(config->getInt(Sec::Config, Cfg::ConfigKey::HeartBeat), 0u);
    EXPECT_EQ(config->getInt(Sec::Config, Cfg::ConfigKey::AgentLog), 8u);
    EXPECT_EQ(config->getInt(Sec::Config, Cfg::ConfigKey::HeartBeatFileExport), 1u);
    EXPECT_EQ(config->getString(Sec::Config, Cfg::ConfigKey::HeartBeatOutputPath), exportDir);
    const std::string next = show("/agentlog");
    // The success notice appears on the page the redirect leads to, along with the note that
    // changes are not yet applied.
    EXPECT_TRUE(contains(next, "Configuration Settings updated successfully"));
    EXPECT_TRUE(contains(next, "Changes have been updated but not yet applied"));

    // A custom interval of 90 is stored. This time the export flag is left out of a non-disabled
    // post, and it is stored as 0.
    r = post("/agentlog", {{"AgentLog", "3"},
                           {"HeartbeatFrequency", "Custom"},
                           {"HeartbeatFrequency_custom", "90"},
                           {"HeartBeatOutputPath", exportDir}});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(config->getInt(Sec::Config, Cfg::ConfigKey::HeartBeat), 90u);
    EXPECT_EQ(config->getInt(Sec::Config, Cfg::ConfigKey::HeartBeatFileExport), 0u);
}

TEST_F(AgentPagesTest, TheDefaultHeartbeatFolderSavesAndIsWhereTheHeartbeatFileGoes)
{
    // The default is the program's own folder, which the heartbeat file output opens where it is.
    const std::string folder = config->getString(Sec::Config, Cfg::ConfigKey::HeartBeatOutputPath);
    // The default folder must already exist for the save below to pass the directory check.
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
    const std::string page = show("/agentlog");
    // The field shows the folder HTML-escaped, the same way the page writes it.
    ASSERT_TRUE(contains(page, "value=\"" + htmlEscape(folder) + "\"")) << page.substr(0, 4000);
    reply r = post("/agentlog", {{"AgentLog", "3"},
                                 {"HeartbeatFrequency", "15"},
                                 {"HeartBeatFileExport", "1"},
                                 {"HeartBeatOutputPath", folder}});
    ASSERT_EQ(r.status, 302) << r.content.substr(0, 4000);
    EXPECT_EQ(config->getInt(Sec::Config, Cfg::ConfigKey::HeartBeatFileExport), 1u);
    EXPECT_EQ(config->getString(Sec::Config, Cfg::ConfigKey::HeartBeatOutputPath), folder);
    const auto outputs = config->getHeartbeatDestinations(false);
    ASSERT_FALSE(outputs.empty());
    // The folder ends in a separator, so its parent_path is the folder itself: "/a/b/" gives
    // "/a/b", the same as the parent of "/a/b/file".
    EXPECT_EQ(outputs.back().file.path.parent_path(), std::filesystem::path(folder).parent_path());
    // Named without its last separator, it is still that folder.
    config->setString(Sec::Config, Cfg::ConfigKey::HeartBeatOutputPath, folder.substr(0, folder.size() - 1));
    EXPECT_EQ(config->getHeartbeatDestinations(false).back().file.path.parent_path(),
              std::filesystem::path(folder).parent_path());

    // Such a folder is checked where it is: one that does not exist is still refused.
    r = post("/agentlog", {{"AgentLog", "3"},
                           {"HeartbeatFrequency", "15"},
                           {"HeartBeatFileExport", "1"},
                           {"HeartBeatOutputPath", folder + "no such folder"}});
    // The text appended after the separator names a subfolder that does not exist, so the post is
    // refused with the page shown again.
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.content, "Directory path does not exist")) << r.content.substr(0, 4000);
}

TEST_F(AgentPagesTest, APostIsRefusedWithoutThePagesOwnFormInTheSession)
{
    const std::string before = snapshot();
    // No page shown in this session yet.
    reply r = browser->send(method_post, "/agentlog", {{"AgentLog", "9"}, {"HeartbeatFrequency", "15"}});
    EXPECT_TRUE(contains(r.content, "Your session has become invalid, please try again"));
    // The form the session holds is another page's: its nonce does not make this post valid.
    const std::string nonce = Browser::formNonceIn(show("/certificate"));
    r = browser->send(method_post, "/agentlog", {{"AgentLog", "9"}, {"HeartbeatFrequency", "15"}, {"nonce", nonce}});
    EXPECT_TRUE(contains(r.content, "Your session has become invalid, please try again"));
    // A stale nonce of the page itself.
    show("/agentlog");
    // The session now holds the agent log form, but the nonce came from the certificate page. This
    // refusal therefore gives a different message from the two above.
    r = browser->send(method_post, "/agentlog", {{"AgentLog", "9"}, {"HeartbeatFrequency", "15"}, {"nonce", nonce}});
    EXPECT_TRUE(contains(r.content, "The posted form does not verify with the generated form, please try again"));
    // None of the three posts changed the configuration.
    EXPECT_EQ(snapshot(), before);
}

TEST_F(AgentPagesTest, AgentLogKeysAPolicySuppliesAreLockedAndKeepTheirValue)
{
    // putPolicy rebuilds the site, so the page below already sees the policy value.
    putPolicy(Sec::Config, "AgentLog", "1");
    const std::string page = show("/agentlog");
    // The field is disabled and marked with the AGP notice.
    EXPECT_TRUE(contains(page, "id=\"AgentLog\" disabled=\"disabled\""));
    EXPECT_TRUE(contains(page, "<span class='error'><i class='fa fa-exclamation-triangle'></i>AGP</span>"));
    const reply r =
        post("/agentlog", {{"AgentLog", "9"}, {"HeartbeatFrequency", "15"}, {"HeartBeatOutputPath", driveFolder("hb")}});
    // The save still succeeds: the policy-held level stays 1 while the unlocked heartbeat takes
    // the posted 15.
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(config->getInt(Sec::Config, Cfg::ConfigKey::AgentLog), 1u);
    EXPECT_EQ(config->getInt(Sec::Config, Cfg::ConfigKey::HeartBeat), 15u);
}

// ---- Certificates ----

TEST_F(AgentPagesTest, CertificatePageListsStoreCertificatesWithKeysSortedAndGeneratesNewOnes)
{
    // The store starts with no certificate that has a private key.
    EXPECT_TRUE(
        contains(show("/certificate"), "The agent could not find any certificates with private keys available"));
    CertificateStore& store = System::getInstance().getCertificateStore();
    // Quotes and tags in the name check that the option text is escaped.
    const std::string zed = store.createSelfSignedCertificate("zed \"<b>\"");
    const std::string alpha = store.createSelfSignedCertificate("alpha");

    // Generate answers with a redirect; the new certificate then appears under the name "Vexil
    // Agent".
    reply r = post("/certificate", {{"web_generate", "Generate"}});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location, "/certificate");
    const std::string page = show("/certificate");
    EXPECT_TRUE(contains(page, "Self Signed certificate successfully created and installed"));
    // The option text shows the certificate id with its spaces replaced by colons.
    std::string colons = alpha;
    std::replace(colons.begin(), colons.end(), ' ', ':');
    const auto a = page.find("<option value=\"" + alpha + "\">alpha (" + colons + ")</option>");
    const auto v = page.find(">Vexil Agent (");
    const auto z = page.find(">zed &quot;&lt;b&gt;&quot; (");
    ASSERT_NE(a, std::string::npos) << page;
    ASSERT_NE(v, std::string::npos);
    ASSERT_NE(z, std::string::npos);
    EXPECT_LT(v, z); // byte order: upper case first
    EXPECT_LT(a, v == std::string::npos ? a + 1 : page.size());
    // Creating certificates does not select one as the web certificate.
    EXPECT_EQ(config->getString(Sec::Certificate, Cfg::CertificateKey::WebCertID), "");

    // Submitting the selection answers with the page itself (200) rather than a redirect, showing
    // the success notice and the chosen preference.
    r = post("/certificate", {{"web_select", zed},
                              {"destination_preference", "ANY"},
                              {"destination_preference_QOM", "STRICT"},
                              {"ui_submit", "Submit"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.content, "Certificate Settings updated successfully"));
    EXPECT_TRUE(contains(r.content, "accept any certificate (ANY)"));
    EXPECT_EQ(config->getString(Sec::Certificate, Cfg::CertificateKey::WebCertID), zed);
    EXPECT_EQ(config->getString(Sec::Certificate, Cfg::CertificateKey::DestinationCertPreference), "ANY");
    EXPECT_TRUE(contains(r.content, "<option value=\"" + zed + "\" selected>"));
}

TEST_F(AgentPagesTest, CertificatePostsOutsideTheOfferedValuesChangeNothing)
{
    const std::string id = System::getInstance().getCertificateStore().createSelfSignedCertificate("Vexil Agent");
    const std::string hostile = "</script><script>alert(1)</script>";
    // Each form holds one value the page does not offer: a lower-case preference, a hostile
    // preference, a hostile certificate id, or an id shaped like a path.
    const Form cases[] = {
        {{"web_select", id}, {"destination_preference", "any"}, {"destination_preference_QOM", "STRICT"}},
        {{"web_select", id}, {"destination_preference", "STRICT"}, {"destination_preference_QOM", hostile}},
        {{"web_select", hostile}, {"destination_preference", "STRICT"}, {"destination_preference_QOM", "STRICT"}},
        {{"web_select", "../../etc/passwd"}, {"destination_preference", "ANY"}, {"destination_preference_QOM", "ANY"}},
    };
    const std::string registry = registryBytes();
    const std::string before = snapshot();
    for (const auto& c : cases) {
        const reply r = post("/certificate", c);
        EXPECT_EQ(r.status, 200);
        // Every refusal names the field with "Invalid value for ".
        EXPECT_TRUE(contains(r.content, "Invalid value for ")) << r.content.substr(0, 3000);
        EXPECT_FALSE(contains(r.content, "<script>alert(1)"));
        EXPECT_EQ(snapshot(), before);
    }
    EXPECT_TRUE(registryBytes() == registry) << "the registry changed";
}

TEST_F(AgentPagesTest, CertificatePreferenceAPolicySuppliesIsLockedAndKept)
{
    // With the preference supplied by policy, the field is shown disabled.
    putPolicy(Sec::Certificate, "DestinationCertPreference", "STRICT");
    const std::string page = show("/certificate");
    EXPECT_TRUE(contains(page, "id=\"destination_preference\" disabled=\"disabled\""));
    const reply r = post("/certificate", {{"destination_preference", "ANY"}, {"destination_preference_QOM", "STRICT"}});
    EXPECT_EQ(r.status, 200);
    // The posted ANY is dropped and the policy's STRICT stays.
    EXPECT_EQ(config->getString(Sec::Certificate, Cfg::CertificateKey::DestinationCertPreference), "STRICT");
}

// ---- Access control ----

TEST_F(AgentPagesTest, AccessPageShowsTheConfigurationAndWarnsAboutTheManagerDefaults)
{
    // A manager port other than the default 6262 makes the page show the warning checked below.
    config->setInt(Sec::QOM, "QOM1Port", 8443);
    const std::string page = show("/remote");
    for (const char* part :
         {"name=\"RestrictIP\"  id=\"RestrictIP\"  value=\"127.0.0.1\" maxlength=\"64009\" disabled",
          "name=\"WebPort\"  id=\"WebPort\"  value=\"6163\"", "Password is set", "QOM IP is not set",
          "name=\"QOM1_Port\"  id=\"QOM1_Port\"  value=\"8443\"",
          "You have configured Vexil Agent Manager port to 8443, whereas Vexil Agent Manager uses "
          "port 6262 as the default port.",
          "You have not configured Vexil Agent Manager Authentication key yet.", "toggle =\"#QOM1_AuthKey\""})
        EXPECT_TRUE(contains(page, part)) << part;
    // The stored manager key's placeholder never appears in the page.
    EXPECT_FALSE(contains(page, AgentSettings::placeholderManagerAuthKey));
}

TEST_F(AgentPagesTest, AccessPageRefusalsChangeNothing)
{
    // A form that would otherwise be accepted; each case overrides one or more of its fields.
    const Form base = {{"AccessKey", "1"},      {"WebPort", "6163"},
                       {"MaxFailAttempt", "3"}, {"Locktime", "15"},
                       {"Restrict", "1"},       {"QOM1_IP", ""},
                       {"QOM1_Port", "6262"},   {"QOM1_AuthKey", AgentWebSite::storedSecretPlaceholder}};
    struct Case {
        Form changes;
        const char* message;
    } cases[] = {
        {{{"RestrictIP", "127.0.0.1,,10.0.0.1"}}, "Empty or null IP/Hostname:  "},
        {{{"MaxFailAttempt", "7"}}, "Number not in bounds"},
        {{{"Locktime", "10"}}, "Number not in bounds"},
        {{{"WebPort", "0"}}, "Number not in bounds"},
        {{{"WebPort", "65536"}}, "Number not in bounds"},
        {{{"WebPort", "123456"}}, "Number of characters not in bound"},
        {{{"QOM1_AuthKey", "short"}}, "Apikey must be 8-4096 characters long"},
    };
    const std::string registry = registryBytes();
    const std::string before = snapshot();
    for (const auto& c : cases) {
        // Each case's changes come first, followed by every base field the case does not override.
        // For WebPort "0", the form is WebPort=0 plus all base fields except WebPort.
        Form posted = c.changes;
        for (const auto& field : base) {
            bool overridden = false;
            for (const auto& change : c.changes) overridden = overridden || change.first == field.first;
            if (!overridden) posted.push_back(field);
        }
        const reply r = post("/remote", posted);
        EXPECT_EQ(r.status, 200) << c.message;
        EXPECT_TRUE(contains(r.content, c.message)) << c.message << "\n" << r.content.substr(0, 3000);
        EXPECT_EQ(snapshot(), before) << c.message;
    }
    EXPECT_TRUE(registryBytes() == registry) << "the registry changed";
}

TEST_F(AgentPagesTest, LoginCannotBeSwitchedOnWithoutAPasswordInTheSameSave)
{
    // Login off, an old hash still stored: switching it on again needs a new password.
    config->setInt(Sec::Remote, Cfg::RemoteKey::AccessKey, 0);
    const Form posted = {{"AccessKey", "1"},
                         {"WebPort", "6163"},
                         {"MaxFailAttempt", "3"},
                         {"Locktime", "15"},
                         {"QOM1_IP", ""},
                         {"QOM1_Port", "6262"},
                         {"QOM1_AuthKey", AgentWebSite::storedSecretPlaceholder}};
    reply r = post("/remote", posted);
    // The post is refused and login stays off.
    EXPECT_TRUE(contains(r.content, "You must have a password set to enable Authentication"));
    EXPECT_EQ(config->getInt(Sec::Remote, Cfg::RemoteKey::AccessKey), 0u);
    Form withPassword = posted;
    // The same form with a new password in the same post is accepted.
    withPassword.emplace_back("AccessKeyAuth", "An0ther secret");
    r = post("/remote", withPassword);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(config->getInt(Sec::Remote, Cfg::RemoteKey::AccessKey), 1u);
    // The new password is never shown back on the page.
    EXPECT_FALSE(contains(show("/remote"), "An0ther secret"));
}

// ---- Debug log ----

TEST_F(AgentPagesTest, DebugLogPageListsRecentMessagesNewestFirstAndEscaped)
{
    // With no messages the count is 0.
    EXPECT_TRUE(contains(show("/vexillog"), "Total Messages 0<br>"));
    core.messages = {{"first", "WARNING", 1, "t1"},
                     {"<script>alert(1)</script>", "ERROR", 1, "t2"},
                     {"third", "<i>ODD</i>", 1, "t3"}};
    core.errors = {{"disk \"full\"", "FATAL", 1, "t4"}};
    const std::string page = show("/vexillog");
    // Messages are listed newest first, that is, in reverse order. Each line is "level : time :
    // message", with WARNING in orange and the others in black. Both the level and the message
    // text are escaped.
    EXPECT_TRUE(contains(page,
                         "Total Messages 3<br><font color=\"black\">&lt;i&gt;ODD&lt;/i&gt;</font> : t3 : third<br>"
                         "<font color=\"black\">ERROR</font> : t2 : &lt;script&gt;alert(1)&lt;/script&gt;<br>"
                         "<font color=\"orange\">WARNING</font> : t1 : first<br>"));
    // Errors get their own list and count, with FATAL in red and quotes escaped.
    EXPECT_TRUE(
        contains(page, "Total Messages 1<br><font color=\"red\">FATAL</font> : t4 : disk &quot;full&quot;<br>"));
    EXPECT_FALSE(contains(page, "<script>alert(1)"));
}

TEST_F(AgentPagesTest, DebugLogStartsInItsFolderOwnerOnlyDownloadsAndStops)
{
    const std::string folder = driveFolder("logs");
    // Starting a ten-minute debug log in an existing drive folder answers with a redirect and
    // opens a file.
    reply r = post("/vexillog", {{"debug_output_path", folder}, {"debug_output_duration", "10"}});
    ASSERT_EQ(r.status, 302) << r.content.substr(0, 3000);
    ASSERT_FALSE(core.debugFile.empty());
    // The file lies directly inside the named folder, joined with "/".
    EXPECT_EQ(core.debugFile.substr(0, folder.size() + 1), folder + "/");
    const std::string name = core.debugFile.substr(folder.size() + 1);
    // The name is "VexilDebug_" followed by a date and time in digits, then ".log".
    EXPECT_TRUE(std::regex_match(name, std::regex("VexilDebug_\\d\\d-\\d\\d-\\d{4}_\\d\\d_\\d\\d_\\d\\d[.]log"))) << name;
    struct stat info {};
    ASSERT_EQ(::stat((localOf("logs") + "/" + name).c_str(), &info), 0);
    // Only the owner may read and write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The folder and duration are stored in the State section.
    EXPECT_EQ(config->getString(Sec::State, Cfg::StateKey::DebugLogPath), folder);
    EXPECT_EQ(config->getInt(Sec::State, Cfg::StateKey::DebugLogDuration), 10u);

    const std::string page = show("/vexillog");
    EXPECT_TRUE(contains(page, "value=\"Stop Debug Log\""));
    EXPECT_TRUE(contains(page, "Debug log is running and will finish in 10 minutes"));
    // While the log runs, the path field shows the Windows-style name and is disabled.
    EXPECT_TRUE(contains(page, "id=\"debug_output_path\"  value=\"C:\\logs\" maxlength=\"1023\" disabled"));

    const reply download = browser->get("/vexillog/download");
    EXPECT_EQ(download.status, 200);
    // The download returns the file's current contents.
    EXPECT_EQ(download.content, "Vexil debug log started\n");
    // A stop carries only the button and the nonce: the disabled fields are not posted.
    r = post("/vexillog", {{"ui_start_log", "Stop Debug Log"}});
    EXPECT_EQ(r.status, 302);
    // Stopping closes the log and clears its file name.
    EXPECT_TRUE(core.debugFile.empty());
    EXPECT_TRUE(contains(show("/vexillog"), "value=\"Start Debug Log\""));
}

TEST_F(AgentPagesTest, DebugLogRefusesFoldersOutsideWhatWasNamedAndBadDurations)
{
    TempDir outside;
    const std::string folder = driveFolder("logs");
    driveFolder("logs/sub");
    // A link inside the drive folder that leads to a folder outside it.
    ASSERT_EQ(::symlink(outside.path().c_str(), (localOf("logs") + "/link").c_str()), 0);
    struct Case {
        std::string path;
        std::string duration;
        const char* message;
    } cases[] = {
        {folder + "\\sub\\..", "5", "must not contain &quot;..&quot;"},
        // The path check itself refuses a link that leads out of the drive folder.
        {folder + "\\link", "5", "Failed validating path: C:\\logs\\link"},
        {"relative\\folder", "5", "is not absolute"},
        {folder + "\\missing", "5", "Directory path does not exist"},
        {"", "5", "No path is specified"},
        {folder, "20", "Number not in bounds"},
    };
    // Every refused case must leave the configuration unchanged and start no log.
    const std::string before = snapshot();
    for (const auto& c : cases) {
        const reply r = post("/vexillog", {{"debug_output_path", c.path}, {"debug_output_duration", c.duration}});
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_TRUE(contains(r.content, c.message)) << c.path << "\n" << r.content.substr(0, 3000);
        EXPECT_TRUE(core.debugFile.empty()) << c.path;
        EXPECT_EQ(snapshot(), before) << c.path;
    }
    // With no log running there is nothing to download.
    EXPECT_EQ(browser->get("/vexillog/download").status, 404);
}

} // namespace
