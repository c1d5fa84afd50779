/*
 * Serves a console over HTTP, with routes that map exact paths to static bytes (kind 0), a handler
 * (kind 1) or a redirect (kind 2 or any other). handle_request runs the onRequest hook and refuses
 * clients outside the allowed list with 403. dispatch then validates the path, finds or creates
 * the session, renews it for handler routes, and sets the session cookie and the secure flag. It
 * then runs requestFilter and finally the route. Every reply that leaves dispatch carries the
 * site's frame options, and renewSession and endSession replace or drop a session along with its
 * cookie.
 */
#include "web/site/WebSite.h"

#include "common/Logging.h"
#include "web/server/request.h"
#include "web/server/url_decode.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <ctime>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

std::int64_t systemNow()
{
    // Seconds since 1970, UTC, the unit that Session::touch and Session::expiryTime work in.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void replaceWithStock(http::server::reply& rep, int code, const http::server::frame_options& options)
{
    // The reply built so far is replaced as a whole, which is why the frame options are set again
    // afterwards.
    rep = http::server::reply::stock_reply(code);
    rep.setFrameOptions(options);
}

}  // namespace

WebSite::WebSite(const std::string& cookieName, std::size_t sessionLimit)
    : cookieName(cookieName), sessions(sessionLimit), clock_(systemNow)
{
}

WebSite::~WebSite() = default;

void WebSite::addContent(const std::string& path, const void* bytes, std::size_t length,
                         const std::string& contentType)
{
    Route route;
    route.kind = 0;
    route.content.assign(static_cast<const char*>(bytes), length);
    route.contentType = contentType;
    // A later route on the same path replaces the earlier one, whatever its kind.
    routes[path] = std::move(route);
}

void WebSite::addHandler(const std::string& path, Handler handler, const std::string& contentType)
{
    Route route;
    route.kind = 1;
    route.handler = std::move(handler);
    route.contentType = contentType;
    routes[path] = std::move(route);
}

void WebSite::addRedirect(const std::string& path, const std::string& target)
{
    Route route;
    route.kind = 2;
    route.target = target;
    routes[path] = std::move(route);
}

void WebSite::setPathSessionTimeout(const std::string& path, std::uint16_t seconds, const std::string& companionPath)
{
    // The companion path is another path whose requests do not renew the session; see
    // renewForPath.
    pathSessionTimeouts[path] = {seconds, companionPath};
}

std::string WebSite::getPathSessionText(const std::string& path) const
{
    auto it = pathSessionTimeouts.find(path);
    return it == pathSessionTimeouts.end() ? std::string() : it->second.companionPath;
}

void WebSite::setAllowedHosts(const std::vector<std::string>& hosts)
{
    // This is set before resolving, so a list whose names all fail to resolve refuses every
    // client. Addresses are appended, so a second call adds to the first.
    restricted_ = true;
    for (const std::string& host : hosts) {
        VLOG(Severity::debug, "---") << "Resolving ip(s) for hostname: " << host;
        try {
            boost::asio::io_context io;
            boost::asio::ip::tcp::resolver resolver(io);
            // One name may give several addresses, and all of them are kept.
            for (const auto& entry : resolver.resolve(host, "")) {
                const std::string address = entry.endpoint().address().to_string();
                VLOG(Severity::debug, "---") << "Found ip: " << address;
                allowedClients.push_back(address);
            }
        } catch (const std::exception&) {
            VLOG(Severity::warning, "---") << "Unable to resolve ip(s) for hostname: " << host << " - Ignoring address";
        }
    }
    if (allowedClients.empty())
        VLOG(Severity::warning, "---") << "No allowed client address resolved: the console refuses every client";
}

bool WebSite::isClientAllowed(const http::server::request& req) const
{
    // A list that is switched on but resolved to nothing refuses everybody rather than opening up.
    if (!restricted_) return true;
    // This is an exact text comparison with the request's client address, so both must use the
    // same notation.
    return std::find(allowedClients.begin(), allowedClients.end(), req.client_address) != allowedClients.end();
}

bool WebSite::isHandlerRoute(const std::string& path) const
{
    auto it = routes.find(path);
    return it != routes.end() && it->second.kind == 1;
}

bool WebSite::isFile(const std::string& path) const
{
    auto it = routes.find(path);
    return it != routes.end() && it->second.kind == 0;
}

void WebSite::handle_request(const http::server::request& req, http::server::reply& rep)
{
    // The hook runs for every request, refused ones included.
    onRequest(req, rep);
    if (!isClientAllowed(req)) {
        replaceWithStock(rep, 403, frameOptions);
        VLOG(Severity::info, "---") << "Connection refused from forbidden ip: " << req.client_address;
        return;
    }
    dispatch(req, rep, now());
}

void WebSite::setCookie(http::server::reply& rep, const Session& session, std::int64_t now) const
{
    auto it = std::find_if(rep.cookies.begin(), rep.cookies.end(),
                           [this](const http::server::cookie& c) { return c.name == cookieName; });
    // The cookie expires with the session: last access plus timeout, or now for a session never
    // renewed. Any cookie of that name already on the reply is replaced, so it is sent once.
    http::server::cookie c{cookieName, session.getId(), "/", session.expiryTime(now)};
    if (it != rep.cookies.end()) *it = c;
    else rep.cookies.push_back(c);
}

void WebSite::renewForPath(Session& session, const std::string& path, std::int64_t now)
{
    std::lock_guard lock(lastHandlerPathMutex_);
    // Take path A set to 60 seconds with companion B. A request for B renews nothing, and A right
    // after B renews nothing. A after any other handler path renews 60 seconds, and paths that are
    // neither configured nor a companion renew the default.
    if (auto it = pathSessionTimeouts.find(path); it != pathSessionTimeouts.end()) {
        if (it->second.companionPath != lastHandlerPath) session.touch(it->second.timeout, now);
    } else {
        const bool companion = std::any_of(pathSessionTimeouts.begin(), pathSessionTimeouts.end(),
                                           [&path](const auto& entry) { return entry.second.companionPath == path; });
        if (!companion) session.touch(defaultSessionTimeout, now);
    }
    // lastHandlerPath is one value for the whole site, not per session; the mutex guards it across
    // concurrent requests.
    lastHandlerPath = path;
}

void WebSite::dispatch(const http::server::request& req, http::server::reply& rep, std::int64_t now)
{
    std::string decoded;
    // Undecodable paths, paths not starting with '/', and paths holding ".." or a NUL get 400
    // before any session work.
    if (!http::server::url_decode(req.path, decoded) || decoded.empty() || decoded[0] != '/' ||
        decoded.find("..") != std::string::npos || decoded.find('\0') != std::string::npos) {
        replaceWithStock(rep, 400, frameOptions);
        return;
    }
    // Purging first keeps an expired session from being found by its cookie.
    sessions.purgeExpired(now);
    std::shared_ptr<Session> session;
    if (auto cookie = req.cookies.find(cookieName); cookie != req.cookies.end()) session = sessions.find(cookie->second);
    // A new session reached through a non-handler route is never touched, so its cookie expires at
    // once and the next purge removes it.
    if (!session) session = sessions.create(now, req.client_address);
    if (isHandlerRoute(decoded)) renewForPath(*session, req.path, now);
    // The console is HTTPS only: its cookie never travels in clear.
    rep.setSecure();
    setCookie(rep, *session, now);

    try {
        // A filter that returns true has answered the request; its reply keeps the session cookie
        // and gains the frame options.
        if (requestFilter && requestFilter(req, rep, session)) {
            rep.setFrameOptions(frameOptions);
            return;
        }
    } catch (const std::exception& e) {
        VLOG(Severity::error, "---") << "Internal Website Error: " << e.what();
        replaceWithStock(rep, 500, frameOptions);
        return;
    }

    // Routes are keyed by the path as the request sent it.
    auto it = routes.find(req.path);
    if (it == routes.end()) {
        replaceWithStock(rep, 404, frameOptions);
        return;
    }
    const Route& route = it->second;
    switch (route.kind) {
    case 0:
        rep.content = route.content;
        rep.setContentType(route.contentType);
        break;
    case 1:
        // Handler replies are set not to be cached.
        rep.clearCacheMode();
        try {
            route.handler(req, rep, session);
        } catch (const std::exception& e) {
            VLOG(Severity::error, "---") << "Internal Website Error: " << e.what();
            replaceWithStock(rep, 500, frameOptions);
            return;
        }
        // The route's content type applies only when the handler left status at -1.
        if (rep.status == -1) rep.setContentType(route.contentType);
        break;
    default:
        rep.redirect(route.target);
        break;
    }
    rep.setFrameOptions(frameOptions);
}

std::shared_ptr<Session> WebSite::renewSession(const std::shared_ptr<Session>& session, http::server::reply& rep)
{
    // One time value serves both the renewal and the cookie, so the cookie's expiry matches the
    // new session's.
    const std::int64_t t = now();
    auto fresh = sessions.renew(session, t);
    setCookie(rep, *fresh, t);
    return fresh;
}

void WebSite::endSession(const std::shared_ptr<Session>& session, http::server::reply& rep)
{
    // The session leaves both lists, so its id finds nothing afterwards.
    sessions.remove(session);
    auto it = std::find_if(rep.cookies.begin(), rep.cookies.end(),
                           [this](const http::server::cookie& c) { return c.name == cookieName; });
    // A cookie with an empty value and expiry 0 replaces any cookie of that name already on the
    // reply.
    http::server::cookie c{cookieName, "", "/", 0};
    if (it != rep.cookies.end()) *it = c;
    else rep.cookies.push_back(c);
}

}  // namespace Vexil
