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

connection_ptr connection_manager::oldest_waiting() const
{
    std::lock_guard lock(sets_mutex());
    connection_ptr oldest;
    for (const auto& c : connections_) {
        if (c->waiting_for_request() && (!oldest || c->waiting_since() < oldest->waiting_since())) {
            oldest = c;
        }
    }
    return oldest;
}

connection_ptr connection_manager::oldest_awaiting_hello() const
{
    std::lock_guard lock(sets_mutex());
    connection_ptr oldest;
    for (const auto& c : connections_) {
        if (c->awaiting_hello() && (!oldest || c->started_at() < oldest->started_at())) {
            oldest = c;
        }
    }
    return oldest;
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
