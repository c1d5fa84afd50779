/*
 * Exercises request_parser and the request it fills: request line, headers, query and cookie
 * splitting, body framing by Content-Length, url-encoded and multipart bodies, and the size bounds
 * with the status reported for each refusal. Most inputs go through parseAllWays, which runs the
 * parser on the whole text and again in chunks of 1, 7 and 8192 bytes. It demands the same result,
 * status and body every time, so parse must keep its state across calls and answer alike whatever
 * the split. url_decode, the mime table, and request's content-type tests and JSON body are
 * covered as well.
 */
#include "web/server/mime_types.h"
#include "web/server/request.h"
#include "web/server/request_parser.h"
#include "web/server/url_decode.h"

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using http::server::request;
using http::server::request_parser;

namespace {

// Outcome of one feed: the last parse result, the status from bad_status(), and the filled
// request. The result starts indeterminate, so empty input reports that.
struct Parsed {
    request_parser::result_type result = request_parser::indeterminate;
    int status = 0;
    request req;
};

// Feeds the text in chunks of the given size (0: all at once), as a connection does read after read.
Parsed feed(const std::string& text, std::size_t chunk = 0)
{
    Parsed p;
    request_parser parser;
    // Taking the max with 1 keeps the step above zero even for empty text.
    const std::size_t step = chunk == 0 ? std::max<std::size_t>(text.size(), 1) : chunk;
    // Stops at the first good or bad result, so later bytes are never fed, as a connection stops
    // reading.
    for (std::size_t at = 0; at < text.size() && p.result == request_parser::indeterminate; at += step) {
        const std::size_t n = std::min(step, text.size() - at);
        // Only the result is kept; the returned end position is ignored, so bytes left in a chunk
        // after a complete request are dropped here.
        p.result = parser.parse(p.req, text.data() + at, text.data() + at + n).first;
    }
    // bad_status is read whatever the result; tests compare it for refusals and across splits.
    p.status = parser.bad_status();
    return p;
}

// The same outcome however the bytes arrive: whole, byte by byte, and in odd chunks.
Parsed parseAllWays(const std::string& text)
{
    // The whole-text run is the reference that the chunked runs must match.
    Parsed whole = feed(text);
    // 1 splits every token, 7 splits at odd places, and 8192 is larger than most inputs, so it
    // often equals one read.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
        const Parsed other = feed(text, chunk);
        EXPECT_EQ(other.result, whole.result) << "chunk " << chunk;
        EXPECT_EQ(other.status, whole.status) << "chunk " << chunk;
        EXPECT_EQ(other.req.body, whole.req.body) << "chunk " << chunk;
    }
    return whole;
}

std::string get(const std::string& target, const std::string& headers = "")
{
    // An HTTP/1.1 GET: the headers, each already ending in CRLF, then the blank line.
    return "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n";
}

std::string post(const std::string& contentType, const std::string& body, const std::string& extra = "")
{
    // An HTTP/1.0 POST whose Content-Length is the body's byte count, so the parser reads exactly
    // this body.
    return "POST /form HTTP/1.0\r\nContent-Type: " + contentType + "\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

const char* name(request_parser::result_type r)
{
    // Text for a result, used in failure messages.
    return r == request_parser::good ? "good" : r == request_parser::bad ? "bad" : "indeterminate";
}

}  // namespace

TEST(RequestParser, RequestLineFields)
{
    Parsed p = parseAllWays(get("/status"));
    ASSERT_EQ(p.result, request_parser::good);
    // method is a bit mask: GET 1, POST 2, PUT 4, DELETE 8.
    EXPECT_EQ(p.req.method, 1u);
    EXPECT_EQ(p.req.path, "/status");
    EXPECT_EQ(p.req.uri, "/status");
    EXPECT_EQ(p.req.query, "");
    EXPECT_EQ(p.req.http_version_major, 1);
    EXPECT_EQ(p.req.http_version_minor, 1);

    // Methods match case-sensitively, and an unknown one is not refused but yields 0, as PATCH
    // below does too.
    p = parseAllWays("get /status HTTP/1.1\r\n\r\n");
    ASSERT_EQ(p.result, request_parser::good);
    EXPECT_EQ(p.req.method, 0u);

    for (const auto& [method, bit] : {std::pair{"POST", 2u}, {"PUT", 4u}, {"DELETE", 8u}, {"PATCH", 0u}}) {
        p = parseAllWays(std::string(method) + " / HTTP/1.0\r\n\r\n");
        ASSERT_EQ(p.result, request_parser::good) << method;
        EXPECT_EQ(p.req.method, bit) << method;
    }

    // Bytes from 0x80 up may stand in the target and in header values.
    p = parseAllWays(get("/caf\xc3\xa9", "X-Name: J\xc3\xb6rg\r\n"));
    ASSERT_EQ(p.result, request_parser::good);
    EXPECT_EQ(p.req.path, "/caf\xc3\xa9");
    EXPECT_EQ(p.req.headers.at(0).value, "J\xc3\xb6rg");
}

TEST(RequestParser, QueryParameters)
{
    struct Case {
        std::string target;
        std::string path;
        std::string query;
        std::map<std::string, std::string> params;
    };
    // Query pairs are split on '&' and on the first '='; values are not percent-decoded, a
    // repeated name keeps the last value, and a name with no '=' is dropped. An empty value is
    // kept when followed by '&' but dropped at the very end, and a bare '?' leaves the query
    // empty.
    const Case cases[] = {
        {"/auth/login?failed", "/auth/login", "failed", {}},
        {"/p?a=1&b=2", "/p", "a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"/p?a=&b=2", "/p", "a=&b=2", {{"a", ""}, {"b", "2"}}},
        {"/p?b=2&a=", "/p", "b=2&a=", {{"b", "2"}}},
        {"/p?x=%41", "/p", "x=%41", {{"x", "%41"}}},
        {"/p?a=1&a=2", "/p", "a=1&a=2", {{"a", "2"}}},
        {"/p?a=b=c", "/p", "a=b=c", {{"a", "b=c"}}},
        {"/p?", "/p", "", {}},
    };
    for (const Case& c : cases) {
        const Parsed p = parseAllWays(get(c.target));
        ASSERT_EQ(p.result, request_parser::good) << c.target;
        EXPECT_EQ(p.req.path, c.path) << c.target;
        // uri keeps the whole target, query included.
        EXPECT_EQ(p.req.uri, c.target) << c.target;
        EXPECT_EQ(p.req.query, c.query) << c.target;
        EXPECT_EQ(p.req.query_params, c.params) << c.target;
    }
}

TEST(RequestParser, HeadersKeptAsReceived)
{
    // Names keep their case, a value keeps any spaces past the first after the colon, and
    // continuation lines are joined with their leading whitespace dropped. content_type is found
    // whatever the header's case, and authorization takes the last of repeated headers.
    const Parsed p = parseAllWays(get("/", "Host: a\r\nX-Two:  lead\r\nX-Fold: one\r\n  two\r\nCoNtEnT-TyPe: text/x\r\n"
                                          "Authorization: Basic abc\r\nAuthorization: Basic def\r\n"));
    ASSERT_EQ(p.result, request_parser::good);
    ASSERT_EQ(p.req.headers.size(), 6u);
    EXPECT_EQ(p.req.headers[0].name, "Host");
    EXPECT_EQ(p.req.headers[1].value, " lead");
    EXPECT_EQ(p.req.headers[2].value, "onetwo");  // folded without a separator
    EXPECT_EQ(p.req.content_type, "text/x");
    EXPECT_EQ(p.req.authorization, "Basic def");
}

TEST(RequestParser, MalformedInputIsBad)
{
    // The request line needs a token method, exactly one space on each side of the target, no
    // control characters or DEL, and HTTP/ digits . digits; every line ends in CRLF. A header
    // needs a token name and ': ', and no tab in its value; Content-Length must be plain decimal
    // digits that fit.
    const std::string cases[] = {
        "GET /a b HTTP/1.1\r\n\r\n",               // a second space in the request line
        "GET /\x01 HTTP/1.1\r\n\r\n",              // control character in the target
        "GET /?a=\x7f HTTP/1.1\r\n\r\n",           // DEL in a query value
        "G(T / HTTP/1.1\r\n\r\n",                  // separator in the method
        "\xc3T / HTTP/1.1\r\n\r\n",                // high byte in the method
        "GET / HTTX/1.1\r\n\r\n",
        "GET / HTTP/x.1\r\n\r\n",
        "GET / HTTP/1.\r\n\r\n",
        "GET / HTTP/1.1\n\r\n",                    // bare line feed
        "GET / HTTP/1.1\r\nHost:a\r\n\r\n",        // no space after the colon
        "GET / HTTP/1.1\r\nX: a\tb\r\n\r\n",       // tab in a value
        "GET / HTTP/1.1\r\nX(y: a\r\n\r\n",        // separator in a name
        "GET / HTTP/1.1\r\nX\xc3: a\r\n\r\n",      // high byte in a name
        "GET / HTTP/1.1\r\n continued\r\n\r\n",    // continuation without a header
        "GET / HTTP/1.1\r\nX: a\r\r\n",
        "GET / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: \r\n\r\n",
        "GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: -18446744073709551615\r\n\r\nx",  // not 1 modulo 2^64
        "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\nx",
        "GET / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
        "GET / HTTP/123456.1\r\n\r\n",             // a version number that would overflow
    };
    for (const std::string& text : cases) {
        const Parsed p = parseAllWays(text);
        EXPECT_EQ(p.result, request_parser::bad) << text;
    }
}

TEST(RequestParser, FramingThatCouldBeReadTwoWaysIsRefused)
{
    // 400 for framing two readers could split differently (conflicting or folded Content-Length),
    // 501 for any Transfer-Encoding whatever its case or value, and 505 for versions 1.2 and 2.0.
    struct Case {
        std::string text;
        int status;
    } cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"POST / HTTP/1.1\r\nContent-Length:\r\n 3\r\n\r\nabc", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\n folded\r\n\r\nabc", 400},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\nContent-Length: 3\r\ntransfer-encoding: identity\r\n\r\nabc", 501},
        {"GET / HTTP/2.0\r\n\r\n", 505},
        {"GET / HTTP/1.2\r\n\r\n", 505},
    };
    for (const auto& c : cases) {
        const Parsed p = parseAllWays(c.text);
        EXPECT_EQ(p.result, request_parser::bad) << c.text;
        EXPECT_EQ(p.status, c.status) << c.text;
    }
    // The same length twice is one length.
    const Parsed same = parseAllWays("POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(same.result, request_parser::good);
    EXPECT_EQ(same.req.body, "abc");
}

TEST(RequestParser, AFoldedHeaderIsHandledOnceWhenItEnds)
{
    // Continuation lines join the value; the cookies are read from the whole value, once.
    const Parsed p = parseAllWays(get("/", "Cookie: a=1;\r\n b=2;\r\n\tc=3\r\nX: y\r\n"));
    ASSERT_EQ(p.result, request_parser::good);
    // A tab also starts a continuation; the three cookies come from the joined value
    // "a=1;b=2;c=3".
    EXPECT_EQ(p.req.cookies.size(), 3u);
    EXPECT_EQ(p.req.cookies.at("c"), "3");

    // A large folded cookie costs about what the same bytes cost on one line.
    std::string folded = "Cookie: a=1";
    std::string flat = "Cookie: a=1";
    for (int i = 0; i < 1000; ++i) {
        folded += "\r\n x" + std::to_string(i) + "=";
        flat += " x" + std::to_string(i) + "=";
    }
    // Feeds byte by byte, so each continuation line reaches the parser in separate calls.
    auto timed = [](const std::string& text) {
        const auto start = std::chrono::steady_clock::now();
        feed(text, 1);
        return std::chrono::steady_clock::now() - start;
    };
    const auto flatTime = timed(get("/", flat + "\r\n"));
    const auto foldedTime = timed(get("/", folded + "\r\n"));
    // Twenty times the flat time plus 50 ms leaves room for timing noise, while still failing if
    // folded lines cost far more than the same bytes on one line.
    EXPECT_LT(foldedTime, flatTime * 20 + std::chrono::milliseconds(50));
}

TEST(RequestParser, IncompleteInputAsksForMore)
{
    // Each stops short of the end of the head or of the announced body, so the parser waits; the
    // empty text never reaches parse at all.
    const std::string cases[] = {
        "",
        "GET",
        "GET /status HTTP/1.1\r\n",
        "GET / HTTP/1.1\r\nHost: a\r\n",
        "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcd",
    };
    for (const std::string& text : cases) {
        // parseAllWays runs a second time here only to print the result on failure.
        EXPECT_EQ(parseAllWays(text).result, request_parser::indeterminate) << name(parseAllWays(text).result) << text;
    }
}

TEST(RequestParser, BodyOfTheAnnouncedLength)
{
    Parsed p = parseAllWays(post("text/plain", "x"));
    ASSERT_EQ(p.result, request_parser::good);
    EXPECT_EQ(p.req.body, "x");

    // Bytes after a completed request are not consumed.
    request req;
    request_parser parser;
    const std::string text = post("text/plain", "abc") + "GET / HTTP/1.1\r\n\r\n";
    // The second value points just past the request, where the next one begins.
    const auto [result, end] = parser.parse(req, text.data(), text.data() + text.size());
    EXPECT_EQ(result, request_parser::good);
    EXPECT_EQ(std::string(end, text.data() + text.size()), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(req.body, "abc");
}

TEST(RequestParser, SizeBoundsAtAndPastTheLimit)
{
    // Announced body: at the bound the headers pass, one past it is refused once that header has ended (at the
    // first byte of the next line, which could otherwise have continued it).
    const std::string head = "POST / HTTP/1.1\r\nContent-Length: ";
    // 131072 is the largest body that may be announced, so the head passes and the parser waits
    // for the body.
    EXPECT_EQ(parseAllWays(head + "131072\r\n\r\n").result, request_parser::indeterminate);
    EXPECT_EQ(parseAllWays(head + "131073\r\n").result, request_parser::indeterminate);
    Parsed p = parseAllWays(head + "131073\r\nX");
    EXPECT_EQ(p.result, request_parser::bad);
    EXPECT_EQ(p.status, 413);

    // The whole request holds at most 131073 characters.
    const std::string start = head + "131072\r\n\r\n";
    // The request limit minus the head; here the head is 43 bytes, so 131030 body bytes fit.
    const std::size_t bodyFits = 131073 - start.size();
    p = parseAllWays(start + std::string(bodyFits, 'a'));
    // That body is still short of the announced 131072, so more is wanted.
    EXPECT_EQ(p.result, request_parser::indeterminate);
    p = parseAllWays(start + std::string(bodyFits + 1, 'a'));
    EXPECT_EQ(p.result, request_parser::bad);
    EXPECT_EQ(p.status, 413);
    // The body stops at the limit: the byte past it is not stored.
    EXPECT_EQ(p.req.body.size(), bodyFits);

    // A body that fits exactly completes.
    const std::string exact = "POST / HTTP/1.1\r\nContent-Length: 131000\r\n\r\n" + std::string(131000, 'b');
    ASSERT_LE(exact.size(), 131073u);
    EXPECT_EQ(parseAllWays(exact).result, request_parser::good);

    // Request line: method and target together.
    const std::size_t line = request_parser::max_request_line;
    // Method length 3 plus a target of max_request_line - 3 characters reaches the bound exactly;
    // one character more is refused with 414.
    EXPECT_EQ(feed(get("/" + std::string(line - 4, 'a'))).result, request_parser::good);
    p = feed(get("/" + std::string(line - 3, 'a')));
    EXPECT_EQ(p.result, request_parser::bad);
    EXPECT_EQ(p.status, 414);
    // The query counts toward the same bound.
    p = feed(get("/?q=" + std::string(line, 'a')));
    EXPECT_EQ(p.status, 414);

    // Header count.
    std::string headers;
    // Exactly max_header_count headers pass; one more gives 431.
    for (std::size_t i = 0; i < request_parser::max_header_count; ++i) {
        headers += "X-" + std::to_string(i) + ": v\r\n";
    }
    EXPECT_EQ(feed(get("/", headers)).result, request_parser::good);
    p = feed(get("/", headers + "X-last: v\r\n"));
    EXPECT_EQ(p.result, request_parser::bad);
    EXPECT_EQ(p.status, 431);

    // One header's name and value; a folded header counts whole.
    const std::size_t size = request_parser::max_header_size;
    // Name "X" plus size - 1 value characters reaches max_header_size exactly; one more gives 431,
    // as does a folded value that totals 1 + (size - 10) + 20, or a name alone past the bound.
    EXPECT_EQ(feed(get("/", "X: " + std::string(size - 1, 'v') + "\r\n")).result, request_parser::good);
    p = feed(get("/", "X: " + std::string(size, 'v') + "\r\n"));
    EXPECT_EQ(p.status, 431);
    p = feed(get("/", "X: " + std::string(size - 10, 'v') + "\r\n " + std::string(20, 'w') + "\r\n"));
    EXPECT_EQ(p.status, 431);
    p = feed(get("/", std::string(size + 1, 'N') + ": v\r\n"));
    EXPECT_EQ(p.status, 431);
}

TEST(RequestParser, Cookies)
{
    // A later duplicate cookie overrides the earlier one, as for query parameters.
    Parsed p = parseAllWays(get("/", "Cookie: a=1; b=2; a=3\r\n"));
    ASSERT_EQ(p.result, request_parser::good);
    EXPECT_EQ(p.req.cookies, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));

    // Values are neither unquoted nor decoded; junk between pairs is skipped; an empty value is kept.
    p = parseAllWays(get("/", "Cookie: s=\"q\"; ;;junk; t=%41; u=; MSSQL$INST=x\r\n"));
    ASSERT_EQ(p.result, request_parser::good);
    // '$' may stand in a cookie name.
    EXPECT_EQ(p.req.cookies, (std::map<std::string, std::string>{
                                 {"s", "\"q\""}, {"t", "%41"}, {"u", ""}, {"MSSQL$INST", "x"}}));

    // A long value that the pattern runs across in one go.
    p = parseAllWays(get("/", "Cookie: big=" + std::string(16000, 'z') + "\r\n"));
    ASSERT_EQ(p.result, request_parser::good);
    EXPECT_EQ(p.req.cookies["big"].size(), 16000u);

    // Many cookies: at the bound the request passes, past it it is refused.
    auto many = [](std::size_t n, const std::string& prefix = "c") {
        std::string v;
        for (std::size_t i = 0; i < n; ++i) {
            v += prefix + std::to_string(i) + "=v; ";
        }
        return v;
    };
    // max_cookies pairs pass; one more gives 431.
    EXPECT_EQ(feed(get("/", "Cookie: " + many(request_parser::max_cookies) + "\r\n")).result, request_parser::good);
    p = feed(get("/", "Cookie: " + many(request_parser::max_cookies + 1) + "\r\n"));
    EXPECT_EQ(p.result, request_parser::bad);
    EXPECT_EQ(p.status, 431);
    // Spread over several Cookie headers the bound still holds.
    p = feed(get("/", "Cookie: " + many(100) + "\r\nCookie: " + many(100, "d") + "\r\n"));
    EXPECT_EQ(p.status, 431);
}

TEST(RequestParser, UrlEncodedBody)
{
    struct Case {
        std::string body;
        std::vector<std::pair<std::string, std::string>> params;
    };
    // '+' becomes a space and a valid %XX is decoded in either case, while a cut or non-hex escape
    // stays literal. A pair without '=' is dropped, an empty name is kept, and repeats are all
    // kept in order, unlike query parameters.
    const Case cases[] = {
        {"a=1+2&b=%zz&c", {{"a", "1 2"}, {"b", "%zz"}}},
        {"=2&x=1", {{"", "2"}, {"x", "1"}}},
        {"a=b=c", {{"b", "ac"}}},
        {"n=%41%4a%4A%&m= x y ", {{"n", "AJJ%"}, {"m", "xy"}}},
        {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
        {"p=%0d%0a", {{"p", "\r\n"}}},
        {"t=%4", {{"t", "%4"}}},
    };
    for (const Case& c : cases) {
        // The charset parameter after the type does not stop the body being read as url-encoded.
        const Parsed p = parseAllWays(post("application/x-www-form-urlencoded; charset=UTF-8", c.body));
        ASSERT_EQ(p.result, request_parser::good) << c.body;
        EXPECT_EQ(p.req.params, c.params) << c.body;
    }
}

namespace {

// Each part is preceded by --boundary CRLF and followed by CRLF; the closing delimiter is
// --boundary-- CRLF.
std::string multipartBody(const std::string& boundary, const std::vector<std::string>& parts)
{
    std::string body;
    for (const std::string& part : parts) {
        body += "--" + boundary + "\r\n" + part + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

// A boundary with upper and lower case, digits, '-' and '_', unquoted and the only parameter.
const std::string formType = "multipart/form-data; boundary=XyZ-09_b";

}  // namespace

TEST(RequestParser, MultipartParts)
{
    const std::string body = multipartBody(
        "XyZ-09_b", {"Content-Disposition: form-data; name=\"cert\"; filename=\"c.pem\"\r\nContent-Type: "
                     "application/x-pem-file\r\nContent-Transfer-Encoding: binary\r\n\r\nline1\r\nline2",
                     "Content-Disposition: form-data; name=\"note\"\r\n\r\n",
                     // A part's own Content-Length does not limit its body.
                     "Content-Disposition: form-data; name=\"n\"\r\nContent-Length: 1\r\n\r\nlonger"});
    // A part's content is everything between its blank line and the CRLF before the next
    // delimiter, so inner CRLFs stay and empty content is allowed.
    const Parsed p = parseAllWays(post(formType, body));
    ASSERT_EQ(p.result, request_parser::good);
    ASSERT_EQ(p.req.parts.size(), 3u);
    EXPECT_EQ(p.req.parts[0].name, "cert");
    EXPECT_EQ(p.req.parts[0].filename, "c.pem");
    EXPECT_EQ(p.req.parts[0].content_type, "application/x-pem-file");
    EXPECT_EQ(p.req.parts[0].content_transfer_encoding, "binary");
    EXPECT_EQ(p.req.parts[0].content, "line1\r\nline2");
    EXPECT_EQ(p.req.parts[1].name, "note");
    EXPECT_EQ(p.req.parts[1].filename, "");
    EXPECT_EQ(p.req.parts[1].content, "");
    EXPECT_EQ(p.req.parts[2].content, "longer");
}

TEST(RequestParser, HostileMultipartIsBad)
{
    const std::string good = "Content-Disposition: form-data; name=\"a\"\r\n\r\nv";
    struct Case {
        std::string what;
        std::string type;
        std::string body;
        int status;
    };
    // One part past max_parts, which gives 413 rather than 400.
    std::vector<std::string> tooMany(request_parser::max_parts + 1, good);
    // 400 for an empty filename, any parameter beside boundary, a quoted boundary, no parts, a
    // part without Content-Disposition or with it in lower case, and an unknown disposition
    // parameter.
    const Case cases[] = {
        {"empty filename", formType,
         multipartBody("XyZ-09_b", {"Content-Disposition: form-data; name=\"a\"; filename=\"\"\r\n\r\nv"}), 400},
        {"further parameter", formType + "; charset=utf-8", multipartBody("XyZ-09_b", {good}), 400},
        {"quoted boundary", "multipart/form-data; boundary=\"XyZ\"", multipartBody("XyZ", {good}), 400},
        {"no parts", formType, "--XyZ-09_b--\r\n", 400},
        {"no disposition", formType, multipartBody("XyZ-09_b", {"Content-Type: text/plain\r\n\r\nv"}), 400},
        {"lower-case disposition name", formType,
         multipartBody("XyZ-09_b", {"content-disposition: form-data; name=\"a\"\r\n\r\nv"}), 400},
        {"trailing text in disposition", formType,
         multipartBody("XyZ-09_b", {"Content-Disposition: form-data; name=\"a\"; x=1\r\n\r\nv"}), 400},
        {"too many parts", formType, multipartBody("XyZ-09_b", tooMany), 413},
    };
    for (const Case& c : cases) {
        const Parsed p = parseAllWays(post(c.type, c.body));
        EXPECT_EQ(p.result, request_parser::bad) << c.what;
        EXPECT_EQ(p.status, c.status) << c.what;
    }

    // Exactly at the part bound the body passes.
    std::vector<std::string> atBound(request_parser::max_parts, good);
    const Parsed p = parseAllWays(post(formType, multipartBody("XyZ-09_b", atBound)));
    EXPECT_EQ(p.result, request_parser::good);
    EXPECT_EQ(p.req.parts.size(), request_parser::max_parts);

    // A part that claims to be a multipart body itself is only collected, never parsed again.
    const std::string nested = multipartBody(
        "XyZ-09_b", {"Content-Disposition: form-data; name=\"n\"\r\nContent-Type: multipart/form-data; "
                     "boundary=In\r\n\r\n" + std::string("--In\r\nbroken\r\n--In--")});
    // The inner boundary is never checked, so the broken inner text passes and stays as content.
    const Parsed n = parseAllWays(post(formType, nested));
    ASSERT_EQ(n.result, request_parser::good);
    ASSERT_EQ(n.req.parts.size(), 1u);
    EXPECT_EQ(n.req.parts[0].content, "--In\r\nbroken\r\n--In--");
}

TEST(RequestParser, ContentTypeTestsAndJsonBody)
{
    request r;
    // An empty content_type matches none of the three tests.
    EXPECT_FALSE(r.isJson() || r.isUrlEncoded() || r.isMultipart());
    r.content_type = "application/json; charset=utf-8";
    EXPECT_TRUE(r.isJson());
    r.content_type = "Application/JSON";
    // The type comparison is case-sensitive, while parameters after the type are allowed.
    EXPECT_FALSE(r.isJson());
    r.content_type = "multipart/form-data; boundary=x";
    EXPECT_TRUE(r.isMultipart());

    r.body = R"({"APIVersion":"2","Configuration":{"Config":{"AgentLog":"3"}}})";
    // parseJsonBody reads body into a ptree, where nested keys are reached with dotted paths.
    EXPECT_EQ(r.parseJsonBody().get<std::string>("Configuration.Config.AgentLog"), "3");
    r.body = "{\"a\":";
    // Truncated JSON makes parseJsonBody throw property_tree's json_parser_error.
    EXPECT_THROW(r.parseJsonBody(), boost::property_tree::json_parser::json_parser_error);
}

TEST(UrlDecode, Paths)
{
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    };
    // '+' becomes a space and %XX is decoded in either case, %2e included, so a decoded path can
    // hold ".."; a cut or non-hex escape makes the call fail.
    const Case cases[] = {
        {"a+b%20c", true, "a b c"},
        {"/static/%2e%2e/x", true, "/static/../x"},
        {"%41%4a", true, "AJ"},
        {"100%", false, ""},
        {"%4", false, ""},
        {"%zz", false, ""},
        {"", true, ""},
    };
    for (const Case& c : cases) {
        // out starts non-empty to show that success overwrites it; on failure its content is not
        // checked.
        std::string out = "stale";
        EXPECT_EQ(http::server::url_decode(c.in, out), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

TEST(MimeTypes, TableIsExactAndCaseSensitive)
{
    using http::server::mime_types::extension_to_type;
    // Lookup is by bare extension; upper case, empty and multi-dot extensions fall back to
    // text/plain.
    EXPECT_EQ(extension_to_type("html"), "text/html; charset=utf-8");
    EXPECT_EQ(extension_to_type("js"), "application/javascript");
    EXPECT_EQ(extension_to_type("svg"), "image/svg+xml");
    EXPECT_EQ(extension_to_type("HTML"), "text/plain");
    EXPECT_EQ(extension_to_type(""), "text/plain");
    EXPECT_EQ(extension_to_type("tar.gz"), "text/plain");
}
