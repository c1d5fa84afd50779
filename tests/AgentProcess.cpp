/*
 * Builds a sandbox for running the agent under test and reads back what it produced. The
 * constructor registers the scripted ODBC driver in the work folder. `writeScript` derives that
 * driver's JSON script from the demo instance. `environment` points the driver, the system root
 * and the host name at the sandbox, and the demo tool, the agent and the registry tool all run as
 * child processes with it. Results come back from the work folder's `events_` files, the logs and
 * `/proc`. `rowsArrived` matches event start times to the scripted rows; `playServer` takes effect
 * only through a later `writeScript`.
 */
#include "tests/AgentProcess.h"

#include "web/agent/tests/integration/CurlClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Vexil::test {

// The root's host name matches the `VEXIL_HOST_NAME` that `environment` gives the child processes.
AgentProcess::AgentProcess() : root("AGENTHOST")
{
    // The driver section's name is the SQL Server driver name, so the agent loads the scripted
    // driver in its place; `odbc.ini` stays empty.
    std::filesystem::create_directories(work.file("odbc"));
    writeFile(work.file("odbc/odbcinst.ini"),
              "[ODBC Driver 17 for SQL Server]\nDescription = Scripted test driver\nDriver = "
              VEXIL_SCRIPTED_ODBC_DRIVER "\nDontDLClose = 1\n");
    writeFile(work.file("odbc/odbc.ini"), "");
    // A stream of no rows, so an agent started before any other `writeScript` reads nothing.
    writeScript(0, 1);
}

void AgentProcess::writeScript(long long rows, double rate, double start,
                               const std::vector<boost::json::array>& extraTemplates, long long batch)
{
    // The demo script is read afresh on each call, so extra templates from an earlier call never
    // pile up.
    boost::json::value script = boost::json::parse(readFile(VEXIL_SOURCE_DIR "/testing/demo/demo-instance.json"));
    for (auto& rule : script.at("statements").as_array()) {
        auto* stream = rule.as_object().if_contains("stream");
        if (!stream) continue;
        auto& s = stream->as_object();
        auto& rowList = s["rows"].as_array();
        for (const auto& extra : extraTemplates) rowList.push_back(extra);
        // Each stream overwrites `templates_`, so with several streams the last one's rows are
        // kept.
        templates_ = rowList;
        s["limit"] = rows;
        s["rate"] = rate;
        // A `start` or `batch` of 0 leaves the key out and the script's default stands.
        if (start != 0) s["start"] = start;
        if (batch != 0) s["batch"] = batch;
    }
    // `serverMode_` is read only here, which is why `playServer` must come before the
    // `writeScript` it should affect.
    if (serverMode_) {
        std::filesystem::create_directories(driveC() + "/Traces");
        script.as_object()["server_mode"] = {{"state", work.file("server.json")},
                                             {"folders", {{"C:\\Traces", driveC() + "/Traces"}}}};
    }
    writeFile(work.file("script.json"), boost::json::serialize(script));
}

std::map<std::string, std::string> AgentProcess::environment() const
{
    return {{"ODBCSYSINI", work.file("odbc")},
            {"ODBCINSTINI", "odbcinst.ini"},
            {"VEXIL_ODBC_SCRIPT", work.file("script.json")},
            {"VEXIL_ODBC_LOG", work.file("odbc.jsonl")},
            {"VEXIL_SYSTEM_ROOT", root.path()},
            {"VEXIL_HOST_NAME", "AGENTHOST"}};
}

std::map<std::string, std::string> AgentProcess::environmentWithClock(const std::string& clockFile) const
{
    auto result = environment();
    // `insert` keeps existing keys, and none of these four are set by `environment`.
    result.insert({{"LD_PRELOAD", faketimeLibrary}, {"FAKETIME_TIMESTAMP_FILE", clockFile},
                   {"FAKETIME_CACHE_DURATION", "1"}, {"DONT_FAKE_MONOTONIC", "1"}});
    // The clock library comes before the address sanitizer's run-time in the list of libraries.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Any options the caller's environment already has are kept; with none set, the value starts
    // with the separator.
    result["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
    return result;
}

int AgentProcess::configure(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {VEXIL_DEMO_CONFIG, "--file", eventsFile(), "--file-format", "JSON"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = runProcess(argv, "", std::chrono::seconds(60), environment());
    // A failure is recorded without ending the test, and the code is still returned so the caller
    // can stop.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    return r.exitCode;
}

std::unique_ptr<ChildProcess> AgentProcess::start(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {VEXIL_AGENT_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    // The caller owns the process; its output goes to `agent.log`, which `agentLog` reads.
    return std::make_unique<ChildProcess>(argv, environment(), work.file("agent.log"));
}

ProcessResult AgentProcess::run(const std::vector<std::string>& args, const std::string& folder,
                                std::chrono::milliseconds limit)
{
    std::vector<std::string> argv = {VEXIL_AGENT_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string output = work.file("run.out");
    // Without this removal, a child that writes nothing would leave the previous run's output to
    // be read back.
    std::remove(output.c_str());
    ChildProcess child(argv, environment(), output, folder.empty() ? work.path() : folder);
    ProcessResult result;
    const auto code = child.wait(limit);
    // An empty result from `wait` means the limit passed; the exit code is then reported as -1.
    result.timedOut = !code;
    result.exitCode = code.value_or(-1);
    result.out = readFile(output);
    return result;
}

ProcessResult AgentProcess::registryTool(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {VEXIL_BINARY_DIR "/tools/vexilreg"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = runProcess(argv, "", std::chrono::seconds(60), environment());
    r.out += r.err;
    return r;
}

std::optional<std::string> AgentProcess::registryValue(const std::string& key, const std::string& name)
{
    const ProcessResult r = registryTool({"query", key, "/v", name});
    if (r.exitCode != 0) return std::nullopt;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string shown, type, data;
        // Lines whose first field is not the value's name, such as the key's own line, are
        // skipped. For `CachePath    REG_SZ    C:\x`, `data` becomes `C:\x` once the leading
        // blanks are dropped.
        if (!(fields >> shown >> type) || shown != name) continue;
        std::getline(fields >> std::ws, data);
        // A hex number such as `0x1f` is parsed in base 16 and returned as `31`.
        if (type == "REG_DWORD" || type == "REG_QWORD") return std::to_string(std::stoull(data, nullptr, 16));
        return data;
    }
    return std::nullopt;
}

std::string AgentProcess::productKey() { return "HKLM\\SOFTWARE\\Quarrow Systems\\VexilMSSQL"; }

void AgentProcess::restartFromConsole(const std::string& port)
{
    // The console may still be starting, so its login page is polled with certificate checks off
    // until `curl` succeeds.
    ASSERT_TRUE(waitFor(
        [&] {
            return runProcess({"curl", "-sk", "-o", "/dev/null", "--max-time", "10",
                               "https://127.0.0.1:" + port + "/auth/login"})
                       .exitCode == 0;
        },
        std::chrono::seconds(60)))
        << "the console did not answer";
    Curl curl(port, Curl::anyCertificate);
    ASSERT_EQ(curl.login().status, 302);
    const Answer status = curl.request("/status");
    ASSERT_EQ(status.status, 200);
    // The restart form needs the nonce carried in the status page's body.
    const Answer restart = curl.post("/restart", "nonce=" + Curl::nonceIn(status.body));
    ASSERT_EQ(restart.status, 200) << restart.body;
    ASSERT_NE(restart.body.find("Applying Settings!"), std::string::npos) << restart.body;
}

std::vector<std::string> AgentProcess::eventLines() const
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(work.path())) {
        const std::string name = entry.path().filename().string();
        // `rfind` at position 0 is a prefix test, and only `events_` files are taken.
        if (name.rfind("events_", 0) == 0) names.push_back(entry.path().string());
    }
    // Sorting the full paths gives the name order the header promises.
    std::sort(names.begin(), names.end());
    std::vector<std::string> lines;
    for (const auto& name : names) {
        std::istringstream in(readFile(name));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

std::optional<std::size_t> processStatusBytes(pid_t pid, const std::string& field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
    return std::nullopt;
}

double nowSeconds()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> filesUnder(const std::string& folder)
{
    std::vector<std::string> paths;
    // Walking a missing folder would throw, so an empty list is returned instead.
    if (!std::filesystem::exists(folder)) return paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::optional<boost::json::object> eventData(const std::string& line)
{
    // Whatever precedes the first brace, such as a line prefix, is skipped before parsing.
    const auto brace = line.find('{');
    if (brace == std::string::npos) return std::nullopt;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(line.substr(brace), ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto* event = v.as_object().if_contains("Event");
    if (!event || !event->is_object()) return std::nullopt;
    const auto* data = event->as_object().if_contains("Data");
    if (!data || !data->is_object()) return std::nullopt;
    return data->as_object();
}

std::map<long long, std::size_t> rowsArrived(const std::vector<std::string>& startTimes,
                                             const ScriptedServerState& server, double rate, long long rows)
{
    std::map<std::string, std::vector<long long>> byTime;
    // Only rows some trace captured are kept, grouped by their start-time text in ascending row
    // order.
    for (long long n = 1; n <= rows; ++n)
        if (server.captured(n)) byTime[scriptedRowTime(server.start, rate, n)].push_back(n);
    std::map<std::string, std::size_t> arrivals;
    std::map<long long, std::size_t> seen;
    for (const std::string& time : startTimes) {
        const auto moment = byTime.find(time);
        // A start time that no captured row has is ignored.
        if (moment == byTime.end()) continue;
        // The k-th arrival at a moment goes to its k-th row, and arrivals past the last row all go
        // to that last row. With rows {7, 8} and three arrivals, `seen[7]` is 1 and `seen[8]` is
        // 2.
        const std::size_t k = arrivals[time]++;
        ++seen[moment->second[std::min(k, moment->second.size() - 1)]];
    }
    return seen;
}

}  // namespace Vexil::test
