// Entry of the SQL Server audit agent: logs the start, runs the command line's one-off tasks, decides between
// cluster and standalone mode, builds the configuration over its six registry layers and the service on it, and runs
// the service in the foreground (-c) or under the service control manager.

#include "common/Logging.h"
#include "common/platform/RegistryStore.h"
#include "common/platform/ServiceControl.h"
#include "service/CVexilMSSQLService.h"
#include "service/ClusterSupport.h"
#include "service/CommandLine.h"
#include "settings/RegistrySource.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

VEXIL_FILE_LOGGER()

namespace {

std::string programPath(const char* argv0)
{
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return argv0 ? argv0 : "";
    return std::string(buffer, static_cast<size_t>(n));
}

// Stop requests arrive as signals: SIGTERM and SIGINT are blocked in every thread (they are blocked before the first
// thread exists) and taken by one waiting thread. In the foreground both stop the service as the control manager's
// STOP does; under the control manager its dispatcher takes them.
sigset_t controlSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

class ConsoleControls {
public:
    explicit ConsoleControls(std::function<void()> onStop)
    {
        watcher_ = std::thread([this, onStop = std::move(onStop)] {
            const sigset_t signals = controlSignals();
            const timespec poll{0, 100 * 1000 * 1000};
            while (!done_) {
                const int signal = sigtimedwait(&signals, nullptr, &poll);
                if (signal == SIGINT || signal == SIGTERM) onStop();
            }
        });
    }
    ~ConsoleControls()
    {
        done_ = true;
        watcher_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread watcher_;
};

void pauseBeforeExit() { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); }

}  // namespace

int main(int argc, char** argv)
{
    // The helper that starts a service again after a restart request is this program with its own arguments.
    if (const int helper = Vexil::ServiceControlManager::runHelperIfAsked(argc, argv); helper >= 0) return helper;

    VLOG(Vexil::Severity::info, "---") << "Vexil MSSQL agent v" << VEXIL_VERSION
                                        << " started with command line parameters \"" << programPath(argv[0]) << "\"";
    Vexil::setLogLevel("", 2);

    if (ParseStandardArgs(argc, argv) != 0) {
        pauseBeforeExit();
        return commandLine().exitCode;
    }
    const CommandLineState& options = commandLine();
    const sigset_t signals = controlSignals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Until the service takes stops, a stop ends the start: the store's waits give up at once, nothing starts.
    std::atomic<bool> stoppedEarly{false};
    std::optional<ConsoleControls> early(std::in_place, [&stoppedEarly] {
        stoppedEarly = true;
        Vexil::RegistryStore::stopWaiting();
    });
    // Open while the start reads it: each registry call would otherwise open it again, and wait again for a store
    // that another process holds. A start that cannot have it within its bound ends here, with the reason.
    std::string storeError;
    bool storeRefused = false;
    auto store = Vexil::RegistryStore::forHost("", &storeError, &storeRefused);
    if (!store && !storeRefused && !stoppedEarly) {
        VLOG(Vexil::Severity::fatal, "---") << "The registry store cannot be opened: " << storeError
                                            << "; the agent does not start";
        early.reset();
        pauseBeforeExit();
        return 1;
    }

    std::string virtualServer;
    std::string serviceName = Vexil::Cfg::ProgramName;
    if (IsClusterMode() && FindClusterSqlInstance(virtualServer, 256)) {
        serviceName = Vexil::Cfg::serviceName(GetClusterInstanceName());
        std::printf("Correct number of aguments to start in cluster mode, processing...\n");
    } else {
        SetClusterInstance(false, "");
        virtualServer.clear();
        std::printf("Correct number of aguments to start in standalone mode, processing...\n");
    }
    std::fflush(stdout);

    std::vector<std::unique_ptr<Vexil::RegistrySource>> sources;
    for (const auto& layer : Vexil::Cfg::serviceLayerKeys(serviceName))
        sources.push_back(std::make_unique<Vexil::RegistrySource>(layer.path, layer.writable));
    Vexil::ClusterInstanceInfo info;
    if (IsClusterMode()) {
        info._clusterInstanceName = GetClusterInstanceName();
        info._clusterVirtualHostName = virtualServer;
    }
    auto configuration = std::make_unique<Vexil::WindowsMSSQLConfiguration>(info);
    {
        std::size_t i = 0;
        for (const auto& layer : Vexil::Cfg::serviceLayerKeys(serviceName))
            configuration->addSource(static_cast<std::uint8_t>(layer.level), sources[i++].get(), layer.name,
                                     layer.schemaVersion);
    }

    int exitCode = 0;
    {
        std::optional<ConsoleControls> controls;
        auto service = std::make_unique<CVexilMSSQLService>(*configuration);
        service->debugLevel = options.debugLevel;
        service->consoleMode = options.consoleMode;
        Vexil::initLogging(configuration->getAgentName(), VEXIL_VERSION);
        // A stop from now on waits for the service's own watcher. Each later call opens the store as it needs it
        // (and finds what became of it meanwhile, as a second name).
        early.reset();
        store.reset();

        if (stoppedEarly) {
            VLOG(Vexil::Severity::info, "Service") << "VexilMSSQL Stop request received before the start";
        } else if (options.consoleMode) {
            controls.emplace([] { CNTService::Handler(Vexil::SERVICE_CONTROL_STOP); });
            service->setLogLevelOverride(options.logLevelText);
            // Running from here on, as under the control manager: a stop while the configuration is read is
            // not undone, and the agent then ends without starting.
            service->running = 1;
            if (service->OnInit()) {
                if (service->running != 0) service->Run();
                // In the foreground nothing starts the agent again: it ends, saying why, with the exit code of a
                // service whose restart is left to whoever supervises it.
                if (service->restartRequested != 0) {
                    VLOG(Vexil::Severity::error, "Service")
                        << "The agent ends: it breached its memory cap, and in the foreground (-c) it is not started "
                           "again";
                    exitCode = 1;
                }
            } else {
                exitCode = service->restartWouldNotMend ? CNTService::notRestartedExitCode : 1;
            }
        } else if (!CNTService::StartService()) {
            std::fprintf(stderr, "VexilMSSQL runs under the service control manager, or in the foreground with -c.\n");
            exitCode = 1;
        } else {
            exitCode = CNTService::processExitCode();
        }
        controls.reset();
        service.reset();
    }
    configuration.reset();
    sources.clear();
    pauseBeforeExit();
    return exitCode;
}
