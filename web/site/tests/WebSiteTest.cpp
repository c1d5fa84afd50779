/*
 * Drives WebSite through a test subclass that issues GET requests with a clock the test moves. It
 * checks routing by exact path, 400 answers for malformed or dot-dot paths, and 500 answers for
 * failing handlers. It also checks the lifetime of session cookies on handler and file routes, a
 * longer per-path timeout that its companion path does not renew, the allowed-client list, and
 * that the filter runs before routing.
 */
#include "web/site/WebSite.h"

#include "testing/support/TestSupport.h"
#include "web/server/request.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Vexil;
using http::server::reply;
using http::server::request;

namespace {

class TestSite : public WebSite {
public:
    TestSite() : WebSite("MSSQL")
    {
        // The clock reads now_, so a test moves time by changing that field.
        setClock([this] { return now_; });
        addContent("/style.css", "body{}", 6, "text/css");
        addHandler("/page", [this](const request&, reply& rep, const std::shared_ptr<Session>& s) {
            rep.content = "page";
            lastSession = s;
        }, "text/html");
        addHandler("/boom", [](const request&, reply&, const std::shared_ptr<Session>&) {
            throw std::runtime_error("handler failed");
        }, "text/html");
        addHandler("/eventlog", [](const request&, reply& rep, const std::shared_ptr<Session>&) { rep.content = "e"; },
                   "text/html");
        addHandler("/eventlogAutoRefresh", [](const request&, reply&, const std::shared_ptr<Session>&) {}, "text/html");
        addRedirect("/", "/page");
        // /eventlog keeps its session for 900 s instead of the default 300 s; /eventlogAutoRefresh
        // is its companion path.
        setPathSessionTimeout("/eventlog", 900, "/eventlogAutoRefresh");
    }

    // Builds a GET whose path and uri are the same. The cookie, when given, is sent under the
    // site's cookie name "MSSQL".
    reply get(const std::string& path, const std::string& cookie = "", const std::string& client = "127.0.0.1")
    {
        request req;
        req.method = http::server::method_get;
        req.path = path;
        req.uri = path;
        req.client_address = client;
        if (!cookie.empty()) req.cookies["MSSQL"] = cookie;
        reply rep;
        handle_request(req, rep);
        return rep;
    }

    std::int64_t now_ = 1'700'000'000;
    std::shared_ptr<Session> lastSession;
};

std::string cookieOf(const reply& rep)
{
    // The value of the reply's first cookie, or empty when the reply sets none.
    return rep.cookies.empty() ? "" : rep.cookies.front().value;
}

}  // namespace

TEST(WebSite, RoutesByExactPathAndRefusesBadPaths)
{
    TestSite site;
    struct Case {
        const char* path;
        int status;
        const char* body;
        bool cookie;
    } cases[] = {
        {"/style.css", 200, "body{}", true}, {"/page", 200, "page", true}, {"/", 302, nullptr, true},
        {"/page/", 404, nullptr, false},     {"/nothing", 404, nullptr, false},
        {"/style.css/..", 400, nullptr, false}, {"/a..b", 400, nullptr, false}, {"/%2e%2e/x", 400, nullptr, false},
        {"/%zz", 400, nullptr, false},       {"", 400, nullptr, false},     {"page", 400, nullptr, false},
        {"/%00", 400, nullptr, false},       {"/boom", 500, nullptr, false},
    };
    for (const auto& c : cases) {
        const reply rep = site.get(c.path);
        EXPECT_EQ(rep.status, c.status) << c.path;
        if (c.body) EXPECT_EQ(rep.content, c.body) << c.path;
        EXPECT_EQ(!rep.cookies.empty(), c.cookie) << c.path;
        EXPECT_EQ(rep.frame_options.mode, 0);
    }
    const reply redirect = site.get("/");
    EXPECT_EQ(redirect.location, "/page");
    const reply css = site.get("/style.css");
    EXPECT_EQ(css.content_type, "text/css");
    EXPECT_TRUE(css.secure);
}

TEST(WebSite, HandlerPagesKeepTheSessionAliveAndFilesDoNot)
{
    TestSite site;
    const reply file = site.get("/style.css");
    // A file route gives the request a session but never renews it, so its cookie expires at the
    // current second.
    EXPECT_EQ(file.cookies.front().expires, site.now_);  // never renewed
    const std::string fileSession = cookieOf(file);

    const reply page = site.get("/page");
    const std::string id = cookieOf(page);
    EXPECT_NE(id, fileSession);
    EXPECT_EQ(page.cookies.front().expires, site.now_ + 300);
    // A session that was never renewed counts as expired at once, so the next request's purge
    // drops it.
    EXPECT_EQ(site.getSessions().find(fileSession), nullptr);  // purged by this request

    // At exactly 300 s the session is still alive and is renewed; 301 s after that it has expired
    // and a new id is issued. An unknown cookie value also gets a new id.
    site.now_ += 300;
    EXPECT_EQ(cookieOf(site.get("/page", id)), id);
    site.now_ += 301;
    EXPECT_NE(cookieOf(site.get("/page", id)), id);
    EXPECT_NE(cookieOf(site.get("/page", "made-up")), "made-up");
}

TEST(WebSite, TheLatestEventsPageKeepsItsSessionLongerButNotThroughItsRefreshes)
{
    TestSite site;
    const std::string id = cookieOf(site.get("/page"));
    EXPECT_EQ(site.get("/eventlog", id).cookies.front().expires, site.now_ + 900);
    site.now_ += 100;
    // The refresh leaves the expiry where the /eventlog request put it, first time + 900.
    EXPECT_EQ(site.get("/eventlogAutoRefresh", id).cookies.front().expires, site.now_ - 100 + 900);
    site.now_ += 100;
    // Right after its own refresh the page does not renew the session either.
    EXPECT_EQ(site.get("/eventlog", id).cookies.front().expires, site.now_ - 200 + 900);
    EXPECT_EQ(site.getPathSessionText("/eventlog"), "/eventlogAutoRefresh");
    EXPECT_EQ(site.getPathSessionText("/page"), "");
}

TEST(WebSite, AllowedClientsAndAListThatResolvesToNothing)
{
    {
        TestSite site;
        test::LogCapture log;
        // Only the listed address is let in; a refused client is logged at info level.
        site.setAllowedHosts({"127.0.0.1"});
        EXPECT_EQ(site.get("/page").status, 200);
        EXPECT_EQ(site.get("/page", "", "10.1.2.3").status, 403);
        EXPECT_TRUE(log.contains("Connection refused from forbidden ip: 10.1.2.3", "---", "info"));
    }
    {
        TestSite site;
        test::LogCapture log;
        // Nothing resolves, yet the list is in force, so even the local client is refused.
        site.setAllowedHosts({"no-such-host.invalid"});
        EXPECT_TRUE(log.contains("Unable to resolve ip(s) for hostname: no-such-host.invalid - Ignoring address"));
        EXPECT_EQ(site.get("/page").status, 403);
    }
    // Without setAllowedHosts, every client is let in.
    TestSite open;
    EXPECT_EQ(open.get("/page", "", "10.1.2.3").status, 200);
}

TEST(WebSite, TheFilterAnswersFirstAndAThrowingFilterIsA500)
{
    TestSite site;
    int calls = 0;
    site.setRequestFilter([&](const request& req, reply& rep, const std::shared_ptr<Session>&) {
        ++calls;
        if (req.path == "/page") {
            rep.redirect("/login");
            return true;
        }
        if (req.path == "/style.css") throw std::runtime_error("filter failed");
        return false;
    });
    EXPECT_EQ(site.get("/page").location, "/login");
    EXPECT_EQ(site.get("/style.css").status, 500);
    EXPECT_EQ(site.get("/nothing").status, 404);
    EXPECT_EQ(site.get("/%zz").status, 400);
    // The filter answers first on /page, a throwing filter gives 500, and returning false lets
    // routing give 404. "/%zz" is refused with 400 before the filter runs, so it is called only 3
    // times.
    EXPECT_EQ(calls, 3);
}
