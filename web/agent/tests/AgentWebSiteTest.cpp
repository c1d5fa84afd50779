// The agent web site answered in-process: set-up mode, route table, login and lock-out, cross-site refusals,
// restart, JSON import and export, and the shared page helpers.

#include "web/agent/tests/ConsoleFixture.h"
#include "web/agent/tests/SiteBrowser.h"

#include "web/server/reply.h"
#include "web/server/request.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <sstream>

using namespace Vexil;
using namespace Vexil::test;
using http::server::reply;
using http::server::request;

namespace {

// Joins the gtest base with ConsoleFixture, so each test gets its own fixture: a temporary system
// root, settings freshly read from the registry layers, and a CountingCore whose restart and
// report counters start at zero.
class AgentWebSiteTest : public ::testing::Test, public ConsoleFixture {};

}  // namespace

TEST_F(AgentWebSiteTest, WithoutAPasswordOnlyTheSetUpPageIsServedAndOnlyOnLoopback)
{
    AgentWebSite& site = makeSite();
    EXPECT_TRUE(site.isSetupMode());
    Browser remote(site, "10.0.0.9");
    EXPECT_EQ(remote.get("/auth/setup").status, 403);
    Browser local(site);
    for (const char* path : {"/status", "/api/v2/config", "/auth/login", "/network"})
        EXPECT_EQ(local.get(path).location, "/auth/setup") << path;
    const reply page = local.get("/auth/setup");
    ASSERT_EQ(page.status, 200);
    const std::string nonce = Browser::nonceIn(page.content);
    // The set-up page must carry a 36-character nonce, which each later post has to echo back.
    ASSERT_EQ(nonce.size(), 36u);

    // A post without the page's nonce, or with two passwords that differ, sets nothing.
    local.send(http::server::method_post, "/auth/setup", {{"password", "abc"}, {"confirm", "abc"}});
    // The first post had no nonce at all, so no password was set and the site is still in set-up
    // mode.
    EXPECT_TRUE(site.isSetupMode());
    // The nonce for the next post is read from a newly served page.
    const std::string second = Browser::nonceIn(local.get("/auth/setup").content);
    const reply differ = local.send(http::server::method_post, "/auth/setup",
                                    {{"password", "abc"}, {"confirm", "abd"}, {"nonce", second}});
    EXPECT_NE(differ.content.find("The two passwords differ."), std::string::npos);
    EXPECT_TRUE(site.isSetupMode());

    // The error page that reports differing passwords carries a nonce of its own, and the
    // successful post uses that one.
    const std::string third = Browser::nonceIn(differ.content);
    const reply set = local.send(http::server::method_post, "/auth/setup",
                                 {{"password", "n3w pass"}, {"confirm", "n3w pass"}, {"nonce", third}});
    // A matching pair, spaces allowed, ends set-up mode and sends the browser to the login page.
    EXPECT_EQ(set.location, "/auth/login");
    EXPECT_FALSE(site.isSetupMode());
    // The configuration object is rebuilt from the registry, so the checks below prove the
    // password was saved and not only held in memory. This also drops the fixture's site.
    reloadSettings();
    // AccessKey 1 turns authentication on; setPassword writes the same value.
    EXPECT_EQ(config->getInt(Cfg::Section::Remote, Cfg::RemoteKey::AccessKey), 1u);
    // The stored text is a password hash, so it is checked by verifying the typed password against
    // it.
    PasswordAuth stored;
    stored.SetFromString(config->getString(Cfg::Section::Remote, Cfg::RemoteKey::AccessKeyAuth));
    EXPECT_TRUE(stored.verify("n3w pass"));
}

// With a password set, a remote address may browse. Before login only the auth_ assets and the
// login page are open; after login the console pages, assets and JSON API are served.
TEST_F(AgentWebSiteTest, RouteTableBeforeAndAfterLogin)
{
    setPassword();
    AgentWebSite& site = makeSite();
    // Unlike set-up mode, a non-loopback address is not refused here; it is only sent to the login
    // page.
    Browser b(site, "10.0.0.9");
    // A null location or type in a row means that part of the reply is not checked.
    struct Case {
        const char* uri;
        int status;
        const char* location;
        const char* type;
    } before[] = {
        {"/", 302, "/auth/login", nullptr},
        {"/status", 302, "/auth/login", nullptr},
        {"/network", 302, "/auth/login", nullptr},
        {"/api/v2/config", 302, "/auth/login", nullptr},
        {"/style.css", 302, "/auth/login", nullptr},
        {"/auth_style.css", 200, nullptr, "text/css"},
        {"/auth_login.js", 200, nullptr, "text/javascript"},
        {"/auth_vexil_logo.svg", 200, nullptr, "image/svg+xml"},
        {"/auth/login", 200, nullptr, "text/html"},
        {"/auth", 200, nullptr, "text/html"},
        {"/auth/validate", 302, "/", nullptr},
        {"/auth/nothing", 404, nullptr, nullptr},
    };
    for (const auto& c : before) {
        const reply rep = b.get(c.uri);
        EXPECT_EQ(rep.status, c.status) << c.uri;
        if (c.location) EXPECT_EQ(rep.location, c.location) << c.uri;
        if (c.type) EXPECT_EQ(rep.content_type, c.type) << c.uri;
    }
    const std::string before_id = b.cookie;
    // The user name is given in capitals and the login still succeeds.
    EXPECT_EQ(b.login("VEXIL", password).location, "/");
    EXPECT_NE(b.cookie, before_id);  // a new session id at login

    // Once logged in, the root and the login page both redirect inward, while unknown paths still
    // answer 404.
    const Case after[] = {
        {"/", 302, "/status", nullptr},
        {"/status", 200, nullptr, "text/html"},
        {"/style.css", 200, nullptr, "text/css"},
        {"/libs_with_rickshaw.js", 200, nullptr, "text/javascript"},
        {"/fontawesome_webfont.woff2", 200, nullptr, "application/font-woff2"},
        {"/favicon.ico", 200, nullptr, "image/x-icon"},
        {"/auth/login", 302, "/", nullptr},
        {"/auth_style.css", 200, nullptr, "text/css"},
        {"/api/v2/config", 200, nullptr, "application/json; charset=utf-8"},
        {"/nothing", 404, nullptr, nullptr},
    };
    for (const auto& c : after) {
        const reply rep = b.get(c.uri);
        EXPECT_EQ(rep.status, c.status) << c.uri;
        if (c.location) EXPECT_EQ(rep.location, c.location) << c.uri;
        if (c.type) EXPECT_EQ(rep.content_type, c.type) << c.uri;
    }
    const reply status = b.get("/status");
    // The status page must list the restart action and the audit policy link, and no "@@@" text
    // may remain after rendering.
    EXPECT_NE(status.content.find("Restart Service"), std::string::npos);
    EXPECT_NE(status.content.find("<li><a href=\"/objective\">Audit Policy Configuration</a></li>"), std::string::npos);
    EXPECT_EQ(status.content.find("@@@"), std::string::npos);
    // At least one page load asked the core to report event status.
    EXPECT_GT(core.reports.load(), 0);

    // Log-out needs the page's nonce; afterwards the old cookie is worth nothing.
    const std::string id = b.cookie;
    // A wrong nonce sends the browser to the root without logging out, as the next line shows.
    EXPECT_EQ(b.send(http::server::method_post, "/logout", {{"nonce", "x"}}).location, "/");
    EXPECT_EQ(b.get("/status").status, 200);
    // The nonce rendered on the status page does log out.
    EXPECT_EQ(b.send(http::server::method_post, "/logout", {{"nonce", Browser::nonceIn(status.content)}}).location,
              "/auth/login");
    // The cookie from before the log-out is put back to show the site forgot that session, not
    // only the browser.
    b.cookie = id;
    EXPECT_EQ(b.get("/status").location, "/auth/login");
}

TEST_F(AgentWebSiteTest, ThreeWrongPasswordsLockTheConsoleAcrossARestartUntilTheLockEnds)
{
    setPassword();
    makeSite();
    // `now` is captured by reference, so raising it below moves the site's clock without building
    // a new site.
    std::int64_t now = 1'800'000'000;
    site->setClock([&now] { return now; });
    Browser b(*site);
    // The first two wrong passwords answer "failed"; the third answers "locked".
    EXPECT_EQ(b.login("vexil", "wrong").location, "/auth/login?failed");
    // A request that merely ends with "locked" neither unlocks nor resets the count.
    EXPECT_EQ(b.get("/auth/login?locked").status, 200);
    // This second failure still answers "failed", which shows the GET of the ?locked page above
    // did not reset the count.
    EXPECT_EQ(b.login("vexil", "wrong").location, "/auth/login?failed");
    EXPECT_EQ(b.login("vexil", "wrong").location, "/auth/login?locked");

    // The agent restarts: a new site reads the lock from the registry.
    reloadSettings();
    // The new site gets its own clock, so the same `now` has to be installed again.
    makeSite();
    site->setClock([&now] { return now; });
    Browser c(*site);
    // While locked, every page is redirected to the lock page, the login page included.
    EXPECT_EQ(c.get("/status").location, "/auth/login?locked");
    EXPECT_EQ(c.get("/auth/login").location, "/auth/login?locked");
    const reply page = c.get("/auth/login?locked");
    EXPECT_EQ(page.status, 200);
    // The remaining time is formatted as formatDuration does: 900 seconds gives "15 minutes".
    EXPECT_NE(page.content.find("Try after 15 minutes."), std::string::npos);
    // The right password during the lock is answered as a wrong one.
    EXPECT_EQ(c.login("vexil", password).location, "/auth/login?locked");
    EXPECT_EQ(c.get("/status").location, "/auth/login?locked");

    // Exactly 900 seconds later the lock is over.
    now += 15 * 60;
    EXPECT_EQ(c.login("vexil", password).location, "/");
    EXPECT_EQ(c.get("/status").status, 200);
    reloadSettings();
    // After the lock ends and the login succeeds, the registry holds no lock and an attempt count
    // of 1.
    EXPECT_EQ(config->getInt(Cfg::Section::State, Cfg::StateKey::AgentLocked), 0u);
    EXPECT_EQ(config->getInt(Cfg::Section::State, Cfg::StateKey::LoginAttempts), 1u);
}

// A login post is accepted only with a nonce from the login page of the same session.
TEST_F(AgentWebSiteTest, LoginPostsNeedTheLoginPagesNonce)
{
    setPassword();
    AgentWebSite& site = makeSite();
    Browser b(site);
    // This first page load only opens a session; its nonce is not posted.
    b.get("/auth/login");
    EXPECT_EQ(b.send(http::server::method_post, "/auth/validate", {{"username", "vexil"}, {"password", password}})
                  .location,
              "/auth/login");
    const std::string nonce = Browser::nonceIn(b.get("/auth/login").content);
    const auto post = [&] {
        return b.send(http::server::method_post, "/auth/validate",
                      {{"username", "vexil"}, {"password", password}, {"nonce", nonce}});
    };
    // The cookie from before the login is kept so the same post can be replayed from that session.
    const std::string before = b.cookie;
    EXPECT_EQ(post().location, "/");
    b.cookie = before;  // the same post again, from the session before the login
    // Login issued a new session id, so the replay from the old session is refused.
    EXPECT_EQ(post().location, "/auth/login");
}

// The same three cross-site header sets are refused with 403 on a restart post, a restart GET and
// a JSON import, even though the restart post carries a valid nonce.
TEST_F(AgentWebSiteTest, CrossSiteRequestsThatChangeStateAreRefused)
{
    setPassword();
    AgentWebSite& site = makeSite();
    Browser b(site);
    b.login("vexil", password);
    const std::string nonce = Browser::nonceIn(b.get("/status").content);
    struct Case {
        std::vector<http::server::header> headers;
        int status;
    } cases[] = {
        {{{"Origin", "https://evil.example"}}, 403},
        {{{"Origin", "null"}}, 403},
        {{{"Sec-Fetch-Site", "cross-site"}}, 403},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(b.send(http::server::method_post, "/restart", {{"nonce", nonce}}, c.headers).status, c.status);
        EXPECT_EQ(b.send(http::server::method_get, "/restart", {}, c.headers).status, c.status);
        EXPECT_EQ(b.send(http::server::method_post, "/api/v2/config", {}, c.headers, "application/json", "{}").status,
                  c.status);
    }
    // None of the refused requests reached the core or put the site into the restart state.
    EXPECT_EQ(core.restarts.load(), 0);
    EXPECT_FALSE(site.isRestarting());
}

TEST_F(AgentWebSiteTest, RestartIsAPostWithTheSessionsNonceAndThenTheOldSiteAnswers503)
{
    setPassword();
    AgentWebSite& site = makeSite();
    Browser b(site);
    b.login("vexil", password);
    // A GET only shows the confirmation form; nothing is restarted yet.
    const reply confirm = b.get("/restart");
    EXPECT_EQ(confirm.status, 200);
    EXPECT_NE(confirm.content.find("action=\"/restart\""), std::string::npos);
    // A wrong nonce is answered with a page (200), not a restart.
    EXPECT_EQ(b.send(http::server::method_post, "/restart", {{"nonce", "stale"}}).status, 200);
    EXPECT_EQ(core.restarts.load(), 0);

    const std::string nonce = Browser::nonceIn(b.get("/status").content);
    // A nonce from this session plus same-origin headers is accepted. The waiting page is returned
    // and the core is asked to restart once.
    const reply waiting = b.send(http::server::method_post, "/restart", {{"nonce", nonce}},
                                 {{"Origin", "https://console:6163"}, {"Sec-Fetch-Site", "same-origin"}});
    EXPECT_EQ(waiting.status, 200);
    EXPECT_NE(waiting.content.find("Applying Settings!"), std::string::npos);
    // The waiting page's script is given the port 6163.
    EXPECT_NE(waiting.content.find("var futurePort = Number(\"6163\");"), std::string::npos);
    EXPECT_EQ(core.restarts.load(), 1);
    // Once restarting, the old site answers 503 to pages and to a repeated restart post alike.
    EXPECT_EQ(b.get("/status").status, 503);
    EXPECT_EQ(b.send(http::server::method_post, "/restart", {{"nonce", nonce}}).status, 503);
    // The waiting page carries its own styles: the console may be gone before the browser could ask for them.
    EXPECT_NE(waiting.content.find("<style>/*! normalize.css"), std::string::npos);
    EXPECT_EQ(waiting.content.find("@@@"), std::string::npos);
    // The auth_ stylesheet is still served during the restart, and the restart count does not
    // rise.
    EXPECT_EQ(b.get("/auth_style.css").status, 200);
    EXPECT_EQ(core.restarts.load(), 1);
}

TEST_F(AgentWebSiteTest, JsonImportTakesOnlyAWholeValidDocument)
{
    setPassword();
    // A non-default port is saved before the site is built, so the export can be checked against
    // it.
    config->setString(Cfg::Section::Remote, Cfg::RemoteKey::WebPort, "7443");
    config->save();
    AgentWebSite& site = makeSite();
    Browser b(site);
    b.login("vexil", password);
    const reply exported = b.get("/api/v2/config");
    ASSERT_EQ(exported.status, 200);
    boost::property_tree::ptree tree;
    std::istringstream in(exported.content);
    // read_json throws on malformed text, so this parse also checks that the export is well-formed
    // JSON.
    boost::property_tree::read_json(in, tree);
    EXPECT_EQ(tree.get<std::string>("APIVersion"), "2");
    EXPECT_EQ(tree.get<std::string>("Configuration.Remote.WebPort"), "7443");

    // Each refusal must return a JSON body whose status is "false" and must leave the
    // configuration and the core untouched. The size case is one byte over maxImportSize.
    struct Case {
        const char* what;
        std::string type;
        std::string body;
        int status;
    } refused[] = {
        {"form post", "application/x-www-form-urlencoded", exported.content, 415},
        {"not JSON", "application/json", "{\"APIVersion\": \"2\", ", 400},
        {"no configuration", "application/json", "{\"APIVersion\": \"2\"}", 400},
        {"too large", "application/json", std::string(AgentWebSite::maxImportSize + 1, ' '), 413},
    };
    for (const auto& c : refused) {
        const reply rep = b.send(http::server::method_post, "/api/v2/config", {}, {}, c.type, c.body);
        EXPECT_EQ(rep.status, c.status) << c.what;
        EXPECT_NE(rep.content.find("\"status\": \"false\""), std::string::npos) << c.what << rep.content;
    }
    // A PUT to the import path is answered 400.
    EXPECT_EQ(b.send(http::server::method_put, "/api/v2/config").status, 400);
    EXPECT_EQ(core.restarts.load(), 0);
    EXPECT_EQ(config->getString(Cfg::Section::Remote, Cfg::RemoteKey::WebPort), "7443");

    // Re-importing the site's own export is accepted. It answers "No content", asks the core for
    // one restart, and leaves the site answering 503.
    const reply accepted = b.send(http::server::method_post, "/api/v2/config", {}, {}, "application/json",
                                  exported.content);
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(accepted.content, "No content");
    EXPECT_EQ(core.restarts.load(), 1);
    EXPECT_EQ(b.get("/api/v2/config").status, 503);
}

// The helpers the pages share, called as statics without a site.
TEST(AgentWebSiteHelpers, TextsThePagesShare)
{
    // Durations get no singular forms: 60 gives "1 minutes", 61 joins the two parts with "and",
    // and a negative count stays in seconds.
    struct Duration {
        std::int64_t seconds;
        const char* text;
    } durations[] = {{0, "0 seconds"},   {59, "59 seconds"},   {60, "1 minutes"},
                     {61, "1 minutes and 1 seconds"}, {900, "15 minutes"}, {-5, "-5 seconds"}};
    for (const auto& d : durations) EXPECT_EQ(AgentWebSite::formatDuration(d.seconds), d.text);
    // Number lists are trimmed and lose their empty items; a list of only commas and spaces
    // becomes "".
    EXPECT_EQ(AgentWebSite::parseNumberList(" 14 ,15,,20"), "14,15,20");
    EXPECT_EQ(AgentWebSite::parseNumberList(" , ,"), "");
    // Digits, commas, spaces and '*' pass, as does an empty text; a ';' fails.
    EXPECT_TRUE(AgentWebSite::isNumberListText("1, 2,*"));
    EXPECT_TRUE(AgentWebSite::isNumberListText(""));
    EXPECT_FALSE(AgentWebSite::isNumberListText("1;2"));
    // "LR" is marked as success and "AGP" as an error with a warning icon; "D", or any tag when
    // the second argument is true, comes back as plain text.
    EXPECT_EQ(AgentWebSite::policyTag("LR", false), "<span class='success'>LR</span>");
    EXPECT_EQ(AgentWebSite::policyTag("AGP", false),
              "<span class='error'><i class='fa fa-exclamation-triangle'></i>AGP</span>");
    EXPECT_EQ(AgentWebSite::policyTag("D", false), "D");
    EXPECT_EQ(AgentWebSite::policyTag("SGP", true), "SGP");
    // Besides the quote, '<', '>' and '/' are escaped, so the value cannot close a script block it
    // is written into.
    EXPECT_EQ(AgentWebSite::jsonString("a\"</script>"), "\"a\\\"\\u003c\\/script\\u003e\"");

    std::ostringstream out;
    // The status is written as the text "true" or "false". An empty message leaves out the "msg"
    // array.
    boost::property_tree::write_json(out, AgentWebSite::jsonStatus(false, "bad"), false);
    EXPECT_EQ(out.str(), "{\"status\":\"false\",\"msg\":[\"bad\"]}\n");
    out.str("");
    boost::property_tree::write_json(out, AgentWebSite::jsonStatus(true, ""), false);
    EXPECT_EQ(out.str(), "{\"status\":\"true\"}\n");

    const std::int64_t t = 1'800'000'000;
    // A lock time must survive a round trip through its text form. Empty text, or text with an
    // unknown month name, parses to a value that tests false.
    const std::string text = AgentWebSite::lockTimeText(t);
    EXPECT_EQ(AgentWebSite::parseLockTime(text), t) << text;
    EXPECT_FALSE(AgentWebSite::parseLockTime(""));
    EXPECT_FALSE(AgentWebSite::parseLockTime("2024-Foo-05 14:03:00"));
}
