/*
 * Turns a reply into the bytes of an HTTP/1.0 answer. A table built once maps each known status
 * code to its status line and a stock HTML body, and any other code takes the 500 entry.
 * to_buffers assembles the headers in a fixed order and passes every name and value through
 * filters that strip or encode bytes able to break the header framing. It returns views into the
 * reply and into constant storage, not copies. The setters only fill fields that to_buffers reads
 * later.
 */
#include "web/server/reply.h"

#include "common/JsonText.h"

#include <boost/property_tree/ptree.hpp>

#include <ctime>
#include <map>
#include <sstream>
#include <stdexcept>

namespace http::server {

namespace {

struct status_entry {
    std::string line;
    std::string body;
};

// Example: code 404 with reason and heading "Not Found" gives a page titled Not Found with the
// heading "404 Not Found".
std::string rule_body(int code, const std::string& reason, const std::string& heading)
{
    return "<html><head><title>" + reason + "</title></head><body><h1>" + std::to_string(code) + " " + heading +
           "</h1></body></html>";
}

std::map<int, status_entry> make_status_table()
{
    static const std::pair<int, const char*> reasons[] = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Moved Temporarily"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {406, "Not Acceptable"},
        {413, "Request Entity Too Large"},
        // The two size refusals of the request parser besides 413.
        {414, "Request-URI Too Long"},
        {422, "Unprocessable Entity"},
        {431, "Request Header Fields Too Large"},
        {415, "Unsupported Media Type"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {505, "HTTP Version Not Supported"},
    };
    std::map<int, status_entry> table;
    for (const auto& [code, reason] : reasons) {
        status_entry e;
        // Example: 404 gives "HTTP/1.0 404 Not Found\r\n"; the line carries its own CRLF, so
        // to_buffers adds none after it.
        e.line = "HTTP/1.0 " + std::to_string(code) + " " + reason + "\r\n";
        // 200 gets no stock body; for 204 the heading is "Content", so the page shows "204
        // Content".
        if (code == 204) {
            e.body = rule_body(code, reason, "Content");
        } else if (code != 200) {
            e.body = rule_body(code, reason, reason);
        }
        table.emplace(code, std::move(e));
    }
    return table;
}

// Built before any connection thread runs and only read afterwards.
const std::map<int, status_entry>& status_table()
{
    static const std::map<int, status_entry> table = make_status_table();
    return table;
}
// Calling it at namespace scope builds the table during static initialisation rather than on the
// first request.
[[maybe_unused]] const auto& status_table_at_start = status_table();

const status_entry& entry(int code)
{
    const auto& table = status_table();
    auto it = table.find(code);
    // An unknown code falls back to the 500 entry, so a reply whose status was never set (-1) is
    // sent with the 500 line.
    return it != table.end() ? it->second : table.at(500);
}

// A line break (or any other control character) in a header would let a value that came from a request start
// headers or a body of its own; NUL cuts headers short in some clients.
std::string without_controls(std::string text)
{
    // Example: "a\r\nSet-Cookie: x" becomes "aSet-Cookie: x", a single value. Bytes from 0x80 up
    // are kept, so UTF-8 text passes through.
    std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    return text;
}

// A header name is a token: a ":" or a blank would move the split between name and value.
std::string header_name(std::string text)
{
    // Bytes at or below space, DEL and the separators are removed rather than encoded, so "X
    // Bad:Name" becomes "XBadName".
    std::erase_if(text, [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == ':' || c == '(' || c == ')' || c == ',' ||
               c == ';' || c == '"' || c == '/' || c == '<' || c == '>' || c == '=' || c == '@' || c == '[' ||
               c == ']' || c == '?' || c == '\\' || c == '{' || c == '}';
    });
    return text;
}

// A cookie value may not add attributes or split the header: ";", ",", blanks, quotes, backslashes and controls
// are percent-encoded (session ids never contain them).
std::string cookie_value(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Example: "a b;c" becomes "a%20b%3Bc"; "%" itself is encoded too, so an encoded value
        // cannot be read as a plain one.
        if (c <= 0x20 || c >= 0x7f || c == ';' || c == ',' || c == '"' || c == '\\' || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Fixed storage that the views of to_buffers point into; they are not NUL-terminated, so their
// sizes are passed explicitly.
constexpr char name_value_separator[] = {':', ' '};
constexpr char crlf[] = {'\r', '\n'};

}  // namespace

std::string http_date(std::int64_t seconds)
{
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) {
        throw std::runtime_error("could not convert calendar time to UTC time");
    }
    char text[64];
    std::snprintf(text, sizeof text, "%s, %02d-%s-%04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

void reply::reset() { *this = reply(); }

std::string_view reply::status_text(int code) { return entry(code).line; }

std::string reply::stock_content(int code) { return entry(code).body; }

reply reply::stock_reply(int code)
{
    reply r;
    r.status = code;
    r.content = stock_content(code);
    return r;
}

void reply::redirect(const std::string& target)
{
    location = target;
    status = 302;
    content = stock_content(302);
}

void reply::setRefresh(const std::string& target) { refresh = "15;url=" + target; }

void reply::clearCacheMode() { cache_seconds = 0; }

void reply::setContentType(const std::string& type)
{
    // Setting a type also forces status 200, so a handler that wants another status must set it
    // after this call.
    status = 200;
    content_type = type;
}

void reply::setJson(const boost::property_tree::ptree& tree)
{
    std::ostringstream out;
    Vexil::writeJson(out, tree, true);
    content = out.str();
    setContentType("application/json; charset=utf-8");
    cache_seconds = 0;
}

void reply::setFrameOptions(const struct frame_options& options) { frame_options = options; }

void reply::setSecure() { secure = true; }

void reply::setHsts() { hsts = true; }

std::vector<std::string_view> reply::to_buffers()
{
    // A reply with a location always gets the 302 page as its body, even if content was set, so
    // the Content-Length below matches what is sent.
    if (!location.empty()) {
        content = stock_content(302);
    }
    // Cleared so a second call does not append a second set of headers.
    serialised_headers.clear();
    // The fixed headers pass through both filters as well, so a handler's value holding CR or LF
    // loses those bytes instead of ending the header.
    auto add = [this](std::string name, std::string value) {
        serialised_headers.push_back({header_name(std::move(name)), without_controls(std::move(value))});
    };
    add("Content-Length", std::to_string(content.size()));
    if (!location.empty()) {
        add("Location", location);
    }
    if (!www_authenticate.empty()) {
        add("WWW-Authenticate", www_authenticate);
    }
    if (hsts) {
        add("Strict-Transport-Security", "max-age=31536000; includeSubDomains; preload");
    }
    add("X-Frame-Options", frame_options.mode == 1 ? "sameorigin" : "deny");
    // A cache_seconds of 0 emits the three no-cache headers. Otherwise Expires is now plus
    // cache_seconds; for example, 60 gives a date one minute ahead.
    if (cache_seconds == 0) {
        add("Cache-Control", "no-cache, no-store, must-revalidate");
        add("Pragma", "no-cache");
        add("Expires", "0");
    } else {
        add("Cache-Control", "max-age=" + std::to_string(cache_seconds));
        add("Expires", http_date(static_cast<std::int64_t>(std::time(nullptr)) + cache_seconds));
    }
    add("X-Content-Type-Options", "nosniff");
    add("X-XSS-Protection", "1; mode=block");
    for (const cookie& c : cookies) {
        // SameSite=Strict: a page of another site never sends the console's session along.
        add("Set-Cookie", header_name(c.name) + "=" + cookie_value(c.value) + "; Path=" + cookie_value(c.path) +
                              "; Expires=" + http_date(c.expires) + (secure ? "; secure" : "") +
                              "; HTTPOnly; SameSite=Strict");
    }
    if (!refresh.empty()) {
        add("Refresh", refresh);
    }
    for (const header& h : headers) {
        add(h.name, h.value);
    }
    add("Content-Type", content_type.empty() ? "text/html; charset=utf-8" : content_type);

    std::vector<std::string_view> buffers;
    buffers.reserve(serialised_headers.size() * 4 + 3);
    buffers.push_back(status_text(status));
    for (const header& h : serialised_headers) {
        buffers.emplace_back(h.name);
        buffers.emplace_back(name_value_separator, sizeof name_value_separator);
        buffers.emplace_back(h.value);
        buffers.emplace_back(crlf, sizeof crlf);
    }
    buffers.emplace_back(crlf, sizeof crlf);
    // The body view points into content itself, which is why the reply must outlive the write.
    buffers.emplace_back(content);
    return buffers;
}

}  // namespace http::server
