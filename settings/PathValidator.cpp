/*
 * Checks a path text against Windows path rules and, when mustExist is set, against what the
 * host's file system holds. validate runs the textual checks first (empty, file name, absolute
 * root). Only then does query map the Windows path to a local one and classify it as missing, file
 * or directory. A missing file passes when its parent is an existing directory; a missing
 * directory never passes.
 */
#include "settings/PathValidator.h"

#include "common/platform/WindowsPath.h"

#include <filesystem>
#include <system_error>

namespace Vexil {

namespace {

enum class Found { missing, file, directory };

// What the host's drives hold at a Windows path; raises the validation failure for other errors.
Found query(const std::string& path, const std::string& value, bool ownPaths)
{
    // ownPaths chooses the mapping. An empty result means the path cannot be reached from this
    // host.
    const auto local = ownPaths ? WindowsPath::toLocalOrOwn(path) : WindowsPath::toLocal(path);
    if (local.empty()) {
        // Only a host's drives and administrative shares exist here.
        throw ValidationException("Failed validating path: " + value + " :The network path was not found.");
    }
    std::error_code ec;
    const auto status = std::filesystem::status(local, ec);
    // Not-found, and a file standing where a directory component is expected, both count as
    // missing; any other error rejects the value with the system's message.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw ValidationException("Failed validating path: " + value + " :" + ec.message());
    if (!std::filesystem::exists(status)) return Found::missing;
    return std::filesystem::is_directory(status) ? Found::directory : Found::file;
}

}  // namespace

// This constructor always makes a directory validator; file validators come only from the
// one-argument constructor.
PathValidator::PathValidator(const std::string& value, int emptyPolicy, bool mustExist, bool ownPaths)
    : Validatable(value), kind_(directory), emptyPolicy_(emptyPolicy), mustExist_(mustExist), ownPaths_(ownPaths)
{
}

void PathValidator::validate()
{
    if (value_.empty()) {
        // Any emptyPolicy other than 1 lets an empty value pass.
        if (emptyPolicy_ == 1) throw ValidationException("No path is specified : ");
        return;
    }
    if (kind_ == file) {
        const std::string name = WindowsPath::fileName(value_);
        // "C:\logs\" has an empty file name, so it is rejected as a file path.
        if (name.empty() || name == "." || name == "..")
            throw ValidationException("Path does not include a file name:" + value_);
    }
    // A root length of 0 means no drive, server or leading separator, as in "logs\a.txt".
    if (WindowsPath::rootLength(value_) == 0)
        throw ValidationException(value_ + " is not absolute, only absolute paths are supported");
    if (!mustExist_) return;

    const Found found = query(value_, value_, ownPaths_);
    if (found == Found::missing) {
        if (kind_ == directory) throw ValidationException("Directory path does not exist:" + value_);
        const std::string parent = WindowsPath::parent(value_);
        // With no parent to check, the missing file is accepted.
        if (parent.empty()) return;
        // A failure on the parent is reported with the full value, not with the parent's path.
        if (query(parent, value_, ownPaths_) != Found::directory)
            throw ValidationException("Invalid path, parent directory for file does not exist:" + value_);
        return;
    }
    if (kind_ == file && found == Found::directory) throw ValidationException("Invalid path, path is a directory:" + value_);
    if (kind_ == directory && found != Found::directory) throw ValidationException("Invalid path, path is a file:" + value_);
}

}  // namespace Vexil
