#pragma once
// The console of the SQL Server agent: the agent site with the SQL Server pages. Values that come from SQL Server,
// the cluster or the settings are escaped where they enter a page.

#include "web/agent/AgentWebSite.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CSQLConnector;
class CVexilMSSQLService;
struct ObjectiveRecord;
struct XeEventInfo;

namespace Vexil {

class ComboBox;
class WindowsMSSQLConfiguration;
struct ClusterInstanceInfo;

class WindowsMSSQLAgentWebSite : public AgentWebSite {
public:
    // The clock of the "Current Time" row; tests fix it.
    using TimeSource = std::function<std::int64_t()>;

    WindowsMSSQLAgentWebSite(AgentConsoleCore& core, WindowsMSSQLConfiguration& settings);
    ~WindowsMSSQLAgentWebSite() override;

    void handleStatusPage(const http::server::request& req, http::server::reply& rep,
                          const std::shared_ptr<Session>& session) override;

    // The page heading every page of this site starts with.
    static std::string pageHeading(const std::string& title);
    // The "SQL Cluster Information" value: the cluster's facts, escaped, or the standalone text.
    static std::string clusterText(const ClusterInstanceInfo& info);
    // The "Monitoring SQL Server Instances" value, instances in ascending order of name, escaped.
    static std::string instanceText(const std::map<std::string, std::string>& instances);
    // The date the program was built, as YYYY-MM-DD.
    static std::string buildDate();
    // UTC time as "YYYY-MM-DD HH:MM:SS UTC".
    static std::string formatUtcTime(std::int64_t seconds);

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
    std::string getGroupMembers(ObjectiveRecord& record, CSQLConnector& connector);
    void handleViewExEventsPage(const http::server::request& req, http::server::reply& rep,
                                const std::shared_ptr<Session>& session);
    Form buildExtendedEventsPage(const std::string& filter, std::string& instance);
    // The channel and category trees of the instance on the form's layout; false when no port answered.
    bool buildExEventTrees(Form& form, PageTemplate& layout, const std::string& instance,
                           const std::string& selection);
    static std::string queryParameterValue(const std::string& query, const std::string& name);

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
    static ObjectiveRecord newObjectiveRecord(bool extendedEvents);
    // The options of the instance selector; returns the default instance.
    std::string listLocalInstances(ComboBox& select);
    // The selection list of an Extended Events form; adds the number of events chosen to count.
    static std::string readSelectedExEvents(const Form& form, std::size_t& count);
    static std::string selectedEventNames(const std::string& ids);
    static std::string formatCriticalSpan(const std::u16string& text, bool ok);
    // The objective number of a row key ("Objective3", "PersistentObj3"); 0 when it has none.
    static int objectiveNumberOf(const std::string& rowKey, bool& persistent);

private:
    void registerObjectivePages();
    std::unique_ptr<CSQLConnector> makeConnector(std::uint16_t port);
    // The configured SQL Server ports, in order.
    std::vector<std::uint16_t> configuredPorts();
    void deleteObjective(const std::string& rowKey);
    void storeObjective(ObjectiveRecord& record, const EditTarget& target, bool extendedEvents);
    // Fills the record's connection and match fields from a posted editor form.
    bool readCommonFields(Form& form, const EditTarget& target, ObjectiveRecord& record);
    void showEditor(const std::string& action, http::server::reply& rep, const std::shared_ptr<Session>& session);
    void postEditor(const std::string& action, const http::server::request& req, http::server::reply& rep,
                    const std::shared_ptr<Session>& session);

    // Deletes, adds and modifications of objectives one at a time: each reads, checks and rewrites numbered values.
    std::mutex objectiveEditMutex_;

    WindowsMSSQLConfiguration& mssqlSettings_;
    // The service whose objectives the pages edit; null when the site runs on another agent core.
    CVexilMSSQLService* service_ = nullptr;
};

}  // namespace Vexil
