#pragma once
// The agent's configuration model on the layered settings store: typed working copies of what the agent runs with
// (destinations, agent-manager servers, event source identifier), the host address in force, the working key of the
// encrypted settings and the agent's identity texts. onLoaded fills the copies after every load, onBeforeSave writes
// them back before every save. Abstract: the product answers its own identity (getProductName and the others).
//
// Locking follows the store: public operations take the mutex; overridable operations taking a SettingsLock run
// under the caller's lock. Those marked "locks" take the mutex themselves, so their caller must not hold it.

#include "common/AES256CipherAuth.h"
#include "common/NetworkAdapter.h"
#include "events/DestinationConfig.h"
#include "events/NetworkTarget.h"
#include "settings/EventSourceIdConfig.h"
#include "settings/Settings.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Vexil {

class LoadedLayer;
class System;
class Version;

class AgentSettings : public Settings {
public:
    // Placeholders of authentication keys that were never configured: "not set" to every reader.
    static const std::string placeholderManagerAuthKey;
    static const std::string placeholderDestinationAuthKey;

    // How long the host-address check waits for the host's first IPv4 address.
    struct HostAddressTiming {
        int tries = 10;
        std::chrono::milliseconds retryDelay{500};
    };

    AgentSettings();
    ~AgentSettings() override;
    using Settings::clear;

    // Destinations and manager servers (working copies).
    std::vector<DestinationConfig> getDestinations();
    // Sets the product and version texts of every output format, keeps the list and writes it into the tree.
    void setDestinations(std::vector<DestinationConfig> list);
    std::vector<DestinationConfig> getHeartbeatDestinations(bool force);
    std::uint64_t getCachePerDestination();
    // Events of getAverageEventSize bytes that fit into that many MiB. Does not lock.
    std::uint64_t cacheSizeMBToEvents(std::uint32_t megabytes);
    // The clear authentication key of the first manager server; empty when none is set. Locks.
    std::string getManagerAuthKey();
    // Puts every authentication key (a manager's or a destination's) of a configuration (sections of keys) in the
    // text it is stored as in any layer: encrypted under this configuration's working key, as the local layer keeps
    // it. Other keys' values stay as given. Locks once for the whole configuration.
    void storeAuthKeys(boost::property_tree::ptree& configuration);
    // Whether two texts of the key hold the same value: equal, or an authentication key's that decrypt alike (under
    // this configuration's working key, the transport key, or in clear). Locks.
    bool sameValue(const std::string& section, const std::string& key, const std::string& a, const std::string& b);
    // A digest of each value of a layer (sections of keys) by "section\nkey", an authentication key's of what it
    // decrypts to, so that two states of a layer compare by value. Locks once for the whole layer.
    std::map<std::string, std::string> valueDigests(const boost::property_tree::ptree& layer);

    // The first MAC address of the host, made once per process. Does not lock.
    std::string getAgentToken();

    // The store's local-only lists (filled while the object is built, never changed afterwards). They take the
    // mutex for the copy, so a caller must not hold it.
    std::vector<std::string> getLocalSections();
    std::vector<KeyPair> getLocalConfigKeys();

    void refreshHostIP();
    // The working key of the encrypted settings. Does not lock.
    std::string getSettingsKey() const { return settingsKey; }

    // Event source identifier: each setter writes its key and re-reads the record.
    void setEventSourceId(const std::string& registryPath);
    void setEventSourceIdType(std::uint32_t type);
    void setEventSourceIdText(const std::string& text);
    EventSourceIdConfig getEventSourceIdConfig() const { return eventSourceId; }  // does not lock

    // Console accessors.
    std::vector<std::string> getRestrictIPList();
    std::string getUpgradePath();
    // The PEM public key of the release check: Config "ReleaseSigningKey", by default the built-in key.
    std::string getReleaseSigningKey();
    bool localDestinationsIgnored();
    bool localFileDestinationsIgnored();
    bool localObjectivesIgnored();
    bool legacyPolicyDestinationsFound();
    bool legacyPolicyFileDestinationsFound();

    // The defaults the schema registers for the private key and the two authentication keys.
    const std::string& getAgentKeyCandidate() const { return agentKeyCandidate; }
    std::string getDefaultAuthKeyText() const { return defaultAuthKey.serialize(); }
    std::string getDefaultTlsAuthKeyText() const { return defaultTlsAuthKey.serialize(); }

    // Host facts used for addresses, names and the agent token (the process-wide provider by default).
    void setSystem(System& system) { system_ = &system; }
    void setHostAddressTiming(const HostAddressTiming& timing) { hostAddressTiming_ = timing; }

    // The versions this agent's manager protocol supports, lowest and highest of each range.
    static const std::vector<std::pair<std::string, std::string>>& supportedVersions();

    // ---- Overridable operations added by the agent settings ----
    virtual std::string getHostIPNoLock();
    virtual std::string getHostIP();  // locks
    virtual std::string getVendorInitials() { return "QS"; }
    virtual std::string getOSName() { return "WINDOWS"; }
    virtual std::string getOSType() { return "AGENT_OS_WINDOWS"; }
    virtual std::string getProductName() = 0;
    virtual std::string getAgentName() = 0;
    virtual std::string getVersion() = 0;
    virtual std::string getAgentShortName() = 0;
    virtual std::string getStaticName() = 0;
    virtual std::string getDocumentationId() = 0;
    virtual std::uint32_t getSeverityCount() = 0;
    virtual std::uint32_t getAverageEventSize() = 0;
    virtual std::string getAgentType() = 0;
    virtual std::vector<ManagerTarget> getQOMServers();  // locks
    virtual void setQOMServers(const std::vector<ManagerTarget>& list);  // locks
    virtual std::string getQOMCToken();  // locks, as do the state accessors below
    virtual void setQOMCToken(const std::string& token);
    virtual std::string getAgentID();
    virtual std::string getMasterConfigID();
    virtual std::string getConfigGroupID();
    virtual std::string getConfigGroupName();
    virtual std::string getMasterConfigName();
    virtual std::string getMasterConfigVersion();
    virtual std::vector<NetworkAdapter> getIPAddresses();
    // The identifier text for events; true when events carry it. Does not lock.
    virtual bool getEventSourceIdText(std::string& text);
    // The agent description. Takes the mutex once per value, so the caller must not hold it.
    virtual void getAgentDetails(boost::property_tree::ptree& tree);
    virtual void initKeyExclusions();
    virtual void clearKeyExclusions();
    virtual bool isEventSourceIdEnabled() { return eventSourceIdEnabled; }
    virtual void convertLegacyObjectives(LoadedLayer& layer);
    virtual void convertLegacyDestinations(LoadedLayer& layer);
    virtual std::string resolveHostIP(const SettingsLock& lock);
    virtual void fromObjects(const SettingsLock& lock, EventSourceIdConfig& record);
    virtual void readEventSourceId(const SettingsLock& lock, EventSourceIdConfig& record);

protected:
    // The copy a clone starts from: everything but the host address, which the copy resolves on its own load.
    AgentSettings(const AgentSettings& other, const SettingsLock& otherLock);

    // Overrides of the store.
    void clear(const SettingsLock& lock) override;
    std::uint32_t detectSchemaVersion(const SettingsLock& lock, LoadedLayer& layer) override;
    void validateLayer(const SettingsLock& lock, std::uint32_t version, LoadedLayer& layer) override;
    std::uint32_t upgradeLayer(const SettingsLock& lock, std::uint32_t version, LoadedLayer& layer) override;
    bool acceptKeyFromLayer(const SettingsLock& lock, const std::string& section, const std::string& key,
                            const SettingsLayer* layer) override;
    void onLoaded(const SettingsLock& lock) override;
    void onBeforeSave(const SettingsLock& lock) override;
    bool shouldSaveKey(const SettingsLock& lock, const std::string& section, const std::string& key,
                       std::string& value) override;

    // Destinations and manager servers in the tree.
    void readDestinations(const SettingsLock& lock, std::vector<DestinationConfig>& list);
    void writeDestinations(const SettingsLock& lock, const std::vector<DestinationConfig>& list);
    // The highest n of the keys prefix + n + field in "Network"; 0 when there is none.
    unsigned highestIndex(const SettingsLock& lock, const std::string& prefix, const std::string& field);
    void readManagerServers(const SettingsLock& lock, std::vector<ManagerTarget>& list);
    void writeManagerServers(const SettingsLock& lock, const std::vector<ManagerTarget>& list);
    std::string getDestinationAuthKey(const SettingsLock& lock, unsigned index);
    // The clear key of a stored authentication key; empty when it cannot be read or is a placeholder.
    // The clear value of a text of the key: an authentication key's decrypted (under the working key or the transport
    // key; none when under a key not held here), any other value as it stands.
    std::optional<std::string> clearValue(const SettingsLock& lock, const std::string& section, const std::string& key,
                                          const std::string& text);
    std::string decryptStoredKey(const SettingsLock& lock, const std::string& section, const std::string& stored,
                                 const std::string& transportKey);
    void convertAgentLogLevel(LoadedLayer& layer);
    void convertSyslogPriority(LoadedLayer& layer);

    System& system() const { return *system_; }

    // Members, in the order of the design.
    std::string agentKeyCandidate;
    AES256CipherAuth defaultAuthKey;
    AES256CipherAuth defaultTlsAuthKey;
    std::vector<std::string> features;
    bool localDestinationsIgnoredFlag = false;
    bool localFileDestinationsIgnoredFlag = false;
    bool localObjectivesIgnoredFlag = false;
    EventSourceIdConfig eventSourceId;
    bool eventSourceIdEnabled = true;
    std::vector<ManagerTarget> managerServers;
    std::vector<DestinationConfig> destinations;
    std::string hostIP;
    bool familyPolicyDestinations = false;
    bool familyPolicyFileDestinations = false;
    bool legacyPolicyDestinationsFoundFlag = false;
    bool legacyPolicyFileDestinationsFoundFlag = false;
    std::string settingsKey;

private:
    void checkInstallation(const SettingsLock& lock);
    void normaliseAuthKeys(const SettingsLock& lock);
    // The stored text an authentication key should have under the current working key; empty to leave it.
    std::string normalisedAuthKey(const std::string& section, const std::string& stored,
                                  const std::string& placeholder, const std::string& transportKey,
                                  const AES256CipherAuth& defaultRecord);
    // The serialised encryption of a clear key under the working key; empty (logged) when it fails.
    std::string encryptKey(const std::string& clearKey, const std::string& section) const;
    bool hostAddressCheck(const SettingsLock& lock);
    void warnUnverifiedPeers(const std::string& preference, const std::string& what) const;

    System* system_;
    HostAddressTiming hostAddressTiming_;
};

}  // namespace Vexil
