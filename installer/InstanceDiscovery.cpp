/*
 * Collects SQL Server instance names into an InstanceNodeMap, keyed by instance with the hosts
 * each was seen on. The names come from queries against the SQL Server configuration namespaces
 * (this machine or "\\NODE\..."), from the local registry list read by getDBInstances, and from a
 * node's registry read in three views. Every source adds through merge, so an instance lists each
 * host once however many sources report it. Server-settings results and registry names pass
 * acceptedInstanceName before they go in. A source that fails is logged and skipped, and the map
 * only grows. The buffer sizes below keep the length limits of the Windows calls, refusing longer
 * text instead of cutting it.
 */
#include "installer/InstanceDiscovery.h"

#include "installer/InstallLog.h"

#include "collector/CSQLConnector.h"

#include "common/platform/FailoverCluster.h"
#include "common/platform/PlatformRoot.h"
#include "common/platform/WideText.h"
#include "common/platform/WinRegistry.h"
#include "common/platform/WmiServerSettings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

using namespace Vexil;

namespace {

// COM results of the WMI stand-in.
constexpr std::uint32_t WBEM_E_INVALID_NAMESPACE = 0x8004100E;
constexpr std::uint32_t WBEM_E_INVALID_CLASS = 0x80041010;
constexpr std::uint32_t RPC_E_SERVER_UNAVAILABLE = 0x800706BA;

// The namespace is tried bare and with each suffix, for both providers, so each of
// GetInstanceNames and GetClusterNodeSQLInstanceNames runs eight queries.
const std::u16string namespaceSuffixes[] = {u"", u"10", u"11", u"12"};
const std::u16string managementNamespace = u"ROOT\\Microsoft\\SqlServer\\ComputerManagement";

// Texts that the Windows calls would have written into fixed buffers: longer ones are refused, not cut.
constexpr std::size_t queryBuffer = 1024;          // the WQL text and each result, terminator included
constexpr std::size_t localInstancesBuffer = 1024;  // "InstalledInstances" of this machine
// The remote list gets a smaller limit than the local one, and GetInstanceNamesFromRegistry also
// refuses a remote list of exactly 816 bytes, while the local list is taken up to 1024.
constexpr std::size_t remoteInstancesBuffer = 816;  // "InstalledInstances" of another node
// Agrees with usableNodeName: at most 1023 characters plus a terminator.
constexpr std::size_t nodeNameBuffer = 1024;

InstallLog& log() { return InstallLog::instance(); }

// Adds the host to the name's list; true when the map changed.
bool merge(InstanceNodeMap& map, const std::string& name, const std::string& host)
{
    // For a new name, operator[] creates an empty list, which then gets its first host. An
    // existing name keeps its order and gains the host at the end only when it is missing.
    std::vector<std::string>& hosts = map[name];
    if (std::find(hosts.begin(), hosts.end(), host) != hosts.end()) return false;
    hosts.push_back(host);
    return true;
}

// The strings of a multi-string as the narrow call returns it, up to the first empty one.
std::vector<std::string> multiStrings(const std::string& narrow)
{
    std::vector<std::string> names;
    // Example: "A\0B\0\0C" gives {"A","B"}, because the empty string between the two zeros ends
    // the list and "C" is never read. A last name without a trailing zero is still taken.
    for (std::size_t start = 0; start < narrow.size();) {
        std::size_t end = narrow.find('\0', start);
        if (end == std::string::npos) end = narrow.size();
        if (end == start) break;
        names.push_back(narrow.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// "InstalledInstances" as the narrow call reads it into a buffer of that many bytes: ERROR_MORE_DATA when it does
// not fit.
LSTATUS readInstalledInstances(const RegistryKey& key, std::size_t buffer, std::string& narrow)
{
    std::uint32_t type = 0;
    std::string data;
    LSTATUS rc = WinRegistry::queryValue(key, "InstalledInstances", type, data);
    if (rc != ERROR_SUCCESS) return rc;
    // String types hold UTF-16 text and are converted to narrow text; any other type is taken byte
    // for byte. The size check applies to the converted text.
    narrow = (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) ? toNarrow(fromUtf16Bytes(data)) : data;
    // A length equal to the buffer still passes: with 816, a text of exactly 816 bytes returns
    // success here and is refused later by GetInstanceNamesFromRegistry.
    return narrow.size() > buffer ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

std::string upperCaseText(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// "\\NODE\ROOT\..." names the machine NODE; anything else is this machine.
void splitNamespace(const std::string& full, std::string& machine, std::string& path)
{
    machine.clear();
    path = full;
    // Example: "\\NODE1\ROOT\X" gives machine "NODE1" and path "ROOT\X". "\\NODE1" alone gives
    // machine "NODE1" and an empty path.
    if (full.rfind("\\\\", 0) != 0) return;
    std::size_t end = full.find('\\', 2);
    machine = full.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    path = end == std::string::npos ? std::string() : full.substr(end + 1);
}

// The cluster namespace answers the name of the cluster this machine belongs to; false without a cluster.
bool queryClusterName(const std::string& path, std::vector<std::string>& results)
{
    // The namespace is compared without regard to case, so "root\mscluster" matches too. Only a
    // cluster that openUsableCluster accepts answers, and results is replaced by exactly its one
    // name.
    if (upperCaseText(path) != "ROOT\\MSCLUSTER") return false;
    std::uint32_t error = 0;
    const auto cluster = openUsableCluster(error);
    if (!cluster) return false;
    std::string name;
    cluster->getClusterInformation(name);
    results.assign(1, name);
    return true;
}

}  // namespace

bool usableNodeName(const std::string& name) { return !name.empty() && name.size() <= 1023; }

std::shared_ptr<const FailoverCluster> openUsableCluster(std::uint32_t& error)
{
    // When open fails, its own error code is kept. The cluster is accepted as soon as one
    // enumerated node has a usable name; a cluster whose every node name is empty or longer than
    // 1023 characters is refused even though it opened.
    auto cluster = FailoverCluster::open(error);
    if (!cluster) return nullptr;
    for (const ClusterEnumEntry& node : cluster->openEnum(CLUSTER_ENUM_NODE))
        if (usableNodeName(node.name)) return cluster;
    error = RPC_S_SERVER_UNAVAILABLE;
    return nullptr;
}

std::string directoryErrorText(std::uint32_t code)
{
    if (code == 0) return "Success";
    char text[32];
    // System errors wrapped in a COM result read as their number; other facilities as the hexadecimal code.
    if (((code >> 16) & 0x1fff) == 7) std::snprintf(text, sizeof text, "Error %d", static_cast<std::int32_t>(code));
    else std::snprintf(text, sizeof text, "%X", code);
    return text;
}

bool WMIQuery(const std::u16string& wmiNamespace, const std::u16string& property, const std::u16string& className,
              InstanceNodeMap& map, const std::string& host, bool x64)
{
    const std::string space = toNarrow(wmiNamespace);
    log().write("--WMIQuery() %s, x64 %d", space.c_str(), x64 ? 1 : 0);
    // The stand-in needs no COM set-up, which always succeeds here.
    log().write("CoInitializeEx returned %d", 0);

    bool complete = false;
    std::string machine, path;
    splitNamespace(space, machine, path);
    RegistryKey remote;
    const std::string query = "SELECT " + toNarrow(property) + " FROM " + toNarrow(className);
    std::vector<std::string> results;
    // For a remote namespace, the node's registry must be reachable before anything is asked. The
    // connected key itself is not read here.
    if (!machine.empty() && WinRegistry::connectRegistry(machine, HKEY_LOCAL_MACHINE, remote) != ERROR_SUCCESS) {
        log().write("ERROR: Could not find namespace: %s, Error: %s", space.c_str(),
                    directoryErrorText(RPC_E_SERVER_UNAVAILABLE).c_str());
    } else if (!queryClusterName(path, results) && !queryServerSettingsInstanceNames(path, machine, results)) {
        // The cluster namespace is tried first, and any other path goes to the server-settings
        // lookup for that machine. When neither recognizes the path, the namespace counts as
        // missing.
        log().write("ERROR: Could not find namespace: %s, Error: %s", space.c_str(),
                    directoryErrorText(WBEM_E_INVALID_NAMESPACE).c_str());
    } else {
        log().write("Connected to WMI namespace: %s", space.c_str());
        // Each namespace answers one class and property only.
        const bool cluster = upperCaseText(path) == "ROOT\\MSCLUSTER";
        // Any other property and class pair fails as an invalid class even though the namespace
        // connected. Example: Name of ServerSettings is refused.
        const bool known = cluster ? property == u"Name" && className == u"MSCluster_Cluster"
                                   : property == u"InstanceName" && className == u"ServerSettings";
        // The query must leave room for its terminator: with queryBuffer 1024, a query of 1024
        // characters is refused and logged cut to its first 1023.
        if (query.size() >= queryBuffer || !known) {
            log().write("ERROR: Query failed - %s, Error: %s", query.substr(0, queryBuffer - 1).c_str(),
                        directoryErrorText(WBEM_E_INVALID_CLASS).c_str());
        } else {
            for (const std::string& name : results) {
                if (name.size() >= queryBuffer) {
                    log().write("ERROR: Result skipped, longer than %zu characters", queryBuffer - 1);
                    continue;
                }
                // The cluster namespace returns a cluster name, not an instance name, so only
                // server-settings results face the instance-name check.
                if (!cluster && !acceptedInstanceName(name)) continue;
                log().write("########## RESULT: %s", name.c_str());
                if (merge(map, name, host))
                    log().write("GetInstanceNames() : ########## RESULT: %s on node: %s", name.c_str(), host.c_str());
            }
            // complete is true once the results were walked, even when every one was skipped or
            // already listed. It stays false when the machine, the namespace or the query was
            // refused.
            complete = true;
        }
    }
    log().write("WMIQuery return");
    return complete;
}

void GetInstanceNames(InstanceNodeMap& map, const std::string& host)
{
    log().write("--GetInstanceNames()");
    // Local results are filed under the given host. The local registry follows, so instances that
    // no namespace reported are still found.
    for (const std::u16string& suffix : namespaceSuffixes) {
        for (bool x64 : {false, true})
            WMIQuery(managementNamespace + suffix, u"InstanceName", u"ServerSettings", map, host, x64);
    }
    const std::vector<std::string> names = getDBInstances();
    log().write("GetInstanceNames() : getDBInstances found %d instances", static_cast<int>(names.size()));
    for (const std::string& name : names) {
        log().write("GetInstanceNames() : getDBInstances found => %s", name.c_str());
        // Registry names face the same name check as query results before they are merged.
        if (!acceptedInstanceName(name)) continue;
        if (merge(map, name, host)) log().write("GetInstanceNames() : ########## RESULT: %s", name.c_str());
    }
    log().write("Return: GetInstanceNames()");
}

std::vector<std::string> getDBInstances()
{
    RegistryKey key;
    // The 64-bit registry view is tried first and the default view second. When both fail, the
    // machine yields no instances.
    LSTATUS rc = WinRegistry::openKeyEx(HKEY_LOCAL_MACHINE, sqlServerRegistryRoot, KEY_READ | KEY_WOW64_64KEY, key);
    if (rc != ERROR_SUCCESS) {
        log().write("Cannot open SOFTWARE\\Microsoft\\Microsoft SQL Server, trying without KEY_WOW64_64KEY : Error %d",
                    rc);
        rc = WinRegistry::openKeyEx(HKEY_LOCAL_MACHINE, sqlServerRegistryRoot, KEY_READ, key);
        if (rc != ERROR_SUCCESS) {
            log().write("Cannot open SOFTWARE\\Microsoft\\Microsoft SQL Server, without KEY_WOW64_64KEY : Error %d", rc);
            return {};
        }
    }
    std::string narrow;
    if (readInstalledInstances(key, localInstancesBuffer, narrow) == ERROR_SUCCESS) return multiStrings(narrow);
    // No list (or one too long for the buffer): the key's value names stand for the instances.
    std::vector<std::string> names;
    // The value names are returned unchecked; GetInstanceNames checks each one before merging.
    WinRegistry::enumerateValues(key, names);
    return names;
}

int GetClusterNodeSQLInstanceNames(InstanceNodeMap& map, char* node)
{
    log().write("--GetClusterNodeSQLInstanceNames()");
    // strnlen stops at nodeNameBuffer, so a name with no terminator in its first 1024 bytes is
    // read only that far. Upper-casing in place changes the caller's buffer, and this node's hosts
    // enter the map upper-cased, which isClusterInstanceOnNode compares exactly.
    const std::size_t length = strnlen(node, nodeNameBuffer);
    for (std::size_t i = 0; i < length; ++i) node[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(node[i])));
    const std::string name(node, length);

    // Example: node "sql1" with suffix "10" queries
    // "\\SQL1\ROOT\Microsoft\SqlServer\ComputerManagement10", and its results are merged under
    // "SQL1".
    for (const std::u16string& suffix : namespaceSuffixes) {
        for (bool x64 : {false, true}) {
            WMIQuery(u"\\\\" + toWide(name) + u"\\" + managementNamespace + suffix, u"InstanceName", u"ServerSettings",
                     map, name, x64);
        }
    }
    log().write("Calling GetInstanceNamesFromRegistry for node %s", name.c_str());
    // The default, 64-bit and 32-bit views each add what they find, and merge keeps the node
    // listed once per instance where the views overlap.
    GetInstanceNamesFromRegistry(name, KEY_READ, map);
    log().write("Calling GetInstanceNamesFromRegistry with KEY_WOW64_64KEY for node %s", name.c_str());
    GetInstanceNamesFromRegistry(name, KEY_READ | KEY_WOW64_64KEY, map);
    log().write("Calling GetInstanceNamesFromRegistry with KEY_WOW64_32KEY for node %s", name.c_str());
    GetInstanceNamesFromRegistry(name, KEY_READ | KEY_WOW64_32KEY, map);
    // The count covers every instance in the map, including entries from earlier nodes or from
    // this machine, not only this node's.
    return static_cast<int>(map.size());
}

void GetInstanceNamesFromRegistry(const std::string& host, std::uint32_t access, InstanceNodeMap& map)
{
    log().write("--GetInstanceNamesFromRegistry : regOptions %u : remotePC %s", access, host.c_str());
    RegistryKey remote;
    LSTATUS rc = WinRegistry::connectRegistry(host, HKEY_LOCAL_MACHINE, remote);
    if (rc != ERROR_SUCCESS) {
        log().write("Could not RegConnectRegistry to %s for GetInstanceNamesFromRegistry : Error code %d", host.c_str(),
                    rc);
        return;
    }
    RegistryKey key;
    // access carries the view flag, so the same key path reaches the 64-bit or the 32-bit registry
    // of the node.
    rc = WinRegistry::openKeyEx(remote, sqlServerRegistryRoot, access, key);
    if (rc != ERROR_SUCCESS) {
        log().write("Cannot RegOpenKeyEx %s with registry options %u : exiting GetInstanceNames : Error code %d",
                    sqlServerRegistryRoot.c_str(), access, rc);
        return;
    }
    std::string narrow;
    rc = readInstalledInstances(key, remoteInstancesBuffer, narrow);
    if (rc != ERROR_SUCCESS) {
        log().write("Cannot RegQueryValueEx %s with registry options %u : exiting GetInstanceNames : Error code %d",
                    sqlServerRegistryRoot.c_str(), access, rc);
        return;
    }
    // A list that fills the whole buffer has no room for its terminator.
    if (narrow.size() >= remoteInstancesBuffer) {
        log().write("Invalid registry value at %s with registry options %u : exiting GetInstanceNames",
                    sqlServerRegistryRoot.c_str(), access);
        return;
    }
    const std::vector<std::string> names = multiStrings(narrow);
    // Only the first name is logged here; the loop below walks all of them.
    log().write("Found InstalledInstances : %s", names.empty() ? "" : names.front().c_str());
    if (names.empty()) {
        log().write("Did not find any instance on Node %s", host.c_str());
        return;
    }
    for (const std::string& name : names) {
        if (!acceptedInstanceName(name)) continue;
        auto found = map.find(name);
        // The lookup only shapes the log lines. merge decides on its own and leaves an already
        // listed host unchanged.
        if (found != map.end()) {
            log().write("GetInstanceNamesFromRegistry() : Instance %s found on another node too", name.c_str());
            if (std::find(found->second.begin(), found->second.end(), host) != found->second.end()) {
                log().write("GetInstanceNamesFromRegistry() : Instance %s already found on Node %s", name.c_str(),
                            host.c_str());
                continue;
            }
        }
        merge(map, name, host);
        log().write("GetInstanceNamesFromRegistry() : ########## RESULT: %s on Node %s", name.c_str(), host.c_str());
    }
}

bool acceptedInstanceName(const std::string& name)
{
    // The rule for a valid name is IsValidInstanceName's; this function adds only the log line for
    // a refused name.
    if (CSQLConnector::IsValidInstanceName(name)) return true;
    log().write("ERROR: Instance name refused, not a SQL Server instance name: %s", name.c_str());
    return false;
}

bool isClusterInstanceOnNode(const InstanceNodeMap& map, const std::string& instance, const std::string& node)
{
    auto found = map.find(instance);
    // An instance missing from the map counts as not listed. The node compares exactly, case
    // included, so it must match the upper-cased names stored by GetClusterNodeSQLInstanceNames.
    bool listed = found != map.end() && std::find(found->second.begin(), found->second.end(), node) != found->second.end();
    log().write(listed ? "SQL Cluster Instance %s found on Node %s" : "SQL Cluster Instance %s NOT found on Node %s",
                instance.c_str(), node.c_str());
    return listed;
}
