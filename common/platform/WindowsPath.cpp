#include "common/platform/WindowsPath.h"

#include "common/platform/PlatformRoot.h"

#include <cctype>
#include <vector>

namespace Vexil {

namespace {

bool isDrive(const std::string& path)
{
    return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

bool isServer(const std::string& path)
{
    return path.size() >= 3 && WindowsPath::isSeparator(path[0]) && WindowsPath::isSeparator(path[1]) &&
           !WindowsPath::isSeparator(path[2]);
}

std::vector<std::string> components(const std::string& text)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : text + "\\") {
        if (!WindowsPath::isSeparator(c)) {
            part += c;
            continue;
        }
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
    }
    return parts;
}

// The drive folder of a drive path of this host or of an administrative share of a node, and the path in it as
// written (".." never leading above the drive), no link looked at. Empty for any other path.
struct OnDrive {
    std::filesystem::path driveFolder;
    std::filesystem::path local;
};

OnDrive onDrive(const std::string& path)
{
    std::string host;
    char drive = 'C';
    std::string rest;
    if (isDrive(path)) {
        drive = path[0];
        rest = path.substr(2);
    } else if (isServer(path)) {
        // \\NODE\X$\...: the only shares a node's folder holds. ".." below stays within the share.
        const std::size_t serverEnd = WindowsPath::rootLength(path);
        std::size_t shareEnd = serverEnd;
        while (shareEnd < path.size() && !WindowsPath::isSeparator(path[shareEnd])) ++shareEnd;
        const std::string share = path.substr(serverEnd, shareEnd - serverEnd);
        if (share.size() != 2 || share[1] != '$' || !std::isalpha(static_cast<unsigned char>(share[0]))) return {};
        host = path.substr(2, path.find_first_of("\\/", 2) - 2);
        drive = share[0];
        rest = path.substr(shareEnd);
    } else if (!path.empty() && WindowsPath::isSeparator(path[0])) {
        rest = path;
    } else {
        return {};
    }
    const std::string hostFolder = PlatformRoot::hostDirectory(host);
    if (hostFolder.empty()) return {};
    OnDrive found;
    found.driveFolder = std::filesystem::path(hostFolder) / "drives" /
                        std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(drive))));
    found.local = found.driveFolder;
    for (const auto& part : components(rest)) found.local /= part;
    return found;
}

}  // namespace

std::size_t WindowsPath::rootLength(const std::string& path)
{
    std::size_t length = 0;
    if (isDrive(path)) {
        length = 2;
    } else if (isServer(path)) {
        length = 2;
        while (length < path.size() && !isSeparator(path[length])) ++length;
    }
    while (length < path.size() && isSeparator(path[length])) ++length;
    return length;
}

std::string WindowsPath::fileName(const std::string& path)
{
    const std::size_t root = rootLength(path);
    std::size_t start = root;
    for (std::size_t i = root; i < path.size(); ++i) {
        if (isSeparator(path[i])) start = i + 1;
    }
    return path.substr(start);
}

std::string WindowsPath::parent(const std::string& path)
{
    const std::size_t root = rootLength(path);
    std::size_t end = path.size();
    while (end > root && !isSeparator(path[end - 1])) --end;
    while (end > root && isSeparator(path[end - 1])) --end;
    return path.substr(0, end);
}

std::filesystem::path WindowsPath::toLocal(const std::string& path)
{
    const OnDrive found = onDrive(path);
    if (found.driveFolder.empty()) return {};
    const std::filesystem::path& driveFolder = found.driveFolder;
    const std::filesystem::path& local = found.local;
    // A link inside the drive folder may lead anywhere: the folders of the path are resolved, and refused when
    // they land outside. The last name is kept as it is (a link there is opened without following it, or
    // replaced), unless it is a link to a folder outside: walking it would leave the drive.
    std::error_code error;
    const std::filesystem::path resolvedDrive = std::filesystem::weakly_canonical(driveFolder, error);
    if (error) return {};
    const auto inside = [&](const std::filesystem::path& path) {
        const std::filesystem::path below = path.lexically_relative(resolvedDrive);
        return !below.empty() && *below.begin() != "..";
    };
    if (local == driveFolder) return driveFolder;
    const std::filesystem::path folder = std::filesystem::weakly_canonical(local.parent_path(), error);
    if (error || !inside(folder)) return {};
    const std::filesystem::path last = folder / local.filename();
    if (std::filesystem::is_symlink(last, error) && std::filesystem::is_directory(last, error)) {
        const std::filesystem::path target = std::filesystem::canonical(last, error);
        if (error || !inside(target)) return {};
    }
    const std::filesystem::path below = last.lexically_relative(resolvedDrive);
    return below == "." ? driveFolder : driveFolder / below;
}

std::filesystem::path WindowsPath::toLocalOrOwn(const std::string& path)
{
    if (!path.empty() && path.front() == '/' && path.find('\\') == std::string::npos) return path;
    return onDrive(path).local;
}

}  // namespace Vexil
