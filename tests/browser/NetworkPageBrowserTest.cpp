// The network destinations page of the running agent in headless Chromium: the demo's configuration saves with
// only its client name changed; a TCP destination in CEF added on the page delivers the demo instance's events to rsyslog on loopback; switched to TLS against a collector whose
// certificate nobody trusts (openssl s_server), it never delivers and the console reports the failing connection.
// A screenshot of the page at 1280x800 is left in the build folder.

#include "tests/AgentProcess.h"

#include "testing/support/RsyslogPeer.h"
#include "testing/support/SanitizerReports.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

using namespace Vexil::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* password = "Br0wser pass!";

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The base64 SHA-256 of the console certificate's public key, which Chromium is told to accept.
std::string consoleKeyHash(std::uint16_t port)
{
    const std::string script =
        "import base64, hashlib, ssl, sys\n"
        "from cryptography import x509\n"
        "from cryptography.hazmat.primitives import serialization\n"
        "pem = ssl.get_server_certificate(('127.0.0.1', int(sys.argv[1])))\n"
        "cert = x509.load_pem_x509_certificate(pem.encode())\n"
        "spki = cert.public_key().public_bytes(serialization.Encoding.DER, "
        "serialization.PublicFormat.SubjectPublicKeyInfo)\n"
        "print(base64.b64encode(hashlib.sha256(spki).digest()).decode())\n";
    const auto r = runPython(script, {std::to_string(port)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

ProcessResult runBrowser(const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {"/usr/bin/python3", "-I",
                                     VEXIL_SOURCE_DIR "/web/agent/tests/browser/console_browser.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, "", 300s);
}

}  // namespace

TEST(NetworkPageBrowserTest, ATcpDestinationDeliversAndATlsCollectorNobodyTrustsIsReportedFailing)
{
    AgentProcess agent;
    agent.writeScript(1000000, 5);
    const std::uint16_t webPort = freeLoopbackPort();
    ASSERT_EQ(agent.configure({"--web", std::to_string(webPort), "--heartbeat", "0"}), 0);
    RsyslogPeer::Options options;
    options.udp = false;
    RsyslogPeer collector(options);

    // A TLS collector with a certificate of its own making.
    TempDir tls;
    const auto made = runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                  tls.file("key.pem"), "-out", tls.file("cert.pem")},
                                 "", 60s);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::uint16_t tlsPort = freeLoopbackPort();
    // -www: it answers every connection itself and never reads its standard input.
    ChildProcess tlsCollector({"/usr/bin/openssl", "s_server", "-www", "-accept", "127.0.0.1:" + std::to_string(tlsPort),
                               "-cert", tls.file("cert.pem"), "-key", tls.file("key.pem")},
                              {}, tls.file("s_server.out"));
    ASSERT_TRUE(waitFor([&] { return contains(readFile(tls.file("s_server.out")), "ACCEPT"); }, 30s))
        << readFile(tls.file("s_server.out"));

    auto process = agent.start();
    const std::string base = "https://127.0.0.1:" + std::to_string(webPort);
    const bool answered = waitFor(
        [&] {
            return runProcess({"curl", "-sk", "-o", "/dev/null", "--max-time", "10", base + "/auth/login"}).exitCode ==
                   0;
        },
        30s);
    // The free port was only free when it was chosen: another test may have bound it since.
    if (!answered && contains(agent.agentLog(), "bind: Address already in use"))
        GTEST_SKIP() << "the console's port was taken by another program";
    ASSERT_TRUE(answered) << agent.agentLog();
    const std::string keyHash = consoleKeyHash(webPort);

    // The demo's own configuration saves when only the client name changes.
    auto clientName = runBrowser({"network-clientname", base, keyHash, password});
    EXPECT_EQ(clientName.exitCode, 0) << clientName.out << clientName.err;
    EXPECT_FALSE(contains(clientName.out, "FAIL")) << clientName.out;

    auto tcp = runBrowser({"network-tcp", base, keyHash, password, std::to_string(collector.port())});
    EXPECT_EQ(tcp.exitCode, 0) << tcp.out << tcp.err;
    EXPECT_FALSE(contains(tcp.out, "FAIL")) << tcp.out;
    const auto lines = collector.waitForLines(1, 60s);
    ASSERT_FALSE(lines.empty()) << collector.diagnostics() << agent.agentLog();
    EXPECT_TRUE(contains(lines.front(), "CEF:0|")) << lines.front();

    const std::filesystem::path artifacts = VEXIL_BINARY_DIR "/test-artifacts";
    std::filesystem::create_directories(artifacts);
    const std::string screenshot = (artifacts / "network-page.png").string();
    std::filesystem::remove(screenshot);
    auto switched = runBrowser({"network-tls", base, keyHash, password, std::to_string(tlsPort), screenshot});
    EXPECT_EQ(switched.exitCode, 0) << switched.out << switched.err;
    EXPECT_FALSE(contains(switched.out, "FAIL")) << switched.out;
    EXPECT_GT(std::filesystem::exists(screenshot) ? std::filesystem::file_size(screenshot) : 0u, 1000u);

    // The agent reached the collector, refused its certificate (the collector saw the alert) and sent it nothing.
    // The agent names a failed handshake only after several in a row, each a second apart at its own speed.
    EXPECT_TRUE(waitFor([&] { return contains(agent.agentLog(), "Error while handshake"); },
                        60s * sanitizerSlowdown()))
        << agent.agentLog();
    EXPECT_TRUE(waitFor(
        [&] {
            const std::string output = readFile(tls.file("s_server.out"));
            return contains(output, "alert unknown ca") || contains(output, "alert bad certificate");
        },
        30s * sanitizerSlowdown()))
        << readFile(tls.file("s_server.out"));
    const std::string collectorOutput = readFile(tls.file("s_server.out"));
    EXPECT_FALSE(contains(collectorOutput, "CEF:"));

    process->signal(SIGTERM);
    const auto code = process->wait(60s);
    ASSERT_TRUE(code) << "the agent did not stop\n" << agent.agentLog();
    EXPECT_EQ(*code, 0) << agent.agentLog();
    tlsCollector.signal(SIGTERM);
    tlsCollector.wait(30s);
}
