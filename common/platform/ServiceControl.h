#pragma once
// The service control manager of a host (the local one, or another host of the system root as a cluster node is
// reached). Service definitions live where Windows keeps them, under SYSTEM\CurrentControlSet\Services\<name> in the
// host's registry store. Starting a service spawns its image path (split into an argument vector as the Windows
// command line is; never through a shell) detached in a session of its own, and records the process (id and start
// time) and the reported state beside the definition; stopping sends SIGTERM to that recorded process only. A
// program given as a Windows drive path ("C:\...") is the file on that drive of the service's host; a service of
// another host runs with VEXIL_HOST_NAME naming that host. A started process finds its service name in
// VEXIL_SERVICE_NAME, which is how the dispatcher knows that the control manager started it.
//
// The dispatcher side (ServiceDispatcher) runs the service's main function on a thread of its own and turns
// SIGTERM into STOP and SIGINT into SHUTDOWN for the registered control handler, on the dispatcher's thread.

#include "common/platform/WinError.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Vexil {

inline constexpr std::uint32_t SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr std::uint32_t SERVICE_AUTO_START = 2;
inline constexpr std::uint32_t SERVICE_DEMAND_START = 3;
inline constexpr std::uint32_t SERVICE_ERROR_NORMAL = 1;
inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 1;

inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;

inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr std::uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;

inline constexpr LSTATUS ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr LSTATUS ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr LSTATUS ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr LSTATUS ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr LSTATUS ERROR_SERVICE_EXISTS = 1073;
inline constexpr LSTATUS ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr LSTATUS ERROR_PROCESS_ABORTED = 1067;

// The status record, in the operating system's order.
struct ServiceStatus {
    std::uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    std::uint32_t currentState = SERVICE_STOPPED;
    std::uint32_t controlsAccepted = SERVICE_ACCEPT_STOP;
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
};

struct ServiceDefinition {
    std::string displayName;
    // A Windows command line: the program, then its arguments. Build it with ServiceControlManager::commandLine: a
    // program path with a blank must be quoted, or start would run whatever lies at its first word.
    std::string imagePath;
    std::uint32_t serviceType = SERVICE_WIN32_OWN_PROCESS;
    std::uint32_t startType = SERVICE_AUTO_START;
    std::uint32_t errorControl = SERVICE_ERROR_NORMAL;
    std::string objectName = "LocalSystem";
    std::string description;
    // The one failure action: restart after this many milliseconds; 0 for none.
    std::uint32_t restartDelayMs = 0;
    // Stored as given: callers hand over a protected form, never the clear password. Empty for none.
    std::string protectedPassword;
};

// What a configuration change sets; fields left empty keep their stored values.
struct ServiceConfigChange {
    std::uint32_t startType = SERVICE_AUTO_START;
    std::string objectName;
    std::string protectedPassword;
    std::string imagePath;
};

class ServiceControlManager {
public:
    static const char* const servicesKey;  // "SYSTEM\\CurrentControlSet\\Services"

    // An empty host is the local one; every call answers ERROR_BAD_NETPATH for a host the system root lacks.
    // The control manager's store (the host's registry) can be read. Like serviceExists it reads only and creates
    // nothing: a host without a store has no services yet.
    static bool open(const std::string& host = {});
    static LSTATUS createService(const std::string& name, const ServiceDefinition& definition,
                                 const std::string& host = {});
    static bool serviceExists(const std::string& name, const std::string& host = {});
    static LSTATUS readDefinition(const std::string& name, ServiceDefinition& definition,
                                  const std::string& host = {});
    // ERROR_INVALID_PARAMETER for an image path that start would refuse.
    static LSTATUS changeConfig(const std::string& name, const ServiceConfigChange& change,
                                const std::string& host = {});
    // Removes the definition; a running service keeps running.
    static LSTATUS deleteService(const std::string& name, const std::string& host = {});
    // Spawns the image path; ERROR_SERVICE_ALREADY_RUNNING while its recorded process lives. pid gets the process.
    // ERROR_INVALID_PARAMETER for an image path whose program is not quoted while the line holds a blank: where
    // the program ends cannot be told (an older install may have stored one).
    static LSTATUS startService(const std::string& name, pid_t* pid = nullptr, const std::string& host = {});
    // SIGTERM to the recorded process; ERROR_SERVICE_NOT_ACTIVE when none lives.
    static LSTATUS stopService(const std::string& name, const std::string& host = {});
    // The reported state while the recorded process lives, else SERVICE_STOPPED.
    static LSTATUS queryState(const std::string& name, std::uint32_t& state, const std::string& host = {});
    // Records the state reported by the service's own process.
    static LSTATUS recordState(const std::string& name, std::uint32_t state);

    // Spawns a detached copy of this program that waits for the delay, then for the recorded process of the
    // service to end (bounded), and starts the service. False when the helper cannot be spawned.
    static bool startServiceLater(const std::string& name, std::chrono::milliseconds delay);
    // Every program that may ask for startServiceLater calls this first: when the arguments are the helper's, it
    // does the helper's work and returns its exit code (0 started); otherwise -1.
    static int runHelperIfAsked(int argc, char** argv);

    // The Windows command-line rules: blanks separate, "..." groups, backslashes escape only before a quote.
    static std::vector<std::string> splitCommandLine(const std::string& commandLine);
    // The image path of a program and its arguments, the inverse of splitCommandLine: the program always quoted,
    // an argument quoted when it is empty or holds a blank, a tab or a quote. Empty when the program is not an
    // absolute path or holds a quote or a NUL (no command line can carry it).
    static std::string commandLine(const std::string& program, const std::vector<std::string>& arguments = {});
};

// What StartServiceCtrlDispatcher and RegisterServiceCtrlHandler do for a process started by the control manager.
class ServiceDispatcher {
public:
    using Handler = std::function<void(std::uint32_t control)>;

    // Runs main on a new thread and delivers controls until it returns. False at once (with
    // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT in errorCode) when the process was not started as a service. The
    // service is one of its own process: states are recorded for the name it was started under.
    static bool run(const std::string& name, const std::function<void()>& main, LSTATUS* errorCode = nullptr);
    // A non-zero status handle while a service is dispatched; 0 otherwise.
    static std::uintptr_t registerHandler(const std::string& name, Handler handler);
    // Reports the state for the handle's service; false for an unknown handle.
    static bool setStatus(std::uintptr_t handle, const ServiceStatus& status);
};

}  // namespace Vexil
