#pragma once
// Incremental parser of one request: fed the bytes a connection reads, it answers good, bad or indeterminate.
// One parser per connection, never reset. Every buffer the client fills has a bound below; a request past one of
// them is bad and bad_status() names the status to refuse it with.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "web/server/header.h"

namespace http::server {

struct request;

class request_parser {
public:
    enum result_type { good, bad, indeterminate };

    // Characters of one request (request line, headers and body) before the next one is refused: 131073 in all.
    static constexpr std::uint64_t max_request_chars = 0x20000;
    static constexpr std::uint64_t max_body_size = 0x20000;
    // Method and request target together.
    static constexpr std::size_t max_request_line = 16384;
    static constexpr std::size_t max_header_count = 100;
    // Name and value of one header, continuation lines included.
    static constexpr std::size_t max_header_size = 16384;
    static constexpr std::size_t max_cookies = 150;
    static constexpr std::size_t max_parts = 100;

    request_parser() = default;

    // Consumes characters until the request is complete or malformed; returns the outcome and the position after
    // the last character consumed. Indeterminate when the range ran out first.
    std::pair<result_type, const char*> parse(request& req, const char* begin, const char* end);

    result_type consume(request& req, char input);

    // The status a bad outcome is answered with: 400, or 413, 414 or 431 when a size bound was passed.
    int bad_status() const { return bad_status_; }
    // True once the head has been read and the body is being collected.
    bool in_body() const { return state_ == body; }
    // The method as the client wrote it (a method without a bit of its own leaves the request's at 0).
    const std::string& method_token() const { return method_; }

private:
    enum state : int {
        method_start = 0,
        method,
        path,
        query_name,
        query_value,
        http_version_h,
        http_version_t_1,
        http_version_t_2,
        http_version_p,
        http_version_slash,
        http_version_major_start,
        http_version_major,
        http_version_minor_start,
        http_version_minor,
        expecting_newline_1,
        header_line_start,
        header_lws,
        header_name,
        space_before_header_value,
        header_value,
        expecting_newline_2,
        expecting_newline_3,
        body
    };

    result_type consume_char(request& req, char input);
    result_type refuse(int status);
    bool request_line_full(const request& req) const;
    bool header_full(const request& req) const;
    void set_method(request& req);
    // False when the header makes the request bad (bad_status_ set when a bound was passed).
    bool handle_header(request& req);
    bool parse_cookies(request& req, const std::string& value);
    bool finish_body(request& req);
    bool parse_form_body(request& req);
    bool parse_multipart(request& req);
    static bool header_is(const header& h, const char* lower_name);

    std::string method_;
    std::string param_name_;
    std::string param_value_;
    std::uint64_t body_read_ = 0;
    std::uint64_t content_length_ = 0;
    std::uint64_t multipart_remaining_ = 0;
    std::uint64_t consumed_ = 0;
    state state_ = method_start;
    // A parser reading one part of a multipart body: the part's body is only collected.
    bool part_mode_ = false;
    int bad_status_ = 400;
    // The last header's line has ended but a folded continuation may still follow.
    bool header_pending_ = false;
    bool content_length_seen_ = false;
};

}  // namespace http::server
