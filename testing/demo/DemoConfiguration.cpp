// Writes the configuration of the demo run into the registry of the system root: one objective on the local
// instance, a file destination (dated: EVENTS becomes <name>_<yyyymmdd><extension>; none with --file off) and, when
// asked, syslog collectors. Used by ./scripts/run.sh and the end-to-end tests.
//
//     vexil_demo_config --file EVENTS [--syslog HOST:PORT] [--protocol UDP|TCP] [--format NAME]
//                       [--file-format NAME] [--exclude-user NAME] [--web PORT|off] [--heartbeat MINUTES]
//                       [--check-time SECONDS] [--console-password TEXT]; --syslog may be given more than once.
// TCP and JSON by default; protocol and format names in either case. A wrong option is named and refused (exit code
// 2) before anything is written.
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

#include <boost/algorithm/string/predicate.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

const char* const usageText =
    "usage: vexil_demo_config --file EVENTS [--syslog HOST:PORT] [--protocol UDP|TCP] [--format NAME] "
    "[--file-format NAME] [--exclude-user NAME] [--web PORT|off] [--heartbeat MINUTES] [--check-time SECONDS] "
    "[--console-password TEXT]\n";

// A refused command line: the reason and the usage, before anything is written.
int refuse(const std::string& reason)
{
    std::fprintf(stderr, "vexil_demo_config: %s\n%s", reason.c_str(), usageText);
    return 2;
}

// A whole decimal number within the bounds, or nothing.
std::optional<long> number(const std::string& text, long least, long most)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return {};
    const long value = std::stol(text);
    if (value < least || value > most) return {};
    return value;
}

struct Collector {
    std::string host;
    std::uint16_t port = 0;
};

}  // namespace

int main(int argc, char** argv)
{
    Vexil::setLogLevel("", Vexil::Severity::warning);
    std::map<std::string, std::string> options = {
        {"--protocol", "TCP"}, {"--format", "JSON"}, {"--file-format", "SYSLOG"},
        {"--web", "off"},      {"--heartbeat", "0"}};
    const std::set<std::string> known = {"--file",      "--syslog",       "--protocol", "--format",
                                         "--file-format", "--exclude-user", "--web",      "--heartbeat",
                                         "--check-time",  "--console-password"};
    std::vector<Collector> collectors;
    // Every option is checked before anything is written: a refused command line leaves the system root as it was.
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (!known.count(option)) return refuse("unknown option \"" + option + "\"");
        if (i + 1 >= argc) return refuse("the option " + option + " needs a value");
        const std::string value = argv[i + 1];
        if (option == "--syslog") {
            const auto colon = value.rfind(':');
            const auto port = colon == std::string::npos ? std::nullopt : number(value.substr(colon + 1), 1, 65535);
            if (!port || colon == 0)
                return refuse("--syslog \"" + value + "\" is not HOST:PORT with a port from 1 to 65535");
            collectors.push_back({value.substr(0, colon), static_cast<std::uint16_t>(*port)});
        }
        options[option] = value;
    }
    if (!options.count("--file") || options["--file"].empty()) return refuse("--file EVENTS is required");
    std::string& protocol = options["--protocol"];
    if (boost::algorithm::iequals(protocol, "UDP")) protocol = "UDP";
    else if (boost::algorithm::iequals(protocol, "TCP")) protocol = "TCP";
    else return refuse("--protocol \"" + protocol + "\" is neither UDP nor TCP");
    std::map<std::string, Vexil::OutputFormatType> formats;
    for (const char* option : {"--format", "--file-format"}) {
        try {
            formats[option] = Vexil::parseOutputFormat(options[option]);
        } catch (const std::out_of_range&) {
            return refuse(std::string(option) + " \"" + options[option] +
                          "\" is no output format (VEXIL, VEXIL_V2, SYSLOG, SYSLOG_ALT, CEF, LEEF, SYSLOG_5424, JSON)");
        }
    }
    if (options["--web"] != "off" && !number(options["--web"], 1, 65535))
        return refuse("--web \"" + options["--web"] + "\" is neither a port from 1 to 65535 nor off");
    // The ranges the agent accepts: outside them it would fall back to its defaults.
    if (!number(options["--heartbeat"], 0, 65535))
        return refuse("--heartbeat \"" + options["--heartbeat"] + "\" is not a number of minutes from 0 to 65535");
    if (options.count("--check-time") && !number(options["--check-time"], 600, 3600))
        return refuse("--check-time \"" + options["--check-time"] +
                      "\" is not a number of seconds from 600 to 3600");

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
        file.outputFormat.type = formats["--file-format"];
        destinations.push_back(file);
    }
    for (const Collector& target : collectors) {
        DestinationConfig collector;
        collector.kind = DestinationConfig::networkKind;
        collector.target.protocol = protocol == "UDP" ? Protocol::UDP : Protocol::TCP;
        collector.target.host = target.host;
        collector.target.port = target.port;
        collector.outputFormat.type = formats["--format"];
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
