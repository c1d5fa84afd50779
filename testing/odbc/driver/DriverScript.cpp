// The script the driver answers from, and the log of every call it records.
//
// The script is a JSON file named by VEXIL_ODBC_SCRIPT; the log is a file of JSON lines named by VEXIL_ODBC_LOG.
// The script is read again whenever its content changes, which also resets the use counts of its rules.

#include "testing/odbc/driver/ScriptedDriver.h"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

namespace Vexil::test::odbc {

namespace json = boost::json;

namespace {

std::mutex scriptMutex;
std::string loadedText;
json::value script;
std::vector<int> ruleUses;
int connectionCounter = 0;

std::string readWhole(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Caller holds scriptMutex.
void refreshScript()
{
    const char* path = std::getenv("VEXIL_ODBC_SCRIPT");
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

double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string localTimeText(double seconds)
{
    const auto whole = static_cast<time_t>(seconds);
    const int millis = static_cast<int>((seconds - static_cast<double>(whole)) * 1000.0);
    std::tm local{};
    localtime_r(&whole, &local);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
    return buffer;
}

// A steady stream of rows made from templates: row n (from 1) is template (n - 1) modulo their number, with n in the
// "sequence" column and the moment it was made in the "time" column; "rate" rows a second since "start" (unix
// seconds; else the rule's first use), at most "limit" rows in all. The bound parameter "param" holds the last row
// the reader has; the answer is the rows after it, at most "batch" of them.
ResultSet streamResult(const json::object& stream, const std::vector<ParamValue>& params, size_t ruleIndex)
{
    ResultSet templates = resultOf(stream);
    ResultSet out;
    out.columns = templates.columns;
    if (templates.rows.empty()) return out;
    const auto number = [&](const char* key, double fallback) {
        auto* v = stream.if_contains(key);
        return v ? v->to_number<double>() : fallback;
    };
    double start = number("start", 0);
    if (start == 0) start = streamStarts.try_emplace(ruleIndex, nowSeconds()).first->second;
    const double rate = number("rate", 10);
    const auto sequenceColumn = static_cast<size_t>(number("sequence", 0));
    const auto timeColumn = static_cast<long>(number("time", -1));
    const auto param = static_cast<size_t>(number("param", 0));
    long long made = static_cast<long long>((nowSeconds() - start) * rate);
    if (auto* limit = stream.if_contains("limit")) made = std::min(made, limit->to_number<long long>());
    long long after = 0;
    if (param < params.size() && params[param].text) after = std::atoll(params[param].text->c_str());
    const long long last = std::min(made, after + static_cast<long long>(number("batch", 1000)));
    const long long first = std::max(after, 0LL) + 1;
    out.rowCount = last >= first ? static_cast<size_t>(last - first + 1) : 0;
    out.makeRow = [templates = std::move(templates.rows), first, start, rate, sequenceColumn,
                   timeColumn](size_t i) {
        const long long n = first + static_cast<long long>(i);
        std::vector<Cell> row = templates[static_cast<size_t>(n - 1) % templates.size()];
        if (sequenceColumn < row.size()) row[sequenceColumn] = std::to_string(n);
        if (timeColumn >= 0 && static_cast<size_t>(timeColumn) < row.size())
            row[static_cast<size_t>(timeColumn)] = localTimeText(start + static_cast<double>(n) / rate);
        return row;
    };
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
    Response response;
    if (auto* rules = top.if_contains("statements"); rules && rules->is_array()) {
        const auto& list = rules->as_array();
        for (size_t i = 0; i < list.size(); ++i) {
            const auto& rule = list[i].as_object();
            if (auto* times = rule.if_contains("times"); times && ruleUses[i] >= times->to_number<int>()) continue;
            if (!textMatches(rule, sql) || !paramsMatch(rule, params)) continue;
            ++ruleUses[i];
            ruleIndex = static_cast<int>(i);
            if (auto* e = rule.if_contains("error")) response.error = diagOf(*e, "42000");
            if (auto* w = rule.if_contains("info")) response.info = diagOf(*w, "01000");
            if (auto* r = rule.if_contains("result")) response.results.push_back(resultOf(*r));
            if (auto* st = rule.if_contains("stream")) response.results.push_back(streamResult(st->as_object(), params, i));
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

void logLine(const std::string& jsonLine)
{
    const char* path = std::getenv("VEXIL_ODBC_LOG");
    if (!path || !*path) return;
    std::lock_guard lock(scriptMutex);
    if (FILE* f = std::fopen(path, "a")) {
        std::fputs(jsonLine.c_str(), f);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

int nextConnectionId()
{
    std::lock_guard lock(scriptMutex);
    return ++connectionCounter;
}

}  // namespace Vexil::test::odbc
