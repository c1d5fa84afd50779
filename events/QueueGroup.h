#pragma once
// A set of queues, by key, through which a producer pushes one event into every queue at once.
// Not locked: its map changes only while the agent core configures its queues.

#include "events/Queue.h"

#include <boost/container/flat_map.hpp>

#include <memory>
#include <set>
#include <string>

namespace Vexil {

class Event;

class QueueGroup {
public:
    QueueGroup();
    virtual ~QueueGroup();

    bool isEmpty() const { return queues_.empty(); }
    void add(const std::shared_ptr<Queue>& queue);
    void remove(const std::string& key);
    void removeAll();
    std::set<std::string> keys() const;
    const boost::container::flat_map<std::string, std::shared_ptr<Queue>>& queues() const { return queues_; }
    void setCallback(const Queue::Callback& callback);
    // Every queue of the group calls it once it has room after refusing an event or becoming full.
    void setRoomCallback(const Queue::RoomCallback& callback);

    // 1 when at least one queue took the event and is not full, else 2 when one took it and is now full,
    // else 0 (no queue took it, or the group is empty). Each queue gets its own node.
    int push(const std::shared_ptr<Event>& event);

private:
    boost::container::flat_map<std::string, std::shared_ptr<Queue>> queues_;
};

}  // namespace Vexil
