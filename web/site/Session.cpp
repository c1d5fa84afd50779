/*
 * Sessions hold their timeout, last access and std::any attributes behind their own mutex.
 * SessionList keeps them in two lists behind the list's mutex: sessions_ for ordinary sessions and
 * renewed_ for those made by renew(). create() bounds sessions_ per address and in total, renew()
 * bounds renewed_, and find() searches both lists. Sessions leave only by eviction, purgeExpired()
 * or remove().
 */
#include "web/site/Session.h"

#include "common/CommonFunctions.h"

#include <algorithm>
#include <climits>
#include <map>
#include <utility>

namespace Vexil {

Session::Session(std::string clientAddress) : id_(generateGuid()), clientAddress_(std::move(clientAddress)) {}

void Session::touch(std::int32_t seconds, std::int64_t now)
{
    std::lock_guard lock(mutex_);
    timeout_ = seconds;
    lastAccess_ = now;
}

std::int64_t Session::expiryTime(std::int64_t now) const
{
    std::lock_guard lock(mutex_);
    // A session never renewed has an expiry of now, so a cookie set for it expires at once.
    return lastAccess_ ? *lastAccess_ + timeout_ : now;
}

bool Session::isExpired(std::int64_t now) const
{
    std::lock_guard lock(mutex_);
    // With last access 1000 and timeout 300, the session is not expired at 1300 but is expired at
    // 1301. A session never renewed counts as expired, so the next purgeExpired drops it.
    return !lastAccess_ || *lastAccess_ + timeout_ < now;
}

std::optional<std::int64_t> Session::lastAccess() const
{
    std::lock_guard lock(mutex_);
    return lastAccess_;
}

std::int32_t Session::timeout() const
{
    std::lock_guard lock(mutex_);
    return timeout_;
}

void Session::setAttribute(const std::string& name, std::any value)
{
    std::lock_guard lock(mutex_);
    attributes_[name] = std::move(value);
}

bool Session::hasAttribute(const std::string& name) const
{
    std::lock_guard lock(mutex_);
    return attributes_.count(name) != 0;
}

void Session::removeAttribute(const std::string& name)
{
    std::lock_guard lock(mutex_);
    attributes_.erase(name);
}

void Session::takeAttributes(Session& other)
{
    // Locking the same mutex twice in scoped_lock would be undefined, hence the self check.
    if (&other == this) return;
    std::scoped_lock lock(mutex_, other.mutex_);
    for (auto& [name, value] : other.attributes_) attributes_[name] = std::move(value);
    other.attributes_.clear();
}

void SessionList::makeRoom(List& list, std::size_t limit)
{
    // A limit of 0 means unbounded. At most one session goes, so with a limit of 100 and 100 held,
    // one is evicted and the caller's push brings the count back to 100.
    if (limit == 0 || list.size() < limit) return;
    evictOldest(list, nullptr);
}

void SessionList::evictOldest(List& list, const std::string* address)
{
    auto victim = list.end();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (address && (*it)->clientAddress() != *address) continue;
        // A session never renewed counts as INT64_MIN, the oldest of all. On a tie, the strict
        // comparison keeps the earlier session in the list, which is the older creation.
        if (victim == list.end() ||
            (*it)->lastAccess().value_or(INT64_MIN) < (*victim)->lastAccess().value_or(INT64_MIN))
            victim = it;
    }
    if (victim != list.end()) list.erase(victim);
}

std::shared_ptr<Session> SessionList::create(std::int64_t, const std::string& address)
{
    // The session is built before the lock, so id generation happens outside it; the unnamed time
    // parameter is unused.
    auto session = std::make_shared<Session>(address);
    std::lock_guard lock(mutex_);
    // The counts cover sessions_ only; renewed sessions never weigh against an address or against
    // the total.
    std::map<std::string, std::size_t> held;
    for (const auto& s : sessions_) ++held[s->clientAddress()];
    if (addressLimit_ != 0 && held[address] >= addressLimit_) {
        evictOldest(sessions_, &address);
    } else if (limit_ != 0 && sessions_.size() >= limit_) {
        // On a tie, max_element returns the first, which is the address that sorts lowest in the
        // map.
        const auto most = std::max_element(held.begin(), held.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        evictOldest(sessions_, &most->first);
    }
    sessions_.push_back(session);
    return session;
}

std::shared_ptr<Session> SessionList::find(const std::string& id) const
{
    if (id.empty()) return nullptr;
    std::lock_guard lock(mutex_);
    // renewed_ is searched first.
    for (const List* list : {&renewed_, &sessions_})
        for (const auto& session : *list)
            if (session->getId() == id) return session;
    return nullptr;
}

void SessionList::purgeExpired(std::int64_t now)
{
    std::lock_guard lock(mutex_);
    for (List* list : {&sessions_, &renewed_})
        list->remove_if([now](const auto& session) { return session->isExpired(now); });
}

std::shared_ptr<Session> SessionList::renew(const std::shared_ptr<Session>& old, std::int64_t now)
{
    // The new session has no client address. It inherits the old timeout and is touched at now.
    // With a null old it keeps the default timeout and has no last access.
    auto fresh = std::make_shared<Session>();
    if (old) {
        fresh->takeAttributes(*old);
        fresh->touch(old->timeout(), now);
    }
    std::lock_guard lock(mutex_);
    if (old) {
        sessions_.remove(old);
        renewed_.remove(old);
    }
    // Only renewed_ is bounded here, so the session evicted may be another operator's renewed
    // session.
    makeRoom(renewed_, renewedLimit_);
    renewed_.push_back(fresh);
    return fresh;
}

void SessionList::remove(const std::shared_ptr<Session>& session)
{
    std::lock_guard lock(mutex_);
    sessions_.remove(session);
    renewed_.remove(session);
}

std::size_t SessionList::size() const
{
    std::lock_guard lock(mutex_);
    return sessions_.size() + renewed_.size();
}

}  // namespace Vexil
