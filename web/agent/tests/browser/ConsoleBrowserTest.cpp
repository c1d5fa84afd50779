// The console in headless Chromium (Debian's chromium and chromedriver, driven by Debian's Python): the login page
// loads cleanly, a login shows the agent's pages, log-out works, and three wrong passwords lock the console for
// good measure across a restart of the agent.

#include "web/agent/tests/ConsoleFixture.h"

#include <gtest/gtest.h>

using namespace Vexil;
using namespace Vexil::test;
using namespace std::chrono_literals;

namespace {

// The base64 SHA-256 of the certificate's public key, which Chromium is told to accept.
std::string spkiHash()
{
    const std::string script =
        "import base64, hashlib, sys\n"
        "from cryptography import x509\n"
        "from cryptography.hazmat.primitives import serialization\n"
        "cert = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read())\n"
        "spki = cert.public_key().public_bytes(serialization.Encoding.DER, "
        "serialization.PublicFormat.SubjectPublicKeyInfo)\n"
        "print(base64.b64encode(hashlib.sha256(spki).digest()).decode())\n";
    const auto r = runPython(script, {ConsoleCertificate::get().caFile()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

ProcessResult runBrowser(const std::string& phase, const ConsoleServer& server)
{
    return runProcess({"/usr/bin/python3", "-I", VEXIL_SOURCE_DIR "/web/agent/tests/browser/console_browser.py", phase,
                       server.url(""), spkiHash(), ConsoleFixture::password},
                      "", 240s);
}

class ConsoleBrowserTest : public ::testing::Test, public ConsoleFixture {};

}  // namespace

TEST_F(ConsoleBrowserTest, LoginNavigationLogoutAndALockThatOutlivesARestart)
{
    setPassword();
    makeSite();
    {
        ConsoleServer server(site);
        const auto r = runBrowser("login", server);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    }
    // The agent restarts: a new site on a new server reads the lock back from the registry.
    reloadSettings();
    makeSite();
    ConsoleServer server(site);
    const auto r = runBrowser("locked", server);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
}
