#pragma once
// Bounds of the console server; tests shorten them, the program runs with these defaults.

#include <chrono>
#include <cstddef>

namespace http::server {

struct server_options {
    // Connections open at once. While the table is full newcomers wait in the listen queue; a connection that has
    // waited evict_after since its TLS handshake without sending a whole request is closed to make room.
    std::size_t max_connections = 256;
    std::chrono::milliseconds evict_after{std::chrono::seconds(5)};
    // A connection whose client has sent no TLS hello this long after it was taken in makes room first: a browser
    // sends it at once, and even a crowd of thousands arriving together has sent it within this.
    std::chrono::milliseconds evict_handshake_after{std::chrono::milliseconds(2500)};
    std::chrono::milliseconds room_check{std::chrono::milliseconds(20)};
    // Connections of one client address: one client cannot take the table from the others.
    std::size_t max_connections_per_client = 32;
    // From accept to the end of the TLS handshake: a few round trips for a browser, so short.
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(5)};
    // From the handshake to the end of the request head.
    std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
    // Wait before accepting again when the process has run out of descriptors.
    std::chrono::milliseconds accept_retry{std::chrono::milliseconds(100)};
    // From the end of the request head to a complete request (the body).
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
    // From the end of the handler to the TLS close: a client that does not read its reply is dropped.
    std::chrono::milliseconds reply_timeout{std::chrono::seconds(30)};
};

}  // namespace http::server
