/*
 * Keeps the failover cluster as one JSON description, cluster.json under the system root, holding
 * the cluster's name, nodes and groups with their resources. open parses it once into a snapshot
 * of records that the lookups (openEnum, openGroup, openResource, groupOfResource) only read.
 * Every changing call instead goes through modify, which rereads the file, edits the JSON tree and
 * writes it back whole, so a snapshot taken earlier does not see later changes. setResourceState
 * also starts or stops the service behind a Generic Service resource. Results are Windows-style
 * error codes.
 */
#include "common/platform/FailoverCluster.h"

#include "common/CommonFunctions.h"
#include "common/platform/PlatformRoot.h"
#include "common/platform/ServiceControl.h"
#include "common/platform/WinError.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <fstream>
#include <functional>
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
    // A missing key reads as empty text, but a key holding anything other than a string throws.
    // open and modify turn that into ERROR_INVALID_DATA, so a resource with a numeric name fails
    // the whole read or change instead of being skipped.
    const boost::json::value* value = object.if_contains(key);
    if (!value) return {};
    if (!value->is_string()) throw std::invalid_argument(std::string("not a text: ") + key);
    return std::string(value->as_string());
}

const boost::json::array& arrayOf(const boost::json::object& object, const char* key)
{
    // Static so the returned reference outlives the call when the key is missing; a key that is
    // present but not an array makes as_array throw.
    static const boost::json::array empty;
    const boost::json::value* value = object.if_contains(key);
    return value ? value->as_array() : empty;
}

ClusterPropertyList propertiesOf(const boost::json::object& object, const char* key)
{
    ClusterPropertyList list;
    const boost::json::value* value = object.if_contains(key);
    if (!value) return list;
    // Each member becomes one property in the object's order. A string is kept as text; anything
    // else must convert to std::uint64_t, or to_number throws, for example for a negative number.
    // So {"Port": 80} gives a numeric entry with isText false.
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

std::string descriptionPath() { return PlatformRoot::systemRoot() + "/cluster.json"; }

// The resource object of the description and its group; null when absent.
boost::json::object* findResource(boost::json::object& root, const std::string& name, boost::json::object** group)
{
    // Searches every group's resources without case and stops at the first match. Groups without a
    // resources array are passed over, but a group or resource that is not an object makes
    // as_object throw. The group out-pointer is set only on a match.
    boost::json::value* groups = root.if_contains("groups");
    if (!groups || !groups->is_array()) return nullptr;
    for (auto& g : groups->as_array()) {
        boost::json::value* resources = g.as_object().if_contains("resources");
        if (!resources || !resources->is_array()) continue;
        for (auto& r : resources->as_array())
            if (sameName(textOf(r.as_object(), "name"), name)) {
                if (group) *group = &g.as_object();
                return &r.as_object();
            }
    }
    return nullptr;
}

// Reads the description, applies the change and writes it back whole when the change succeeded.
std::uint32_t modify(const std::function<std::uint32_t(boost::json::object&)>& change)
{
    // Each call does the whole read, change and write. An unreadable file gives
    // RPC_S_SERVER_UNAVAILABLE, and a parse error or a throw inside change gives
    // ERROR_INVALID_DATA. Any code other than ERROR_SUCCESS from change leaves the file untouched.
    const std::string path = descriptionPath();
    std::ifstream in(path, std::ios::binary);
    if (!in) return RPC_S_SERVER_UNAVAILABLE;
    std::ostringstream text;
    text << in.rdbuf();
    in.close();
    boost::json::value document;
    std::uint32_t rc = ERROR_SUCCESS;
    try {
        document = boost::json::parse(text.str());
        rc = change(document.as_object());
    } catch (const std::exception&) {
        return ERROR_INVALID_DATA;
    }
    if (rc != ERROR_SUCCESS) return rc;
    // Made new beside it, owner-only, and moved into place: never written through a link, nor into a file that
    // has another name as well.
    return writeFileAside(PlatformRoot::systemRoot(), "cluster.json", boost::json::serialize(document), 0600)
               ? ERROR_SUCCESS
               : ERROR_INVALID_DATA;
}

std::uint32_t changeResource(const std::string& name,
                             const std::function<void(boost::json::object& resource, boost::json::object& group)>& change)
{
    return modify([&](boost::json::object& root) {
        boost::json::object* group = nullptr;
        boost::json::object* resource = findResource(root, name, &group);
        // A missing resource ends the change with nothing written; when a resource is found,
        // findResource has set group, so the dereference below is on the found case only.
        if (!resource) return ERROR_CLUSTER_RESOURCE_NOT_FOUND;
        change(*resource, *group);
        return static_cast<std::uint32_t>(ERROR_SUCCESS);
    });
}

}  // namespace

std::uint32_t FailoverCluster::createResource(const std::string& group, const std::string& name,
                                              const std::string& type)
{
    return modify([&](boost::json::object& root) {
        // Resource names are unique across all groups, not only within one: a name found anywhere,
        // in any case, is ERROR_OBJECT_ALREADY_EXISTS.
        if (findResource(root, name, nullptr)) return ERROR_OBJECT_ALREADY_EXISTS;
        boost::json::value* groups = root.if_contains("groups");
        if (groups && groups->is_array()) {
            for (auto& g : groups->as_array()) {
                // The first group whose name matches gets the new resource, offline, with empty
                // property lists and no dependencies; no matching group is ERROR_GROUP_NOT_FOUND.
                if (!sameName(textOf(g.as_object(), "name"), group)) continue;
                boost::json::value& resources = g.as_object()["resources"];
                // operator[] adds a null member when the group has no resources, and that member
                // is replaced by an empty array here.
                if (!resources.is_array()) resources = boost::json::array();
                resources.as_array().push_back(boost::json::object{{"name", name},
                                                                   {"type", type},
                                                                   {"state", "offline"},
                                                                   {"private", boost::json::object()},
                                                                   {"common", boost::json::object()},
                                                                   {"dependencies", boost::json::array()}});
                return static_cast<std::uint32_t>(ERROR_SUCCESS);
            }
        }
        return ERROR_GROUP_NOT_FOUND;
    });
}

std::uint32_t FailoverCluster::setResourceProperty(const std::string& resource, bool common,
                                                   const ClusterProperty& value)
{
    return changeResource(resource, [&](boost::json::object& r, boost::json::object&) {
        // common picks the "common" list, otherwise "private". A list that is missing or not an
        // object is first replaced by an empty one. A property of the same name is overwritten, so
        // setting Address twice keeps only the second value.
        boost::json::value& list = r[common ? "common" : "private"];
        if (!list.is_object()) list = boost::json::object();
        if (value.isText) list.as_object()[value.name] = value.text;
        else list.as_object()[value.name] = value.number;
    });
}

std::uint32_t FailoverCluster::addResourceDependency(const std::string& resource, const std::string& dependsOn)
{
    return changeResource(resource, [&](boost::json::object& r, boost::json::object&) {
        boost::json::value& list = r["dependencies"];
        if (!list.is_array()) list = boost::json::array();
        // Appended as given, with no check that the other resource exists or is already listed, so
        // adding it twice lists it twice.
        list.as_array().push_back(boost::json::string(dependsOn));
    });
}

std::uint32_t FailoverCluster::addRegistryCheckpoint(const std::string& resource, const std::string& key)
{
    return changeResource(resource, [&](boost::json::object& r, boost::json::object&) {
        boost::json::value& list = r["checkpoints"];
        if (!list.is_array()) list = boost::json::array();
        // Appended as given; the same key added twice appears twice.
        list.as_array().push_back(boost::json::string(key));
    });
}

std::uint32_t FailoverCluster::setResourceState(const std::string& resource, const std::string& state)
{
    std::string service, owner;
    // The state is stored as given, whatever the text. For a Generic Service resource the closure
    // also takes the private ServiceName and the group's owner, which are used only after the file
    // has been written.
    const std::uint32_t rc = changeResource(resource, [&](boost::json::object& r, boost::json::object& group) {
        r["state"] = state;
        if (textOf(r, "type") != "Generic Service") return;
        const boost::json::value* properties = r.if_contains("private");
        const boost::json::value* name = properties && properties->is_object()
                                             ? properties->as_object().if_contains("ServiceName")
                                             : nullptr;
        if (name && name->is_string()) service = std::string(name->as_string());
        owner = textOf(group, "owner");
    });
    // A failed write, a resource of another type or one without a text ServiceName ends here,
    // touching no service. Only "online" and "offline" start or stop it; any other state only
    // changes the file.
    if (rc != ERROR_SUCCESS || service.empty()) return rc;
    // The resource stands for its service: what the service does is the service's own business.
    if (state == "online") ServiceControlManager::startService(service, nullptr, owner);
    else if (state == "offline") ServiceControlManager::stopService(service, owner);
    // rc is the file change's code alone; the service call's outcome does not change it.
    return rc;
}

std::uint32_t FailoverCluster::deleteResource(const std::string& resource)
{
    return modify([&](boost::json::object& root) {
        boost::json::object* group = nullptr;
        if (!findResource(root, resource, &group)) return ERROR_CLUSTER_RESOURCE_NOT_FOUND;
        // findResource found the resource in this group's resources array, so as_array cannot fail
        // here; the loop erases the first name match in it.
        boost::json::array& resources = (*group)["resources"].as_array();
        for (auto it = resources.begin(); it != resources.end(); ++it)
            if (sameName(textOf(it->as_object(), "name"), resource)) {
                resources.erase(it);
                break;
            }
        return static_cast<std::uint32_t>(ERROR_SUCCESS);
    });
}

const ClusterGroupRecord* FailoverCluster::groupOfResource(const std::string& resource) const
{
    // Reads the snapshot only. Pointers returned here and by openGroup and openResource point into
    // groups_ and stay valid as long as this FailoverCluster lives.
    for (const auto& group : groups_)
        for (const auto& r : group.resources)
            if (sameName(r.name, resource)) return &group;
    return nullptr;
}

std::shared_ptr<const FailoverCluster> FailoverCluster::open(std::uint32_t& error)
{
    // A missing or unreadable description gives RPC_S_SERVER_UNAVAILABLE. Any malformed part (an
    // entry that is not an object, a non-string text, a list that is not an array, a number that
    // does not convert) fails the whole snapshot with ERROR_INVALID_DATA, and no partial cluster
    // is returned.
    std::ifstream in(descriptionPath(), std::ios::binary);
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
                // as_string throws for an entry that is not a string, which fails the whole open.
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
    // types is a bit mask. Entries come nodes first, then groups, then resources group by group,
    // each in file order: NODE|RESOURCE with nodes A and B and one group holding r1 gives A, B,
    // r1.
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
    // Names compare without case, and the first group in file order wins.
    for (const auto& group : groups_)
        if (sameName(group.name, name)) return &group;
    return nullptr;
}

const ClusterResourceRecord* FailoverCluster::openResource(const std::string& name) const
{
    // Searched across all groups in file order; if a file holds the same name twice, the first is
    // returned.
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
    // A missing type was read as empty text, so both cases give no type.
    if (resource.type.empty()) return std::nullopt;
    return resource.type;
}

std::optional<ClusterPropertyList> getClusterResourceProperties(const ClusterResourceRecord& resource)
{
    // Always has a value: the snapshot's private list, empty when the resource had none.
    return resource.privateProperties;
}

std::uint32_t getClusterResourceAddress(const ClusterResourceRecord& resource, std::string& address)
{
    const auto properties = getClusterResourceProperties(resource);
    // The properties always have a value, so the result comes from the Address lookup: missing, or
    // present but numeric, gives ERROR_FILE_NOT_FOUND.
    if (!properties) return ERROR_CLUSTER_RESOURCE_NOT_FOUND;
    const auto value = findSzProperty(*properties, "Address");
    if (!value) return ERROR_FILE_NOT_FOUND;
    address = *value;
    return ERROR_SUCCESS;
}

std::optional<std::string> findSzProperty(const ClusterPropertyList& list, const std::string& name)
{
    // Names compare with case here, unlike cluster object names. The first entry of that name
    // decides, so a numeric one yields nullopt even if a text entry of the same name follows.
    for (const auto& property : list)
        if (property.name == name) return property.isText ? std::optional<std::string>(property.text) : std::nullopt;
    return std::nullopt;
}

}  // namespace Vexil
