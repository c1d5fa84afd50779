// The web console's database listing through real unixODBC against the scripted driver.

#include "collector/CSQLConnector.h"
#include "collector/tests/ConnectorTestFacts.h"

#include "common/Logging.h"
#include "testing/odbc/ScriptedOdbc.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using Vexil::test::allOdbcDrivers;
using Vexil::test::FakeHostFacts;
using Vexil::test::LogCapture;
using Vexil::test::ScriptedOdbc;

namespace {

// The listing sends this text for each database after its "use"; the script rules built from it
// match only this exact statement, and statements() expects it unchanged.
const std::string tableQuery = "select TABLE_NAME from INFORMATION_SCHEMA.TABLES";

// One row of sp_databases: name and size (a JSON value, so a test can give one that does not convert).
struct DatabaseRow {
    std::string name;
    // Sizes default to an integer that fits the DATABASE_SIZE:int column; the fetch-failure case
    // gives "huge" instead, which cannot convert and so fails the fetch of that row.
    boost::json::value size = 8192;
};

// Builds a one-column TABLE_NAME result; the suffix after the colon sets the column's declared
// type, which the partial-failure test changes to varbinary.
boost::json::object tableResult(const boost::json::array& rows, const std::string& type = "nvarchar")
{
    return boost::json::object{{"columns", boost::json::array{"TABLE_NAME:" + type}}, {"rows", rows}};
}

// The script: sp_databases returns the rows, and each "use" of a database in tablesOf is followed by its table list
// (in the order the listing asks for them); extra statement rules go first.
std::string script(const std::vector<DatabaseRow>& databases,
                   const std::vector<std::pair<std::string, std::vector<std::string>>>& tablesOf = {},
                   const boost::json::array& extra = {})
{
    boost::json::array rows;
    // Each row carries name, size and a null REMARKS, one value for each of the three columns
    // declared for sp_databases below.
    for (const auto& d : databases) rows.push_back(boost::json::array{d.name, d.size, nullptr});
    // The cases with a refused step rely on a rule placed here answering before the general
    // sp_databases and table rules appended after it.
    boost::json::array statements = extra;
    statements.push_back(boost::json::object{
        {"sql", "EXEC sp_databases"},
        {"result", boost::json::object{{"columns", boost::json::array{"DATABASE_NAME:nvarchar", "DATABASE_SIZE:int",
                                                                      "REMARKS:varchar"}},
                                       {"rows", rows}}}});
    // Each rule answers once ("times" 1), so successive table queries take these rules in turn;
    // tablesOf must follow the order in which sp_databases returns the databases, or a table list
    // lands under the wrong name.
    for (const auto& [database, tables] : tablesOf) {
        boost::json::array tableRows;
        for (const auto& t : tables) tableRows.push_back(boost::json::array{t});
        statements.push_back(boost::json::object{{"sql", tableQuery},
                                                 {"times", 1},
                                                 {"result", tableResult(tableRows)}});
    }
    // Any other database has no tables.
    statements.push_back(boost::json::object{{"sql", tableQuery}, {"result", tableResult({})}});
    // The server name and version become the page head; "unmatched": "ok" matters because the
    // "use" statements have no rule of their own.
    return boost::json::serialize(boost::json::object{
        {"server", boost::json::object{{"dbms_name", "Microsoft SQL Server"}, {"dbms_ver", "15.00.2000"}}},
        {"statements", statements},
        {"unmatched", "ok"}});
}

// Executed and prepared statements in order, prepared ones marked.
std::vector<std::string> statements(const ScriptedOdbc& odbc)
{
    std::vector<std::string> out;
    // Direct executions appear as bare SQL, prepared ones as a "prepare" line followed by an
    // "execute" line, so expected lists tell the prepared "use" apart from the directly run
    // sp_databases and table query.
    for (const auto& c : odbc.calls()) {
        if (c.event == "prepare") out.push_back("prepare " + c.sql);
        if (c.event == "execute") out.push_back((c.direct ? "" : "execute ") + c.sql);
    }
    return out;
}

// The text a successful connection appends before any database, built from dbms_name and dbms_ver
// in the script; every listing test expects it right after what the page already held.
const std::string head = "<dl><dt>DBMS</dt><dd>Microsoft SQL Server</dd><dt>Version</dt><dd>15.00.2000<dd>";

class EnumDatabasesTest : public ::testing::Test {
protected:
    // Trace level lets messages of every severity reach the LogCapture, so the log assertions do
    // not depend on the configured level.
    void SetUp() override { Vexil::setLogLevel("", Vexil::Severity::trace); }
    std::unique_ptr<CSQLConnector> connector(std::uint16_t port = 1500)
    {
        // FakeHostFacts fixes the domain and service account, so the connection string does not
        // depend on the machine; the port reappears as ",1500" in the server attribute and in the
        // failure log.
        return std::make_unique<CSQLConnector>(false, "", 0, port, std::make_shared<FakeHostFacts>());
    }
    LogCapture log;
    DatabaseTableMap result;
    // Starts non-empty so a test can show that the listing appends to the page and that a failed
    // connection leaves it as it was.
    std::string page = "<p>before</p>";
};

}  // namespace

TEST_F(EnumDatabasesTest, ListsDatabasesAndTablesWithHostileNamesQuotedAndEscaped)
{
    ScriptedOdbc odbc;
    // The name holds "]", "[", a quote and a comment marker: in "use" it must come out bracketed
    // with "]" doubled, and on the page with the quote written as &#39;.
    const std::string hostile = "we]ird[db';drop table x;--";
    odbc.setScript(script({{"master"}, {hostile}, {"<b>&amp;</b>"}},
                          {{"master", {"spt_monitor", "a<b"}}, {hostile, {}}, {"<b>&amp;</b>", {"t]1"}}}));
    auto c = connector();
    // Preset with a stale entry that the expected list below lacks, so the listing must replace
    // databases rather than add to them.
    result.databases = {"stale"};
    c->EnumDatabases(result, "HOST\\INST", page, true);
    EXPECT_EQ(result.error, "") << odbc.log();

    EXPECT_EQ(result.databases, (std::vector<std::string>{"master", hostile, "<b>&amp;</b>"}));
    EXPECT_EQ(result.tables, (std::map<std::string, std::vector<std::string>>{
                                 {"master", {"spt_monitor", "a<b"}}, {hostile, {}}, {"<b>&amp;</b>", {"t]1"}}}));
    // Worked quoting: "we]ird[db';drop table x;--" becomes "use [we]]ird[db';drop table x;--]";
    // only "]" is doubled, while "[" and the quote stay as they are inside the brackets.
    EXPECT_EQ(statements(odbc),
              (std::vector<std::string>{"EXEC sp_databases", "prepare use [master]", "execute use [master]",
                                        tableQuery, "prepare use [we]]ird[db';drop table x;--]",
                                        "execute use [we]]ird[db';drop table x;--]", tableQuery,
                                        "prepare use [<b>&amp;</b>]", "execute use [<b>&amp;</b>]", tableQuery}));
    // No statement binds parameters; database names reach the server only inside the bracketed
    // "use" text.
    for (const auto& c : odbc.calls("execute")) EXPECT_TRUE(c.params.empty());
    // The database list runs on the first connection, the tables on the second.
    auto executed = odbc.calls("execute");
    EXPECT_NE(executed.front().connection, executed.back().connection);

    // Names and table names are HTML-escaped, e.g. "a<b" becomes "a&lt;b" and "<b>&amp;</b>"
    // becomes "&lt;b&gt;&amp;amp;&lt;/b&gt;", and a database whose table list is empty gets a "No
    // tables" item.
    EXPECT_EQ(page, "<p>before</p>" + head +
                        "<dt>Databases &amp; Tables</dt><dd><ul class='no-bullets'>"
                        "<li><i class='fa fa-database'></i> master</li><li>"
                        "<ul class='no-bullets db-table-list'><li><i class='fa fa-table'></i> spt_monitor</li>"
                        "<li><i class='fa fa-table'></i> a&lt;b</li></ul>"
                        "<li><i class='fa fa-database'></i> we]ird[db&#39;;drop table x;--</li><li>"
                        "<ul class='no-bullets db-table-list'><li class='no-tables'>No tables</li></ul>"
                        "<li><i class='fa fa-database'></i> &lt;b&gt;&amp;amp;&lt;/b&gt;</li><li>"
                        "<ul class='no-bullets db-table-list'><li><i class='fa fa-table'></i> t]1</li></ul>"
                        "</ul></dd><dl>");
    // The log keeps the raw, unescaped name together with the instance it was found on.
    EXPECT_TRUE(log.contains("Found DB " + hostile + " for instance HOST\\INST"));

    // Windows authentication to master on the connector's port; both connections use the same string.
    auto connects = odbc.calls("connect");
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[0].connectString, connects[1].connectString);
    // The server attribute joins instance and port with a comma: HOST\\INST and 1500 give
    // HOST\\INST,1500.
    EXPECT_EQ(connects[0].attributes["server"], "HOST\\INST,1500");
    EXPECT_EQ(connects[0].attributes["database"], "master");
    // No uid attribute is sent, so the connection carries no SQL login of its own.
    EXPECT_EQ(connects[0].attributes.count("uid"), 0u);
    // GetConnectionString reports exactly the string handed to the driver on connect.
    EXPECT_EQ(c->GetConnectionString(), connects[0].connectString);

    // The connector's destructor releases what the listing left open.
    c.reset();
    // One disconnect per connection: both stay open after EnumDatabases returns, until the
    // connector is destroyed.
    EXPECT_EQ(odbc.calls("disconnect").size(), 2u);
}

TEST_F(EnumDatabasesTest, WithoutTablesOnlyTheNamesAreListed)
{
    ScriptedOdbc odbc;
    odbc.setScript(script({{"master"}, {"tempdb"}, {"model"}, {"msdb"}}));
    auto c = connector();
    c->EnumDatabases(result, "HOST", page, false);
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.databases, (std::vector<std::string>{"master", "tempdb", "model", "msdb"}));
    EXPECT_TRUE(result.tables.empty());
    // Without tables no "use" or table query is sent; sp_databases is the only statement.
    EXPECT_EQ(statements(odbc), std::vector<std::string>{"EXEC sp_databases"});
    EXPECT_EQ(page, "<p>before</p>" + head +
                        "<dt>Databases</dt><dd><ul class='no-bullets'>"
                        "<li><i class='fa fa-database'></i> master</li><li><i class='fa fa-database'></i> tempdb</li>"
                        "<li><i class='fa fa-database'></i> model</li><li><i class='fa fa-database'></i> msdb</li>"
                        "</ul></dd><dl>");

    // The connector's handles are taken: a second listing on it is refused rather than leaking them.
    DatabaseTableMap again;
    c->EnumDatabases(again, "HOST", page, false);
    // The refused call leaves the new map's databases empty and states the reason in its error.
    EXPECT_TRUE(again.databases.empty());
    EXPECT_THAT(again.error, ::testing::HasSubstr("already connected"));
}

TEST_F(EnumDatabasesTest, NoDriverReachingTheInstanceLeavesThePageAndReportsTheFailure)
{
    // Registers the six driver names; the connect rule matches every one, so each is tried in turn
    // and six attempts are expected.
    ScriptedOdbc odbc(allOdbcDrivers);
    odbc.setScript(R"({"connect": [{"like": "*", "error": {"state": "08001", "native": 53,
        "message": "Could not open a connection"}}]})");
    auto c = connector();
    c->EnumDatabases(result, "HOST\\INST", page, true);
    EXPECT_EQ(odbc.calls("connect").size(), 6u);
    EXPECT_TRUE(result.databases.empty());
    // No connection means no head: the page keeps only what it held before.
    EXPECT_EQ(page, "<p>before</p>");
    // The error carries the state, native code and message of the failed connect, tagged [Enum1],
    // and ends with a newline.
    EXPECT_EQ(result.error, ":Connecting to database [Enum1] - Error: Returned [-1] (Statement[08001] "
                            "NativeError[53] MessageText[Could not open a connection])\n");
    EXPECT_TRUE(log.contains("Could not establish connection using any ODBC driver [Enum1]. Port: 1500",
                             "SQLConnector", "error"));
}

TEST_F(EnumDatabasesTest, FailuresPartWayEndOrMarkTheListingAndAreReported)
{
    struct Case {
        const char* name;
        std::vector<DatabaseRow> databases;
        boost::json::array extra;  // rules that make a step fail
        std::vector<std::string> listed;
        std::string errorStart;
        std::string pageEnd;
    };
    // One refusal shared by the cases below, attached to whichever statement a case makes fail.
    const boost::json::object denied{{"state", "08004"}, {"native", 916}, {"message", "cannot access database"}};
    // Each case gives the names returned before the failure and how the page ends: an ERROR item
    // marks where the listing stopped, except when sp_databases itself fails, where the page ends
    // with the head alone.
    const Case cases[] = {
        // A size that does not convert makes the fetch of the third row fail.
        {"database fetch", {{"a"}, {"b"}, {"c", "huge"}, {"d"}}, {}, {"a", "b"},
         ":EnumDB (fetchscroll) - Error: Returned [-1] (Statement[22018]",
         "<li><i class='fa fa-database'></i> b</li><li><ul class='no-bullets db-table-list'>"
         "<li class='no-tables'>No tables</li></ul><li>ERROR</li></ul></dd><dl>"},
        // "use" of the second database is refused: the listing ends there.
        {"use refused", {{"a"}, {"b"}, {"c"}},
         {boost::json::object{{"sql", "use [b]"}, {"error", denied}}}, {"a", "b"},
         ":Enum tables (exec) - Error: Returned [-1] (Statement[08004] NativeError[916]",
         "<li><i class='fa fa-database'></i> b</li><li>ERROR</li>"},
        {"table query refused", {{"a"}, {"b"}},
         {boost::json::object{{"sql", tableQuery}, {"error", denied}}}, {"a"},
         ":Enum tables - Error: Returned [-1] (Statement[08004] NativeError[916]",
         "<li><i class='fa fa-database'></i> a</li><li>ERROR</li>"},
        {"sp_databases refused", {{"a"}},
         {boost::json::object{{"sql", "EXEC sp_databases"}, {"error", denied}}}, {},
         ":Enum databases - Error: Returned [-1] (Statement[08004] NativeError[916]", head},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh script per case, so the rules of one case never answer another.
        ScriptedOdbc odbc;
        odbc.setScript(script(tc.databases, {}, tc.extra));
        DatabaseTableMap r;
        // Starts empty, unlike the fixture's page, so only the listing's own text is checked.
        std::string p;
        // The connector is a temporary, destroyed at the end of this statement, so each case
        // releases its connections before the next one starts.
        connector()->EnumDatabases(r, "HOST", p, true);
        EXPECT_EQ(r.databases, tc.listed);
        EXPECT_THAT(r.error, ::testing::StartsWith(tc.errorStart));
        EXPECT_THAT(p, ::testing::EndsWith(tc.pageEnd));
    }
}

TEST_F(EnumDatabasesTest, ATableListFailingPartWayIsMarkedAndTheListingGoesOn)
{
    ScriptedOdbc odbc;
    // The table name column of the second row cannot be converted.
    boost::json::array failing{boost::json::object{
        {"sql", tableQuery},
        {"times", 1},
        {"result", tableResult(boost::json::array{boost::json::array{"7431"}, boost::json::array{"7"},
                                                  boost::json::array{"7433"}},
                               "varbinary")}}};
    // The failing rule goes first and answers once, so database a gets the broken table list and b
    // gets its own rule with table t.
    odbc.setScript(script({{"a"}, {"b"}}, {{"b", {"t"}}}, failing));
    connector()->EnumDatabases(result, "HOST", page, true);
    EXPECT_EQ(result.databases, (std::vector<std::string>{"a", "b"}));
    // a keeps the row read before the failure and loses the rest; b is still listed with its
    // tables.
    EXPECT_EQ(result.tables, (std::map<std::string, std::vector<std::string>>{{"a", {"7431"}}, {"b", {"t"}}}));
    EXPECT_THAT(result.error, ::testing::StartsWith(":EnumTable (fetchscroll) - Error: Returned [-1] "
                                                    "(Statement[22018]"));
    // The ERROR item closes a's table list, and b's entry follows it.
    EXPECT_THAT(page, ::testing::HasSubstr("<li><i class='fa fa-table'></i> 7431</li><li>ERROR</li></ul>"
                                           "<li><i class='fa fa-database'></i> b</li>"));
}

TEST_F(EnumDatabasesTest, ThePageIsCutAtItsBoundButEveryNameIsReturned)
{
    ScriptedOdbc odbc;
    std::vector<DatabaseRow> many;
    std::vector<std::string> names;
    for (int i = 0; i < 400; ++i) {
        // Each name is "database_", its index and 100 x's, 110 to 112 bytes, so 400 of them exceed
        // the page bound.
        names.push_back("database_" + std::to_string(i) + std::string(100, 'x'));
        many.push_back({names.back()});
    }
    // A name longer than a sysname is not a name the server could be asked about again.
    many.push_back({std::string(130, 'y')});
    odbc.setScript(script(many));
    connector()->EnumDatabases(result, "HOST", page, false);
    // All 400 names come back even though the page is cut, while the 130-byte name is left out and
    // quoted in the error instead.
    EXPECT_EQ(result.databases, names);
    // The page is cut to exactly maxPageText bytes rather than dropped, and its original prefix
    // survives at offset 0.
    EXPECT_EQ(page.size(), CSQLConnector::maxPageText);
    EXPECT_EQ(page.rfind("<p>before</p>", 0), 0u);
    EXPECT_THAT(result.error, ::testing::HasSubstr("EnumDB: database name longer than 260 bytes, not listed: " +
                                                   std::string(129, 'y')));
}
