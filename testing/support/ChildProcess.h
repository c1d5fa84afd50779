#pragma once
// A child program that runs beside the test: started with an argument vector (no shell) and its own environment
// additions, its standard output and error appended to a file, signalled and waited for with a limit. A child still
// running when the object goes is killed.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Vexil::test {

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::string& outputFile, const std::string& folder = "");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const;
    // The exit code (128 + signal when killed), or nothing when it still runs after the limit.
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace Vexil::test
