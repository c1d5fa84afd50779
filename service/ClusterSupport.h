#pragma once
// The process's cluster state (cluster mode and the clustered SQL Server instance it serves) and the queries of the
// failover cluster that the service makes: the clustered instance's virtual server name and the cluster's nodes.
// Progress and failures go to standard output, not to the agent's log; nothing here throws.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Set before the service starts (command line, entry) and only read afterwards.
void SetClusterInstance(bool cluster, const std::string& instance);
bool IsClusterMode();
std::string GetClusterInstanceName();

// True when the cluster holds a "SQL Server" resource whose "InstanceName" equals the instance without regard to
// case (the stored cluster instance name when none is given). out then holds the resource's virtual server name, or
// the host database's official name for it when that name extends it, cut to size - 1 characters. False on every
// failure, a host outside a cluster included; out is then left as it was.
bool FindClusterSqlInstance(std::string& out, std::size_t size,
                            const std::optional<std::string>& instance = std::nullopt);
bool IsClusteredInstance(const std::string& instance);

// The cluster's node names in the cluster's order; empty when there is no cluster or it has no node.
std::vector<std::string> EnumClusterNodes();

// The host database's official name for a host name, empty when it does not resolve. Tests replace it; an empty
// function restores the resolver of the system.
using HostNameResolver = std::function<std::string(const std::string&)>;
void SetHostNameResolver(HostNameResolver resolver);
