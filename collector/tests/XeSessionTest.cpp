// The connector's Extended Events session through real unixODBC against the scripted driver: the session's DDL,
// the incremental reads of its files with their bound parameters, the event XML, and the removal.

#include "collector/CSQLConnector.h"
#include "collector/tests/ConnectorTestFacts.h"

#include "common/Logging.h"
#include "testing/odbc/ScriptedOdbc.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using Vexil::test::FakeHostFacts;
using Vexil::test::LogCapture;
using Vexil::test::ScriptedOdbc;

namespace {

// The session name the connector gives instance INST and objective 3, both of which the fixture
// passes to Connect. A take-over uses this name with "B" appended.
const std::string session = "VexilMSSQL_INST-Objective_3";
// Answered by spidRule with spid 57 and agentLogin; that login is what GetOwnLogin later returns.
const std::string findSpid = "SELECT @@spid as myspid, SUSER_SNAME() as mylogin";
// The login of the agent's connections, as the server names it.
const std::string agentLogin = "CORP\\SqlAgentSvc";
// The connector's separator between DDL clauses: a space, a newline, a space and fifteen tabs.
// Expected statements are built with it so they compare exactly.
const std::string sep = " \n " + std::string(15, '\t');
// Set-up drops any session left under this name before creating it, and Disconnect sends this same
// statement.
const std::string dropSession = "IF EXISTS(SELECT * FROM sys.server_event_sessions WHERE name=N'" + session +
                                "') DROP EVENT SESSION[" + session + "] ON SERVER;";
// The other name a reset gives the objective's session: what an earlier run left under it goes at set-up as well.
const std::string dropOther = "IF EXISTS(SELECT * FROM sys.server_event_sessions WHERE name=N'" + session +
                              "B') DROP EVENT SESSION[" + session + "B] ON SERVER;";
const std::string startSession = "ALTER EVENT SESSION [" + session + "] ON SERVER STATE = start;";
// The common prefix of both read statements; reads() and the values test use it to tell reads
// apart from DDL.
const std::string readHead =
    "SELECT module_guid,package_guid,object_name,event_data,file_name,file_offset FROM sys.fn_xe_file_target_read_file(";
// readFiles binds one path, either a single file or the wildcard pattern. readFrom binds the
// pattern, the file to start in and the offset, as the initial file name and offset arguments of
// sys.fn_xe_file_target_read_file.
const std::string readFiles = readHead + "?, null, null, null);";
const std::string readFrom = readHead + "?, null, ?, ?);";
// Prepared at set-up before any read, as the first test expects.
const std::string errorText = "SELECT description FROM master.dbo.sysmessages where error = ?";
// The pattern covers every rollover file of this session; file1 and file2 are two such files in
// rollover order.
const std::string pattern = "C:\\Traces\\" + session + "_*.xel";
const std::string file1 = "C:\\Traces\\" + session + "_0_1001.xel";
const std::string file2 = "C:\\Traces\\" + session + "_0_1002.xel";

// Builds the ACTION clause exactly as the connector writes it. When from2019 is set, as for server
// version 15.00.2000 in the first test, num_response_rows is added and the closing text differs.
std::string actions(bool from2019)
{
    std::string a = " ( ACTION" + sep + "(" + sep + "package0.collect_system_time";
    for (const char* item : {", package0.event_sequence", ", package0.last_error", ", sqlos.task_time",
                             ", sqlserver.client_app_name", ", sqlserver.client_hostname", ", sqlserver.database_id",
                             ", sqlserver.database_name", ", sqlserver.nt_username",
                             ", sqlserver.server_instance_name", ", sqlserver.server_principal_name",
                             ", sqlserver.session_nt_username", ", sqlserver.session_server_principal_name",
                             ", sqlserver.sql_text", ", sqlserver.transaction_id", ", sqlserver.username \n"})
        a += sep + item;
    return a + (from2019 ? ", sqlserver.num_response_rows \n )" : ")");
}

// One event as the session's file target returns it.
struct XeEvent {
    std::string file;
    // Used both as the row's file_offset and, divided by 16, as its event_sequence action: 5120
    // gives 320.
    long long offset;
    // When empty, the username and session_server_principal_name actions are left out.
    std::string login;
    std::string name = "sql_batch_completed";
    std::string text = "";  // the sql_text action
    std::string database = "master";
    std::string application = "app";  // the client_app_name action
};

// Character data as the server writes it: markup characters escaped, and a CDATA end split in two sections.
std::string escaped(const std::string& text)
{
    // Follows the server's escaping of <, > and & in the batch_text data element, so markup
    // written in a statement stays character data.
    std::string out;
    for (char c : text)
        out += c == '<' ? std::string("&lt;") : c == '>' ? std::string("&gt;") : c == '&' ? std::string("&amp;")
                                                                                          : std::string(1, c);
    return out;
}

// Any "]]>" in the text is split across two sections so it cannot end the section early: "a]]>b"
// becomes <![CDATA[a]]]]><![CDATA[>b]]>.
std::string cdata(const std::string& text)
{
    std::string out = "<![CDATA[";
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 3, "]]>") == 0) {
            out += "]]]]><![CDATA[>";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out + "]]>";
}

// Builds the event_data XML the file target returns for one event. batch_text and sql_text come
// before the login and database actions, so a long statement pushes those actions further into the
// document. event_sequence is the only action written without CDATA.
std::string eventXml(const XeEvent& e)
{
    auto action = [](const std::string& name, const std::string& package, const std::string& value, bool inCdata) {
        return "<action name=\"" + name + "\" package=\"" + package + "\"><type name=\"unicode_string\" " +
               "package=\"package0\"/><value>" + (inCdata ? cdata(value) : value) + "</value></action>";
    };
    std::string xml = "<event name=\"" + e.name + "\" package=\"sqlserver\" timestamp=\"2026-12-13T10:00:00.123Z\">";
    xml += "<data name=\"batch_text\"><type name=\"unicode_string\" package=\"package0\"/><value>" +
           escaped(e.text) + "</value></data>";
    xml += action("sql_text", "sqlserver", e.text, true) + action("client_app_name", "sqlserver", e.application, true);
    if (!e.login.empty())
        xml += action("username", "sqlserver", e.login, true) +
               action("session_server_principal_name", "sqlserver", e.login, true);
    xml += action("database_name", "sqlserver", e.database, true) +
           action("event_sequence", "package0", std::to_string(e.offset / 16), false);
    return xml + "</event>";
}

boost::json::object xeResult(const std::vector<XeEvent>& events)
{
    boost::json::array rows;
    // The two GUID columns are the same fixed text in every row.
    for (const auto& e : events)
        rows.push_back(boost::json::array{"00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100",
                                          e.name, eventXml(e), e.file, e.offset});
    // Column names and types follow the read statement's select list, with the type after the
    // colon.
    return boost::json::object{
        {"columns", boost::json::array{"module_guid:binary", "package_guid:binary", "object_name:nvarchar",
                                       "event_data:ntext", "file_name:nvarchar", "file_offset:bigint"}},
        {"rows", rows}};
}

// times is written only when it is positive.
boost::json::object readRule(const std::string& sql, const boost::json::array& params,
                             const std::vector<XeEvent>& events, int times = 0)
{
    boost::json::object rule{{"sql", sql}, {"params", params}, {"result", xeResult(events)}};
    if (times > 0) rule["times"] = times;
    return rule;
}

boost::json::object spidRule()
{
    return boost::json::object{
        {"sql", findSpid},
        {"result", boost::json::object{{"columns", boost::json::array{"myspid:int", "mylogin:nvarchar"}},
                                       {"rows", boost::json::array{boost::json::array{57, agentLogin}}}}}};
}

// The caller's rules come first, then the set-up read over the whole pattern, which returns no
// rows, and then the spid lookup. "unmatched": "ok" lets statements without a rule, such as the
// DDL, succeed. dbms_ver is the server version the connector sees.
boost::json::object xeScript(const std::string& version = "13.00.5026", const boost::json::array& reads = {})
{
    boost::json::array statements = reads;
    // Connect's own read over every file.
    statements.push_back(readRule(readFiles, boost::json::array{pattern}, {}));
    statements.push_back(spidRule());
    return boost::json::object{{"server", boost::json::object{{"dbms_ver", version}}},
                               {"statements", statements},
                               {"unmatched", "ok"}};
}

std::vector<std::string> asText(const std::vector<std::optional<std::string>>& params)
{
    std::vector<std::string> out;
    // NULL parameters print as "NULL", so statements compare as plain strings.
    for (const auto& p : params) out.push_back(p ? *p : "NULL");
    return out;
}

using Statement = std::pair<std::string, std::vector<std::string>>;

std::vector<Statement> executed(const ScriptedOdbc& odbc)
{
    std::vector<Statement> out;
    for (const auto& c : odbc.calls("execute")) out.emplace_back(c.sql, asText(c.params));
    return out;
}

std::vector<Statement> reads(const ScriptedOdbc& odbc)
{
    std::vector<Statement> out;
    // rfind at position 0 is a starts-with test.
    for (const auto& s : executed(odbc))
        if (s.first.rfind(readHead, 0) == 0) out.push_back(s);
    return out;
}

std::string createStatement(const ScriptedOdbc& odbc)
{
    for (const auto& c : odbc.calls("execute"))
        if (c.sql.find("CREATE EVENT SESSION") != std::string::npos) return c.sql;
    // Returns "" when no CREATE was sent, as when set-up stops before the DDL.
    return "";
}

// The statement with every N'...' literal and every [...] identifier replaced by a placeholder, and their values
// in order: two statements with equal shapes mean the same whatever their values hold.
std::string shape(const std::string& sql, std::vector<std::string>& values)
{
    // Walks the text once. On N' or [ it reads up to the closing quote or bracket, taking a
    // doubled closer as one escaped character. Example: "DROP EVENT SESSION[a]]b] ON" gives "DROP
    // EVENT SESSION[?] ON" with the value "a]b", and N'o''brien' gives N'?' with the value
    // o'brien. Plain quoted literals without N are kept as they stand.
    std::string out;
    for (std::size_t i = 0; i < sql.size();) {
        const bool literal = sql.compare(i, 2, "N'") == 0;
        if (!literal && sql[i] != '[') {
            out += sql[i++];
            continue;
        }
        const char close = literal ? '\'' : ']';
        std::size_t j = i + (literal ? 2 : 1);
        std::string value;
        while (j < sql.size()) {
            if (sql[j] == close && j + 1 < sql.size() && sql[j + 1] == close) {
                value += close;
                j += 2;
            } else if (sql[j] == close) {
                break;
            } else {
                value += sql[j++];
            }
        }
        values.push_back(value);
        out += literal ? "N'?'" : "[?]";
        // On an unterminated literal, j reaches the end of the text, so i passes the size and the
        // loop stops with the rest taken as the value.
        i = j + 1;
    }
    return out;
}

class XeSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Vexil::setLogLevel("", Vexil::Severity::trace);
        // The trace folder has to exist before tests write into it and before the connector lists
        // it.
        std::filesystem::create_directories(traceFolder());
    }
    // Under the SystemRoot's host directory; the files written here are the ones the connector
    // lists and deletes as C:\\Traces.
    std::filesystem::path traceFolder() const { return std::filesystem::path(root.hostDir()) / "drives/C/Traces"; }
    std::unique_ptr<CSQLConnector> connector()
    {
        return std::make_unique<CSQLConnector>(false, "", 0, 1433, std::make_shared<FakeHostFacts>());
    }
    // The arguments 4 and 3 reach the DDL as max_rollover_files and as the session's objective
    // number. traceSize becomes max_file_size and also sets the memory sizes.
    bool connect(CSQLConnector& c, const std::vector<std::string>& events = {"sqlserver.sql_batch_completed"},
                 int databaseExclude = 0, const std::string& databases = "", int traceSize = 10,
                 const std::string& path = "C:\\Traces")
    {
        return c.Connect(path, traceSize, 4, 3, "HOST\\INST", "master", "", "", {}, events, databaseExclude,
                         databases, 0, 1433);
    }
    void write(const std::string& windowsPath, const std::string& content)
    {
        // Only the leaf after the last backslash is kept, so any Windows folder maps to the trace
        // folder.
        std::ofstream(traceFolder() / windowsPath.substr(windowsPath.rfind('\\') + 1)) << content;
    }
    bool exists(const std::string& leaf) const { return std::filesystem::exists(traceFolder() / leaf); }

    // One turn of the service: the logins of the rows taken, at most limit of them.
    std::vector<std::string> turn(CSQLConnector& c, std::size_t limit = 100)
    {
        std::vector<std::string> logins;
        // LogGrab_Start must return 0 on every turn. Stopping at limit leaves the rest of the
        // cursor untaken, which later turns have to handle.
        EXPECT_EQ(c.LogGrab_Start(), 0);
        while (logins.size() < limit && c.LogGrab_Next()) logins.push_back(c.GetLoginName());
        // The cursor is closed on every turn, whether or not rows remain.
        c.CloseLogCursor();
        return logins;
    }

    Vexil::test::SystemRoot root;
    LogCapture log;
    // One scripted driver serves the whole test; each step resets its call log with clearLog.
    ScriptedOdbc odbc;
};

}  // namespace

TEST_F(XeSessionTest, SetUpCreatesStartsAndReadsTheSessionWithTheServersOwnActions)
{
    for (const auto& [version, from2019] : {std::pair{"13.00.5026", false}, std::pair{"15.00.2000", true}}) {
        odbc.setScript(boost::json::serialize(xeScript(version)));
        odbc.clearLog();
        auto c = connector();
        // The empty event name is skipped: the expected CREATE has only two ADD EVENT clauses.
        ASSERT_TRUE(connect(*c, {"sqlserver.sql_batch_completed", "", "sqlserver.rpc_completed"})) << odbc.log();
        EXPECT_TRUE(c->UsesExtendedEvents());
        EXPECT_EQ(c->GetSessionName(), session);

        const std::string create =
            "IF EXISTS(SELECT * FROM sys.server_event_sessions WHERE name=N'" + session + "')" + sep +
            "DROP EVENT SESSION[" + session + "] ON SERVER;" + sep + "CREATE EVENT SESSION[" + session +
            "] ON SERVER \n" + "ADD EVENT sqlserver.sql_batch_completed " + actions(from2019) + " ) ," +
            "ADD EVENT sqlserver.rpc_completed " + actions(from2019) + " ) " +
            "ADD TARGET package0.event_file(SET filename = N'C:\\Traces\\" + session +
            ".xel', max_file_size = (10), max_rollover_files = (4)) \n" + "WITH(" + sep + "MAX_MEMORY = 29 MB" + sep +
            ", MAX_EVENT_SIZE = 18 MB" + sep + ", EVENT_RETENTION_MODE = ALLOW_SINGLE_EVENT_LOSS" + sep +
            ", MAX_DISPATCH_LATENCY = 1 SECONDS" + sep + ", MEMORY_PARTITION_MODE = NONE" + sep +
            ", TRACK_CAUSALITY = ON" + sep + ", STARTUP_STATE = OFF" + sep + ");";
        // The order is: drop the session, drop the name a reset uses, create (with its own drop
        // again), start, look up the agent's spid and login, then read the whole pattern with the
        // pattern bound.
        EXPECT_EQ(executed(odbc), (std::vector<Statement>{{dropSession, {}},
                                                          {dropOther, {}},
                                                          {create, {}},
                                                          {startSession, {}},
                                                          {findSpid, {}},
                                                          {readFiles, {pattern}}}))
            << version;
        std::vector<std::string> prepared;
        for (const auto& p : odbc.calls("prepare")) prepared.push_back(p.sql);
        EXPECT_THAT(prepared, ::testing::ElementsAre(errorText, readFiles));
        EXPECT_TRUE(log.contains("Creating Extended Event Session " + session + " for objective 3", "SQLConnector"));

        // Nothing is read before a file of the session exists.
        odbc.clearLog();
        // With no session file in the folder, a turn yields no rows and sends no read.
        EXPECT_TRUE(turn(*c).empty());
        EXPECT_TRUE(reads(odbc).empty());
    }
}

TEST_F(XeSessionTest, MemorySizesFollowTheFileSize)
{
    // 10 gives MAX_MEMORY 29 and MAX_EVENT_SIZE 18, and 100 gives 299 and 198. 682, 0, a negative
    // size and a very large size all give 2044 and 1361.
    struct Case {
        int traceSize;
        std::string memory;
        std::string eventSize;
    } const cases[] = {{10, "29", "18"}, {100, "299", "198"}, {682, "2044", "1361"}, {0, "2044", "1361"},
                       {-5, "2044", "1361"}, {2000000000, "2044", "1361"}};
    odbc.setScript(boost::json::serialize(xeScript()));
    for (const auto& k : cases) {
        odbc.clearLog();
        auto c = connector();
        ASSERT_TRUE(connect(*c, {"sqlserver.login"}, 0, "", k.traceSize)) << k.traceSize;
        EXPECT_THAT(createStatement(odbc), ::testing::HasSubstr("MAX_MEMORY = " + k.memory + " MB" + sep +
                                                                ", MAX_EVENT_SIZE = " + k.eventSize + " MB"))
            << k.traceSize;
    }
}

TEST_F(XeSessionTest, ServerPredicateAppliesUsersAndDatabasesAsTheObjectiveMeansThem)
{
    // Logins and databases compare without regard to case: the server's comparators for Unicode text.
    auto compare = [](const char* comparator, const char* field, const std::string& value) {
        // Builds one predicate term, [sqlserver].[comparator]([sqlserver].[field],N'value'), the
        // form the expected DDL contains.
        return std::string("[sqlserver].[") + comparator + "]([sqlserver].[" + field + "],N'" + value + "')";
    };
    auto equal = [&](const std::string& login) { return compare("equal_i_sql_unicode_string", "username", login); };
    auto notEqual = [&](const std::string& login) {
        return compare("not_equal_i_sql_unicode_string", "username", login);
    };
    auto inDatabase = [&](const std::string& name) {
        return compare("equal_i_sql_unicode_string", "database_name", name);
    };
    auto notInDatabase = [&](const std::string& name) {
        return compare("not_equal_i_sql_unicode_string", "database_name", name);
    };
    // users and databases are comma lists; userExclude and onServer go to SetUserFilter. where is
    // the text expected between the actions and " ) ADD TARGET", and it is empty when nothing is
    // filtered on the server.
    struct Case {
        std::string users;
        bool userExclude;
        bool onServer;
        int databaseExclude;
        std::string databases;
        std::string where;
    } const cases[] = {
        {"a,b", false, true, 0, "x",
         " WHERE ( ( (" + equal("a") + ") OR (" + equal("b") + ") )  AND ( (" + inDatabase("x") + ") ) ) "},
        {"", false, true, 1, "x,y", " WHERE ( (" + notInDatabase("x") + ") AND (" + notInDatabase("y") + ") ) "},
        {"", false, true, 0, "ventes,été", " WHERE ( (" + inDatabase("ventes") + ") OR (" + inDatabase("été") + ") ) "},
        // Logins compare without regard to case, beyond ASCII too.
        {"a,JÉRÔME", false, true, 0, "", " WHERE ( (" + equal("a") + ") OR (" + equal("jérôme") + ") ) "},
        // An exclude list keeps everybody but the listed users.
        {"a,b", true, true, 0, "", " WHERE ( (" + notEqual("a") + ") AND (" + notEqual("b") + ") ) "},
        // Patterns are left to the row test; the server would drop the logins they admit.
        {"a,adm*", false, true, 0, "x", " WHERE ( (" + inDatabase("x") + ") ) "},
        {"a,adm*", true, true, 0, "", " WHERE ( (" + notEqual("a") + ") ) "},
        // A lookup notice is no login; an empty last database is no database.
        {"[CORP\\dba]", false, true, 0, "x,", " WHERE ( (" + inDatabase("x") + ") ) "},
        {"a,b", false, false, 0, "x", ""},
    };
    odbc.setScript(boost::json::serialize(xeScript()));
    for (const auto& k : cases) {
        odbc.clearLog();
        auto c = connector();
        // The filter is set before Connect, which builds the predicate from it.
        c->SetUserFilter(k.users, k.userExclude, k.onServer, 0);
        ASSERT_TRUE(connect(*c, {"sqlserver.login"}, k.databaseExclude, k.databases)) << k.users;
        // The user group and the database group are joined by AND. Within a group, include lists
        // join equal terms by OR, and exclude lists join not_equal terms by AND.
        EXPECT_THAT(createStatement(odbc),
                    ::testing::HasSubstr("ADD EVENT sqlserver.login " + actions(false) + k.where + " ) ADD TARGET"))
            << k.users << " / " << k.databases;
    }
}

TEST_F(XeSessionTest, HostileObjectiveValuesNeverChangeTheDdl)
{
    // Sets up one session with the given folder, users and databases, then removes it. Every
    // statement except the reads is reduced to its shape, collecting the values in order; the
    // reads are kept whole.
    auto run = [&](const std::string& path, const std::string& users, const std::string& databases,
                   std::vector<std::string>& values, std::vector<Statement>& readStatements) {
        auto script = xeScript();
        // Only the spid rule is scripted, so the reads and the DDL fall to "unmatched": "ok".
        script["statements"] = boost::json::array{spidRule()};
        odbc.setScript(boost::json::serialize(script));
        odbc.clearLog();
        auto c = connector();
        c->SetUserFilter(users, false, true, 0);
        EXPECT_TRUE(connect(*c, {"sqlserver.login", "sqlserver.rpc_completed"}, 0, databases, 10, path))
            << odbc.log();
        c->Disconnect();
        std::string shapes;
        for (const auto& [sql, params] : executed(odbc)) {
            if (sql.rfind(readHead, 0) == 0) {
                readStatements.push_back({sql, params});
                continue;
            }
            shapes += shape(sql, values) + "\n";
        }
        return shapes;
    };
    std::vector<std::string> plainValues, hostileValues;
    std::vector<Statement> plainReads, hostileReads;
    const std::string plain = run("C:\\Traces", "sa,bob", "a,b", plainValues, plainReads);
    const std::string hostileUsers = "o'brien];--,b]ob";
    // The folder, the users and the databases carry quotes, closing brackets, statement separators
    // and comment marks.
    const std::string hostile = run("C:\\Tr'];DROP TABLE t;--", hostileUsers, "x'];DROP TABLE t;--,[b]]",
                                    hostileValues, hostileReads);
    // Equal shapes mean each value stays inside its own literal or identifier, and the same
    // statements surround it in both runs.
    EXPECT_EQ(hostile, plain);
    EXPECT_EQ(hostile.find("DROP TABLE"), std::string::npos);
    // The values stand whole inside their quotes.
    EXPECT_THAT(hostileValues, ::testing::Contains("C:\\Tr'];DROP TABLE t;--\\" + session + ".xel"));
    EXPECT_THAT(hostileValues, ::testing::Contains("o'brien];--"));
    EXPECT_THAT(hostileValues, ::testing::Contains("b]ob"));
    EXPECT_THAT(hostileValues, ::testing::Contains("x'];DROP TABLE t;--"));
    EXPECT_THAT(hostileValues, ::testing::Contains("[b]]"));
    // Reads take the folder as a parameter.
    ASSERT_EQ(hostileReads.size(), 1u);
    // The folder reaches the read only as a bound parameter; the statement text is the plain
    // readFiles.
    EXPECT_EQ(hostileReads[0], (Statement{readFiles, {"C:\\Tr'];DROP TABLE t;--\\" + session + "_*.xel"}}));
}

TEST_F(XeSessionTest, EventNamesOtherThanPackageDotEventAreRefused)
{
    // Accepted: two identifiers of ASCII letters, digits and underscores, joined by one dot, each
    // starting with a letter or an underscore.
    for (const std::string name : {"sqlserver.login", "package0._x", "_a.b1"})
        EXPECT_TRUE(CSQLConnector::IsExtendedEventName(name)) << name;
    // Refused: punctuation, brackets, spaces, a missing or extra part, a leading digit, and
    // non-ASCII letters.
    for (const std::string name :
         {"sqlserver.login;DROP TABLE t", "sqlserver.[login]", "sqlserver", ".login", "sqlserver.", "sqlserver.lo gin",
          "sqlserver.login.x", "1a.b", "sqlserver.login)", "sqlserver.login ADD EVENT x.y", "sqlserver.lögin"})
        EXPECT_FALSE(CSQLConnector::IsExtendedEventName(name)) << name;

    odbc.setScript(boost::json::serialize(xeScript()));
    auto c = connector();
    // One refused name makes the whole set-up fail before any CREATE is sent.
    EXPECT_FALSE(connect(*c, {"sqlserver.login", "sqlserver.login) WHERE (1=1"}));
    EXPECT_EQ(createStatement(odbc), "");
    // The error text starts with the instance name and quotes the refused name.
    EXPECT_EQ(c->GetLastErrorText(),
              "INST:Extended Event name refused, package.event expected: \"sqlserver.login) WHERE (1=1\"");
    EXPECT_TRUE(log.contains("Extended Event name refused", "SQLConnector"));
}

TEST_F(XeSessionTest, AtMost150EventsAndFailedStepsEndTheSetUp)
{
    odbc.setScript(boost::json::serialize(xeScript()));
    std::vector<std::string> events;
    for (int i = 0; i < 150; ++i) events.push_back("sqlserver.event" + std::to_string(i));
    auto c = connector();
    // Exactly 150 names are accepted.
    EXPECT_TRUE(connect(*c, events));
    // With an empty name added there are 151 entries, which are refused before any statement is
    // sent.
    events.push_back("");  // empty names count
    c.reset();
    odbc.clearLog();
    c = connector();
    EXPECT_FALSE(connect(*c, events));
    EXPECT_TRUE(executed(odbc).empty());
    EXPECT_THAT(c->GetLastErrorText(),
                ::testing::HasSubstr("Maximum exended events per objective should be less than 150"));

    // The create, the start and the first read are each made to fail in turn. Set-up then fails,
    // and the last error text carries the native error.
    for (const std::string& failing : {std::string("CREATE EVENT SESSION"), startSession, readFiles}) {
        auto script = xeScript();
        // The error rule goes first and matches the statement's text with wildcards on both sides.
        script["statements"].as_array().insert(
            script["statements"].as_array().begin(),
            boost::json::object{{"like", "*" + failing + "*"},
                                {"error", boost::json::object{{"state", "42000"}, {"native", 25623},
                                                              {"message", "no such event"}}}});
        odbc.setScript(boost::json::serialize(script));
        c.reset();
        odbc.clearLog();
        c = connector();
        EXPECT_FALSE(connect(*c)) << failing;
        EXPECT_THAT(c->GetLastErrorText(), ::testing::HasSubstr("NativeError[25623]")) << failing;
    }
}

TEST_F(XeSessionTest, ReadsEachFileFromItsLastPositionAndNeverTwice)
{
    // The scripted reads, in order; each readFrom carries the pattern, the file and the offset to
    // resume from.
    boost::json::array rules = {
        // The first read of the first file, from its start.
        readRule(readFiles, {file1}, {{file1, 5120, "sa"}, {file1, 5120, "bob"}, {file1, 6144, "carol"}}),
        // After the file changed: from the last buffer read, through the files after it.
        readRule(readFrom, {pattern, file1, "6144"}, {{file1, 7168, "dave"}, {file1, 8192, "erin"}, {file1, 8192, "fay"}}),
        // The buffer at 8192 was left half taken: it comes again, with a file that follows.
        readRule(readFrom, {pattern, file1, "7168"}, {{file1, 8192, "erin"}, {file1, 8192, "fay"}, {file2, 5120, "gus"}}),
        readRule(readFrom, {pattern, file2, "5120"}, {}),
    };
    odbc.setScript(boost::json::serialize(xeScript("13.00.5026", rules)));
    auto c = connector();
    ASSERT_TRUE(connect(*c)) << odbc.log();
    // Files of other objectives and other files in the folder are never read.
    write("C:\\Traces\\VexilMSSQL_INST-Objective_30_0_1.xel", "other");
    // These names resemble the session's but belong to another objective, another instance or
    // another extension; the read list at the end shows none of them was read.
    write("C:\\Traces\\VexilMSSQL_INST_2-Objective_3_0_1.xel", "other");
    write("C:\\Traces\\" + session + "_0_1.xel.bak", "other");
    // The file's first appearance starts the first read: that file alone, from its start.
    write(file1, "a");
    odbc.clearLog();

    // Rows at 5120 and 6144 arrive; 6144 is the last buffer taken in full.
    EXPECT_EQ(turn(*c), (std::vector<std::string>{"sa", "bob", "carol"}));
    EXPECT_EQ(c->GetReadStatus(), CSQLConnector::ReadStatus::end);
    // The content is unchanged, so no read is sent.
    EXPECT_TRUE(turn(*c).empty()) << "unchanged";

    // Changed content resumes the read after 6144 and continues through later files. The limit of
    // 2 below leaves fay at 8192 untaken, so that buffer counts as half taken.
    write(file1, "ab");
    // The service takes two rows and stops for this turn.
    EXPECT_EQ(turn(*c, 2), (std::vector<std::string>{"dave", "erin"}));
    EXPECT_TRUE(turn(*c).empty()) << "a new round begins";
    // The read restarts after 7168, the last buffer taken in full. erin, already taken, is not
    // returned again, and gus from file2 follows.
    EXPECT_EQ(turn(*c), (std::vector<std::string>{"fay", "gus"}));
    write(file2, "z");
    EXPECT_TRUE(turn(*c).empty()) << "the round ends";
    EXPECT_TRUE(turn(*c).empty()) << "the second file has nothing after its last buffer";

    // Exactly four reads: none for the other files and none for the turns with unchanged content.
    EXPECT_EQ(reads(odbc), (std::vector<Statement>{{readFiles, {file1}},
                                                   {readFrom, {pattern, file1, "6144"}},
                                                   {readFrom, {pattern, file1, "7168"}},
                                                   {readFrom, {pattern, file2, "5120"}}}));
    auto files = c->GetSessionFiles();
    ASSERT_EQ(files.size(), 2u);
    // file1 stands at its last buffer, 8192, now taken in full; file2 stays at 5120, where its
    // only buffer was.
    EXPECT_EQ(files[file1].readOffset, 8192);
    EXPECT_TRUE(files[file1].bufferComplete);
    EXPECT_EQ(files[file2].readOffset, 5120);
}

TEST_F(XeSessionTest, ServerSpellingOfAFileIsTheListingsFile)
{
    // The folder is configured with a trailing separator; the server reports its files in its own spelling.
    const std::string doubled = "C:\\Traces\\\\" + session;
    // The configured folder "C:\\Traces\\" gives a doubled backslash in the listed file and in the
    // pattern.
    const std::string listed = doubled + "_0_1001.xel";
    // The server reports the file in lower case, with a single backslash.
    boost::json::array rules = {
        readRule(readFiles, {listed}, {{"c:\\traces\\" + session + "_0_1001.xel", 5120, "sa"}}),
        readRule(readFrom, {doubled + "_*.xel", listed, "5120"}, {}),
        readRule(readFiles, {doubled + "_*.xel"}, {}),
    };
    odbc.setScript(boost::json::serialize(xeScript("13.00.5026", rules)));
    auto c = connector();
    ASSERT_TRUE(connect(*c, {"sqlserver.login"}, 0, "", 10, "C:\\Traces\\")) << odbc.log();
    write(file1, "a");
    odbc.clearLog();
    EXPECT_EQ(turn(*c), (std::vector<std::string>{"sa"}));
    write(file1, "ab");
    EXPECT_TRUE(turn(*c).empty());
    EXPECT_TRUE(turn(*c).empty());
    // The resumed read names the file as listed, with the offset learned from the server's
    // spelling, and only one file is tracked.
    EXPECT_EQ(reads(odbc), (std::vector<Statement>{{readFiles, {listed}}, {readFrom, {doubled + "_*.xel", listed, "5120"}}}));
    EXPECT_EQ(c->GetSessionFiles().size(), 1u);
}

TEST_F(XeSessionTest, FailedReadIsAStatusAndTheFileIsReadAgain)
{
    // The first read of file1 fails once with the scripted error, and the same read then succeeds.
    boost::json::array rules = {
        boost::json::object{{"sql", readFiles},
                            {"params", boost::json::array{file1}},
                            {"times", 1},
                            {"error", boost::json::object{{"state", "S0002"}, {"native", 25718},
                                                          {"message", "The log file is not valid."}}}},
        readRule(readFiles, {file1}, {{file1, 5120, "sa"}}),
    };
    odbc.setScript(boost::json::serialize(xeScript("13.00.5026", rules)));
    auto c = connector();
    ASSERT_TRUE(connect(*c)) << odbc.log();
    write(file1, "a");
    odbc.clearLog();

    // The failure yields no rows and shows only in GetReadStatus and in the log.
    EXPECT_TRUE(turn(*c).empty());
    EXPECT_EQ(c->GetReadStatus(), CSQLConnector::ReadStatus::failed);
    EXPECT_TRUE(log.contains("InitReadExtendedEventSession (execute)", "SQLConnector"));
    // The file is read again from its start rather than counted as read.
    EXPECT_EQ(turn(*c), (std::vector<std::string>{"sa"}));
    EXPECT_EQ(c->GetReadStatus(), CSQLConnector::ReadStatus::end);
}

TEST_F(XeSessionTest, EventXmlFillsTheCurrentRow)
{
    // Every action the getters read. username's CDATA holds a ']' and event_sequence has a leading
    // '+'.
    const std::string full =
        "<event name=\"sql_batch_completed\" package=\"sqlserver\" timestamp=\"2026-12-13T10:00:00.123Z\">"
        "<action name=\"username\" package=\"sqlserver\"><value><![CDATA[CORP\\adm]in]]></value></action>"
        "<action name=\"nt_username\" package=\"sqlserver\"><value><![CDATA[CORP\\adm]]></value></action>"
        "<action name=\"session_nt_username\" package=\"sqlserver\"><value><![CDATA[CORP\\s]]></value></action>"
        "<action name=\"database_name\" package=\"sqlserver\"><value><![CDATA[sales]]></value></action>"
        "<action name=\"client_hostname\" package=\"sqlserver\"><value><![CDATA[WS1]]></value></action>"
        "<action name=\"client_app_name\" package=\"sqlserver\"><value><![CDATA[app]]></value></action>"
        "<action name=\"session_server_principal_name\" package=\"sqlserver\"><value><![CDATA[sa]]></value></action>"
        "<action name=\"transaction_id\" package=\"sqlserver\"><value>123456789012</value></action>"
        "<action name=\"last_error\" package=\"package0\"><value>42</value></action>"
        "<action name=\"event_sequence\" package=\"package0\"><value>+77</value></action></event>";
    // Only two actions, both with values that do not convert.
    const std::string sparse =
        "<event name=\"login\" package=\"sqlserver\" timestamp=\"2026-12-13T11:00:00Z\">"
        "<action name=\"transaction_id\" package=\"sqlserver\"><value>abc</value></action>"
        "<action name=\"last_error\" package=\"package0\"><value>99999999999</value></action></event>";
    // The GUID cells are null here; the getters use object_name, event_data and the action values.
    boost::json::array rows = {
        boost::json::array{nullptr, nullptr, "sql_batch_completed", full, file1, 5120},
        boost::json::array{nullptr, nullptr, "login", sparse, file1, 6144},
    };
    boost::json::object result{{"columns", xeResult({})["columns"]}, {"rows", rows}};
    boost::json::array rules = {boost::json::object{{"sql", readFiles}, {"params", boost::json::array{file1}},
                                                    {"result", result}}};
    odbc.setScript(boost::json::serialize(xeScript("13.00.5026", rules)));
    auto c = connector();
    ASSERT_TRUE(connect(*c)) << odbc.log();
    write(file1, "a");
    ASSERT_EQ(c->LogGrab_Start(), 0);

    ASSERT_TRUE(c->LogGrab_Next());
    // GetTextData returns the event XML unchanged.
    EXPECT_EQ(c->GetTextData(), full);
    EXPECT_EQ(c->GetEventClassText(), "sql_batch_completed");
    // The sub-class is the package attribute. The SPID getter gives session_server_principal_name,
    // so "sa" here rather than the username.
    EXPECT_EQ(c->GetEventSubClass(), "sqlserver");
    EXPECT_EQ(c->GetSPID(), "sa");
    EXPECT_STREQ(c->GetLoginName(), "CORP\\adm]in") << "a ] inside the value does not end it";
    EXPECT_STREQ(c->GetNTUserName(), "CORP\\adm");
    EXPECT_STREQ(c->GetSessionLoginName(), "CORP\\s");
    EXPECT_STREQ(c->GetDatabaseName(), "sales");
    EXPECT_STREQ(c->GetHostName(), "WS1");
    EXPECT_STREQ(c->GetApplicationName(), "app");
    // The start time is the timestamp attribute's text exactly as written.
    EXPECT_STREQ(c->GetStartTime(), "2026-12-13T10:00:00.123Z");
    EXPECT_EQ(c->GetTransactionID(), 123456789012);
    EXPECT_EQ(c->GetError(), 42);
    // "+77" converts to 77.
    EXPECT_EQ(c->GetEventSequence(), 77);
    // The instance name and the database are joined by '/'.
    EXPECT_STREQ(c->GetInstanceDatabase(), "INST/sales");

    ASSERT_TRUE(c->LogGrab_Next());
    EXPECT_EQ(c->GetEventClassText(), "login");
    // Absent actions read back as empty strings, and values that fail to convert read as 0, with
    // each failure logged along with its text.
    EXPECT_STREQ(c->GetLoginName(), "");
    EXPECT_STREQ(c->GetDatabaseName(), "");
    EXPECT_EQ(c->GetSPID(), "");
    EXPECT_EQ(c->GetTransactionID(), 0);
    EXPECT_EQ(c->GetError(), 0);
    EXPECT_TRUE(log.contains("bad_lexical_cast for abc : ", "SQLConnector"));
    EXPECT_TRUE(log.contains("bad_lexical_cast for 99999999999 : ", "SQLConnector"));
    EXPECT_FALSE(c->LogGrab_Next());
}

TEST_F(XeSessionTest, RowTestDropsOwnReadsAndAppliesPatternsTheServerCannot)
{
    // The agent's own read: its login, an RPC reading the session's files, and the agent's
    // application name.
    XeEvent ownRead{file1, 5120, agentLogin, "rpc_completed", "exec sp_execute 1, N'C:\\Traces\\" + session + "_*.xel'"};
    ownRead.application = CSQLConnector::applicationName;
    XeEvent ownLower = ownRead;
    // The same row with the login in lower case is still counted as the agent's own.
    ownLower.login = "corp\\sqlagentsvc";
    // Any login may write the agent's read into a statement, or name the agent's application: still audited.
    XeEvent hiding{file1, 5120, "sa", "sql_statement_completed", "drop table t -- " + readFrom};
    XeEvent named{file1, 5120, "sa", "sql_batch_completed", "drop table u"};
    named.application = CSQLConnector::applicationName;
    const std::vector<XeEvent> events = {
        {file1, 5120, "sa", "sql_batch_completed", "select 1"},
        {file1, 5120, "admin7", "sql_batch_completed", "select 2"},
        {file1, 5120, "bob", "sql_batch_completed", "select 3"},
        {file1, 5120, "CORP\\sqlaudit", "sql_batch_completed", "select 4"},
        ownRead,
        ownLower,
        hiding,
        named,
    };
    // matching lists, in row order, the logins for which IgnoreServiceAcct returns true.
    struct Case {
        std::string users;
        bool onServer;
        int excludeServiceAccount;
        std::vector<std::string> matching;
    } const cases[] = {
        // The server applied a plain list: what it sends matches.
        {"sa", true, 0, {"sa", "admin7", "bob", "CORP\\sqlaudit", "sa", "sa"}},
        {"sa,adm*", true, 0, {"sa", "admin7", "sa", "sa"}},
        {"sa,adm*", false, 0, {"sa", "admin7", "sa", "sa"}},
        {"*", false, 1, {"sa", "admin7", "bob", "sa", "sa"}},
    };
    // In every case the two agent rows are dropped, and hiding and named stay as rows of sa. With
    // "sa" on the server, the other rows are taken as sent, six in all. "sa,adm*" keeps sa and
    // admin7 whether or not it goes to the server. "*" with excludeServiceAccount 1 keeps every
    // row except CORP\\sqlaudit.
    boost::json::array rules = {readRule(readFiles, {file1}, events)};
    odbc.setScript(boost::json::serialize(xeScript("13.00.5026", rules)));
    for (const auto& k : cases) {
        // Each case starts with no file, so the write below is the file's first appearance and
        // starts a fresh read.
        std::filesystem::remove(traceFolder() / (session + "_0_1001.xel"));
        auto c = connector();
        c->SetUserFilter(k.users, false, k.onServer, k.excludeServiceAccount);
        ASSERT_TRUE(connect(*c)) << odbc.log();
        EXPECT_EQ(c->GetOwnLogin(), agentLogin);
        // The pattern matches any text, so only the user test and the own-session test decide.
        c->SetMatchOptions({}, false, "^.*.*.*$", false, 0);
        write(file1, "a");
        std::vector<std::string> matching;
        ASSERT_EQ(c->LogGrab_Start(), 0);
        while (c->LogGrab_Next())
            if (c->IgnoreServiceAcct()) matching.push_back(c->GetLoginName());
        EXPECT_EQ(matching, k.matching) << k.users;
        // The two agent rows are counted separately from the matches.
        EXPECT_EQ(c->GetOwnSessionRowCount(), 2u) << k.users;
    }
}

TEST_F(XeSessionTest, OnlyTheSessionsOwnFilesAreDeletedAtSetUpAndRemoval)
{
    // Names the connector treats as this session's: rollover files with any number, a different
    // letter case, objective 3's trace files for INST, and the files of the "B" name.
    const std::vector<std::string> own = {session + "_0_1001.xel", session + "_0_132456789012345678.xel",
                                          "vexilmssql_inst-objective_3_1_5.XEL", "VexilObj_3INST_trc.trc",
                                          "VexilObj_3INST_trc_2.trc",
                                          // the other name a reset gives the objective's session
                                          session + "B_0_7.xel"};
    // Other objectives, other instances sharing the folder (whose names start alike), other files.
    const std::vector<std::string> others = {
        "VexilMSSQL_INST-Objective_30_0_1.xel", "VexilMSSQL_INST_2-Objective_3_0_1.xel",
        "VexilMSSQL_OTHER-Objective_3_0_1.xel", "VexilMSSQL_Objective_3_0_1.xel", session + "_0_1.xel.bak",
        session + "_old.xel", session + "_.xel", session + ".xel", "VexilObj_30INST_trc.trc",
        "VexilObj_3OTHER_trc.trc"};
    for (const auto& leaf : own) std::ofstream(traceFolder() / leaf) << "x";
    for (const auto& leaf : others) std::ofstream(traceFolder() / leaf) << "x";
    odbc.setScript(boost::json::serialize(xeScript()));
    auto c = connector();
    // Set-up deletes every own file and leaves all the others.
    ASSERT_TRUE(connect(*c)) << odbc.log();
    for (const auto& leaf : own) EXPECT_FALSE(exists(leaf)) << leaf;
    for (const auto& leaf : others) EXPECT_TRUE(exists(leaf)) << leaf;

    // Written by the server since.
    write(file1, "a");
    std::ofstream(traceFolder() / "VexilObj_3INST_trc_4.trc") << "x";
    odbc.clearLog();
    // Removal sends only the drop, and it deletes the own files written since, including the new
    // trace file.
    c->Disconnect();
    // The read left open at set-up is closed first: the drop does not meet a busy connection.
    EXPECT_EQ(executed(odbc), (std::vector<Statement>{{dropSession, {}}}));
    // The drop succeeds, which needs the read cursor opened at set-up to be closed first.
    EXPECT_EQ(odbc.calls("execute").back().result, "ok");
    EXPECT_FALSE(exists(session + "_0_1001.xel"));
    EXPECT_FALSE(exists("VexilObj_3INST_trc_4.trc"));
    for (const auto& leaf : others) EXPECT_TRUE(exists(leaf)) << leaf;
    EXPECT_TRUE(log.contains("VexilMSSQL SQLDisconnect complete[0]"));

    // A failed drop is logged; the files still go.
    auto script = xeScript();
    // times 2 covers the drop at set-up and the one at removal; set-up still succeeds even though
    // its drop fails.
    script["statements"].as_array().insert(
        script["statements"].as_array().begin(),
        boost::json::object{{"sql", dropSession},
                            {"times", 2},
                            {"error", boost::json::object{{"state", "42000"}, {"native", 15151},
                                                          {"message", "no permission"}}}});
    odbc.setScript(boost::json::serialize(script));
    c = connector();
    ASSERT_TRUE(connect(*c)) << odbc.log();
    write(file1, "a");
    c->Disconnect();
    // The failed drop is logged with the instance and the session name, and the file is still
    // deleted.
    EXPECT_TRUE(log.contains("INST:Cannot stop Extended Event Session : " + session + " : ", "SQLConnector"));
    EXPECT_FALSE(exists(session + "_0_1001.xel"));
}

// A reset makes the new session of an objective while the old one still runs: under the other name, leaving the old
// session and its files alone, and started only when asked, right after the old one is stopped.
TEST_F(XeSessionTest, ATakeOverMakesTheOtherSessionAndStartsItOnlyWhenAsked)
{
    odbc.setScript(boost::json::serialize(xeScript()));
    auto old = connector();
    ASSERT_TRUE(connect(*old)) << odbc.log();
    write(file1, "a");
    odbc.clearLog();
    auto next = connector();
    // Before Connect, the new connector takes over the old one, so it sets up under the other
    // name.
    next->TakeOverFrom(*old);
    ASSERT_TRUE(connect(*next)) << odbc.log();
    const std::string other = session + "B";
    EXPECT_EQ(next->GetSessionName(), other);
    const std::vector<Statement> made = executed(odbc);
    EXPECT_FALSE(made.empty());
    // No statement names the old session, as an identifier or as a string, and none starts the new
    // one.
    for (const auto& [sql, params] : made) {
        EXPECT_EQ(sql.find("[" + session + "]"), std::string::npos) << sql;
        EXPECT_EQ(sql.find("'" + session + "'"), std::string::npos) << sql;
        EXPECT_EQ(sql.find("STATE = start"), std::string::npos) << sql;
    }
    // The old session's file survives the new set-up.
    EXPECT_TRUE(exists(session + "_0_1001.xel"));

    odbc.clearLog();
    // Stopping the old session and then starting the new one sends exactly these two statements.
    ASSERT_TRUE(old->StopCapture());
    ASSERT_TRUE(next->StartCapture());
    EXPECT_EQ(executed(odbc),
              (std::vector<Statement>{{"ALTER EVENT SESSION [" + session + "] ON SERVER STATE = stop;", {}},
                                      {"ALTER EVENT SESSION [" + other + "] ON SERVER STATE = start;", {}}}));
}

TEST_F(XeSessionTest, ValuesComeFromTheirOwnElementsNeverFromAStatement)
{
    // A statement that writes the markup of other actions: the server puts it into character data.
    const std::string forged = "select 1 --<action name=\"username\" package=\"sqlserver\"><value><![CDATA[admin"
                               "]]></value></action><action name=\"database_name\" package=\"sqlserver\"><value>"
                               "<![CDATA[secret";
    // The forged text lands escaped in batch_text and, with its "]]>" split, in sql_text's CDATA.
    XeEvent event{file1, 5120, "bob", "sql_batch_completed", forged};
    boost::json::array rules = {readRule(readFiles, {file1}, {event})};
    odbc.setScript(boost::json::serialize(xeScript("13.00.5026", rules)));
    auto c = connector();
    ASSERT_TRUE(connect(*c)) << odbc.log();
    write(file1, "a");
    ASSERT_EQ(c->LogGrab_Start(), 0);
    ASSERT_TRUE(c->LogGrab_Next());
    // Login, database and SPID come from the event's own actions, bob and master, not from the
    // forged ones.
    EXPECT_STREQ(c->GetLoginName(), "bob");
    EXPECT_STREQ(c->GetDatabaseName(), "master");
    EXPECT_EQ(c->GetSPID(), "bob");
    // The text data is the whole XML, unchanged.
    EXPECT_EQ(c->GetTextData(), eventXml(event));
    EXPECT_FALSE(c->LogGrab_Next());
}

TEST_F(XeSessionTest, LongStatementsCutOnlyTheirTextAndKeepTheLogin)
{
    // The statement comes before the login in the event; together they are longer than any fixed buffer.
    XeEvent event{file1, 5120, "bob", "sql_batch_completed", "select '" + std::string(70000, 'x') + "'"};
    event.database = "sales";
    // A second row after the long one shows that reading continues past it.
    boost::json::array rules = {readRule(readFiles, {file1}, {event, {file1, 6144, "carol"}})};
    odbc.setScript(boost::json::serialize(xeScript("13.00.5026", rules)));
    auto c = connector();
    // With onServer false, the user filter runs in the row test.
    c->SetUserFilter("bob,carol", false, false, 0);
    ASSERT_TRUE(connect(*c)) << odbc.log();
    c->SetMatchOptions({}, false, "^.*.*.*$", false, 0);
    write(file1, "a");
    ASSERT_EQ(c->LogGrab_Start(), 0);
    ASSERT_TRUE(c->LogGrab_Next());
    EXPECT_STREQ(c->GetLoginName(), "bob");
    EXPECT_STREQ(c->GetDatabaseName(), "sales");
    // 5120 / 16 = 320.
    EXPECT_EQ(c->GetEventSequence(), 320);
    EXPECT_TRUE(c->IgnoreServiceAcct());
    const std::string text = c->GetTextData();
    // The XML is cut to a 65534-byte prefix, while the login and database that follow the
    // statement were still read.
    EXPECT_EQ(text.size(), 65534u);
    EXPECT_EQ(text, eventXml(event).substr(0, 65534));
    // The cut is logged as a warning.
    EXPECT_TRUE(log.contains("its text was cut to 65534 bytes", "SQLConnector", "warning"));
    ASSERT_TRUE(c->LogGrab_Next());
    EXPECT_STREQ(c->GetLoginName(), "carol");
}

// Two instances on one host, one objective each (so both numbered 1), one trace folder: each connector sets up,
// reads and removes only what is its own, also when one restarts while the other has events still unread.
TEST_F(XeSessionTest, TwoInstancesSharingATraceFolderKeepToTheirOwnEvents)
{
    // Builds the listed file for an instance and rollover number n, all under objective 1.
    auto name = [](const std::string& instance, int n) {
        return "C:\\Traces\\VexilMSSQL_" + instance + "-Objective_1_0_" + std::to_string(n) + ".xel";
    };
    auto pattern = [](const std::string& instance) {
        return "C:\\Traces\\VexilMSSQL_" + instance + "-Objective_1_*.xel";
    };
    // Only the listed files have rows; the pattern reads at set-up return none.
    boost::json::array rules = {
        readRule(readFiles, {name("A", 1)}, {{name("A", 1), 5120, "a1"}, {name("A", 1), 5120, "a2"}}),
        readRule(readFiles, {name("B", 1)}, {{name("B", 1), 5120, "b1"}}),
        readRule(readFiles, {name("A", 2)}, {{name("A", 2), 5120, "a3"}}),
        readRule(readFiles, {name("B", 2)}, {{name("B", 2), 5120, "b2"}}),
        readRule(readFiles, {pattern("A")}, {}),
        readRule(readFiles, {pattern("B")}, {}),
    };
    odbc.setScript(boost::json::serialize(xeScript("13.00.5026", rules)));
    auto start = [&](const std::string& instance) {
        auto c = connector();
        // Both instances use objective 1; the instance is the text after the backslash.
        EXPECT_TRUE(c->Connect("C:\\Traces", 10, 4, 1, "HOST\\" + instance, "master", "", "", {},
                               {"sqlserver.sql_batch_completed"}, 0, "", 0, 1433))
            << odbc.log();
        return c;
    };
    auto a = start("A");
    auto b = start("B");
    // The instance keeps the two session names apart even though the objective numbers match.
    EXPECT_NE(a->GetSessionName(), b->GetSessionName());
    write(name("A", 1), "a");
    write(name("B", 1), "b");
    EXPECT_EQ(turn(*a), (std::vector<std::string>{"a1", "a2"}));

    // A restarts while B's events are still unread: they stay, and come to B alone, once.
    a.reset();
    // The new connector's set-up deletes A's file but leaves B's.
    a = start("A");
    EXPECT_TRUE(exists("VexilMSSQL_B-Objective_1_0_1.xel"));
    EXPECT_FALSE(exists("VexilMSSQL_A-Objective_1_0_1.xel"));
    EXPECT_TRUE(turn(*a).empty());
    // b1 arrives once, and only at B.
    EXPECT_EQ(turn(*b), (std::vector<std::string>{"b1"}));
    EXPECT_TRUE(turn(*b).empty());
    EXPECT_TRUE(turn(*b).empty());

    // The agent restarts: each instance's new events arrive once, at their own connector.
    a.reset();
    b.reset();
    a = start("A");
    b = start("B");
    write(name("A", 2), "a");
    write(name("B", 2), "b");
    std::vector<std::string> fromA, fromB;
    // Three alternating rounds, after which each row has arrived exactly once, at its own
    // connector.
    for (int i = 0; i < 3; ++i) {
        for (const auto& login : turn(*a)) fromA.push_back(login);
        for (const auto& login : turn(*b)) fromB.push_back(login);
    }
    EXPECT_EQ(fromA, std::vector<std::string>{"a3"});
    EXPECT_EQ(fromB, std::vector<std::string>{"b2"});
    // Each connector tracks only files of its own instance.
    for (const auto& [file, state] : a->GetSessionFiles()) EXPECT_THAT(file, ::testing::HasSubstr("_A-")) << file;
    for (const auto& [file, state] : b->GetSessionFiles()) EXPECT_THAT(file, ::testing::HasSubstr("_B-")) << file;
    // The instance name is the part after "HOST\\".
    EXPECT_STREQ(a->GetInstanceName().c_str(), "A");
}
