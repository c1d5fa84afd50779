// "/Enum" and "/EnumTables": the databases (and tables) of every SQL Server instance of this host, and the check of
// an objective's instance and database names against them. Both wait on SQL Server through the lookup gate: a
// silent server costs the page at most the gate's limit, and a burst of pages cannot take every web worker.

#include "collector/CSQLConnector.h"
#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "common/System.h"
#include "common/UnicodeText.h"
#include "common/ValidationException.h"
#include "settings/PortList.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"
#include "web/mssql/MSSQLConsoleService.h"
#include "web/mssql/WindowsMSSQLAgentWebSite.h"
#include "web/server/reply.h"
#include "web/site/Session.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cerrno>
#include <sstream>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

constexpr const char* pageLayout =
    "@@@HEADING@@@<p>@@@INCLUDE_TABLES@@@</p>"
    "<table class=\"mssql-enum-table\"><thead><tr><th>DB Instance</th><th>Information</th></tr></thead>"
    "<tbody>@@@ENUMS@@@</tbody></table>";
constexpr const char* rowLayout = "<tr><td>@@@DBInstance@@@</td><td>@@@DBInformation@@@</td></tr>";
constexpr const char* script =
    "<script>$(document).on('click', '.toggleTables', function () { window.location.href = $(this).data('goto'); "
    "});</script>";

// Instance names compare after foldCase, so "mssqlserver" matches "MSSQLSERVER".
bool sameText(const std::string& a, const std::string& b) { return foldCase(a) == foldCase(b); }

std::string busyText()
{
    return "Too many SQL Server lookups are running, please try again later";
}

}  // namespace

// Copies the targets into shared state, runs the lookup through the gate, and copies back whatever
// the lookup has filled in by then. After a timeout, that is only the instances finished so far,
// and entries without html show as unable to connect. A busy gate throws instead of returning.
SqlLookupGate::Outcome WindowsMSSQLAgentWebSite::listDatabases(std::vector<InstanceListing>& targets,
                                                               bool includeTables)
{
    // For each target the ports are tried in order, and the first one that yields any database is
    // kept.
    const std::vector<std::uint16_t> ports = parsePortList(mssqlSettings_.getString(Cfg::Section::Config,
                                                                                    "MSSQLPortNumbers"));
    // The lookup may outlive this request: it works on its own copy of the targets.
    struct Shared {
        std::mutex mutex;
        std::vector<InstanceListing> targets;
    };
    // The lambda holds the shared_ptr by value, so the copies stay alive if the lookup runs on
    // after this method has returned.
    auto shared = std::make_shared<Shared>();
    shared->targets = targets;
    MSSQLConsoleService& owner = service;
    const auto outcome = lookups_.run([shared, ports, includeTables, &owner] {
        std::size_t count = 0;
        {
            std::lock_guard lock(shared->mutex);
            count = shared->targets.size();
        }
        for (std::size_t i = 0; i < count; ++i) {
            std::string target;
            {
                std::lock_guard lock(shared->mutex);
                target = shared->targets[i].target;
            }
            for (const std::uint16_t port : ports) {
                DatabaseTableMap databases;
                std::string html;
                {
                    // The connector is scoped so it is destroyed before the mutex is taken for the
                    // results.
                    const std::unique_ptr<CSQLConnector> connector = owner.makeLookupConnector(port);
                    connector->EnumDatabases(databases, target, html, includeTables);
                }
                // A port that yields no databases moves on to the next one. If no port yields any,
                // html stays unset for that target.
                if (databases.databases.empty()) continue;
                std::lock_guard lock(shared->mutex);
                // html and the database list are set together under the lock, so the caller never
                // sees one without the other.
                shared->targets[i].html = html;
                shared->targets[i].databases = databases.databases;
                break;
            }
        }
    });
    if (outcome == SqlLookupGate::Outcome::busy) throw ValidationException(busyText());
    // The lock keeps this copy from interleaving with a lookup that is still writing.
    std::lock_guard lock(shared->mutex);
    targets = shared->targets;
    return outcome;
}

void WindowsMSSQLAgentWebSite::buildEnumPage(Form& form, bool includeTables, std::string& scripts)
{
    form = Form("Objective", "/objective");
    PageTemplate page(pageLayout);
    page.setValue("HEADING", pageHeading("Enumerate Databases"), PageTemplate::nextRender);
    const std::set<std::string> instances = service.sqlInstances();
    // With no instances, there is an error row and no SQL Server lookup is made.
    if (instances.empty()) {
        page.setValue("INCLUDE_TABLES", "", PageTemplate::nextRender);
        page.setValue("ENUMS", "<tr><td><b><font color=red>Failed to enumerate registry key</font></b></td></tr>",
                      PageTemplate::nextRender);
        form.setLayout(page);
        return;
    }
    const std::string host = System::getInstance().getFqdn();
    // A host name of "localhost.localdomain" counts as a failure, and errno is reported with it.
    if (host == "localhost.localdomain")
        throw ValidationException("Failed to get hostname. Make sure VexilMSSQL service account has proper admin "
                                  "rights on this machine : error code " + std::to_string(errno));

    std::vector<InstanceListing> targets;
    const bool cluster = service.isClusterMode();
    for (const std::string& instance : instances) {
        InstanceListing listing;
        std::string virtualServer;
        // On a cluster, virtual server "VS" and instance "SALES" give the label "VS\SALES" and the
        // target "VS\SALES", while the default instance MSSQLSERVER is reached as "VS" alone.
        if (cluster && service.findClusterSqlInstance(instance, virtualServer)) {
            listing.label = virtualServer + "\\" + instance;
            listing.target = instance == "MSSQLSERVER" ? virtualServer : virtualServer + "\\" + instance;
        } else {
            // Off a cluster, host "db1.corp" and instance "SALES" give the label "db1.corp\SALES"
            // and the target ".\SALES", and MSSQLSERVER is reached as "(local)".
            listing.label = host + "\\" + instance;
            listing.target = instance == "MSSQLSERVER" ? "(local)" : ".\\" + instance;
        }
        targets.push_back(listing);
    }
    // The seconds shown are the limit's count divided by 1000 with integer division, so 30000
    // reads as "30". The rows are still built from the partial results.
    if (listDatabases(targets, includeTables) == SqlLookupGate::Outcome::timedOut)
        notifications.setMessage("SQL Server did not answer within " +
                                     std::to_string(lookups_.settings().limit.count() / 1000) +
                                     " seconds; the instances not listed yet show as unable to connect",
                                 2);

    std::string rows;
    PageTemplate row(rowLayout);
    for (const InstanceListing& listing : targets) {
        row.setValue("DBInstance", htmlEscape(listing.label, true), PageTemplate::nextRender);
        // The listing escapes every name the server gave.
        row.setValue("DBInformation", listing.html ? *listing.html : "<p style=\"color:red\">Unable to connect.</p>",
                     PageTemplate::nextRender);
        rows += row.render();
    }
    page.setValue("INCLUDE_TABLES",
                  includeTables ? "<button type='button' class='toggleTables' data-goto='/Enum'>Exclude Database "
                                  "Tables</button>"
                                : "<button type='button' class='toggleTables' data-goto='/EnumTables'>Include "
                                  "Database Tables</button>",
                  PageTemplate::nextRender);
    page.setValue("ENUMS", rows, PageTemplate::nextRender);
    // Returned through scripts so that renderMainPage adds the click handler to the page.
    scripts = script;
    form.setLayout(page);
}

void WindowsMSSQLAgentWebSite::showEnumPage(http::server::reply& rep, const std::shared_ptr<Session>& session,
                                            bool includeTables)
{
    guardPage(rep, "/", "/", [&] {
        Form form("Objective", "/objective");
        std::string scripts;
        buildEnumPage(form, includeTables, scripts);
        const std::string html = form.render();
        session->setAttribute("Form", form);
        rep.content = renderMainPage(session, html, scripts);
    });
}

void WindowsMSSQLAgentWebSite::handleEnumPage(const http::server::request&, http::server::reply& rep,
                                              const std::shared_ptr<Session>& session)
{
    // The two handlers differ only in whether tables are listed.
    showEnumPage(rep, session, false);
}

void WindowsMSSQLAgentWebSite::handleEnumTablesPage(const http::server::request&, http::server::reply& rep,
                                                    const std::shared_ptr<Session>& session)
{
    showEnumPage(rep, session, true);
}

void WindowsMSSQLAgentWebSite::validateDatabaseNames(const std::string& instance, const std::string& database,
                                                     const std::string& databaseFilter)
{
    VLOG(Severity::debug, "Web") << "validateDatabaseNames : SQLInstance " << instance << " : connectionDB "
                                 << database << " : filterDBs " << databaseFilter;
    const bool cluster = service.isClusterMode();
    const bool allOrLocal = instance == "(all)" || instance == "(local)";
    if (!cluster) {
        // Off a cluster, a named instance must begin with ".\", except "(all)" and "(local)". A
        // one-character name passes this check and is left to the later checks.
        if (!allOrLocal && instance.size() >= 2 && instance.rfind(".\\", 0) != 0)
            throw ValidationException("SQL server instance name '" + instance +
                                      "' must start with .\\ See 'Enumerate Databases' for available SQL server "
                                      "instances on this machine.");
    } else if (instance.empty() || instance.size() > 272 || instance.find('\\') == std::string::npos) {
        throw ValidationException("SQL server instance name '" + instance +
                                  "' is invalid. Must be a SQL server instance name installed on this machine. See "
                                  "'Enumerate Databases' for available SQL server instances on this machine.");
    }
    if (database.empty() || database.size() > 128)
        throw ValidationException("SQL database '" + database +
                                  "' has invalid lenght. Must be between 1-128 characters");

    // The instance part is what follows the first backslash, so ".\SALES" and "VS\SALES" both give
    // "SALES"; "(all)" and "(local)" are kept whole.
    const std::size_t slash = instance.find('\\');
    std::string name;
    if (cluster) name = instance.substr(slash + 1);
    else if (allOrLocal) name = instance;
    else name = slash == std::string::npos ? instance : instance.substr(slash + 1);
    if (name.empty() || name.size() > 16)
        throw ValidationException("SQL instance '" + name + "' has invalid lenght. Must be between 1-16 characters");

    std::string virtualServer;
    // The instance must be clustered exactly when the service runs in cluster mode. In cluster
    // mode, only the service's own cluster instance is accepted.
    const bool clustered = service.findClusterSqlInstance(name, virtualServer);
    if (!cluster && clustered) throw ValidationException("SQL instance : " + name + " must be local SQL instance.");
    if (cluster && !clustered) throw ValidationException("SQL instance : " + name + " must be cluster SQL instance.");
    if (cluster && name != service.clusterInstanceName())
        throw ValidationException("SQL instance : " + name + " is not valid SQL instance. Must only be : " +
                                  service.clusterInstanceName());

    const std::set<std::string> instances = service.sqlInstances();
    if (instances.empty())
        throw ValidationException("No SQL Server database found. Audit Policy cannot be created without a SQL Server "
                                  "installation");
    // The filter is split on commas and empty pieces are dropped: "a,,b," gives "a" and "b".
    std::vector<std::string> filters;
    {
        std::istringstream in(databaseFilter);
        std::string piece;
        while (std::getline(in, piece, ','))
            if (!piece.empty()) filters.push_back(piece);
    }

    std::vector<InstanceListing> taken;
    for (const std::string& candidate : instances) {
        VLOG(Severity::debug, "Web") << "currentSQLInstance : " << candidate;
        // "(all)" takes every instance, and "(local)" takes only MSSQLSERVER. Any other name must
        // match one instance, ignoring case.
        const bool match = sameText(name, "(all)") || sameText(name, candidate) ||
                           (sameText(name, "(local)") && candidate == "MSSQLSERVER");
        if (!match) continue;
        std::string server;
        const bool candidateClustered = service.findClusterSqlInstance(candidate, server);
        // An instance whose cluster state differs from the mode is skipped, so "(all)" on a host
        // with both kinds takes only the matching kind.
        if (candidateClustered != cluster) {
            VLOG(Severity::debug, "Web") << "Found cluster instnce skipping : " << candidate;
            continue;
        }
        InstanceListing listing;
        listing.label = candidate;
        // The targets follow the same shapes as buildEnumPage, so the check connects the way the
        // listing does.
        if (cluster) listing.target = sameText(name, "MSSQLSERVER") ? server : server + "\\" + name;
        else if (sameText(name, "(local)")) listing.target = name;
        else if (sameText(name, "(all)"))
            listing.target = sameText(candidate, "MSSQLSERVER") ? "(local)" : ".\\" + candidate;
        else listing.target = ".\\" + name;
        VLOG(Severity::debug, "Web") << "Connection instance is " << listing.target;
        taken.push_back(listing);
    }
    if (taken.empty())
        throw ValidationException("SQL server instance name '" + name +
                                  "' is invalid. Must be a SQL server instance name installed on this machine. See "
                                  "'Enumerate Databases' for available SQL server instances on this machine.");

    // An instance that does not answer (within the gate's limit) is not checked further.
    listDatabases(taken, false);
    for (const InstanceListing& listing : taken) {
        if (!listing.html) continue;
        const auto has = [&listing](const std::string& db) {
            // Database names are matched exactly, case included, unlike instance names.
            return std::find(listing.databases.begin(), listing.databases.end(), db) != listing.databases.end();
        };
        // Each answering instance must hold the database. With "(all)" and two instances
        // answering, it must exist on both.
        if (!has(database))
            throw ValidationException("Invalid database name '" + database + "'. Not found for SQL instance : " +
                                      name + ". Check 'Enumerate Database' to see valid SQL server database names "
                                      "on this machine");
        // Every filter database must also exist on each answering instance.
        for (const std::string& filter : filters)
            if (!has(filter))
                throw ValidationException("Invalid database name for instance : " + name +
                                          ". Check 'Enumerate Database' to see valid SQL server database names on "
                                          "this machine");
    }
}

}  // namespace Vexil
