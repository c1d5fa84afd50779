#pragma once
// The upgrade folder as a store: names are paths relative to the root, "\" and "/" both separate. A name never
// leads out of the root: ".." steps, drive or stream colons and links that resolve outside are refused.

#include "remote/Store.h"

#include <filesystem>
#include <string>
#include <vector>

namespace Vexil {

class FileSystemStore : public Store {
public:
    FileSystemStore() = default;
    explicit FileSystemStore(const std::filesystem::path& root) : root_(root) {}

    const std::filesystem::path& getRoot() const { return root_; }
    void setRoot(const std::filesystem::path& root) { root_ = root; }

    // Throws std::filesystem::filesystem_error "status" when the query fails for another reason than a missing file.
    bool exists(const std::string& name) override;
    // Throws std::runtime_error "Path Does Not exist: <name>", "Error: <system text>" or "Error opening file store.".
    std::string read(const std::string& name) override;
    // Reads the file through one descriptor (never through a link) in blocks of 64 KiB; errors as read().
    void readPieces(const std::string& name, const Sink& sink) override;
    // Regular files below the root, sub-folders included, names with "/" between folders; links are left out, and so
    // are names no store name can spell (a colon, a backslash: logged). A root that cannot be walked gives an empty
    // list.
    std::vector<std::string> list() override;
    // Throws std::runtime_error "File does not exist: <full path>" when there was nothing to remove.
    void remove(const std::string& name) override;
    // The root joined with the name (one separator between, whichever the name starts with). Throws
    // std::runtime_error for a store without a root, or a name that is empty, steps out with "..", holds a colon or
    // NUL, or resolves (through links) to a place outside the root.
    std::filesystem::path fullPath(const std::string& name) override;

    // Creates or truncates the file (mode 0600, never through a link) and writes the text.
    void write(const std::string& name, const std::string& text);
    // True when the root path exists and is not a folder: the same test as exists(), so an existing root folder
    // gives false.
    bool rootExists();
    // Creates the root folder with mode 0700. An existing folder is kept only when it is the agent's own: a folder
    // (not a link) owned by this process's user with mode 0700. Throws filesystem_error "create_directory".
    void createRoot();

    // Whether a name from outside (a manager answer, a signed release text) can name a file of a store.
    static bool isSafeName(const std::string& name);

private:
    std::filesystem::path root_;
};

}  // namespace Vexil
