/*
 * Runs the last installation step and the keep-settings check, on this host and, in cluster mode,
 * on each node of the local cluster. FinishInstall checks and bounds its arguments and decrypts
 * the service password once. It then installs either the host's standalone agent or, for a
 * cluster, works from one map of instances to the nodes that hold them: all paths and existing
 * resources are checked before anything is written, then each clustered instance goes through
 * ClusterInstall and each node with a non-clustered instance gets one standalone agent.
 * NeedNewInstallationDuringKeepSeetings probes each node's registry for an existing installation
 * and records the highest web port per node. Both use the shared LibraryState and clear its node
 * list and staged entries before returning. Once installing starts, a failing step does not stop
 * the later ones, and the first nonzero code is the one returned.
 */
#include "installer/InstallationFlow.h"

#include "installer/ClusterResources.h"
#include "installer/InstanceDiscovery.h"
#include "installer/LibraryKey.h"
#include "installer/LibraryState.h"
#include "installer/LocalInstallation.h"
#include "installer/NodeCopy.h"

#include "common/Encryption.h"
#include "common/platform/FailoverCluster.h"
#include "common/platform/WinRegistry.h"
#include "common/platform/WindowsPath.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <vector>

using namespace Vexil;

namespace {

// Bounds handed to textArgument for the install path and account (maxPath) and for the password
// text as passed (maxSecretText); maxPlainSecret limits the password in clear.
constexpr std::size_t maxPath = 1023;
constexpr std::size_t maxSecretText = 2047;
constexpr std::size_t maxPlainSecret = 255;

// The service password in clear: as given, or decrypted under the installation key, which the session secret
// carries encrypted under the library key. False (logged, nothing kept) when a decryption fails, or when it is
// longer than a service password may be: a service made with no password or a cut one would log on as nobody asked.
bool servicePassword(const std::string& given, bool encrypted, std::string& password)
{
    // Cleared first, so every false return leaves the output empty rather than holding an earlier
    // value.
    password.clear();
    // An empty text is no password in any form (the local system account has none): nothing to decrypt.
    if (!encrypted || given.empty()) {
        password = given;
    } else {
        std::string installationKey;
        if (!sessionInstallationKey(installationKey)) {
            installLog().write("--LocalInstall() : Unable to decrypt Installation Key.");
            installLog().write("ERROR: FinishInstall: the service password cannot be decrypted, nothing installed");
            return false;
        }
        installLog().write("--LocalInstall() : Successfully decrypt Istallation Key.");
        // Taken whole (the argument bounds it), so that a longer password is seen and refused.
        const bool decrypted = decryptUnderInstallationKey(installationKey, given, password, maxSecretText);
        // The installation key is wiped as soon as decryption ends, whether it succeeded or not.
        wipe(installationKey);
        if (!decrypted) {
            // Whatever decryption wrote is wiped, so false leaves password empty on this path too.
            wipe(password);
            installLog().write("--LocalInstall() : Unable to decrypt Service Password.");
            installLog().write("ERROR: FinishInstall: the service password cannot be decrypted, nothing installed");
            return false;
        }
        installLog().write("--LocalInstall() : Successfully decrypt Service Password.");
    }
    // Holds for both paths: a plain password of 255 characters passes, and one of 256 is refused
    // just like a decrypted one.
    if (password.size() <= maxPlainSecret) return true;
    wipe(password);
    installLog().write("ERROR: FinishInstall: service password longer than %zu characters", maxPlainSecret);
    return false;
}

// Logs the arguments but never the password, then hands on to FinaliseLocalInstall. FinishInstall
// passes an empty instance for the host's standalone agent.
std::uint32_t LocalInstall(const std::string& installPath, const std::string& account, const std::string& password,
                           const std::string& instance, const std::string& targetHost, const InstanceNodeMap& map)
{
    installLog().write("--LocalInstall() InstallPath(%s) Account(%s) Instance(%s)", installPath.c_str(),
                       account.c_str(), instance.c_str());
    return FinaliseLocalInstall(installPath, account, password, instance, targetHost, map);
}

// Installs the clustered instance's agent on this host first, then on each other node the map
// lists for the instance, and adds the cluster resource only when every installation returned 0.
// Returns the first installation failure; otherwise the first nonzero permission code from the
// remote nodes, else the result of creating the resource.
std::uint32_t ClusterInstall(const std::string& installPath, const std::string& account, const std::string& password,
                             const std::string& instance, const ClusterNodeList& nodes, const InstanceNodeMap& map)
{
    installLog().write("--ClusterInstall() InstallPath(%s) Account(%s) Instance(%s)", installPath.c_str(),
                       account.c_str(), instance.c_str());
    const std::string local = localComputerName();
    installLog().write("LOCALHOST:%s", local.c_str());
    installLog().write("Starting Local Installation of Instance %s on local host %s", instance.c_str(), local.c_str());
    // A node without the instance's service would take over a resource that starts nothing: every node's result
    // counts, and the resource is made only when all succeeded.
    std::uint32_t installed = FinaliseLocalInstall(installPath, account, password, instance, local, map);
    // The permission tool only for a key an installation made.
    if (installed == 0) SetRegistryPermissions(installPath, account, local, serviceNameOf(instance));

    // Keeps the first nonzero code from granting permissions on the remote nodes.
    std::uint32_t permissions = 0;
    installLog().write("Enumerating cluster nodes");
    if (nodes.empty()) {
        installLog().write("Failed to get list of nodes");
    } else {
        installLog().write("Processing nodes");
        for (const std::string& node : nodes) {
            installLog().write("Processing node:%s", node.c_str());
            // This host was already installed before the loop, so it is not installed a second
            // time.
            if (sameText(node, local)) {
                installLog().write("Node is the localhost, skipping");
                continue;
            }
            // Nodes that the map does not list for this instance get nothing: no files, no
            // registry copies and no installation.
            if (!isClusterInstanceOnNode(map, instance, node)) continue;
            installLog().write("RemoteInstall(%s,%s,%s,%s,\"****\")", node.c_str(), installPath.c_str(),
                               instance.c_str(), account.c_str());
            installLog().write("--RemoteInstall()");
            // Files go to the node first, and then the installation is finalised there with the
            // node as the target host.
            RemoteFileInstall(node, installPath);
            const std::uint32_t rc = FinaliseLocalInstall(installPath, account, password, instance, node, map);
            // Keeps the first failing code, so the check below withholds the resource even when
            // later nodes succeed. For example, codes 0, 5, 0 leave installed at 5.
            if (installed == 0) installed = rc;
            // With an instance, the node gets the uninstall entry and that instance's event log
            // key; with an empty instance it gets only the event log key.
            if (!instance.empty()) {
                CopyToRemoteRegistry(uninstallEntryKey, node);
                CopyToRemoteRegistry(eventLogKey(instance), node);
            } else {
                CopyToRemoteRegistry(eventLogKey(""), node);
            }
            // Permissions are granted only on nodes whose installation returned 0, as was done for
            // this host.
            if (rc != 0) continue;
            const std::uint32_t granted = SetRegistryPermissions(installPath, account, node, serviceNameOf(instance));
            if (permissions == 0) permissions = granted;
        }
    }
    // Files and registry copies already made on nodes stay in place; only the resource is
    // withheld.
    if (installed != 0) {
        installLog().write("ERROR: Installation of VexilMSSQL$%s failed on a node, error code: %u: no cluster "
                           "resource created",
                           instance.c_str(), installed);
        return installed;
    }
    installLog().write("ClusterInstanceManageVexilService(%s,ADD)", instance.c_str());
    const std::uint32_t created = ClusterInstanceManageVexilService(instance, ADD);
    // A permission failure is returned in place of the resource's result, even though the resource
    // was still created.
    return permissions != 0 ? permissions : created;
}

// The installation's key on the node (this machine included), 64-bit view; true when it opens.
bool keyExistsOn(const std::string& node, const std::string& path, RegistryKey* opened = nullptr)
{
    // A name that isRemoteHost does not call remote uses this machine's HKLM directly (callers
    // pass "" for this machine); any other name is reached through the remote registry.
    RegistryKey root;
    if (!isRemoteHost(node)) root = RegistryKey(HKEY_LOCAL_MACHINE);
    else if (WinRegistry::connectRegistry(node, HKEY_LOCAL_MACHINE, root) != ERROR_SUCCESS) return false;
    RegistryKey key;
    // KEY_WOW64_64KEY reads the 64-bit view, whatever the bitness of the calling process.
    if (WinRegistry::openKeyEx(root, path, KEY_READ | KEY_WOW64_64KEY, key) != ERROR_SUCCESS) return false;
    // The key is handed out only on success; on false, opened is left untouched.
    if (opened) *opened = std::move(key);
    return true;
}

// True for this machine without making any connection; for another node, true when its remote
// registry accepts a connection.
bool nodeReachable(const std::string& node)
{
    RegistryKey root;
    return !isRemoteHost(node) || WinRegistry::connectRegistry(node, HKEY_LOCAL_MACHINE, root) == ERROR_SUCCESS;
}

InstanceNodeMap instancesOfNode(const std::string& node)
{
    InstanceNodeMap map;
    // The node name is passed on as a NUL-terminated char array built from a copy of the string.
    std::vector<char> name(node.begin(), node.end());
    name.push_back('\0');
    GetClusterNodeSQLInstanceNames(map, name.data());
    return map;
}

}  // namespace

// Answers 1 when an earlier installation is found and yet some instance or host still lacks one,
// so a keep-settings run must also make new installations; otherwise 0. Once the answer is 1 it is
// kept in libraryState, and later calls return 1 at once without probing. The low byte of
// clusterFlag selects cluster mode.
int NeedNewInstallationDuringKeepSeetings(std::uint32_t clusterFlag)
{
    LibraryState& state = libraryState();
    installLog().write("--NeedNewInstallationDuringKeepSeetings(), keepSettings:%d", state.newInstallationNeeded ? 1 : 0);
    if (state.newInstallationNeeded) return 1;
    bool needed = false;
    const std::string local = localComputerName();
    installLog().write("LOCALHOST:%s", local.c_str());
    if (clusterFlag & 0xff) {
        installLog().write("Checking NeedNewInstallationDuringKeepSeetings in cluster mode");
        // The node list lives in the shared state only for this call; it is cleared before
        // returning.
        state.clusterNodes = EnumClusterNodes();
        installLog().write("Processing cluster nodes to find new installation needed for local SQL Server instances");
        if (state.clusterNodes.empty()) installLog().write("Failed to get list of nodes");
        for (const std::string& node : state.clusterNodes) {
            installLog().write("Processing node to GetClusterNodeSQLInstanceNames : %s", node.c_str());
            // Each node is asked on its own, so a clustered instance seen from several nodes is
            // probed on each of them.
            const InstanceNodeMap instances = instancesOfNode(node);
            installLog().write("Found %d SQL server instances on %s", static_cast<int>(instances.size()), node.c_str());
            for (const auto& [instance, hosts] : instances) {
                std::string serverName;
                const bool clustered = ClusterVirtualServerName(instance, serverName);
                if (clustered)
                    installLog().write("Found cluster SQL Server instance %s on cluster node %s", instance.c_str(),
                                       node.c_str());
                else
                    installLog().write("Found local SQL Server instance %s on cluster node %s", instance.c_str(),
                                       node.c_str());
                // A clustered instance has its own product key, while local instances share the
                // standalone key. For example, a clustered "INST1" probes productKey("INST1") +
                // "\Remote", and a local one probes productKey("") + "\Remote".
                const std::string probe = productKey(clustered ? instance : "") + "\\Remote";
                // An unreachable node counts neither as needing an installation nor as having one.
                if (!nodeReachable(node)) {
                    installLog().write("Failed to call RegConnectRegistry for cluster node %s, will skip installation "
                                       "of VexilMSSQL for local SQL server instance %s",
                                       node.c_str(), instance.c_str());
                    continue;
                }
                RegistryKey key;
                // A missing key marks the call as needed but does not count as an installation
                // found.
                if (!keyExistsOn(node, probe, &key)) {
                    installLog().write("New cluster installation needed for cluster SQL Server instance %s on cluster "
                                       "machine: %s",
                                       instance.c_str(), node.c_str());
                    needed = true;
                    continue;
                }
                state.anyInstallationFound = true;
                installLog().write("No new cluster installation needed (Found existing registry keys). Skipping "
                                   "installation of VexilMSSQL$%s on %s",
                                   instance.c_str(), node.c_str());
                std::uint32_t port = 0;
                // A missing WebPort is recorded as 0, so the node still gets an entry in the map.
                if (!WinRegistry::readDword(key, "WebPort", port)) {
                    installLog().write("Could not get registry value %s", "WebPort");
                    port = 0;
                }
                // Names are upper-cased, so one host reached under names that differ in case keeps
                // a single entry.
                const std::string upper = upperCase(node);
                installLog().write("strNode.c_str() %s", upper.c_str());
                // Keeps the highest port per host across its instances. Ports 8080 and then 8443
                // on one node leave 8443, and a later 0 does not lower it.
                auto [entry, inserted] = state.NodeWebPortMap.emplace(upper, port);
                if (!inserted && entry->second < port) entry->second = port;
            }
        }
    } else {
        installLog().write("Checking existance of VexilMSSQL on LOCALHOST:%s", local.c_str());
        if (keyExistsOn("", productKey("") + "\\Remote")) {
            installLog().write("Found VexilMSSQL on LOCALHOST:%s", local.c_str());
            state.anyInstallationFound = true;
        } else {
            installLog().write("Not found VexilMSSQL on LOCALHOST:%s", local.c_str());
            needed = true;
        }
    }

    // The cleanup only logs what it drops. The lists are then cleared, so the next export starts
    // with no nodes and no staged objectives or values.
    installLog().write("Cleaning up cluster nodes");
    for (const std::string& node : state.clusterNodes) installLog().write("Cleaning up cluster node %s", node.c_str());
    state.clusterNodes.clear();
    installLog().write("Cleaning up audit policy list");
    for (const StagedObjective& objective : state.stagedObjectives) {
        installLog().write("Cleaning up audit policy credentials");
        installLog().write("Cleaning up audit policy for SQL instance %s", objective.leading.c_str());
    }
    installLog().write("Cleaning up reg settings");
    for (const StagedValue& value : state.stagedValues) installLog().write("Cleaning up %s", value.name.c_str());
    state.clearStaged();

    // Both conditions must hold. Nothing found with something needed gives 0, and something found
    // with nothing needed also gives 0.
    const int result = state.anyInstallationFound && needed ? 1 : 0;
    for (const auto& [host, port] : state.NodeWebPortMap) installLog().write("Host %s : Max WebPort %u", host.c_str(), port);
    installLog().write("Exiting NeedNewInstallationDuringKeepSeetings with return value %d : anyInstallationFound %d",
                       result, state.anyInstallationFound ? 1 : 0);
    // A result of 0 is not kept, so the next call probes again.
    state.newInstallationNeeded = result == 1;
    return result;
}

// Returns 0; ERROR_BUSY when the installation lock is not obtained; 87 for a refused argument or
// password; otherwise the first nonzero code of the installation steps. Every return path clears
// the staged state in libraryState.
std::uint32_t FinishInstall(const char* installPathArgument, const char* accountArgument,
                            const char* passwordArgument, std::uint32_t passwordEncrypted, std::uint32_t clusterFlag,
                            std::uint32_t keepSettingsFlag)
{
    // Only the low byte of each flag counts: for example, 0x101 gives keepSettings 1.
    const unsigned keepSettings = keepSettingsFlag & 0xff;
    installLog().write("--FinishInstall() keepSettings %u", keepSettings);
    LibraryState& state = libraryState();
    // The lock is taken before any argument is read, so a second concurrent call gets ERROR_BUSY
    // and changes nothing.
    if (!holdInstallationLock()) {
        state.clearStaged();
        installLog().write("--FinishInstall completed with return code : %d", ERROR_BUSY);
        return ERROR_BUSY;
    }
    std::string installPath, account, password;
    if (!textArgument("FinishInstall", "install path", installPathArgument, maxPath, installPath) ||
        !textArgument("FinishInstall", "account", accountArgument, maxPath, account) ||
        !textArgument("FinishInstall", "password", passwordArgument, maxSecretText, password)) {
        state.clearStaged();
        installLog().write("--FinishInstall completed with return code : %d", 87);
        return 87;
    }
    // The folder becomes the services' image path, in quotes, registry texts and the permission tool's program;
    // the account a registry text and a field of the tool's access entry.
    const bool folderAccepted = installFolderText("FinishInstall", installPath);
    // A ";" or a quote is refused because either would end a field of the tool's access entry, or
    // a quoted text, too early.
    const bool accountAccepted = plainText(account) && account.find_first_of(";\"") == std::string::npos;
    if (!accountAccepted)
        installLog().write("ERROR: FinishInstall: account is no UTF-8 text or holds a control character, \";\" or a "
                           "quote");
    if (!folderAccepted || !accountAccepted) {
        state.clearStaged();
        wipe(password);
        installLog().write("--FinishInstall completed with return code : %d", 87);
        return 87;
    }
    // Decrypted before the first write, not by each installation step: a password that cannot be had installs
    // nothing anywhere.
    std::string plain;
    const bool passwordFits = servicePassword(password, (passwordEncrypted & 0xff) != 0, plain);
    // The argument's copy is wiped whatever the outcome; from here on only plain carries the
    // password.
    wipe(password);
    if (!passwordFits) {
        state.clearStaged();
        installLog().write("--FinishInstall completed with return code : %d", 87);
        return 87;
    }
    const std::string local = localComputerName();
    installLog().write("LOCALHOST:%s", local.c_str());
    InstanceNodeMap map;
    // Fills the map with this host's instances; in cluster mode, each node's instances are added
    // to it below.
    GetInstanceNames(map, local);

    std::uint32_t result = 0;
    // Keeps the first nonzero code: steps returning 0, 5 and 1460 leave result at 5, so a later
    // success never hides a failure.
    auto track = [&](std::uint32_t rc) {
        if (result == 0) result = rc;
    };
    if (!(clusterFlag & 0xff)) {
        installLog().write("--LocalInstall");
        // When keepSettings is exactly 1, nothing is installed and 0 is returned. Otherwise a path
        // refusal becomes the result and nothing is installed.
        if (keepSettings != 1 && (result = checkInstallationPaths(installPath, "")) == 0) {
            const std::uint32_t installed = LocalInstall(installPath, account, plain, "", local, map);
            track(installed);
            // Permissions go to the loopback address with the standalone service name, and only
            // after a successful install.
            if (installed == 0) track(SetRegistryPermissions(installPath, account, "127.0.0.1", "VexilMSSQL"));
        }
    } else {
        installLog().write("Installation srarted in cluster mode");
        std::uint32_t openError = 0;
        state.clusterNodes = EnumClusterNodes(&openError);
        // A cluster installation on a cluster that cannot be read installs nothing at all: not even the
        // standalone agent of this host, which the installer asked to install as a cluster node.
        track(openError);
        if (openError != 0) map.clear();  // no instance of it is installed, nor any node
        // When the cluster could not be opened, the node list is empty, so this loop adds nothing.
        for (const std::string& node : state.clusterNodes) {
            installLog().write("Processing node:%s to get SQL Instance names", node.c_str());
            std::vector<char> name(node.begin(), node.end());
            name.push_back('\0');
            // Collects, for each instance, the nodes it was found on, as the log below lists them.
            GetClusterNodeSQLInstanceNames(map, name.data());
        }
        for (const auto& [instance, hosts] : map) {
            installLog().write("### Instance %s Found on nodes : ", instance.c_str());
            for (const std::string& host : hosts) installLog().write("%s", host.c_str());
        }
        // Every installation's paths are asked before the first is made: a refusal leaves nothing on any node.
        if (openError == 0) track(checkInstallationPaths(installPath, ""));
        // A clustered instance whose installation is kept is passed over; one installed anew over its agent would
        // rewrite every node (moving the agents' web ports) before its resource was found to exist: found here,
        // nothing is written.
        auto kept = [&](const std::string& instance) { return keepSettings && keyExistsOn("", productKey(instance)); };
        for (const auto& [instance, hosts] : map) {
            std::string serverName;
            // Once any check has failed, the remaining instances are not checked. Non-clustered
            // instances are skipped here, because the empty-instance path check above covers them.
            if (result != 0 || !ClusterVirtualServerName(instance, serverName)) continue;
            track(checkInstallationPaths(installPath, instance));
            // kept means a keep-settings run (any nonzero low byte) where this host already holds
            // the instance's product key; only the local registry is asked. A kept instance is
            // skipped below anyway, so its existing resource is not refused.
            if (result == 0 && !kept(instance) && clusterResourceExists(instance)) {
                installLog().write("ERROR: FinishInstall: VexilMSSQL is already installed for the clustered instance "
                                   "%s (its cluster resource exists); an installation over it keeps its settings. "
                                   "Nothing installed",
                                   instance.c_str());
                track(ERROR_OBJECT_ALREADY_EXISTS);
            }
        }
        // Emptying both lists turns every install loop below into a no-op, so a refused check
        // writes nothing on any node.
        if (result != 0) {
            map.clear();
            state.clusterNodes.clear();
        }

        // standaloneDone limits this host to one standalone install, however many local instances
        // it has. clusterInstalled tells the remote loop whether ClusterInstall ran.
        bool standaloneDone = false, clusterInstalled = false;
        for (const auto& [instance, hosts] : map) {
            std::string serverName;
            if (ClusterVirtualServerName(instance, serverName)) {
                if (kept(instance)) {
                    installLog().write("VexilMSSQL$%s already installed", instance.c_str());
                    continue;
                }
                // ClusterInstall receives the whole map and node list, and installs on the nodes
                // that the map lists for this instance.
                track(ClusterInstall(installPath, account, plain, instance, state.clusterNodes, map));
                clusterInstalled = true;
                continue;
            }
            // A non-clustered instance found only on another node is handled by the remote loop
            // below.
            if (!isClusterInstanceOnNode(map, instance, local)) {
                installLog().write("Skipping Local Installation of Instance %s on host %s as Instance not found on "
                                   "this host",
                                   instance.c_str(), local.c_str());
                continue;
            }
            installLog().write("Found local SQL Server instance %s on local cluster machine: %s", instance.c_str(),
                               local.c_str());
            if (standaloneDone) {
                installLog().write("LocalInstall already done. Skipping installation of VexilMSSQL for %s",
                                   instance.c_str());
            } else if (keepSettings && keyExistsOn("", productKey(""))) {
                installLog().write("LocalInstall already done (Found existing registry keys). Skipping installation "
                                   "of VexilMSSQL for %s",
                                   instance.c_str());
            } else {
                track(LocalInstall(installPath, account, plain, "", local, map));
                standaloneDone = true;
            }
        }

        installLog().write("Processing remote cluster nodes to find local SQL Server instances");
        if (state.clusterNodes.empty()) installLog().write("Failed to get list of nodes");
        for (const std::string& node : state.clusterNodes) {
            installLog().write("Processing node (local install on node):%s", node.c_str());
            // Reset for each node, so each remote node gets at most one standalone install.
            standaloneDone = false;
            if (sameText(node, local)) {
                installLog().write("Node is the localhost, skipping");
                continue;
            }
            // Each node is asked again for its own instances, and that map, not the merged one,
            // goes to its installation.
            const InstanceNodeMap instances = instancesOfNode(node);
            for (const auto& [instance, hosts] : instances) {
                std::string serverName;
                if (ClusterVirtualServerName(instance, serverName)) continue;
                installLog().write("Found local SQL Server instance %s on remote cluster node %s", instance.c_str(),
                                   node.c_str());
                if (standaloneDone) {
                    installLog().write("Standalone installation of VexilMSSQL is already done on remote cluster "
                                       "node %s",
                                       node.c_str());
                    continue;
                }
                if (!nodeReachable(node)) {
                    installLog().write("Failed to call RegConnectRegistry for remote cluster node %s, will skip "
                                       "installation of VexilMSSQL for local SQL server instance %s",
                                       node.c_str(), instance.c_str());
                    continue;
                }
                // An existing standalone key skips the node whether or not settings are kept,
                // unlike on this host.
                if (keyExistsOn(node, productKey(""))) {
                    installLog().write("Standalone installation of VexilMSSQL is already done (found existing "
                                       "registry keys) on remote cluster node %s, skipping installation of "
                                       "VexilMSSQL for %s",
                                       node.c_str(), instance.c_str());
                    continue;
                }
                const std::uint32_t installed = LocalInstall(installPath, account, plain, "", node, instances);
                track(installed);
                // ClusterInstall copies files and the uninstall entry to the nodes that hold its
                // instance. When it did not run in this call, they are copied here.
                if (!clusterInstalled) {
                    RemoteFileInstall(node, installPath);
                    CopyToRemoteRegistry(uninstallEntryKey, node);
                }
                if (installed == 0) track(SetRegistryPermissions(installPath, account, node, "VexilMSSQL"));
                standaloneDone = true;
            }
        }
    }

    // The shared state and the decrypted password are cleared on the way out, whatever the result.
    state.clusterNodes.clear();
    state.clearStaged();
    wipe(plain);
    installLog().write("--FinishInstall completed with return code : %d", static_cast<int>(result));
    return result;
}
