// The ODBC 3 entry points of the scripted driver, as the driver manager calls them.
//
// Each entry point checks its handle, clears the handle's diagnostics and turns a DriverError into a diagnostic
// record. Narrow (SQLCHAR) texts are UTF-8; the ...W variants take 16-bit SQLWCHAR texts.

#include "testing/odbc/driver/ScriptedDriver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <sstream>
#include <thread>

using namespace Vexil::test::odbc;

namespace {

// Prepended to every message the driver writes itself. Errors that come from the script (fault
// answers and rule responses) keep their own message text unchanged.
const char* prefix = "[Vexil][Scripted ODBC]";

// Every guarded entry point runs through this. It checks the handle's kind, casts it to H and
// clears its diagnostics, so the records read afterwards belong to this call only. It then runs
// body and turns a DriverError into a record carrying the error's own return code. bad_alloc
// becomes HY001 and any other std::exception becomes HY000.
template <typename H, typename F>
SQLRETURN guarded(SQLHANDLE raw, HandleKind kind, F&& body)
{
    // The kind tag is read through the Handle base before casting to H. A statement handle passed
    // where a connection is expected therefore answers SQL_INVALID_HANDLE instead of being read as
    // the wrong type.
    if (!raw || static_cast<Handle*>(raw)->kind != kind) return SQL_INVALID_HANDLE;
    auto& h = *static_cast<H*>(raw);
    h.diags.clear();
    SQLRETURN rc;
    try {
        rc = body(h);
    } catch (const DriverError& e) {
        h.diags.push_back({e.state, e.native, e.message});
        rc = e.code;
    } catch (const std::bad_alloc&) {
        h.diags.push_back({"HY001", 0, std::string(prefix) + "Memory allocation error"});
        rc = SQL_ERROR;
    } catch (const std::exception& e) {
        h.diags.push_back({"HY000", 0, std::string(prefix) + e.what()});
        rc = SQL_ERROR;
    }
    // Stored on every path, including errors, so that SQL_DIAG_RETURNCODE in getDiagField reports
    // what this call returned.
    h.lastReturn = rc;
    return rc;
}

// Builds the JSON array of parameters for the execute log line. An absent text becomes null,
// numeric text goes in unquoted and anything else is quoted. Example: numeric "5", text "ab" and
// an unset value give [5,"ab",null].
std::string paramsJson(const std::vector<ParamValue>& params)
{
    std::string out = "[";
    for (size_t i = 0; i < params.size(); ++i) {
        if (i) out += ",";
        if (!params[i].text) {
            out += "null";
        } else if (params[i].numeric) {
            out += *params[i].text;
        } else {
            out += jsonString(*params[i].text);
        }
    }
    return out + "]";
}

// Returns a JSON fragment without braces so that callers can splice it into an object. Example:
// connection 3 and statement 2 give "connection":3,"statement":2.
std::string ids(const Stmt& s)
{
    return "\"connection\":" + std::to_string(s.dbc->id) + ",\"statement\":" + std::to_string(s.id);
}

// What a driver without multiple active result sets refuses before it sends anything.
void checkCursorState(const Stmt& s)
{
    // cursorOpen is set by execute only when the run produced result sets.
    if (s.cursorOpen) throw DriverError{"24000", std::string(prefix) + "Invalid cursor state"};
}

// busyWith names the statement whose results currently occupy the connection, and execute sets it.
// Any other statement on the same connection is refused until that one gives them up. The owning
// statement itself passes here and is stopped by checkCursorState instead.
void checkConnectionFree(const Stmt& s)
{
    if (s.dbc->busyWith && s.dbc->busyWith != &s)
        throw DriverError{"HY000", std::string(prefix) + "Connection is busy with results for another command"};
}

using Clock = std::chrono::steady_clock;

// An execution or a fetch under way: SQLCancel from another thread reaches it while it lasts.
class CallScope {
public:
    // Marks the statement as in a call, under the same mutex that SQLCancel takes. cancelRequested
    // is reset at the start so that only a cancel arriving during this call can end it.
    explicit CallScope(Stmt& s) : s_(s)
    {
        std::lock_guard lock(s_.callMutex);
        s_.inCall = true;
        s_.cancelRequested = false;
    }
    // Also runs when the call throws, so inCall is never left true after an error. Resetting
    // cancelRequested here keeps a late cancel from reaching the next call.
    ~CallScope()
    {
        std::lock_guard lock(s_.callMutex);
        s_.inCall = false;
        s_.cancelRequested = false;
    }
    // Copying is disabled because a copy's destructor would clear inCall while the real call is
    // still under way.
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    Stmt& s_;
};

// over: no stall holds any longer. timedOut: the limit passed while still stalled. cancelled:
// SQLCancel reached the statement during the wait.
enum class Waited { over, timedOut, cancelled };

// Holds a call while stalledUntil() names a moment to come (unix seconds), as a server that does not answer: asked
// again at least every tenth of a second, as the script may change meanwhile. Ends at the limit, if any, or at once
// when SQLCancel reaches the statement, if any. No lock but the statement's own is held meanwhile.
Waited waitWhileStalled(const std::function<std::optional<double>()>& stalledUntil,
                        std::optional<Clock::time_point> limit, Stmt* s)
{
    for (;;) {
        // stalledUntil is asked again on every pass. In answerFaults this also refreshes the fault
        // answer the caller acts on after the wait.
        const std::optional<double> until = stalledUntil();
        const auto now = Clock::now();
        // The stall check comes before the limit check, so a stall that has just ended counts as
        // over even if the limit is already past.
        if (!until) return Waited::over;
        if (limit && now >= *limit) return Waited::timedOut;
        // Never sleeps more than 100 ms at a time, so script changes are picked up within a tenth
        // of a second.
        auto wake = now + std::chrono::milliseconds(100);
        // The stall moment is in wall-clock unix seconds, so the time left is measured with
        // nowSeconds. The wait itself runs on the steady clock.
        const double left = *until - nowSeconds();
        // The moment has already passed: ask again at once without sleeping, since the next answer
        // decides whether the stall still holds.
        if (left <= 0) continue;
        // With under 0.1 s left, wake exactly at the stall's end. Example: 0.04 s left wakes at
        // now+40 ms rather than now+100 ms.
        if (left < 0.1) wake = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(left));
        // Never sleeps past the limit, so timedOut is reported on time rather than up to 100 ms
        // late.
        if (limit) wake = std::min(wake, *limit);
        // Without a statement (the connect attempt) the wait is a plain sleep and SQLCancel cannot
        // end it.
        if (!s) {
            std::this_thread::sleep_until(wake);
            continue;
        }
        // The predicate is checked before sleeping and under callMutex. A cancel set just before
        // the wait is therefore seen, and the notify cannot slip in between the check and the
        // sleep. A timeout returns false and the loop asks again.
        std::unique_lock lock(s->callMutex);
        if (s->callWake.wait_until(lock, wake, [&] { return s->cancelRequested; })) return Waited::cancelled;
    }
}

// The statement's time-out, counted from the call's start; none for 0.
std::optional<Clock::time_point> queryDeadline(const Stmt& s, Clock::time_point begun)
{
    // The value is the one stored by setStmtAttr, read as whole seconds. Example: a timeout of 5
    // with begun at T gives T+5 s. A missing attribute or 0 gives no limit.
    const auto timeout = s.attributes.find(SQL_ATTR_QUERY_TIMEOUT);
    if (timeout == s.attributes.end() || timeout->second == 0) return std::nullopt;
    return begun + std::chrono::seconds(timeout->second);
}

// Stalls the call on the statement while a "stall" fault holds it, and then answers the other faults: throws the
// error a fault gives, HYT00 when the statement's time-out ran out first, HY008 when it was cancelled. extraUntil
// is a further moment to wait for (a scripted delay).
void answerFaults(Stmt& s, FaultCall call, const std::string& sql, Clock::time_point begun,
                  std::optional<long long> streamRow = {}, std::optional<double> extraUntil = {})
{
    // Captured by reference in the lambda, so after the wait it holds the last answer callFault
    // gave.
    FaultAnswer answer;
    // Keeps the stall event to one log line per call, although the lambda is re-run about every
    // 100 ms.
    bool logged = false;
    const auto stalledUntil = [&]() -> std::optional<double> {
        answer = callFault(call, s.dbc, sql, streamRow);
        if (answer.stallUntil) {
            if (!logged)
                logLine("{\"event\":\"stall\"," + ids(s) + ",\"sql\":" + jsonString(sql) + "}");
            logged = true;
            return answer.stallUntil;
        }
        // An error fault ends the wait at once, even while a scripted delay is still pending. The
        // error is then thrown without waiting out the delay.
        if (answer.error) return std::nullopt;
        // Once any stall is over, the scripted delay keeps the call waiting under the same
        // time-out and cancel rules.
        if (extraUntil && nowSeconds() < *extraUntil) return extraUntil;
        return std::nullopt;
    };
    // The deadline is counted from begun, so time spent before the wait, such as reading
    // parameters, counts against the statement's time-out.
    switch (waitWhileStalled(stalledUntil, queryDeadline(s, begun), &s)) {
    case Waited::timedOut: throw DriverError{"HYT00", std::string(prefix) + "Query timeout expired"};
    case Waited::cancelled: throw DriverError{"HY008", std::string(prefix) + "Operation canceled"};
    case Waited::over: break;
    }
    // Reached only when the wait ended as over. The script's message is passed on without the
    // driver prefix.
    if (answer.error) throw DriverError{answer.error->state, answer.error->message, answer.error->native};
}

// Shared by SQLExecDirect and SQLExecute. The steps run in order: state checks, reset, parameter
// reading, fault and delay wait, rule lookup, log line, and then storing the results.
SQLRETURN execute(Stmt& s, const std::string& sql, bool direct)
{
    // These checks run before closeCursor, so an open cursor is refused with 24000 rather than
    // silently closed.
    checkCursorState(s);
    checkConnectionFree(s);
    s.closeCursor();
    // executed stays false and rowCount stays -1 until this run succeeds, so a failed run leaves
    // neither the old results' state nor their count behind.
    s.executed = false;
    s.rowCount = -1;
    std::vector<ParamValue> params;
    std::string head = "{\"event\":\"execute\"," + ids(s) + ",\"direct\":" + (direct ? "true" : "false") +
                       ",\"sql\":" + jsonString(sql);
    const auto begun = Clock::now();
    // From here until execute returns, SQLCancel from another thread can end the wait in
    // answerFaults.
    CallScope call(s);
    try {
        // Each marker from 1 to n needs a binding, and bindings numbered above n are ignored.
        // Example: two markers with only parameter 1 bound fail with 07002 naming parameter 2.
        size_t markers = countParameterMarkers(sql);
        for (SQLUSMALLINT i = 1; i <= markers; ++i) {
            auto it = s.params.find(i);
            if (it == s.params.end())
                throw DriverError{"07002", std::string(prefix) + "COUNT field incorrect: parameter " + std::to_string(i) +
                                               " is not bound"};
            // Values are taken now, at execution, from the bindings SQLBindParameter recorded, not
            // at bind time.
            params.push_back(readParameter(it->second));
        }
        // A statement the script makes slow or a fault holds is answered late, or fails once the statement's
        // time-out is up, as a driver cancels it; the script's lock is not held meanwhile.
        const double delay = statementDelay(sql);
        answerFaults(s, FaultCall::execute, sql, begun, std::nullopt,
                     delay > 0 ? std::optional<double>(nowSeconds() + delay) : std::nullopt);
    } catch (const DriverError& e) {
        logLine(head + ",\"params\":" + paramsJson(params) + ",\"rule\":null,\"result\":\"error\",\"state\":" +
                jsonString(e.state) + "}");
        throw;
    }
    // statementRule sets rule to the index of the matching rule. -1 means none matched and is
    // logged as null.
    int rule = -1;
    Response r = statementRule(sql, params, rule);
    std::string result = r.error ? "error" : r.noData ? "nodata" : "ok";
    logLine(head + ",\"params\":" + paramsJson(params) + ",\"rule\":" + (rule < 0 ? "null" : std::to_string(rule)) +
            ",\"result\":\"" + result + "\"" + (r.error ? ",\"state\":" + jsonString(r.error->state) : "") + "}");
    // A scripted error is pushed directly rather than thrown, since guarded has already cleared
    // the diagnostics. executed remains false.
    if (r.error) {
        s.diags.push_back(*r.error);
        return SQL_ERROR;
    }
    // executedSql is kept so that the fault lookups in SQLFetch and SQLGetData use the text that
    // actually ran.
    s.results = std::move(r.results);
    s.executedSql = sql;
    s.executed = true;
    // Only a run with result sets opens a cursor and claims the connection. A statement without
    // results leaves the connection free for other statements.
    if (!s.results.empty()) {
        s.cursorOpen = true;
        s.dbc->busyWith = &s;
    }
    // Uses the script's count when given, otherwise 0 with no result sets and -1 with some.
    // Example: a scripted query without a count reports -1.
    s.rowCount = r.rowCount.value_or(s.results.empty() ? 0 : -1);
    // SQL_NO_DATA is returned after the results are stored and logged, so the statement still
    // counts as executed.
    if (r.noData) return SQL_NO_DATA;
    if (r.info) {
        s.diags.push_back(*r.info);
        return SQL_SUCCESS_WITH_INFO;
    }
    return SQL_SUCCESS;
}

// Refuses a handle that is already connected. A fresh connection id is taken on every attempt,
// including failing ones, and statement numbering restarts at 1. Parse errors skip the fault and
// rule steps and report 08001. A stall fault holds the attempt up to the login time-out.
SQLRETURN driverConnect(Dbc& d, const std::string& in, SQLPOINTER out, SQLSMALLINT outMax, SQLSMALLINT* outLength,
                        SQLUSMALLINT completion, bool wide)
{
    if (d.connected) throw DriverError{"08002", std::string(prefix) + "Connection name in use"};
    // The id is assigned before the outcome is known, so a failed attempt's log line still carries
    // its own id.
    d.id = nextConnectionId();
    d.nextStatement = 1;
    std::map<std::string, std::string> attributes;
    std::optional<Diag> error;
    int rule = -1;
    std::string parseError;
    // A parse failure is caught here rather than left to guarded, so the attempt is still logged,
    // with 08001.
    try {
        attributes = parseConnectionString(in);
    } catch (const DriverError& e) {
        parseError = e.message;
    }
    if (parseError.empty()) {
        // A server that refuses connections answers at once; one that does not answer holds the attempt until it
        // does or the login time-out is up.
        FaultAnswer fault;
        const auto stalledUntil = [&]() -> std::optional<double> {
            // callFault is asked again on each pass. After the wait, fault holds the last answer,
            // whose error is reported if the wait ended normally.
            fault = callFault(FaultCall::connect, &d, in);
            return fault.stallUntil;
        };
        std::optional<Clock::time_point> limit;
        // A limit applies only to a positive login time-out. An unset value or 0 waits as long as
        // the stall lasts.
        if (d.loginTimeout.value_or(0) > 0) limit = Clock::now() + std::chrono::seconds(*d.loginTimeout);
        // nullptr: the connect wait is not tied to any statement, so SQLCancel cannot reach it.
        if (waitWhileStalled(stalledUntil, limit, nullptr) == Waited::timedOut)
            error = Diag{"HYT00", 0, std::string(prefix) + "Login timeout expired"};
        else
            error = fault.error;
    }
    // The rule runs only when parsing and faults gave no error. It can still set error itself, and
    // it supplies the server description that SQLGetInfo reports.
    if (parseError.empty() && !error) d.server = connectRule(in, attributes, error, rule);
    if (!parseError.empty()) error = Diag{"08001", 0, std::string(prefix) + parseError};

    // JSON object of the parsed attributes, {} when parsing failed. size() > 1 means something
    // already follows the opening brace, so a comma is needed.
    std::string attrs = "{";
    for (const auto& [k, v] : attributes) attrs += (attrs.size() > 1 ? "," : "") + jsonString(k) + ":" + jsonString(v);
    attrs += "}";
    logLine("{\"event\":\"connect\",\"connection\":" + std::to_string(d.id) + ",\"string\":" + jsonString(in) +
            ",\"attributes\":" + attrs + ",\"login_timeout\":" +
            (d.loginTimeout ? std::to_string(*d.loginTimeout) : std::string("null")) +
            ",\"completion\":" + std::to_string(completion) + ",\"rule\":" + (rule < 0 ? "null" : std::to_string(rule)) +
            ",\"result\":\"" + (error ? "error" : "ok") + "\"" + (error ? ",\"state\":" + jsonString(error->state) : "") +
            "}");
    if (error) {
        d.diags.push_back(*error);
        return SQL_ERROR;
    }
    // Connection state changes only on success. A failed attempt leaves connected false and keeps
    // the earlier database.
    d.connected = true;
    d.connectedAt = nowSeconds();
    d.broken = false;
    if (auto it = attributes.find("database"); it != attributes.end()) d.database = it->second;
    SQLSMALLINT length = 0;
    // The connection string written back is the input unchanged. For wide output outMax counts
    // characters and is doubled to bytes. Example: outMax 10 becomes 20 bytes.
    bool fits = copyOut(in, out, wide ? outMax * 2 : outMax, &length, wide);
    if (outLength) *outLength = length;
    // Truncation is reported only when a buffer was given. With a null out, just the length is
    // returned.
    if (out && !fits) {
        d.diags.push_back({"01004", 0, std::string(prefix) + "String data, right truncated"});
        return SQL_SUCCESS_WITH_INFO;
    }
    return SQL_SUCCESS;
}

// String answers come from the server description set at connect or from the fixed driver
// identity. Numbers are written at 16 or 32 bits as each info type needs. Any type not listed
// gives HY096.
SQLRETURN getInfo(Dbc& d, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT bufferLength, SQLSMALLINT* length, bool wide)
{
    // For wide text the reported length is in bytes, twice the character count. Example: "03.52"
    // reports 10.
    auto text = [&](const std::string& t) {
        SQLSMALLINT n = 0;
        bool fits = copyOut(t, value, bufferLength, &n, wide);
        if (length) *length = static_cast<SQLSMALLINT>(wide ? n * 2 : n);
        if (value && !fits) {
            d.diags.push_back({"01004", 0, std::string(prefix) + "String data, right truncated"});
            return SQL_SUCCESS_WITH_INFO;
        }
        return SQL_SUCCESS;
    };
    auto u16 = [&](SQLUSMALLINT v) {
        // memcpy writes the number without requiring the application's buffer to be aligned.
        if (value) std::memcpy(value, &v, sizeof v);
        if (length) *length = sizeof v;
        return SQL_SUCCESS;
    };
    auto u32 = [&](SQLUINTEGER v) {
        if (value) std::memcpy(value, &v, sizeof v);
        if (length) *length = sizeof v;
        return SQL_SUCCESS;
    };
    switch (type) {
    // These come from d.server, which connectRule fills. Before a successful connect they hold
    // whatever the Dbc started with.
    case SQL_DBMS_VER: return text(d.server.dbmsVer);
    case SQL_DBMS_NAME: return text(d.server.dbmsName);
    case SQL_SERVER_NAME: return text(d.server.serverName);
    case SQL_DATABASE_NAME: return text(d.database);
    case SQL_DRIVER_NAME: return text("libVexilScriptedOdbc.so");
    case SQL_DRIVER_VER: return text("01.00.0000");
    case SQL_DRIVER_ODBC_VER: return text("03.52");
    case SQL_DATA_SOURCE_NAME:
    case SQL_USER_NAME: return text("");
    case SQL_IDENTIFIER_QUOTE_CHAR: return text("\"");
    case SQL_SEARCH_PATTERN_ESCAPE: return text("\\");
    case SQL_CURSOR_COMMIT_BEHAVIOR:
    case SQL_CURSOR_ROLLBACK_BEHAVIOR: return u16(SQL_CB_PRESERVE);
    case SQL_TXN_CAPABLE: return u16(SQL_TC_ALL);
    case SQL_MAX_CONCURRENT_ACTIVITIES:
    case SQL_ACTIVE_ENVIRONMENTS: return u16(0);
    // Matches SQLGetData, which accepts any column in any order and restarts a column's progress
    // when the column changes.
    case SQL_GETDATA_EXTENSIONS: return u32(SQL_GD_ANY_COLUMN | SQL_GD_ANY_ORDER);
    // Only forward-only cursors are offered; SQLFetch moves one row at a time and cannot go back.
    case SQL_SCROLL_OPTIONS: return u32(SQL_SO_FORWARD_ONLY);
    case SQL_ASYNC_MODE: return u32(SQL_AM_NONE);
    case SQL_ODBC_INTERFACE_CONFORMANCE: return u32(SQL_OIC_CORE);
    default:
        throw DriverError{"HY096", std::string(prefix) + "Information type " + std::to_string(type) + " not supported"};
    }
}

// Describes a column of the current result set. 07005 when there is none, 07009 outside 1..n.
// Every column reports SQL_NULLABLE.
SQLRETURN describeCol(Stmt& s, SQLUSMALLINT col, SQLPOINTER name, SQLSMALLINT nameMax, SQLSMALLINT* nameLength,
                      SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits, SQLSMALLINT* nullable, bool wide)
{
    const ResultSet* r = s.current();
    if (!r) throw DriverError{"07005", std::string(prefix) + "Prepared statement returns no rows"};
    if (col < 1 || col > r->columns.size()) throw DriverError{"07009", std::string(prefix) + "Invalid descriptor index"};
    const Column& c = r->columns[col - 1];
    // nameMax counts characters and is doubled to bytes for wide output. Example: nameMax 16
    // becomes 32 bytes.
    bool fits = copyOut(c.name, name, wide ? nameMax * 2 : nameMax, nameLength, wide);
    if (type) *type = c.sqlType;
    if (size) *size = c.size;
    if (digits) *digits = c.digits;
    if (nullable) *nullable = SQL_NULLABLE;
    // Truncation is reported only when a name buffer was given; a null buffer returns just the
    // length.
    if (name && !fits) {
        s.diags.push_back({"01004", 0, std::string(prefix) + "String data, right truncated"});
        return SQL_SUCCESS_WITH_INFO;
    }
    return SQL_SUCCESS;
}

SQLRETURN colAttribute(Stmt& s, SQLUSMALLINT col, SQLUSMALLINT field, SQLPOINTER charAttr, SQLSMALLINT bufferLength,
                       SQLSMALLINT* stringLength, SQLLEN* numeric, bool wide)
{
    const ResultSet* r = s.current();
    // Column count is answered before the result check, so it gives 0 for a statement without
    // results instead of 07005.
    if (field == SQL_DESC_COUNT || field == SQL_COLUMN_COUNT) {
        if (numeric) *numeric = r ? static_cast<SQLLEN>(r->columns.size()) : 0;
        return SQL_SUCCESS;
    }
    if (!r) throw DriverError{"07005", std::string(prefix) + "Prepared statement returns no rows"};
    if (col < 1 || col > r->columns.size()) throw DriverError{"07009", std::string(prefix) + "Invalid descriptor index"};
    const Column& c = r->columns[col - 1];
    switch (field) {
    case SQL_DESC_NAME:
    case SQL_DESC_LABEL:
    // bufferLength goes to copyOut unchanged as a byte count, and the wide length is doubled to
    // bytes. Truncation is not reported for these fields.
    case SQL_COLUMN_NAME: {
        SQLSMALLINT n = 0;
        copyOut(c.name, charAttr, bufferLength, &n, wide);
        if (stringLength) *stringLength = static_cast<SQLSMALLINT>(wide ? n * 2 : n);
        return SQL_SUCCESS;
    }
    case SQL_DESC_TYPE:
    case SQL_DESC_CONCISE_TYPE:
        if (numeric) *numeric = c.sqlType;
        return SQL_SUCCESS;
    // Every length, size and precision field reports the column's single size value.
    case SQL_DESC_LENGTH:
    case SQL_COLUMN_LENGTH:
    case SQL_DESC_OCTET_LENGTH:
    case SQL_DESC_DISPLAY_SIZE:
    case SQL_COLUMN_PRECISION:
    case SQL_DESC_PRECISION:
        if (numeric) *numeric = static_cast<SQLLEN>(c.size);
        return SQL_SUCCESS;
    case SQL_DESC_SCALE:
    case SQL_COLUMN_SCALE:
        if (numeric) *numeric = c.digits;
        return SQL_SUCCESS;
    case SQL_DESC_NULLABLE:
    case SQL_COLUMN_NULLABLE:
        if (numeric) *numeric = SQL_NULLABLE;
        return SQL_SUCCESS;
    case SQL_DESC_UNSIGNED:
        if (numeric) *numeric = SQL_FALSE;
        return SQL_SUCCESS;
    // Unrecognised fields report 0 with success rather than an error.
    default:
        if (numeric) *numeric = 0;
        return SQL_SUCCESS;
    }
}

// Maps an ODBC handle type to the expected kind. Returns null for a null handle, an unknown type,
// or a handle whose kind does not match.
Handle* handleOf(SQLSMALLINT type, SQLHANDLE h)
{
    if (!h) return nullptr;
    auto* handle = static_cast<Handle*>(h);
    HandleKind want = type == SQL_HANDLE_ENV ? HandleKind::env : type == SQL_HANDLE_DBC ? HandleKind::dbc : HandleKind::stmt;
    // Without this check an unknown type would fall through to HandleKind::stmt and match any
    // statement handle.
    if (type != SQL_HANDLE_ENV && type != SQL_HANDLE_DBC && type != SQL_HANDLE_STMT) return nullptr;
    return handle->kind == want ? handle : nullptr;
}

// Not wrapped in guarded, so reading records never clears them. rec counts from 1. rec below 1 or
// a negative messageMax gives SQL_ERROR, and a rec past the last record gives SQL_NO_DATA.
SQLRETURN getDiagRec(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLPOINTER state, SQLINTEGER* native,
                     SQLPOINTER message, SQLSMALLINT messageMax, SQLSMALLINT* messageLength, bool wide)
{
    Handle* handle = handleOf(type, h);
    if (!handle) return SQL_INVALID_HANDLE;
    if (rec < 1 || messageMax < 0) return SQL_ERROR;
    if (static_cast<size_t>(rec) > handle->diags.size()) return SQL_NO_DATA;
    const Diag& d = handle->diags[static_cast<size_t>(rec) - 1];
    // The SQLSTATE is cut to five characters. The buffer size is fixed at six units (12 bytes
    // wide) because the state argument comes without a length.
    if (state) copyOut(d.state.substr(0, 5), state, wide ? 12 : 6, nullptr, wide);
    if (native) *native = d.native;
    bool fits = copyOut(d.message, message, wide ? messageMax * 2 : messageMax, messageLength, wide);
    // SQL_SUCCESS_WITH_INFO tells the caller the message was cut to fit; no record is added for
    // it.
    return message && !fits ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
}

// Header fields (count, return code, row counts, dynamic function) are answered whatever rec is.
// Record fields need rec between 1 and the record count.
SQLRETURN getDiagField(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLSMALLINT field, SQLPOINTER info,
                       SQLSMALLINT bufferLength, SQLSMALLINT* stringLength, bool wide)
{
    Handle* handle = handleOf(type, h);
    if (!handle) return SQL_INVALID_HANDLE;
    auto text = [&](const std::string& t) {
        SQLSMALLINT n = 0;
        bool fits = copyOut(t, info, bufferLength, &n, wide);
        if (stringLength) *stringLength = static_cast<SQLSMALLINT>(wide ? n * 2 : n);
        return info && !fits ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
    };
    switch (field) {
    case SQL_DIAG_NUMBER:
        if (info) *static_cast<SQLINTEGER*>(info) = static_cast<SQLINTEGER>(handle->diags.size());
        return SQL_SUCCESS;
    case SQL_DIAG_RETURNCODE:
        if (info) *static_cast<SQLRETURN*>(info) = handle->lastReturn;
        return SQL_SUCCESS;
    case SQL_DIAG_ROW_COUNT:
    case SQL_DIAG_CURSOR_ROW_COUNT:
        // Only statements have a row count; environment and connection handles report 0.
        if (info) *static_cast<SQLLEN*>(info) = handle->kind == HandleKind::stmt ? static_cast<Stmt*>(handle)->rowCount : 0;
        return SQL_SUCCESS;
    case SQL_DIAG_DYNAMIC_FUNCTION: return text("");
    case SQL_DIAG_DYNAMIC_FUNCTION_CODE:
        if (info) *static_cast<SQLINTEGER*>(info) = SQL_DIAG_UNKNOWN_STATEMENT;
        return SQL_SUCCESS;
    default: break;
    }
    // From here on the fields belong to one record, so rec must name an existing one.
    if (rec < 1) return SQL_ERROR;
    if (static_cast<size_t>(rec) > handle->diags.size()) return SQL_NO_DATA;
    const Diag& d = handle->diags[static_cast<size_t>(rec) - 1];
    switch (field) {
    case SQL_DIAG_SQLSTATE: return text(d.state);
    case SQL_DIAG_NATIVE:
        if (info) *static_cast<SQLINTEGER*>(info) = d.native;
        return SQL_SUCCESS;
    case SQL_DIAG_MESSAGE_TEXT: return text(d.message);
    case SQL_DIAG_CLASS_ORIGIN:
    // rfind with position 0 tests for a prefix: states starting with IM report ODBC 3.0, all
    // others ISO 9075.
    case SQL_DIAG_SUBCLASS_ORIGIN: return text(d.state.rfind("IM", 0) == 0 ? "ODBC 3.0" : "ISO 9075");
    case SQL_DIAG_CONNECTION_NAME:
    case SQL_DIAG_SERVER_NAME: return text("");
    case SQL_DIAG_COLUMN_NUMBER:
        if (info) *static_cast<SQLINTEGER*>(info) = SQL_COLUMN_NUMBER_UNKNOWN;
        return SQL_SUCCESS;
    case SQL_DIAG_ROW_NUMBER:
        if (info) *static_cast<SQLLEN*>(info) = SQL_ROW_NUMBER_UNKNOWN;
        return SQL_SUCCESS;
    // An unknown record field fails with SQL_ERROR and adds no record.
    default: return SQL_ERROR;
    }
}

// Integer attributes arrive in the pointer value itself. The current catalog is a string whose
// length is in bytes for wide input. Any other attribute is stored by number, unchecked.
SQLRETURN setConnectAttr(Dbc& d, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length, bool wide)
{
    auto number = static_cast<SQLULEN>(reinterpret_cast<uintptr_t>(value));
    if (attribute == SQL_ATTR_LOGIN_TIMEOUT) {
        d.loginTimeout = number;
    } else if (attribute == SQL_ATTR_CURRENT_CATALOG) {
        // A wide length is halved from bytes to characters, with SQL_NTS passed through. Example:
        // 12 bytes become 6 characters.
        d.database = wide ? fromWide(static_cast<SQLWCHAR*>(value), length == SQL_NTS ? SQL_NTS : length / 2)
                          : fromNarrow(static_cast<SQLCHAR*>(value), length);
    } else {
        // Stored unvalidated. getConnectAttr returns it unchanged, truncated to 32 bits.
        d.attributes[attribute] = number;
    }
    return SQL_SUCCESS;
}

SQLRETURN getConnectAttr(Dbc& d, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength, SQLINTEGER* length,
                         bool wide)
{
    if (attribute == SQL_ATTR_CURRENT_CATALOG) {
        SQLSMALLINT n = 0;
        // The catalog is copied with bufferLength as bytes and the length doubled for wide.
        // Truncation is not reported here.
        copyOut(d.database, value, bufferLength, &n, wide);
        if (length) *length = wide ? n * 2 : n;
        return SQL_SUCCESS;
    }
    SQLULEN v = 0;
    if (attribute == SQL_ATTR_LOGIN_TIMEOUT) {
        v = d.loginTimeout.value_or(0);
    } else if (attribute == SQL_ATTR_CONNECTION_DEAD) {
        // The fault script is asked on every read. The connection reads as alive only while
        // connected and while the connectionDead fault gives no error.
        v = d.connected && !callFault(FaultCall::connectionDead, &d, "").error ? SQL_CD_FALSE : SQL_CD_TRUE;
    } else if (attribute == SQL_ATTR_AUTOCOMMIT) {
        auto it = d.attributes.find(attribute);
        // Autocommit reads as on until the application sets it.
        v = it == d.attributes.end() ? SQL_AUTOCOMMIT_ON : it->second;
    } else if (auto it = d.attributes.find(attribute); it != d.attributes.end()) {
        v = it->second;
    }
    // Every numeric attribute is written as 32 bits, whatever size the application expects.
    if (value) *static_cast<SQLUINTEGER*>(value) = static_cast<SQLUINTEGER>(v);
    if (length) *length = sizeof(SQLUINTEGER);
    return SQL_SUCCESS;
}

SQLRETURN setStmtAttr(Stmt& s, SQLINTEGER attribute, SQLPOINTER value)
{
    auto number = static_cast<SQLULEN>(reinterpret_cast<uintptr_t>(value));
    // Example: a row array size of 10 fails with HYC00, while 1 is accepted and stored.
    if ((attribute == SQL_ATTR_ROW_ARRAY_SIZE || attribute == SQL_ATTR_PARAMSET_SIZE) && number != 1)
        throw DriverError{"HYC00", std::string(prefix) + "Only one row or parameter set at a time is supported"};
    s.attributes[attribute] = number;
    return SQL_SUCCESS;
}

// Descriptor handles are refused with HYC00. Stored attributes are returned as set. Array sizes
// default to 1 and any other unset attribute to 0, written as SQLULEN.
SQLRETURN getStmtAttr(Stmt& s, SQLINTEGER attribute, SQLPOINTER value)
{
    if (attribute == SQL_ATTR_APP_ROW_DESC || attribute == SQL_ATTR_APP_PARAM_DESC || attribute == SQL_ATTR_IMP_ROW_DESC ||
        attribute == SQL_ATTR_IMP_PARAM_DESC)
        throw DriverError{"HYC00", std::string(prefix) + "Descriptors are not supported"};
    SQLULEN v = 0;
    if (auto it = s.attributes.find(attribute); it != s.attributes.end()) {
        v = it->second;
    } else if (attribute == SQL_ATTR_ROW_ARRAY_SIZE || attribute == SQL_ATTR_PARAMSET_SIZE) {
        v = 1;
    }
    if (value) *static_cast<SQLULEN*>(value) = v;
    return SQL_SUCCESS;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

// ---- handles ----

SQLRETURN SQL_API SQLAllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output)
{
    // With nowhere to write a handle, the call fails before anything is allocated.
    if (!output) return SQL_ERROR;
    *output = SQL_NULL_HANDLE;
    // Catches bad_alloc from the env and dbc allocations, which do not go through guarded and so
    // have no handle to record it on.
    try {
        switch (type) {
        case SQL_HANDLE_ENV: *output = new Env(); return SQL_SUCCESS;
        case SQL_HANDLE_DBC:
            // A connection handle needs a valid environment handle as input.
            if (!handleOf(SQL_HANDLE_ENV, input)) return SQL_INVALID_HANDLE;
            *output = new Dbc(static_cast<Env*>(input));
            return SQL_SUCCESS;
        case SQL_HANDLE_STMT:
            // Runs through guarded, so 08003 for an unopened connection is recorded on the
            // connection's diagnostics.
            return guarded<Dbc>(input, HandleKind::dbc, [&](Dbc& d) -> SQLRETURN {
                if (!d.connected) throw DriverError{"08003", std::string(prefix) + "Connection not open"};
                auto* s = new Stmt(&d);
                // Statement ids count from 1 within each connection and restart when it connects
                // again.
                s->id = d.nextStatement++;
                *output = s;
                return SQL_SUCCESS;
            });
        default: return SQL_ERROR;
        }
    } catch (const std::bad_alloc&) {
        return SQL_ERROR;
    }
}

SQLRETURN SQL_API SQLFreeHandle(SQLSMALLINT type, SQLHANDLE h)
{
    // Not guarded: freeing writes no diagnostics, and a wrong type or kind gives
    // SQL_INVALID_HANDLE.
    Handle* handle = handleOf(type, h);
    if (!handle) return SQL_INVALID_HANDLE;
    switch (type) {
    case SQL_HANDLE_ENV:
        logLine("{\"event\":\"free\",\"type\":\"environment\"}");
        delete static_cast<Env*>(handle);
        break;
    case SQL_HANDLE_DBC: {
        auto* d = static_cast<Dbc*>(handle);
        logLine("{\"event\":\"free\",\"type\":\"connection\",\"connection\":" + std::to_string(d->id) + "}");
        delete d;
        break;
    }
    // handleOf accepts only three types, so this branch is reached only for statement handles.
    default: {
        auto* s = static_cast<Stmt*>(handle);
        logLine("{\"event\":\"free\",\"type\":\"statement\"," + ids(*s) + "}");
        // The cursor is closed before deletion, so the statement's results are given up the same
        // way SQLCloseCursor does.
        s->closeCursor();
        delete s;
        break;
    }
    }
    return SQL_SUCCESS;
}

SQLRETURN SQL_API SQLFreeStmt(SQLHSTMT h, SQLUSMALLINT option)
{
    // SQL_DROP frees the handle outright. Other options clear one kind of binding, and an unknown
    // option gives HY092.
    if (option == SQL_DROP) return SQLFreeHandle(SQL_HANDLE_STMT, h);
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) -> SQLRETURN {
        if (option == SQL_CLOSE) s.closeCursor();
        else if (option == SQL_UNBIND) s.columns.clear();
        else if (option == SQL_RESET_PARAMS) s.params.clear();
        else throw DriverError{"HY092", std::string(prefix) + "Invalid option"};
        return SQL_SUCCESS;
    });
}

SQLRETURN SQL_API SQLCloseCursor(SQLHSTMT h)
{
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) -> SQLRETURN {
        // With no current result set there is nothing to close, so the call fails with 24000.
        if (!s.current()) throw DriverError{"24000", std::string(prefix) + "Invalid cursor state"};
        s.closeCursor();
        return SQL_SUCCESS;
    });
}

// Called from another thread while an execution or a fetch of the statement waits on the server: it touches only
// what that call shares for it (not the statement's diagnostics), and ends the wait. With no call under way it has no
// effect, as in ODBC 3.5.
SQLRETURN SQL_API SQLCancel(SQLHSTMT h)
{
    if (!h || static_cast<Handle*>(h)->kind != HandleKind::stmt) return SQL_INVALID_HANDLE;
    auto& s = *static_cast<Stmt*>(h);
    // Taken under the same mutex the waiter uses, so setting the flag and notifying cannot fall
    // between the waiter's predicate check and its sleep.
    std::lock_guard lock(s.callMutex);
    if (s.inCall) {
        s.cancelRequested = true;
        s.callWake.notify_all();
    }
    return SQL_SUCCESS;
}

// ---- environment ----

SQLRETURN SQL_API SQLSetEnvAttr(SQLHENV h, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER)
{
    return guarded<Env>(h, HandleKind::env, [&](Env& e) -> SQLRETURN {
        // Only the ODBC version is kept; other attributes are accepted and dropped.
        if (attribute == SQL_ATTR_ODBC_VERSION)
            e.odbcVersion = static_cast<SQLINTEGER>(reinterpret_cast<intptr_t>(value));
        return SQL_SUCCESS;
    });
}

SQLRETURN SQL_API SQLGetEnvAttr(SQLHENV h, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER, SQLINTEGER* length)
{
    return guarded<Env>(h, HandleKind::env, [&](Env& e) -> SQLRETURN {
        // Any attribute other than the ODBC version reads as 0.
        SQLINTEGER v = attribute == SQL_ATTR_ODBC_VERSION ? e.odbcVersion : 0;
        if (value) *static_cast<SQLINTEGER*>(value) = v;
        if (length) *length = sizeof v;
        return SQL_SUCCESS;
    });
}

// ---- connection ----

SQLRETURN SQL_API SQLSetConnectAttr(SQLHDBC h, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length)
{
    // The narrow and wide forms share one implementation; the flag picks how the catalog string is
    // read.
    return guarded<Dbc>(h, HandleKind::dbc, [&](Dbc& d) { return setConnectAttr(d, attribute, value, length, false); });
}

SQLRETURN SQL_API SQLSetConnectAttrW(SQLHDBC h, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length)
{
    return guarded<Dbc>(h, HandleKind::dbc, [&](Dbc& d) { return setConnectAttr(d, attribute, value, length, true); });
}

SQLRETURN SQL_API SQLGetConnectAttr(SQLHDBC h, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength,
                                    SQLINTEGER* length)
{
    return guarded<Dbc>(h, HandleKind::dbc,
                        [&](Dbc& d) { return getConnectAttr(d, attribute, value, bufferLength, length, false); });
}

SQLRETURN SQL_API SQLGetConnectAttrW(SQLHDBC h, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER bufferLength,
                                     SQLINTEGER* length)
{
    return guarded<Dbc>(h, HandleKind::dbc,
                        [&](Dbc& d) { return getConnectAttr(d, attribute, value, bufferLength, length, true); });
}

SQLRETURN SQL_API SQLDriverConnect(SQLHDBC h, SQLHWND, SQLCHAR* in, SQLSMALLINT inLength, SQLCHAR* out,
                                   SQLSMALLINT outMax, SQLSMALLINT* outLength, SQLUSMALLINT completion)
{
    return guarded<Dbc>(h, HandleKind::dbc, [&](Dbc& d) {
        // The window handle is ignored, and the completion value is only logged.
        return driverConnect(d, fromNarrow(in, inLength), out, outMax, outLength, completion, false);
    });
}

SQLRETURN SQL_API SQLDriverConnectW(SQLHDBC h, SQLHWND, SQLWCHAR* in, SQLSMALLINT inLength, SQLWCHAR* out,
                                    SQLSMALLINT outMax, SQLSMALLINT* outLength, SQLUSMALLINT completion)
{
    return guarded<Dbc>(h, HandleKind::dbc, [&](Dbc& d) {
        return driverConnect(d, fromWide(in, inLength), out, outMax, outLength, completion, true);
    });
}

SQLRETURN SQL_API SQLDisconnect(SQLHDBC h)
{
    return guarded<Dbc>(h, HandleKind::dbc, [&](Dbc& d) -> SQLRETURN {
        if (!d.connected) throw DriverError{"08003", std::string(prefix) + "Connection not open"};
        d.connected = false;
        // Releases the connection for statements that were waiting on another statement's results.
        // Statement handles stay allocated.
        d.busyWith = nullptr;
        logLine("{\"event\":\"disconnect\",\"connection\":" + std::to_string(d.id) + "}");
        return SQL_SUCCESS;
    });
}

SQLRETURN SQL_API SQLGetInfo(SQLHDBC h, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT bufferLength,
                             SQLSMALLINT* length)
{
    return guarded<Dbc>(h, HandleKind::dbc, [&](Dbc& d) { return getInfo(d, type, value, bufferLength, length, false); });
}

SQLRETURN SQL_API SQLGetInfoW(SQLHDBC h, SQLUSMALLINT type, SQLPOINTER value, SQLSMALLINT bufferLength,
                              SQLSMALLINT* length)
{
    return guarded<Dbc>(h, HandleKind::dbc, [&](Dbc& d) { return getInfo(d, type, value, bufferLength, length, true); });
}

// Accepts any handle and completion type and reports success without changing anything.
SQLRETURN SQL_API SQLEndTran(SQLSMALLINT, SQLHANDLE, SQLSMALLINT) { return SQL_SUCCESS; }

// ---- statements ----

SQLRETURN SQL_API SQLSetStmtAttr(SQLHSTMT h, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER)
{
    // Narrow and wide forms are identical, since no statement attribute here is a string.
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) { return setStmtAttr(s, attribute, value); });
}

SQLRETURN SQL_API SQLSetStmtAttrW(SQLHSTMT h, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER)
{
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) { return setStmtAttr(s, attribute, value); });
}

SQLRETURN SQL_API SQLGetStmtAttr(SQLHSTMT h, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER, SQLINTEGER*)
{
    // The buffer and length arguments are ignored; values are written as SQLULEN.
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) { return getStmtAttr(s, attribute, value); });
}

SQLRETURN SQL_API SQLGetStmtAttrW(SQLHSTMT h, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER, SQLINTEGER*)
{
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) { return getStmtAttr(s, attribute, value); });
}

// Refused while a cursor is open. The text replaces any earlier prepared text; markers are counted
// only when the statement executes.
SQLRETURN SQL_API SQLPrepare(SQLHSTMT h, SQLCHAR* text, SQLINTEGER length)
{
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) -> SQLRETURN {
        checkCursorState(s);
        s.prepared = fromNarrow(text, length);
        logLine("{\"event\":\"prepare\"," + ids(s) + ",\"sql\":" + jsonString(*s.prepared) + "}");
        return SQL_SUCCESS;
    });
}

SQLRETURN SQL_API SQLPrepareW(SQLHSTMT h, SQLWCHAR* text, SQLINTEGER length)
{
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) -> SQLRETURN {
        checkCursorState(s);
        s.prepared = fromWide(text, length);
        logLine("{\"event\":\"prepare\"," + ids(s) + ",\"sql\":" + jsonString(*s.prepared) + "}");
        return SQL_SUCCESS;
    });
}

SQLRETURN SQL_API SQLExecDirect(SQLHSTMT h, SQLCHAR* text, SQLINTEGER length)
{
    // direct is true here and false in SQLExecute, which shows in the execute log line.
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) { return execute(s, fromNarrow(text, length), true); });
}

SQLRETURN SQL_API SQLExecDirectW(SQLHSTMT h, SQLWCHAR* text, SQLINTEGER length)
{
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) { return execute(s, fromWide(text, length), true); });
}

SQLRETURN SQL_API SQLExecute(SQLHSTMT h)
{
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) -> SQLRETURN {
        // HY010 when nothing was prepared. Otherwise each run re-reads the prepared text and reads
        // the parameter values afresh.
        if (!s.prepared) throw DriverError{"HY010", std::string(prefix) + "Function sequence error"};
        return execute(s, *s.prepared, false);
    });
}

SQLRETURN SQL_API SQLBindParameter(SQLHSTMT h, SQLUSMALLINT number, SQLSMALLINT ioType, SQLSMALLINT cType,
                                   SQLSMALLINT sqlType, SQLULEN columnSize, SQLSMALLINT, SQLPOINTER value,
                                   SQLLEN bufferLength, SQLLEN* indicator)
{
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) -> SQLRETURN {
        // Binding again under the same number replaces the earlier binding. The decimal-digits
        // argument is ignored.
        if (number < 1) throw DriverError{"07009", std::string(prefix) + "Invalid descriptor index"};
        if (ioType != SQL_PARAM_INPUT)
            throw DriverError{"HYC00", std::string(prefix) + "Only input parameters are supported"};
        s.params[number] = ParamBinding{ioType, cType, sqlType, columnSize, value, bufferLength, indicator};
        return SQL_SUCCESS;
    });
}

SQLRETURN SQL_API SQLNumParams(SQLHSTMT h, SQLSMALLINT* count)
{
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) -> SQLRETURN {
        if (!s.prepared) throw DriverError{"HY010", std::string(prefix) + "Function sequence error"};
        // Counts markers in the prepared text only. Bindings are neither needed nor checked here.
        if (count) *count = static_cast<SQLSMALLINT>(countParameterMarkers(*s.prepared));
        return SQL_SUCCESS;
    });
}

SQLRETURN SQL_API SQLNumResultCols(SQLHSTMT h, SQLSMALLINT* count)
{
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) -> SQLRETURN {
        const ResultSet* r = s.current();
        // Reports 0 columns when the statement has no current result set.
        if (count) *count = r ? static_cast<SQLSMALLINT>(r->columns.size()) : 0;
        return SQL_SUCCESS;
    });
}

SQLRETURN SQL_API SQLDescribeCol(SQLHSTMT h, SQLUSMALLINT col, SQLCHAR* name, SQLSMALLINT nameMax,
                                 SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits,
                                 SQLSMALLINT* nullable)
{
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) {
        return describeCol(s, col, name, nameMax, nameLength, type, size, digits, nullable, false);
    });
}

SQLRETURN SQL_API SQLDescribeColW(SQLHSTMT h, SQLUSMALLINT col, SQLWCHAR* name, SQLSMALLINT nameMax,
                                  SQLSMALLINT* nameLength, SQLSMALLINT* type, SQLULEN* size, SQLSMALLINT* digits,
                                  SQLSMALLINT* nullable)
{
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) {
        return describeCol(s, col, name, nameMax, nameLength, type, size, digits, nullable, true);
    });
}

SQLRETURN SQL_API SQLColAttribute(SQLHSTMT h, SQLUSMALLINT col, SQLUSMALLINT field, SQLPOINTER charAttr,
                                  SQLSMALLINT bufferLength, SQLSMALLINT* stringLength, SQLLEN* numeric)
{
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) {
        return colAttribute(s, col, field, charAttr, bufferLength, stringLength, numeric, false);
    });
}

SQLRETURN SQL_API SQLColAttributeW(SQLHSTMT h, SQLUSMALLINT col, SQLUSMALLINT field, SQLPOINTER charAttr,
                                   SQLSMALLINT bufferLength, SQLSMALLINT* stringLength, SQLLEN* numeric)
{
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) {
        return colAttribute(s, col, field, charAttr, bufferLength, stringLength, numeric, true);
    });
}

SQLRETURN SQL_API SQLBindCol(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT cType, SQLPOINTER value, SQLLEN bufferLength,
                             SQLLEN* indicator)
{
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) -> SQLRETURN {
        if (col < 1) throw DriverError{"07009", std::string(prefix) + "Invalid descriptor index"};
        // Passing both pointers as null unbinds the column. Column numbers are checked against the
        // result only when SQLFetch writes them.
        if (!value && !indicator) {
            s.columns.erase(col);
        } else {
            s.columns[col] = ColBinding{cType, value, bufferLength, indicator};
        }
        return SQL_SUCCESS;
    });
}

SQLRETURN SQL_API SQLFetch(SQLHSTMT h)
{
    // s.row is the 0-based index of the current row, and -1 before the first fetch. Example: with
    // 3 rows at row 1 the next row is 2. At row 2 the fetch is at the end and returns SQL_NO_DATA.
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) -> SQLRETURN {
        const ResultSet* r = s.current();
        if (!r) throw DriverError{"24000", std::string(prefix) + "Invalid cursor state"};
        // Reset so that SQLGetData on the new row starts every column from its beginning.
        s.getDataColumn = 0;
        const auto begun = Clock::now();
        CallScope call(s);
        const bool atEnd = s.row + 1 >= static_cast<long>(r->size());
        const long next = atEnd ? static_cast<long>(r->size()) : s.row + 1;
        // For a streamed result, faults are looked up by absolute row streamFirst+next. Example:
        // streamFirst 100 and next 4 give 104. Otherwise the log line uses the 1-based next+1.
        const std::optional<long long> streamRow =
            r->streamFirst > 0 && !atEnd ? std::optional<long long>(r->streamFirst + next) : std::nullopt;
        // A failed fetch leaves the cursor where it was, the row the next to fetch; only a row the driver cannot
        // convert is passed over.
        try {
            answerFaults(s, FaultCall::fetch, s.executedSql, begun, streamRow);
        } catch (const DriverError& e) {
            logLine("{\"event\":\"fetch\"," + ids(s) + ",\"row\":" +
                    std::to_string(streamRow.value_or(next + 1)) + ",\"result\":\"error\",\"state\":" +
                    jsonString(e.state) + "}");
            throw;
        }
        // The row is pinned at the end, so repeated fetches keep returning SQL_NO_DATA.
        if (atEnd) {
            s.row = static_cast<long>(r->size());
            // resultsRead is called only after the last result set, so SQLMoreResults can still
            // move on to later ones.
            if (s.resultIndex + 1 >= s.results.size()) s.resultsRead();
            return SQL_NO_DATA;
        }
        // The row advances before the failing check, so the next fetch moves past a row that fails
        // conversion.
        ++s.row;
        if (r->failingRow && r->failingRow(static_cast<size_t>(s.row))) {
            logLine("{\"event\":\"fetch\"," + ids(s) + ",\"row\":" + std::to_string(streamRow.value_or(next + 1)) +
                    ",\"result\":\"error\",\"state\":\"22018\"}");
            throw DriverError{"22018",
                              std::string(prefix) + "Invalid character value for conversion: a cell of the row"};
        }
        SQLRETURN rc = SQL_SUCCESS;
        // Each bound column gets local progress starting at 0, so a bound column is always written
        // from the start of its cell.
        for (auto& [col, b] : s.columns) {
            // A bound column past the result's width fails the fetch with 07009. The row has
            // already advanced, and earlier columns are already written.
            if (col > r->columns.size()) throw DriverError{"07009", std::string(prefix) + "Invalid descriptor index"};
            size_t offset = 0;
            bool done = false;
            SQLRETURN one = writeCell(r->columns[col - 1], r->row(static_cast<size_t>(s.row))[col - 1], b.cType, b.value,
                                      b.bufferLength, b.indicator, offset, done, false, s.diags);
            // Any column reporting SQL_SUCCESS_WITH_INFO makes the whole fetch return it; its
            // records are already in s.diags.
            if (one == SQL_SUCCESS_WITH_INFO) rc = one;
        }
        return rc;
    });
}

SQLRETURN SQL_API SQLGetData(SQLHSTMT h, SQLUSMALLINT col, SQLSMALLINT cType, SQLPOINTER value, SQLLEN bufferLength,
                             SQLLEN* indicator)
{
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) -> SQLRETURN {
        const ResultSet* r = s.current();
        // There must be a fetched row: s.row between 0 and the row count minus 1.
        if (!r || s.row < 0 || s.row >= static_cast<long>(r->size()))
            throw DriverError{"24000", std::string(prefix) + "Invalid cursor state"};
        if (col < 1 || col > r->columns.size()) throw DriverError{"07009", std::string(prefix) + "Invalid descriptor index"};
        // The getData fault is asked on every call. Its error is thrown at once, without any stall
        // wait.
        if (const FaultAnswer fault = callFault(FaultCall::getData, s.dbc, s.executedSql); fault.error) {
            logLine("{\"event\":\"getdata\"," + ids(s) + ",\"column\":" + std::to_string(col) +
                    ",\"result\":\"error\",\"state\":" + jsonString(fault.error->state) + "}");
            throw DriverError{fault.error->state, fault.error->message, fault.error->native};
        }
        // Progress is kept per column. Asking for the same column again continues from
        // getDataOffset, so a long value comes back in pieces. Switching to another column
        // restarts that column from 0.
        if (col != s.getDataColumn) {
            s.getDataColumn = col;
            s.getDataOffset = 0;
            s.getDataDone = false;
        }
        return writeCell(r->columns[col - 1], r->row(static_cast<size_t>(s.row))[col - 1], cType, value, bufferLength,
                         indicator, s.getDataOffset, s.getDataDone, true, s.diags);
    });
}

SQLRETURN SQL_API SQLRowCount(SQLHSTMT h, SQLLEN* count)
{
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) -> SQLRETURN {
        // Returns -1, 0 or the script's count as execute set them, or -1 after a failed execution.
        if (count) *count = s.rowCount;
        return SQL_SUCCESS;
    });
}

SQLRETURN SQL_API SQLMoreResults(SQLHSTMT h)
{
    return guarded<Stmt>(h, HandleKind::stmt, [&](Stmt& s) -> SQLRETURN {
        // Moves to the next result set. Row -1 makes the next fetch return its first row. With
        // none left, the cursor is closed and SQL_NO_DATA returned.
        if (s.resultIndex + 1 < s.results.size()) {
            ++s.resultIndex;
            s.row = -1;
            s.getDataColumn = 0;
            return SQL_SUCCESS;
        }
        s.closeCursor();
        return SQL_NO_DATA;
    });
}

// ---- diagnostics ----

SQLRETURN SQL_API SQLGetDiagRec(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLCHAR* state, SQLINTEGER* native,
                                SQLCHAR* message, SQLSMALLINT messageMax, SQLSMALLINT* messageLength)
{
    // Diagnostic reads go straight to getDiagRec and getDiagField without guarded, so they never
    // clear the records they read.
    return getDiagRec(type, h, rec, state, native, message, messageMax, messageLength, false);
}

SQLRETURN SQL_API SQLGetDiagRecW(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLWCHAR* state, SQLINTEGER* native,
                                 SQLWCHAR* message, SQLSMALLINT messageMax, SQLSMALLINT* messageLength)
{
    return getDiagRec(type, h, rec, state, native, message, messageMax, messageLength, true);
}

SQLRETURN SQL_API SQLGetDiagField(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLSMALLINT field, SQLPOINTER info,
                                  SQLSMALLINT bufferLength, SQLSMALLINT* stringLength)
{
    return getDiagField(type, h, rec, field, info, bufferLength, stringLength, false);
}

SQLRETURN SQL_API SQLGetDiagFieldW(SQLSMALLINT type, SQLHANDLE h, SQLSMALLINT rec, SQLSMALLINT field, SQLPOINTER info,
                                   SQLSMALLINT bufferLength, SQLSMALLINT* stringLength)
{
    return getDiagField(type, h, rec, field, info, bufferLength, stringLength, true);
}

}  // extern "C"
#pragma GCC visibility pop
