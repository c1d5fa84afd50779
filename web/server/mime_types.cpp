/*
 * Maps a file extension to a content type by scanning a fixed table in order; the first exact
 * match wins, and an unknown extension gets text/plain.
 */
#include "web/server/mime_types.h"

namespace http::server::mime_types {

namespace {

struct mapping {
    const char* extension;
    const char* mime_type;
};

constexpr mapping mappings[] = {
    {"gif", "image/gif"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"jpg", "image/jpeg"},
    {"png", "image/png"},
    {"json", "application/json"},
    {"css", "text/css"},
    {"ico", "image/x-icon"},
    {"ttf", "application/x-font-ttf"},
    {"js", "application/javascript"},
    {"svg", "image/svg+xml"},
};

}  // namespace

std::string extension_to_type(const std::string& extension)
{
    for (const auto& m : mappings) {
        // The comparison is case-sensitive, so "PNG" falls through to text/plain.
        if (extension == m.extension) {
            return m.mime_type;
        }
    }
    return "text/plain";
}

}  // namespace http::server::mime_types
