#pragma once
// What the SQL Server pages ask of the service that built them. The service (service/CVexilMSSQLService)
// implements it; the pages sit below the service layer and know it only through this.

#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

class CSQLConnector;
struct ObjectiveRecord;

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

    // ---- Objectives, for the audit policy pages (a service without them has none) ----
    // Reads "Objective<number>" of "PersistentObj" (persistent) or "Objective"; false when missing or invalid.
    virtual bool readObjective(int number, ObjectiveRecord& record, bool persistent) { return false; }
    // The value text writeObjective stores; throws std::invalid_argument for a value the reader would refuse.
    virtual std::string objectiveText(const ObjectiveRecord& record, bool extendedEvents)
    {
        throw std::invalid_argument("This agent keeps no audit policies");
    }
    // Stores the objective with the status "PENDING"; true when refused as a duplicate (checkDuplicate).
    virtual bool writeObjective(int number, const ObjectiveRecord& record, bool checkDuplicate, bool extendedEvents)
    {
        throw std::invalid_argument("This agent keeps no audit policies");
    }
    // Removes the numbered value of the section, moving every later one up one number.
    virtual void removeObjective(const std::string& section, unsigned number) {}
    // Copies the configuration to the other cluster nodes (nothing outside a cluster).
    virtual void pushSettingsToRemoteNodes() {}
};

}  // namespace Vexil
