#pragma once
// One answer of the console: status, body, the fixed security headers, cookies, redirect and refresh targets.
// Always written as HTTP/1.0, one request per connection.

#include "web/server/header.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace http::server {

struct frame_options {
    int mode = 0;  // 1 "sameorigin", anything else "deny"
};

struct cookie {
    std::string name;
    std::string value;
    std::string path;
    std::int64_t expires = 0;  // seconds since 1970-01-01 00:00:00 UTC
};

class reply {
public:
    int status = -1;
    struct frame_options frame_options;
    std::vector<header> headers;
    std::vector<cookie> cookies;
    std::string content;
    std::string www_authenticate;
    std::string refresh;
    std::string location;
    bool secure = false;
    bool hsts = true;
    int cache_seconds = 0;
    std::string content_type;  // empty: "text/html; charset=utf-8"
    // Built by to_buffers and kept here so the buffers stay valid until the write ends.
    std::vector<header> serialised_headers;

    void reset();

    static std::string_view status_text(int code);
    static std::string stock_content(int code);
    static reply stock_reply(int code);

    void redirect(const std::string& target);
    void setRefresh(const std::string& target);
    void clearCacheMode();
    // Always makes the status 200.
    void setContentType(const std::string& type);
    void setJson(const boost::property_tree::ptree& tree);
    void setFrameOptions(const struct frame_options& options);
    void setSecure();
    void setHsts();

    // Views into the status line constants, serialised_headers and content: the whole answer, in order. The
    // reply must stay alive and unchanged until they are written.
    std::vector<std::string_view> to_buffers();
};

// Dates of Expires headers and cookies: "Thu, 01-Jan-1970 00:00:00 GMT".
std::string http_date(std::int64_t seconds);

}  // namespace http::server
