#pragma once
// The console of the SQL Server agent: the agent site with the SQL Server pages. Values that come from SQL Server,
// the cluster or the settings are escaped where they enter a page.

#include "web/agent/AgentWebSite.h"

#include <map>
#include <string>

namespace Vexil {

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

private:
    WindowsMSSQLConfiguration& mssqlSettings_;
};

}  // namespace Vexil
