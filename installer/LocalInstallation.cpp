/*
 * Finishes the installation of the service on this machine or on a cluster node reached through
 * the remote registry. checkInstallationPaths tests every path bound and both programs of the
 * install folder without writing anything. FinaliseLocalInstall then deletes the old setting
 * sections, writes the values and objectives staged in libraryState, adds the service and
 * registers the event source. webPortFor changes libraryState's port maps while values are
 * written, so the order of FinaliseLocalInstall calls over the nodes decides each node's ports.
 * SetRegistryPermissions starts the permission tool through runProgram, bounded by
 * InstallerTimings::toolLimit.
 */
#include "installer/LocalInstallation.h"

#include "installer/ClusterResources.h"
#include "installer/LibraryKey.h"
#include "installer/LibraryState.h"
#include "installer/ServiceManagement.h"

#include "common/platform/EventLog.h"
#include "common/platform/RegistryStore.h"
#include "common/platform/WideText.h"
#include "common/platform/WinRegistry.h"
#include "common/platform/WindowsPath.h"
#include "settings/ObjectiveValue.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The process's environment, passed unchanged to the programs that runProgram starts.
extern char** environ;

using namespace Vexil;

namespace {

// The sections below an installation's product key that FinaliseLocalInstall deletes before
// writing, so that settings of an earlier installation do not remain beside the new ones.
const char* const clearedSections[] = {"Config", "Network", "Objective", "Remote", "QOM", "Certificate"};
// Any assigned port other than this one sets libraryState().webPortChanged.
constexpr std::uint32_t defaultWebPort = 6163;
// Upper bounds on the lengths that checkInstallationPaths tests before anything is written.
constexpr std::size_t maxEventLogKey = 255;
constexpr std::size_t maxMessageFile = 259;
// Returned by programFile for a file that is no program, beside ERROR_ACCESS_DENIED for one that
// may not be executed.
constexpr std::uint32_t errorBadExeFormat = 193;

// Trailing backslashes are dropped, so "C:\Vexil\" and "C:\Vexil" both give
// "C:\Vexil\VexilMSSQL.exe".
std::string eventMessageFile(const std::string& installPath)
{
    std::string folder = installPath;
    while (!folder.empty() && folder.back() == '\\') folder.pop_back();
    return folder + "\\VexilMSSQL.exe";
}

// HKEY_LOCAL_MACHINE of the target: this machine's, or the node's through the remote registry. This machine's store
// is opened here so that the reason it cannot be (a damaged file, one with other names) is in the install log: the
// registry calls that follow only answer a failure code.
LSTATUS machineRoot(const std::string& remoteHost, RegistryKey& root)
{
    // An empty host means this machine; FinaliseLocalInstall passes an empty host also when the
    // target names this computer.
    if (remoteHost.empty()) {
        std::string reason;
        if (!RegistryStore::forHost("", &reason)) {
            installLog().write("ERROR: FinaliseLocalInstall: the registry of %s cannot be opened, nothing "
                               "installed: %s",
                               localComputerName().c_str(), reason.c_str());
            return ERROR_REGISTRY_IO_FAILED;
        }
        root = RegistryKey(HKEY_LOCAL_MACHINE);
        return ERROR_SUCCESS;
    }
    // A failure here is returned, not logged: the caller skips the registry steps for that node.
    return WinRegistry::connectRegistry(remoteHost, HKEY_LOCAL_MACHINE, root);
}

// The DWORD to write for a staged value. A name starting with "WebPort" and shorter than 13
// characters gets a port, a name starting with "WebPortChange" gets 1 once a port changed or a new
// installation is needed, and any other name keeps its staged number. For example, with
// NodeWebPortMap["NODE1"] = 6163 and no instance: without a new installation the port is 6163 and
// the map moves to 6164. With one, the map moves first and the port is 6164, which sets
// webPortChanged.
std::uint32_t webPortFor(const StagedValue& value, const std::string& remoteHost, const std::string& instance)
{
    LibraryState& state = libraryState();
    // 13 is the length of "WebPortChange", so that name falls through to the check below.
    if (value.name.size() < 13 && value.name.compare(0, 7, "WebPort") == 0) {
        const std::string node = upperCase(remoteHost.empty() ? localComputerName() : remoteHost);
        const std::string instanceKey = upperCase(instance);
        std::uint32_t port = 0;
        // For a named instance every node's port moves on, so that a port stays free on each node;
        // for the default instance only this node's port moves.
        auto advance = [&] {
            if (!instanceKey.empty())
                for (auto& entry : state.NodeWebPortMap) ++entry.second;
            else
                ++state.NodeWebPortMap[node];
        };
        // A named instance that already has a port keeps it, so it gets the same port on every
        // node it is installed on.
        auto known = state.InstanceWebPortMap.find(instanceKey);
        if (!instanceKey.empty() && known != state.InstanceWebPortMap.end()) {
            port = known->second;
        } else if (state.newInstallationNeeded) {
            advance();
            port = state.NodeWebPortMap[node];
        } else {
            port = state.NodeWebPortMap[node];
            advance();
        }
        if (port != defaultWebPort) state.webPortChanged = true;
        if (!instanceKey.empty()) state.InstanceWebPortMap[instanceKey] = port;
        installLog().write("FinaliseLocalInstall: WebPort %u assigned to node %s for instance %s", port, node.c_str(),
                           instanceKey.empty() ? "Local" : instanceKey.c_str());
        return port;
    }
    if (value.name.compare(0, 13, "WebPortChange") == 0)
        return state.webPortChanged || state.newInstallationNeeded ? 1 : value.number;
    return value.number;
}

// The first value that could not be written decides the result (0 when all were): an installation without one of
// its settings is a failed one.
std::uint32_t writeStagedValues(const RegistryKey& root, const std::string& remoteHost, const std::string& instance)
{
    std::uint32_t result = 0;
    for (StagedValue& value : libraryState().stagedValues) {
        const std::string path = stagedValueKey(instance, value.subkey);
        installLog().write("FinaliseLocalInstall: opening %s", path.c_str());
        RegistryKey key;
        // The 64-bit view is tried first; only an access-denied answer is retried without the
        // WOW64 flag, and any other failure skips the value.
        LSTATUS rc = WinRegistry::createKeyEx(root, path, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, key);
        if (rc == ERROR_ACCESS_DENIED) {
            rc = WinRegistry::createKeyEx(root, path, 0, KEY_ALL_ACCESS, key);
            if (rc != ERROR_SUCCESS)
                installLog().write("ERROR: Unable to create/open registry key \"%s\": %d", value.subkey.c_str(), rc);
        } else if (rc != ERROR_SUCCESS) {
            installLog().write("ERROR: Unable to create/open registry key (using WOW64 flag) \"%s\": %d",
                               value.subkey.c_str(), rc);
        }
        if (rc != ERROR_SUCCESS) {
            // The name only: staged values carry keys and passwords.
            installLog().write("FinaliseLocalInstall: cannot open %s : skipping  %s", path.c_str(),
                               value.name.c_str());
            // Only the first failure sets the result; later ones are logged and the loop goes on
            // with the next value.
            if (result == 0) result = static_cast<std::uint32_t>(rc);
            continue;
        }
        bool written = false;
        if (value.type == 1) {
            installLog().write("FinaliseLocalInstall: writing REG_SZ \"%s\"", value.name.c_str());
            written = WinRegistry::writeString(key, value.name, value.text);
        } else if (value.type == 4) {
            // The port is stored back into the staged list, so a later FinaliseLocalInstall for
            // another node sees this number, not the staged one.
            value.number = webPortFor(value, remoteHost, instance);
            installLog().write("FinaliseLocalInstall: writing DWORD \"%s\"", value.name.c_str());
            written = WinRegistry::writeDword(key, value.name, value.number);
        } else {
            installLog().write("FinaliseLocalInstall: ERROR: Invalid type [%d] for \"%s\"", value.type,
                               value.name.c_str());
        }
        if (!written) {
            installLog().write("ERROR: FinaliseLocalInstall: value %s not written", value.name.c_str());
            if (result == 0) result = ERROR_REGISTRY_IO_FAILED;
        }
    }
    return result;
}

// The login field "\t<type>\t<user>\t<password>" carries a password.
bool carriesPassword(const std::string& login)
{
    // "\t1\tsa\tsecret" has text after its last TAB and counts as carrying a password; "\t1\tsa\t"
    // and an empty login do not.
    const std::size_t last = login.rfind('\t');
    return last != std::string::npos && last + 1 < login.size();
}

// Writes the staged objectives as Objective1, Objective2 and so on. For a clustered instance, each
// objective is written once with the virtual server name and an empty login. Otherwise, each
// objective is written once for each non-clustered SQL instance of the map that is found on the
// target host.
void writeObjectives(const RegistryKey& root, const std::string& targetHost, const std::string& instance,
                     const InstanceNodeMap& map)
{
    LibraryState& state = libraryState();
    std::string serverName = ".";
    // "." stands for the local server when the instance's virtual server name cannot be found.
    if (!instance.empty() && !ClusterVirtualServerName(instance, serverName)) serverName = ".";
    installLog().write("FinaliseLocalInstall: opening audit policy key");
    RegistryKey key;
    if (WinRegistry::createKeyEx(root, productKey(instance) + "\\Objective", 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                                 key) != ERROR_SUCCESS) {
        installLog().write("ERROR: Unable to create audit policies using template");
        return;
    }
    installLog().write("FinaliseLocalInstall: enumerating template");
    // Counts only the values written, so an objective skipped for a failed encryption leaves its
    // number to the next one.
    int counter = 1;
    const ObjectiveKey keyParts = libraryKeyParts();
    for (const StagedObjective& objective : state.stagedObjectives) {
        if (!instance.empty()) {
            const std::string name = "Objective" + std::to_string(counter);
            installLog().write("FinaliseLocalInstall(Instance %s): writing template: %s", instance.c_str(), name.c_str());
            installLog().write("FinaliseLocalInstall(Instance %s): building audit policy", instance.c_str());
            // A clustered instance's objectives carry no login of their own.
            const std::string value =
                objective.leading + serverName + "\\" + instance + objective.database + "\t0\t\t" + objective.trailing;
            installLog().write("FinaliseLocalInstall(Instance): RegSetValueEx");
            WinRegistry::writeString(key, name, value);
            ++counter;
            continue;
        }
        // The instances are visited in the map's key order, which fixes the numbering of the
        // objectives.
        for (const auto& [sqlInstance, hosts] : map) {
            std::string ignored;
            if (ClusterVirtualServerName(sqlInstance, ignored)) {
                installLog().write("FinaliseLocalInstall: Found cluster instance : skipping %s ", sqlInstance.c_str());
                continue;
            }
            if (!isClusterInstanceOnNode(map, sqlInstance, targetHost)) {
                installLog().write("Skipping Local Installation of audit policies for Instance %s on host %s as "
                                   "Instance not found on this host",
                                   sqlInstance.c_str(), targetHost.c_str());
                continue;
            }
            const std::string name = "Objective" + std::to_string(counter);
            installLog().write("FinaliseLocalInstall: writing template for Instance %s: %s", sqlInstance.c_str(),
                               name.c_str());
            installLog().write("FinaliseLocalInstall: building audit policy");
            // For instance "SALES" the token is ".\SALES"; for "mssqlserver", in any case, it is
            // "(local)"; an objective for all databases keeps "(all)".
            const std::string token6 = objective.allDatabases        ? std::string("(all)")
                                       : sameText(sqlInstance, "MSSQLSERVER") ? std::string("(local)")
                                                                            : ".\\" + sqlInstance;
            std::string value = objective.leading + token6 + objective.database + objective.login + objective.trailing;
            // The value is encrypted when the version 5 audit policy is on or the login carries a
            // password, and the clear text is wiped as soon as it has been encrypted.
            if (state.v5AuditPolicy || carriesPassword(objective.login)) {
                // A login's password never lies in the registry in clear.
                std::string stored;
                encryptObjectiveValueWithRandomIv(value, stored, keyParts);
                wipe(value);
                if (stored.empty()) {
                    installLog().write("ERROR: Failed to encrypt %s, skipping.", name.c_str());
                    continue;
                }
                WinRegistry::writeString(key, name, stored);
            } else {
                installLog().write("FinaliseLocalInstall: RegSetValueEx");
                WinRegistry::writeString(key, name, value);
            }
            ++counter;
            // An "(all)" objective is written for the first instance that qualifies only, then the
            // next objective starts.
            if (objective.allDatabases) break;
        }
    }
}

void registerEventSource(const RegistryKey& root, const std::string& installPath, const std::string& instance)
{
    RegistryKey key;
    if (WinRegistry::createKeyEx(root, eventLogKey(instance), 0, KEY_ALL_ACCESS, key) != ERROR_SUCCESS) {
        installLog().write("ERROR: Failed to create VexilMSSQL entry in the Application Event Log directory");
        return;
    }
    // REG_EXPAND_SZ data is UTF-16, so two zero bytes end it with one wide null character.
    WinRegistry::setValue(key, "EventMessageFile", REG_EXPAND_SZ,
                          toUtf16Bytes(toWide(eventMessageFile(installPath))) + std::string(2, '\0'));
    // 7 is the sum of the error, warning and information event type flags (1, 2 and 4).
    WinRegistry::writeDword(key, "TypesSupported", 7);
}

// 0 when the file is one that starts as a program: executable, and a binary or a script that names its
// interpreter. ERROR_ACCESS_DENIED when it may not be executed, ERROR_BAD_EXE_FORMAT when it is no program.
std::uint32_t programFile(const std::filesystem::path& file)
{
    // Only the first four bytes are read after the execute check: "\x7fELF" marks a binary and
    // "#!" a script. A file starting with "MZ", or one that cannot be read, gives
    // errorBadExeFormat.
    if (::access(file.c_str(), X_OK) != 0) return static_cast<std::uint32_t>(ERROR_ACCESS_DENIED);
    char head[4] = {};
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd < 0 ? -1 : ::read(fd, head, sizeof head);
    if (fd >= 0) ::close(fd);
    const bool binary = n == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0;
    const bool script = n >= 2 && head[0] == '#' && head[1] == '!';
    return binary || script ? 0 : errorBadExeFormat;
}

}  // namespace

// Tests every length bound and both programs before any write, returning the first failing code,
// or 0 when all pass. The lengths depend on the instance and the staged subkeys, so the staged
// values must be in place when it is called.
std::uint32_t checkInstallationPaths(const std::string& installPath, const std::string& instance)
{
    // An empty image path marks an install folder the service cannot be given.
    if (serviceImagePath(installPath, instance).empty() || eventMessageFile(installPath).size() > maxMessageFile) {
        installLog().write("ERROR: Invalid Install Path, service not added, error code: %d", ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    if (eventLogKey(instance).size() > maxEventLogKey) {
        installLog().write("ERROR: Event log key of instance %s too long", instance.c_str());
        return ERROR_INVALID_PARAMETER;
    }
    for (const StagedValue& value : libraryState().stagedValues) {
        if (stagedValueKey(instance, value.subkey).size() > maxValueKey) {
            installLog().write("ERROR: Registry key of value %s longer than %zu characters", value.name.c_str(),
                               maxValueKey);
            return ERROR_INVALID_PARAMETER;
        }
    }
    // The service would start nothing and the permissions would not be given: asked before the first write, not
    // found out after the installation.
    std::string folder = installPath;
    while (!folder.empty() && folder.back() == '\\') folder.pop_back();
    // A name that WindowsPath::toLocal cannot map gives an empty path, which counts as a missing
    // file.
    for (const char* file : {"VexilMSSQL.exe", "SetACL.exe"}) {
        const std::filesystem::path local = WindowsPath::toLocal(folder + "\\" + file);
        std::error_code error;
        if (local.empty() || !std::filesystem::is_regular_file(local, error)) {
            installLog().write("ERROR: %s not found in the install folder %s, nothing installed", file, folder.c_str());
            return ERROR_FILE_NOT_FOUND;
        }
        if (const std::uint32_t runnable = programFile(local); runnable != 0) {
            installLog().write("ERROR: %s in the install folder %s is no program that can be run (error code %u), "
                               "nothing installed",
                               file, folder.c_str(), runnable);
            return runnable;
        }
    }
    return 0;
}

// The steps run in this order: delete the old sections, write the values, write the objectives,
// add the service, register the event source, report the event. Only a failure to open this
// machine's own registry stops the steps before the service is added.
std::uint32_t FinaliseLocalInstall(const std::string& installPath, const std::string& account,
                                   const std::string& password, const std::string& instance,
                                   const std::string& targetHost, const InstanceNodeMap& map)
{
    installLog().write("--FinaliseLocalInstall() Node %s Instance %s", targetHost.c_str(), instance.c_str());
    installLog().write("LOCALHOST:%s", localComputerName().c_str());
    // A node that does not hold the instance is no failure: nothing is done and 0 is returned.
    if (!targetHost.empty() && !instance.empty() && !isClusterInstanceOnNode(map, instance, targetHost)) {
        installLog().write("Skipping Local Installation of Instance %s on host %s as Instance not found on this host",
                           instance.c_str(), targetHost.c_str());
        return 0;
    }
    LibraryState& state = libraryState();
    // A target that names this computer, in any case, is treated as local.
    const std::string remote = isRemoteHost(targetHost) ? targetHost : std::string();
    RegistryKey root;
    const LSTATUS opened = machineRoot(remote, root);
    // This machine's registry holds the whole installation: without it nothing is written.
    if (remote.empty() && opened != ERROR_SUCCESS) return static_cast<std::uint32_t>(opened);
    // On a remote node whose registry cannot be reached, each registry step is skipped with a log
    // line, but the service is still added.
    const bool reached = opened == ERROR_SUCCESS;

    for (const char* section : clearedSections) {
        if (!reached) {
            installLog().write("Failed to call RegConnectRegistry for remote cluster node %s, will skip call to "
                               "_RegDeleteKeyEx",
                               remote.c_str());
            continue;
        }
        // Each section is deleted through this machine's or the remote node's HKEY_LOCAL_MACHINE.
        WinRegistry(HKEY_LOCAL_MACHINE, productKey(instance) + "\\" + section, remote).deleteKey("");
    }

    std::uint32_t valuesResult = 0;
    if (!state.stagedValues.empty()) {
        installLog().write("FinaliseLocalInstall: Applying registry settings");
        if (!reached) {
            installLog().write("Failed to call RegConnectRegistry for remote cluster node %s, will skip the "
                               "installation of registry values",
                               remote.c_str());
        } else {
            if (remote.empty())
                installLog().write("FinaliseLocalInstall: Adding registry settings into localhost %s",
                                   localComputerName().c_str());
            else
                installLog().write("FinaliseLocalInstall: Adding registry settings into %s", remote.c_str());
            valuesResult = writeStagedValues(root, remote, instance);
        }
    }

    if (!state.stagedObjectives.empty()) {
        installLog().write("FinaliseLocalInstall: found audit policy template");
        if (!reached)
            installLog().write("Failed to call RegConnectRegistry for remote cluster node %s, will skip call to "
                               "RegCreateKeyEx",
                               remote.c_str());
        else
            writeObjectives(root, targetHost.empty() ? localComputerName() : targetHost, instance, map);
    }

    // The service is added even after a failed value write; its own result counts only when all
    // values were written.
    const std::uint32_t result = ManageVexilService(ADD, instance, remote, installPath.c_str(), account, password);

    if (!reached)
        installLog().write("Failed to call RegConnectRegistry for remote cluster node %s, will skip call to "
                           "RegCreateKeyEx",
                           remote.c_str());
    else
        registerEventSource(root, installPath, instance);

    // "Installed" is reported only for an installation that holds: not for one whose settings or service could not
    // be written (a registry that cannot be opened, for one).
    const std::uint32_t installed = valuesResult != 0 ? valuesResult : result;
    // A failed value write decides the result before the service's: valuesResult 5 and service
    // result 0 return 5.
    if (installed != 0) {
        installLog().write("ERROR: FinaliseLocalInstall: installation on %s failed, error code: %u",
                           remote.empty() ? localComputerName().c_str() : remote.c_str(), installed);
        return installed;
    }
    // A named instance's service name is the event source only on this machine; for a remote node
    // or the default instance the source is "VexilMSSQL".
    const std::string source = !instance.empty() && remote.empty() ? serviceNameOf(instance) : "VexilMSSQL";
    std::vector<std::string> strings = {source};
    if (!targetHost.empty()) strings.push_back(targetHost);
    InstallLog::reportEvent(source, EVENTLOG_INFORMATION_TYPE, 100, strings);
    return 0;
}

// Starts a program with its standard input read from /dev/null and polls it every 10 ms until it
// ends. Returns its exit code, 128 plus the signal number when a signal ended it, -1 when it
// cannot be started or waited for, and -2 when it is killed after the limit.
int runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit)
{
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    // posix_spawn takes args[0] as a path and does not search PATH, so the caller passes a full
    // local path.
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // A program ended by SIGTERM (15) gives 143.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // The killed child is waited for so it does not remain as a zombie.
            waitpid(pid, &status, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Gives the account full access to "\\NODE\hklm\Software\Quarrow Systems\<keyName>" through
// SetACL.exe of the install folder. An empty account does nothing and returns 0. For account
// "DOMAIN\svc" the access entry is "n:DOMAIN\svc;p:full".
std::uint32_t SetRegistryPermissions(const std::string& installPath, const std::string& account,
                                     const std::string& node, const std::string& keyName)
{
    installLog().write("--SetRegistryPermissions for InstallPath(%s) Account(%s) Node(%s) RegKey(%s)",
                       installPath.c_str(), account.c_str(), node.c_str(), keyName.c_str());
    if (account.empty()) return 0;
    // The account becomes one field of the tool's access entry: nothing in it may start another field.
    if (account.find_first_of(";\"\r\n") != std::string::npos) {
        installLog().write("ERROR: SetRegistryPermissions: invalid account name");
        return ERROR_INVALID_PARAMETER;
    }
    std::string folder = installPath;
    while (!folder.empty() && folder.back() == '\\') folder.pop_back();
    const std::string program = folder + "\\SetACL.exe";
    const std::string object = "\\\\" + node + "\\hklm\\Software\\Quarrow Systems\\" + keyName;
    const std::string entry = "n:" + account + ";p:full";
    // The quotes are only in the log line: runProgram gets each argument separately and unquoted.
    installLog().write("SetRegistryPermissions args %s",
                       ("-on \"" + object + "\" -ot reg -actn ace -ace \"" + entry + "\"").c_str());
    const std::string local = WindowsPath::toLocal(program).string();
    const int exitCode =
        local.empty() ? -1
                      : runProgram({local, "-on", object, "-ot", "reg", "-actn", "ace", "-ace", entry},
                                   libraryState().timings.toolLimit);
    std::uint32_t result = 0;
    // -1 covers both a program path that cannot be mapped and a failed start; -2 becomes 1460. Any
    // other exit code of the tool, including 128 plus a signal, is passed on as it is.
    if (exitCode == -1) result = ERROR_FILE_NOT_FOUND;
    else if (exitCode == -2) result = 1460;  // time-out
    else result = static_cast<std::uint32_t>(exitCode);
    installLog().write("SetRegistryPermissions finished, return code: %u", result);
    return result;
}
