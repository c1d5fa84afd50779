#pragma once
// The failover cluster as the agent queries it, read from the cluster description "cluster.json" in the system
// root. No description means no cluster: opening fails as it does on a host without the cluster service.
//
// Description:
//   {"name": "SQLCLUSTER",
//    "nodes": [{"name": "NODE1", "state": "up"}],
//    "groups": [{"name": "Cluster Group", "owner": "NODE1", "state": "online",
//                "resources": [{"name": "Cluster Name", "type": "Network Name", "state": "online",
//                               "private": {"Name": "SQLCLUSTER"}, "common": {}, "dependencies": []}]}]}
// Property values are texts or numbers. Names of groups and resources compare without regard to case.
// Changes (what the cluster administration calls do) rewrite the description whole, through a renamed temporary
// file. A "Generic Service" resource that goes online starts its "ServiceName" on the owner node of its group
// through the service stand-in, and offline stops it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vexil {

// What the enumerations list, with the cluster API's values.
inline constexpr std::uint32_t CLUSTER_ENUM_NODE = 0x1;
inline constexpr std::uint32_t CLUSTER_ENUM_RESOURCE = 0x4;
inline constexpr std::uint32_t CLUSTER_ENUM_GROUP = 0x8;
inline constexpr std::uint32_t CLUSTER_GROUP_ENUM_CONTAINS = 0x1;

// The cluster service cannot be reached (no cluster on this host).
inline constexpr std::uint32_t RPC_S_SERVER_UNAVAILABLE = 1722;
inline constexpr std::uint32_t ERROR_CLUSTER_RESOURCE_NOT_FOUND = 5007;
inline constexpr std::uint32_t ERROR_OBJECT_ALREADY_EXISTS = 5010;
inline constexpr std::uint32_t ERROR_GROUP_NOT_FOUND = 5013;

struct ClusterProperty {
    std::string name;
    bool isText = true;
    std::string text;
    std::uint64_t number = 0;
};
using ClusterPropertyList = std::vector<ClusterProperty>;

struct ClusterResourceRecord {
    std::string name;
    std::string type;  // empty: the type cannot be read
    std::string state;
    ClusterPropertyList privateProperties;
    ClusterPropertyList commonProperties;
    std::vector<std::string> dependencies;
};

struct ClusterGroupRecord {
    std::string name;
    std::string owner;
    std::string state;
    std::vector<ClusterResourceRecord> resources;
};

struct ClusterNodeRecord {
    std::string name;
    std::string state;
};

// One entry of an enumeration.
struct ClusterEnumEntry {
    std::uint32_t type = 0;
    std::string name;
};

class FailoverCluster {
public:
    // The local cluster; null with the error code when there is none (RPC_S_SERVER_UNAVAILABLE) or its description
    // cannot be read (ERROR_INVALID_DATA).
    static std::shared_ptr<const FailoverCluster> open(std::uint32_t& error);

    // The cluster's name; ERROR_SUCCESS.
    std::uint32_t getClusterInformation(std::string& name) const;

    // Entries of the kinds asked for: nodes, then groups, then resources (each in the description's order).
    std::vector<ClusterEnumEntry> openEnum(std::uint32_t types) const;

    const ClusterGroupRecord* openGroup(const std::string& name) const;
    const ClusterResourceRecord* openResource(const std::string& name) const;
    // Names of the resources that a group contains.
    static std::vector<std::string> groupResources(const ClusterGroupRecord& group);

    const std::vector<ClusterNodeRecord>& nodes() const { return nodes_; }
    // The group that holds the resource; null when none does.
    const ClusterGroupRecord* groupOfResource(const std::string& resource) const;

    // Changes of the local cluster's description; ERROR_SUCCESS or the cluster API's error code
    // (RPC_S_SERVER_UNAVAILABLE without a cluster, ERROR_GROUP_NOT_FOUND, ERROR_CLUSTER_RESOURCE_NOT_FOUND,
    // ERROR_OBJECT_ALREADY_EXISTS for a resource name in use).
    static std::uint32_t createResource(const std::string& group, const std::string& name, const std::string& type);
    static std::uint32_t setResourceProperty(const std::string& resource, bool common, const ClusterProperty& value);
    static std::uint32_t addResourceDependency(const std::string& resource, const std::string& dependsOn);
    static std::uint32_t addRegistryCheckpoint(const std::string& resource, const std::string& key);
    // "online" or "offline" (see above for "Generic Service" resources).
    static std::uint32_t setResourceState(const std::string& resource, const std::string& state);
    static std::uint32_t deleteResource(const std::string& resource);

private:
    std::string name_;
    std::vector<ClusterNodeRecord> nodes_;
    std::vector<ClusterGroupRecord> groups_;
};

// The resource's type name; empty when it cannot be read.
std::optional<std::string> getClusterResourceType(const ClusterResourceRecord& resource);
// The resource's private property list.
std::optional<ClusterPropertyList> getClusterResourceProperties(const ClusterResourceRecord& resource);
// The text property "Address" of the private properties: ERROR_SUCCESS, or ERROR_FILE_NOT_FOUND when the list holds
// no such text property.
std::uint32_t getClusterResourceAddress(const ClusterResourceRecord& resource, std::string& address);
// A text property of a list; none when absent or not a text.
std::optional<std::string> findSzProperty(const ClusterPropertyList& list, const std::string& name);

}  // namespace Vexil
