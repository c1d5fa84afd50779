/*
 * Keeps queues by key and offers each event to every one of them; each queue gets its own node
 * from its own event cache, and a node it refuses goes back to that cache. push folds the results:
 * 1 when some queue took the event and is not full, 2 when only queues now full took it, 0 when
 * none did.
 */
#include "events/QueueGroup.h"

#include "events/EventCache.h"

namespace Vexil {

QueueGroup::QueueGroup() = default;
QueueGroup::~QueueGroup() = default;

// A queue whose key is already held replaces the one there.
void QueueGroup::add(const std::shared_ptr<Queue>& queue) { queues_[queue->key()] = queue; }

void QueueGroup::remove(const std::string& key) { queues_.erase(key); }

void QueueGroup::removeAll() { queues_.clear(); }

std::set<std::string> QueueGroup::keys() const
{
    std::set<std::string> keys;
    for (const auto& [key, queue] : queues_) keys.insert(key);
    return keys;
}

void QueueGroup::setCallback(const Queue::Callback& callback)
{
    for (const auto& [key, queue] : queues_) queue->setCallback(callback);
}

void QueueGroup::setRoomCallback(const Queue::RoomCallback& callback)
{
    for (const auto& [key, queue] : queues_) queue->setRoomCallback(callback);
}

int QueueGroup::push(const std::shared_ptr<Event>& event)
{
    int result = 0;
    for (const auto& [key, queue] : queues_) {
        const auto cache = queue->eventCache();
        // Whether the queue is full is for the queue to judge under its own lock; a look from here would be stale.
        bool full = false;
        const auto node = cache->makeNode(event, false);
        const int r = queue->push(node, full, true);
        if (r == 0) cache->discardNode(node, full);
        // Example: results 2, 0, 1 fold to 2, 2, 1; once 1, it stays 1.
        if (result == 0) {
            result = r;
        } else if (result == 2) {
            result = r == 1 ? 1 : 2;
        }
    }
    return result;
}

}  // namespace Vexil
