/*
 * Drives the agent's Windows services on this machine or on a cluster node. ManageVexilService
 * works out the service name, the start type (automatic for the default service, on demand for an
 * instance) and the target host, opens that host's service manager, and hands the action to
 * addService, stopService, updateService or deleteService, which retry or poll with one-second
 * pauses. manageClusterServices stores the cluster's nodes in the library state. On each node it
 * acts on every clustered instance through its cluster resource and service, and on the node's
 * default service once. serviceExport, behind the exports, makes all of this depend on the library
 * state's installation flag and on the force flag.
 */
#include "installer/ServiceManagement.h"

#include "installer/ClusterResources.h"
#include "installer/InstallLog.h"
#include "installer/InstanceDiscovery.h"
#include "installer/LibraryKey.h"

#include "common/platform/EventLog.h"
#include "common/platform/ServiceControl.h"

#include <vector>

using namespace Vexil;

namespace {

constexpr std::size_t maxImagePath = 259;
// Limit for an image path rewritten by updateService; a longer quoted path is never sent, and the
// update fails with ERROR_INVALID_PARAMETER.
constexpr std::size_t maxUpdatedImagePath = 511;
constexpr const char* serviceDescription =
    "Interfaces with Microsoft SQL Server to initiate, read, filter and send trace logs from MSSQL to a remote host";

// The service's event on the local machine's log, its name as the source and the one insertion string.
void reportServiceEvent(const std::string& serviceName, std::uint32_t id)
{
    // deleteService reports id 101 on success and 102 when its retries run out.
    InstallLog::reportEvent(serviceName, EVENTLOG_INFORMATION_TYPE, id, {serviceName});
}

std::uint32_t addService(const std::string& serviceName, const std::string& instance, const std::string& host,
                         std::uint32_t startType, const char* installPath, const std::string& account,
                         const std::string& password)
{
    installLog().write("Service Manager open, preparing to add service");
    // A null path is refused before any service call, as is a path that serviceImagePath cannot
    // fit.
    if (!installPath) {
        installLog().write("ERROR: Invalid Install Path, service not added, error code: %d", ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    ServiceDefinition definition;
    definition.imagePath = serviceImagePath(installPath, instance);
    if (definition.imagePath.empty()) {
        installLog().write("ERROR: Invalid Install Path, service not added, error code: %d", ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    // For instance PROD the display name is VexilMSSQL (PROD); with no instance it is VexilMSSQL.
    definition.displayName = instance.empty() ? std::string("VexilMSSQL") : "VexilMSSQL (" + instance + ")";
    definition.startType = startType;
    definition.objectName = account.empty() ? std::string("LocalSystem") : account;
    definition.description = serviceDescription;
    definition.restartDelayMs = 5000;
    if (!password.empty()) {
        // The service table never holds the password in clear.
        definition.protectedPassword = protectSecret(password);
        if (definition.protectedPassword.empty()) {
            installLog().write("ERROR: Failed to protect the service password, service not added");
            return ERROR_INVALID_DATA;
        }
    }

    std::uint32_t result = 0;
    // Up to 61 attempts: the check after attempt 60 finds 61 > 60 and returns the last code. Every
    // attempt pauses one second, success included.
    for (int attempt = 0;; ++attempt) {
        const LSTATUS rc = ServiceControlManager::createService(serviceName, definition, host);
        pause(1);
        if (rc == ERROR_SUCCESS) {
            installLog().write("Service created: \"%s\"", serviceName.c_str());
            return 0;
        }
        result = static_cast<std::uint32_t>(rc);
        // An existing service, or code 1078 handled the same way, is reconfigured in place with
        // the start type, account and protected password; a failed reconfiguration is retried.
        if (rc == ERROR_SERVICE_EXISTS || rc == 1078) {
            installLog().write("Service already exists: %s", serviceName.c_str());
            ServiceConfigChange change;
            change.startType = startType;
            // The account as given, empty when none was, not the LocalSystem fallback used when
            // the service is created.
            change.objectName = account;
            change.protectedPassword = definition.protectedPassword;
            const LSTATUS changed = ServiceControlManager::changeConfig(serviceName, change, host);
            if (changed == ERROR_SUCCESS) {
                installLog().write("Service enabled successfully.\n");
                installLog().write("Service created: \"%s\"", serviceName.c_str());
                return 0;
            }
            result = static_cast<std::uint32_t>(changed);
            installLog().write("ERROR: ChangeServiceConfig failed for service \"%s\", error code: %u : retry (%d)",
                               serviceName.c_str(), result, attempt);
        } else if (rc == 1072) {
            // Code 1072 is only retried; any other creation error, below, returns at once.
            installLog().write("ERROR: Failed to create the Service \"%s\", error code: %u : retry (%d)",
                               serviceName.c_str(), result, attempt);
        } else {
            installLog().write("ERROR: Failed to create the Service \"%s\", error code: %u : retry (%d)",
                               serviceName.c_str(), result, attempt);
            return result;
        }
        if (attempt + 1 > 60) return result;
    }
}

// Queries first, so that a service already stopped succeeds without a stop control; it then waits
// out a pending stop, and only after that sends the control and polls for the stopped state.
std::uint32_t stopService(const std::string& serviceName, const std::string& host)
{
    installLog().write("--StopService()");
    auto stopped = [&] {
        installLog().write("Service stopped: \"%s\"", serviceName.c_str());
        return 0u;
    };
    auto failed = [&](std::uint32_t error) {
        installLog().write("ERROR: Failed to stop service \"%s\", error code : %u", serviceName.c_str(), error);
        return error;
    };
    std::uint32_t state = SERVICE_STOPPED;
    LSTATUS rc = ServiceControlManager::queryState(serviceName, state, host);
    if (rc != ERROR_SUCCESS) return failed(static_cast<std::uint32_t>(rc));
    if (state == SERVICE_STOPPED) return stopped();
    // At most 61 one-second waits for a stop already pending: wait reaches 61 only after 61
    // pauses. If the service leaves the pending state in any state but stopped, the loop ends and
    // the stop control is sent.
    for (int wait = 0; state == SERVICE_STOP_PENDING; ++wait) {
        if (wait == 61) return failed(ERROR_SERVICE_REQUEST_TIMEOUT);
        pause(1);
        if ((rc = ServiceControlManager::queryState(serviceName, state, host)) != ERROR_SUCCESS)
            return failed(static_cast<std::uint32_t>(rc));
        if (state == SERVICE_STOPPED) return stopped();
    }
    rc = ServiceControlManager::stopService(serviceName, host);
    // Ended between the query and the control: it is stopped.
    if (rc == ERROR_SERVICE_NOT_ACTIVE) return stopped();
    if (rc != ERROR_SUCCESS) return failed(static_cast<std::uint32_t>(rc));
    // Up to 61 queries after the control, with a one-second pause after each one that does not
    // find the service stopped, then a timeout.
    for (int wait = 0; wait < 61; ++wait) {
        if ((rc = ServiceControlManager::queryState(serviceName, state, host)) != ERROR_SUCCESS)
            return failed(static_cast<std::uint32_t>(rc));
        if (state == SERVICE_STOPPED) return stopped();
        pause(1);
    }
    return failed(ERROR_SERVICE_REQUEST_TIMEOUT);
}

// The image path with its program quoted alone: an unquoted path's program ends with its ".exe".
std::string quotedImagePath(const std::string& image)
{
    // The search runs on an upper-cased copy, so .exe matches in any case, and it takes the first
    // match followed by a space or the end. For C:\App.exe.d\Agent.exe -s PROD, the match after
    // App is followed by a dot and skipped, and the next is followed by a space, giving
    // "C:\App.exe.d\Agent.exe" -s PROD; with no match, the whole path is quoted.
    std::string lower = upperCase(image);
    std::size_t end = image.size();
    for (std::size_t at = lower.find(".EXE"); at != std::string::npos; at = lower.find(".EXE", at + 1)) {
        if (at + 4 == image.size() || image[at + 4] == ' ') {
            end = at + 4;
            break;
        }
    }
    return "\"" + image.substr(0, end) + "\"" + image.substr(end);
}

// Reads the service's current configuration. A path that already starts with a quote only gets its
// start type changed; otherwise the start type and the quoted path are changed in one call.
std::uint32_t updateService(const std::string& serviceName, const std::string& host, std::uint32_t startType)
{
    ServiceDefinition definition;
    const LSTATUS rc = ServiceControlManager::readDefinition(serviceName, definition, host);
    if (rc != ERROR_SUCCESS) {
        installLog().write("ERROR: Failed to update service \"%s\", error code: %d", serviceName.c_str(), rc);
        return static_cast<std::uint32_t>(rc);
    }
    installLog().write("Current Service binPath: \"%s\"", definition.imagePath.c_str());
    ServiceConfigChange change;
    change.startType = startType;
    if (!definition.imagePath.empty() && definition.imagePath[0] == '"') {
        const LSTATUS changed = ServiceControlManager::changeConfig(serviceName, change, host);
        if (changed == ERROR_SUCCESS) {
            installLog().write("Service Set to Start type %u: \"%s\"", startType, serviceName.c_str());
            return 0;
        }
        installLog().write("ERROR: Failed to update service to start type %u  - \"%s\", error code: %d", startType,
                           serviceName.c_str(), changed);
        return static_cast<std::uint32_t>(changed);
    }
    installLog().write("Unquoted Service binPath, updating...");
    change.imagePath = quotedImagePath(definition.imagePath);
    LSTATUS changed = ERROR_INVALID_PARAMETER;
    if (change.imagePath.size() <= maxUpdatedImagePath)
        changed = ServiceControlManager::changeConfig(serviceName, change, host);
    if (changed == ERROR_SUCCESS) {
        installLog().write("Service updated: \"%s\"", serviceName.c_str());
        return 0;
    }
    installLog().write("ERROR: Failed to update service \"%s\", error code: %d", serviceName.c_str(), changed);
    return static_cast<std::uint32_t>(changed);
}

// Up to 60 delete attempts, with a one-second pause after each failure; after the failure event,
// the last error is returned.
std::uint32_t deleteService(const std::string& serviceName, const std::string& host)
{
    LSTATUS rc = ERROR_SUCCESS;
    for (unsigned attempt = 0; attempt < 60; ++attempt) {
        rc = ServiceControlManager::deleteService(serviceName, host);
        if (rc == ERROR_SUCCESS) {
            reportServiceEvent(serviceName, 101);
            installLog().write("Service deleted: \"%s\"", serviceName.c_str());
            return 0;
        }
        installLog().write("ERROR: Failed to delete service \"%s\", error code: %d : retry (%u)", serviceName.c_str(),
                           rc, attempt);
        pause(1);
    }
    reportServiceEvent(serviceName, 102);
    return static_cast<std::uint32_t>(rc);
}

}  // namespace

std::string serviceImagePath(const std::string& installPath, const std::string& instance)
{
    std::string folder = installPath;
    while (!folder.empty() && folder.back() == '\\') folder.pop_back();
    std::string image = "\"" + folder + "\\VexilMSSQL.exe\"";
    if (!instance.empty()) image += " -s " + instance;
    return image.size() <= maxImagePath ? image : std::string();
}

std::uint32_t ManageVexilService(int action, const std::string& instance, const std::string& host,
                                 const char* installPath, const std::string& account, const std::string& password)
{
    installLog().write("--ManageVexilService(), Action %s, Instance %s, Host %s", installActionName(action),
                       instance.c_str(), host.c_str());
    const std::string serviceName = serviceNameOf(instance);
    const std::uint32_t startType = instance.empty() ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
    // A host that isRemoteHost does not accept becomes empty, which means the local machine.
    const std::string target = isRemoteHost(host) ? host : std::string();
    std::uint32_t result = 0;
    // Any failure to open the service manager is reported as ERROR_BAD_NETPATH, whatever its
    // cause.
    if (!ServiceControlManager::open(target)) {
        result = ERROR_BAD_NETPATH;
        installLog().write("ERROR: Failed to open Service Manager, error code: %u", result);
    } else if (action == ADD) {
        result = addService(serviceName, instance, target, startType, installPath, account, password);
    } else if (action == START || action == STOP || action == UPDATE || action == DELETE) {
        // Every action except ADD needs the service to exist; ADD handles an existing service
        // itself.
        if (!ServiceControlManager::serviceExists(serviceName, target)) {
            result = ERROR_SERVICE_DOES_NOT_EXIST;
            installLog().write("ERROR: Failed to open Service Handle for \"%s\", error code : %u", serviceName.c_str(),
                               result);
        } else if (action == START) {
            const LSTATUS rc = ServiceControlManager::startService(serviceName, nullptr, target);
            result = static_cast<std::uint32_t>(rc);
            if (rc == ERROR_SUCCESS) installLog().write("Service started: \"%s\"", serviceName.c_str());
            else installLog().write("ERROR: Failed to start service \"%s\", error code : %u", serviceName.c_str(), result);
        } else if (action == STOP) {
            result = stopService(serviceName, target);
        } else if (action == UPDATE) {
            result = updateService(serviceName, target, startType);
        } else {
            result = deleteService(serviceName, target);
        }
    } else {
        installLog().write("ERROR: Unrecognised option");
    }
    installLog().write("ManageVexilService: %s return code: %u", serviceName.c_str(), result);
    return result;
}

std::uint32_t manageClusterServices(int action)
{
    LibraryState& state = libraryState();
    std::uint32_t openError = 0;
    // The node list is kept in the library state, where the staged-value code also reads it for
    // the web ports; an empty list returns the enumeration's error code.
    state.clusterNodes = EnumClusterNodes(&openError);
    // Asked to act on the cluster's services while the cluster cannot be reached: nothing happened.
    if (state.clusterNodes.empty()) return openError;
    const std::string local = localComputerName();
    std::uint32_t result = 0;
    // Keeps the first non-zero code; later failures are logged by the calls but not returned.
    auto track = [&](std::uint32_t rc) {
        if (result == 0) result = rc;
    };
    const ClusterNodeList nodes = state.clusterNodes;
    for (const std::string& node : nodes) {
        installLog().write("Processing node %s for VexilMSSQL service action: %s", node.c_str(),
                           installActionName(action));
        InstanceNodeMap instances;
        // The node name is copied into a NUL-terminated buffer for the call, which takes a char
        // pointer.
        std::vector<char> name(node.begin(), node.end());
        name.push_back('\0');
        GetClusterNodeSQLInstanceNames(instances, name.data());
        // Reset for each node, so the default service gets the action at most once per node, from
        // the first instance without a virtual server name.
        bool defaultDone = false;
        for (const auto& [instance, hosts] : instances) {
            std::string serverName;
            // An instance with a virtual server name is clustered: first its resource, then its
            // service on this node.
            if (ClusterVirtualServerName(instance, serverName)) {
                installLog().write("Processing cluster VexilMSSQL service action %s on cluster machine %s for SQL "
                                   "instance: %s",
                                   installActionName(action), node.c_str(), instance.c_str());
                track(ClusterInstanceManageVexilService(instance, action));
                // DELETE also removes the instance's service. Other actions first run UPDATE,
                // whose result is not counted, to quote the path and set on-demand start; STOP
                // then stops the service, and START acts only through the resource.
                if (action == DELETE) {
                    track(ManageVexilService(DELETE, instance, node));
                } else {
                    ManageVexilService(UPDATE, instance, node);
                    if (action == STOP) track(ManageVexilService(STOP, instance, node));
                }
            } else if (sameText(node, local)) {
                if (defaultDone) {
                    installLog().write("VexilMSSQL service action %s already performed for local SQL instance on "
                                       "cluster node %s:",
                                       installActionName(action), node.c_str());
                    continue;
                }
                installLog().write("Processing local VexilMSSQL service action %s on local cluster machine %s for SQL "
                                   "instance: %s",
                                   installActionName(action), node.c_str(), instance.c_str());
                track(ManageVexilService(action, "", ""));
                defaultDone = true;
            } else {
                if (defaultDone) {
                    installLog().write("VexilMSSQL service action %d already performed for local SQL instance on "
                                       "cluster node %s:",
                                       action, node.c_str());
                    continue;
                }
                installLog().write("Processing local VexilMSSQL service action %s on remote cluster machine %s for "
                                   "SQL instance: %s",
                                   installActionName(action), node.c_str(), instance.c_str());
                track(ManageVexilService(action, "", node));
                defaultDone = true;
            }
        }
    }
    return result;
}

std::uint32_t serviceExport(const char* name, int action, std::uint32_t clusterFlag, std::uint32_t forceFlag)
{
    // Only the low byte of each flag counts, so 0x100 is off.
    const unsigned cluster = clusterFlag & 0xff, force = forceFlag & 0xff;
    installLog().write("--%s(), Cluster: %u, force : %u", name, cluster, force);
    LibraryState& state = libraryState();
    // Without a found installation and without force, nothing is done and 0 is returned.
    if (!state.anyInstallationFound && !force) {
        static const char* const verbs[] = {"", "", "Start", "Stop", "Delete", "Update"};
        installLog().write("Any Installation Found : FALSE (%s services aborted)", verbs[action]);
        return 0;
    }
    // DELETE clears the node web-port map in the library state before the services go.
    if (action == DELETE) state.NodeWebPortMap.clear();
    // On a cluster, UPDATE returns 1 without acting, and every other action goes to the cluster
    // walk; without the cluster flag, the default service on this machine gets the action.
    if (cluster) return action == UPDATE ? 1 : manageClusterServices(action);
    return ManageVexilService(action, "", "");
}
