#pragma once
// Bounds of the console server; tests shorten them, the program runs with these defaults.

#include <chrono>
#include <cstddef>

namespace http::server {

struct server_options {
    // Connections open at once. While the table is full newcomers wait in the listen queue, and a connection whose
    // client has kept the server waiting makes room: first the oldest still in its TLS handshake once its client has
    // delayed it evict_handshake_after, whatever the client has sent (a browser answers each step of a handshake at
    // once); else the one that has waited longest on its client: since its handshake without sending a whole request,
    // once the client has delayed it evict_request_after (a browser sends its request with the end of its handshake,
    // so a part of one that has stopped coming is worth no more than a place in the queue), or since the start of its
    // reply without taking it, once delayed evict_reply_after. Only the client's delay counts: a busy server keeps
    // the clients it has not yet got to.
    std::size_t max_connections = 256;
    std::chrono::milliseconds evict_handshake_after{std::chrono::seconds(1)};
    std::chrono::milliseconds evict_request_after{std::chrono::milliseconds(100)};
    std::chrono::milliseconds evict_reply_after{std::chrono::seconds(5)};
    std::chrono::milliseconds room_check{std::chrono::milliseconds(20)};
    // Connections of one client address: one client cannot take the table from the others.
    std::size_t max_connections_per_client = 32;
    // While the table is full, a newcomer from an address that holds this many connections the table would close to
    // make room is closed before its handshake: a crowd waiting in the listen queue then costs the server an accept
    // each. A person's browser keeps at most a stale connection or two waiting.
    std::size_t max_waiting_per_client = 4;
    // The handshake, head and request time-outs count the client's delay only (see above); the reply's is wall time.
    // From accept to the end of the TLS handshake: a few round trips for a browser, so short.
    std::chrono::milliseconds handshake_timeout{std::chrono::seconds(5)};
    // From the handshake to the end of the request head.
    std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
    // Wait before accepting again when the process has run out of descriptors.
    std::chrono::milliseconds accept_retry{std::chrono::milliseconds(100)};
    // From the end of the request head to a complete request (the body).
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
    // From the end of the handler to the server's TLS close_notify sent (the client's is not waited for): a client
    // that does not read its reply is dropped.
    std::chrono::milliseconds reply_timeout{std::chrono::seconds(30)};
};

}  // namespace http::server
