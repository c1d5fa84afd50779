#pragma once
// Logging front end. Records go to Boost.Log; this header keeps Boost.Log out of the files that include it.
//
//   VEXIL_FILE_LOGGER();                       // once per source file that logs
//   VLOG(Vexil::Severity::info, "Service") << "Started " << name;
//
// A statement below the channel's threshold opens no record and never formats its message.

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace Vexil {

// Same values as boost::log::trivial::severity_level.
enum class Severity : int { trace = 0, debug = 1, info = 2, warning = 3, error = 4, fatal = 5 };

// Lower-case severity name, or the decimal number outside 0..5.
std::string severityName(int severity);

// Configured level number (Config "AgentLog") to display name.
extern const std::map<int, std::string> LogLevelNames;

// Configured level number to threshold: 0 fatal, 1 error, 2 warning, 3 info, 4..8 debug, 9+ and negatives trace.
Severity levelNumberToSeverity(long long number);

// Sets the threshold of one channel; an empty channel sets one threshold for all records.
void setLogLevel(const std::string& channel, int threshold);
inline void setLogLevel(const std::string& channel, Severity threshold) { setLogLevel(channel, static_cast<int>(threshold)); }

// Applies a level text: a number, a level name, or channel:level pairs. False on an unknown level name.
bool applyLogLevels(const std::string& spec);

// Adds the common attributes and the console sink (standard error) with the agent line format.
void initLogging(const std::string& agentName, const std::string& version);

// One logger per source file, with its own lock and a "Channel" attribute set by each statement.
class FileLogger {
public:
    FileLogger();
    ~FileLogger();
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    struct Record;
    // Steps up to opening the record, under this logger's lock. Null when the filter drops it.
    std::unique_ptr<Record> open(Severity severity, std::string_view channel);
    // Streams the message into the record and hands it to the core.
    void push(std::unique_ptr<Record> record, std::string message);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class LogStatement {
public:
    LogStatement(FileLogger& logger, Severity severity, std::string_view channel);
    ~LogStatement();
    explicit operator bool() const { return record_ != nullptr && !done_; }
    void done() { done_ = true; }
    std::ostream& stream() { return stream_; }

private:
    FileLogger& logger_;
    std::unique_ptr<FileLogger::Record> record_;
    std::ostringstream stream_;
    bool done_ = false;
};

}  // namespace Vexil

#define VEXIL_FILE_LOGGER()                                   \
    namespace {                                               \
    ::Vexil::FileLogger& vexilFileLogger()                    \
    {                                                         \
        static ::Vexil::FileLogger logger;                    \
        return logger;                                        \
    }                                                         \
    }

#define VEXIL_LOG(logger, severity, channel)                                               \
    for (::Vexil::LogStatement vexilRecord_((logger), (severity), (channel)); vexilRecord_; \
         vexilRecord_.done())                                                              \
    vexilRecord_.stream()

#define VLOG(severity, channel) VEXIL_LOG(vexilFileLogger(), severity, channel)
