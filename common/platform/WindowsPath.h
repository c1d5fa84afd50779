#pragma once
// Windows paths as the settings write them ("C:\...", "\\NODE\C$\..."), and where they lie here: a drive of a host
// is the folder <system root>/hosts/<HOST>/drives/<letter>. Both "\" and "/" separate.

#include <cstddef>
#include <filesystem>
#include <string>

namespace Vexil {

class WindowsPath {
public:
    static bool isSeparator(char c) { return c == '\\' || c == '/'; }

    // Length of the root part: a drive ("C:") or server ("\\server") with the separators after it, or the
    // separators a path starts with. 0 for a relative path.
    static std::size_t rootLength(const std::string& path);

    // The text after the last separator that follows the root part (empty when the path ends with one).
    static std::string fileName(const std::string& path);

    // The path without its last component and the separators before it; the root part always stays.
    static std::string parent(const std::string& path);

    // The local file-system path of a drive path of this host (a path that starts with a separator is on drive
    // C) or of an administrative share \\NODE\X$\... of a node. ".." never leads above the drive. Links below the
    // drive folder are resolved: the path returned is the one they lead to. Empty for a relative path, any other
    // share, or a path whose links lead outside the drive folder.
    static std::filesystem::path toLocal(const std::string& path);

    // Where a file output opens a settings path: a path that is already one of this system's own ("/var/log/...",
    // no backslash; the program's own folder, the default of heartbeat and cache folders, is one) stays as it is;
    // any other is put on its drive as toLocal does, but as written: the links on it are left to the file output,
    // which judges every link of the whole path by one rule (a folder moved to another disk by an administrator's
    // link is followed). Empty for a relative path or any other share.
    static std::filesystem::path toLocalOrOwn(const std::string& path);
};

}  // namespace Vexil
