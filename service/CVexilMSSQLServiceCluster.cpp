// Copy of the service's configuration sections to the other nodes of its cluster.

#include "service/CVexilMSSQLService.h"

#include "common/platform/FailoverCluster.h"
#include "common/platform/PlatformRoot.h"
#include "common/platform/RegistryStore.h"
#include "common/platform/WinRegistry.h"
#include "service/ClusterSupport.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cstdio>
#include <locale>
#include <set>

namespace {

using namespace Vexil;

// The sections every node needs; "PersistentObj" belongs to its own node and stays there.
const std::vector<std::string> replicatedSections = {Cfg::Section::Config, Cfg::Section::Network,
                                                     Cfg::Section::Objective, Cfg::Section::Remote,
                                                     Cfg::Section::QOM, Cfg::Section::Certificate};
// Key paths longer than this are refused by CopyToRemoteRegistry before it connects to any node.
constexpr std::size_t maxKeyPath = 259;
// The local host name and every node name are cut to this length, so the two compare alike when
// the local node is skipped.
constexpr std::size_t maxHostName = 259;

// The registry path of one section of the instance's service under the product root, joined with
// backslashes. The same path is read locally and written on each node.
std::string sectionKey(const std::string& instance, const std::string& section)
{
    return Cfg::RegistryKey::ProductRoot + "\\" + Cfg::serviceName(instance) + "\\" + section;
}

// One local value held as read: its registry type and its raw data, so the node gets it byte for
// byte with the same type.
struct LocalValue {
    std::string name;
    std::uint32_t type = 0;
    std::string data;
};

// Every value of the local key, read before the node is touched (the node may be this very store).
bool readLocalValues(const RegistryKey& key, std::vector<LocalValue>& values)
{
    std::vector<std::string> names;
    // Stops at the first name that cannot be enumerated or queried. The values already pushed are
    // then partial, and the caller gives up the whole key.
    if (!WinRegistry::enumerateValues(key, names)) return false;
    for (const std::string& name : names) {
        LocalValue value{name, 0, {}};
        if (WinRegistry::queryValue(key, name, value.type, value.data) != ERROR_SUCCESS) return false;
        values.push_back(std::move(value));
    }
    return true;
}

}  // namespace

int CVexilMSSQLService::PushSettingsToRemoteNodes()
{
    std::printf("--PushSettingsToRemoteNodes()\n");
    // Outside cluster mode there is nothing to copy, and that counts as done (0), not as an error.
    if (!IsClusterMode()) {
        std::printf("Cannot Push Settings to Remote Nodes. Either cluster name is not given or machine is not part "
                    "of a cluster\n");
        std::fflush(stdout);
        return 0;
    }
    // Starts at 0 and becomes -2 on any failed save or copy. It stays -2 while the remaining keys
    // and nodes are still copied.
    int result = 0;
    // The nodes get what the local registry holds: without the save that is older than the running settings.
    if (!configuration.save()) {
        std::printf("ERROR: Could not save the settings before pushing them to the remote nodes\n");
        result = -2;
    }

    const std::string hostName = PlatformRoot::localHostName().substr(0, maxHostName);
    std::printf("gethostname: %s\n", hostName.c_str());

    std::printf("Opening connection to cluster\n");
    std::uint32_t error = 0;
    // When the cluster cannot be opened, the result is -1 even if the save had already failed.
    const auto cluster = FailoverCluster::open(error);
    if (!cluster) {
        std::printf("Could not open local cluster.\n");
        std::fflush(stdout);
        return -1;
    }
    std::printf("Opening cluster enum handle\n");
    std::printf("call ClusterEnum\n");

    // Read once, so every node gets the keys of the same instance's service.
    const std::string instance = GetClusterInstanceName();
    for (const ClusterEnumEntry& entry : cluster->openEnum(CLUSTER_ENUM_NODE)) {
        std::printf("gethostname: %s\n", hostName.c_str());
        std::printf("NODE:%s\n", entry.name.c_str());
        const std::string node = entry.name.substr(0, maxHostName);
        // Compared case-insensitively in the classic locale. For example, a node "SQLNODE1" on
        // host "sqlnode1" is the local machine and is skipped.
        if (boost::algorithm::iequals(node, hostName, std::locale::classic())) {
            std::printf("Skipping local machine for remote registry push (%s)\n", node.c_str());
            continue;
        }
        // Each section is copied on its own. A failed one marks the result and the loop goes on
        // with the next section.
        for (const std::string& section : replicatedSections) {
            const std::string key = sectionKey(instance, section);
            if (CopyToRemoteRegistry(key, node)) {
                std::printf("Pushing registry to remote node %s: %s\n", node.c_str(), key.c_str());
            } else {
                std::printf("ERROR: Failed to push registry to remote node %s: %s\n", node.c_str(), key.c_str());
                result = -2;
            }
        }
    }
    std::fflush(stdout);
    return result;
}

bool CVexilMSSQLService::CopyToRemoteRegistry(const std::string& keyPath, const std::string& node)
{
    std::printf("--CopyToRemoteRegistry()\n");
    if (!IsClusterMode()) {
        std::printf("Cannot Copy to Remote Registry. Either cluster name is not given or machine is not part of a "
                    "cluster\n");
        std::fflush(stdout);
        return false;
    }
    const auto fail = [](const char* format, const std::string& what) {
        std::printf(format, what.c_str());
        std::fflush(stdout);
        return false;
    };
    if (keyPath.size() > maxKeyPath) return fail("ERROR: Key path too long: %s\n", keyPath);

    RegistryKey remoteRoot;
    if (WinRegistry::connectRegistry(node, HKEY_LOCAL_MACHINE, remoteRoot) != ERROR_SUCCESS)
        return fail("ERROR: Cannont open Remote Registry: %s\n", node);
    std::printf("RegConnectRegistry succeeded\n");

    // A section the local configuration does not have is copied as an empty key, so the node drops its old one.
    RegistryKey local;
    // A missing local key is not an error: it leaves values empty, and the node's key is emptied
    // to match.
    const LSTATUS opened = WinRegistry::openKeyEx(HKEY_LOCAL_MACHINE, keyPath, KEY_READ | KEY_WOW64_64KEY, local);
    if (opened != ERROR_SUCCESS && opened != ERROR_FILE_NOT_FOUND)
        return fail("ERROR: Cannont open local key for read: %s\n", keyPath);
    std::vector<LocalValue> values;
    if (local && !readLocalValues(local, values)) return fail("ERROR: Cannont read local key: %s\n", keyPath);
    // Closed before the node's store is opened, because the node may be this very store.
    local.close();

    const auto store = WinRegistry(HKEY_LOCAL_MACHINE, "", node).getStore();
    if (!store) return fail("ERROR: Cannont open Remote Registry: %s\n", node);
    // The node keeps its old key unless the whole new one is written.
    RegistryStore::Transaction transaction(*store);
    // Every return from here on leaves the transaction uncommitted.
    if (transaction.status() != RegistryStore::Status::ok) return fail("ERROR: Cannont open Remote Registry: %s\n", node);

    // A key that still has sub-keys is not deleted; its values are replaced below.
    const bool deleted = WinRegistry::deleteKeyEx(remoteRoot, keyPath, KEY_WOW64_64KEY) == ERROR_SUCCESS;

    // Recreates the key that was just deleted, or opens the one that kept its sub-keys.
    RegistryKey remote;
    if (WinRegistry::createKeyEx(remoteRoot, keyPath, 0, KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, remote) != ERROR_SUCCESS)
        return fail("ERROR: Cannont open remote key for write: %s\n", keyPath);

    // Only a key that could not be deleted can still hold values. Values missing from the local
    // key are removed from it.
    if (!deleted) {
        // Values removed locally must not live on in the node's key.
        std::set<std::string> keep;
        for (const LocalValue& value : values) keep.insert(value.name);
        std::vector<std::string> names;
        WinRegistry::enumerateValues(remote, names);
        for (const std::string& name : names) {
            // Value names match regardless of case. A remote "checktime" is therefore kept for a
            // local "CheckTime" and is overwritten by the writes below.
            const bool kept = std::any_of(keep.begin(), keep.end(), [&](const std::string& k) {
                return boost::algorithm::iequals(k, name, std::locale::classic());
            });
            if (!kept && !WinRegistry::deleteValue(remote, name))
                return fail("ERROR: Cannont remove stale value on remote key: %s\n", keyPath);
        }
    }

    // The first value that cannot be written ends the copy before the commit.
    for (const LocalValue& value : values) {
        if (WinRegistry::setValue(remote, value.name, value.type, value.data) != ERROR_SUCCESS)
            return fail("ERROR: Cannont write remote value: %s\n", value.name);
        std::printf("*** : %s\n", value.name.c_str());
    }
    // The node's key changes only here, after all stale values are removed and all local values
    // are written.
    if (transaction.commit() != RegistryStore::Status::ok)
        return fail("ERROR: Cannont commit remote key: %s\n", keyPath);
    std::fflush(stdout);
    return true;
}
