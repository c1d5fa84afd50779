/*
 * Installer helpers for a failover cluster: finding the "SQL Server" resources of an instance,
 * adding a "Generic Service" resource named after that instance, driving it online, offline or
 * away, and reading nodes, the virtual server name and the cluster count. Each entry point opens
 * the cluster itself, and the resource-level calls name resources by string, so nothing is shared
 * between calls. ClusterInstanceManageVexilService leads to ResCreateVexilService for ADD and to
 * ManageClusterVexilService for the other actions. Each step is written to installLog.
 */
#include "installer/ClusterResources.h"

#include "installer/InstanceDiscovery.h"

#include "common/platform/FailoverCluster.h"

using namespace Vexil;

namespace {

// The resource states of the cluster API, by the stand-in's state names.
int resourceState(const std::string& state)
{
    // Names are matched after upperCase, so any spelling of a state finds its number; an unknown
    // name gives -1, which clusterResourceStateName prints as unknown.
    static const std::map<std::string, int> states = {
        {"INITIALIZING", 1},    {"ONLINE", 2},         {"OFFLINE", 3},          {"FAILED", 4},
        {"PENDING", 128},       {"ONLINEPENDING", 129}, {"OFFLINEPENDING", 130}};
    auto found = states.find(upperCase(state));
    return found == states.end() ? -1 : found->second;
}

// Opens the cluster again on each call, so each poll reads a fresh state; -1 when the cluster or
// the resource cannot be opened.
int currentState(const std::string& resourceName)
{
    std::uint32_t error = 0;
    const auto cluster = FailoverCluster::open(error);
    const ClusterResourceRecord* resource = cluster ? cluster->openResource(resourceName) : nullptr;
    return resource ? resourceState(resource->state) : -1;
}

struct SqlResource {
    std::string group;
    std::string resource;
    std::string instanceName;       // as the resource spells it
    std::optional<std::string> virtualServerName;
};

// Every "SQL Server" resource (type compared exactly) whose "InstanceName" equals the instance without regard to
// case, group by group.
std::vector<SqlResource> sqlResourcesOf(const FailoverCluster& cluster, const std::string& instance)
{
    // Groups that cannot be opened and resources lacking a type, properties or an InstanceName are
    // skipped rather than ending the search.
    std::vector<SqlResource> found;
    for (const ClusterEnumEntry& group : cluster.openEnum(CLUSTER_ENUM_GROUP)) {
        const ClusterGroupRecord* record = cluster.openGroup(group.name);
        if (!record) continue;
        for (const ClusterResourceRecord& resource : record->resources) {
            const auto type = getClusterResourceType(resource);
            if (!type || *type != "SQL Server") continue;
            const auto properties = getClusterResourceProperties(resource);
            if (!properties) continue;
            const auto name = findSzProperty(*properties, "InstanceName");
            if (!name || !sameText(*name, instance)) continue;
            found.push_back({record->name, resource.name, *name, findSzProperty(*properties, "VirtualServerName")});
        }
    }
    return found;
}

}  // namespace

// Any value other than the five actions gives the fixed invalid text, so a log line never has a
// null string.
const char* installActionName(int action)
{
    switch (action) {
    case ADD: return "ADD";
    case START: return "START";
    case STOP: return "STOP";
    case DELETE: return "DELETE";
    case UPDATE: return "UPDATE";
    default: return "INVALID ACTION TYPE";
    }
}

// resourceState never yields 126 or 127; any number without a name is printed as its digits.
std::string clusterResourceStateName(int state)
{
    switch (state) {
    case -1: return "ClusterResourceStateUnknown";
    case 1: return "ClusterResourceInitializing";
    case 2: return "ClusterResourceOnline";
    case 3: return "ClusterResourceOffline";
    case 4: return "ClusterResourceFailed";
    case 126: return "ClusterResourceCannotComeOnlineOnAnyNode";
    case 127: return "ClusterResourceCannotComeOnlineOnThisNode";
    case 128: return "ClusterResourcePending";
    case 129: return "ClusterResourceOnlinePending";
    case 130: return "ClusterResourceOfflinePending";
    default: return std::to_string(state);
    }
}

// openError, when given, receives the open error even if the cluster opened; on failure the list
// is empty.
ClusterNodeList EnumClusterNodes(std::uint32_t* openError)
{
    installLog().write("--EnumClusterNodes()");
    installLog().write("Opening connection to cluster");
    std::uint32_t error = 0;
    const auto cluster = openUsableCluster(error);
    if (openError) *openError = error;
    if (!cluster) {
        installLog().write("Could not open local cluster.");
        return {};
    }
    installLog().write("Opening cluster enum handle");
    installLog().write("call ClusterEnum");
    ClusterNodeList nodes;
    for (const ClusterEnumEntry& node : cluster->openEnum(CLUSTER_ENUM_NODE)) {
        if (!usableNodeName(node.name)) continue;
        // Host names are kept upper-case everywhere (discovery, the port plan, the instance map): a node the
        // cluster spells in lower case is the same host.
        const std::string name = upperCase(node.name);
        installLog().write("NODE:%s", name.c_str());
        nodes.push_back(name);
    }
    // Only the first node is logged as the result, though the whole list is returned.
    if (nodes.empty()) installLog().write("Failed to find any clusters");
    else installLog().write("return head(%s).", nodes.front().c_str());
    return nodes;
}

// The result is that of the last matching resource, and 0 when no resource matches the instance.
std::uint32_t ClusterInstanceManageVexilService(const std::string& instance, int action)
{
    installLog().write("--ClusterInstanceManageVexilService() %s:%s", instance.c_str(), installActionName(action));
    installLog().write("call OpenCluster");
    std::uint32_t error = 0;
    std::uint32_t result = 0;
    const auto cluster = FailoverCluster::open(error);
    if (!cluster) {
        installLog().write("Could not open local cluster, error code: %u", error);
        // Asked to act on a cluster that is not there: the action did not happen.
        result = error;
    } else {
        for (const SqlResource& sql : sqlResourcesOf(*cluster, instance)) {
            // Both names use the instance name as the resource spells it, not as the caller passed
            // it.
            const std::string resourceName = "VexilMSSQL (" + sql.instanceName + ")";
            const std::string serviceName = "VexilMSSQL$" + sql.instanceName;
            if (action == ADD) {
                installLog().write("call ResCreateVexilService(%s,%s)", serviceName.c_str(), resourceName.c_str());
                result = ResCreateVexilService(sql.group, sql.resource, serviceName, resourceName);
            } else {
                installLog().write("call ManageClusterVexilService(%s)", resourceName.c_str());
                result = ManageClusterVexilService(resourceName, action);
            }
        }
    }
    installLog().write("ClusterInstanceManageVexilService() %s:%s return code %u", instance.c_str(),
                       installActionName(action), result);
    return result;
}

// True as soon as any matching instance already has its resource; false when the cluster cannot be
// opened.
bool clusterResourceExists(const std::string& instance)
{
    std::uint32_t error = 0;
    const auto cluster = FailoverCluster::open(error);
    if (!cluster) return false;
    for (const SqlResource& sql : sqlResourcesOf(*cluster, instance))
        if (cluster->openResource("VexilMSSQL (" + sql.instanceName + ")")) return true;
    return false;
}

std::uint32_t ResCreateVexilService(const std::string& group, const std::string& sqlResource,
                                    const std::string& serviceName, const std::string& resourceName)
{
    installLog().write("--ResCreateVexilService() : ADD");
    // This value is what an empty group returns; every other path overwrites it.
    std::uint32_t result = 1008;
    if (group.empty()) {
        installLog().write("ERROR: invalid hGroup");
        installLog().write("finalizing...");
    } else {
        installLog().write("Creating Resource");
        result = FailoverCluster::createResource(group, resourceName, "Generic Service");
        // An existing resource is left as it is and its code returned, without setting properties
        // again.
        if (result == ERROR_OBJECT_ALREADY_EXISTS) {
            installLog().write("Cluster Resource already exists, skipping... %s", resourceName.c_str());
            installLog().write("finalizing...");
            installLog().write("--ResCreateVexilService(), ADD return code %u", result);
            return result;
        }
        if (result != 0) {
            installLog().write("ERROR: failed to create cluster resource: %s with error return code %u",
                               resourceName.c_str(), result);
            installLog().write("finalizing...");
        } else {
            // The registry key checkpointed with the resource, so it moves with the resource on
            // failover.
            const std::string checkpoint = makerKey + "\\" + serviceName;
            installLog().write("Altering ServiceName private property");
            const char* failure = nullptr;
            // Each later step runs only if the ones before succeeded; the comma operator writes
            // the log line before its call runs.
            if ((result = FailoverCluster::setResourceProperty(resourceName, false,
                                                               {"ServiceName", true, serviceName, 0})) != 0) {
                failure = "ERROR: failed to alter ServiceName for cluster resource %s: %u";
            } else if (installLog().write("Adding dependency"),
                       (result = FailoverCluster::addResourceDependency(resourceName, sqlResource)) != 0) {
                failure = "ERROR: failed to add dependency for cluster resource %s: %u";
            } else if ((result = FailoverCluster::addRegistryCheckpoint(resourceName, checkpoint)) != 0) {
                failure = "ERROR: failed to add Registry Checkpoint for cluster resource %s: %u";
            } else if (installLog().write("Altering RestartAction common property"),
                       (result = FailoverCluster::setResourceProperty(resourceName, true,
                                                                      {"RestartAction", false, "", 1})) != 0) {
                failure = "Failed to alter RestartAction common property for cluster resource %s: %u";
            }
            if (failure) {
                installLog().write(failure, resourceName.c_str(), result);
                installLog().write("finalizing...");
                // Half a resource would fail over without its service: take it away again.
                FailoverCluster::deleteResource(resourceName);
            } else {
                installLog().write("finalizing...");
            }
        }
    }
    installLog().write("--ResCreateVexilService(), ADD return code %u", result);
    return result;
}

std::uint32_t ManageClusterVexilService(const std::string& resourceName, int action)
{
    installLog().write("--ManageClusterVexilService(): %s", installActionName(action));
    // The cut name serves only the log; every cluster call uses the full name.
    const std::string name = resourceName.substr(0, 1023);
    std::uint32_t error = 0;
    const auto cluster = FailoverCluster::open(error);
    std::uint32_t result = 0;
    if (!cluster) {
        installLog().write("Could not open local cluster, error code: %u", error);
        result = error;
    } else if (!cluster->openResource(resourceName)) {
        installLog().write("Cannot find cluster resource :%s", name.c_str());
    } else if (action == START || action == STOP || action == DELETE) {
        const char* tag = action == START ? "START" : action == STOP ? "STOP" : "DEL";
        // DELETE first takes the resource offline, so it waits for the offline state like STOP.
        const int wanted = action == START ? 2 : 3;
        FailoverCluster::setResourceState(resourceName, action == START ? "online" : "offline");
        int state = currentState(resourceName);
        installLog().write("%s GetClusterResourceState %s: %s", tag, name.c_str(),
                           clusterResourceStateName(state).c_str());
        bool timedOut = false;
        // One poll comes before the loop and at most 60 more follow, each after pause(1); on
        // attempt 61 the loop gives up.
        for (unsigned attempt = 1; state != wanted; ++attempt) {
            if (attempt > 60) {
                timedOut = true;
                break;
            }
            pause(1);
            state = currentState(resourceName);
            installLog().write("%s GetClusterResourceState (try %u) %s: %s", tag, attempt, name.c_str(),
                               clusterResourceStateName(state).c_str());
        }
        // START and STOP return at once on timeout, skipping the final log line.
        if (timedOut && action != DELETE) {
            installLog().write(action == START ? "ERROR:TIMEOUT for starting cluster resource :%s"
                                               : "ERROR:TIMEOUT for stoping cluster resource :%s",
                               name.c_str());
            return 1460;
        }
        // DELETE still removes the resource after a timeout; the pause after that follows every
        // delete.
        if (timedOut) installLog().write("ERROR:TIMEOUT for deleting cluster resource :%s", name.c_str());
        if (action == DELETE) {
            result = FailoverCluster::deleteResource(resourceName);
            pause(3);
        }
    } else {
        // ADD and UPDATE are not handled here and return 0.
        installLog().write("Unrecognised action %d", action);
    }
    installLog().write("ManageClusterVexilService(): %s : %s return code %u", name.c_str(), installActionName(action),
                       result);
    return result;
}

// Takes the first matching resource that has a VirtualServerName, cut to 511 characters; false
// when none has one or the cluster cannot be opened.
bool ClusterVirtualServerName(const std::string& instance, std::string& serverName)
{
    installLog().write("--ClusterVirtualServerName()");
    std::uint32_t error = 0;
    const auto cluster = FailoverCluster::open(error);
    if (!cluster) {
        installLog().write("Could not open local cluster.");
        return false;
    }
    for (const SqlResource& sql : sqlResourcesOf(*cluster, instance)) {
        if (!sql.virtualServerName) continue;
        installLog().write("ServerName:%s", sql.virtualServerName->c_str());
        serverName = sql.virtualServerName->substr(0, 511);
        return true;
    }
    return false;
}

// The number of cluster names WMI reports for the local computer; 0 means none.
int IsClusterCount()
{
    installLog().write("--IsCluster()");
    InstanceNodeMap names;
    WMIQuery(u"ROOT\\MSCluster", u"Name", u"MSCluster_Cluster", names, localComputerName(), false);
    installLog().write("Cluster size is %d", static_cast<int>(names.size()));
    return static_cast<int>(names.size());
}
