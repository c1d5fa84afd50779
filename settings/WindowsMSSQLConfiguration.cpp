/*
 * Configures the MSSQL agent on top of the Windows agent settings, either standalone or for one
 * cluster instance. Values in the objective and persistent sections are stored encrypted with
 * objectiveKey_: the getString, getOptionalString and setString overrides decrypt and encrypt them
 * transparently, and upgradeLayer turns older plain, encoded or legacy binary forms into that
 * encrypted form. A per-objective map of status lists sits beside the settings and is read and
 * written under the store lock. The store hooks validate layers through the MSSQL schema, filter
 * keys by the layer they come from, and after a load convert old alert levels and reset every
 * objective to PENDING. In cluster mode the host address, adapters and names are replaced by the
 * cluster's virtual ones.
 */
#include "settings/WindowsMSSQLConfiguration.h"

#include "common/Logging.h"
#include "common/System.h"
#include "common/ValidationException.h"
#include "settings/LoadedLayer.h"
#include "settings/MSSQLConfigurationValidator.h"
#include "settings/ObjectiveAttributes.h"
#include "settings/ObjectiveValue.h"
#include "settings/SettingsVocabulary.h"

#include <boost/asio/ip/address.hpp>
#include <boost/property_tree/ptree.hpp>

#include <filesystem>

VEXIL_FILE_LOGGER();

namespace Vexil {

namespace {

namespace Section = Cfg::Section;
using boost::property_tree::ptree;

const std::string& persistentSection = persistentObjectiveSection;
// The status that a new or reset objective starts with.
const std::string pendingStatus = "PENDING";
const std::string productName = "Vexil Enterprise Agent for MSSQL";
// The fixed adapter name that getIPAddresses reports for the cluster's virtual address.
const std::string clusterAdapterName = "{00000000-0000-0000-0000-000000000000}";
// A Config key which, when nonzero, makes shouldSaveKey write objectives decrypted.
const std::string unencryptedObjKey = "UnencryptedObj";

// Both sections hold objective values, so they get the same encryption and conversions.
bool isObjectiveSection(const std::string& section)
{
    return section == Section::Objective || section == persistentSection;
}

}  // namespace

WindowsMSSQLConfiguration::WindowsMSSQLConfiguration(const ClusterInstanceInfo& info, System* system)
    : info_(info), objectiveKey_(ObjectiveKey::configured())
{
    if (system) setSystem(*system);
    // The schema is built after setSystem and is given the same system pointer.
    schema_ = std::make_shared<MSSQL::MSSQLConfigurationValidator>(*this, getAgentKeyCandidate(),
                                                                   getDefaultTlsAuthKeyText(),
                                                                   getDefaultAuthKeyText(), system);
    // A cluster needs both the instance name and the virtual host name. Exactly one of them set
    // throws; both empty is accepted.
    if (info_._clusterInstanceName.empty() != info_._clusterVirtualHostName.empty())
        throw ValidationException("_clusterInstanceName and _clusterVirtualHostName must be specified in cluster mode");
    disablePermissionExceptions();
}

// Used by clone. The copy shares schema_ with the original rather than building a new validator,
// and objectiveStatuses_ and databaseInstances_ are not copied from other.
WindowsMSSQLConfiguration::WindowsMSSQLConfiguration(const WindowsMSSQLConfiguration& other,
                                                     const SettingsLock& otherLock)
    : WindowsAgentsCommonConfiguration(other, otherLock),
      schema_(other.schema_),
      info_(other.info_),
      objectiveKey_(other.objectiveKey_)
{
}

WindowsMSSQLConfiguration::~WindowsMSSQLConfiguration() = default;

// ---- Identity ----

std::string WindowsMSSQLConfiguration::getProductName()
{
    // For example, cluster instance SQL1 gives productName followed by ' - SQL1'.
    return isClusterMode() ? productName + " - " + info_._clusterInstanceName : productName;
}

std::string WindowsMSSQLConfiguration::getAgentName()
{
    // For example, cluster instance SQL1 gives 'MSSQL$SQL1'.
    return isClusterMode() ? "MSSQL$" + info_._clusterInstanceName : "MSSQL";
}

// ---- Public operations ----

std::string WindowsMSSQLConfiguration::getObjectiveValue(const std::string& key)
{
    SettingsLock lock = lockStore();
    // The read goes through the overridden getString, so the caller gets the decrypted text, or an
    // empty string when decryption fails.
    return getString(lock, Section::Objective, key);
}

ClusterInstanceInfo WindowsMSSQLConfiguration::getClusterInstanceInfo()
{
    SettingsLock lock = lockStore();
    // The info is copied under the lock, so the caller gets one consistent snapshot.
    return info_;
}

void WindowsMSSQLConfiguration::setDatabaseInstances(const std::map<std::string, std::string>& instances)
{
    SettingsLock lock = lockStore();
    databaseInstances_ = instances;
}

std::map<std::string, std::string> WindowsMSSQLConfiguration::getDatabaseInstances()
{
    SettingsLock lock = lockStore();
    return databaseInstances_;
}

void WindowsMSSQLConfiguration::resetObjectiveStatus(const std::string& objective)
{
    // Takes no lock of its own; onLoaded calls it while holding the store lock.
    objectiveStatuses_[objective] = {pendingStatus};
}

void WindowsMSSQLConfiguration::setObjectiveStatus(const std::string& objective,
                                                   const std::vector<std::string>& statuses)
{
    SettingsLock lock = lockStore();
    objectiveStatuses_[objective] = statuses;
}

std::vector<std::string> WindowsMSSQLConfiguration::appendObjectiveStatus(const std::string& objective,
                                                                          std::vector<std::string> statuses,
                                                                          const std::string& status,
                                                                          bool keepCurrent)
{
    // hasObjectiveStatus takes and releases the lock, so the find below checks the entry again
    // under a new lock. If the entry is gone by then, the passed statuses are used.
    if (keepCurrent && hasObjectiveStatus(objective)) {
        SettingsLock lock = lockStore();
        auto entry = objectiveStatuses_.find(objective);
        if (entry != objectiveStatuses_.end()) statuses = entry->second;
    }
    // For example, a stored {PENDING} with keepCurrent true and status 'OK' returns {PENDING, OK}.
    // The map itself is not changed.
    statuses.push_back(status);
    return statuses;
}

bool WindowsMSSQLConfiguration::hasObjectiveStatus(const std::string& objective)
{
    SettingsLock lock = lockStore();
    return objectiveStatuses_.count(objective) != 0;
}

void WindowsMSSQLConfiguration::removeObjectiveStatus(const std::string& objective)
{
    SettingsLock lock = lockStore();
    objectiveStatuses_.erase(objective);
}

void WindowsMSSQLConfiguration::clearObjectiveStatuses()
{
    SettingsLock lock = lockStore();
    objectiveStatuses_.clear();
}

void WindowsMSSQLConfiguration::setAllObjectiveStatuses(const std::string& status)
{
    SettingsLock lock = lockStore();
    for (auto& [objective, statuses] : objectiveStatuses_) {
        statuses.clear();
        // An empty status leaves every list empty instead of holding an empty string.
        if (!status.empty()) statuses.push_back(status);
    }
}

std::vector<std::string> WindowsMSSQLConfiguration::getOrCreateObjectiveStatus(const std::string& objective)
{
    SettingsLock lock = lockStore();
    // try_emplace adds {PENDING} only for an unknown objective and returns an existing list
    // unchanged.
    auto entry = objectiveStatuses_.try_emplace(objective, std::vector<std::string>{pendingStatus}).first;
    return entry->second;
}

WindowsMSSQLConfiguration::ObjectiveStatusMap WindowsMSSQLConfiguration::getObjectiveStatuses()
{
    SettingsLock lock = lockStore();
    return objectiveStatuses_;
}

bool WindowsMSSQLConfiguration::objectiveStatusContains(const std::string& objective, const std::string& status)
{
    // For an unknown objective this creates a PENDING entry as a side effect, so asking whether a
    // new objective contains 'PENDING' returns true.
    const auto statuses = getOrCreateObjectiveStatus(objective);
    return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

// ---- Objectives: held encrypted, read plain ----

std::string WindowsMSSQLConfiguration::protectObjective(const std::string& plain) const
{
    std::string stored;
    encryptObjectiveValue(plain, stored, objectiveKey_);
    return stored;
}

std::string WindowsMSSQLConfiguration::getString(const SettingsLock& lock, const std::string& section,
                                                 const std::string& key) const
{
    const std::string stored = WindowsAgentsCommonConfiguration::getString(lock, section, key);
    // Values outside the objective sections pass through unchanged.
    if (!isObjectiveSection(section)) return stored;
    std::string plain;
    // A value that fails to decrypt reads as an empty string, not as its stored text.
    return decryptObjectiveValue(stored, plain, objectiveKey_) ? plain : std::string();
}

std::optional<std::string> WindowsMSSQLConfiguration::getOptionalString(const SettingsLock& lock,
                                                                        const std::string& section,
                                                                        const std::string& key) const
{
    auto stored = WindowsAgentsCommonConfiguration::getOptionalString(lock, section, key);
    // An absent key stays nullopt. A present objective value that fails to decrypt becomes an
    // empty string, not nullopt.
    if (!stored || !isObjectiveSection(section)) return stored;
    std::string plain;
    return decryptObjectiveValue(*stored, plain, objectiveKey_) ? plain : std::string();
}

void WindowsMSSQLConfiguration::setString(const SettingsLock& lock, const std::string& section,
                                          const std::string& key, const std::string& value)
{
    // Every write to an objective section is encrypted here, so callers pass plain text.
    WindowsAgentsCommonConfiguration::setString(lock, section, key,
                                                isObjectiveSection(section) ? protectObjective(value) : value);
}

// ---- Store hooks ----

void WindowsMSSQLConfiguration::clear(const SettingsLock& lock)
{
    // The status map is emptied together with the stored settings.
    objectiveStatuses_.clear();
    WindowsAgentsCommonConfiguration::clear(lock);
}

std::unique_ptr<Settings> WindowsMSSQLConfiguration::clone(const SettingsLock& lock) const
{
    // Goes through the protected copy constructor, which takes the source's lock.
    return std::unique_ptr<Settings>(new WindowsMSSQLConfiguration(*this, lock));
}

void WindowsMSSQLConfiguration::validateLayer(const SettingsLock&, std::uint32_t version, LoadedLayer& layer)
{
    schema_->validate(version, layer);
}

bool WindowsMSSQLConfiguration::acceptKeyFromLayer(const SettingsLock& lock, const std::string& section,
                                                   const std::string& key, const SettingsLayer* layer)
{
    // A null layer counts as not local.
    const bool local = layer && layer->name == Cfg::Layer::LR;
    // Persistent objectives only ever come from the local registry.
    if (section == persistentSection) return local;
    // In cluster mode the web port is taken only from the local layer.
    if (section == Section::Remote && key == Cfg::RemoteKey::WebPort && isClusterMode() && !local) return false;
    // Once any objective key arrives from a non-local layer, the flag is set and every later local
    // objective key is refused. Local keys seen before that point were already accepted, so the
    // order in which layers arrive matters, and nothing here resets the flag.
    if (section == Section::Objective) {
        if (!local)
            localObjectivesIgnoredFlag = true;
        else if (localObjectivesIgnoredFlag)
            return false;
    }
    return WindowsAgentsCommonConfiguration::acceptKeyFromLayer(lock, section, key, layer);
}

void WindowsMSSQLConfiguration::onLoaded(const SettingsLock& lock)
{
    WindowsAgentsCommonConfiguration::onLoaded(lock);
    // Runs after the base onLoaded so it works on the loaded values. It reads SyslogPriority
    // before that value is forced to 8 below.
    convertLegacyAuditPolicies(lock);
    // CacheSize, counted in events, is derived from CacheSizeM, counted in megabytes, on every
    // load.
    setInt(lock, Section::Network, Cfg::NetworkKey::CacheSize,
           cacheSizeMBToEvents(getInt(lock, Section::Network, Cfg::NetworkKey::CacheSizeM)));
    for (const std::string& section : {Section::Objective, persistentSection}) {
        if (!hasSection(lock, section)) continue;
        // Each value name in the section gets a {PENDING} status, replacing any earlier list.
        for (const std::string& objective : getValuesWithPrefix(lock, section, "")) resetObjectiveStatus(objective);
    }
    // Set to 8 whatever was stored, and only after the conversion above has used the stored value.
    setInt(lock, Section::Network, Cfg::NetworkKey::SyslogPriority, 8);
}

bool WindowsMSSQLConfiguration::shouldSaveKey(const SettingsLock& lock, const std::string& section,
                                              const std::string& key, std::string& value)
{
    // When UnencryptedObj is nonzero, objectives are saved decrypted; a value that fails to
    // decrypt is saved in its stored form.
    if (isObjectiveSection(section) && getInt(lock, Section::Config, unencryptedObjKey) != 0) {
        std::string plain;
        if (decryptObjectiveValue(value, plain, objectiveKey_)) value = plain;
    }
    return WindowsAgentsCommonConfiguration::shouldSaveKey(lock, section, key, value);
}

// ---- Alert levels of older objectives ----

std::string WindowsMSSQLConfiguration::parseAuditPolicyCriticalities(const SettingsLock& lock,
                                                                     const std::string& objective)
{
    // The current syslog priority is passed as text; for example, 8 becomes '8'.
    return rewriteAuditPolicyCriticalities(
        objective, std::to_string(getInt(lock, Section::Network, Cfg::NetworkKey::SyslogPriority)));
}

void WindowsMSSQLConfiguration::convertLegacyAuditPolicies(const SettingsLock& lock)
{
    if (!hasSection(lock, Section::Objective)) return;
    // Numbering starts at 0 when that key exists and at 1 otherwise. The scan stops at the first
    // missing number, so a gap ends it.
    unsigned n = hasKey(lock, Section::Objective, Cfg::objectiveValueName(0)) ? 0 : 1;
    for (;; ++n) {
        const std::string key = Cfg::objectiveValueName(n);
        if (!hasKey(lock, Section::Objective, key)) break;
        try {
            const std::string text = getString(lock, Section::Objective, key);
            // Only values beginning with a digit are treated as the old alert-level form. The
            // continue still advances n through the loop increment.
            if (text.empty() || text[0] < '0' || text[0] > '9') continue;
            const std::string converted = parseAuditPolicyCriticalities(lock, text);
            // The value is written only when the conversion changed it, so unchanged values are
            // not re-encrypted.
            if (converted != text) setString(lock, Section::Objective, key, converted);
        } catch (const std::exception&) {
            // A value that cannot be converted keeps its stored form.
        }
    }
}

// ---- Conversions of a loaded layer ----

std::uint32_t WindowsMSSQLConfiguration::upgradeLayer(const SettingsLock& lock, std::uint32_t version,
                                                      LoadedLayer& layer)
{
    // The base upgrade runs first, for every version.
    WindowsAgentsCommonConfiguration::upgradeLayer(lock, version, layer);
    // Version 4000 converts the file export, the objectives and the cache size. Any other nonzero
    // version only converts and encrypts objectives, and version 0 gets nothing more. Every path
    // reports 5000.
    if (version == 4000) {
        convertLegacyFileExport(layer);
        convertLegacyObjectives(layer);
        // A zero cache size becomes 1 MB before CacheSize is derived from it.
        if (layer.getInt(Section::Network, Cfg::NetworkKey::CacheSizeM) == 0)
            layer.putInt(Section::Network, Cfg::NetworkKey::CacheSizeM, 1);
        layer.putInt(Section::Network, Cfg::NetworkKey::CacheSize,
                     cacheSizeMBToEvents(layer.getInt(Section::Network, Cfg::NetworkKey::CacheSizeM)));
        // These old keys are removed whether or not the export was moved.
        layer.removeKey(Section::Config, Cfg::ConfigKey::FileExport);
        layer.removeKey(Section::Config, Cfg::ConfigKey::OutputFilePath);
    } else if (version != 0) {
        convertEncodedObjectives(layer);
        encryptPlainObjectives(layer);
    }
    return 5000;
}

void WindowsMSSQLConfiguration::convertLegacyFileExport(LoadedLayer& layer)
{
    const std::string delimiter = layer.getString(Section::Config, Cfg::ConfigKey::Delimiter);
    // When FileExport is zero, no file output entry is created.
    if (layer.getInt(Section::Config, Cfg::ConfigKey::FileExport) == 0) return;
    // The single old export becomes file output entry 1, with format 0 and the old delimiter.
    const std::string fileName = Cfg::fileOutputValueName(1, Cfg::FileOutputField::FileName);
    const std::string format = Cfg::fileOutputValueName(1, Cfg::FileOutputField::Format);
    const std::string delimiterKey = Cfg::fileOutputValueName(1, Cfg::FileOutputField::Delimiter);
    layer.putString(Section::Network, fileName, legacyFileOutputPath(layer));
    layer.putInt(Section::Network, format, 0);
    layer.putString(Section::Network, delimiterKey, delimiter);
    for (const std::string* key : {&fileName, &format, &delimiterKey}) layer.markKey(Section::Network, *key);
}

std::string WindowsMSSQLConfiguration::legacyFileOutputPath(LoadedLayer& layer) const
{
    const std::string folder = layer.getString(Section::Config, Cfg::ConfigKey::OutputFilePath);
    const std::string name =
        isClusterMode() ? "VexilMSSQLEvents-" + info_._clusterInstanceName + ".log" : "VexilMSSQLEvents.log";
    // An empty folder leaves just the file name.
    if (folder.empty()) return name;
    // The folder is a Windows path: its own separator joins it with the file name.
    const char last = folder.back();
    // For example, folder 'C:\Logs' gets a backslash added, while 'C:\Logs\' or one ending in '/'
    // keeps its own separator.
    return folder + (last == '\\' || last == '/' ? "" : "\\") + name;
}

void WindowsMSSQLConfiguration::renumberPersistentObjectives(LoadedLayer& layer)
{
    // Shifts every persistent value up by one name: the i-th value, in the order
    // getObjectiveValues gives, goes to objectiveValueName(i), so the names start at 1. For
    // example, values at 0 and 1 move to 1 and 2.
    const auto values = layer.getObjectiveValues(persistentSection);
    // Written from the top down so that no value is overwritten before it has been moved.
    for (std::size_t i = values.size(); i > 0; --i) {
        const std::string key = Cfg::objectiveValueName(static_cast<unsigned>(i));
        layer.putString(persistentSection, key, values[i - 1].second);
        layer.markKey(persistentSection, key);
    }
    // Name 0 is removed last, because it was the source of the first move.
    layer.removeKey(persistentSection, Cfg::objectiveValueName(0));
}

void WindowsMSSQLConfiguration::convertLegacyObjectives(LoadedLayer& layer)
{
    WindowsAgentsCommonConfiguration::convertLegacyObjectives(layer);
    // Renumbering runs after the base conversion and before encryption, so the encryption loop
    // sees the new names.
    renumberPersistentObjectives(layer);
    for (const std::string& section : {Section::Objective, persistentSection}) {
        for (const auto& [key, value] : layer.getObjectiveValues(section)) {
            std::string plain = value;
            // Plain legacy values are kept as they are; all others must be unprotected. A value
            // that cannot be unprotected stops the rest of that section, values already rewritten
            // stay encrypted, and the next section still runs.
            if (!isLegacyPlainObjective(value) && !unprotectLegacyValue(value, plain)) {
                VLOG(Severity::trace, "---") << "ERROR: Cannot convert legacy binary \\\\" << section << "\\\\" << key
                                             << ": audit policy ignored";
                break;
            }
            layer.putString(section, key, protectObjective(plain));
        }
    }
}

void WindowsMSSQLConfiguration::convertEncodedObjectives(LoadedLayer& layer)
{
    for (const std::string& section : {Section::Objective, persistentSection}) {
        for (const auto& [key, value] : layer.getObjectiveValues(section)) {
            // Plain values and values that are not encoded are skipped here; a value that fails to
            // decode stays as stored.
            if (isPlainObjective(value) || !isEncodedValue(value)) continue;
            std::string plain;
            if (!decodeEncodedValue(value, plain, objectiveKey_)) continue;
            layer.putString(section, key, protectObjective(plain));
            layer.markKey(section, key);
        }
    }
}

void WindowsMSSQLConfiguration::encryptPlainObjectives(LoadedLayer& layer)
{
    for (const std::string& section : {Section::Objective, persistentSection}) {
        for (const auto& [key, value] : layer.getObjectiveValues(section)) {
            // Only plain values are encrypted here; all other values stay as they are.
            if (!isPlainObjective(value)) continue;
            layer.putString(section, key, protectObjective(value));
            layer.markKey(section, key);
        }
    }
}

// ---- Cluster ----

std::string WindowsMSSQLConfiguration::resolveHostIP(const SettingsLock& lock)
{
    if (!isClusterMode()) return WindowsAgentsCommonConfiguration::resolveHostIP(lock);
    // The cluster details are refreshed on every call, before a host is chosen.
    discoverClusterInfo(info_, system());
    // Order of choice: the virtual address when UseHostIP is set and the address is known, then
    // the configured Clientname, then the virtual host name.
    if (getInt(lock, Section::Config, Cfg::ConfigKey::UseHostIP) != 0 && !info_._clusterVirtualAddress.empty())
        return info_._clusterVirtualAddress;
    const std::string clientName = getString(lock, Section::Config, Cfg::ConfigKey::Clientname);
    if (!clientName.empty()) return clientName;
    return info_._clusterVirtualHostName;
}

std::vector<NetworkAdapter> WindowsMSSQLConfiguration::getIPAddresses()
{
    if (!isClusterMode()) return WindowsAgentsCommonConfiguration::getIPAddresses();
    // Locked because it reads info_, which resolveHostIP passes to discoverClusterInfo.
    SettingsLock lock = lockStore();
    NetworkAdapter adapter;
    adapter.name = clusterAdapterName;
    adapter.description = info_._clusterVirtualHostName;
    boost::system::error_code error;
    // The virtual address of an IPv6-only group is reported as it is; a text that is no address is left out.
    const auto address = boost::asio::ip::make_address(info_._clusterVirtualAddress, error);
    // When parsing fails, the adapter is still returned, just without addresses.
    if (!error) adapter.addresses.push_back(address);
    return {adapter};
}

void WindowsMSSQLConfiguration::getAgentDetails(ptree& tree)
{
    WindowsAgentsCommonConfiguration::getAgentDetails(tree);
    ptree meta;
    {
        SettingsLock lock = lockStore();
        meta.put("mssql_clusterName", info_._clusterInstanceName);
        meta.put("windows_clusterName", info_._windowsClusterName);
        std::string names;
        // Instance names are joined with commas in map key order; for example, instances A and B
        // give 'A,B'. Their versions are not reported.
        for (const auto& [name, version] : databaseInstances_) names += (names.empty() ? "" : ",") + name;
        // The key is left out when no instances are known.
        if (!names.empty()) meta.put("mssql_dbinstances", names);
    }
    // ptree push_back allows duplicate keys, so this adds a 'meta' child rather than replacing one
    // the base may have added.
    tree.push_back({"meta", meta});
}

}  // namespace Vexil
