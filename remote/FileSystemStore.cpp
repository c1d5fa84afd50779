/*
 * Maps store names onto files below one root folder and reads, writes, lists and removes them with
 * POSIX calls. Each method that takes a name goes through fullPath, which checks the name with
 * isSafeName, joins its elements onto root_ and then requires, through liesBelow, that the joined
 * path still lies below the root once links are resolved. readPieces and write open with
 * O_NOFOLLOW, so a link as the last element is refused as well. list walks the root itself and
 * keeps only regular files whose relative names pass the same name check, so every listed name can
 * be handed back to the other methods.
 */
#include "remote/FileSystemStore.h"

#include "common/Logging.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace fs = std::filesystem;

namespace {

bool isSeparator(char c)
{
    // Both separators count on every platform, so a name written with backslashes maps to the same
    // elements as one written with slashes.
    return c == '\\' || c == '/';
}

// The name's elements between separators, "." and empty ones left out.
std::vector<std::string> elementsOf(const std::string& name)
{
    std::vector<std::string> elements;
    std::string element;
    // The appended separator flushes the last element: "a\.\b//c" gives "a", "b" and "c".
    for (char c : name + '/') {
        if (!isSeparator(c)) {
            element += c;
            continue;
        }
        if (!element.empty() && element != ".") elements.push_back(element);
        element.clear();
    }
    return elements;
}

bool isMissing(const std::error_code& error)
{
    // ENOTDIR also means the path is not there, when an element on the way to it is a plain file.
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// True when the path lies below the folder once both are resolved through their links.
bool liesBelow(const fs::path& path, const fs::path& folder)
{
    std::error_code error;
    // weakly_canonical resolves links in the part that exists and normalizes the rest, so a file
    // not yet created can still be checked.
    const fs::path resolvedFolder = fs::weakly_canonical(folder, error);
    if (error) throw fs::filesystem_error("weakly_canonical", folder, error);
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (error) throw fs::filesystem_error("weakly_canonical", path, error);
    auto inFolder = resolvedFolder.begin();
    auto inPath = resolved.begin();
    // Each element of the folder must equal the path's element at the same place; for folder
    // "/srv/up" and path "/srv/upx/a" the third elements "up" and "upx" differ, so the result is
    // false.
    for (; inFolder != resolvedFolder.end(); ++inFolder, ++inPath) {
        // A trailing separator of the folder shows as an empty last element.
        if (inFolder->empty() && std::next(inFolder) == resolvedFolder.end()) break;
        if (inPath == resolved.end() || *inPath != *inFolder) return false;
    }
    // The path needs at least one further element, so the folder does not lie below itself.
    return inPath != resolved.end() && !inPath->empty();
}

}  // namespace

bool FileSystemStore::isSafeName(const std::string& name)
{
    // Colons are refused wherever they stand, and a NUL would cut the name short at the system
    // call.
    if (name.find('\0') != std::string::npos || name.find(':') != std::string::npos) return false;
    const auto elements = elementsOf(name);
    // A name of only separators and "." has no elements and is refused, as is any name with a ".."
    // element such as "a/../b".
    return !elements.empty() && std::find(elements.begin(), elements.end(), "..") == elements.end();
}

fs::path FileSystemStore::fullPath(const std::string& name)
{
    // Without a root every name would be a name in the current folder.
    if (root_.empty()) throw std::runtime_error("The store has no folder: " + name);
    if (!isSafeName(name)) throw std::runtime_error("Invalid file name for the store: " + name);
    fs::path path = root_;
    // Joining element by element keeps the path below root_: appending a name that starts with a
    // separator through /= would replace the whole path with an absolute one.
    for (const auto& element : elementsOf(name)) path /= element;
    // Links inside the store could still lead elsewhere, which only this check after resolution
    // catches.
    if (!liesBelow(path, root_)) throw std::runtime_error("File name leads out of the store: " + name);
    return path;
}

bool FileSystemStore::exists(const std::string& name)
{
    const fs::path path = fullPath(name);
    std::error_code error;
    // fs::status follows links; a missing file gives false instead of an error, and a folder
    // counts as no file.
    const fs::file_status status = fs::status(path, error);
    if (error && !isMissing(error)) throw fs::filesystem_error("status", path, error);
    if (status.type() == fs::file_type::none) throw fs::filesystem_error("exists", path, error);
    return fs::exists(status) && !fs::is_directory(status);
}

std::string FileSystemStore::read(const std::string& name)
{
    std::string content;
    readPieces(name, [&](const char* data, std::size_t size) { content.append(data, size); });
    return content;
}

void FileSystemStore::readPieces(const std::string& name, const Sink& sink)
{
    const fs::path path = fullPath(name);
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, which the fstat check
    // below then refuses; a link as the last element fails the open and gives the "Error:"
    // message.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) throw std::runtime_error("Path Does Not exist: " + name);
        throw std::runtime_error("Error: " + std::string(std::strerror(errno)));
    }
    // Closes the descriptor on every way out, also when the sink throws.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // A folder, a pipe or a device is no file to read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) throw std::runtime_error("Error opening file store.");
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read cut short by a signal is repeated; zero bytes means the end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("Error opening file store.");
        if (n == 0) return;
        sink(buffer, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> FileSystemStore::list()
{
    std::vector<std::string> names;
    std::error_code error;
    // The error overload lets a missing or unreadable root give an empty list instead of throwing.
    fs::recursive_directory_iterator walk(root_, error);
    if (error) return names;
    // An increment error is checked at the top of the next round and again after the loop, since
    // the walk can reach its end with the error set.
    for (const fs::recursive_directory_iterator end; walk != end; walk.increment(error)) {
        if (error) throw fs::filesystem_error("recursive_directory_iterator::increment", root_, error);
        const fs::directory_entry& entry = *walk;
        // A link could name a file outside the folder: only files that are really here count.
        std::error_code statusError;
        // symlink_status does not follow the entry, so a link to a regular file shows as a link
        // and is skipped.
        const fs::file_status own = entry.symlink_status(statusError);
        if (statusError && !isMissing(statusError)) throw fs::filesystem_error("status", entry.path(), statusError);
        if (statusError || !fs::is_regular_file(own)) continue;
        // generic_string puts "/" between folders; a backslash is a plain character in a file name
        // here, but elementsOf would split on it, so such a name would point at another file.
        std::string name = entry.path().lexically_relative(root_).generic_string();
        // A name a store cannot spell is no file of it; it must not stop the others from being read.
        if (name.find('\\') != std::string::npos || !isSafeName(name)) {
            VLOG(Severity::warning, "Store") << "File skipped, its name cannot be a store name: " << name;
            continue;
        }
        names.push_back(std::move(name));
    }
    if (error) throw fs::filesystem_error("recursive_directory_iterator::increment", root_, error);
    return names;
}

void FileSystemStore::remove(const std::string& name)
{
    const fs::path path = fullPath(name);
    // fs::remove without an error_code throws filesystem_error for failures other than a missing
    // file.
    if (!fs::remove(path)) throw std::runtime_error("File does not exist: " + path.string());
}

void FileSystemStore::write(const std::string& name, const std::string& text)
{
    const fs::path path = fullPath(name);
    // Mode 0600 applies only when the file is created; an existing file is truncated and keeps its
    // mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw fs::filesystem_error("open", path, std::error_code(errno, std::generic_category()));
    std::size_t written = 0;
    int failure = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes is taken as EIO, so the loop cannot spin.
            failure = n < 0 ? errno : EIO;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    // The close result is still checked, but the first failure is the one thrown.
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure != 0) throw fs::filesystem_error("write", path, std::error_code(failure, std::generic_category()));
}

bool FileSystemStore::rootExists()
{
    std::error_code error;
    const fs::file_status status = fs::status(root_, error);
    if (error && !isMissing(error)) throw fs::filesystem_error("status", root_, error);
    return fs::exists(status) && !fs::is_directory(status);
}

void FileSystemStore::createRoot()
{
    if (root_.empty()) throw fs::filesystem_error("create_directory", root_, std::make_error_code(std::errc::invalid_argument));
    // mkdir creates only the last element; a missing parent gives ENOENT and the throw below.
    if (::mkdir(root_.c_str(), 0700) == 0) return;
    const std::error_code error(errno, std::generic_category());
    if (error != std::errc::file_exists) throw fs::filesystem_error("create_directory", root_, error);
    // What is downloaded and started from here must be out of reach of other users.
    struct stat info {};
    // lstat looks at the entry itself, so a link to a folder fails the S_ISDIR test.
    if (::lstat(root_.c_str(), &info) != 0) throw fs::filesystem_error("create_directory", root_, error);
    // The 07777 mask includes the setuid, setgid and sticky bits, so only exactly 0700 passes:
    // 0755 or 01700 is refused.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 07777) != 0700) {
        throw fs::filesystem_error("create_directory: not a folder of the agent's own with mode 0700", root_,
                                   std::make_error_code(std::errc::permission_denied));
    }
}

}  // namespace Vexil
