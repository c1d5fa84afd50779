#pragma once

#include <string>

namespace http::server {

// Percent-decodes a path ("+" becomes a space). False on a "%" without two following characters or without a
// hexadecimal number after it.
bool url_decode(const std::string& in, std::string& out);

}  // namespace http::server
