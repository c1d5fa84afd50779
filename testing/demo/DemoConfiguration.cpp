// Writes the configuration of the demo run into the registry of the system root: one objective on the local
// instance, a file destination (dated: EVENTS becomes <name>_<yyyymmdd><extension>; none with --file off) and, when
// asked, syslog collectors. Used by ./scripts/run.sh and the end-to-end tests.
//
//     vexil_demo_config --file EVENTS [--syslog HOST:PORT] [--protocol UDP|TCP] [--format NAME]
//                       [--file-format NAME] [--exclude-user NAME] [--web PORT|off] [--heartbeat MINUTES]
//                       [--check-time SECONDS] [--console-password TEXT]; --syslog may be given more than once.
// The demo instance is recorded as this host's installed default instance, as SQL Server's setup records it.

#include "common/Logging.h"
#include "common/PasswordAuth.h"
#include "common/platform/WinRegistry.h"
#include "common/platform/WmiServerSettings.h"
#include "common/platform/WindowsPath.h"
#include "events/DestinationConfig.h"
#include "events/OutputFormat.h"
#include "service/CVexilMSSQLService.h"
#include "settings/RegistrySource.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: vexil_demo_config --file EVENTS [--syslog HOST:PORT] [--protocol UDP|TCP] "
                         "[--format NAME] [--file-format NAME] [--exclude-user NAME] [--web PORT|off] "
                         "[--heartbeat MINUTES] [--check-time SECONDS] [--console-password TEXT]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    Vexil::setLogLevel("", Vexil::Severity::warning);
    std::map<std::string, std::string> options = {
        {"--protocol", "TCP"}, {"--format", "JSON"}, {"--file-format", "SYSLOG"},
        {"--web", "off"},      {"--heartbeat", "0"}};
    std::vector<std::string> collectors;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--syslog") collectors.push_back(argv[i + 1]);
        options[argv[i]] = argv[i + 1];
    }
    if (argc % 2 == 0 || !options.count("--file")) return usage();

    const std::string serviceName = Vexil::Cfg::ProgramName;
    std::vector<std::unique_ptr<Vexil::RegistrySource>> sources;
    Vexil::WindowsMSSQLConfiguration configuration{Vexil::ClusterInstanceInfo{}};
    for (const auto& layer : Vexil::Cfg::serviceLayerKeys(serviceName)) {
        sources.push_back(std::make_unique<Vexil::RegistrySource>(layer.path, layer.writable));
        configuration.addSource(static_cast<std::uint8_t>(layer.level), sources.back().get(), layer.name,
                                layer.schemaVersion);
    }
    // The folders the configuration names must exist before the configuration is checked.
    for (const char* folder : {"C:\\Traces", "C:\\Cache"})
        std::filesystem::create_directories(Vexil::WindowsPath::toLocal(folder));
    configuration.load(0);

    using namespace Vexil;
    configuration.setString(Cfg::Section::Config, "TracePath", "C:\\Traces");
    configuration.setString(Cfg::Section::Config, Cfg::ConfigKey::CachePath, "C:\\Cache");
    configuration.setString(Cfg::Section::Config, Cfg::ConfigKey::HeartBeat, options["--heartbeat"]);
    if (options.count("--check-time"))
        configuration.setString(Cfg::Section::Network, Cfg::NetworkKey::CheckTime, options["--check-time"]);
    const bool web = options["--web"] != "off";
    configuration.setString(Cfg::Section::Remote, Cfg::RemoteKey::Allow, web ? "1" : "0");
    if (web) configuration.setString(Cfg::Section::Remote, Cfg::RemoteKey::WebPort, options["--web"]);
    if (options.count("--console-password")) {
        configuration.setString(Cfg::Section::Remote, Cfg::RemoteKey::AccessKeyAuth,
                                PasswordAuth(options["--console-password"]).toString());
        configuration.setInt(Cfg::Section::Remote, Cfg::RemoteKey::AccessKey, 1);
    }
    {
        RegistryKey instances;
        if (WinRegistry::createKeyEx(HKEY_LOCAL_MACHINE, sqlServerRegistryRoot, 0, KEY_ALL_ACCESS, instances) !=
                ERROR_SUCCESS ||
            !WinRegistry::writeString(instances, "InstalledInstances", "MSSQLSERVER")) {
            std::fprintf(stderr, "vexil_demo_config: the installed instance could not be recorded\n");
            return 1;
        }
    }

    std::vector<DestinationConfig> destinations;
    if (options["--file"] != "off") {
        DestinationConfig file;
        file.kind = DestinationConfig::fileKind;
        file.file.path = options["--file"];
        file.file.stampFileNames = false;
        file.outputFormat.type = parseOutputFormat(options["--file-format"]);
        destinations.push_back(file);
    }
    for (const std::string& target : collectors) {
        const auto colon = target.rfind(':');
        if (colon == std::string::npos) return usage();
        DestinationConfig collector;
        collector.kind = DestinationConfig::networkKind;
        collector.target.protocol = options["--protocol"] == "UDP" ? Protocol::UDP : Protocol::TCP;
        collector.target.host = target.substr(0, colon);
        collector.target.port = static_cast<std::uint16_t>(std::atoi(target.substr(colon + 1).c_str()));
        collector.outputFormat.type = parseOutputFormat(options["--format"]);
        destinations.push_back(collector);
    }
    configuration.setDestinations(destinations);

    // One objective: logins and failed logins, user and permission changes, DDL and statements on the local
    // instance, from every user but the excluded one.
    CVexilMSSQLService service(configuration);
    ObjectiveRecord objective;
    objective.groups = ",Logon_Logoff,User_Group_Management_Events,User_Right_DDL_Events,User_Right_Priv_Events,"
                       "SQL_Events,Error_Events,Object_Events";
    objective.generalMatch = "";
    const bool excludeUser = options.count("--exclude-user") != 0;
    objective.users = excludeUser ? options["--exclude-user"] : "";
    objective.userMatchType = excludeUser ? "Exclude" : "Include";
    objective.generalMatchType = "Include";
    objective.sqlInstance = "(local)";
    objective.database = "master";
    objective.loginType = "Login_Local";
    objective.dbFilterType = "Include";
    objective.includeSelect = 1;
    try {
        service.writeObjective(1, objective, false, false);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vexil_demo_config: the objective was refused: %s\n", e.what());
        return 1;
    }
    if (!configuration.save()) {
        std::fprintf(stderr, "vexil_demo_config: the configuration could not be saved\n");
        return 1;
    }
    return 0;
}
