/*
 * Discovers the cluster facts of a clustered SQL Server instance by walking the failover cluster's
 * groups and their resources. discoverClusterInfo sets the local name and address first, then
 * opens the cluster. For each enumerated entry that opens as a group, walkGroup reads that group's
 * resources into a ClusterFacts kept aside. The cluster-wide name and address come from the group
 * called "Cluster Group", and the disk and virtual address come from the first group found to hold
 * the configured instance. The facts are then copied into the info, with local fallbacks for the
 * virtual name and address.
 */
#include "settings/ClusterInstanceInfo.h"

#include "common/Logging.h"
#include "common/System.h"
#include "common/platform/FailoverCluster.h"

#include <boost/algorithm/string/predicate.hpp>

#include <locale>

VEXIL_FILE_LOGGER();

namespace Vexil {

namespace {

const std::string clusterGroupName = "Cluster Group";
const std::string localhostAddress = "127.0.0.1";
// Names longer than the cluster API's name buffer end a group's enumeration there.
constexpr std::size_t maxResourceName = 259;

// Group and type names compare without regard to case.
bool sameText(const std::string& a, const std::string& b)
{
    return boost::algorithm::iequals(a, b, std::locale::classic());
}

bool isAddressType(const std::string& type) { return sameText(type, "IP Address") || sameText(type, "IPv6 Address"); }

std::string privateText(const ClusterResourceRecord& resource, const std::string& name)
{
    const auto properties = getClusterResourceProperties(resource);
    if (!properties) return {};
    return findSzProperty(*properties, name).value_or("");
}

// What one group says. Its disk and address become the instance's only when the group holds the instance, so the
// order in which groups and resources are listed does not matter.
struct GroupFacts {
    bool holdsInstance = false;
    std::string disk;
    std::string ipv4Address;
    std::string ipv6Address;
};

struct ClusterFacts {
    std::string windowsClusterName;
    std::string windowsClusterAddress;
    std::string diskName;
    std::string virtualAddress;
    bool instanceFound = false;
};

void walkGroup(const FailoverCluster& cluster, const ClusterGroupRecord& group, const std::string& instance,
               ClusterFacts& facts)
{
    const bool isClusterGroup = sameText(group.name, clusterGroupName);
    GroupFacts found;
    for (const std::string& name : FailoverCluster::groupResources(group)) {
        if (name.size() > maxResourceName) break;
        const ClusterResourceRecord* resource = cluster.openResource(name);
        // A resource that fails to open, or whose type cannot be read, is skipped without ending
        // the walk of the group.
        if (!resource) continue;
        const auto type = getClusterResourceType(*resource);
        if (!type) continue;

        // Cluster-wide facts are read only inside "Cluster Group". A later non-empty property
        // overwrites an earlier one, while an empty property leaves the previous value in place.
        if (isClusterGroup && sameText(*type, "Network Name")) {
            const std::string value = privateText(*resource, "Name");
            if (!value.empty()) facts.windowsClusterName = value;
        } else if (isClusterGroup && isAddressType(*type)) {
            const std::string value = privateText(*resource, "Address");
            if (!value.empty()) facts.windowsClusterAddress = value;
        } else if (sameText(*type, "Physical Disk")) {
            // Only the first disk of a group is kept, and what is recorded is the resource's own
            // name, not a property.
            if (found.disk.empty()) found.disk = resource->name;
        } else if (isAddressType(*type)) {
            // The reported address list holds IPv4 addresses: an IPv4 resource of the group is preferred.
            std::string& slot = sameText(*type, "IP Address") ? found.ipv4Address : found.ipv6Address;
            if (slot.empty()) slot = privateText(*resource, "Address");
        } else if (sameText(*type, "SQL Server")) {
            std::string property = privateText(*resource, "InstanceName");
            // The property is cut to 259 characters and then compared case-sensitively with the
            // configured instance name.
            if (property.size() > maxResourceName) property.resize(maxResourceName);
            if (property == instance) found.holdsInstance = true;
        }
    }
    // Only the first group that holds the instance sets the disk and virtual address. If that
    // group had no disk or no address, those facts stay empty.
    if (found.holdsInstance && !facts.instanceFound) {
        facts.instanceFound = true;
        facts.diskName = found.disk;
        facts.virtualAddress = !found.ipv4Address.empty() ? found.ipv4Address : found.ipv6Address;
    }
}

// A resource listed by the cluster enumeration: only traced.
void traceResource(const FailoverCluster& cluster, const std::string& name)
{
    const ClusterResourceRecord* resource = cluster.openResource(name);
    if (!resource) return;
    const auto type = getClusterResourceType(*resource);
    std::string address;
    // Here the type is compared with exact case. Only "IP Address" resources whose address read
    // returns zero are traced, and the address that was read is not logged.
    if (type && *type == "IP Address" && getClusterResourceAddress(*resource, address) == 0)
        VLOG(Severity::trace, "---") << "CLUSTER_ENUM_RESOURCE Resource name: " << name << ", Resource type: " << *type;
}

bool complete(const ClusterInstanceInfo& info, const ClusterFacts& facts)
{
    // Every cluster fact and four info fields must be non-empty. If the caller left the instance
    // name or the virtual host name empty, this stays false and the whole enumeration is walked.
    return !facts.windowsClusterName.empty() && !facts.windowsClusterAddress.empty() && facts.instanceFound &&
           !facts.diskName.empty() && !facts.virtualAddress.empty() && !info._clusterInstanceName.empty() &&
           !info._clusterVirtualHostName.empty() && !info._localHostName.empty() && !info._localAddress.empty();
}

}  // namespace

bool discoverClusterInfo(ClusterInstanceInfo& info, System& system)
{
    // The local name and address are set on every call before the cluster is touched, so they
    // serve as fallbacks even when no cluster opens.
    info._localHostName = system.getFqdn();
    info._localAddress = system.getFirstIpAddress();
    if (info._localAddress.empty()) {
        VLOG(Severity::error, "---") << "System IP not found, using localhost IP : " << localhostAddress;
        info._localAddress = localhostAddress;
    }

    ClusterFacts facts;
    std::uint32_t error = 0;
    std::string clusterName;
    // A failed open or a non-zero GetClusterInformation result skips the enumeration. The facts
    // then stay empty and the fallbacks below apply; when the open fails, the logged error is the
    // open's error.
    const auto cluster = FailoverCluster::open(error);
    if (cluster) error = cluster->getClusterInformation(clusterName);
    if (!cluster || error != 0) {
        VLOG(Severity::trace, "---") << "ERROR IDS_CLUSTEROPEN_ERR: GetClusterInformation: " << error;
    } else {
        // Groups and resources are listed together. Each entry's name is tried as a group, and
        // resource entries are traced as well.
        for (const ClusterEnumEntry& entry : cluster->openEnum(CLUSTER_ENUM_GROUP | CLUSTER_ENUM_RESOURCE)) {
            // The completeness test runs before each entry, so no entry after the one that
            // completed the facts is opened.
            if (complete(info, facts)) break;
            if (const ClusterGroupRecord* group = cluster->openGroup(entry.name))
                walkGroup(*cluster, *group, info._clusterInstanceName, facts);
            if (entry.type == CLUSTER_ENUM_RESOURCE) traceResource(*cluster, entry.name);
        }
    }

    // All four cluster fields are replaced even when empty, so values from an earlier discovery
    // never survive.
    info._windowsClusterName = facts.windowsClusterName;
    info._windowsClusterAddress = facts.windowsClusterAddress;
    info._clusterDiskName = facts.diskName;
    info._clusterVirtualAddress = facts.virtualAddress;

    // Only a virtual host name the caller left empty falls back to the local name. The virtual
    // address falls back to the local address, which may itself be 127.0.0.1.
    if (info._clusterVirtualHostName.empty()) {
        VLOG(Severity::error, "---") << "Cluster virtual hostname not found, using local hostname : "
                                     << info._localHostName;
        info._clusterVirtualHostName = info._localHostName;
    }
    if (info._clusterVirtualAddress.empty()) {
        VLOG(Severity::error, "---") << "Cluster virtual IP not found, using local IP : " << info._localAddress;
        info._clusterVirtualAddress = info._localAddress;
    }
    return true;
}

}  // namespace Vexil
