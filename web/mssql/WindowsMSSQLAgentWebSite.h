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

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CSQLConnector;
struct ObjectiveRecord;
struct XeEventInfo;
using XeEventMap = std::map<std::u16string, std::vector<XeEventInfo>>;

namespace Vexil {

class ComboBox;
class MSSQLConsoleService;
class WindowsMSSQLConfiguration;
struct ClusterInstanceInfo;

class WindowsMSSQLAgentWebSite : public AgentWebSite {
public:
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
    // Why objectives fail to connect, as the service reports it: one escaped line per distinct failure text.
    static std::string failureText(const std::map<std::string, std::vector<std::string>>& statuses);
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

public:
    // ---- Audit policies: list, editor, group check, Extended Events browser (ObjectiveListPage.cpp,
    // ObjectiveEditor.cpp, ObjectiveForms.cpp, GroupCheckPage.cpp, ExtendedEventsBrowser.cpp) ----

    // What an editor session stores to: fixed when the form is built, never taken from the post.
    struct EditTarget {
        bool isAdd = true;
        bool persistent = false;
        bool persistentOnly = false;  // policy objectives are active: only persistent ones may be added
        int number = 0;               // modify: the objective's number
        std::string storedText;       // modify: the value as it stood when the form was built
        std::string fixedInstance;    // on a cluster: the instance the objective must name
        // The SQL login password: the stored one, or the one posted last; it stays on the agent, the page shows a
        // placeholder for it.
        std::string keptPassword;
    };

    void handleObjectivePage(const http::server::request& req, http::server::reply& rep,
                             const std::shared_ptr<Session>& session);
    // The list's form; its rows' script goes to scripts.
    Form buildObjectiveList(std::string& scripts);
    void handleCheckGroupsPage(const http::server::request& req, http::server::reply& rep,
                               const std::shared_ptr<Session>& session);
    // One instance block of the group check: target, connection string and the members found.
    static std::string getGroupMembers(ObjectiveRecord& record, CSQLConnector& connector);
    void handleViewExEventsPage(const http::server::request& req, http::server::reply& rep,
                                const std::shared_ptr<Session>& session);
    Form buildExtendedEventsPage(const std::string& filter, std::string& instance);
    // The channel and category trees of the instance on the form's layout; false when no port answered.
    bool buildExEventTrees(Form& form, PageTemplate& layout, const std::string& instance,
                           const std::string& selection);
    static std::string queryParameterValue(const std::string& query, const std::string& name);
    // The Extended Events catalogue of the instance from the first configured port that answers, through the
    // lookup gate; false when none answered in time.
    bool fetchCatalogue(const std::string& instance, XeEventMap& categories, XeEventMap& channels);

    void handleSetObjectivePage(const http::server::request& req, http::server::reply& rep,
                                const std::shared_ptr<Session>& session);
    Form buildTraceObjectiveForm(const ObjectiveRecord& record, const EditTarget& target, std::string& scripts);
    Form buildExEventObjectiveForm(const ObjectiveRecord& record, const EditTarget& target, std::string& scripts);
    // Both return whether the user search term was cut; they throw ValidationException and store nothing when
    // the objective cannot be saved.
    bool saveTraceObjective(Form& form, const EditTarget& target);
    bool saveExEventObjective(Form& form, const EditTarget& target, ObjectiveRecord& record);
    // The page scripts of the two forms.
    static std::string objectiveFormScripts(bool extendedEvents);
    // A new objective with the forms' defaults.
    ObjectiveRecord newObjectiveRecord(bool extendedEvents);
    // The options of the instance selectors (with "(all)" when asked and there are several); returns the default
    // instance.
    std::string listLocalInstances(ComboBox& select, bool withAll);
    // The selection list of an Extended Events form; adds the number of events chosen to count.
    static std::string readSelectedExEvents(const Form& form, std::size_t& count);
    static std::string selectedEventNames(const std::string& ids);
    // The objective number of a row key ("Objective3", "PersistentObj3"); 0 when it has none.
    static int objectiveNumberOf(const std::string& rowKey, bool& persistent);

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
    void showEnumPage(http::server::reply& rep, const std::shared_ptr<Session>& session, bool includeTables);
    void registerObjectivePages();
    // The configured SQL Server ports, in order.
    std::vector<std::uint16_t> configuredPorts();
    // The instance as the cluster names it (virtual server, "\" and instance), or empty outside a cluster.
    std::string clusterInstanceText();
    void deleteObjective(const std::string& rowKey);
    void storeObjective(ObjectiveRecord& record, const EditTarget& target, bool extendedEvents);
    // Fills the record's connection and match fields from a posted editor form.
    bool readCommonFields(Form& form, const EditTarget& target, ObjectiveRecord& record);
    void showEditor(const std::string& action, http::server::reply& rep, const std::shared_ptr<Session>& session);
    void postEditor(const std::string& action, const http::server::request& req, http::server::reply& rep,
                    const std::shared_ptr<Session>& session);

    // Deletes, adds and modifications of objectives one at a time: each reads, checks and rewrites numbered values.
    std::mutex objectiveEditMutex_;
    SqlLookupGate lookups_;
};

}  // namespace Vexil
