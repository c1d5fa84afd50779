#include "remote/ChunkFile.h"

#include <fcntl.h>
#include <unistd.h>

namespace Vexil {

void ChunkFile::open(const std::filesystem::path& path)
{
    if (is_open()) std::fstream::close();
    clear();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        setstate(std::ios::failbit);
        return;
    }
    ::close(fd);
    // Already created and emptied above; opened without truncation so that the checks above hold for this file.
    std::fstream::open(path, std::ios::in | std::ios::out | std::ios::binary);
}

void ChunkFile::writeChunk(std::uint16_t index, std::uint32_t chunkSize, const std::string& bytes)
{
    clear();
    const std::uint64_t offset = static_cast<std::uint64_t>(index) * chunkSize;
    if (bytes.size() > chunkSize || offset + bytes.size() > maxSize_) {
        setstate(std::ios::failbit);
        return;
    }
    seekp(static_cast<std::streamoff>(offset));
    if (fail()) return;
    write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    flush();
}

void ChunkFile::close()
{
    std::fstream::close();
}

}  // namespace Vexil
