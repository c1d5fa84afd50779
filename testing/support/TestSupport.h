#pragma once
// Test helpers: temporary folders and system roots, log capture, bounded child processes.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Vexil {
class Validatable;
}

namespace Vexil::test {

// A fresh folder under the temporary directory, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A temporary system root: sets VEXIL_SYSTEM_ROOT (and VEXIL_HOST_NAME when given) for its life.
class SystemRoot {
public:
    explicit SystemRoot(const std::string& hostName = "TESTHOST");
    ~SystemRoot();
    const std::string& path() const { return dir_.path(); }
    std::string hostDir() const;

private:
    TempDir dir_;
    std::string host_;
    std::map<std::string, std::pair<bool, std::string>> saved_;
};

struct CapturedRecord {
    std::string channel;
    std::string severity;
    std::string message;
};

// Collects every record that passes the core's filter while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<CapturedRecord> records() const;
    // True when a record's message contains the text (and matches channel/severity when given).
    bool contains(const std::string& text, const std::string& channel = "", const std::string& severity = "") const;
    // How many records match as contains() matches them.
    std::size_t count(const std::string& text, const std::string& channel = "", const std::string& severity = "") const;
    // Every captured message joined by newlines, for failure output and "never logged" checks.
    std::string all() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct ProcessResult {
    int exitCode = -1;  // -1 when killed on time-out or not started
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs a program with an argument vector (no shell), feeding input, bounded by a time limit.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = "",
                         std::chrono::milliseconds limit = std::chrono::seconds(60),
                         const std::map<std::string, std::string>& extraEnv = {});

// Waits until this process has no child left, or the limit passes; the wait status of every child that ended, by
// process id. For tests whose children were started by the code under test (detached services).
std::vector<std::pair<int, int>> reapChildren(std::chrono::milliseconds limit = std::chrono::seconds(30));

// Debian's Python in isolated mode: runs the script text with the given arguments.
ProcessResult runPython(const std::string& script, const std::vector<std::string>& args = {},
                        const std::string& input = "");

// Runs a program on a pseudo-terminal (through Debian's Python) and types the answers, each followed by a line end,
// at the prompts that ask for a password: the first answer at the first prompt, and so on, the last one at every
// further prompt. out holds what the terminal showed; the exit code is the program's.
ProcessResult runOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& answers,
                            std::chrono::milliseconds limit = std::chrono::seconds(30),
                            const std::map<std::string, std::string>& extraEnv = {});

// Waits for a condition with a deadline, polling briefly; true when it held.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sets the value and checks it: the validation message, or "" when the value passes.
std::string validationMessage(Validatable& validator, const std::string& value);

std::string readFile(const std::string& path);
// How many times part occurs in text (overlapping occurrences count).
std::size_t occurrences(const std::string& text, const std::string& part);
void writeFile(const std::string& path, const std::string& content);

}  // namespace Vexil::test
