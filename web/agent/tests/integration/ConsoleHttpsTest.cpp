// The console over HTTPS with curl as the browser: route table, security headers and cookies, nonces and
// cross-site refusals, and a configuration moved from one agent to another through the JSON interface.

#include "web/agent/tests/ConsoleFixture.h"
#include "web/agent/tests/integration/CurlClient.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

using namespace Vexil;
using namespace Vexil::test;
using namespace std::chrono_literals;

namespace {

// Combines gtest's Test with ConsoleFixture, whose setPassword, makeSite, site, config, core and
// reloadSettings the tests below use.
class ConsoleHttpsTest : public ::testing::Test, public ConsoleFixture {};

}  // namespace

TEST_F(ConsoleHttpsTest, RouteTableHeadersAndCookie)
{
    setPassword();
    makeSite();
    ConsoleServer server(site);
    Curl curl(server);
    // Each case gives the expected status, and optionally a Location and a Content-Type; a null
    // pointer means that header is not checked.
    struct Case {
        const char* path;
        int status;
        const char* location;
        const char* type;
    } before[] = {
        {"/", 302, "/auth/login", nullptr},
        {"/status", 302, "/auth/login", nullptr},
        {"/api/v2/config", 302, "/auth/login", nullptr},
        {"/auth_style.css", 200, nullptr, "text/css"},
        {"/auth_login.js", 200, nullptr, "text/javascript"},
        {"/auth/login", 200, nullptr, "text/html"},
        {"/%2e%2e/etc/passwd", 400, nullptr, nullptr},
        {"/../etc/passwd", 400, nullptr, nullptr},
    };
    for (const auto& c : before) {
        // --path-as-is stops curl from resolving dot segments itself, so "/../etc/passwd" reaches
        // the server unchanged and the 400 comes from the site.
        const Answer a = curl.request(c.path, {"--path-as-is"});
        EXPECT_EQ(a.status, c.status) << c.path << a.head;
        if (c.location) EXPECT_EQ(a.header("Location"), c.location) << c.path;
        if (c.type) EXPECT_EQ(a.header("Content-Type"), c.type) << c.path;
        EXPECT_EQ(a.header("X-Frame-Options"), "deny") << c.path;
        EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << c.path;
        // Strict-Transport-Security is required on every answer except the 400 ones.
        if (c.status != 400) {
            EXPECT_EQ(a.header("Strict-Transport-Security"), "max-age=31536000; includeSubDomains; preload") << c.path;
        }
    }
    const Answer page = curl.request("/auth/login");
    // The cookie must be a 36-character id of hex digits and dashes, followed by Path=/, an
    // Expires date in GMT, secure, HTTPOnly and SameSite=Strict, in exactly that order with
    // nothing after it.
    EXPECT_TRUE(std::regex_search(page.header("Set-Cookie"),
                                  std::regex("^MSSQL=[0-9a-f-]{36}; Path=/; Expires=.* GMT; secure; HTTPOnly; "
                                             "SameSite=Strict$")))
        << page.header("Set-Cookie");

    // After the login, the routes that redirected before now answer directly.
    const Answer login = curl.login();
    EXPECT_EQ(login.status, 302);
    EXPECT_EQ(login.header("Location"), "/");
    const Answer status = curl.request("/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.header("Content-Type"), "text/html");
    EXPECT_EQ(status.header("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(curl.request("/api/v2/config").header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(curl.request("/style.css").header("Content-Type"), "text/css");
    EXPECT_EQ(curl.request("/nothing").status, 404);
    // The login page's own files stay served after the login: the page shown during a restart uses its style sheet.
    EXPECT_EQ(curl.request("/auth/login").header("Location"), "/");
    for (const auto& [path, type] : {std::pair{"/auth_style.css", "text/css"}, {"/auth_vexil_logo.svg", "image/svg+xml"},
                                     {"/auth_login.js", "text/javascript"}}) {
        const Answer a = curl.request(path);
        EXPECT_EQ(a.status, 200) << path << a.head;
        EXPECT_EQ(a.header("Content-Type"), type) << path;
    }
    // A length must be plain digits: signed, it would be read modulo 2^64 ("-18446744073709551615" as 1).
    for (const char* length : {"-18446744073709551615", "+1"}) {
        // Each request sends the one-byte body "x" with a Content-Length whose value is signed,
        // and each must be refused with 400.
        const Answer a = curl.request("/status", {"-H", std::string("Content-Length: ") + length, "--data-binary", "x"});
        EXPECT_EQ(a.status, 400) << length << a.head;
    }
}

TEST_F(ConsoleHttpsTest, StateChangesNeedTheSessionsNonceFromTheSameSite)
{
    setPassword();
    makeSite();
    ConsoleServer server(site);
    Curl curl(server);
    curl.login();
    // The nonce comes from the status page of the logged-in session, so it belongs to that
    // session.
    const std::string nonce = Curl::nonceIn(curl.request("/status").body);
    ASSERT_EQ(nonce.size(), 36u);

    // A foreign Origin, or Sec-Fetch-Site: cross-site on either a post or a get, is refused with
    // 403 even when the nonce is valid.
    EXPECT_EQ(curl.post("/restart", "nonce=" + nonce, {"-H", "Origin: https://evil.example"}).status, 403);
    EXPECT_EQ(curl.post("/restart", "nonce=" + nonce, {"-H", "Sec-Fetch-Site: cross-site"}).status, 403);
    EXPECT_EQ(curl.request("/restart", {"-H", "Sec-Fetch-Site: cross-site"}).status, 403);
    // Without the nonce, or with a made-up one, the restart is only offered.
    EXPECT_NE(curl.post("/restart", "x=1").body.find("Apply the configuration and restart"), std::string::npos);
    EXPECT_NE(curl.post("/restart", "nonce=00000000-0000-4000-8000-000000000000").body.find("does not verify"),
              std::string::npos);
    // None of the refused or unverified posts reached the core's restart.
    EXPECT_EQ(core.restarts.load(), 0);

    // The Origin is the server's own URL, so the post counts as coming from the same site.
    const Answer restart = curl.post("/restart", "nonce=" + nonce, {"-H", "Origin: " + server.url("").substr(0, server.url("").size())});
    EXPECT_EQ(restart.status, 200);
    EXPECT_NE(restart.body.find("Applying Settings!"), std::string::npos);
    EXPECT_EQ(core.restarts.load(), 1);
    // The replayed post changes nothing more.
    EXPECT_EQ(curl.post("/restart", "nonce=" + nonce).status, 503);
    EXPECT_EQ(core.restarts.load(), 1);
}

TEST_F(ConsoleHttpsTest, AConfigurationExportedFromOneAgentImportsIntoAnother)
{
    std::string exported;
    {
        // A separate fixture serves as the exporting agent, and its server and site are destroyed
        // at the end of this scope, before the importing agent is built.
        ConsoleFixture first;
        first.setPassword();
        // These values differ from the defaults, so the import becomes visible later: the port
        // changes from the 6163 the second agent starts with to 7443.
        first.config->setString(Cfg::Section::Remote, Cfg::RemoteKey::WebPort, "7443");
        first.config->setInt(Cfg::Section::Config, Cfg::ConfigKey::HeartBeat, 7);
        first.config->save();
        first.makeSite();
        ConsoleServer server(first.site);
        Curl curl(server);
        curl.login();
        const Answer a = curl.request("/api/v2/config");
        ASSERT_EQ(a.status, 200);
        exported = a.body;
    }
    setPassword();
    makeSite();
    ConsoleServer server(site);
    Curl curl(server);
    curl.login();
    const auto import = [&](const std::string& type, const std::string& body) {
        TempDir dir;
        // The body is written to a temporary file and posted with --data-binary @file, so curl
        // sends its bytes unchanged.
        writeFile(dir.file("body"), body);
        return curl.request("/api/v2/config", {"-H", "Content-Type: " + type, "--data-binary", "@" + dir.file("body")},
                            true);
    };
    // Half of the exported JSON fails to parse, which gives 400 and a JSON body with status
    // "false".
    const Answer malformed = import("application/json", exported.substr(0, exported.size() / 2));
    EXPECT_EQ(malformed.status, 400);
    EXPECT_NE(malformed.body.find("\"status\": \"false\""), std::string::npos);
    // 200 KiB of spaces is refused, and either a 413 or a status of 0 from curl is accepted.
    const int oversized = import("application/json", std::string(200 * 1024, ' ')).status;
    EXPECT_TRUE(oversized == 413 || oversized == 0) << oversized;
    // The complete export is still refused with 415 when it is sent under a type other than JSON.
    EXPECT_EQ(import("text/plain", exported).status, 415);
    // After these three refusals, nothing has restarted and the stored port is still the default.
    EXPECT_EQ(core.restarts.load(), 0);
    EXPECT_EQ(config->getString(Cfg::Section::Remote, Cfg::RemoteKey::WebPort), "6163");

    // The full export is accepted with 200 and the body "No content", and it triggers exactly one
    // restart.
    const Answer accepted = import("application/json", exported);
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.body, "No content");
    EXPECT_EQ(core.restarts.load(), 1);
    // The settings are read back from storage, where the imported port 7443 and heartbeat 7 must
    // now appear.
    reloadSettings();
    EXPECT_EQ(config->getString(Cfg::Section::Remote, Cfg::RemoteKey::WebPort), "7443");
    EXPECT_EQ(config->getInt(Cfg::Section::Config, Cfg::ConfigKey::HeartBeat), 7u);
}
