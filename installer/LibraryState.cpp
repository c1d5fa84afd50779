/*
 * Holds the installer's process-wide state and the helpers the installation steps share. These
 * include checks of caller text (length, control characters, UTF-8, install folder shape, and
 * whether a folder matches the recorded install location) and a lock on a file that serializes
 * installations across processes. They also cover timed pauses and the registry key, service and
 * node folder names built from an instance or host. libraryState creates the state once and never
 * frees it, and its timing unit scales both pause and the lock wait. Secrets and staged logins are
 * wiped with OPENSSL_cleanse before their strings are cleared.
 */
#include "installer/LibraryState.h"

#include "common/CommonFunctions.h"
#include "common/platform/EventLog.h"
#include "common/platform/PlatformRoot.h"
#include "common/platform/WinRegistry.h"
#include "common/platform/WideText.h"
#include "common/platform/WindowsPath.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <thread>

StagedObjective::~StagedObjective() { wipe(login); }

void LibraryState::clearStaged()
{
    for (StagedObjective& objective : stagedObjectives) wipe(objective.login);
    stagedObjectives.clear();
    // Staged values are dropped without being wiped; only the logins are overwritten.
    stagedValues.clear();
}

LibraryState& libraryState()
{
    // Never destroyed: the installer may call exports while the process ends.
    static LibraryState* state = [] {
        auto* made = new LibraryState();
        // The variable replaces the timing unit only when it is a whole number from 0 to 1000 with
        // nothing after it. "250" sets 250 ms, while "250ms", "-1" or "2000" keep the default. A
        // unit of 0 makes every pause and the lock wait zero.
        if (const char* unit = std::getenv("VEXIL_INSTALLER_WAIT_MS")) {
            char* end = nullptr;
            const long value = std::strtol(unit, &end, 10);
            if (end && *end == '\0' && value >= 0 && value <= 1000) made->timings.unit = std::chrono::milliseconds(value);
        }
        return made;
    }();
    return *state;
}

void wipe(std::string& secret)
{
    // The characters are overwritten in place first, because clear only sets the length to zero.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

bool textArgument(const char* export_, const char* name, const char* value, std::size_t maxLength, std::string& out)
{
    if (!value) {
        installLog().write("ERROR: %s: no %s given", export_, name);
        return false;
    }
    // Reading at most maxLength + 1 bytes is enough to detect an overlong value without scanning
    // further. With maxLength 255, a 256-character value is refused and a 255-character one taken.
    const std::size_t length = strnlen(value, maxLength + 1);
    if (length > maxLength) {
        installLog().write("ERROR: %s: %s longer than %zu characters", export_, name, maxLength);
        return false;
    }
    out.assign(value, length);
    return true;
}

bool plainText(const std::string& text)
{
    // Bytes are checked first: any ASCII control, tab and newline included, or DEL refuses the
    // text before it is decoded.
    const bool control = std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    if (control || !utf8Text(text)) return false;
    // The controls beyond ASCII: C1 (U+0085 breaks a line), the line and paragraph separators, and the marks that
    // turn the text's direction (U+202E shows "exe.txt" as "txt.exe").
    const std::u16string wide = Vexil::toWide(text);
    return std::none_of(wide.begin(), wide.end(), [](char16_t c) {
        return (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x2028 && c <= 0x202e) ||
               (c >= 0x2066 && c <= 0x2069);
    });
}

// An invalid sequence comes back as U+FFFD.
bool utf8Text(const std::string& text) { return Vexil::toNarrow(Vexil::toWide(text)) == text; }

bool installFolderText(const char* export_, const std::string& path)
{
    // Example: "C:\Vexil" and "d:/x" pass this shape test; "C:Vexil", "\\host\share" and any path
    // holding a quote fail it.
    const bool absolute = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                          Vexil::WindowsPath::isSeparator(path[2]) && path.find('"') == std::string::npos;
    bool parent = false;
    // Using start <= size lets the last part be checked even when the path ends in a separator.
    // "C:\a\.." and "C:\..\b" both set parent, while "C:\a..b" does not.
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = start;
        while (end < path.size() && !Vexil::WindowsPath::isSeparator(path[end])) ++end;
        if (path.compare(start, end - start, "..") == 0) parent = true;
        start = end + 1;
    }
    const std::size_t percent = path.find('%');
    // A variable needs a second percent at least two characters after the first. "C:\%APPDATA%" is
    // refused, while "C:\50%%" or a single percent is allowed.
    const bool variable = percent != std::string::npos && path.find('%', percent + 2) != std::string::npos;
    if (absolute && plainText(path) && !parent && !variable) return true;
    installLog().write("ERROR: %s: install path is no absolute folder with a drive letter, holds a quote, a \"..\" "
                       "part, an unexpanded variable, a control character or no UTF-8 text",
                       export_);
    return false;
}

namespace {

// A folder's text without what does not change the folder it names: "/" as "\\", trailing separators and quotes
// left out. Case counts: the drives' folders of this platform tell it apart.
std::string folderKey(std::string path)
{
    // Example: "C:/Vexil/" and "C:\Vexil" give the same key "C:\Vexil", but "c:\vexil" gives a
    // different one.
    std::replace(path.begin(), path.end(), '/', '\\');
    while (!path.empty() && (path.back() == '\\' || path.back() == '"')) path.pop_back();
    return path;
}

}  // namespace

bool recordedInstallFolder(const char* export_, const std::string& path)
{
    Vexil::RegistryKey entry;
    std::string recorded;
    if (Vexil::WinRegistry::openKeyEx(Vexil::HKEY_LOCAL_MACHINE, uninstallEntryKey,
                                      Vexil::KEY_READ | Vexil::KEY_WOW64_64KEY, entry) != Vexil::ERROR_SUCCESS ||
        !Vexil::WinRegistry::readString(entry, "InstallLocation", recorded))
        recorded.clear();
    // A missing or unreadable InstallLocation counts as nothing recorded, so no path matches and
    // the call is refused.
    if (!recorded.empty() && folderKey(recorded) == folderKey(path)) return true;
    installLog().write("ERROR: %s: install path %s is not the folder the installation recorded (%s), nothing done",
                       export_, path.c_str(), recorded.empty() ? "none recorded" : recorded.c_str());
    return false;
}

namespace {

// The open file whose lock this process holds, or -1 when none is held. Closing it releases the
// lock.
int installationLock = -1;

// The lines of a wait for another installation: "waiting" as it starts, then how it ended.
std::string waitStartLine()
{
    const InstallerTimings& timings = libraryState().timings;
    // limit is unit × lockWaitUnits, shown in whole seconds rounded down: 1500 ms prints "at most
    // 1 s".
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timings.unit * timings.lockWaitUnits);
    return "Waiting for another installation of VexilMSSQL to finish (at most " + std::to_string(limit.count() / 1000) +
           " s)";
}

std::string waitEndLine(bool held, std::chrono::milliseconds waited)
{
    if (held)
        return "Waited " + std::to_string(waited.count()) + " ms for another installation of VexilMSSQL to finish";
    return "ERROR: Another installation of VexilMSSQL still runs after " + std::to_string(waited.count() / 1000) +
           " s: given up, nothing done";
}

// A waiter's install log is often the file the installation it waits for holds (both use the default log): its
// lines go to the event log as well, where the person finds them whichever log is open.
void reportWait(const std::string& line, std::uint16_t type)
{
    installLog().writeIfOpen(line);
    InstallLog::report(type, line);
}

}  // namespace

void logWait(bool held, std::chrono::milliseconds waited)
{
    installLog().write("%s", waitStartLine().c_str());
    installLog().write("%s", waitEndLine(held, waited).c_str());
}

bool holdInstallationLock(std::chrono::milliseconds* waited)
{
    if (waited) *waited = std::chrono::milliseconds(0);
    // A second call from the same process returns at once with no wait, because the lock is
    // already held through installationLock.
    if (installationLock >= 0) return true;
    const std::string root = Vexil::PlatformRoot::systemRoot();
    const int fd = Vexil::PlatformRoot::makePrivateDirectory(root)
                       ? Vexil::openPrivateAppend(root, "VexilMSSQL_install.lock")
                       : -1;
    if (fd < 0) {
        installLog().write("ERROR: Unable to lock the installation: %s", std::strerror(errno));
        return false;
    }
    // The non-blocking flock lets the wait be bounded, and a call interrupted by a signal is
    // retried.
    const auto tryLock = [fd] {
        int rc = 0;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        return rc == 0 ? 0 : errno;
    };
    int error = tryLock();
    if (error == EWOULDBLOCK) {
        const InstallerTimings& timings = libraryState().timings;
        const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(timings.unit * timings.lockWaitUnits);
        const auto started = std::chrono::steady_clock::now();
        reportWait(waitStartLine(), Vexil::EVENTLOG_WARNING_TYPE);
        // Polls every 50 ms until the lock is free or the limit has passed. With a limit of 0, the
        // loop never retries and the first refusal gives up.
        while (error == EWOULDBLOCK && std::chrono::steady_clock::now() - started < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            error = tryLock();
        }
        const auto length =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (waited) *waited = length;
        if (error == EWOULDBLOCK) {
            ::close(fd);
            reportWait(waitEndLine(false, length), Vexil::EVENTLOG_ERROR_TYPE);
            return false;
        }
        // Only a successful wait is reported as information; any other error after waiting falls
        // through to the common failure below.
        if (error == 0) reportWait(waitEndLine(true, length), Vexil::EVENTLOG_INFORMATION_TYPE);
    }
    if (error != 0) {
        ::close(fd);
        installLog().write("ERROR: Unable to lock the installation: %s", std::strerror(error));
        return false;
    }
    // The descriptor stays open until releaseInstallationLock closes it, and the lock lasts as
    // long as it is open.
    installationLock = fd;
    return true;
}

void releaseInstallationLock()
{
    if (installationLock < 0) return;
    ::close(installationLock);
    installationLock = -1;
}

std::string localComputerName() { return Vexil::PlatformRoot::localHostName(); }

std::string upperCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool sameText(const std::string& a, const std::string& b) { return upperCase(a) == upperCase(b); }

// An empty host counts as this machine, and names compare without regard to ASCII case.
bool isRemoteHost(const std::string& host) { return !host.empty() && !sameText(host, localComputerName()); }

void pause(double units)
{
    // units scale the timing unit: 2.5 with a 100 ms unit waits 250 ms. A result under one
    // millisecond does not sleep.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(libraryState().timings.unit * units);
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
}

std::string productKey(const std::string& instance)
{
    return makerKey + "\\" + serviceNameOf(instance);
}

std::string stagedValueKey(const std::string& instance, const std::string& subkey)
{
    return productKey(instance) + "\\" + subkey;
}

std::string serviceNameOf(const std::string& instance)
{
    // The default instance, with an empty name, gets the plain service name. A named instance
    // "INST" gets "VexilMSSQL$INST", which productKey and eventLogKey build on.
    return instance.empty() ? std::string("VexilMSSQL") : "VexilMSSQL$" + instance;
}

std::string eventLogKey(const std::string& instance)
{
    return "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + serviceNameOf(instance);
}

const std::vector<std::string>& installationFiles()
{
    static const std::vector<std::string> files = {"VexilSupport.dll", "VexilMSSQL.exe", "SetACL.exe",
                                                   "Readme.txt",       "unins000.dat",   "unins000.exe"};
    return files;
}

std::string nodeInstallFolder(const std::string& node, const std::string& installPath)
{
    if (installPath.size() < 2 || installPath[1] != ':') {
        installLog().write("ERROR: RemoteInstall requires an absolute path name including drive letter");
        return {};
    }
    std::string path = installPath;
    while (!path.empty() && (path.back() == '"' || path.back() == '\\')) path.pop_back();
    // Example: node "SQL1" and "C:\Program Files\Vexil\" give "\\SQL1\C$\Program Files\Vexil",
    // while "C:\" gives "\\SQL1\C$\".
    const std::string folder = path.size() > 3 ? path.substr(3) : std::string();
    return "\\\\" + node + "\\" + path[0] + "$\\" + folder;
}
