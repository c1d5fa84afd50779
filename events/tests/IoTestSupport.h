#pragma once
// Driving an I/O context from a test: run it handler by handler until a condition holds, with a deadline; and the
// delivery road (queue and destination worker) that tests feed destinations through.

#include "events/Destination.h"
#include "events/DestinationWorker.h"
#include "events/EventCache.h"
#include "events/HeartBeatEvent.h"
#include "events/Queue.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Vexil::test {

// Waits of the delivery road short enough for tests; the TLS timeouts stay long enough for a loaded machine.
inline DeliveryTimings fastTimings()
{
    using namespace std::chrono_literals;
    DeliveryTimings timings;
    timings.resolveDelay = 100ms;
    timings.connectDelay = 100ms;
    timings.sendFailedHold = 20ms;
    timings.tick = 50ms;
    timings.handshakeTimeout = 5s;
    timings.authenticationTimeout = 5s;
    return timings;
}

inline bool runUntil(boost::asio::io_context& context, const std::function<bool()>& condition,
                     std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        context.restart();
        context.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
}

// An event that renders as its own text in every format: what the collector receives is exactly the record.
class TextEvent : public HeartBeatEvent {
public:
    explicit TextEvent(std::string text) : HeartBeatEvent("10.0.0.5", "INFO", "MSSQL", "5.8.1", text), text_(std::move(text)) {}
    void formatTo(std::string& out, const OutputFormat&) override { out += text_; }

private:
    std::string text_;
};

// The delivery road under test: a queue and the destination worker that drains it into the destination, as the
// destination manager runs them.
class Road {
public:
    Road(boost::asio::io_context& context, std::shared_ptr<Destination> destination, std::size_t capacity = 100000,
         const DeliveryTimings& timings = fastTimings())
        : queue_(std::make_shared<Queue>(std::make_shared<EventCache>(1), 1, capacity, DestinationConfig{})),
          worker_(std::make_shared<DestinationWorker>(context, queue_, std::move(destination), timings))
    {
        queue_->setCallback([this](std::shared_ptr<Queue>, std::shared_ptr<Event> event, Queue::CallbackType kind) {
            if (kind == Queue::eventSent) sent_.push_back(event->toString());
        });
        worker_->start();
    }
    ~Road() { worker_->shutdown(); }

    void push(const std::string& text)
    {
        bool full = false;
        queue_->push(queue_->eventCache()->makeNode(std::make_shared<TextEvent>(text), false), full, true);
    }
    void push(const std::vector<std::string>& texts)
    {
        for (const auto& text : texts) push(text);
    }
    // Every event confirmed and taken out of the queue.
    bool drained() { return queue_->isEmpty(); }
    // The texts still queued, oldest first.
    std::vector<std::string> queued()
    {
        std::vector<std::string> texts;
        for (const auto& node : queue_->nodes()) texts.push_back(node->event->toString());
        return texts;
    }
    // The texts reported sent, in the order of the reports.
    const std::vector<std::string>& sent() const { return sent_; }
    Queue& queue() { return *queue_; }
    DestinationWorker& worker() { return *worker_; }

private:
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<DestinationWorker> worker_;
    std::vector<std::string> sent_;
};

// Delivers the records through a road and waits until all are confirmed. False when that took too long.
inline bool deliver(boost::asio::io_context& context, const std::shared_ptr<Destination>& destination,
                    const std::vector<std::string>& records)
{
    Road road(context, destination);
    road.push(records);
    return runUntil(context, [&] { return road.drained(); });
}

}  // namespace Vexil::test
