#pragma once
// The process's cluster state (cluster mode and the clustered SQL Server instance it serves) and the queries of the
// failover cluster that the service makes: the clustered instance's virtual server name and the cluster's nodes.
// Progress and failures go to standard output, not to the agent's log; nothing here throws.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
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

namespace Vexil {
class FailoverCluster;
}

// The same questions for many askers in a row (a load of thousands of objectives): the cluster description is read
// at the first question and each virtual server name resolved once, where every call above reads and resolves anew
// (a resolution can take the resolver's time-out).
class ClusterInstanceLookup {
public:
    ClusterInstanceLookup();
    ~ClusterInstanceLookup();
    ClusterInstanceLookup(const ClusterInstanceLookup&) = delete;
    ClusterInstanceLookup& operator=(const ClusterInstanceLookup&) = delete;

    // As FindClusterSqlInstance and IsClusteredInstance.
    bool find(std::string& out, std::size_t size, const std::optional<std::string>& instance = std::nullopt);
    bool isClustered(const std::string& instance);

private:
    // Nothing when the cluster holds no such instance; else its resource's virtual server name, when it has one.
    std::optional<std::optional<std::string>> findResource(const std::string& instance);

    bool opened_ = false;
    std::shared_ptr<const Vexil::FailoverCluster> cluster_;
    std::map<std::string, std::optional<std::optional<std::string>>> instances_;  // by the name asked, upper case
    std::map<std::string, std::string> officialNames_;
};

// The cluster's node names in the cluster's order; empty when there is no cluster or it has no node.
std::vector<std::string> EnumClusterNodes();

// The host database's official name for a host name, empty when it does not resolve. Tests replace it; an empty
// function restores the resolver of the system.
using HostNameResolver = std::function<std::string(const std::string&)>;
void SetHostNameResolver(HostNameResolver resolver);
