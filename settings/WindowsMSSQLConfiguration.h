#pragma once
// The configuration of the SQL Server agent service: the agent settings with this agent's identity, the schema of
// its own keys, objectives held encrypted (plain to every reader), the clustered-instance record, layer rules for
// objectives and the web console port, the objective statuses the console shows and the connected instances.
//
// Built once by the service entry and shared by the service, the web sites and the manager link. Public operations
// take the store's mutex; overridable operations run under the caller's lock.

#include "settings/ClusterInstanceInfo.h"
#include "settings/ObjectiveKey.h"
#include "settings/WindowsAgentsCommonConfiguration.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace MSSQL {
class MSSQLConfigurationValidator;
}

namespace Vexil {

class WindowsMSSQLConfiguration : public WindowsAgentsCommonConfiguration {
public:
    using ObjectiveStatusMap = std::map<std::string, std::vector<std::string>>;

    // Raises ValidationException when only one of the instance name and the virtual host name is set. The host
    // facts default to the process-wide provider.
    explicit WindowsMSSQLConfiguration(const ClusterInstanceInfo& info, System* system = nullptr);
    ~WindowsMSSQLConfiguration() override;

    // The store's public forms, beside the overrides below.
    using Settings::clear;
    using Settings::clone;
    using Settings::getString;
    using Settings::setString;

    std::string getObjectiveValue(const std::string& key);
    ClusterInstanceInfo getClusterInstanceInfo();
    void setDatabaseInstances(const std::map<std::string, std::string>& instances);
    std::map<std::string, std::string> getDatabaseInstances();

    // Objective statuses, keyed by the objective's plain text.
    void setObjectiveStatus(const std::string& objective, const std::vector<std::string>& statuses);
    std::vector<std::string> appendObjectiveStatus(const std::string& objective, std::vector<std::string> statuses,
                                                   const std::string& status, bool keepCurrent);
    bool hasObjectiveStatus(const std::string& objective);
    void removeObjectiveStatus(const std::string& objective);
    void clearObjectiveStatuses();
    void setAllObjectiveStatuses(const std::string& status);
    std::vector<std::string> getOrCreateObjectiveStatus(const std::string& objective);
    bool objectiveStatusContains(const std::string& objective, const std::string& status);
    // A copy of every objective's statuses.
    ObjectiveStatusMap getObjectiveStatuses();

    // Identity.
    std::string getProductName() override;
    std::string getAgentName() override;
    std::string getVersion() override { return "5.8.1"; }
    std::string getAgentShortName() override { return "mssql"; }
    std::string getStaticName() override { return "qs-mssql-Windows-"; }
    std::string getDocumentationId() override { return "VXM581"; }
    std::uint32_t getSeverityCount() override { return 3; }
    std::uint32_t getAverageEventSize() override { return 8192; }
    std::string getAgentType() override { return "AGENT_TYPE_MSSQL"; }

    std::vector<NetworkAdapter> getIPAddresses() override;
    void getAgentDetails(boost::property_tree::ptree& tree) override;
    void convertLegacyObjectives(LoadedLayer& layer) override;
    std::string resolveHostIP(const SettingsLock& lock) override;

    // Brings every objective of "Objective" to the current alert-level list (runs after every load).
    virtual void convertLegacyAuditPolicies(const SettingsLock& lock);
    virtual std::string parseAuditPolicyCriticalities(const SettingsLock& lock, const std::string& objective);

protected:
    WindowsMSSQLConfiguration(const WindowsMSSQLConfiguration& other, const SettingsLock& otherLock);

    std::string getString(const SettingsLock& lock, const std::string& section, const std::string& key) const override;
    std::optional<std::string> getOptionalString(const SettingsLock& lock, const std::string& section,
                                                 const std::string& key) const override;
    void setString(const SettingsLock& lock, const std::string& section, const std::string& key,
                   const std::string& value) override;
    void clear(const SettingsLock& lock) override;
    std::unique_ptr<Settings> clone(const SettingsLock& lock) const override;
    void validateLayer(const SettingsLock& lock, std::uint32_t version, LoadedLayer& layer) override;
    std::uint32_t upgradeLayer(const SettingsLock& lock, std::uint32_t version, LoadedLayer& layer) override;
    bool acceptKeyFromLayer(const SettingsLock& lock, const std::string& section, const std::string& key,
                            const SettingsLayer* layer) override;
    void onLoaded(const SettingsLock& lock) override;
    // With "Config"/"UnencryptedObj" set, objectives are saved in plain form (they are encrypted again on load).
    bool shouldSaveKey(const SettingsLock& lock, const std::string& section, const std::string& key,
                       std::string& value) override;

    // Objective status under the caller's lock (inside onLoaded).
    void resetObjectiveStatus(const std::string& objective);

    // Conversions of a layer's objectives and of the older file output.
    void renumberPersistentObjectives(LoadedLayer& layer);
    void convertEncodedObjectives(LoadedLayer& layer);
    void encryptPlainObjectives(LoadedLayer& layer);
    void convertLegacyFileExport(LoadedLayer& layer);
    std::string legacyFileOutputPath(LoadedLayer& layer) const;

    bool isClusterMode() const { return info_.isClusterMode(); }
    // The stored form of a plain objective: encrypted, or empty when encryption fails.
    std::string protectObjective(const std::string& plain) const;

private:
    std::shared_ptr<MSSQL::MSSQLConfigurationValidator> schema_;
    std::map<std::string, std::string> databaseInstances_;
    ObjectiveStatusMap objectiveStatuses_;
    ClusterInstanceInfo info_;
    ObjectiveKey objectiveKey_;
};

}  // namespace Vexil
