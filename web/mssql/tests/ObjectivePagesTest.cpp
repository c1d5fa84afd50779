// The audit policy pages answered in-process on the service's own objective store, with the scripted ODBC driver
// as the SQL Server: the list with its statuses and Delete, the editor's round trips and the posts it refuses (the
// registry is then unchanged), the group check of a server role and the Extended Events browser.

#include "web/mssql/WindowsMSSQLAgentWebSite.h"

#include "collector/tests/ConnectorTestFacts.h"
#include "common/PasswordAuth.h"
#include "common/platform/WmiServerSettings.h"
#include "settings/ObjectiveValue.h"
#include "service/tests/ServiceTestSupport.h"
#include "testing/odbc/ScriptedOdbc.h"
#include "testing/support/RsyslogPeer.h"
#include "testing/support/SlapdPeer.h"
#include "web/agent/tests/ConsoleFixture.h"
#include "web/server/reply.h"
#include "web/server/request.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Vexil;
using namespace Vexil::test;
using http::server::reply;
using http::server::request;

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// Used as the script's "like" pattern: the trailing star lets the catalogue rows answer any
// statement that begins with this text, whatever columns or clauses follow.
const std::string catalogueLike = "SELECT DISTINCT ke.KeyWord AS Keyword*";

// A catalogue of three events: two in the "security" category, one in "errors"; login in the channel Operational and
// logout in Debug.
std::string catalogueScript(const std::string& extra = "")
{
    // The first three rows carry a category in the Keyword column and the last two carry a channel
    // name there, which gives the browser its count of two categories and three events. The
    // description of error_reported holds brackets, a comma, quotes and markup, so the editor's
    // script-text cleaning has something to strip. `sp_databases` offers only master and tempdb,
    // which is why a post naming payroll is refused. `extra` is spliced into the statements array,
    // so it must begin with a comma. `"unmatched": "ok"` lets every other statement succeed
    // without rows.
    return R"({"statements": [{"like": ")" + catalogueLike + R"(", "result": {"columns": ["Keyword:nvarchar",
        "Package:nvarchar", "Channel:nvarchar", "EventName:nvarchar", "Description:nvarchar"], "rows": [
        ["errors", "sqlserver", "Operational", "error_reported", "An error (happened), or \"not\" <b>x</b>"],
        ["security", "sqlserver", "Operational", "login", "Occurs when a login completes"],
        ["security", "sqlserver", "Debug", "logout", "Occurs when a logout completes"],
        ["Operational", "sqlserver", "Operational", "login", "Occurs when a login completes"],
        ["Debug", "sqlserver", "Debug", "logout", "Occurs when a logout completes"]]}})" +
           R"(, {"sql": "EXEC sp_databases", "result": {"columns": ["DATABASE_NAME:nvarchar", "DATABASE_SIZE:int",
        "REMARKS:varchar"], "rows": [["master", 8192, null], ["tempdb", 8192, null]]}})" +
           extra + R"(], "unmatched": "ok"})";
}

// Each test gets a fresh service host with its registry, a scripted ODBC driver standing in for
// SQL Server and a site that is already logged in. Requests go straight to `handle_request`, and
// the session cookie is carried from each reply to the next request.
class ObjectivePagesTest : public ::testing::Test {
protected:
    // The order matters: the access key, port and instance name must be in place before `makeSite`
    // builds the site, which reads them.
    ObjectivePagesTest()
    {
        // Keeps test output quiet; the add-trace test raises the level itself for its log capture.
        setLogLevel("", Severity::warning);
        host.config->load(0);
        // The console password is stored in the form `PasswordAuth` produces, so the login post
        // with `ConsoleFixture::password` succeeds.
        host.config->setString(Cfg::Section::Remote, Cfg::RemoteKey::AccessKeyAuth,
                               PasswordAuth(ConsoleFixture::password).toString());
        host.config->setInt(Cfg::Section::Remote, Cfg::RemoteKey::AccessKey, 1);
        host.config->setString(Cfg::Section::Config, "MSSQLPortNumbers", "1433");
        // The changed keys are saved before the site is created.
        host.config->save();
        // Registers only the default instance MSSQLSERVER; the Extended Events test relies on
        // `.\OTHER` being refused because this host does not offer it.
        ServiceHost::put(sqlServerRegistryRoot + "\\Instance Names\\SQL", "MSSQLSERVER", "MSSQL12.MSSQLSERVER");
        // Every test starts with the three-event catalogue and the two databases; single tests
        // replace the script when they need other answers.
        odbc.setScript(catalogueScript());
        makeSite();
    }

    // A new site on the service, logged in.
    void makeSite(const SqlLookupGate::Settings& lookups = {})
    {
        // The old site is dropped and the cookie cleared first, so the new site starts its own
        // session instead of receiving a cookie it never issued.
        site.reset();
        cookie.clear();
        // `lookups` defaults to empty settings; only the silent-directory test passes a limit.
        site = std::make_shared<WindowsMSSQLAgentWebSite>(*host.service, *host.service, *host.config, lookups);
        // The login page is fetched only for its form nonce, which the validate post must carry.
        const std::string page = send(http::server::method_get, "/auth/login").content;
        // A 302 from `/auth/validate` is what a successful login looks like; a refused login would
        // not redirect.
        const reply r = send(http::server::method_post, "/auth/validate",
                             {{"username", "vexil"}, {"password", ConsoleFixture::password}, {"nonce", nonceOf(page)}});
        EXPECT_EQ(r.status, 302);
    }

    // The first marker (with two spaces) is tried before the second, so a page that carries both
    // yields the form's nonce. The result is the 36 characters after the marker, the length of a
    // UUID in text such as the stale nonce used below. A page with neither marker gives an empty
    // nonce, which the site then refuses.
    static std::string nonceOf(const std::string& page)
    {
        // The form's own nonce, not the one of the page's restart and log-out actions.
        for (const std::string marker : {"id=\"nonce\"  value=\"", "name=\"nonce\" value=\""}) {
            const auto at = page.find(marker);
            // `substr` takes exactly 36 characters, so the closing quote of the attribute is never
            // included.
            if (at != std::string::npos) return page.substr(at + marker.size(), 36);
        }
        return "";
    }

    // Builds a request by hand. For "/ViewExEvents?exEventID=x" the path is "/ViewExEvents" and
    // the query is "exEventID=x". Without a '?', `find` returns npos and `substr` keeps the whole
    // URI as the path.
    reply send(std::uint32_t method, const std::string& uri, Params form = {})
    {
        request req;
        req.method = method;
        req.uri = uri;
        req.path = uri.substr(0, uri.find('?'));
        if (uri.find('?') != std::string::npos) req.query = uri.substr(uri.find('?') + 1);
        // A loopback client and a fixed Host header, so every request looks like it comes from the
        // same console.
        req.client_address = "127.0.0.1";
        req.headers.push_back({"Host", "console:6163"});
        // The session cookie is only sent once a reply has set one, so the first login page is
        // fetched anonymously.
        if (!cookie.empty()) req.cookies[site->getCookieName()] = cookie;
        // Only posts carry the form; a GET ignores `form` even when one is passed.
        if (method == http::server::method_post) {
            req.content_type = "application/x-www-form-urlencoded";
            req.params = std::move(form);
        }
        reply rep;
        site->handle_request(req, rep);
        // A reply that renews or replaces the session cookie updates it here, so later requests
        // stay in the same logged-in session.
        for (const auto& c : rep.cookies)
            if (c.name == site->getCookieName()) cookie = c.value;
        return rep;
    }
    // An empty string means the request was not redirected. `listAction("Objective7", "Delete")`
    // expects exactly that, because no row by that name is listed.
    static std::string location(const reply& r) { return r.status == 302 ? r.location : ""; }
    // The messages the next page shows.
    std::string messages()
    {
        std::string text;
        // One line per message, as level, a colon and the text, e.g. "0:Audit Policy deleted
        // successfully"; tests search this text for both the level and the wording.
        for (const auto& m : site->getNotificationArea().messages()) text += std::to_string(m.level) + ":" + m.text + "\n";
        return text;
    }

    // The list page, then one of its buttons.
    reply listAction(const std::string& name, const std::string& value)
    {
        // The list page is fetched first for a fresh nonce, so each button press is a post the
        // site has just offered.
        const std::string page = send(http::server::method_get, "/objective").content;
        return send(http::server::method_post, "/objective", {{name, value}, {"nonce", nonceOf(page)}});
    }
    // The editor for an action of the list page: its form page.
    std::string openEditor(const std::string& name, const std::string& value)
    {
        const reply r = listAction(name, value);
        // The editor is reached only through the list's redirect; on failure the site's messages
        // are printed to show why.
        EXPECT_EQ(location(r), "/setobjective") << messages();
        return send(http::server::method_get, "/setobjective").content;
    }

    static Params traceDefaults()
    {
        // A complete, valid trace form with only the logon/logoff group ticked and wildcard
        // matches. Posting it unchanged reproduces `traceValue`, which the copy check in the
        // refused-post test relies on.
        return {{"str_sqldb_instance", "(local)"},  {"str_sqldb_database", "master"},
                {"str_sqldb_login_type", "Login_Local"}, {"str_eventid_match_logon_logoff", "1"},
                {"str_event_match_type", "Include"}, {"str_general_match", "*"},
                {"str_user_match_type", "Include"},  {"str_user_match", "*"},
                {"VexilAlertLevel", "3"},            {"SyslogAlertLevel", "4"},
                {"CefAlertLevel", "0"},              {"LeefAlertLevel", "1"}};
    }
    // Replaces the value of every pair that already has the name, in place, so field order is
    // kept; names not present are appended. Duplicate names in `params` are all overwritten.
    static Params with(Params params, const Params& changes)
    {
        for (const auto& [name, value] : changes) {
            bool found = false;
            for (auto& p : params)
                if (p.first == name) p.second = value, found = true;
            // A change naming a new field, such as a password or a tree selection, is added at the
            // end.
            if (!found) params.emplace_back(name, value);
        }
        return params;
    }
    reply post(const std::string& page, Params params)
    {
        // The nonce is taken from the given editor page and appended last, so `params` can be
        // built without it.
        params.emplace_back("nonce", nonceOf(page));
        return send(http::server::method_post, "/setobjective", params);
    }
    std::string stored(const std::string& section, int n)
    {
        // Reading goes through the configuration's own key naming. A missing key becomes
        // "<absent>", so a test can compare a removed slot like any stored value.
        const std::string name = Cfg::objectiveValueName(static_cast<unsigned>(n));
        return host.config->hasKey(section, name) ? host.config->getString(section, name) : "<absent>";
    }
    // The raw registry file of the host; tests compare dumps taken before and after a refused
    // action to prove that nothing was written.
    std::string registry() { return registryDump(host.root.path() + "/hosts/NODE1/registry.db"); }

    // Declared before `odbc`, so the host exists while the scripted driver is set up; both exist
    // before the constructor body runs.
    ServiceHost host;
    // Built with every ODBC driver name, so any connection the site opens reaches this script.
    ScriptedOdbc odbc{allOdbcDrivers};
    // Replaced by `makeSite`; the shared pointer is what the site's constructor is given in the
    // tests that rebuild it.
    std::shared_ptr<WindowsMSSQLAgentWebSite> site;
    // The session cookie of the last reply; empty until the first login.
    std::string cookie;
};

// A trace objective of the logon group as the editor's defaults store it.
const std::string traceValue = "3,4,4,4,0,1,0,0,0,0\t,14,15,20\t***\t0\t*\t0\t(local)\tmaster\t1\t\t\t0\t\t0\t0";

// With no objectives the list shows its empty text. After that, markup placed in a match field and
// in a status message must appear escaped, never raw.
TEST_F(ObjectivePagesTest, TheListShowsEachObjectiveWithItsStatusEscaped)
{
    EXPECT_NE(send(http::server::method_get, "/objective").content.find("There are no current audit policies active."),
              std::string::npos);
    // An Extended Events value whose user match holds "<b>" and whose general match holds "<x>",
    // to show escaping in the list cells.
    const std::string xe = "1,4,4,4,0,1,0,0,0,0\tLOGON_LOGOFF_EVENTS_EX$,sqlserver.lock_acquired$,\t*<x>*\t0\t"
                           "DOM\\<b>\t0\t.\\SALES\tmaster\t1\t\t\t0\t\t0\t0";
    host.config->setString(Cfg::Section::Objective, "Objective1", traceValue);
    host.config->setString(Cfg::Section::Objective, "Objective2", xe);
    // A persistent copy that differs from the live objective only in its first field; it is listed
    // under the name PersistentObj1.
    host.config->setString(persistentObjectiveSection, "Objective1", "4" + traceValue.substr(1));
    // Statuses are keyed by the objective's value. The second entry of a status is shown as an
    // escaped error list item.
    host.config->setObjectiveStatus(xe, {"PENDING", "Login failed <script>"});
    host.config->setObjectiveStatus(traceValue, {"CONNECTED", "PENDING"});

    const std::string page = send(http::server::method_get, "/objective").content;
    EXPECT_NE(page.find("data-msg=\"PENDING\""), std::string::npos);
    EXPECT_NE(page.find("has-error"), std::string::npos);
    EXPECT_NE(page.find("<li>Login failed &lt;script&gt;</li>"), std::string::npos);
    EXPECT_NE(page.find("DOM\\&lt;b&gt;"), std::string::npos);
    EXPECT_EQ(page.find("<script>\"") , std::string::npos);
    EXPECT_NE(page.find("Frequent Extended Event(s) found"), std::string::npos);
    EXPECT_NE(page.find("row-CRITICAL"), std::string::npos);
    EXPECT_NE(page.find("name=\"PersistentObj1\""), std::string::npos);
    // The count covers the two objectives of the live section; the persistent row is not counted.
    EXPECT_NE(page.find("name=\"objective_count\"  id=\"objective_count\"  value=\"2\""), std::string::npos) << page;
}

TEST_F(ObjectivePagesTest, DeleteRenumbersAndRefusesWhatItMustNotTouch)
{
    // Three objectives that differ only in their general match, *1*, *2* and *3*, so the tests can
    // see where each one moves.
    for (int n = 1; n <= 3; ++n)
        host.config->setString(Cfg::Section::Objective, Cfg::objectiveValueName(n),
                               "3,4,4,4,0,1,0,0,0,0\t,14,15,20\t*" + std::to_string(n) +
                                   "*\t0\t*\t0\t(local)\tmaster\t1\t\t\t0\t\t0\t0");
    // Kept before any delete so the shifted slots can be compared with the values they held.
    const std::string second = stored(Cfg::Section::Objective, 2), third = stored(Cfg::Section::Objective, 3);

    // Connecting: refused, nothing changes.
    host.config->setObjectiveStatus(second, {"CONNECTING"});
    const std::string before = registry();
    EXPECT_EQ(location(listAction("Objective2", "Delete")), "/objective");
    EXPECT_NE(messages().find("4:An audit policy cannot be deleted during connecting state"), std::string::npos);
    EXPECT_EQ(registry(), before);

    // A row the page does not list, and a stale nonce: nothing changes either.
    EXPECT_EQ(location(listAction("Objective7", "Delete")), "");
    // The GET gives the site a current list page, so the following post fails only on its nonce
    // "x".
    send(http::server::method_get, "/objective");
    EXPECT_EQ(location(send(http::server::method_post, "/objective", {{"Objective1", "Delete"}, {"nonce", "x"}})),
              "/objective");
    EXPECT_NE(messages().find(Form::nonceMessage), std::string::npos);
    EXPECT_EQ(registry(), before);

    // Once the status leaves connecting, deletes are accepted again; the status follows the value,
    // not the slot.
    host.config->setObjectiveStatus(second, {"PENDING"});
    // Deleting slot 1 moves each later objective down one slot, 2 to 1 and 3 to 2, and frees the
    // last slot.
    EXPECT_EQ(location(listAction("Objective1", "Delete")), "/objective");
    EXPECT_NE(messages().find("0:Audit Policy deleted successfully"), std::string::npos);
    EXPECT_EQ(stored(Cfg::Section::Objective, 1), second);
    EXPECT_EQ(stored(Cfg::Section::Objective, 2), third);
    EXPECT_EQ(stored(Cfg::Section::Objective, 3), "<absent>");
}

TEST_F(ObjectivePagesTest, DeleteKeepsEveryLaterObjectiveOfALongList)
{
    // Three hundred objectives, so the renumbering has to walk well past the first few slots.
    for (int n = 1; n <= 300; ++n)
        host.config->setString(Cfg::Section::Objective, Cfg::objectiveValueName(n),
                               "3,4,4,4,0,1,0,0,0,0\t,14,15,20\t*" + std::to_string(n) +
                                   "*\t0\t*\t0\t(local)\tmaster\t1\t\t\t0\t\t0\t0");
    // After deleting slot 5, the value that held *300* must sit in slot 299 and slot 300 must be
    // gone; a renumbering that stopped early would leave a gap or a duplicate.
    EXPECT_EQ(location(listAction("Objective5", "Delete")), "/objective");
    EXPECT_NE(stored(Cfg::Section::Objective, 299).find("*300*"), std::string::npos);
    EXPECT_EQ(stored(Cfg::Section::Objective, 300), "<absent>");
}

TEST_F(ObjectivePagesTest, AddingATraceObjectiveStoresWhatWasChosen)
{
    LogCapture log;
    // Trace level, so even the most verbose log lines are searched for the password.
    setLogLevel("", Severity::trace);
    const std::string page = openEditor("ui_add_trace", "Add Trace");
    // The editor must be the trace form; without it the post below would be meaningless, so the
    // test stops here.
    ASSERT_NE(page.find("name=\"str_sqldb_database\""), std::string::npos) << page;
    // The typed ids " 12, 14 ,,*" are stored trimmed and without empty items as "12,14,*". They
    // are followed by "|" and the ids of the ticked groups. Login_User is stored as field 2 with
    // the user name and password, where Login_Local is stored as 1 with both empty. The general
    // match "*" is wrapped in stars and stored as "***".
    const reply r = post(page, with(traceDefaults(), {{"str_eventid_match_data_manipulation", "1"},
                                                      {"str_eventid_match_including_select", "1"},
                                                      {"str_eventid_match_any_events", "1"},
                                                      {"str_eventid_text", " 12, 14 ,,*"},
                                                      {"str_sqldb_login_type", "Login_User"},
                                                      {"str_sqldb_username", "auditor"},
                                                      {"str_sqldb_password", "s3cret-pw"}}));
    EXPECT_EQ(location(r), "/objective") << messages();
    EXPECT_NE(messages().find("0:Audit Policy Settings updated successfully"), std::string::npos);
    EXPECT_EQ(stored(Cfg::Section::Objective, 1),
              "3,4,4,4,0,1,0,0,0,0\t12,14,*|,14,15,20,114\t***\t0\t*\t0\t(local)\tmaster\t2\tauditor\ts3cret-pw\t0\t\t1\t0");
    // The stored value is encrypted; the password is in no page.
    EXPECT_EQ(registry().find("s3cret-pw"), std::string::npos);
    EXPECT_EQ(send(http::server::method_get, "/objective").content.find("s3cret-pw"), std::string::npos);
    // The save was logged, the password never.
    EXPECT_TRUE(log.contains("Audit Policy Settings updated successfully", "Web"));
    EXPECT_EQ(log.all().find("s3cret-pw"), std::string::npos);
    // A newly added objective starts with the single status PENDING.
    EXPECT_EQ(host.config->getOrCreateObjectiveStatus(stored(Cfg::Section::Objective, 1)),
              std::vector<std::string>{"PENDING"});
}

TEST_F(ObjectivePagesTest, ModifyChangesNothingNotChangedAndNeverShowsThePassword)
{
    // A stored objective with user login and a password, whose event field holds only the free id
    // 140.
    const std::string value =
        "3,4,4,4,0,1,0,0,0,0\t140|,114\t*x*\t0\t*\t0\t(local)\tmaster\t2\tauditor\tpw-0f-policy\t0\t\t1\t0";
    host.config->setString(Cfg::Section::Objective, "Objective1", value);
    std::string page = openEditor("Objective1", "Modify");
    // The editor shows the placeholder instead of the stored password.
    EXPECT_EQ(page.find("pw-0f-policy"), std::string::npos);
    EXPECT_NE(page.find(AgentWebSite::storedSecretPlaceholder), std::string::npos);
    // "140" is a free id, not the query-tracking group "40".
    EXPECT_NE(page.find("id=\"str_eventid_match_query_tracking\" value=\"1\" >"), std::string::npos) << page;
    // The any-events box is ticked because the value holds a free id.
    EXPECT_NE(page.find("id=\"str_eventid_match_any_events\" value=\"1\" checked"), std::string::npos);
    EXPECT_NE(page.find("value=\"140\""), std::string::npos);

    // Every field matches the stored value, and the password field sends back the placeholder, so
    // the saved value must be identical to `value`. The general match "x" is stored again as
    // "*x*".
    const Params unchanged = {{"str_sqldb_instance", "(local)"},
                              {"str_sqldb_database", "master"},
                              {"str_sqldb_login_type", "Login_User"},
                              {"str_sqldb_username", "auditor"},
                              {"str_sqldb_password", AgentWebSite::storedSecretPlaceholder},
                              {"str_eventid_match_data_manipulation", "1"},
                              {"str_eventid_match_including_select", "1"},
                              {"str_eventid_match_any_events", "1"},
                              {"str_eventid_text", "140"},
                              {"str_event_match_type", "Include"},
                              {"str_general_match", "x"},
                              {"str_user_match_type", "Include"},
                              {"str_user_match", "*"},
                              {"VexilAlertLevel", "3"},
                              {"SyslogAlertLevel", "4"},
                              {"CefAlertLevel", "0"},
                              {"LeefAlertLevel", "1"},
                              // Set by hand: the place of the objective is not the post's to choose.
                              {"dw_persistent", "1"},
                              {"objective_count", "7"},
                              {"addObjective", "1"}};
    // The post is accepted even though nothing changed; the redirect goes to the list.
    EXPECT_EQ(location(post(page, unchanged)), "/objective") << messages();
    // The stored password survives because the placeholder was posted, not a new password.
    EXPECT_EQ(stored(Cfg::Section::Objective, 1), value);
    // The posted `dw_persistent`, `objective_count` and `addObjective` are ignored: no persistent
    // copy and no second slot appear.
    EXPECT_EQ(stored(persistentObjectiveSection, 1), "<absent>");
    EXPECT_EQ(stored(Cfg::Section::Objective, 2), "<absent>");
}

// The stored objective is saved with a CONNECTED status before the snapshot, so any later write by
// a refused post shows up in the comparison.
TEST_F(ObjectivePagesTest, RefusedPostsLeaveTheRegistryAsItWas)
{
    host.config->setString(Cfg::Section::Objective, "Objective1", traceValue);
    host.config->setObjectiveStatus(traceValue, {"CONNECTED"});
    host.config->save();
    // `staleNonce` defaults to false, so only the last case posts a well-formed UUID that the site
    // never issued. The "copy" case sets the default level 3 explicitly; with it, the form
    // reproduces `traceValue`. The payroll case is refused because `sp_databases` lists only
    // master and tempdb.
    const struct {
        const char* name;
        Params changes;
        const char* message;
        bool staleNonce = false;
    } cases[] = {
        {"tab in a text", {{"str_general_match", "a\tb"}}, "TAB"},
        {"database too long", {{"str_sqldb_database", std::string(300, 'd')}}, "The database is too long"},
        {"instance too long", {{"str_sqldb_instance", std::string(256, 'i')}}, "The MS SQL instance is too long"},
        {"letters in the event ids", {{"str_eventid_match_any_events", "1"}, {"str_eventid_text", "12a"}},
         "invalid event id string 12a"},
        {"no group", {{"str_eventid_match_logon_logoff", "0"}}, "without selecting either"},
        {"exclude without databases", {{"str_sqldb_filter_type", "Exclude"}}, "Must specify database(s)"},
        {"database the instance does not have", {{"str_sqldb_database", "payroll"}}, "Invalid database name 'payroll'"},
        {"login type not offered", {{"str_sqldb_login_type", "Login_Other"}}, "Invalid value for str_sqldb_login_type"},
        {"level not offered", {{"VexilAlertLevel", "9"}}, "VexilAlertLevel"},
        {"empty user match", {{"str_user_match", ""}}, "Cannot Be Empty."},
        {"bad regular expression", {{"str_general_match_regex", "1"}, {"str_general_match", "a(b"}},
         "in Regular Expression?"},
        {"copy of the stored objective", {{"VexilAlertLevel", "3"}}, "copy of an existing audit policy"},
        {"stale nonce", {}, Form::nonceMessage, true},
    };
    // One snapshot for all cases, since none of them may change the registry.
    const std::string before = registry();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens its own add editor for a fresh nonce and a clean form state.
        const std::string page = openEditor("ui_add_trace", "Add Trace");
        Params params = with(traceDefaults(), c.changes);
        // The stale-nonce case uses a well-formed nonce, so it fails on staleness, not on format.
        params.emplace_back("nonce", c.staleNonce ? "0d4a1f7e-0000-4000-8000-000000000000" : nonceOf(page));
        const reply r = send(http::server::method_post, "/setobjective", params);
        // A refused post redirects back to the editor, not to the list.
        EXPECT_EQ(location(r), "/setobjective");
        EXPECT_NE(messages().find(c.message), std::string::npos) << messages();
        // After each refusal the editor must still render, which is what the next case relies on.
        EXPECT_EQ(registry(), before);
        // The form comes back with the typed values.
        EXPECT_NE(send(http::server::method_get, "/setobjective").content.find("name=\"str_sqldb_database\""),
                  std::string::npos);
    }
}

TEST_F(ObjectivePagesTest, AModificationNeverOverwritesAnObjectiveThatTookItsPlace)
{
    // The two objectives differ only in their first field, which follows the posted
    // VexilAlertLevel.
    host.config->setString(Cfg::Section::Objective, "Objective1", traceValue);
    const std::string other = "1" + traceValue.substr(1);
    host.config->setString(Cfg::Section::Objective, "Objective2", other);
    // The editor remembers which value it is editing.
    const std::string page = openEditor("Objective1", "Modify");
    // Another console deletes objective 1 meanwhile: objective 2 becomes 1.
    host.service->removeObjectiveValue(Cfg::Section::Objective, 1);
    // The post is refused as changed meanwhile, so `other` in slot 1 is not overwritten with the
    // edited value.
    const reply r = post(page, with(traceDefaults(), {{"VexilAlertLevel", "4"}}));
    EXPECT_EQ(location(r), "/setobjective");
    EXPECT_NE(messages().find("changed or removed meanwhile"), std::string::npos) << messages();
    EXPECT_EQ(stored(Cfg::Section::Objective, 1), other);

    // Modifying objective 1 into a copy of objective 2 is refused too.
    host.config->setString(Cfg::Section::Objective, "Objective1", traceValue);
    host.config->setString(Cfg::Section::Objective, "Objective2", other);
    const std::string again = openEditor("Objective1", "Modify");
    // Level 1 turns the edited value into `other` exactly, so the save is refused as a copy and
    // slot 1 keeps `traceValue`.
    EXPECT_EQ(location(post(again, with(traceDefaults(), {{"VexilAlertLevel", "1"}}))), "/setobjective");
    EXPECT_NE(messages().find("copy of an existing audit policy"), std::string::npos) << messages();
    EXPECT_EQ(stored(Cfg::Section::Objective, 1), traceValue);
}

TEST_F(ObjectivePagesTest, ExtendedEventsObjectiveFromTheTreesOfItsInstance)
{
    // The Extended Events editor draws its trees from the scripted catalogue of the default
    // instance.
    std::string page = openEditor("ui_add_Ex_Event", "Add Extended Event");
    EXPECT_NE(page.find("id=\"jstreeExEventsChannels\""), std::string::npos) << page;
    // Catalogue texts lose every character that could leave the script's strings.
    EXPECT_NE(page.find("An error happened or not bx"), std::string::npos);
    EXPECT_EQ(page.find("<b>x</b>"), std::string::npos);
    // The base form has no tree selection; each post below adds its own.
    const Params base = {{"str_sqldb_instance", "(local)"},      {"str_sqldb_database", "master"},
                         {"str_sqldb_login_type", "Login_Local"}, {"str_event_match_type", "Include"},
                         {"str_general_match", "*"},              {"str_user_match_type", "Include"},
                         {"str_user_match", "*"},                 {"VexilAlertLevel", "2"},
                         {"SyslogAlertLevel", "4"},               {"CefAlertLevel", "0"},
                         {"LeefAlertLevel", "1"}};

    // Hostile tree ids, an instance this host does not offer, and group nodes alone are refused.
    const std::string before = registry();
    // The refused posts are: an id with a quote, a bracket and a semicolon; an id containing "$",
    // the separator of the stored event field; group nodes alone; and an instance the host does
    // not offer.
    for (const Params& changes :
         {Params{{"SELECTED_NODES_IDS_jstreeExEventsChannels", "1,sqlserver.login');drop--"}},
          Params{{"SELECTED_NODES_IDS_jstreeExEventsChannels", "sqlserver.login$x"}},
          Params{{"SELECTED_NODES_IDS_jstreeExEventsChannels", "1,2"}},
          Params{{"str_sqldb_instance", ".\\OTHER"}, {"SELECTED_NODES_IDS_jstreeExEventsChannels", "sqlserver.login"}}}) {
        EXPECT_EQ(location(post(page, with(base, changes))), "/setobjective");
        EXPECT_EQ(registry(), before) << messages();
        // After each refusal the editor page is fetched again, so the next post carries a current
        // nonce.
        page = send(http::server::method_get, "/setobjective").content;
    }

    // Group node "2" is dropped from the channel selection, and only the event names are kept.
    const reply r = post(page, with(base, {{"str_eventid_match_logon_logoff", "1"},
                                           {"str_eventid_match_exception_reporting", "1"},
                                           {"SELECTED_NODES_IDS_jstreeExEventsChannels", "2,sqlserver.login"},
                                           {"SELECTED_NODES_IDS_jstreeExEventsCategories", "sqlserver.error_reported"}}));
    EXPECT_EQ(location(r), "/objective") << messages();
    const std::string value = stored(Cfg::Section::Objective, 1);
    // The stored event field has three parts joined by "$,": the ticked groups, the events chosen
    // in the channel tree, and the events chosen in the category tree. Here that is
    // "LOGON_LOGOFF_EVENTS_EX,ERROR_EVENTS_EX", then "sqlserver.login", then
    // "sqlserver.error_reported". The prefix up to the second tab covers the level field and the
    // event field only.
    EXPECT_EQ(value.substr(0, value.find('\t', value.find('\t') + 1)),
              "2,4,4,4,0,1,0,0,0,0\tLOGON_LOGOFF_EVENTS_EX,ERROR_EVENTS_EX$,sqlserver.login$,"
              "sqlserver.error_reported");

    // Modify shows the selection in the trees it came from.
    page = openEditor("Objective1", "Modify");
    // The saved login is shown again as a selected node under channel group '2', with its
    // catalogue description.
    EXPECT_NE(page.find("{'id' : 'sqlserver.login' , 'parent' : '2' , 'text' : '<b>login</b> - Occurs when a login "
                        "completes' , 'state' : { 'selected' : true } }"),
              std::string::npos)
        << page;
}

TEST_F(ObjectivePagesTest, TheBrowserFiltersOnTheLinkedEventAndSaysWhenTheServerDoesNotAnswer)
{
    // The linked event id is lowercased and escaped when it is put back into the filter field.
    // Categories 2 and events 3 come from the catalogue's security and errors rows.
    std::string page = send(http::server::method_get, "/ViewExEvents?exEventID=SQLServer.Login\"><script>").content;
    EXPECT_NE(page.find("Categories: 2, Events : 3"), std::string::npos) << page;
    EXPECT_EQ(page.find("<script>\""), std::string::npos);
    EXPECT_NE(page.find("value=\"sqlserver.login&quot;&gt;&lt;script&gt;\""), std::string::npos) << page;

    // The star matches every connection string, so each connect fails and the browser must report
    // it, not throw.
    odbc.setScript(R"({"connect": [{"like": "*", "error": {"state": "08001", "native": 53, "message": "no"}}]})");
    page = send(http::server::method_get, "/ViewExEvents").content;
    EXPECT_NE(page.find("Unable to connect."), std::string::npos);
}

TEST_F(ObjectivePagesTest, GroupCheckExpandsADirectoryGroupAndAServerRole)
{
    const std::string base = "dc=corp,dc=example";
    // A directory in which Alice is the only member of the group with account name dba.
    SlapdPeer slapd(base,
                    "dn: " + base + "\nobjectClass: dcObject\nobjectClass: organization\ndc: corp\no: Corp\n\n"
                    "dn: cn=Alice,dc=corp,dc=example\nobjectClass: user\ncn: Alice\nsAMAccountName: alice\n\n"
                    "dn: cn=DBA Team,dc=corp,dc=example\nobjectClass: group\ncn: DBA Team\nsAMAccountName: dba\n"
                    "member: cn=Alice,dc=corp,dc=example\n\n");
    // Rewrites the host's domain file, so the same CORP domain can point at a live or a dead
    // controller.
    const auto domains = [&](const std::string& uri) {
        writeFile(host.root.hostDir() + "/domain.json",
                  R"({"domain": "CORP", "domains": [{"flat": "CORP", "dns": "corp.example", "base": ")" + base +
                      R"(", "controllers": [{"name": "dc1.corp.example", "uri": ")" + uri + R"("}]}]})");
    };
    domains(slapd.uri());
    // The sysadmin role query answers with a SQL login and a Windows name containing markup.
    odbc.setScript(R"({"statements": [{"like": "SELECT SUSER_NAME(SRoleMembers.member_principal_id)*",
        "params": ["sysadmin"], "result": {"columns": ["User:varchar", "type:varchar"],
        "rows": [["sa", "S"], ["DOM\\<dba>", "U"]]}}], "unmatched": "ok"})");
    // The user match names a directory group in square brackets and a server role in braces; the
    // group check expands both.
    host.config->setString(Cfg::Section::Objective, "Objective1",
                           "3,4,4,4,0,1,0,0,0,0\t,14,15,20\t**\t0\t[CORP\\dba],{sysadmin}\t0\t(local)\tmaster\t1\t\t\t0\t\t0\t0");
    // Without a chosen objective, the check page sends the browser back to the list.
    EXPECT_EQ(location(send(http::server::method_get, "/checkgroups")), "/objective");
    EXPECT_EQ(location(listAction("Objective1", "Check Groups")), "/checkgroups");
    const std::string page = send(http::server::method_get, "/checkgroups").content;
    // The instance "(local)" is shown with the ".\" prefix.
    EXPECT_NE(page.find("<dt>Target Instance</dt><dd>.\\(local)</dd>"), std::string::npos) << page;
    EXPECT_NE(page.find("<span>sa</span>"), std::string::npos) << page;
    // Role members are lowercased and escaped.
    EXPECT_NE(page.find("dom\\&lt;dba&gt;"), std::string::npos) << page;
    // Alice is found through the group's member attribute and shown as domain\account in lower
    // case.
    EXPECT_NE(page.find("<span>corp\\alice</span>"), std::string::npos) << page;

    // A directory that does not answer is said so, as a critical entry of the list.
    domains("ldap://127.0.0.1:" + std::to_string(freeLoopbackPort()));
    const std::string unanswered = send(http::server::method_get, "/checkgroups").content;
    EXPECT_NE(unanswered.find("<span class='critical'><i class='fa fa-exclamation-triangle'></i> "), std::string::npos)
        << unanswered;
    EXPECT_EQ(unanswered.find("corp\\alice"), std::string::npos);
    EXPECT_NE(unanswered.find("<span>sa</span>"), std::string::npos);
}

}  // namespace

TEST_F(ObjectivePagesTest, AGroupCheckWaitsForASilentDirectoryOnlyAsLongAsItsLimit)
{
    // A site whose lookups are limited to one second; the page below reports this limit as "1
    // seconds".
    makeSite({std::chrono::milliseconds(1000), 2});
    // A directory that takes the connection and never answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port zero in the zeroed address lets the kernel pick a free port, which `getsockname` reads
    // back for the domain file.
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    writeFile(host.root.hostDir() + "/domain.json",
              R"({"domain": "CORP", "domains": [{"flat": "CORP", "dns": "corp.example", "base": "dc=corp,dc=example",
              "controllers": [{"name": "dc1.corp.example", "uri": "ldap://127.0.0.1:)" +
                  std::to_string(ntohs(address.sin_port)) + R"("}]}]})");
    host.config->setString(Cfg::Section::Objective, "Objective1",
                           "3,4,4,4,0,1,0,0,0,0\t,14,15,20\t**\t0\t[CORP\\dba]\t0\t(local)\tmaster\t1\t\t\t0\t\t0\t0");
    EXPECT_EQ(location(listAction("Objective1", "Check Groups")), "/checkgroups");
    const auto start = std::chrono::steady_clock::now();
    const std::string page = send(http::server::method_get, "/checkgroups").content;
    // Twenty seconds is far above the one-second limit, so only a lookup that ignores its limit
    // fails this check.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_NE(page.find("SQL Server or the directory did not answer within 1 seconds"), std::string::npos) << page;
    // The lookup still waiting ends when the directory goes away.
    ::close(silent);
}

TEST_F(ObjectivePagesTest, AnObjectiveSetByAPolicyCannotBeChangedByHand)
{
    // Writes the objective into the layer named SGP and reloads, so the list shows a row that came
    // from a policy.
    for (const auto& layer : Cfg::serviceLayerKeys(Cfg::serviceName()))
        if (layer.name == "SGP") ServiceHost::put(layer.path + "\\Objective", "Objective1", traceValue);
    host.config->load(0);
    const std::string page = send(http::server::method_get, "/objective").content;
    EXPECT_NE(page.find("name=\"Objective1\""), std::string::npos) << page;
    const std::string before = registry();
    // Each list button on that row is refused with a redirect to the list and a "set by a policy"
    // message, and the registry never changes.
    for (const char* action : {"Delete", "Modify", "Check Groups"}) {
        SCOPED_TRACE(action);
        EXPECT_EQ(location(listAction("Objective1", action)), "/objective");
        EXPECT_NE(messages().find("set by a policy"), std::string::npos) << messages();
    }
    EXPECT_EQ(registry(), before);
}

TEST_F(ObjectivePagesTest, AnExtendedEventsObjectiveTakesAtMost150Events)
{
    const Params base = {{"str_sqldb_instance", "(local)"},      {"str_sqldb_database", "master"},
                         {"str_sqldb_login_type", "Login_Local"}, {"str_event_match_type", "Include"},
                         {"str_general_match", "*"},              {"str_user_match_type", "Include"},
                         {"str_user_match", "*"},                 {"VexilAlertLevel", "2"},
                         {"SyslogAlertLevel", "4"},               {"CefAlertLevel", "0"},
                         {"LeefAlertLevel", "1"}};
    // Builds a selection of a group node "1" followed by n event names; the group node is dropped,
    // so exactly n events are counted.
    const auto events = [](int n) {
        std::string ids = "1";
        for (int i = 0; i < n; ++i) ids += ",sqlserver.event_" + std::to_string(i);
        return ids;
    };
    std::string page = openEditor("ui_add_Ex_Event", "Add Extended Event");
    const std::string before = registry();
    // 151 events are one over the limit: the post is refused with the limit message and nothing is
    // written.
    EXPECT_EQ(location(post(page, with(base, {{"SELECTED_NODES_IDS_jstreeExEventsCategories", events(151)}}))),
              "/setobjective");
    EXPECT_NE(messages().find("Maximum 150 events can be selected for an extended event objective"),
              std::string::npos);
    EXPECT_EQ(registry(), before);
    // The retry keeps the add: the next post adds objective 1.
    page = send(http::server::method_get, "/setobjective").content;
    EXPECT_EQ(location(post(page, with(base, {{"SELECTED_NODES_IDS_jstreeExEventsCategories", events(150)}}))),
              "/objective")
        << messages();
    // With no groups and no channel events, the stored field starts with two empty parts, "$,$,",
    // then the category events.
    EXPECT_NE(stored(Cfg::Section::Objective, 1).find("$,$,sqlserver.event_0,"), std::string::npos);
}

TEST(ObjectivePageTexts, QueryParametersAndTreeSelections)
{
    const struct {
        const char* query;
        const char* value;
    } queries[] = {{"exEventID=SQLServer.Login", "sqlserver.login"},
                   {"a=1,EXEVENTID=X", "x"},
                   {"exEventID", ""},
                   {"", ""},
                   {"other=1", ""},
                   {"exEventID=a&b=c", "a&b=c"}};
    // The parameter name matches case-insensitively, and the value is lowercased. A name without
    // "=" gives an empty value. A comma separates parameters, while "&" does not:
    // "exEventID=a&b=c" yields "a&b=c".
    for (const auto& q : queries)
        EXPECT_EQ(WindowsMSSQLAgentWebSite::queryParameterValue(q.query, "exEventID"), q.value) << q.query;

    // Group node ids such as "3" and "12" are dropped, and only event names remain.
    EXPECT_EQ(WindowsMSSQLAgentWebSite::selectedEventNames("3,sqlserver.login,12"), "sqlserver.login");
    // Empty items and numeric-looking ids, including "1e5" and " 7", are dropped; the dotted names
    // are kept in order.
    EXPECT_EQ(WindowsMSSQLAgentWebSite::selectedEventNames(",1e5, 7,sqlos.a,,b.c"), "sqlos.a,b.c");

    bool persistent = false;
    // The "PersistentObj" prefix sets the flag and gives the number after it; "Objective12x"
    // yields 12 with the trailing letters ignored, and a name without digits yields 0.
    EXPECT_EQ(WindowsMSSQLAgentWebSite::objectiveNumberOf("PersistentObj3", persistent), 3);
    EXPECT_TRUE(persistent);
    EXPECT_EQ(WindowsMSSQLAgentWebSite::objectiveNumberOf("Objective12x", persistent), 12);
    EXPECT_FALSE(persistent);
    EXPECT_EQ(WindowsMSSQLAgentWebSite::objectiveNumberOf("Objective", persistent), 0);
}
