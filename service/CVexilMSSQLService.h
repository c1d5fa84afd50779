#pragma once
// The SQL Server agent service: the objectives it reads from and writes to the configuration, the list of objective
// nodes that configures its connectors, and the copy of its configuration to the other cluster nodes.

#include "service/ObjectiveNode.h"
#include "service/ObjectiveRecord.h"

#include <chrono>
#include <forward_list>
#include <mutex>
#include <string>

namespace Vexil {
class WindowsMSSQLConfiguration;
}

class CVexilMSSQLService {
public:
    explicit CVexilMSSQLService(Vexil::WindowsMSSQLConfiguration& configuration);
    virtual ~CVexilMSSQLService();
    CVexilMSSQLService(const CVexilMSSQLService&) = delete;
    CVexilMSSQLService& operator=(const CVexilMSSQLService&) = delete;

    // ---- Objectives in the configuration ----

    // Reads "Objective<index>" of "PersistentObj" (persistent) or "Objective" into the record. False when the value
    // is missing or invalid (one log record); the record is then partly filled and must not be used.
    bool Read_Objective_Registry(int index, ObjectiveRecord& record, bool persistent);
    // Builds the value text (the Extended Events form of field 1 when extendedEvents is set) and stores it as
    // "Objective<index>" in "PersistentObj" (record.persistent) or "Objective". True when it was refused as a
    // duplicate of an objective already known (nothing stored), false when it was stored with the status "PENDING".
    // Throws std::invalid_argument, storing nothing, for a value that the reader would refuse (a field with a TAB
    // or a NUL, an event selection out of its form); the store's exceptions pass through.
    bool writeObjective(int index, const ObjectiveRecord& record, bool checkDuplicate, bool extendedEvents);
    // The value text writeObjective stores; throws as writeObjective does.
    static std::string formatObjective(const ObjectiveRecord& record, bool extendedEvents);

    // ---- Objective list ----

    // Rebuilds the objective statuses and adds the nodes of every objective of "Objective" and "PersistentObj".
    void loadObjectives();
    // One node for the objective, or one per discovered instance for "(all)".
    void addObjective(ObjectiveRecord& record);
    // Builds one node and links it first; null when the list could not be locked in time (the node is dropped).
    const ObjectiveNode* AddToList(const std::string& eventClasses, const std::string& users,
                                   const std::string& generalMatchPattern, bool generalMatchRegex,
                                   const Vexil::EventLevels& attributes, int generalMatchExclude,
                                   int userMatchExclude, int userMatchTrace, int excludeServiceAccount,
                                   const std::string& instance, const std::string& database,
                                   const std::string& loginType, const std::string& loginUser,
                                   const std::string& loginPassword, int dbFilterExclude,
                                   const std::string& dbFilterList, int includeSelect, int scrubLiterals,
                                   const std::string& rawValue);
    // Frees every node (under the list's lock).
    void freeObjectives();
    // The nodes, most recently added first. Read on the service thread, which is the only one that changes them.
    const std::forward_list<ObjectiveNode>& objectives() const { return objectiveList; }

    // ---- Cluster ----

    // Copies the sections of the local configuration to every other cluster node. 0 when done or not in cluster
    // mode, -1 when the host name or the cluster cannot be read, -2 when the settings could not be saved first or a
    // key could not be copied to some node (the other keys and nodes are still copied).
    int PushSettingsToRemoteNodes();
    // Replaces the key on the node by the local key's values, as one change on the node. False, leaving the node's
    // key as it was, on any failure.
    bool CopyToRemoteRegistry(const std::string& keyPath, const std::string& node);

    // How long a change of the objective list waits for its lock.
    std::chrono::milliseconds hostHeadWait{1500};

protected:
    Vexil::WindowsMSSQLConfiguration& configuration;
    // Guards every change of the objective list.
    std::timed_mutex hostHeadMutex;
    std::forward_list<ObjectiveNode> objectiveList;
};
