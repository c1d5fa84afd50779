/*
 * Builds the agent console's web site on top of WebSite. The constructor loads the main and login
 * templates from embedded files, restores the lock-out and password state from the settings, fills
 * the persistent menu placeholders and registers every route. Page handlers render a body through
 * renderMainPage, which takes pageMutex_ while it fills the per-request values of the one shared
 * main template and renders it. Actions that have no form are guarded by a per-session action
 * nonce, which is replaced after each successful check. The restart page and the JSON
 * configuration API both go through beginRestart, and the remaining functions format text for
 * HTML, JSON and lock times.
 */
#include "web/agent/AgentWebSite.h"

#include "common/CommonFunctions.h"
#include "common/JsonText.h"
#include "common/Logging.h"
#include "settings/AgentJSONConfigFormatter.h"
#include "settings/AgentSettings.h"
#include "settings/BufferSource.h"
#include "settings/SettingsVocabulary.h"
#include "web/agent/AgentConsoleCore.h"
#include "web/agent/ConfigImport.h"
#include "web/server/request.h"
#include "web/static/StaticFiles.h"

#include <boost/property_tree/ptree.hpp>

#include <cctype>
#include <ctime>
#include <sstream>
#include <stdexcept>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace Sec = Cfg::Section;

namespace {

// Fallback for the SCRIPTS slot. It is set persistently, so a page rendered without scripts gets
// this comment rather than the script of an earlier page.
constexpr const char* noScripts = "<!-- No scripts for this page -->";

// Loads an embedded page as a template. An empty or absent file throws, so building the site fails
// when main.html or login.html cannot be read.
PageTemplate staticTemplate(const char* file)
{
    const std::string_view text = StaticFiles::get(file);
    if (text.empty()) throw std::runtime_error(std::string("missing page template ") + file);
    return PageTemplate(text.data(), text.size());
}

// When off, the empty string makes the placeholder render nothing; the set*Menu methods hide or
// show an entry this way.
std::string menuItem(bool on, const char* path, const char* label)
{
    return on ? std::string("<li><a href=\"") + path + "\">" + label + "</a></li>" : std::string();
}

}  // namespace

// Members are initialized in declaration order, which puts mainTemplate before notifications. The
// notification area is bound to two of the template's placeholders, so it needs the template built
// first.
AgentWebSite::AgentWebSite(AgentConsoleCore& agentCore, AgentSettings& settings, const std::string& cookieName)
    : WebSite(cookieName),
      mainTemplate(staticTemplate("main.html")),
      agentCore(agentCore),
      notifications(mainTemplate, "NOTIFICATIONAREA_PERSIST", "NOTIFICATIONAREA_NPERSIST"),
      settings(settings),
      loginTemplate(staticTemplate("login.html"))
{
    // The event source id option is read once, here, and renderEventSourceIdRow uses this copy.
    eventSourceIdEnabled = settings.isEventSourceIdEnabled();
    // Login state comes from the settings: a nonzero access key turns authentication on, a nonzero
    // AgentLocked starts the console locked, and the attempt count continues from the stored
    // value.
    authenticationEnabled = settings.getInt(Sec::Remote, Cfg::RemoteKey::AccessKey) != 0;
    locked = settings.getInt(Sec::State, Cfg::StateKey::AgentLocked) != 0;
    loginAttempts = static_cast<std::int32_t>(settings.getInt(Sec::State, Cfg::StateKey::LoginAttempts));
    const std::string stored = settings.getString(Sec::Remote, Cfg::RemoteKey::AccessKeyAuth);
    // The stored value is loaded into consolePassword only when present; otherwise the password
    // object keeps its default state.
    if (!stored.empty()) consolePassword.SetFromString(stored);

    // Persistent values last across renders until replaced. The audit policy entry is always set,
    // while the other menu placeholders start empty until a set*Menu call turns them on.
    mainTemplate.setValue("objective_page", "<li><a href=\"/objective\">Audit Policy Configuration</a></li>",
                          PageTemplate::persistent);
    clearLogPageMenu();
    for (const char* name : {"filter_page", "fim_page", "rim_page", "users_and_members", "display_users",
                             "display_groups", "display_group_members"})
        mainTemplate.setValue(name, "", PageTemplate::persistent);
    setGeneralMenu(false);
    setLookupMenu(false);
    setEnumerateMenu(false);
    setExtendedEventsMenu(false);
    for (const char* name : {"domain_info", "last_logins", "viewAdvAuditPolicy_page"})
        mainTemplate.setValue(name, "", PageTemplate::persistent);
    mainTemplate.setValue("SCRIPTS", noScripts, PageTemplate::persistent);
    mainTemplate.setValue("config_status", "applied", PageTemplate::persistent);
    setCommonPlaceholders();
    // Routes are registered after the templates are filled, and requestFilter is installed as the
    // site's filter with access to this object.
    registerRoutes();
    setRequestFilter([this](const http::server::request& req, http::server::reply& rep,
                            const std::shared_ptr<Session>& session) { return requestFilter(req, rep, session); });
    // The debug log path and duration are read from the State section before
    // prepareDefaultDebugFolder runs.
    debugLogPath = settings.getString(Sec::State, Cfg::StateKey::DebugLogPath);
    debugLogDuration = static_cast<std::int32_t>(settings.getInt(Sec::State, Cfg::StateKey::DebugLogDuration));
    prepareDefaultDebugFolder();
}

// reportRefusedWhileLocked expects loginMutex_ to be held. Taking it here lets the count of posts
// refused during a lock be logged when the site is destroyed.
AgentWebSite::~AgentWebSite()
{
    std::lock_guard lock(loginMutex_);
    reportRefusedWhileLocked();
}

// Fixed login page values: the product name escaped for HTML, and input limits of 256 characters
// for the user name and 128 for the password.
void AgentWebSite::setCommonPlaceholders()
{
    loginTemplate.setValue("agent_product_name", htmlEscape(settings.getProductName()), PageTemplate::persistent);
    loginTemplate.setValue("SCRIPTS", noScripts, PageTemplate::persistent);
    loginTemplate.setNumber("USERNAME_MAX_LENGTH", 256, PageTemplate::persistent);
    loginTemplate.setNumber("PASSWORD_MAX_LENGTH", 128, PageTemplate::persistent);
}

// Like staticTemplate, this throws on a missing or empty embedded file, so registerRoutes stops
// construction when an asset is absent.
void AgentWebSite::addStatic(const std::string& path, const std::string& file, const std::string& contentType)
{
    const std::string_view bytes = StaticFiles::get(file);
    if (bytes.empty()) throw std::runtime_error("missing static file " + file);
    addContent(path, bytes.data(), bytes.size(), contentType);
}

// The bind lambda wraps a member handler in a callable that captures this and the member pointer.
// A call through a pointer to a virtual member still reaches the derived override.
void AgentWebSite::registerRoutes()
{
    using namespace std::placeholders;
    auto bind = [this](void (AgentWebSite::*member)(const http::server::request&, http::server::reply&,
                                                    const std::shared_ptr<Session>&)) {
        return [this, member](const http::server::request& req, http::server::reply& rep,
                              const std::shared_ptr<Session>& session) { (this->*member)(req, rep, session); };
    };
    // The root path forwards to the status page.
    addRedirect("/", "/status");
    addStatic("/style.css", "style.css", "text/css");
    addStatic("/auth_style.css", "auth_style.css", "text/css");
    addStatic("/vexil_logo.png", "vexil_logo.png", "image/png");
    addStatic("/vexil_logo.svg", "vexil_logo.svg", "image/svg+xml");
    addStatic("/auth_vexil_logo.svg", "auth_vexil_logo.svg", "image/svg+xml");
    addStatic("/select_arrow.png", "select_arrow.png", "image/png");
    addStatic("/html5shiv.js", "html5shiv.js", "text/javascript");
    addStatic("/libs.js", "libs.js", "text/javascript");
    addStatic("/libs_with_rickshaw.js", "libs_with_rickshaw.js", "text/javascript");
    addStatic("/auth_login.js", "auth_login.js", "text/javascript");
    addHandler("/agentlog", bind(&AgentWebSite::handleAgentLogPage), "text/html");
    addHandler("/network", bind(&AgentWebSite::handleNetworkPage), "text/html");
    addHandler("/remote", bind(&AgentWebSite::handleRemotePage), "text/html");
    addHandler("/api/v2/config", bind(&AgentWebSite::handleConfigApi), "application/json");
    addHandler("/vexillog", bind(&AgentWebSite::handleDebugLogPage), "text/html");
    addHandler("/vexillog/download", bind(&AgentWebSite::handleDebugLogDownload), "text/plain");
    addHandler("/stats", bind(&AgentWebSite::handleStatsPage), "text/html");
    addHandler("/certificate", bind(&AgentWebSite::handleCertificatePage), "text/html");
    // Both /auth/login and /auth serve the same login page.
    addHandler("/auth/login", bind(&AgentWebSite::handleLoginPage), "text/html");
    addHandler("/auth", bind(&AgentWebSite::handleLoginPage), "text/html");
    addHandler("/auth/validate", bind(&AgentWebSite::handleLoginValidate), "text/html");
    addHandler("/auth/setup", bind(&AgentWebSite::handleSetupPage), "text/html");
    addHandler("/logout", bind(&AgentWebSite::handleLogout), "text/html");
    addStatic("/favicon.ico", "favicon.ico", "image/x-icon");
    addStatic("/FontAwesome.otf", "FontAwesome.otf", "application/x-font-opentype");
    addStatic("/fontawesome_webfont.eot", "fontawesome_webfont.eot", "application/vnd.ms-fontobject");
    addStatic("/fontawesome_webfont.svg", "fontawesome_webfont.svg", "image/svg+xml");
    addStatic("/fontawesome_webfont.ttf", "fontawesome_webfont.ttf", "application/x-font-ttf");
    addStatic("/fontawesome_webfont.woff", "fontawesome_webfont.woff", "application/font-woff");
    addStatic("/fontawesome_webfont.woff2", "fontawesome_webfont.woff2", "application/font-woff2");
    // Virtual: a derived site's status page and restart answer.
    addHandler("/status", [this](const http::server::request& req, http::server::reply& rep,
                                 const std::shared_ptr<Session>& s) { handleStatusPage(req, rep, s); }, "text/html");
    addHandler("/restart", [this](const http::server::request& req, http::server::reply& rep,
                                  const std::shared_ptr<Session>& s) { handleRestart(req, rep, s); }, "text/html");
}

// ---- Main page ----

std::string AgentWebSite::actionNonce(Session& session)
{
    // Created lazily on first use. Every page of the session then reuses it until checkActionNonce
    // replaces it.
    if (auto nonce = session.getAttribute<std::string>("ActionNonce")) return *nonce;
    std::string nonce = generateGuid();
    session.setAttribute("ActionNonce", nonce);
    return nonce;
}

// Only a url-encoded POST can match, so following a link never triggers the action. A missing or
// empty stored nonce never matches. When several nonce parameters are posted, the last one
// decides. A match replaces the nonce, so the same post cannot be replayed, and pages rendered
// earlier carry a stale value.
bool AgentWebSite::checkActionNonce(const http::server::request& req, Session& session)
{
    if (req.method != http::server::method_post || !req.isUrlEncoded()) return false;
    const auto expected = session.getAttribute<std::string>("ActionNonce");
    if (!expected || expected->empty()) return false;
    bool match = false;
    for (const auto& [name, value] : req.params)
        if (name == "nonce") match = value == *expected;
    if (match) session.setAttribute("ActionNonce", generateGuid());
    return match;
}

std::string AgentWebSite::renderMainPage(const std::shared_ptr<Session>& session, const std::string& content,
                                         const std::string& scripts)
{
    // Every session shares the one template. Holding pageMutex_ from the first nextRender value
    // through the render keeps one request's content, nonce and logout form out of another
    // request's page.
    std::lock_guard lock(pageMutex_);
    const std::string nonce = actionNonce(*session);
    mainTemplate.setValue("ACTION_NONCE", nonce, PageTemplate::nextRender);
    // The logout button appears only for a logged-in session. It posts the current action nonce so
    // that its post can pass checkActionNonce.
    if (session->hasAttribute("User")) {
        mainTemplate.setValue("LOGOUT",
                              "<form class=\"logout-form\" method=\"post\" action=\"/logout\"><input type=\"hidden\" "
                              "name=\"nonce\" value=\"" + nonce + "\"><button type=\"submit\" id=\"logout\">"
                              "<i class=\"fa fa-sign-out\"></i> Log out</button></form>",
                              PageTemplate::nextRender);
    }
    mainTemplate.setValue("CONTENT", content, PageTemplate::nextRender);
    // With no scripts, the persistent noScripts value set in the constructor stays in place.
    if (!scripts.empty()) mainTemplate.setValue("SCRIPTS", scripts, PageTemplate::nextRender);
    // Notifications must be written into the template before it renders, and shown-once messages
    // are removed only after that render.
    notifications.render();
    std::string page = mainTemplate.render();
    // A message shown once has been shown: a later page must not repeat it (a refusal posted before a redirect
    // is shown by the page the redirect leads to, and only there).
    notifications.removeShownOnce();
    return page;
}

// Clearing first drops every earlier message, so the pending note replaces whatever was shown.
// config_status is persistent and keeps its value until the next call.
void AgentWebSite::setConfigPending(bool pending)
{
    notifications.clear();
    if (pending) {
        notifications.addMessage("Changes have been updated but not yet applied", 1, true);
        mainTemplate.setValue("config_status", "pending", PageTemplate::persistent);
    } else {
        mainTemplate.setValue("config_status", "applied", PageTemplate::persistent);
    }
}

void AgentWebSite::clearLogPageMenu() { mainTemplate.setValue("log_page", "", PageTemplate::persistent); }

void AgentWebSite::setGeneralMenu(bool on)
{
    mainTemplate.setValue("general_configuration", menuItem(on, "/general", "General Configuration"),
                          PageTemplate::persistent);
}

void AgentWebSite::setLookupMenu(bool on)
{
    mainTemplate.setValue("lookup_evenID", menuItem(on, "/FindIDLookup", "Trace Event Lookup"),
                          PageTemplate::persistent);
}

void AgentWebSite::setEnumerateMenu(bool on)
{
    mainTemplate.setValue("enumerate_MSSQL", menuItem(on, "/Enum", "Enumerate Databases"), PageTemplate::persistent);
}

void AgentWebSite::setExtendedEventsMenu(bool on)
{
    mainTemplate.setValue("viewExEvents_MSSQL", menuItem(on, "/ViewExEvents", "View Extended Events"),
                          PageTemplate::persistent);
}

void AgentWebSite::reportCoreStatus() { agentCore.reportCoreEventStatus(); }

// The OS name is kept for every render, while OSCSSCLASS is emptied for the next render only.
void AgentWebSite::osCssClass()
{
    mainTemplate.setValue("OS", htmlEscape(settings.getOSName()), PageTemplate::persistent);
    mainTemplate.setValue("OSCSSCLASS", "", PageTemplate::nextRender);
}

// Core notices are posted first, so they reach this page's notification area. The product name and
// version are escaped; the architecture text is a fixed string.
void AgentWebSite::handleStatusPage(const http::server::request&, http::server::reply& rep,
                                    const std::shared_ptr<Session>& session)
{
    reportCoreStatus();
    const std::string body = "<h1>Audit Service Status</h1><table><tr><th>Agent</th><td>" +
                             htmlEscape(settings.getProductName()) + "</td></tr><tr><th>Version</th><td>" +
                             htmlEscape(settings.getVersion()) + "</td></tr><tr><th>Architecture</th><td>" +
                             architectureText() + "</td></tr></table>";
    rep.content = renderMainPage(session, body);
}

// The base apply step only asks the core to restart.
void AgentWebSite::saveSettings() { agentCore.requestRestart(); }

// ---- Restart ----

bool AgentWebSite::beginRestart()
{
    std::lock_guard lock(siteLock);
    if (restartInProgress) return false;
    restartInProgress = true;
    return true;
}

bool AgentWebSite::isRestarting()
{
    std::lock_guard lock(siteLock);
    return restartInProgress;
}

// A GET, or a post whose nonce fails, gets a confirmation form that carries the current nonce;
// only a failing post adds the warning. A valid post renders restart.html on its own, outside the
// main page.
void AgentWebSite::handleRestart(const http::server::request& req, http::server::reply& rep,
                                 const std::shared_ptr<Session>& session)
{
    // A restart is posted with the session's nonce; a link or a page of another site cannot trigger it.
    if (!checkActionNonce(req, *session)) {
        if (req.method == http::server::method_post)
            notifications.setMessage("The posted form does not verify with the generated form, please try again", 4);
        const std::string body =
            "<h1>Restart Service</h1><p>Apply the configuration and restart the audit service?</p>"
            "<form method=\"post\" action=\"/restart\"><input type=\"hidden\" name=\"nonce\" value=\"" +
            actionNonce(*session) + "\"><input type=\"submit\" id=\"restart\" value=\"Restart Service\"></form>";
        rep.content = renderMainPage(session, body);
        return;
    }
    PageTemplate page = staticTemplate("restart.html");
    page.setValue("PROTOCOL", "https", PageTemplate::nextRender);
    // The port is written as a JSON string literal because the page uses it inside a script; the
    // login stylesheet is inlined as text.
    page.setValue("PORT", jsonString(settings.getString(Sec::Remote, Cfg::RemoteKey::WebPort)),
                  PageTemplate::nextRender);
    page.setValue("agent_product_name", htmlEscape(settings.getProductName()), PageTemplate::nextRender);
    page.setValue("auth_style", std::string(StaticFiles::get("auth_style.css")), PageTemplate::nextRender);
    // setConfigPending(false) clears all notifications, so the applied message set next is the one
    // left for the next main page.
    setConfigPending(false);
    VLOG(Severity::info, "---") << "All changes have been applied to the running system";
    notifications.setMessage("All changes have been applied to the running system", 0);
    // When a restart is already running, saveSettings is skipped and only the message changes.
    if (beginRestart()) saveSettings();
    else notifications.setMessage("Restart already in progress", 0);
    rep.content = page.render();
}

// ---- JSON configuration interface ----

void AgentWebSite::handleConfigApi(const http::server::request& req, http::server::reply& rep,
                                   const std::shared_ptr<Session>&)
{
    // GET exports the settings through the JSON formatter into the buffer. POST imports a
    // document. Any other method gets a stock 400.
    AgentJSONConfigFormatter formatter(settings);
    BufferSource source(formatter);
    if (req.method == http::server::method_get) {
        settings.exportTo(source);
        rep.content = source.str();
        rep.setContentType("application/json; charset=utf-8");
        return;
    }
    if (req.method != http::server::method_post) {
        rep = http::server::reply::stock_reply(400);
        return;
    }
    // Replies with a JSON body of status false plus the message, under the given HTTP status.
    auto refuse = [&rep](int status, const std::string& message) {
        rep.setJson(jsonStatus(false, message));
        rep.status = status;
    };
    if (!req.isJson()) return refuse(415, "The configuration must be posted as application/json");
    // maxImportSize is 128 KiB, so a body of 131073 bytes is refused with 413 before any parsing.
    if (req.body.size() > maxImportSize) return refuse(413, "The configuration document is too large");
    // Taken whole or not at all: the document is checked before anything of it is written.
    const ConfigImport::Result checked = ConfigImport(settings).run(req.body);
    if (!checked.accepted) {
        std::string reasons;
        // Reasons are joined with "; ": reasons a and b give "a; b".
        for (const auto& reason : checked.reasons) reasons += (reasons.empty() ? "" : "; ") + reason;
        VLOG(Severity::warning, "---") << "Configuration import refused: " << reasons;
        return refuse(400, reasons);
    }
    // The checked document, not the raw body, is what is imported.
    source.setText(checked.document);
    std::string message = "Invalid Settings provided";
    // The console certificate id in force is kept before the import, so that checkWebCertificate
    // can fall back to it after the apply.
    previousWebCertId = settings.getString(Sec::Certificate, Cfg::CertificateKey::WebCertID);
    bool accepted = false;
    try {
        // A document that fails a check changes nothing: the store takes a new layer whole or not at all.
        accepted = settings.importFrom(source, true, false) && settings.save();
    } catch (const ValidationException& e) {
        message = e.what();
        accepted = false;
    } catch (const std::exception& e) {
        // No "Configuration", another API version: a clear refusal rather than a server error.
        VLOG(Severity::warning, "---") << "Configuration import refused: " << e.what();
        return refuse(400, e.what());
    }
    // A false import and a failed save both end here with the default message; a
    // ValidationException supplies its own text instead.
    if (!accepted) return refuse(400, message);
    if (rep.content.empty()) rep.content = "No content";
    rep.setContentType("text/html; charset=utf-8");
    // The first caller reloads the settings and requests the restart. When a restart is already
    // running, the reply becomes a JSON success in place of the text body.
    if (beginRestart()) {
        settings.load(0);
        saveSettings();
    } else {
        rep.setJson(jsonStatus(true, ""));
    }
}

// ---- Shared page helpers ----

void AgentWebSite::renderEventSourceIdRow(PageTemplate& page)
{
    // The row needs three things: the option on at construction, a successful read, and a
    // non-empty id. The id is escaped.
    std::string id;
    const bool shown = eventSourceIdEnabled && settings.getEventSourceIdText(id) && !id.empty();
    page.setValue("EventSourceIdRow", shown ? "<tr><td>Event Source ID</td><td>" + htmlEscape(id) + "</td></tr>" : "",
                  PageTemplate::nextRender);
}

std::string AgentWebSite::renderManagerStatusRows()
{
    namespace Key = Cfg::StateKey;
    const auto state = [this](const std::string& key) { return settings.getString(Sec::State, key); };
    // The checks run in order and the first gap decides: no agent id gives "Off", then a missing
    // group, then a missing master configuration, where version "0.0.0" counts as none.
    if (state(Key::AgentID).empty()) return "Off";
    if (state(Key::ConfigGroupID).empty() || state(Key::ConfigGroupName).empty())
        return "Vexil is not assigned a configuration group";
    if (state(Key::MasterConfigID).empty() || state(Key::MasterConfigName).empty() ||
        state(Key::MasterConfigVersion) == "0.0.0")
        return "Vexil is not assigned a master configuration";
    // The manager names these: they are escaped like any outside text.
    PageTemplate rows("<tr><td>QOMC Configuration Group</td><td>@@@QOMC_CONFIG_GROUP_NAME@@@</td></tr>"
                      "<tr><td>Master Configuration Info.</td><td>@@@QOMC_MASTER_NAME@@@ : @@@QOMC_MASTER_VERSION@@@"
                      "</td></tr>"
                      "<tr><td>Last Configuration Check Time</td><td>@@@QOMC_MASTER_GROUP_CHECK_TIME@@@</td></tr>"
                      "<tr><td>Last Configuration Apply Time</td><td>@@@QOMC_MASTER_GROUP_APPLY_TIME@@@</td></tr>"
                      "<tr><td>QOMC Status</td><td>@@@QOMC_MASTER_GROUP_STATUS@@@</td></tr>");
    // The pairs hold pointers to the key constants, so one initializer list can be iterated. Each
    // value read from State is escaped before it goes into the rows.
    for (const auto& [name, key] : {std::pair{"QOMC_CONFIG_GROUP_NAME", &Key::ConfigGroupName},
                                    {"QOMC_MASTER_NAME", &Key::MasterConfigName},
                                    {"QOMC_MASTER_VERSION", &Key::MasterConfigVersion},
                                    {"QOMC_MASTER_GROUP_CHECK_TIME", &Key::LastMasterConfigCheckTime},
                                    {"QOMC_MASTER_GROUP_APPLY_TIME", &Key::LastMasterConfigApplyTime},
                                    {"QOMC_MASTER_GROUP_STATUS", &Key::MasterConfigError}})
        rows.setValue(name, htmlEscape(state(*key)), PageTemplate::nextRender);
    return rows.render();
}

std::string AgentWebSite::policyTag(const std::string& layer, bool raw)
{
    // Raw mode and the default layer "D" return the text as given. "LR" is marked as success; any
    // other layer name is escaped and marked as an error with a warning icon.
    if (raw || layer == "D") return layer;
    if (layer == "LR") return "<span class='success'>LR</span>";
    return "<span class='error'><i class='fa fa-exclamation-triangle'></i>" + htmlEscape(layer) + "</span>";
}

std::string AgentWebSite::renderPolicyLegend()
{
    return "<div class=\"gpo-description-wrapper\"><h3>About Policies</h3><ul class=\"inline-list\">"
           "<li><b><span class=\"error\">Remote</span></b> Remote Management</li>"
           "<li><b><span class=\"error\">SGP</span></b> Super Group Policy</li>"
           "<li><b><span class=\"error\">AGP</span></b> Agent Group Policy</li>"
           "<li><b><span class=\"success\">LR</span></b> Local Registry</li>"
           "<li><b>D</b> Default Value</li></ul>"
           "<p class=\"supporting\">Remote, SGP and AGP settings are read-only and can only be edited by group policy "
           "administrator</p></div>";
}

std::string AgentWebSite::renderPasswordToggle(const std::string& fieldName)
{
    // Ids are built from the escaped field name: for a field "PW" the icon gets the id PW_EYE and
    // toggles the element #PW.
    const std::string name = htmlEscape(fieldName, true);
    return "<span id=\"" + name + "_EYE\" name=\"" + name + "_EYE\" toggle =\"#" + name +
           "\" class=\"fa fa-fw fa-eye eye-icon toggle-password\"></span>";
}

bool AgentWebSite::isNumberListText(const std::string& text)
{
    // Passes only digits, spaces, '*' and ','; an empty text also passes.
    return text.find_first_not_of("0123456789 *,") == std::string::npos;
}

// Splits on commas, trims whitespace from each item, drops empty items and cuts each item to 256
// characters. " 1 , ,2 " gives "1,2".
std::string AgentWebSite::parseNumberList(const std::string& text)
{
    std::string out;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const auto first = item.find_first_not_of(" \t\r\n\f\v");
        if (first == std::string::npos) continue;
        const auto last = item.find_last_not_of(" \t\r\n\f\v");
        item = item.substr(first, last - first + 1).substr(0, 256);
        if (!out.empty()) out += ",";
        out += item;
    }
    return out;
}

std::string AgentWebSite::architectureText() { return "AMD64 binary on " + std::to_string(64) + " bit arch"; }

// Builds an object with "status", and adds a "msg" array holding one string only when the message
// is non-empty. A child with an empty key is how property_tree writes an array element.
boost::property_tree::ptree AgentWebSite::jsonStatus(bool status, const std::string& message)
{
    boost::property_tree::ptree tree;
    tree.put("status", status);
    if (!message.empty()) {
        boost::property_tree::ptree list;
        boost::property_tree::ptree item;
        item.put_value(message);
        list.push_back({"", item});
        tree.add_child("msg", list);
    }
    return tree;
}

// 125 gives "2 minutes and 5 seconds", 120 gives "2 minutes", and any value from 0 to 59 stays in
// seconds.
std::string AgentWebSite::formatDuration(std::int64_t seconds)
{
    const std::int64_t minutes = seconds / 60;
    if (minutes == 0) return std::to_string(seconds) + " seconds";
    if (seconds == minutes * 60) return std::to_string(minutes) + " minutes";
    return std::to_string(minutes) + " minutes and " + std::to_string(seconds - minutes * 60) + " seconds";
}

// The JSON writer does the quoting and escaping. The value is then cut out between the first colon
// and the last brace; the key "v" holds no colon, so the first colon is always the separator.
std::string AgentWebSite::jsonString(const std::string& text)
{
    boost::property_tree::ptree tree;
    tree.put("v", text);
    std::ostringstream out;
    writeJson(out, tree, false);
    // {"v":"..."}\n -> "..."
    std::string json = out.str();
    const auto start = json.find(':') + 1;
    const auto end = json.rfind('}');
    json = json.substr(start, end - start);
    // Inside a script element "</script>" would end it.
    std::string safe;
    for (char c : json) {
        if (c == '<') safe += "\\u003c";
        else if (c == '>') safe += "\\u003e";
        else if (c == '&') safe += "\\u0026";
        else safe += c;
    }
    return safe;
}

// Produces year-Mon-dd hh:mm:ss in local time, the form parseLockTime reads back. The year is
// tm_year plus 1900, and tm_mon from 0 to 11 indexes the month names. A failed conversion throws.
std::string AgentWebSite::lockTimeText(std::int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) throw std::runtime_error("could not convert calendar time to local time");
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%s-%02d %02d:%02d:%02d", tm.tm_year + 1900, months[tm.tm_mon], tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::optional<std::int64_t> AgentWebSite::parseLockTime(const std::string& text)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int year = 0, day = 0, hour = 0, minute = 0, second = 0;
    char month[4] = {};
    char rest = 0;
    // sscanf must fill exactly six fields. A trailing character fills the seventh and the text is
    // refused, as is anything shorter.
    if (std::sscanf(text.c_str(), "%4d-%3[A-Za-z]-%2d %2d:%2d:%2d%c", &year, month, &day, &hour, &minute, &second,
                    &rest) != 6)
        return std::nullopt;
    std::tm tm{};
    tm.tm_mon = -1;
    for (int i = 0; i < 12; ++i)
        if (std::string(month) == months[i]) tm.tm_mon = i;
    // The month must be a known name and each field in range. Seconds up to 60 allow a leap
    // second.
    if (tm.tm_mon < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    tm.tm_year = year - 1900;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // tm_isdst of -1 lets mktime decide daylight saving for that local time, matching what
    // lockTimeText printed.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // mktime returns -1 when the time cannot be represented.
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

}  // namespace Vexil
