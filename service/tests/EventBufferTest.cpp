/*
 * Checks EventBuffer, a ring of shared event pointers that holds the latest Ring::capacity
 * (twenty) audit events, oldest first. Repeated offers of the same pointer are stored only once,
 * unless another offer, even a null one, came between them. Null events and events that are not
 * audit events are never stored. Readers look a buffer up by name in AgentService::NamedBuffers.
 * copyNamed returns an empty list for a missing name or a buffer of another type. Writers push
 * under the ring's own mutex while readers copy beside them.
 */
#include "events/HeartBeatEvent.h"
#include "events/WindowsMSSQLAgentEvent.h"
#include "service/AgentService.h"
#include "service/EventBuffer.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Vexil;

namespace {

using Ring = EventBuffer<WindowsMSSQLAgentEvent>;

std::shared_ptr<WindowsMSSQLAgentEvent> auditEvent(int n)
{
    // Each call makes a fresh shared pointer, and the comparisons below tell events apart by
    // pointer.
    return std::make_shared<WindowsMSSQLAgentEvent>("MSSQLLog", "row " + std::to_string(n), "HOST");
}

}  // namespace

TEST(EventBuffer, KeepsTheLatestTwentyOldestFirst)
{
    Ring ring;
    EXPECT_TRUE(ring.events().empty());
    std::vector<std::shared_ptr<WindowsMSSQLAgentEvent>> pushed;
    for (int i = 1; i <= 25; ++i) {
        pushed.push_back(auditEvent(i));
        ring.push(pushed.back());
        if (i == 20) {
            EXPECT_EQ(ring.events(), pushed);
        }
    }
    // The replaced events are released.
    EXPECT_EQ(pushed[0].use_count(), 1);
    EXPECT_EQ(pushed[5].use_count(), 2);
    const std::vector<std::shared_ptr<WindowsMSSQLAgentEvent>> expected(pushed.begin() + 5, pushed.end());
    EXPECT_EQ(ring.events(), expected);
}

TEST(EventBuffer, RepeatedEmptyAndNonAuditOffersAreNotStored)
{
    Ring ring;
    const auto a = auditEvent(1), b = auditEvent(2);
    ring.push(a);
    ring.push(a);  // a second destination reports the same event
    ring.push(nullptr);
    ring.push(a);  // after another offer it counts again
    ring.push(b);
    ring.push(a);
    EXPECT_EQ(ring.events(), (std::vector<std::shared_ptr<WindowsMSSQLAgentEvent>>{a, a, b, a}));

    EventBuffer<Event> any;
    any.push(std::make_shared<HeartBeatEvent>("HOST", "HeartBeat", "MSSQL", "5.8.1", "text"));
    EXPECT_TRUE(any.events().empty());
}

TEST(EventBuffer, ReadersFindItByNameAndType)
{
    AgentService::NamedBuffers buffers;
    EXPECT_TRUE(Ring::copyNamed(buffers, "MSSQL").empty());
    // A lookup of a missing name must not insert an entry into the map.
    EXPECT_TRUE(buffers.empty());
    buffers["OTHER"] = std::make_unique<EventBuffer<Event>>();
    EXPECT_TRUE(Ring::copyNamed(buffers, "OTHER").empty());

    buffers["MSSQL"] = std::make_unique<Ring>();
    auto& ring = static_cast<Ring&>(*buffers["MSSQL"]);
    std::thread writer([&] {
        for (int i = 0; i < 500; ++i) {
            // Each push takes the ring's mutex, while the copies below run on the main thread
            // beside the writer.
            std::lock_guard lock(ring.mutex());
            ring.push(auditEvent(i));
        }
    });
    for (int i = 0; i < 200; ++i) EXPECT_LE(Ring::copyNamed(buffers, "MSSQL").size(), Ring::capacity);
    writer.join();
    // After 500 pushes the ring is full at its capacity of 20.
    EXPECT_EQ(Ring::copyNamed(buffers, "MSSQL").size(), 20u);
}
