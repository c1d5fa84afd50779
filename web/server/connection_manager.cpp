#include "web/server/connection_manager.h"

#include "web/server/base_connection.h"

#include <mutex>

namespace http::server {

namespace {

// One lock for the sets of every server. Recursive: a connection whose start fails stops itself through the
// manager while start still holds the lock.
std::recursive_mutex& sets_mutex()
{
    static std::recursive_mutex m;
    return m;
}

}  // namespace

void connection_manager::start(const connection_ptr& c)
{
    std::lock_guard lock(sets_mutex());
    connections_.insert(c);
    c->start();
}

void connection_manager::stop(const connection_ptr& c)
{
    std::lock_guard lock(sets_mutex());
    connections_.erase(c);
    c->stop();
}

void connection_manager::stop_all()
{
    std::set<connection_ptr> stopped;
    {
        std::lock_guard lock(sets_mutex());
        stopped.swap(connections_);
    }
    for (const auto& c : stopped) {
        c->stop();
    }
}

std::size_t connection_manager::size() const
{
    std::lock_guard lock(sets_mutex());
    return connections_.size();
}

std::size_t connection_manager::count_for(const std::string& address) const
{
    std::lock_guard lock(sets_mutex());
    std::size_t count = 0;
    for (const auto& c : connections_) {
        if (c->client_address() == address) {
            ++count;
        }
    }
    return count;
}

namespace {

// The connection in the state that has been in it longest.
template <typename InState, typename Since>
connection_ptr oldest_of(const std::set<connection_ptr>& connections, InState in_state, Since since)
{
    std::lock_guard lock(sets_mutex());
    connection_ptr oldest;
    for (const auto& c : connections) {
        // The order first: the state asks the kernel about the client's socket, and a full table under a crowd is
        // searched at every admission.
        if ((!oldest || since(*c) < since(*oldest)) && in_state(*c)) {
            oldest = c;
        }
    }
    return oldest;
}

}  // namespace

connection_ptr connection_manager::oldest_in_handshake(std::chrono::steady_clock::duration delay) const
{
    return oldest_of(
        connections_, [delay](const base_connection& c) { return c.in_handshake() && c.client_delay() >= delay; },
        [](const base_connection& c) { return c.started_at(); });
}

connection_ptr connection_manager::oldest_waiting(std::chrono::steady_clock::duration request_delay,
                                                  std::chrono::steady_clock::duration reply_delay) const
{
    return oldest_of(
        connections_,
        [request_delay, reply_delay](const base_connection& c) {
            return c.waiting_for_client() && c.wait_delay() >= (c.replying() ? reply_delay : request_delay);
        },
        [](const base_connection& c) { return c.waiting_since(); });
}

std::size_t connection_manager::waiting_for(const std::string& address,
                                            std::chrono::steady_clock::duration handshake_delay,
                                            std::chrono::steady_clock::duration request_delay,
                                            std::chrono::steady_clock::duration reply_delay) const
{
    std::lock_guard lock(sets_mutex());
    std::size_t count = 0;
    for (const auto& c : connections_) {
        // The address first: the states ask the kernel about the client's socket.
        if (c->client_address() == address &&
            ((c->in_handshake() && c->client_delay() >= handshake_delay) ||
             (c->waiting_for_client() && c->wait_delay() >= (c->replying() ? reply_delay : request_delay)))) {
            ++count;
        }
    }
    return count;
}

void connection_manager::clear()
{
    std::set<connection_ptr> released;
    {
        std::lock_guard lock(sets_mutex());
        released.swap(connections_);
    }
}

}  // namespace http::server
