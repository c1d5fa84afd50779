#pragma once
// Web sessions of the console: one per browser, named by a random id in the site's cookie, kept in memory only.
//
//   auto session = sessions.find(cookieValue);          // empty when unknown or expired
//   if (!session) session = sessions.create();
//   session->touch(300, now);                           // renewed by handler pages only
//   session->setAttribute("User", std::string("vexil"));
//   if (session->hasAttribute("User")) ...
//
// Two requests with the same cookie share one session object; its fields take the session's own lock.

#include <any>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace Vexil {

class Session {
public:
    static constexpr std::int32_t defaultTimeout = 300;

    // A new session with a random version-4 UUID from OpenSSL's generator (throws when it fails), never renewed, for
    // a client at that address.
    explicit Session(std::string clientAddress = {});
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Renews the session: timeout := seconds, last access := now (seconds since 1970, UTC).
    void touch(std::int32_t seconds, std::int64_t now);
    // Last access plus timeout; now for a session never renewed.
    std::int64_t expiryTime(std::int64_t now) const;
    // Never renewed, or expiry strictly before now.
    bool isExpired(std::int64_t now) const;
    std::string getId() const { return id_; }
    const std::string& clientAddress() const { return clientAddress_; }
    std::int32_t timeout() const;
    std::optional<std::int64_t> lastAccess() const;

    void setAttribute(const std::string& name, std::any value);
    bool hasAttribute(const std::string& name) const;
    void removeAttribute(const std::string& name);
    // The attribute as T; empty when missing or of another type.
    template <typename T>
    std::optional<T> getAttribute(const std::string& name) const
    {
        std::lock_guard lock(mutex_);
        auto it = attributes_.find(name);
        if (it == attributes_.end()) return std::nullopt;
        if (const T* value = std::any_cast<T>(&it->second)) return *value;
        return std::nullopt;
    }
    // Moves every attribute of the other session into this one (a session renewed at login keeps them).
    void takeAttributes(Session& other);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::any> attributes_;
    std::optional<std::int64_t> lastAccess_;
    const std::string id_;
    const std::string clientAddress_;
    std::int32_t timeout_ = defaultTimeout;
};

// The sessions of one site, in creation order, bounded in number. Sessions renewed at a login are bounded apart
// from the others: requests without a cookie, however many, never push a logged-in operator out. The others are
// bounded per client address as well: a flood from one address never pushes out a login form opened at another.
class SessionList {
public:
    static constexpr std::size_t defaultLimit = 1000;
    static constexpr std::size_t defaultRenewedLimit = 100;
    static constexpr std::size_t defaultAddressLimit = 100;

    explicit SessionList(std::size_t limit = defaultLimit, std::size_t renewedLimit = defaultRenewedLimit,
                         std::size_t addressLimit = defaultAddressLimit)
        : limit_(limit), renewedLimit_(renewedLimit), addressLimit_(addressLimit)
    {
    }

    // A new session for a client at that address, appended to the list. When the address already holds its bound,
    // or the list is full, a session of that address (or of the address that holds the most) makes room: the one
    // that has gone longest without a renewal, one never renewed first. A flood of cookieless requests cannot grow
    // memory, and it costs only its own address sessions.
    std::shared_ptr<Session> create(std::int64_t now, const std::string& address);
    // The live session of that id (exact comparison); empty for an empty or unknown id.
    std::shared_ptr<Session> find(const std::string& id) const;
    // Removes every session expired at now; the others keep their order.
    void purgeExpired(std::int64_t now);
    // Replaces a session by a new one with a new id that takes its attributes; the old id no longer finds
    // anything. For the login, so that an id known before the login is worthless after it. The new session
    // counts against the bound of renewed sessions only.
    std::shared_ptr<Session> renew(const std::shared_ptr<Session>& old, std::int64_t now);
    // Drops the session (logout).
    void remove(const std::shared_ptr<Session>& session);
    std::size_t size() const;

private:
    using List = std::list<std::shared_ptr<Session>>;
    // Makes room for one more in the list: the session renewed longest ago (one never renewed first) goes.
    static void makeRoom(List& list, std::size_t limit);
    // Removes the session renewed longest ago (one never renewed first) among those of that address.
    static void evictOldest(List& list, const std::string* address);

    mutable std::mutex mutex_;
    List sessions_;
    List renewed_;
    std::size_t limit_;
    std::size_t renewedLimit_;
    std::size_t addressLimit_;
};

}  // namespace Vexil
