#pragma once
// The install log that every export of the library writes to: plain lines, no time stamp or level of their own.
// The library's exports may run on several threads: the stream is used under one lock, each line written whole.
//
//     InstallLog::instance().write("--IsCluster()");
//     InstallLog::instance().write("Found %d SQL server instances on %s", count, node);
//
// Paths are Windows paths ("C:\VexilMSSQL_install.log"), opened where that drive lies on this platform.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class InstallLog {
public:
    // Both the formatted line and its escaped copy are cut to fit this buffer (terminating NUL included).
    static constexpr std::size_t bufferSize = 8192;

    explicit InstallLog(std::string productName);
    // The stream is left open on purpose: the library may be unloaded between calls, and the run time closes it.
    ~InstallLog() = default;
    InstallLog(const InstallLog&) = delete;
    InstallLog& operator=(const InstallLog&) = delete;

    // The one log of the library, for the product "VexilMSSQL".
    static InstallLog& instance();

    // printf-style; one line. Opens the default file for appending when no file is open.
    void write(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void writeV(const char* format, std::va_list args);

    // 2 already open, 1 open now, 0 failed. A null or empty path is the default path.
    int start(const char* path);
    // 1 closed or was not open, 0 when closing failed.
    int stop();

    // The text (as a line of write, not as a format) only into a log that is open; false when none is.
    bool writeIfOpen(const std::string& text);

    bool isOpen() const;
    const std::string& defaultPath() const { return defaultPath_; }

    // A line the person must find even where no install log can be written (another installer holds it, or it is
    // refused): the event log of the host, source "VexilSupport", of that type (EVENTLOG_*_TYPE).
    static void report(std::uint16_t type, const std::string& line);
    // An event of the source on the host's event log. Its syslog copy goes even where the log's folder is refused;
    // the reason then goes once to the install log, when one is open.
    static void reportEvent(const std::string& source, std::uint16_t type, std::uint32_t id,
                            const std::vector<std::string>& strings);

private:
    // Opens for writing with write sharing denied to others; null when that fails, with the reason when it is
    // refused.
    static std::FILE* open(const std::string& windowsPath, bool truncate, std::string* reason = nullptr);
    // The text as the line that write makes of it.
    static std::string escaped(const char* text);
    // Writes the line into the open stream, if any; the caller holds mutex_.
    void append(const std::string& line);

    std::string productName_;
    std::string defaultPath_;
    mutable std::mutex mutex_;
    std::FILE* stream_ = nullptr;  // under mutex_
};
