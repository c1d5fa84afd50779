/*
 * Resolves the system root, turns host names into folder names and opens or creates folders so
 * that below the root no symbolic link is followed. systemRoot caches its resolution under a
 * mutex, and hostDirectory builds on it and on normaliseHostName. makePrivateDirectory and
 * openFolder both split on belowRoot: outside the root, folders are made with stat and mkdir,
 * links and all; below it, openFolder walks part by part with openat from a descriptor of the
 * root.
 */
#include "common/platform/PlatformRoot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace Vexil {

std::string PlatformRoot::systemRoot()
{
    const char* variable = std::getenv("VEXIL_SYSTEM_ROOT");
    const std::string given = variable && *variable ? variable : "/var/lib/vexil";
    // Resolved once: a root moved to another disk through a link (the root itself or a folder above it) is used
    // where it really lies, so that the refusal of links on the way to the store and the logs holds below it only.
    static std::mutex mutex;
    static std::string lastGiven;
    static std::string lastResolved;
    std::lock_guard<std::mutex> guard(mutex);
    // Resolved again only when the variable changes or nothing is cached yet; weakly_canonical
    // resolves links in the part that exists and keeps the rest, so a root not yet created still
    // gives a path.
    if (given != lastGiven || lastResolved.empty()) {
        std::error_code error;
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(given, error);
        lastGiven = given;
        // On an error the given text is kept; trailing slashes are then cut, except a lone "/", so
        // that root + "/hosts" has no double slash and belowRoot's prefix compare holds.
        lastResolved = error || resolved.empty() ? given : resolved.string();
        while (lastResolved.size() > 1 && lastResolved.back() == '/') lastResolved.pop_back();
    }
    return lastResolved;
}

std::string PlatformRoot::localHostName()
{
    const char* name = std::getenv("VEXIL_HOST_NAME");
    if (name && *name) return normaliseHostName(name);
    char buffer[256] = {};
    // One byte less than the buffer, so the zeroed last byte still ends the string if the name is
    // cut short.
    if (gethostname(buffer, sizeof buffer - 1) != 0) return "LOCALHOST";
    std::string host = normaliseHostName(buffer);
    // A machine name that normalising refuses (a character other than letters, digits, "-" and
    // "_") becomes LOCALHOST.
    return host.empty() ? "LOCALHOST" : host;
}

std::string PlatformRoot::normaliseHostName(const std::string& name)
{
    std::string host = name;
    while (!host.empty() && (host.front() == '\\' || host.front() == '/')) host.erase(0, 1);
    // An address is a host of its own: cut at its first dot, 127.0.0.1 and 127.0.0.2 would both be "127".
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) return host;
    // "web01.corp" becomes "web01" and then "WEB01"; a name that starts with a dot becomes empty
    // and is refused below.
    host = host.substr(0, host.find('.'));
    if (host.empty() || host.size() > 63) return {};
    for (char& c : host) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!plain) return {};
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return host;
}

bool PlatformRoot::isLocalHost(const std::string& name)
{
    // Compared after normalising, so "\\web01.corp" matches a local name of WEB01.
    return name.empty() || normaliseHostName(name) == localHostName();
}

std::string PlatformRoot::hostDirectory(const std::string& host)
{
    // An empty host stands for this machine.
    std::string name = host.empty() ? localHostName() : normaliseHostName(host);
    if (name.empty()) return {};
    return systemRoot() + "/hosts/" + name;
}

namespace {

// Creates the folder and its missing parents, through any link on the way.
bool makeFolders(const std::string& path)
{
    if (path.empty()) return false;
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder here.
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    auto slash = path.find_last_of('/');
    // Parents first, by recursion up to the first "/"; a relative path stops at its first name.
    if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash))) return false;
    if (mkdir(path.c_str(), 0700) == 0) return true;
    // EEXIST is accepted only when a folder now stands there, as when another process made it in
    // between.
    return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool belowRoot(const std::string& path, const std::string& root)
{
    // The "/" after the prefix keeps "/var/lib/vexil2" from counting as below "/var/lib/vexil",
    // and the root itself is not below it.
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

bool PlatformRoot::makePrivateDirectory(const std::string& path)
{
    // Outside the root the folder is the caller's to name, links and all.
    if (!belowRoot(path, systemRoot())) return makeFolders(path);
    // The walk in openFolder does the creating and the link checks; the descriptor is only needed
    // to learn that it succeeded.
    const int folder = openFolder(path, true);
    if (folder < 0) return false;
    ::close(folder);
    return true;
}

int PlatformRoot::openFolder(const std::string& path, bool create, std::string* reason)
{
    const auto refuse = [&](int error, const std::string& why) {
        if (reason) *reason = why;
        errno = error;
        return -1;
    };
    if (path.empty()) return refuse(ENOENT, "no folder given");
    const std::string root = systemRoot();
    const bool below = belowRoot(path, root);
    const std::string first = below ? root : path;
    if (create && !makeFolders(first)) return refuse(errno, "cannot create " + first + ": " + std::strerror(errno));
    // The resolved root is opened through links; a folder outside the root is refused when its
    // last name is a link.
    int folder = ::open(first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (below ? 0 : O_NOFOLLOW));
    if (folder < 0) return refuse(errno, "cannot open " + first + ": " + std::strerror(errno));
    if (!below) return folder;

    std::string walked = root;
    // For root + "/hosts/WEB01/" the parts are "hosts", "WEB01" and a trailing empty one, which is
    // skipped.
    for (std::size_t start = root.size() + 1; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        walked += "/" + part;
        // Refused because openat would climb above the folder just checked, possibly out of the
        // root.
        if (part == "..") {
            ::close(folder);
            return refuse(EINVAL, walked + ": a \"..\" part below the system root " + root);
        }
        int next = ::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST is tolerated when another process made it in between; the open below keeps
            // O_NOFOLLOW, so a link put there meanwhile is still refused.
            if (::mkdirat(folder, part.c_str(), 0700) != 0 && errno != EEXIST) {
                const int error = errno;
                ::close(folder);
                return refuse(error, "cannot create " + walked + ": " + std::strerror(error));
            }
            next = ::openat(folder, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            const int error = errno;
            struct stat st {};
            // Checked without following, so a link is told apart from a missing or unreadable
            // folder by what stands there, not by the error code alone.
            const bool link = ::fstatat(folder, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            ::close(folder);
            if (link)
                return refuse(ELOOP, walked + " is a symbolic link: below the system root " + root +
                                         " nothing is reached through a link, which could lead out of it (a folder "
                                         "moved elsewhere goes with the whole root, linked at the root or above it)");
            return refuse(error, "cannot open " + walked + ": " + std::strerror(error));
        }
        ::close(folder);
        folder = next;
    }
    return folder;
}

}  // namespace Vexil
