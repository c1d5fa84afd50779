/*
 * Writes each event of the local host's Application log twice: a syslog message with the source as
 * ident, and one JSON line appended to a file in the host's eventlog folder. The folder is derived
 * from the local host's name on each call. When that name yields no folder, nothing is written to
 * disk, while the syslog copy still goes out. The append is opened privately, locked with flock
 * and done in a single write call, so concurrent writers never interleave lines.
 */
#include "common/platform/EventLog.h"

#include "common/CommonFunctions.h"
#include "common/platform/PlatformRoot.h"

#include <boost/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <syslog.h>
#include <unistd.h>

namespace Vexil {

namespace {

const char* const notPlainHostName = "the local host's name is not a plain host name";

// openlog's ident is process-wide; one report at a time sets it.
std::mutex syslogMutex;

int syslogPriority(std::uint16_t type)
{
    // Information and any unknown type both map to LOG_INFO.
    if (type == EVENTLOG_ERROR_TYPE) return LOG_ERR;
    if (type == EVENTLOG_WARNING_TYPE) return LOG_WARNING;
    return LOG_INFO;
}

}  // namespace

namespace {

// Empty when the local host's name is not a plain name: then no folder is the log's, and none outside the root.
std::string logFolder()
{
    const std::string host = PlatformRoot::hostDirectory(PlatformRoot::localHostName());
    return host.empty() ? host : host + "/eventlog";
}

}  // namespace

std::string EventSource::logPath()
{
    const std::string folder = logFolder();
    return folder.empty() ? folder : folder + "/Application.jsonl";
}

std::string EventSource::typeName(std::uint16_t type)
{
    switch (type) {
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    // An unknown type is shown as its number, so 8 gives "8".
    default: return std::to_string(type);
    }
}

bool EventSource::registerSource(std::string* reason)
{
    if (source_.empty()) {
        if (reason) *reason = "no source name";
        return false;
    }
    const std::string logs = logFolder();
    if (logs.empty()) {
        if (reason) *reason = notPlainHostName;
        return false;
    }
    // The descriptor only proves the folder exists and may be used, so it is closed at once.
    const int folder = PlatformRoot::openFolder(logs, true, reason);
    if (folder < 0) return false;
    ::close(folder);
    return true;
}

bool EventSource::report(std::uint16_t type, std::uint16_t category, std::uint32_t id,
                         const std::vector<std::string>& strings, std::string* reason) const
{
    const auto now = std::chrono::system_clock::now();
    boost::json::array texts;
    for (const std::string& text : strings) texts.emplace_back(text);
    // time is milliseconds since the epoch; strings keep the caller's order.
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
        // openlog keeps the ident pointer until closelog, and the mutex keeps another report from
        // switching the ident between openlog and syslog.
        openlog(source_.c_str(), LOG_PID, LOG_USER);
        std::string joined;
        for (const std::string& s : strings) joined += (joined.empty() ? "" : " ") + s;
        // Strings are joined with blanks and passed as arguments, never as the format: id 7, type
        // error, strings a and b log "event 7 Error: a b".
        syslog(syslogPriority(type), "event %u %s%s%s", static_cast<unsigned>(id), typeName(type).c_str(),
               joined.empty() ? "" : ": ", joined.c_str());
        closelog();
    }

    // The folder is worked out anew for each report rather than taken from registerSource.
    const std::string folder = logFolder();
    if (folder.empty()) {
        if (reason) *reason = notPlainHostName;
        return false;
    }
    // Never through a link (of the file or of its folder), which could lead out of the host's folder.
    const int fd = openPrivateAppend(folder, "Application.jsonl", reason);
    if (fd < 0) return false;
    bool written = false;
    if (::flock(fd, LOCK_EX) == 0) {
        ssize_t n;
        // A write interrupted by a signal is retried; a short write counts as failure, since only
        // a whole line is an entry.
        do {
            n = ::write(fd, text.data(), text.size());
        } while (n < 0 && errno == EINTR);
        written = n == static_cast<ssize_t>(text.size());
        if (!written && reason) {
            *reason = folder + "/Application.jsonl: " + (n < 0 ? std::strerror(errno) : "the line was written in part");
        }
        ::flock(fd, LOCK_UN);
    } else if (reason) {
        *reason = folder + "/Application.jsonl: cannot be locked: " + std::strerror(errno);
    }
    ::close(fd);
    return written;
}

}  // namespace Vexil
