// The login, lock-out, password set-up and log-out of the agent web site, and its request filter.

#include "web/agent/AgentWebSite.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "settings/AgentSettings.h"
#include "settings/SettingsVocabulary.h"
#include "web/server/request.h"
#include "web/static/StaticFiles.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace Sec = Cfg::Section;

namespace {

bool startsWithAuth(const std::string& path) { return path.rfind("/auth", 0) == 0; }

bool isLoopback(const std::string& address)
{
    return address.rfind("127.", 0) == 0 || address == "::1" || address.rfind("::ffff:127.", 0) == 0;
}

std::string headerValue(const http::server::request& req, const std::string& name)
{
    for (const auto& h : req.headers)
        if (boost::iequals(h.name, name)) return h.value;
    return "";
}

// "https://host:port" -> "host:port" (the scheme's default port left out as browsers do).
std::string originAuthority(const std::string& origin)
{
    const auto scheme = origin.find("://");
    if (scheme == std::string::npos) return origin;
    std::string authority = origin.substr(scheme + 3);
    if (auto slash = authority.find('/'); slash != std::string::npos) authority.resize(slash);
    return authority;
}

std::string postedValue(const http::server::request& req, const std::string& name)
{
    std::string value;
    for (const auto& [key, v] : req.params)
        if (key == name) value = v;
    return value;
}

// A page's nonces live in the session under a name; a few stay valid at once, since a browser may load the page
// again (another tab, a reload) before posting the first one.
using NonceList = std::vector<std::string>;
constexpr std::size_t noncesKept = 8;

std::string issueNonce(Session& session, const std::string& attribute)
{
    NonceList nonces = session.getAttribute<NonceList>(attribute).value_or(NonceList{});
    nonces.push_back(generateGuid());
    if (nonces.size() > noncesKept) nonces.erase(nonces.begin());
    session.setAttribute(attribute, nonces);
    return nonces.back();
}

// True once for a post that carries one of the session's nonces of that page exactly; that nonce is used up.
bool takeNonce(const http::server::request& req, Session& session, const std::string& attribute)
{
    if (!req.isUrlEncoded()) return false;
    std::string posted;
    bool seen = false;
    for (const auto& [key, value] : req.params) {
        if (key != "nonce") continue;
        seen = true;
        posted = value;
    }
    if (!seen || posted.empty()) return false;
    NonceList nonces = session.getAttribute<NonceList>(attribute).value_or(NonceList{});
    auto it = std::find(nonces.begin(), nonces.end(), posted);
    if (it == nonces.end()) return false;
    nonces.erase(it);
    session.setAttribute(attribute, nonces);
    return true;
}

// The login form's nonce holds as long as an anonymous session of the form's page would.
constexpr std::int64_t loginNonceLifetime = Session::defaultTimeout;

// Login posts that wait for the password check of another, and how long each waits at most: the server's workers
// they hold stay few and are soon back, however many posts come.
constexpr std::size_t loginPostsWaiting = 4;
constexpr auto loginCheckWait = std::chrono::seconds(5);

const char* setupFiles[] = {"/auth/setup", "/auth_style.css", "/auth_vexil_logo.svg", "/favicon.ico"};

}  // namespace

bool AgentWebSite::isSetupMode()
{
    std::lock_guard lock(loginMutex_);
    return !authenticationEnabled || !consolePassword.isSet();
}

bool AgentWebSite::refuseCrossSite(const http::server::request& req, http::server::reply& rep)
{
    if (req.method == http::server::method_get && req.path != "/restart") return false;
    const std::string site = headerValue(req, "Sec-Fetch-Site");
    const std::string origin = headerValue(req, "Origin");
    const std::string host = headerValue(req, "Host");
    bool crossSite = boost::iequals(site, "cross-site");
    if (!origin.empty() && (origin == "null" || !boost::iequals(originAuthority(origin), host))) crossSite = true;
    if (!crossSite) return false;
    VLOG(Severity::warning, "---") << "Cross-site request refused: " << req.path << " from origin '" << origin << "'";
    rep = http::server::reply::stock_reply(403);
    return true;
}

bool AgentWebSite::setupFilter(const http::server::request& req, http::server::reply& rep)
{
    // Without a password the console answers this machine only, and only with the page that sets one.
    if (!isLoopback(req.client_address)) {
        rep = http::server::reply::stock_reply(403);
        return true;
    }
    for (const char* path : setupFiles)
        if (req.path == path) return false;
    rep.redirect("/auth/setup");
    return true;
}

void AgentWebSite::unlockLocked()
{
    reportRefusedWhileLocked();
    loginAttempts = 1;
    locked = false;
    settings.setInt(Sec::State, Cfg::StateKey::LoginAttempts, 1);
    settings.setInt(Sec::State, Cfg::StateKey::AgentLocked, 0);
    settings.save();
}

void AgentWebSite::reportRefusedWhileLocked()
{
    if (refusedWhileLocked_ == 0) return;
    VLOG(Severity::info, "---") << "Authentication failed: " << refusedWhileLocked_
                                << " login attempts refused while the console was locked";
    refusedWhileLocked_ = 0;
}

bool AgentWebSite::answerLocked(http::server::reply& rep)
{
    std::lock_guard lock(loginMutex_);
    if (!locked) return false;
    const std::int64_t now = this->now();
    if (now < lockEndLocked(now)) {
        ++refusedWhileLocked_;
        rep.redirect("/auth/login?locked");
    } else {
        unlockLocked();
        rep.redirect("/auth/login");
    }
    return true;
}

std::int64_t AgentWebSite::lockEndLocked(std::int64_t now)
{
    if (auto end = parseLockTime(settings.getString(Sec::State, Cfg::StateKey::AgentLockEndTime))) return *end;
    // A lock without a readable end holds for a whole lock time from now, which is then written down.
    const std::int64_t end = now + 60 * static_cast<std::int64_t>(settings.getInt(Sec::Remote, Cfg::RemoteKey::LockTime));
    settings.setString(Sec::State, Cfg::StateKey::AgentLockEndTime, lockTimeText(end));
    settings.save();
    return end;
}

bool AgentWebSite::requestFilter(const http::server::request& req, http::server::reply& rep,
                                 const std::shared_ptr<Session>& session)
{
    rep.setSecure();
    rep.setHsts();
    if (refuseCrossSite(req, rep)) return true;
    if (isSetupMode()) {
        if (setupFilter(req, rep)) return true;
    } else {
        if (req.path == "/auth/setup") {
            rep.redirect("/");
            return true;
        }
        const bool loggedIn = session->hasAttribute("User");
        {
            std::lock_guard lock(loginMutex_);
            // Only the stored lock decides; the request's own text never unlocks or resets anything.
            if (locked) {
                const std::int64_t now = this->now();
                if (lockEndLocked(now) <= now) {
                    unlockLocked();
                } else if (!startsWithAuth(req.path) ||
                           ((req.path == "/auth/login" || req.path == "/auth") && req.query != "locked")) {
                    rep.redirect("/auth/login?locked");
                    return true;
                }
            }
        }
        if (!loggedIn && !startsWithAuth(req.path)) {
            rep.redirect("/auth/login");
            return true;
        }
        // A logged-in user has no business with the login pages; their files (the waiting page of a restart
        // uses the login stylesheet) are still served.
        if (loggedIn && startsWithAuth(req.path) && !isFile(req.path)) {
            rep.redirect("/");
            return true;
        }
    }
    mainTemplate.setValue("FULL_VERSION", htmlEscape(settings.getVersion() + "-93f2264a7"), PageTemplate::persistent);
    osCssClass();
    std::time_t t = static_cast<std::time_t>(now());
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) throw std::runtime_error("could not convert calendar time to local time");
    mainTemplate.setNumber("COPYRIGHT_YEAR", static_cast<std::uint32_t>(tm.tm_year + 1900), PageTemplate::persistent);
    mainTemplate.setValue("agent_product_name", htmlEscape(settings.getProductName()), PageTemplate::persistent);
    mainTemplate.setValue("AGENT_PRODUCT_STATIC_NAME", htmlEscape(settings.getStaticName()), PageTemplate::persistent);
    mainTemplate.setValue("AGENT_DOCUMENTATION_ID", htmlEscape(settings.getDocumentationId()),
                          PageTemplate::persistent);
    mainTemplate.setValue("VENDOR", htmlEscape(settings.getVendorInitials()), PageTemplate::persistent);
    rep.headers.push_back({"X-UA-Compatible", "IE=edge"});
    // The files the waiting page itself loads change nothing: they stay served while the restart runs.
    if (isRestarting() && !isFile(req.path)) {
        rep = http::server::reply::stock_reply(503);
        return true;
    }
    return false;
}

void AgentWebSite::handleLoginPage(const http::server::request&, http::server::reply& rep,
                                   const std::shared_ptr<Session>& session)
{
    std::string lockTime;
    {
        std::lock_guard lock(loginMutex_);
        if (locked) {
            const std::int64_t now = this->now();
            lockTime = formatDuration(std::max<std::int64_t>(0, lockEndLocked(now) - now));
        }
    }
    const std::string nonce = loginTokens_.issue("login", session->getId(), now());
    std::lock_guard page(pageMutex_);
    loginTemplate.setValue("LOCK_TIME", htmlEscape(lockTime), PageTemplate::nextRender);
    loginTemplate.setValue("LOGIN_NONCE", nonce, PageTemplate::nextRender);
    rep.content = loginTemplate.render();
}

bool AgentWebSite::isUserAuthorized(const std::string& user, const std::string& password)
{
    bool nameMatches = user.size() == std::string(consoleUser).size();
    for (std::size_t i = 0; nameMatches && i < user.size(); ++i)
        nameMatches = std::toupper(static_cast<unsigned char>(user[i])) ==
                      std::toupper(static_cast<unsigned char>(consoleUser[i]));
    PasswordAuth stored;
    {
        std::lock_guard lock(loginMutex_);
        stored = consolePassword;
    }
    // The password is checked whatever the name, so that the answer takes the same time.
    const bool passwordMatches = stored.verify(password);
    if (nameMatches && passwordMatches) return true;
    if (stored.isSet()) VLOG(Severity::info, "---") << "AgentWebSite::isUserAuthorized: Authentication failed";
    return false;
}

void AgentWebSite::handleLoginValidate(const http::server::request& req, http::server::reply& rep,
                                       const std::shared_ptr<Session>& session)
{
    if (req.method != http::server::method_post) {
        rep.redirect("/");
        return;
    }
    // The login form carries the nonce its page was given for the browser's session id; a post from anywhere else
    // counts for nothing. The id comes from the cookie: the session itself may have been pushed out meanwhile.
    const auto cookie = req.cookies.find(getCookieName());
    if (!req.isUrlEncoded() || cookie == req.cookies.end() ||
        !loginTokens_.take(postedValue(req, "nonce"), "login", cookie->second, now(), loginNonceLifetime)) {
        VLOG(Severity::info, "---") << "Login refused: the post does not carry a nonce of the login page";
        rep.redirect("/auth/login");
        return;
    }
    const std::string user = postedValue(req, "username");
    const std::string password = postedValue(req, "password");
    const std::uint32_t maxFail = settings.getInt(Sec::Remote, Cfg::RemoteKey::MaxFailAttempt);
    const std::uint32_t lockMinutes = settings.getInt(Sec::Remote, Cfg::RemoteKey::LockTime);

    // During a lock no credentials are checked: a post then costs next to nothing, however many come.
    if (answerLocked(rep)) return;
    // A password check takes a core for about a tenth of a second: one runs at a time, so that no flood of posts
    // takes the host's cores from the agent's audit work. A few posts that find one running wait briefly for their
    // turn (two people logging in at once both get in); any other goes back to the form, unchecked and uncounted,
    // with a note that another login was being checked.
    std::unique_lock checking(passwordCheck_, std::try_to_lock);
    if (!checking.owns_lock()) {
        if (++waitingForCheck_ <= loginPostsWaiting) checking.try_lock_for(loginCheckWait);
        --waitingForCheck_;
    }
    if (!checking.owns_lock()) {
        VLOG(Severity::debug, "---") << "Login refused: another login is being checked";
        rep.redirect("/auth/login?busy");
        return;
    }
    // The check that ran before this one may have locked the console.
    if (answerLocked(rep)) return;
    const bool authorized = user.size() <= 256 && password.size() <= 128 && isUserAuthorized(user, password);

    // Only a post holding the check locks the console, so it is still unlocked here.
    std::lock_guard lock(loginMutex_);
    const std::int64_t now = this->now();
    if (authorized) {
        auto fresh = renewSession(session, rep);
        fresh->setAttribute("User", std::string(consoleUser));
        loginAttempts = 1;
        settings.setInt(Sec::State, Cfg::StateKey::LoginAttempts, 1);
        settings.save();
        rep.redirect("/");
        return;
    }
    if (loginAttempts < static_cast<std::int32_t>(maxFail)) {
        ++loginAttempts;
        settings.setInt(Sec::State, Cfg::StateKey::LoginAttempts, static_cast<std::uint64_t>(loginAttempts));
        settings.save();
        rep.redirect("/auth/login?failed");
        return;
    }
    locked = true;
    settings.setInt(Sec::State, Cfg::StateKey::AgentLocked, 1);
    settings.setString(Sec::State, Cfg::StateKey::AgentLockEndTime,
                       lockTimeText(now + 60 * static_cast<std::int64_t>(lockMinutes)));
    settings.save();
    VLOG(Severity::warning, "---") << "Console locked after " << loginAttempts << " failed logins";
    rep.redirect("/auth/login?locked");
}

void AgentWebSite::handleSetupPage(const http::server::request& req, http::server::reply& rep,
                                   const std::shared_ptr<Session>& session)
{
    std::string message;
    if (req.method == http::server::method_post) {
        const std::string password = postedValue(req, "password");
        if (!takeNonce(req, *session, "SetupNonce")) {
            message = "The posted form does not verify with the generated form, please try again";
        } else if (password.empty() || password.size() > 128) {
            message = "The password must have 1 to 128 characters.";
        } else if (password != postedValue(req, "confirm")) {
            message = "The two passwords differ.";
        } else {
            PasswordAuth hash(password);
            if (!hash.isSet()) {
                message = "The password could not be stored: no random salt could be made.";
            } else {
                std::lock_guard lock(loginMutex_);
                settings.setString(Sec::Remote, Cfg::RemoteKey::AccessKeyAuth, hash.toString());
                settings.setInt(Sec::Remote, Cfg::RemoteKey::AccessKey, 1);
                settings.save();
                consolePassword = hash;
                authenticationEnabled = true;
                VLOG(Severity::info, "---") << "Console password set";
                rep.redirect("/auth/login");
                return;
            }
        }
    }
    const std::string nonce = issueNonce(*session, "SetupNonce");
    const std::string_view text = StaticFiles::get("setup.html");
    PageTemplate page(text.data(), text.size());
    page.setValue("agent_product_name", htmlEscape(settings.getProductName()), PageTemplate::nextRender);
    page.setValue("SETUP_NONCE", nonce, PageTemplate::nextRender);
    if (!message.empty())
        page.setValue("SETUP_MESSAGE", "<p class=\"message message-bad show\">" + htmlEscape(message) + "</p>",
                      PageTemplate::nextRender);
    rep.content = page.render();
}

void AgentWebSite::handleLogout(const http::server::request& req, http::server::reply& rep,
                                const std::shared_ptr<Session>& session)
{
    if (!checkActionNonce(req, *session)) {
        rep.redirect("/");
        return;
    }
    endSession(session, rep);
    rep.redirect("/auth/login");
}

}  // namespace Vexil
