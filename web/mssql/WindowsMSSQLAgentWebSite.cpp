/*
 * Builds the agent's SQL Server web console: it sets the menus, registers each page route and
 * renders the agent status page. Each route wraps a member handler and is served as HTML.
 * guardPage and takeForm are the helpers the form pages use: takeForm throws bad_any_cast when the
 * session holds no matching form, and guardPage turns that, or a ValidationException, into a
 * notification and a redirect.
 */
#include "web/mssql/WindowsMSSQLAgentWebSite.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "common/System.h"
#include "common/platform/WideText.h"
#include "common/ValidationException.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"
#include "web/mssql/MSSQLConsoleService.h"
#include "web/server/reply.h"
#include "web/site/Session.h"

#include <any>
#include <cstdio>
#include <cstring>
#include <set>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

constexpr const char* buildId = "-93f2264a7";
constexpr const char* opensslVersion = "OpenSSL 3.1.5 30 Jan 2024";

// All placeholders are filled again on each request by handleStatusPage, and EventSourceIdRow is
// filled by renderEventSourceIdRow.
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

// Every value taken from settings or the system passes through this before it goes into markup.
std::string e(const std::string& text) { return htmlEscape(text, true); }

}  // namespace

WindowsMSSQLAgentWebSite::WindowsMSSQLAgentWebSite(AgentConsoleCore& core, MSSQLConsoleService& service,
                                                   WindowsMSSQLConfiguration& settings,
                                                   const SqlLookupGate::Settings& lookups)
    : AgentWebSite(core, settings, settings.getAgentName()),
      service(service),
      mssqlSettings_(settings),
      lookups_(lookups)
{
    // Menus are set before the routes are registered, and OS is stored as persistent so every
    // later render of the main template keeps it.
    clearLogPageMenu();
    setGeneralMenu(true);
    setLookupMenu(true);
    setEnumerateMenu(true);
    setExtendedEventsMenu(true);
    mainTemplate.setValue("OS", e(settings.getProductName()), PageTemplate::persistent);
    registerPages();
    // The SQL Server pages come first, then the audit policy routes and their static files.
    registerObjectivePages();
    // A Latest Events page left open reloads itself through its companion path without keeping the session alive.
    setPathSessionTimeout("/eventlog", 900, "/eventlogAutoRefresh");
}

WindowsMSSQLAgentWebSite::~WindowsMSSQLAgentWebSite() = default;

// Binds the member handler to this site, and every page it adds answers with text/html.
void WindowsMSSQLAgentWebSite::addPage(
    const std::string& path,
    void (WindowsMSSQLAgentWebSite::*member)(const http::server::request&, http::server::reply&,
                                             const std::shared_ptr<Session>&))
{
    addHandler(path,
               [this, member](const http::server::request& req, http::server::reply& rep,
                              const std::shared_ptr<Session>& session) { (this->*member)(req, rep, session); },
               "text/html");
}

void WindowsMSSQLAgentWebSite::registerPages()
{
    using Site = WindowsMSSQLAgentWebSite;
    // The routes of the SQL Server pages, in one table. "/" and "/status" replace the agent site's own; the status
    // page goes through the virtual slot so that a further site could replace it.
    addPage("/", &Site::handleStatusPage);
    addPage("/status", &Site::handleStatusPage);
    addPage("/general", &Site::handleGeneralPage);
    addPage("/IDLookup", &Site::handleIDLookupPage);
    addPage("/FindIDLookup", &Site::handleFindIDLookupPage);
    addPage("/Enum", &Site::handleEnumPage);
    addPage("/EnumTables", &Site::handleEnumTablesPage);
    addPage("/DomainInfo", &Site::handleDomainInfoPage);
    addPage("/eventlog", &Site::handleEventLogPage);
    addPage("/eventlogAutoRefresh", &Site::handleEventLogAutoRefresh);
}

std::string WindowsMSSQLAgentWebSite::pageHeading(const std::string& title)
{
    return "<header class=\"main-header\"><h1><i class=\"fa fa-fw fa-chevron-right\"></i> " + title +
           "</h1></header>";
}

std::string WindowsMSSQLAgentWebSite::clusterText(const ClusterInstanceInfo& info)
{
    // An empty cluster instance name means the agent is not clustered. Otherwise every cluster
    // value is escaped and shown on its own line.
    if (info._clusterInstanceName.empty()) return "VexilMSSQL is running in standalone mode.";
    return "Windows Cluster : " + e(info._windowsClusterName) + " " + e(info._windowsClusterAddress) + " <br>" +
           "SQL Cluster Instance : " + e(info._clusterInstanceName) + "<br>" +
           "SQL Cluster Install Disk : " + e(info._clusterDiskName) + "<br>" +
           "SQL Cluster Virtual Host : " + e(info._clusterVirtualHostName) + " " + e(info._clusterVirtualAddress) +
           "<br>" + "SQL Cluster Physical Node : " + e(info._localHostName) + " " + e(info._localAddress) + "<br>";
}

std::string WindowsMSSQLAgentWebSite::instanceText(const std::map<std::string, std::string>& instances)
{
    // The map is ordered, so instances are listed sorted by name.
    if (instances.empty()) return "No audit policies are active";
    std::string text = "Audit Policies are active on following MSSQL instances<br>";
    for (const auto& [name, version] : instances) text += e(name) + ", version " + e(version) + "<br>";
    return text;
}

std::string WindowsMSSQLAgentWebSite::failureText(const std::map<std::string, std::vector<std::string>>& statuses)
{
    // The set drops repeats and sorts the rest, so a failure reported by two objectives shows only
    // once.
    std::set<std::string> failures;
    for (const auto& [objective, list] : statuses)
        for (const std::string& status : list)
            if (status != "PENDING" && status != "CONNECTING" && status != "CONNECTED") failures.insert(status);
    std::string text;
    for (const std::string& failure : failures)
        text += "<br><span class='critical'><i class='fa fa-exclamation-triangle'></i> " + e(failure) + "</span>";
    return text;
}

std::string WindowsMSSQLAgentWebSite::buildDate()
{
    // __DATE__ is "Mmm dd yyyy".
    static const char* const months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const char* date = __DATE__;
    const char* found = std::strstr(months, std::string(date, 3).c_str());
    // The month is the index of its three letters divided by three, plus one. "Feb" is found at
    // offset 3, so 3/3+1 = 2. An unknown month gives 0.
    const int month = found ? static_cast<int>((found - months) / 3) + 1 : 0;
    // atoi skips the leading space of a one-digit day.
    const int day = std::atoi(date + 4);
    char out[16];
    // The year is the four characters from offset 7, and the output is year-month-day with
    // zero-padded fields.
    std::snprintf(out, sizeof out, "%.4s-%02d-%02d", date + 7, month, day);
    return out;
}

std::string WindowsMSSQLAgentWebSite::formatCriticalSpan(const std::u16string& text, bool ok)
{
    // UTF-16 text is narrowed before it is escaped, and a false ok adds the critical class and the
    // warning icon.
    const std::string shown = e(toNarrow(text));
    return ok ? "<span>" + shown + "</span>"
              : "<span class='critical'><i class='fa fa-exclamation-triangle'></i> " + shown + "</span>";
}

bool WindowsMSSQLAgentWebSite::isAllDigits(const std::string& text)
{
    // An empty string gives false. "0012" gives true, and "-1" gives false.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

Form WindowsMSSQLAgentWebSite::takeForm(Session& session, const std::string& name)
{
    auto form = session.getAttribute<Form>("Form");
    // rfind(name, 0) == 0 is a prefix test, so any stored form whose name starts with name is
    // accepted.
    if (!form || form->name.rfind(name, 0) != 0) throw std::bad_any_cast();
    return *form;
}

void WindowsMSSQLAgentWebSite::guardPage(http::server::reply& rep, const std::string& afterValidation,
                                         const std::string& afterLostForm, const std::function<void()>& page)
{
    // Only these two exception types are handled here, and any other exception propagates to the
    // caller.
    try {
        page();
    } catch (const ValidationException& ex) {
        // A refused post or a lost form is the user's, shown on the page; the log keeps it for debugging only.
        VLOG(Severity::debug, "Web") << "ValidationException: " << ex.what();
        notifications.setMessage(ex.what(), 4);
        // The refresh is cleared so the reply carries only the redirect.
        rep.refresh.clear();
        rep.redirect(afterValidation);
    } catch (const std::bad_any_cast& ex) {
        VLOG(Severity::debug, "Web") << "bad_any_cast Exception: " << ex.what();
        notifications.setMessage("Your session has become invalid, please try again", 2);
        rep.refresh.clear();
        rep.redirect(afterLostForm);
    }
}

void WindowsMSSQLAgentWebSite::handleStatusPage(const http::server::request&, http::server::reply& rep,
                                                const std::shared_ptr<Session>& session)
{
    PageTemplate page(statusLayout);
    const auto set = [&page](const std::string& name, const std::string& value) {
        page.setValue(name, value, PageTemplate::nextRender);
    };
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
    set("MASTER_CONFIG_INFO", renderManagerStatusRows());
    // Fills the EventSourceIdRow placeholder itself.
    renderEventSourceIdRow(page);
    set("current_time", e(formatTime(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(now())))));
    set("mssql_cluster_information", clusterText(mssqlSettings_.getClusterInstanceInfo()));
    set("mssql_active_instances", instanceText(mssqlSettings_.getDatabaseInstances()) +
                                      failureText(mssqlSettings_.getObjectiveStatuses()));
    rep.content = renderMainPage(session, page.render());
}

void WindowsMSSQLAgentWebSite::saveSettings()
{
    // A failed save is logged by the store; the certificate check and the reset follow in any case.
    mssqlSettings_.save();
    checkWebCertificate();
    service.requestFullReset();
}

}  // namespace Vexil
