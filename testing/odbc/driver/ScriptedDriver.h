#pragma once
// Internals of the scripted ODBC driver: handles, the script and its rules, value conversions, the call log.

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <vector>

static_assert(sizeof(SQLWCHAR) == 2, "unixODBC's SQLWCHAR is expected to be 16 bits");

namespace Vexil::test::odbc {

struct Diag {
    std::string state;
    SQLINTEGER native = 0;
    std::string message;
};

// A diagnosed failure thrown inside an entry point and turned into a diagnostic record.
struct DriverError {
    std::string state;
    std::string message;
    SQLINTEGER native = 0;
    SQLRETURN code = SQL_ERROR;
};

enum class HandleKind { env, dbc, stmt };

struct Handle {
    explicit Handle(HandleKind k) : kind(k) {}
    HandleKind kind;
    std::vector<Diag> diags;
    SQLRETURN lastReturn = SQL_SUCCESS;
};

struct Env : Handle {
    Env() : Handle(HandleKind::env) {}
    SQLINTEGER odbcVersion = SQL_OV_ODBC3;
};

struct Stmt;

struct ServerFacts {
    std::string dbmsVer = "15.00.2000";
    std::string dbmsName = "Microsoft SQL Server";
    std::string serverName = "SCRIPTED";
};

struct Dbc : Handle {
    explicit Dbc(Env* e) : Handle(HandleKind::dbc), env(e) {}
    Env* env;
    int id = 0;  // process-wide connection number, shown in the log
    bool connected = false;
    std::optional<SQLULEN> loginTimeout;
    std::map<SQLINTEGER, SQLULEN> attributes;
    ServerFacts server;
    std::string database;
    int nextStatement = 1;
    double connectedAt = 0;  // unix seconds; a "break" fault breaks the connections made before it
    bool broken = false;     // for good, once a "break" fault reached it
    // Without multiple active result sets a connection serves one result stream at a time: the statement whose
    // results are not yet read to their end, while any.
    Stmt* busyWith = nullptr;
};

// One column of a scripted result set.
struct Column {
    std::string name;
    SQLSMALLINT sqlType = SQL_VARCHAR;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
};

using Cell = std::optional<std::string>;  // nullopt is SQL NULL; binary cells are hex digits

struct ResultSet {
    std::vector<Column> columns;
    std::vector<std::vector<Cell>> rows;
    // A stream's rows are made as they are fetched, as a server streams a large result: rowCount rows, row i made
    // by makeRow(i). Holding them all would put the stream's size into the reading process.
    std::function<std::vector<Cell>(size_t)> makeRow;
    size_t rowCount = 0;
    // Rows whose fetch fails with 22018, as a row with a cell the driver cannot convert does.
    std::function<bool(size_t)> failingRow;
    // A stream's number of its row 0 (rows count from 1 in the stream); 0 for a result that is no stream.
    long long streamFirst = 0;

    size_t size() const { return makeRow ? rowCount : rows.size(); }
    const std::vector<Cell>& row(size_t i) const
    {
        if (!makeRow) return rows[i];
        if (madeIndex != i) {
            made = makeRow(i);
            madeIndex = i;
        }
        return made;
    }

private:
    mutable std::vector<Cell> made;
    mutable size_t madeIndex = static_cast<size_t>(-1);
};

// What one execution answers.
struct Response {
    std::vector<ResultSet> results;  // several for SQLMoreResults
    std::optional<SQLLEN> rowCount;
    std::optional<Diag> error;   // execution fails with SQL_ERROR
    std::optional<Diag> info;    // execution succeeds with information
    bool noData = false;         // execution returns SQL_NO_DATA
};

struct ParamBinding {
    SQLSMALLINT ioType = SQL_PARAM_INPUT;
    SQLSMALLINT cType = SQL_C_CHAR;
    SQLSMALLINT sqlType = SQL_VARCHAR;
    SQLULEN columnSize = 0;
    SQLPOINTER value = nullptr;
    SQLLEN bufferLength = 0;
    SQLLEN* indicator = nullptr;
};

struct ColBinding {
    SQLSMALLINT cType = SQL_C_CHAR;
    SQLPOINTER value = nullptr;
    SQLLEN bufferLength = 0;
    SQLLEN* indicator = nullptr;
};

// A bound parameter as read at execution: the text form, and whether it is a number (for the log).
struct ParamValue {
    std::optional<std::string> text;
    bool numeric = false;
};

struct Stmt : Handle {
    explicit Stmt(Dbc* d) : Handle(HandleKind::stmt), dbc(d) {}
    Dbc* dbc;
    int id = 0;
    std::optional<std::string> prepared;
    std::string executedSql;  // of the open results, for faults that test the statement's text
    std::map<SQLUSMALLINT, ParamBinding> params;
    std::map<SQLUSMALLINT, ColBinding> columns;
    std::map<SQLINTEGER, SQLULEN> attributes;
    // Cursor state. A cursor is open from an execution that gave a result set until it is closed (SQLCloseCursor,
    // SQLFreeStmt with SQL_CLOSE, or SQLMoreResults past the last result), even after its last row was fetched.
    bool executed = false;
    bool cursorOpen = false;
    std::vector<ResultSet> results;
    size_t resultIndex = 0;
    long row = -1;  // -1 before the first fetch
    SQLLEN rowCount = -1;
    SQLUSMALLINT getDataColumn = 0;  // column of the last SQLGetData, for piecewise reads
    size_t getDataOffset = 0;
    bool getDataDone = false;
    // SQLCancel comes from another thread while an execution or a fetch waits: it is the one thing shared with
    // that call, under its own mutex.
    std::mutex callMutex;
    std::condition_variable callWake;
    bool inCall = false;
    bool cancelRequested = false;

    const ResultSet* current() const { return resultIndex < results.size() ? &results[resultIndex] : nullptr; }
    // The connection is free again once the last result set was read to its end.
    void resultsRead()
    {
        if (dbc->busyWith == this) dbc->busyWith = nullptr;
    }
    void closeCursor()
    {
        cursorOpen = false;
        resultsRead();
        results.clear();
        resultIndex = 0;
        row = -1;
        getDataColumn = 0;
        getDataOffset = 0;
        getDataDone = false;
    }
};

// ---- script (DriverScript.cpp) ----

// Loads the script named by VEXIL_ODBC_SCRIPT (reloaded when its content changes) and answers from it.
ServerFacts connectRule(const std::string& connectString, const std::map<std::string, std::string>& attributes,
                        std::optional<Diag>& error, int& ruleIndex);
Response statementRule(const std::string& sql, const std::vector<ParamValue>& params, int& ruleIndex);
// Seconds the script's "delays" make the statement take before it is answered (0: none).
double statementDelay(const std::string& sql);

// What the script's "faults" do to a call now: fail it at once, or hold it until a moment (unix seconds; infinity
// for never). The caller waits without the script's lock and asks again when the moment comes.
enum class FaultCall { connect, execute, fetch, getData, connectionDead };
struct FaultAnswer {
    std::optional<Diag> error;
    std::optional<double> stallUntil;
    std::string kind;  // of the fault that answered
};
// sql: the statement (execute, fetch); streamRow: the stream's number of the row a fetch reads, if a stream's.
// A "break" that reaches the connection sets dbc.broken.
FaultAnswer callFault(FaultCall call, Dbc* dbc, const std::string& sql, std::optional<long long> streamRow = {});
double nowSeconds();
// Appends one JSON line to the log named by VEXIL_ODBC_LOG.
void logLine(const std::string& jsonLine);
int nextConnectionId();

// ---- text and values (DriverData.cpp) ----

std::string fromWide(const SQLWCHAR* text, SQLINTEGER length);  // length in characters, or SQL_NTS
std::u16string toUtf16(const std::string& utf8);
std::string fromNarrow(const SQLCHAR* text, SQLINTEGER length);

// Parses a connection string by the ODBC rules: key=value pairs separated by ";", a value in { } may hold ";" and
// "}}" stands for one "}". Keys are lower-cased.
std::map<std::string, std::string> parseConnectionString(const std::string& text);

// Number of "?" markers outside quotes and brackets.
size_t countParameterMarkers(const std::string& sql);

ParamValue readParameter(const ParamBinding& binding);

// Writes a cell into an application buffer; offset carries a piecewise SQLGetData between calls.
SQLRETURN writeCell(const Column& column, const Cell& cell, SQLSMALLINT cType, SQLPOINTER target, SQLLEN bufferLength,
                    SQLLEN* indicator, size_t& offset, bool& done, bool piecewise, std::vector<Diag>& diags);

// Copies a text into an output buffer of characters (narrow or 16-bit) with truncation; true when it fitted.
bool copyOut(const std::string& text, SQLPOINTER buffer, SQLLEN bufferBytes, SQLSMALLINT* lengthOut, bool wide);

std::string jsonString(const std::string& text);

}  // namespace Vexil::test::odbc
