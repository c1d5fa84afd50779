#pragma once
// A ring of the latest events of one type, kept for the web pages: a named buffer of a fixed number of shared
// pointers, oldest first. The writer and the readers hold the buffer's lock around every access.

#include "service/LockableBuffer.h"

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Vexil {

template <typename EventType, std::size_t Capacity = 20>
class EventBuffer : public LockableBuffer {
public:
    static constexpr std::size_t capacity = Capacity;

    // Adds the event as the newest one, replacing the oldest when full. An empty event, one that is not an audit
    // event, and the event offered just before (two destinations reporting one event) are not stored.
    // The caller holds the lock.
    void push(const std::shared_ptr<EventType>& event)
    {
        const bool store = event && event != lastOffered && event->isAuditEvent();
        lastOffered = event;
        if (!store) return;
        slots[next] = event;
        next = (next + 1) % Capacity;
        if (count < Capacity)
            ++count;
        else
            oldest = next;
    }

    // The held events, oldest first. The caller holds the lock.
    std::vector<std::shared_ptr<EventType>> events() const
    {
        std::vector<std::shared_ptr<EventType>> copy;
        copy.reserve(count);
        for (std::size_t i = 0; i < count; ++i) copy.push_back(slots[(oldest + i) % Capacity]);
        return copy;
    }

    // The events of the buffer of that name when it is of this type (under its lock); empty otherwise.
    template <typename Map>
    static std::vector<std::shared_ptr<EventType>> copyNamed(Map& buffers, const std::string& name)
    {
        const auto it = buffers.find(name);
        if (it == buffers.end()) return {};
        auto* ring = dynamic_cast<EventBuffer*>(it->second.get());
        if (!ring) return {};
        std::lock_guard lock(ring->mutex());
        return ring->events();
    }

private:
    std::array<std::shared_ptr<EventType>, Capacity> slots;
    std::size_t oldest = 0;
    std::size_t next = 0;
    std::size_t count = 0;
    // Kept per ring rather than per type, so that two rings never see each other's offers.
    std::shared_ptr<EventType> lastOffered;
};

}  // namespace Vexil
