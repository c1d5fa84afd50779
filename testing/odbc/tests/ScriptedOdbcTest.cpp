// The scripted driver through the real driver manager: what later connector tests rely on.

#include "testing/odbc/ScriptedOdbc.h"
#include "testing/odbc/ScriptedServerState.h"

#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>

#include <boost/json.hpp>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Vexil::test::ScriptedOdbc;

namespace {

struct Diag {
    std::string state;
    SQLINTEGER native = 0;
    std::string message;
};

Diag diagOf(SQLSMALLINT type, SQLHANDLE h)
{
    SQLCHAR state[6] = {0};
    SQLCHAR message[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, 1, state, &native, message, sizeof message, &length))) return {};
    return {reinterpret_cast<char*>(state), native, reinterpret_cast<char*>(message)};
}

// An ODBC 3 environment and one connection, released in order.
class Connection {
public:
    Connection()
    {
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
        SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    }
    ~Connection()
    {
        if (stmt) SQLFreeHandle(SQL_HANDLE_STMT, stmt);
        if (connected) SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
    }
    SQLRETURN connect(const std::string& text)
    {
        SQLRETURN rc = SQLDriverConnect(dbc, nullptr, (SQLCHAR*)text.c_str(), SQL_NTS, nullptr, 0, nullptr,
                                        SQL_DRIVER_NOPROMPT);
        connected = SQL_SUCCEEDED(rc);
        if (connected) SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
        return rc;
    }
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    bool connected = false;
};

}  // namespace

TEST(ScriptedOdbc, ConnectionsFollowTheScriptAndTheRegisteredDrivers)
{
    ScriptedOdbc odbc({"Driver A"});
    odbc.setScript(R"({"server": {"dbms_ver": "10.50.6000"},
        "connect": [{"like": "*database=refused*", "error": {"state": "28000", "native": 18456,
                     "message": "Login failed for user 'x'."}}]})");
    {
        Connection c;
        EXPECT_EQ(c.connect("driver={Driver B};server=s"), SQL_ERROR);
        // The driver manager takes an unregistered name for a library path.
        EXPECT_NE(diagOf(SQL_HANDLE_DBC, c.dbc).message.find("Can't open lib 'Driver B'"), std::string::npos);
    }
    {
        Connection c;
        SQLSetConnectAttr(c.dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(5), 0);
        EXPECT_EQ(c.connect("driver={Driver A};server={a}}b;c};database=refused"), SQL_ERROR);
        Diag d = diagOf(SQL_HANDLE_DBC, c.dbc);
        EXPECT_EQ(d.state, "28000");
        EXPECT_EQ(d.native, 18456);
        EXPECT_EQ(d.message, "Login failed for user 'x'.");
    }
    {
        Connection c;
        ASSERT_TRUE(SQL_SUCCEEDED(c.connect("driver={Driver A};server=s;database=ok")));
        char version[64] = {0};
        SQLSMALLINT length = 0;
        ASSERT_TRUE(SQL_SUCCEEDED(SQLGetInfo(c.dbc, SQL_DBMS_VER, version, sizeof version, &length)));
        EXPECT_STREQ(version, "10.50.6000");
    }
    auto connects = odbc.calls("connect");
    ASSERT_EQ(connects.size(), 2u) << odbc.log();
    EXPECT_EQ(connects[0].result, "error");
    EXPECT_EQ(connects[0].attributes.at("server"), "a}b;c");
    EXPECT_EQ(connects[0].loginTimeout, 5);
    EXPECT_EQ(connects[1].result, "ok");
    EXPECT_EQ(odbc.calls("disconnect").size(), 1u);
}

TEST(ScriptedOdbc, RecordsBoundParametersAndMatchesRulesOnThem)
{
    ScriptedOdbc odbc;
    odbc.setScript(R"({"statements": [
        {"sql": "EXEC p ?,?,?", "params": [7, "x", null], "times": 1, "rowcount": 3},
        {"sql": "EXEC p ?,?,?", "error": {"state": "42000", "native": 50000, "message": "second run refused"}}]})");
    Connection c;
    ASSERT_TRUE(SQL_SUCCEEDED(c.connect("driver={ODBC Driver 17 for SQL Server}")));
    SQLINTEGER number = 7;
    SQLWCHAR wide[] = {'x', 0};
    SQLLEN nts = SQL_NTS, null = SQL_NULL_DATA;
    char narrow[] = "ignored";
    ASSERT_TRUE(SQL_SUCCEEDED(SQLPrepare(c.stmt, (SQLCHAR*)"EXEC p ?,?,?", SQL_NTS)));
    SQLBindParameter(c.stmt, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &number, 0, nullptr);
    SQLBindParameter(c.stmt, 2, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 10, 0, wide, sizeof wide, &nts);
    SQLBindParameter(c.stmt, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, narrow, sizeof narrow, &null);
    EXPECT_EQ(SQLExecute(c.stmt), SQL_SUCCESS);
    SQLLEN rows = 0;
    SQLRowCount(c.stmt, &rows);
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(SQLExecute(c.stmt), SQL_ERROR);  // the first rule is used up
    EXPECT_EQ(diagOf(SQL_HANDLE_STMT, c.stmt).native, 50000);

    EXPECT_EQ(SQLExecDirect(c.stmt, (SQLCHAR*)"SELECT ? , '?' , [?]", SQL_NTS), SQL_ERROR);  // one marker, bound
    EXPECT_EQ(diagOf(SQL_HANDLE_STMT, c.stmt).state, "42000");  // no rule
    SQLFreeStmt(c.stmt, SQL_RESET_PARAMS);
    EXPECT_EQ(SQLExecDirect(c.stmt, (SQLCHAR*)"SELECT ?", SQL_NTS), SQL_ERROR);
    EXPECT_EQ(diagOf(SQL_HANDLE_STMT, c.stmt).state, "07002");

    auto runs = odbc.calls("execute");
    ASSERT_EQ(runs.size(), 4u) << odbc.log();
    using P = std::vector<std::optional<std::string>>;
    EXPECT_EQ(runs[0].params, (P{"7", "x", std::nullopt}));
    EXPECT_EQ(runs[0].rule, 0);
    EXPECT_FALSE(runs[0].direct);
    EXPECT_EQ(runs[1].rule, 1);
    EXPECT_EQ(runs[2].params, (P{"7"}));
    EXPECT_TRUE(runs[2].direct);
}

TEST(ScriptedOdbc, ConvertsCellsForBoundColumnsAndPiecewiseReads)
{
    ScriptedOdbc odbc;
    odbc.setScript(R"({"statements": [{"sql": "q", "results": [
        {"columns": ["id:int", "text:nvarchar", "at:datetime", "data:image"],
         "rows": [[42, "h\u00e9llo world", "2024-02-03 04:05:06.789", "00FF10"], [null, "", null, null]]},
        {"columns": ["n:bigint"], "rows": [[9000000000]]}]}]})");
    Connection c;
    ASSERT_TRUE(SQL_SUCCEEDED(c.connect("driver={ODBC Driver 17 for SQL Server}")));
    ASSERT_EQ(SQLExecDirect(c.stmt, (SQLCHAR*)"q", SQL_NTS), SQL_SUCCESS);
    SQLSMALLINT columns = 0;
    SQLNumResultCols(c.stmt, &columns);
    EXPECT_EQ(columns, 4);

    SQLINTEGER id = 0;
    SQLLEN idInd = 0, stampInd = 0, dataInd = 0;
    SQL_TIMESTAMP_STRUCT stamp{};
    unsigned char data[8] = {0};
    SQLBindCol(c.stmt, 1, SQL_C_SLONG, &id, 0, &idInd);
    SQLBindCol(c.stmt, 3, SQL_C_TYPE_TIMESTAMP, &stamp, sizeof stamp, &stampInd);
    SQLBindCol(c.stmt, 4, SQL_C_BINARY, data, sizeof data, &dataInd);
    ASSERT_EQ(SQLFetch(c.stmt), SQL_SUCCESS);
    EXPECT_EQ(id, 42);
    EXPECT_EQ(stamp.year, 2024);
    EXPECT_EQ(stamp.second, 6);
    EXPECT_EQ(stamp.fraction, 789000000u);
    EXPECT_EQ(dataInd, 3);
    EXPECT_EQ(data[1], 0xFF);

    // Wide text in pieces: 12 characters through a buffer of 5 characters plus terminator.
    SQLWCHAR piece[6];
    SQLLEN ind = 0;
    std::u16string text;
    SQLRETURN rc;
    while ((rc = SQLGetData(c.stmt, 2, SQL_C_WCHAR, piece, sizeof piece, &ind)) != SQL_NO_DATA) {
        ASSERT_TRUE(SQL_SUCCEEDED(rc));
        for (int i = 0; piece[i]; ++i) text += static_cast<char16_t>(piece[i]);
    }
    EXPECT_EQ(text, u"h\u00e9llo world");

    ASSERT_EQ(SQLFetch(c.stmt), SQL_SUCCESS);
    EXPECT_EQ(idInd, SQL_NULL_DATA);
    EXPECT_EQ(dataInd, SQL_NULL_DATA);
    char empty[4] = "xyz";
    EXPECT_EQ(SQLGetData(c.stmt, 2, SQL_C_CHAR, empty, sizeof empty, &ind), SQL_SUCCESS);
    EXPECT_EQ(ind, 0);
    EXPECT_STREQ(empty, "");
    EXPECT_EQ(SQLFetch(c.stmt), SQL_NO_DATA);

    SQLFreeStmt(c.stmt, SQL_UNBIND);
    ASSERT_EQ(SQLMoreResults(c.stmt), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(c.stmt), SQL_SUCCESS);
    SQLBIGINT big = 0;
    SQLGetData(c.stmt, 1, SQL_C_SBIGINT, &big, 0, &ind);
    EXPECT_EQ(big, 9000000000LL);
    EXPECT_EQ(SQLMoreResults(c.stmt), SQL_NO_DATA);
}

// Without multiple active result sets: one result stream per connection, and an open cursor must be closed before
// its statement runs or is prepared again.
TEST(ScriptedOdbc, RefusesWhatADriverWithoutMultipleResultSetsRefuses)
{
    ScriptedOdbc odbc;
    odbc.setScript(R"({"statements": [
        {"sql": "SELECT a", "result": {"columns": ["a:int"], "rows": [[1], [2]]}},
        {"sql": "SELECT b", "result": {"columns": ["b:int"], "rows": [[3]]}}], "unmatched": "ok"})");
    Connection c;
    ASSERT_TRUE(SQL_SUCCEEDED(c.connect("driver={ODBC Driver 17 for SQL Server}")));
    SQLHSTMT other = SQL_NULL_HSTMT;
    ASSERT_TRUE(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, c.dbc, &other)));

    ASSERT_EQ(SQLExecDirect(c.stmt, (SQLCHAR*)"SELECT a", SQL_NTS), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(c.stmt), SQL_SUCCESS);
    // Rows still to read: the connection is busy for every other statement.
    EXPECT_EQ(SQLExecDirect(other, (SQLCHAR*)"UPDATE t", SQL_NTS), SQL_ERROR);
    EXPECT_EQ(diagOf(SQL_HANDLE_STMT, other).state, "HY000");
    EXPECT_NE(diagOf(SQL_HANDLE_STMT, other).message.find("Connection is busy with results for another command"),
              std::string::npos);
    // The open cursor refuses a new execution and a new preparation of its own statement.
    EXPECT_EQ(SQLExecDirect(c.stmt, (SQLCHAR*)"SELECT b", SQL_NTS), SQL_ERROR);
    EXPECT_EQ(diagOf(SQL_HANDLE_STMT, c.stmt).state, "24000");
    EXPECT_EQ(SQLPrepare(c.stmt, (SQLCHAR*)"SELECT b", SQL_NTS), SQL_ERROR);
    EXPECT_EQ(diagOf(SQL_HANDLE_STMT, c.stmt).state, "24000");

    // Read to its end, the connection is free again, while the cursor stays open until it is closed.
    EXPECT_EQ(SQLFetch(c.stmt), SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(c.stmt), SQL_NO_DATA);
    EXPECT_EQ(SQLExecDirect(other, (SQLCHAR*)"UPDATE t", SQL_NTS), SQL_SUCCESS);
    EXPECT_EQ(SQLExecDirect(c.stmt, (SQLCHAR*)"SELECT b", SQL_NTS), SQL_ERROR);
    EXPECT_EQ(SQLFreeStmt(c.stmt, SQL_CLOSE), SQL_SUCCESS);
    EXPECT_EQ(SQLExecDirect(c.stmt, (SQLCHAR*)"SELECT b", SQL_NTS), SQL_SUCCESS);

    // Closing a cursor whose rows were not all read frees the connection too.
    EXPECT_EQ(SQLExecDirect(other, (SQLCHAR*)"SELECT a", SQL_NTS), SQL_ERROR);
    EXPECT_EQ(SQLCloseCursor(c.stmt), SQL_SUCCESS);
    EXPECT_EQ(SQLExecDirect(other, (SQLCHAR*)"SELECT a", SQL_NTS), SQL_SUCCESS);
    SQLFreeHandle(SQL_HANDLE_STMT, other);
}

// A statement the script delays answers after its delay; with a shorter statement time-out it fails once that is up,
// as a driver cancels a query that outlives its time-out.
TEST(ScriptedOdbc, DelayedStatementsAnswerLateOrTimeOut)
{
    using Clock = std::chrono::steady_clock;
    ScriptedOdbc odbc;
    odbc.setScript(R"({"delays": [{"like": "SELECT slow*", "seconds": 2}], "statements": [
        {"like": "SELECT *", "result": {"columns": ["a:int"], "rows": [[1]]}}]})");
    Connection c;
    ASSERT_TRUE(SQL_SUCCEEDED(c.connect("driver={ODBC Driver 17 for SQL Server}")));
    const auto timed = [&](const char* sql) {
        const auto begun = Clock::now();
        const SQLRETURN rc = SQLExecDirect(c.stmt, (SQLCHAR*)sql, SQL_NTS);
        SQLFreeStmt(c.stmt, SQL_CLOSE);
        return std::make_pair(rc, Clock::now() - begun);
    };
    EXPECT_LT(timed("SELECT quick").second, std::chrono::seconds(1));
    const auto late = timed("SELECT slow");
    EXPECT_EQ(late.first, SQL_SUCCESS);
    EXPECT_GE(late.second, std::chrono::seconds(2));

    ASSERT_EQ(SQLSetStmtAttr(c.stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0), SQL_SUCCESS);
    const auto begun = Clock::now();
    EXPECT_EQ(SQLExecDirect(c.stmt, (SQLCHAR*)"SELECT slow", SQL_NTS), SQL_ERROR);
    const auto took = Clock::now() - begun;
    EXPECT_EQ(diagOf(SQL_HANDLE_STMT, c.stmt).state, "HYT00");
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(odbc.calls("execute").back().result, "error");
}

// A stream answers the rows after the one the bound parameter names, made from its templates at its rate.
TEST(ScriptedOdbc, StreamsAnswerTheRowsAfterTheLastOneRead)
{
    ScriptedOdbc odbc;
    // Started long enough ago that every row of the limit has been made.
    odbc.setScript(R"({"statements": [{"sql": "SELECT * FROM log WHERE seq > ?", "stream": {
        "columns": ["who:varchar", "at:datetime", "seq:bigint"], "rows": [["ann", null, 0], ["bob", null, 0]],
        "rate": 10, "start": 1000000000, "limit": 5, "param": 0, "sequence": 2, "time": 1, "batch": 3}}]})");
    Connection c;
    ASSERT_TRUE(SQL_SUCCEEDED(c.connect("driver={ODBC Driver 17 for SQL Server}")));
    const auto read = [&](long long after) {
        std::vector<std::string> rows;
        SQLBIGINT last = after;
        SQLFreeStmt(c.stmt, SQL_CLOSE);
        SQLBindParameter(c.stmt, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &last, 0, nullptr);
        EXPECT_TRUE(SQL_SUCCEEDED(SQLExecDirect(c.stmt, (SQLCHAR*)"SELECT * FROM log WHERE seq > ?", SQL_NTS)));
        while (SQL_SUCCEEDED(SQLFetch(c.stmt))) {
            char who[16] = {0}, at[32] = {0}, seq[16] = {0};
            SQLLEN n = 0;
            SQLGetData(c.stmt, 1, SQL_C_CHAR, who, sizeof who, &n);
            SQLGetData(c.stmt, 2, SQL_C_CHAR, at, sizeof at, &n);
            SQLGetData(c.stmt, 3, SQL_C_CHAR, seq, sizeof seq, &n);
            rows.push_back(std::string(seq) + " " + who + " " + std::to_string(std::strlen(at)));
        }
        return rows;
    };
    EXPECT_EQ(read(0), (std::vector<std::string>{"1 ann 23", "2 bob 23", "3 ann 23"}));
    EXPECT_EQ(read(3), (std::vector<std::string>{"4 bob 23", "5 ann 23"}));
    EXPECT_TRUE(read(5).empty());
}

namespace {

// The rows (their sequence numbers) that the stream answers for the trace file after the given row.
std::vector<long long> traceRows(Connection& c, const std::string& file, long long after)
{
    std::vector<long long> rows;
    SQLFreeStmt(c.stmt, SQL_CLOSE);
    SQLFreeStmt(c.stmt, SQL_RESET_PARAMS);
    SQLLEN fileLength = static_cast<SQLLEN>(file.size());
    SQLBIGINT last = after;
    SQLBindParameter(c.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, file.size(), 0, (SQLPOINTER)file.data(),
                     fileLength, &fileLength);
    SQLBindParameter(c.stmt, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &last, 0, nullptr);
    const SQLRETURN rc = SQLExecDirect(c.stmt, (SQLCHAR*)"SELECT seq FROM fn_trace_gettable(?,default) where seq > ?",
                                       SQL_NTS);
    EXPECT_TRUE(SQL_SUCCEEDED(rc)) << diagOf(SQL_HANDLE_STMT, c.stmt).message;
    SQLBIGINT seq = 0;
    SQLBindCol(c.stmt, 1, SQL_C_SBIGINT, &seq, 0, nullptr);
    while (SQL_SUCCEEDED(SQLFetch(c.stmt))) rows.push_back(seq);
    SQLFreeStmt(c.stmt, SQL_UNBIND);
    return rows;
}

// Runs the statement with its parameters bound as texts; whether it succeeded.
bool tryExecute(Connection& c, const std::string& sql, const std::vector<std::string>& params)
{
    SQLFreeStmt(c.stmt, SQL_CLOSE);
    SQLFreeStmt(c.stmt, SQL_RESET_PARAMS);
    std::vector<SQLLEN> lengths(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
        lengths[i] = static_cast<SQLLEN>(params[i].size());
        SQLBindParameter(c.stmt, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR,
                         std::max<SQLULEN>(params[i].size(), 1), 0, (SQLPOINTER)params[i].data(), lengths[i],
                         &lengths[i]);
    }
    return SQL_SUCCEEDED(SQLExecDirect(c.stmt, (SQLCHAR*)sql.c_str(), SQL_NTS));
}

void execute(Connection& c, const std::string& sql, const std::vector<std::string>& params)
{
    EXPECT_TRUE(tryExecute(c, sql, params)) << sql << ": " << diagOf(SQL_HANDLE_STMT, c.stmt).message;
}

}  // namespace

// Server mode: a trace holds the rows made while it ran, and a read answers at most one batch of them from the
// reader's position or the trace's first row, whichever is later, wherever the trace began on the stream's clock.
TEST(ScriptedOdbc, ServerModeTracesAnswerTheirOwnRowsInBatches)
{
    Vexil::test::TempDir dir;
    const std::string traces = dir.file("traces");
    const std::string state = dir.file("server.json");
    ScriptedOdbc odbc;
    const auto script = [&](double start) {
        odbc.setScript(R"({"server_mode": {"state": ")" + state + R"(", "folders": {"C:\\T": ")" + traces +
                       R"("}}, "statements": [{"like": "SELECT seq FROM fn_trace_gettable*", "stream": {
            "columns": ["seq:bigint"], "rows": [[0]], "rate": 1000, "start": )" +
                       std::to_string(start) + R"(, "limit": 100000, "param": 1, "sequence": 0, "batch": 500}}]})");
    };
    ::mkdir(traces.c_str(), 0755);
    Connection c;
    ASSERT_TRUE(SQL_SUCCEEDED(c.connect("driver={ODBC Driver 17 for SQL Server}")));
    const auto startTrace = [&](const std::string& base) {
        execute(c, "EXEC sp_trace_create @options = 2, ?, ?, ?", {"1", "1", "C:\\T\\" + base});
        const auto server = Vexil::test::readScriptedServerState(state);
        EXPECT_FALSE(server.traces.empty());
        const Vexil::test::ScriptedTrace trace = server.traces.back();
        execute(c, "EXEC sp_trace_setstatus ?,1", {std::to_string(trace.id)});
        return Vexil::test::readScriptedServerState(state).traces.back();
    };

    // 1,200 rows and more made before the trace starts: its first read answers the batch after its first row.
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    script(now - 2);
    const auto late = startTrace("late");
    ASSERT_GT(late.from, 1200);
    // A second later on the stream's clock: a thousand rows more.
    const auto later = [&](double seconds) {
        ASSERT_TRUE(Vexil::test::changeScriptedServerState(state, [&](Vexil::test::ScriptedServerState& s) {
            s.start -= seconds;
        }));
    };
    later(1);
    const auto rows = traceRows(c, "C:\\T\\late.trc", 0);
    ASSERT_EQ(rows.size(), 500u);
    EXPECT_EQ(rows.front(), late.from + 1);
    EXPECT_EQ(rows.back(), late.from + 500);
    EXPECT_EQ(traceRows(c, "C:\\T\\late.trc", rows.back()).front(), late.from + 501);

    // A trace started before the stream's start captures from the stream's first row once it has begun.
    std::filesystem::remove_all(traces);
    std::filesystem::remove(state);
    ::mkdir(traces.c_str(), 0755);
    script(now + 3600);
    const auto early = startTrace("early");
    EXPECT_EQ(early.from, 0);
    EXPECT_TRUE(traceRows(c, "C:\\T\\early.trc", 0).empty());
    later(3601);
    const auto begun = traceRows(c, "C:\\T\\early.trc", 0);
    ASSERT_FALSE(begun.empty());
    EXPECT_EQ(begun.front(), 1);
}

namespace {

// What the agent does with its traces, one after the other without end, until the process is killed: made, started,
// read, stopped and closed. A byte on the pipe once connected and after each round; exits with 2 when a statement
// fails.
[[noreturn]] void traceUntilKilled(const std::string& state, const std::string& prefix, int progressFd)
{
    Connection c;
    const char done = 1;
    if (!SQL_SUCCEEDED(c.connect("driver={ODBC Driver 17 for SQL Server}")) || ::write(progressFd, &done, 1) != 1)
        ::_exit(2);
    for (int n = 0;; ++n) {
        const std::string file = prefix + std::to_string(n);
        if (!tryExecute(c, "EXEC sp_trace_create @options = 2, ?, ?, ?", {"1", "1", file})) ::_exit(2);
        int id = 0;
        for (const auto& trace : Vexil::test::readScriptedServerState(state).traces)
            if (trace.file == file + ".trc") id = trace.id;
        const std::string trace = std::to_string(id);
        if (id == 0 || !tryExecute(c, "EXEC sp_trace_setstatus ?,1", {trace}) ||
            !tryExecute(c, "SELECT seq FROM fn_trace_gettable(?,default) where seq > ?", {file + ".trc", "0"}) ||
            !tryExecute(c, "EXEC sp_trace_setstatus ?,0", {trace}) ||
            !tryExecute(c, "EXEC sp_trace_setstatus ?,2", {trace}) || ::write(progressFd, &done, 1) != 1)
            ::_exit(2);
    }
}

}  // namespace

// The server outlives the agent's processes: one killed anywhere inside a statement leaves what a server would
// have, a state that reads whole, every trace with its file (a running one's held, a closed one's an ordinary file
// the agent may delete), and no file that is no trace's.
TEST(ScriptedOdbc, ServerModeHoldsWhateverMomentItsCallerIsKilledAt)
{
    Vexil::test::TempDir dir;
    const std::string traces = dir.file("traces");
    const std::string state = dir.file("server.json");
    ::mkdir(traces.c_str(), 0755);
    ScriptedOdbc odbc;
    odbc.setScript(R"({"server_mode": {"state": ")" + state + R"(", "folders": {"C:\\T": ")" + traces +
                   R"("}}, "statements": [{"like": "SELECT seq FROM fn_trace_gettable*", "stream": {
        "columns": ["seq:bigint"], "rows": [[0]], "rate": 1000, "param": 1, "sequence": 0, "batch": 10}}]})");
    // A server that has seen many traces come and go: its state takes a while to write.
    ASSERT_TRUE(Vexil::test::changeScriptedServerState(state, [](Vexil::test::ScriptedServerState& s) {
        for (int i = 0; i < 1000; ++i) {
            Vexil::test::ScriptedTrace old;
            old.id = s.nextTraceId++;
            old.file = "D:\\Elsewhere\\old_" + std::to_string(i) + ".trc";
            old.from = 0;
            old.to = 10;
            old.closed = true;
            s.traces.push_back(old);
        }
    }));
    Connection checker;
    ASSERT_TRUE(SQL_SUCCEEDED(checker.connect("driver={ODBC Driver 17 for SQL Server}")));
    std::mt19937 random(std::random_device{}());
    const int rounds = 30;
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
        SCOPED_TRACE("killed process " + std::to_string(round + 1));
        const std::string prefix = "C:\\T\\k" + std::to_string(round) + "_";
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(progress[0]);
            traceUntilKilled(state, prefix, progress[1]);
        }
        ::close(progress[1]);
        // Killed at a random moment of its second round, measured by its first (whatever the machine's
        // speed).
        char byte = 0;
        const bool connected = ::read(progress[0], &byte, 1) == 1;
        const auto first = std::chrono::steady_clock::now();
        const bool started = connected && ::read(progress[0], &byte, 1) == 1;
        if (started) {
            const auto lap = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - first);
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<long long>(0, lap.count())(random)));
        }
        ::kill(child, SIGKILL);
        ::close(progress[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(started && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the traces' process ended by itself with " << status;

        // Whole, as it was before a statement or after it.
        const std::string text = Vexil::test::readFile(state);
        boost::system::error_code error;
        const boost::json::value document = boost::json::parse(text, error);
        ASSERT_FALSE(error) << "the state does not read whole (" << text.size() << " bytes): " << error.message();
        ASSERT_TRUE(document.is_object() && document.as_object().contains("traces"));
        // The server's next statement finds every trace by its file.
        ASSERT_TRUE(tryExecute(checker, "SELECT traceid,value FROM fn_trace_getinfo(default) WHERE property=2", {}))
            << diagOf(SQL_HANDLE_STMT, checker.stmt).message;
        const auto server = Vexil::test::readScriptedServerState(state);
        std::set<std::string> files;
        for (const auto& trace : server.traces) {
            if (trace.file.rfind(prefix, 0) != 0) continue;
            const std::string leaf = trace.file.substr(std::strlen("C:\\T\\"));
            files.insert(leaf);
            EXPECT_TRUE(tryExecute(checker, "SELECT COUNT_BIG(*) FROM fn_trace_gettable(?,default) where EventSequence > ?",
                                   {trace.file, "0"}))
                << "trace " << trace.id << " has lost its file: " << diagOf(SQL_HANDLE_STMT, checker.stmt).message;
            std::error_code ec;
            EXPECT_EQ(std::filesystem::is_regular_file(traces + "/" + leaf, ec), trace.closed)
                << "trace " << trace.id << (trace.closed ? " is closed but its file is held"
                                                         : " runs but its file is not held");
        }
        for (const auto& entry : std::filesystem::directory_iterator(traces)) {
            const std::string leaf = entry.path().filename().string();
            if (leaf.rfind("k" + std::to_string(round) + "_", 0) == 0) {
                EXPECT_TRUE(files.count(leaf)) << leaf << " is no trace's file";
            }
        }
    }
}

namespace {

double unixNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

std::string at(double seconds) { return std::to_string(seconds); }

// What one call gave: its return code and first diagnostic.
struct Answer {
    SQLRETURN rc = SQL_SUCCESS;
    Diag diag;
};

// The scripted server failing on a schedule, in script mode (false) and in server mode (true). Both answer a trace
// read, "SELECT seq FROM fn_trace_gettable(?,default) where seq > ?", from a stream; in server mode from the rows
// of a running trace whose file is the first parameter.
class ScriptedFaults : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ::mkdir(traces.c_str(), 0755);
        setFaults("[]");
        if (!GetParam()) return;
        Connection c;
        ASSERT_TRUE(SQL_SUCCEEDED(c.connect(connectString)));
        execute(c, "EXEC sp_trace_create @options = 2, ?, ?, ?", {"1", "1", "C:\\T\\t"});
        const auto trace = Vexil::test::readScriptedServerState(state).traces.back();
        execute(c, "EXEC sp_trace_setstatus ?,1", {std::to_string(trace.id)});
        before = Vexil::test::readScriptedServerState(state).traces.back().from;
        // Ten seconds on the stream's clock: thousands of rows captured.
        ASSERT_TRUE(Vexil::test::changeScriptedServerState(state, [](Vexil::test::ScriptedServerState& s) {
            s.start -= 10;
        }));
    }

    void setFaults(const std::string& faults)
    {
        odbc.setScript(std::string("{") +
                       (GetParam() ? R"("server_mode": {"state": ")" + state + R"(", "folders": {"C:\\T": ")" +
                                         traces + R"("}},)"
                                   : "") +
                       R"("statements": [{"like": "SELECT seq FROM fn_trace_gettable*", "stream": {
            "columns": ["seq:bigint"], "rows": [[0]], "rate": 1000, "start": )" +
                       at(unixNow() - 10) + R"(, "param": 1, "sequence": 0, "batch": 5}},
            {"sql": "SELECT 1", "result": {"columns": ["one:int"], "rows": [[1], [1]]}}],
            "unmatched": "ok", "faults": )" +
                       faults + "}");
    }

    // Executes the trace read after the given row (the row before the first one it answers when none).
    Answer read(Connection& c, std::optional<long long> after = {})
    {
        SQLFreeStmt(c.stmt, SQL_CLOSE);
        SQLFreeStmt(c.stmt, SQL_RESET_PARAMS);
        fileLength_ = static_cast<SQLLEN>(file_.size());
        last_ = after.value_or(before);
        SQLBindParameter(c.stmt, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, file_.size(), 0, file_.data(),
                         fileLength_, &fileLength_);
        SQLBindParameter(c.stmt, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &last_, 0, nullptr);
        return answer(c, SQLExecDirect(c.stmt, (SQLCHAR*)"SELECT seq FROM fn_trace_gettable(?,default) where seq > ?",
                                       SQL_NTS));
    }

    // Fetches one row; its sequence number in seq.
    Answer fetch(Connection& c, SQLBIGINT& seq)
    {
        const SQLRETURN rc = SQLFetch(c.stmt);
        Answer a = answer(c, rc);
        if (SQL_SUCCEEDED(rc)) a.rc = SQLGetData(c.stmt, 1, SQL_C_SBIGINT, &seq, 0, nullptr);
        return a;
    }

    Answer run(Connection& c, const char* sql)
    {
        SQLFreeStmt(c.stmt, SQL_CLOSE);
        SQLFreeStmt(c.stmt, SQL_RESET_PARAMS);
        return answer(c, SQLExecDirect(c.stmt, (SQLCHAR*)sql, SQL_NTS));
    }

    static Answer answer(Connection& c, SQLRETURN rc)
    {
        return {rc, SQL_SUCCEEDED(rc) ? Diag{} : diagOf(SQL_HANDLE_STMT, c.stmt)};
    }

    Vexil::test::TempDir dir;
    const std::string traces = dir.file("traces");
    const std::string state = dir.file("server.json");
    const std::string connectString = "driver={ODBC Driver 17 for SQL Server}";
    ScriptedOdbc odbc;
    long long before = 0;

private:
    std::string file_ = "C:\\T\\t.trc";
    SQLLEN fileLength_ = 0;
    SQLBIGINT last_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Modes, ScriptedFaults, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ServerMode" : "ScriptMode"; });

void expectDiag(const Answer& a, const std::string& state, SQLINTEGER native, const std::string& message)
{
    EXPECT_EQ(a.rc, SQL_ERROR);
    EXPECT_EQ(a.diag.state, state);
    EXPECT_EQ(a.diag.native, native);
    EXPECT_EQ(a.diag.message, message);
}

const std::string forciblyClosed =
    "[Vexil][Scripted ODBC]TCP Provider: An existing connection was forcibly closed by the remote host.";

}  // namespace

// A break reaches every connection made before it, for good: statements, fetches and cell reads fail with 08S01 and
// the connection is dead, yet it disconnects. Connections made after it work, once the server takes them again.
TEST_P(ScriptedFaults, BreakKillsOlderConnectionsForGoodAndRefuseKeepsNewOnesOut)
{
    Connection old;
    ASSERT_TRUE(SQL_SUCCEEDED(old.connect(connectString)));
    ASSERT_TRUE(SQL_SUCCEEDED(read(old).rc));
    SQLBIGINT seq = 0;
    ASSERT_TRUE(SQL_SUCCEEDED(fetch(old, seq).rc));
    SQLUINTEGER dead = 99;
    ASSERT_EQ(SQLGetConnectAttr(old.dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(dead, SQL_CD_FALSE);

    const double now = unixNow();
    setFaults(R"([{"kind": "break", "at": )" + at(now) + R"(, "until": )" + at(now + 0.5) +
              R"(}, {"kind": "refuse", "at": )" + at(now) + R"(, "until": )" + at(now + 1.5) + "}]");
    EXPECT_EQ(SQLGetData(old.stmt, 1, SQL_C_SBIGINT, &seq, 0, nullptr), SQL_ERROR);
    expectDiag(answer(old, SQL_ERROR), "08S01", 10054, forciblyClosed);
    expectDiag(fetch(old, seq), "08S01", 10054, forciblyClosed);
    expectDiag(run(old, "SELECT 1"), "08S01", 10054, forciblyClosed);
    ASSERT_EQ(SQLGetConnectAttr(old.dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(dead, SQL_CD_TRUE);

    Connection refused;
    EXPECT_EQ(refused.connect(connectString), SQL_ERROR);
    const Diag d = diagOf(SQL_HANDLE_DBC, refused.dbc);
    EXPECT_EQ(d.state, "08001");
    EXPECT_EQ(d.native, 10061);
    EXPECT_EQ(d.message, "[Vexil][Scripted ODBC]TCP Provider: No connection could be made because the target machine "
                         "actively refused it.");

    // Once logins are taken again a new connection answers; the old one stays broken past the break's end.
    std::optional<Connection> fresh;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fresh || !fresh->connected) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << odbc.log();
        fresh.emplace();
        if (!SQL_SUCCEEDED(fresh->connect(connectString)))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(unixNow(), now + 1.5);
    EXPECT_TRUE(SQL_SUCCEEDED(run(*fresh, "SELECT 1").rc));
    EXPECT_TRUE(SQL_SUCCEEDED(read(*fresh).rc));
    expectDiag(run(old, "SELECT 1"), "08S01", 10054, forciblyClosed);
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, old.stmt), SQL_SUCCESS);
    old.stmt = SQL_NULL_HSTMT;
    EXPECT_EQ(SQLDisconnect(old.dbc), SQL_SUCCESS);
    old.connected = false;

    // Each failure is in the call log as a failed call.
    int failed = 0;
    for (const auto& call : odbc.calls())
        if (call.result == "error") {
            ++failed;
            EXPECT_TRUE(call.state == "08S01" || call.state == "08001") << call.event << " " << call.state;
        }
    EXPECT_GE(failed, 6) << odbc.log();
}

// "fail" and "deny_read" refuse the calls they reach while they last, without breaking the connection: the same
// connection answers once they end.
TEST_P(ScriptedFaults, FailAndDenyReadRefuseTheirCallsWhileTheyLast)
{
    struct Case {
        const char* name;
        std::string fault;  // without "at" and "until"
        bool readFails;
        bool otherFails;  // "SELECT 1"
        std::string state;
        SQLINTEGER native;
        std::string message;
    };
    const Case cases[] = {
        {"fail", R"("kind": "fail")", true, true, "08S01", 0, "[Vexil][Scripted ODBC]Communication link failure"},
        {"fail on matching statements, own error", R"("kind": "fail", "like": "SELECT 1*", "state": "40001",
            "native": 1205, "message": "deadlock victim")",
         false, true, "40001", 1205, "deadlock victim"},
        {"deny_read", R"("kind": "deny_read")", true, false, "42000", 262,
         "[Vexil][Scripted ODBC]You do not have permission to run 'FN_TRACE_GETTABLE'."},
    };
    Connection c;
    ASSERT_TRUE(SQL_SUCCEEDED(c.connect(connectString)));
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const double now = unixNow();
        setFaults("[{" + test.fault + R"(, "at": )" + at(now) + R"(, "until": )" + at(now + 1) + "}]");
        const Answer reading = read(c);
        const Answer other = run(c, "SELECT 1");
        if (test.readFails) expectDiag(reading, test.state, test.native, test.message);
        else EXPECT_TRUE(SQL_SUCCEEDED(reading.rc)) << reading.diag.message;
        if (test.otherFails) expectDiag(other, test.state, test.native, test.message);
        else EXPECT_TRUE(SQL_SUCCEEDED(other.rc)) << other.diag.message;
        if (GetParam() && test.readFails) {
            // In server mode the trace's row count is a read of its file as well.
            SQLFreeStmt(c.stmt, SQL_CLOSE);
            EXPECT_FALSE(tryExecute(c, "SELECT COUNT_BIG(*) FROM fn_trace_gettable(?,default) where EventSequence > ?",
                                    {"C:\\T\\t.trc", "0"}));
            EXPECT_EQ(diagOf(SQL_HANDLE_STMT, c.stmt).state, test.state);
        }
        const auto executions = odbc.calls("execute");
        const auto failed = std::find_if(executions.rbegin(), executions.rend(),
                                         [](const auto& call) { return call.result == "error"; });
        ASSERT_NE(failed, executions.rend()) << odbc.log();
        EXPECT_EQ(failed->state, test.state);
        // The same connection answers again after the fault's end.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (unixNow() < now + 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(SQL_SUCCEEDED(read(c).rc)) << diagOf(SQL_HANDLE_STMT, c.stmt).message;
        SQLBIGINT seq = 0;
        EXPECT_TRUE(SQL_SUCCEEDED(fetch(c, seq).rc));
        EXPECT_EQ(seq, before + 1);
        EXPECT_TRUE(SQL_SUCCEEDED(run(c, "SELECT 1").rc));
    }
    // A fail reaches fetches too, and the cursor stays on the row that failed.
    ASSERT_TRUE(SQL_SUCCEEDED(read(c).rc));
    const double now = unixNow();
    setFaults(R"([{"kind": "fail", "at": )" + at(now) + R"(, "until": )" + at(now + 60) + "}]");
    SQLBIGINT seq = 0;
    expectDiag(fetch(c, seq), "08S01", 0, "[Vexil][Scripted ODBC]Communication link failure");
    setFaults("[]");
    EXPECT_TRUE(SQL_SUCCEEDED(fetch(c, seq).rc));
    EXPECT_EQ(seq, before + 1);
}

// fetch_once fails the first fetch of its stream row with its error, and no later fetch of it: neither the next
// fetch on the same cursor nor a read that answers the row again.
TEST_P(ScriptedFaults, FetchOnceFailsItsRowExactlyOnce)
{
    const std::pair<const char*, std::string> cases[] = {
        {"", "08S01"}, {R"(, "state": "08S01")", "08S01"}, {R"(, "state": "22018")", "22018"},
        {R"(, "state": "HYT00")", "HYT00"}};
    Connection c;
    ASSERT_TRUE(SQL_SUCCEEDED(c.connect(connectString)));
    long long row = before + 2;
    std::string faults;
    for (const auto& [state, expected] : cases) {
        SCOPED_TRACE(expected + state);
        // A fault per row: the ones already fired stay spent when the script changes.
        faults += std::string(faults.empty() ? "" : ",") + R"({"kind": "fetch_once", "row": )" + std::to_string(row) +
                  state + "}";
        setFaults("[" + faults + "]");
        ASSERT_TRUE(SQL_SUCCEEDED(read(c, row - 2).rc));
        SQLBIGINT seq = 0;
        ASSERT_TRUE(SQL_SUCCEEDED(fetch(c, seq).rc));
        EXPECT_EQ(seq, row - 1);
        const Answer failed = fetch(c, seq);
        EXPECT_EQ(failed.rc, SQL_ERROR);
        EXPECT_EQ(failed.diag.state, expected);
        EXPECT_EQ(odbc.calls("fetch").back().state, expected);
        ASSERT_TRUE(SQL_SUCCEEDED(fetch(c, seq).rc));
        EXPECT_EQ(seq, row);
        ASSERT_TRUE(SQL_SUCCEEDED(read(c, row - 1).rc));
        EXPECT_TRUE(SQL_SUCCEEDED(fetch(c, seq).rc));
        EXPECT_EQ(seq, row);
        row += 5;
    }
    EXPECT_EQ(odbc.calls("fetch").size(), std::size(cases)) << odbc.log();
}

// A stall holds an execution, a fetch or a login until its end, the statement's or the login's time-out, or a
// SQLCancel from another thread, which ends it at once; meanwhile other connections of the process answer.
TEST_P(ScriptedFaults, StallHoldsACallUntilItsEndItsTimeOutOrACancel)
{
    using Clock = std::chrono::steady_clock;
    Connection c;
    ASSERT_TRUE(SQL_SUCCEEDED(c.connect(connectString)));
    Connection other;
    ASSERT_TRUE(SQL_SUCCEEDED(other.connect(connectString)));

    // Answered late, once the stall is over.
    double now = unixNow();
    setFaults(R"([{"kind": "stall", "sql": "SELECT 1", "until": )" + at(now + 1) + "}]");
    EXPECT_TRUE(SQL_SUCCEEDED(run(c, "SELECT 1").rc));
    EXPECT_GE(unixNow(), now + 1);

    // The statement's time-out comes first.
    setFaults(R"([{"kind": "stall", "like": "SELECT seq*"}])");
    ASSERT_EQ(SQLSetStmtAttr(c.stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0), SQL_SUCCESS);
    auto begun = Clock::now();
    expectDiag(read(c), "HYT00", 0, "[Vexil][Scripted ODBC]Query timeout expired");
    EXPECT_GE(Clock::now() - begun, std::chrono::seconds(1));
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(5));
    ASSERT_EQ(SQLSetStmtAttr(c.stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0), SQL_SUCCESS);

    // Cancelled from another thread, an execution and then a fetch, each stalled for longer than the test waits.
    const auto cancelled = [&](const std::function<Answer()>& call) {
        const std::size_t stalls = odbc.calls("stall").size();
        std::optional<Answer> result;
        std::thread caller([&] { result = call(); });
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (odbc.calls("stall").size() == stalls && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Another connection answers while this one waits.
        const auto otherBegun = Clock::now();
        EXPECT_TRUE(SQL_SUCCEEDED(run(other, "SELECT 1").rc)) << other.stmt;
        EXPECT_LT(Clock::now() - otherBegun, std::chrono::seconds(2));
        const auto cancelledAt = Clock::now();
        EXPECT_EQ(SQLCancel(c.stmt), SQL_SUCCESS);
        caller.join();
        EXPECT_LT(Clock::now() - cancelledAt, std::chrono::seconds(2));
        return *result;
    };
    now = unixNow();
    setFaults(R"([{"kind": "stall", "like": "SELECT seq*", "until": )" + at(now + 30) + "}]");
    expectDiag(cancelled([&] { return read(c); }), "HY008", 0, "[Vexil][Scripted ODBC]Operation canceled");
    EXPECT_EQ(odbc.calls("execute").back().state, "HY008");
    setFaults("[]");
    ASSERT_TRUE(SQL_SUCCEEDED(read(c).rc));
    setFaults(R"([{"kind": "stall", "like": "SELECT seq*", "until": )" + at(unixNow() + 30) + "}]");
    SQLBIGINT seq = 0;
    expectDiag(cancelled([&] { return fetch(c, seq); }), "HY008", 0, "[Vexil][Scripted ODBC]Operation canceled");
    EXPECT_EQ(odbc.calls("fetch").back().state, "HY008");
    // The statement answers again, and a cancel that finds no call under way ends nothing.
    setFaults("[]");
    EXPECT_EQ(SQLCancel(c.stmt), SQL_SUCCESS);
    ASSERT_TRUE(SQL_SUCCEEDED(read(c).rc)) << diagOf(SQL_HANDLE_STMT, c.stmt).message;
    const Answer after = fetch(c, seq);
    EXPECT_TRUE(SQL_SUCCEEDED(after.rc)) << after.diag.state << " " << after.diag.message;
    EXPECT_EQ(seq, before + 1);

    // A login waits as long as its time-out.
    setFaults(R"([{"kind": "stall", "connect": true}])");
    Connection late;
    SQLSetConnectAttr(late.dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);
    begun = Clock::now();
    EXPECT_EQ(late.connect(connectString), SQL_ERROR);
    EXPECT_GE(Clock::now() - begun, std::chrono::seconds(1));
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(5));
    const Diag login = diagOf(SQL_HANDLE_DBC, late.dbc);
    EXPECT_EQ(login.state, "HYT00");
    EXPECT_EQ(login.message, "[Vexil][Scripted ODBC]Login timeout expired");
}
