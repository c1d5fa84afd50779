/*
 * Helpers for tests that touch the file system, the log and child processes. TempDir and
 * SystemRoot own temporary folders, and SystemRoot also sets two environment variables for its
 * lifetime and restores them afterwards. LogCapture attaches a Boost.Log sink that stores records
 * under a mutex for later queries. runProcess starts the child processes here, runPython and
 * runOnTerminal only build argument vectors for it, and waitFor's 5 ms polling underlies
 * reapChildren.
 */
#include "testing/support/TestSupport.h"

#include "common/Validatable.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace Vexil::test {

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "vexil-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the folder, so the pattern string becomes
    // the path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir()
{
    // Errors are ignored so that destruction never throws.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

SystemRoot::SystemRoot(const std::string& hostName) : host_(hostName)
{
    for (const char* name : {"VEXIL_SYSTEM_ROOT", "VEXIL_HOST_NAME"}) {
        const char* old = std::getenv(name);
        // The flag tells an unset variable from an empty one, so the destructor restores exactly
        // the earlier state.
        saved_[name] = {old != nullptr, old ? old : ""};
    }
    setenv("VEXIL_SYSTEM_ROOT", dir_.path().c_str(), 1);
    // An empty host name leaves VEXIL_HOST_NAME as it was.
    if (!hostName.empty()) setenv("VEXIL_HOST_NAME", hostName.c_str(), 1);
}

SystemRoot::~SystemRoot()
{
    for (const auto& [name, value] : saved_) {
        // A variable that was unset at the start is unset again, not set to an empty value.
        if (value.first) setenv(name.c_str(), value.second.c_str(), 1);
        else unsetenv(name.c_str());
    }
}

std::string SystemRoot::hostDir() const { return dir_.path() + "/hosts/" + host_; }

namespace {

class CaptureBackend : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
public:
    void consume(const boost::log::record_view& rec)
    {
        CapturedRecord r;
        if (auto c = boost::log::extract<std::string>("Channel", rec)) r.channel = *c;
        if (auto s = boost::log::extract<boost::log::trivial::severity_level>("Severity", rec)) {
            std::ostringstream os;
            // The value is formatted by Boost.Log's own output operator; a record without a
            // Severity of this type keeps an empty severity.
            os << *s;
            r.severity = os.str();
        }
        if (auto m = boost::log::extract<std::string>("Message", rec)) r.message = *m;
        std::lock_guard<std::mutex> guard(lock);
        records.push_back(std::move(r));
    }
    mutable std::mutex lock;
    std::vector<CapturedRecord> records;
};

}  // namespace

struct LogCapture::Impl {
    boost::shared_ptr<CaptureBackend> backend = boost::make_shared<CaptureBackend>();
    boost::shared_ptr<boost::log::sinks::synchronous_sink<CaptureBackend>> sink =
        boost::make_shared<boost::log::sinks::synchronous_sink<CaptureBackend>>(backend);
};

// Only records logged between construction and destruction are captured.
LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) { boost::log::core::get()->add_sink(impl_->sink); }

LogCapture::~LogCapture() { boost::log::core::get()->remove_sink(impl_->sink); }

std::vector<CapturedRecord> LogCapture::records() const
{
    // The list is copied under the lock, so callers iterate without holding it.
    std::lock_guard<std::mutex> guard(impl_->backend->lock);
    return impl_->backend->records;
}

bool LogCapture::contains(const std::string& text, const std::string& channel, const std::string& severity) const
{
    return count(text, channel, severity) != 0;
}

std::size_t LogCapture::count(const std::string& text, const std::string& channel, const std::string& severity) const
{
    std::size_t found = 0;
    for (const auto& r : records()) {
        // A substring match: an empty text matches every record, and an empty channel or severity
        // matches any.
        if (r.message.find(text) == std::string::npos) continue;
        if (!channel.empty() && r.channel != channel) continue;
        if (!severity.empty() && r.severity != severity) continue;
        ++found;
    }
    return found;
}

std::string LogCapture::all() const
{
    std::string out;
    for (const auto& r : records()) out += "[" + r.channel + "][" + r.severity + "] " + r.message + "\n";
    return out;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds limit, const std::map<std::string, std::string>& extraEnv)
{
    ProcessResult result;
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps this process's pipe ends out of the child; the dup2 copies onto 0, 1 and
    // 2 lose the flag and stay open.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto name = entry.substr(0, entry.find('='));
        // extraEnv overrides: an inherited entry with the same name is dropped before the extra
        // one is added, so each name appears once.
        if (!extraEnv.count(name)) envStrings.push_back(entry);
    }
    for (const auto& [k, v] : extraEnv) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // A copy, because the argument array needs non-const char pointers.
    std::vector<std::string> argCopy = argv;
    for (auto& a : argCopy) args.push_back(a.data());
    args.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends right away; otherwise reads would never see end of file
    // once the child closes its outputs.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        result.err = "spawn failed";
        return result;
    }

    size_t written = 0;
    // Empty input closes stdin at once so the child sees end of input; otherwise writes are
    // non-blocking so a full pipe cannot stall reading the outputs.
    if (input.empty()) {
        close(inPipe[1]);
        inPipe[1] = -1;
    } else {
        fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool outOpen = true, errOpen = true;
    char buffer[65536];
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int n = 0;
        if (outOpen) fds[n++] = {outPipe[0], POLLIN, 0};
        if (errOpen) fds[n++] = {errPipe[0], POLLIN, 0};
        if (inPipe[1] >= 0) fds[n++] = {inPipe[1], POLLOUT, 0};
        // Polling at most 100 ms at a time keeps the deadline checked; a failed poll just goes
        // round again.
        if (poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 100))) < 0) continue;
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == inPipe[1]) {
                ssize_t w = write(inPipe[1], input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // On a write error or once all input is written, the write end is closed so that
                // the child sees end of input.
                if (w < 0 || written == input.size()) {
                    close(inPipe[1]);
                    inPipe[1] = -1;
                }
                continue;
            }
            ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
            bool isOut = fds[i].fd == outPipe[0];
            // A read of 0 or an error ends that stream; hang-up also wakes poll, so end of file is
            // reached this way.
            if (r > 0) (isOut ? result.out : result.err).append(buffer, static_cast<size_t>(r));
            else (isOut ? outOpen : errOpen) = false;
        }
    }
    if (inPipe[1] >= 0) close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    // A child may close its outputs and keep running: the time limit still holds for its exit.
    int status = 0;
    bool reaped = false;
    while (!result.timedOut) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            reaped = true;
            break;
        }
        // Any other wait error, such as a child already reaped elsewhere, stops waiting without a
        // status, leaving exitCode at -1.
        if (done < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (result.timedOut) {
        // After SIGKILL a blocking wait reaps the child; reaped stays false, so exitCode remains
        // -1.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // A child ended by a signal also keeps exitCode -1.
    if (reaped && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

ProcessResult runPython(const std::string& script, const std::vector<std::string>& args, const std::string& input)
{
    std::vector<std::string> argv = {"/usr/bin/python3", "-I", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, input);
}

ProcessResult runOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& answers,
                            std::chrono::milliseconds limit, const std::map<std::string, std::string>& extraEnv)
{
    // The arguments are the limit in seconds, the number of answers, the answers and then the
    // program's argv. Every occurrence of password or Password in all output so far gets one
    // answer, clamped to the last: answers {a, b} and three prompts give a, b, b.
    static const char* const script = R"(
import os, pty, sys, time
limit, count = float(sys.argv[1]), int(sys.argv[2])
answers, argv = sys.argv[3:3 + count], sys.argv[3 + count:]
pid, fd = pty.fork()
if pid == 0:
    os.execv(argv[0], argv)
seen, answered = b"", 0
deadline = time.time() + limit
while time.time() < deadline:
    try:
        chunk = os.read(fd, 4096)
    except OSError:
        break
    if not chunk:
        break
    seen += chunk
    while answered < seen.count(b"password") + seen.count(b"Password"):
        os.write(fd, answers[min(answered, len(answers) - 1)].encode() + b"\n")
        answered += 1
_, status = os.waitpid(pid, 0)
sys.stdout.write(seen.decode(errors="replace"))
sys.exit(os.waitstatus_to_exitcode(status))
)";
    std::vector<std::string> args = {"/usr/bin/python3", "-I", "-c", script,
                                     std::to_string(std::chrono::duration<double>(limit).count()),
                                     std::to_string(answers.size())};
    args.insert(args.end(), answers.begin(), answers.end());
    args.insert(args.end(), argv.begin(), argv.end());
    // Five seconds of slack let the script's own deadline come first, so its output and exit code
    // still get through.
    return runProcess(args, "", limit + std::chrono::seconds(5), extraEnv);
}

std::vector<std::pair<int, int>> reapChildren(std::chrono::milliseconds limit)
{
    std::vector<std::pair<int, int>> ended;
    waitFor(
        [&] {
            int status = 0;
            // Each call reaps at most one child, and waitFor sleeps 5 ms between calls; a failing
            // wait, which is the case once no child is left, ends the loop.
            const pid_t pid = ::waitpid(-1, &status, WNOHANG);
            if (pid > 0) ended.emplace_back(pid, status);
            return pid < 0;  // no child left
        },
        limit);
    return ended;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A final check after the deadline, so a limit of zero still tests the condition once.
    return condition();
}

std::string validationMessage(Validatable& validator, const std::string& value)
{
    validator.setValue(value);
    try {
        // Exceptions other than ValidationException propagate to the caller.
        validator.validate();
        return "";
    } catch (const ValidationException& e) {
        return e.what();
    }
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    // The search restarts one past each match, so "aa" occurs twice in "aaa", and an empty part is
    // counted text.size() + 1 times.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream os;
    os << in.rdbuf();
    return os.str();
}

void writeFile(const std::string& path, const std::string& content)
{
    // Replaces any earlier content of the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace Vexil::test
