#include "service/CNTService.h"

#include "common/Logging.h"
#include "common/platform/EventLog.h"
#include "common/platform/RegistryStore.h"
#include "common/platform/WinRegistry.h"
#include "service/ClusterSupport.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <unistd.h>

VEXIL_FILE_LOGGER()

using Vexil::Severity;

namespace {

constexpr const char* productName = "VexilMSSQL";
// Windows paths and service texts keep to these lengths.
constexpr std::size_t maxPath = 260;
constexpr std::size_t maxServiceText = 259;

std::string programPath()
{
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<size_t>(n));
    // A cut path would name another program: none rather than that.
    return path.size() < maxPath ? path : std::string();
}

std::string limited(std::string text) { return text.size() > maxServiceText ? text.substr(0, maxServiceText) : text; }

// The exit code of a process run by the control manager: not 0 when the service failed to start or asked for a
// restart of its own.
std::atomic<int> exitCodeAfterStop{0};

}  // namespace

CNTService* CNTService::instance = nullptr;

CNTService::CNTService(Vexil::AgentSettings& settings, const Vexil::AgentServiceTimings& timings)
    : Vexil::AgentService(settings, timings), eventSource(std::make_unique<Vexil::EventSource>(productName))
{
    instance = this;
}

CNTService::~CNTService()
{
    VLOG(Severity::debug, "Service") << "CNTService::~CNTService()";
    eventSourceRegistered = false;
    if (instance == this) {
        instance = nullptr;
        // A service made after this one (a test's) waits for the store again.
        Vexil::RegistryStore::stopWaiting(false);
    }
}

std::string CNTService::serviceName() { return productName; }

std::string CNTService::installedName(const std::optional<std::string>& instanceName)
{
    return instanceName ? std::string(productName) + "$" + *instanceName : serviceName();
}

bool CNTService::OnInit()
{
    VLOG(Severity::debug, "Service") << "CNTService::OnInit()";
    return true;
}
void CNTService::OnStop() { VLOG(Severity::debug, "Service") << "CNTService::OnStop()"; }
void CNTService::OnInterrogate() { VLOG(Severity::debug, "Service") << "CNTService::OnInterrogate()"; }
void CNTService::OnPause() { VLOG(Severity::debug, "Service") << "CNTService::OnPause()"; }
void CNTService::OnContinue() { VLOG(Severity::debug, "Service") << "CNTService::OnContinue()"; }
void CNTService::OnShutdown() { VLOG(Severity::debug, "Service") << "CNTService::OnShutdown()"; }
void CNTService::OnSignal() { VLOG(Severity::debug, "Service") << "CNTService::OnSignal()"; }
bool CNTService::OnUserControl(std::uint32_t code)
{
    VLOG(Severity::debug, "Service") << "CNTService::OnUserControl(" << code << ")";
    return false;
}

bool CNTService::IsServiceInstalled(const std::optional<std::string>& instanceName)
{
    if (!Vexil::ServiceControlManager::open()) return false;
    return Vexil::ServiceControlManager::serviceExists(installedName(instanceName));
}

bool CNTService::InstallService(const std::optional<std::string>& instanceName)
{
    if (!Vexil::ServiceControlManager::open()) return false;
    const std::string path = programPath();
    Vexil::ServiceDefinition definition;
    const std::string name = limited(installedName(instanceName));
    if (instanceName) {
        definition.displayName = limited(std::string(productName) + " (" + *instanceName + ")");
        definition.imagePath = Vexil::ServiceControlManager::commandLine(path, {"-s", *instanceName});
    } else {
        definition.displayName = name;
        definition.imagePath = Vexil::ServiceControlManager::commandLine(path);
    }
    // The program always quoted (a blank in its folder must not start another program), and never cut: a cut
    // "-s SALES01" would run the service for another instance.
    if (path.empty() || definition.imagePath.empty() || definition.imagePath.size() > maxServiceText) {
        errno = ENAMETOOLONG;
        return false;
    }
    definition.startType = Vexil::SERVICE_AUTO_START;
    if (Vexil::ServiceControlManager::createService(name, definition) != Vexil::ERROR_SUCCESS) return false;

    const Vexil::WinRegistry eventLogKey(Vexil::HKEY_LOCAL_MACHINE,
                                         "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name);
    const Vexil::RegistryKey key = eventLogKey.openKey(true);
    if (!key) return false;
    const std::string messageFile = Vexil::toUtf16Bytes(Vexil::toWide(path)) + std::string(2, '\0');
    if (Vexil::WinRegistry::setValue(key, "EventMessageFile", Vexil::REG_EXPAND_SZ, messageFile) !=
            Vexil::ERROR_SUCCESS ||
        !Vexil::WinRegistry::writeDword(key, "TypesSupported", 7))
        return false;
    LogEvent(Vexil::EVENTLOG_INFORMATION_TYPE, EVMSG_INSTALLED, name);
    return true;
}

bool CNTService::UninstallService(const std::optional<std::string>& instanceName)
{
    if (!Vexil::ServiceControlManager::open()) return false;
    const std::string name = installedName(instanceName);
    if (!Vexil::ServiceControlManager::serviceExists(name)) return false;
    if (Vexil::ServiceControlManager::deleteService(name) == Vexil::ERROR_SUCCESS) {
        LogEvent(Vexil::EVENTLOG_INFORMATION_TYPE, EVMSG_REMOVED, name);
        return true;
    }
    LogEvent(Vexil::EVENTLOG_ERROR_TYPE, EVMSG_NOTREMOVED, name);
    return false;
}

bool CNTService::LogEvent(std::uint16_t type, std::uint32_t id, const std::optional<std::string>& text)
{
    std::lock_guard lock(eventLogMutex);
    std::string reason;
    if (!eventSourceRegistered) eventSourceRegistered = eventSource->registerSource(&reason);
    std::vector<std::string> strings;
    if (text) strings.push_back(*text);
    // The syslog copy goes all the same. Why no line is written (the folder or the file refused) is said once,
    // not at each event, until it changes.
    const bool written = eventSource->report(type, 0, id, strings, eventSourceRegistered ? &reason : nullptr);
    if (written) {
        eventLogRefusal.clear();
    } else if (reason != eventLogRefusal) {
        eventLogRefusal = reason;
        VLOG(Severity::error, "Service") << "The event log is not written: " << reason;
    }
    return written;
}

bool CNTService::StartService()
{
    VLOG(Severity::info, "Service") << "VEXILMSSQL Service is starting up";
    VLOG(Severity::info, "Service") << "[StartService] VEXIL CLUSTER: " << (IsClusterMode() ? 1 : 0);
    VLOG(Severity::info, "Service") << "[StartService] VEXIL CLUSTERNAME: s" << GetClusterInstanceName();
    VLOG(Severity::debug, "Service") << "Calling StartServiceCtrlDispatcher()";
    const bool result = Vexil::ServiceDispatcher::run(serviceName(), &CNTService::ServiceMain);
    VLOG(Severity::debug, "Service") << "Returned from StartServiceCtrlDispatcher()";
    return result;
}

void CNTService::ServiceMain()
{
    VLOG(Severity::debug, "Service") << "Entering CNTService::ServiceMain()";
    CNTService* service = instance;
    if (!service) return;
    service->updateStatus([](Vexil::ServiceStatus& s) { s.currentState = Vexil::SERVICE_START_PENDING; });
    const std::uintptr_t handle = Vexil::ServiceDispatcher::registerHandler(serviceName(), &CNTService::Handler);
    {
        std::lock_guard lock(service->statusMutex);
        service->statusHandle = handle;
    }
    if (handle == 0) {
        service->LogEvent(Vexil::EVENTLOG_ERROR_TYPE, EVMSG_CTRLHANDLERNOTINSTALLED);
        return;
    }
    // Running from here on: a stop that arrives while the service starts clears it, and nothing sets it again.
    service->running = 1;
    bool restart = true;
    if (!service->Initialize()) {
        restart = !service->restartWouldNotMend;
    } else {
        restart = false;
        service->updateStatus([](Vexil::ServiceStatus& s) {
            s.win32ExitCode = 0;
            s.checkPoint = 0;
            s.waitHint = 0;
        });
        if (service->running != 0) {
            service->Run();
            restart = service->restartRequested != 0;
        }
    }
    service->running = 0;
    service->SetStatus(Vexil::SERVICE_STOPPED, restart);
    VLOG(Severity::debug, "Service") << "Leaving CNTService::ServiceMain()";
}

bool CNTService::Initialize()
{
    VLOG(Severity::debug, "Service") << "Entering CNTService::Initialize()";
    SetStatus(Vexil::SERVICE_START_PENDING, false);
    errno = 0;
    const bool ok = OnInit();
    const auto exitCode = static_cast<std::uint32_t>(errno);
    updateStatus([exitCode](Vexil::ServiceStatus& s) {
        s.win32ExitCode = exitCode;
        s.checkPoint = 0;
        s.waitHint = 0;
    });
    if (!ok) {
        exitCodeAfterStop = restartWouldNotMend ? notRestartedExitCode : 1;
        updateStatus([exitCode](Vexil::ServiceStatus& s) { s.win32ExitCode = exitCode != 0 ? exitCode : 1; });
        LogEvent(Vexil::EVENTLOG_ERROR_TYPE, EVMSG_FAILEDINIT);
        SetStatus(Vexil::SERVICE_STOPPED, false);
        return false;
    }
    // Stopped while starting: it stops without having run.
    if (running == 0) return true;
    LogEvent(Vexil::EVENTLOG_INFORMATION_TYPE, EVMSG_STARTED);
    SetStatus(Vexil::SERVICE_RUNNING, false);
    VLOG(Severity::debug, "Service") << "Leaving CNTService::Initialize()";
    return true;
}

void CNTService::SetStatus(std::uint32_t state, bool restart)
{
    VLOG(Severity::debug, "Service") << "CNTService::SetStatus(" << getStatusHandle() << "," << state << ")";
    updateStatus([state](Vexil::ServiceStatus& s) { s.currentState = state; });
    if (restart && state == Vexil::SERVICE_STOPPED) {
        // The service is started again once this process has gone: after the delay the helper waits for the
        // recorded process to end. A clustered instance's resource controls the service of that instance.
        const bool cluster = IsClusterMode();
        const std::string target = cluster ? installedName(GetClusterInstanceName()) : serviceName();
        if (!spawnRestart(target, restartDelay)) {
            VLOG(Severity::error, "Service") << "Failed to spawn child restart process";
            abortProcess(1);
        }
        if (cluster) std::this_thread::sleep_for(clusterRestartWait);
    }
    reportStatus();
}

Vexil::ServiceStatus CNTService::getStatus() const
{
    std::lock_guard lock(statusMutex);
    return status;
}

std::uintptr_t CNTService::getStatusHandle() const
{
    std::lock_guard lock(statusMutex);
    return statusHandle;
}

void CNTService::updateStatus(const std::function<void(Vexil::ServiceStatus&)>& change)
{
    std::lock_guard lock(statusMutex);
    change(status);
}

void CNTService::reportStatus()
{
    // Reported under the lock, so that two threads' reports reach the control manager in the order of their changes.
    std::lock_guard lock(statusMutex);
    if (statusHandle) Vexil::ServiceDispatcher::setStatus(statusHandle, status);
}

void CNTService::Handler(std::uint32_t code)
{
    VLOG(Severity::debug, "Service") << "CNTService::Handler(" << code << ")";
    CNTService* service = instance;
    if (!service) return;
    // Before the status report, which may itself wait for the store: from here on no wait for a store that another
    // process holds outlasts the stop, and a start whose read gives up for it finds the stop already asked.
    const auto stopping = [service] {
        service->stopRequested = true;
        Vexil::RegistryStore::stopWaiting();
    };
    switch (code) {
    case Vexil::SERVICE_CONTROL_STOP:
        stopping();
        service->SetStatus(Vexil::SERVICE_STOP_PENDING, false);
        service->OnStop();
        service->running = 0;
        service->LogEvent(Vexil::EVENTLOG_INFORMATION_TYPE, EVMSG_STOPPED);
        break;
    case Vexil::SERVICE_CONTROL_PAUSE:
        VLOG(Severity::debug, "Service") << "CNTService::Handler - Calling ::OnSignal with Pause signal";
        service->OnSignal();
        service->OnPause();
        break;
    case Vexil::SERVICE_CONTROL_CONTINUE:
        VLOG(Severity::debug, "Service") << "CNTService::Handler - Calling ::OnSignal with Continue signal";
        service->OnSignal();
        service->OnContinue();
        break;
    case Vexil::SERVICE_CONTROL_INTERROGATE:
        VLOG(Severity::debug, "Service") << "CNTService::Handler - Calling ::OnSignal with Interrogate signal";
        service->OnInterrogate();
        service->OnSignal();
        break;
    case Vexil::SERVICE_CONTROL_SHUTDOWN:
        stopping();
        service->SetStatus(Vexil::SERVICE_STOP_PENDING, false);
        service->OnShutdown();
        service->running = 0;
        service->LogEvent(Vexil::EVENTLOG_INFORMATION_TYPE, EVMSG_STOPPED);
        break;
    default:
        VLOG(Severity::debug, "Service") << "CNTService::Handler - Calling ::OnSignal with a signal code(" << code
                                         << ")";
        service->OnSignal();
        if (code < 128 || !service->OnUserControl(code))
            service->LogEvent(Vexil::EVENTLOG_ERROR_TYPE, EVMSG_BADREQUEST);
        break;
    }
    VLOG(Severity::debug, "Service") << "Updating status (" << service->getStatusHandle() << ","
                                     << service->getStatus().currentState << ")";
    service->reportStatus();
}

int CNTService::processExitCode() { return exitCodeAfterStop; }

bool CNTService::spawnRestart(const std::string& service, std::chrono::milliseconds delay)
{
    // Under systemd the unit restarts a service that failed; a second starter would race it.
    if (std::getenv("INVOCATION_ID") != nullptr && std::getenv("NOTIFY_SOCKET") != nullptr) {
        VLOG(Severity::info, "Service") << "The service manager starts the service again";
        exitCodeAfterStop = 1;
        return true;
    }
    return Vexil::ServiceControlManager::startServiceLater(service, delay);
}

void CNTService::abortProcess(int code) { std::exit(code); }
