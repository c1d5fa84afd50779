#include "events/AsyncConditional.h"
#include "events/EventCache.h"
#include "events/HeartBeatEvent.h"
#include "events/Queue.h"
#include "events/QueueGroup.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

using namespace Vexil;

namespace {

DestinationConfig destination(std::uint16_t port)
{
    DestinationConfig config;
    config.target.protocol = Protocol::TCP;
    config.target.host = "collector.example";
    config.target.port = port;
    return config;
}

std::shared_ptr<Event> message(const std::string& text)
{
    return std::make_shared<HeartBeatEvent>("10.0.0.5", "INFO", "MSSQL", "5.8.1", text);
}

std::shared_ptr<Queue> makeQueue(std::int32_t overflowMode, std::size_t capacity, std::uint16_t port = 514)
{
    auto cache = std::make_shared<EventCache>(overflowMode);
    return std::make_shared<Queue>(cache, overflowMode, capacity, destination(port));
}

int pushText(Queue& queue, const std::string& text)
{
    bool full = false;
    auto node = queue.eventCache()->makeNode(message(text), false);
    return queue.push(node, full, true);
}

// Runs what was posted so far.
std::size_t runPosted(boost::asio::io_context& context)
{
    context.restart();
    return context.poll();
}

std::vector<std::string> texts(Queue& queue)
{
    std::vector<std::string> out;
    for (const auto& node : queue.nodes()) out.push_back(node->event ? node->event->toString() : "(released)");
    return out;
}

}  // namespace

TEST(Queue, FullQueueRefusesAndCountsInOverflowModeOne)
{
    test::LogCapture capture;
    const auto refusalLogs = [&] {
        int n = 0;
        for (const auto& record : capture.records()) n += record.message.find("Queue: full, refused") == 0;
        return n;
    };
    auto queue = makeQueue(1, 2);
    EXPECT_EQ(pushText(*queue, "a"), 1);
    EXPECT_EQ(pushText(*queue, "b"), 2);
    EXPECT_EQ(pushText(*queue, "c"), 0);
    EXPECT_TRUE(capture.contains("Queue: full, refused 1 event(s) for: Network:collector.example:514:TCP", "---",
                                 "warning"))
        << capture.all();
    // A producer offers a refused event again and again: counted every time, logged once per interval.
    EXPECT_EQ(pushText(*queue, "d"), 0);
    EXPECT_EQ(texts(*queue), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(queue->refusedCount(), 2u);
    EXPECT_EQ(queue->droppedCount(), 0u);
    EXPECT_EQ(refusalLogs(), 1);

    queue->remove(nullptr);
    EXPECT_EQ(pushText(*queue, "e"), 2);
    EXPECT_EQ(texts(*queue), (std::vector<std::string>{"b", "e"}));
    // What the interval held back is logged when the queue goes.
    queue.reset();
    EXPECT_EQ(refusalLogs(), 2);
    EXPECT_TRUE(capture.contains("Queue: full, refused 1 event(s)") && capture.contains("2 refused in all"))
        << capture.all();
}

// Bounded by memory, the queue counts what its events hold: many small events fit, the one that crosses the bound is
// still taken (and reported as filling it), and a producer that met the full queue hears once when it has room.
TEST(Queue, BoundByBytesTakesEventsByTheirSizeAndTellsWhenThereIsRoom)
{
    auto queue = std::make_shared<Queue>(std::make_shared<EventCache>(1), 1, std::numeric_limits<std::size_t>::max(),
                                         destination(514), 64 * 1024);
    int rooms = 0;
    queue->setRoomCallback([&] { ++rooms; });
    int result = 1, taken = 0;
    while ((result = pushText(*queue, std::string(100, 'x'))) == 1) ++taken;
    ASSERT_EQ(result, 2);
    ++taken;
    EXPECT_GT(taken, 64);  // an event of a hundred bytes holds far less than an assumed 8 KiB...
    EXPECT_LT(taken, 64 * 1024 / 100);  // ...and more than its text
    EXPECT_GE(queue->bytes(), 64u * 1024);
    EXPECT_TRUE(queue->isFull());
    EXPECT_EQ(pushText(*queue, "refused"), 0);
    EXPECT_EQ(queue->size(), static_cast<std::size_t>(taken));

    queue->remove(nullptr);
    EXPECT_EQ(rooms, 1);
    queue->remove(nullptr);
    EXPECT_EQ(rooms, 1) << "told once per refusal";
    EXPECT_NE(pushText(*queue, "taken again"), 0);
    while (!queue->isEmpty()) queue->remove(nullptr);
    EXPECT_EQ(queue->bytes(), 0u);
}

TEST(Queue, FullQueueDropsOldestInOverflowModeZero)
{
    test::LogCapture capture;
    auto queue = makeQueue(0, 2);
    EXPECT_EQ(pushText(*queue, "a"), 1);
    EXPECT_EQ(pushText(*queue, "b"), 1);
    EXPECT_EQ(pushText(*queue, "c"), 1);
    EXPECT_EQ(texts(*queue), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(queue->droppedCount(), 1u);
    EXPECT_TRUE(capture.contains("Queue: 1 event(s) dropped", "---", "error")) << capture.all();

    // A queue without room takes nothing, in either mode, and says so.
    auto none = makeQueue(0, 0);
    EXPECT_EQ(pushText(*none, "x"), 0);
    EXPECT_EQ(none->refusedCount(), 1u);
    bool full = false;
    EXPECT_EQ(none->push(nullptr, full, true), 0);
}

TEST(Queue, RemoveTakesOutExactlyTheNodeOfTheEvent)
{
    auto queue = makeQueue(1, 5);
    std::vector<std::shared_ptr<Event>> events;
    for (const char* text : {"a", "b", "c", "d"}) {
        events.push_back(message(text));
        bool full = false;
        queue->push(queue->eventCache()->makeNode(events.back(), false), full, true);
    }
    queue->remove(events[2]);
    EXPECT_EQ(texts(*queue), (std::vector<std::string>{"a", "b", "d"}));
    queue->remove(message("not queued"));
    EXPECT_EQ(queue->size(), 3u);
    EXPECT_EQ(queue->front(), events[0]);
    queue->remove(nullptr);
    EXPECT_EQ(queue->front(), events[1]);
    for (const auto& node : queue->nodes()) EXPECT_EQ(node->flags, 1);
}

TEST(Queue, ShrinkingKeepsTheOldestAndCountsTheRest)
{
    auto queue = makeQueue(1, 5);
    for (const char* text : {"a", "b", "c", "d", "e"}) pushText(*queue, text);
    queue->setCapacity(3);
    EXPECT_EQ(texts(*queue), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(queue->isFull());
    EXPECT_EQ(queue->droppedCount(), 2u);
}

TEST(Queue, WakeUpPostsTheWaitingHandlerOnce)
{
    boost::asio::io_context context;
    auto queue = makeQueue(1, 4);
    auto conditional = std::make_shared<AsyncConditional>(context);
    queue->setConditional(conditional);

    int woken = 0;
    queue->asyncWait([&] { ++woken; });
    EXPECT_EQ(runPosted(context), 0u);
    pushText(*queue, "a");
    pushText(*queue, "b");
    EXPECT_EQ(runPosted(context), 1u);
    EXPECT_EQ(woken, 1);

    // Waiting on a queue that already holds an event does not wait for the next push.
    queue->asyncWait([&] { ++woken; });
    EXPECT_FALSE(conditional->isWaiting());
    EXPECT_EQ(runPosted(context), 1u);
    EXPECT_EQ(woken, 2);

    // A later wait replaces an earlier one; an empty conditional unregisters.
    queue->clear();
    queue->asyncWait([&] { woken += 10; });
    queue->asyncWait([&] { woken += 100; });
    queue->setConditional(nullptr);
    pushText(*queue, "c");
    EXPECT_EQ(runPosted(context), 0u);
    conditional->notify();
    EXPECT_EQ(runPosted(context), 1u);
    EXPECT_EQ(woken, 102);
}

TEST(Queue, NotifyRunsTheCallbackOutsideTheLock)
{
    auto queue = makeQueue(1, 4);
    queue->notify(nullptr, Queue::eventSent);  // no callback set: nothing happens
    std::vector<Queue::CallbackType> kinds;
    queue->setCallback([&](std::shared_ptr<Queue> self, std::shared_ptr<Event>, Queue::CallbackType kind) {
        kinds.push_back(kind);
        EXPECT_TRUE(self->isEmpty());  // would deadlock if called under the queue's lock
    });
    queue->notify(nullptr, Queue::rateLimitReached);
    queue->notify(message("x"), Queue::eventSent);
    EXPECT_EQ(kinds, (std::vector<Queue::CallbackType>{Queue::rateLimitReached, Queue::eventSent}));
    EXPECT_EQ(queue->label().rfind("Q:0x", 0), 0u);
    EXPECT_EQ(queue->label().substr(queue->label().size() - 2), ":0");
}

// Two producers and one consumer per queue, the consumer woken through the queue's wake-up link as the
// destination worker is. Every producer numbers its events; each consumer must see every number of every
// producer exactly once and in order. Small queues keep them full most of the time.
TEST(Queue, ProducersAndConsumerLoseDuplicateAndReorderNothing)
{
    constexpr int queues = 2;
    constexpr int producersPerQueue = 2;
    constexpr int perProducer = 3000;
    constexpr std::size_t capacity = 8;

    struct Lane {
        std::shared_ptr<Queue> queue;
        QueueGroup group;
        boost::asio::io_context context;
        std::vector<int> next = std::vector<int>(producersPerQueue, 0);
        std::atomic<int> received{0};
        std::atomic<int> faults{0};
    };
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int q = 0; q < queues; ++q) {
        auto lane = std::make_unique<Lane>();
        lane->queue = makeQueue(1, capacity, static_cast<std::uint16_t>(600 + q));
        lane->group.add(lane->queue);
        lane->queue->setConditional(std::make_shared<AsyncConditional>(lane->context));
        lanes.push_back(std::move(lane));
    }

    // The consumer: take the front, check it, remove it, and wait again when the queue is empty.
    std::function<void(Lane&)> drain = [&](Lane& lane) {
        while (!lane.queue->isEmpty()) {
            if (lane.queue->size() > capacity) ++lane.faults;
            const auto event = lane.queue->front();
            const std::string text = event ? event->toString() : "";
            const auto colon = text.find(':');
            const int producer = std::stoi(text.substr(0, colon));
            const int number = std::stoi(text.substr(colon + 1));
            if (number != lane.next[producer]) ++lane.faults;
            lane.next[producer] = number + 1;
            lane.queue->remove(event);
            ++lane.received;
        }
        if (lane.received < producersPerQueue * perProducer) {
            lane.queue->asyncWait([&] { drain(lane); });
        } else {
            lane.context.stop();
        }
    };

    std::vector<std::thread> threads;
    for (auto& lane : lanes) {
        Lane& l = *lane;
        threads.emplace_back([&] {
            auto work = boost::asio::make_work_guard(l.context);
            l.queue->asyncWait([&] { drain(l); });
            // Bounded: a lost event would leave the consumer waiting for ever.
            l.context.run_for(std::chrono::seconds(90));
        });
        for (int p = 0; p < producersPerQueue; ++p) {
            threads.emplace_back([&l, p] {
                for (int n = 0; n < perProducer; ++n) {
                    const auto event = message(std::to_string(p) + ":" + std::to_string(n));
                    // Like the agent core: hold a refused event and offer it again.
                    while (l.group.push(event) == 0) std::this_thread::yield();
                }
            });
        }
    }
    for (auto& thread : threads) thread.join();

    for (auto& lane : lanes) {
        EXPECT_EQ(lane->received, producersPerQueue * perProducer);
        EXPECT_EQ(lane->faults, 0);
        EXPECT_EQ(lane->next, std::vector<int>(producersPerQueue, perProducer));
        EXPECT_TRUE(lane->queue->isEmpty());
        EXPECT_EQ(lane->queue->droppedCount(), 0u);
    }
}

// The agent core may hand a kept queue a changed configuration (a delimiter is not part of its key) while the
// destination worker renders events with it.
TEST(Queue, ReconfiguringWhileTheWorkerRendersIsSafe)
{
    auto queue = makeQueue(1, 10);
    const std::string shortDelimiter = ",";
    const std::string longDelimiter = "<a delimiter longer than any small string>";
    auto first = destination(514);
    first.outputFormat.setDelimiter(shortDelimiter);
    queue->setDestinationConfig(first);
    std::atomic<bool> done{false};
    std::atomic<bool> rendering{false};
    std::thread configurer([&] {
        // Only a reconfiguration during rendering shows the fault: wait until the renderer runs.
        while (!rendering) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) {
            auto config = destination(514);
            config.outputFormat.setDelimiter(i % 2 ? shortDelimiter : longDelimiter);
            queue->setDestinationConfig(config);
        }
        done = true;
    });
    auto event = message("reconfigured");
    bool allWhole = true;
    while (!done) {
        const std::string line = event->format(queue->destinationConfig().outputFormat);
        allWhole = allWhole && (line.find(shortDelimiter) != std::string::npos ||
                                line.find(longDelimiter) != std::string::npos);
        rendering = true;
    }
    configurer.join();
    EXPECT_TRUE(allWhole);
}
