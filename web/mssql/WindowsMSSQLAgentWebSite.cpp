#include "web/mssql/WindowsMSSQLAgentWebSite.h"

#include "common/CommonFunctions.h"
#include "common/System.h"
#include "service/CVexilMSSQLService.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"
#include "web/server/reply.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace Vexil {

namespace {

constexpr const char* buildId = "-93f2264a7";
constexpr const char* opensslVersion = "OpenSSL 3.1.5 30 Jan 2024";

constexpr const char* statusLayout =
    "@@@HEADING@@@"
    "<h1 class=\"center-text\">Welcome to @@@agent_product_name@@@</h1>"
    "<table class=\"center flex-width table-agent-status no-head\">"
    "<tr><td>Agent Name</td><td>@@@agent_name@@@</td></tr>"
    "<tr><td>Version</td><td>@@@agent_version@@@</td></tr>"
    "<tr><td>Build ID</td><td>@@@BUILD_ID@@@</td></tr>"
    "<tr><td>Architecture Type</td><td>@@@arch_type@@@</td></tr>"
    "<tr><td>Machine</td><td>@@@machine@@@</td></tr>"
    "<tr><td>SQL Cluster Information</td><td>@@@mssql_cluster_information@@@</td></tr>"
    "<tr><td>Monitoring SQL Server Instances</td><td>@@@mssql_active_instances@@@</td></tr>"
    "<tr><td>Current User</td><td>@@@current_user@@@</td></tr>"
    "<tr><td>OS Version</td><td>@@@windows_version@@@</td></tr>"
    "<tr><td>Current Time</td><td>@@@current_time@@@</td></tr>"
    "<tr><td>Build Date</td><td>@@@build_date@@@</td></tr>"
    "<tr><td>OpenSSL Version</td><td>@@@openssl_version@@@</td></tr>"
    "<tr><td>Managed Configuration Status</td><td>@@@MASTER_CONFIG_INFO@@@</td></tr>"
    "@@@EventSourceIdRow@@@"
    "</table>";

}  // namespace

WindowsMSSQLAgentWebSite::WindowsMSSQLAgentWebSite(AgentConsoleCore& core, WindowsMSSQLConfiguration& settings)
    : AgentWebSite(core, settings, settings.getAgentName()),
      mssqlSettings_(settings),
      service_(dynamic_cast<CVexilMSSQLService*>(&core))
{
    clearLogPageMenu();
    setGeneralMenu(true);
    setLookupMenu(true);
    setEnumerateMenu(true);
    setExtendedEventsMenu(true);
    mainTemplate.setValue("OS", htmlEscape(settings.getProductName()), PageTemplate::persistent);

    auto status = [this](const http::server::request& req, http::server::reply& rep,
                         const std::shared_ptr<Session>& session) { handleStatusPage(req, rep, session); };
    // Replace the agent site's redirect of "/" and its own status page.
    addHandler("/", status, "text/html");
    addHandler("/status", status, "text/html");
    registerObjectivePages();
}

WindowsMSSQLAgentWebSite::~WindowsMSSQLAgentWebSite() = default;

std::string WindowsMSSQLAgentWebSite::pageHeading(const std::string& title)
{
    return "<header class=\"main-header\"><h1><i class=\"fa fa-fw fa-chevron-right\"></i> " + title +
           "</h1></header>";
}

std::string WindowsMSSQLAgentWebSite::clusterText(const ClusterInstanceInfo& info)
{
    if (info._clusterInstanceName.empty()) return "VexilMSSQL is running in standalone mode.";
    const auto e = [](const std::string& text) { return htmlEscape(text, true); };
    return "Windows Cluster : " + e(info._windowsClusterName) + " " + e(info._windowsClusterAddress) + " <br>" +
           "SQL Cluster Instance : " + e(info._clusterInstanceName) + "<br>" +
           "SQL Cluster Install Disk : " + e(info._clusterDiskName) + "<br>" +
           "SQL Cluster Virtual Host : " + e(info._clusterVirtualHostName) + " " + e(info._clusterVirtualAddress) +
           "<br>" + "SQL Cluster Physical Node : " + e(info._localHostName) + " " + e(info._localAddress) + "<br>";
}

std::string WindowsMSSQLAgentWebSite::instanceText(const std::map<std::string, std::string>& instances)
{
    if (instances.empty()) return "No audit policies are active";
    std::string text = "Audit Policies are active on following MSSQL instances<br>";
    for (const auto& [name, version] : instances)
        text += htmlEscape(name, true) + ", version " + htmlEscape(version, true) + "<br>";
    return text;
}

std::string WindowsMSSQLAgentWebSite::buildDate()
{
    // __DATE__ is "Mmm dd yyyy".
    static const char* const months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* date = __DATE__;
    const char* found = std::strstr(months, std::string(date, 3).c_str());
    const int month = found ? static_cast<int>((found - months) / 3) + 1 : 0;
    const int day = std::atoi(date + 4);
    char out[16];
    std::snprintf(out, sizeof out, "%.4s-%02d-%02d", date + 7, month, day);
    return out;
}

std::string WindowsMSSQLAgentWebSite::formatUtcTime(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char out[40];
    std::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return out;
}

void WindowsMSSQLAgentWebSite::handleStatusPage(const http::server::request&, http::server::reply& rep,
                                                const std::shared_ptr<Session>& session)
{
    reportCoreStatus();
    PageTemplate page(statusLayout);
    const auto set = [&page](const std::string& name, const std::string& value) {
        page.setValue(name, value, PageTemplate::nextRender);
    };
    const auto e = [](const std::string& text) { return htmlEscape(text, true); };
    System& system = System::getInstance();
    set("HEADING", pageHeading("Agent Status"));
    set("agent_product_name", e(mssqlSettings_.getProductName()));
    set("agent_name", e(mssqlSettings_.getAgentName()));
    set("agent_version", e(mssqlSettings_.getVersion()));
    set("build_date", buildDate());
    set("machine", e(system.getFqdn()));
    set("arch_type", architectureText());
    set("current_user", e(system.getProcessUser()));
    set("windows_version", e(system.getOsDescription()));
    set("openssl_version", opensslVersion);
    set("BUILD_ID", buildId);
    const bool managed = !mssqlSettings_.getString(Cfg::Section::State, Cfg::StateKey::AgentID).empty();
    set("MASTER_CONFIG_INFO", managed ? "On" : "Off");
    set("EventSourceIdRow", "");
    set("current_time", formatUtcTime(now()));
    set("mssql_cluster_information", clusterText(mssqlSettings_.getClusterInstanceInfo()));
    set("mssql_active_instances", instanceText(mssqlSettings_.getDatabaseInstances()));
    rep.content = renderMainPage(session, page.render());
}

}  // namespace Vexil
