// A small service on the service framework for the tests that run it under the control manager: it installs and
// removes itself, records every start, and runs until it is stopped (or, once, asks to be restarted).
//
//   ServiceProbe --install [INSTANCE] | --remove [INSTANCE]    install or remove; exit 0 on success
//   ServiceProbe                                                 run as the service (started by the control manager)
// Environment: PROBE_DIR, the folder of the "starts" file (one line per start); PROBE_RESTART_ONCE=1 makes the first
// run end at once with the restart flag set.

#include "common/platform/ServiceControl.h"
#include "service/CNTService.h"
#include "settings/WindowsMSSQLConfiguration.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

class ProbeService : public CNTService {
public:
    using CNTService::CNTService;
    void requestRestart() override {}
    bool applyRemoteSettings(const boost::property_tree::ptree&, std::vector<Vexil::SettingError>&, bool&) override { return false; }
    bool isRunning() override { return running != 0; }
    bool isResetIdle() override { return true; }
    std::shared_ptr<Vexil::WebSite> createWebSite() override { return nullptr; }

    void Run() override
    {
        const char* dir = std::getenv("PROBE_DIR");
        const std::string starts = std::string(dir ? dir : ".") + "/starts";
        int count = 0;
        {
            std::ifstream in(starts);
            std::string line;
            while (std::getline(in, line)) ++count;
        }
        std::ofstream(starts, std::ios::app) << "start\n";
        const char* once = std::getenv("PROBE_RESTART_ONCE");
        if (count == 0 && once && std::strcmp(once, "1") == 0) {
            restartRequested = 1;
            return;
        }
        while (running != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (const int helper = Vexil::ServiceControlManager::runHelperIfAsked(argc, argv); helper >= 0) return helper;
    Vexil::WindowsMSSQLConfiguration configuration{Vexil::ClusterInstanceInfo{}};
    ProbeService service(configuration);
    std::optional<std::string> instance;
    if (argc >= 3) instance = argv[2];
    if (argc >= 2 && std::strcmp(argv[1], "--install") == 0) return service.InstallService(instance) ? 0 : 1;
    if (argc >= 2 && std::strcmp(argv[1], "--remove") == 0) return service.UninstallService(instance) ? 0 : 1;
    return CNTService::StartService() ? 0 : 3;
}
