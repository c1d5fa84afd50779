#pragma once
// Test fixture for the scripted ODBC driver.
//
// For its life it registers the driver under the given driver names in a temporary odbcinst.ini and points unixODBC
// at it (ODBCSYSINI, ODBCINSTINI), and names the script and the call log (VEXIL_ODBC_SCRIPT, VEXIL_ODBC_LOG). Any
// ODBC code in the test process then reaches the driver through the real driver manager. unixODBC reads ODBCSYSINI
// once per process, so every fixture of a process shares one folder; use one fixture at a time. unixODBC also
// remembers for the life of the process whether it found a driver name, so tests that register different names
// need processes of their own; ctest runs each test in a process of its own.
//
// Script (JSON object; every member optional):
//   "server":     {"dbms_ver": "15.00.2000", "dbms_name": "...", "server_name": "..."}   answers of SQLGetInfo
//   "connect":    [rule...]  first matching rule decides a connection attempt; no match connects.
//                 rule: a text test ("sql" exact, "like" glob with * and ?, or "regex"), "driver" (the parsed
//                 DRIVER value), "error" {"state","native","message"} to refuse, "server" to override facts.
//   "statements": [rule...]  first matching rule answers an execution (SQLExecDirect or SQLExecute).
//                 rule: a text test on the statement, "params" [values or null] to match the bound parameters
//                 (compared as text), "times" n (used at most n times, then passed over), and the answer:
//                 "result" {"columns": ["name:type" or {"name","type","size"}], "rows": [[cell...]]} or
//                 "results" [result...] (for SQLMoreResults), "rowcount" n, "error" {...} (SQL_ERROR), "info" {...}
//                 (SQL_SUCCESS_WITH_INFO), "nodata" true (SQL_NO_DATA), or "stream" {"columns", "rows" as
//                 templates, "rate" rows a second, "start" unix seconds, "limit", "param" (the index of the bound
//                 parameter holding the last row read), "sequence" and "time" (column indexes), "batch"}: a steady
//                 stream of rows made from the templates, numbered from 1, the rows after the last one read;
//                 "failing_rows" [n...] are rows whose fetch fails with 22018 (a cell that cannot be converted),
//                 each time, and is then passed over.
//                 types: int bigint smallint tinyint bit float varchar char text nvarchar nchar ntext datetime
//                 varbinary binary image; cells are JSON values or null; binary cells are hex digits;
//                 datetime cells are "YYYY-MM-DD hh:mm:ss.fff".
//   "delays":     [{text test, "seconds": n}...]  the first whose text test matches makes an execution of the
//                 statement (scripted or answered in server mode) take n seconds; with a statement time-out
//                 (SQL_ATTR_QUERY_TIMEOUT) shorter than that, the execution fails with HYT00 once it is up, and
//                 SQLCancel from another thread ends it with HY008.
//   "faults":     [{"kind", "at", "until", ...}...]  the server and its network failing on a schedule (unix seconds,
//                 fractional allowed; a fault is active while at <= now < until; without "at" from the start,
//                 without "until" for good); "state", "native", "message" replace the error a kind gives. Kinds:
//                 "break": connections made before "at" are broken from then on, for good: executions, SQLFetch and
//                   SQLGetData fail with 08S01 (native 10054), SQL_ATTR_CONNECTION_DEAD answers SQL_CD_TRUE,
//                   SQLDisconnect succeeds; later connections are not reached. Without "at": the connections made
//                   before the driver read the script that holds it.
//                 "refuse": connection attempts fail at once with 08001 (native 10061).
//                 "fail": executions and fetches (with a text test: of the statements it matches) fail with 08S01
//                   "Communication link failure"; the connection answers again once the fault ends.
//                 "stall": executions and fetches (text test as "fail") are held until "until", or until the
//                   statement's time-out (HYT00) or SQLCancel from another thread (HY008) ends them; with
//                   "connect": true connection attempts are held too, up to SQL_ATTR_LOGIN_TIMEOUT (HYT00).
//                 "fetch_once" {"row": n}: the first fetch of stream row n in the process fails (default 08S01,
//                   e.g. "state": "22018" or "HYT00"); every later fetch of it succeeds.
//                 "deny_read": trace reads (executions answered by a "stream" rule, and in server mode the trace's
//                   row count) fail with 42000 (native 262); other statements work.
//                 A failed fetch leaves the cursor where it was: the same row is the next one fetched. Every
//                 failure is in the log with its "state"; a held call logs a "stall" line when it begins to wait.
//                 Fetches and cell reads look at a changed script within 10 ms, other calls at once.
//   "unmatched":  "ok" lets a statement without a rule succeed with no result; otherwise it fails with 42000.
//   "server_mode": the driver plays a server whose rows and traces last across processes (ScriptedServerState.h).
// A statement whose "?" markers are not all bound fails with 07002 before any rule is looked at.
//
// Like a SQL Server driver without multiple active result sets, the driver refuses what such a driver refuses:
// executing or preparing on a statement whose cursor is open (after an execution that gave a result set, until
// SQLCloseCursor or SQLFreeStmt(SQL_CLOSE), also after the last row was fetched) fails with 24000 "Invalid cursor
// state", and executing on another statement of a connection whose results are not yet read to their end fails
// with HY000 "Connection is busy with results for another command".

#include "testing/support/TestSupport.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Vexil::test {

// One recorded driver call, as the driver logged it.
struct OdbcCall {
    std::string event;  // "connect", "prepare", "execute", "stall", "fetch", "getdata", "disconnect", "free"
    int connection = 0;  // process-wide number of the connection attempt
    int statement = 0;   // number of the statement within its connection
    std::string sql;     // prepare, execute
    std::vector<std::optional<std::string>> params;  // execute: each bound parameter as text, nullopt for NULL
    bool direct = false;                              // execute: SQLExecDirect rather than SQLExecute
    std::string connectString;                        // connect: the string as the driver received it
    std::map<std::string, std::string> attributes;    // connect: the string parsed by the ODBC rules, keys lower-case
    std::optional<long> loginTimeout;                 // connect
    std::string type;                                 // free: "environment", "connection", "statement"
    std::string result;                               // connect, execute, fetch: "ok", "error" or "nodata"
    std::string state;                                // of an error
    std::optional<int> rule;                          // connect, execute: index of the script rule used
};

class ScriptedOdbc {
public:
    explicit ScriptedOdbc(const std::vector<std::string>& driverNames = {"ODBC Driver 17 for SQL Server"});
    ~ScriptedOdbc();
    ScriptedOdbc(const ScriptedOdbc&) = delete;
    ScriptedOdbc& operator=(const ScriptedOdbc&) = delete;

    void setScript(const std::string& json);
    std::vector<OdbcCall> calls() const;
    std::vector<OdbcCall> calls(const std::string& event) const;
    std::string log() const;  // the raw JSON lines, for failure output
    void clearLog();

private:
    const TempDir& dir_;
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace Vexil::test
