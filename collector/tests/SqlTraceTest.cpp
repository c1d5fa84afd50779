// The connector's SQL Trace through real unixODBC against the scripted driver: the statements of set-up, reading and
// removal with their bound parameters.

#include "collector/CSQLConnector.h"
#include "collector/tests/ConnectorTestFacts.h"

#include "common/Logging.h"
#include "common/platform/WideText.h"
#include "testing/odbc/ScriptedOdbc.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using Vexil::test::FakeHostFacts;
using Vexil::test::LogCapture;
using Vexil::test::OdbcCall;
using Vexil::test::ScriptedOdbc;

namespace {

// The set-up test shows the three bound values of this file-trace creation in order: 5 and 3 from
// the Connect arguments, then the trace file path without its ".trc" ending. Because the path is a
// parameter, quotes in a folder name never change this text.
const std::string createFile =
    "declare @ID int,@fcount int, @maxsize bigint;set @maxsize = ?;set @fcount = ?;EXEC sp_trace_create "
    "@traceid = @ID OUTPUT, @options = 2, @tracefile = ?, @maxfilesize = @maxsize, @stoptime = null, "
    "@filecount = @fcount;";
// The rowset trace is created when the script reports an "8.00" server version. This statement
// binds nothing and returns the new id through its final select, which rowsetTraceScript answers
// with 3.
const std::string createRowset =
    "declare @ID int;EXEC sp_trace_create @traceid = @ID OUTPUT, @options = 1, @tracefile = null, "
    "@maxfilesize = null, @stoptime = null; select @ID";
// The answer lists running traces with their file property. The connector keeps the id whose value
// equals its own file name. fileTraceScript answers with ids 1 and 7, and only 7 carries
// traceFile. When no row carries it, as in the last step of FailedStepsEndTheSetUp, the set-up
// fails with trace id -1.
const std::string findTrace = "SELECT traceid,value FROM fn_trace_getinfo(default) WHERE property=2";
// The session id from this answer becomes GetOwnSPID and is bound into baseFilters. The login
// becomes GetOwnLogin, which identifies the agent's own connections together with the application
// name.
const std::string findSpid = "SELECT @@spid as myspid, SUSER_SNAME() as mylogin";
// This runs only for a trace found under the objective's file name before a new one is created.
// Its trace id is bound, and the script answers 1 in leftTraceScript and nothing at all in
// OldFileStillInUse.
const std::string traceStatus = "SELECT CAST(value AS int) FROM fn_trace_getinfo(?) WHERE property=5";
// After a leftover trace is closed, this counts the rows of its files. It is bound to the
// lowest-numbered leftover file and sequence 0, and the count goes into the warning about rows
// that were lost.
const std::string countRows = "SELECT COUNT_BIG(*) FROM fn_trace_gettable(?,default) where EventSequence > ?";
// No filter on the application name alone: any user could name the agent's application and vanish.
const std::string baseFilters =
    "declare @TraceID int;set @TraceID = ?;"
    "declare @intfilter int;set @intfilter = ?;exec sp_trace_setfilter @TraceID, 12, 0, 1, @intfilter;";
// This is appended to baseFilters after a "declare @perm" whose type depends on the server: bigint
// on the 15.00 script, int on 8.00. Both of its values are literals in the text, so only the trace
// id and the session id are bound.
const std::string permissions =
    "set @perm=1;exec sp_trace_setfilter @TraceID, 19, 0, 1, @perm;set @perm=4096;exec sp_trace_setfilter "
    "@TraceID, 19, 0, 1, @perm;";
// One such statement runs per database item. The last three values are bound, and the name comes
// last. In the set-up test an include list binds "0","6" for its first item and "1","6" for later
// ones. With databaseExclude 1, the items bind "0","7".
const std::string databaseFilter =
    "declare @TraceID int;set @TraceID = ?;exec sp_trace_setfilter @TraceID, 35, ?, ?, ?;";
// The login filter runs once per plain login when server filters are asked for. It runs for
// include lists without patterns and for exclude lists, and the agent escapes LIKE wildcards in
// the name first.
const std::string loginFilter = "declare @TraceID int;set @TraceID = ?;exec sp_trace_setfilter @TraceID, 11, ?, ?, ?;";
// This second login filter appears only on the 15.00 script. The 8.00 rowset test checks that it
// is absent there.
const std::string sessionLoginFilter =
    "declare @TraceID int;set @TraceID = ?;exec sp_trace_setfilter @TraceID, 64, ?, ?, ?;";
// This is prepared once, then executed for each pair of requested class and column. It binds the
// trace id, the class and the column in that order.
const std::string setEvent = "DECLARE @on bit;SET @on=1;EXEC sp_trace_setevent ?,?,?,@on;";
// The file read selects 21 columns in the order that rowJson and traceResult build them. Its
// second bound value is the highest EventSequence seen so far, as text, so each read starts after
// the last row already returned.
const std::string readFile =
    "SELECT TextData,TransactionID,NTUserName,HostName,ApplicationName,LoginName,SPID,StartTime,Permissions,"
    "EventSubClass,Success,EventClass,Error,ObjectName,DatabaseName,RoleName,TargetUserName,DBUserName,"
    "TargetLoginName,EventSequence,SessionLoginName FROM fn_trace_gettable(?,default) where EventSequence > ?";
// Each distinct non-zero error number is looked up with this statement on a second connection. A
// number without a message is remembered as an empty text.
const std::string errorText = "SELECT description FROM master.dbo.sysmessages where error = ?";

// For each requested class on the 15.00 script, setEvent runs once for each of these 21 columns,
// in this order. The size of this list sets the step counts in FailedStepsEndTheSetUp.
const std::vector<int> columns2005 = {1, 4, 6, 8, 10, 11, 12, 14, 19, 21, 23, 27, 31, 34, 35, 38, 39, 40, 42, 51, 64};
// On the 8.00 script only these 17 columns are requested. The rowset test checks each of them by
// position.
const std::vector<int> columns2000 = {1, 4, 6, 11, 12, 14, 19, 21, 23, 27, 31, 34, 35, 38, 39, 40, 42};

// The login of the agent's connections, as the server names it.
const std::string agentLogin = "CORP\\SqlAgentSvc";

// One row of fn_trace_gettable.
struct TraceRow {
    // rowJson sends an empty login, database or text as SQL NULL, not as an empty string. The
    // login fills both LoginName and SessionLoginName.
    std::string login;
    std::string database;
    std::string text;
    // The default 61 matches none of the sessions the tests pass to SetAgentSPIDs (57, 60), so a
    // defaulted row counts as someone else's.
    int spid = 61;
    // This is EventSequence. The connector keeps the highest value read as its position, and a row
    // it skips still moves that position.
    long long sequence = 0;
    int eventClass = 14;
    // A non-zero value makes GetErrorString look the number up through errorText. Zero returns ""
    // without any statement.
    int error = 0;
    // This is compared with CSQLConnector::applicationName, together with the login, to recognise
    // the agent's own connections.
    std::string application = "app";
};

// The fixed values here are read back by the error-text test: 900 through GetTransactionID, "WS1"
// through GetHostName, and the start time through GetStartTime.
boost::json::array rowJson(const TraceRow& r)
{
    // Empty strings become JSON null, which the scripted driver returns as a NULL column.
    auto nullable = [](const std::string& s) { return s.empty() ? boost::json::value(nullptr) : boost::json::value(s); };
    // The positions must match the select list of readFile. r.login appears twice, at LoginName
    // and at SessionLoginName.
    return boost::json::array{nullable(r.text), 900, "nt", "WS1", r.application, nullable(r.login), r.spid,
                              "2026-12-13 10:00:00.123", 0, 1, 1, r.eventClass, r.error, "obj",
                              nullable(r.database), nullptr, nullptr, "dbo", nullptr, r.sequence, nullable(r.login)};
}

// This builds the scripted driver's result shape: column names with a type after ":", then one
// array per row.
boost::json::value traceResult(const std::vector<TraceRow>& rows)
{
    // This order must stay the same as readFile's select list and rowJson's values, or the
    // connector would read each field from the wrong column.
    boost::json::array columns = {"TextData:ntext", "TransactionID:bigint", "NTUserName:nvarchar",
                                  "HostName:nvarchar", "ApplicationName:nvarchar", "LoginName:nvarchar",
                                  "SPID:int", "StartTime:datetime", "Permissions:bigint", "EventSubClass:int",
                                  "Success:int", "EventClass:int", "Error:int", "ObjectName:nvarchar",
                                  "DatabaseName:nvarchar", "RoleName:nvarchar", "TargetUserName:nvarchar",
                                  "DBUserName:nvarchar", "TargetLoginName:nvarchar", "EventSequence:bigint",
                                  "SessionLoginName:nvarchar"};
    boost::json::array out;
    for (const auto& r : rows) out.push_back(rowJson(r));
    return boost::json::object{{"columns", columns}, {"rows", out}};
}

// A script for a file trace with id 7 on a SQL Server of the given version, whose connection has session id 57.
boost::json::object fileTraceScript(const std::string& traceFile, const std::string& version = "15.00.2000")
{
    boost::json::array statements;
    // The findTrace answer holds another trace first, so the connector must pick by file name
    // rather than take the first row.
    statements.push_back(boost::json::object{
        {"sql", findTrace},
        {"result", boost::json::object{{"columns", boost::json::array{"traceid:int", "value:nvarchar"}},
                                       {"rows", boost::json::array{boost::json::array{1, "C:\\Other\\x.trc"},
                                                                   boost::json::array{7, traceFile}}}}}});
    // The findSpid answer gives session 57 and the agent's login.
    statements.push_back(boost::json::object{
        {"sql", findSpid},
        {"result", boost::json::object{{"columns", boost::json::array{"myspid:int", "mylogin:nvarchar"}},
                                       {"rows", boost::json::array{boost::json::array{57, agentLogin}}}}}});
    // The version "15.00.2000" selects the file trace, the 2005 column list and the session login
    // filter. With "unmatched" set to "ok", statements without a rule, such as the filters and
    // setstatus calls, succeed, and the set-up tests rely on that.
    return boost::json::object{{"server", boost::json::object{{"dbms_ver", version}}},
                               {"statements", statements},
                               {"unmatched", "ok"}};
}

// The file trace's script with its trace 7 left running by another run, its files holding the given rows.
boost::json::object leftTraceScript(const std::string& traceFile, long long rows)
{
    // leftTraceScript takes the file script and adds answers that make trace 7 look left over from
    // another run.
    auto script = fileTraceScript(traceFile);
    auto& rules = script["statements"].as_array();
    // The status of trace 7 is answered as 1.
    rules.push_back(boost::json::object{
        {"sql", traceStatus},
        {"result", boost::json::object{{"columns", boost::json::array{"value:int"}},
                                       {"rows", boost::json::array{boost::json::array{1}}}}}});
    // The count of rows in the leftover files is answered with the given number.
    rules.push_back(boost::json::object{
        {"sql", countRows},
        {"result", boost::json::object{{"columns", boost::json::array{"n:bigint"}},
                                       {"rows", boost::json::array{boost::json::array{rows}}}}}});
    return script;
}

// A script for a rowset trace with id 3 on SQL Server 2000, whose connection has session id 57.
boost::json::object rowsetTraceScript(const boost::json::array& reads = {})
{
    // The read rules go first, so the getdata answers of a test come before the creation and
    // session rules.
    boost::json::array statements = reads;
    // Creating the rowset trace answers id 3.
    statements.push_back(boost::json::object{
        {"sql", createRowset},
        {"result", boost::json::object{{"columns", boost::json::array{"id:int"}},
                                       {"rows", boost::json::array{boost::json::array{3}}}}}});
    statements.push_back(boost::json::object{
        {"sql", findSpid},
        {"result", boost::json::object{{"columns", boost::json::array{"myspid:int", "mylogin:nvarchar"}},
                                       {"rows", boost::json::array{boost::json::array{57, agentLogin}}}}}});
    // The version "8.00.2039" makes the connector build a rowset trace, with the 2000 column list
    // and no session login filter.
    return boost::json::object{{"server", boost::json::object{{"dbms_ver", "8.00.2039"}}},
                               {"statements", statements},
                               {"unmatched", "ok"}};
}

// Each rule answers readFile only for this file and this starting sequence, written as text. Every
// rule is inserted at the front, so all of them come before the set-up rules of the script.
void addReads(boost::json::object& script, const std::string& traceFile,
              const std::vector<std::pair<long long, std::vector<TraceRow>>>& reads)
{
    auto& statements = script["statements"].as_array();
    for (const auto& [from, rows] : reads)
        statements.insert(statements.begin(),
                          boost::json::object{{"sql", readFile},
                                              {"params", boost::json::array{traceFile, std::to_string(from)}},
                                              {"result", traceResult(rows)}});
}

// A parameter that was never bound reads as "NULL", so it can be compared with plain strings.
std::vector<std::string> asText(const std::vector<std::optional<std::string>>& params)
{
    std::vector<std::string> out;
    for (const auto& p : params) out.push_back(p ? *p : "NULL");
    return out;
}

using Statement = std::pair<std::string, std::vector<std::string>>;

// This returns every executed statement with its bound values, in order. Statements that were only
// prepared appear through odbc.calls("prepare") instead.
std::vector<Statement> executed(const ScriptedOdbc& odbc)
{
    std::vector<Statement> out;
    for (const auto& c : odbc.calls("execute")) out.emplace_back(c.sql, asText(c.params));
    return out;
}

class SqlTraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Trace level lets log.contains find the debug lines the tests check.
        Vexil::setLogLevel("", Vexil::Severity::trace);
        // The connector's "C:\Traces" maps to this folder under the fake system root. Files
        // touched here are the ones whose deletion the tests check.
        std::filesystem::create_directories(traceFolder());
    }
    std::filesystem::path traceFolder() const { return std::filesystem::path(root.hostDir()) / "drives/C/Traces"; }
    std::unique_ptr<CSQLConnector> connector()
    {
        return std::make_unique<CSQLConnector>(false, "", 0, 1433, std::make_shared<FakeHostFacts>());
    }
    // The defaults are: class 14, an include list with no databases, and permission filters on.
    // Instance "HOST\INST" makes "INST" the name used in file names and log prefixes.
    bool connect(CSQLConnector& c, const std::vector<int>& classes = {14}, int databaseExclude = 0,
                 const std::string& databases = "", int noPermissionFilter = 0,
                 const std::string& instance = "HOST\\INST", const std::string& path = "C:\\Traces")
    {
        // The 5 and 3 reappear as the first two values bound to createFile. The 2 is the objective
        // number: with instance part "INST" it gives the file name stem ending "_2INST_trc", as in
        // traceFile.
        return c.Connect(path, 5, 3, 2, instance, "master", "", "", classes, {}, databaseExclude, databases,
                         noPermissionFilter, 1433);
    }
    // A one-byte file is enough for the connector to find it and delete it.
    void touch(const std::string& name) { std::ofstream(traceFolder() / name) << "x"; }

    Vexil::test::SystemRoot root;
    LogCapture log;
    ScriptedOdbc odbc;
    // This is the name the connector derives from folder, objective 2 and instance "INST".
    // fileTraceScript reports it for trace 7, so the two must agree or the set-up finds no trace.
    const std::string traceFile = "C:\\Traces\\VexilObj_2INST_trc.trc";
};

}  // namespace

TEST_F(SqlTraceTest, FileTraceSetUpRunsItsStatementsWithBoundValues)
{
    odbc.setScript(boost::json::serialize(fileTraceScript(traceFile)));
    auto c = connector();
    // The third argument true asks for server login filters, but "adm*" is a pattern in an include
    // list, so no login filter is built.
    c->SetUserFilter("sa,adm*", false, true, 0);
    // Classes 3 and 300 are passed to show they are left out. The database text "a, b," keeps the
    // blank in " b" and drops the empty last item.
    ASSERT_TRUE(connect(*c, {14, 3, 300, 20}, 0, "a, b,")) << odbc.log();
    // Trace id 7 comes from the findTrace answer, not from createFile.
    EXPECT_EQ(c->GetTraceId(), 7);
    EXPECT_EQ(c->GetOwnSPID(), 57);
    EXPECT_EQ(c->GetTraceFileName(), traceFile);

    std::vector<Statement> expected = {
        {createFile, {"5", "3", "C:\\Traces\\VexilObj_2INST_trc"}},
        {findTrace, {}},
        {findSpid, {}},
        // Database names as written, the blank included; no empty last item.
        {databaseFilter, {"7", "0", "6", "a"}},
        {databaseFilter, {"7", "1", "6", " b"}},
        {baseFilters + "declare @perm bigint;" + permissions, {"7", "57"}},
        // No login filter: the server would drop the rows of the users the pattern admits.
    };
    // Reserved class 3 and class 300 are never requested.
    for (int eventClass : {14, 20})
        for (int column : columns2005)
            expected.push_back({setEvent, {"7", std::to_string(eventClass), std::to_string(column)}});
    // The trace is started only after every filter and event statement has run.
    expected.push_back({"EXEC sp_trace_setstatus ?,1", {"7"}});
    EXPECT_EQ(executed(odbc), expected);

    // Only statements that ran through prepare are listed here. The read and the error lookup are
    // prepared during set-up, after the event statement.
    std::vector<std::string> prepared;
    for (const auto& p : odbc.calls("prepare")) prepared.push_back(p.sql);
    EXPECT_THAT(prepared, ::testing::ElementsAre(setEvent, readFile, errorText));
    EXPECT_TRUE(log.contains("HOST\\INST:Trace Initialization complete", "SQLConnector"));
}

TEST_F(SqlTraceTest, ReadsIncrementallyFromTheLastSequenceAndSkipsOwnSessions)
{
    auto script = fileTraceScript(traceFile);
    // The read from 0 returns sequences 10, 11 and 12, with session 57 at 11. The read from 12
    // returns only session 60 at 13. The read from 13 returns a 70000-character text at 14.
    addReads(script, traceFile,
             {{0, {{"sa", "master", "select 1", 61, 10}, {"svc", "master", "own", 57, 11}, {"bob", "", "x", 62, 12}}},
              {12, {{"own", "", "", 60, 13}}},
              {13, {{"carol", "sales", std::string(70000, 'x'), 63, 14}}}});
    odbc.setScript(boost::json::serialize(script));
    auto c = connector();
    ASSERT_TRUE(connect(*c)) << odbc.log();
    // Rows from these two sessions are counted as own-session rows and never returned.
    const std::int32_t agents[] = {57, 60};
    c->SetAgentSPIDs(agents, 2);

    std::vector<std::string> logins;
    std::vector<size_t> textSizes;
    // Each turn runs Start, drains Next, checks the end status and closes the cursor, so the next
    // Start reads again from the last sequence.
    for (int turn = 0; turn < 3; ++turn) {
        // A return of 0 means the read statement ran. Failures return non-zero, as
        // FailedReadIsAStatusAndKeepsThePosition shows.
        ASSERT_EQ(c->LogGrab_Start(), 0) << turn;
        while (c->LogGrab_Next()) {
            logins.push_back(c->GetLoginName());
            textSizes.push_back(std::string(c->GetTextData()).size());
        }
        EXPECT_EQ(c->GetReadStatus(), CSQLConnector::ReadStatus::end);
        c->CloseLogCursor();
    }
    // "svc" at session 57 and "own" at session 60 are missing from this list.
    EXPECT_EQ(logins, (std::vector<std::string>{"sa", "bob", "carol"}));
    // A text longer than its field is cut, and said so.
    EXPECT_EQ(textSizes, (std::vector<size_t>{8, 1, 65534}));
    EXPECT_TRUE(log.contains("INST:Row with EventSequence 14 was cut to the sizes of its fields", "SQLConnector"));
    // The two skipped rows are the one from session 57 and the one from session 60.
    EXPECT_EQ(c->GetOwnSessionRowCount(), 2u);
    // The position is the last row's sequence even though the row before it was skipped.
    EXPECT_EQ(c->GetEventSequence(), 14);

    std::vector<std::vector<std::string>> reads;
    for (const auto& [sql, params] : executed(odbc))
        if (sql == readFile) reads.push_back(params);
    // An own-session row still moves the position.
    EXPECT_EQ(reads, (std::vector<std::vector<std::string>>{
                         {traceFile, "0"}, {traceFile, "12"}, {traceFile, "13"}}));
}

TEST_F(SqlTraceTest, FailedReadIsAStatusAndKeepsThePosition)
{
    auto script = fileTraceScript(traceFile);
    // The read from 0 returns sequence 5, and the read from 5 returns sequence 6.
    addReads(script, traceFile, {{0, {{"sa", "", "a", 61, 5}}}, {5, {{"bob", "", "b", 61, 6}}}});
    auto& statements = script["statements"].as_array();
    // This rule comes before the read from 5 and is used once. The first read from 5 fails with
    // state HY001, and the next one reaches the normal answer.
    statements.insert(statements.begin(),
                      boost::json::object{{"sql", readFile},
                                          {"params", boost::json::array{traceFile, "5"}},
                                          {"times", 1},
                                          {"error", boost::json::object{{"state", "HY001"}, {"native", 0},
                                                                        {"message", "out of memory"}}}});
    odbc.setScript(boost::json::serialize(script));
    auto c = connector();
    ASSERT_TRUE(connect(*c)) << odbc.log();

    ASSERT_EQ(c->LogGrab_Start(), 0);
    // The first turn returns the row at sequence 5 and moves the position to 5.
    ASSERT_TRUE(c->LogGrab_Next());
    EXPECT_FALSE(c->LogGrab_Next());
    c->CloseLogCursor();
    // A memory allocation failure reads as 2, any other as non-zero; the row is read again from the same place.
    EXPECT_EQ(c->LogGrab_Start(), 2);
    // After a failed Start the status says failed, and Next returns nothing.
    EXPECT_EQ(c->GetReadStatus(), CSQLConnector::ReadStatus::failed);
    EXPECT_FALSE(c->LogGrab_Next());
    // The position is still 5, so the retry binds "5" again and returns "bob".
    EXPECT_EQ(c->LogGrab_Start(), 0);
    ASSERT_TRUE(c->LogGrab_Next());
    EXPECT_STREQ(c->GetLoginName(), "bob");
}

TEST_F(SqlTraceTest, DisconnectStopsClosesAndDeletesOnlyItsOwnFiles)
{
    // These two files follow the objective's own naming: the plain one and a numbered one.
    touch("VexilObj_2INST_trc.trc");
    touch("VexilObj_2INST_trc_4.trc");
    // This is objective 20, not 2. It stays because the match is on the whole name, not on a
    // prefix.
    touch("VexilObj_20INST_trc.trc");
    // Extra text after "trc" makes this a different name, so it is kept.
    touch("VexilObj_2INST_trcX_trc.trc");
    odbc.setScript(boost::json::serialize(fileTraceScript(traceFile)));
    auto c = connector();
    ASSERT_TRUE(connect(*c)) << odbc.log();
    // The old files of this objective went before the trace was created.
    EXPECT_FALSE(std::filesystem::exists(traceFolder() / "VexilObj_2INST_trc.trc"));
    EXPECT_FALSE(std::filesystem::exists(traceFolder() / "VexilObj_2INST_trc_4.trc"));
    EXPECT_TRUE(std::filesystem::exists(traceFolder() / "VexilObj_20INST_trc.trc"));
    EXPECT_TRUE(std::filesystem::exists(traceFolder() / "VexilObj_2INST_trcX_trc.trc"));

    touch("vexilobj_2inst_TRC_1.trc");  // written by the server since
    // The log is cleared so that only Disconnect's statements are compared.
    odbc.clearLog();
    c->Disconnect();
    // Disconnect stops the trace with status 0, then closes it with status 2.
    EXPECT_EQ(executed(odbc), (std::vector<Statement>{{"EXEC sp_trace_setstatus ?,0", {"7"}},
                                                      {"EXEC sp_trace_setstatus ?,2", {"7"}}}));
    // The file differs only in case from the objective's naming and is still deleted.
    EXPECT_FALSE(std::filesystem::exists(traceFolder() / "vexilobj_2inst_TRC_1.trc"));
    EXPECT_TRUE(std::filesystem::exists(traceFolder() / "VexilObj_20INST_trc.trc"));
    EXPECT_TRUE(std::filesystem::exists(traceFolder() / "VexilObj_2INST_trcX_trc.trc"));
    // The id of the closed trace is in the final log line.
    EXPECT_TRUE(log.contains("VexilMSSQL SQLDisconnect complete[7]"));
}

// Before a reset or a stop removes the trace, it is stopped and read to its end: its files stay until Disconnect,
// which then only closes it.
TEST_F(SqlTraceTest, AStoppedCaptureKeepsItsFilesUntilDisconnectClosesIt)
{
    odbc.setScript(boost::json::serialize(fileTraceScript(traceFile)));
    auto c = connector();
    ASSERT_TRUE(connect(*c)) << odbc.log();
    touch("VexilObj_2INST_trc.trc");  // written by the server
    odbc.clearLog();
    // The first stop sends status 0 for trace 7.
    ASSERT_TRUE(c->StopCapture());
    // A second stop also returns true and sends nothing more, because the executed list still
    // holds one statement.
    EXPECT_TRUE(c->StopCapture());
    EXPECT_EQ(executed(odbc), (std::vector<Statement>{{"EXEC sp_trace_setstatus ?,0", {"7"}}}));
    // A stopped trace keeps its files so they can still be read.
    EXPECT_TRUE(std::filesystem::exists(traceFolder() / "VexilObj_2INST_trc.trc"));
    odbc.clearLog();
    c->Disconnect();
    // Disconnect after a stop only closes the trace (status 2) and does not stop it again.
    EXPECT_EQ(executed(odbc), (std::vector<Statement>{{"EXEC sp_trace_setstatus ?,2", {"7"}}}));
    EXPECT_FALSE(std::filesystem::exists(traceFolder() / "VexilObj_2INST_trc.trc"));
}

// A reset makes the new trace of an objective while the old one still runs: under the other file name, leaving the
// old trace and its files alone, and started only when asked, right after the old one is stopped.
TEST_F(SqlTraceTest, ATakeOverDefinesItsTraceUnderTheOtherNameAndStartsItOnlyWhenAsked)
{
    // This is the alternate name a take-over uses, ending "trcB", beside the running trace's
    // "trc".
    const std::string otherFile = "C:\\Traces\\VexilObj_2INST_trcB.trc";
    auto script = fileTraceScript(traceFile);
    odbc.setScript(boost::json::serialize(script));
    auto old = connector();
    ASSERT_TRUE(connect(*old)) << odbc.log();
    touch("VexilObj_2INST_trc.trc");  // written by the running trace
    // findTrace now also reports trace 8 under the other name, so the new connector can find its
    // own trace.
    script["statements"].as_array()[0].as_object()["result"].as_object()["rows"].as_array().push_back(
        boost::json::array{8, otherFile});
    odbc.setScript(boost::json::serialize(script));
    odbc.clearLog();

    auto next = connector();
    // The take-over is declared before Connect, so the new connector picks the name the old trace
    // is not using.
    next->TakeOverFrom(*old);
    ASSERT_TRUE(connect(*next)) << odbc.log();
    EXPECT_EQ(next->GetTraceId(), 8);
    EXPECT_EQ(next->GetTraceFileName(), otherFile);
    const std::vector<Statement> made = executed(odbc);
    ASSERT_FALSE(made.empty());
    // Creation comes first, without any lookup before it, and binds the other file name.
    EXPECT_EQ(made.front(), (Statement{createFile, {"5", "3", "C:\\Traces\\VexilObj_2INST_trcB"}}));
    // The last statement is the final column of class 14 for trace 8, and no start follows it.
    EXPECT_EQ(made.back(), (Statement{setEvent, {"8", "14", "64"}}));
    // No statement of the take-over stops or starts anything, so the old trace keeps running.
    for (const auto& [sql, params] : made) EXPECT_EQ(sql.find("sp_trace_setstatus"), std::string::npos) << sql;
    // The running trace's file is left untouched.
    EXPECT_TRUE(std::filesystem::exists(traceFolder() / "VexilObj_2INST_trc.trc"));

    odbc.clearLog();
    // The old trace is stopped first, and only then is the new one started.
    ASSERT_TRUE(old->StopCapture());
    ASSERT_TRUE(next->StartCapture());
    // Each setstatus binds its own trace: 0 for 7, then 1 for 8.
    EXPECT_EQ(executed(odbc), (std::vector<Statement>{{"EXEC sp_trace_setstatus ?,0", {"7"}},
                                                      {"EXEC sp_trace_setstatus ?,1", {"8"}}}));
    // The old trace goes with its own files only.
    touch("VexilObj_2INST_trcB.trc");
    // The old connector deletes only its own name. The new trace's file stays.
    old->Disconnect();
    EXPECT_FALSE(std::filesystem::exists(traceFolder() / "VexilObj_2INST_trc.trc"));
    EXPECT_TRUE(std::filesystem::exists(traceFolder() / "VexilObj_2INST_trcB.trc"));
}

TEST_F(SqlTraceTest, OldFileStillInUseIsClosedThroughItsTraceOrFailsTheSetUp)
{
    // A folder in the file's place cannot be removed, like a file the server still holds open.
    std::filesystem::create_directories(traceFolder() / "VexilObj_2INST_trc.trc" / "held");
    odbc.setScript(boost::json::serialize(fileTraceScript(traceFile)));
    auto c = connector();
    // Connect fails, because the old file must go before a new trace may write under its name.
    EXPECT_FALSE(connect(*c));
    // The server does not say whether the trace runs: it is stopped and closed.
    EXPECT_EQ(executed(odbc), (std::vector<Statement>{{findTrace, {}},
                                                      {traceStatus, {"7"}},
                                                      {"EXEC sp_trace_setstatus ?,0", {"7"}},
                                                      {"EXEC sp_trace_setstatus ?,2", {"7"}},
                                                      {countRows, {traceFile, "0"}}}));
    EXPECT_TRUE(log.contains("INST:- Error: Failed to remove existing trace file 'C:\\Traces\\VexilObj_2INST_trc.trc', "
                             "unable to start new trace)"));
    // After this failure no trace file name is kept.
    EXPECT_EQ(c->GetTraceFileName(), "");
}

TEST_F(SqlTraceTest, FailedStepsEndTheSetUp)
{
    struct Case {
        std::string failing;  // the statement that fails
        size_t executions;    // statements run up to and including it
    } const cases[] = {{createFile, 1},
                       {findSpid, 3},
                       {setEvent, 4 + columns2005.size()},  // every request failing
                       {"EXEC sp_trace_setstatus ?,1", 5 + columns2005.size()}};
    for (const auto& k : cases) {
        auto script = fileTraceScript(traceFile);
        // The error rule has no params, so it matches every execution of that statement and comes
        // before the set-up rules.
        script["statements"].as_array().insert(
            script["statements"].as_array().begin(),
            boost::json::object{{"sql", k.failing},
                                {"error", boost::json::object{{"state", "42000"}, {"native", 8189},
                                                              {"message", "no permission"}}}});
        odbc.setScript(boost::json::serialize(script));
        odbc.clearLog();
        auto c = connector();
        EXPECT_FALSE(connect(*c)) << k.failing;
        // This count shows where each failure stops the set-up.
        EXPECT_EQ(executed(odbc).size(), k.executions) << k.failing;
        // The server's native number is carried into the last error text.
        EXPECT_THAT(c->GetLastErrorText(), ::testing::HasSubstr("NativeError[8189]")) << k.failing;
    }

    // No trace writes the file.
    auto script = fileTraceScript("C:\\Traces\\VexilObj_2INST_trc_x.trc");
    odbc.setScript(boost::json::serialize(script));
    auto c = connector();
    EXPECT_FALSE(connect(*c));
    // The id stays -1 when findTrace reports no trace under the file the connector expects.
    EXPECT_EQ(c->GetTraceId(), -1);
}

TEST_F(SqlTraceTest, RowsetTraceOnSqlServer2000AssemblesEventsFromColumnRows)
{
    // This spells ASCII text the way the rowset returns strings, as a low byte then a zero byte
    // per character. For example, "sa" becomes "73006100".
    auto hex16 = [](const std::string& ascii) {
        std::string out;
        char buf[8];
        for (char ch : ascii) {
            std::snprintf(buf, sizeof buf, "%02x00", static_cast<unsigned char>(ch));
            out += buf;
        }
        return out;
    };
    // This writes four bytes in little-endian order. For example, 61 becomes "3d000000", and 14 |
    // 1u << 16 becomes "0e000100".
    auto hex32 = [](std::uint32_t v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02x%02x%02x%02x", v & 0xff, v >> 8 & 0xff, v >> 16 & 0xff, v >> 24);
        return std::string(buf);
    };
    // 2026-12-13 (a Sunday) 10:20:30.
    const std::string time = "ea070c0000000d000a0014001e000000";
    // Each row is a column id, a data length and the data. Three events appear, each starting with
    // id 65526: class 14 with subclass 1, class 20 from session 57, and class 15 with subclass
    // 0xFFFF, which reads back as -1. Column 19 claims 9 bytes.
    boost::json::array rows = {
        boost::json::array{65526, 4, hex32(14 | 1u << 16)}, boost::json::array{12, 4, hex32(61)},
        boost::json::array{11, 4, hex16("sa")},             boost::json::array{35, 12, hex16("master")},
        boost::json::array{14, 16, time},                   boost::json::array{19, 9, "010203040506070809"},
        boost::json::array{65526, 4, hex32(20)},            boost::json::array{12, 4, hex32(57)},
        boost::json::array{65526, 4, hex32(15 | 0xFFFFu << 16)}, boost::json::array{11, 6, hex16("bob")},
    };
    boost::json::array columns = {"ColumnID:int", "Data Length:int", "Data:varbinary"};
    // The first getdata call binds 3 and returns the event rows once. Every later call gets only
    // the single row after it, and the next LogGrab_Next then returns false.
    boost::json::array getdata = {
        boost::json::object{{"sql", "EXEC sp_trace_getdata ?,1;"},
                            {"params", boost::json::array{"3"}},
                            {"times", 1},
                            {"result", boost::json::object{{"columns", columns}, {"rows", rows}}}},
        boost::json::object{{"sql", "EXEC sp_trace_getdata ?,1;"},
                            {"result", boost::json::object{{"columns", columns},
                                                           {"rows", boost::json::array{boost::json::array{
                                                                        65522, 0, nullptr}}}}}},
    };
    odbc.setScript(boost::json::serialize(rowsetTraceScript(getdata)));
    auto c = connector();
    // Classes 44 and 119 are passed to show that only 14 is requested on this server.
    ASSERT_TRUE(connect(*c, {14, 44, 119})) << odbc.log();
    EXPECT_EQ(c->GetTraceId(), 3);
    const std::int32_t agents[] = {57};
    // Session 57 owns the middle event, which is counted and not returned.
    c->SetAgentSPIDs(agents, 1);

    auto run = executed(odbc);
    ASSERT_GE(run.size(), 4u);
    EXPECT_EQ(run[0], (Statement{createRowset, {}}));
    EXPECT_EQ(run[1], (Statement{findSpid, {}}));
    // The rowset trace gets the same base filters with an int permission variable.
    EXPECT_EQ(run[2], (Statement{baseFilters + "declare @perm int;" + permissions, {"3", "57"}}));
    // Class 44 is reserved and 119 unknown on SQL Server 2000.
    ASSERT_EQ(run.size(), 3 + columns2000.size() + 1);
    for (size_t i = 0; i < columns2000.size(); ++i)
        EXPECT_EQ(run[3 + i], (Statement{setEvent, {"3", "14", std::to_string(columns2000[i])}}));

    ASSERT_EQ(c->LogGrab_Start(), 0);
    ASSERT_TRUE(c->LogGrab_Next());
    // The class is the low half of the first row, and the subclass is the high half.
    EXPECT_EQ(c->GetEventClassText(), "14");
    EXPECT_EQ(c->GetEventSubClass(), "1");
    EXPECT_EQ(c->GetSPID(), "61");
    EXPECT_STREQ(c->GetLoginName(), "sa");
    EXPECT_STREQ(c->GetDatabaseName(), "master");
    // The start time has three decimal places.
    EXPECT_STREQ(c->GetStartTime(), "2026-12-13 10:20:30.000");
    EXPECT_EQ(c->GetPermissions(), 0) << "a value longer than its field is not taken";
    // The own session's event is passed over; the last event is returned once at the end of the rowset.
    ASSERT_TRUE(c->LogGrab_Next());
    EXPECT_EQ(c->GetEventClassText(), "15");
    EXPECT_EQ(c->GetEventSubClass(), "-1");
    EXPECT_STREQ(c->GetLoginName(), "bob");
    EXPECT_STREQ(c->GetDatabaseName(), "");
    EXPECT_FALSE(c->LogGrab_Next());
    EXPECT_EQ(c->GetOwnSessionRowCount(), 1u);
    auto reads = executed(odbc);
    // getdata runs once for the event rows and once more to reach the end.
    EXPECT_EQ(std::count(reads.begin(), reads.end(), Statement{"EXEC sp_trace_getdata ?,1;", {"3"}}), 2);
    c->CloseLogCursor();
}

TEST_F(SqlTraceTest, HostileObjectiveValuesNeverChangeAStatement)
{
    // The file name is built from the folder and the instance part after the backslash, the way
    // the connector names it. Each call gets a new connector and a cleared log.
    auto statementsOf = [&](const std::string& instance, const std::string& path, const std::string& databases,
                            const std::string& users, std::vector<std::vector<std::string>>& params) {
        const std::string file = path + "\\VexilObj_2" + instance.substr(instance.find('\\') + 1) + "_trc.trc";
        odbc.setScript(boost::json::serialize(fileTraceScript(file)));
        odbc.clearLog();
        auto c = connector();
        // An exclude list with server filters on binds each login as a value.
        c->SetUserFilter(users, true, true, 0);
        // databaseExclude 1 binds each database item with "0","7".
        EXPECT_TRUE(connect(*c, {14}, 1, databases, 0, instance, path)) << odbc.log();
        std::vector<std::string> texts;
        for (const auto& p : odbc.calls("prepare")) texts.push_back(p.sql);
        for (const auto& [sql, values] : executed(odbc)) {
            texts.push_back(sql);
            params.push_back(values);
        }
        return texts;
    };
    std::vector<std::vector<std::string>> plainParams, hostileParams;
    // These plain values give the statement texts that the other run must match exactly.
    auto plain = statementsOf("HOST\\INST", "C:\\Traces", "a,b", "sa,bob", plainParams);
    // (A hostile instance name is refused before anything is built from it.)
    auto hostile = statementsOf("HOST\\INST", "C:\\Tr'];--", "x'];DROP TABLE t;--,[b]]", "o'brien];--,b\"ob",
                                hostileParams);
    // The prepared and executed texts are identical whatever the folder, database and login values
    // contain.
    EXPECT_EQ(hostile, plain);
    for (const auto& text : hostile) {
        EXPECT_EQ(text.find("DROP"), std::string::npos) << text;
        EXPECT_EQ(text.find("brien"), std::string::npos) << text;
    }
    // The values reach the server whole, as parameters.
    EXPECT_THAT(hostileParams, ::testing::Contains(std::vector<std::string>{"5", "3", "C:\\Tr'];--\\VexilObj_2INST_trc"}));
    EXPECT_THAT(hostileParams, ::testing::Contains(std::vector<std::string>{"7", "0", "7", "x'];DROP TABLE t;--"}));
    // The opening bracket is escaped for LIKE, so "[b]]" is sent as "[[]b]]", and the closing
    // brackets are kept.
    EXPECT_THAT(hostileParams, ::testing::Contains(std::vector<std::string>{"7", "0", "7", "[[]b]]"}));
    EXPECT_THAT(hostileParams, ::testing::Contains(std::vector<std::string>{"7", "0", "7", "o'brien];--"}));
    EXPECT_THAT(hostileParams, ::testing::Contains(std::vector<std::string>{"7", "0", "7", "b\"ob"}));
}

TEST_F(SqlTraceTest, ErrorTextIsLookedUpOnTheSecondConnectionOncePerNumber)
{
    auto script = fileTraceScript(traceFile);
    // The errors of the five rows, in order, are 0, 99999, 208, 208 and 99999. Only the two
    // non-zero numbers are looked up.
    addReads(script, traceFile,
             {{0, {{"sa", "sales", "a", 61, 1, 14, 0}, {"sa", "", "b", 61, 2, 14, 99999}, {"sa", "", "c", 61, 3, 14, 208},
                   {"sa", "", "d", 61, 4, 14, 208}, {"sa", "", "e", 61, 5, 14, 99999}}}});
    // Error 208 has one message.
    script["statements"].as_array().insert(
        script["statements"].as_array().begin(),
        boost::json::object{{"sql", errorText},
                            {"params", boost::json::array{"208"}},
                            {"result", boost::json::object{{"columns", boost::json::array{"description:nvarchar"}},
                                                           {"rows", boost::json::array{boost::json::array{
                                                                        "Invalid object name '%.*ls'."}}}}}});
    // Error 99999 answers with no rows, which means no message.
    script["statements"].as_array().insert(
        script["statements"].as_array().begin(),
        boost::json::object{{"sql", errorText},
                            {"params", boost::json::array{"99999"}},
                            {"result", boost::json::object{{"columns", boost::json::array{"description:nvarchar"}},
                                                           {"rows", boost::json::array{}}}}});
    odbc.setScript(boost::json::serialize(script));
    auto c = connector();
    ASSERT_TRUE(connect(*c)) << odbc.log();
    // This records the first connection, which runs the set-up and the reads, to compare with the
    // lookups.
    const int mainConnection = odbc.calls("connect")[0].connection;
    ASSERT_EQ(c->LogGrab_Start(), 0);

    ASSERT_TRUE(c->LogGrab_Next());
    odbc.clearLog();
    // The log was cleared after the row was read, so any lookup would show here.
    EXPECT_EQ(c->GetErrorString(), "");
    EXPECT_TRUE(odbc.calls("execute").empty()) << "error 0 needs no lookup";
    // The text is the instance name and the row's database joined by "/".
    EXPECT_STREQ(c->GetInstanceDatabase(), "INST/sales");

    ASSERT_TRUE(c->LogGrab_Next());
    // 99999 is looked up, and its empty answer gives an empty text.
    EXPECT_EQ(c->GetErrorString(), "");
    ASSERT_TRUE(c->LogGrab_Next());
    EXPECT_EQ(c->GetError(), 208);
    EXPECT_EQ(c->GetErrorString(), "Invalid object name '%.*ls'.");
    auto lookups = odbc.calls("execute");
    // The two lookups so far are for 99999 and 208.
    ASSERT_EQ(lookups.size(), 2u);
    // The lookups run on a connection other than the one that reads the trace.
    EXPECT_NE(lookups[0].connection, mainConnection);
    // A row with a NULL database gives "INST/" with nothing after it.
    EXPECT_STREQ(c->GetInstanceDatabase(), "INST/");
    EXPECT_STREQ(c->GetTextData(), "c");
    EXPECT_EQ(c->GetTransactionID(), 900);
    EXPECT_STREQ(c->GetHostName(), "WS1");
    EXPECT_STREQ(c->GetStartTime(), "2026-12-13 10:00:00.123");

    // Each number's text is kept from its first lookup, the number without a message's too.
    ASSERT_TRUE(c->LogGrab_Next());
    EXPECT_EQ(c->GetErrorString(), "Invalid object name '%.*ls'.");
    ASSERT_TRUE(c->LogGrab_Next());
    EXPECT_EQ(c->GetErrorString(), "");
    // The repeated 208 and 99999 use the kept texts, so no lookup is added.
    EXPECT_EQ(odbc.calls("execute").size(), 2u);
}

namespace {

// The cases below name these rows by index. Row 4's login is the account that
// excludeServiceAccount 1 drops. Rows 1 and 3 hold "drop table" in different cases, and row 3 has
// no database.
const std::vector<TraceRow> matchRows = {
    {"sa", "master", "select 1", 61, 1},
    {"SA", "sales", "DROP TABLE t", 61, 2},
    {"bob", "Master", "insert into t values ('x')", 62, 3},
    {"admin7", "", "drop table x", 63, 4},
    {"CORP\\SqlAudit", "master", "select 2", 64, 5},
    {"guest", "tempdb", "exec sp_who", 65, 6},
};

}  // namespace

TEST_F(SqlTraceTest, RowTestAppliesTheObjectiveFilters)
{
    struct Case {
        std::string users;
        bool userExclude;
        int excludeServiceAccount;
        int databaseExclude;
        std::string databases;
        bool generalExclude;
        std::string generalMatch;
        bool regex;
        // These are the indexes, within matchRows, of the rows for which IgnoreServiceAcct returns
        // true.
        std::vector<int> matching;
    } const cases[] = {
        {"*", false, 0, 0, "", false, "^.*.*.*$", false, {0, 1, 2, 3, 4, 5}},
        {"*", false, 0, 0, "", true, "^.*.*.*$", false, {}},
        {"*", false, 0, 0, "", false, ".*drop table.*", true, {1, 3}},
        {"*", false, 0, 0, "", false, "^.*drop table.*$", false, {1, 3}},
        {"*", false, 0, 0, "", true, "^insert", true, {0, 1, 3, 4, 5}},
        {"sa", false, 0, 0, "", false, "^.*.*.*$", false, {0, 1}},
        {"sa", true, 0, 0, "", false, "^.*.*.*$", false, {2, 3, 4, 5}},
        {"sa", true, 1, 0, "", false, "^.*.*.*$", false, {2, 3, 5}},
        {"adm*,^guest", false, 0, 0, "", false, "^.*.*.*$", false, {0, 1, 2, 3, 4}},
        {"ADM*", false, 0, 0, "", false, "^.*.*.*$", false, {3}},
        {"b?b,s*", true, 0, 0, "", false, "^.*.*.*$", false, {3, 4, 5}},
        // The agent's own account is dropped even when a pattern admits it.
        {"*", false, 1, 0, "", false, "^.*.*.*$", false, {0, 1, 2, 3, 5}},
        // An empty list admits everybody but, when asked, the agent's own account.
        {"", false, 1, 0, "", false, "^.*.*.*$", false, {0, 1, 2, 3, 5}},
        {"", false, 0, 0, "", false, "^.*.*.*$", false, {0, 1, 2, 3, 4, 5}},
        // Database names without regard to case (Master is master); a row without one passes.
        {"*", false, 0, 0, "master,sales", false, "^.*.*.*$", false, {0, 1, 2, 3, 4}},
        {"*", false, 0, 1, "master", false, "^.*.*.*$", false, {1, 3, 5}},
    };
    // All cases share one script. Each new connector starts at 0 and uses the same read rule.
    auto script = fileTraceScript(traceFile);
    addReads(script, traceFile, {{0, matchRows}});
    odbc.setScript(boost::json::serialize(script));
    for (const auto& k : cases) {
        // The label names the failing case in the assertion messages.
        const std::string name = k.users + (k.userExclude ? " excluded" : "") + " / " + k.generalMatch + " / " +
                                 k.databases + " / service " + std::to_string(k.excludeServiceAccount);
        auto c = connector();
        // The third argument false means no server login filter, so the agent applies the whole
        // list.
        c->SetUserFilter(k.users, k.userExclude, false, k.excludeServiceAccount);
        ASSERT_TRUE(connect(*c, {14}, k.databaseExclude, k.databases)) << name;
        ObjectiveAttributeValues attributes;
        attributes.criticality = 3;
        // The attributes and the last argument only pass through, and the final checks read them
        // back.
        c->SetMatchOptions(attributes, k.generalExclude, k.generalMatch, k.regex, 1);
        // Before any row has been read the test is false.
        EXPECT_FALSE(c->IgnoreServiceAcct()) << "no row yet";

        std::vector<int> matching;
        ASSERT_EQ(c->LogGrab_Start(), 0);
        for (int i = 0; c->LogGrab_Next(); ++i)
            if (c->IgnoreServiceAcct()) matching.push_back(i);
        EXPECT_EQ(matching, k.matching) << name;
        // Every row that fails the test is counted as ignored. For example, {"sa"} admits 2 of 6
        // rows and leaves 4.
        EXPECT_EQ(c->GetIgnoredRowCount(), matchRows.size() - k.matching.size()) << name;

        ObjectiveAttributeValues out;
        // The criticality set above is returned unchanged.
        EXPECT_EQ(c->GetObjectiveAttributes(out).criticality, 3);
        EXPECT_EQ(c->GetMaskLiterals(), 1);
    }
}

TEST_F(SqlTraceTest, BrokenGeneralExpressionReachesTheCaller)
{
    auto c = connector();
    // A broken regular expression throws at once, not on the first row.
    EXPECT_THROW(c->SetMatchOptions({}, false, "(unclosed", true, 0), std::runtime_error);
    // A 512-character wildcard throws std::length_error.
    EXPECT_THROW(c->SetMatchOptions({}, false, std::string(512, 'a'), false, 0), std::length_error);
}

TEST_F(SqlTraceTest, UserListExpandsIntoLoginsAndPatterns)
{
    auto c = connector();
    // The list mixes a plain name, wildcards, "^" negations, a role in braces, a group in brackets
    // and empty items.
    c->SetUserFilter("sa, *admin*, ^guest*,^Bob,{sysadmin},[CORP\\dba],,", false, false, 1);
    EXPECT_EQ(c->GroupCheckAndEnum(), 0);
    // Wildcards become anchored expressions, and "^" items become "!" negations. For example,
    // "*admin*" becomes "^.*admin.*$", and "^Bob" becomes "!^Bob$". The plain name is not among
    // the patterns, and the empty items are dropped.
    EXPECT_EQ(c->GetUserPatterns(), "^.*admin.*$,!^guest.*$,!^Bob$");
    // The role needs a connection, which this connector has not made; the group's domain is unknown here.
    LoginSet expected = {{u"sa", 1},
                         {u"Failed to get domain controller information for \"CORP\" [ERROR_NO_SUCH_DOMAIN]", 0}};
    // Only "sa" is a login, with flag 1. The group gives a notice with flag 0, and the role adds
    // nothing without a connection.
    EXPECT_EQ(c->GetLoginSet(), expected);
    EXPECT_TRUE(log.contains("DMM: GroupCheckAndEnum ^guest* - IS FALSE MATCH", "SQLConnector"));
    EXPECT_TRUE(log.contains("DMM: GroupCheckAndEnum ^Bob - IS FALSE MATCH", "SQLConnector"));

    // An exclude list carries the agent's own account as one more login to drop.
    c->SetUserFilter("SA", true, false, 1);
    c->GroupCheckAndEnum();
    // "SA" is kept lowercased, next to the agent's account in lower case.
    EXPECT_EQ(c->GetLoginSet(), (LoginSet{{u"sa", 1}, {u"corp\\sqlaudit", 1}}));
    // Notices never stand for a login.
    EXPECT_FALSE(c->UserMatch("", "Failed to get domain controller information for \"CORP\" [ERROR_NO_SUCH_DOMAIN]",
                              expected));
    // UserMatch finds "SA" through the lowercased "sa" entry of the set.
    EXPECT_TRUE(c->UserMatch("", "SA", expected));

    // Only whole items of an over-long list are used.
    c->SetUserFilter(std::string(250, 'a') + ",bbbbbbbbbb", false, false, 0);
    c->GroupCheckAndEnum();
    // The 250-character item is kept whole, and the item that follows it is dropped entirely.
    EXPECT_EQ(c->GetLoginSet(), (LoginSet{{Vexil::toWide(std::string(250, 'a')), 1}}));
    // The dropped part of the list is logged with its leading comma.
    EXPECT_TRUE(log.contains("items not used: ,bbbbbbbbbb"));
}

TEST_F(SqlTraceTest, ServerLoginFilterChangesAreReported)
{
    odbc.setScript(boost::json::serialize(fileTraceScript(traceFile)));
    auto c = connector();
    c->SetUserFilter("sa", false, true, 0);
    ASSERT_TRUE(connect(*c)) << odbc.log();
    // Connect records the logins it sent to the server as filters.
    EXPECT_EQ(c->GetServerLoginSet(), (LoginSet{{u"sa", 1}}));
    // The list is unchanged, so 0.
    EXPECT_EQ(c->GroupCheckAndEnum(), 0);
    c->SetUserFilter("sa,bob", false, true, 0);
    // A return of 2 says the trace must be set up again for its logins to change.
    EXPECT_EQ(c->GroupCheckAndEnum(), 2);  // a new login needs new server filters
    c->SetUserFilter("bob*", false, true, 0);
    EXPECT_EQ(c->GroupCheckAndEnum(), 2);  // so does one that left
}

TEST_F(SqlTraceTest, ServerLoginFilterOnSqlServer2000ExtendsTheRunningTrace)
{
    odbc.setScript(boost::json::serialize(rowsetTraceScript()));
    auto c = connector();
    c->SetUserFilter("sa", false, true, 0);
    ASSERT_TRUE(connect(*c)) << odbc.log();
    auto run = executed(odbc);
    // The 8.00 trace gets the login filter, but not the session login filter.
    EXPECT_THAT(run, ::testing::Contains(Statement{loginFilter, {"3", "0", "6", "sa"}}));
    EXPECT_THAT(run, ::testing::Not(::testing::Contains(Statement{sessionLoginFilter, {"3", "0", "6", "sa"}})));

    odbc.clearLog();
    // Two plain names are added to a list without patterns.
    c->SetUserFilter("sa,b'ob,c_d", false, true, 0);
    // On the rowset trace the new names are added to the running trace, and 0 is returned.
    EXPECT_EQ(c->GroupCheckAndEnum(), 0);
    // Each added login stops the trace, adds one filter with logical operator 1 and starts the
    // trace again, all in one statement.
    const std::string add =
        "declare @TraceID int;set @TraceID = ?;exec sp_trace_setstatus @TraceID,0; exec sp_trace_setfilter @TraceID, "
        "11, ?, ?, ?;exec sp_trace_setstatus @TraceID,1;";
    // A LIKE wildcard in a name stands for itself.
    EXPECT_EQ(executed(odbc),
              (std::vector<Statement>{{add, {"3", "1", "6", "b'ob"}}, {add, {"3", "1", "6", "c[_]d"}}}));
    // The set holds all three logins, in sorted order.
    EXPECT_EQ(c->GetServerLoginSet(), (LoginSet{{u"b'ob", 1}, {u"c_d", 1}, {u"sa", 1}}));
    c->SetUserFilter("b'ob", false, true, 0);
    // Dropping logins cannot be done on the running trace, so 2 is returned.
    EXPECT_EQ(c->GroupCheckAndEnum(), 2);

    // With patterns in an include list the trace has no login filter, and a new login adds none.
    odbc.setScript(boost::json::serialize(rowsetTraceScript()));
    // A new connector with a pattern in its include list sets no login filter at all.
    c = connector();
    c->SetUserFilter("sa,adm*", false, true, 0);
    ASSERT_TRUE(connect(*c)) << odbc.log();
    odbc.clearLog();
    c->SetUserFilter("sa,bob,adm*", false, true, 0);
    EXPECT_EQ(c->GroupCheckAndEnum(), 0);
    // Adding "bob" to such a list sends nothing to the server.
    EXPECT_TRUE(executed(odbc).empty());
}

TEST_F(SqlTraceTest, ServerLoginAndDatabaseFiltersMatchNamesOnlyAsWritten)
{
    struct Case {
        std::string users;
        bool exclude;
        std::vector<Statement> logins;
    } const cases[] = {
        // LIKE wildcards in plain names stand for themselves.
        {"a_b,c%d,e[f", false,
         {{loginFilter, {"7", "0", "6", "a[_]b"}}, {loginFilter, {"7", "1", "6", "c[%]d"}},
          {loginFilter, {"7", "1", "6", "e[[]f"}}, {sessionLoginFilter, {"7", "0", "6", "a[_]b"}},
          {sessionLoginFilter, {"7", "1", "6", "c[%]d"}}, {sessionLoginFilter, {"7", "1", "6", "e[[]f"}}}},
        // An include list with patterns is left to the agent; exclusions still go to the server.
        {"sa,adm*", false, {}},
        {"sa,adm*", true, {{loginFilter, {"7", "0", "7", "sa"}}, {sessionLoginFilter, {"7", "0", "7", "sa"}}}},
    };
    for (const auto& k : cases) {
        odbc.setScript(boost::json::serialize(fileTraceScript(traceFile)));
        odbc.clearLog();
        auto c = connector();
        c->SetUserFilter(k.users, k.exclude, true, 0);
        // The database item "x_y" checks that database names are escaped the same way as logins.
        ASSERT_TRUE(connect(*c, {14}, 0, "x_y")) << odbc.log();
        std::vector<Statement> logins;
        for (const auto& statement : executed(odbc)) {
            if (statement.first == loginFilter || statement.first == sessionLoginFilter) logins.push_back(statement);
            if (statement.first == databaseFilter) {
                // The underscore is bracketed, as in the login filters.
                EXPECT_EQ(statement.second.back(), "x[_]y");
            }
        }
        // Each case gives its full list of login statements in order, and an empty list means no
        // login filter.
        EXPECT_EQ(logins, k.logins) << k.users;
    }
}

TEST_F(SqlTraceTest, AgentsOwnConnectionsAreKnownByApplicationAndLoginTogether)
{
    // This row has the agent's login and the agent's application name, so it is an own-session
    // row.
    TraceRow own{agentLogin, "master", "SELECT description FROM master.dbo.sysmessages where error = 1", 58, 1};
    own.application = CSQLConnector::applicationName;
    TraceRow ownLower = own;
    // The login in lower case is still recognised, so the login compares without regard to case.
    ownLower.login = "corp\\sqlagentsvc";
    ownLower.sequence = 2;
    // This row has the agent's application name under another login, so it is returned.
    TraceRow named{"mallory", "master", "drop table audit", 70, 3};
    named.application = CSQLConnector::applicationName;  // any user can name the agent's application
    // This row has the agent's login with a different application, so it is returned too.
    TraceRow sameLogin{agentLogin, "master", "select 3", 71, 4};
    auto script = fileTraceScript(traceFile);
    addReads(script, traceFile, {{0, {own, ownLower, named, sameLogin}}});
    odbc.setScript(boost::json::serialize(script));
    auto c = connector();
    ASSERT_TRUE(connect(*c)) << odbc.log();
    // The login comes from the findSpid answer.
    EXPECT_EQ(c->GetOwnLogin(), agentLogin);
    c->SetMatchOptions({}, false, "^.*.*.*$", false, 0);
    std::vector<std::string> texts;
    ASSERT_EQ(c->LogGrab_Start(), 0);
    while (c->LogGrab_Next())
        if (c->IgnoreServiceAcct()) texts.push_back(c->GetTextData());
    // Only the two rows that lack one of the two marks are returned.
    EXPECT_EQ(texts, (std::vector<std::string>{"drop table audit", "select 3"}));
    // The two own rows are counted, not returned.
    EXPECT_EQ(c->GetOwnSessionRowCount(), 2u);
    // The connections carry the name the rows are recognised by.
    for (const auto& connect : odbc.calls("connect"))
        EXPECT_EQ(connect.attributes.at("application name"), CSQLConnector::applicationName);
}

TEST_F(SqlTraceTest, NamesAndNegatedMatchesAsTheObjectiveMeansThem)
{
    // The names and texts hold non-ASCII UTF-8, which must fold case.
    const std::vector<TraceRow> rows = {
        {"JÉRÔME", "master", "DROP TABLE t", 61, 1},
        {"Ölaf", "master", "select 'ÄRGER'", 62, 2},
        {"bob", "master", "select 1", 63, 3},
        {"CORP\\Domain Admins", "master", "select 2", 64, 4},
    };
    struct Case {
        std::string users;
        bool userExclude;
        std::string generalMatch;
        bool generalExclude;
        bool regex;
        std::vector<int> matching;
    } const cases[] = {
        // A wildcard match written "^text" keeps the rows that do not match it; twice negated keeps those that do.
        {"*", false, "!^.*drop.*$", false, false, {1, 2, 3}},
        {"*", false, "!^.*drop.*$", true, false, {0}},
        // Case folds beyond ASCII: plain names, patterns and the general match alike.
        {"jérôme", false, "^.*.*.*$", false, false, {0}},
        {"ölaf*,bob", true, "^.*.*.*$", false, false, {0, 3}},
        {"*", false, "^.*ärger.*$", false, false, {1}},
        {"*", false, ".*ärger.*", false, true, {1}},
        // Blanks inside a name belong to it; around it they are layout.
        {" corp\\domain admins , bob ", false, "^.*.*.*$", false, false, {2, 3}},
        {"corp\\domain adm*", false, "^.*.*.*$", false, false, {3}},
    };
    // All cases read the same four rows from sequence 0.
    auto script = fileTraceScript(traceFile);
    addReads(script, traceFile, {{0, rows}});
    odbc.setScript(boost::json::serialize(script));
    for (const auto& k : cases) {
        auto c = connector();
        // No server filter, so the agent's own matching decides every case.
        c->SetUserFilter(k.users, k.userExclude, false, 0);
        ASSERT_TRUE(connect(*c)) << odbc.log();
        // A wildcard match written with "!" keeps non-matching rows, and generalExclude flips the
        // result again.
        c->SetMatchOptions({}, k.generalExclude, k.generalMatch, k.regex, 0);
        std::vector<int> matching;
        ASSERT_EQ(c->LogGrab_Start(), 0);
        for (int i = 0; c->LogGrab_Next(); ++i)
            if (c->IgnoreServiceAcct()) matching.push_back(i);
        // The message names the user list and the match text of a failing case.
        EXPECT_EQ(matching, k.matching) << k.users << " / " << k.generalMatch;
    }
}

TEST_F(SqlTraceTest, InstanceNamesOutsideWhatSqlServerAllowsAreRefused)
{
    odbc.setScript(boost::json::serialize(fileTraceScript(traceFile)));
    // Refused here: path parts, a blank, "..", an empty name, a leading digit, a hyphen, 17
    // characters and a colon.
    for (const std::string instance : {"HOST\\x\\..\\..\\Windows\\Temp\\evil", "HOST\\a b", "HOST\\..", "HOST\\",
                                       "HOST\\1abc", "HOST\\a-b", "HOST\\abcdefghijklmnopq", "HOST\\a:b"}) {
        odbc.clearLog();
        auto c = connector();
        // A name is checked against the instance-name rules before anything is built from it.
        EXPECT_FALSE(connect(*c, {14}, 0, "", 0, instance)) << instance;
        EXPECT_THAT(c->GetLastErrorText(), ::testing::HasSubstr("Instance name refused")) << instance;
        // A refused name never opens a connection.
        EXPECT_TRUE(odbc.calls("connect").empty()) << instance;
    }
    // Sixteen characters are allowed. A name may start with "_", "#" or a non-ASCII letter, and
    // may contain "$" after the start.
    for (const std::string name : {"INST", "_a$1#", "#x", "Ärger", "abcdefghijklmnop", "MSSQLSERVER"})
        EXPECT_TRUE(CSQLConnector::IsValidInstanceName(name)) << name;
    // Refused names include "$" at the start, ".", slashes, backslashes, a blank, and a lone 0xff
    // byte.
    for (const std::string name : {"", "a.b", "a/b", "a\\b", "$a", "a b", "\xff"})
        EXPECT_FALSE(CSQLConnector::IsValidInstanceName(name)) << name;
}

// Database names compare as SQL Server compares them by default, without regard to case, beyond ASCII too.
TEST_F(SqlTraceTest, DatabaseListsMatchNamesWithoutRegardToCase)
{
    // Rows 0 and 1 differ only in case, and so do the accented names in rows 2 and 3. "ventes2"
    // tests that names are not matched by prefix.
    const std::vector<TraceRow> rows = {
        {"sa", "Ventes", "a", 61, 1}, {"sa", "VENTES", "b", 61, 2}, {"sa", "\xC3\x89t\xC3\xA9", "c", 61, 3},
        {"sa", "\xC3\x89T\xC3\x89", "d", 61, 4}, {"sa", "ventes2", "e", 61, 5}, {"sa", "master", "f", 61, 6},
    };
    auto script = fileTraceScript(traceFile);
    addReads(script, traceFile, {{0, rows}});
    odbc.setScript(boost::json::serialize(script));
    for (const int exclude : {0, 1}) {
        auto c = connector();
        // The list holds "ventes" and the accented name in lower case.
        ASSERT_TRUE(connect(*c, {14}, exclude, "ventes,\xC3\xA9t\xC3\xA9")) << odbc.log();
        c->SetMatchOptions({}, false, "^.*.*.*$", false, 0);
        std::vector<int> matching;
        ASSERT_EQ(c->LogGrab_Start(), 0);
        for (int i = 0; c->LogGrab_Next(); ++i)
            if (c->IgnoreServiceAcct()) matching.push_back(i);
        // The include list keeps both case variants of both names. The exclude list keeps
        // "ventes2" and "master".
        const std::vector<int> expected = exclude ? std::vector<int>{4, 5} : std::vector<int>{0, 1, 2, 3};
        EXPECT_EQ(matching, expected) << exclude;
    }
}

// A killed run leaves its trace running on the server and its files unread. The next start stops and closes that
// trace (found by its file, as a start finds its own) before it creates the new one, counts the rows of the files
// from the oldest one left, deletes them and says how many it gave up; the files of other objectives and other
// instances in the same folder stay.
TEST_F(SqlTraceTest, WhatAKilledRunLeftIsClosedDeletedAndCounted)
{
    // The server removed the first file of the rollover: the count reads from the lowest-numbered one.
    for (const char* name : {"VexilObj_2INST_trc_10.trc", "VexilObj_2INST_trc_9.trc", "vexilobj_2inst_TRC_11.trc"})
        touch(name);
    // These files belong to another instance, to objective 20, to a non-numeric suffix and to a
    // different naming, so they must all stay.
    const std::vector<std::string> others = {"VexilObj_2OTHER_trc.trc", "VexilObj_20INST_trc.trc",
                                             "VexilObj_2INST_trc_x.trc", "Vexil_Objective2.trc"};
    for (const std::string& name : others) touch(name);
    // Trace 7 is reported running under traceFile, and its files count 1234 rows.
    odbc.setScript(boost::json::serialize(leftTraceScript(traceFile, 1234)));
    auto c = connector();
    ASSERT_TRUE(connect(*c)) << odbc.log();

    const std::vector<Statement> run = executed(odbc);
    ASSERT_GE(run.size(), 6u);
    // The steps are: find, status, stop, close, count, create. The count binds "_9" rather than
    // "_10", so the files are ordered by number, not as text.
    EXPECT_EQ(std::vector<Statement>(run.begin(), run.begin() + 6),
              (std::vector<Statement>{{findTrace, {}},
                                      {traceStatus, {"7"}},
                                      {"EXEC sp_trace_setstatus ?,0", {"7"}},
                                      {"EXEC sp_trace_setstatus ?,2", {"7"}},
                                      {countRows, {"C:\\Traces\\VexilObj_2INST_trc_9.trc", "0"}},
                                      {createFile, {"5", "3", "C:\\Traces\\VexilObj_2INST_trc"}}}));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(traceFolder()))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = others;
    std::sort(expected.begin(), expected.end());
    // Only the other objectives' and instances' files remain. All three leftovers went, including
    // the one in a different case.
    EXPECT_EQ(left, expected);
    EXPECT_TRUE(log.contains("INST:Trace 7 of objective 2 was left running by an earlier run: stopping and closing it",
                             "SQLConnector", "warning"));
    // The count of deleted files is three, as touched above.
    EXPECT_TRUE(log.contains("INST:Objective 2: deleted 3 trace file(s) that an earlier run left; they held 1234 "
                             "audit row(s), and those that run had not read are lost",
                             "SQLConnector", "warning"))
        << log.all();

    // A start after a clean stop finds nothing of its own: no lookup before the new trace, and nothing to report.
    c->Disconnect();
    odbc.clearLog();
    // Only log records after this index belong to the second start.
    const std::size_t before = log.records().size();
    // The script is unchanged, so findTrace would still report trace 7.
    c = connector();
    ASSERT_TRUE(connect(*c)) << odbc.log();
    // After a clean Disconnect no findTrace precedes creation.
    EXPECT_EQ(executed(odbc).front(), (Statement{createFile, {"5", "3", "C:\\Traces\\VexilObj_2INST_trc"}}));
    const auto records = log.records();
    // None of the new records reports a leftover.
    for (std::size_t i = before; i < records.size(); ++i)
        EXPECT_EQ(records[i].message.find("earlier run"), std::string::npos) << records[i].message;
}

// Beside a running predecessor (a reset) a start clears only the other name, which the run's first start cleared: what
// stands there is this run's own, a trace it could not remove when its connection was lost, never an earlier run's.
TEST_F(SqlTraceTest, WhatStandsUnderTheOtherNameBesideARunningPredecessorIsThisRunsOwn)
{
    // A file already stands under the alternate name.
    touch("VexilObj_2INST_trcB.trc");
    // The leftover trace 7 runs under the alternate "trcB" name, holding 40 rows.
    odbc.setScript(boost::json::serialize(leftTraceScript("C:\\Traces\\VexilObj_2INST_trcB.trc", 40)));
    const auto running = connector();
    auto c = connector();
    // The take-over makes this connector use "trcB", the name not used by its predecessor.
    c->TakeOverFrom(*running);
    ASSERT_TRUE(connect(*c)) << odbc.log();
    // What stands under the alternate name is reported as this run's own.
    EXPECT_TRUE(log.contains("INST:Trace 7 of objective 2 was left running by this run: stopping and closing it",
                             "SQLConnector", "warning"))
        << log.all();
    // One file, the one touched above, is deleted, and its 40 rows are counted.
    EXPECT_TRUE(log.contains("INST:Objective 2: deleted 1 trace file(s) that this run left; they held 40 audit row(s), "
                             "and those this run had not read are lost",
                             "SQLConnector", "warning"))
        << log.all();
    // No message names an earlier run.
    EXPECT_FALSE(log.contains("earlier run")) << log.all();
}
