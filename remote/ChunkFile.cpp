/*
 * Writes download chunks into one open file at index times chunk size with pwrite, keeping errors
 * in a fail flag that each write resets and close can only set.
 */
#include "remote/ChunkFile.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Vexil {

ChunkFile::~ChunkFile()
{
    if (fd_ >= 0) ::close(fd_);
}

void ChunkFile::open(const std::filesystem::path& path)
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    failed_ = fd_ < 0;
}

void ChunkFile::writeChunk(std::uint16_t index, std::uint32_t chunkSize, const std::string& bytes)
{
    clear();
    // Computed in 64 bits so the product cannot wrap: index 65535 with chunk size 65536 gives
    // 4294901760, which is then checked against maxSize_.
    const std::uint64_t offset = static_cast<std::uint64_t>(index) * chunkSize;
    if (fd_ < 0 || bytes.size() > chunkSize || offset + bytes.size() > maxSize_) {
        failed_ = true;
        return;
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::pwrite(fd_, bytes.data() + written, bytes.size() - written,
                                   static_cast<off_t>(offset + written));
        // A write cut short by a signal is retried, while zero bytes written counts as failure
        // rather than looping forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed_ = true;
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

void ChunkFile::close()
{
    if (fd_ < 0) return;
    failed_ = ::close(fd_) != 0 || failed_;
    fd_ = -1;
}

}  // namespace Vexil
