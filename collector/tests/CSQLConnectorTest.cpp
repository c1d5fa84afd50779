// The connector's connection through real unixODBC against the scripted driver.

#include "collector/CSQLConnector.h"

#include "common/Logging.h"
#include "common/platform/WinRegistry.h"
#include "testing/odbc/ScriptedOdbc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

using Vexil::test::LogCapture;
using Vexil::test::ScriptedOdbc;

namespace {

// Indexes 0 to 5 are the driver numbers the connection-string cases use: 0 gives ODBC Driver 17, 3
// gives Native Client 11.0 and 5 gives SQL Server, while 6 is refused.
const std::vector<std::string> allDrivers = {"ODBC Driver 17 for SQL Server", "ODBC Driver 13 for SQL Server",
                                             "ODBC Driver 11 for SQL Server", "SQL Server Native Client 11.0",
                                             "SQL Server Native Client 10.0", "SQL Server"};

// Answers the connector's host queries from its public fields, so each test chooses the domain
// result and the service-account lookup result.
class FakeHostFacts : public Vexil::ConnectorHostFacts {
public:
    bool domainKnown = true;
    AccountLookup lookup = AccountLookup::found;
    std::u16string account = u"LocalSystem";
    mutable std::string askedService;

    bool primaryDomainFlatName(std::u16string& name, std::uint32_t& error) const override
    {
        name = domainKnown ? u"CORP" : u"";
        // 1355 is the error code the test at the end of
        // ReadsTheDomainAndTheServiceAccountAtConstruction expects to find in the log.
        error = domainKnown ? 0 : 1355;
        return domainKnown;
    }
    AccountLookup serviceStartAccount(const std::string& serviceName, std::u16string& out,
                                      std::uint32_t& error) const override
    {
        // Records the service name the connector asked for; the account is handed out only for
        // AccountLookup::found, and 0x424 is set every time so the queryFailed message can show
        // it.
        askedService = serviceName;
        out = lookup == AccountLookup::found ? account : u"";
        error = 0x424;
        return lookup;
    }
};

// A fresh instance for each connector, so a field changed for one case does not carry over to the
// next.
std::shared_ptr<FakeHostFacts> facts() { return std::make_shared<FakeHostFacts>(); }

class ConnectorTest : public ::testing::Test {
protected:
    // Trace level lets LogCapture see every line the connector logs, including the
    // connection-string lines counted below.
    void SetUp() override { Vexil::setLogLevel("", Vexil::Severity::trace); }

    // Connects an objective with the given instance text, login and Extended Events list.
    bool connect(CSQLConnector& c, const std::string& instance, const std::string& user = "",
                 const std::string& password = "", const std::vector<std::string>& xe = {})
    {
        // The 5 is the login timeout that TriesTheDrivers checks on each connect, and "master" is
        // the database in the expected strings. The 1433 passed here is not the port that reaches
        // the server value; the port comes from the constructor.
        return c.Connect("C:\\Traces", 5, 2, 1, instance, "master", user, password, {14, 15}, xe, 0, "", 0, 1433);
    }
    LogCapture log;
};

}  // namespace

TEST(ConnectionString, FollowsThePortLoginAndDriverWithBracedValues)
{
    // An empty masked field means the masked string must equal the full one.
    struct Case {
        std::string server, database;
        int driver;
        std::string user, password;
        std::uint16_t port;
        std::string expected, masked;
    };
    const std::string tail = "Application Name=VexilMSSQL";
    // With no user there is no uid or pwd; an empty password is written as pwd="" and masked as
    // pwd=****. Port 1433 is left out, while 1500 is appended inside the server braces as ",1500".
    const Case cases[] = {
        {"(local)", "master", 0, "", "", 1433,
         "driver={ODBC Driver 17 for SQL Server};server={(local)};trusted_connection=yes;database={master};" + tail,
         "driver={ODBC Driver 17 for SQL Server};server={(local)};trusted_connection=yes;database={master};" + tail},
        {"HOST\\INST", "db", 5, "", "", 1500,
         "driver={SQL Server};server={HOST\\INST,1500};trusted_connection=yes;database={db};" + tail, ""},
        {"h", "d", 3, "sa", "", 1433,
         "driver={SQL Server Native Client 11.0};server={h};trusted_connection=yes;uid={sa};pwd=\"\";database={d};" + tail,
         "driver={SQL Server Native Client 11.0};server={h};trusted_connection=yes;uid={sa};pwd=****;database={d};" + tail},
        // Values that would add attributes of their own stay inside their braces.
        {"h;database=x", "d}b", 1, "u}", "p;w}d", 1433,
         "driver={ODBC Driver 13 for SQL Server};server={h;database=x};trusted_connection=yes;uid={u}}};"
         "pwd={p;w}}d};database={d}}b};" + tail,
         "driver={ODBC Driver 13 for SQL Server};server={h;database=x};trusted_connection=yes;uid={u}}};pwd=****;"
         "database={d}}b};" + tail},
    };
    // The last case doubles every "}" inside a value and wraps the value in braces, so
    // "h;database=x" stays one server value instead of adding a database attribute.
    for (const auto& c : cases) {
        std::string full, masked;
        ASSERT_TRUE(CSQLConnector::BuildConnectionString(full, masked, c.server, c.database, c.driver, c.user,
                                                         c.password, c.port));
        EXPECT_EQ(full, c.expected);
        EXPECT_EQ(masked, c.masked.empty() ? c.expected : c.masked);
    }

    LogCapture log;
    Vexil::setLogLevel("", Vexil::Severity::trace);
    std::string full = "unchanged", masked;
    // Driver 6 is past the last index: the call fails, leaves full as it was and logs the bad
    // number.
    EXPECT_FALSE(CSQLConnector::BuildConnectionString(full, masked, "h", "d", 6, "", "", 1433));
    EXPECT_EQ(full, "unchanged");
    EXPECT_TRUE(log.contains("Invalid SQL_DRIVER_VERSION : 6", "SQLConnector"));

    // Both outputs are bounded.
    ASSERT_TRUE(CSQLConnector::BuildConnectionString(full, masked, std::string(3000, 's'), "d", 0, "", "", 1433));
    // A 3000-character server name is cut so that the full string is exactly maxConnectionString
    // long.
    EXPECT_EQ(full.size(), CSQLConnector::maxConnectionString);
}

TEST_F(ConnectorTest, TriesTheDriversInOrderAndConnectsTwiceWithTheChosenOne)
{
    // Drivers 0 to 2 are not installed; driver 3 refuses; driver 4 is the first that connects.
    ScriptedOdbc odbc({"SQL Server Native Client 11.0", "SQL Server Native Client 10.0", "SQL Server"});
    // The script makes Native Client 11.0 (driver 3) refuse. Drivers 0 to 2 are not in the
    // installed list, so no connect call is recorded for them.
    odbc.setScript(R"({"connect": [{"driver": "SQL Server Native Client 11.0",
        "error": {"state": "08001", "native": 17, "message": "SQL Server does not exist or access denied."}}]})");
    // The port 1500 given here is what appears after the instance in the expected string, although
    // connect passes 1433.
    CSQLConnector connector(false, "", 0, 1500, facts());
    connect(connector, "HOST\\INST", "sa", "p}w;x");

    // The braced password keeps its doubled "}". The driver decodes it back to "p}w;x", which is
    // what the pwd attribute checks compare.
    const std::string expected = "driver={SQL Server Native Client 10.0};server={HOST\\INST,1500};"
                                 "trusted_connection=yes;uid={sa};pwd={p}}w;x};database={master};"
                                 "Application Name=VexilMSSQL";
    // One refused attempt followed by two successful connections made with the chosen driver.
    auto connects = odbc.calls("connect");
    ASSERT_EQ(connects.size(), 3u) << odbc.log();
    EXPECT_EQ(connects[0].result, "error");
    EXPECT_EQ(connects[0].attributes["driver"], "SQL Server Native Client 11.0");
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(connects[i].connectString, expected);
        EXPECT_EQ(connects[i].result, "ok");
        EXPECT_EQ(connects[i].attributes["pwd"], "p}w;x");
        EXPECT_EQ(connects[i].loginTimeout, 5);
        EXPECT_EQ(connects[i].attributes.count("uid"), 1u);
    }
    // One "Connection string is" line for each of the five drivers tried, 0 to 4, including the
    // three that were not installed.
    EXPECT_EQ(log.count("Connection string is [1]: "), 5u);
    EXPECT_TRUE(log.contains("Connection established using connection string [1] : driver={SQL Server Native Client "
                             "10.0};server={HOST\\INST,1500};trusted_connection=yes;uid={sa};pwd=****;"));
    // Neither the kept string nor the whole log may hold the encoded password; only the masked
    // form pwd=**** may appear.
    EXPECT_EQ(connector.GetConnectionString().find("p}}w"), std::string::npos);
    EXPECT_EQ(log.all().find("p}}w"), std::string::npos) << "the password reached the log";
    // The refusal was diagnosed from the driver's own record.
    EXPECT_TRUE(log.contains("INST:Connecting to database [1] - Error: Returned [-1] (Statement[08001] "
                             "NativeError[17] MessageText[SQL Server does not exist or access denied.])"));
}

TEST_F(ConnectorTest, ResolvesTheTargetInstance)
{
    ScriptedOdbc odbc;
    struct Case {
        bool cluster;
        std::string in, server, instance;
    } const cases[] = {
        {false, "HOST\\MSSQLSERVER", "(local)", "MSSQLSERVER"},
        {true, "HOST\\mssqlserver", "HOST", "mssqlserver"},
        {false, "HOST\\INST", "HOST\\INST", "INST"},
        {false, "(local)", "(local)", "MSSQLSERVER"},
    };
    // Cluster mode keeps only the host part of a default instance ("mssqlserver" in any case),
    // while a non-cluster default instance becomes "(local)". A named instance is used as given,
    // and "(local)" alone means MSSQLSERVER.
    for (const auto& c : cases) {
        // Cleared for each case so that connects[0] is this connector's first attempt.
        odbc.clearLog();
        CSQLConnector connector(c.cluster, "INST", 0, 1433, facts());
        connect(connector, c.in);
        EXPECT_EQ(connector.GetServerName(), c.server) << c.in;
        EXPECT_EQ(connector.GetInstanceName(), c.instance) << c.in;
        auto connects = odbc.calls("connect");
        ASSERT_FALSE(connects.empty()) << c.in;
        EXPECT_EQ(connects[0].attributes["server"], c.server);
    }
    // These two lines come from the first case, whose input and resolved server differ.
    EXPECT_TRUE(log.contains("TARGET INSTANCE (in) is: HOST\\MSSQLSERVER", "SQLConnector"));
    EXPECT_TRUE(log.contains("TARGET INSTANCE (use) is: (local)", "SQLConnector"));
}

TEST_F(ConnectorTest, FailsAfterSixDriversWithTheLastDiagnosticAsLastError)
{
    ScriptedOdbc odbc(allDrivers);
    // "like": "*" applies the login failure to every driver name.
    odbc.setScript(R"({"connect": [{"like": "*", "error": {"state": "28000", "native": 18456,
        "message": "Login failed for user 'sa'."}}]})");
    CSQLConnector connector(false, "", 0, 1433, facts());
    EXPECT_FALSE(connect(connector, "HOST\\INST", "sa", "secret"));

    auto connects = odbc.calls("connect");
    ASSERT_EQ(connects.size(), 6u);
    // All six drivers are tried, in the order of allDrivers.
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(connects[i].attributes["driver"], allDrivers[i]);
    EXPECT_EQ(log.count("Could not establish connection using any ODBC driver [1]"), 1u);
    // The last error is the sixth driver's record, with a trailing newline. It is also logged
    // under LogError, and no statement runs after a failed connection.
    EXPECT_EQ(connector.GetLastErrorText(), "INST:Connecting to database [1] - Error: Returned [-1] "
                                            "(Statement[28000] NativeError[18456] MessageText[Login failed for user "
                                            "'sa'.])\n");
    EXPECT_TRUE(log.contains("LogError : INST:Connecting to database [1]", "---"));
    EXPECT_EQ(odbc.calls("execute").size(), 0u);
}

// Only the newest driver is installed, and the server does not answer it: the error is that driver's, not what the
// driver manager says of the names tried after it.
TEST_F(ConnectorTest, FailsWithTheErrorOfTheFirstDriverThatAnswered)
{
    // The default script installs only the newest driver, so a single connect reaches a driver.
    // The other names fail in the driver manager, which is logged but does not replace the last
    // error.
    ScriptedOdbc odbc;
    odbc.setScript(R"({"connect": [{"like": "*", "error": {"state": "08001", "native": 53,
        "message": "Named Pipes Provider: Could not open a connection to SQL Server [53]."}}]})");
    CSQLConnector connector(false, "", 0, 1433, facts());
    EXPECT_FALSE(connect(connector, "HOST\\INST", "sa", "secret"));
    ASSERT_EQ(odbc.calls("connect").size(), 1u);
    EXPECT_TRUE(log.contains("Driver Manager]")) << "the other drivers were not tried\n" << log.all();
    EXPECT_EQ(connector.GetLastErrorText(), "INST:Connecting to database [1] - Error: Returned [-1] "
                                            "(Statement[08001] NativeError[53] MessageText[Named Pipes Provider: "
                                            "Could not open a connection to SQL Server [53].])\n");
}

TEST_F(ConnectorTest, ChoosesTheCollectionMethodFromTheServerVersion)
{
    struct Case {
        std::string version;
        bool extendedEvents;
        CSQLConnector::CollectionMethod method;
        std::string lastError;
        size_t connects;
    } const cases[] = {
        {"10.50.6000", true, CSQLConnector::CollectionMethod::none,
         "VexilMSSQL supports Extended Events starting from SQL Server 2012", 2},
        {"10.50.6000", false, CSQLConnector::CollectionMethod::fileTrace, "", 2},
        {"8.00.2039", false, CSQLConnector::CollectionMethod::rowsetTrace, "", 2},
        {"11.00.2100", true, CSQLConnector::CollectionMethod::extendedEvents, "", 2},
        {"Release 11", false, CSQLConnector::CollectionMethod::none, "", 1},
    };
    ScriptedOdbc odbc;
    for (const auto& c : cases) {
        // The script sets the version string the driver reports for the server.
        odbc.setScript(R"({"server": {"dbms_ver": ")" + c.version + R"("}})");
        odbc.clearLog();
        CSQLConnector connector(false, "", 0, 1433, facts());
        std::vector<std::string> xe;
        if (c.extendedEvents) xe = {"sqlserver.login"};
        // connect returns false in every case; the test checks only the method chosen and how many
        // connections were made.
        EXPECT_FALSE(connect(connector, "HOST\\INST", "", "", xe)) << c.version;
        EXPECT_EQ(connector.GetCollectionMethod(), c.method) << c.version;
        if (!c.lastError.empty()) {
            EXPECT_EQ(connector.GetLastErrorText(), c.lastError);
        }
        EXPECT_EQ(odbc.calls("connect").size(), c.connects) << c.version;
    }
    // The unreadable version is logged with the instance text as given.
    EXPECT_TRUE(log.contains("HOST\\INST:Unable to extract database version"));
    EXPECT_TRUE(log.contains("CreateVexilTraceID", "SQLConnector"));
}

TEST_F(ConnectorTest, DisconnectReleasesEveryHandleOnce)
{
    ScriptedOdbc odbc;
    {
        CSQLConnector connector(false, "", 0, 1433, facts());
        // Two explicit Disconnect calls, then a third from the destructor at the end of the block;
        // only the first one reaches ODBC.
        connect(connector, "HOST\\INST");  // gets as far as its three statements
        connector.Disconnect();
        auto after = odbc.calls().size();
        connector.Disconnect();  // and again from the destructor
        EXPECT_EQ(odbc.calls().size(), after);
    }
    auto connects = odbc.calls("connect");
    // Two connections: the first holds the control and read statements, the second the error-text
    // statement.
    ASSERT_EQ(connects.size(), 2u);
    const int first = connects[0].connection, second = connects[1].connection;
    std::vector<std::pair<std::string, int>> released;
    for (const auto& f : odbc.calls("free")) released.emplace_back(f.type, f.connection);
    using Pair = std::pair<std::string, int>;
    // Control and read statements on the first connection, the error-text statement on the second.
    EXPECT_THAT(released, ::testing::UnorderedElementsAre(Pair{"statement", first}, Pair{"statement", first},
                                                          Pair{"statement", second}, Pair{"connection", first},
                                                          Pair{"connection", second}, Pair{"environment", 0}));
    // Two ODBC disconnects, both from the first Disconnect, but three pairs of log lines, one for
    // each Disconnect call.
    EXPECT_EQ(odbc.calls("disconnect").size(), 2u);
    EXPECT_EQ(log.count("VexilMSSQL SQLDisconnect[0]"), 3u);
    EXPECT_EQ(log.count("VexilMSSQL SQLDisconnect complete[0]"), 3u);

    // A connector that never connected disconnects quietly.
    CSQLConnector idle(false, "", 0, 1433, facts());
    // Only requires that this returns without trouble; nothing about its calls is checked.
    idle.Disconnect();
}

TEST_F(ConnectorTest, ResultCheckReadsTheHandlesDiagnosticRecord)
{
    ScriptedOdbc odbc;
    odbc.setScript(R"({"statements": [
        {"sql": "memory", "error": {"state": "HY001", "native": 701, "message": "out of memory"}},
        {"sql": "denied", "error": {"state": "42000", "native": 229, "message": "permission denied"}},
        {"sql": "plain", "error": {"state": "HY000", "native": 0, "message": "general"}},
        {"sql": "warns", "info": {"state": "01000", "native": 5701, "message": "changed context"}},
        {"sql": "empty", "nodata": true}]})");
    // These handles are opened directly through the driver manager, outside the connector, which
    // only reads their diagnostic records.
    SQLHENV env;
    SQLHDBC dbc;
    SQLHSTMT stmt;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, (SQLCHAR*)"driver={ODBC Driver 17 for SQL Server}",
                                               SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT)));
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);

    CSQLConnector connector(false, "", 0, 1433, facts());
    // Used only so that the error texts carry the "INST:" prefix; its result is not checked.
    connector.Connect("", 0, 0, 1, "HOST\\INST", "", "", "", {}, {}, 0, "", 0, 1433);  // names the instance
    struct Case {
        const char* sql;
        bool force;
        int result;
        const char* text;
    } const cases[] = {
        {"memory", false, 2, "INST:step - Error: Returned [-1] (Statement[HY001] NativeError[701] MessageText[out of memory])\n"},
        {"denied", false, 229, "INST:step - Error: Returned [-1] (Statement[42000] NativeError[229] MessageText[permission denied])\n"},
        {"plain", false, -1, "INST:step - Error: Returned [-1] (Statement[HY000] NativeError[0] MessageText[general])\n"},
        {"warns", false, 0, ""},
        {"warns", true, 5701, "INST:step - Error: Returned [1] (Statement[01000] NativeError[5701] MessageText[changed context])\n"},
        {"empty", false, 0, ""},
        {"empty", true, 100, "INST:step - Error: Returned [100] (no further information is available)"},
    };
    for (const auto& c : cases) {
        SQLRETURN rc = SQLExecDirect(stmt, (SQLCHAR*)c.sql, SQL_NTS);
        std::string text;
        EXPECT_EQ(connector.CheckOdbcResult(rc, "step", stmt, c.force, SQL_HANDLE_STMT, text), c.result) << c.sql;
        EXPECT_EQ(text, c.text) << c.sql;
        // Without force, OdbcErrorText must give the same text that CheckOdbcResult filled in.
        if (!c.force) {
            EXPECT_EQ(connector.OdbcErrorText(rc, "step", stmt, SQL_HANDLE_STMT), c.text) << c.sql;
        }
    }
    // Without a handle only the return code is known, and no text is kept.
    std::string text = "x";
    // With no handle only the return code is returned; the text is cleared, but the line is still
    // logged.
    EXPECT_EQ(connector.CheckOdbcResult(SQL_INVALID_HANDLE, "alloc", nullptr, false, SQL_HANDLE_ENV, text), -2);
    EXPECT_EQ(text, "");
    EXPECT_TRUE(log.contains("INST:alloc - Error: Returned [-2] (no further information is available)"));

    // LogError returns what CheckOdbcResult would and records the text as the last error.
    EXPECT_EQ(connector.LogError(SQLExecDirect(stmt, (SQLCHAR*)"denied", SQL_NTS), "Setting trace", stmt, false,
                                 SQL_HANDLE_STMT),
              229);
    EXPECT_THAT(connector.GetLastErrorText(), ::testing::StartsWith("INST:Setting trace - Error: Returned [-1]"));
    // A later success returns 0 and leaves the earlier last error in place.
    EXPECT_EQ(connector.LogError(SQL_SUCCESS_WITH_INFO, "later", stmt, false, SQL_HANDLE_STMT), 0);
    EXPECT_THAT(connector.GetLastErrorText(), ::testing::StartsWith("INST:Setting trace"));  // survives a success

    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
}

TEST_F(ConnectorTest, ReadsTheDomainAndTheServiceAccountAtConstruction)
{
    auto f = facts();
    CSQLConnector connector(false, "", 3, 1433, f);
    // A non-clustered connector asks for the service name without an instance suffix.
    EXPECT_EQ(f->askedService, "VexilMSSQL");
    EXPECT_EQ(connector.GetDomainName(), u"CORP");
    // The LocalSystem account is reported as NT AUTHORITY\SYSTEM, with a lower-case copy for
    // comparisons.
    EXPECT_EQ(connector.GetServiceAccount(), u"NT AUTHORITY\\SYSTEM");
    EXPECT_EQ(connector.GetServiceAccountLower(), "nt authority\\system");
    EXPECT_TRUE(log.contains("DebugLevel: 3", "SQLConnector"));

    struct Case {
        Vexil::ConnectorHostFacts::AccountLookup lookup;
        std::string out;
    } const failures[] = {
        {Vexil::ConnectorHostFacts::AccountLookup::noServiceManager, "ERROR: Unable to connect to Service Manager\n"},
        {Vexil::ConnectorHostFacts::AccountLookup::noService, "ERROR: Unable to connect to Service: VexilMSSQL$INST\n"},
        {Vexil::ConnectorHostFacts::AccountLookup::queryFailed, "ERROR: Unable to query the service parameter: 0x424\n"},
    };
    // Clustered with "INST", the service name becomes VexilMSSQL$INST. Each lookup failure prints
    // one ERROR line to stdout and leaves both the account and the domain empty.
    for (const auto& c : failures) {
        auto failing = facts();
        failing->domainKnown = false;
        failing->lookup = c.lookup;
        ::testing::internal::CaptureStdout();
        CSQLConnector clustered(true, "INST", 0, 1433, failing);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(clustered.GetServiceAccount(), u"");
        EXPECT_EQ(clustered.GetDomainName(), u"");
    }
    // The unknown domain is logged with the 1355 code from FakeHostFacts.
    EXPECT_TRUE(log.contains("Could not retrieve DC Role info: 1355", "SQLConnector"));
}

TEST_F(ConnectorTest, LocalHostFactsReadTheServiceDefinition)
{
    Vexil::test::SystemRoot root;
    Vexil::WinRegistry service(Vexil::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\VexilMSSQL");
    // Writes ObjectName under the service key; a connector built without host facts reads the
    // account from there.
    ASSERT_TRUE(Vexil::WinRegistry::writeString(service.openKey(true), "ObjectName", "CORP\\SqlAudit"));
    CSQLConnector connector(false, "", 0, 1433);
    EXPECT_EQ(connector.GetServiceAccount(), u"CORP\\SqlAudit");
    EXPECT_EQ(connector.GetServiceAccountLower(), "corp\\sqlaudit");

    ::testing::internal::CaptureStdout();
    // A clustered connector looks for VexilMSSQL$OTHER, which was never written, and reports that
    // on stdout.
    CSQLConnector clustered(true, "OTHER", 0, 1433);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ERROR: Unable to connect to Service: VexilMSSQL$OTHER\n");
}
