#pragma once
// A folder of files reached by names relative to its root: the upgrade keeps its downloads in one.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Vexil {

class Store {
public:
    virtual ~Store() = default;
    // True when the name is a file of the store (a folder is not).
    virtual bool exists(const std::string& name) = 0;
    // The whole file, bytes unchanged.
    virtual std::string read(const std::string& name) = 0;
    // The file's bytes in pieces, in order, without holding the whole file: for files as large as a download.
    // Errors as read().
    using Sink = std::function<void(const char* data, std::size_t size)>;
    virtual void readPieces(const std::string& name, const Sink& sink)
    {
        const std::string content = read(name);
        sink(content.data(), content.size());
    }
    // Every file of the store, as names relative to its root.
    virtual std::vector<std::string> list() = 0;
    virtual void remove(const std::string& name) = 0;
    virtual std::filesystem::path fullPath(const std::string& name) { return name; }
};

}  // namespace Vexil
