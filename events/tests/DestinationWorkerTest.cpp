/*
 * Tests a destination worker through the Road helper: a destination that holds its completions
 * shows that the worker keeps at most one send in flight, a TLS collector restarted on the same
 * port must receive only records it had not yet acknowledged, and a collector stopped with SIGSTOP
 * shows that a shutdown loses no record that was written but not confirmed. Each test drives a
 * single io_context with runUntil, while waitFor polls the collectors, which read outside that
 * context.
 */
#include "events/DestinationWorker.h"
#include "events/SSLTCPNetworkDestination.h"
#include "events/TCPNetworkDestination.h"

#include "events/tests/IoTestSupport.h"
#include "events/tests/TestCertificates.h"
#include "events/tests/TlsCollector.h"
#include "testing/support/RsyslogPeer.h"
#include "testing/support/TestSupport.h"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Vexil::test::fastTimings;
using Vexil::test::Road;
using Vexil::test::runUntil;

namespace {

// Builds the records numbered from `from` up to but excluding `to`, each padded with 'x' to
// `width` characters before its newline; with width 400 every record is 401 bytes, while width 0
// or a text already at least that long gets no padding.
std::vector<std::string> numbered(int from, int to, std::size_t width = 0)
{
    std::vector<std::string> records;
    for (int i = from; i < to; ++i) {
        std::string text = "<13>record " + std::to_string(i);
        if (text.size() < width) text += std::string(width - text.size(), 'x');
        records.push_back(text + "\n");
    }
    return records;
}

// A destination that holds every send until the test completes it: shows how many the worker starts.
class HeldDestination : public Vexil::Destination {
public:
    using Destination::Destination;
    // Always available, so only the worker's own rule about sends in flight can hold back a second
    // send.
    bool isAvailable() const override { return true; }
    std::string statusKey() const override { return "held"; }
    std::string displayLabel() const override { return "held"; }
    std::string statusHtml() const override { return {}; }
    void send(const std::string& text, Completion completion) override
    {
        // Each send is recorded and its completion kept without being called, so the send stays in
        // flight until the test calls it.
        texts.push_back(text);
        pending.push_back(std::move(completion));
    }
    // Posts an empty callback through the base class, imitating the destination calling back while
    // a send is still pending.
    void wakeWorker() { postCallback({}); }

    std::vector<std::string> texts;
    std::vector<Completion> pending;
};

}  // namespace

TEST(DestinationWorkerTest, OnlyOneSendIsInFlightWhateverWakesTheWorker)
{
    boost::asio::io_context context;
    auto destination = std::make_shared<HeldDestination>(context, fastTimings());
    Road road(context, destination);
    road.push("first");
    ASSERT_TRUE(runUntil(context, [&] { return destination->texts.size() == 1; }));
    // The destination calls back and the queue gets another event while the send is in flight.
    destination->wakeWorker();
    road.push("second");
    road.worker().handleAvailable({});
    // The predicate is never true, so this just runs the context for 50 ms, long enough for a
    // wrongly started second send to show up.
    runUntil(context, [] { return false; }, 50ms);
    EXPECT_EQ(destination->texts, std::vector<std::string>{"first"});
    EXPECT_EQ(road.sent(), std::vector<std::string>{});

    // Completing the held first send is what lets the worker take "second" from the queue and mark
    // "first" as sent.
    destination->pending.front()({}, 5);
    ASSERT_TRUE(runUntil(context, [&] { return destination->texts.size() == 2; }));
    EXPECT_EQ(destination->texts.back(), "second");
    EXPECT_EQ(road.sent(), std::vector<std::string>{"first"});
    EXPECT_EQ(road.queued(), std::vector<std::string>{"second"});

    // A held completion keeps the worker alive: complete the last send and let the held ones go.
    destination->pending.back()({}, 6);
    ASSERT_TRUE(runUntil(context, [&] { return road.drained(); }));
    // The held completions are dropped only once the queue has drained, since while they are held
    // they keep the worker alive.
    destination->pending.clear();
}

TEST(DestinationWorkerTest, TlsCollectorRestartedGetsOnlyWhatItHasNotConfirmed)
{
    Vexil::test::LogCapture log;
    auto collector = std::make_unique<Vexil::test::TlsCollector>("good");
    const std::uint16_t port = collector->port();
    boost::asio::io_context context;
    auto destination = std::make_shared<Vexil::SSLTCPNetworkDestination>(
        context, "127.0.0.1", port, Vexil::VerificationMode::STRICT, fastTimings(),
        Vexil::test::certificates().file("caA.pem"));
    Road road(context, destination);
    // 2000 records are sent before the restart, so there is a real backlog for the collector to
    // acknowledge.
    const auto before = numbered(0, 2000);
    road.push(before);
    // Taken out of the queue only once the collector's side acknowledged them.
    ASSERT_TRUE(runUntil(context, [&] { return road.drained(); })) << destination->statusKey() << log.all();
    // The collector receives in its own process, so its content is polled until the last record of
    // the first batch has arrived.
    ASSERT_TRUE(Vexil::test::waitFor([&] { return collector->received().find(before.back()) != std::string::npos; }));
    EXPECT_EQ(road.sent().size(), before.size());

    collector.reset();  // stopped by its process id
    // The second batch is pushed only after the destination has seen the collector go, so it has
    // to reconnect to the new one.
    ASSERT_TRUE(runUntil(context, [&] { return !destination->isAvailable(); })) << destination->statusKey();
    // A fresh collector on the same port, which has never seen the first batch.
    collector = std::make_unique<Vexil::test::TlsCollector>("good", std::vector<std::string>{}, port);
    const auto after = numbered(2000, 2010);
    road.push(after);
    ASSERT_TRUE(runUntil(context, [&] { return road.drained(); })) << destination->statusKey() << log.all();
    ASSERT_TRUE(Vexil::test::waitFor([&] { return collector->received().find(after.back()) != std::string::npos; }));
    const std::string received = collector->received();
    for (const auto& record : after) EXPECT_NE(received.find(record), std::string::npos) << record;
    // Any record of the first batch reaching the new collector means a confirmed record was sent a
    // second time.
    for (const auto& record : before) {
        ASSERT_EQ(received.find(record), std::string::npos) << "sent again: " << record;
    }
    EXPECT_FALSE(log.contains("DM: Sending again", "DM")) << log.all();
}

TEST(DestinationWorkerTest, StalledCollectorLosesNothingWrittenButUnconfirmedAtShutdown)
{
    Vexil::test::RsyslogPeer collector;
    boost::asio::io_context context;
    auto destination = std::make_shared<Vexil::TCPNetworkDestination>(context, "127.0.0.1", collector.port(), fastTimings());
    auto road = std::make_unique<Road>(context, destination);
    // 20000 records of 401 bytes each, far more than the socket buffers can hold while the
    // collector cannot read.
    const auto records = numbered(0, 20000, 400);
    // The collector is stopped before anything is pushed, so whatever the worker writes stays
    // unacknowledged.
    ASSERT_EQ(::kill(collector.pid(), SIGSTOP), 0);
    road->push(records);
    // Shut down while records sit written but unacknowledged by the stalled collector, and others wait behind them.
    const bool stalled = runUntil(context, [&] { return road->worker().unconfirmedCount() > 0 && !road->drained(); });
    // The queue is copied before the shutdown, standing for what the cache file would hold.
    const auto queued = road->queued();
    road.reset();
    destination.reset();
    // The collector is resumed before `stalled` is checked, so a failed assertion never leaves the
    // process stopped.
    ASSERT_EQ(::kill(collector.pid(), SIGCONT), 0);
    ASSERT_TRUE(stalled);

    // What the collector did not get is still queued (the cache file's content at a shutdown).
    std::set<std::string> queuedSet;
    // Queued and collected lines are compared without their trailing newline.
    for (const auto& text : queued) queuedSet.insert(text.substr(0, text.size() - 1));
    std::set<std::string> missing;
    for (const auto& record : records) {
        const std::string line = record.substr(0, record.size() - 1);
        if (!queuedSet.count(line)) missing.insert(line);
    }
    // At least one record must have left the queue, otherwise the check below would prove nothing.
    ASSERT_LT(missing.size(), records.size());
    const bool allThere = Vexil::test::waitFor(
        [&] {
            for (const auto& line : collector.lines()) missing.erase(line);
            return missing.empty();
        },
        30s);
    EXPECT_TRUE(allThere) << missing.size() << " lost, e.g. " << (missing.empty() ? "" : *missing.begin());
}
