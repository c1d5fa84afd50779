#pragma once

#include <string>

namespace http::server::mime_types {

// Content type of a file extension (without its dot); exact, case-sensitive; "text/plain" when unknown.
std::string extension_to_type(const std::string& extension);

}  // namespace http::server::mime_types
