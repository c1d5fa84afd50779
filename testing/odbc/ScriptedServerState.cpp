/*
 * Reads and updates the server-mode state file shared by every process using the scripted driver,
 * and formats the times of stream rows. Readers take a shared flock and writers an exclusive
 * flock, both on a separate .lock file that renames never replace. A writer parses the current
 * text, applies the caller's change, and, when the serialized text differs, writes it to a .new
 * file and renames it over the state. A parse failure makes a read return the default state and a
 * change return false.
 */
#include "testing/odbc/ScriptedServerState.h"

#include <boost/json.hpp>

#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace Vexil::test {

namespace json = boost::json;

namespace {

// Empty text, as for a file not yet created, gives the default state; otherwise every member is
// required, and at throws on a missing one, which the callers catch.
ScriptedServerState parse(const std::string& text)
{
    ScriptedServerState state;
    if (text.empty()) return state;
    const json::object document = json::parse(text).as_object();
    state.start = document.at("start").to_number<double>();
    state.nextTraceId = document.at("nextTraceId").to_number<int>();
    for (const auto& t : document.at("traces").as_array()) {
        const auto& o = t.as_object();
        ScriptedTrace trace;
        trace.id = o.at("id").to_number<int>();
        trace.file = std::string(o.at("file").as_string());
        trace.inode = o.at("inode").to_number<long long>();
        trace.from = o.at("from").to_number<long long>();
        trace.to = o.at("to").to_number<long long>();
        trace.closed = o.at("closed").as_bool();
        state.traces.push_back(trace);
    }
    return state;
}

// Writes the same members that parse reads, under the same names.
std::string serialize(const ScriptedServerState& state)
{
    json::array traces;
    for (const auto& t : state.traces)
        traces.push_back(json::object{{"id", t.id}, {"file", t.file}, {"inode", t.inode}, {"from", t.from},
                                      {"to", t.to}, {"closed", t.closed}});
    return json::serialize(json::object{{"start", state.start}, {"nextTraceId", state.nextTraceId},
                                        {"traces", std::move(traces)}});
}

// The whole file; empty when it does not exist yet.
std::string readAll(const std::string& path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened, such as one not yet created, reads as empty.
    if (fd < 0) return text;
    char buffer[65536];
    // Reads until end of file or an error; after an error the text read so far is kept.
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// The state is replaced whole by a rename, so its lock is taken on a file of its own that stays.
class StateLock {
public:
    // lock is LOCK_SH or LOCK_EX, and flock waits until it is granted; on failure the descriptor
    // is closed so held() reports false.
    StateLock(const std::string& path, int lock)
        : fd_(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (fd_ >= 0 && ::flock(fd_, lock) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~StateLock()
    {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_;
};

// A process killed at any moment leaves the old state or the new one, never a part of either.
bool replaceWhole(const std::string& path, const std::string& text)
{
    // Written in the same folder so the rename stays on one file system, where it replaces the
    // target atomically.
    const std::string aside = path + ".new";
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A failed or zero-length write ends the loop, and the short count then makes written
        // false.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool written = ::close(fd) == 0 && done == text.size();
    // When writing fails the .new file stays, and the next change truncates it when it opens it.
    return written && ::rename(aside.c_str(), path.c_str()) == 0;
}

}  // namespace

bool ScriptedServerState::captured(long long row) const
{
    // Row r is captured when from < r and, for a stopped trace, r <= to: from 10 and to 20 hold
    // rows 11 to 20, to -1 holds every row after 10, and from -1 holds none.
    for (const auto& t : traces)
        if (t.from >= 0 && row > t.from && (t.to < 0 || row <= t.to)) return true;
    return false;
}

ScriptedServerState readScriptedServerState(const std::string& path)
{
    StateLock lock(path, LOCK_SH);
    // Without the lock, and on a read or parse failure, the caller gets the default state, as for
    // a missing file.
    if (!lock.held()) return {};
    try {
        return parse(readAll(path));
    } catch (const std::exception&) {
        return {};
    }
}

bool changeScriptedServerState(const std::string& path, const std::function<void(ScriptedServerState&)>& change,
                               const std::function<void(const ScriptedServerState&)>& afterWrite)
{
    // The exclusive lock covers the read, the change, the write and afterWrite, so no other
    // process reads or changes the state in between.
    StateLock lock(path, LOCK_EX);
    if (!lock.held()) return false;
    const std::string before = readAll(path);
    ScriptedServerState state;
    try {
        state = parse(before);
    } catch (const std::exception&) {
        return false;
    }
    change(state);
    const std::string text = serialize(state);
    // An unchanged state is not rewritten; afterWrite still runs with it.
    if (text != before && !replaceWhole(path, text)) return false;
    if (afterWrite) afterWrite(state);
    return true;
}

std::string scriptedRowTime(double start, double rate, long long row)
{
    // Row n is made at start + n / rate: start 1000, rate 4 and row 10 give 1002.5, so whole is
    // 1002 and millis is 500.
    const double seconds = start + static_cast<double>(row) / rate;
    const auto whole = static_cast<time_t>(seconds);
    // Truncates to whole milliseconds rather than rounding.
    const int millis = static_cast<int>((seconds - static_cast<double>(whole)) * 1000.0);
    std::tm local{};
    // localtime_r is the reentrant form, so threads do not share a static result.
    localtime_r(&whole, &local);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
    return buffer;
}

}  // namespace Vexil::test
