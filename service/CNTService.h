#pragma once
// The Windows service framework: installs and removes the service, registers the event-log source and writes the
// service's life-cycle events, runs the entry point that the control manager calls, turns control requests into
// calls of overridable handlers, reports the service status, and restarts the process when the service stops with
// the restart flag set. One object per process.
//
// Threads: ServiceMain and Run run on the service thread; Handler runs on the dispatcher's thread, concurrently
// with Run, and only reports status, calls the On-handlers and writes events. The flags are atomics for that; the
// status record and the status handle are read and written by both threads, so only under statusMutex.

#include "common/platform/ServiceControl.h"
#include "service/AgentService.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Vexil {
class EventSource;
}

class CNTService : public Vexil::AgentService {
public:
    // Event-log message ids of the service.
    enum : std::uint32_t {
        EVMSG_INSTALLED = 100,
        EVMSG_REMOVED = 101,
        EVMSG_NOTREMOVED = 102,
        EVMSG_CTRLHANDLERNOTINSTALLED = 103,
        EVMSG_FAILEDINIT = 104,
        EVMSG_STARTED = 105,
        EVMSG_BADREQUEST = 106,
        EVMSG_STOPPED = 108,
    };

    explicit CNTService(Vexil::AgentSettings& settings, const Vexil::AgentServiceTimings& timings = {});
    ~CNTService() override;

    // ---- Slots after those of the agent core ----
    virtual void Run() = 0;
    virtual bool OnInit();
    virtual void OnStop();
    virtual void OnInterrogate();
    virtual void OnPause();
    virtual void OnContinue();
    virtual void OnShutdown();
    virtual void OnSignal();
    virtual bool OnUserControl(std::uint32_t code);

    // The control manager's view of the service, named "VexilMSSQL" or, with an instance, "VexilMSSQL$<instance>".
    static bool IsServiceInstalled(const std::optional<std::string>& instance = std::nullopt);
    bool InstallService(const std::optional<std::string>& instance = std::nullopt);
    bool UninstallService(const std::optional<std::string>& instance = std::nullopt);
    // Reports one event under the service's event source, with the text as the single insertion string.
    bool LogEvent(std::uint16_t type, std::uint32_t id, const std::optional<std::string>& text = std::nullopt);

    // Hands the service to the control manager and returns when it has ended; false when the process was not
    // started by the control manager.
    static bool StartService();
    static void ServiceMain();
    static void Handler(std::uint32_t code);
    void SetStatus(std::uint32_t state, bool restart);
    bool Initialize();

    // The process's exit code once the service has stopped: 1 when a restart was left to a supervising service
    // manager (systemd restarts a failed service), notRestartedExitCode after a start that a restart cannot mend,
    // else 0.
    static int processExitCode();
    // EX_CONFIG: the packaged unit lists it in RestartPreventExitStatus=, so that systemd does not start again what
    // only a person can mend.
    static constexpr int notRestartedExitCode = 78;

    // The name the service registers under with the control manager and the event log.
    static std::string serviceName();
    // The installed name: the service name, or "<service name>$<instance>".
    static std::string installedName(const std::optional<std::string>& instance);

    std::atomic<std::uint32_t> running{0};
    std::atomic<std::uint32_t> WebResetFlag{0};
    std::atomic<std::uint32_t> restartRequested{0};
    std::atomic<bool> stopRequested{false};
    // Set by OnInit when it fails for a cause that starting again cannot mend (the registry store is refused):
    // the service is not started again, and the process ends with notRestartedExitCode.
    std::atomic<bool> restartWouldNotMend{false};

    // The status record and the handle it is reported through, as one consistent copy.
    Vexil::ServiceStatus getStatus() const;
    std::uintptr_t getStatusHandle() const;
    // Changes the record under its lock (the state, the exit code, the check point) without reporting it.
    void updateStatus(const std::function<void(Vexil::ServiceStatus&)>& change);

    // How long the restart waits before the service is started again, and how long a clustered service waits
    // after asking for it before it reports STOPPED. The program runs with these.
    std::chrono::milliseconds restartDelay{3000};
    std::chrono::milliseconds clusterRestartWait{20000};

protected:
    // Starts the restart helper; false when it could not be started. A separate slot so that tests can see the
    // request without a second process.
    virtual bool spawnRestart(const std::string& service, std::chrono::milliseconds delay);
    // Ends the process when the restart cannot be started.
    [[noreturn]] virtual void abortProcess(int code);

private:
    // Reports the record as it stands to the control manager (nothing without a handle).
    void reportStatus();

    static CNTService* instance;
    mutable std::mutex statusMutex;
    std::uintptr_t statusHandle = 0;
    Vexil::ServiceStatus status;
    std::unique_ptr<Vexil::EventSource> eventSource;
    // Events are logged from the service's thread and the control handler's.
    std::mutex eventLogMutex;
    bool eventSourceRegistered = false;
    std::string eventLogRefusal;  // said once until it changes
};
