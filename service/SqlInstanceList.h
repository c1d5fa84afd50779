#pragma once
// The SQL Server instances installed on this host, as WMI and the registry report them: "MSSQLSERVER" for the
// default instance, the bare name for a named one. Only the instances of the agent's mode are kept: the clustered
// ones in cluster mode, the others standalone. Sources that cannot be read add nothing; nothing here fails.

#include <cstdint>
#include <functional>
#include <set>
#include <string>

class SqlInstanceList {
public:
    static std::set<std::string> discover();
    // The same, telling clustered instances by the caller's predicate.
    static std::set<std::string> discover(const std::function<bool(const std::string&)>& isClustered);
};

// Adds the names of "InstalledInstances" in one registry view.
void GetInstanceNames(std::uint32_t access, std::set<std::string>& names);
// Adds the names one WMI namespace reports; true when the query ran.
bool GetWmiInstanceNames(const std::u16string& wmiNamespace, std::set<std::string>& names);
// Cluster mode keeps the names the predicate accepts; standalone mode removes exactly those.
std::set<std::string> FilterClusterInstances(const std::set<std::string>& names,
                                             const std::function<bool(const std::string&)>& isClustered);
