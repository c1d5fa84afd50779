/*
 * Copies an installation from this machine to other cluster nodes. RemoteUpgrade checks the
 * install folder, lists the cluster nodes and calls RemoteFileInstall for each node other than
 * this computer. RemoteFileInstall makes the node's install folder below the platform root and
 * copies each installation file with copyOver; when a target cannot be replaced, it moves that
 * target aside and tries once more. CopyToRemoteRegistry stands apart: it reads the values of one
 * local HKEY_LOCAL_MACHINE key and replaces the node's values inside one registry store
 * transaction. Each step is written to the install log.
 */
#include "installer/NodeCopy.h"

#include "installer/ClusterResources.h"
#include "installer/LibraryState.h"

#include "common/platform/PlatformRoot.h"
#include "common/platform/RegistryStore.h"
#include "common/platform/WinRegistry.h"
#include "common/platform/WindowsPath.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace Vexil;

namespace {

// The longest install path that is used. RemoteFileInstall cuts its path to this many characters,
// and RemoteUpgrade passes it to textArgument as the limit.
constexpr std::size_t maxPath = 1023;

// Writes the source into a new file beside the target and renames it over the target: a reader of the target sees
// the old file or the new one, and a link at the target's name is replaced, never followed. 0 or errno.
int copyOver(const std::filesystem::path& source, const std::filesystem::path& target)
{
    // O_NOFOLLOW refuses a source whose last path component is a symbolic link.
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return errno;
    struct stat st {};
    // The new file takes the source's permission bits masked with 0755, so it gets no group or
    // other write bit and no set-id bits.
    fstat(in, &st);
    // The temporary file sits in the target's own folder, so the rename stays on one file system.
    // For example, "agent.dll" with process 4242 gives "agent.dll.copy4242".
    const std::string temporary = target.string() + ".copy" + std::to_string(getpid());
    // O_EXCL together with O_NOFOLLOW fails on any existing name, a link included, so nothing is
    // ever written through an object that was already there.
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0755);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return error;
    }
    int error = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) break;
        // A short write counts as a failure. Since errno may not be set then, EIO is reported.
        if (n < 0 || ::write(out, buffer, static_cast<size_t>(n)) != n) {
            error = errno ? errno : EIO;
            break;
        }
    }
    ::close(in);
    // A close error of the output file is kept, because data may fail to reach the file only at
    // that point. An earlier read or write error takes precedence.
    if (::close(out) != 0 && !error) error = errno;
    // The rename happens only after every byte was written and the file closed, so a failed copy
    // never replaces the target.
    if (!error && std::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    // On any failure the temporary file is removed and the target keeps its old content.
    if (error) ::unlink(temporary.c_str());
    return error;
}

}  // namespace

int RemoteFileInstall(const std::string& node, const std::string& installPath)
{
    installLog().write("--RemoteFileInstall()");
    if (node.empty() || installPath.empty()) {
        installLog().write("ERROR: Invalid hostname or install path");
        // Every stop before the file loop returns 0, including this one. Return value 1 only means
        // the loop was reached.
        return 0;
    }
    // The path is cut to maxPath characters before the node's folder is derived from it.
    const std::string path = installPath.substr(0, maxPath);
    const std::string target = nodeInstallFolder(node, path);
    // An empty folder from nodeInstallFolder stops the install without a log line from this
    // function.
    if (target.empty()) return 0;
    installLog().write("Attempting to create directory: %s", target.c_str());
    const std::filesystem::path local = WindowsPath::toLocal(target);
    // The host's directory under the platform root, found from the normalised node name. If it is
    // not a directory, the node counts as unreachable.
    const std::string hostFolder = PlatformRoot::hostDirectory(PlatformRoot::normaliseHostName(node));
    std::error_code error;
    // A node that is not there has no share to create anything on.
    if (local.empty() || hostFolder.empty() || !std::filesystem::is_directory(hostFolder, error)) {
        installLog().write("ERROR creating directory [%lu]", 53UL);
        return 0;
    }
    // Below the root as every folder the library makes: never through a link on the way.
    std::string refused;
    // The folder is created when missing, and refused receives the reason for a refusal. The
    // descriptor is closed right away because only the folder's existence matters here.
    const int made = PlatformRoot::openFolder(local.string(), true, &refused);
    if (made < 0) {
        installLog().write("ERROR creating directory [%lu]: %s", static_cast<unsigned long>(errno), refused.c_str());
        return 0;
    }
    ::close(made);
    std::string folder = path;
    while (!folder.empty() && (folder.back() == '"' || folder.back() == '\\')) folder.pop_back();
    // This seeds rand, which supplies the suffix of a target that is moved aside.
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    for (const std::string& file : installationFiles()) {
        installLog().write("File: %s", file.c_str());
        const std::string source = folder + "\\" + file;
        const std::string destination = target + "\\" + file;
        installLog().write("CopyFile: %s --> %s", source.c_str(), destination.c_str());
        const std::filesystem::path from = WindowsPath::toLocal(source), to = WindowsPath::toLocal(destination);
        int rc = copyOver(from, to);
        if (rc == 0) continue;
        // The aside name is the destination plus a number from 0 to 32767, e.g. "agent.dll12345".
        // The rename's error is ignored and the copy is retried anyway.
        const std::string aside = destination + std::to_string(std::rand() % 32768);
        installLog().write("ERROR copying file[%lu]: %s --> %s: Retrying after rename", static_cast<unsigned long>(rc),
                           source.c_str(), aside.c_str());
        const std::filesystem::path asideLocal = WindowsPath::toLocal(aside);
        std::filesystem::rename(to, asideLocal, error);
        rc = copyOver(from, to);
        if (rc == 0) {
            installLog().write("SUCCESS copying file after rename. Trying to remove renamed file : %s", aside.c_str());
            // Removing the old file is best effort; its error is not checked.
            std::filesystem::remove(asideLocal, error);
        } else {
            installLog().write("ERROR copying file after rename[%lu]: %s --> %s", static_cast<unsigned long>(rc),
                               source.c_str(), destination.c_str());
            installLog().write("Rename rollback : %s --> %s", aside.c_str(), destination.c_str());
            // After a second failure the old file is moved back to its name. The loop then goes on
            // with the next file, and the function still returns 1.
            std::filesystem::rename(asideLocal, to, error);
        }
    }
    return 1;
}

int CopyToRemoteRegistry(const std::string& key, const std::string& node)
{
    installLog().write("--CopyToRemoteRegistry() : Node (%s) : key %s", node.c_str(), key.c_str());
    RegistryKey remote;
    // The node's HKEY_LOCAL_MACHINE handle; the target key is created below it.
    if (WinRegistry::connectRegistry(node, HKEY_LOCAL_MACHINE, remote) != ERROR_SUCCESS) {
        installLog().write("ERROR: Cannont open Remote Registry: %s (%s)", node.c_str(), key.c_str());
        return 0;
    }
    RegistryKey local;
    // The local key is read through the 64-bit registry view.
    if (WinRegistry::openKeyEx(RegistryKey(HKEY_LOCAL_MACHINE), key, KEY_READ | KEY_WOW64_64KEY, local) !=
        ERROR_SUCCESS) {
        installLog().write("ERROR: Cannont open local key for read: %s", key.c_str());
        return 0;
    }
    std::vector<std::string> names;
    // The value names are listed before anything on the node is touched. A failed listing returns
    // 0 without a log line.
    if (!WinRegistry::enumerateValues(local, names)) return 0;

    // The store for the same key path on the node. The transaction below needs it.
    const std::shared_ptr<RegistryStore> store = WinRegistry(HKEY_LOCAL_MACHINE, key, node).getStore();
    if (!store) {
        installLog().write("ERROR: Cannont open Remote Registry: %s (%s)", node.c_str(), key.c_str());
        return 0;
    }
    // The node's key is replaced in one change: a failure half-way leaves it as it was.
    RegistryStore::Transaction change(*store);
    RegistryKey target;
    // createKeyEx opens the node's key, or creates it if it is missing. It is only reached once
    // the transaction started in a good state.
    if (change.status() != RegistryStore::Status::ok ||
        WinRegistry::createKeyEx(remote, key, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, target) != ERROR_SUCCESS) {
        installLog().write("ERROR: Cannont open remote key for write: (%s) %s", node.c_str(), key.c_str());
        return 0;
    }
    std::vector<std::string> old;
    // The node's old values are deleted so the key ends up with exactly the local values. A failed
    // listing leaves old empty, and then nothing is deleted.
    WinRegistry::enumerateValues(target, old);
    for (const std::string& name : old)
        if (!WinRegistry::deleteValue(target, name)) return 0;
    installLog().write("Going to write registry values : (%s) %s", node.c_str(), key.c_str());
    unsigned long written = 0;
    // Each value is copied with its own type and raw data. The first value that cannot be read or
    // written returns 0 before the commit.
    for (const std::string& name : names) {
        std::uint32_t type = 0;
        std::string data;
        if (WinRegistry::queryValue(local, name, type, data) != ERROR_SUCCESS ||
            WinRegistry::setValue(target, name, type, data) != ERROR_SUCCESS) {
            installLog().write("ERROR: Cannont write registry value %s : (%s) %s", name.c_str(), node.c_str(),
                               key.c_str());
            return 0;
        }
        ++written;
    }
    // Nothing is committed until every deletion and write has succeeded. A failed commit is logged
    // with the same message as a failed open.
    if (change.commit() != RegistryStore::Status::ok) {
        installLog().write("ERROR: Cannont open remote key for write: (%s) %s", node.c_str(), key.c_str());
        return 0;
    }
    installLog().write("Wrote %lu registry values : (%s) %s", written, node.c_str(), key.c_str());
    return 1;
}

int RemoteUpgrade(const char* installPathArgument)
{
    installLog().write("--RemoteUpgrade()");
    std::string installPath;
    // The files of this folder are copied over the same folder of every node: only the installation's own.
    if (!textArgument("RemoteUpgrade", "install path", installPathArgument, maxPath, installPath) ||
        !installFolderText("RemoteUpgrade", installPath) || !recordedInstallFolder("RemoteUpgrade", installPath))
        return 0;
    installLog().write("Starting remote upgrade");
    installLog().write("Enumerating cluster nodes");
    // An empty node list is treated as failure.
    const ClusterNodeList nodes = EnumClusterNodes();
    if (nodes.empty()) {
        installLog().write("Failed to get list of nodes");
        return 0;
    }
    installLog().write("Processing nodes");
    const std::string local = localComputerName();
    installLog().write("LOCALHOST:%s", local.c_str());
    for (const std::string& node : nodes) {
        installLog().write("Processing node:%s", node.c_str());
        // sameText decides whether a node is this computer, which is skipped because it is the
        // copy source.
        if (sameText(node, local)) {
            installLog().write("Node is the localhost, skipping");
            continue;
        }
        // The node's result is not checked, so one failing node does not stop the others or change
        // the return value 1.
        RemoteFileInstall(node, installPath);
    }
    return 1;
}
