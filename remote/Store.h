#pragma once
// A folder of files reached by names relative to its root: the upgrade keeps its downloads in one.

#include <filesystem>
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
    // Every file of the store, as names relative to its root.
    virtual std::vector<std::string> list() = 0;
    virtual void remove(const std::string& name) = 0;
    virtual std::filesystem::path fullPath(const std::string& name) { return name; }
};

}  // namespace Vexil
