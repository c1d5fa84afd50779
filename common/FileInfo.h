#pragma once

#include <cstdint>
#include <string>

namespace Vexil {

// Facts about one file as the host reports them. Times are seconds since 1970-01-01 UTC.
struct FileInfo {
    std::uint64_t fileIndex = 0;
    std::uint32_t volumeSerialNumber = 0;
    std::uint32_t attributes = 0;
    std::uint64_t size = 0;
    std::int64_t lastAccessTime = 0;
    std::int64_t lastWriteTime = 0;
    std::int64_t creationTime = 0;
    std::string owner;  // DOMAIN\account
};

}  // namespace Vexil
