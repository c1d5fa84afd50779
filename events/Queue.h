#pragma once
// The events waiting for one destination: a bounded ring of nodes, oldest first, with the destination's
// configuration, the report-back callback and the wake-up link to the destination worker.
//
// A full queue never overwrites: whether it is full is decided under its own lock, so producers racing on one
// queue cannot push past its capacity. Every event a full queue refuses or drops is counted and logged.
//
// The bound is a number of events, and may also be memory: the bytes its events hold. A queue bounded by bytes is full
// once they reach the bound (the event that crosses it is still taken). A producer that met a full queue is told,
// through the room callback, as soon as the queue has room again, so it never waits longer than it must.

#include "events/DestinationConfig.h"
#include "events/EventNode.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vexil {

class AsyncConditional;
class Event;
class EventCache;
class LoadedCacheFile;

class Queue : public std::enable_shared_from_this<Queue> {
public:
    // Kinds reported back by the destination worker.
    enum CallbackType : std::int32_t { rateLimitReached = 0, rateLimitReleased = 1, eventSent = 2 };
    using Callback = std::function<void(std::shared_ptr<Queue>, std::shared_ptr<Event>, CallbackType)>;
    // Nodes of the old single event cache file, by id.
    using LegacyMap = std::map<std::uint64_t, std::shared_ptr<EventNode>>;

    using RoomCallback = std::function<void()>;

    // byteCapacity 0: bounded by the number of events only.
    Queue(std::shared_ptr<EventCache> eventCache, std::int32_t overflowMode, std::size_t capacity,
          const DestinationConfig& destinationConfig, std::size_t byteCapacity = 0);
    ~Queue();
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // 0 not taken, 1 taken, 2 taken and the queue is now full. full comes back as the queue's state after the
    // push, judged under the queue's lock; what the caller passed in is not trusted. A full queue in overflow
    // mode 1 refuses the node; in mode 0 it drops its oldest node to make room (allowDrop is kept for callers
    // and never makes a full ring overwrite).
    int push(const std::shared_ptr<EventNode>& node, bool& full, bool allowDrop);

    // Registers the worker's handler with the wake-up link. When the queue already holds more than `held` events
    // (those the worker has sent and waits to see confirmed) the handler is posted at once: testing and waiting are
    // one step, so no push can slip between them.
    void asyncWait(std::function<void()> handler, std::size_t held = 0);
    void setConditional(std::shared_ptr<AsyncConditional> conditional);

    // The event of the oldest node; empty when there is none or it was released.
    std::shared_ptr<Event> front();
    // Takes out the node holding the event (the oldest node for an empty event).
    void remove(const std::shared_ptr<Event>& event);
    // Up to max events that follow the first `skip` nodes, oldest first, under one lock. `last` is the event the
    // caller expects at position skip - 1: when the queue dropped nodes meanwhile, the events after `last` are
    // found wherever it now stands, or from the oldest when it is gone. Released nodes are skipped.
    std::vector<std::shared_ptr<Event>> peek(std::size_t skip, const std::shared_ptr<Event>& last, std::size_t max);
    // Takes out the nodes holding these events, under one lock; events no longer queued are passed over.
    void remove(const std::vector<std::shared_ptr<Event>>& events);

    bool isEmpty();
    bool isFull();
    std::size_t size();
    std::size_t capacity();
    // Shrinking keeps the oldest nodes; the newer ones are dropped (counted and logged).
    void setCapacity(std::size_t capacity);
    // The memory bound in bytes (0: none). Lowering it drops no event: the queue takes none until it is below.
    std::size_t byteCapacity();
    void setByteCapacity(std::size_t bytes);
    // The bytes the queued events hold.
    std::size_t bytes();
    // Called, outside the queue's lock, once the queue has room again after it refused an event or became full.
    void setRoomCallback(RoomCallback callback);
    void clear();
    // Copies of the node pointers, oldest first.
    std::vector<std::shared_ptr<EventNode>> nodes();
    // Takes every node out, as they are: for a queue whose destination changed, so its events go on elsewhere.
    std::vector<std::shared_ptr<EventNode>> takeNodes();
    // Puts nodes of another queue ahead of this one's own (they are older). The queue may then hold more than its
    // capacity: it takes no new event until it is below it again, and nothing is dropped.
    void adopt(std::vector<std::shared_ptr<EventNode>> nodes);
    // The loaded cache files that nodes of this queue still keep on disk.
    std::vector<std::filesystem::path> loadedFiles();

    std::shared_ptr<EventCache> eventCache() const { return eventCache_; }
    // A copy: the agent core may reconfigure the queue while its worker renders events with it.
    DestinationConfig destinationConfig();
    void setDestinationConfig(const DestinationConfig& destinationConfig);
    // Changes with every setDestinationConfig: a worker copies the configuration only when it moved.
    std::uint64_t configVersion() const { return configVersion_.load(); }
    std::string key();
    // "Q:<address>:<size>" for log lines.
    std::string label();

    void setCallback(Callback callback);
    // Calls the callback outside the lock, so that it may call back into queues.
    void notify(const std::shared_ptr<Event>& event, CallbackType kind);

    // A queue that stays at its limit refuses on every offer: its refusals are logged at most this often.
    static constexpr std::chrono::seconds refusalReportInterval{60};
    // Logs the refusals the interval held back, now.
    void reportRefusals();

    // Events refused because the queue was full, and events dropped to make room or by shrinking.
    std::uint64_t refusedCount() const { return refused_.load(); }
    std::uint64_t droppedCount() const { return dropped_.load(); }

    // The cache file: prefix + the destination's target id + ".cache" in the directory.
    std::filesystem::path cacheFilePath(const std::filesystem::path& directory, const std::string& prefix);
    // Writes the unsent events to the cache file and empties the queue; on failure the queue is unchanged. A file
    // this queue loaded and still holds events of is written anew (they are among the events saved); any other
    // file is appended to, unless mayReplace is false.
    bool saveCache(const std::filesystem::path& directory, const std::string& prefix, bool mayReplace = true);
    // Reads the cache file back. The file stays until every event loaded from it has left the queue; records it
    // says were delivered are skipped, and a file with nothing left to send is removed. Unreadable records are
    // skipped and the file is moved aside (".corrupt") instead; the result is then false, and the records read stay
    // queued. keepFile is set when a file that still holds unread events could not be moved aside. Beyond the number
    // of events the queue holds the newest records; the memory bound drops none (the queue may be above it after).
    bool loadCache(const std::filesystem::path& directory, const std::string& prefix, const LegacyMap& legacy,
                   const std::string& host, const std::string& agentName, const std::string& agentVersion,
                   bool* keepFile = nullptr);
    // Loads a cache file of another name (a destination changed while the agent was stopped), as loadCache does.
    bool loadCacheFile(const std::filesystem::path& path, const LegacyMap& legacy, const std::string& host,
                       const std::string& agentName, const std::string& agentVersion, bool* keepFile = nullptr);

private:
    bool fullLocked() const;
    // Every node that enters or leaves the ring passes one of these: they keep the byte count.
    void enteredLocked(const std::shared_ptr<EventNode>& node);
    void leavingLocked(const std::shared_ptr<EventNode>& node);
    // The room callback to call once the lock is released, when a producer waits for room and there is some now.
    RoomCallback roomLocked();
    void appendLocked(const std::shared_ptr<EventNode>& node);
    void countRefusedLocked();
    // Logs the refusals not yet logged: at once for the first, then at most once per report interval.
    void reportRefusalsLocked();
    void countDroppedLocked(std::uint64_t count, const char* why);
    void releaseLocked(const std::shared_ptr<EventNode>& node);
    // A node leaves the ring: its loaded cache file learns of it (recorded by recordLeftLocked).
    void leftLocked(const std::shared_ptr<EventNode>& node);
    void recordLeftLocked();
    bool holdsLoadedFileLocked(const std::filesystem::path& path);

    std::mutex lock_;
    std::deque<std::shared_ptr<EventNode>> ring_;  // longer than capacity_ only after adopt
    std::vector<std::shared_ptr<LoadedCacheFile>> touched_;  // loaded files whose nodes left in this operation
    std::size_t capacity_;
    std::size_t byteCapacity_;
    std::size_t bytes_ = 0;
    std::shared_ptr<EventCache> eventCache_;
    DestinationConfig destinationConfig_;
    Callback callback_;
    RoomCallback roomCallback_;
    bool roomWanted_ = false;
    std::shared_ptr<AsyncConditional> conditional_;
    std::string key_;
    std::int32_t overflowMode_;
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> configVersion_{0};
    std::uint64_t unreported_ = 0;
    std::size_t refusedHeldBytes_ = 0;
    std::size_t refusedHeldEvents_ = 0;
    std::chrono::steady_clock::time_point lastReport_{};
    bool reported_ = false;
};

}  // namespace Vexil
