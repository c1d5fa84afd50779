// The connector's server-side SQL Trace: set-up, incremental reading and removal.
//
// Every value that comes from outside the program (the trace folder, the instance name, database and login names)
// reaches SQL Server as a bound parameter; statement texts are constants.

#include "collector/CSQLConnector.h"
#include "collector/CurrentRow.h"
#include "collector/TraceEventClass.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "common/UnicodeText.h"
#include "common/platform/WideText.h"
#include "common/platform/WindowsPath.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <system_error>

// Sets up, reads, pauses and removes the connector's SQL Server trace: a file trace when the
// server's major version is 9 or above, a rowset trace read with sp_trace_getdata below that.
// SetUpTrace runs the set-up in a fixed order: create the trace, find its id, learn the agent's
// own session, add filters, define events and start, then prepare the read statements. Reading
// binds the shared CurrentRow buffers by address to the read statement, so each fetch fills row_
// and moves the file position at once. controlStatement_ carries control batches while
// readStatement_ keeps its prepared text and bindings between reads. TakeOverFrom makes a second
// trace under the other file name, so it can run beside its predecessor.
VEXIL_FILE_LOGGER()

static_assert(sizeof(SQLLEN) == sizeof(std::int64_t), "the row's length indicators are 64-bit");

namespace {

// Log channel for every message written by this file.
const char* const channel = "SQLConnector";

// Used only below major version 9: no file is given, and the batch selects the new id, which
// CreateVexilTraceID fetches as column 1.
const char* const createRowsetTrace =
    "declare @ID int;EXEC sp_trace_create @traceid = @ID OUTPUT, @options = 1, @tracefile = null, "
    "@maxfilesize = null, @stoptime = null; select @ID";
// Three parameters in this order: maximum file size (bigint), file count (int) and the file path
// without ".trc". traceFileName_ holds that path with ".trc", the name FindVexilTraceID then looks
// for.
const char* const createFileTrace =
    "declare @ID int,@fcount int, @maxsize bigint;set @maxsize = ?;set @fcount = ?;EXEC sp_trace_create "
    "@traceid = @ID OUTPUT, @options = 2, @tracefile = ?, @maxfilesize = @maxsize, @stoptime = null, "
    "@filecount = @fcount;";
// Lists each trace on the server with its file property; FindVexilTraceID picks the agent's trace
// by comparing these names on the agent's side.
const char* const findTrace = "SELECT traceid,value FROM fn_trace_getinfo(default) WHERE property=2";
// Status of one trace: 1 running, 0 stopped (also one that was defined and never started).
const char* const traceStatus = "SELECT CAST(value AS int) FROM fn_trace_getinfo(?) WHERE property=5";
// Run on readStatement_ by FindVexilSPID, so the session id it returns is that of the read
// connection.
const char* const findSpid = "SELECT @@spid as myspid, SUSER_SNAME() as mylogin";
// The agent's own session is left out on the server. Its other connections are recognised on the agent by their
// application name together with their login: a filter on the application name alone would hide every user who
// names that application.
const char* const baseFilters =
    "declare @TraceID int;set @TraceID = ?;"
    "declare @intfilter int;set @intfilter = ?;exec sp_trace_setfilter @TraceID, 12, 0, 1, @intfilter;";
// Appended to baseFilters only when noPermissionFilter is 0. It depends on @TraceID from
// baseFilters and on an @perm declaration that SetTraceFilters inserts between the two, so it
// cannot run alone.
const char* const permissionFilters =
    "set @perm=1;exec sp_trace_setfilter @TraceID, 19, 0, 1, @perm;set @perm=4096;exec sp_trace_setfilter "
    "@TraceID, 19, 0, 1, @perm;";
// This and the two login filters below take four parameters: trace id, logical operator,
// comparison and pattern. Each one is a separate batch that adds one item.
const char* const databaseFilter = "declare @TraceID int;set @TraceID = ?;exec sp_trace_setfilter @TraceID, 35, ?, ?, ?;";
const char* const loginFilter = "declare @TraceID int;set @TraceID = ?;exec sp_trace_setfilter @TraceID, 11, ?, ?, ?;";
const char* const sessionLoginFilter =
    "declare @TraceID int;set @TraceID = ?;exec sp_trace_setfilter @TraceID, 64, ?, ?, ?;";
// Prepared once by StartVexilTraceID and executed once for each event and column pair, with trace
// id, event id and column bound by address.
const char* const setEvent = "DECLARE @on bit;SET @on=1;EXEC sp_trace_setevent ?,?,?,@on;";
// The start, stop and close batches all go through setTraceStatus, which binds the trace id as the
// only parameter.
const char* const startTrace = "EXEC sp_trace_setstatus ?,1";
const char* const stopTrace = "EXEC sp_trace_setstatus ?,0";
const char* const closeTrace = "EXEC sp_trace_setstatus ?,2";
// Column order must match BindReadColumns' table for version 9 and above: column i of this select
// is bound to row_->indicators[i-1]. The second parameter is bound to row_->eventSequence.
const char* const readFileTrace =
    "SELECT TextData,TransactionID,NTUserName,HostName,ApplicationName,LoginName,SPID,StartTime,Permissions,"
    "EventSubClass,Success,EventClass,Error,ObjectName,DatabaseName,RoleName,TargetUserName,DBUserName,"
    "TargetLoginName,EventSequence,SessionLoginName FROM fn_trace_gettable(?,default) where EventSequence > ?";
// Uses the same file and position filter as readFileTrace, so it counts what a read from that
// position would return.
const char* const countUnread =
    "SELECT COUNT_BIG(*) FROM fn_trace_gettable(?,default) where EventSequence > ?";
// The trace id is the only parameter. The rowset comes back as column id, length and data rows,
// which NextRowsetTraceRow assembles into events.
const char* const readRowsetTrace = "EXEC sp_trace_getdata ?,1;";
// Run with row_->error as its bound parameter; the text lands in row_->errorString.
const char* const errorText = "SELECT description FROM master.dbo.sysmessages where error = ?";

// A start counts the rows of what an earlier run left for at most this long: the new trace waits for the count.
constexpr std::chrono::seconds leftoverCountLimit{1};

// Rowset column ids with a meaning of their own.
constexpr std::int32_t rowsetEventBegin = 65526;
// Checked once a rowset runs out: after this marker, NextRowsetTraceRow ends the read and does not
// execute again.
constexpr std::int32_t rowsetEnd = 65522;
// LogGrab_Start stores this in row_->columnId, so the next rowset read fetches a row instead of
// taking a stale begin row as a leftover.
constexpr std::int32_t rowsetNone = 65530;

// Event class ids skipped below major version 9; IsEventClassRequested asks this only for ids 0 to
// 118.
bool isReservedOn2000(int id)
{
    return (id >= 0 && id <= 9) || (id >= 29 && id <= 32) || id == 44 || id == 45 || id == 48 || id == 49 ||
           id == 56 || id == 57 || (id >= 62 && id <= 66) || id == 99 || id == 101;
}

// SQL_SUCCESS_WITH_INFO and SQL_NO_DATA do not count as failures; callers that must stop on no
// data test it themselves.
bool failed(SQLRETURN rc) { return rc == SQL_ERROR || rc == SQL_INVALID_HANDLE; }

// A reset makes the new trace while the old one of the same objective still runs: the two have different files.
std::string traceLeafBase(int objectiveNumber, const std::string& instanceName, int generation)
{
    // For example, objective 3 on instance "SRV" gives "VexilObj_3SRV_trc" at generation 0 and
    // "VexilObj_3SRV_trcB" at any other generation.
    return "VexilObj_" + std::to_string(objectiveNumber) + instanceName + (generation == 0 ? "_trc" : "_trcB");
}

}  // namespace

// From version 9 the list has 21 columns; before that it has 17, without 8, 10, 51 and 64.
// StartVexilTraceID defines every listed column for each requested event.
const std::vector<int>& CSQLConnector::TraceColumns(int majorVersion)
{
    static const std::vector<int> from2005 = {1,  4,  6,  8,  10, 11, 12, 14, 19, 21, 23,
                                              27, 31, 34, 35, 38, 39, 40, 42, 51, 64};
    static const std::vector<int> on2000 = {1, 4, 6, 11, 12, 14, 19, 21, 23, 27, 31, 34, 35, 38, 39, 40, 42};
    return majorVersion >= 9 ? from2005 : on2000;
}

// Returns false for negative ids. Below version 9 it accepts 0 to 118 unless reserved, so 150 is
// rejected. From version 9 it accepts ids up to 202 whose entry in Vexil::traceEventClasses has no
// "[reserved]" tag.
bool CSQLConnector::IsEventClassRequested(int eventClass, int majorVersion)
{
    if (eventClass < 0) return false;
    if (majorVersion < 9) return eventClass <= 118 && !isReservedOn2000(eventClass);
    if (eventClass > 202) return false;
    return std::string(Vexil::traceEventClasses[static_cast<std::size_t>(eventClass)].tags).find("[reserved]") ==
           std::string::npos;
}

// A null handle is ignored. Otherwise the handle keeps only its attributes: the cursor, the column
// bindings and the parameter bindings are all dropped.
void CSQLConnector::ResetStatement(OdbcHandle statement)
{
    if (!statement) return;
    // Buffers bound for one statement must never be written by the next one run on the same handle.
    SQLFreeStmt(statement, SQL_CLOSE);
    SQLFreeStmt(statement, SQL_UNBIND);
    SQLFreeStmt(statement, SQL_RESET_PARAMS);
}

// Binds params in order as markers 1 to n, then runs sql once. It returns 0 on success, including
// success with info. When errorText is given, the diagnostic text goes there and the result is rc
// on failure. Without it, the result is LogError's code. The statement is reset before it returns,
// on success and on failure alike.
int CSQLConnector::ExecuteWithParameters(OdbcHandle statement, const std::string& sql,
                                         const std::vector<SqlParameter>& params, const std::string& step,
                                         std::string* errorText)
{
    struct Value {
        std::int32_t int32 = 0;
        std::int64_t int64 = 0;
        std::u16string text;
        SQLLEN indicator = 0;
    };
    // emplace_back on a deque never moves earlier elements, so pointers already handed to
    // SQLBindParameter stay valid as more parameters are added.
    std::deque<Value> values;  // stable addresses until the statement has run
    ResetStatement(statement);
    SQLUSMALLINT number = 0;
    for (const SqlParameter& p : params) {
        Value& v = values.emplace_back();
        SQLRETURN rc = SQL_SUCCESS;
        ++number;
        switch (p.kind) {
        case SqlParameter::Kind::int32:
            v.int32 = static_cast<std::int32_t>(p.number);
            rc = SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &v.int32, 0,
                                  nullptr);
            break;
        case SqlParameter::Kind::int64:
            v.int64 = p.number;
            rc = SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &v.int64, 0,
                                  nullptr);
            break;
        case SqlParameter::Kind::text:
            v.text = Vexil::toWide(p.text);
            // Length in bytes without a terminator: "abc" becomes 3 UTF-16 units, an indicator of
            // 6.
            v.indicator = static_cast<SQLLEN>(v.text.size() * sizeof(char16_t));
            rc = SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                                  std::max<SQLULEN>(v.text.size(), 1), 0, v.text.data(), v.indicator, &v.indicator);
            break;
        }
        if (failed(rc)) {
            int result = LogError(rc, step, statement, false, SQL_HANDLE_STMT);
            ResetStatement(statement);
            return result;
        }
    }
    SQLINTEGER length = 0;
    if (sql.size() > 0x7fffffff) return SQL_ERROR;
    length = static_cast<SQLINTEGER>(sql.size());
    SQLRETURN rc = Await(statement, [&] { return SQLExecDirect(statement, (SQLCHAR*)sql.c_str(), length); });
    // Checked before the reset, which would clear the statement's diagnostics.
    int result = errorText ? (*errorText = OdbcErrorText(rc, step, statement, SQL_HANDLE_STMT), failed(rc) ? rc : 0)
                           : LogError(rc, step, statement, false, SQL_HANDLE_STMT);
    ResetStatement(statement);
    return result;
}

// Each step relies on the one before: the id is found through the file name that creation stored,
// and the filters need the session id. The first failing step returns false, and a trace already
// created is not closed here. The result of SetTraceFilters is not checked.
bool CSQLConnector::SetUpTrace()
{
    VLOG(Vexil::Severity::info, channel) << "CreateVexilTraceID";
    if (!CreateVexilTraceID(controlStatement_, tracePath_, objectiveNumber_, traceSize_, traceCount_)) return false;
    VLOG(Vexil::Severity::info, channel) << "FindVexilTraceID";
    traceId_ = FindVexilTraceID(controlStatement_, traceFileName_);
    if (traceId_ < 0) return false;
    VLOG(Vexil::Severity::info, channel) << "FindVexilSPID";
    if (!FindVexilSPID(readStatement_)) return false;
    VLOG(Vexil::Severity::info, channel) << "SetTraceFilters";
    SetTraceFilters(readStatement_, databaseExclude_, databaseList_, noPermissionFilter_);
    VLOG(Vexil::Severity::info, channel) << "StartVexilTraceID";
    if (!StartVexilTraceID(controlStatement_, eventClassIds_)) return false;
    return PrepareTraceStatements();
}

// For example, tracePath_ "D:\T" with objective 3 on "SRV" at generation 0 gives
// "D:\T\VexilObj_3SRV_trc", without extension.
std::string CSQLConnector::TraceFileBase(int generation) const
{
    return tracePath_ + "\\" + traceLeafBase(objectiveNumber_, instanceName_, generation);
}

// When taking over, only the current generation is cleaned, because the predecessor still writes
// under the other name.
std::vector<int> CSQLConnector::LeftoverGenerations() const
{
    // Beside a running predecessor only the name it does not use; otherwise whatever an earlier run left.
    if (takingOver_) return {generation_};
    return {0, 1};
}

// Case is folded on both sides. With base "vexilobj_3srv_trc", the names "VexilObj_3SRV_trc.TRC"
// and "vexilobj_3srv_trc_12.trc" match. "VexilObj_3SRV_trcB.trc" leaves "b" between base and
// extension, so it does not match. "VexilObj_31SRV_trc.trc" fails the prefix test.
bool CSQLConnector::IsOwnTraceFile(const std::string& leafName, int generation) const
{
    // The trace's own file and its rollover files (base_N.trc), never those of another objective or instance whose
    // name merely starts the same way, nor those of the trace under the other name. Windows compares file names
    // without regard to case.
    const std::string base = Vexil::foldCase(traceLeafBase(objectiveNumber_, instanceName_, generation));
    const std::string leaf = Vexil::foldCase(leafName);
    const std::string tail = ".trc";
    if (leaf.size() < base.size() + tail.size() || leaf.compare(0, base.size(), base) != 0 ||
        leaf.compare(leaf.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string number = leaf.substr(base.size(), leaf.size() - base.size() - tail.size());
    // Accepts an empty middle, or "_" followed by one or more digits; "_" alone or "_1a" is
    // rejected.
    return number.empty() ||
           (number.size() > 1 && number[0] == '_' &&
            std::all_of(number.begin() + 1, number.end(), [](char c) { return std::isdigit((unsigned char)c); }));
}

// Gathers this generation's files, closes any trace still writing them, counts the rows they hold,
// removes them and reports the loss. It returns false only when a removal fails. A missing or
// unreadable folder ends the scan, leaving nothing found, and returns true.
bool CSQLConnector::DeleteOldTraceFiles(OdbcHandle statement, int generation)
{
    const std::string traceFile = TraceFileBase(generation) + ".trc";
    const std::filesystem::path folder = Vexil::WindowsPath::toLocal(tracePath_);
    if (folder.empty()) return true;
    std::error_code ec;
    std::vector<std::string> found;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string leaf = it->path().filename().string();
        if (IsOwnTraceFile(leaf, generation)) found.push_back(leaf);
    }
    if (found.empty()) return true;
    // Sorting fixes the removal order; the oldest file is chosen below by its own ordering.
    std::sort(found.begin(), found.end());
    // Files of this objective outlive a run only when it ended without stopping: its trace may still be on the
    // server, running and writing them, or defined and not running. It is found by its file, as this run finds its
    // own, and closed first. Beside a running predecessor, whose first start removed both names' leftovers, they
    // are this run's own: a trace it could not remove (its connection lost).
    const std::int32_t id = FindVexilTraceID(statement, traceFile);
    if (id >= 0) {
        // TraceStatus returns -1 when it cannot read the status; that case is treated like a
        // running trace and is stopped and closed.
        const int status = TraceStatus(statement, id);
        const std::string by = takingOver_ ? "this run" : "an earlier run";
        const std::string state = status == 0   ? " was left by " + by + ", not running: closing it"
                                  : status == 1 ? " was left running by " + by + ": stopping and closing it"
                                                : " was left by " + by + ": stopping and closing it";
        VLOG(Vexil::Severity::warning, channel)
            << instanceName_ << ":Trace " << id << " of objective " << objectiveNumber_ << state;
        // A stopped trace only needs closing. StopTrace stops and then closes.
        if (status == 0)
            CloseTrace(statement, id);
        else
            StopTrace(statement, id);
    }
    // Counted from the oldest file left (the first, or the lowest-numbered rollover file once the server removed
    // it), which the server reads on through the files that follow: base.trc, base_1.trc ... base_10.trc.
    const std::string oldest = *std::min_element(found.begin(), found.end(), [](const auto& a, const auto& b) {
        // By length first: a plain string order would put "base_10.trc" before "base_2.trc".
        // "base.trc" is shorter than any rollover file, so it wins whenever it is present.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    // Position 0 counts every row from the oldest file on; -1 means the count failed or took
    // longer than leftoverCountLimit.
    const std::int64_t rows =
        CountTraceRows(statement, tracePath_ + "\\" + oldest, 0, leftoverCountLimit, "Counting the rows left");
    // The first failure stops the loop; files already removed stay removed and are not reported.
    for (const std::string& leaf : found) {
        ec.clear();
        std::filesystem::remove(folder / leaf, ec);
        if (ec) {
            ResetStatement(statement);
            traceFileName_.clear();
            VLOG(Vexil::Severity::error, channel) << instanceName_
                                                  << ":- Error: Failed to remove existing trace file '"
                                                  << tracePath_ + "\\" + leaf << "', unable to start new trace)";
            return false;
        }
    }
    // rows converts to a filled optional, so the report gives the number, or says the rows could
    // not be counted when it is negative.
    ReportGivenUpFiles(found.size(), rows);
    return true;
}

// A count of 0 writes nothing. With no rows value the files are called unread. A value of 0 or
// more is printed, and a negative value is reported as rows that could not be counted.
void CSQLConnector::ReportGivenUpFiles(std::size_t count, std::optional<std::int64_t> rows) const
{
    if (count == 0) return;
    // Nothing is given up silently: the rows in these files that the earlier run had not read are lost.
    const std::string reader = takingOver_ ? "this run" : "that run";
    const std::string held =
        !rows        ? " unread; the events they held are lost"
        : *rows >= 0 ? "; they held " + std::to_string(*rows) + " audit row(s), and those " + reader +
                           " had not read are lost"
                     : "; the audit rows they held could not be counted, and those " + reader + " had not read are lost";
    VLOG(Vexil::Severity::warning, channel) << instanceName_ << ":Objective " << objectiveNumber_ << ": deleted "
                                            << count << " trace file(s) that "
                                            << (takingOver_ ? "this run" : "an earlier run") << " left" << held;
}

std::size_t CSQLConnector::DeleteTraceFiles()
{
    // Removes only the current generation's files and returns how many were removed.
    return DeleteOwnFiles([this](const std::string& leaf) { return IsOwnTraceFile(leaf, generation_); });
}

// Removes each regular file in the trace folder that isOwn accepts, and returns how many were
// removed. A failed removal is logged and the scan goes on. An error while iterating ends the
// scan, and it is logged unless the folder does not exist.
std::size_t CSQLConnector::DeleteOwnFiles(const std::function<bool(const std::string&)>& isOwn) const
{
    const std::filesystem::path folder = Vexil::WindowsPath::toLocal(tracePath_);
    if (tracePath_.empty() || folder.empty()) return 0;
    std::size_t removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string leaf = it->path().filename().string();
        std::error_code typeError;
        // typeError is not reported: an entry whose type cannot be read counts as not a regular
        // file and is skipped.
        if (!it->is_regular_file(typeError) || !isOwn(leaf)) continue;
        std::error_code removeError;
        std::filesystem::remove(it->path(), removeError);
        if (removeError)
            VLOG(Vexil::Severity::error, channel) << "Failed deleting the existing extended event session file: "
                                                  << leaf << " " << removeError.message();
        else
            ++removed;
    }
    if (ec && ec != std::errc::no_such_file_or_directory)
        VLOG(Vexil::Severity::error, channel) << "Failed deleting the existing extended event session file: "
                                              << ec.message();
    return removed;
}

// Stores the path and objective for the later steps. Below version 9 it creates a rowset trace and
// reads its id from the batch's result. Otherwise it removes leftovers, checks the name length and
// creates a file trace from bound parameters. traceCreated_ always follows the outcome.
bool CSQLConnector::CreateVexilTraceID(OdbcHandle statement, const std::string& tracePath, int objectiveNumber,
                                       int traceSize, int traceCount)
{
    tracePath_ = tracePath;
    objectiveNumber_ = objectiveNumber;
    if (versionMajor_ < 9) {
        ResetStatement(statement);
        SQLRETURN rc = Await(statement, [&] { return SQLExecDirect(statement, (SQLCHAR*)createRowsetTrace, SQL_NTS); });
        bool ok = LogError(rc, "Creating trace (exec)", statement, false, SQL_HANDLE_STMT) == 0;
        if (ok) {
            rc = Await(statement, [&] { return SQLFetch(statement); });
            // A fetch that returns SQL_NO_DATA also fails, because the id could not be read.
            ok = LogError(rc, "Creating trace (fetch)", statement, false, SQL_HANDLE_STMT) == 0 && rc != SQL_NO_DATA;
        }
        if (ok) {
            SQLINTEGER id = 0;
            rc = SQLGetData(statement, 1, SQL_C_SLONG, &id, 0, nullptr);
            ok = LogError(rc, "Creating trace (getdata)", statement, false, SQL_HANDLE_STMT) == 0;
            if (ok) traceId_ = id;
        }
        ResetStatement(statement);
        traceCreated_ = ok;
        return ok;
    }

    const std::string base = TraceFileBase(generation_);
    // Leftovers are removed before the length check, so they are removed even when a name that is
    // too long stops the creation.
    for (const int generation : LeftoverGenerations())
        if (!DeleteOldTraceFiles(statement, generation)) return false;
    // The limit applies to the full path including the four characters of ".trc".
    if (base.size() + 4 > maxTraceFileName) {
        traceFileName_.clear();
        lastErrorText_ = instanceName_ + ":Trace file name longer than " + std::to_string(maxTraceFileName) +
                         " characters: " + base + ".trc";
        VLOG(Vexil::Severity::error, channel) << lastErrorText_;
        return false;
    }
    // Set before the batch runs and cleared when it fails, so traceFileName_ names a file only
    // while a trace was created for it.
    traceFileName_ = base + ".trc";
    VLOG(Vexil::Severity::debug, channel) << "trace_string is:" << createFileTrace << " [" << traceSize << ", "
                                          << traceCount << ", " << base << "]";
    bool ok = ExecuteWithParameters(statement, createFileTrace,
                                    {SqlParameter::BigInt(traceSize), SqlParameter::Int(traceCount),
                                     SqlParameter::Text(base)},
                                    "Creating trace") == 0;
    if (!ok) traceFileName_.clear();
    traceCreated_ = ok;
    return ok;
}

// Below version 9 it returns the id that CreateVexilTraceID stored. Otherwise it scans every trace
// and returns the first whose file matches fileName or one of its rollover files, or -1 when none
// does or the query fails. The comparison here is case-sensitive.
int CSQLConnector::FindVexilTraceID(OdbcHandle statement, const std::string& fileName)
{
    if (versionMajor_ < 9) return traceId_;
    ResetStatement(statement);
    SQLRETURN rc = Await(statement, [&] { return SQLExecDirect(statement, (SQLCHAR*)findTrace, SQL_NTS); });
    if (LogError(rc, "Finding TraceID", statement, false, SQL_HANDLE_STMT) != 0) {
        ResetStatement(statement);
        return -1;
    }
    SQLINTEGER id = 0;
    char name[260] = {0};
    SQLLEN idIndicator = 0, nameIndicator = 0;
    rc = SQLBindCol(statement, 1, SQL_C_SLONG, &id, 0, &idIndicator);
    if (LogError(rc, "Bind 1st column (TraceID)", statement, false, SQL_HANDLE_STMT) != 0) {
        ResetStatement(statement);
        return -1;
    }
    rc = SQLBindCol(statement, 2, SQL_C_CHAR, name, sizeof name, &nameIndicator);
    if (LogError(rc, "Bind 2nd column (Filename)", statement, false, SQL_HANDLE_STMT) != 0) {
        ResetStatement(statement);
        return -1;
    }
    int result = -1;
    while (true) {
        // Cleared before each fetch, so a NULL file name compares as empty.
        name[0] = 0;
        rc = Await(statement, [&] { return SQLFetch(statement); });
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
        const std::string found = nameIndicator == SQL_NULL_DATA ? std::string() : std::string(name);
        // The trace writes the given file or its rollover files base_N.trc.
        bool match = found == fileName;
        // For example, fileName "D:\T\X_trc.trc" has 14 characters. "D:\T\X_trc_7.trc" shares the
        // first 10, has '_' at index 10, and leaves "7" as the digits between it and ".trc".
        if (!match && fileName.size() > 4 && found.size() > fileName.size() &&
            found.compare(0, fileName.size() - 4, fileName, 0, fileName.size() - 4) == 0 &&
            found.compare(found.size() - 4, 4, ".trc") == 0 && found[fileName.size() - 4] == '_') {
            const std::string number = found.substr(fileName.size() - 3, found.size() - fileName.size() - 1);
            match = !number.empty() &&
                    std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit((unsigned char)c); });
        }
        if (match) {
            result = id;
            break;
        }
    }
    // Running out of rows is the normal end; only a real fetch error is logged.
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO && rc != SQL_NO_DATA)
        LogError(rc, "Finding TraceID (fetchscroll)", statement, true, SQL_HANDLE_STMT);
    rc = SQLFreeStmt(statement, SQL_CLOSE);
    LogError(rc, "Close Cursor", statement, false, SQL_HANDLE_STMT);
    ResetStatement(statement);
    return result;
}

// Fills ownSpid_ and ownLogin_ from the read connection. If several rows came, the last one's
// values are kept. It returns true only when a row arrived, since ownSpid_ stays -1 otherwise.
bool CSQLConnector::FindVexilSPID(OdbcHandle statement)
{
    ownSpid_ = -1;
    ResetStatement(statement);
    SQLRETURN rc = Await(statement, [&] { return SQLExecDirect(statement, (SQLCHAR*)findSpid, SQL_NTS); });
    if (LogError(rc, "Find vexil SPID (execdirect)", statement, false, SQL_HANDLE_STMT) != 0) {
        ResetStatement(statement);
        return false;
    }
    SQLINTEGER spid = -1;
    SQLLEN indicator = 0;
    rc = SQLBindCol(statement, 1, SQL_C_SLONG, &spid, 0, &indicator);
    if (LogError(rc, "Find vexil SPID (Bind 1st column, SPID)", statement, false, SQL_HANDLE_STMT) != 0) {
        ResetStatement(statement);
        return false;
    }
    SQLWCHAR login[260] = {0};
    SQLLEN loginIndicator = 0;
    rc = SQLBindCol(statement, 2, SQL_C_WCHAR, login, sizeof login, &loginIndicator);
    if (LogError(rc, "Find vexil SPID (Bind 2nd column, login)", statement, false, SQL_HANDLE_STMT) != 0) {
        ResetStatement(statement);
        return false;
    }
    ownLogin_.clear();
    while ((rc = Await(statement, [&] { return SQLFetch(statement); })) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
        ownSpid_ = spid;
        // The login arrives as UTF-16 and is converted; a NULL login leaves ownLogin_ empty.
        ownLogin_ = loginIndicator == SQL_NULL_DATA
                        ? std::string()
                        : Vexil::toNarrow(std::u16string(reinterpret_cast<const char16_t*>(login)));
    }
    if (rc != SQL_NO_DATA) LogError(rc, "Find SPID", statement, true, SQL_HANDLE_STMT);
    ResetStatement(statement);
    return ownSpid_ != -1;
}

// Adds database filters first, then the own-session and permission filters, then the login
// filters. Each batch is separate, and a failure is only logged by ExecuteWithParameters, so this
// always returns true.
bool CSQLConnector::SetTraceFilters(OdbcHandle statement, int databaseExclude, const std::string& databaseList,
                                    int noPermissionFilter)
{
    std::string base = baseFilters;
    if (noPermissionFilter == 0) {
        // The @perm declaration must sit between baseFilters and permissionFilters, since the
        // latter only assigns it.
        base += versionMajor_ >= 9 ? "declare @perm bigint;" : "declare @perm int;";
        base += permissionFilters;
    }

    if (!databaseList.empty()) {
        // databaseFilter_ and databaseInclude_ are read right after this call.
        SetDatabaseFilter(databaseExclude == 0, databaseList);
        // Names go to the server as they are written (blanks included); only an empty last item is left out.
        const int comparison = databaseInclude_ ? 6 : 7;
        bool first = true;
        for (std::size_t i = 0; i < databaseFilter_.size(); ++i) {
            const std::string& item = databaseFilter_[i];
            // Only an empty last item is skipped; an empty item in the middle is sent as an empty
            // pattern.
            if (item.empty() && i + 1 == databaseFilter_.size()) break;
            // The first item always gets 0; later items get 1 when including and 0 when excluding.
            // An include list "a,b,c" sends 0,1,1, and an exclude list sends 0,0,0.
            const int logical = first ? 0 : (databaseInclude_ ? 1 : 0);
            first = false;
            ExecuteWithParameters(statement, databaseFilter,
                                  {SqlParameter::Int(traceId_), SqlParameter::Int(logical),
                                   SqlParameter::Int(comparison), SqlParameter::Text(LikeLiteral(item))},
                                  "Adding DB filters");
        }
    }

    ExecuteWithParameters(statement, base, {SqlParameter::Int(traceId_), SqlParameter::Int(ownSpid_)},
                          "Adding filters");

    if (userFilterOnServer_) {
        // Only entries of serverLoginSet_ whose value is 1 become filters.
        GroupCheckAndEnum(&serverLoginSet_);
        // An include list with patterns is applied by the row test alone: the server would drop the logins the
        // patterns admit. Exclusions are safe to apply here; patterns then exclude more on the agent's side.
        const bool patternsAdmit = !userExclude_ && !userPatterns_.empty();
        // 6 for an include list, 7 for an exclude list, as with the database filter above.
        const int comparison = 6 + (userExclude_ ? 1 : 0);
        std::vector<const char*> filters;
        if (!patternsAdmit) filters.push_back(loginFilter);
        // The session login filter is added only from version 9, whose column list holds 64; the
        // older list does not.
        if (!patternsAdmit && versionMajor_ >= 9) filters.push_back(sessionLoginFilter);
        for (const char* filter : filters) {
            bool first = true;
            for (const auto& [login, value] : serverLoginSet_) {
                if (value != 1) continue;
                const int logical = first ? 0 : (userExclude_ ? 0 : 1);
                first = false;
                ExecuteWithParameters(statement, filter,
                                      {SqlParameter::Int(traceId_), SqlParameter::Int(logical),
                                       SqlParameter::Int(comparison),
                                       SqlParameter::Text(LikeLiteral(Vexil::toNarrow(login)))},
                                      "Adding filters");
            }
        }
    }
    return true;
}

// Defines every requested event with every column of TraceColumns, then starts the trace unless
// startHeld_ holds it for StartCapture. It fails when the agent stops mid-way or when every
// definition failed. Partial failures are only logged, and if no event was requested the trace is
// started with no events.
bool CSQLConnector::StartVexilTraceID(OdbcHandle statement, const std::vector<int>& eventClassIds)
{
    ResetStatement(statement);
    SQLRETURN rc = SQLPrepare(statement, (SQLCHAR*)setEvent, SQL_NTS);
    if (LogError(rc, "Start trace (prepare)", statement, false, SQL_HANDLE_STMT) != 0) return false;
    // Local copies give the bound parameters fixed addresses; the loop changes eventId and column
    // between executions.
    SQLINTEGER traceId = traceId_, eventId = 0, column = 0;
    struct Bind {
        SQLINTEGER* value;
        const char* step;
    };
    SQLUSMALLINT number = 0;
    for (const Bind& b : {Bind{&traceId, "Start trace (bind 1st argument, TraceID)"},
                          Bind{&eventId, "Start trace (bind 2nd argument, EventID)"},
                          Bind{&column, "Start trace (bind 3rd argument, Column)"}}) {
        rc = SQLBindParameter(statement, ++number, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, b.value, 0,
                              nullptr);
        if (LogError(rc, b.step, statement, false, SQL_HANDLE_STMT) != 0) {
            ResetStatement(statement);
            return false;
        }
    }
    int attempted = 0, failures = 0;
    for (int id : eventClassIds) {
        if (!IsEventClassRequested(id, versionMajor_)) continue;
        eventId = id;
        for (int c : TraceColumns(versionMajor_)) {
            // Checked before each execution, so a long set-up stops within one statement of a stop
            // request.
            if (stopped_ && stopped_()) {
                lastErrorText_ = "the agent is stopping";
                VLOG(Vexil::Severity::info, channel) << "Trace set-up given up: the agent is stopping";
                ResetStatement(statement);
                return false;
            }
            column = c;
            ++attempted;
            rc = Await(statement, [&] { return SQLExecute(statement); });
            if (failed(rc)) {
                LogError(rc, "Setting trace (execute)", statement, false, SQL_HANDLE_STMT);
                VLOG(Vexil::Severity::error, channel) << "EventID: " << id << ", Column: " << c;
                ++failures;
            }
            // Only the cursor is closed, so the three parameter bindings stay for the next
            // execution.
            SQLFreeStmt(statement, SQL_CLOSE);
        }
    }
    if (attempted > 0 && failures == attempted) {
        ResetStatement(statement);
        return false;
    }
    if (startHeld_) {
        ResetStatement(statement);
        return true;
    }
    // The trace id is still bound as the first parameter.
    rc = Await(statement, [&] { return SQLExecDirect(statement, (SQLCHAR*)startTrace, SQL_NTS); });
    bool ok = LogError(rc, "Starting trace (execdirect)", statement, false, SQL_HANDLE_STMT) == 0;
    ResetStatement(statement);
    return ok;
}

namespace {

// Runs "EXEC sp_trace_setstatus ?,n" for the trace; the step names the failure.
bool setTraceStatus(CSQLConnector& connector, CSQLConnector::OdbcHandle statement, std::int32_t traceId, const char* sql,
                    const char* step)
{
    SQLINTEGER id = traceId;
    SQLRETURN rc = SQLBindParameter(statement, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
    if (connector.LogError(rc, "Stop trace (bind 1st parameter, TraceID", statement, false, SQL_HANDLE_STMT) != 0)
        return false;
    rc = connector.Await(statement, [&] { return SQLExecDirect(statement, (SQLCHAR*)sql, SQL_NTS); });
    const bool ok = connector.LogError(rc, step, statement, false, SQL_HANDLE_STMT) == 0;
    SQLFreeStmt(statement, SQL_CLOSE);
    SQLFreeStmt(statement, SQL_RESET_PARAMS);
    return ok;
}

}  // namespace

// Returns true only when both the stop and the close succeeded.
bool CSQLConnector::StopTrace(OdbcHandle statement, std::int32_t traceId)
{
    ResetStatement(statement);
    // Close even when stopping failed, so the trace does not outlive the connector on the server.
    const bool stopped = setTraceStatus(*this, statement, traceId, stopTrace, "Stop trace (stop, execdirect)");
    return CloseTrace(statement, traceId) && stopped;
}

// Stops only, without closing, so ResumeCapture can start the same trace again. It returns true at
// once when already stopped. When there is neither an event session nor a created trace,
// captureStopped_ stays false and false is returned.
bool CSQLConnector::StopCapture()
{
    if (captureStopped_) return true;
    if (!RestoreConnection() || !controlStatement_) return false;
    // A read still open keeps connection 1 busy.
    if (readStatement_) SQLFreeStmt(readStatement_, SQL_CLOSE);
    if (usesExtendedEvents_) {
        captureStopped_ = StopEventSession();
    } else if (method_ != CollectionMethod::none && traceCreated_ && traceId_ >= 0) {
        ResetStatement(controlStatement_);
        captureStopped_ =
            setTraceStatus(*this, controlStatement_, traceId_, stopTrace, "Stop trace (stop, execdirect)");
        ResetStatement(controlStatement_);
    }
    return captureStopped_;
}

// The generation alternates between 0 and 1: a predecessor at 0 gives 1, so the two traces write
// different files. startHeld_ makes StartVexilTraceID define the trace without starting it.
void CSQLConnector::TakeOverFrom(const CSQLConnector& previous)
{
    generation_ = 1 - previous.generation_;
    takingOver_ = true;
    startHeld_ = true;
}

// Returns true when nothing is held.
bool CSQLConnector::StartCapture()
{
    if (!startHeld_) return true;
    // Held until it succeeds: a start that failed is tried again.
    startHeld_ = !RunCapture();
    return !startHeld_;
}

// Returns true when capture was not stopped; otherwise the stop state clears only when the restart
// succeeds.
bool CSQLConnector::ResumeCapture()
{
    if (!captureStopped_) return true;
    captureStopped_ = !RunCapture();
    return !captureStopped_;
}

// Starts the event session, or sets an already created trace running.
bool CSQLConnector::RunCapture()
{
    if (!RestoreConnection() || !controlStatement_) return false;
    if (usesExtendedEvents_) return StartEventSession(controlStatement_, objectiveNumber_);
    if (!traceCreated_ || traceId_ < 0) return false;
    ResetStatement(controlStatement_);
    const bool ok = setTraceStatus(*this, controlStatement_, traceId_, startTrace, "Starting trace (execdirect)");
    ResetStatement(controlStatement_);
    return ok;
}

// Returns -1 when no file trace is being read, the connection is lost, or there is no read
// statement. Otherwise it counts rows after row_->eventSequence, the last position read.
std::int64_t CSQLConnector::CountUnreadRows(std::chrono::seconds limit)
{
    // A lost connection is not made again for a count, which stands for rows given up already.
    if (method_ != CollectionMethod::fileTrace || connectionLost_ || !readStatement_) return -1;
    // Closes any open read, because the count uses the same connection; the next LogGrab_Start
    // executes the read again from the bound position.
    SQLFreeStmt(readStatement_, SQL_CLOSE);
    // The read statement keeps its prepared text and bound buffers: the count runs on the control statement.
    return CountTraceRows(controlStatement_, traceFileName_, row_->eventSequence, limit, "Counting the unread rows");
}

// Counts the rows in fileName after position, with a query timeout of limit, and returns -1 on any
// failure, no row or a NULL count. On failure, unansweredSince_ and silenced_ get back the values
// saved before the call.
std::int64_t CSQLConnector::CountTraceRows(OdbcHandle statement, const std::string& fileName, std::int64_t position,
                                           std::chrono::seconds limit, const std::string& step)
{
    if (!statement) return -1;
    ResetStatement(statement);
    std::u16string file = Vexil::toWide(fileName);
    SQLLEN fileIndicator = static_cast<SQLLEN>(file.size() * sizeof(char16_t));
    SQLBIGINT after = position, count = -1;
    SQLLEN countIndicator = 0;
    // Whole seconds; 0 would be no limit at all.
    const auto seconds = static_cast<SQLULEN>(std::max<std::chrono::seconds::rep>(limit.count(), 1));
    // A count that runs out of its own bound says nothing of whether the server answers.
    const auto unansweredBefore = unansweredSince_;
    const bool silencedBefore = silenced_;
    SQLRETURN rc = SQLSetStmtAttr(statement, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(seconds), 0);
    if (!failed(rc))
        rc = SQLBindParameter(statement, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                              std::max<SQLULEN>(file.size(), 1), 0, file.data(), fileIndicator, &fileIndicator);
    if (!failed(rc))
        rc = SQLBindParameter(statement, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &after, 0, nullptr);
    if (!failed(rc)) rc = Await(statement, [&] { return SQLExecDirect(statement, (SQLCHAR*)countUnread, SQL_NTS); });
    if (!failed(rc)) rc = SQLBindCol(statement, 1, SQL_C_SBIGINT, &count, 0, &countIndicator);
    if (!failed(rc)) rc = Await(statement, [&] { return SQLFetch(statement); });
    if (failed(rc) || rc == SQL_NO_DATA || countIndicator == SQL_NULL_DATA) {
        if (failed(rc)) LogError(rc, step, statement, false, SQL_HANDLE_STMT);
        count = -1;
        unansweredSince_ = unansweredBefore;
        silenced_ = silencedBefore;
    }
    ResetStatement(statement);
    // The statement serves the trace's other control statements, which have the connector's limit.
    SQLSetStmtAttr(statement, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(statementTimeout_.count()), 0);
    return count;
}

// Returns the trace's status from fn_trace_getinfo, or -1 when it cannot be read, including when
// no such trace exists.
int CSQLConnector::TraceStatus(OdbcHandle statement, std::int32_t traceId)
{
    ResetStatement(statement);
    SQLINTEGER id = traceId, status = -1;
    SQLLEN statusIndicator = 0;
    SQLRETURN rc = SQLBindParameter(statement, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &id, 0, nullptr);
    if (!failed(rc)) rc = Await(statement, [&] { return SQLExecDirect(statement, (SQLCHAR*)traceStatus, SQL_NTS); });
    if (!failed(rc)) rc = SQLBindCol(statement, 1, SQL_C_SLONG, &status, 0, &statusIndicator);
    if (!failed(rc)) rc = Await(statement, [&] { return SQLFetch(statement); });
    if (failed(rc) || rc == SQL_NO_DATA || statusIndicator == SQL_NULL_DATA) {
        if (failed(rc)) LogError(rc, "Reading the trace's status", statement, false, SQL_HANDLE_STMT);
        status = -1;
    }
    ResetStatement(statement);
    return status;
}

// Status 2 is sent through setTraceStatus; the statement is reset before and after.
bool CSQLConnector::CloseTrace(OdbcHandle statement, std::int32_t traceId)
{
    ResetStatement(statement);
    const bool ok = setTraceStatus(*this, statement, traceId, closeTrace, "Stop trace (close, execdirect)");
    ResetStatement(statement);
    return ok;
}

// Below version 9 binds the three rowset columns (column id, length, data). Otherwise it binds the
// 21 columns of readFileTrace in order, column i+1 with indicator i. Bind failures are only
// logged.
void CSQLConnector::BindReadColumns()
{
    CurrentRow& r = *row_;
    if (versionMajor_ < 9) {
        struct Column {
            SQLSMALLINT type;
            void* value;
            SQLLEN size;
            SQLLEN* indicator;
            const char* word;
        } const columns[] = {
            {SQL_C_SLONG, &r.columnId, 0, &r.rowsetIndicators[0], "ColumnID"},
            {SQL_C_SLONG, &r.dataLength, 0, &r.rowsetIndicators[1], "Data Length"},
            {SQL_C_BINARY, r.data, sizeof r.data, &r.dataIndicator, "Data"},
        };
        SQLUSMALLINT number = 0;
        for (const Column& c : columns) {
            SQLRETURN rc = SQLBindCol(readStatement_, ++number, c.type, c.value, c.size, c.indicator);
            LogError(rc, std::string("Failed to bind column (") + c.word + ") in logging statement", readStatement_,
                     false, SQL_HANDLE_STMT);
        }
        return;
    }
    struct Column {
        SQLSMALLINT type;
        void* value;
        SQLLEN size;
        const char* word;
    } const columns[] = {
        {SQL_C_CHAR, r.textData, sizeof r.textData, "Text"},
        {SQL_C_SBIGINT, &r.transactionId, 0, "TransID"},
        {SQL_C_CHAR, r.ntUserName, sizeof r.ntUserName, "NTUsername"},
        {SQL_C_CHAR, r.hostName, sizeof r.hostName, "HostName"},
        {SQL_C_CHAR, r.applicationName, sizeof r.applicationName, "ApplicationName"},
        {SQL_C_CHAR, r.loginName, sizeof r.loginName, "Username"},
        {SQL_C_SLONG, &r.spid, 0, "SPID"},
        {SQL_C_CHAR, r.startTime, sizeof r.startTime, "StartTime"},
        {SQL_C_SBIGINT, &r.permissions, 0, "Permissions"},
        {SQL_C_SLONG, &r.eventSubClass, 0, "Class"},
        {SQL_C_SLONG, &r.success, 0, "Success"},
        {SQL_C_SLONG, &r.eventClass, 0, "ID"},
        {SQL_C_SLONG, &r.error, 0, "Error"},
        {SQL_C_CHAR, r.objectName, sizeof r.objectName, "ObjectName"},
        {SQL_C_CHAR, r.databaseName, sizeof r.databaseName, "DB Name"},
        {SQL_C_CHAR, r.roleName, sizeof r.roleName, "RoleName"},
        {SQL_C_CHAR, r.targetUserName, sizeof r.targetUserName, "TargetUserName"},
        {SQL_C_CHAR, r.dbUserName, sizeof r.dbUserName, "DBUserName"},
        {SQL_C_CHAR, r.targetLoginName, sizeof r.targetLoginName, "TargetLoginName"},
        {SQL_C_SBIGINT, &r.eventSequence, 0, "Sequence"},
        {SQL_C_CHAR, r.sessionLoginName, sizeof r.sessionLoginName, "SessionLoginName"},
    };
    SQLUSMALLINT number = 0;
    for (const Column& c : columns) {
        SQLRETURN rc = SQLBindCol(readStatement_, number + 1, c.type, c.value, c.size,
                                  reinterpret_cast<SQLLEN*>(&r.indicators[number]));
        ++number;
        LogError(rc, std::string("Failed to bind column (") + c.word + ") in logging statement", readStatement_, false,
                 SQL_HANDLE_STMT);
    }
}

// Prepares the read for the trace type and binds its parameters by address. Because
// row_->eventSequence is parameter 2 and also the fetch buffer, every row fetched moves the next
// execution's start. traceFileNameParameter_ must not change while it is bound.
bool CSQLConnector::PrepareTraceStatements()
{
    ResetStatement(readStatement_);
    const char* text = versionMajor_ < 9 ? readRowsetTrace : readFileTrace;
    SQLRETURN rc = SQLPrepare(readStatement_, (SQLCHAR*)text, SQL_NTS);
    if (LogError(rc, "Preparing log statement", readStatement_, false, SQL_HANDLE_STMT) != 0) return false;
    if (versionMajor_ < 9) {
        rc = SQLBindParameter(readStatement_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &traceId_, 0,
                              nullptr);
        if (LogError(rc, "Failed to bind 1st parameter (SPID) in logging statement", readStatement_, false,
                     SQL_HANDLE_STMT) != 0)
            return false;
    } else {
        // The trace file and the position: each execution continues after the last row fetched.
        traceFileNameParameter_ = Vexil::toWide(traceFileName_);
        // The int64 field stands in for SQLLEN, which the static_assert requires to be 64 bits.
        traceFileNameIndicator_ = static_cast<std::int64_t>(traceFileNameParameter_.size() * sizeof(char16_t));
        rc = SQLBindParameter(readStatement_, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                              std::max<SQLULEN>(traceFileNameParameter_.size(), 1), 0, traceFileNameParameter_.data(),
                              traceFileNameIndicator_, reinterpret_cast<SQLLEN*>(&traceFileNameIndicator_));
        if (LogError(rc, "Failed to bind 1st parameter (file name) in logging statement", readStatement_, false,
                     SQL_HANDLE_STMT) != 0)
            return false;
        rc = SQLBindParameter(readStatement_, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0,
                              &row_->eventSequence, 0, nullptr);
        if (LogError(rc, "Failed to bind 2nd parameter (sequence) in logging statement", readStatement_, false,
                     SQL_HANDLE_STMT) != 0)
            return false;
    }

    // The read columns are bound last, after the error statement is ready; if it fails, the read
    // statement keeps no column bindings.
    if (!PrepareErrorTextStatement()) return false;
    BindReadColumns();
    return true;
}

// Clears errorTexts_ and prepares the error lookup with row_->error bound as its parameter, so
// each execution looks up the current row's error. A failed column binding is logged but not
// treated as failure.
bool CSQLConnector::PrepareErrorTextStatement()
{
    errorTexts_.clear();
    ResetStatement(errorTextStatement_);
    SQLRETURN rc = SQLPrepare(errorTextStatement_, (SQLCHAR*)errorText, SQL_NTS);
    if (LogError(rc, "Preparing ErrorString statement", errorTextStatement_, false, SQL_HANDLE_STMT) != 0) return false;
    rc = SQLBindParameter(errorTextStatement_, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &row_->error, 0,
                          nullptr);
    if (LogError(rc, "Failed to bind 1st parameter (Error) in ErrorString statement", errorTextStatement_, false,
                 SQL_HANDLE_STMT) != 0)
        return false;
    rc = SQLBindCol(errorTextStatement_, 1, SQL_C_CHAR, row_->errorString, sizeof row_->errorString,
                    reinterpret_cast<SQLLEN*>(&row_->errorStringIndicator));
    LogError(rc, "Failed to bind column (ErrorString) in ErrorString statement", errorTextStatement_, false,
             SQL_HANDLE_STMT);
    return true;
}

// For example, "a_b%[c" becomes "a[_]b[%][[]c"; "]" and all other characters pass unchanged.
std::string CSQLConnector::LikeLiteral(const std::string& name)
{
    // Trace filters compare with LIKE; a name stands for itself, its wildcard characters in brackets.
    std::string out;
    for (char c : name) {
        if (c == '_' || c == '%' || c == '[') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

// A linear search of agentSpids_; an empty list matches nothing.
bool CSQLConnector::IsOwnSession(std::int32_t spid) const
{
    return std::find(agentSpids_.begin(), agentSpids_.end(), spid) != agentSpids_.end();
}

// Marks no row available and stores rowsetNone so a rowset read does not reuse a begin row, then
// executes the read. On success readStatus_ becomes end until a row is fetched. A failed reconnect
// or a missing statement sets it to failed.
int CSQLConnector::LogGrab_Start()
{
    rowAvailable_ = false;
    row_->columnId = rowsetNone;
    if (!RestoreConnection()) {
        readStatus_ = ReadStatus::failed;
        return SQL_ERROR;
    }
    if (usesExtendedEvents_) return ReadNextSessionFile(readStatement_);
    if (!readStatement_) {
        readStatus_ = ReadStatus::failed;
        return LogError(SQL_INVALID_HANDLE, "LogGrab_Start Trace(execute)", nullptr, false, SQL_HANDLE_STMT);
    }
    SQLFreeStmt(readStatement_, SQL_CLOSE);
    SQLRETURN rc = Await(readStatement_, [&] { return SQLExecute(readStatement_); });
    int result = LogError(rc, "LogGrab_Start Trace(execute)", readStatement_, false, SQL_HANDLE_STMT);
    readStatus_ = result == 0 ? ReadStatus::end : ReadStatus::failed;
    return result;
}

// Drops any pending row and closes the cursor, keeping the prepared text and the bindings.
int CSQLConnector::CloseLogCursor()
{
    rowAvailable_ = false;
    if (!readStatement_) return SQL_INVALID_HANDLE;
    return SQLFreeStmt(readStatement_, SQL_CLOSE);
}

// Without a read statement, it marks failure and returns false.
bool CSQLConnector::LogGrab_Next()
{
    if (!readStatement_) {
        rowAvailable_ = false;
        readStatus_ = ReadStatus::failed;
        return false;
    }
    if (usesExtendedEvents_) return NextSessionRow();
    return versionMajor_ < 9 ? NextRowsetTraceRow() : NextFileTraceRow();
}

// Fetches until a row from another session arrives, the rows run out, or a fetch fails. Rows of
// the agent's own sessions or connections are counted in ownSessionRows_ and skipped. The bound
// position still advances past them.
bool CSQLConnector::NextFileTraceRow()
{
    while (true) {
        rowAvailable_ = false;
        row_->clearFields();
        SQLRETURN rc = Await(readStatement_, [&] { return SQLFetch(readStatement_); });
        if (rc == SQL_NO_DATA) {
            readStatus_ = ReadStatus::end;
            return false;
        }
        if (failed(rc)) {
            // The position stays at the last row fetched: the next turn reads from there again.
            VLOG(Vexil::Severity::error, channel) << "++++++++++++++++++++++ evtseq [" << row_->eventSequence << "]";
            VLOG(Vexil::Severity::error, channel) << "++++++++++++++++++++++ error fetching logs [" << rc << "]";
            LogError(rc, rc == SQL_ERROR ? "LogGrab_Next [ERROR:SQL_ERROR]" : "LogGrab_Next [ERROR:SQL_INVALID_HANDLE]",
                     readStatement_, true, SQL_HANDLE_STMT);
            readStatus_ = ReadStatus::failed;
            return false;
        }
        // Recorded for every row fetched, including rows skipped below.
        lastEventSequence_ = row_->eventSequence;
        if (rc == SQL_SUCCESS_WITH_INFO)
            VLOG(Vexil::Severity::warning, channel) << instanceName_ << ":Row with EventSequence " << lastEventSequence_
                                                    << " was cut to the sizes of its fields";
        if (IsOwnSession(row_->spid) || IsOwnConnectionRow()) {
            ++ownSessionRows_;
            continue;
        }
        VLOG(Vexil::Severity::debug, channel) << "++++++++++++++++++++++ events found, grabbing";
        rowAvailable_ = true;
        readStatus_ = ReadStatus::row;
        return true;
    }
}

namespace {

// A text column of the rowset trace: UTF-16LE data to UTF-8, cut to the field at a character boundary.
void copyWideData(char* field, std::size_t capacity, const unsigned char* data, std::size_t length)
{
    std::string narrow = Vexil::toNarrow(
        Vexil::fromUtf16Bytes(std::string_view(reinterpret_cast<const char*>(data), length & ~std::size_t(1))));
    const std::string_view cut = Vexil::utf8Prefix(narrow, capacity - 1);
    std::memcpy(field, cut.data(), cut.size());
    field[cut.size()] = 0;
}

// Data longer than limit or than the field is ignored and leaves the field as it was. Otherwise
// the field is zeroed and its first length bytes are filled.
template <typename Field>
void copyNumber(Field& field, const unsigned char* data, std::size_t length, std::size_t limit)
{
    if (length > limit || length > sizeof field) return;
    field = 0;
    std::memcpy(&field, data, length);
}

}  // namespace

// Builds one event from a run of column rows: a begin row resets the fields and sets class and
// subclass, and the rows after it fill fields by column id. The next begin row, or the end of the
// rowset, completes the event. When the rowset runs out, the read executes once more, and a fresh
// execution that brings nothing ends it.
bool CSQLConnector::NextRowsetTraceRow()
{
    CurrentRow& r = *row_;
    rowAvailable_ = false;
    bool assembling = false;
    bool freshExecution = false;
    // The begin row of the next event may be left over from the previous call.
    bool fetchNext = r.columnId != rowsetEventBegin;
    while (true) {
        if (fetchNext) {
            SQLRETURN rc = Await(readStatement_, [&] { return SQLFetch(readStatement_); });
            if (rc == SQL_NO_DATA || failed(rc)) {
                if (failed(rc)) LogError(rc, "LogGrab_Next", readStatement_, true, SQL_HANDLE_STMT);
                // At the end of data, an event being built is returned unless it belongs to the
                // agent's own session; an own event is counted and dropped.
                if (assembling && !IsOwnSession(r.spid)) {
                    r.columnId = rowsetNone;
                    rowAvailable_ = true;
                    readStatus_ = ReadStatus::row;
                    return true;
                }
                if (assembling) ++ownSessionRows_;
                // Nothing more in this rowset; a fresh execution that brings nothing ends the read.
                if (r.columnId == rowsetEnd || failed(rc) || freshExecution) {
                    readStatus_ = failed(rc) ? ReadStatus::failed : ReadStatus::end;
                    return false;
                }
                CloseLogCursor();
                if (LogGrab_Start() != 0) return false;
                freshExecution = true;
                assembling = false;
                continue;
            }
            freshExecution = false;
        }
        fetchNext = true;
        // A negative indicator, such as NULL, gives length 0; a longer value is clamped to the
        // buffer size.
        const std::size_t length =
            r.dataIndicator < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(r.dataIndicator), sizeof r.data);
        const unsigned char* d = r.data;
        switch (r.columnId) {
        case 1: copyWideData(r.textData, sizeof r.textData, d, length); break;
        case 6: copyWideData(r.ntUserName, sizeof r.ntUserName, d, length); break;
        case 11: copyWideData(r.loginName, sizeof r.loginName, d, length); break;
        case 34: copyWideData(r.objectName, sizeof r.objectName, d, length); break;
        case 35: copyWideData(r.databaseName, sizeof r.databaseName, d, length); break;
        case 38: copyWideData(r.roleName, sizeof r.roleName, d, length); break;
        case 39: copyWideData(r.targetUserName, sizeof r.targetUserName, d, length); break;
        case 40: copyWideData(r.dbUserName, sizeof r.dbUserName, d, length); break;
        case 42: copyWideData(r.targetLoginName, sizeof r.targetLoginName, d, length); break;
        case 4: copyNumber(r.transactionId, d, length, 8); break;
        case 19: copyNumber(r.permissions, d, length, 8); break;
        case 31: copyNumber(r.error, d, length, 8); break;
        case 12: copyNumber(r.spid, d, length, 4); break;
        case 21: copyNumber(r.eventSubClass, d, length, 4); break;
        case 23: copyNumber(r.success, d, length, 4); break;
        case 27: copyNumber(r.eventClass, d, length, 4); break;
        // Fills StartTime only when 14 to 16 bytes arrived, read as up to eight 16-bit values. The
        // third value is not used and milliseconds are always written as .000.
        case 14:
            if (length <= 16 && length >= 14) {
                std::uint16_t t[8] = {0};
                std::memcpy(t, d, length);
                std::snprintf(r.startTime, sizeof r.startTime, "%04d-%02d-%02d %02d:%02d:%02d.000", t[0], t[1], t[3],
                              t[4], t[5], t[6]);
            }
            break;
        case rowsetEventBegin:
            // The begin row stays in row_->columnId, and the next call handles it through
            // fetchNext.
            if (assembling && !IsOwnSession(r.spid)) {
                // This begin row starts the next event, handled at the next call.
                rowAvailable_ = true;
                readStatus_ = ReadStatus::row;
                return true;
            }
            if (assembling) ++ownSessionRows_;
            {
                // Low 16 bits give the class and high 16 bits the subclass: 0x0002000E gives class
                // 14 and subclass 2. A value shorter than 4 bytes leaves the upper bytes zero.
                std::uint32_t classes = 0;
                std::memcpy(&classes, d, std::min<std::size_t>(length, 4));
                // Clears the fields so nothing from the previous event, its spid included, carries
                // into this one.
                r.clearFields();
                r.eventClass = static_cast<std::int32_t>(classes & 0xFFFF);
                r.eventSubClass = static_cast<std::int16_t>(classes >> 16);
                assembling = true;
            }
            break;
        default: break;
        }
    }
}
