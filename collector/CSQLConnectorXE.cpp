// The connector's Extended Events session: set-up, incremental reading of its .xel files and removal.
//
// Event session DDL takes no parameters, so every outside value in it is quoted: identifiers in [ ] with every ]
// doubled, texts as N'...' with every ' doubled, and event names are accepted only as package.event of identifier
// characters. The reads of the session's files take the paths and the offset as bound parameters. Each event's
// XML is read whole and parsed as XML: a value is taken only from its own element, never from text a user wrote.

#include "collector/CSQLConnector.h"
#include "collector/CurrentRow.h"
#include "collector/EventXmlReader.h"
#include "collector/WideColumn.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "common/UnicodeText.h"
#include "common/platform/WideText.h"
#include "common/platform/WindowsPath.h"

#include <sql.h>
#include <sqlext.h>

#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <system_error>

VEXIL_FILE_LOGGER()

namespace {

const char* const channel = "SQLConnector";

constexpr std::size_t maxExtendedEvents = 150;
// What is kept of one action value; larger than every field it fills, so a cut value is cut again at a character.
constexpr std::size_t maxEventValue = 1024;
// The event_data column is read in pieces of this many UTF-16 units.
constexpr std::size_t eventDataPiece = 32768;

const char* const readColumns =
    "SELECT module_guid,package_guid,object_name,event_data,file_name,file_offset FROM "
    "sys.fn_xe_file_target_read_file(";

// A blank, a line feed, a blank and fifteen tabs: the layout the session's DDL has always had.
const std::string sep = " \n " + std::string(15, '\t');

bool failed(SQLRETURN rc) { return rc == SQL_ERROR || rc == SQL_INVALID_HANDLE; }

std::string quoteIdentifier(const std::string& name)
{
    std::string out = "[";
    for (char c : name) {
        out += c;
        if (c == ']') out += ']';
    }
    return out + "]";
}

std::string quoteLiteral(const std::string& text)
{
    std::string out = "N'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// ASCII only, whatever the locale says a letter is.
bool isIdentifierStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentifierChar(char c) { return isIdentifierStart(c) || (c >= '0' && c <= '9'); }

// Copies at most capacity - 1 bytes, never splitting a UTF-8 character.
void copyText(char* field, std::size_t capacity, const std::string& value)
{
    const std::string_view cut = Vexil::utf8Prefix(value, capacity - 1);
    std::memcpy(field, cut.data(), cut.size());
    field[cut.size()] = 0;
}

}  // namespace

// How one value of the event XML becomes a field of the current row: the <value> of the event's action of that
// name and package.
struct XmlFieldRule {
    enum Kind { text = 0, number = 1 } kind;
    char* textField;
    std::size_t capacity;
    std::int64_t* numberField;
    std::int32_t* smallNumberField;  // a number held in a 32-bit field of the row
    std::string action;
    std::string package;
};

// The text and the parameters of one read of the session's files.
struct SessionReadRequest {
    std::string filePattern;  // every file of the session
    std::string fileName;     // empty: every file from its start
    std::int64_t offset = 0;  // 0: that file from its start; otherwise the session's files from there on

    bool fromOffset() const { return !fileName.empty() && offset != 0; }
    std::string buildStatement() const
    {
        return std::string(readColumns) + (fromOffset() ? "?, null, ?, ?);" : "?, null, null, null);");
    }
};

struct CSQLConnector::SessionState {
    // The server's spelling of a file and the listing's are one file: Windows compares paths without regard to
    // case, and a folder written with a trailing or doubled separator names the same files.
    struct PathLess {
        static std::string key(const std::string& path)
        {
            std::string out;
            for (std::size_t i = 0; i < path.size(); ++i) {
                const char c = path[i] == '/' ? '\\' : path[i];
                if (c == '\\' && i > 1 && !out.empty() && out.back() == '\\') continue;
                out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            return out;
        }
        bool operator()(const std::string& a, const std::string& b) const { return key(a) < key(b); }
    };

    std::string sessionName;
    std::map<std::string, SessionFileState, PathLess> files;
    bool noReadStarted = true;
    // The event XML is read whole, in pieces; what is kept of it is bounded by the fields it fills.
    EventXmlReader reader{sizeof(CurrentRow::textData) - 1, maxEventValue};
    std::vector<XmlFieldRule> rules;

    // The read under way: the file chosen, its content when chosen, and the events of each file seen so far.
    std::string chosenFile;
    std::string chosenDigest;
    std::map<std::string, std::int64_t, PathLess> seenAtOffset;
    std::set<std::string, PathLess> touched;

    // Columns of the read statement: the first three bound, the others read after each fetch in their order
    // (event_data in pieces, as long as it is).
    unsigned char moduleGuid[16];
    unsigned char packageGuid[16];
    WideColumn objectName{512};
    std::string fileName;
    std::int64_t fileOffset = 0;
    SQLLEN indicators[2] = {0};

    // Texts taken from the XML.
    char packageName[256];
    char principalName[260];

    // Parameters of the read statement; they live as long as the statement may use them.
    std::u16string patternParameter;
    std::u16string fileParameter;
    std::int64_t offsetParameter = 0;
    SQLLEN patternIndicator = 0;
    SQLLEN fileIndicator = 0;

    void clearColumns()
    {
        std::memset(moduleGuid, 0, sizeof moduleGuid);
        std::memset(packageGuid, 0, sizeof packageGuid);
        fileName.clear();
        fileOffset = 0;
        packageName[0] = 0;
        principalName[0] = 0;
    }
};

void CSQLConnector::SessionStateDeleter::operator()(SessionState* state) const { delete state; }

CSQLConnector::SessionState& CSQLConnector::Session()
{
    if (session_) return *session_;
    session_.reset(new SessionState);
    SessionState& s = *session_;
    s.clearColumns();
    CurrentRow& r = *row_;
    auto textRule = [](char* field, std::size_t capacity, const char* action) {
        return XmlFieldRule{XmlFieldRule::text, field, capacity, nullptr, nullptr, action, "sqlserver"};
    };
    s.rules = {
        textRule(r.databaseName, sizeof r.databaseName, "database_name"),
        textRule(r.ntUserName, sizeof r.ntUserName, "nt_username"),
        textRule(r.loginName, sizeof r.loginName, "username"),
        textRule(r.sessionLoginName, sizeof r.sessionLoginName, "session_nt_username"),
        textRule(r.hostName, sizeof r.hostName, "client_hostname"),
        textRule(r.applicationName, sizeof r.applicationName, "client_app_name"),
        textRule(s.principalName, sizeof s.principalName, "session_server_principal_name"),
        XmlFieldRule{XmlFieldRule::number, nullptr, 0, &r.transactionId, nullptr, "transaction_id", "sqlserver"},
        XmlFieldRule{XmlFieldRule::number, nullptr, 0, nullptr, &r.error, "last_error", "package0"},
        XmlFieldRule{XmlFieldRule::number, nullptr, 0, &r.eventSequence, nullptr, "event_sequence", "package0"},
    };
    return s;
}

const std::string& CSQLConnector::GetSessionName() const
{
    static const std::string none;
    return session_ ? session_->sessionName : none;
}

std::map<std::string, CSQLConnector::SessionFileState> CSQLConnector::GetSessionFiles() const
{
    if (!session_) return {};
    return {session_->files.begin(), session_->files.end()};
}

bool CSQLConnector::IsExtendedEventName(const std::string& name)
{
    const std::size_t dot = name.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (i == dot) continue;
        const bool first = i == 0 || i == dot + 1;
        if (first ? !isIdentifierStart(name[i]) : !isIdentifierChar(name[i])) return false;
    }
    return true;
}

bool CSQLConnector::SetUpExtendedEvents()
{
    SessionState& s = Session();
    s.files.clear();
    s.noReadStarted = true;
    s.sessionName = SessionName(instanceName_, objectiveNumber_, generation_);

    SetDatabaseFilter(databaseExclude_ == 0, databaseList_);
    VLOG(Vexil::Severity::info, channel) << "Creating Extended Event Session " << s.sessionName << " for objective "
                                         << objectiveNumber_;

    if (!CreateEventSession(controlStatement_, tracePath_, traceSize_, traceCount_, extendedEvents_)) return false;
    if (!startHeld_ && !StartEventSession(controlStatement_, objectiveNumber_)) return false;
    // The agent's own connection, whose reads of the session's files the session records as well.
    if (!FindVexilSPID(readStatement_)) return false;
    // The error numbers of the events are looked up like those of a trace.
    if (!PrepareErrorTextStatement()) return false;
    return InitReadExtendedEventSession(readStatement_, "", 0);
}

std::string CSQLConnector::SessionName(const std::string& instanceName, int objectiveNumber, int generation)
{
    // Objectives are numbered per instance, and instances may share a trace folder: the name carries the instance.
    // "-" cannot stand in an instance name, so the names of two instances never start alike, and the objective
    // number is followed by the server's "_" and digits only, or by the "B" of the other name.
    return "VexilMSSQL_" + instanceName + "-Objective_" + std::to_string(objectiveNumber) + (generation == 0 ? "" : "B");
}

bool CSQLConnector::CheckExtendedEvents()
{
    if (versionMajor_ <= 10) {
        VLOG(Vexil::Severity::error, channel) << "Extended events are only supported starting from SQL server 2012";
        return false;
    }
    if (!usesExtendedEvents_ || !session_) {
        VLOG(Vexil::Severity::error, channel) << "Extended events are not enabled for this objective";
        return false;
    }
    if (!controlStatement_) {
        VLOG(Vexil::Severity::error, channel) << "Extended events statement is not initialized";
        return false;
    }
    return true;
}

void CSQLConnector::DropEventSession()
{
    if (!CheckExtendedEvents()) return;
    DropEventSessionNamed(session_->sessionName);
}

void CSQLConnector::DropEventSessionNamed(const std::string& name)
{
    const std::string sql = "IF EXISTS(SELECT * FROM sys.server_event_sessions WHERE name=" + quoteLiteral(name) +
                            ") DROP EVENT SESSION" + quoteIdentifier(name) + " ON SERVER;";
    // A failure is logged by the check and changes no last error: the removal goes on.
    std::string error;
    ExecuteWithParameters(controlStatement_, sql, {}, "Cannot stop Extended Event Session : " + name + " : ", &error);
}

namespace {

// Only the session's own files: the name it was given, then "_" and digits groups (the server's rollover and time
// stamp parts). Another objective's files (objective 10 beside objective 1) never match.
bool isOwnSessionFile(const std::string& leaf, const std::string& sessionName)
{
    const std::string lower = Vexil::foldCase(leaf);
    const std::string head = Vexil::foldCase(sessionName) + "_";
    const std::string tail = ".xel";
    if (lower.size() < head.size() + 1 + tail.size()) return false;
    if (lower.compare(0, head.size(), head) != 0) return false;
    if (lower.compare(lower.size() - tail.size(), tail.size(), tail) != 0) return false;
    const std::string middle = lower.substr(head.size() - 1, lower.size() - head.size() + 1 - tail.size());
    char previous = 0;
    for (char c : middle) {
        if (c == '_') {
            if (previous == '_') return false;
        } else if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        previous = c;
    }
    return previous != '_';
}

}  // namespace

std::size_t CSQLConnector::DeleteSessionFiles()
{
    std::size_t removed = DeleteTraceFiles();
    if (!usesExtendedEvents_ || !session_) return removed;
    const std::string& sessionName = session_->sessionName;
    return removed +
           DeleteOwnFiles([&sessionName](const std::string& leaf) { return isOwnSessionFile(leaf, sessionName); });
}

bool CSQLConnector::CreateEventSession(OdbcHandle statement, const std::string& tracePath, int traceSize,
                                       int traceCount, const std::vector<std::string>& eventNames)
{
    if (!CheckExtendedEvents()) return false;
    if (eventNames.size() > maxExtendedEvents) {
        LogError(SQL_ERROR,
                 "Maximum exended events per objective should be less than " + std::to_string(maxExtendedEvents),
                 statement, false, SQL_HANDLE_STMT);
        return false;
    }
    // A name that is not package.event would become part of the DDL; the session is not created at all, as the
    // server itself refuses a session with one unknown event.
    for (const std::string& name : eventNames) {
        if (name.empty() || IsExtendedEventName(name)) continue;
        lastErrorText_ = instanceName_ + ":Extended Event name refused, package.event expected: \"" + name + "\"";
        VLOG(Vexil::Severity::error, channel) << lastErrorText_;
        return false;
    }

    // A session an earlier run left goes with its files, which no read of this run will see; beside a running
    // predecessor, only the name it does not use.
    std::size_t leftovers = DeleteTraceFiles();
    for (const int generation : LeftoverGenerations()) {
        const std::string name = SessionName(instanceName_, objectiveNumber_, generation);
        DropEventSessionNamed(name);
        leftovers += DeleteOwnFiles([&name](const std::string& leaf) { return isOwnSessionFile(leaf, name); });
    }
    ReportGivenUpFiles(leftovers);

    const std::string& name = session_->sessionName;
    std::string actions = " ( ACTION" + sep + "(" + sep + "package0.collect_system_time";
    for (const char* a : {", package0.event_sequence", ", package0.last_error", ", sqlos.task_time",
                          ", sqlserver.client_app_name", ", sqlserver.client_hostname", ", sqlserver.database_id",
                          ", sqlserver.database_name", ", sqlserver.nt_username", ", sqlserver.server_instance_name",
                          ", sqlserver.server_principal_name", ", sqlserver.session_nt_username",
                          ", sqlserver.session_server_principal_name", ", sqlserver.sql_text",
                          ", sqlserver.transaction_id", ", sqlserver.username \n"})
        actions += sep + a;
    actions += versionMajor_ < 15 ? ")" : ", sqlserver.num_response_rows \n )";

    std::string where;
    if (userFilterOnServer_) {
        GroupCheckAndEnum(&serverLoginSet_);
        std::vector<std::string> databases;
        for (const std::string& d : databaseFilter_)
            if (!d.empty()) databases.push_back(d);
        std::vector<std::string> logins;
        for (const auto& [login, value] : serverLoginSet_)
            if (value == 1) logins.push_back(Vexil::toNarrowString(login));
        // An include list with patterns is applied by the row test alone: the server would drop the logins the
        // patterns admit. Exclusions are safe to apply here; patterns then exclude more on the agent's side.
        if (!userExclude_ && !userPatterns_.empty()) logins.clear();
        if (!logins.empty()) {
            where += databases.empty() ? " WHERE ( " : " WHERE ( ( ";
            for (std::size_t i = 0; i < logins.size(); ++i) {
                if (i > 0) where += userExclude_ ? " AND " : " OR ";
                // Logins compare without regard to case, as the agent compares them.
                where += std::string("([sqlserver].[") +
                         (userExclude_ ? "not_equal_i_sql_unicode_string" : "equal_i_sql_unicode_string") +
                         "]([sqlserver].[username]," + quoteLiteral(logins[i]) + "))";
            }
            where += " ) ";
        }
        if (!databases.empty()) {
            where += logins.empty() ? " WHERE ( " : " AND ( ";
            for (std::size_t i = 0; i < databases.size(); ++i) {
                if (i > 0) where += databaseInclude_ ? " OR " : " AND ";
                // Database names compare without regard to case, as logins do.
                where += std::string("([sqlserver].[") +
                         (databaseInclude_ ? "equal_i_sql_unicode_string" : "not_equal_i_sql_unicode_string") +
                         "]([sqlserver].[database_name]," + quoteLiteral(databases[i]) + "))";
            }
            where += logins.empty() ? " ) " : " ) ) ";
        }
    }

    std::string sql = "IF EXISTS(SELECT * FROM sys.server_event_sessions WHERE name=" + quoteLiteral(name) + ")" +
                      sep + "DROP EVENT SESSION" + quoteIdentifier(name) + " ON SERVER;" + sep +
                      "CREATE EVENT SESSION" + quoteIdentifier(name) + " ON SERVER \n";
    for (const std::string& event : eventNames)
        if (!event.empty()) sql += "ADD EVENT " + event + " " + actions + where + " ) ,";
    sql.pop_back();

    // 3 x size - 1 MB of buffers, capped at 2044 MB (a size of 0 or less takes the cap too).
    std::int64_t memory = 3 * static_cast<std::int64_t>(traceSize) - 1;
    if (memory < 0 || memory >= 2045) memory = 2044;
    const std::int64_t eventSize = static_cast<std::int64_t>(static_cast<float>(memory) / 3 * 2) - 1;
    sql += "ADD TARGET package0.event_file(SET filename = " + quoteLiteral(tracePath + "\\" + name + ".xel") +
           ", max_file_size = (" + std::to_string(traceSize) + "), max_rollover_files = (" +
           std::to_string(traceCount) + ")) \n";
    sql += "WITH(" + sep + "MAX_MEMORY = " + std::to_string(memory) + " MB" + sep +
           ", MAX_EVENT_SIZE = " + std::to_string(eventSize) + " MB" + sep +
           ", EVENT_RETENTION_MODE = ALLOW_SINGLE_EVENT_LOSS" + sep + ", MAX_DISPATCH_LATENCY = 1 SECONDS" + sep +
           ", MEMORY_PARTITION_MODE = NONE" + sep + ", TRACK_CAUSALITY = ON" + sep + ", STARTUP_STATE = OFF" +
           sep + ");";
    return ExecuteWithParameters(statement, sql, {}, "Cannot create Extended Event Session") == 0;
}

bool CSQLConnector::StartEventSession(OdbcHandle statement, int objectiveNumber)
{
    (void)objectiveNumber;
    if (!CheckExtendedEvents()) return false;
    const std::string sql = "ALTER EVENT SESSION " + quoteIdentifier(session_->sessionName) + " ON SERVER STATE = start;";
    return ExecuteWithParameters(statement, sql, {}, "Cannot start Extended Event Session") == 0;
}

bool CSQLConnector::StopEventSession()
{
    if (!CheckExtendedEvents()) return false;
    const std::string& name = session_->sessionName;
    const std::string sql = "ALTER EVENT SESSION " + quoteIdentifier(name) + " ON SERVER STATE = stop;";
    // A failure is logged and changes no last error: the session is then dropped as it runs.
    std::string error;
    return ExecuteWithParameters(controlStatement_, sql, {}, "Cannot stop Extended Event Session : " + name + " : ",
                                 &error) == 0;
}

bool CSQLConnector::InitReadExtendedEventSession(OdbcHandle statement, const std::string& fileName,
                                                 std::int64_t offset)
{
    if (!CheckExtendedEvents()) return false;
    SessionState& s = *session_;
    // The server names its files S_<n>_<time>.xel; "S*.xel" would also take those of objective 10 for objective 1.
    const SessionReadRequest request{tracePath_ + "\\" + s.sessionName + "_*.xel", fileName, offset};
    const std::string sql = request.buildStatement();

    ResetStatement(statement);
    SQLRETURN rc = SQLPrepare(statement, (SQLCHAR*)sql.c_str(), SQL_NTS);
    if (LogError(rc, "Cannot read from Extended Event Session", statement, false, SQL_HANDLE_STMT) != 0) return false;

    s.clearColumns();
    struct Column {
        SQLRETURN rc;
        const char* step;
    } const columns[] = {
        // The GUIDs are not used; their 16 bytes are taken as they come.
        {SQLBindCol(statement, 1, SQL_C_BINARY, s.moduleGuid, sizeof s.moduleGuid, &s.indicators[0]),
         "Failed to bind 1st parameter (module_guid) in logging statement"},
        {SQLBindCol(statement, 2, SQL_C_BINARY, s.packageGuid, sizeof s.packageGuid, &s.indicators[1]),
         "Failed to bind 2st parameter (package_guid) in logging statement"},
        {s.objectName.Bind(statement, 3), "Failed to bind 3rd parameter (object_name) in logging statement"},
    };
    for (const Column& c : columns)
        if (LogError(c.rc, c.step, statement, false, SQL_HANDLE_STMT) != 0) return false;

    auto bindText = [&](SQLUSMALLINT position, std::u16string& value, SQLLEN& indicator, const std::string& text) {
        value = Vexil::toWideString(text);
        indicator = static_cast<SQLLEN>(value.size() * sizeof(char16_t));
        return SQLBindParameter(statement, position, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR,
                                std::max<SQLULEN>(value.size(), 1), 0, value.data(), indicator, &indicator);
    };
    const std::string bindStep = "Cannot read from Extended Event Session (bind parameter)";
    if (request.fromOffset()) {
        s.offsetParameter = offset;
        rc = bindText(1, s.patternParameter, s.patternIndicator, request.filePattern);
        if (!failed(rc)) rc = bindText(2, s.fileParameter, s.fileIndicator, fileName);
        if (!failed(rc))
            rc = SQLBindParameter(statement, 3, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &s.offsetParameter, 0,
                                  nullptr);
    } else {
        rc = bindText(1, s.patternParameter, s.patternIndicator, fileName.empty() ? request.filePattern : fileName);
    }
    if (LogError(rc, bindStep, statement, false, SQL_HANDLE_STMT) != 0) return false;

    rc = Await(statement, [&] { return SQLExecute(statement); });
    return LogError(rc, "InitReadExtendedEventSession (execute)", statement, false, SQL_HANDLE_STMT) == 0;
}

void CSQLConnector::RefreshSessionFiles()
{
    SessionState& s = Session();
    const std::filesystem::path folder = Vexil::WindowsPath::toLocal(tracePath_);
    if (folder.empty()) return;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string leaf = it->path().filename().string();
        std::error_code typeError;
        if (!it->is_regular_file(typeError) || !isOwnSessionFile(leaf, s.sessionName)) continue;
        // A new file is read at its first visit: events already in it must not wait for the next change.
        s.files.emplace(tracePath_ + "\\" + leaf, SessionFileState{});
    }
    if (ec)
        VLOG(Vexil::Severity::error, channel) << "Failed reading the existing extended event session file: "
                                              << ec.message();
    if (s.files.size() > 10) {
        for (auto f = s.files.begin(); f != s.files.end();) {
            std::error_code existsError;
            if (!std::filesystem::exists(Vexil::WindowsPath::toLocal(f->first), existsError) && !existsError)
                f = s.files.erase(f);
            else
                ++f;
        }
    }
}

int CSQLConnector::ReadNextSessionFile(OdbcHandle statement)
{
    SessionState& s = Session();
    readStatus_ = ReadStatus::end;
    RefreshSessionFiles();
    if (s.files.empty()) return 0;

    s.noReadStarted = true;
    bool readFailed = false;
    for (auto& [path, state] : s.files) {
        if (state.readThisRound) continue;
        // Unchanged since a read through it reached its end: nothing new in it.
        const std::string digest = Vexil::sha512OfFile(Vexil::WindowsPath::toLocal(path).string());
        if (digest.empty() || digest == state.digest) continue;
        state.readThisRound = true;
        s.chosenFile = path;
        s.chosenDigest = digest;
        s.seenAtOffset.clear();
        s.touched.clear();
        // A buffer whose events were not all taken is read again from the buffer before it; the events already
        // taken are passed over by RecordSessionFileOffset.
        const std::int64_t from = state.bufferComplete ? state.readOffset : state.restartOffset;
        if (InitReadExtendedEventSession(statement, path, from)) {
            s.noReadStarted = false;
            return 0;
        }
        readFailed = true;
    }
    for (auto& entry : s.files) entry.second.readThisRound = false;
    if (readFailed) readStatus_ = ReadStatus::failed;
    return 0;
}

bool CSQLConnector::RecordSessionFileOffset(const std::string& fileName, std::int64_t offset)
{
    SessionState& s = Session();
    auto found = s.files.find(fileName);
    if (found == s.files.end()) {
        SessionFileState fresh;
        fresh.readThisRound = true;
        found = s.files.emplace(fileName, fresh).first;
    }
    SessionFileState& state = found->second;
    s.touched.insert(fileName);
    std::int64_t& seen = s.seenAtOffset[fileName];
    const bool taken = state.rowsAtOffset > 0 || state.bufferComplete;

    // A file's buffers come in the order of their offsets, and the events of one buffer always in the same order.
    if (taken && offset < state.readOffset) return false;
    if (taken && offset == state.readOffset) {
        if (state.bufferComplete) return false;
        if (seen < state.rowsAtOffset) {
            ++seen;
            return false;
        }
        seen = ++state.rowsAtOffset;
        return true;
    }
    if (taken) state.restartOffset = state.readOffset;
    state.readOffset = offset;
    state.rowsAtOffset = 1;
    state.bufferComplete = false;
    seen = 1;
    return true;
}

void CSQLConnector::ParseEventXml()
{
    SessionState& s = Session();
    CurrentRow& r = *row_;
    for (char* field : {r.textData, r.databaseName, r.objectName, r.roleName, r.targetUserName, r.dbUserName,
                        r.targetLoginName, r.loginName, r.ntUserName, r.sessionLoginName, r.hostName,
                        r.applicationName, r.startTime, r.errorString, s.principalName, s.packageName})
        field[0] = 0;
    r.eventClass = 0;
    r.spid = 0;
    r.permissions = 0;
    r.success = 0;
    r.transactionId = 0;
    r.error = 0;
    r.eventSequence = 0;

    const EventXmlReader& xml = s.reader;
    copyText(r.textData, sizeof r.textData, xml.text());
    copyText(s.packageName, sizeof s.packageName, xml.eventAttribute("package"));
    copyText(r.startTime, sizeof r.startTime, xml.eventAttribute("timestamp"));
    for (const XmlFieldRule& rule : s.rules) {
        const std::optional<std::string> value = xml.action(rule.action, rule.package);
        if (!value || value->empty()) continue;
        if (rule.kind == XmlFieldRule::text) {
            copyText(rule.textField, rule.capacity, *value);
            continue;
        }
        try {
            const std::int64_t number = boost::lexical_cast<std::int64_t>(*value);
            if (rule.numberField) {
                *rule.numberField = number;
            } else if (number >= std::numeric_limits<std::int32_t>::min() &&
                       number <= std::numeric_limits<std::int32_t>::max()) {
                *rule.smallNumberField = static_cast<std::int32_t>(number);
            } else {
                VLOG(Vexil::Severity::error, channel) << "bad_lexical_cast for " << *value << " : out of range";
            }
        } catch (const boost::bad_lexical_cast& e) {
            VLOG(Vexil::Severity::error, channel) << "bad_lexical_cast for " << *value << " : " << e.what();
        }
    }
}

int CSQLConnector::ReadEventColumns()
{
    SessionState& s = Session();
    SQLHSTMT statement = readStatement_;
    // event_data, piece by piece into the parser; a character split between two pieces waits for its second half.
    s.reader.reset();
    std::vector<SQLWCHAR> buffer(eventDataPiece + 1);
    const SQLLEN bufferBytes = static_cast<SQLLEN>(buffer.size() * sizeof(SQLWCHAR));
    std::u16string pending;
    while (true) {
        SQLLEN indicator = 0;
        const SQLRETURN rc = SQLGetData(statement, 4, SQL_C_WCHAR, buffer.data(), bufferBytes, &indicator);
        if (rc == SQL_NO_DATA || indicator == SQL_NULL_DATA) break;
        if (failed(rc)) return rc;
        const bool more = rc == SQL_SUCCESS_WITH_INFO && (indicator == SQL_NO_TOTAL || indicator > bufferBytes - 2);
        const std::size_t units =
            more ? eventDataPiece : std::min<std::size_t>(static_cast<std::size_t>(indicator) / 2, eventDataPiece);
        pending.append(reinterpret_cast<const char16_t*>(buffer.data()), units);
        std::size_t whole = pending.size();
        if (more && whole > 0 && pending[whole - 1] >= 0xD800 && pending[whole - 1] <= 0xDBFF) --whole;
        s.reader.feed(Vexil::toNarrow(pending.substr(0, whole)));
        pending.erase(0, whole);
        if (!more) break;
    }
    if (!pending.empty()) s.reader.feed(Vexil::toNarrow(pending));
    s.reader.finish();

    std::vector<SQLWCHAR> name(261);
    SQLLEN nameIndicator = 0;
    SQLRETURN rc = SQLGetData(statement, 5, SQL_C_WCHAR, name.data(), static_cast<SQLLEN>(name.size() * 2),
                              &nameIndicator);
    if (failed(rc)) return rc;
    s.fileName = nameIndicator == SQL_NULL_DATA ? std::string()
                                                : Vexil::toNarrow(std::u16string(reinterpret_cast<const char16_t*>(name.data())));
    SQLLEN offsetIndicator = 0;
    rc = SQLGetData(statement, 6, SQL_C_SBIGINT, &s.fileOffset, 0, &offsetIndicator);
    if (failed(rc)) return rc;
    if (offsetIndicator == SQL_NULL_DATA) s.fileOffset = 0;
    return SQL_SUCCESS;
}

bool CSQLConnector::NextSessionRow()
{
    SessionState& s = Session();
    rowAvailable_ = false;
    if (s.noReadStarted) return false;
    while (true) {
        row_->clearFields();
        s.clearColumns();
        SQLRETURN rc = Await(readStatement_, [&] { return SQLFetch(readStatement_); });
        if (rc == SQL_NO_DATA) {
            // Every file this read went through was read to its end.
            for (const std::string& file : s.touched) {
                auto f = s.files.find(file);
                if (f != s.files.end() && (f->second.rowsAtOffset > 0 || f->second.bufferComplete))
                    f->second.bufferComplete = true;
            }
            auto chosen = s.files.find(s.chosenFile);
            if (chosen != s.files.end()) chosen->second.digest = s.chosenDigest;
            s.noReadStarted = true;
            readStatus_ = ReadStatus::end;
            return false;
        }
        if (failed(rc)) {
            // The file keeps its position and is read again at its next visit.
            LogError(rc, "LogGrab_Next [ERROR:SQL_INVALID_HANDLE]", readStatement_, false, SQL_HANDLE_STMT);
            s.noReadStarted = true;
            readStatus_ = ReadStatus::failed;
            return false;
        }
        rc = ReadEventColumns();
        if (failed(rc)) {
            LogError(rc, "LogGrab_Next (read event)", readStatement_, false, SQL_HANDLE_STMT);
            s.noReadStarted = true;
            readStatus_ = ReadStatus::failed;
            return false;
        }
        const std::string& file = s.fileName;
        if (!file.empty() && !RecordSessionFileOffset(file, s.fileOffset)) continue;
        if (!s.reader.error().empty())
            VLOG(Vexil::Severity::warning, channel) << instanceName_ << ":Extended event at offset " << s.fileOffset
                                                    << " of " << file << " is not well-formed: " << s.reader.error();
        if (s.reader.textCut())
            VLOG(Vexil::Severity::warning, channel)
                << instanceName_ << ":Extended event at offset " << s.fileOffset << " of " << file << " holds "
                << s.reader.size() << " bytes of XML; its text was cut to " << sizeof row_->textData - 1
                << " bytes, its other values were read whole";
        ParseEventXml();
        if (IsOwnConnectionRow()) {
            ++ownSessionRows_;
            continue;
        }
        rowAvailable_ = true;
        readStatus_ = ReadStatus::row;
        return true;
    }
}

std::string CSQLConnector::GetEventClassText() const
{
    if (usesExtendedEvents_ && session_)
        return session_->objectName.Narrow();
    return std::to_string(row_->eventClass);
}

std::string CSQLConnector::GetSPID() const
{
    if (usesExtendedEvents_ && session_) return session_->principalName;
    return std::to_string(row_->spid);
}

std::string CSQLConnector::GetEventSubClass() const
{
    if (usesExtendedEvents_ && session_) return session_->packageName;
    return std::to_string(row_->eventSubClass);
}
