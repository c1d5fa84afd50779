/*
 * Sets up the process environment so that ODBC code in the test reaches the scripted driver, and
 * reads back what the driver logged. The constructor saves the four variables it overrides. It
 * then writes a driver registry that lists each given name against the driver library, plus an
 * empty data source file, an empty script and an empty log, all in one folder shared by the whole
 * process, and points the variables at them. The destructor restores the saved values. setScript
 * and clearLog rewrite files the driver reads and appends to, and calls() turns the complete lines
 * of the log into OdbcCall records.
 */
#include "testing/odbc/ScriptedOdbc.h"

#include <boost/json.hpp>

#include <cstdlib>
#include <sstream>

namespace Vexil::test {

namespace {
// The variables the constructor sets and the destructor restores; each is saved before it is
// overwritten.
const char* const variables[] = {"ODBCSYSINI", "ODBCINSTINI", "VEXIL_ODBC_SCRIPT", "VEXIL_ODBC_LOG"};

const TempDir& processFolder()
{
    // A function-local static, created on first use and kept until the process ends, so every
    // fixture in the process gets the same folder.
    static TempDir folder;
    return folder;
}
}  // namespace

ScriptedOdbc::ScriptedOdbc(const std::vector<std::string>& driverNames) : dir_(processFolder())
{
    for (const char* v : variables) {
        const char* old = std::getenv(v);
        // nullopt records an unset variable, so the destructor unsets it rather than setting it to
        // an empty value.
        saved_[v] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::string ini = "[ODBC]\nTrace = No\n\n";
    for (const auto& name : driverNames) {
        // DontDLClose keeps the driver loaded between connections, so rule use counts last for the whole test.
        ini += "[" + name + "]\nDescription = Scripted test driver\nDriver = " VEXIL_SCRIPTED_ODBC_DRIVER
               "\nDontDLClose = 1\n\n";
    }
    writeFile(dir_.file("odbcinst.ini"), ini);
    // Each file is rewritten empty, so a fixture never sees the script or calls of an earlier
    // fixture in the same shared folder.
    writeFile(dir_.file("odbc.ini"), "");
    writeFile(dir_.file("script.json"), "{}");
    writeFile(dir_.file("calls.jsonl"), "");
    // ODBCSYSINI names the folder, and ODBCINSTINI names the registry file within it, which is why
    // the second is a bare file name.
    setenv("ODBCSYSINI", dir_.path().c_str(), 1);
    setenv("ODBCINSTINI", "odbcinst.ini", 1);
    setenv("VEXIL_ODBC_SCRIPT", dir_.file("script.json").c_str(), 1);
    setenv("VEXIL_ODBC_LOG", dir_.file("calls.jsonl").c_str(), 1);
}

ScriptedOdbc::~ScriptedOdbc()
{
    // Walks saved_, so exactly what the constructor recorded is put back.
    for (const auto& [name, value] : saved_) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
}

void ScriptedOdbc::setScript(const std::string& json)
{
    boost::json::parse(json);  // a broken script fails the test here, not as a puzzling driver error
    // Reached only when the parse did not throw, so a bad script leaves the old file in place.
    writeFile(dir_.file("script.json"), json);
}

std::string ScriptedOdbc::log() const { return readFile(dir_.file("calls.jsonl")); }

// Truncates the log in place; the driver keeps appending to the same path.
void ScriptedOdbc::clearLog() { writeFile(dir_.file("calls.jsonl"), ""); }

std::vector<OdbcCall> ScriptedOdbc::calls() const
{
    std::vector<OdbcCall> out;
    // A line still being appended by a driver has no newline yet: it is read on the next call.
    std::string text = log();
    // Keeps text up to and including the last newline, and drops everything when there is none:
    // "A\nB" becomes "A\n", and B is read once its newline arrives.
    const auto lastEnd = text.rfind('\n');
    text.erase(lastEnd == std::string::npos ? 0 : lastEnd + 1);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        const auto o = boost::json::parse(line).as_object();
        OdbcCall c;
        // A member that is missing or not a string gives an empty string instead of throwing.
        auto text = [&](const char* key) -> std::string {
            auto* v = o.if_contains(key);
            return v && v->is_string() ? std::string(v->as_string()) : std::string();
        };
        c.event = text("event");
        c.sql = text("sql");
        c.connectString = text("string");
        c.type = text("type");
        c.result = text("result");
        c.state = text("state");
        if (auto* v = o.if_contains("connection")) c.connection = static_cast<int>(v->to_number<long long>());
        if (auto* v = o.if_contains("statement")) c.statement = static_cast<int>(v->to_number<long long>());
        if (auto* v = o.if_contains("direct")) c.direct = v->as_bool();
        // A login_timeout or rule that is null or missing leaves the optional empty.
        if (auto* v = o.if_contains("login_timeout"); v && !v->is_null()) c.loginTimeout = v->to_number<long>();
        if (auto* v = o.if_contains("rule"); v && !v->is_null()) c.rule = v->to_number<int>();
        if (auto* v = o.if_contains("attributes")) {
            for (const auto& [k, a] : v->as_object()) c.attributes[std::string(k)] = std::string(a.as_string());
        }
        if (auto* v = o.if_contains("params")) {
            for (const auto& p : v->as_array()) {
                // Parameters become text: null as nullopt, strings as they are, any other JSON
                // value in serialized form, so 5 becomes "5" and true becomes "true".
                if (p.is_null()) {
                    c.params.emplace_back(std::nullopt);
                } else if (p.is_string()) {
                    c.params.emplace_back(std::string(p.as_string()));
                } else {
                    c.params.emplace_back(boost::json::serialize(p));
                }
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<OdbcCall> ScriptedOdbc::calls(const std::string& event) const
{
    std::vector<OdbcCall> out;
    // Filters a fresh parse, so each call rereads the log file.
    for (auto& c : calls()) {
        if (c.event == event) out.push_back(std::move(c));
    }
    return out;
}

}  // namespace Vexil::test
