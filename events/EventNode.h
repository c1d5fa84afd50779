#pragma once
// One queued event with its sequence number. Made by an event cache; held by one queue.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Vexil {

class Event;
class LoadedCacheFile;

struct EventNode {
    std::shared_ptr<Event> event;  // empty once released
    std::uint64_t id = 0;
    std::int64_t value = 0;        // carried through cache files; -1 is never written to one
    std::uint16_t flags = 0;       // 1 once appended to a queue or read from a cache file
    std::size_t bytes = 0;         // what the queue that holds it counts for it
    // The cache file the node was loaded from and its position there; the file stays until the node has left
    // its queue.
    std::shared_ptr<LoadedCacheFile> loadedFrom;
    std::uint64_t position = 0;

    // The next id of the process-wide sequence (starts at 1).
    static std::uint64_t nextId();
};

}  // namespace Vexil
