// The script the driver answers from, and the log of every call it records.
//
// The script is a JSON file named by VEXIL_ODBC_SCRIPT; the log is a file of JSON lines named by VEXIL_ODBC_LOG.
// The script is read again whenever its content changes, which also resets the use counts of its rules.

#include "testing/odbc/driver/ScriptedDriver.h"
#include "testing/odbc/ScriptedServerState.h"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Vexil::test::odbc {

namespace json = boost::json;

double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

std::mutex scriptMutex;
std::string loadedText;
json::value script;
std::vector<int> ruleUses;
double scriptLoadedAt = 0;
// The "fetch_once" faults that have failed their fetch in this process (as their JSON text): once each, also across
// changes of the script.
std::set<std::string> firedFaults;
int connectionCounter = 0;

std::string readWhole(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Caller holds scriptMutex. Calls made row by row (fetches, reads of cells) pass a bound for the script's age: they
// read the file only when it looks changed, or when its last reading is older than that (a file rewritten within
// one tick of the file system's clock keeps its times).
void refreshScript(double maxAge = 0)
{
    static double lastRead = 0;
    static struct stat lastSeen {};
    const char* path = std::getenv("VEXIL_ODBC_SCRIPT");
    struct stat seen {};
    if (path) ::stat(path, &seen);
    const double now = nowSeconds();
    const bool same = seen.st_ino == lastSeen.st_ino && seen.st_size == lastSeen.st_size &&
                      seen.st_mtim.tv_sec == lastSeen.st_mtim.tv_sec && seen.st_mtim.tv_nsec == lastSeen.st_mtim.tv_nsec &&
                      seen.st_ctim.tv_sec == lastSeen.st_ctim.tv_sec && seen.st_ctim.tv_nsec == lastSeen.st_ctim.tv_nsec;
    if (maxAge > 0 && same && now - lastRead < maxAge && !script.is_null()) return;
    lastRead = now;
    lastSeen = seen;
    std::string text = path ? readWhole(path) : std::string();
    if (text == loadedText && !script.is_null()) return;
    loadedText = text;
    try {
        script = text.empty() ? json::value(json::object()) : json::parse(text);
    } catch (const std::exception& e) {
        script = json::object();
        throw DriverError{"HY000", std::string("The driver script is not valid JSON: ") + e.what()};
    }
    if (!script.is_object()) throw DriverError{"HY000", "The driver script must be a JSON object"};
    scriptLoadedAt = nowSeconds();
    ruleUses.clear();
    if (auto* rules = script.as_object().if_contains("statements"); rules && rules->is_array())
        ruleUses.assign(rules->as_array().size(), 0);
}

bool globMatch(const char* p, const char* s)
{
    // Iterative glob with * and ?, backtracking to the last star.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*s) {
        if (*p == '?' || (*p && *p != '*' && *p == *s)) {
            ++p;
            ++s;
        } else if (*p == '*') {
            star = p++;
            resume = s;
        } else if (star) {
            p = star + 1;
            s = ++resume;
        } else {
            return false;
        }
    }
    while (*p == '*') ++p;
    return *p == 0;
}

std::string textOf(const json::value& v)
{
    if (v.is_string()) return std::string(v.as_string());
    if (v.is_bool()) return v.as_bool() ? "1" : "0";
    return json::serialize(v);
}

// True when the rule's "sql", "like" or "regex" (whichever it has) matches the text.
bool textMatches(const json::object& rule, const std::string& text)
{
    if (auto* v = rule.if_contains("sql")) return textOf(*v) == text;
    if (auto* v = rule.if_contains("like")) return globMatch(textOf(*v).c_str(), text.c_str());
    if (auto* v = rule.if_contains("regex")) {
        try {
            return std::regex_match(text, std::regex(textOf(*v)));
        } catch (const std::regex_error& e) {
            throw DriverError{"HY000", "Bad regex in the driver script: " + textOf(*v)};
        }
    }
    return true;  // a rule without a text test matches everything
}

Diag diagOf(const json::value& v, const std::string& defaultState)
{
    Diag d{defaultState, 0, ""};
    if (v.is_string()) {
        d.message = std::string(v.as_string());
        return d;
    }
    const auto& o = v.as_object();
    if (auto* s = o.if_contains("state")) d.state = textOf(*s);
    if (auto* n = o.if_contains("native")) d.native = static_cast<SQLINTEGER>(n->to_number<long long>());
    if (auto* m = o.if_contains("message")) d.message = textOf(*m);
    return d;
}

struct TypeInfo {
    const char* name;
    SQLSMALLINT sqlType;
    SQLULEN size;
    SQLSMALLINT digits;
};

const TypeInfo types[] = {
    {"int", SQL_INTEGER, 10, 0},           {"bigint", SQL_BIGINT, 19, 0},
    {"smallint", SQL_SMALLINT, 5, 0},      {"tinyint", SQL_TINYINT, 3, 0},
    {"bit", SQL_BIT, 1, 0},                {"float", SQL_FLOAT, 53, 0},
    {"varchar", SQL_VARCHAR, 8000, 0},     {"char", SQL_CHAR, 1, 0},
    {"text", SQL_LONGVARCHAR, 2147483647, 0},
    {"nvarchar", SQL_WVARCHAR, 4000, 0},   {"nchar", SQL_WCHAR, 1, 0},
    {"ntext", SQL_WLONGVARCHAR, 1073741823, 0},
    {"datetime", SQL_TYPE_TIMESTAMP, 23, 3},
    {"varbinary", SQL_VARBINARY, 8000, 0}, {"binary", SQL_BINARY, 1, 0},
    {"image", SQL_LONGVARBINARY, 2147483647, 0},
};

Column columnOf(const json::value& v)
{
    std::string name, type = "varchar";
    std::optional<SQLULEN> size;
    if (v.is_string()) {
        std::string s(v.as_string());
        auto colon = s.rfind(':');
        name = s.substr(0, colon);
        if (colon != std::string::npos) type = s.substr(colon + 1);
    } else {
        const auto& o = v.as_object();
        if (auto* n = o.if_contains("name")) name = textOf(*n);
        if (auto* t = o.if_contains("type")) type = textOf(*t);
        if (auto* z = o.if_contains("size")) size = static_cast<SQLULEN>(z->to_number<long long>());
    }
    for (const auto& t : types) {
        if (type == t.name) return Column{name, t.sqlType, size.value_or(t.size), t.digits};
    }
    throw DriverError{"HY000", "Unknown column type in the driver script: " + type};
}

ResultSet resultOf(const json::value& v)
{
    ResultSet r;
    const auto& o = v.as_object();
    if (auto* cols = o.if_contains("columns")) {
        for (const auto& c : cols->as_array()) r.columns.push_back(columnOf(c));
    }
    if (auto* rows = o.if_contains("rows")) {
        for (const auto& row : rows->as_array()) {
            std::vector<Cell> cells;
            for (const auto& cell : row.as_array()) {
                if (cell.is_null()) {
                    cells.emplace_back(std::nullopt);
                } else {
                    cells.emplace_back(textOf(cell));
                }
            }
            if (cells.size() != r.columns.size())
                throw DriverError{"HY000", "A scripted row has " + std::to_string(cells.size()) + " cells for " +
                                               std::to_string(r.columns.size()) + " columns"};
            r.rows.push_back(std::move(cells));
        }
    }
    return r;
}

bool paramsMatch(const json::object& rule, const std::vector<ParamValue>& params)
{
    auto* wanted = rule.if_contains("params");
    if (!wanted) return true;
    const auto& list = wanted->as_array();
    if (list.size() != params.size()) return false;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].is_null() != !params[i].text.has_value()) return false;
        if (!list[i].is_null() && textOf(list[i]) != *params[i].text) return false;
    }
    return true;
}

void applyServer(const json::value* v, ServerFacts& facts)
{
    if (!v) return;
    const auto& o = v->as_object();
    if (auto* s = o.if_contains("dbms_ver")) facts.dbmsVer = textOf(*s);
    if (auto* s = o.if_contains("dbms_name")) facts.dbmsName = textOf(*s);
    if (auto* s = o.if_contains("server_name")) facts.serverName = textOf(*s);
}

// Start of each stream rule without a "start" of its own: its first use in this process.
std::map<size_t, double> streamStarts;

// A steady stream of rows made from templates: row n (from 1) is template (n - 1) modulo their number, with n in the
// "sequence" column and the moment it was made in the "time" column; "rate" rows a second since "start" (unix
// seconds; else the rule's first use), at most "limit" rows in all. The bound parameter "param" holds the last row
// the reader has; the answer is the rows after it, at most "batch" of them.
// ---- server mode (see ScriptedServerState.h) ----

const json::object* serverMode(const json::object& top)
{
    auto* mode = top.if_contains("server_mode");
    return mode && mode->is_object() ? &mode->as_object() : nullptr;
}

std::string statePath(const json::object& mode) { return textOf(mode.at("state")); }

// The local file that stands for a file of the server, or "" outside the mapped folders.
std::string localPath(const json::object& mode, const std::string& file)
{
    auto* folders = mode.if_contains("folders");
    if (!folders || !folders->is_object()) return "";
    for (const auto& [folder, local] : folders->as_object()) {
        const std::string prefix(folder);
        if (file.size() <= prefix.size() || file[prefix.size()] != '\\' ||
            !std::equal(prefix.begin(), prefix.end(), file.begin(),
                        [](char a, char b) { return std::tolower((unsigned char)a) == std::tolower((unsigned char)b); }))
            continue;
        std::string rest = file.substr(prefix.size() + 1);
        std::replace(rest.begin(), rest.end(), '\\', '/');
        return textOf(local) + "/" + rest;
    }
    return "";
}

long long inodeOf(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_ino) : 0;
}

bool isFolder(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A running trace's file is held open by the server: the folder that stands for it holds the file itself, "open",
// which becomes the ordinary file when the trace is closed. Its inode names the trace's file in either form.
std::string heldFile(const std::string& local) { return local + "/open"; }

long long fileIdentity(const std::string& local)
{
    if (local.empty()) return 0;
    return isFolder(local) ? inodeOf(heldFile(local)) : inodeOf(local);
}

// Names of a file's half-made forms while the server makes or lets go of it; no trace file ends so.
std::string opening(const std::string& local) { return local + ".opening"; }
std::string closing(const std::string& local) { return local + ".closing"; }

void removeAside(const std::string& path)
{
    if (isFolder(path)) {
        ::unlink(heldFile(path).c_str());
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

double streamNumber(const json::object& stream, const char* key, double fallback)
{
    auto* v = stream.if_contains(key);
    return v ? v->to_number<double>() : fallback;
}

// ---- faults (see ScriptedOdbc.h) ----

const char* const prefix = "[Vexil][Scripted ODBC]";

bool faultIs(const json::object& fault, const char* kind)
{
    auto* k = fault.if_contains("kind");
    return k && textOf(*k) == kind;
}

double faultAt(const json::object& fault)
{
    if (auto* v = fault.if_contains("at")) return v->to_number<double>();
    // A break needs a moment: the connections made before the driver read it are the ones it breaks.
    return faultIs(fault, "break") ? scriptLoadedAt : -std::numeric_limits<double>::infinity();
}

double faultUntil(const json::object& fault)
{
    auto* v = fault.if_contains("until");
    return v ? v->to_number<double>() : std::numeric_limits<double>::infinity();
}

bool faultActive(const json::object& fault, double now) { return faultAt(fault) <= now && now < faultUntil(fault); }

// The error a fault gives: its kind's, with the fault's own "state", "native" and "message" over it; a state of its
// own without a message takes that state's usual message.
Diag faultError(const json::object& fault, Diag d)
{
    if (auto* v = fault.if_contains("state")) {
        d.state = textOf(*v);
        static const std::map<std::string, std::string> messages = {
            {"08S01", "Communication link failure"},
            {"22018", "Invalid character value for conversion: a cell of the row"},
            {"HYT00", "Query timeout expired"},
        };
        if (auto m = messages.find(d.state); m != messages.end()) d.message = prefix + m->second;
    }
    if (auto* v = fault.if_contains("native")) d.native = static_cast<SQLINTEGER>(v->to_number<long long>());
    if (auto* v = fault.if_contains("message")) d.message = textOf(*v);
    return d;
}

// The script's faults; caller holds scriptMutex.
const json::array& faultList()
{
    static const json::array none;
    auto* faults = script.as_object().if_contains("faults");
    if (!faults) return none;
    if (!faults->is_array()) throw DriverError{"HY000", "The driver script's \"faults\" must be an array"};
    static const std::set<std::string> kinds = {"break", "refuse", "fail", "stall", "fetch_once", "deny_read"};
    for (const auto& f : faults->as_array()) {
        auto* k = f.is_object() ? f.as_object().if_contains("kind") : nullptr;
        if (!k || !kinds.count(textOf(*k))) throw DriverError{"HY000", "Unknown fault in the driver script: " + json::serialize(f)};
    }
    return faults->as_array();
}

// An active "deny_read" refuses a trace read; caller holds scriptMutex.
std::optional<Diag> readDenied()
{
    const double now = nowSeconds();
    for (const auto& f : faultList()) {
        const auto& fault = f.as_object();
        if (faultIs(fault, "deny_read") && faultActive(fault, now))
            return faultError(fault, {"42000", 262, std::string(prefix) + "You do not have permission to run 'FN_TRACE_GETTABLE'."});
    }
    return std::nullopt;
}

// The rows made so far by the clock; the clock starts with the stream's "start", else when the first trace starts or
// the stream is first read.
long long madeRows(const json::object& stream, ScriptedServerState& state)
{
    if (state.start == 0) {
        state.start = streamNumber(stream, "start", 0);
        if (state.start == 0) state.start = nowSeconds();
    }
    // Before its start the stream has made nothing: a trace started then captures from its first row.
    long long made =
        std::max(0LL, static_cast<long long>((nowSeconds() - state.start) * streamNumber(stream, "rate", 10)));
    if (auto* limit = stream.if_contains("limit")) made = std::min(made, limit->to_number<long long>());
    return made;
}

const json::object* firstStream(const json::object& top)
{
    if (auto* rules = top.if_contains("statements"); rules && rules->is_array()) {
        for (const auto& rule : rules->as_array())
            if (auto* stream = rule.as_object().if_contains("stream")) return &stream->as_object();
    }
    return nullptr;
}

// What a server does with the files of its traces, done again after every change under the state's lock: a process
// killed inside a statement leaves what it did, and the server, which was not killed, finishes it. A closed
// trace's file is let go of (becomes an ordinary file, the same one); a held file that no trace has (its trace
// was never recorded) and the half-made forms of files are removed. Every step leaves each trace with its file.
void keepTraceFiles(const json::object& mode, const ScriptedServerState& state)
{
    std::map<std::pair<std::string, long long>, const ScriptedTrace*> byFile;
    std::set<std::string> folders;
    if (auto* mapped = mode.if_contains("folders"); mapped && mapped->is_object())
        for (const auto& [folder, local] : mapped->as_object()) folders.insert(textOf(local));
    for (const auto& trace : state.traces) {
        const std::string local = localPath(mode, trace.file);
        if (local.empty()) continue;
        byFile[{local, trace.inode}] = &trace;
        folders.insert(local.substr(0, local.rfind('/')));
    }
    for (const std::string& folder : folders) {
        DIR* listing = ::opendir(folder.c_str());
        if (!listing) continue;
        std::vector<std::string> entries;
        while (const dirent* entry = ::readdir(listing)) entries.push_back(folder + "/" + entry->d_name);
        ::closedir(listing);
        for (const std::string& path : entries) {
            const auto ends = [&](const std::string& tail) {
                return path.size() > tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
            };
            if (ends(".opening") || ends(".closing")) {
                removeAside(path);
                continue;
            }
            const long long held = isFolder(path) ? inodeOf(heldFile(path)) : 0;
            if (held == 0) continue;
            const auto owner = byFile.find({path, held});
            if (owner == byFile.end()) {
                removeAside(path);
            } else if (owner->second->closed) {
                // The held file is linked beside the folder and the two swap places in one step.
                const std::string aside = closing(path);
                removeAside(aside);
                if (::link(heldFile(path).c_str(), aside.c_str()) == 0 &&
                    ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0)
                    removeAside(aside);
                else
                    ::unlink(aside.c_str());
            }
        }
    }
}

// A change of the server's state, and then what the server does with its files.
bool changeServer(const json::object& mode, const std::function<void(ScriptedServerState&)>& change)
{
    return changeScriptedServerState(statePath(mode), change,
                                     [&](const ScriptedServerState& state) { keepTraceFiles(mode, state); });
}

Diag serverError(const std::string& message) { return Diag{"42000", 19062, "[Vexil][Scripted server] " + message}; }

// The trace statements a server answers from what it keeps; nothing for any other statement.
std::optional<Response> serverStatement(const json::object& top, const json::object& mode, const std::string& sql,
                                        const std::vector<ParamValue>& params)
{
    const json::object* stream = firstStream(top);
    const json::object none;
    const auto paramText = [&](size_t i) { return i < params.size() && params[i].text ? *params[i].text : ""; };
    Response response;
    if (sql.find("sp_trace_create") != std::string::npos && sql.find("@options = 2") != std::string::npos) {
        const std::string file = paramText(2) + ".trc";
        const std::string local = localPath(mode, file);
        bool created = false;
        changeServer(mode, [&](ScriptedServerState& state) {
            // The file is the trace's from now on; an existing one is not taken over. While the trace runs the
            // server holds its file open, and on Windows, where the agent runs, an open file cannot be deleted: a
            // folder that is not empty stands for it, which the agent cannot remove either. It is made aside and
            // put in place whole; the trace is recorded after it.
            if (local.empty()) return;
            const std::string aside = opening(local);
            removeAside(aside);
            if (::mkdir(aside.c_str(), 0755) != 0) return;
            const int fd = ::open(heldFile(aside).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd >= 0) ::close(fd);
            const long long identity = inodeOf(heldFile(aside));
            if (fd < 0 || ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, local.c_str(), RENAME_NOREPLACE) != 0) {
                removeAside(aside);
                return;
            }
            ScriptedTrace trace;
            trace.id = state.nextTraceId++;
            trace.file = file;
            trace.inode = identity;
            state.traces.push_back(trace);
            created = true;
        });
        if (!created) response.error = serverError("Could not create a trace file: " + file);
        return response;
    }
    if (sql == "SELECT traceid,value FROM fn_trace_getinfo(default) WHERE property=2") {
        ResultSet result;
        result.columns = {Column{"traceid", SQL_INTEGER, 10, 0}, Column{"value", SQL_WVARCHAR, 4000, 0}};
        changeServer(mode, [&](ScriptedServerState& state) {
            for (const auto& trace : state.traces)
                if (!trace.closed) result.rows.push_back({std::to_string(trace.id), trace.file});
        });
        response.results.push_back(std::move(result));
        return response;
    }
    if (sql == "SELECT CAST(value AS int) FROM fn_trace_getinfo(?) WHERE property=5") {
        // The trace's status: 1 while it runs; 0 while it does not, defined and never started or stopped.
        const int id = std::atoi(paramText(0).c_str());
        ResultSet result;
        result.columns = {Column{"value", SQL_INTEGER, 10, 0}};
        changeServer(mode, [&](ScriptedServerState& state) {
            for (const auto& trace : state.traces)
                if (trace.id == id && !trace.closed)
                    result.rows.push_back({std::string(trace.from >= 0 && trace.to < 0 ? "1" : "0")});
        });
        response.results.push_back(std::move(result));
        return response;
    }
    if (sql == "SELECT COUNT_BIG(*) FROM fn_trace_gettable(?,default) where EventSequence > ?") {
        if (auto denied = readDenied()) {
            response.error = denied;
            return response;
        }
        // The rows the trace writing the file captured after the given one.
        const std::string file = paramText(0);
        const long long after = std::atoll(paramText(1).c_str());
        const long long inode = fileIdentity(localPath(mode, file));
        std::optional<long long> count;
        changeServer(mode, [&](ScriptedServerState& state) {
            const long long made = madeRows(stream ? *stream : none, state);
            for (const auto& trace : state.traces) {
                if (inode == 0 || trace.file != file || trace.inode != inode) continue;
                const long long last = trace.from < 0 ? 0 : trace.to >= 0 ? std::min(made, trace.to) : made;
                count = std::max(0LL, last - std::max(after, std::max(trace.from, 0LL)));
            }
        });
        if (!count) {
            response.error = Diag{"42000", 567,
                                  "File '" + file + "' either does not exist or is not a recognizable trace file."};
            return response;
        }
        ResultSet result;
        result.columns = {Column{"count", SQL_BIGINT, 19, 0}};
        result.rows.push_back({std::to_string(*count)});
        response.results.push_back(std::move(result));
        return response;
    }
    static const std::regex setStatus(R"(EXEC sp_trace_setstatus \?,([012]))");
    std::smatch status;
    if (std::regex_match(sql, status, setStatus)) {
        const int id = std::atoi(paramText(0).c_str());
        const int change = std::stoi(status[1]);
        changeServer(mode, [&](ScriptedServerState& state) {
            const long long made = madeRows(stream ? *stream : none, state);
            for (auto& trace : state.traces) {
                if (trace.id != id || trace.closed) continue;
                const bool running = trace.from >= 0 && trace.to < 0;
                if (change == 1 && !running) {
                    trace.from = made;
                    trace.to = -1;
                } else if (change != 1 && running) {
                    trace.to = made;
                }
                // Closed: recorded first; then the server lets go of the file, which becomes an ordinary file
                // that can be deleted (keepTraceFiles).
                if (change == 2) trace.closed = true;
            }
        });
        return response;
    }
    return std::nullopt;
}

// A steady stream of rows made from templates: row n (from 1) is template (n - 1) modulo their number, with n in the
// "sequence" column and the moment it was made in the "time" column; "rate" rows a second since "start" (unix
// seconds; else the rule's first use), at most "limit" rows in all. The bound parameter "param" holds the last row
// the reader has; the answer is the rows after it, at most "batch" of them. In server mode the rows are those the
// trace writing the file named by the first parameter captured, and a file that is not there is an error.
ResultSet streamResult(const json::object& top, const json::object& stream, const std::vector<ParamValue>& params,
                       size_t ruleIndex)
{
    ResultSet templates = resultOf(stream);
    ResultSet out;
    out.columns = templates.columns;
    if (templates.rows.empty()) return out;
    double start = streamNumber(stream, "start", 0);
    const double rate = streamNumber(stream, "rate", 10);
    const auto sequenceColumn = static_cast<size_t>(streamNumber(stream, "sequence", 0));
    const auto timeColumn = static_cast<long>(streamNumber(stream, "time", -1));
    const auto param = static_cast<size_t>(streamNumber(stream, "param", 0));
    long long first = 1;
    long long made = 0;
    if (const json::object* mode = serverMode(top)) {
        const std::string file = !params.empty() && params[0].text ? *params[0].text : "";
        const long long inode = fileIdentity(localPath(*mode, file));
        std::optional<ScriptedTrace> writer;
        changeServer(*mode, [&](ScriptedServerState& state) {
            made = madeRows(stream, state);
            start = state.start;
            for (const auto& trace : state.traces)
                if (inode != 0 && trace.file == file && trace.inode == inode) writer = trace;
        });
        if (!writer)
            throw DriverError{"42000", "File '" + file + "' either does not exist or is not a recognizable trace file.",
                              567};
        if (writer->from < 0) return out;
        first = writer->from + 1;
        if (writer->to >= 0) made = std::min(made, writer->to);
    } else {
        if (start == 0) start = streamStarts.try_emplace(ruleIndex, nowSeconds()).first->second;
        made = static_cast<long long>((nowSeconds() - start) * rate);
        if (auto* limit = stream.if_contains("limit")) made = std::min(made, limit->to_number<long long>());
    }
    long long after = 0;
    if (param < params.size() && params[param].text) after = std::atoll(params[param].text->c_str());
    // A batch counts from the first row the answer may hold: the reader's position or the trace's first row.
    const long long from = std::max(std::max(after, 0LL) + 1, first);
    const long long last = std::min(made, from - 1 + static_cast<long long>(streamNumber(stream, "batch", 1000)));
    out.rowCount = last >= from ? static_cast<size_t>(last - from + 1) : 0;
    out.streamFirst = from;
    out.makeRow = [templates = std::move(templates.rows), from, start, rate, sequenceColumn,
                   timeColumn](size_t i) {
        const long long n = from + static_cast<long long>(i);
        std::vector<Cell> row = templates[static_cast<size_t>(n - 1) % templates.size()];
        if (sequenceColumn < row.size()) row[sequenceColumn] = std::to_string(n);
        if (timeColumn >= 0 && static_cast<size_t>(timeColumn) < row.size())
            row[static_cast<size_t>(timeColumn)] = scriptedRowTime(start, rate, n);
        return row;
    };
    if (auto* failing = stream.if_contains("failing_rows"); failing && failing->is_array()) {
        std::set<long long> rows;
        for (const auto& n : failing->as_array()) rows.insert(n.to_number<long long>());
        out.failingRow = [rows = std::move(rows), from](size_t i) {
            return rows.count(from + static_cast<long long>(i)) != 0;
        };
    }
    return out;
}

}  // namespace

ServerFacts connectRule(const std::string& connectString, const std::map<std::string, std::string>& attributes,
                        std::optional<Diag>& error, int& ruleIndex)
{
    std::lock_guard lock(scriptMutex);
    refreshScript();
    ServerFacts facts;
    const auto& top = script.as_object();
    applyServer(top.if_contains("server"), facts);
    ruleIndex = -1;
    if (auto* rules = top.if_contains("connect"); rules && rules->is_array()) {
        int index = 0;
        for (const auto& r : rules->as_array()) {
            const auto& rule = r.as_object();
            bool match = textMatches(rule, connectString);
            if (auto* d = rule.if_contains("driver")) {
                auto it = attributes.find("driver");
                match = match && it != attributes.end() && it->second == textOf(*d);
            }
            if (match) {
                ruleIndex = index;
                applyServer(rule.if_contains("server"), facts);
                if (auto* e = rule.if_contains("error")) error = diagOf(*e, "08001");
                break;
            }
            ++index;
        }
    }
    return facts;
}

Response statementRule(const std::string& sql, const std::vector<ParamValue>& params, int& ruleIndex)
{
    std::lock_guard lock(scriptMutex);
    refreshScript();
    const auto& top = script.as_object();
    ruleIndex = -1;
    if (const json::object* mode = serverMode(top)) {
        if (auto answer = serverStatement(top, *mode, sql, params)) return *answer;
    }
    Response response;
    if (auto* rules = top.if_contains("statements"); rules && rules->is_array()) {
        const auto& list = rules->as_array();
        for (size_t i = 0; i < list.size(); ++i) {
            const auto& rule = list[i].as_object();
            if (auto* times = rule.if_contains("times"); times && ruleUses[i] >= times->to_number<int>()) continue;
            if (!textMatches(rule, sql) || !paramsMatch(rule, params)) continue;
            ++ruleUses[i];
            ruleIndex = static_cast<int>(i);
            if (rule.contains("stream")) {
                if (auto denied = readDenied()) {
                    response.error = denied;
                    return response;
                }
            }
            if (auto* e = rule.if_contains("error")) response.error = diagOf(*e, "42000");
            if (auto* w = rule.if_contains("info")) response.info = diagOf(*w, "01000");
            if (auto* r = rule.if_contains("result")) response.results.push_back(resultOf(*r));
            if (auto* st = rule.if_contains("stream")) response.results.push_back(streamResult(top, st->as_object(), params, i));
            if (auto* rs = rule.if_contains("results")) {
                for (const auto& r : rs->as_array()) response.results.push_back(resultOf(r));
            }
            if (auto* n = rule.if_contains("rowcount")) response.rowCount = static_cast<SQLLEN>(n->to_number<long long>());
            if (auto* nd = rule.if_contains("nodata")) response.noData = nd->as_bool();
            return response;
        }
    }
    auto* unmatched = top.if_contains("unmatched");
    if (!(unmatched && textOf(*unmatched) == "ok"))
        response.error = Diag{"42000", 0, "[Vexil][Scripted ODBC] No script rule matches: " + sql};
    return response;
}

double statementDelay(const std::string& sql)
{
    std::lock_guard lock(scriptMutex);
    refreshScript();
    auto* delays = script.as_object().if_contains("delays");
    if (!delays || !delays->is_array()) return 0;
    for (const auto& d : delays->as_array()) {
        const auto& delay = d.as_object();
        if (textMatches(delay, sql)) return streamNumber(delay, "seconds", 0);
    }
    return 0;
}

FaultAnswer callFault(FaultCall call, Dbc* dbc, const std::string& sql, std::optional<long long> streamRow)
{
    std::lock_guard lock(scriptMutex);
    refreshScript(call == FaultCall::fetch || call == FaultCall::getData ? 0.01 : 0);
    const json::array& faults = faultList();
    const double now = nowSeconds();
    FaultAnswer answer;
    const auto answerWith = [&](const json::object& fault, const Diag& error) {
        answer.error = faultError(fault, error);
        answer.kind = textOf(fault.at("kind"));
        return answer;
    };
    const auto stallWith = [&](const json::object& fault) {
        answer.stallUntil = faultUntil(fault);
        answer.kind = "stall";
        return answer;
    };
    if (call == FaultCall::connect) {
        for (const auto& f : faults) {
            const auto& fault = f.as_object();
            if (faultIs(fault, "refuse") && faultActive(fault, now))
                return answerWith(fault, {"08001", 10061, std::string(prefix) + "TCP Provider: No connection could be "
                                                                                 "made because the target machine "
                                                                                 "actively refused it."});
        }
        for (const auto& f : faults) {
            const auto& fault = f.as_object();
            const auto* connect = fault.if_contains("connect");
            if (faultIs(fault, "stall") && connect && connect->is_bool() && connect->as_bool() && faultActive(fault, now))
                return stallWith(fault);
        }
        return answer;
    }
    // A break reaches the connections made before it, when it comes, and for good.
    const Diag forciblyClosed{"08S01", 10054, std::string(prefix) + "TCP Provider: An existing connection was "
                                                                    "forcibly closed by the remote host."};
    for (const auto& f : faults) {
        const auto& fault = f.as_object();
        if (!faultIs(fault, "break")) continue;
        const double at = faultAt(fault);
        if (dbc->broken || (dbc->connectedAt < at && at <= now)) {
            dbc->broken = true;
            return answerWith(fault, forciblyClosed);
        }
    }
    if (dbc->broken) {
        answer.error = forciblyClosed;
        answer.kind = "break";
        return answer;
    }
    if (call == FaultCall::getData || call == FaultCall::connectionDead) return answer;
    for (const auto& f : faults) {
        const auto& fault = f.as_object();
        if (faultIs(fault, "stall") && faultActive(fault, now) && textMatches(fault, sql)) return stallWith(fault);
    }
    for (const auto& f : faults) {
        const auto& fault = f.as_object();
        if (faultIs(fault, "fail") && faultActive(fault, now) && textMatches(fault, sql))
            return answerWith(fault, {"08S01", 0, std::string(prefix) + "Communication link failure"});
    }
    if (call == FaultCall::fetch && streamRow) {
        for (const auto& f : faults) {
            const auto& fault = f.as_object();
            if (!faultIs(fault, "fetch_once") || !faultActive(fault, now)) continue;
            auto* row = fault.if_contains("row");
            if (!row || row->to_number<long long>() != *streamRow) continue;
            if (!firedFaults.insert(json::serialize(fault)).second) continue;
            return answerWith(fault, {"08S01", 0, std::string(prefix) + "Communication link failure"});
        }
    }
    return answer;
}

void logLine(const std::string& jsonLine)
{
    const char* path = std::getenv("VEXIL_ODBC_LOG");
    if (!path || !*path) return;
    // Several agents can share one log: each line goes out in a single append, so lines never interleave.
    const std::string line = jsonLine + '\n';
    std::lock_guard lock(scriptMutex);
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

int nextConnectionId()
{
    std::lock_guard lock(scriptMutex);
    return ++connectionCounter;
}

}  // namespace Vexil::test::odbc
