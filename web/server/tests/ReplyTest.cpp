/*
 * Checks how reply turns its fields into the bytes of an HTTP/1.0 answer: the status line, headers
 * in a fixed order, the security and caching headers, cookies, and the body. Each test fills a
 * reply, joins the buffers from to_buffers() with serialise, and compares the text or searches it.
 * The tests also pin down which calls reset other fields (setContentType, setJson, stock_reply,
 * reset). They also check how control and separator characters in header names, values and cookies
 * are dropped or percent-encoded before they reach the head.
 */
#include "web/server/reply.h"

#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

using http::server::reply;

namespace {

// Concatenates the buffers in order, giving exactly the bytes the reply hands to a write.
std::string serialise(reply& r)
{
    std::string out;
    for (std::string_view b : r.to_buffers()) {
        out += b;
    }
    return out;
}

// The block a default reply emits between Location and Content-Type: HSTS, deny framing, the three
// no-cache headers, then the two content-sniffing ones. Tests splice it in whole, so any change of
// order or wording fails all of them.
const std::string securityAndNoCache =
    "Strict-Transport-Security: max-age=31536000; includeSubDomains; preload\r\n"
    "X-Frame-Options: deny\r\n"
    "Cache-Control: no-cache, no-store, must-revalidate\r\n"
    "Pragma: no-cache\r\n"
    "Expires: 0\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-XSS-Protection: 1; mode=block\r\n";

}  // namespace

TEST(Reply, RedirectIsWrittenWholeInOrder)
{
    reply r;
    r.redirect("/agentlog");
    const std::string body = "<html><head><title>Moved Temporarily</title></head><body><h1>302 Moved Temporarily"
                             "</h1></body></html>";
    // Pins the body length, so the Content-Length of 101 in the expected head is checked against
    // the real body rather than copied from it.
    ASSERT_EQ(body.size(), 101u);
    // Expected order: status line, Content-Length, Location, the security and no-cache block,
    // Content-Type, blank line, body.
    EXPECT_EQ(serialise(r), "HTTP/1.0 302 Moved Temporarily\r\nContent-Length: 101\r\nLocation: /agentlog\r\n" +
                                securityAndNoCache + "Content-Type: text/html; charset=utf-8\r\n\r\n" + body);
}

TEST(Reply, StockRepliesAndStatusTable)
{
    struct Case {
        int code;
        std::string line;
        std::string body;
    };
    // 418 and -1 have no entry of their own and both fall to 500; 200 has an empty body, so its
    // Content-Length is 0.
    const Case cases[] = {
        {200, "HTTP/1.0 200 OK\r\n", ""},
        {204, "HTTP/1.0 204 No Content\r\n",
         "<html><head><title>No Content</title></head><body><h1>204 Content</h1></body></html>"},
        {400, "HTTP/1.0 400 Bad Request\r\n",
         "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>"},
        {413, "HTTP/1.0 413 Request Entity Too Large\r\n",
         "<html><head><title>Request Entity Too Large</title></head><body><h1>413 Request Entity Too Large</h1>"
         "</body></html>"},
        {418, "HTTP/1.0 500 Internal Server Error\r\n",
         "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1>"
         "</body></html>"},
        {-1, "HTTP/1.0 500 Internal Server Error\r\n",
         "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1>"
         "</body></html>"},
    };
    for (const Case& c : cases) {
        reply r = reply::stock_reply(c.code);
        const std::string out = serialise(r);
        EXPECT_EQ(out.substr(0, c.line.size()), c.line) << c.code;
        // The body is whatever follows the first blank line, and for every code Content-Length
        // must equal its size.
        EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), c.body) << c.code;
        EXPECT_NE(out.find("Content-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos);
    }

    // Setting a type always makes the answer a 200.
    reply r = reply::stock_reply(404);
    r.setContentType("text/plain");
    // 17 is the length of "HTTP/1.0 200 OK" plus its CRLF.
    EXPECT_EQ(serialise(r).substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_NE(serialise(r).find("\r\nContent-Type: text/plain\r\n\r\n"), std::string::npos);

    // A stock reply starts over: not secure, HSTS on.
    r.setSecure();
    r = reply::stock_reply(400);
    EXPECT_FALSE(r.secure);
    EXPECT_TRUE(r.hsts);
}

TEST(Reply, CookiesFrameOptionsAndHeaderOrder)
{
    reply r;
    r.setContentType("text/html");
    r.content = "x";
    // An expires of 0 is still written, as the epoch date, not left out.
    r.cookies.push_back({"MSSQL", "abc", "/", 0});
    r.headers.push_back({"X-Page", "1"});
    r.setRefresh("/eventlog");
    r.www_authenticate = "Basic realm=\"c\"";
    // frame_options 1 yields sameorigin in place of the default deny.
    r.setFrameOptions(http::server::frame_options{1});
    std::string out = serialise(r);
    // Header order: Content-Length, WWW-Authenticate, HSTS, frame options, the cache block,
    // nosniff and XSS, cookies, Refresh with a fixed 15 seconds, custom headers, Content-Type;
    // Location is absent because none was set.
    EXPECT_EQ(out,
              "HTTP/1.0 200 OK\r\nContent-Length: 1\r\nWWW-Authenticate: Basic realm=\"c\"\r\n"
              "Strict-Transport-Security: max-age=31536000; includeSubDomains; preload\r\n"
              "X-Frame-Options: sameorigin\r\n"
              "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\nExpires: 0\r\n"
              "X-Content-Type-Options: nosniff\r\nX-XSS-Protection: 1; mode=block\r\n"
              "Set-Cookie: MSSQL=abc; Path=/; Expires=Thu, 01-Jan-1970 00:00:00 GMT; HTTPOnly; SameSite=Strict\r\n"
              "Refresh: 15;url=/eventlog\r\nX-Page: 1\r\nContent-Type: text/html\r\n\r\nx");

    // Secure replies mark the cookie; a reply without HSTS leaves the header out.
    r.setSecure();
    r.hsts = false;
    // A non-zero expiry is written as a GMT date with weekday and dash-separated day, month and
    // year.
    r.cookies[0].expires = 1700000000;
    out = serialise(r);
    EXPECT_NE(out.find("Set-Cookie: MSSQL=abc; Path=/; Expires=Tue, 14-Nov-2023 22:13:20 GMT; secure; HTTPOnly; SameSite=Strict\r\n"),
              std::string::npos);
    EXPECT_EQ(out.find("Strict-Transport-Security"), std::string::npos);

    // Serialising twice gives the same bytes (the header list is rebuilt, not appended to).
    EXPECT_EQ(serialise(r), out);
}

TEST(Reply, CachingAndEmptyBody)
{
    reply r;
    r.setContentType("image/png");
    r.cache_seconds = 3600;
    const std::time_t before = std::time(nullptr);
    const std::string out = serialise(r);
    EXPECT_NE(out.find("Cache-Control: max-age=3600\r\nExpires: "), std::string::npos);
    EXPECT_EQ(out.find("Pragma"), std::string::npos);
    // Either second is accepted because the clock may tick between reading before and the reply
    // reading its own time.
    EXPECT_TRUE(out.find("Expires: " + http::server::http_date(before + 3600)) != std::string::npos ||
                out.find("Expires: " + http::server::http_date(before + 3601)) != std::string::npos)
        << out;
    // No content still yields Content-Length 0 and a head that ends in the blank line.
    EXPECT_NE(out.find("Content-Length: 0\r\n"), std::string::npos);
    EXPECT_TRUE(out.ends_with("\r\n\r\n"));

    r.clearCacheMode();
    EXPECT_NE(serialise(r).find("Pragma: no-cache"), std::string::npos);
}

TEST(Reply, LineBreaksNeverReachTheHeaders)
{
    // A redirect target or cookie value taken from a request must not start a header of its own.
    reply r;
    r.redirect("/login\r\nSet-Cookie: evil=1\r\n\r\n<script>");
    r.cookies.push_back({"s", "v\nX-Injected: 1", "/", 0});
    r.headers.push_back({"X-A\r\nX-B", "1"});
    const std::string out = serialise(r);
    const std::string head = out.substr(0, out.find("\r\n\r\n"));
    // CR and LF are dropped, not encoded, so the text after them stays inside the one Location
    // value.
    EXPECT_NE(head.find("Location: /loginSet-Cookie: evil=1<script>\r\n"), std::string::npos);
    EXPECT_EQ(head.find("\r\nSet-Cookie: evil"), std::string::npos);
    EXPECT_EQ(head.find("\nX-Injected"), std::string::npos);
    // Header names lose their line breaks too, so the two halves join into one name.
    EXPECT_NE(head.find("X-AX-B: 1"), std::string::npos);
}

TEST(Reply, HeaderNamesAndCookieValuesCannotBeStretched)
{
    reply r;
    r.headers.push_back({"X-Name: injected", std::string("a\0b\x01" "c", 5)});
    r.cookies.push_back({"s", "v; Domain=evil.example; Path=/x", "/", 0});
    const std::string out = serialise(r);
    const std::string head = out.substr(0, out.find("\r\n\r\n"));
    // In a name the colon and space are removed; in a value NUL and 0x01 are removed, leaving abc.
    EXPECT_NE(head.find("\r\nX-Nameinjected: abc\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find('\0'), std::string::npos);
    // In a cookie value, ';' and space become %3B and %20, so the value cannot add Domain or Path
    // attributes; '=' and '/' are kept as they are.
    EXPECT_NE(head.find("Set-Cookie: s=v%3B%20Domain=evil.example%3B%20Path=/x; Path=/;"), std::string::npos) << head;
    EXPECT_EQ(head.find("; Domain"), std::string::npos);
}

TEST(Reply, JsonAndReset)
{
    boost::property_tree::ptree tree;
    tree.put("status", "ok");
    reply r = reply::stock_reply(404);
    r.cache_seconds = 10;
    // setJson sets status 200 and the JSON content type, and clears cache_seconds even though it
    // was set before.
    r.setJson(tree);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(r.cache_seconds, 0);
    // property_tree's JSON writer puts a space after the colon, hence the search string.
    EXPECT_NE(r.content.find("\"status\": \"ok\""), std::string::npos) << r.content;

    r.setSecure();
    r.location = "/x";
    r.cookies.push_back({});
    // reset restores the defaults that stock_reply also starts from, with -1 as the unset status.
    r.reset();
    EXPECT_EQ(r.status, -1);
    EXPECT_FALSE(r.secure);
    EXPECT_TRUE(r.hsts);
    EXPECT_TRUE(r.location.empty() && r.cookies.empty() && r.content.empty());
}
