/*
 * Parses an HTTP request byte by byte with a state machine. parse feeds consume until some byte
 * decides the request, and returns where it stopped. consume_char walks the request line, the
 * headers and the body, filling the request as it goes. handle_header acts on a header only once
 * the next line shows it is not folded. A byte yields bad, bad with a status chosen through
 * refuse, good, or indeterminate when more bytes are needed, and size limits cut off the request
 * line, headers, cookies, parts and the whole request. When the body is complete, url-encoded and
 * multipart bodies are split into fields and parts, and each part is parsed by a fresh parser that
 * starts at the headers.
 */
#include "web/server/request_parser.h"

#include <boost/algorithm/string/predicate.hpp>

#include "web/server/request.h"

#include <boost/regex.hpp>

#include <cctype>
#include <limits>

namespace http::server {

namespace {

// Characters are taken as signed bytes: 0x80 and above are neither chars nor controls.
bool is_char(int c) { return c >= 0 && c <= 127; }

bool is_ctl(int c) { return (c >= 0 && c <= 31) || c == 127; }

// The HTTP separators; along with controls, these are the bytes a token may not contain.
bool is_tspecial(int c)
{
    switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
    case '/': case '[': case ']': case '?': case '=': case '{': case '}': case ' ': case '\t':
        return true;
    default:
        return false;
    }
}

bool is_token(int c) { return is_char(c) && !is_ctl(c) && !is_tspecial(c); }

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Versions past this are malformed rather than an overflowing number.
constexpr int max_version = 99999;

// Example: 9999 followed by '9' gives 99999, which is still allowed; one more digit makes 999999
// and fails. Stopping there keeps the int far from overflowing.
bool accumulate(int& number, int c)
{
    number = number * 10 + (c - '0');
    return number <= max_version;
}

// Returns -1 for anything that is not a hex digit, which the form decoder treats as a literal '%'.
int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Digits only: a sign would let "-18446744073709551615" announce one byte, read otherwise by another peer.
bool to_content_length(const std::string& text, std::uint64_t& out)
{
    if (text.empty()) {
        return false;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(static_cast<unsigned char>(c))) {
            return false;
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // The check comes before multiplying. With maximum M, value*10+digit exceeds M exactly
        // when value > (M-digit)/10, so an over-long length is refused instead of wrapping.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

const boost::regex& multipart_type_pattern()
{
    // The pattern must match the whole Content-Type, so a charset after the boundary, or quotes
    // around it, makes the body fail to parse.
    static const boost::regex pattern("multipart/form-data; boundary=([-a-zA-Z_0-9]+)", boost::regex::perl);
    return pattern;
}

const boost::regex& disposition_pattern()
{
    // The disposition must end right after the name or the filename, and neither may contain a
    // quote.
    static const boost::regex pattern(R"re(form-data; name="([^"]+)"(?:; filename="([^"]+)"){0,1}$)re",
                                      boost::regex::perl);
    return pattern;
}

const boost::regex& cookie_pattern()
{
    // Group 1 is the cookie name and group 2 the value up to the next ';'; a later duplicate name
    // overwrites an earlier one.
    static const boost::regex pattern("([-A-Za-z0-9!#$%&'*+-.^_`|~]+)=([^;]*)", boost::regex::perl);
    return pattern;
}

}  // namespace

std::pair<request_parser::result_type, const char*> request_parser::parse(request& req, const char* begin,
                                                                           const char* end)
{
    // Stops at the first decisive byte and returns the position after it, so the caller can tell
    // how much of the input this request used.
    while (begin != end) {
        const result_type result = consume(req, *begin++);
        if (result != indeterminate) {
            return {result, begin};
        }
    }
    return {indeterminate, begin};
}

request_parser::result_type request_parser::refuse(int status)
{
    // bad_status_ tells the caller which status to answer with; a plain bad leaves it unchanged.
    bad_status_ = status;
    return bad;
}

bool request_parser::request_line_full(const request& req) const
{
    // The method and the target share one budget, and since the query is stored in uri too, it
    // counts against that budget.
    return method_.size() + req.uri.size() >= max_request_line;
}

bool request_parser::header_full(const request& req) const
{
    // Only the header being built is measured; folded continuation lines add to its value.
    const header& h = req.headers.back();
    return h.name.size() + h.value.size() >= max_header_size;
}

request_parser::result_type request_parser::consume(request& req, char input)
{
    // The check runs before counting, so the byte after max_request_chars is the first one
    // refused; it applies in every state, the body included.
    if (consumed_ > max_request_chars) {
        return refuse(413);
    }
    ++consumed_;
    // multipart_remaining_ is given a value for part parsers, which then read to the end of the
    // part's text whatever length its headers announce.
    if (multipart_remaining_ != 0) {
        --multipart_remaining_;
    }
    return consume_char(req, input);
}

request_parser::result_type request_parser::consume_char(request& req, char input)
{
    // The byte is signed, so bytes from 0x80 up fail is_char and is_token but pass the is_ctl
    // checks in the target and in header values.
    const int c = static_cast<signed char>(input);
    switch (state_) {
    case method_start:
        if (!is_token(c)) {
            return bad;
        }
        method_.assign(1, input);
        state_ = method;
        return indeterminate;
    case method:
        if (c == ' ') {
            // An unknown method is not an error here: req.method keeps its value, which is 0 for a
            // fresh request.
            set_method(req);
            state_ = path;
            return indeterminate;
        }
        if (!is_token(c)) {
            return bad;
        }
        if (request_line_full(req)) {
            return refuse(414);
        }
        method_.push_back(input);
        return indeterminate;
    case path:
        if (c == ' ') {
            state_ = http_version_h;
            return indeterminate;
        }
        if (is_ctl(c)) {
            return bad;
        }
        if (request_line_full(req)) {
            return refuse(414);
        }
        req.uri.push_back(input);
        // The first '?' switches to the query; the '?' itself goes into uri but into neither path
        // nor query.
        if (c == '?') {
            state_ = query_name;
        } else {
            req.path.push_back(input);
        }
        return indeterminate;
    case query_name:
        if (c == ' ') {
            state_ = http_version_h;
            return indeterminate;
        }
        if (is_ctl(c)) {
            return bad;
        }
        if (request_line_full(req)) {
            return refuse(414);
        }
        req.query.push_back(input);
        req.uri.push_back(input);
        // Example: "?a=1&b=2 " stores a as 1 at the '&' and b as 2 at the space; a name with no
        // '=' before the space is dropped.
        if (c == '=') {
            state_ = query_value;
        } else {
            param_name_.push_back(input);
        }
        return indeterminate;
    case query_value:
        if (c == ' ') {
            // At the end of the target, an empty name or value is not stored, while '&' stores the
            // pair even when one side is empty.
            if (!param_name_.empty() && !param_value_.empty()) {
                req.query_params[param_name_] = param_value_;
            }
            state_ = http_version_h;
            return indeterminate;
        }
        if (is_ctl(c)) {
            return bad;
        }
        if (request_line_full(req)) {
            return refuse(414);
        }
        req.query.push_back(input);
        req.uri.push_back(input);
        if (c == '&') {
            req.query_params[param_name_] = param_value_;
            param_name_.clear();
            param_value_.clear();
            state_ = query_name;
        } else {
            param_value_.push_back(input);
        }
        return indeterminate;
    case http_version_h:
    case http_version_t_1:
    case http_version_t_2:
    case http_version_p: {
        static constexpr char expected[] = "HTTP";
        // The four states are consecutive, so state_ minus http_version_h indexes "HTTP".
        if (c != expected[state_ - http_version_h]) {
            return bad;
        }
        state_ = static_cast<state>(state_ + 1);
        return indeterminate;
    }
    case http_version_slash:
        if (c != '/') {
            return bad;
        }
        req.http_version_major = 0;
        req.http_version_minor = 0;
        state_ = http_version_major_start;
        return indeterminate;
    case http_version_major_start:
        if (!is_digit(c)) {
            return bad;
        }
        // A single first digit cannot exceed max_version, so the result is not checked.
        accumulate(req.http_version_major, c);
        state_ = http_version_major;
        return indeterminate;
    case http_version_major:
        if (c == '.') {
            state_ = http_version_minor_start;
            return indeterminate;
        }
        if (!is_digit(c) || !accumulate(req.http_version_major, c)) {
            return bad;
        }
        return indeterminate;
    case http_version_minor_start:
        if (!is_digit(c)) {
            return bad;
        }
        accumulate(req.http_version_minor, c);
        state_ = http_version_minor;
        return indeterminate;
    case http_version_minor:
        if (c == '\r') {
            state_ = expecting_newline_1;
            return indeterminate;
        }
        if (!is_digit(c) || !accumulate(req.http_version_minor, c)) {
            return bad;
        }
        return indeterminate;
    case expecting_newline_1:
        if (c != '\n') {
            return bad;
        }
        // HTTP/2 and later are not spoken on this port.
        if (req.http_version_major > 1 || (req.http_version_major == 1 && req.http_version_minor > 1)) {
            return refuse(505);
        }
        state_ = header_line_start;
        return indeterminate;
    case header_line_start:
        // A line that starts with a blank continues the previous header, but only if a header
        // already exists.
        if ((c == ' ' || c == '\t') && !req.headers.empty()) {
            // A folded line continues the header: it is handled once, when its last line has ended.
            if (header_is(req.headers.back(), "content-length")) {
                return bad;
            }
            state_ = header_lws;
            return indeterminate;
        }
        // The previous header is handled only now, once this byte shows it is not folded; a
        // Content-Length it set is checked against max_body_size straight away.
        if (header_pending_) {
            header_pending_ = false;
            if (!handle_header(req)) {
                return bad;
            }
            if (content_length_ > max_body_size) {
                return refuse(413);
            }
        }
        // A CR at the start of a line ends the headers; the header before it was already handled
        // above.
        if (c == '\r') {
            state_ = expecting_newline_3;
            return indeterminate;
        }
        if (!is_token(c)) {
            return bad;
        }
        // The count is checked before a header is added, so at most max_header_count headers are
        // kept.
        if (req.headers.size() >= max_header_count) {
            return refuse(431);
        }
        req.headers.push_back(header{std::string(1, input), std::string()});
        state_ = header_name;
        return indeterminate;
    case header_lws:
        if (c == '\r') {
            header_pending_ = true;
            state_ = expecting_newline_2;
            return indeterminate;
        }
        // Blanks at the start of a continuation line are skipped, and the next byte is appended
        // directly to the value, so "a" folded with " b" gives "ab".
        if (c == ' ' || c == '\t') {
            return indeterminate;
        }
        if (is_ctl(c)) {
            return bad;
        }
        if (header_full(req)) {
            return refuse(431);
        }
        req.headers.back().value.push_back(input);
        state_ = header_value;
        return indeterminate;
    case header_name:
        if (c == ':') {
            state_ = space_before_header_value;
            return indeterminate;
        }
        if (!is_token(c)) {
            return bad;
        }
        if (header_full(req)) {
            return refuse(431);
        }
        req.headers.back().name.push_back(input);
        return indeterminate;
    case space_before_header_value:
        // Exactly one space must follow the colon; "Name:value" is bad.
        if (c != ' ') {
            return bad;
        }
        state_ = header_value;
        return indeterminate;
    case header_value:
        if (c == '\r') {
            header_pending_ = true;
            state_ = expecting_newline_2;
            return indeterminate;
        }
        if (is_ctl(c)) {
            return bad;
        }
        if (header_full(req)) {
            return refuse(431);
        }
        req.headers.back().value.push_back(input);
        return indeterminate;
    case expecting_newline_2:
        if (c != '\n') {
            return bad;
        }
        state_ = header_line_start;
        return indeterminate;
    case expecting_newline_3:
        if (c != '\n') {
            return bad;
        }
        // With a zero or missing Content-Length, a request ends at the blank line, while a part
        // parser carries on into its body.
        if (content_length_ > 0 || multipart_remaining_ != 0) {
            req.body.reserve(content_length_);
            state_ = body;
            return indeterminate;
        }
        return good;
    case body:
        req.body.push_back(input);
        ++body_read_;
        // Example: a Content-Length of 3 ends the body after its third byte. A part parser ends
        // only when multipart_remaining_ reaches 0, at the last byte of its text.
        if (body_read_ < content_length_ || multipart_remaining_ != 0) {
            return indeterminate;
        }
        return finish_body(req) ? good : bad;
    }
    return bad;
}

void request_parser::set_method(request& req)
{
    if (method_ == "GET") {
        req.method = method_get;
    } else if (method_ == "POST") {
        req.method = method_post;
    } else if (method_ == "PUT") {
        req.method = method_put;
    } else if (method_ == "DELETE") {
        req.method = method_delete;
    }
}

bool request_parser::header_is(const header& h, const char* lower_name)
{
    return boost::iequals(h.name, lower_name);
}

bool request_parser::handle_header(request& req)
{
    const header& h = req.headers.back();
    // A lower-cased copy lets "Content-Length" and "CONTENT-LENGTH" be treated alike; the stored
    // header keeps its original case.
    std::string name = h.name;
    for (char& ch : name) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    if (name == "content-length") {
        // Two lengths that differ leave the body's end in doubt: a proxy and this server could split it apart.
        std::uint64_t length = 0;
        // Example: "5" followed by another "5" is accepted, while "5" followed by "6", or a value
        // of "+5" or "", is refused.
        if (!to_content_length(h.value, length) || (content_length_seen_ && length != content_length_)) {
            return false;
        }
        content_length_seen_ = true;
        content_length_ = length;
        return true;
    }
    if (name == "transfer-encoding") {
        // Chunked bodies are not implemented; reading past them as a plain body would misframe the request.
        bad_status_ = 501;
        // The request is refused with 501 whatever the value says.
        return false;
    }
    if (name == "content-type") {
        req.content_type = h.value;
    } else if (name == "cookie") {
        // Each Cookie header adds to the same map, and a value the pattern cannot read, such as
        // one without '=', adds nothing.
        return parse_cookies(req, h.value);
    } else if (name == "authorization") {
        req.authorization = h.value;
    }
    return true;
}

bool request_parser::parse_cookies(request& req, const std::string& value)
{
    if (value.empty()) {
        return true;
    }
    try {
        for (boost::sregex_iterator it(value.begin(), value.end(), cookie_pattern()), end; it != end; ++it) {
            req.cookies[(*it)[1].str()] = (*it)[2].str();
            // The size is checked after inserting, so max_cookies distinct names pass and one more
            // is refused; repeated names do not grow the map.
            if (req.cookies.size() > max_cookies) {
                bad_status_ = 431;
                return false;
            }
        }
    } catch (const std::runtime_error&) {
        // The regex engine gave up on a hostile value.
        return false;
    }
    return true;
}

bool request_parser::finish_body(request& req)
{
    // A part's body is not parsed further and stays raw content.
    if (part_mode_) {
        return true;
    }
    if (req.isUrlEncoded()) {
        return parse_form_body(req);
    }
    if (req.isMultipart()) {
        return parse_multipart(req);
    }
    return true;
}

bool request_parser::parse_form_body(request& req)
{
    if (req.body.empty()) {
        return false;
    }
    std::string name;
    std::string current;
    const std::string& b = req.body;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const char ch = b[i];
        switch (ch) {
        case ' ':
            break;
        case '+':
            current.push_back(' ');
            break;
        case '%':
            // Example: "a%41" gives "aA", while "%zz", or "%4" at the very end, stays as typed.
            if (i + 2 < b.size() && hex_value(b[i + 1]) >= 0 && hex_value(b[i + 2]) >= 0) {
                current.push_back(static_cast<char>(hex_value(b[i + 1]) * 16 + hex_value(b[i + 2])));
                i += 2;
            } else {
                current.push_back(ch);
            }
            break;
        case '&':
            // A pair is pushed at each '&' even when empty, so "a=1&&b=2" yields an extra pair
            // with an empty name and value.
            req.params.emplace_back(std::move(name), std::move(current));
            name.clear();
            current.clear();
            break;
        case '=':
            // The text read so far becomes the name, and the value starts again from empty.
            name.swap(current);
            break;
        default:
            current.push_back(ch);
        }
    }
    // A trailing field without a name, such as "abc", is not kept; "a=" is kept with an empty
    // value.
    if (!name.empty()) {
        req.params.emplace_back(std::move(name), std::move(current));
    }
    return true;
}

bool request_parser::parse_multipart(request& req)
{
    try {
        boost::smatch type;
        if (!boost::regex_match(req.content_type, type, multipart_type_pattern())) {
            return false;
        }
        // The boundary's character class holds nothing a pattern gives a meaning to.
        const boost::regex delimiter("(?:\r\n){0,1}--" + type[1].str() + "(?:(?:--){0,1}(?:\r){0,1}(\n){0,1}){0,1}",
                                     boost::regex::perl);
        for (boost::sregex_token_iterator it(req.body.begin(), req.body.end(), delimiter, -1), end; it != end;
             ++it) {
            if (it->length() == 0) {
                continue;
            }
            // The count is checked before adding, so at most max_parts parts are kept.
            if (req.parts.size() >= max_parts) {
                bad_status_ = 413;
                return false;
            }
            const std::string candidate = it->str();
            request part_request;
            request_parser part_parser;
            part_parser.part_mode_ = true;
            // The part parser starts straight at the headers, since a part has no request line,
            // and multipart_remaining_ makes it read the whole piece as headers and body.
            part_parser.state_ = header_line_start;
            part_parser.multipart_remaining_ = candidate.size();
            part_parser.parse(part_request, candidate.data(), candidate.data() + candidate.size());

            multipart_part part;
            for (const header& h : part_request.headers) {
                // Part header names are compared exactly, unlike in handle_header, so
                // "content-type" in a part is not recognised.
                if (h.name == "Content-Type") {
                    part.content_type = h.value;
                } else if (h.name == "Content-Disposition") {
                    part.content_disposition = h.value;
                } else if (h.name == "Content-Transfer-Encoding") {
                    part.content_transfer_encoding = h.value;
                }
            }
            boost::smatch disposition;
            // Every part needs a Content-Disposition that matches the pattern, or the whole body
            // is refused.
            if (!boost::regex_match(part.content_disposition, disposition, disposition_pattern())) {
                return false;
            }
            part.name = disposition[1].str();
            if (disposition[2].matched) {
                part.filename = disposition[2].str();
            }
            part.content = std::move(part_request.body);
            req.parts.push_back(std::move(part));
        }
    } catch (const std::runtime_error&) {
        // The regex engine gave up on a hostile body.
        return false;
    }
    // A multipart body that yields no parts at all is refused.
    return !req.parts.empty();
}

}  // namespace http::server
