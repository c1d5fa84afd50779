/*
 * Drives an AgentWebSite directly in the test process, with no network between them. send builds
 * an http::server::request from a URI, optional form pairs, headers and body, passes it to the
 * site's handle_request, and returns the filled reply. The public cookie field carries the session
 * from one call to the next. Each request sends cookie as the MSSQL cookie when it is set, and
 * each reply that sets MSSQL replaces it. login depends on this, because the nonce it reads from
 * the login page must be posted back under the same session.
 */
#pragma once
// A browser that sends requests to a site in-process, keeping the session cookie between them.

#include "web/agent/AgentWebSite.h"
#include "web/server/reply.h"
#include "web/server/request.h"

#include <string>
#include <utility>
#include <vector>

namespace Vexil::test
{

class Browser
{
public:
    explicit Browser(AgentWebSite& site, std::string address = "127.0.0.1") : site_(site), address_(std::move(address))
    {
    }

    http::server::reply send(std::uint32_t method, const std::string& uri,
                             std::vector<std::pair<std::string, std::string>> form = {},
                             std::vector<http::server::header> headers = {}, const std::string& contentType = "",
                             const std::string& body = "")
    {
        http::server::request req;
        req.method = method;
        req.uri = uri;
        // The path is everything before the first '?' and the query is everything after it, so
        // "/status?a=1" gives "/status" and "a=1". With no '?', substr(0, npos) keeps the whole
        // URI as the path and the query stays unset.
        req.path = uri.substr(0, uri.find('?'));
        if (uri.find('?') != std::string::npos) req.query = uri.substr(uri.find('?') + 1);
        req.client_address = address_;
        req.headers = std::move(headers);
        // The Host header is appended after the caller's headers on every request.
        req.headers.push_back({"Host", "console:6163"});
        if (!cookie.empty()) req.cookies["MSSQL"] = cookie;
        // Form pairs take precedence: when any are given, contentType and body are ignored and the
        // request carries params with the urlencoded type.
        if (!form.empty()) {
            req.content_type = "application/x-www-form-urlencoded";
            req.params = std::move(form);
        } else {
            req.content_type = contentType;
            req.body = body;
        }
        http::server::reply rep;
        site_.handle_request(req, rep);
        // Only a reply that sets MSSQL changes the stored cookie, and if several set it, the last
        // one wins.
        for (const auto& c : rep.cookies)
            if (c.name == "MSSQL") cookie = c.value;
        return rep;
    }
    http::server::reply get(const std::string& uri) { return send(http::server::method_get, uri); }

    // The nonce a page wrote into its hidden input.
    static std::string nonceIn(const std::string& page)
    {
        const std::string marker = "name=\"nonce\" value=\"";
        const auto at = page.find(marker);
        if (at == std::string::npos) return "";
        // Takes the 36 characters after the marker without checking them, so a page that ends
        // sooner yields a shorter string.
        return page.substr(at + marker.size(), 36);
    }

    // The nonce of the page's form (Vexil::Form writes it as a hidden input with the id "nonce").
    static std::string formNonceIn(const std::string& page)
    {
        // Differs from nonceIn only in its marker, which matches id= followed by two spaces as the
        // form writes it.
        const std::string marker = "id=\"nonce\"  value=\"";
        const auto at = page.find(marker);
        if (at == std::string::npos) return "";
        return page.substr(at + marker.size(), 36);
    }

    http::server::reply login(const std::string& user, const std::string& password)
    {
        http::server::reply page = get("/auth/login");
        // A redirect is followed only once, to the reply's location.
        if (page.status == 302) page = get(page.location); // the locked login page
        const std::string nonce = nonceIn(page.content);
        return send(http::server::method_post, "/auth/validate",
                    {{"username", user}, {"password", password}, {"nonce", nonce}});
    }

    // Public so that tests can read, set or clear the session directly.
    std::string cookie;

private:
    AgentWebSite& site_;
    std::string address_;
};

} // namespace Vexil::test
