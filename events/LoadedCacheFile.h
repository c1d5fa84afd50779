#pragma once
// A cache file whose events were loaded back into queues. It stays on disk until each of its records has left its
// queue (delivered, dropped, or saved again into a cache file), so a crash after a restart loses nothing of the
// backlog. How far it is settled is appended to it, so its delivered records are not sent again at the next start;
// once it is settled whole it is removed, or emptied where it cannot be removed.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace Vexil {

class LoadedCacheFile {
public:
    // positions: record lines in the file; settled: the first records already delivered; loaded: the positions of
    // the records now queued (every other position counts as settled).
    LoadedCacheFile(std::filesystem::path path, std::uint64_t positions, std::uint64_t settled,
                    const std::vector<std::uint64_t>& loaded);
    LoadedCacheFile(const LoadedCacheFile&) = delete;
    LoadedCacheFile& operator=(const LoadedCacheFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The record at this position left its queue.
    void settle(std::uint64_t position);
    // Writes down how far the file is settled, or removes it once it is settled whole.
    void record();
    // The file was written anew by a save: it is no longer this object's to touch.
    void release();
    // False once removed, emptied or released.
    bool isLive();

    // Removes a cache file whose events are all accounted for; empties it where it cannot be removed, so that it
    // is never loaded again. The text for the log when neither worked (empty when one did).
    static std::string discard(const std::filesystem::path& path);

private:
    bool appendLine(const std::string& line);

    std::mutex mutex_;
    std::filesystem::path path_;
    std::vector<bool> settled_;  // by position - 1
    std::uint64_t prefix_ = 0;   // positions settled from the first on
    std::uint64_t written_ = 0;  // the prefix the file already says
    bool live_ = true;
    bool warned_ = false;
};

}  // namespace Vexil
