/*
 * Removes the agent from a single host or from the nodes of a failover cluster. Uninstall checks
 * its arguments and the recorded install folder while holding the installation lock. On a single
 * host it only stops and deletes the default service. On a cluster it deletes the instance's
 * cluster resource, then on each node the instance's service and keys, and the default service and
 * shared files only when otherAgentRemains finds no other instance's agent there. LocalUninstall
 * works on this machine's registry and RemoteUninstall on the node's, and both use
 * deleteProductKeys and deleteEventSource; RemoveMSIAddRemoveProgramsEntry walks the
 * installed-programs list in two registry views.
 */
#include "installer/Removal.h"

#include "installer/ClusterResources.h"
#include "installer/InstanceDiscovery.h"
#include "installer/LibraryState.h"
#include "installer/ServiceManagement.h"

#include "common/platform/FailoverCluster.h"
#include "common/platform/ServiceControl.h"
#include "common/platform/WinRegistry.h"
#include "common/platform/WindowsPath.h"

#include <filesystem>

using namespace Vexil;

namespace {

// Longest install path Uninstall reads, and the length RemoteUninstall cuts the path to before
// asking for the node's folder.
constexpr std::size_t maxPath = 1023;
// Subkeys of the product key, removed one by one before the key itself; keys below them are not
// walked, and a failed section delete is neither checked nor logged.
const char* const sections[] = {"Config", "Network", "Objective", "Remote", "QOM", "PersistentObj", "Certificate",
                                "State"};
const std::string uninstallRoot = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// The maker's agent-manager product, whose entries the walk never touches.
const std::string excludedProduct = "AGENT MANAGER";

// Deletes the installation's configuration key (its sections first, no deeper) and the maker's key when empty.
void deleteProductKeys(const RegistryKey& root, const std::string& instance)
{
    const std::string key = productKey(instance);
    installLog().write("Reg Cleanup: %s", key.c_str());
    // Each path is opened in the 64-bit view of the registry, whatever the bitness of this
    // process; only the product key's own result is logged.
    for (const char* section : sections) WinRegistry::deleteKeyEx(root, key + "\\" + section, KEY_WOW64_64KEY);
    installLog().write("Reg RETURN: %d", WinRegistry::deleteKeyEx(root, key, KEY_WOW64_64KEY));
    WinRegistry::deleteKeyEx(root, makerKey, KEY_WOW64_64KEY);
}

void deleteEventSource(const RegistryKey& root, const std::string& instance)
{
    const std::string key = eventLogKey(instance);
    installLog().write("Reg Cleanup: %s", key.c_str());
    // Unlike the product keys, no view flag is passed here, so the event-log key is removed in the
    // registry's default view.
    installLog().write("Reg RETURN: %d", WinRegistry::deleteKeyEx(root, key, 0));
}

void walkUninstallEntries(const std::string& product, bool x64)
{
    installLog().write("VexilInstallSupport::RemoveMSIAddRemoveProgramsEntryInternal WOW64 %d", x64 ? 1 : 0);
    const std::uint32_t view = KEY_READ | (x64 ? KEY_WOW64_64KEY : 0);
    const WinRegistry list(uninstallRoot, view);
    const RegistryKey key = list.openKey();
    if (!key) return;
    std::vector<std::string> entries;
    if (!WinRegistry::enumerateSubKeys(key, entries)) return;
    for (const std::string& entry : entries) {
        const WinRegistry item(uninstallRoot + "\\" + entry, view);
        const RegistryKey itemKey = item.openKey();
        if (!itemKey) continue;
        const auto [read, name] = WinRegistry::readString(itemKey, "DisplayName");
        // Upper-cased before the tests so that the excluded-product search ignores case; an unread
        // value or an empty name skips the entry.
        const std::string displayName = upperCase(name);
        if (!read || displayName.empty()) continue;
        if (displayName.find(excludedProduct) != std::string::npos) {
            installLog().write("VexilInstallSupport::RemoveMSIAddRemoveProgramsEntry Skipping excluded product : '%s'",
                               displayName.c_str());
            continue;
        }
        // No entry of this installer's products is an older installer entry that may go: the current entry and
        // other products' entries stay.
        installLog().write("VexilInstallSupport::RemoveMSIAddRemoveProgramsEntry Product '%s' not matched with "
                           "current installer : '%s' , '%s'",
                           product.c_str(), displayName.c_str(), (uninstallRoot + "\\" + entry).c_str());
    }
}

}  // namespace

// Lists the Services key of the node, through the remote registry when isRemoteHost accepts the
// node and locally otherwise, and looks for a clustered agent service by its name prefix. With
// instance PROD and a subkey VexilMSSQL$Test, upper-casing gives VEXILMSSQL$TEST, which has the
// prefix and differs from PROD's own service name, so the answer is true; the default VexilMSSQL
// has no dollar sign and never counts.
bool otherAgentRemains(const std::string& node, const std::string& instance)
{
    const WinRegistry services(HKEY_LOCAL_MACHINE, ServiceControlManager::servicesKey,
                               isRemoteHost(node) ? node : std::string());
    const RegistryKey key = services.openKey();
    std::vector<std::string> names;
    // A Services key that cannot be opened or listed reads as no other agent, so the caller goes
    // on to remove the shared files and the default service.
    if (!key || !WinRegistry::enumerateSubKeys(key, names)) return false;
    const std::string own = upperCase(serviceNameOf(instance));
    for (const std::string& name : names) {
        const std::string upper = upperCase(name);
        if (upper.rfind("VEXILMSSQL$", 0) == 0 && upper != own) return true;
    }
    return false;
}

namespace {

// The instance's agent on any node: its resource, a service or a product key of it.
bool instanceInstalled(const ClusterNodeList& nodes, const std::string& instance)
{
    std::uint32_t error = 0;
    // When the cluster cannot be opened, the error code is not used and the check falls through to
    // the per-node services and product keys.
    const auto cluster = FailoverCluster::open(error);
    if (cluster && cluster->openResource("VexilMSSQL (" + instance + ")")) return true;
    for (const std::string& node : nodes) {
        const std::string remote = isRemoteHost(node) ? node : std::string();
        if (ServiceControlManager::serviceExists(serviceNameOf(instance), remote) ||
            WinRegistry(HKEY_LOCAL_MACHINE, productKey(instance), remote).keyExists(""))
            return true;
    }
    return false;
}

}  // namespace

std::uint32_t Uninstall(std::uint32_t clusterFlag, const char* installPathArgument, const char* instanceArgument,
                        std::uint32_t inUninstallFlag)
{
    const bool inUninstall = (inUninstallFlag & 0xff) != 0;
    installLog().write("--Uninstall() : _inUninstall %d", inUninstall ? 1 : 0);
    if (!holdInstallationLock()) return ERROR_BUSY;
    const bool cluster = (clusterFlag & 0xff) != 0;
    std::string installPath, instance;
    if (!textArgument("Uninstall", "install path", installPathArgument, maxPath, installPath)) return 87;
    if (cluster) {
        if (!textArgument("Uninstall", "instance", instanceArgument, 255, instance)) return 87;
        // An empty name would name the default-instance agent of every node, which the cluster removal is not for.
        if (instance.empty()) {
            installLog().write("ERROR: Uninstall: no instance given");
            return 87;
        }
        if (!acceptedInstanceName(instance)) return 87;
    }
    // Every node's files and keys go by this folder: one the installation could not have had would remove a part
    // (the keys but not the files), and one it did not record another program's files. Only the recorded folder
    // is the agent's, on a single host too.
    if (!installFolderText("Uninstall", installPath) || !recordedInstallFolder("Uninstall", installPath)) return 87;
    // A single host only has its default service stopped and deleted, with five-second pauses
    // between; the results are ignored, its keys and files stay in place, and the call returns 0.
    if (!cluster) {
        installLog().write("Starting local uninstall");
        ManageVexilService(STOP, "", "");
        pause(5);
        ManageVexilService(DELETE, "", "");
        pause(5);
        return 0;
    }
    installLog().write("Starting cluster uninstall");
    // The nodes first: on a cluster that cannot be read nothing is removed, and a name whose agent is on no node
    // would remove only what other agents share.
    installLog().write("Enumerating cluster nodes");
    std::uint32_t openError = 0;
    // When the enumeration fails, Uninstall returns the code the enumeration reported in
    // openError.
    const ClusterNodeList nodes = EnumClusterNodes(&openError);
    if (nodes.empty()) {
        installLog().write("Failed to get list of nodes");
        return openError;
    }
    if (!instanceInstalled(nodes, instance)) {
        installLog().write("ERROR: Uninstall: no agent of instance %s is installed", instance.c_str());
        return 87;
    }
    installLog().write("ClusterInstanceManageVexilService(%s,DEL)", instance.c_str());
    // The instance's cluster resource and service are handled once, before the node loop, and the
    // result is not checked.
    ClusterInstanceManageVexilService(instance, DELETE);
    installLog().write("Processing nodes");
    for (const std::string& node : nodes) {
        installLog().write("Processing node:%s", node.c_str());
        // The files and the default service serve every agent of the node: asked before anything of it goes.
        const bool shared = otherAgentRemains(node, instance);
        if (shared) installLog().write("Another instance's agent remains on node %s: keeping its files and VexilMSSQL",
                                       node.c_str());
        installLog().write("ManageVexilService(DEL,%s,%s)", instance.c_str(), node.c_str());
        ManageVexilService(STOP, instance, node);
        pause(5);
        ManageVexilService(DELETE, instance, node);
        // This runs on this machine's registry, not the node's, so it is repeated once per node;
        // RemoteUninstall removes the node's copy of the keys.
        LocalUninstall(instance);
        installLog().write("RemoteUninstall(%s,%s,%s)", node.c_str(), installPath.c_str(), instance.c_str());
        // keepSharedFiles is shared, so on a node with no other agent the files and folder are
        // already removed here unless inUninstall is set; with shared true, only the instance's
        // keys and event source go.
        RemoteUninstall(node, installPath, instance, inUninstall, shared);
        if (shared) continue;
        // The default service and the default product keys (empty instance) go only on a node with
        // no other agent.
        ManageVexilService(STOP, "", node);
        pause(5);
        installLog().write("ManageVexilService(DEL,%s,%s)", "", node.c_str());
        ManageVexilService(DELETE, "", node);
        RemoteUninstall(node, installPath, "", inUninstall, false);
    }
    return 0;
}

int LocalUninstall(const std::string& instance)
{
    installLog().write("--LocalUninstall()");
    const RegistryKey root(HKEY_LOCAL_MACHINE);
    deleteProductKeys(root, instance);
    deleteEventSource(root, instance);
    return 0;
}

int RemoteUninstall(const std::string& node, const std::string& installPath, const std::string& instance,
                    bool inUninstall, bool keepSharedFiles)
{
    installLog().write("--RemoteUninstall()");
    // An empty node or path, or a folder the node mapping cannot give, removes nothing and still
    // returns 0.
    if (node.empty() || installPath.empty()) return 0;
    const std::string folder = nodeInstallFolder(node, installPath.substr(0, maxPath));
    if (folder.empty()) return 0;
    // Files, the folder and the uninstall entry key go only when neither inUninstall nor
    // keepSharedFiles is set.
    const bool removeShared = !inUninstall && !keepSharedFiles;
    if (removeShared) {
        installLog().write("File Cleanup");
        for (const std::string& file : installationFiles()) {
            installLog().write("File: %s", file.c_str());
            const std::string path = folder + "\\" + file;
            installLog().write("DeleteFile: %s", path.c_str());
            std::error_code error;
            const std::filesystem::path local = WindowsPath::toLocal(path);
            // std::filesystem::remove returns false for a missing file without setting the error
            // code, and a path that does not convert sets none either, so both cases are logged as
            // error 2; other failures log their own code.
            if (local.empty() || !std::filesystem::remove(local, error))
                installLog().write("ERROR deleting file[%lu]: %s --> %s",
                                   static_cast<unsigned long>(error ? error.value() : 2), "", path.c_str());
        }
        installLog().write("Attempting to delete directory: %s", folder.c_str());
        std::error_code error;
        const std::filesystem::path local = WindowsPath::toLocal(folder);
        // Only an empty folder goes: whatever else lies there is not ours.
        if (local.empty() || !std::filesystem::remove(local, error))
            installLog().write("ERROR deleting directory[%lu]", static_cast<unsigned long>(error ? error.value() : 2));
    }
    RegistryKey root;
    // A node whose registry cannot be connected keeps all its keys, and the call still returns 0
    // after the failure is logged.
    if (WinRegistry::connectRegistry(node, HKEY_LOCAL_MACHINE, root) != ERROR_SUCCESS) {
        installLog().write("ERROR: Cannont open Remote Registry: %s", node.c_str());
    } else {
        deleteProductKeys(root, instance);
        if (removeShared) {
            installLog().write("Reg Cleanup: %s\\%s", node.c_str(), uninstallEntryKey.c_str());
            installLog().write("Reg RETURN: %d", WinRegistry::deleteKeyEx(root, uninstallEntryKey, KEY_WOW64_64KEY));
        }
        deleteEventSource(root, instance);
    }
    installLog().write("Reg Cleanup final");
    return 0;
}

int RemoveMSIAddRemoveProgramsEntry()
{
    installLog().write("--RemoveMSIAddRemoveProgramsEntry()");
    // The first pass adds no view flag and reads the process's default view, the second reads the
    // 64-bit one; the product name only reaches the log lines.
    walkUninstallEntries("MSSQL", false);
    walkUninstallEntries("MSSQL", true);
    return 0;
}
