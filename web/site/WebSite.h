#pragma once
// The request handler of the web console: refuses clients outside the allowed list, finds or makes the caller's
// session from the cookie, lets the request filter answer first, then routes by exact path to content held in
// memory, a handler or a redirect. Every answer carries the site's frame options. No request path reaches the file
// system: static files are routes of bytes compiled into the program.
//
//   class MySite : public WebSite {
//   public:
//       MySite() : WebSite("MSSQL") {
//           addContent("/style.css", css.data(), css.size(), "text/css");
//           addHandler("/status", [this](auto& req, auto& rep, auto& session) { ... }, "text/html");
//           addRedirect("/", "/status");
//           setRequestFilter([this](auto& req, auto& rep, auto& session) { return false; });
//       }
//   };
//
// Routes, the filter, the timeouts and the allowed clients are set up before the server starts and then only read.
// handle_request runs concurrently on every worker of the server.

#include "web/server/request_handler.h"
#include "web/server/reply.h"
#include "web/site/Session.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Vexil {

class WebSite : public http::server::request_handler {
public:
    using Handler = std::function<void(const http::server::request&, http::server::reply&,
                                       const std::shared_ptr<Session>&)>;
    using RequestFilter = std::function<bool(const http::server::request&, http::server::reply&,
                                             const std::shared_ptr<Session>&)>;
    using Clock = std::function<std::int64_t()>;  // seconds since 1970, UTC

    struct Route {
        int kind = 0;  // 0 content, 1 handler, 2 redirect
        std::string content;
        std::string contentType;
        Handler handler;
        std::string target;
    };
    struct PathSessionTimeout {
        std::uint16_t timeout = 0;
        std::string companionPath;
    };

    static constexpr std::int32_t defaultSessionTimeout = 300;

    explicit WebSite(const std::string& cookieName, std::size_t sessionLimit = SessionList::defaultLimit);
    ~WebSite() override;

    void handle_request(const http::server::request& req, http::server::reply& rep) override;
    void onRequest(const http::server::request& req, http::server::reply& rep) override {}

    void addContent(const std::string& path, const void* bytes, std::size_t length, const std::string& contentType);
    void addHandler(const std::string& path, Handler handler, const std::string& contentType);
    void addRedirect(const std::string& path, const std::string& target);
    void setRequestFilter(RequestFilter filter) { requestFilter = std::move(filter); }
    void setPathSessionTimeout(const std::string& path, std::uint16_t seconds, const std::string& companionPath);
    // The companion path of the path's entry; empty when it has none.
    std::string getPathSessionText(const std::string& path) const;
    // Resolves each host and appends its addresses to the allowed clients. A host that does not resolve is logged
    // and skipped. Once called, the list is in force even when nothing resolved: then every client is refused.
    void setAllowedHosts(const std::vector<std::string>& hosts);

    // Replaces the caller's session by one with a new id (attributes kept) and points the reply's cookie at it.
    std::shared_ptr<Session> renewSession(const std::shared_ptr<Session>& session, http::server::reply& rep);
    // Ends the session and clears the reply's cookie.
    void endSession(const std::shared_ptr<Session>& session, http::server::reply& rep);
    SessionList& getSessions() { return sessions; }
    const std::string& getCookieName() const { return cookieName; }
    // Tests move time; the program runs on the system clock.
    void setClock(Clock clock) { clock_ = std::move(clock); }
    std::int64_t now() const { return clock_(); }

protected:
    void dispatch(const http::server::request& req, http::server::reply& rep, std::int64_t now);
    bool isClientAllowed(const http::server::request& req) const;
    bool isHandlerRoute(const std::string& path) const;
    // A route that serves fixed content (a static file).
    bool isFile(const std::string& path) const;

    std::string cookieName;
    RequestFilter requestFilter;
    http::server::frame_options frameOptions;
    std::map<std::string, Route> routes;
    std::vector<std::string> allowedClients;
    bool restricted_ = false;
    SessionList sessions;
    std::map<std::string, PathSessionTimeout> pathSessionTimeouts;

private:
    void renewForPath(Session& session, const std::string& path, std::int64_t now);
    void setCookie(http::server::reply& rep, const Session& session, std::int64_t now) const;

    std::mutex lastHandlerPathMutex_;
    std::string lastHandlerPath;
    Clock clock_;
};

}  // namespace Vexil
