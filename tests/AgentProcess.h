#pragma once
// The agent program as a test runs it: its own system root, the scripted ODBC driver registered as the SQL Server
// driver and answering from the demo instance's script, the demo configuration written by the demo tool, and the
// program started, signalled and waited for as a child process.

#include "testing/odbc/ScriptedServerState.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/TestSupport.h"

#include <boost/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Vexil::test {

class AgentProcess {
public:
    AgentProcess();

    // The demo instance's script with its stream limited to rows and made at rate rows a second from start (unix
    // seconds; 0 for the first read). extraTemplates are added to the demo's row templates. batch, when not 0, is
    // the most rows one read answers (the demo's script answers 500, a server all it has).
    void writeScript(long long rows, double rate, double start = 0,
                     const std::vector<boost::json::array>& extraTemplates = {}, long long batch = 0);
    // From the next writeScript on, the demo instance is played as a server: its rows and its traces (their windows
    // and files) last across the agent's processes, as on a server (see ScriptedServerState.h).
    void playServer() { serverMode_ = true; }
    ScriptedServerState serverState() const { return readScriptedServerState(work.file("server.json")); }
    // The row templates of the script as it was last written.
    const boost::json::array& templates() const { return templates_; }
    // Runs the demo tool with these arguments (the file destination is added); its exit code.
    int configure(const std::vector<std::string>& args);

    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args = {"-c", "-d", "3"});
    // Runs the program to its end in the folder (the work folder when empty); exit code and output together.
    ProcessResult run(const std::vector<std::string>& args, const std::string& folder = "",
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

    // The registry tool on the agent's host, as an administrator runs it; exit code and output together.
    ProcessResult registryTool(const std::vector<std::string>& args);
    // A value of the registry as the registry tool shows it (a number in decimal), or nothing when it is not there.
    std::optional<std::string> registryValue(const std::string& key, const std::string& name);
    // The agent's own key of the local registry, as the registry tool names it.
    static std::string productKey();
    // Logs in to the console on the port with the password given to the demo tool (--console-password
    // consolePassword) and asks for a restart, as a person does from the console.
    static void restartFromConsole(const std::string& port);
    static constexpr const char* consolePassword = "Corr3ct horse!";

    std::map<std::string, std::string> environment() const;
    // The clock library the tests step the agent's clock with (not its timers), installed by scripts/install-deps.sh.
    static constexpr const char* faketimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    // environment() with the agent's clock read from the file (a line such as "+0" or "+1800").
    std::map<std::string, std::string> environmentWithClock(const std::string& clockFile) const;
    std::string eventsFile() const { return work.file("events.log"); }
    // The lines of the file destination's files (named by date from eventsFile), in the order of their names.
    std::vector<std::string> eventLines() const;
    std::string agentLog() const { return readFile(work.file("agent.log")); }
    std::string odbcLog() const { return readFile(work.file("odbc.jsonl")); }
    // The host's folder for drive C.
    std::string driveC() const { return root.hostDir() + "/drives/C"; }

    SystemRoot root;
    TempDir work;

private:
    boost::json::array templates_;
    bool serverMode_ = false;
};

// The rows of the server's stream (1 to rows, made at rate a second) that arrived with these start times, and how
// many times each arrived. Above 1,000 rows a second rows share a millisecond: the arrivals of one moment are given
// to those of its rows that some trace captured, in their order.
std::map<long long, std::size_t> rowsArrived(const std::vector<std::string>& startTimes,
                                             const ScriptedServerState& server, double rate, long long rows);

// Unix seconds now, as the scripted stream's "start" takes them.
double nowSeconds();
// A figure of /proc/<pid>/status in bytes ("VmRSS" the resident size, "VmHWM" its peak), or nothing once the
// process is gone.
std::optional<std::size_t> processStatusBytes(pid_t pid, const std::string& field);

// Every path under the folder, sorted (none when it does not exist): to tell that a program wrote nothing there.
std::vector<std::string> filesUnder(const std::string& folder);

// The message part of a received JSON event (its "Event"."Data" object), or nothing for another line.
std::optional<boost::json::object> eventData(const std::string& line);

}  // namespace Vexil::test
