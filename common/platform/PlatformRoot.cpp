#include "common/platform/PlatformRoot.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
    if (given != lastGiven || lastResolved.empty()) {
        std::error_code error;
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(given, error);
        lastGiven = given;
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
    if (gethostname(buffer, sizeof buffer - 1) != 0) return "LOCALHOST";
    std::string host = normaliseHostName(buffer);
    return host.empty() ? "LOCALHOST" : host;
}

std::string PlatformRoot::normaliseHostName(const std::string& name)
{
    std::string host = name;
    while (!host.empty() && (host.front() == '\\' || host.front() == '/')) host.erase(0, 1);
    // An address is a host of its own: cut at its first dot, 127.0.0.1 and 127.0.0.2 would both be "127".
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1) return host;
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
    return name.empty() || normaliseHostName(name) == localHostName();
}

std::string PlatformRoot::hostDirectory(const std::string& host)
{
    std::string name = host.empty() ? localHostName() : normaliseHostName(host);
    if (name.empty()) return {};
    return systemRoot() + "/hosts/" + name;
}

bool PlatformRoot::makePrivateDirectory(const std::string& path)
{
    if (path.empty()) return false;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makePrivateDirectory(path.substr(0, slash))) return false;
    if (mkdir(path.c_str(), 0700) == 0) return true;
    return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace Vexil
