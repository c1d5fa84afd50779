/*
 * Runs the TCP and UDP network destinations against real receivers on the loopback: a syslog peer,
 * a plain IPv6 socket, and a Python collector that drops the connection partway through. Most
 * tests feed records through a Road, so they travel from the queue through the destination worker
 * to the destination. A single io_context is driven with runUntil, and the tests then check what
 * the receiver got, the order of the sent reports, the status strings and the log lines. The drop
 * tests compare the collector's JSON report with the resend counts in the log, which bounds the
 * duplicates by the worker's batch size.
 */
#include "events/TCPNetworkDestination.h"
#include "events/UDPNetworkDestination.h"

#include "events/tests/DroppingCollector.h"
#include "events/tests/IoTestSupport.h"
#include "testing/support/RsyslogPeer.h"
#include "testing/support/TestSupport.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <set>
#include <thread>

using namespace std::chrono_literals;
using Vexil::Destination;
using Vexil::test::Road;
using Vexil::test::RsyslogPeer;
using Vexil::test::fastTimings;
using Vexil::test::runUntil;

namespace {

// Builds count distinct records numbered from 0, each with a literal tab that delivery must carry
// unchanged; numberedRecords(2, "tcp") gives "tcp|0|field\twith tab|end" and "tcp|1|field\twith
// tab|end". Distinct records let the drop test tell first arrivals from repeats.
std::vector<std::string> numberedRecords(int count, const std::string& tag)
{
    std::vector<std::string> records;
    for (int i = 0; i < count; ++i) {
        records.push_back(tag + "|" + std::to_string(i) + "|field\twith tab|end");
    }
    return records;
}

}  // namespace

TEST(NetworkDestinationTest, TcpDeliversEveryRecordInOrderToRsyslog)
{
    RsyslogPeer peer;
    boost::asio::io_context context;
    auto destination = std::make_shared<Vexil::TCPNetworkDestination>(context, "127.0.0.1", peer.port(), fastTimings());
    Road road(context, destination);
    // Queued before the destination is up: they go out together, as one write or a few.
    const auto records = numberedRecords(2000, "tcp");
    // The newline is added here because TCP records are framed by lines. The peer returns lines
    // without it, so it is compared with records, while sent() is compared with the newline form.
    for (const auto& record : records) road.push(record + "\n");

    // On a timeout the status key is printed, to show which state the destination was stuck in.
    ASSERT_TRUE(runUntil(context, [&] { return road.drained(); })) << destination->statusKey();
    EXPECT_EQ(peer.waitForLines(records.size()), records) << peer.diagnostics();
    // Reported sent once each, in order, and counted one by one.
    std::vector<std::string> expected;
    for (const auto& record : records) expected.push_back(record + "\n");
    EXPECT_EQ(road.sent(), expected);
    // Statistics count each record, even though the 2000 queued records went out as one write or a
    // few.
    EXPECT_EQ(destination->statistics().totalEvents(), records.size());
    // The key joins host, port, protocol, state and availability with colons; the HTML wraps the
    // state in a success span.
    EXPECT_EQ(destination->statusKey(), "127.0.0.1:" + std::to_string(peer.port()) + ":TCP:Connected:Available:1");
    EXPECT_EQ(destination->statusHtml(), "<span class='success'>Connected</span>");
    EXPECT_EQ(destination->displayLabel(), "127.0.0.1:" + std::to_string(peer.port()) + " (TCP)");
}

TEST(NetworkDestinationTest, UdpSendsOneDatagramPerRecordToRsyslog)
{
    RsyslogPeer peer(RsyslogPeer::Options{true, false});
    boost::asio::io_context context;
    auto destination = std::make_shared<Vexil::UDPNetworkDestination>(context, "127.0.0.1", peer.port(), fastTimings());
    Road road(context, destination);
    const auto records = numberedRecords(50, "udp");
    // No newline is added: each record is its own datagram, so the peer's line and the sent report
    // both equal the record itself.
    road.push(records);

    ASSERT_TRUE(runUntil(context, [&] { return road.drained(); })) << destination->statusKey();
    EXPECT_EQ(peer.waitForLines(records.size()), records) << peer.diagnostics();
    EXPECT_EQ(road.sent(), records);
    EXPECT_EQ(destination->statusKey(), "127.0.0.1:" + std::to_string(peer.port()) + ":UDP:Connected:Available:1");
    EXPECT_EQ(destination->displayLabel(), "127.0.0.1:" + std::to_string(peer.port()) + " (UDP)");
}

TEST(NetworkDestinationTest, UdpRefusesWhatCannotBeOneDatagram)
{
    boost::asio::io_context context;
    // Nothing listens on the free port, yet the destination becomes available below, because UDP
    // needs no peer.
    Vexil::UDPNetworkDestination destination(context, "127.0.0.1", Vexil::test::freeLoopbackPort(), fastTimings());
    // The context has not run yet, so the destination is not available, and send throws instead of
    // reporting through the handler.
    EXPECT_THROW(destination.send("early", [](const boost::system::error_code&, std::size_t) {}), std::runtime_error);
    ASSERT_TRUE(runUntil(context, [&] { return destination.isAvailable(); }));

    boost::system::error_code result;
    bool completed = false;
    // One byte over maxDatagram. The failure comes back through the handler as message_size rather
    // than as a throw, and availability is not changed.
    destination.send(std::string(Vexil::UDPNetworkDestination::maxDatagram + 1, 'x'),
                     [&](const boost::system::error_code& code, std::size_t) {
                         result = code;
                         completed = true;
                     });
    ASSERT_TRUE(runUntil(context, [&] { return completed; }));
    EXPECT_EQ(result, boost::asio::error::message_size);
    EXPECT_TRUE(destination.isAvailable());  // the destination itself is fine
}

TEST(NetworkDestinationTest, RefusedConnectionWaitsAndRetries)
{
    Vexil::test::LogCapture log;
    boost::asio::io_context context;
    auto timings = fastTimings();
    // A 30 s connect delay holds the destination in ConnectDelay while the status is read. The key
    // then shows 29, which fits whole seconds rounded down once any time has passed.
    timings.connectDelay = 30s;
    Vexil::TCPNetworkDestination destination(context, "127.0.0.1", Vexil::test::freeLoopbackPort(), timings);
    // The free port has no listener, so the connect is refused and the destination enters its
    // delay.
    ASSERT_TRUE(runUntil(context, [&] { return destination.state() == Vexil::ConnectDelay; }));
    EXPECT_TRUE(log.contains("TCPNetworkDestination :  Handle connect failed 127.0.0.1:", "TCP", "error")) << log.all();
    const std::string key = destination.statusKey();
    // find is used rather than full equality because the host and port at the front vary.
    EXPECT_NE(key.find(":TCP:Connect Delay (29):Available:0"), std::string::npos) << key;
    // rfind(prefix, 0) == 0 tests that the HTML starts with the error span; the countdown inside
    // it varies.
    EXPECT_EQ(destination.statusHtml().rfind("<span class='error'>Connect Delay (", 0), 0u);
    EXPECT_FALSE(destination.isAvailable());
}

TEST(NetworkDestinationTest, UnresolvableHostWaitsAndResolvesAgain)
{
    Vexil::test::LogCapture log;
    boost::asio::io_context context;
    Vexil::TCPNetworkDestination destination(context, "bad..name", 514, fastTimings());  // refused before any lookup leaves the host
    ASSERT_TRUE(runUntil(context, [&] { return destination.state() == Vexil::ResolveDelay; }));
    EXPECT_TRUE(log.contains("TCPNetworkDestination :  Handle resolve destination failed bad..name:514", "TCP", "error")) << log.all();
    // The delay ends in another resolution (and another failure line).
    ASSERT_TRUE(runUntil(context, [&] {
        int failures = 0;
        // Failure lines are counted over all log records; a second one shows that the resolve
        // delay ended and resolution ran again.
        for (const auto& record : log.records()) failures += record.message.find("resolve destination failed") != std::string::npos;
        return failures >= 2;
    }));

    // UDP takes the same path of resolve failure followed by ResolveDelay, and its log line names
    // the UDP class.
    Vexil::UDPNetworkDestination udp(context, "bad..name", 514, fastTimings());
    ASSERT_TRUE(runUntil(context, [&] { return udp.state() == Vexil::ResolveDelay; }));
    EXPECT_TRUE(log.contains("UDPNetworkDestination :  Handle resolve destination failed bad..name:514", "TCP", "error"));
}

namespace {


// The parameter is the collector's mode for going away, "shutdown" or "close", which is passed to
// the Python collector.
class TcpDropTest : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(TcpDropTest, CollectorThatDropsAndComesBackGetsEveryRecord)
{
    const std::string mode = GetParam();
    Vexil::test::LogCapture log;
    Vexil::test::TempDir dir;
    const std::string marker = dir.file("dropped");
    const std::string go = dir.file("go");
    const std::uint16_t port = Vexil::test::freeLoopbackPort();
    // The collector reads first records, then goes away as the mode says, while the test keeps
    // sending until total have gone out.
    const std::size_t first = 40;
    const std::size_t total = 300;
    Vexil::test::ProcessResult collector;
    std::atomic<bool> collectorDone{false};
    std::vector<std::string> arguments{std::to_string(port), std::to_string(first), std::to_string(total), mode, marker};
    // Only close mode gets the go file, so the test chooses the moment the collector leaves.
    if (mode == "close") arguments.push_back(go);
    // The collector runs on its own thread because the test must keep running the context while
    // the process lives.
    std::thread peer([&] {
        collector = Vexil::test::runPython(Vexil::test::droppingCollector, arguments);
        collectorDone = true;
    });

    boost::asio::io_context context;
    auto destination = std::make_shared<Vexil::TCPNetworkDestination>(context, "127.0.0.1", port, fastTimings());
    Road road(context, destination);
    const auto records = numberedRecords(static_cast<int>(total), "drop");
    boost::asio::steady_timer pace(context);
    std::size_t next = 0;
    std::function<void()> feed;
    if (mode == "close") {
        // The collector is gone before the next records are written, and the destination has not yet looked at the
        // connection since: that write succeeds locally and never arrives. The collector goes only when told, from
        // inside a handler, so the destination cannot see the close before that write.
        while (next < first) road.push(records[next++] + "\n");
        // All first records are confirmed before the collector is told to go, so only the records
        // written after it can vanish.
        ASSERT_TRUE(runUntil(context, [&] { return road.drained(); }));
        // Posted so that it runs as a handler. While it blocks on waitFor for the marker, no other
        // handler can run, so the destination cannot see the close before the pushes that follow.
        boost::asio::post(context, [&] {
            Vexil::test::writeFile(go, "");
            EXPECT_TRUE(Vexil::test::waitFor([&] { return std::filesystem::exists(marker); }));
            while (next < total) road.push(records[next++] + "\n");
        });
    } else {
        // Records keep coming, one a millisecond, while the collector goes away.
        feed = [&] {
            // Each firing pushes one record and rearms the 1 ms timer until every record is
            // queued. feed captures itself by reference and lives as a local for the whole test.
            road.push(records[next++] + "\n");
            if (next < records.size()) {
                pace.expires_after(1ms);
                pace.async_wait([&](const boost::system::error_code&) { feed(); });
            }
        };
        feed();
    }
    // The result is kept rather than asserted, so the thread is always joined first; an assertion
    // that returned early would destroy a joinable std::thread.
    const bool delivered = runUntil(context, [&] { return next == records.size() && road.drained(); }, 40s);
    // The collector judges once it has them all; keep the connection served until then.
    runUntil(context, [&] { return collectorDone.load(); }, 30s);
    peer.join();
    ASSERT_TRUE(delivered) << destination->statusKey() << "\n" << log.all();
    ASSERT_EQ(collector.exitCode, 0) << collector.err;

    // The collector prints JSON whose "first" and "second" arrays hold the lines it read before
    // and after the drop; joined, they give the order of arrival.
    const auto result = boost::json::parse(collector.out).as_object();
    std::vector<std::string> received;
    for (const char* part : {"first", "second"}) {
        for (const auto& line : result.at(part).as_array()) received.emplace_back(line.as_string().c_str());
    }
    // Every record arrived, in order of first arrival; a repeat only of records sent around the drop.
    std::vector<std::string> firstArrivals;
    std::set<std::string> seen;
    for (const auto& line : received) {
        // The second member of insert's result is false for a repeat, so only first sightings are
        // kept.
        if (seen.insert(line).second) firstArrivals.push_back(line);
    }
    EXPECT_EQ(firstArrivals, records);
    // Repeats are only records resent because no acknowledgement had come for them; how many that is depends on when
    // the collector's acknowledgements went out. What it had read before it went away is never sent again.
    std::size_t resent = 0;
    for (const auto& record : log.records()) {
        const std::string resending = "DM: Sending again ";
        // Each "DM: Sending again N" line reports N records resent; their sum is how many
        // duplicates are allowed.
        if (record.message.rfind(resending, 0) == 0) resent += std::stoul(record.message.substr(resending.size()));
    }
    // firstArrivals already matched records, so received.size() - records.size() is exactly the
    // duplicate count.
    EXPECT_LE(received.size() - records.size(), resent) << "duplicates";
    // A batch is at most 64 KiB: what a drop can bring twice.
    EXPECT_LE(resent * (records.back().size() + 1), Vexil::DestinationWorker::batchBytes) << resent;
    // Records read before the drop must arrive exactly once.
    for (std::size_t i = 0; i < first; ++i) {
        EXPECT_EQ(std::count(received.begin(), received.end(), records[i]), 1) << records[i];
    }
    EXPECT_TRUE(log.contains("TCPNetworkDestination :  Connection closed by 127.0.0.1:", "TCP")) << log.all();
    if (mode == "close") {
        // Only in close mode is written data sure to be lost locally, so only there must a resend
        // have happened.
        EXPECT_GT(resent, 0u) << log.all();
    }
}

INSTANTIATE_TEST_SUITE_P(NetworkDestinationTest, TcpDropTest, ::testing::Values("shutdown", "close"));

TEST(NetworkDestinationTest, UdpReachesATargetThatResolvesToIpv6)
{
    boost::asio::io_context context;
    boost::asio::ip::udp::socket receiver(context);
    boost::system::error_code error;
    // Errors are taken as codes, so a host without an IPv6 loopback skips the test instead of
    // failing it.
    receiver.open(boost::asio::ip::udp::v6(), error);
    if (!error) receiver.bind({boost::asio::ip::address_v6::loopback(), 0}, error);
    if (error) GTEST_SKIP() << "no IPv6 loopback: " << error.message();

    // "::1" can only resolve to an IPv6 endpoint; the port is the ephemeral one the socket was
    // bound to.
    auto destination = std::make_shared<Vexil::UDPNetworkDestination>(context, "::1", receiver.local_endpoint().port(),
                                                                       fastTimings());
    Road road(context, destination);
    road.push("over IPv6");
    ASSERT_TRUE(runUntil(context, [&] { return road.drained(); })) << destination->statusKey();
    // Nothing reads the socket asynchronously, so waitFor polls available() until the datagram
    // lands.
    ASSERT_TRUE(Vexil::test::waitFor([&] { return receiver.available() > 0; }));
    char buffer[64] = {};
    // A datagram is already waiting, so the receive returns at once; 64 bytes hold the 9-byte
    // payload.
    const std::size_t n = receiver.receive(boost::asio::buffer(buffer));
    EXPECT_EQ(std::string(buffer, n), "over IPv6");
}
