/*
 * Name and value of one HTTP header, used by both requests and replies.
 */
#pragma once

#include <string>

namespace http::server {

struct header {
    std::string name;
    std::string value;
};

}  // namespace http::server
