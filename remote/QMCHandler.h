#pragma once
// The agent-manager link of this agent: binds the link's agent-specific operations to the agent's settings and to
// the agent core, applies a managed configuration through the service and runs the upgrade chain (release, signed
// meta file, installer in chunks, check against the meta file, installer start with a watchdog).

#include "remote/ManagedAgent.h"
#include "remote/RemoteHandler.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Vexil {

class AgentSettings;

class QMCHandler : public RemoteHandler {
public:
    // Neither is owned: the agent core owns the handler and outlives it, the configuration outlives both.
    QMCHandler(ManagedAgent& service, AgentSettings& settings, const RemoteTimings& timings = {});
    ~QMCHandler() override;

    // ---- The link's agent-specific operations ----
    std::vector<ManagerServer> getManagerServers() override;
    std::string getAgentDescriptionJSON() override;
    std::string getAgentToken() override;
    std::string getManagerToken() override;
    bool isStrictCertificateCheck() override;
    void setManagerToken(const std::string& token) override;
    bool startUpgrade(const std::string& version) override;
    ApplyResult applyConfiguration(const boost::property_tree::ptree& configuration, const Version& apiVersion) override;
    std::string getAgentID() override;
    std::string getMasterConfigID() override;
    std::string getMasterConfigVersion() override;
    std::string getMasterConfigName() override;
    std::string getAgentsPathSegment() override { return "agents"; }
    std::string getProductName() override;
    std::string getAgentType() override;
    std::string getOSName() override;
    std::string getHostIP() override;
    std::string getVersion() override;
    std::string getWebPort() override;
    void setAgentID(const std::string& id) override;
    std::string getSettingsKey() override;
    void setMasterConfigID(const std::string& id) override;
    void setConfigGroupID(const std::string& id) override;
    void setConfigGroupName(const std::string& name) override;
    void saveSettings() override;
    void setMasterConfigName(const std::string& name) override;
    void setMasterConfigVersion(const std::string& version) override;
    void setLastMasterConfigCheckTime(const std::string& text) override;
    void setLastMasterConfigApplyTime(const std::string& text) override;
    void recordRegistration(const std::string& agentID, const std::string& groupID, const std::string& groupName,
                            const std::string& masterID) override;
    void recordAppliedConfiguration(const std::string& id, const std::string& name, const std::string& version,
                                    const std::string& applyTime) override;
    void setMasterConfigError(const std::string& html) override;

    // ---- The upgrade chain ----
    void RequestRelease(const std::string& version);
    void RequestMetaFile();
    void RequestDownload();
    void ReleaseResult(const boost::system::error_code& error);
    void MetaFileResult(const boost::system::error_code& error);
    void DownloadResult(const boost::system::error_code& error);
    void reportUpgradeFailure(const std::string& reason);
    void reportUpgradeFailureResult(const boost::system::error_code& error);

    // The folder of Config "UpgradePath" as a local path: a path inside the system root as it stands (the
    // default), a Windows path through the drive mapping.
    static std::string upgradeFolder(const std::string& setting);

private:
    struct Upgrade;

    // Sets State values and saves them in one locked step.
    void saveState(const std::vector<std::pair<std::string, std::string>>& values);

    // Sends one request of the chain to the manager's download API (renewed handle for the failure report).
    void sendUpgradeRequest(const std::string& path, const boost::property_tree::ptree* body, bool renew,
                            void (QMCHandler::*handler)(const boost::system::error_code&));
    // The common start of a chain handler: false (after logging and the retry or report) when the answer is not a
    // parsed "success". prefix texts: transport, status, not-success.
    bool readUpgradeAnswer(const boost::system::error_code& error, boost::property_tree::ptree& answer,
                           const char* transportText, const char* statusText, const char* refusedText,
                           const std::string& refusedReport, const std::function<void()>& retry);
    void retryWithReconnect();
    // A failed step of an upgrade that is not reported: the back-off, then the manager is asked again.
    void retryUpgrade();
    void startInstaller();
    // Records that the upgrade under way failed: the back-off before the next attempt starts now, and the part
    // file goes.
    void noteUpgradeFailure();
    // The manager the link talks to, as its back-off is kept.
    std::string managerName() const;
    // The most the installer under way may hold: the size its meta file declares, never more than a release may.
    std::uint64_t sizeBound() const;

    ManagedAgent& service_;
    AgentSettings& settings_;
    std::unique_ptr<Upgrade> upgrade_;
};

}  // namespace Vexil
