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

std::string serialize(const ScriptedServerState& state)
{
    json::array traces;
    for (const auto& t : state.traces)
        traces.push_back(json::object{{"id", t.id}, {"file", t.file}, {"inode", t.inode}, {"from", t.from},
                                      {"to", t.to}, {"closed", t.closed}});
    return json::serialize(json::object{{"start", state.start}, {"nextTraceId", state.nextTraceId},
                                        {"traces", std::move(traces)}});
}

std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
}

class LockedFile {
public:
    LockedFile(const std::string& path, int lock) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        if (fd_ >= 0 && ::flock(fd_, lock) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~LockedFile()
    {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

bool ScriptedServerState::captured(long long row) const
{
    for (const auto& t : traces)
        if (t.from >= 0 && row > t.from && (t.to < 0 || row <= t.to)) return true;
    return false;
}

ScriptedServerState readScriptedServerState(const std::string& path)
{
    LockedFile file(path, LOCK_SH);
    if (file.fd() < 0) return {};
    try {
        return parse(readAll(file.fd()));
    } catch (const std::exception&) {
        return {};
    }
}

bool changeScriptedServerState(const std::string& path, const std::function<void(ScriptedServerState&)>& change)
{
    LockedFile file(path, LOCK_EX);
    if (file.fd() < 0) return false;
    ScriptedServerState state;
    try {
        state = parse(readAll(file.fd()));
    } catch (const std::exception&) {
        return false;
    }
    change(state);
    const std::string text = serialize(state);
    if (::ftruncate(file.fd(), 0) != 0 || ::pwrite(file.fd(), text.data(), text.size(), 0) !=
                                              static_cast<ssize_t>(text.size()))
        return false;
    return true;
}

std::string scriptedRowTime(double start, double rate, long long row)
{
    const double seconds = start + static_cast<double>(row) / rate;
    const auto whole = static_cast<time_t>(seconds);
    const int millis = static_cast<int>((seconds - static_cast<double>(whole)) * 1000.0);
    std::tm local{};
    localtime_r(&whole, &local);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
    return buffer;
}

}  // namespace Vexil::test
