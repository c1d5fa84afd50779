#pragma once
// Bounds of the console server; tests shorten them, the program runs with these defaults.

#include <chrono>
#include <cstddef>

namespace http::server {

struct server_options {
    // Connections open at once; a client accepted past it is closed at once.
    std::size_t max_connections = 256;
    // From accept to a complete request (TLS handshake included): a client that sends nothing is dropped.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
    // From the end of the handler to the TLS close: a client that does not read its reply is dropped.
    std::chrono::milliseconds reply_timeout{std::chrono::seconds(30)};
};

}  // namespace http::server
