/*
 * Keeps the registry of destination queues, keyed by configuration id, with a use count so that
 * several queue groups can share one queue. configureQueues rebuilds a group from new
 * configurations. When a queue leaves and a newly added queue delivers to the same place,
 * successors_ records that pair, so the old queue's events move to the new one when it is retired
 * instead of being discarded. At start, loadAll reads the old single file into a map, then each
 * queue's own file, then leftover files whose place matches exactly one queue, and collects the
 * paths that must stay; purgeLocked then deletes every other prefixed ".cache" file. saveAll
 * writes each non-empty queue's file. configureQueues, loadAll, saveAll and purgeCacheFiles hold
 * lock_ exclusively; getOrCreateQueue and removeQueue take no lock of their own.
 */
#include "events/EventCache.h"

#include "common/Logging.h"
#include "events/CacheFile.h"
#include "events/Event.h"
#include "events/HeartBeatEvent.h"
#include "events/QueueGroup.h"

#include <algorithm>
#include <map>
#include <mutex>

VEXIL_FILE_LOGGER();

namespace Vexil {

namespace {

// The error_code overload makes a missing or unreadable directory give false instead of throwing.
bool directoryExists(const std::filesystem::path& directory)
{
    std::error_code ec;
    return std::filesystem::is_directory(directory, ec);
}

// Splits off the next field up to "|"; false when there is none.
bool nextField(std::string_view& rest, std::string_view& field)
{
    // For example, rest "7|0|1|text" gives field "7" and leaves "0|1|text"; the last field has no
    // bar after it and stays in rest, so it may itself contain "|".
    const auto bar = rest.find('|');
    if (bar == std::string_view::npos) return false;
    field = rest.substr(0, bar);
    rest.remove_prefix(bar + 1);
    return true;
}

}  // namespace

EventCache::EventCache(std::int32_t overflowMode) : overflowMode_(overflowMode) {}

EventCache::~EventCache() = default;

std::shared_ptr<EventNode> EventCache::makeNode(const std::shared_ptr<Event>& event, bool queueFull)
{
    // With overflow mode 1, a full queue refuses the event, and the caller gets an empty pointer;
    // otherwise the node is made even when full, with value and flags still 0.
    if (queueFull && overflowMode_ == 1) return {};
    auto node = std::make_shared<EventNode>();
    node->event = event;
    node->id = EventNode::nextId();
    return node;
}

void EventCache::discardNode(const std::shared_ptr<EventNode>& node, bool& full)
{
    if (!node) return;
    std::unique_lock<std::shared_mutex> guard(lock_);
    // Only a node whose value is still 0 is undone: its event is released and the caller's full
    // flag cleared; a null node leaves full as it was.
    if (node->value == 0) {
        node->event.reset();
        full = false;
    }
}

std::shared_ptr<Queue> EventCache::getOrCreateQueue(std::size_t capacity, const DestinationConfig& configuration,
                                                    std::size_t byteCapacity)
{
    // No lock is taken here: configureQueues calls this under lock_, and other callers must
    // serialize registry access themselves.
    const std::string key = configuration.configId();
    if (const auto found = registry_.find(key); found != registry_.end()) {
        ++found->second.useCount;
        return found->second.queue;
    }
    // A new queue gets its own EventCache with the same overflow mode and enters the registry with
    // a use count of 1.
    auto queueCache = std::make_shared<EventCache>(overflowMode_);
    auto queue = std::make_shared<Queue>(queueCache, overflowMode_, capacity, configuration, byteCapacity);
    registry_[key] = QueueEntry{1, queue, queueCache};
    return queue;
}

void EventCache::removeQueue(const std::shared_ptr<Queue>& queue)
{
    // Only the registry entry and any successor mapping go; the use count is not checked, and the
    // Queue lives on as long as shared pointers to it remain.
    successors_.erase(queue->key());
    registry_.erase(queue->key());
}

void EventCache::configureQueues(QueueGroup& group, std::size_t capacity,
                                 const std::vector<DestinationConfig>& configurations, std::size_t byteCapacity)
{
    std::unique_lock<std::shared_mutex> guard(lock_);
    // The old keys are taken before removeAll because the group is rebuilt from scratch below.
    const auto oldKeys = group.keys();
    group.removeAll();
    std::map<std::string, DestinationConfig> wanted;
    // Keyed by configId, so of two configurations with the same id the later one wins.
    for (const auto& configuration : configurations) wanted.insert_or_assign(configuration.configId(), configuration);

    std::vector<std::string> gone;
    for (const auto& key : oldKeys) {
        const auto entry = registry_.find(key);
        // A key the group held but the registry no longer has is dropped from the group without
        // further action.
        if (entry == registry_.end()) continue;
        const auto queue = entry->second.queue;
        const auto configuration = wanted.find(key);
        if (configuration == wanted.end()) {
            gone.push_back(key);
            continue;
        }
        // A queue that stays is no longer a retired queue's forwarder source; its use count is
        // unchanged since it stays in the same group.
        successors_.erase(key);
        if (queue->capacity() != capacity) queue->setCapacity(capacity);
        if (queue->byteCapacity() != byteCapacity) queue->setByteCapacity(byteCapacity);
        queue->setDestinationConfig(configuration->second);
        // Erasing it here keeps the loop below from adding the queue a second time or raising its
        // use count again.
        wanted.erase(configuration);
        group.add(queue);
    }
    // Queues new to this group, by where they deliver: a queue that goes while one of these delivers to the same
    // place is the same destination with another format, certificate check or rate limit.
    std::map<std::string, std::string> added;
    for (const auto& [key, configuration] : wanted) {
        std::shared_ptr<Queue> queue;
        // A key absent from the registry makes a new queue; one registered by another group is
        // shared and its use count raised, taking this group's capacities.
        if (const auto entry = registry_.find(key); entry == registry_.end()) {
            queue = getOrCreateQueue(capacity, configuration, byteCapacity);
        } else {
            ++entry->second.useCount;
            queue = entry->second.queue;
            if (queue->capacity() != capacity) queue->setCapacity(capacity);
            if (queue->byteCapacity() != byteCapacity) queue->setByteCapacity(byteCapacity);
        }
        group.add(queue);
        // emplace keeps the first key for a place id, so of two new queues delivering to one place
        // the first listed in configId order inherits.
        added.emplace(configuration.placeId(), key);
    }
    for (const auto& key : gone) {
        // The find cannot miss: the key was found above and nothing in between removes entries.
        const auto entry = registry_.find(key);
        const auto queue = entry->second.queue;
        // Example: the group held A (place P, one format) and now wants B (place P, another
        // format); B was added with added[P] = B, so successors_[A] = B.
        if (const auto successor = added.find(queue->destinationConfig().placeId()); successor != added.end()) {
            successors_[key] = successor->second;
        }
        // Retire before removeQueue: retireLocked reads successors_, which removeQueue erases;
        // while another group still uses the queue, the mapping waits for its later retirement.
        if (--entry->second.useCount == 0) {
            retireLocked(queue);
            removeQueue(queue);
        }
    }
}

void EventCache::retireLocked(const std::shared_ptr<Queue>& queue)
{
    const std::string key = queue->key();
    const auto successorKey = successors_.find(key);
    // A successor key that is no longer registered falls back to discarding, as if there were
    // none.
    const auto successor = successorKey == successors_.end() ? registry_.end() : registry_.find(successorKey->second);
    // The mapping is dropped whatever happens next, including for an empty queue.
    if (successorKey != successors_.end()) successors_.erase(successorKey);
    if (queue->isEmpty()) return;
    if (successor != registry_.end()) {
        // The nodes move whole to the successor queue; nothing is copied or re-numbered here.
        auto nodes = queue->takeNodes();
        VLOG(Severity::info, "---") << "EventCache: " << nodes.size() << " queued event(s) of "
                                    << queue->destinationConfig().describeTarget()
                                    << " go on to its changed configuration "
                                    << successor->second.queue->destinationConfig().describeTarget();
        successor->second.queue->adopt(std::move(nodes));
        return;
    }
    // Counted before clear so the log reports how many were lost.
    const std::size_t discarded = queue->size();
    queue->clear();
    VLOG(Severity::warning, "---") << "EventCache: Destination removed, " << discarded
                                   << " queued event(s) discarded: " << queue->destinationConfig().describeTarget();
}

// A copy under a shared lock: callers can walk it while the registry changes, and its shared
// pointers keep the queues alive.
EventCache::Registry EventCache::snapshot()
{
    std::shared_lock<std::shared_mutex> guard(lock_);
    return registry_;
}

bool EventCache::loadAll(const std::filesystem::path& directory, const std::string& prefix, const std::string& host,
                         const std::string& agentName, const std::string& agentVersion)
{
    std::unique_lock<std::shared_mutex> guard(lock_);
    VLOG(Severity::debug, "---") << "EventCache: Loading Cache for " << registry_.size() << " queue(s)";
    // A missing directory is logged only; loadAll returns true on every path.
    if (!directoryExists(directory)) {
        VLOG(Severity::error, "---") << "EventCache: cache directory " << directory.string()
                                     << " doesn't exist, unable to load cache if exists";
        return true;
    }
    // A bad file costs its own unreadable records only: every queue loads its own file whatever another file
    // held, and files that could not be moved aside are spared by the purge.
    std::set<std::filesystem::path> keep;
    Queue::LegacyMap legacy;
    bool keepFile = false;
    // The old single file is read once into legacy, which every queue load below receives.
    loadLegacyCache(directory, prefix, host, agentName, agentVersion, legacy, &keepFile);
    // keepFile is set when a bad legacy file could not be moved aside, so the purge spares it.
    if (keepFile) keep.insert(directory / (prefix + "Event.cache"));
    // Files loaded at an earlier start of this process stay until their events are settled; a file two queues
    // share (destinations that differ only in their rate limits) is loaded once.
    auto noteLoaded = [&] {
        for (const auto& [key, entry] : registry_) {
            for (const auto& path : entry.queue->loadedFiles()) keep.insert(path);
        }
    };
    noteLoaded();
    for (const auto& [key, entry] : registry_) {
        const auto path = entry.queue->cacheFilePath(directory, prefix);
        // A path already kept was loaded by a queue sharing the file name, or is a bad file left
        // in place; loading it again would duplicate or lose records.
        if (keep.count(path) != 0) continue;
        entry.queue->loadCache(directory, prefix, legacy, host, agentName, agentVersion, &keepFile);
        if (keepFile) keep.insert(path);
        noteLoaded();
    }
    // Runs after every queue has loaded, so the stale list excludes the files just taken; the
    // purge comes last so it deletes only what no queue took.
    loadChangedLocked(directory, prefix, legacy, host, agentName, agentVersion, keep);
    noteLoaded();
    purgeLocked(directory, prefix, keep);
    return true;
}

void EventCache::loadChangedLocked(const std::filesystem::path& directory, const std::string& prefix,
                                   const Queue::LegacyMap& legacy, const std::string& host,
                                   const std::string& agentName, const std::string& agentVersion,
                                   std::set<std::filesystem::path>& keep)
{
    // A destination changed while the agent was stopped names another file: the place line of the old file tells
    // which queue its events belong to now. A place that two queues share is left alone (and purged, counted).
    for (const auto& path : staleCacheFiles(directory, prefix, keep)) {
        CacheFile file(path);
        // A file that cannot be opened is left for the purge.
        if (file.openForReading() != CacheFile::OpenResult::opened) continue;
        const std::string place = file.readContents().place;
        if (place.empty()) continue;
        std::shared_ptr<Queue> heir;
        std::size_t matches = 0;
        for (const auto& [key, entry] : registry_) {
            if (entry.queue->destinationConfig().placeId() == place) {
                heir = entry.queue;
                ++matches;
            }
        }
        // Zero matches means the place is no longer configured; two or more, for example two
        // queues differing only in rate limits, means no single heir.
        if (matches != 1) continue;
        VLOG(Severity::info, "---") << "EventCache: Cache file of a changed destination found, its events go on to "
                                    << heir->destinationConfig().describeTarget() << ": " << path.string();
        bool keepFile = false;
        heir->loadCacheFile(path, legacy, host, agentName, agentVersion, &keepFile);
        if (keepFile) keep.insert(path);
    }
}

std::vector<std::filesystem::path> EventCache::staleCacheFiles(const std::filesystem::path& directory,
                                                               const std::string& prefix,
                                                               const std::set<std::filesystem::path>& keep,
                                                               std::error_code* error)
{
    std::vector<std::filesystem::path> stale;
    std::error_code ec;
    // With an error code, an unreadable directory ends the loop and is reported through error
    // instead of throwing.
    std::filesystem::directory_iterator it(directory, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const auto& path = it->path();
        const std::string name = path.filename().string();
        std::error_code statusError;
        // is_regular_file follows links, so the is_symlink test is what keeps links to regular
        // files out.
        if (!it->is_regular_file(statusError) || it->is_symlink(statusError)) continue;
        // For example, with prefix "q_", "q_abc.cache" qualifies, while "abc.cache" and
        // "q_abc.cache.old" do not.
        if (path.extension() != ".cache" || name.compare(0, prefix.size(), prefix) != 0) continue;
        // The old single file is left out here; purgeLocked adds it on its own terms.
        if (keep.count(path) != 0 || name == prefix + "Event.cache") continue;
        stale.push_back(path);
    }
    if (error != nullptr) *error = ec;
    // Sorted so files are loaded and removed in name order, the same on every run.
    std::sort(stale.begin(), stale.end());
    return stale;
}

bool EventCache::loadLegacyCache(const std::filesystem::path& directory, const std::string& prefix,
                                 const std::string& host, const std::string& agentName,
                                 const std::string& agentVersion, Queue::LegacyMap& map, bool* keepFile)
{
    // Reset first so that every early return leaves the caller's flag false.
    if (keepFile != nullptr) *keepFile = false;
    VLOG(Severity::debug, "---") << "EventCache: Loading event cache";
    // A prefix that is not a plain name could reach outside the directory, so nothing is read and
    // false is returned.
    if (!CacheFile::isPlainName(prefix)) {
        VLOG(Severity::error, "---") << "EventCache: cache file prefix is not a plain file name, not loading: "
                                     << prefix;
        return false;
    }
    const auto path = directory / (prefix + "Event.cache");
    CacheFile file(path);
    const auto opened = file.openForReading();
    // No file leaves the map untouched and counts as success; a failed open skips the loop and
    // falls through to the failure path below.
    if (opened == CacheFile::OpenResult::missing) {
        VLOG(Severity::debug, "---") << "EventCache: No cache file found or permissions denied to cache file:"
                                     << path.string();
        return true;
    }
    std::uint64_t unreadable = 0;
    bool newerForm = false;
    std::string line;
    bool complete = true;
    while (opened == CacheFile::OpenResult::opened && file.nextLine(line, complete)) {
        if (line.empty() && complete) continue;
        if (!complete) {
            // Older versions ended every line; a last line without its end was cut short.
            ++unreadable;
            continue;
        }
        // id|value|flags|text, or from 5.6 on source|host|id|value|flags|text.
        std::string_view rest = line;
        std::string_view source, lineHost, id, value, flags;
        // A line with no bar at all holds no record.
        if (!nextField(rest, id)) {
            ++unreadable;
            continue;
        }
        std::uint64_t number = 0;
        const bool numeric = CacheFile::parseUnsigned(id, number);
        // digits separates an all-digit id too large to parse from a text first field; both
        // continue as the newer form, with the first field taken as the source.
        const bool digits = !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
        if (!numeric) {
            if (digits) {
                VLOG(Severity::error, "---") << "EventCache: Failed to read event, out of range exception." << line;
            } else if (!newerForm) {
                VLOG(Severity::info, "---") << "EventCache: Found cache from v5.6+";
                newerForm = true;
            }
            // For example, "web|h1|7|0|1|text" gives source "web", host "h1" and id "7", whereas
            // "7|0|1|text" is read with the host and names given to this call.
            source = id;
            if (!nextField(rest, lineHost) || !nextField(rest, id)) {
                ++unreadable;
                continue;
            }
        }
        std::uint64_t nodeId = 0;
        std::int64_t nodeValue = 0;
        std::int64_t nodeFlags = 0;
        if (!nextField(rest, value) || !nextField(rest, flags)) {
            ++unreadable;
            continue;
        }
        if (!CacheFile::parseUnsigned(id, nodeId) || !CacheFile::parseSigned(value, nodeValue) ||
            !CacheFile::parseSigned(flags, nodeFlags)) {
            VLOG(Severity::error, "---") << "EventCache: Failed to load event from " << path.string();
            ++unreadable;
            continue;
        }
        // Whatever the record's original kind, it is reloaded as a heartbeat event carrying the
        // rest of the line as its text.
        auto event = std::make_shared<HeartBeatEvent>(host, "HeartBeat", agentName, agentVersion, std::string(rest));
        if (!numeric) {
            event->setSourceName(std::string(source));
            event->setHost(std::string(lineHost));
        }
        auto node = std::make_shared<EventNode>();
        node->event = std::move(event);
        node->id = nodeId;
        node->value = nodeValue;
        // Only the low 16 bits of the flags fit the node.
        node->flags = static_cast<std::uint16_t>(nodeFlags & 0xFFFF);
        // Keyed by id: a repeated id keeps its last record.
        map[nodeId] = std::move(node);
    }
    // Records read before a failure stay in the map; the file is moved aside rather than deleted,
    // and only when that fails does keepFile tell the caller to keep it.
    if (opened == CacheFile::OpenResult::failed || file.readFailed() || unreadable != 0) {
        bool stillInPlace = false;
        const std::string outcome = file.setAside(map.size(), unreadable, stillInPlace);
        VLOG(Severity::error, "---") << "EventCache: Failed to load cache from " << path.string()
                                     << " - cache corrupt" << outcome;
        if (keepFile != nullptr) *keepFile = stillInPlace;
        return false;
    }
    VLOG(Severity::info, "---") << "EventCache: Loaded " << map.size() << " event(s) from file:" << path.string();
    return true;
}

void EventCache::saveAll(const std::filesystem::path& directory, const std::string& prefix)
{
    std::unique_lock<std::shared_mutex> guard(lock_);
    VLOG(Severity::debug, "---") << "EventCache: Saving Cache for " << registry_.size() << " queue(s)";
    std::size_t empty = 0;
    // A queue that writes the file it loaded anew goes first, so that a queue sharing the file name (the same
    // destination with other rate limits) appends to the new file rather than being overwritten by it.
    std::vector<std::shared_ptr<Queue>> order;
    for (const auto& [key, entry] : registry_) {
        const auto loaded = entry.queue->loadedFiles();
        const bool rewrites = std::find(loaded.begin(), loaded.end(), entry.queue->cacheFilePath(directory, prefix)) !=
                              loaded.end();
        // Queues that rewrite a file they loaded go to the front, ahead of every queue that only
        // appends.
        order.insert(rewrites ? order.begin() : order.end(), entry.queue);
    }
    // Refusals not yet reported are reported before the save: they all came before it.
    for (const auto& queue : order) queue->reportRefusals();
    std::set<std::filesystem::path> written;
    for (const auto& queue : order) {
        // An empty queue writes nothing, so no file is created for it.
        if (queue->isEmpty()) {
            ++empty;
            continue;
        }
        const auto path = queue->cacheFilePath(directory, prefix);
        // The first queue to write a path starts it anew and later ones append; for example,
        // queues A and B sharing file F where A loaded F: A writes F fresh, B appends.
        queue->saveCache(directory, prefix, written.count(path) == 0);
        written.insert(path);
    }
    // Equal counts also cover an empty registry; a missing directory is reported only when there
    // was something to save.
    if (empty == registry_.size()) {
        VLOG(Severity::debug, "---") << "EventCache: All queues are empty. Nothing to save.";
    } else if (!directoryExists(directory)) {
        VLOG(Severity::error, "---") << "EventCache: Cache directory ( " << directory.string()
                                     << ") doesn't exist, unable to save cache";
    }
}

void EventCache::purgeCacheFiles(const std::filesystem::path& directory, const std::string& prefix)
{
    std::unique_lock<std::shared_mutex> guard(lock_);
    // An empty keep set makes every prefixed ".cache" file stale, the old single file included.
    purgeLocked(directory, prefix, {});
}

void EventCache::purgeLocked(const std::filesystem::path& directory, const std::string& prefix,
                             const std::set<std::filesystem::path>& keep)
{
    VLOG(Severity::debug, "---") << "EventCache: Removing stale cache files";
    // Loading consumes the file of every registered queue, so what is left of the prefix belongs to no queue: a
    // destination no longer configured, the old single cache file, or a file whose deletion failed after its
    // events were loaded. Files moved aside as corrupt no longer end in ".cache" and stay.
    std::error_code ec;
    auto stale = staleCacheFiles(directory, prefix, keep, &ec);
    const auto legacy = directory / (prefix + "Event.cache");
    // symlink_status does not follow links, so only a regular file under the old name is removed;
    // when the listing failed, it is left alone too.
    if (std::error_code legacyError; !ec && keep.count(legacy) == 0 && std::filesystem::is_regular_file(std::filesystem::symlink_status(legacy, legacyError))) {
        stale.push_back(legacy);
    }
    for (const auto& path : stale) {
        // Its events are gone with it: say so, and how many, where an operator sees it.
        std::string discarded;
        // The old single file is not opened for a count; only per-queue files are read through
        // readContents.
        if (path != legacy) {
            CacheFile file(path);
            if (file.openForReading() == CacheFile::OpenResult::opened) {
                const auto contents = file.readContents();
                std::uint64_t unsent = 0;
                // Records past the delivered position were never sent: delivered 5 with positions
                // 4, 6 and 7 gives 2.
                for (const auto& record : contents.records) unsent += record.position > contents.delivered ? 1 : 0;
                discarded = " (" + std::to_string(unsent) + " unsent event(s) discarded)";
            }
        }
        VLOG(Severity::warning, "---") << "EventCache: Non referenced cache file found, removing: " << path.string()
                                       << discarded;
        std::error_code removeError;
        // A file that cannot be removed stays and is tried again at the next purge.
        if (!std::filesystem::remove(path, removeError)) {
            VLOG(Severity::error, "---") << "EventCache: Failed deleting unreferenced cache file, ignoring for now: "
                                         << path.string() << " " << removeError.message();
        }
    }
    if (ec) VLOG(Severity::error, "---") << "Failed deleting the existing disk cache: " << ec.message();
}

}  // namespace Vexil
