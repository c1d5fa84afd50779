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

void connection_manager::clear()
{
    std::set<connection_ptr> released;
    {
        std::lock_guard lock(sets_mutex());
        released.swap(connections_);
    }
}

}  // namespace http::server
