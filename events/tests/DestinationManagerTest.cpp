/*
 * Runs DestinationManager end to end against real collectors: RsyslogPeer listeners on loopback, a
 * Python collector that drops its connection, and bare loopback ports for the TLS cases. Each test
 * sets up queues on a QueueGroup through an EventCache and lets the manager build one destination
 * per queue and run its workers. It then checks what the collectors received, line by line and in
 * order, and what the queues reported through their callback. The tests also fix the manager's
 * lifecycle: start and stop can be repeated, events pushed while stopped wait in their queues,
 * availability is reported on change and on wake, and reconfigure replaces only the destinations
 * it changes.
 */
#include "events/DestinationManager.h"

#include "events/Destination.h"
#include "events/DestinationConfig.h"
#include "events/EventCache.h"
#include "events/HeartBeatEvent.h"
#include "events/Queue.h"
#include "events/QueueGroup.h"
#include "events/SSLAuthTCPNetworkDestination.h"
#include "events/SSLTCPNetworkDestination.h"

#include "events/tests/DroppingCollector.h"
#include "testing/support/RsyslogPeer.h"
#include "testing/support/TestSupport.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <mutex>
#include <set>

using namespace std::chrono_literals;
using Vexil::test::RsyslogPeer;
using Vexil::test::waitFor;

namespace {

// Loopback network destination with the given protocol and port; the rest of the configuration
// keeps its defaults.
Vexil::DestinationConfig networkConfig(Vexil::Protocol protocol, std::uint16_t port)
{
    Vexil::DestinationConfig configuration;
    configuration.kind = Vexil::DestinationConfig::networkKind;
    configuration.target.protocol = protocol;
    configuration.target.host = "127.0.0.1";
    configuration.target.port = port;
    return configuration;
}

std::shared_ptr<Vexil::Event> heartbeat(const std::string& message)
{
    // Only the message varies between calls, so it is what tells the events apart at the
    // collector.
    return std::make_shared<Vexil::HeartBeatEvent>("host1", "INFO", "MSSQL", "5.8.1", message);
}

// The line a collector shows for an event: its rendering without the record's line end.
std::string line(const std::shared_ptr<Vexil::Event>& event, const Vexil::DestinationConfig& configuration)
{
    // Rendered with the configuration's own output format, so one event gives a different expected
    // line for the default-format TCP queue and the SYSLOG UDP queue.
    std::string text = event->format(configuration.outputFormat);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// What the queues report back, by kind, in order.
struct Reports {
    std::mutex mutex;
    std::vector<std::pair<std::string, int>> kinds;  // queue key, kind

    // The callback runs on the workers' threads, hence the mutex; only the queue's key and the
    // kind of report are kept, not the event.
    Vexil::Queue::Callback callback()
    {
        return [this](std::shared_ptr<Vexil::Queue> queue, std::shared_ptr<Vexil::Event>, Vexil::Queue::CallbackType kind) {
            std::lock_guard lock(mutex);
            kinds.emplace_back(queue->key(), kind);
        };
    }
    int count(int kind)
    {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& entry : kinds) n += entry.second == kind;
        return n;
    }
    std::vector<int> sequence()
    {
        std::lock_guard lock(mutex);
        std::vector<int> result;
        for (const auto& entry : kinds) result.push_back(entry.second);
        return result;
    }
};

// Short queue-check and rate-limit retry periods, so workers react within the waits these tests
// use.
Vexil::DeliveryTimings quickChecks()
{
    Vexil::DeliveryTimings timings;
    timings.queueCheck = 50ms;
    timings.rateLimitRetry = 10ms;
    return timings;
}

}  // namespace

TEST(DestinationManagerTest, WorkersDeliverQueuedEventsInOrderOverTcpAndUdp)
{
    RsyslogPeer tcpPeer(RsyslogPeer::Options{false, true});
    RsyslogPeer udpPeer(RsyslogPeer::Options{true, false});
    auto tcp = networkConfig(Vexil::Protocol::TCP, tcpPeer.port());
    auto udp = networkConfig(Vexil::Protocol::UDP, udpPeer.port());
    udp.outputFormat.type = Vexil::OutputFormatType::SYSLOG;

    Vexil::EventCache cache(1);
    Vexil::QueueGroup group;
    cache.configureQueues(group, 1000, {tcp, udp});
    Reports reports;
    group.setCallback(reports.callback());

    // Events queued before the manager starts wait for it.
    std::vector<std::shared_ptr<Vexil::Event>> events;
    // 30 events are pushed before start, so delivery must pick up what waited in the queues and
    // put it ahead of the 70 pushed afterwards.
    for (int i = 0; i < 30; ++i) {
        events.push_back(heartbeat("early " + std::to_string(i)));
        ASSERT_EQ(group.push(events.back()), 1);
    }

    std::atomic<int> availabilityReports{0};
    std::atomic<bool> lastAvailability{true};
    Vexil::DestinationManager manager(cache, quickChecks());
    // Keeps the latest allUnavailable value; with both collectors up, the last report must be
    // false.
    manager.setAvailabilityCallback([&](bool allUnavailable) {
        lastAvailability = allUnavailable;
        ++availabilityReports;
    });
    manager.start();
    for (int i = 0; i < 70; ++i) {
        events.push_back(heartbeat("live " + std::to_string(i)));
        ASSERT_EQ(group.push(events.back()), 1);
    }

    // Each collector must receive exactly these lines in push order, each in its own format;
    // comparing whole vectors checks order as well as loss.
    std::vector<std::string> tcpExpected, udpExpected;
    for (const auto& event : events) {
        tcpExpected.push_back(line(event, tcp));
        udpExpected.push_back(line(event, udp));
    }
    EXPECT_EQ(tcpPeer.waitForLines(events.size()), tcpExpected) << tcpPeer.diagnostics();
    EXPECT_EQ(udpPeer.waitForLines(events.size()), udpExpected) << udpPeer.diagnostics();
    // Each event is reported once per queue, so 100 events give 200 eventSent reports.
    EXPECT_TRUE(waitFor([&] { return reports.count(Vexil::Queue::eventSent) == 2 * static_cast<int>(events.size()); }));
    EXPECT_TRUE(waitFor([&] { return availabilityReports.load() >= 1; }));
    EXPECT_FALSE(lastAvailability.load());
    for (const auto& event : events) EXPECT_TRUE(event->isSent());

    // Shared pointers taken here are used again after the runs end.
    const auto destinations = manager.destinations();
    ASSERT_EQ(destinations.size(), 2u);
    std::set<std::string> labels;
    for (const auto& destination : destinations) labels.insert(destination->displayLabel());
    // A network destination's label is host:port followed by the protocol in parentheses.
    EXPECT_EQ(labels, (std::set<std::string>{"127.0.0.1:" + std::to_string(tcpPeer.port()) + " (TCP)",
                                                "127.0.0.1:" + std::to_string(udpPeer.port()) + " (UDP)"}));

    // Stopped, events wait in their queues; a new run builds new destinations and delivers them.
    manager.stop();
    auto later = heartbeat("after restart");
    ASSERT_EQ(group.push(later), 1);
    for (const auto& [key, queue] : group.queues()) EXPECT_FALSE(queue->isEmpty());
    // Expected lines accumulate, so after the restart the TCP peer's whole history must match: the
    // new run sends the waiting event and repeats none of the earlier ones.
    manager.start();
    tcpExpected.push_back(line(later, tcp));
    EXPECT_EQ(tcpPeer.waitForLines(tcpExpected.size()), tcpExpected);
    // Web pages may keep a destination past the run.
    manager.stop();
    EXPECT_FALSE(destinations.front()->displayLabel().empty());
}

TEST(DestinationManagerTest, RateLimitHandsOverNoMoreThanTheLimitPerRefill)
{
    RsyslogPeer peer(RsyslogPeer::Options{false, true});
    auto configuration = networkConfig(Vexil::Protocol::TCP, peer.port());
    // A limit of 5 per refill means the 23 events cannot all go out at once, so the queue has to
    // be refused and released several times.
    configuration.rateLimits.enabled = true;
    configuration.rateLimits.limit = 5;

    Vexil::EventCache cache(1);
    Vexil::QueueGroup group;
    cache.configureQueues(group, 1000, {configuration});
    Reports reports;
    group.setCallback(reports.callback());
    for (int i = 0; i < 23; ++i) ASSERT_EQ(group.push(heartbeat("limited " + std::to_string(i))), 1);

    auto timings = quickChecks();
    timings.tick = 150ms;
    Vexil::DestinationManager manager(cache, timings);
    manager.start();
    ASSERT_EQ(peer.waitForLines(23).size(), 23u) << peer.diagnostics();
    ASSERT_TRUE(waitFor([&] { return reports.count(Vexil::Queue::eventSent) == 23; }));
    manager.stop();

    // Between two releases (or the start and the first) at most 5 events went out: the events of one refill may be
    // confirmed by the collector after the refusal that follows them, never after the next release. Every refusal is
    // reported once and followed by one release.
    const auto kinds = reports.sequence();
    // sentInWindow counts sends since the last release; limited records a refusal that has not yet
    // been released, so two refusals in a row or a release without a refusal fail the test.
    int sentInWindow = 0;
    int limitReports = 0;
    bool limited = false;
    for (const int kind : kinds) {
        switch (kind) {
        case Vexil::Queue::eventSent:
            // With 23 events, windows of 5, 5, 5, 5 and 3 need at least four refusals between
            // them, which the final check requires.
            EXPECT_LE(++sentInWindow, 5);
            break;
        case Vexil::Queue::rateLimitReached:
            EXPECT_FALSE(limited);
            limited = true;
            ++limitReports;
            break;
        case Vexil::Queue::rateLimitReleased:
            EXPECT_TRUE(limited);
            limited = false;
            sentInWindow = 0;
            break;
        }
    }
    EXPECT_GE(limitReports, 4);  // 23 events at 5 a refill
}

TEST(DestinationManagerTest, AvailabilityIsReportedOnChangeAndOnWake)
{
    Vexil::EventCache cache(1);
    std::atomic<int> calls{0};
    std::atomic<bool> last{false};
    Vexil::DestinationManager manager(cache, quickChecks());
    manager.setAvailabilityCallback([&](bool allUnavailable) {
        last = allUnavailable;
        ++calls;
    });
    manager.wake();  // not running: nothing
    manager.start();
    // No queue at all: nothing changes, nothing is reported; a wake reports the current value.
    manager.wake();
    // With no destination at all the reported value is true: none of the zero destinations is
    // available.
    ASSERT_TRUE(waitFor([&] { return calls.load() == 1; }));
    EXPECT_TRUE(last.load());

    // A queue added while running gets its destination at a later check; its collector makes it available.
    RsyslogPeer peer(RsyslogPeer::Options{false, true});
    Vexil::QueueGroup group;
    cache.configureQueues(group, 10, {networkConfig(Vexil::Protocol::TCP, peer.port())});
    // The second call comes without any call on the manager; its own periodic check finds the new
    // queue, builds the destination, and reports the change to false once the peer accepts the
    // connection.
    ASSERT_TRUE(waitFor([&] { return calls.load() == 2; }));
    EXPECT_FALSE(last.load());
    EXPECT_EQ(manager.destinations().size(), 1u);
    manager.stop();
    manager.wake();
    // After stop a wake reports nothing, so the count stays at 2.
    EXPECT_EQ(calls.load(), 2);
}

TEST(DestinationManagerTest, ProtocolWithoutDestinationIsRefusedAndItsEventsStayQueued)
{
    Vexil::test::LogCapture log;
    Vexil::EventCache cache(1);
    Vexil::QueueGroup group;
    cache.configureQueues(group, 10, {networkConfig(static_cast<Vexil::Protocol>(7), 6514)});
    ASSERT_EQ(group.push(heartbeat("waits")), 1);
    Vexil::DestinationManager manager(cache, quickChecks());
    manager.start();
    // The message names the protocol's number and host:port; the test waits for it because
    // destinations are only built on the manager's own checks.
    ASSERT_TRUE(waitFor([&] { return log.contains("DM: Protocol 7 is not supported for 127.0.0.1:6514", "DM", "error"); }))
        << log.all();
    EXPECT_TRUE(manager.destinations().empty());
    manager.stop();
    // The refused queue is the group's only queue and still holds its event after stop.
    EXPECT_FALSE(group.queues().begin()->second->isEmpty());
}

TEST(DestinationManagerTest, TlsAuthConfigurationGetsATlsAuthDestination)
{
    Vexil::test::LogCapture log;
    Vexil::EventCache cache(1);
    Vexil::QueueGroup group;
    // Nothing listens on this port; the test only inspects the destination object the manager
    // builds, not a connection.
    auto configuration = networkConfig(Vexil::Protocol::TLS_AUTH, Vexil::test::freeLoopbackPort());
    configuration.target.verificationMode = Vexil::VerificationMode::STRICT;
    configuration.target.authKey = "Collector-Key-4711";
    cache.configureQueues(group, 10, {configuration});
    Vexil::DestinationManager manager(cache, quickChecks());
    manager.start();
    ASSERT_TRUE(waitFor([&] { return manager.destinations().size() == 1; }));
    const auto destination = manager.destinations().front();
    // The cast checks the concrete class chosen for TLS_AUTH, and the mode it was given comes from
    // the configuration.
    const auto tlsAuth = std::dynamic_pointer_cast<Vexil::SSLAuthTCPNetworkDestination>(destination);
    ASSERT_TRUE(tlsAuth);
    EXPECT_EQ(tlsAuth->verificationMode(), Vexil::VerificationMode::STRICT);
    EXPECT_NE(destination->displayLabel().find(" (TLS_AUTH TCP)"), std::string::npos);
    manager.stop();
    // With a key configured, the destination must not log that the key is missing.
    EXPECT_FALSE(log.contains("No authentication key is set")) << log.all();
}

TEST(DestinationManagerTest, TlsConfigurationGetsATlsDestination)
{
    Vexil::EventCache cache(1);
    Vexil::QueueGroup group;
    auto configuration = networkConfig(Vexil::Protocol::TLS, Vexil::test::freeLoopbackPort());
    configuration.target.verificationMode = Vexil::VerificationMode::STRICT;
    cache.configureQueues(group, 10, {configuration});
    Vexil::DestinationManager manager(cache, quickChecks());
    manager.start();
    ASSERT_TRUE(waitFor([&] { return manager.destinations().size() == 1; }));
    // TLS without authentication gets the plain TLS destination class, with the configured
    // verification mode.
    const auto tls = std::dynamic_pointer_cast<Vexil::SSLTCPNetworkDestination>(manager.destinations().front());
    ASSERT_TRUE(tls);
    EXPECT_EQ(tls->verificationMode(), Vexil::VerificationMode::STRICT);
    manager.stop();
}

TEST(DestinationManagerTest, TcpCollectorThatDropsAndComesBackGetsEveryEvent)
{
    Vexil::test::TempDir dir;
    const std::string marker = dir.file("dropped");
    const std::uint16_t port = Vexil::test::freeLoopbackPort();
    const std::size_t first = 40;
    const std::size_t total = 200;
    Vexil::test::ProcessResult collector;
    // runPython blocks until the collector exits, so it runs on its own thread; it gets the port,
    // the counts 40 and 200, the mode "close" and the marker path, and prints a JSON object whose
    // "first" and "second" arrays hold the lines it received.
    std::thread peer([&] {
        collector = Vexil::test::runPython(Vexil::test::droppingCollector,
                                           {std::to_string(port), std::to_string(first), std::to_string(total), "close", marker});
    });

    const auto configuration = networkConfig(Vexil::Protocol::TCP, port);
    Vexil::EventCache cache(1);
    Vexil::QueueGroup group;
    cache.configureQueues(group, 1000, {configuration});
    Reports reports;
    group.setCallback(reports.callback());
    auto timings = quickChecks();
    // Shortened connect delay and hold after a failed send, so the destination gets back to the
    // collector within the test's waits.
    timings.connectDelay = 50ms;
    timings.sendFailedHold = 10ms;
    Vexil::DestinationManager manager(cache, timings);
    manager.start();

    std::vector<std::string> expected;
    for (std::size_t i = 0; i < total; ++i) {
        // The rest arrives while the collector is away.
        if (i == first) {
            // Waits up to 20 s for the marker before pushing event 40.
            ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(marker); }, 20s));
        }
        auto event = heartbeat("event " + std::to_string(i));
        expected.push_back(line(event, configuration));
        ASSERT_EQ(group.push(event), 1);
    }
    peer.join();
    // All 200 must be reported sent, including those pushed after the drop.
    EXPECT_TRUE(waitFor([&] { return reports.count(Vexil::Queue::eventSent) == static_cast<int>(total); }));
    manager.stop();
    ASSERT_EQ(collector.exitCode, 0) << collector.err;

    const auto result = boost::json::parse(collector.out).as_object();
    std::vector<std::string> firstArrivals;
    std::set<std::string> seen;
    // Lines from both connections are merged in arrival order and kept only at their first
    // appearance, since the same event can arrive on both connections; these first arrivals must
    // equal push order exactly.
    for (const char* part : {"first", "second"}) {
        for (const auto& value : result.at(part).as_array()) {
            std::string text(value.as_string().c_str());
            while (!text.empty() && text.back() == '\r') text.pop_back();
            if (seen.insert(text).second) firstArrivals.push_back(text);
        }
    }
    EXPECT_EQ(firstArrivals, expected);
}

// A change of configuration replaces the destinations it changes, also in what their queue's key leaves out (a
// file's size limit), ends those it removes and starts those it adds; the others keep their destination and its
// connection, and go on delivering.
TEST(DestinationManagerTest, AReconfigurationReplacesOnlyTheDestinationsItChanges)
{
    RsyslogPeer peer(RsyslogPeer::Options{false, true});
    Vexil::test::TempDir folder;
    const auto tcp = networkConfig(Vexil::Protocol::TCP, peer.port());
    const auto fileAt = [&](const std::string& name) {
        Vexil::DestinationConfig configuration;
        configuration.kind = Vexil::DestinationConfig::fileKind;
        configuration.file.path = folder.file(name);
        configuration.file.stampFileNames = false;
        return configuration;
    };
    const auto changed = fileAt("changed.log"), removed = fileAt("removed.log"), added = fileAt("added.log");
    // Only the size limit differs, and configId leaves it out, as the assertion shows; the manager
    // must still see the change and replace this destination.
    auto resized = changed;
    resized.file.maxFileSizeMiB = 10;
    ASSERT_EQ(resized.configId(), changed.configId());

    Vexil::EventCache cache(1);
    Vexil::QueueGroup group;
    cache.configureQueues(group, 1000, {tcp, changed, removed});
    Vexil::DestinationManager manager(cache, quickChecks());
    manager.start();
    const auto byLabel = [&] {
        std::map<std::string, std::shared_ptr<Vexil::Destination>> destinations;
        for (const auto& destination : manager.destinations()) destinations[destination->displayLabel()] = destination;
        return destinations;
    };
    const std::string tcpLabel = "127.0.0.1:" + std::to_string(peer.port()) + " (TCP)";
    // A file destination's label is the path it opened: empty until its first open has run on its strand.
    const auto labelled = [&](const std::vector<Vexil::DestinationConfig>& configurations) {
        return waitFor([&] {
            const auto destinations = byLabel();
            return destinations.size() == configurations.size() &&
                   std::all_of(configurations.begin(), configurations.end(), [&](const auto& configuration) {
                       // File destinations are found by their path text, the TCP one by its
                       // host:port label.
                       return destinations.count(configuration.kind == Vexil::DestinationConfig::fileKind
                                                     ? configuration.file.pathText()
                                                     : tcpLabel) == 1;
                   });
        });
    };
    ASSERT_TRUE(labelled({tcp, changed, removed}));
    auto first = heartbeat("before");
    ASSERT_EQ(group.push(first), 1);
    ASSERT_EQ(peer.waitForLines(1).size(), 1u) << peer.diagnostics();
    // Pointers taken before the change, to compare identities afterwards.
    const auto before = byLabel();

    const std::vector<Vexil::DestinationConfig> next = {tcp, resized, added};
    bool configured = false;
    // The callback runs before reconfigure returns, at the point where the changed and removed
    // destinations have ended and only the TCP one is left; the queues are updated there, and the
    // destinations built afterwards follow them.
    manager.reconfigure(next, [&] {
        // The destinations that go have ended by now, the others still run.
        const auto during = byLabel();
        EXPECT_EQ(during.size(), 1u);
        EXPECT_EQ(during.count(tcpLabel), 1u);
        cache.configureQueues(group, 1000, next);
        configured = true;
    });
    EXPECT_TRUE(configured);
    ASSERT_TRUE(labelled(next));
    const auto after = byLabel();
    // The TCP destination is the same object, so it was kept rather than rebuilt; the resized
    // file's destination is a new object.
    EXPECT_EQ(after.at(tcpLabel), before.at(tcpLabel));
    EXPECT_NE(after.at(changed.file.pathText()), before.at(changed.file.pathText()));
    EXPECT_EQ(after.count(removed.file.pathText()), 0u);
    EXPECT_EQ(after.count(added.file.pathText()), 1u);

    auto second = heartbeat("after");
    ASSERT_EQ(group.push(second), 1);
    // Exactly these two lines means the kept connection neither lost nor repeated the first event.
    EXPECT_EQ(peer.waitForLines(2), (std::vector<std::string>{line(first, tcp), line(second, tcp)}));
    EXPECT_TRUE(waitFor([&] { return Vexil::test::readFile(added.file.pathText()).find("after") != std::string::npos; }));
    manager.stop();

    // Not running, the configuration alone changes.
    configured = false;
    // The callback still runs before reconfigure returns.
    manager.reconfigure({tcp}, [&] { configured = true; });
    EXPECT_TRUE(configured);
}
