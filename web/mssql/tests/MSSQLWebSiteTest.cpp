// The SQL Server console answered in-process: the route table, the status page, latest events, the general page,
// the event-ID lookup, the database pages (real unixODBC against the scripted driver) and the domain page, with
// hostile values from the server, the events and the directory.

#include "web/agent/tests/ConsoleFixture.h"
#include "web/mssql/MSSQLConsoleService.h"
#include "web/mssql/WindowsMSSQLAgentWebSite.h"

#include "collector/CSQLConnector.h"
#include "common/CommonFunctions.h"
#include "common/System.h"
#include "events/WindowsMSSQLAgentEvent.h"
#include "settings/ClusterInstanceInfo.h"
#include "testing/odbc/ScriptedOdbc.h"
#include "web/server/reply.h"
#include "web/server/request.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>

using namespace Vexil;
using namespace Vexil::test;
using http::server::reply;
using http::server::request;
using namespace std::chrono_literals;

namespace {

// Aliases for the request method values, so `send` and the method loops read as GET and POST.
constexpr auto GET = http::server::method_get;
constexpr auto POST = http::server::method_post;

// A substring test. Every page check here asks only whether a text occurs somewhere in the
// rendered page, not where it occurs.
bool has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

// The service as the pages see it: a ring of events, the instances of the host and lookup connectors that can be
// held back until the test lets them go.
class FakeService : public MSSQLConsoleService {
public:
    // Returns a copy of the event ring, taken under the mutex, so a page renders from a snapshot.
    std::vector<std::shared_ptr<WindowsMSSQLAgentEvent>> latestEvents() override
    {
        std::lock_guard lock(mutex);
        return events;
    }
    // Only counts the calls, so a test can see how many full resets the site asked for.
    void requestFullReset() override { ++resets; }
    std::set<std::string> sqlInstances() override { return instances; }
    bool isClusterMode() override { return false; }
    std::string clusterInstanceName() override { return ""; }
    // True only for names a test put in `clustered`. The output argument is never written.
    bool findClusterSqlInstance(const std::string& instance, std::string&) override
    {
        return clustered.count(instance) != 0;
    }
    // Each call counts itself and wakes any waiter. It then blocks for as long as `holdLookups` is
    // set, which lets a test keep a lookup running past the gate's time limit. The connector
    // itself is built only after the lock is released, once `release()` has cleared the hold.
    std::unique_ptr<CSQLConnector> makeLookupConnector(std::uint16_t port) override
    {
        {
            std::unique_lock lock(mutex);
            ++connectorsMade;
            changed.notify_all();
            changed.wait(lock, [this] { return !holdLookups; });
        }
        return std::make_unique<CSQLConnector>(false, "", 0, port);
    }
    // Clears the hold and wakes every `makeLookupConnector` call that is blocked on it.
    void release()
    {
        std::lock_guard lock(mutex);
        holdLookups = false;
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool holdLookups = false;
    // Atomic because lookup threads increment it under the mutex while the test's assertions read
    // it without the mutex.
    std::atomic<int> connectorsMade{0};
    std::vector<std::shared_ptr<WindowsMSSQLAgentEvent>> events;
    // By default the host has only the default instance. Tests replace the set to add instances,
    // or clear it to make the instance lookup fail.
    std::set<std::string> instances = {"MSSQLSERVER"};
    std::set<std::string> clustered;
    std::atomic<int> resets{0};
};

// Builds one audit event whose statement text and host contain markup, so every page that shows it
// must escape them. `criticality` goes into the record's attributes; the latest-events test passes
// 4 for one row and expects a `row-CRITICAL` class on it.
std::shared_ptr<WindowsMSSQLAgentEvent> auditEvent(const std::string& id, const std::string& database,
                                                   const std::string& user, bool sent, int criticality = 1)
{
    auto event = std::make_shared<WindowsMSSQLAgentEvent>("MSSQLLog", "SELECT 1 -- <script>x</script>", "h<o>st");
    AuditRowRecord record;
    record.eventClass = id;
    record.instanceDatabase = database;
    record.loginName = user;
    record.startTime = "2026-01-01 10:00:00";
    record.spid = "61";
    record.eventSubClass = "1";
    record.attributes.criticality = criticality;
    event->setFromRecord(record);
    event->setHost("h<o>st");
    // Only events marked sent reach the latest-events page; an unsent one is asserted to be
    // absent.
    if (sent) event->setSent();
    return event;
}

// The scripted server: sp_databases gives the databases, every table query the tables.
std::string serverScript(const std::vector<std::string>& databases, const std::vector<std::string>& tables = {},
                         const boost::json::array& connect = {})
{
    // Each database row has three values (name, size 8192, null remarks), matching the three
    // columns of `sp_databases`. Each table row holds just a name.
    boost::json::array dbRows, tableRows;
    for (const auto& d : databases) dbRows.push_back(boost::json::array{d, 8192, nullptr});
    for (const auto& t : tables) tableRows.push_back(boost::json::array{t});
    // The script gives the server's identity and answers the two statements by their SQL text. It
    // also passes the `connect` array through, for tests that script which connection strings
    // fail.
    return boost::json::serialize(boost::json::object{
        {"server", boost::json::object{{"dbms_name", "Microsoft SQL Server"}, {"dbms_ver", "15.00.2000"}}},
        {"connect", connect},
        {"statements",
         boost::json::array{
             boost::json::object{{"sql", "EXEC sp_databases"},
                                 {"result", boost::json::object{{"columns", boost::json::array{"DATABASE_NAME:nvarchar",
                                                                                               "DATABASE_SIZE:int",
                                                                                               "REMARKS:varchar"}},
                                                                {"rows", dbRows}}}},
             boost::json::object{{"sql", "select TABLE_NAME from INFORMATION_SCHEMA.TABLES"},
                                 {"result", boost::json::object{{"columns", boost::json::array{"TABLE_NAME:nvarchar"}},
                                                                {"rows", tableRows}}}}}},
        {"unmatched", "ok"}});
}

// One in-process console per test. `mssql` is rebuilt by `loggedIn`, and `cookie` carries the
// session from one `send` to the next.
class MSSQLWebSiteTest : public ::testing::Test, public ConsoleFixture {
protected:
    // Builds a request as a browser would send it. The session cookie is attached when one is
    // held, and the form is attached as url-encoded parameters only when it is not empty. After
    // the site answers, any cookie of its name in the reply replaces the held one, so the next
    // call runs in the same session.
    reply send(std::uint32_t method, const std::string& uri, std::vector<std::pair<std::string, std::string>> form = {})
    {
        request req;
        req.method = method;
        req.uri = uri;
        // For example, "/ViewExEvents?exEventID=x" gives the path "/ViewExEvents". Without a '?',
        // `find` returns npos and `substr` keeps the whole URI.
        req.path = uri.substr(0, uri.find('?'));
        req.client_address = "127.0.0.1";
        req.headers.push_back({"Host", "console:6163"});
        if (!cookie.empty()) req.cookies[mssql->getCookieName()] = cookie;
        if (!form.empty()) {
            req.content_type = "application/x-www-form-urlencoded";
            req.params = std::move(form);
        }
        reply rep;
        mssql->handle_request(req, rep);
        for (const auto& c : rep.cookies)
            if (c.name == mssql->getCookieName()) cookie = c.value;
        return rep;
    }

    // The value of the first nonce field after the text.
    static std::string nonceOf(const std::string& page, const std::string& after = "")
    {
        const auto field = page.find("name=\"nonce\"", after.empty() ? 0 : page.find(after));
        const auto value = page.find("value=\"", field);
        return field == std::string::npos || value == std::string::npos ? "" : page.substr(value + 7, 36);
    }

    // Each call builds a new site with the given gate settings. It then logs in the way a browser
    // does: GET the login page for its nonce, then post the credentials with that nonce.
    void loggedIn(const SqlLookupGate::Settings& lookups = {})
    {
        setPassword();
        mssql = std::make_shared<WindowsMSSQLAgentWebSite>(core, service, *config, lookups);
        const reply r = send(POST, "/auth/validate",
                             {{"username", "vexil"}, {"password", password}, {"nonce", nonceOf(send(GET, "/auth/login").content)}});
        // On failure this ASSERT leaves only this helper. The calling test goes on unless it
        // checks for the failure.
        ASSERT_EQ(r.status, 302);
    }

    // The page of a redirect, as the browser follows it.
    std::string follow(const reply& r)
    {
        EXPECT_EQ(r.status, 302) << r.content;
        return send(GET, r.location).content;
    }

    // Declared before `mssql`, so members are destroyed in reverse order and the site, built with
    // a reference to this service, is destroyed first.
    FakeService service;
    std::shared_ptr<WindowsMSSQLAgentWebSite> mssql;
    std::string cookie;
};

}  // namespace

// The root path and `/status` must give the same status page to both GET and POST.
TEST_F(MSSQLWebSiteTest, RootAndStatusShowTheStatusPageForEveryMethod)
{
    loggedIn();
    // "DEV<b>" checks escaping and order together: it sorts before "MSSQLSERVER" because 'D' <
    // 'M', so the escaped DEV line comes first.
    config->setDatabaseInstances({{"MSSQLSERVER", "16.00.1000"}, {"DEV<b>", "15.00.2000"}});
    for (const char* path : {"/", "/status"}) {
        for (std::uint32_t method : {GET, POST}) {
            SCOPED_TRACE(path);
            const reply r = send(method, path);
            EXPECT_EQ(r.status, 200);
            const std::string& page = r.content;
            EXPECT_TRUE(has(page, "<i class=\"fa fa-fw fa-chevron-right\"></i> Agent Status"));
            EXPECT_TRUE(has(page, "VexilMSSQL is running in standalone mode."));
            // Instance names are escaped and listed in ascending order.
            EXPECT_TRUE(has(page, "Audit Policies are active on following MSSQL instances<br>DEV&lt;b&gt;, version "
                                  "15.00.2000<br>MSSQLSERVER, version 16.00.1000<br>"));
            EXPECT_FALSE(has(page, "DEV<b>"));
            EXPECT_TRUE(has(page, "<td>Managed Configuration Status</td><td>Off</td>"));
            EXPECT_TRUE(has(page, "<td>MSSQL</td>"));
            EXPECT_TRUE(has(page, "\"/general\">General Configuration"));
            EXPECT_TRUE(has(page, "\"/FindIDLookup\">Trace Event Lookup"));
            EXPECT_TRUE(has(page, "\"/Enum\">Enumerate Databases"));
        }
    }
    // With no instances, the status cell falls back to the "no audit policies" text.
    config->setDatabaseInstances({});
    EXPECT_TRUE(has(send(GET, "/").content, "<td>No audit policies are active</td>"));
    // An objective that fails to connect is shown with the service's reason, escaped.
    config->setObjectiveStatus("objective 1", {"CONNECTED"});
    config->setObjectiveStatus("objective 2", {"PENDING", "Failed to connect objective [MSSQLSERVER:1] Login <failed>"});
    EXPECT_TRUE(has(send(GET, "/").content,
                    "<td>No audit policies are active<br><span class='critical'><i class='fa fa-exclamation-triangle'>"
                    "</i> Failed to connect objective [MSSQLSERVER:1] Login &lt;failed&gt;</span></td>"));
}

// `bytes` 0 marks the one file whose exact size is not pinned. For that file only a lower bound is
// checked.
TEST_F(MSSQLWebSiteTest, TreeWidgetFilesAreServedWithTheirTypes)
{
    loggedIn();
    struct Case {
        std::string path, type;
        std::size_t bytes;
    };
    const Case cases[] = {{"/jstree_style.min.css", "text/css", 27281}, {"/jstree.min.js", "text/javascript", 0},
                          {"/throbber.gif", "image/gif", 1464},
                          {"/32px.png", "image/png", 5660},           {"/40px.png", "image/png", 2215}};
    for (const Case& c : cases) {
        const reply r = send(GET, c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.content_type, c.type) << c.path;
        if (c.bytes) EXPECT_EQ(r.content.size(), c.bytes) << c.path;
        else EXPECT_GT(r.content.size(), 80000u) << c.path;
    }
}

// The status text moves from "no configuration group" to "no master configuration" as the state
// keys are filled in. A version of "0.0.0" still counts as no master configuration.
TEST_F(MSSQLWebSiteTest, ManagedConfigurationStatusSaysWhatIsMissingAndEscapesTheManagersTexts)
{
    loggedIn();
    namespace Key = Cfg::StateKey;
    const auto state = [this](const std::string& key, const std::string& value) {
        config->setString(Cfg::Section::State, key, value);
    };
    state(Key::AgentID, "agent-1");
    EXPECT_EQ(mssql->renderManagerStatusRows(), "Vexil is not assigned a configuration group");
    state(Key::ConfigGroupID, "g1");
    state(Key::ConfigGroupName, "Group <b>1</b>");
    EXPECT_EQ(mssql->renderManagerStatusRows(), "Vexil is not assigned a master configuration");
    state(Key::MasterConfigID, "m1");
    state(Key::MasterConfigName, "Master'<script>");
    state(Key::MasterConfigVersion, "0.0.0");
    EXPECT_EQ(mssql->renderManagerStatusRows(), "Vexil is not assigned a master configuration");
    state(Key::MasterConfigVersion, "1.2.3");
    state(Key::MasterConfigError, "ok");
    const std::string page = send(GET, "/status").content;
    // Once version 1.2.3 is set, the page escapes the group and master names. The apostrophe is
    // left as it is in that cell.
    EXPECT_TRUE(has(page, "<tr><td>QOMC Configuration Group</td><td>Group &lt;b&gt;1&lt;/b&gt;</td></tr>"));
    EXPECT_TRUE(has(page, "<td>Master Configuration Info.</td><td>Master'&lt;script&gt; : 1.2.3</td>"));
    EXPECT_FALSE(has(page, "Master'<script>"));
}

// With a password set but no login, every page redirects without rendering the console. No lookup
// connector is made, so an anonymous request never reaches SQL Server.
TEST_F(MSSQLWebSiteTest, PagesNeedALogin)
{
    setPassword();
    mssql = std::make_shared<WindowsMSSQLAgentWebSite>(core, service, *config);
    for (const char* path : {"/", "/general", "/Enum", "/eventlog", "/IDLookup", "/DomainInfo"}) {
        const reply r = send(GET, path);
        EXPECT_EQ(r.status, 302) << path;
        EXPECT_FALSE(has(r.content, "main-header")) << path;
    }
    // Zero proves that none of the listed pages started a SQL Server lookup before the login
    // check.
    EXPECT_EQ(service.connectorsMade, 0);
}

// Events are added oldest first, and the page must show them newest first.
TEST_F(MSSQLWebSiteTest, LatestEventsListsSentEventsNewestFirstEscapedAndMarksThemSeen)
{
    loggedIn();
    EXPECT_TRUE(has(send(GET, "/eventlog").content,
                    "<td></td><td colspan='8'>No events are currently available</td>"));
    service.events = {auditEvent("14", "first<db>", "", true, 4), auditEvent("login_event&x=<y>", "second", "bob", true),
                      auditEvent("20", "unsent", "carol", false), auditEvent("20", "third\"db", "mal<lory>", true)};
    // The page asks the browser to reload after 15 seconds through the auto-refresh path, not
    // through `/eventlog` itself.
    const reply r = send(GET, "/eventlog");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.refresh, "15;url=/eventlogAutoRefresh");
    const std::string& page = r.content;
    // Newest first; the unsent one is not shown.
    const auto third = page.find("third&quot;db"), second = page.find("<td>second</td>"),
               first = page.find("first&lt;db&gt;");
    // Trace: "third" is newest, then "second", then "first". The unsent "20" event sits between
    // them but is never rendered.
    ASSERT_NE(third, std::string::npos);
    EXPECT_LT(third, second);
    EXPECT_LT(second, first);
    EXPECT_FALSE(has(page, "unsent"));
    // The first rendering marks these rows as new. The row with criticality 4 also carries
    // `row-CRITICAL`.
    EXPECT_TRUE(has(page, "class=\"is-new row-CRITICAL\""));
    EXPECT_TRUE(has(page, "<td>mal&lt;lory&gt;</td>"));
    // "-" stands in for the first event's empty login name.
    EXPECT_TRUE(has(page, "<td>-</td>"));
    EXPECT_TRUE(has(page, "<td>h&lt;o&gt;st</td>"));
    EXPECT_FALSE(has(page, "<script>x"));
    // An Extended Events name is URL-encoded in the link and escaped in its text.
    EXPECT_TRUE(has(page, "<a href=\"/ViewExEvents?exEventID=login_event%26x%3D%3Cy%3E\">login_event&amp;x=&lt;y&gt;</a>"));
    EXPECT_TRUE(has(page, "document.forms['IDLookupForm20'].submit(); return false;\" >20</a>"));
    EXPECT_TRUE(has(page, "IDLookupForm14"));
    // A second view shows no new rows, because the first view marked them seen.
    EXPECT_FALSE(has(send(GET, "/eventlog").content, "is-new"));

    // The newest numeric event's lookup is the session's form: its link shows the description.
    const std::string again = send(GET, "/eventlog").content;
    // The session's form belongs to the newest numeric event, id 20, so only a nonce taken from
    // `IDLookupForm20` verifies.
    const reply lookup = send(POST, "/IDLookup", {{"id", "20"}, {"ver", "2005"}, {"nonce", nonceOf(again, "IDLookupForm20")}});
    EXPECT_TRUE(has(lookup.content, "Indicates that a login attempt to SQL Server from a client failed.")) << lookup.content;
    // Any other row's form fails the nonce check.
    const std::string shown = send(GET, "/eventlog").content;
    // Posting the nonce of the form for 14 does not match the stored form. It is refused and the
    // message is shown after the redirect.
    const reply other = send(POST, "/IDLookup", {{"id", "14"}, {"ver", "2005"}, {"nonce", nonceOf(shown, "IDLookupForm14")}});
    EXPECT_TRUE(has(follow(other), "The posted form does not verify with the generated form"));

    // The companion path does nothing but redirect back to `/eventlog`.
    const reply refreshed = send(GET, "/eventlogAutoRefresh");
    EXPECT_EQ(refreshed.status, 302);
    EXPECT_EQ(refreshed.location, "/eventlog");
}

// The site's clock is replaced by `now`, so session times can be checked exactly.
TEST_F(MSSQLWebSiteTest, ALatestEventsPageLeftOpenDoesNotKeepTheSessionAlive)
{
    loggedIn();
    std::int64_t now = mssql->now();
    mssql->setClock([&now] { return now; });
    send(GET, "/eventlog");
    const auto session = mssql->getSessions().find(cookie);
    ASSERT_TRUE(session);
    // The latest-events page gives the session a 900-second timeout, longer than the 300 of other
    // pages.
    EXPECT_EQ(session->timeout(), 900);
    EXPECT_EQ(session->lastAccess(), now);
    // The page's own reloads go through the companion path: neither request renews the session.
    for (int i = 0; i < 3; ++i) {
        now += 15;
        EXPECT_EQ(send(GET, "/eventlogAutoRefresh").location, "/eventlog");
        send(GET, "/eventlog");
    }
    // This checks that neither path renewed the session.
    EXPECT_EQ(session->lastAccess(), now - 45);
    // Opening another page renews it with the usual timeout.
    send(GET, "/status");
    // Any other page renews the session and sets the timeout back to 300.
    EXPECT_EQ(session->timeout(), 300);
    EXPECT_EQ(session->lastAccess(), now);
}

// The trace folder is created in the test host tree first, because the posted path names
// C:\Traces.
TEST_F(MSSQLWebSiteTest, GeneralPageSavesCheckedValuesAndARefusedPostChangesNothing)
{
    std::filesystem::create_directories(root.hostDir() + "/drives/C/Traces");
    loggedIn();
    const std::string page = send(GET, "/general").content;
    EXPECT_TRUE(has(page, "name=\"TraceSize\""));
    EXPECT_TRUE(has(page, "Total Trace Size"));
    // Each post first GETs the page, so the session holds a fresh form and the page gives its
    // nonce. The defaults are then overlaid with `changes`, and the map orders the fields by name
    // before the nonce is added.
    const auto post = [&](const std::map<std::string, std::string>& changes) {
        const std::string shown = send(GET, "/general").content;
        std::map<std::string, std::string> values = {{"TracePath", "C:\\Traces"}, {"TraceSize", "10"},
                                                     {"TraceCount", "100"}, {"LookupTimeout", "2"},
                                                     {"MemCheckTimeout", "2"}, {"MemCheckLimit", "100"},
                                                     {"MSSQLPortNumbers", "1433,1434"}};
        for (const auto& [k, v] : changes) values[k] = v;
        std::vector<std::pair<std::string, std::string>> form(values.begin(), values.end());
        form.push_back({"nonce", nonceOf(shown, "name=\"GeneralConfig\"")});
        return send(POST, "/general", form);
    };
    // Posting the defaults unchanged is accepted and saved, but not yet applied.
    const std::string saved = follow(post({}));
    EXPECT_TRUE(has(saved, "Configuration Settings updated successfully"));
    EXPECT_TRUE(has(saved, "Changes have been updated but not yet applied"));
    reloadSettings();
    EXPECT_EQ(config->getInt(Cfg::Section::Config, "TraceSize"), 10u);
    EXPECT_EQ(config->getInt(Cfg::Section::Config, "TraceCount"), 100u);
    // The posted "1433,1434" is stored in a normalised form, with ", " between ports.
    EXPECT_EQ(config->getString(Cfg::Section::Config, "MSSQLPortNumbers"), "1433, 1434");
    // A rebuilt site and a fresh login show 1000 (MB) as the total trace size. This matches the
    // saved TraceSize 10 times TraceCount 100.
    mssql = std::make_shared<WindowsMSSQLAgentWebSite>(core, service, *config);
    cookie.clear();
    loggedIn();
    EXPECT_TRUE(has(send(GET, "/general").content, "1000 (MB)"));

    struct Case {
        std::string key, value, message;
    };
    // Each case pairs one out-of-range value with a fragment of the message the page must show.
    const Case refused[] = {{"TraceSize", "9", "10"},       {"TraceSize", "101", "100"},
                            {"LookupTimeout", "1", "2"},    {"MemCheckTimeout", "0", "2"},
                            {"MSSQLPortNumbers", "1433,abc", "Invalid port: abc"},
                            {"MSSQLPortNumbers", "", "Invalid port: empty"},
                            {"MSSQLPortNumbers", "0", "65535"}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.key + "=" + c.value);
        // Each refused post also carries a change of another value, which must not be written either.
        const std::string shown = follow(post({{c.key, c.value}, {"TraceCount", "50"}}));
        EXPECT_TRUE(has(shown, c.message)) << shown;
        EXPECT_EQ(config->getInt(Cfg::Section::Config, "TraceCount"), 100u);
    }
    // A post without the page's form in the session.
    cookie.clear();
    loggedIn();
    const reply lost = send(POST, "/general", {{"TraceSize", "20"}, {"nonce", "x"}});
    EXPECT_TRUE(has(follow(lost), "Your session has become invalid, please try again"));
    EXPECT_EQ(config->getInt(Cfg::Section::Config, "TraceSize"), 10u);
}

// The same id gives different text in the 2005 and 2000 lists. "010" is accepted and looked up as
// 10.
TEST_F(MSSQLWebSiteTest, EventIdLookupShowsTheDescriptionOfTheChosenList)
{
    loggedIn();
    struct Case {
        std::string id, version, expected;
    };
    const Case cases[] = {{"14", "2005", "Occurs when a user successfully logs in to SQL Server.</div>"},
                          {"14", "2000", "Subclass(Connection Type): 1 - Non-Pooled, 2 - Pooled"},
                          {"010", "2005", "Occurs when a remote procedure call (RPC) has completed."},
                          {"150", "2000", "No description available for EventID 150"},
                          {"203", "2005", "No description available for EventID 203"},
                          {"5", "2005", "No description available for EventID 5"}};
    // Each round loads the find page for a fresh nonce and posts the id and version. The result
    // page and a later plain GET of `/IDLookup` must then show the same description.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id + "/" + c.version);
        const std::string find = send(GET, "/FindIDLookup").content;
        const reply posted =
            send(POST, "/FindIDLookup", {{"EVENTID", c.id}, {"MSSQLVERSION", c.version}, {"nonce", nonceOf(find, "name=\"FindIDLookupForm\"")}});
        const std::string page = follow(posted);
        EXPECT_TRUE(has(page, c.expected)) << page;
        // A reload shows the same result.
        EXPECT_TRUE(has(send(GET, "/IDLookup").content, c.expected));
    }
    // After the loop, the stored lookup is the last case, id 5.
    EXPECT_TRUE(has(send(GET, "/IDLookup").content, "<h4>Event ID</h4><div>5</div>"));
    // Zero, 204 and a non-number are refused. The page stays on the lookup form with a
    // notification.
    for (const char* bad : {"0", "204", "abc"}) {
        const std::string find = send(GET, "/FindIDLookup").content;
        const std::string page =
            follow(send(POST, "/FindIDLookup", {{"EVENTID", bad}, {"MSSQLVERSION", "2005"}, {"nonce", nonceOf(find, "name=\"FindIDLookupForm\"")}}));
        EXPECT_TRUE(has(page, "EventID Lookup")) << bad;
        EXPECT_TRUE(has(page, "notification")) << bad;
    }
    // A posted id that is no number is refused before it is used.
    send(GET, "/eventlog");
    // Only "14" is a numeric event now, so the row form the session stores is the one for 14.
    service.events = {auditEvent("14", "db", "u", true)};
    const std::string rows = send(GET, "/eventlog").content;
    // An id with trailing text is refused as not numeric, even though its nonce verifies.
    const std::string refused = follow(send(POST, "/IDLookup", {{"id", "14 OR 1"}, {"ver", "2005"}, {"nonce", nonceOf(rows, "IDLookupForm14")}}));
    EXPECT_TRUE(has(refused, "The event ID and the version must be numbers"));
    // A new session without a query.
    cookie.clear();
    loggedIn();
    EXPECT_TRUE(has(follow(send(GET, "/IDLookup")), "Your session has become invalid, please try again"));
}

// The scripted driver is installed before the site is built. Database and table names contain
// markup and quotes that must come back escaped.
TEST_F(MSSQLWebSiteTest, DatabasePagesListTheScriptedServersDatabasesAndTablesEscaped)
{
    ScriptedOdbc odbc;
    odbc.setScript(serverScript({"master", "Sales<script>alert(1)</script>", "it's\"db"}, {"Orders", "<img src=x>"}));
    loggedIn();
    const std::string host = System::getInstance().getFqdn();
    const std::string page = send(GET, "/Enum").content;
    // The instance column is the host's escaped fully qualified name, then a backslash and the
    // instance name.
    EXPECT_TRUE(has(page, "<td>" + htmlEscape(host, true) + "\\MSSQLSERVER</td>")) << page;
    EXPECT_TRUE(has(page, "<li><i class='fa fa-database'></i> Sales&lt;script&gt;alert(1)&lt;/script&gt;</li>"));
    EXPECT_TRUE(has(page, "it&#39;s&quot;db"));
    EXPECT_FALSE(has(page, "<script>alert"));
    EXPECT_TRUE(has(page, "data-goto='/EnumTables'>Include Database Tables"));
    // The default instance is reached as "(local)".
    EXPECT_TRUE(has(odbc.calls("connect").front().connectString, "server={(local)}"));

    // The tables page lists each table escaped and links back to the page without tables.
    const std::string tables = send(GET, "/EnumTables").content;
    EXPECT_TRUE(has(tables, "<li><i class='fa fa-table'></i> &lt;img src=x&gt;</li>"));
    EXPECT_TRUE(has(tables, "data-goto='/Enum'>Exclude Database Tables"));
    EXPECT_FALSE(has(tables, "<img src=x>"));

    // With no instances, the database page reports that it could not enumerate them.
    service.instances.clear();
    EXPECT_TRUE(has(send(GET, "/Enum").content, "Failed to enumerate registry key"));
}

// Ports 1433 and 1500 are configured, and the site tries them in turn for each instance.
TEST_F(MSSQLWebSiteTest, DatabaseListingTriesThePortsInTurnAndShowsAnInstanceThatNeverAnswers)
{
    ScriptedOdbc odbc;
    // Only port 1500 answers.
    odbc.setScript(serverScript({"master"}, {},
                                boost::json::array{boost::json::object{{"like", "*,1500}*"}},
                                                   boost::json::object{{"like", "*"},
                                                                       {"error", boost::json::object{{"state", "08001"},
                                                                                                     {"native", 53},
                                                                                                     {"message", "no"}}}}}));
    config->setString(Cfg::Section::Config, "MSSQLPortNumbers", "1433,1500");
    service.instances = {"MSSQLSERVER", "SILENT"};
    loggedIn();
    // The second script lets only the default instance connect, reached as "(local)" on port 1500.
    // Every other connection string fails with the scripted error.
    odbc.setScript(serverScript({"master"}, {},
                                boost::json::array{boost::json::object{{"like", "*{(local),1500}*"}},
                                                   boost::json::object{{"like", "*"},
                                                                       {"error", boost::json::object{{"state", "08001"},
                                                                                                     {"native", 53},
                                                                                                     {"message", "no"}}}}}));
    const std::string page = send(GET, "/Enum").content;
    // The default instance gets its DBMS block. SILENT never connects and is shown as unable to
    // connect.
    EXPECT_TRUE(has(page, "\\MSSQLSERVER</td><td><dl><dt>DBMS</dt>")) << page;
    EXPECT_TRUE(has(page, "\\SILENT</td><td><p style=\"color:red\">Unable to connect.</p>"));
}

// Checks instance forms, name lengths and database existence against the scripted list of master,
// db1 and db2.
TEST_F(MSSQLWebSiteTest, ObjectiveDatabaseNamesAreCheckedAgainstTheServer)
{
    ScriptedOdbc odbc;
    odbc.setScript(serverScript({"master", "db1", "db2"}));
    service.instances = {"MSSQLSERVER", "SQLEXPRESS"};
    loggedIn();
    struct Case {
        std::string instance, database, filter, error;  // error empty: accepted
    };
    // "(all)" and a filter with an empty entry ("db1,,db2") are accepted. The 17-letter instance
    // name and the 129-character database name exceed the bounds named in their messages. "OTHER"
    // is not an instance of this host.
    const Case cases[] = {
        {".\\SQLEXPRESS", "master", "", ""},
        {"(local)", "master", "db1,,db2", ""},
        {"(all)", "db1", "", ""},
        {"SQLEXPRESS", "master", "", "SQL server instance name 'SQLEXPRESS' must start with .\\ See 'Enumerate "
                                     "Databases' for available SQL server instances on this machine."},
        {".\\ABCDEFGHIJKLMNOPQ", "master", "", "SQL instance 'ABCDEFGHIJKLMNOPQ' has invalid lenght. Must be between "
                                               "1-16 characters"},
        {"(local)", std::string(129, 'd'), "", "has invalid lenght. Must be between 1-128 characters"},
        {"(local)", "nodb", "", "Invalid database name 'nodb'. Not found for SQL instance : (local)."},
        {"(local)", "master", "db1,<x>", "Invalid database name for instance : (local)."},
        {".\\OTHER", "master", "", "SQL server instance name 'OTHER' is invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instance + " " + c.database + " " + c.filter);
        // An accepted case must expect no error. A thrown case must expect one, and its text must
        // contain the expected fragment.
        try {
            mssql->validateDatabaseNames(c.instance, c.database, c.filter);
            EXPECT_EQ(c.error, "");
        } catch (const ValidationException& e) {
            EXPECT_TRUE(!c.error.empty() && has(e.what(), c.error)) << e.what();
        }
    }
    // With no instances on the host, even "(local)" with master is refused.
    service.instances.clear();
    EXPECT_THROW(mssql->validateDatabaseNames("(local)", "master", ""), ValidationException);
}

// The gate allows one lookup at a time and waits at most 300 ms. The service holds every lookup,
// so the server never answers until it is released.
TEST_F(MSSQLWebSiteTest, APageWaitingOnSqlServerIsBoundedAndABurstCannotTakeEveryWorker)
{
    ScriptedOdbc odbc;
    odbc.setScript(serverScript({"master"}));
    SqlLookupGate::Settings lookups;
    lookups.limit = 300ms;
    lookups.concurrent = 1;
    service.holdLookups = true;
    loggedIn(lookups);
    // The server does not answer: the page comes back after the limit, the instance unlisted.
    const auto started = std::chrono::steady_clock::now();
    // The page comes back after the limit, well under 10 seconds, with the instance shown as
    // unable to connect and a timeout note.
    const std::string page = send(GET, "/Enum").content;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(has(page, "Unable to connect.")) << page;
    EXPECT_TRUE(has(page, "SQL Server did not answer within"));
    // While that lookup still runs, the next page is answered at once without a lookup of its own.
    const reply busy = send(GET, "/EnumTables");
    EXPECT_TRUE(has(follow(busy), "Too many SQL Server lookups are running, please try again later"));
    EXPECT_EQ(service.connectorsMade, 1);
    // The console's other pages answer meanwhile.
    EXPECT_TRUE(has(send(GET, "/status").content, "Agent Status"));
    service.release();
    // Once the stale lookup has ended, lookups run again.
    std::string listed;
    // After the release, the stale lookup ends at a time the test cannot know. The page is
    // therefore polled every 20 ms, for up to 20 seconds, until a database is listed.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!has(listed, "fa-database") && std::chrono::steady_clock::now() < deadline) {
        listed = send(GET, "/Enum").content;
        if (!has(listed, "fa-database")) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(has(listed, "<li><i class='fa fa-database'></i> master</li>"));
}

// With no domain file, the table body is empty.
TEST_F(MSSQLWebSiteTest, DomainPageShowsTheHostsDomainAndItsTrustsEscaped)
{
    loggedIn();
    EXPECT_TRUE(has(send(GET, "/DomainInfo").content, "<tbody></tbody>"));
    writeFile(root.hostDir() + "/domain.json",
              R"({"domain": "CORP", "domains": [
                  {"flat": "TRUST<b>", "dns": "trust.example", "controllers": [{"name": "dc&1.trust.example"}]},
                  {"flat": "CORP", "dns": "corp.example", "controllers": [{"name": "dc1.corp.example"}]},
                  {"flat": "GONE", "dns": "gone.example"}]})");
    const std::string page = send(GET, "/DomainInfo").content;
    const std::string corp = "<tr><td>corp.example</td><td>CORP</td><td>\\\\dc1.corp.example</td></tr>";
    const std::string trust = "<tr><td>trust.example</td><td>TRUST&lt;b&gt;</td><td>\\\\dc&amp;1.trust.example</td></tr>";
    EXPECT_TRUE(has(page, corp + trust + "<tr><td>gone.example</td><td>GONE</td><td>ERROR : 1355</td></tr>")) << page;
}

// Tests of the static text builders that need no site: cluster facts and group members are
// escaped, and a failed lookup is marked critical.
TEST(MSSQLWebSiteTexts, ClusterFactsAndGroupMembersAreEscaped)
{
    ClusterInstanceInfo info;
    info._windowsClusterName = "WC<script>";
    info._windowsClusterAddress = "10.0.0.1";
    info._clusterInstanceName = "INST'1";
    info._clusterDiskName = "Disk \"Q\"";
    info._clusterVirtualHostName = "virt&host";
    info._clusterVirtualAddress = "10.0.0.2";
    info._localHostName = "node1";
    info._localAddress = "10.0.0.3";
    EXPECT_EQ(WindowsMSSQLAgentWebSite::clusterText(info),
              "Windows Cluster : WC&lt;script&gt; 10.0.0.1 <br>SQL Cluster Instance : INST&#39;1<br>"
              "SQL Cluster Install Disk : Disk &quot;Q&quot;<br>SQL Cluster Virtual Host : virt&amp;host 10.0.0.2<br>"
              "SQL Cluster Physical Node : node1 10.0.0.3<br>");
    EXPECT_EQ(WindowsMSSQLAgentWebSite::formatCriticalSpan(u"CORP\\<bob>", true), "<span>CORP\\&lt;bob&gt;</span>");
    EXPECT_EQ(WindowsMSSQLAgentWebSite::formatCriticalSpan(u"lookup failed", false),
              "<span class='critical'><i class='fa fa-exclamation-triangle'></i> lookup failed</span>");
    // Only the shape of the build date is checked: 10 characters, a '-' at index 4, and a month
    // that is not "00".
    const std::string date = WindowsMSSQLAgentWebSite::buildDate();
    EXPECT_EQ(date.size(), 10u);
    EXPECT_EQ(date[4], '-');
    EXPECT_NE(date.substr(5, 2), "00");
}
