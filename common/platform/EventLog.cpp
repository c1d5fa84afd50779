#include "common/platform/EventLog.h"

#include "common/CommonFunctions.h"
#include "common/platform/PlatformRoot.h"

#include <boost/json.hpp>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

namespace Vexil {

namespace {

// openlog's ident is process-wide; one report at a time sets it.
std::mutex syslogMutex;

int syslogPriority(std::uint16_t type)
{
    if (type == EVENTLOG_ERROR_TYPE) return LOG_ERR;
    if (type == EVENTLOG_WARNING_TYPE) return LOG_WARNING;
    return LOG_INFO;
}

}  // namespace

namespace {

std::string logFolder() { return PlatformRoot::hostDirectory(PlatformRoot::localHostName()) + "/eventlog"; }

}  // namespace

std::string EventSource::logPath() { return logFolder() + "/Application.jsonl"; }

std::string EventSource::typeName(std::uint16_t type)
{
    switch (type) {
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    default: return std::to_string(type);
    }
}

bool EventSource::registerSource(std::string* reason)
{
    if (source_.empty()) {
        if (reason) *reason = "no source name";
        return false;
    }
    const std::string host = PlatformRoot::hostDirectory(PlatformRoot::localHostName());
    if (host.empty()) {
        if (reason) *reason = "the local host's name is not a plain host name";
        return false;
    }
    const int folder = PlatformRoot::openFolder(host + "/eventlog", true, reason);
    if (folder < 0) return false;
    ::close(folder);
    return true;
}

bool EventSource::report(std::uint16_t type, std::uint16_t category, std::uint32_t id,
                         const std::vector<std::string>& strings) const
{
    const auto now = std::chrono::system_clock::now();
    boost::json::array texts;
    for (const std::string& text : strings) texts.emplace_back(text);
    boost::json::object line{
        {"time", std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()},
        {"source", source_},
        {"id", id},
        {"type", typeName(type)},
        {"category", category},
        {"strings", texts}};
    const std::string text = boost::json::serialize(line) + "\n";

    {
        std::lock_guard lock(syslogMutex);
        openlog(source_.c_str(), LOG_PID, LOG_USER);
        std::string joined;
        for (const std::string& s : strings) joined += (joined.empty() ? "" : " ") + s;
        syslog(syslogPriority(type), "event %u %s%s%s", static_cast<unsigned>(id), typeName(type).c_str(),
               joined.empty() ? "" : ": ", joined.c_str());
        closelog();
    }

    // Never through a link (of the file or of its folder), which could lead out of the host's folder.
    const int fd = openPrivateAppend(logFolder(), "Application.jsonl");
    if (fd < 0) return false;
    bool written = false;
    if (::flock(fd, LOCK_EX) == 0) {
        ssize_t n;
        do {
            n = ::write(fd, text.data(), text.size());
        } while (n < 0 && errno == EINTR);
        written = n == static_cast<ssize_t>(text.size());
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return written;
}

}  // namespace Vexil
