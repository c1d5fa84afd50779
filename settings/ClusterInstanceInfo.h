#pragma once
// What the agent knows about the clustered SQL Server instance it serves. All texts are empty when it runs
// standalone; the agent is in cluster mode when _clusterInstanceName is not empty.

#include <string>

namespace Vexil {

class System;

struct ClusterInstanceInfo {
    std::string _windowsClusterName;      // "Name" of the "Network Name" resource of "Cluster Group"
    std::string _windowsClusterAddress;   // "Address" of an address resource of "Cluster Group"
    std::string _clusterInstanceName;     // the service entry's instance
    std::string _clusterDiskName;         // the "Physical Disk" resource of the instance's group
    std::string _clusterVirtualHostName;  // the service entry's virtual server name; the local name when unknown
    std::string _clusterVirtualAddress;   // "Address" of an address resource of the instance's group
    std::string _localHostName;           // this node's fully qualified name
    std::string _localAddress;            // this node's first IPv4 address

    bool isClusterMode() const { return !_clusterInstanceName.empty(); }
};

// Fills the discovered fields from the cluster: everything but the instance name, and the virtual host name only
// when it is empty. The cluster's facts are gathered aside and replace the previous ones as a whole, so a repeated
// discovery follows a changed cluster. Without a cluster the virtual host name and address fall back to this node's.
// Always true.
bool discoverClusterInfo(ClusterInstanceInfo& info, System& system);

}  // namespace Vexil
