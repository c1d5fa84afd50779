#pragma once
// The live connections of one server. A connection stays alive while this set or one of its own pending
// operations holds it.

#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <string>

namespace http::server {

class base_connection;
using connection_ptr = std::shared_ptr<base_connection>;

class connection_manager {
public:
    connection_manager() = default;
    connection_manager(const connection_manager&) = delete;
    connection_manager& operator=(const connection_manager&) = delete;

    // Adds the connection and starts it.
    void start(const connection_ptr& c);
    // Removes the connection and closes its socket.
    void stop(const connection_ptr& c);
    // Removes every connection and closes their sockets.
    void stop_all();
    std::size_t size() const;
    // Open connections from that client address.
    std::size_t count_for(const std::string& address) const;
    // The connection longest in its TLS handshake among those whose client has kept the server waiting for at least
    // that delay; empty when there is none.
    connection_ptr oldest_in_handshake(std::chrono::steady_clock::duration delay) const;
    // The connection that has waited longest on its client after its handshake, for its request or for the client
    // to take its reply, among those whose client has kept the server waiting in that wait for at least the delay
    // given for it; empty when there is none.
    connection_ptr oldest_waiting(std::chrono::steady_clock::duration request_delay,
                                  std::chrono::steady_clock::duration reply_delay) const;
    // Connections from that client address the table would close to make room: in their TLS handshake with their
    // client's delay at least handshake_delay, or waiting on their client as oldest_waiting counts.
    std::size_t waiting_for(const std::string& address, std::chrono::steady_clock::duration handshake_delay,
                       std::chrono::steady_clock::duration request_delay,
                            std::chrono::steady_clock::duration reply_delay) const;
    // Drops every connection from the set without stopping it (the server is going away).
    void clear();

private:
    std::set<connection_ptr> connections_;
};

}  // namespace http::server
