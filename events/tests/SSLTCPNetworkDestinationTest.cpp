/*
 * Checks SSLTCPNetworkDestination against a TLS collector on loopback. Parameterized cases cover
 * delivery, where ANY accepts a certificate for another host and STRICT accepts one from a trusted
 * CA, and refusal: wrong host, untrusted CA, a CA the system does not know, and a collector
 * limited to TLS 1.1. The refusal cases expect the handshake error record and that no record
 * reaches the collector. Further tests cover a peer that accepts but never speaks TLS and times
 * out, and STRICT trusting a root once it is added to the certificate folder store.
 */
#include "events/SSLTCPNetworkDestination.h"

#include "common/platform/CertificateFolderStore.h"
#include "common/tests/TestPki.h"
#include "events/NetworkTarget.h"

#include "events/tests/IoTestSupport.h"
#include "events/tests/TestCertificates.h"
#include "events/tests/TlsCollector.h"
#include "testing/support/RsyslogPeer.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

extern char** environ;

using namespace std::chrono_literals;
using Vexil::VerificationMode;
using Vexil::test::certificates;
using Vexil::test::deliver;
using Vexil::test::fastTimings;
using Vexil::test::runUntil;
using Vexil::test::TlsCollector;

namespace {

// Each case names the collector's certificate, the verification mode, an optional CA file and the
// trace record proving which path accepted the peer.
struct Delivers {
    const char* name;
    const char* certificate;
    VerificationMode mode;
    const char* caFile;  // empty: the system's trust store
    const char* expectedTrace;
};

void PrintTo(const Delivers& param, std::ostream* out) { *out << param.name; }

class TlsDeliveryTest : public ::testing::TestWithParam<Delivers> {};

TEST_P(TlsDeliveryTest, CollectorReceivesEveryRecordInOrder)
{
    const auto& param = GetParam();
    Vexil::test::LogCapture log;
    TlsCollector collector(param.certificate);
    boost::asio::io_context context;
    // Only the first character is tested: an empty name passes an empty path, so the destination
    // falls back to the system store.
    const std::string caFile = *param.caFile ? certificates().file(param.caFile) : "";
    auto destination = std::make_shared<Vexil::SSLTCPNetworkDestination>(context, "127.0.0.1", collector.port(),
                                                                          param.mode, fastTimings(), caFile);
    const std::vector<std::string> records = {"<13>first record\n", "<13>second record\n", "<13>third record\n"};
    ASSERT_TRUE(deliver(context, destination, records)) << log.all() << collector.received();
    // Arrival is polled because the collector reads on its own. find returns npos, the largest
    // value, for missing text, so a missing second record fails the third comparison, and the last
    // clause catches a missing third record.
    EXPECT_TRUE(Vexil::test::waitFor([&] {
        const auto text = collector.received();
        const auto first = text.find(records[0]);
        const auto second = text.find(records[1]);
        return first != std::string::npos && second > first && text.find(records[2]) > second &&
               text.find(records[2]) != std::string::npos;
    })) << collector.received();
    EXPECT_TRUE(log.contains(param.expectedTrace, "SSL", "trace")) << log.all();
    // The warning must be logged in ANY mode and absent otherwise, so STRICT never logs that
    // checks are off.
    EXPECT_EQ(log.contains("Certificate check switched off (ANY)", "SSL", "warning"), param.mode == VerificationMode::ANY);
    // The status key names the endpoint and the transport before the state.
    EXPECT_NE(destination->statusKey().find("127.0.0.1:" + std::to_string(collector.port()) + ":TLS TCP:Connected"),
              std::string::npos)
        << destination->statusKey();
}

INSTANTIATE_TEST_SUITE_P(
    SSLTCPNetworkDestinationTest, TlsDeliveryTest,
    ::testing::Values(Delivers{"AnyAcceptsAnotherHostsCertificateFromAnUnknownCa", "wrong", VerificationMode::ANY, "",
                               "Accepting Certificate (SSL_ANY set)"},
                      Delivers{"StrictWithTrustedCaAndMatchingAddress", "good", VerificationMode::STRICT, "caA.pem",
                               "Validation Result for host : 127.0.0.1 : 1"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refused {
    const char* name;
    const char* certificate;
    VerificationMode mode;
    const char* caFile;
    // Extra arguments for the collector's server, used to restrict its protocol version and
    // ciphers.
    std::vector<std::string> serverArgs;
    // Only a fragment is matched, so a library's fuller wording still passes.
    const char* reason;  // part of the library's error text
};

void PrintTo(const Refused& param, std::ostream* out) { *out << param.name; }

class TlsRefusalTest : public ::testing::TestWithParam<Refused> {};

TEST_P(TlsRefusalTest, HandshakeFailsAndNothingIsSent)
{
    const auto& param = GetParam();
    Vexil::test::LogCapture log;
    TlsCollector collector(param.certificate, param.serverArgs);
    boost::asio::io_context context;
    const std::string caFile = *param.caFile ? certificates().file(param.caFile) : "";
    Vexil::SSLTCPNetworkDestination destination(context, "127.0.0.1", collector.port(), param.mode, fastTimings(), caFile);
    bool available = false;
    // The fifth failed handshake in a row is logged; the ones before retry quietly.
    ASSERT_TRUE(runUntil(context, [&] {
        available = available || destination.isAvailable();
        return log.contains("SSLTCPNetworkDestination :  Error while handshake 127.0.0.1 : ", "SSL", "error");
    })) << log.all();
    EXPECT_FALSE(available);
    EXPECT_TRUE(log.contains(param.reason, "SSL", "error")) << log.all();
    // In STRICT mode the failed check must also show up as a trace with result 0.
    if (param.mode == VerificationMode::STRICT) {
        EXPECT_TRUE(log.contains("Validation Result for host : 127.0.0.1 : 0", "SSL", "trace")) << log.all();
    }
    // No syslog-prefixed record reached the collector, so the refused handshake sent nothing.
    EXPECT_EQ(collector.received().find("<13>"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    SSLTCPNetworkDestinationTest, TlsRefusalTest,
    ::testing::Values(Refused{"StrictRefusesCertificateOfAnotherHost", "wrong", VerificationMode::STRICT, "caA.pem", {},
                              "certificate verify failed"},
                      Refused{"StrictRefusesCertificateOfUntrustedCa", "good", VerificationMode::STRICT, "caB.pem", {},
                              "certificate verify failed"},
                      Refused{"StrictRefusesCertificateUnknownToTheSystem", "good", VerificationMode::STRICT, "", {},
                              "certificate verify failed"},
                      Refused{"Tls11OnlyCollectorIsRefusedEvenInAny", "good", VerificationMode::ANY, "",
                              {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, "Error while handshake"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SSLTCPNetworkDestinationTest, CollectorThatNeverAnswersTheHandshakeTimesOut)
{
    Vexil::test::LogCapture log;
    // A listening socket that accepts (in the backlog) but never speaks TLS.
    boost::asio::io_context context;
    // Port 0 gets a free port. The kernel completes the TCP connect into the backlog, but nothing
    // accepts it, so no TLS bytes ever come back.
    boost::asio::ip::tcp::acceptor silent(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    auto timings = fastTimings();
    // A short timeout keeps the wait for the timeout record brief.
    timings.handshakeTimeout = 200ms;
    Vexil::SSLTCPNetworkDestination destination(context, "127.0.0.1", silent.local_endpoint().port(),
                                                VerificationMode::STRICT, timings);
    ASSERT_TRUE(runUntil(context, [&] { return log.contains("SSLTCPNetworkDestination :  Handshake timeout", "SSL", "error"); }))
        << log.all();
    EXPECT_FALSE(destination.isAvailable());
    // The label shows the endpoint and the transport even while the destination is unavailable.
    EXPECT_EQ(destination.displayLabel(), "127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + " (TLS TCP)");
}

}  // namespace

TEST(SSLTCPNetworkDestinationTest, StrictTrustsTheCertificateStoresRootsBesideTheSystems)
{
    Vexil::test::SystemRoot root;
    Vexil::test::LogCapture log;
    TlsCollector collector("good");
    boost::asio::io_context context;
    // By default a destination record checks certificates.
    const Vexil::NetworkTarget target;
    ASSERT_EQ(target.verificationMode, VerificationMode::STRICT);
    {
        // The test CA is unknown to the system and not yet in the store: refused.
        auto destination = std::make_shared<Vexil::SSLTCPNetworkDestination>(context, "127.0.0.1", collector.port(),
                                                                              target.verificationMode, fastTimings());
        ASSERT_TRUE(runUntil(context, [&] { return log.contains("Validation Result for host : 127.0.0.1 : 0", "SSL"); }))
            << log.all();
        EXPECT_FALSE(destination->isAvailable());
    }
    const std::string ca = Vexil::test::readFile(certificates().file("caA.pem"));
    // The CA is added under ROOT with the id computed from its text. The new destination built
    // next must trust it without a CA file.
    ASSERT_TRUE(Vexil::CertificateFolderStore().add("ROOT", Vexil::test::certificateId(ca), ca));
    auto destination = std::make_shared<Vexil::SSLTCPNetworkDestination>(context, "127.0.0.1", collector.port(),
                                                                          target.verificationMode, fastTimings());
    ASSERT_TRUE(deliver(context, destination, {"<13>trusted through the store\n"})) << log.all();
    EXPECT_TRUE(Vexil::test::waitFor(
        [&] { return collector.received().find("<13>trusted through the store\n") != std::string::npos; }));
}
