#pragma once
// One HTTP request of the console, as the parser fills it from a connection's bytes.

#include "web/server/header.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace http::server {

struct multipart_part {
    std::string content_type;
    std::string content_disposition;
    std::string content_transfer_encoding;
    std::string content;
    std::string name;
    std::string filename;
};

// Method bits; any other method token leaves `method` at 0.
enum method_bits : std::uint32_t { method_get = 1, method_post = 2, method_put = 4, method_delete = 8 };

struct request {
    std::uint32_t method = 0;
    std::string path;   // target before the first "?", not percent-decoded
    std::string uri;    // the whole target as received
    std::string query;  // after the first "?"
    std::map<std::string, std::string> query_params;  // raw, last value wins
    int http_version_major = 0;
    int http_version_minor = 0;
    std::vector<header> headers;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> params;  // decoded url-encoded form fields, duplicates kept
    std::map<std::string, std::string> cookies;
    std::vector<multipart_part> parts;
    std::string client_address;
    std::string authorization;

    bool isUrlEncoded() const;
    bool isJson() const;
    bool isMultipart() const;
    // The body as a JSON tree; malformed JSON raises the JSON reader's parse error.
    boost::property_tree::ptree parseJsonBody() const;
};

}  // namespace http::server
