#pragma once
// The output file of a file destination and how it is rotated.

#include <cstdint>
#include <filesystem>
#include <string>

namespace Vexil {

struct FileTarget {
    std::filesystem::path path;
    bool stampFileNames = true;  // insert "_" and a rotation suffix before the extension
    bool useUtc = false;
    std::int32_t maxFileSizeMiB = 2048;

    // The path as 8-bit text in the file system's encoding.
    std::string pathText() const { return path.string(); }
};

}  // namespace Vexil
