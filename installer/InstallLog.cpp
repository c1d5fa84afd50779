#include "installer/InstallLog.h"

#include "common/CommonFunctions.h"
#include "common/PrivateFiles.h"
#include "common/platform/EventLog.h"
#include "common/platform/PlatformRoot.h"
#include "common/platform/WindowsPath.h"

#include <cerrno>
#include <cstring>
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
    const std::string folder = local.parent_path().string(), name = local.filename().string();
    const int fd = Vexil::openPrivateAppend(folder, name);
    if (fd < 0) {
        const int error = errno;
        // The folder's own refusal names the link on the way; past it, the file is what was refused.
        const int opened = reason ? Vexil::PlatformRoot::openFolder(folder, false, reason) : -1;
        if (opened >= 0) {
            ::close(opened);
            const char* refusal = error == ELOOP ? "it is a symbolic link" : Vexil::ownFileRefusal(error);
            *reason = local.string() + ": " + (refusal ? refusal : std::strerror(error));
        }
        return nullptr;
    }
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
    // Said once, not at each event; never by opening the default log for it (write would).
    static std::mutex saidMutex;
    static std::string said;
    if (!events.registerSource(&reason)) {
        // The library's exports may be called from several threads.
        std::lock_guard lock(saidMutex);
        if (reason != said && instance().isOpen()) {
            said = reason;
            instance().write("ERROR: The event log is not written: %s", reason.c_str());
        }
    }
    events.report(type, 0, id, strings);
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

    // Every "%" is doubled; one that no longer fits whole is dropped, and copying stops at the budget.
    std::string escaped;
    std::size_t budget = bufferSize - 1;
    for (const char* c = formatted; *c && budget > 0; ++c) {
        if (*c != '%') {
            escaped += *c;
            --budget;
        } else if (budget < 2) {
            budget = 0;
        } else {
            escaped += "%%";
            budget -= 2;
        }
    }

    if (!stream_) stream_ = open(defaultPath_, false);
    if (escaped.empty() || !stream_) return;
    // The file keeps the line breaks of a Windows text file.
    std::fprintf(stream_, "%s\r\n", escaped.c_str());
    std::fflush(stream_);
}

int InstallLog::start(const char* path)
{
    if (stream_) return 2;
    const std::string chosen = path && *path ? std::string(path) : defaultPath_;
    std::string refused;
    stream_ = open(chosen, true, &refused);
    if (!refused.empty())
        report(Vexil::EVENTLOG_ERROR_TYPE, "ERROR: Unable to open the install log " + chosen + ": " + refused);
    write("--StartVexilInstallLog()");
    return stream_ ? 1 : 0;
}

int InstallLog::stop()
{
    if (!stream_) return 1;
    write("--StopVexilInstallLog()");
    std::FILE* stream = stream_;
    stream_ = nullptr;
    return std::fclose(stream) == 0 ? 1 : 0;
}
