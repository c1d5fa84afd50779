#pragma once
// The scripted driver's server mode: what a SQL Server keeps while the agent's processes come and go. Its rows are
// numbered by one clock for all processes (the stream's "start"), and its traces outlive the process that made them:
// a trace holds the rows made while it ran, its file holds them until the file is deleted, and a trace nobody stopped
// goes on running. The state is a JSON file shared by the driver in every process and by the test that reads it;
// every change is made under an exclusive lock of a file beside it ("<state>.lock") and replaces the file whole, and
// the server's own work on the trace files is done in the order a server does it, so that a process killed at any
// moment leaves what a server would have. While a trace runs, its file is held open by the server, and on Windows,
// where the agent runs, such a file cannot be deleted: a folder that is not empty stands for it until the trace is
// closed, and then becomes an ordinary file.
//
// Script member (the driver plays the server only with it):
//   "server_mode": {"state": "<path of the state file>", "folders": {"C:\\Traces": "<local folder>", ...}}
// "folders" maps the server's folders to the local folders that stand for them (the agent deletes its trace files
// there).

#include <functional>
#include <string>
#include <vector>

namespace Vexil::test {

struct ScriptedTrace {
    int id = 0;
    std::string file;       // as the server names it ("C:\Traces\VexilObj_1MSSQLSERVER_trc.trc")
    long long inode = 0;    // of the local file the trace created, held or let go of: a later file of the same
                            // name is another one
    long long from = -1;    // rows after this one were captured, from the start; -1 while never started
    long long to = -1;      // rows up to this one, once stopped; -1 while running
    bool closed = false;
};

struct ScriptedServerState {
    double start = 0;  // the rows' clock: row n was made at start + n / rate
    int nextTraceId = 2;
    std::vector<ScriptedTrace> traces;

    // Whether a row was captured by a trace (whatever became of the trace's file).
    bool captured(long long row) const;
};

// Reads the state (empty when the file does not exist yet).
ScriptedServerState readScriptedServerState(const std::string& path);
// Reads, changes and writes the state under its lock, and then, still under the lock, calls afterWrite with the
// state written; false when it cannot be read or written. The state is written aside and renamed over the old one.
bool changeScriptedServerState(const std::string& path, const std::function<void(ScriptedServerState&)>& change,
                               const std::function<void(const ScriptedServerState&)>& afterWrite = {});

// The moment row n of a stream was made, as the driver writes it into the row's "time" column: local time,
// "YYYY-MM-DD hh:mm:ss.fff".
std::string scriptedRowTime(double start, double rate, long long row);

}  // namespace Vexil::test
