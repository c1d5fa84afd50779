/*
 * Holds the process's cluster settings (the mode, the instance name and an optional host-name
 * resolver) in one mutex-guarded static, and answers whether a SQL Server instance is clustered by
 * walking the failover cluster's groups and their resources. A ClusterInstanceLookup opens the
 * cluster at most once. It caches each asked instance under its upper-case name and each virtual
 * server's official name, so repeated finds on one object reuse earlier answers.
 * FindClusterSqlInstance and IsClusteredInstance build a fresh lookup for each call. The resolver
 * is copied under the lock and called outside it, so a slow resolution never holds the mutex.
 */
#include "service/ClusterSupport.h"

#include "common/platform/FailoverCluster.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <netdb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <locale>
#include <mutex>

namespace {

// The cluster API's name buffers.
constexpr std::size_t maxInstanceName = 1023;
constexpr std::size_t maxNodeName = 1023;
constexpr std::size_t maxOfficialName = 255;
constexpr std::size_t scratchBufferSize = 256;

// Every read and write of these fields in the functions below takes mutex first.
struct ClusterState {
    std::mutex mutex;
    bool clusterMode = false;
    std::string instanceName;
    HostNameResolver resolver;
};

ClusterState& state()
{
    static ClusterState s;
    return s;
}

std::string systemOfficialName(const std::string& name)
{
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = AF_UNSPEC;
    addrinfo* result = nullptr;
    // A failed lookup yields an empty name, which never extends a stored name, so find then keeps
    // the virtual server name as stored.
    if (getaddrinfo(name.c_str(), nullptr, &hints, &result) != 0 || !result) return {};
    std::string official = result->ai_canonname ? result->ai_canonname : "";
    freeaddrinfo(result);
    return official;
}

std::string officialName(const std::string& name)
{
    HostNameResolver resolver;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        resolver = state().resolver;
    }
    // An empty function, never set or reset by the tests, falls back to the system lookup.
    return resolver ? resolver(name) : systemOfficialName(name);
}

std::string cut(const std::string& text, std::size_t size) { return text.substr(0, size); }

}  // namespace

void SetClusterInstance(bool cluster, const std::string& instance)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().clusterMode = cluster;
    state().instanceName = instance;
}

bool IsClusterMode()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().clusterMode;
}

std::string GetClusterInstanceName()
{
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().instanceName;
}

void SetHostNameResolver(HostNameResolver resolver)
{
    std::lock_guard<std::mutex> lock(state().mutex);
    state().resolver = std::move(resolver);
}

bool FindClusterSqlInstance(std::string& out, std::size_t size, const std::optional<std::string>& instance)
{
    return ClusterInstanceLookup().find(out, size, instance);
}

bool IsClusteredInstance(const std::string& instance) { return ClusterInstanceLookup().isClustered(instance); }

ClusterInstanceLookup::ClusterInstanceLookup() = default;
ClusterInstanceLookup::~ClusterInstanceLookup() = default;

bool ClusterInstanceLookup::find(std::string& out, std::size_t size, const std::optional<std::string>& instance)
{
    // With no instance given, the name stored by SetClusterInstance is searched; either name is
    // limited to 1023 characters.
    const std::string wanted = cut(instance ? *instance : GetClusterInstanceName(), maxInstanceName);
    // Upper case in the classic locale makes "inst1" and "INST1" share one cache entry;
    // findResource still gets the name as asked and compares it without regard to case.
    const std::string key = boost::algorithm::to_upper_copy(wanted, std::locale::classic());
    auto known = instances_.find(key);
    // Misses are cached too, so each distinct name is searched at most once per object, whether or
    // not it was found.
    if (known == instances_.end()) known = instances_.emplace(key, findResource(wanted)).first;
    const auto& found = known->second;
    // With no cluster or no matching resource the answer is false, and out keeps its old value.
    if (!found) return false;
    // A matching resource without a VirtualServerName answers true but leaves out unchanged.
    if (*found) {
        // At most size - 1 characters are kept, as for a C buffer of size bytes with its
        // terminator: size 256 keeps 255 characters and size 0 keeps none.
        std::string name = cut(**found, size > 0 ? size - 1 : 0);
        auto resolved = officialNames_.find(name);
        if (resolved == officialNames_.end()) resolved = officialNames_.emplace(name, officialName(name)).first;
        // The fully qualified form only when it extends the stored name exactly (case-sensitive).
        const std::string& official = resolved->second;
        // For example, a stored name of 5 characters and an official name of 17 that begins with
        // those same 5 gives the official name, cut to min(255, size - 1); an official name that
        // is equal, empty or differs in case leaves the stored name.
        if (official.size() > name.size() && official.compare(0, name.size(), name) == 0)
            name = cut(official, std::min(maxOfficialName, size > 0 ? size - 1 : 0));
        out = name;
    }
    return true;
}

std::optional<std::optional<std::string>> ClusterInstanceLookup::findResource(const std::string& wanted)
{
    // opened_ makes the open happen once even when it fails: a null cluster_ then answers every
    // later search with nothing, without retrying, and the error code is not used.
    if (!opened_) {
        std::uint32_t error = 0;
        cluster_ = Vexil::FailoverCluster::open(error);
        opened_ = true;
    }
    if (!cluster_) return std::nullopt;
    const Vexil::FailoverCluster& cluster = *cluster_;
    // Groups are walked in enumeration order and the first matching resource decides; a group or
    // resource that cannot be opened, or whose properties cannot be read, is skipped.
    for (const Vexil::ClusterEnumEntry& entry : cluster.openEnum(Vexil::CLUSTER_ENUM_GROUP)) {
        const Vexil::ClusterGroupRecord* group = cluster.openGroup(entry.name);
        if (!group) continue;
        for (const std::string& name : Vexil::FailoverCluster::groupResources(*group)) {
            const Vexil::ClusterResourceRecord* resource = cluster.openResource(name);
            if (!resource) continue;
            const auto type = Vexil::getClusterResourceType(*resource);
            // The resource type must equal "SQL Server" exactly, case included.
            if (!type || *type != "SQL Server") continue;
            const auto properties = Vexil::getClusterResourceProperties(*resource);
            if (!properties) continue;
            const auto instanceName = Vexil::findSzProperty(*properties, "InstanceName");
            if (!instanceName || !boost::algorithm::iequals(*instanceName, wanted, std::locale::classic())) continue;
            // The inner optional is empty when the resource has no VirtualServerName property.
            return std::optional<std::string>(Vexil::findSzProperty(*properties, "VirtualServerName"));
        }
    }
    return std::nullopt;
}

bool ClusterInstanceLookup::isClustered(const std::string& instance)
{
    std::string scratch;
    // The size only bounds the discarded name and never changes the answer.
    return find(scratch, scratchBufferSize, instance);
}

std::vector<std::string> EnumClusterNodes()
{
    std::vector<std::string> nodes;
    std::printf("--EnumClusterNodes()\n");
    std::printf("Opening connection to cluster\n");
    std::uint32_t error = 0;
    // This is independent of any ClusterInstanceLookup: every call opens the cluster anew.
    const auto cluster = Vexil::FailoverCluster::open(error);
    if (!cluster) {
        std::printf("Could not open local cluster\n");
        std::fflush(stdout);
        return nodes;
    }
    std::printf("Opening cluster enum handle\n");
    std::printf("call ClusterEnum\n");
    for (const Vexil::ClusterEnumEntry& entry : cluster->openEnum(Vexil::CLUSTER_ENUM_NODE)) {
        std::printf("NODE:%s\n", entry.name.c_str());
        // Each node name is limited to 1023 characters and kept in enumeration order.
        nodes.push_back(cut(entry.name, maxNodeName));
    }
    if (nodes.empty())
        std::printf("Failed to find any clusters\n");
    else
        std::printf("return clusterHead(%s)\n", nodes.front().c_str());
    std::fflush(stdout);
    return nodes;
}
