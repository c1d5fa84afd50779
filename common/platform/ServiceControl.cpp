#include "common/platform/ServiceControl.h"

#include "common/platform/PlatformRoot.h"
#include "common/platform/RegistryStore.h"
#include "common/platform/WideText.h"
#include "common/platform/WindowsPath.h"
#include "common/platform/WinRegistry.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sstream>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace Vexil {

const char* const ServiceControlManager::servicesKey = "SYSTEM\\CurrentControlSet\\Services";

namespace {

constexpr const char* serviceNameVariable = "VEXIL_SERVICE_NAME";
constexpr const char* helperOption = "--vexil-service-start";
// How long the restart helper waits for the old process to end after its delay.
constexpr std::chrono::seconds helperProcessWait{60};
// How long a start waits for a process that reported STOPPED to end.
constexpr std::chrono::seconds stoppedProcessExitWait{30};

WinRegistry serviceKey(const std::string& name, const std::string& host)
{
    return WinRegistry(HKEY_LOCAL_MACHINE, std::string(ServiceControlManager::servicesKey) + "\\" + name, host);
}

WinRegistry servicesOf(const std::string& host)
{
    return WinRegistry(HKEY_LOCAL_MACHINE, ServiceControlManager::servicesKey, host);
}

// The host's registry can be reached (the local host always can).
bool reachable(const std::string& host)
{
    RegistryKey root;
    return host.empty() || WinRegistry::connectRegistry(host, HKEY_LOCAL_MACHINE, root) == ERROR_SUCCESS;
}

enum class Lookup { found, missing, unreadable };

// Whether the services table, or a service in it, is there. A query needs to read only: a host without a store has
// no services and is given no store, and a store this user may read but not write is read as such.
Lookup lookUp(const std::string& name, const std::string& host)
{
    const std::string storeHost = PlatformRoot::isLocalHost(host) ? std::string() : host;
    const std::string path = RegistryStore::pathForHost(storeHost);
    struct stat status {};
    if (path.empty()) return Lookup::unreadable;
    if (::lstat(path.c_str(), &status) != 0) return errno == ENOENT ? Lookup::missing : Lookup::unreadable;
    // A file of no bytes is a store not set up yet (SQLite reads it as an empty database): it holds no services.
    if (S_ISREG(status.st_mode) && status.st_size == 0) return Lookup::missing;
    // The process's own store when it has one open; a query opens none read-write, whoever runs it.
    std::shared_ptr<RegistryStore> store = RegistryStore::openedForHost(storeHost);
    try {
        if (!store) store = std::make_shared<RegistryStore>(path, RegistryStore::Access::readOnly);
    } catch (const std::exception&) {
        return Lookup::unreadable;
    }
    RegistryStore::KeyId root = 0, key = 0;
    if (store->rootKey("HKEY_LOCAL_MACHINE", root) != RegistryStore::Status::ok) return Lookup::unreadable;
    std::string keyPath = ServiceControlManager::servicesKey;
    if (!name.empty()) keyPath += "\\" + name;
    switch (store->openKey(root, keyPath, key)) {
    case RegistryStore::Status::ok: return Lookup::found;
    case RegistryStore::Status::notFound: return Lookup::missing;
    default: return Lookup::unreadable;
    }
}

// The program of an image path on the service's host: a drive path lies on that host's drive; anything else is
// taken as it stands.
std::string localProgram(const std::string& program, const std::string& host)
{
    if (program.size() < 2 || program[1] != ':' || !std::isalpha(static_cast<unsigned char>(program[0])))
        return program;
    if (PlatformRoot::isLocalHost(host)) return WindowsPath::toLocal(program).string();
    return WindowsPath::toLocal("\\\\" + host + "\\" + program[0] + "$" + program.substr(2)).string();
}

bool validName(const std::string& name)
{
    return !name.empty() && name.size() <= 256 && name.find_first_of("\\/") == std::string::npos;
}

// An unquoted program in a line with a blank: start could not tell where the program ends, and would run
// whatever lies at its first word.
bool ambiguousImage(const std::string& image)
{
    return !image.empty() && image.front() != '"' && image.find_first_of(" \t") != std::string::npos;
}

// Whether a process has threads besides its main one: a main thread that has ended shows as a zombie while the
// others still run, and they hold the process's files, sockets and locks until the last of them ends.
bool otherThreadsRun(pid_t pid)
{
    std::error_code ec;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec), end;
    int count = 0;
    for (; !ec && tasks != end && count < 2; tasks.increment(ec)) ++count;
    return count > 1;
}

// The start time of a live process (clock ticks since boot); false for no process or a zombie whose threads have
// all ended.
bool processStartTime(pid_t pid, std::uint64_t& startTime)
{
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    fields >> state;
    if ((state == "Z" || state == "X") && !otherThreadsRun(pid)) return false;
    std::string skip;
    for (int i = 4; i < 22; ++i) fields >> skip;  // fields 4 to 21
    return static_cast<bool>(fields >> startTime);
}

LSTATUS writeQword(const RegistryKey& key, const std::string& name, std::uint64_t value)
{
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    return WinRegistry::setValue(key, name, REG_QWORD, bytes);
}

bool readQword(const RegistryKey& key, const std::string& name, std::uint64_t& value)
{
    std::uint32_t type = 0;
    std::string bytes;
    if (WinRegistry::queryValue(key, name, type, bytes) != ERROR_SUCCESS || type != REG_QWORD || bytes.size() != 8)
        return false;
    value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return true;
}

// The recorded process of the service when it still lives (same id and start time).
bool liveProcess(const RegistryKey& key, pid_t& pid)
{
    std::uint32_t recorded = 0;
    std::uint64_t recordedStart = 0, start = 0;
    if (!WinRegistry::readDword(key, "ProcessId", recorded) || !readQword(key, "ProcessStartTime", recordedStart))
        return false;
    pid = static_cast<pid_t>(recorded);
    return processStartTime(pid, start) && start == recordedStart;
}

// True when the recorded process has reported STOPPED and ends within the bound; false when it runs on.
bool waitForStoppedProcess(const RegistryKey& key)
{
    const auto deadline = std::chrono::steady_clock::now() + stoppedProcessExitWait;
    for (;;) {
        std::uint32_t state = 0;
        pid_t pid = 0;
        if (!liveProcess(key, pid)) return true;
        if (!WinRegistry::readDword(key, "CurrentState", state) || state != SERVICE_STOPPED ||
            std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string selfPath()
{
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Spawns the program detached: a session of its own, default signals, no inherited standard streams (a caller
// waiting for its output pipe to close must not wait for a service).
bool spawnDetached(const std::vector<std::string>& args, const std::string& serviceName, pid_t& pid,
                   const std::string& host = {})
{
    if (args.empty()) return false;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env;
    const std::string prefix = std::string(serviceNameVariable) + "=";
    const std::string hostPrefix = "VEXIL_HOST_NAME=";
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) continue;
        if (!host.empty() && std::strncmp(*e, hostPrefix.c_str(), hostPrefix.size()) == 0) continue;
        env.emplace_back(*e);
    }
    if (!serviceName.empty()) env.push_back(prefix + serviceName);
    if (!host.empty()) env.push_back(hostPrefix + host);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc == 0;
}

}  // namespace

bool ServiceControlManager::open(const std::string& host)
{
    return reachable(host) && lookUp({}, host) != Lookup::unreadable;
}

LSTATUS ServiceControlManager::createService(const std::string& name, const ServiceDefinition& definition,
                                             const std::string& host)
{
    if (!reachable(host)) return ERROR_BAD_NETPATH;
    if (!validName(name) || definition.imagePath.empty()) return ERROR_INVALID_PARAMETER;
    const std::string& image = definition.imagePath;
    const WinRegistry services = servicesOf(host);
    const std::shared_ptr<RegistryStore> store = services.getStore();
    if (!store) return ERROR_ACCESS_DENIED;
    if (services.keyExists(name)) return ERROR_SERVICE_EXISTS;
    const RegistryKey key = serviceKey(name, host).openKey(true);
    if (!key) return ERROR_ACCESS_DENIED;
    const bool ok = WinRegistry::setValue(key, "ImagePath", REG_EXPAND_SZ,
                                          toUtf16Bytes(toWide(image)) + std::string(2, '\0')) == ERROR_SUCCESS &&
                    WinRegistry::writeString(key, "DisplayName", definition.displayName) &&
                    WinRegistry::writeDword(key, "Type", definition.serviceType) &&
                    WinRegistry::writeDword(key, "Start", definition.startType) &&
                    WinRegistry::writeDword(key, "ErrorControl", definition.errorControl) &&
                    WinRegistry::writeString(key, "ObjectName", definition.objectName) &&
                    (definition.description.empty() ||
                     WinRegistry::writeString(key, "Description", definition.description)) &&
                    (definition.restartDelayMs == 0 ||
                     WinRegistry::writeDword(key, "FailureRestartDelay", definition.restartDelayMs)) &&
                    (definition.protectedPassword.empty() ||
                     WinRegistry::writeString(key, "Password", definition.protectedPassword));
    if (!ok) {
        serviceKey(name, host).deleteKey("");
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

bool ServiceControlManager::serviceExists(const std::string& name, const std::string& host)
{
    return validName(name) && reachable(host) && lookUp(name, host) == Lookup::found;
}

LSTATUS ServiceControlManager::readDefinition(const std::string& name, ServiceDefinition& definition,
                                              const std::string& host)
{
    if (!reachable(host)) return ERROR_BAD_NETPATH;
    if (!serviceExists(name, host)) return ERROR_SERVICE_DOES_NOT_EXIST;
    const RegistryKey key = serviceKey(name, host).openKey(false);
    std::u16string image;
    if (!key || !WinRegistry::readWideString(key, u"ImagePath", image)) return ERROR_SERVICE_DOES_NOT_EXIST;
    definition.imagePath = toNarrow(image);
    WinRegistry::readString(key, "DisplayName", definition.displayName);
    WinRegistry::readDword(key, "Type", definition.serviceType);
    WinRegistry::readDword(key, "Start", definition.startType);
    WinRegistry::readDword(key, "ErrorControl", definition.errorControl);
    WinRegistry::readString(key, "ObjectName", definition.objectName);
    WinRegistry::readString(key, "Description", definition.description);
    WinRegistry::readDword(key, "FailureRestartDelay", definition.restartDelayMs);
    WinRegistry::readString(key, "Password", definition.protectedPassword);
    return ERROR_SUCCESS;
}

LSTATUS ServiceControlManager::changeConfig(const std::string& name, const ServiceConfigChange& change,
                                            const std::string& host)
{
    if (!reachable(host)) return ERROR_BAD_NETPATH;
    if (!serviceExists(name, host)) return ERROR_SERVICE_DOES_NOT_EXIST;
    if (ambiguousImage(change.imagePath)) return ERROR_INVALID_PARAMETER;
    const RegistryKey key = serviceKey(name, host).openKey(false);
    if (!key) return ERROR_ACCESS_DENIED;
    bool ok = WinRegistry::writeDword(key, "Start", change.startType);
    if (ok && !change.objectName.empty()) ok = WinRegistry::writeString(key, "ObjectName", change.objectName);
    if (ok && !change.protectedPassword.empty())
        ok = WinRegistry::writeString(key, "Password", change.protectedPassword);
    if (ok && !change.imagePath.empty()) {
        const std::string image = toUtf16Bytes(toWide(change.imagePath)) + std::string(2, '\0');
        ok = WinRegistry::setValue(key, "ImagePath", REG_EXPAND_SZ, image) == ERROR_SUCCESS;
    }
    return ok ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS ServiceControlManager::deleteService(const std::string& name, const std::string& host)
{
    if (!reachable(host)) return ERROR_BAD_NETPATH;
    if (!serviceExists(name, host)) return ERROR_SERVICE_DOES_NOT_EXIST;
    return serviceKey(name, host).deleteKey("") ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS ServiceControlManager::startService(const std::string& name, pid_t* pidOut, const std::string& host)
{
    ServiceDefinition definition;
    if (const LSTATUS rc = readDefinition(name, definition, host); rc != ERROR_SUCCESS) return rc;
    const RegistryKey key = serviceKey(name, host).openKey(true);
    if (!key) return ERROR_ACCESS_DENIED;
    pid_t pid = 0;
    // A process that reported STOPPED is on its way out (its tear-down and the pause before exit): the service is
    // stopped, and a start waits for that process to end so that one agent at a time works on the service's files.
    if (liveProcess(key, pid) && !waitForStoppedProcess(key)) return ERROR_SERVICE_ALREADY_RUNNING;
    // An image path stored by an older install may still hold an unquoted program with a blank: it is not run.
    if (ambiguousImage(definition.imagePath)) return ERROR_INVALID_PARAMETER;
    std::vector<std::string> args = splitCommandLine(definition.imagePath);
    if (args.empty()) return ERROR_INVALID_PARAMETER;
    args[0] = localProgram(args[0], host);
    if (args[0].empty()) return ERROR_FILE_NOT_FOUND;
    WinRegistry::writeDword(key, "CurrentState", SERVICE_START_PENDING);
    const std::string playedHost = PlatformRoot::isLocalHost(host) ? std::string() : PlatformRoot::normaliseHostName(host);
    if (!spawnDetached(args, name, pid, playedHost)) {
        WinRegistry::writeDword(key, "CurrentState", SERVICE_STOPPED);
        return ERROR_FILE_NOT_FOUND;
    }
    std::uint64_t start = 0;
    if (!processStartTime(pid, start)) {
        // It ended already (or cannot be seen): there is nothing to record.
        WinRegistry::writeDword(key, "CurrentState", SERVICE_STOPPED);
        return ERROR_PROCESS_ABORTED;
    }
    WinRegistry::writeDword(key, "ProcessId", static_cast<std::uint32_t>(pid));
    writeQword(key, "ProcessStartTime", start);
    if (pidOut) *pidOut = pid;
    return ERROR_SUCCESS;
}

LSTATUS ServiceControlManager::stopService(const std::string& name, const std::string& host)
{
    if (!reachable(host)) return ERROR_BAD_NETPATH;
    if (!serviceExists(name, host)) return ERROR_SERVICE_DOES_NOT_EXIST;
    const RegistryKey key = serviceKey(name, host).openKey(false);
    pid_t pid = 0;
    if (!key || !liveProcess(key, pid)) return ERROR_SERVICE_NOT_ACTIVE;
    // A process that has reported STOPPED takes no more controls: it is ending, and a signal now would end it
    // before its own tear-down has finished.
    std::uint32_t state = 0;
    if (WinRegistry::readDword(key, "CurrentState", state) && state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
    return ::kill(pid, SIGTERM) == 0 ? ERROR_SUCCESS : ERROR_SERVICE_NOT_ACTIVE;
}

LSTATUS ServiceControlManager::queryState(const std::string& name, std::uint32_t& state, const std::string& host)
{
    if (!reachable(host)) return ERROR_BAD_NETPATH;
    if (!serviceExists(name, host)) return ERROR_SERVICE_DOES_NOT_EXIST;
    const RegistryKey key = serviceKey(name, host).openKey(false);
    pid_t pid = 0;
    state = SERVICE_STOPPED;
    if (key && liveProcess(key, pid) && !WinRegistry::readDword(key, "CurrentState", state))
        state = SERVICE_START_PENDING;
    return ERROR_SUCCESS;
}

LSTATUS ServiceControlManager::recordState(const std::string& name, std::uint32_t state)
{
    if (!serviceExists(name)) return ERROR_SERVICE_DOES_NOT_EXIST;
    const RegistryKey key = serviceKey(name, {}).openKey(true);
    return key && WinRegistry::writeDword(key, "CurrentState", state) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

bool ServiceControlManager::startServiceLater(const std::string& name, std::chrono::milliseconds delay)
{
    const std::string self = selfPath();
    if (self.empty() || !validName(name)) return false;
    pid_t pid = 0;
    // Not started as a service itself: the helper must not pass for one.
    return spawnDetached({self, helperOption, name, std::to_string(delay.count())}, "", pid);
}

int ServiceControlManager::runHelperIfAsked(int argc, char** argv)
{
    if (argc != 4 || std::strcmp(argv[1], helperOption) != 0) return -1;
    const std::string name = argv[2];
    char* end = nullptr;
    const long long delay = std::strtoll(argv[3], &end, 10);
    if (!end || *end != '\0' || delay < 0 || delay > 600000 || !validName(name)) return 2;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    const auto deadline = std::chrono::steady_clock::now() + helperProcessWait;
    std::uint32_t state = SERVICE_STOPPED;
    while (queryState(name, state) == ERROR_SUCCESS && state != SERVICE_STOPPED &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return startService(name) == ERROR_SUCCESS ? 0 : 1;
}

std::vector<std::string> ServiceControlManager::splitCommandLine(const std::string& commandLine)
{
    std::vector<std::string> args;
    size_t i = 0;
    const size_t n = commandLine.size();
    while (i < n) {
        while (i < n && (commandLine[i] == ' ' || commandLine[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n && (quoted || (commandLine[i] != ' ' && commandLine[i] != '\t'))) {
            if (commandLine[i] == '\\') {
                size_t slashes = 0;
                while (i < n && commandLine[i] == '\\') ++slashes, ++i;
                if (i < n && commandLine[i] == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
            } else if (commandLine[i] == '"') {
                if (quoted && i + 1 < n && commandLine[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += commandLine[i++];
            }
        }
        args.push_back(arg);
    }
    return args;
}

namespace {

// One argument as the Windows rules read it back: backslashes doubled only where a quote follows them.
std::string quotedArgument(const std::string& argument)
{
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++slashes;
        } else {
            if (c == '"') out.append(slashes + 1, '\\');
            slashes = 0;
        }
        out += c;
    }
    out.append(slashes, '\\');
    return out + "\"";
}

}  // namespace

std::string ServiceControlManager::commandLine(const std::string& program, const std::vector<std::string>& arguments)
{
    // A backslash at the end would escape the closing quote.
    if (program.empty() || program.front() != '/' || program.back() == '\\' ||
        program.find_first_of(std::string("\"\0", 2)) != std::string::npos)
        return {};
    std::string line = "\"" + program + "\"";
    for (const std::string& argument : arguments) {
        line += ' ';
        line += argument.empty() || argument.find_first_of(" \t\"") != std::string::npos ? quotedArgument(argument)
                                                                                       : argument;
    }
    return line;
}

namespace {

std::mutex dispatchMutex;
std::string dispatchedName;
ServiceDispatcher::Handler dispatchedHandler;
constexpr std::uintptr_t dispatchHandle = 1;

}  // namespace

bool ServiceDispatcher::run(const std::string& name, const std::function<void()>& serviceMain, LSTATUS* errorCode)
{
    // A process of its own serves whatever name it was started under (the table's name is not compared, as
    // for an own-process service on Windows): the name recorded is the started one.
    (void)name;
    const char* started = std::getenv(serviceNameVariable);
    if (!started || !validName(started)) {
        if (errorCode) *errorCode = ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
        return false;
    }
    {
        std::lock_guard lock(dispatchMutex);
        dispatchedName = started;
        dispatchedHandler = nullptr;
    }
    // Blocked here and in the service thread (which inherits the mask), so that only sigtimedwait takes them.
    sigset_t controls, previous;
    sigemptyset(&controls);
    sigaddset(&controls, SIGTERM);
    sigaddset(&controls, SIGINT);
    pthread_sigmask(SIG_BLOCK, &controls, &previous);

    std::atomic<bool> done{false};
    std::thread service([&] {
        serviceMain();
        done = true;
    });
    // A control that arrives before the service has registered its handler waits for it, as it is not lost.
    int pending = 0;
    const timespec poll{0, 100 * 1000 * 1000};
    while (!done) {
        const int signal = sigtimedwait(&controls, nullptr, &poll);
        if (signal == SIGTERM || signal == SIGINT) pending = signal;
        if (pending == 0) continue;
        Handler handler;
        {
            std::lock_guard lock(dispatchMutex);
            handler = dispatchedHandler;
        }
        if (!handler) continue;
        handler(pending == SIGTERM ? SERVICE_CONTROL_STOP : SERVICE_CONTROL_SHUTDOWN);
        pending = 0;
    }
    service.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    {
        std::lock_guard lock(dispatchMutex);
        dispatchedHandler = nullptr;
    }
    if (errorCode) *errorCode = ERROR_SUCCESS;
    return true;
}

std::uintptr_t ServiceDispatcher::registerHandler(const std::string& name, Handler handler)
{
    std::lock_guard lock(dispatchMutex);
    if (dispatchedName.empty() || name.empty()) return 0;
    dispatchedHandler = std::move(handler);
    return dispatchHandle;
}

bool ServiceDispatcher::setStatus(std::uintptr_t handle, const ServiceStatus& status)
{
    std::string name;
    {
        std::lock_guard lock(dispatchMutex);
        if (handle != dispatchHandle || dispatchedName.empty()) return false;
        name = dispatchedName;
    }
    return ServiceControlManager::recordState(name, status.currentState) == ERROR_SUCCESS;
}

}  // namespace Vexil
