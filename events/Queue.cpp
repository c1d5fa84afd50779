#include "events/Queue.h"

#include "common/Logging.h"
#include "events/AsyncConditional.h"
#include "events/CacheFile.h"
#include "events/Event.h"
#include "events/EventCache.h"
#include "events/HeartBeatEvent.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

VEXIL_FILE_LOGGER();

namespace Vexil {

Queue::Queue(std::shared_ptr<EventCache> eventCache, std::int32_t overflowMode, std::size_t capacity,
             const DestinationConfig& destinationConfig)
    : capacity_(capacity),
      eventCache_(std::move(eventCache)),
      destinationConfig_(destinationConfig),
      key_(destinationConfig.configId()),
      overflowMode_(overflowMode)
{
}

Queue::~Queue()
{
    reported_ = false;
    reportRefusalsLocked();
}

void Queue::releaseLocked(const std::shared_ptr<EventNode>& node)
{
    if (node->value == 0) node->event.reset();
}

void Queue::appendLocked(const std::shared_ptr<EventNode>& node)
{
    node->flags = 1;
    ring_.push_back(node);
}

void Queue::countRefusedLocked()
{
    ++refused_;
    ++unreported_;
    reportRefusalsLocked();
}

void Queue::reportRefusalsLocked()
{
    if (unreported_ == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (reported_ && now - lastReport_ < refusalReportInterval) return;
    VLOG(Severity::warning, "---") << "Queue: full, refused " << unreported_ << " event(s) for: "
                                   << destinationConfig_.describeTarget() << " (capacity " << capacity_ << ", "
                                   << refused_.load() << " refused in all)";
    unreported_ = 0;
    lastReport_ = now;
    reported_ = true;
}

void Queue::countDroppedLocked(std::uint64_t count, const char* why)
{
    if (count == 0) return;
    dropped_ += count;
    VLOG(Severity::error, "---") << "Queue: " << count << " event(s) dropped for: "
                                 << destinationConfig_.describeTarget() << " (" << why << ")";
}

int Queue::push(const std::shared_ptr<EventNode>& node, bool& full, bool allowDrop)
{
    if (!node) return 0;
    std::lock_guard<std::mutex> guard(lock_);
    std::unique_lock<std::shared_mutex> cacheGuard(eventCache_->mutex());
    full = ring_.size() >= capacity_;
    if (full && (overflowMode_ != 0 || capacity_ == 0)) {
        countRefusedLocked();
        return 0;
    }
    if (full) {
        const auto oldest = ring_.front();
        ring_.pop_front();
        releaseLocked(oldest);
        countDroppedLocked(1, "queue full, oldest event dropped");
    }
    reportRefusalsLocked();
    appendLocked(node);
    full = ring_.size() >= capacity_;
    if (conditional_) conditional_->notify();
    return overflowMode_ != 0 && full ? 2 : 1;
}

void Queue::asyncWait(std::function<void()> handler, std::size_t held)
{
    std::lock_guard<std::mutex> guard(lock_);
    if (!conditional_) return;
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
    if (ring_.empty()) return {};
    return ring_.front()->event;
}

void Queue::remove(const std::shared_ptr<Event>& event)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::unique_lock<std::shared_mutex> cacheGuard(eventCache_->mutex());
    if (ring_.empty()) return;
    auto it = ring_.begin();
    if (event && ring_.front()->event != event) {
        while (it != ring_.end() && (*it)->event != event) ++it;
        if (it == ring_.end()) return;
    }
    const auto node = *it;
    ring_.erase(it);
    releaseLocked(node);
}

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
    events.reserve(std::min(max, ring_.size() - std::min(start, ring_.size())));
    for (auto it = ring_.begin() + static_cast<std::ptrdiff_t>(std::min(start, ring_.size()));
         it != ring_.end() && events.size() < max; ++it) {
        if ((*it)->event) events.push_back((*it)->event);
    }
    return events;
}

void Queue::remove(const std::vector<std::shared_ptr<Event>>& events)
{
    std::lock_guard<std::mutex> guard(lock_);
    std::unique_lock<std::shared_mutex> cacheGuard(eventCache_->mutex());
    for (const auto& event : events) {
        // They are almost always the oldest nodes, in order.
        auto it = ring_.begin();
        while (it != ring_.end() && (*it)->event != event) ++it;
        if (it == ring_.end()) continue;
        const auto node = *it;
        ring_.erase(it);
        releaseLocked(node);
    }
}

bool Queue::isEmpty()
{
    std::lock_guard<std::mutex> guard(lock_);
    return ring_.empty();
}

bool Queue::isFull()
{
    std::lock_guard<std::mutex> guard(lock_);
    return ring_.size() >= capacity_;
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
    capacity_ = capacity;
    std::uint64_t dropped = 0;
    while (ring_.size() > capacity_) {
        ring_.pop_back();
        ++dropped;
    }
    countDroppedLocked(dropped, "queue capacity reduced, newest events dropped");
}

void Queue::clear()
{
    std::lock_guard<std::mutex> guard(lock_);
    ring_.clear();
}

std::vector<std::shared_ptr<EventNode>> Queue::nodes()
{
    std::lock_guard<std::mutex> guard(lock_);
    return {ring_.begin(), ring_.end()};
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
        callback = callback_;
    }
    if (callback) callback(shared_from_this(), event, kind);
}

std::filesystem::path Queue::cacheFilePath(const std::filesystem::path& directory, const std::string& prefix)
{
    return directory / (prefix + destinationConfig().cacheFileName());
}

bool Queue::saveCache(const std::filesystem::path& directory, const std::string& prefix)
{
    const auto path = cacheFilePath(directory, prefix);
    std::lock_guard<std::mutex> guard(lock_);
    VLOG(Severity::info, "---") << "Queue: Saving Cache for queue: \"" << destinationConfig_.describeTarget()
                                << "\", to file: " << path.string();
    if (ring_.empty()) {
        VLOG(Severity::debug, "---") << "Queue: buffer empty no cache to save";
        return true;
    }
    if (!CacheFile::isPlainName(prefix)) {
        VLOG(Severity::error, "---") << "Queue: cache file prefix is not a plain file name, not saving "
                                     << ring_.size() << " event(s): " << prefix;
        return false;
    }
    CacheFile file(path);
    if (!file.openForAppending()) {
        // The events stay queued, but they are lost when the process ends: this is an error, not a detail.
        VLOG(Severity::error, "---") << "Queue: Unable to open cache file, path does not exists or not writable:"
                                     << path.string() << " (" << file.error() << ")";
        return false;
    }
    std::size_t written = 0;
    bool ok = true;
    for (const auto& node : ring_) {
        if (node->value == -1 || !node->event) continue;
        if (!file.write(CacheFile::encodeRecord(node->id, node->value, node->event->toString()))) {
            ok = false;
            break;
        }
        ++written;
    }
    if (!file.finish() || !ok) {
        VLOG(Severity::error, "---") << "Queue: Failed to write cache to file: " << path.string() << " "
                                     << ring_.size() << " events discarded. Error: " << file.error();
        return false;
    }
    VLOG(Severity::debug, "---") << "Queue: " << written << " unsent event(s) saved";
    for (const auto& node : ring_) node->event.reset();
    ring_.clear();
    return true;
}

bool Queue::loadCache(const std::filesystem::path& directory, const std::string& prefix, const LegacyMap& legacy,
                      const std::string& host, const std::string& agentName, const std::string& agentVersion,
                      bool* keepFile)
{
    if (keepFile != nullptr) *keepFile = false;
    VLOG(Severity::debug, "---") << "Queue: Loading Cache for queue: " << destinationConfig().describeTarget();
    if (!CacheFile::isPlainName(prefix)) {
        VLOG(Severity::error, "---") << "Queue: cache file prefix is not a plain file name, not loading: " << prefix;
        return false;
    }
    const auto path = cacheFilePath(directory, prefix);
    CacheFile file(path);
    const auto opened = file.openForReading();
    if (opened == CacheFile::OpenResult::missing) {
        VLOG(Severity::debug, "---") << "Queue: No cache file found or permissions denied to cache file:"
                                     << path.string();
        return true;
    }

    std::lock_guard<std::mutex> guard(lock_);
    std::uint64_t unreadable = 0;
    std::uint64_t overflow = 0;
    if (opened == CacheFile::OpenResult::opened) {
        bool escaped = false;
        bool lastWasOldForm = false;  // the newest node came from the line just read, in the old form
        std::string line;
        bool complete = true;
        while (file.nextLine(line, complete)) {
            if (line == CacheFile::cutMarker) {
                // The old form has no length to tell a cut record from a whole one; the writer marked it.
                if (lastWasOldForm) {
                    ring_.pop_back();
                    ++unreadable;
                }
                lastWasOldForm = false;
                continue;
            }
            lastWasOldForm = false;
            if (line == CacheFile::formMarker) {
                escaped = true;
                continue;
            }
            if (line.empty() && complete) continue;
            std::shared_ptr<EventNode> node;
            if (escaped) {
                // The length check finds a record cut short, with or without its line end.
                if (auto record = CacheFile::decodeRecord(line)) {
                    node = std::make_shared<EventNode>();
                    node->id = record->id;
                    node->value = record->value;
                    node->flags = 1;
                    node->event = std::make_shared<HeartBeatEvent>(host, "HeartBeat", agentName, agentVersion,
                                                                   record->text);
                }
            } else if (complete) {
                // Old form: id|value|text, the text up to the line end. Older versions always ended a line, so a
                // last line without its end was cut short.
                const auto first = line.find('|');
                const auto second = first == std::string::npos ? first : line.find('|', first + 1);
                std::uint64_t id = 0;
                std::int64_t value = 0;
                if (second != std::string::npos &&
                    CacheFile::parseUnsigned(std::string_view(line).substr(0, first), id) &&
                    CacheFile::parseSigned(std::string_view(line).substr(first + 1, second - first - 1), value)) {
                    const std::string text = line.substr(second + 1);
                    if (!text.empty()) {
                        node = std::make_shared<EventNode>();
                        node->id = id;
                        node->value = value;
                        node->flags = 1;
                        node->event =
                            std::make_shared<HeartBeatEvent>(host, "HeartBeat", agentName, agentVersion, text);
                    } else if (const auto found = legacy.find(id); found != legacy.end()) {
                        // The old single cache file holds the event; every queue gets a node of its own.
                        node = std::make_shared<EventNode>(*found->second);
                    } else {
                        continue;
                    }
                }
            }
            if (!node) {
                ++unreadable;
                continue;
            }
            if (ring_.size() >= capacity_) {
                if (ring_.empty()) {
                    ++overflow;
                    continue;
                }
                ring_.pop_front();
                ++overflow;
            }
            ring_.push_back(node);
            lastWasOldForm = !escaped;
        }
    }
    countDroppedLocked(overflow, "cache file holds more events than the queue's capacity, oldest dropped");

    if (opened == CacheFile::OpenResult::failed || file.readFailed() || unreadable != 0) {
        bool stillInPlace = false;
        const std::string outcome = file.setAside(ring_.size(), unreadable, stillInPlace);
        VLOG(Severity::error, "---") << "Queue: Failed to load cache for: " << destinationConfig_.describeTarget()
                                     << "from " << path.string() << " - cache corrupt" << outcome;
        if (keepFile != nullptr) *keepFile = stillInPlace;
        return false;
    }
    VLOG(Severity::debug, "---") << "Queue: Loaded " << ring_.size() << " event(s) from file:" << path.string();
    std::error_code ec;
    if (!std::filesystem::remove(path, ec) && ec) {
        VLOG(Severity::error, "---") << "Queue: Failed deleting referrenced cache file: " << path.string() << " "
                                     << ec.message();
    }
    return true;
}

}  // namespace Vexil
