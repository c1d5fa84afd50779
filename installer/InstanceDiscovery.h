#pragma once
// Which SQL Server instances exist on the local machine and on each cluster node, asked of WMI (the SQL Server
// configuration namespaces, 32-bit and 64-bit provider) and of the registry value "InstalledInstances". Every
// source that fails is logged to the install log and skipped; callers see only what ends up in the map.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Vexil {
class FailoverCluster;
}

// Instance name (case counts) to the hosts it was seen on, in the order found, each host once.
using InstanceNodeMap = std::map<std::string, std::vector<std::string>>;

// Runs "SELECT <property> FROM <className>" in the namespace ("\\NODE\ROOT\..." for another machine) and merges
// each result into the map with the host. True when the query ran to its end.
bool WMIQuery(const std::u16string& wmiNamespace, const std::u16string& property, const std::u16string& className,
              InstanceNodeMap& map, const std::string& host, bool x64);

// The instances of this machine (WMI, then the local registry), merged with the host.
void GetInstanceNames(InstanceNodeMap& map, const std::string& host);

// The instances of a cluster node (remote WMI, then its registry in three views). The node name is upper-cased in
// place (at most its first 1024 characters). Returns the number of map entries afterwards.
int GetClusterNodeSQLInstanceNames(InstanceNodeMap& map, char* node);

// Adds the names of "InstalledInstances" in the host's registry, opened with the access mask.
void GetInstanceNamesFromRegistry(const std::string& host, std::uint32_t access, InstanceNodeMap& map);

// The instance names of the local registry (possibly none).
std::vector<std::string> getDBInstances();

// The local cluster when its description names a node an installation can use; else null with the cluster's error
// code, RPC_S_SERVER_UNAVAILABLE (as for no cluster) when it names none: such a cluster cannot be installed on.
std::shared_ptr<const Vexil::FailoverCluster> openUsableCluster(std::uint32_t& error);
// A node name becomes folder names and log text: only plain host names are taken.
bool usableNodeName(const std::string& name);

// True when the name is one SQL Server allows for an instance; otherwise logged as refused. Instance names become
// registry keys, service and resource names and tool arguments: no other name is taken.
bool acceptedInstanceName(const std::string& name);

// True when the map lists the node for the instance.
bool isClusterInstanceOnNode(const InstanceNodeMap& map, const std::string& instance, const std::string& node);

// The text of a failing COM or system result, as the directory functions word it.
std::string directoryErrorText(std::uint32_t code);
