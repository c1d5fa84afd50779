/*
 * Holds one destination's pending events in a ring of shared EventNodes under lock_, bounded by an
 * event count and optionally a byte total. push admits or refuses a node according to the overflow
 * mode. Senders read with front or peek and take events out with remove. Departing nodes pass
 * through helpers: leavingLocked adjusts the byte total, releaseLocked may drop the event,
 * leftLocked settles a reloaded cache file's record, and recordLeftLocked writes that progress.
 * saveCache writes the ring to a cache file; loadCacheFile rebuilds nodes from one and links them
 * to a LoadedCacheFile.
 */
#include "events/Queue.h"

#include "common/Logging.h"
#include "events/AsyncConditional.h"
#include "events/CacheFile.h"
#include "events/Event.h"
#include "events/EventCache.h"
#include "events/HeartBeatEvent.h"
#include "events/LoadedCacheFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

VEXIL_FILE_LOGGER();

namespace Vexil {

namespace {

// A node's own share of memory beside its event: the node, the two reference counts and its slot in the ring.
constexpr std::size_t nodeOverhead = sizeof(EventNode) + 48;

std::size_t memoryOf(const EventNode& node)
{
    // A node whose event was already released counts only its overhead.
    return nodeOverhead + (node.event ? node.event->memorySize() : 0);
}

}  // namespace

// The key is the configuration's id and follows it through setDestinationConfig.
Queue::Queue(std::shared_ptr<EventCache> eventCache, std::int32_t overflowMode, std::size_t capacity,
             const DestinationConfig& destinationConfig, std::size_t byteCapacity)
    : capacity_(capacity),
      byteCapacity_(byteCapacity),
      eventCache_(std::move(eventCache)),
      destinationConfig_(destinationConfig),
      key_(destinationConfig.configId()),
      overflowMode_(overflowMode)
{
}

Queue::~Queue()
{
    // Clearing reported_ makes any refusals not yet reported get logged now, regardless of the
    // report interval.
    reported_ = false;
    reportRefusalsLocked();
}

void Queue::releaseLocked(const std::shared_ptr<EventNode>& node)
{
    // Only a node whose value is 0 loses its event here; other nodes keep theirs.
    if (node->value == 0) node->event.reset();
}

void Queue::leftLocked(const std::shared_ptr<EventNode>& node)
{
    // Nodes that were not loaded from a cache file have nothing to settle.
    if (!node->loadedFrom) return;
    node->loadedFrom->settle(node->position);
    // Each file is remembered once per batch, so recordLeftLocked appends at most one marker per
    // file.
    if (std::find(touched_.begin(), touched_.end(), node->loadedFrom) == touched_.end()) touched_.push_back(node->loadedFrom);
    // Dropping the link keeps a second departure of the same node from settling again.
    node->loadedFrom.reset();
}

void Queue::recordLeftLocked()
{
    // Runs once after a batch of departures, so a batch costs one append per touched file rather
    // than one per event.
    for (const auto& file : touched_) file->record();
    touched_.clear();
}

bool Queue::holdsLoadedFileLocked(const std::filesystem::path& path)
{
    return std::any_of(ring_.begin(), ring_.end(), [&](const auto& node) {
        // Released or discarded files do not count, so a rewritten file can be saved over or
        // loaded again.
        return node->loadedFrom && node->loadedFrom->path() == path && node->loadedFrom->isLive();
    });
}

bool Queue::fullLocked() const
{
    // A byteCapacity_ of 0 means no byte bound. For example, capacity 100 and byte bound 1000000,
    // with 40 events totalling 1000200 bytes, is full.
    return ring_.size() >= capacity_ || (byteCapacity_ != 0 && bytes_ >= byteCapacity_);
}

void Queue::enteredLocked(const std::shared_ptr<EventNode>& node)
{
    // The size is stored on the node, so leaving subtracts exactly what entering added, even after
    // the event is released.
    node->bytes = memoryOf(*node);
    bytes_ += node->bytes;
}

void Queue::leavingLocked(const std::shared_ptr<EventNode>& node)
{
    // Clamped so that the total cannot wrap below zero.
    bytes_ -= std::min<std::size_t>(bytes_, node->bytes);
    node->bytes = 0;
}

Queue::RoomCallback Queue::roomLocked()
{
    // The callback is handed out once per refusal. Clearing roomWanted_ stops later departures
    // from calling it again until push refuses or fills anew. Callers run it after releasing
    // lock_.
    if (!roomWanted_ || fullLocked()) return {};
    roomWanted_ = false;
    return roomCallback_;
}

void Queue::appendLocked(const std::shared_ptr<EventNode>& node)
{
    node->flags = 1;
    enteredLocked(node);
    ring_.push_back(node);
}

void Queue::countRefusedLocked()
{
    ++refused_;
    ++unreported_;
    // This is a snapshot for the report, which may be logged later.
    refusedHeldBytes_ = bytes_;
    refusedHeldEvents_ = ring_.size();
    reportRefusalsLocked();
}

void Queue::reportRefusalsLocked()
{
    if (unreported_ == 0) return;
    const auto now = std::chrono::steady_clock::now();
    // After the first report, at most one report is logged per refusalReportInterval. Refusals in
    // between accumulate in unreported_.
    if (reported_ && now - lastReport_ < refusalReportInterval) return;
    std::ostringstream bound;
    // What the queue held when it last refused: by the time the report is due it may have been emptied.
    if (byteCapacity_ != 0)
        bound << byteCapacity_ << " bytes, " << refusedHeldBytes_ << " held by " << refusedHeldEvents_ << " events";
    else bound << capacity_;
    VLOG(Severity::warning, "---") << "Queue: full, refused " << unreported_ << " event(s) for: "
                                   << destinationConfig_.describeTarget() << " (capacity " << bound.str() << ", "
                                   << refused_.load() << " refused in all)";
    unreported_ = 0;
    lastReport_ = now;
    reported_ = true;
}

void Queue::reportRefusals()
{
    std::lock_guard<std::mutex> guard(lock_);
    reported_ = false;
    reportRefusalsLocked();
}

void Queue::countDroppedLocked(std::uint64_t count, const char* why)
{
    // A count of 0 logs nothing.
    if (count == 0) return;
    dropped_ += count;
    VLOG(Severity::error, "---") << "Queue: " << count << " event(s) dropped for: "
                                 << destinationConfig_.describeTarget() << " (" << why << ")";
}

// Returns 0 for a null or refused node, 1 when the node was admitted, and 2 when it was admitted
// but the queue is now full and refusing. full reports the state after the call. lock_ is taken
// before the cache mutex, the same order every method here uses.
int Queue::push(const std::shared_ptr<EventNode>& node, bool& full, bool allowDrop)
{
    if (!node) return 0;
    std::lock_guard<std::mutex> guard(lock_);
    std::unique_lock<std::shared_mutex> cacheGuard(eventCache_->mutex());
    full = fullLocked();
    // The queue refuses when the overflow mode is non-zero, or when the capacity is 0 and there is
    // no oldest node to drop.
    if (full && (overflowMode_ != 0 || capacity_ == 0)) {
        countRefusedLocked();
        roomWanted_ = true;
        return 0;
    }
    // With overflow mode 0, the oldest node goes out through the usual departure steps to make
    // room.
    if (full) {
        const auto oldest = ring_.front();
        leavingLocked(oldest);
        ring_.pop_front();
        releaseLocked(oldest);
        leftLocked(oldest);
        recordLeftLocked();
        countDroppedLocked(1, "queue full, oldest event dropped");
    }
    // A successful push is a chance to log refusals that were held back by the interval.
    reportRefusalsLocked();
    appendLocked(node);
    full = fullLocked();
    // Wakes a sender waiting in asyncWait.
    if (conditional_) conditional_->notify();
    if (overflowMode_ != 0 && full) {
        roomWanted_ = true;
        // Tells the producer to stop; the room callback fires once a departure makes space.
        return 2;
    }
    return 1;
}

void Queue::asyncWait(std::function<void()> handler, std::size_t held)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Without a conditional the handler is dropped and never run.
    if (!conditional_) return;
    // held is how many events the caller already has. If the ring holds more, the handler is
    // posted at once; otherwise it waits for the next notify.
    if (ring_.size() > held) {
        conditional_->post(std::move(handler));
    } else {
        conditional_->wait(std::move(handler));
    }
}

void Queue::setConditional(std::shared_ptr<AsyncConditional> conditional)
{
    std::lock_guard<std::mutex> guard(lock_);
    conditional_ = std::move(conditional);
}

std::shared_ptr<Event> Queue::front()
{
    std::lock_guard<std::mutex> guard(lock_);
    std::unique_lock<std::shared_mutex> cacheGuard(eventCache_->mutex());
    // An empty ring gives a null event.
    if (ring_.empty()) return {};
    return ring_.front()->event;
}

void Queue::remove(const std::shared_ptr<Event>& event)
{
    RoomCallback room;
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::unique_lock<std::shared_mutex> cacheGuard(eventCache_->mutex());
        if (ring_.empty()) return;
        auto it = ring_.begin();
        // A null event removes the front node. When the front already matches, the search is
        // skipped.
        if (event && ring_.front()->event != event) {
            while (it != ring_.end() && (*it)->event != event) ++it;
            // An event that is no longer queued is ignored.
            if (it == ring_.end()) return;
        }
        const auto node = *it;
        leavingLocked(node);
        ring_.erase(it);
        releaseLocked(node);
        leftLocked(node);
        recordLeftLocked();
        room = roomLocked();
    }
    // Called after the locks are released, so the callback may push into this queue.
    if (room) room();
}

// skip is the number of events the caller took last time, and last is the final one of them. For
// example, after taking 10 events, if ring_[9] still holds that event, reading starts at index 10.
// If 3 front nodes left meanwhile, the search finds it at index 6 and starts at 7. If it is not
// found, reading starts at 0.
std::vector<std::shared_ptr<Event>> Queue::peek(std::size_t skip, const std::shared_ptr<Event>& last, std::size_t max)
{
    std::vector<std::shared_ptr<Event>> events;
    std::lock_guard<std::mutex> guard(lock_);
    std::unique_lock<std::shared_mutex> cacheGuard(eventCache_->mutex());
    std::size_t start = 0;
    if (last) {
        if (skip != 0 && skip <= ring_.size() && ring_[skip - 1]->event == last) {
            start = skip;
        } else {
            // Nodes were dropped or taken out meanwhile: only older ones can go, so look from the front.
            const auto found = std::find_if(ring_.begin(), ring_.end(), [&](const auto& node) { return node->event == last; });
            start = found == ring_.end() ? 0 : static_cast<std::size_t>(found - ring_.begin()) + 1;
        }
    }
    // The start is clamped so that the subtraction cannot wrap.
    events.reserve(std::min(max, ring_.size() - std::min(start, ring_.size())));
    for (auto it = ring_.begin() + static_cast<std::ptrdiff_t>(std::min(start, ring_.size()));
         it != ring_.end() && events.size() < max; ++it) {
        // Nodes whose event was released are skipped.
        if ((*it)->event) events.push_back((*it)->event);
    }
    return events;
}

void Queue::remove(const std::vector<std::shared_ptr<Event>>& events)
{
    RoomCallback room;
    {
        std::lock_guard<std::mutex> guard(lock_);
        std::unique_lock<std::shared_mutex> cacheGuard(eventCache_->mutex());
        // Each event is searched for from the front; events no longer queued are skipped.
        for (const auto& event : events) {
            // They are almost always the oldest nodes, in order.
            auto it = ring_.begin();
            while (it != ring_.end() && (*it)->event != event) ++it;
            if (it == ring_.end()) continue;
            const auto node = *it;
            leavingLocked(node);
            ring_.erase(it);
            releaseLocked(node);
            leftLocked(node);
        }
        // One marker per touched file for the whole batch.
        recordLeftLocked();
        room = roomLocked();
    }
    if (room) room();
}

bool Queue::isEmpty()
{
    std::lock_guard<std::mutex> guard(lock_);
    return ring_.empty();
}

bool Queue::isFull()
{
    std::lock_guard<std::mutex> guard(lock_);
    return fullLocked();
}

std::size_t Queue::size()
{
    std::lock_guard<std::mutex> guard(lock_);
    return ring_.size();
}

std::size_t Queue::capacity()
{
    std::lock_guard<std::mutex> guard(lock_);
    return capacity_;
}

void Queue::setCapacity(std::size_t capacity)
{
    std::lock_guard<std::mutex> guard(lock_);
    // Newest nodes leave from the back, so the oldest, which are next to send, stay. For example,
    // 120 queued with capacity cut to 100 drops the last 20.
    capacity_ = capacity;
    std::uint64_t dropped = 0;
    while (ring_.size() > capacity_) {
        leavingLocked(ring_.back());
        leftLocked(ring_.back());
        ring_.pop_back();
        ++dropped;
    }
    recordLeftLocked();
    countDroppedLocked(dropped, "queue capacity reduced, newest events dropped");
}

std::size_t Queue::byteCapacity()
{
    std::lock_guard<std::mutex> guard(lock_);
    return byteCapacity_;
}

void Queue::setByteCapacity(std::size_t bytes)
{
    RoomCallback room;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // A larger byte bound may end a refusal, so the room callback can fire.
        byteCapacity_ = bytes;
        room = roomLocked();
    }
    if (room) room();
}

std::size_t Queue::bytes()
{
    std::lock_guard<std::mutex> guard(lock_);
    return bytes_;
}

void Queue::setRoomCallback(RoomCallback callback)
{
    std::lock_guard<std::mutex> guard(lock_);
    roomCallback_ = std::move(callback);
}

void Queue::clear()
{
    RoomCallback room;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Every node settles its cache-file record before the ring is emptied.
        for (const auto& node : ring_) {
            leavingLocked(node);
            leftLocked(node);
        }
        recordLeftLocked();
        ring_.clear();
        room = roomLocked();
    }
    if (room) room();
}

std::vector<std::shared_ptr<EventNode>> Queue::nodes()
{
    std::lock_guard<std::mutex> guard(lock_);
    // A snapshot of node pointers; the nodes remain queued.
    return {ring_.begin(), ring_.end()};
}

std::vector<std::shared_ptr<EventNode>> Queue::takeNodes()
{
    std::lock_guard<std::mutex> guard(lock_);
    // Moves every node out and zeroes both the byte total and each node's size, so adopt can count
    // them again. Cache-file links stay on the nodes.
    std::vector<std::shared_ptr<EventNode>> nodes(std::make_move_iterator(ring_.begin()),
                                                  std::make_move_iterator(ring_.end()));
    ring_.clear();
    bytes_ = 0;
    for (const auto& node : nodes) node->bytes = 0;
    return nodes;
}

void Queue::adopt(std::vector<std::shared_ptr<EventNode>> nodes)
{
    if (nodes.empty()) return;
    std::lock_guard<std::mutex> guard(lock_);
    std::unique_lock<std::shared_mutex> cacheGuard(eventCache_->mutex());
    for (const auto& node : nodes) enteredLocked(node);
    // Adopted nodes go in front of those already queued, so they are sent first.
    ring_.insert(ring_.begin(), std::make_move_iterator(nodes.begin()), std::make_move_iterator(nodes.end()));
    if (conditional_) conditional_->notify();
}

std::vector<std::filesystem::path> Queue::loadedFiles()
{
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::filesystem::path> paths;
    // Lists each live loaded file once, in ring order.
    for (const auto& node : ring_) {
        if (node->loadedFrom && node->loadedFrom->isLive() &&
            std::find(paths.begin(), paths.end(), node->loadedFrom->path()) == paths.end()) {
            paths.push_back(node->loadedFrom->path());
        }
    }
    return paths;
}

DestinationConfig Queue::destinationConfig()
{
    std::lock_guard<std::mutex> guard(lock_);
    return destinationConfig_;
}

void Queue::setDestinationConfig(const DestinationConfig& destinationConfig)
{
    std::lock_guard<std::mutex> guard(lock_);
    destinationConfig_ = destinationConfig;
    // The key follows the new configuration's id, and configVersion_ counts the changes.
    key_ = destinationConfig_.configId();
    ++configVersion_;
}

std::string Queue::key()
{
    std::lock_guard<std::mutex> guard(lock_);
    return key_;
}

std::string Queue::label()
{
    std::ostringstream text;
    // size() takes lock_ itself, so label must not hold it; std::mutex is not recursive. For
    // example, "Q:0x7f…:12".
    text << "Q:" << static_cast<const void*>(this) << ":" << size();
    return text.str();
}

void Queue::setCallback(Callback callback)
{
    std::lock_guard<std::mutex> guard(lock_);
    callback_ = std::move(callback);
}

void Queue::notify(const std::shared_ptr<Event>& event, CallbackType kind)
{
    Callback callback;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The callback is copied under the lock and called outside it, so it may call back into
        // the queue.
        callback = callback_;
    }
    // shared_from_this requires this queue to be owned by a shared_ptr.
    if (callback) callback(shared_from_this(), event, kind);
}

std::filesystem::path Queue::cacheFilePath(const std::filesystem::path& directory, const std::string& prefix)
{
    // destinationConfig() locks lock_, so this must be called without lock_ held.
    return directory / (prefix + destinationConfig().cacheFileName());
}

bool Queue::saveCache(const std::filesystem::path& directory, const std::string& prefix, bool mayReplace)
{
    // The path is computed before locking, for the reason above.
    const auto path = cacheFilePath(directory, prefix);
    std::lock_guard<std::mutex> guard(lock_);
    VLOG(Severity::info, "---") << "Queue: Saving Cache for queue: \"" << destinationConfig_.describeTarget()
                                << "\", to file: " << path.string();
    // An empty ring writes nothing and leaves any existing file as it is.
    if (ring_.empty()) {
        VLOG(Severity::debug, "---") << "Queue: buffer empty no cache to save";
        return true;
    }
    // A prefix that is not a plain name is refused before any file is opened.
    if (!CacheFile::isPlainName(prefix)) {
        VLOG(Severity::error, "---") << "Queue: cache file prefix is not a plain file name, not saving "
                                     << ring_.size() << " event(s): " << prefix;
        return false;
    }
    // The file this queue loaded still holds the events it kept: they are saved again, so the file is written anew.
    const bool replace = mayReplace && holdsLoadedFileLocked(path);
    CacheFile file(path);
    const std::string place = destinationConfig_.placeId();
    // Unless the loaded file is being replaced, the records are appended after what the file
    // already holds.
    if (!(replace ? file.openForReplacing(place) : file.openForAppending(place))) {
        // The events stay queued, but they are lost when the process ends: this is an error, not a detail.
        VLOG(Severity::error, "---") << "Queue: Unable to open cache file, path does not exists or not writable:"
                                     << path.string() << " (" << file.error() << ")";
        return false;
    }
    std::size_t written = 0;
    bool ok = true;
    for (const auto& node : ring_) {
        // Nodes with value -1 and nodes without an event are not written.
        if (node->value == -1 || !node->event) continue;
        if (!file.write(CacheFile::encodeRecord(node->id, node->value, node->event->toString()))) {
            ok = false;
            // Writing stops at the first failure.
            break;
        }
        ++written;
    }
    // On failure the ring is left untouched, so the events are still queued.
    if (!file.finish() || !ok) {
        VLOG(Severity::error, "---") << "Queue: Failed to write cache to file: " << path.string() << " "
                                     << ring_.size() << " events discarded. Error: " << file.error();
        return false;
    }
    VLOG(Severity::debug, "---") << "Queue: " << written << " unsent event(s) saved";
    // On success every node gives up its event and the ring is emptied, so the file is now the
    // only copy.
    for (const auto& node : ring_) {
        node->event.reset();
        // The written file holds them now: the file they came from is settled for them, or, when it is the file
        // just written, no longer the loaded one.
        if (node->loadedFrom && replace && node->loadedFrom->path() == path) {
            // Released, so that record never marks or removes the file that was just written.
            node->loadedFrom->release();
            node->loadedFrom.reset();
        }
        leavingLocked(node);
        // Nodes from other loaded files settle there, because their events are now in the new
        // file.
        leftLocked(node);
    }
    recordLeftLocked();
    ring_.clear();
    return true;
}

bool Queue::loadCache(const std::filesystem::path& directory, const std::string& prefix, const LegacyMap& legacy,
                      const std::string& host, const std::string& agentName, const std::string& agentVersion,
                      bool* keepFile)
{
    // Cleared first, so only the damaged path below sets it.
    if (keepFile != nullptr) *keepFile = false;
    VLOG(Severity::debug, "---") << "Queue: Loading Cache for queue: " << destinationConfig().describeTarget();
    if (!CacheFile::isPlainName(prefix)) {
        VLOG(Severity::error, "---") << "Queue: cache file prefix is not a plain file name, not loading: " << prefix;
        return false;
    }
    // The path is built without lock_ held, as cacheFilePath requires.
    return loadCacheFile(cacheFilePath(directory, prefix), legacy, host, agentName, agentVersion, keepFile);
}

bool Queue::loadCacheFile(const std::filesystem::path& path, const LegacyMap& legacy, const std::string& host,
                          const std::string& agentName, const std::string& agentVersion, bool* keepFile)
{
    if (keepFile != nullptr) *keepFile = false;
    CacheFile file(path);
    const auto opened = file.openForReading();
    // A missing file is not an error: there is simply nothing to load.
    if (opened == CacheFile::OpenResult::missing) {
        VLOG(Severity::debug, "---") << "Queue: No cache file found or permissions denied to cache file:"
                                     << path.string();
        return true;
    }

    std::lock_guard<std::mutex> guard(lock_);
    // Checked under the lock, so the same file is never queued twice.
    if (holdsLoadedFileLocked(path)) {
        // Loaded at an earlier start of this process and not yet settled: its events are queued already.
        VLOG(Severity::debug, "---") << "Queue: cache file already loaded: " << path.string();
        return true;
    }
    CacheFile::Contents contents;
    // A failed open reads nothing and counts as damaged below.
    if (opened == CacheFile::OpenResult::opened) contents = file.readContents();
    // An unopenable file, a failed read or any unreadable line marks the file damaged.
    const bool damaged = opened == CacheFile::OpenResult::failed || file.readFailed() || contents.unreadable != 0;
    std::vector<std::shared_ptr<EventNode>> loaded;
    bool references = false;
    for (auto& record : contents.records) {
        // Records at or before the last delivered marker were sent before the stop.
        if (record.position <= contents.delivered) continue;
        std::shared_ptr<EventNode> node;
        if (!record.reference) {
            node = std::make_shared<EventNode>();
            node->id = record.id;
            node->value = record.value;
            node->flags = 1;
            // Plain records become heartbeat events whose message is the cached text, with level
            // "HeartBeat".
            node->event = std::make_shared<HeartBeatEvent>(host, "HeartBeat", agentName, agentVersion,
                                                           std::move(record.text));
        } else if (const auto found = legacy.find(record.id); found != legacy.end()) {
            // The old single cache file holds the event; every queue gets a node of its own.
            node = std::make_shared<EventNode>(*found->second);
            // Noted so the file is rewritten below with the events themselves.
            references = true;
        } else {
            // A reference with no entry in legacy is skipped. Since its position is not queued,
            // LoadedCacheFile counts it as settled.
            continue;
        }
        // Kept so that settle can mark this record when the node leaves.
        node->position = record.position;
        loaded.push_back(std::move(node));
    }
    // The newest records win when the file holds more events than the queue can. The memory bound drops none: a
    // stop saved what the bound had admitted, and a queue above it takes no new event until it is below again.
    std::size_t skipped = 0;
    // Events already queued are dropped first, then the oldest loaded ones. For example, capacity
    // 100, ring 30 and 90 loaded drops 20 from the ring. With capacity 50, all 30 go and 40 loaded
    // are skipped, so overflow is 70.
    const auto over = [&] { return ring_.size() + loaded.size() - skipped > capacity_; };
    std::uint64_t overflow = 0;
    while (!ring_.empty() && over()) {
        leavingLocked(ring_.front());
        leftLocked(ring_.front());
        ring_.pop_front();
        ++overflow;
    }
    recordLeftLocked();
    while (skipped < loaded.size() && over()) {
        ++skipped;
        ++overflow;
    }
    // File order runs oldest first, so the skipped records are the oldest.
    loaded.erase(loaded.begin(), loaded.begin() + static_cast<std::ptrdiff_t>(skipped));
    std::vector<std::uint64_t> positions;
    for (auto& node : loaded) {
        positions.push_back(node->position);
        // Loaded nodes enter the byte total like pushed ones.
        enteredLocked(node);
        ring_.push_back(std::move(node));
    }
    countDroppedLocked(overflow, "cache file holds more events than the queue's capacity, oldest dropped");

    if (damaged) {
        bool stillInPlace = false;
        // The loaded events stay queued but are not linked to the file. setAside reports whether
        // the file is still at its path, which goes back through keepFile.
        const std::string outcome = file.setAside(ring_.size(), contents.unreadable, stillInPlace);
        VLOG(Severity::error, "---") << "Queue: Failed to load cache for: " << destinationConfig_.describeTarget()
                                     << "from " << path.string() << " - cache corrupt" << outcome;
        if (keepFile != nullptr) *keepFile = stillInPlace;
        return false;
    }
    VLOG(Severity::debug, "---") << "Queue: Loaded " << ring_.size() << " event(s) from file:" << path.string();
    if (contents.delivered != 0) {
        VLOG(Severity::info, "---") << "Queue: " << contents.delivered << " event(s) of " << path.string()
                                    << " were delivered before the agent stopped; not sent again";
    }
    // No link is made; the file is discarded instead.
    if (positions.empty()) {
        // Nothing left to send from it: delivered already, or dropped above.
        if (const std::string failure = LoadedCacheFile::discard(path); !failure.empty()) {
            VLOG(Severity::error, "---") << "Queue: Failed deleting referrenced cache file: " << path.string() << " "
                                         << failure;
        }
        return true;
    }
    if (references) {
        // Its lines refer to the old single cache file, which goes after loading: the file is written anew with
        // the events themselves, so that it can stand alone until they are delivered.
        CacheFile rewritten(path);
        // The rewrite starts the file afresh: positions are renumbered from 1, and contents is
        // reset, so the delivered count is 0.
        bool ok = rewritten.openForReplacing(destinationConfig_.placeId());
        contents = {};
        positions.clear();
        // The loaded nodes are the last loaded.size() entries of the ring.
        for (auto it = ring_.end() - static_cast<std::ptrdiff_t>(loaded.size()); ok && it != ring_.end(); ++it) {
            // A node without an event fails the rewrite.
            ok = (*it)->event && rewritten.write(CacheFile::encodeRecord((*it)->id, (*it)->value, (*it)->event->toString()));
            (*it)->position = ++contents.positions;
            positions.push_back((*it)->position);
        }
        if (!rewritten.finish() || !ok) {
            VLOG(Severity::error, "---") << "Queue: Cannot write cache file " << path.string()
                                         << " in the current form: " << rewritten.error()
                                         << "; its events are kept only until the agent stops";
            // No LoadedCacheFile is made, so this queue never marks or removes the file.
            return true;
        }
    }
    // After a rewrite, positions counts the rewritten records and delivered is 0. Otherwise both
    // come from the file as read.
    const auto loadedFrom = std::make_shared<LoadedCacheFile>(path, contents.positions, contents.delivered, positions);
    // Only the nodes just appended get the link.
    for (auto it = ring_.end() - static_cast<std::ptrdiff_t>(positions.size()); it != ring_.end(); ++it) {
        (*it)->loadedFrom = loadedFrom;
    }
    return true;
}

}  // namespace Vexil
