/*
 * Drives SSLAuthTCPNetworkDestination against a Python TLS collector that runs on its own thread.
 * The collector follows a plan of one step per accepted connection and prints a JSON report when
 * it ends. Collector serializes the port, certificate, key, authentication key, the shared
 * constants, two group files and the plan into the script's argument. destinationFor points a
 * strictly verifying destination at that port, trusting caA.pem. Each test runs the io_context
 * until a condition holds, then calls finish, which waits for the thread and parses the report.
 * The tests cover ordered delivery, refused exchanges that send nothing, falling back to the
 * smaller group, timeouts, reconnection, and that no secret reaches the log.
 */
#include "events/SSLAuthTCPNetworkDestination.h"

#include "common/CommonFunctions.h"
#include "common/Encryption.h"
#include "events/tests/IoTestSupport.h"
#include "events/tests/TestCertificates.h"
#include "events/tests/TlsAuthCollector.h"
#include "testing/support/RsyslogPeer.h"
#include "testing/support/TestSupport.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace std::chrono_literals;
using Vexil::VerificationMode;
using Vexil::test::certificates;
using Vexil::test::deliver;
using Vexil::test::fastTimings;
using Vexil::test::runUntil;

namespace {

// Both ends use this key unless a test passes another one to the collector or to the destination.
const std::string authKey = "Collector-Key-4711";

// The Python collector on its own thread, one connection per step of its plan.
class Collector {
public:
    Collector(const std::vector<std::string>& plan, const std::string& key = authKey)
        : port_(Vexil::test::freeLoopbackPort())
    {
        boost::json::array steps;
        // Steps keep their order: step i tells the collector what to do on its i-th connection.
        for (const auto& step : plan) steps.emplace_back(step.c_str());
        const boost::json::object conf{
            {"port", port_},
            {"cert", certificates().file("good.pem")},
            {"key", certificates().file("collector.key")},
            {"authKey", key},
            {"constant", Vexil::authenticationConstant},
            {"iv", Vexil::aesDefaultIvHex},
            {"aad", Vexil::aesAdditionalData},
            {"groups", boost::json::array{certificates().file("modp_2048.pem"), certificates().file("modp_3072.pem")}},
            {"plan", steps},
        };
        // The configuration is serialized and captured by value, so the thread never touches conf
        // after the constructor returns. result_ is written before the atomic done_ is set, so a
        // reader that sees done_ true also sees the finished result_.
        thread_ = std::thread([this, text = boost::json::serialize(conf)] {
            result_ = Vexil::test::runPython(Vexil::test::tlsAuthCollector, {text});
            done_ = true;
        });
    }

    ~Collector()
    {
        // Joining here keeps the thread from outliving result_, for tests that end without calling
        // finish.
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t port() const { return port_; }
    bool done() const { return done_; }

    // Waits for the collector to end (driving the destination meanwhile) and reads its report.
    boost::json::object finish(boost::asio::io_context& context)
    {
        // The destination only does I/O while the context runs. Waiting without driving it would
        // leave the collector waiting for records that are never sent.
        EXPECT_TRUE(runUntil(context, [&] { return done_.load(); }, 60s));
        thread_.join();
        EXPECT_EQ(result_.exitCode, 0) << result_.err;
        boost::system::error_code error;
        auto value = boost::json::parse(result_.out, error);
        // On output that is not a JSON object, a failure is added and an empty object is returned,
        // which the callers' ASSERT_FALSE(report.empty()) stops on.
        if (error || !value.is_object()) {
            ADD_FAILURE() << "collector output: " << result_.out << result_.err;
            return {};
        }
        return value.as_object();
    }

private:
    std::uint16_t port_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    Vexil::test::ProcessResult result_;
};

std::shared_ptr<Vexil::SSLAuthTCPNetworkDestination> destinationFor(boost::asio::io_context& context,
                                                                    const Collector& collector,
                                                                    const std::string& key = authKey,
                                                                    const Vexil::DeliveryTimings& timings = fastTimings())
{
    return std::make_shared<Vexil::SSLAuthTCPNetworkDestination>(context, "127.0.0.1", collector.port(),
                                                                 VerificationMode::STRICT, key, timings,
                                                                 certificates().file("caA.pem"));
}

// Indexes past the list give a static empty object, so after() yields a placeholder instead of
// throwing. at() on a named key of that empty object still throws.
const boost::json::object& connection(const boost::json::object& report, std::size_t index)
{
    static const boost::json::object none;
    const auto& list = report.at("connections").as_array();
    return index < list.size() ? list[index].as_object() : none;
}

std::string after(const boost::json::object& entry)
{
    // "after" holds what the collector read once the exchange was done. An absent key gives a
    // placeholder that never equals expected record text, while an empty string means a connection
    // that received nothing.
    return entry.contains("after") ? std::string(entry.at("after").as_string()) : std::string("<no connection>");
}

// Neither the key, nor what is derived from it, nor the shared secret or its digest is in any log record.
void expectNoSecretLogged(const Vexil::test::LogCapture& log, const boost::json::object& report)
{
    const std::string all = log.all();
    EXPECT_EQ(all.find(authKey), std::string::npos);
    // token_key and secrets come from the collector's report, so the check covers values the test
    // itself never sees.
    EXPECT_EQ(all.find(std::string(report.at("token_key").as_string())), std::string::npos);
    for (const auto& secret : report.at("secrets").as_array()) {
        EXPECT_EQ(all.find(std::string(secret.as_string())), std::string::npos);
    }
}

TEST(SSLAuthTCPNetworkDestinationTest, AfterTheExchangeEveryRecordArrivesInOrder)
{
    Vexil::test::LogCapture log;
    Collector collector({"good:3"});
    boost::asio::io_context context;
    auto destination = destinationFor(context, collector);
    const std::vector<std::string> records = {"<13>first record\n", "<13>second record\n", "<13>third record\n"};
    // The collector closes once it has every record: look at the state before.
    ASSERT_TRUE(runUntil(context, [&] { return destination->isAvailable(); })) << log.all();
    EXPECT_EQ(destination->attempts(), 0);
    EXPECT_NE(destination->statusKey().find(":TLS TCP:Connected"), std::string::npos) << destination->statusKey();
    ASSERT_TRUE(deliver(context, destination, records)) << log.all();
    EXPECT_EQ(destination->displayLabel(), "127.0.0.1:" + std::to_string(collector.port()) + " (TLS_AUTH TCP)");

    const auto report = collector.finish(context);
    ASSERT_FALSE(report.empty());
    const auto& first = connection(report, 0);
    EXPECT_TRUE(first.at("a_ok").as_bool());
    // The first offer is made in the primary group, of 3072 bits.
    EXPECT_GT(first.at("a_bits").as_int64(), 2048);
    EXPECT_TRUE(first.at("c_ok").as_bool());
    EXPECT_EQ(after(first), records[0] + records[1] + records[2]);
    // The "(1)" in the record reflects the first exchange succeeding. The legacy test below
    // expects "(2)" after one unanswered offer.
    EXPECT_TRUE(log.contains("Authentication (1) = 0", "DiffieHellman", "debug")) << log.all();
    expectNoSecretLogged(log, report);
}

// Each entry pairs a collector plan step and the two keys with the log record, and its severity,
// that ends the wait.
struct Refusal {
    const char* name;
    const char* step;
    const char* collectorKey;
    const char* destinationKey;
    const char* text;  // the record that tells why
    const char* severity;
    bool replied;  // the collector answered message A
};

// Lets gtest print the case by its name instead of dumping the struct's bytes.
void PrintTo(const Refusal& param, std::ostream* out) { *out << param.name; }

class TlsAuthRefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(TlsAuthRefusalTest, NothingIsSent)
{
    const auto& param = GetParam();
    Vexil::test::LogCapture log;
    Collector collector({param.step}, param.collectorKey);
    boost::asio::io_context context;
    auto timings = fastTimings();
    timings.authenticationTimeout = 2s;  // short, but a busy collector still answers in time
    auto destination = destinationFor(context, collector, param.destinationKey, timings);
    bool available = false;
    // available is latched, so a destination that becomes available for a moment between polls
    // still fails the test. The wait ends when the expected refusal record appears.
    ASSERT_TRUE(runUntil(context, [&] {
        available = available || destination->isAvailable();
        return log.contains(param.text, "DiffieHellman", param.severity);
    })) << log.all();
    const auto report = collector.finish(context);
    EXPECT_FALSE(available);
    ASSERT_FALSE(report.empty());
    // An empty string, not the placeholder, shows that connection 0 was made and carried no
    // record.
    EXPECT_EQ(after(connection(report, 0)), "");
    // attempts is only checked where the collector answered, because a stalled exchange gives no
    // reply to reset the count.
    if (param.replied) {
        // A reply that was read, whatever it held, starts the count again: the next offer is in the primary group.
        EXPECT_EQ(destination->attempts(), 0);
    }
    const std::string all = log.all();
    EXPECT_EQ(all.find(authKey), std::string::npos);
    // Rebuilds the derived key the same way as the code under test, from the SHA-256 hex of the
    // key, a length of 32 and the constant, and checks that it was never logged.
    EXPECT_EQ(all.find(Vexil::deriveHexKey(Vexil::sha256Hex(authKey), 32, Vexil::authenticationConstant)),
              std::string::npos);
}

// The first case gives the two ends different keys. The next four have the collector send bad
// public values, and the last two stall. An empty destination key is refused before any exchange,
// with an error record, while a plain stall ends in a trace-level timeout.
INSTANTIATE_TEST_SUITE_P(
    SSLAuthTCPNetworkDestinationTest, TlsAuthRefusalTest,
    ::testing::Values(
        Refusal{"CollectorWithAnotherKey", "reply", "Another-Key-0815", "Collector-Key-4711",
                "SSLAuthTCPNetworkDestination :  Error while decrypting public token for host 127.0.0.1", "error", true},
        Refusal{"PeerValueOne", "value:1", "Collector-Key-4711", "Collector-Key-4711",
                "SSLAuthTCPNetworkDestination :  Invalid public token received for host 127.0.0.1", "error", true},
        Refusal{"PeerValueModulusLessOne", "value:p-1", "Collector-Key-4711", "Collector-Key-4711",
                "SSLAuthTCPNetworkDestination :  Invalid public token received for host 127.0.0.1", "error", true},
        Refusal{"PeerValueModulus", "value:p", "Collector-Key-4711", "Collector-Key-4711",
                "SSLAuthTCPNetworkDestination :  Invalid public token received for host 127.0.0.1", "error", true},
        Refusal{"PeerValueWithALetter", "value:1234567a", "Collector-Key-4711", "Collector-Key-4711",
                "SSLAuthTCPNetworkDestination :  Invalid public token received for host 127.0.0.1", "error", true},
        Refusal{"CollectorThatNeverAnswers", "stall", "Collector-Key-4711", "Collector-Key-4711",
                "SSLAuthTCPNetworkDestination :  Authentication timeout", "trace", false},
        Refusal{"DestinationWithoutKey", "stall", "Collector-Key-4711", "",
                "SSLAuthTCPNetworkDestination :  No authentication key is set for host 127.0.0.1", "error", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Connection 0 is closed without an answer. The destination then retries in the smaller group, and
// connection 1 completes and receives both records.
TEST(SSLAuthTCPNetworkDestinationTest, UnansweredOfferIsRetriedInTheLegacyGroup)
{
    Vexil::test::LogCapture log;
    Collector collector({"close", "good:2"});
    boost::asio::io_context context;
    auto destination = destinationFor(context, collector);
    const std::vector<std::string> records = {"<13>one\n", "<13>two\n"};
    ASSERT_TRUE(deliver(context, destination, records)) << log.all();
    const auto report = collector.finish(context);
    ASSERT_FALSE(report.empty());
    EXPECT_GT(connection(report, 0).at("a_bits").as_int64(), 2048);
    EXPECT_LE(connection(report, 1).at("a_bits").as_int64(), 2048);
    EXPECT_TRUE(connection(report, 1).at("c_ok").as_bool());
    EXPECT_EQ(after(connection(report, 1)), records[0] + records[1]);
    EXPECT_TRUE(log.contains("SSLAuthTCPNetworkDestination :  Failling back to legacy authentication.", "DiffieHellman",
                             "debug"))
        << log.all();
    EXPECT_TRUE(log.contains("Authentication (2) = 0", "DiffieHellman", "debug")) << log.all();
}

// Connection 0 stalls until the 2 s timeout. Connection 1 must run a full exchange of its own
// before the record is sent.
TEST(SSLAuthTCPNetworkDestinationTest, AfterATimeoutTheNextConnectionRunsItsOwnHandshake)
{
    Vexil::test::LogCapture log;
    Collector collector({"stall", "good:1"});
    boost::asio::io_context context;
    auto timings = fastTimings();
    timings.authenticationTimeout = 2s;  // short, but a busy collector still answers in time
    auto destination = destinationFor(context, collector, authKey, timings);
    ASSERT_TRUE(deliver(context, destination, {"<13>after the timeout\n"})) << log.all();
    const auto report = collector.finish(context);
    ASSERT_FALSE(report.empty());
    EXPECT_TRUE(connection(report, 1).at("c_ok").as_bool());
    EXPECT_EQ(after(connection(report, 1)), "<13>after the timeout\n");
    EXPECT_TRUE(log.contains("SSLAuthTCPNetworkDestination :  Authentication timeout", "DiffieHellman", "trace"));
}

// The collector closes connection 0 after two records and takes four on connection 1. Records may
// be sent again on the new connection, so only the first arrival of each line counts, and these
// must equal all four records in order.
TEST(SSLAuthTCPNetworkDestinationTest, CollectorThatDropsGetsANewExchangeAndEveryRecord)
{
    Vexil::test::LogCapture log;
    Collector collector({"good:2", "good:4"});
    boost::asio::io_context context;
    auto destination = destinationFor(context, collector);
    const std::vector<std::string> records = {"<13>r1\n", "<13>r2\n", "<13>r3\n", "<13>r4\n"};
    ASSERT_TRUE(deliver(context, destination, {records[0], records[1]})) << log.all();
    // The collector closes after two records; the destination notices and authenticates anew.
    ASSERT_TRUE(runUntil(context, [&] { return !destination->isAvailable(); })) << log.all();
    ASSERT_TRUE(deliver(context, destination, {records[2], records[3]})) << log.all();

    const auto report = collector.finish(context);
    ASSERT_FALSE(report.empty());
    std::vector<std::string> firstArrivals;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& entry = connection(report, i);
        EXPECT_TRUE(entry.at("c_ok").as_bool()) << i;
        const std::string text = after(entry);
        // Splits on newlines and keeps each newline, so lines compare equal to records that end in
        // one. A trailing part without a newline is ignored.
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = text.substr(start, end - start + 1);
            if (seen.insert(line).second) firstArrivals.push_back(line);
        }
    }
    EXPECT_EQ(firstArrivals, records);
    expectNoSecretLogged(log, report);
}

}  // namespace
