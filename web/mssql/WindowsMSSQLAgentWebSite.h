#pragma once
// The console of the SQL Server agent: the agent site with the SQL Server pages (status, latest events, general
// settings, event-ID lookup, database listing, domain information). Values that come from SQL Server, the cluster,
// the directory, the events or the settings are escaped where they enter a page; a page that waits on SQL Server
// waits through the site's lookup gate, bounded in time.
//
// Handlers follow one shape: build the page's form afresh; a GET stores a copy of it as the session's "Form" and
// renders it into the main page; a POST takes the stored form back, fills and validates it, acts and redirects.
// guardPage turns a validation failure or a lost session form into the page message and the redirect.

#include "web/agent/AgentWebSite.h"
#include "web/mssql/SqlLookupGate.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Vexil {

class MSSQLConsoleService;
class WindowsMSSQLConfiguration;
struct ClusterInstanceInfo;

class WindowsMSSQLAgentWebSite : public AgentWebSite {
public:
    using Handler = std::function<void(const http::server::request&, http::server::reply&,
                                       const std::shared_ptr<Session>&)>;

    WindowsMSSQLAgentWebSite(AgentConsoleCore& core, MSSQLConsoleService& service,
                             WindowsMSSQLConfiguration& settings, const SqlLookupGate::Settings& lookups = {});
    ~WindowsMSSQLAgentWebSite() override;

    // ---- Status ----
    void handleStatusPage(const http::server::request& req, http::server::reply& rep,
                          const std::shared_ptr<Session>& session) override;
    // Saves the settings, checks the console certificate again and asks the service for its full reset.
    void saveSettings() override;

    // ---- Latest events ----
    void handleEventLogPage(const http::server::request& req, http::server::reply& rep,
                            const std::shared_ptr<Session>& session);
    void handleEventLogAutoRefresh(const http::server::request& req, http::server::reply& rep,
                                   const std::shared_ptr<Session>& session);

    // ---- General configuration ----
    void handleGeneralPage(const http::server::request& req, http::server::reply& rep,
                           const std::shared_ptr<Session>& session);
    void buildGeneralForm(Form& form);
    // Checks the port list before anything is written: a refused form changes nothing.
    void saveGeneralSettings(Form& form);

    // ---- Event-ID lookup ----
    void handleFindIDLookupPage(const http::server::request& req, http::server::reply& rep,
                                const std::shared_ptr<Session>& session);
    void handleIDLookupPage(const http::server::request& req, http::server::reply& rep,
                            const std::shared_ptr<Session>& session);
    void buildFindIDLookupForm(Form& form);
    // The description of the event class in the list of the SQL Server version (2000 or 2005), or the text saying
    // there is none.
    static std::string eventDescription(std::uint32_t version, std::uint32_t id, const std::string& idText);

    // ---- Databases ----
    void handleEnumPage(const http::server::request& req, http::server::reply& rep,
                        const std::shared_ptr<Session>& session);
    void handleEnumTablesPage(const http::server::request& req, http::server::reply& rep,
                              const std::shared_ptr<Session>& session);
    // The page's form; its script goes to scripts.
    void buildEnumPage(Form& form, bool includeTables, std::string& scripts);
    // Throws ValidationException unless the objective's instance names an instance of this host (or of the
    // cluster this agent serves) and its connection database and filter databases exist there.
    void validateDatabaseNames(const std::string& instance, const std::string& database,
                               const std::string& databaseFilter);

    // ---- Domain ----
    void handleDomainInfoPage(const http::server::request& req, http::server::reply& rep,
                              const std::shared_ptr<Session>& session);
    void buildDomainInfo(Form& form);

    // ---- Shared pieces ----
    // The page heading every page of this site starts with.
    static std::string pageHeading(const std::string& title);
    // The "SQL Cluster Information" value: the cluster's facts, escaped, or the standalone text.
    static std::string clusterText(const ClusterInstanceInfo& info);
    // The "Monitoring SQL Server Instances" value, instances in ascending order of name, escaped.
    static std::string instanceText(const std::map<std::string, std::string>& instances);
    // The date the program was built, as YYYY-MM-DD.
    static std::string buildDate();
    // A member of a group check: the text escaped, marked critical when the lookup failed.
    static std::string formatCriticalSpan(const std::u16string& text, bool ok);
    static bool isAllDigits(const std::string& text);
    // Runs the page; a ValidationException or a lost session form becomes the page message and a redirect.
    void guardPage(http::server::reply& rep, const std::string& afterValidation, const std::string& afterLostForm,
                   const std::function<void()>& page);
    // The session's form of that name; throws std::bad_any_cast when the session holds none (the lost-form case).
    static Form takeForm(Session& session, const std::string& name);
    void addPage(const std::string& path,
                 void (WindowsMSSQLAgentWebSite::*member)(const http::server::request&, http::server::reply&,
                                                          const std::shared_ptr<Session>&));

    SqlLookupGate& lookupGate() { return lookups_; }

protected:
    // One instance's database listing as the pages show and check it.
    struct InstanceListing {
        std::string label;
        std::string target;
        std::optional<std::string> html;  // empty: no port answered
        std::vector<std::string> databases;
    };
    // Lists every target's databases on the configured ports, through the lookup gate. Throws
    // ValidationException when the gate is busy; a target that has not answered within the limit stays unanswered.
    SqlLookupGate::Outcome listDatabases(std::vector<InstanceListing>& targets, bool includeTables);

    MSSQLConsoleService& service;
    WindowsMSSQLConfiguration& mssqlSettings_;

private:
    void registerPages();
    SqlLookupGate lookups_;
};

}  // namespace Vexil
