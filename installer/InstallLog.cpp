#include "installer/InstallLog.h"

#include "common/CommonFunctions.h"
#include "common/platform/EventLog.h"
#include "common/platform/PlatformRoot.h"
#include "common/platform/WindowsPath.h"

#include <cerrno>
#include <mutex>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

InstallLog::InstallLog(std::string productName)
    : productName_(std::move(productName)), defaultPath_("C:\\" + productName_ + "_install.log")
{
}

InstallLog& InstallLog::instance()
{
    // Never destroyed: exports may still log while the process ends.
    static InstallLog* log = new InstallLog("VexilMSSQL");
    return *log;
}

std::FILE* InstallLog::open(const std::string& windowsPath, bool truncate, std::string* reason)
{
    const std::filesystem::path local = Vexil::WindowsPath::toLocal(windowsPath);
    if (local.empty()) {
        if (reason) *reason = "it lies on no drive of this host, or its folders lead out of the drive";
        return nullptr;
    }
    // The drive itself always exists on the host; folders below it are the caller's business.
    const std::string driveRoot = windowsPath.substr(0, Vexil::WindowsPath::rootLength(windowsPath));
    Vexil::PlatformRoot::makePrivateDirectory(Vexil::WindowsPath::toLocal(driveRoot).string());

    // The log names accounts and hosts: readable by its owner only, and never written through a link, which could
    // lead anywhere, nor into a file that has another name as well.
    const int fd = Vexil::openPrivateAppend(local.parent_path().string(), local.filename().string(), reason);
    if (fd < 0) return nullptr;
    // Another writer (a second installer) holds it: fail as a denied share would, before truncating anything.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || (truncate && ftruncate(fd, 0) != 0)) {
        ::close(fd);
        return nullptr;
    }
    std::FILE* stream = fdopen(fd, "a");
    if (!stream) ::close(fd);
    return stream;
}

void InstallLog::report(std::uint16_t type, const std::string& line) { reportEvent("VexilSupport", type, 1, {line}); }

void InstallLog::reportEvent(const std::string& source, std::uint16_t type, std::uint32_t id,
                             const std::vector<std::string>& strings)
{
    Vexil::EventSource events(source);
    std::string reason;
    const bool registered = events.registerSource(&reason);
    const bool written = events.report(type, 0, id, strings, registered ? &reason : nullptr);
    // Why no line is written (the folder or the file refused) is said once, not at each event, until it changes;
    // never by opening the default log for it (write would). The library's exports may be called from several
    // threads.
    static std::mutex saidMutex;
    static std::string said;
    std::lock_guard lock(saidMutex);
    if (written) {
        said.clear();
    } else if (reason != said && instance().writeIfOpen("ERROR: The event log is not written: " + reason)) {
        said = reason;
    }
}

void InstallLog::write(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    writeV(format, args);
    va_end(args);
}

void InstallLog::writeV(const char* format, std::va_list args)
{
    if (!format) return;
    char formatted[bufferSize];
    if (std::vsnprintf(formatted, sizeof formatted, format, args) < 0) formatted[0] = '\0';
    const std::string line = escaped(formatted);
    std::lock_guard lock(mutex_);
    if (!stream_) stream_ = open(defaultPath_, false);
    append(line);
}

bool InstallLog::writeIfOpen(const std::string& text)
{
    const std::string line = escaped(text.c_str());
    std::lock_guard lock(mutex_);
    if (!stream_) return false;
    append(line);
    return true;
}

std::string InstallLog::escaped(const char* text)
{
    // Every "%" is doubled; one that no longer fits whole is dropped, and copying stops at the budget.
    std::string line;
    std::size_t budget = bufferSize - 1;
    for (const char* c = text; *c && budget > 0; ++c) {
        if (*c != '%') {
            line += *c;
            --budget;
        } else if (budget < 2) {
            budget = 0;
        } else {
            line += "%%";
            budget -= 2;
        }
    }
    return line;
}

bool InstallLog::isOpen() const
{
    std::lock_guard lock(mutex_);
    return stream_ != nullptr;
}

void InstallLog::append(const std::string& line)
{
    if (line.empty() || !stream_) return;
    // The file keeps the line breaks of a Windows text file.
    std::fprintf(stream_, "%s\r\n", line.c_str());
    std::fflush(stream_);
}

int InstallLog::start(const char* path)
{
    const std::string chosen = path && *path ? std::string(path) : defaultPath_;
    std::string refused;
    {
        std::lock_guard lock(mutex_);
        if (stream_) return 2;
        stream_ = open(chosen, true, &refused);
    }
    // Reported outside the lock: the report may write into the log itself.
    if (!refused.empty())
        report(Vexil::EVENTLOG_ERROR_TYPE, "ERROR: Unable to open the install log " + chosen + ": " + refused);
    write("--StartVexilInstallLog()");
    return isOpen() ? 1 : 0;
}

int InstallLog::stop()
{
    std::lock_guard lock(mutex_);
    if (!stream_) return 1;
    append("--StopVexilInstallLog()");
    std::FILE* stream = stream_;
    stream_ = nullptr;
    return std::fclose(stream) == 0 ? 1 : 0;
}
