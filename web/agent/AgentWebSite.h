#pragma once
// The console site every agent shares: static files, the main page with its menu and notification area, the login
// with lock-out, the password set-up, the JSON configuration interface and the restart. The SQL Server site derives
// from it, supplies its status page and apply step, and adds its own routes.
//
// A page handler renders its body into the main page:
//
//   void MySite::handleThing(const request& req, reply& rep, const std::shared_ptr<Session>& session) {
//       reportCoreStatus();
//       std::string body = "<h1>Thing</h1>" + htmlEscape(value);
//       if (req.method == http::server::method_post) { ...; setConfigPending(true); }
//       rep.content = renderMainPage(session, body);
//   }
//
// State-changing posts carry a nonce: forms through Vexil::Form (kept in the session under "Form"), the restart and
// the log-out through the session's action nonce (actionNonce / checkActionNonce). The request filter has already
// refused cross-site requests and sessions without a login when a handler runs.

#include "common/PasswordAuth.h"
#include "web/site/Form.h"
#include "web/site/FormToken.h"
#include "web/site/NotificationArea.h"
#include "web/site/PageTemplate.h"
#include "web/site/WebSite.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Vexil {

class AgentConsoleCore;
class AgentSettings;
struct DestinationConfig;
struct ManagerTarget;

class AgentWebSite : public WebSite {
public:
    // The fixed console user; compared without regard to case.
    static constexpr const char* consoleUser = "vexil";
    // Largest JSON configuration document an import takes.
    static constexpr std::size_t maxImportSize = 128 * 1024;

    AgentWebSite(AgentConsoleCore& agentCore, AgentSettings& settings, const std::string& cookieName);
    ~AgentWebSite() override;

    // The status page; the SQL Server site replaces it.
    virtual void handleStatusPage(const http::server::request& req, http::server::reply& rep,
                                  const std::shared_ptr<Session>& session);
    virtual void handleRestart(const http::server::request& req, http::server::reply& rep,
                               const std::shared_ptr<Session>& session);
    // The apply step: the configuration is written and the agent's full reset requested.
    virtual void saveSettings();
    // Sets "EventSourceIdRow" of the page for its next rendering: the "Event Source ID" row when the option was on
    // when the site was built and an ID is configured, else nothing.
    virtual void renderEventSourceIdRow(PageTemplate& page);
    virtual void osCssClass();
    // Posts a problem of the event source id as a persistent warning; the SQL Server site inherits it.
    virtual void eventSourceIdHook(const std::string& message);

    // ---- Main page ----
    // The main page with the body in its content; the session's nonces are written into it.
    std::string renderMainPage(const std::shared_ptr<Session>& session, const std::string& content,
                               const std::string& scripts = "");
    void setConfigPending(bool pending);
    void clearLogPageMenu();
    void setGeneralMenu(bool on);
    void setLookupMenu(bool on);
    void setEnumerateMenu(bool on);
    void setExtendedEventsMenu(bool on);
    NotificationArea& getNotificationArea() { return notifications; }
    PageTemplate& getMainTemplate() { return mainTemplate; }
    // Asks the agent core to post or clear its notices (every page does this first).
    void reportCoreStatus();

    // ---- Nonces of actions that are not forms (restart, log-out) ----
    // The session's action nonce, made on first use.
    static std::string actionNonce(Session& session);
    // True once for the exact current nonce of a POST; the nonce is then replaced.
    static bool checkActionNonce(const http::server::request& req, Session& session);

    // ---- Login ----
    bool requestFilter(const http::server::request& req, http::server::reply& rep,
                       const std::shared_ptr<Session>& session);
    void handleLoginPage(const http::server::request& req, http::server::reply& rep,
                         const std::shared_ptr<Session>& session);
    void handleLoginValidate(const http::server::request& req, http::server::reply& rep,
                             const std::shared_ptr<Session>& session);
    void handleSetupPage(const http::server::request& req, http::server::reply& rep,
                         const std::shared_ptr<Session>& session);
    void handleLogout(const http::server::request& req, http::server::reply& rep,
                      const std::shared_ptr<Session>& session);
    bool isUserAuthorized(const std::string& user, const std::string& password);
    // True while no console password is set: the console then serves loopback clients and the set-up page only.
    bool isSetupMode();

    // ---- JSON interface and restart ----
    void handleConfigApi(const http::server::request& req, http::server::reply& rep,
                         const std::shared_ptr<Session>& session);
    bool beginRestart();
    bool isRestarting();

    // ---- Configuration pages (one source file each) ----
    void handleAgentLogPage(const http::server::request& req, http::server::reply& rep,
                            const std::shared_ptr<Session>& session);
    Form renderAgentLogPage();
    void saveAgentLogSettings(Form& form);

    void handleCertificatePage(const http::server::request& req, http::server::reply& rep,
                               const std::shared_ptr<Session>& session);
    Form buildCertificateForm();
    void saveCertificateSettings(Form& form);

    void handleRemotePage(const http::server::request& req, http::server::reply& rep,
                          const std::shared_ptr<Session>& session);
    // The access page's form; its script goes to scripts.
    Form renderRemotePage(std::string& scripts);
    void saveAccessSettings(Form& form);
    // The rows of manager server n (none: the empty rows of server 1), their fields appended to the form.
    std::string renderManagerRows(Form& form, unsigned n, const ManagerTarget* server);
    void checkManagerSettings(Form& form);
    // Shown in place of a stored key; posted back, it keeps the stored key.
    static const std::string storedSecretPlaceholder;

    void handleDebugLogPage(const http::server::request& req, http::server::reply& rep,
                            const std::shared_ptr<Session>& session);
    Form renderDebugLogPage();
    // The debug log this site started last, as a download.
    void handleDebugLogDownload(const http::server::request& req, http::server::reply& rep,
                                const std::shared_ptr<Session>& session);
    static std::string colourLogLine(const std::string& level);
    // After an apply: a console certificate the store does not hold gives way to the one in force before.
    void checkWebCertificate();

    // ---- Network destinations page ----
    void handleNetworkPage(const http::server::request& req, http::server::reply& rep,
                           const std::shared_ptr<Session>& session);
    Form& renderNetworkPage(Form& form);
    // The page's script for the event source id values of this request (type, text, error text).
    std::string renderNetworkScripts(std::uint32_t idType, const std::string& idText, const std::string& idError);
    // Row n of the network (file) destinations, its fields appended to the form; none: the empty row.
    std::string renderDestinationRows(Form& form, unsigned n, const DestinationConfig* destination);
    std::string renderFileOutputRows(Form& form, unsigned m, const DestinationConfig* destination);
    void saveNetworkSettings(Form& form);
    void checkDestinationPorts();
    void checkDestinationFormat();
    // The Event Options section: set into the page template; its three fields are returned.
    std::vector<std::shared_ptr<Field>> renderEventOptions(PageTemplate& page);
    void getEventSourceIdSetting(std::uint32_t& type, std::string& text);
    void renderEventSourceIdScript(PageTemplate& script, std::uint32_t idType, const std::string& idText,
                                   const std::string& idError);

    void handleStatsPage(const http::server::request& req, http::server::reply& rep,
                         const std::shared_ptr<Session>& session);
    // The plot of a byte history: one point per closed window from start, the running window at now.
    static std::string graphPoints(const std::vector<double>& history, std::int64_t start, std::int64_t window);
    // The destination table with the last heartbeat (the SQL Server pages show it).
    std::string renderDestinationSummary();
    // "Mon, 2024-Jan-08 13:45:10 " in local time, or in UTC followed by the local offset when Config/UseUTC is set.
    std::string formatTime(std::chrono::system_clock::time_point t);
    static std::string formatUtcOffset();
    std::string appendUtcOffset(const std::string& text);

    // ---- Shared page helpers ----
    static std::string policyTag(const std::string& layer, bool raw);
    // The managed configuration's state from section "State": "Off", a text saying what is not assigned, or the
    // rows of the configuration group and master configuration (values escaped).
    std::string renderManagerStatusRows();
    static std::string renderPolicyLegend();
    static std::string renderPasswordToggle(const std::string& fieldName);
    static bool isNumberListText(const std::string& text);
    static std::string parseNumberList(const std::string& text);
    static std::string architectureText();
    // The "Select the Alert Level" row of the audit policy forms; its four selects are added to the form.
    static std::string renderCriticalityRow(Form& form, const std::string& native, const std::string& syslog,
                                            const std::string& cef, const std::string& leef);
    static boost::property_tree::ptree jsonStatus(bool status, const std::string& message);
    static std::string formatDuration(std::int64_t seconds);
    // A text as a JSON string literal, for values written into a script.
    static std::string jsonString(const std::string& text);

    // Local time as State/AgentLockEndTime holds it ("2024-Jan-05 14:03:00"); empty when it cannot be read.
    static std::string lockTimeText(std::int64_t seconds);
    static std::optional<std::int64_t> parseLockTime(const std::string& text);

protected:
    PageTemplate mainTemplate;
    AgentConsoleCore& agentCore;
    NotificationArea notifications;
    AgentSettings& settings;
    std::mutex siteLock;
    bool restartInProgress = false;
    PageTemplate loginTemplate;
    bool eventSourceIdEnabled = false;
    std::string debugLogPath;
    std::int32_t debugLogDuration = 0;
    std::string previousWebCertId;

    // Serves an embedded static file at the path.
    void addStatic(const std::string& path, const std::string& file, const std::string& contentType);

private:
    void setCommonPlaceholders();
    void registerRoutes();
    bool refuseCrossSite(const http::server::request& req, http::server::reply& rep);
    bool setupFilter(const http::server::request& req, http::server::reply& rep);
    // Under loginMutex_: clears the lock and the count in memory and in the settings.
    void unlockLocked();
    std::int64_t lockEndLocked(std::int64_t now);
    // Answers a login post while the console is locked (or unlocks it when the lock has ended): true when answered.
    bool answerLocked(http::server::reply& rep);
    // Under loginMutex_: one log line for the posts refused during a lock, when there were any.
    void reportRefusedWhileLocked();

    void startDebugLogFrom(Form& form);
    // The default debug log folder lies in the Windows folder, which every Windows host has; the host's drive
    // folder gets it when it is missing, owner-only.
    void prepareDefaultDebugFolder();
    // Config/UseUTC; set when it cannot be read.
    bool useUtc();
    // Guards the debug log path, duration and file of the site.
    std::mutex debugLogMutex_;
    std::string debugLogFile_;

    // Pages that fill and render the shared main template take this around both.
    std::mutex pageMutex_;
    // The count, the lock and the password change together, under this lock.
    std::mutex loginMutex_;
    bool authenticationEnabled = false;
    PasswordAuth consolePassword;
    std::int32_t loginAttempts = 1;
    bool locked = false;
    std::uint64_t refusedWhileLocked_ = 0;
    // Held by the one login post whose password is being checked.
    std::timed_mutex passwordCheck_;
    // Login posts waiting for their turn at the check.
    std::atomic<std::size_t> waitingForCheck_{0};
    // The login form's nonces: checked without a stored session, so that no flood of new sessions can void them.
    FormToken loginTokens_;
};

}  // namespace Vexil
