#pragma once
// The part file of a download: chunks are written at their offsets as they arrive. Failures show in the stream
// state, never as exceptions.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace Vexil {

class ChunkFile : public std::fstream {
public:
    // Downloads stop short of 4 GiB: the design's offsets are 32-bit.
    static constexpr std::uint64_t DefaultMaxSize = 0xFFFFFFFFull;

    ChunkFile() = default;
    ~ChunkFile() override = default;

    // Creates or truncates the file (mode 0600, never through a link) and opens it for writing. A file still open
    // from an abandoned download is closed first, so every download starts from an empty file.
    void open(const std::filesystem::path& path);
    // Writes the bytes at index x chunk size. Refused (fail state, nothing written) when the bytes are longer than
    // the chunk size or would end past the size bound; the caller tests the stream state.
    void writeChunk(std::uint16_t index, std::uint32_t chunkSize, const std::string& bytes);
    // A failed close sets the fail state.
    void close();

    std::uint64_t getMaxSize() const { return maxSize_; }
    void setMaxSize(std::uint64_t bytes) { maxSize_ = bytes; }

private:
    std::uint64_t maxSize_ = DefaultMaxSize;
};

}  // namespace Vexil
