#pragma once
// The part file of a download: chunks are written at their offsets as they arrive. Failures show in the object's
// state (good/fail, as a stream's), never as exceptions.
//
// The file is created once and written through that one descriptor until it is closed: a link swapped in for its
// name meanwhile changes nothing.

#include <cstdint>
#include <filesystem>
#include <string>

namespace Vexil {

class ChunkFile {
public:
    // Downloads stop short of 4 GiB: the design's offsets are 32-bit.
    static constexpr std::uint64_t DefaultMaxSize = 0xFFFFFFFFull;

    ChunkFile() = default;
    ~ChunkFile();
    ChunkFile(const ChunkFile&) = delete;
    ChunkFile& operator=(const ChunkFile&) = delete;

    // Creates or truncates the file (mode 0600, never through a link) and keeps it open for writing. A file still
    // open from an abandoned download is closed first, so every download starts from an empty file.
    void open(const std::filesystem::path& path);
    // Writes the bytes at index x chunk size. Refused (fail state, nothing written) when the bytes are longer than
    // the chunk size or would end past the size bound; the caller tests the state.
    void writeChunk(std::uint16_t index, std::uint32_t chunkSize, const std::string& bytes);
    // Closes the file; a failure sets the fail state.
    void close();

    bool is_open() const { return fd_ >= 0; }
    bool good() const { return !failed_; }
    bool fail() const { return failed_; }
    explicit operator bool() const { return !failed_; }
    void clear() { failed_ = false; }

    // The bound on the file's size: the signed size of the release when it gives one.
    std::uint64_t getMaxSize() const { return maxSize_; }
    void setMaxSize(std::uint64_t bytes) { maxSize_ = bytes; }

private:
    int fd_ = -1;
    bool failed_ = false;
    std::uint64_t maxSize_ = DefaultMaxSize;
};

}  // namespace Vexil
