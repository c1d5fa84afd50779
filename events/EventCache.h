#pragma once
// The registry of every event queue of the agent: one queue per configured destination, shared by the queue
// groups that serve it. Loads the cache files at start, saves them at shutdown and removes stale ones.

#include "events/DestinationConfig.h"
#include "events/Queue.h"

#include <boost/container/flat_map.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

namespace Vexil {

class Event;
class QueueGroup;

class EventCache {
public:
    struct QueueEntry {
        std::uint64_t useCount = 0;
        std::shared_ptr<Queue> queue;
        std::shared_ptr<EventCache> queueCache;  // the queue's own cache: makes its nodes, its second lock
    };
    using Registry = boost::container::flat_map<std::string, QueueEntry>;

    explicit EventCache(std::int32_t overflowMode);
    ~EventCache();
    EventCache(const EventCache&) = delete;
    EventCache& operator=(const EventCache&) = delete;

    std::int32_t overflowMode() const { return overflowMode_; }
    // A node of the event with the next id; empty when queueFull and full queues refuse events.
    std::shared_ptr<EventNode> makeNode(const std::shared_ptr<Event>& event, bool queueFull);
    // Undoes a node that no queue took.
    void discardNode(const std::shared_ptr<EventNode>& node, bool& full);

    // The registered queue for the configuration (its use count raised), or a new registered one. capacity counts
    // events; byteCapacity, when not 0, bounds the memory of the queued events too.
    std::shared_ptr<Queue> getOrCreateQueue(std::size_t capacity, const DestinationConfig& configuration,
                                            std::size_t byteCapacity = 0);
    void removeQueue(const std::shared_ptr<Queue>& queue);
    // Makes the group hold one queue per configuration; queues whose configuration stays keep their events.
    void configureQueues(QueueGroup& group, std::size_t capacity, const std::vector<DestinationConfig>& configurations,
                         std::size_t byteCapacity = 0);
    Registry snapshot();

    // Loads every registered queue's cache file (and the old single cache file), then removes stale cache files.
    // A bad file costs only its own unreadable records; it is moved aside, never deleted.
    bool loadAll(const std::filesystem::path& directory, const std::string& prefix, const std::string& host,
                 const std::string& agentName, const std::string& agentVersion);
    void saveAll(const std::filesystem::path& directory, const std::string& prefix);
    // Deletes every "<prefix>....cache" file in the directory.
    void purgeCacheFiles(const std::filesystem::path& directory, const std::string& prefix);
    // Reads "<prefix>Event.cache", the single cache file of older versions, into the map.
    bool loadLegacyCache(const std::filesystem::path& directory, const std::string& prefix, const std::string& host,
                         const std::string& agentName, const std::string& agentVersion, Queue::LegacyMap& map,
                         bool* keepFile = nullptr);

    // The queue's own lock, taken after the queue's lock.
    std::shared_mutex& mutex() { return lock_; }

private:
    void purgeLocked(const std::filesystem::path& directory, const std::string& prefix,
                     const std::set<std::filesystem::path>& keep);
    // The events of a queue whose destination goes: carried to the queue of its changed configuration, or
    // counted and logged as discarded.
    void retireLocked(const std::shared_ptr<Queue>& queue);
    void loadChangedLocked(const std::filesystem::path& directory, const std::string& prefix,
                           const Queue::LegacyMap& legacy, const std::string& host, const std::string& agentName,
                           const std::string& agentVersion, std::set<std::filesystem::path>& keep);
    // "<prefix>....cache" files in the directory that are not kept, without the old single cache file.
    static std::vector<std::filesystem::path> staleCacheFiles(const std::filesystem::path& directory,
                                                              const std::string& prefix,
                                                              const std::set<std::filesystem::path>& keep,
                                                              std::error_code* error = nullptr);

    std::shared_mutex lock_;
    Registry registry_;
    // Key of a queue that left a group -> key of the queue of its changed configuration, until it is retired.
    std::map<std::string, std::string> successors_;
    std::int32_t overflowMode_;
};

}  // namespace Vexil
