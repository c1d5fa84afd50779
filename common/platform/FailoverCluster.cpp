#include "common/platform/FailoverCluster.h"

#include "common/platform/PlatformRoot.h"
#include "common/platform/WinError.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json.hpp>

#include <fstream>
#include <locale>
#include <sstream>

namespace Vexil {

namespace {

// Cluster object names compare without regard to case.
bool sameName(const std::string& a, const std::string& b)
{
    return boost::algorithm::iequals(a, b, std::locale::classic());
}

std::string textOf(const boost::json::object& object, const char* key)
{
    const boost::json::value* value = object.if_contains(key);
    if (!value) return {};
    if (!value->is_string()) throw std::invalid_argument(std::string("not a text: ") + key);
    return std::string(value->as_string());
}

const boost::json::array& arrayOf(const boost::json::object& object, const char* key)
{
    static const boost::json::array empty;
    const boost::json::value* value = object.if_contains(key);
    return value ? value->as_array() : empty;
}

ClusterPropertyList propertiesOf(const boost::json::object& object, const char* key)
{
    ClusterPropertyList list;
    const boost::json::value* value = object.if_contains(key);
    if (!value) return list;
    for (const auto& [name, property] : value->as_object()) {
        ClusterProperty entry;
        entry.name = std::string(name);
        if (property.is_string()) {
            entry.text = std::string(property.as_string());
        } else {
            entry.isText = false;
            entry.number = property.to_number<std::uint64_t>();
        }
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace

std::shared_ptr<const FailoverCluster> FailoverCluster::open(std::uint32_t& error)
{
    std::ifstream in(PlatformRoot::systemRoot() + "/cluster.json", std::ios::binary);
    if (!in) {
        error = RPC_S_SERVER_UNAVAILABLE;
        return nullptr;
    }
    std::ostringstream text;
    text << in.rdbuf();
    auto cluster = std::make_shared<FailoverCluster>();
    try {
        const boost::json::value document = boost::json::parse(text.str());
        const boost::json::object& root = document.as_object();
        cluster->name_ = textOf(root, "name");
        for (const auto& node : arrayOf(root, "nodes")) {
            const auto& object = node.as_object();
            cluster->nodes_.push_back({textOf(object, "name"), textOf(object, "state")});
        }
        for (const auto& group : arrayOf(root, "groups")) {
            const auto& object = group.as_object();
            ClusterGroupRecord record{textOf(object, "name"), textOf(object, "owner"), textOf(object, "state"), {}};
            for (const auto& resource : arrayOf(object, "resources")) {
                const auto& r = resource.as_object();
                ClusterResourceRecord entry{textOf(r, "name"), textOf(r, "type"), textOf(r, "state"),
                                            propertiesOf(r, "private"), propertiesOf(r, "common"), {}};
                for (const auto& dependency : arrayOf(r, "dependencies"))
                    entry.dependencies.emplace_back(dependency.as_string());
                record.resources.push_back(std::move(entry));
            }
            cluster->groups_.push_back(std::move(record));
        }
    } catch (const std::exception&) {
        error = ERROR_INVALID_DATA;
        return nullptr;
    }
    error = ERROR_SUCCESS;
    return cluster;
}

std::uint32_t FailoverCluster::getClusterInformation(std::string& name) const
{
    name = name_;
    return ERROR_SUCCESS;
}

std::vector<ClusterEnumEntry> FailoverCluster::openEnum(std::uint32_t types) const
{
    std::vector<ClusterEnumEntry> entries;
    if (types & CLUSTER_ENUM_NODE)
        for (const auto& node : nodes_) entries.push_back({CLUSTER_ENUM_NODE, node.name});
    if (types & CLUSTER_ENUM_GROUP)
        for (const auto& group : groups_) entries.push_back({CLUSTER_ENUM_GROUP, group.name});
    if (types & CLUSTER_ENUM_RESOURCE)
        for (const auto& group : groups_)
            for (const auto& resource : group.resources) entries.push_back({CLUSTER_ENUM_RESOURCE, resource.name});
    return entries;
}

const ClusterGroupRecord* FailoverCluster::openGroup(const std::string& name) const
{
    for (const auto& group : groups_)
        if (sameName(group.name, name)) return &group;
    return nullptr;
}

const ClusterResourceRecord* FailoverCluster::openResource(const std::string& name) const
{
    for (const auto& group : groups_)
        for (const auto& resource : group.resources)
            if (sameName(resource.name, name)) return &resource;
    return nullptr;
}

std::vector<std::string> FailoverCluster::groupResources(const ClusterGroupRecord& group)
{
    std::vector<std::string> names;
    for (const auto& resource : group.resources) names.push_back(resource.name);
    return names;
}

std::optional<std::string> getClusterResourceType(const ClusterResourceRecord& resource)
{
    if (resource.type.empty()) return std::nullopt;
    return resource.type;
}

std::optional<ClusterPropertyList> getClusterResourceProperties(const ClusterResourceRecord& resource)
{
    return resource.privateProperties;
}

std::uint32_t getClusterResourceAddress(const ClusterResourceRecord& resource, std::string& address)
{
    const auto properties = getClusterResourceProperties(resource);
    if (!properties) return ERROR_CLUSTER_RESOURCE_NOT_FOUND;
    const auto value = findSzProperty(*properties, "Address");
    if (!value) return ERROR_FILE_NOT_FOUND;
    address = *value;
    return ERROR_SUCCESS;
}

std::optional<std::string> findSzProperty(const ClusterPropertyList& list, const std::string& name)
{
    for (const auto& property : list)
        if (property.name == name) return property.isText ? std::optional<std::string>(property.text) : std::nullopt;
    return std::nullopt;
}

}  // namespace Vexil
