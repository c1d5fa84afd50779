// The running agent's SQL Server pages over HTTPS with curl: hostile names from the scripted server (databases,
// tables, the database, login and statement of audit rows) arrive escaped on every page, and an objective that
// cannot connect is shown with the reason the agent gives and the agent core's notice on every page.

#include "web/mssql/tests/agent/MSSQLAgentConsole.h"

#include <gtest/gtest.h>

using namespace Vexil::test;

namespace {

bool has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

}  // namespace

TEST(MSSQLAgentConsoleTest, HostileNamesFromTheServerArriveEscapedOnEveryPage)
{
    MSSQLAgentConsole console;
    boost::json::array hostile = console.agent.templates()[0].as_array();
    hostile[MSSQLAgentConsole::DatabaseName] = "Sales<script>alert('db')</script>";
    hostile[MSSQLAgentConsole::LoginName] = "mal\"lory<b>";
    hostile[MSSQLAgentConsole::TextData] = "SELECT '<img src=x onerror=alert(1)>'";
    hostile[MSSQLAgentConsole::EventClass] = 14;
    console.start(MSSQLAgentConsole::databaseRules({"master", "Pay<script>alert(\"x\")</script>", "it's\"q"},
                                                   {"Orders", "<img src=x onerror=1>"}),
                  {hostile});
    console.login();

    const auto events = console.waitFor("/eventlog", "Sales&lt;script&gt;");
    EXPECT_TRUE(has(events.body, "Sales&lt;script&gt;alert(&#39;db&#39;)&lt;/script&gt;"))
        << events.body.substr(events.body.find("latest-events"), 6000);
    EXPECT_TRUE(has(events.body, "mal&quot;lory&lt;b&gt;"));
    EXPECT_TRUE(has(events.body, "&lt;img src=x onerror=alert(1)&gt;"));
    EXPECT_FALSE(has(events.body, "<script>alert('db')"));
    EXPECT_FALSE(has(events.body, "<img src=x"));
    EXPECT_EQ(events.header("Refresh"), "15;url=/eventlogAutoRefresh");

    const auto databases = console.request("/Enum");
    EXPECT_TRUE(has(databases.body, "\\MSSQLSERVER</td>")) << databases.body;
    EXPECT_TRUE(has(databases.body, "Pay&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"));
    EXPECT_TRUE(has(databases.body, "it&#39;s&quot;q"));
    EXPECT_FALSE(has(databases.body, "<script>alert(\"x\")"));
    const auto tables = console.request("/EnumTables");
    EXPECT_TRUE(has(tables.body, "<i class='fa fa-table'></i> &lt;img src=x onerror=1&gt;")) << tables.body;
    EXPECT_FALSE(has(tables.body, "<img src=x"));
    // A database name goes back to the server only as a quoted identifier.
    EXPECT_TRUE(has(console.agent.odbcLog(), "use [Pay<script>alert(\\\"x\\\")</script>]"));

    const auto status = console.request("/status");
    EXPECT_TRUE(has(status.body, "Audit Policies are active on following MSSQL instances<br>MSSQLSERVER, version "
                                 "15.00.2000<br>"))
        << status.body;
    const auto domains = console.request("/DomainInfo");
    EXPECT_TRUE(has(domains.body, "<tr><td>corp.example</td><td>CORP</td><td>\\\\dc1.corp.example</td></tr>"))
        << domains.body;
}

TEST(MSSQLAgentConsoleTest, AnObjectiveThatCannotConnectIsShownWithTheAgentsReason)
{
    MSSQLAgentConsole console;
    const boost::json::array refuse{boost::json::object{
        {"like", "*"},
        {"error", boost::json::object{{"state", "28000"},
                                      {"native", 18456},
                                      {"message", "Login failed for user '<CORP\\SqlAudit>'."}}}}};
    console.registerAllDrivers();
    console.start({}, {}, refuse);
    console.login();
    const auto status = console.waitFor("/status", "Failed to connect");
    EXPECT_TRUE(has(status.body, "No audit policies are active<br><span class='critical'><i class='fa "
                                 "fa-exclamation-triangle'></i> Failed to connect objective [MSSQLSERVER:1] "))
        << status.body;
    EXPECT_TRUE(has(status.body, "Login failed for user &#39;&lt;CORP\\SqlAudit&gt;&#39;.")) << status.body;
    // The agent core's own notice, as an error on the agent's pages while the objective does not start.
    for (const char* page : {"/network", "/stats"}) {
        const auto shown = console.request(page);
        EXPECT_TRUE(has(shown.body, "<div class=\"notification-area \ncritical") &&
                    has(shown.body, "Objective init failed<br/>"))
            << page << "\n" << shown.body.substr(0, 3000);
    }
    const auto databases = console.request("/Enum");
    EXPECT_TRUE(has(databases.body, "Unable to connect.")) << databases.body;
}

TEST(MSSQLAgentConsoleTest, ServesTheJQueryReleaseItListsAndNamesTheSystemInTheFooter)
{
    MSSQLAgentConsole console;
    console.start({});
    console.login();
    const auto jquery = console.request("/jquery3.5.1.min.js");
    EXPECT_EQ(jquery.status, 200);
    EXPECT_EQ(jquery.header("Content-Type"), "text/javascript");
    EXPECT_TRUE(jquery.body == readFile(VEXIL_SOURCE_DIR "/web/static/vendor/jquery-3.5.1/jquery.min.js"))
        << jquery.body.substr(0, 200);
    const auto status = console.request("/status");
    EXPECT_TRUE(has(status.body, "<span class=\"footer-os \">OS: WINDOWS</span></footer>")) << status.body;
}

// A post the page refuses (a form that does not verify) and one that finds no form in its session are the user's:
// both are shown on the page and logged for debugging only, not as errors of the agent.
TEST(MSSQLAgentConsoleTest, ARefusedPostAndALostFormAreShownAndNotLoggedAsErrors)
{
    MSSQLAgentConsole console;
    console.start({});
    console.login();
    const auto lost = console.request("/general", {"--data", "nonce=00000000-0000-4000-8000-000000000000", "-L"});
    EXPECT_TRUE(has(lost.body, "Your session has become invalid, please try again")) << lost.body.substr(0, 4000);
    ASSERT_EQ(console.request("/general").status, 200);
    const auto refused = console.request("/general", {"--data", "nonce=00000000-0000-4000-8000-000000000000", "-L"});
    EXPECT_TRUE(has(refused.body, "does not verify")) << refused.body.substr(0, 4000);

    // Stopped, so that every record has reached the log.
    console.process->signal(SIGTERM);
    EXPECT_EQ(console.process->wait(std::chrono::seconds(60)).value_or(-1), 0);
    console.process.reset();
    const std::string log = console.agent.agentLog();
    EXPECT_FALSE(has(log, "ValidationException")) << log;
    EXPECT_FALSE(has(log, "bad_any_cast")) << log;
}
