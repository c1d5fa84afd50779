#pragma once
// The agent-manager link: one worker thread with an I/O context of its own, on which a chain of HTTPS requests
// keeps the agent known to the manager. The completion of each request decides what comes next: at once, or
// queued for later on the timer of its type (a later request of a type replaces an earlier one not yet fired).
// Everything agent-specific goes through the pure operations that the agent's own handler implements.
//
// Threads: start, stop and lastPingTime are called from other threads; everything else runs on the link thread,
// one handler at a time, without locks.
//
// A start while the link runs (the agent core's reset) makes the link begin a new pass with the settings as they
// are then, once the exchange under way has its answer and an acknowledgement under way has ended: the caller never
// waits for the manager.

#include "common/Thread.h"
#include "events/NetworkTarget.h"
#include "settings/SettingError.h"

#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace Curl {
class Easy;
}

namespace Vexil {

class Version;
using ManagerServer = ManagerTarget;

// The waits the design fixes. The program runs with these defaults; tests shorten them.
struct RemoteTimings {
    std::chrono::seconds wakeUp{300};                     // no manager answered: a new pass after this
    std::chrono::seconds retry{30};                       // connect, reconnect, version and upgrade retries
    std::chrono::seconds registerRetry{2400};             // after a failed registration
    std::chrono::seconds registerAfterConfigFailure{24};  // after a failed config request
    std::chrono::seconds configAfterRegister{5};
    std::chrono::seconds installerWatchdog{600};  // the installer is expected to replace the agent within this
    // After an upgrade failed, no upgrade is started before the first of these has passed; the same release waits
    // twice as long after each further failure, up to the limit.
    std::chrono::seconds failedUpgradeRetry{30};
    std::chrono::seconds failedUpgradeRetryLimit{3600};
    // A download that has not ended within this is given up.
    std::chrono::seconds downloadLimit{3600};
    // The most a release's installer may hold when its meta file declares no size.
    std::uint64_t largestRelease = 256ull * 1024 * 1024;
    // The manager's own delays (nextPing, NextCallAfter) are never shorter: a manager cannot make the link spin.
    std::chrono::seconds minimumManagerDelay{1};
    std::chrono::milliseconds requestTimeout{35000};
    std::chrono::milliseconds connectTimeout{30000};
    // How long after a configuration was taken a stop still waits for its acknowledgement to reach the manager:
    // well inside the 5 s in which a stop is answered, which the rest of the stop needs too.
    std::chrono::milliseconds acknowledgementWait{3000};
};

enum RequestType : std::int32_t {
    WakeUp = 0,
    ApiVersion = 1,
    Connect = 2,
    Reconnect = 3,
    Register = 4,
    Config = 5,
    Ping = 6,
    InstallerWatchdog = 7,
};

// Taken and in effect (ok set; errors name the settings left out that differ from those in force), or the setting
// errors of a configuration that was not taken. The acknowledgement carries the errors either way.
struct ApplyResult {
    bool ok = false;
    std::vector<SettingError> errors;
};

// The "settingErrors" array of an acknowledgement: {"settingErrorCode": n, "settingErrorTime": "..."} each.
std::string settingErrorsToJSON(const std::vector<SettingError>& errors);

class RemoteHandler : public Thread {
public:
    explicit RemoteHandler(const RemoteTimings& timings = {});
    ~RemoteHandler() override;

    // Starts the link; while it runs, makes it begin a new pass (see above) without waiting.
    void start() override;
    // Waits (bounded) for an outstanding acknowledgement, then stops the context and joins the thread.
    void stop() override;
    // The thread body.
    void operator()() override;

    // The time of the last ping answered with "none"; nothing before the first.
    std::optional<std::chrono::system_clock::time_point> lastPingTime();

    // Helpers with no state of the link, public for their tests.
    // N - a + d, d drawn uniformly from 0 to 2a.
    static std::int32_t jitter(std::int32_t centre, std::int32_t spread);
    static bool isValidUuid(const std::string& text);
    // A manager's token as every later URL carries it: non-empty, URL-safe and bounded.
    static bool isValidManagerToken(const std::string& token);
    static bool isValidConfigGroupName(const std::string& name);
    // True, or throws (the version parser's error, or ValidationException "invalid version for MasterConfig").
    static bool isValidMasterConfigVersion(const std::string& text);
    static std::string formatStatusTime(std::int64_t secondsSince1970);
    static std::string formatConfigStatus(const std::string& text);
    // "hh:mm:ss[.fraction]" as whole seconds (the fraction dropped). Throws std::invalid_argument.
    static std::int64_t parseDuration(const std::string& text);

    // The request URLs for the current manager and token.
    std::string buildServerUrl(const std::string& path) const;
    std::string buildApiUrl(const std::string& path, const std::string& segment) const;
    std::string buildProductUrl(const std::string& last, const std::string& first) const;
    std::string buildAgentUrl(const std::string& path, const std::string& middle, const std::string& first,
                              const std::string& last) const;
    // A host's addresses as a pretty-printed JSON array of texts.
    std::string buildHostInfoJSON();

protected:
    using Task = std::function<void()>;

    void onStop() override;

    // ---- Agent-specific operations ----
    virtual std::vector<ManagerServer> getManagerServers() = 0;
    virtual std::string getAgentDescriptionJSON() = 0;
    virtual std::string getAgentToken() = 0;
    virtual std::string getManagerToken() = 0;
    virtual bool isStrictCertificateCheck() = 0;
    virtual void setManagerToken(const std::string& token) = 0;
    // False when the upgrade is not started now (the release failed a short while ago): the link goes on pinging.
    virtual bool startUpgrade(const std::string& version) = 0;
    virtual ApplyResult applyConfiguration(const boost::property_tree::ptree& configuration,
                                           const Version& apiVersion) = 0;
    virtual std::string getAgentID() = 0;
    virtual std::string getMasterConfigID() = 0;
    virtual std::string getMasterConfigVersion() = 0;
    virtual std::string getMasterConfigName() = 0;
    virtual std::string getAgentsPathSegment() = 0;
    virtual std::string getProductName() = 0;
    virtual std::string getAgentType() = 0;
    virtual std::string getOSName() = 0;
    virtual std::string getHostIP() = 0;
    virtual std::string getVersion() = 0;
    virtual std::string getWebPort() = 0;
    virtual void setAgentID(const std::string& id) = 0;
    virtual std::string getSettingsKey() = 0;
    virtual void setMasterConfigID(const std::string& id) = 0;
    virtual void setConfigGroupID(const std::string& id) = 0;
    virtual void setConfigGroupName(const std::string& name) = 0;
    virtual void saveSettings() = 0;
    virtual void setMasterConfigName(const std::string& name) = 0;
    virtual void setMasterConfigVersion(const std::string& version) = 0;
    virtual void setLastMasterConfigCheckTime(const std::string& text) = 0;
    virtual void setLastMasterConfigApplyTime(const std::string& text) = 0;
    virtual void setMasterConfigError(const std::string& html) = 0;
    // Records the registration's answer (the agent's ID, its group and master configuration) and saves that, so that
    // a reset's load on another thread cannot undo it. This default makes the steps one after another.
    virtual void recordRegistration(const std::string& agentID, const std::string& groupID,
                                    const std::string& groupName, const std::string& masterID);
    // Records a configuration applied (its ID, name and version and the time) and saves that, so that a reset's load
    // on another thread cannot undo it. This default makes the steps one after another.
    virtual void recordAppliedConfiguration(const std::string& id, const std::string& name, const std::string& version,
                                            const std::string& applyTime);
    // The link thread begins a pass; the handler may drop state of a previous run.
    virtual void onThreadStart() {}

    // ---- The chain ----
    void startNextManager();
    void sleepUntilRemoteSet();
    void wakeUp();
    void queueRequest(std::int32_t type, Task task, std::int64_t delaySeconds);
    void queueRetry(std::int32_t type, Task task, std::int64_t delaySeconds);
    void scheduleNextRequest();
    void setAuthentication();
    bool verifyPeerCertificate(X509_STORE_CTX* store);
    void touchLastPingTime();

    void RequestAPIVersion();
    void handleAPIResult(const boost::system::error_code& error);
    void Connect();
    void ConnectResult(const boost::system::error_code& error);
    void Reconnect();
    void ReconnectResult(const boost::system::error_code& error);
    void Ping();
    void PingResult(const boost::system::error_code& error);
    void RequestRegister();
    void RegisterResult(const boost::system::error_code& error);
    void RequestConfig();
    void RequestConfigResult(const boost::system::error_code& error);
    void SettingAcknowledge(const ApplyResult& result);
    void SettingAcknowledgeResult(const boost::system::error_code& error);

    // Starts the prepared request as an exchange that the queue does not cut off: a request falling due meanwhile
    // waits until the result is in, or until the request's own time bound has passed.
    void performExchange(std::function<void(const boost::system::error_code&)> handler);
    // A long exchange (a download) keeps the manager's ping pace: when a ping is due, pingBetween sends it and goes
    // on with next once it has ended, whatever its outcome. Its action is not taken up.
    bool pingDue();
    void pingBetween(Task next);

    // For the handler's own requests.
    Curl::Easy& client();
    long responseStatus();
    // The URL as a log record may show it: the manager's token replaced.
    std::string safeUrl(const std::string& url) const;
    // A manager's answer for a log record: bounded, the token replaced.
    std::string safeBody(const std::string& body) const;
    // A refused request: an expired or wrong key ("401") apart from other refusals. agentRecord: the registration
    // and configuration records (errors, " : " before the body); otherwise a key failure is a debug record.
    void logHttpFailure(const std::string& prefix, long status, const std::string& body, bool agentRecord = false,
                        const char* channel = "Remote");
    // Parses an answer body (bounded nesting); a stop of the link ends a long one. Throws the property tree's
    // json_parser_error.
    void parseAnswer(const std::string& body, boost::property_tree::ptree& tree);
    // Runs a task on the link thread as soon as it is free (not once the pass has ended).
    void post(Task task);
    // Starts the prepared request; the handler runs with its result unless the pass has ended meanwhile.
    void perform(std::function<void(const boost::system::error_code&)> handler);

    const RemoteTimings timings_;
    ManagerServer currentManager;
    std::string managerToken;
    bool masterConfigApplied = false;
    std::int64_t nextCallAfter = 3600;

private:
    struct Impl;
    // Set from the moment a configuration is applied until its acknowledgement has ended either way.
    void setAcknowledgementPending(bool pending);
    bool acknowledgementPending();
    bool exchangeInFlight();
    // A version, connect or reconnect begins a session with the manager: nothing queued or armed before is left
    // to fire into it.
    void beginSession();
    // The state of one pass: read from the settings at its beginning, dropped at its end.
    void beginPass();
    void endPass();
    void preparePing();
    void noteNextPing(std::int64_t seconds);

    std::unique_ptr<Impl> impl_;
};

}  // namespace Vexil
