/*
 * Tracks which records of a reloaded cache file have left their queues and writes that progress
 * back into the file. settle marks positions under the mutex and advances prefix_, the run of
 * settled positions from the first. record appends a delivered marker carrying that prefix, or
 * discards the file once the prefix covers every position. Appends reopen the file each time
 * without creating it. After release or removal the live flag stops every further write.
 */
#include "events/LoadedCacheFile.h"

#include "common/Logging.h"
#include "events/CacheFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

VEXIL_FILE_LOGGER();

namespace Vexil {

// Every position starts settled, and only the queued ones are cleared. For example, positions 5,
// settled 2, loaded {3, 5} gives settled_ T T F T F and prefix_ 2. written_ starts at 2, so that
// marker is not written again.
LoadedCacheFile::LoadedCacheFile(std::filesystem::path path, std::uint64_t positions, std::uint64_t settled,
                                 const std::vector<std::uint64_t>& loaded)
    : path_(std::move(path)), settled_(positions, true), written_(settled)
{
    for (const auto position : loaded) {
        // Positions at or below the delivered count, or beyond the file's record count, are
        // ignored. This includes 0, so the index never underflows.
        if (position > settled && position <= positions) settled_[position - 1] = false;
    }
    while (prefix_ < settled_.size() && settled_[prefix_]) ++prefix_;
}

void LoadedCacheFile::settle(std::uint64_t position)
{
    std::lock_guard lock(mutex_);
    // Position 0 and positions past the end are ignored. Settling a position twice changes
    // nothing.
    if (position == 0 || position > settled_.size()) return;
    settled_[position - 1] = true;
    while (prefix_ < settled_.size() && settled_[prefix_]) ++prefix_;
}

void LoadedCacheFile::release()
{
    std::lock_guard lock(mutex_);
    live_ = false;
}

bool LoadedCacheFile::isLive()
{
    std::lock_guard lock(mutex_);
    return live_;
}

bool LoadedCacheFile::appendLine(const std::string& line)
{
    // Never creates the file and never follows a link: it is only ever the file that was loaded.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    // A failed open leaves errno for the warning that record prints.
    if (fd < 0) return false;
    // A short write counts as failure, and the close must succeed as well.
    const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    return ::close(fd) == 0 && ok;
}

void LoadedCacheFile::record()
{
    std::lock_guard lock(mutex_);
    // Once released or discarded, the file is no longer touched.
    if (!live_) return;
    // Every position is settled, so the file is discarded instead of being marked.
    if (prefix_ == settled_.size()) {
        live_ = false;
        const std::string failure = discard(path_);
        if (!failure.empty()) {
            // The file still holds its records: say that they are settled, or they would all be sent again.
            const bool marked = appendLine(CacheFile::deliveredMarker + std::to_string(prefix_) + "\n");
            VLOG(Severity::error, "---") << "Queue: Failed deleting referrenced cache file: " << path_.string() << " "
                                         << failure << (marked ? " (marked as delivered)" : "");
        }
        return;
    }
    // A marker is appended only when the prefix grew since the last marker that was written.
    if (prefix_ > written_) {
        if (appendLine(CacheFile::deliveredMarker + std::to_string(prefix_) + "\n")) {
            // written_ advances only on success, so the next record retries the same prefix.
            written_ = prefix_;
        } else if (!warned_) {
            // The warning is logged once per object, however many appends fail.
            warned_ = true;
            VLOG(Severity::warning, "---") << "Queue: Cannot note the delivered events in cache file " << path_.string()
                                           << ": " << std::strerror(errno) << "; they are sent again after a crash";
        }
    }
}

std::string LoadedCacheFile::discard(const std::filesystem::path& path)
{
    std::error_code ec;
    // A path that no longer exists makes remove return false without an error code, and that
    // counts as success.
    if (std::filesystem::remove(path, ec) || !ec) return {};
    const std::string removeError = ec.message();
    // When removal fails, the file is truncated in place, without creating it or following a link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && ::close(fd) == 0) {
        VLOG(Severity::warning, "---") << "Queue: Cannot remove cache file " << path.string() << " (" << removeError
                                       << "); emptied it instead";
        return {};
    }
    if (fd >= 0) ::close(fd);
    // errno here comes from the failed open or close.
    return removeError + ", and it cannot be emptied: " + std::strerror(errno);
}

}  // namespace Vexil
