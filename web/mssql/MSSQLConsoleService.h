#pragma once
// What the SQL Server pages ask of the service that built them. The service (service/CVexilMSSQLService)
// implements it; the pages sit below the service layer and know it only through this.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CSQLConnector;

namespace Vexil {

class WindowsMSSQLAgentEvent;

class MSSQLConsoleService {
public:
    virtual ~MSSQLConsoleService() = default;

    // The ring of the latest audit events, copied under its lock, oldest first.
    virtual std::vector<std::shared_ptr<WindowsMSSQLAgentEvent>> latestEvents() = 0;
    // The full reset at the primary loop's next turn (connectors, agent core, objectives).
    virtual void requestFullReset() = 0;

    // The SQL Server instances of this host in the agent's mode ("MSSQLSERVER" for the default instance).
    virtual std::set<std::string> sqlInstances() = 0;
    virtual bool isClusterMode() = 0;
    virtual std::string clusterInstanceName() = 0;
    // True when the cluster holds the instance; virtualServer then names its virtual server.
    virtual bool findClusterSqlInstance(const std::string& instance, std::string& virtualServer) = 0;
    // A short-lived connector for a page's lookup on the port; never one of the primary loop's.
    virtual std::unique_ptr<CSQLConnector> makeLookupConnector(std::uint16_t port) = 0;
};

}  // namespace Vexil
