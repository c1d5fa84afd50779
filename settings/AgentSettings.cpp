/*
 * Extends the layered settings store with the agent's rules: a private key and the settings key
 * derived from it, which encrypts every stored authentication key, and destination, manager-server
 * and event-source records rebuilt from the Network, QOM and Config values on each load and
 * written back into them before each save. onLoaded keeps an order: checkInstallation may replace
 * the private key, the settings key is then derived from the stored one, and normaliseAuthKeys
 * re-encrypts keys under it before readDestinations and readManagerServers decrypt them.
 * acceptKeyFromLayer decides during a load which layer may supply a key and sets the "ignored"
 * flags that shouldSaveKey and writeDestinations later consult. The records and flags are shared
 * with other threads and are read and written under the store lock taken by lockStore. Older
 * layers are recognised by marker keys and upgraded to schema 5000.
 */
#include "settings/AgentSettings.h"

#include "common/CommonFunctions.h"
#include "common/Encryption.h"
#include "common/Logging.h"
#include "common/System.h"
#include "common/Version.h"
#include "settings/LoadedLayer.h"
#include "settings/SettingsKeyMaterial.h"
#include "settings/SettingsLayer.h"
#include "settings/SettingsVocabulary.h"
#include "settings/TransportKeys.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

VEXIL_FILE_LOGGER()

namespace Vexil {

using boost::property_tree::ptree;
namespace Section = Cfg::Section;
namespace ConfigKey = Cfg::ConfigKey;
namespace NetworkKey = Cfg::NetworkKey;

// Encrypted in place of an empty authentication key; decryptStoredKey turns either of them back
// into an empty key, so callers never see them.
const std::string AgentSettings::placeholderManagerAuthKey = "EYNURVQ_JLMU_DWD__BRKO_ZJ_HITCQL";
const std::string AgentSettings::placeholderDestinationAuthKey = "KFLUZVW_GON_FVQS_EJQ__SNZF_JA_BFZBZV";

namespace {

// Byte length of the random private key and of every key derived from it.
constexpr std::size_t workingKeyBytes = 32;

// rfind from position 0 can only match at the start, so this is a prefix test; an empty prefix
// always matches.
bool beginsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A null layer gives an empty name.
std::string layerName(const SettingsLayer* layer) { return layer ? layer->name : std::string(); }

// The release date of this build as year-month-day.
std::string buildDate()
{
    static const std::map<std::string, int> months = {{"Jan", 1}, {"Feb", 2}, {"Mar", 3}, {"Apr", 4},
                                                      {"May", 5}, {"Jun", 6}, {"Jul", 7}, {"Aug", 8},
                                                      {"Sep", 9}, {"Oct", 10}, {"Nov", 11}, {"Dec", 12}};
    const std::string date = __DATE__;  // "Mmm dd yyyy"
    const auto month = months.find(date.substr(0, 3));
    char text[16];
    std::snprintf(text, sizeof(text), "%s-%02d-%02d", date.substr(7, 4).c_str(),
                  month == months.end() ? 1 : month->second, std::stoi(date.substr(4, 2)));
    return text;
}

// Value name of field "field" of the n-th destination or file output, indexes counting from 1.
std::string netKey(unsigned n, const std::string& field) { return Cfg::destinationValueName(n, field); }
std::string fileKey(unsigned n, const std::string& field) { return Cfg::fileOutputValueName(n, field); }

}  // namespace

// ---- Construction ----

AgentSettings::AgentSettings() : system_(&System::getInstance())
{
    // A fresh random key for each object; checkInstallation compares a stored key against it to
    // tell a packaged key from this one.
    agentKeyCandidate = genRandHexString(workingKeyBytes);
    // Without a private key every secret of the configuration would be encrypted under a predictable key.
    if (agentKeyCandidate.empty()) throw std::runtime_error("AgentSettings: no random private key available");
    // Holds until onLoaded finds an AgentKey value and derives the key from that instead.
    settingsKey = deriveHexKey(agentKeyCandidate, workingKeyBytes, settingsKeyMaterial());
    // Each encryption has its own IV, so these records match only stored text that is
    // byte-for-byte their own serialisation (see normalisedAuthKey).
    defaultAuthKey = AES256CipherAuth(placeholderManagerAuthKey, settingsKey, false);
    defaultTlsAuthKey = AES256CipherAuth(placeholderDestinationAuthKey, settingsKey, false);
    setPrivateKey();
    // Both authentication keys become encrypted settings, which storeAuthKeys, clearValue and
    // sameValue ask about through isEncryptedSetting.
    addToEncryptedKeys(Section::QOM, Cfg::QOMKey::AuthKey, Section::QOM);
    addToEncryptedKeys(Section::Network, NetworkKey::TLSAuthKey, NetworkKey::Destination);
}

// The caller holds the other object's lock; the key material is copied with the records, so the
// copy decrypts the same stored texts as the original.
AgentSettings::AgentSettings(const AgentSettings& other, const SettingsLock& otherLock)
    : Settings(other, otherLock),
      agentKeyCandidate(other.agentKeyCandidate),
      defaultAuthKey(other.defaultAuthKey),
      defaultTlsAuthKey(other.defaultTlsAuthKey),
      features(other.features),
      localDestinationsIgnoredFlag(other.localDestinationsIgnoredFlag),
      localFileDestinationsIgnoredFlag(other.localFileDestinationsIgnoredFlag),
      localObjectivesIgnoredFlag(other.localObjectivesIgnoredFlag),
      eventSourceId(other.eventSourceId),
      eventSourceIdEnabled(other.eventSourceIdEnabled),
      managerServers(other.managerServers),
      destinations(other.destinations),
      familyPolicyDestinations(other.familyPolicyDestinations),
      familyPolicyFileDestinations(other.familyPolicyFileDestinations),
      legacyPolicyDestinationsFoundFlag(other.legacyPolicyDestinationsFoundFlag),
      legacyPolicyFileDestinationsFoundFlag(other.legacyPolicyFileDestinationsFoundFlag),
      settingsKey(other.settingsKey),
      system_(other.system_),
      hostAddressTiming_(other.hostAddressTiming_)
{
}

AgentSettings::~AgentSettings() = default;

// One range, from 5.8.0 up to 999.999.999, sent as "supportedVersions" in the agent description.
const std::vector<std::pair<std::string, std::string>>& AgentSettings::supportedVersions()
{
    static const std::vector<std::pair<std::string, std::string>> ranges = {
        {Version(5, 8, 0, "").toString(), Version(999, 999, 999, "").toString()}};
    return ranges;
}

// ---- Load and save hooks ----

void AgentSettings::onLoaded(const SettingsLock& lock)
{
    // Must come first: a replaced private key has to be in place before the settings key is
    // derived from the stored one below.
    checkInstallation(lock);
    if (auto privateKey = getOptionalString(lock, Section::Config, ConfigKey::AgentKey))
        settingsKey = deriveHexKey(*privateKey, workingKeyBytes, settingsKeyMaterial());
    // Before the records are read, so that their keys decrypt under the settings key just derived.
    normaliseAuthKeys(lock);
    // With UseHostIP set this can write HostIP and HostGUID back into the Config section.
    hostIP = resolveHostIP(lock);
    // readDestinations appends, so reading straight into destinations would add to the previous
    // load's records.
    std::vector<DestinationConfig> readList;
    readDestinations(lock, readList);
    destinations = std::move(readList);
    readManagerServers(lock, managerServers);
    readEventSourceId(lock, eventSourceId);
}

// The records are the working copy; their values are written back here so that the save stores
// what callers changed.
void AgentSettings::onBeforeSave(const SettingsLock& lock)
{
    writeDestinations(lock, destinations);
    writeManagerServers(lock, managerServers);
    fromObjects(lock, eventSourceId);
}

void AgentSettings::clear(const SettingsLock& lock)
{
    // The flags are set by acceptKeyFromLayer during a load, so they go with the values; the
    // manager list is then rebuilt from what the base clear leaves.
    Settings::clear(lock);
    localDestinationsIgnoredFlag = false;
    localFileDestinationsIgnoredFlag = false;
    localObjectivesIgnoredFlag = false;
    familyPolicyDestinations = false;
    familyPolicyFileDestinations = false;
    legacyPolicyDestinationsFoundFlag = false;
    legacyPolicyFileDestinationsFoundFlag = false;
    managerServers.clear();
    destinations.clear();
    eventSourceId.reset();
    readManagerServers(lock, managerServers);
}

// ---- Private key and stored authentication keys ----

void AgentSettings::checkInstallation(const SettingsLock& lock)
{
    // Only for a writable Config section whose Installed value is missing or 0; Installed is set
    // to 1 at the end, so the check runs once per installation.
    if (!hasSection(lock, Section::Config)) return;
    if (isSectionReadOnly(lock, Section::Config)) return;
    if (getOptionalInt(lock, Section::Config, ConfigKey::Installed).value_or(0) != 0) return;
    // A private key that came with the installation package is known outside this host: replace it once.
    auto stored = getOptionalString(lock, Section::Config, ConfigKey::AgentKey);
    // A stored key equal to this object's own candidate is left; with no key stored nothing is
    // replaced, but Installed is still set.
    if (stored && *stored != agentKeyCandidate) changePrivateKey(lock);
    setInt(lock, Section::Config, ConfigKey::Installed, 1);
}

// Returns an empty string when encryption fails; each caller then keeps what was stored instead of
// writing an empty key.
std::string AgentSettings::encryptKey(const std::string& clearKey, const std::string& section) const
{
    const AES256CipherAuth record(clearKey, settingsKey, false);
    if (!record.isValid() || record.serialize().empty()) {
        VLOG(Severity::error, "---") << "AgentSettings - Could not encrypt an authentication key of section "
                                     << section;
        return {};
    }
    return record.serialize();
}

// Tried in order: already under the settings key (kept as is), under the transport key
// (re-encrypted), the default placeholder record (placeholder re-encrypted), unreadable cipher
// text (kept), anything else taken as a clear key and encrypted. An empty result means encryption
// failed.
std::string AgentSettings::normalisedAuthKey(const std::string& section, const std::string& stored,
                                             const std::string& placeholder, const std::string& transportKey,
                                             const AES256CipherAuth& defaultRecord)
{
    if (AES256CipherAuth(stored, settingsKey, true).isValid()) return stored;
    if (aes256CanDecrypt(stored, transportKey, "")) {
        // Sent under the transport key: keep it under this configuration's own key from now on.
        return encryptKey(AES256DecryptCipher(stored, transportKey, ""), section);
    }
    // A new encryption of the placeholder, so the value stops matching the default record built
    // with this object's key.
    if (stored == defaultRecord.serialize()) return encryptKey(placeholder, section);
    if (AES256CipherAuth::isValidSerializedString(stored)) {
        // Encrypted under a key this configuration no longer has: keep it for whoever can still read it, and
        // never take the cipher text for a typed key.
        VLOG(Severity::error, "---") << "AgentSettings - Invalid Auth key: " << section;
        return stored;
    }
    // A key typed in clear into the local registry.
    return encryptKey(stored, section);
}

void AgentSettings::normaliseAuthKeys(const SettingsLock& lock)
{
    // The manager has only index 1; a missing or empty value is left as it is.
    const std::string managerKey = Cfg::qomValueName(1, Cfg::QOMKey::AuthKey);
    if (auto stored = getOptionalString(lock, Section::QOM, managerKey); stored && !stored->empty()) {
        const std::string text =
            normalisedAuthKey(Section::QOM, *stored, placeholderManagerAuthKey, managerTransportKey(), defaultAuthKey);
        // Written only when the text changed, so a key already under the settings key is not
        // rewritten with a new IV.
        if (!text.empty() && text != *stored) setString(lock, Section::QOM, managerKey, text);
    }
    // Indexes from 1 up to the first one with no TLSAuthKey value; an empty value is skipped but
    // does not end the loop.
    for (unsigned n = 1;; ++n) {
        const std::string key = netKey(n, Cfg::DestinationField::TLSAuthKey);
        auto stored = getOptionalString(lock, Section::Network, key);
        if (!stored) break;
        if (stored->empty()) continue;
        const std::string text = normalisedAuthKey(Section::Network, *stored, placeholderDestinationAuthKey,
                                                   destinationTransportKey(), defaultTlsAuthKey);
        if (!text.empty() && text != *stored) setString(lock, Section::Network, key, text);
    }
}

// Runs over an incoming configuration tree of sections and keys, replacing each non-empty
// encrypted setting with its text under this settings key, in place.
void AgentSettings::storeAuthKeys(ptree& configuration)
{
    // One hold for the whole configuration: a saver that takes the lock straight back would hold up one per key.
    SettingsLock lock = lockStore();
    const PrivateKeyLocation& location = getPrivateKeyLocation(lock);
    for (auto& [section, keys] : configuration) {
        for (auto& [key, node] : keys) {
            const std::string& value = node.data();
            // The private key itself is never encrypted under the key derived from it.
            if (value.empty() || (section == location.section && key == location.key) ||
                !isEncryptedSetting(lock, section, key))
                continue;
            // QOM values go with the manager's transport key and placeholder; every other
            // encrypted setting with the destinations'.
            const bool manager = section == Section::QOM;
            const std::string text =
                manager ? normalisedAuthKey(section, value, placeholderManagerAuthKey, managerTransportKey(),
                                            defaultAuthKey)
                        : normalisedAuthKey(section, value, placeholderDestinationAuthKey, destinationTransportKey(),
                                            defaultTlsAuthKey);
            // An empty result leaves the value as it came in.
            if (!text.empty()) node.data() = text;
        }
    }
}

// The clear text of an encrypted setting, the text itself for any other value and for the private
// key, and nullopt for cipher text that no key held here opens.
std::optional<std::string> AgentSettings::clearValue(const SettingsLock& lock, const std::string& section,
                                                    const std::string& key, const std::string& text)
{
    const PrivateKeyLocation& location = getPrivateKeyLocation(lock);
    if ((section == location.section && key == location.key) || !isEncryptedSetting(lock, section, key)) return text;
    const std::string transportKey = section == Section::QOM ? managerTransportKey() : destinationTransportKey();
    const AES256CipherAuth record(text, settingsKey, true);
    if (record.isValid()) return record.getValue();
    if (aes256CanDecrypt(text, transportKey, "")) return AES256DecryptCipher(text, transportKey, "");
    if (AES256CipherAuth::isValidSerializedString(text)) return std::nullopt;  // under a key not held here
    return text;
}

bool AgentSettings::sameValue(const std::string& section, const std::string& key, const std::string& a,
                              const std::string& b)
{
    // Equal texts are the same value without decryption; otherwise only an encrypted setting can
    // match, and only when the first text decrypts at all.
    if (a == b) return true;
    // Every encryption has an IV of its own: two texts of one key are the same value when they decrypt alike.
    SettingsLock lock = lockStore();
    const auto first = clearValue(lock, section, key, a);
    return first && isEncryptedSetting(lock, section, key) && first == clearValue(lock, section, key, b);
}

// Digests each value by "section\nkey", so that layers can be compared without keeping clear keys.
std::map<std::string, std::string> AgentSettings::valueDigests(const ptree& layer)
{
    std::map<std::string, std::string> digests;
    // One hold for the whole layer: a saver that takes the lock straight back would hold up one per value.
    SettingsLock lock = lockStore();
    for (const auto& [section, keys] : layer)
        for (const auto& [key, node] : keys) {
            const auto clear = clearValue(lock, section, key, node.data());
            // A text under a key not held here is compared as it stands.
            digests[section + '\n' + key] = sha256Hex(clear ? "v" + *clear : "e" + node.data());
        }
    return digests;
}

// The clear key from a stored text; an empty string for a placeholder, and for a writable
// section's text that the settings key does not open.
std::string AgentSettings::decryptStoredKey(const SettingsLock& lock, const std::string& section,
                                            const std::string& stored, const std::string& transportKey)
{
    std::string clear;
    const AES256CipherAuth record(stored, settingsKey, true);
    if (record.isValid()) {
        // A read-only section may hold a key put there by a policy or the manager, so the
        // transport key and clear text are also accepted there.
        clear = record.getValue();
    } else if (hasSection(lock, section) && isSectionReadOnly(lock, section)) {
        // A policy or the manager may carry the key under the transport key, or in clear; an encrypted text that
        // no key opens is not a key.
        clear = AES256DecryptCipher(stored, transportKey, "");
        // Text that fails the transport key and does not look like cipher text is taken as a key
        // typed in clear.
        if (clear.empty() && !AES256CipherAuth::isValidSerializedString(stored)) clear = stored;
        if (clear.empty()) VLOG(Severity::error, "---") << "AgentSettings - Invalid Auth key: " << section;
    } else {
        VLOG(Severity::error, "---") << "AgentSettings - Invalid Auth key: " << section;
        return {};
    }
    // Checked on every path that found a clear key, so a stored placeholder reads as "no key".
    if (clear == placeholderManagerAuthKey || clear == placeholderDestinationAuthKey) return {};
    return clear;
}

void AgentSettings::initKeyExclusions()
{
    addKeyExclusion({Section::Config, ConfigKey::AgentKey}, {{Section::QOM, Cfg::qomValueName(1, Cfg::QOMKey::AuthKey)}});
}

void AgentSettings::clearKeyExclusions() { removeAllKeyExclusions(); }

// ---- Destinations and manager servers ----

void AgentSettings::warnUnverifiedPeers(const std::string& preference, const std::string& what) const
{
    // Logged only when the preference reads as ANY, once for each list.
    if (verificationModeFromString(preference) == VerificationMode::ANY)
        VLOG(Severity::warning, "---") << "Certificate verification is ANY for " << what
                                       << ": peer certificates are not checked";
}

// The largest n among keys of the form prefix, n, field in the Network section, 0 when there is
// none. With prefix P and field F, "P12F" gives 12; "PF", "P1x2F" and a seven-digit "P1234567F"
// are skipped, which keeps stoul well within unsigned.
unsigned AgentSettings::highestIndex(const SettingsLock& lock, const std::string& prefix, const std::string& field)
{
    unsigned highest = 0;
    if (!hasSection(lock, Section::Network)) return highest;
    for (const std::string& key : getKeys(lock, Section::Network, prefix)) {
        if (key.size() <= prefix.size() + field.size() || key.compare(key.size() - field.size(), field.size(), field) != 0)
            continue;
        const std::string digits = key.substr(prefix.size(), key.size() - prefix.size() - field.size());
        if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        highest = std::max(highest, static_cast<unsigned>(std::stoul(digits)));
    }
    return highest;
}

void AgentSettings::readDestinations(const SettingsLock& lock, std::vector<DestinationConfig>& list)
{
    // The certificate preference and the checksum flag are read once and shared by every
    // destination of the list.
    const std::string preference =
        getString(lock, Section::Certificate, Cfg::CertificateKey::DestinationCertPreference);
    const bool checksum = getInt(lock, Section::Config, ConfigKey::Checksum) != 0;
    bool tlsDestination = false;

    // Formatting values common to network and file destinations; only the format type and
    // delimiter come from the destination's own keys.
    auto fillFormat = [&](OutputFormat& format, const std::string& formatKey, const std::string& delimiterKey) {
        format.syslogFacility = static_cast<std::uint8_t>(getInt(lock, Section::Network, NetworkKey::SyslogFacility));
        format.type = clampOutputFormatType(getInt(lock, Section::Network, formatKey));
        format.setDelimiter(getString(lock, Section::Network, delimiterKey));
        format.syslogTagTerminator = getInt(lock, Section::Network, NetworkKey::SyslogTAGTerminator) != 0;
        format.checksum = checksum;
        format.product = getProductName();
        format.version = getVersion();
    };

    // Every index up to the highest one: a destination whose host was left empty is not supplied by its layer,
    // and the ones after it must not be lost with it.
    const unsigned lastNetwork = highestIndex(lock, NetworkKey::Destination, Cfg::DestinationField::Host);
    for (unsigned n = 1; n <= lastNetwork; ++n) {
        const std::string hostKey = netKey(n, Cfg::DestinationField::Host);
        const std::string host = getOptionalString(lock, Section::Network, hostKey).value_or("");
        // A gap in the numbering is skipped without ending the loop.
        if (host.empty()) continue;
        DestinationConfig record;
        record.kind = DestinationConfig::networkKind;
        record.target.host = host;
        // Cast to 16 bits: a stored 70000 becomes 70000 - 65536 = 4464.
        record.target.port =
            static_cast<std::uint16_t>(getInt(lock, Section::Network, netKey(n, Cfg::DestinationField::Port)));
        record.target.protocol =
            static_cast<Protocol>(getInt(lock, Section::Network, netKey(n, Cfg::DestinationField::SocketType)));
        record.target.authKey = getDestinationAuthKey(lock, n);
        record.target.verificationMode = verificationModeFromString(preference);
        // Remembered so that the ANY warning is given once, and only when some destination uses
        // TLS.
        if (record.target.protocol == Protocol::TLS || record.target.protocol == Protocol::TLS_AUTH)
            tlsDestination = true;
        fillFormat(record.outputFormat, netKey(n, Cfg::DestinationField::Format),
                   netKey(n, Cfg::DestinationField::Delimiter));
        record.rateLimits.limit = getInt(lock, Section::Network, NetworkKey::RateLimit);
        // A limit of 0 turns rate limiting off for the destination.
        record.rateLimits.enabled = record.rateLimits.limit > 0;
        record.rateLimits.notifyEnabled = getInt(lock, Section::Network, NetworkKey::NotifyMsgLimit) != 0;
        record.rateLimits.notifyMsgFrequency = getInt(lock, Section::Network, NetworkKey::NotifyMsgLimitFrequency);
        list.push_back(record);
    }
    if (tlsDestination) warnUnverifiedPeers(preference, "destinations");

    const unsigned lastFile = highestIndex(lock, NetworkKey::FileOutput, Cfg::FileOutputField::FileName);
    // Same gap rule as the network loop; useUtc and the size limit come from Config and are the
    // same for every file output.
    for (unsigned m = 1; m <= lastFile; ++m) {
        const std::string nameKey = fileKey(m, Cfg::FileOutputField::FileName);
        const std::string name = getOptionalString(lock, Section::Network, nameKey).value_or("");
        if (name.empty()) continue;
        DestinationConfig record;
        record.kind = DestinationConfig::fileKind;
        record.file.path = std::filesystem::path(name);
        record.file.useUtc = getInt(lock, Section::Config, ConfigKey::UseUTC) != 0;
        record.file.stampFileNames = true;
        record.file.maxFileSizeMiB = static_cast<std::int32_t>(getInt(lock, Section::Config, ConfigKey::FileSize));
        fillFormat(record.outputFormat, fileKey(m, Cfg::FileOutputField::Format),
                   fileKey(m, Cfg::FileOutputField::Delimiter));
        record.rateLimits.limit = getInt(lock, Section::Network, NetworkKey::RateLimit);
        // The limit is copied but turned off for files, together with its notices.
        record.rateLimits.enabled = false;
        record.rateLimits.notifyEnabled = false;
        record.rateLimits.notifyMsgFrequency = getInt(lock, Section::Network, NetworkKey::NotifyMsgLimitFrequency);
        list.push_back(record);
    }
}

void AgentSettings::writeDestinations(const SettingsLock& lock, const std::vector<DestinationConfig>& list)
{
    // Stored keys by host:port:protocol, so that an unchanged key keeps its stored text (each encryption differs).
    std::map<std::string, std::string> storedKeys;
    // Runs only up to the first index without a host, unlike the read side, which looks up the
    // highest index.
    for (unsigned g = 1; getOptionalString(lock, Section::Network, netKey(g, Cfg::DestinationField::Host)); ++g) {
        const std::string identity =
            getString(lock, Section::Network, netKey(g, Cfg::DestinationField::Host)) + ":" +
            std::to_string(static_cast<std::uint16_t>(
                getInt(lock, Section::Network, netKey(g, Cfg::DestinationField::Port)))) +
            ":" + std::to_string(getInt(lock, Section::Network, netKey(g, Cfg::DestinationField::SocketType)));
        if (auto stored = getOptionalString(lock, Section::Network, netKey(g, Cfg::DestinationField::TLSAuthKey)))
            storedKeys[identity] = *stored;
    }

    // Writable destination and file-output values are all removed before the list is written;
    // read-only ones from other layers stay untouched.
    if (hasSection(lock, Section::Network)) {
        for (const std::string& prefix : {NetworkKey::Destination, NetworkKey::FileOutput}) {
            for (const std::string& key : getKeys(lock, Section::Network, prefix))
                if (!isKeyReadOnly(lock, Section::Network, key)) tryRemoveKey(lock, Section::Network, key);
        }
    }

    // Network and file records are numbered apart, each from 1, so the written keys have no gaps
    // whatever indexes they were read from.
    unsigned v = 1, w = 1;
    for (const DestinationConfig& record : list) {
        // Records are skipped while a layer other than the local one supplies destinations; those
        // values are that layer's, not this list's to write.
        if (record.kind == DestinationConfig::networkKind && !localDestinationsIgnoredFlag) {
            const NetworkTarget& target = record.target;
            setString(lock, Section::Network, netKey(v, Cfg::DestinationField::Host), target.host);
            setInt(lock, Section::Network, netKey(v, Cfg::DestinationField::Port), target.port);
            setInt(lock, Section::Network, netKey(v, Cfg::DestinationField::SocketType),
                   static_cast<std::uint32_t>(target.protocol));
            setString(lock, Section::Network, netKey(v, Cfg::DestinationField::Delimiter),
                      record.outputFormat.delimiterText());
            setInt(lock, Section::Network, netKey(v, Cfg::DestinationField::Format),
                   static_cast<std::uint32_t>(record.outputFormat.type));

            const std::string identity = target.host + ":" + std::to_string(target.port) + ":" +
                                         std::to_string(static_cast<std::uint32_t>(target.protocol));
            const auto remembered = storedKeys.find(identity);
            std::string text;
            // The stored text is reused when it decrypts to the wanted key. An empty key and a
            // stored placeholder both decrypt to "", so that pair also keeps its text.
            if (remembered != storedKeys.end() &&
                decryptStoredKey(lock, Section::Network, remembered->second, destinationTransportKey()) ==
                    target.authKey) {
                text = remembered->second;
            } else {
                // An empty key is stored as the encrypted placeholder, never as an empty value.
                text = encryptKey(target.authKey.empty() ? placeholderDestinationAuthKey : target.authKey,
                                  Section::Network);
                // A failed encryption keeps what was stored rather than an empty key.
                if (text.empty() && remembered != storedKeys.end()) text = remembered->second;
            }
            if (!text.empty()) setString(lock, Section::Network, netKey(v, Cfg::DestinationField::TLSAuthKey), text);
            ++v;
        } else if (record.kind == DestinationConfig::fileKind && !localFileDestinationsIgnoredFlag) {
            setString(lock, Section::Network, fileKey(w, Cfg::FileOutputField::FileName), record.file.pathText());
            setString(lock, Section::Network, fileKey(w, Cfg::FileOutputField::Delimiter),
                      record.outputFormat.delimiterText());
            setInt(lock, Section::Network, fileKey(w, Cfg::FileOutputField::Format),
                   static_cast<std::uint32_t>(record.outputFormat.type));
            ++w;
        }
    }
}

// At most one manager: index 1 of the QOM section; with no IP there the list stays empty. The
// protocol is always TLS.
void AgentSettings::readManagerServers(const SettingsLock& lock, std::vector<ManagerTarget>& list)
{
    list.clear();
    const std::string host = getOptionalString(lock, Section::QOM, Cfg::qomValueName(1, Cfg::QOMKey::IP)).value_or("");
    if (host.empty()) return;
    const std::string preference =
        getString(lock, Section::Certificate, Cfg::CertificateKey::DestinationCertPreferenceQOM);
    ManagerTarget server;
    server.protocol = Protocol::TLS;
    server.verificationMode = verificationModeFromString(preference);
    server.host = host;
    server.port = static_cast<std::uint16_t>(getInt(lock, Section::QOM, Cfg::qomValueName(1, Cfg::QOMKey::Port)));
    // With no stored key the record keeps its default key.
    if (auto stored = getOptionalString(lock, Section::QOM, Cfg::qomValueName(1, Cfg::QOMKey::AuthKey)))
        server.managerAuthKey = decryptStoredKey(lock, Section::QOM, *stored, managerTransportKey());
    warnUnverifiedPeers(preference, "the agent manager");
    list.push_back(server);
}

void AgentSettings::writeManagerServers(const SettingsLock& lock, const std::vector<ManagerTarget>& list)
{
    // Written from index 1 in list order; indexes past the list's end are not removed.
    unsigned i = 1;
    for (const ManagerTarget& server : list) {
        setString(lock, Section::QOM, Cfg::qomValueName(i, Cfg::QOMKey::IP), server.host);
        setInt(lock, Section::QOM, Cfg::qomValueName(i, Cfg::QOMKey::Port), server.port);
        const std::string key = Cfg::qomValueName(i, Cfg::QOMKey::AuthKey);
        auto stored = getOptionalString(lock, Section::QOM, key);
        // The key is re-encrypted only when it is missing or decrypts differently, so an unchanged
        // key keeps its stored text and IV.
        if (!stored || decryptStoredKey(lock, Section::QOM, *stored, managerTransportKey()) != server.managerAuthKey) {
            const std::string text = encryptKey(
                server.managerAuthKey.empty() ? placeholderManagerAuthKey : server.managerAuthKey, Section::QOM);
            if (!text.empty()) setString(lock, Section::QOM, key, text);
        }
        ++i;
    }
}

std::string AgentSettings::getDestinationAuthKey(const SettingsLock& lock, unsigned index)
{
    // No stored value gives an empty key; a placeholder also reads as empty, through
    // decryptStoredKey.
    auto stored = getOptionalString(lock, Section::Network, netKey(index, Cfg::DestinationField::TLSAuthKey));
    if (!stored) return {};
    return decryptStoredKey(lock, Section::Network, *stored, destinationTransportKey());
}

std::string AgentSettings::getManagerAuthKey()
{
    // Reads index 1 only, like readManagerServers, under the store lock.
    SettingsLock lock = lockStore();
    auto stored = getOptionalString(lock, Section::QOM, Cfg::qomValueName(1, Cfg::QOMKey::AuthKey));
    if (!stored) return {};
    return decryptStoredKey(lock, Section::QOM, *stored, managerTransportKey());
}

std::vector<DestinationConfig> AgentSettings::getDestinations()
{
    SettingsLock lock = lockStore();
    // A copy made under the lock, so the caller never shares the vector with a load.
    return destinations;
}

void AgentSettings::setDestinations(std::vector<DestinationConfig> list)
{
    // Product and version are stamped on each record before the lock is taken.
    for (DestinationConfig& record : list) {
        record.outputFormat.product = getProductName();
        record.outputFormat.version = getVersion();
    }
    SettingsLock lock = lockStore();
    destinations = list;
    // The values are written now; they reach a layer only with the next save.
    writeDestinations(lock, destinations);
}

std::vector<DestinationConfig> AgentSettings::getHeartbeatDestinations(bool force)
{
    SettingsLock lock = lockStore();
    // An empty list while heartbeats are off, unless forced.
    if (getInt(lock, Section::Config, ConfigKey::HeartBeat) == 0 && !force) return {};
    std::vector<DestinationConfig> list = destinations;
    const std::string folder = getString(lock, Section::Config, ConfigKey::HeartBeatOutputPath);
    if (getInt(lock, Section::Config, ConfigKey::HeartBeatFileExport) != 0 && !folder.empty()) {
        DestinationConfig record;
        record.kind = DestinationConfig::fileKind;
        // Joined with the folder's own separator: a backslash after a path of this system's own would make it
        // a Windows path on the host's drive.
        const bool separated = folder.back() == '\\' || folder.back() == '/';
        const bool own = folder.front() == '/' && folder.find('\\') == std::string::npos;
        record.file.path =
            std::filesystem::path(folder + (separated ? "" : own ? "/" : "\\") + getAgentName() + "-heartbeat.log");
        record.file.stampFileNames = true;
        record.file.useUtc = getInt(lock, Section::Config, ConfigKey::UseUTC) != 0;
        record.outputFormat.setDelimiter(getString(lock, Section::Config, ConfigKey::Delimiter));
        record.outputFormat.checksum = getInt(lock, Section::Config, ConfigKey::Checksum) != 0;
        list.push_back(record);
    }
    return list;
}

std::uint64_t AgentSettings::getCachePerDestination()
{
    SettingsLock lock = lockStore();
    // CacheSize is shared out among the network destinations; with none it all goes to one. For a
    // size of 100 and 3 destinations each gets 33, the division truncating.
    std::uint64_t networkCount = 0;
    for (const auto& record : destinations)
        if (record.kind == DestinationConfig::networkKind) ++networkCount;
    if (networkCount == 0) networkCount = 1;
    return getInt(lock, Section::Network, NetworkKey::CacheSize) / networkCount;
}

std::uint64_t AgentSettings::cacheSizeMBToEvents(std::uint32_t megabytes)
{
    // With an average event of 1024 bytes an event takes 1/1024 MiB, so 10 MB converts to 10240
    // events.
    const double mebibytesPerEvent = static_cast<double>(getAverageEventSize()) / 1024.0 / 1024.0;
    return static_cast<std::uint64_t>(megabytes / mebibytesPerEvent);
}

std::vector<ManagerTarget> AgentSettings::getQOMServers()
{
    SettingsLock lock = lockStore();
    return managerServers;
}

void AgentSettings::setQOMServers(const std::vector<ManagerTarget>& list)
{
    SettingsLock lock = lockStore();
    managerServers = list;
}

// ---- Identity and state ----

std::string AgentSettings::getAgentToken()
{
    // The token is shared by every object of the process; an empty MAC list or an exception leaves
    // it empty, and the next call tries again.
    static std::mutex tokenMutex;
    static std::string token;
    std::lock_guard<std::mutex> guard(tokenMutex);
    if (token.empty()) {
        try {
            const auto macs = system().getMacAddresses();
            if (!macs.empty()) token = macs.front();
        } catch (const std::runtime_error& e) {
            VLOG(Severity::trace, "---") << "Failed to generate AgentToken. Exception: " << e.what();
        }
    }
    return token;
}

std::string AgentSettings::getQOMCToken() { return getString(Section::State, Cfg::StateKey::QOMCToken); }
void AgentSettings::setQOMCToken(const std::string& token) { setString(Section::State, Cfg::StateKey::QOMCToken, token); }
std::string AgentSettings::getAgentID() { return getString(Section::State, Cfg::StateKey::AgentID); }
std::string AgentSettings::getMasterConfigID() { return getString(Section::State, Cfg::StateKey::MasterConfigID); }
std::string AgentSettings::getConfigGroupID() { return getString(Section::State, Cfg::StateKey::ConfigGroupID); }
std::string AgentSettings::getConfigGroupName() { return getString(Section::State, Cfg::StateKey::ConfigGroupName); }
std::string AgentSettings::getMasterConfigName() { return getString(Section::State, Cfg::StateKey::MasterConfigName); }
std::string AgentSettings::getMasterConfigVersion()
{
    return getString(Section::State, Cfg::StateKey::MasterConfigVersion);
}

std::vector<std::string> AgentSettings::getLocalSections()
{
    // Takes the store lock itself, so it cannot be called while that lock is held; the formatter's
    // constructor relies on this.
    SettingsLock lock = lockStore();
    return Settings::getLocalSections(lock);
}

std::vector<Settings::KeyPair> AgentSettings::getLocalConfigKeys()
{
    SettingsLock lock = lockStore();
    return Settings::getLocalConfigKeys(lock);
}

// ---- Host address ----

std::string AgentSettings::getHostIPNoLock() { return hostIP; }

std::string AgentSettings::getHostIP()
{
    // hostIP changes under the lock in onLoaded and refreshHostIP.
    SettingsLock lock = lockStore();
    return hostIP;
}

void AgentSettings::refreshHostIP()
{
    SettingsLock lock = lockStore();
    hostIP = resolveHostIP(lock);
}

std::string AgentSettings::resolveHostIP(const SettingsLock& lock)
{
    // With UseHostIP the address comes from HostIP after checking the adapters; without it,
    // Clientname is used, and an empty Clientname falls through to the host's FQDN.
    const bool useAdapter = getInt(lock, Section::Config, ConfigKey::UseHostIP) != 0;
    if (useAdapter) hostAddressCheck(lock);
    const std::string value = getString(lock, Section::Config, useAdapter ? ConfigKey::HostIP : ConfigKey::Clientname);
    if (!value.empty()) return value;
    if (useAdapter) {
        // A static address comes first, then any address; whichever is used is stored with its
        // adapter's name, so the next check can find the adapter again.
        if (std::string address = system().getFirstStaticIpAddress(); !address.empty()) {
            setString(lock, Section::Config, ConfigKey::HostIP, address);
            setString(lock, Section::Config, ConfigKey::HostGUID, system().getFirstStaticAdapterName());
            VLOG(Severity::info, "---") << "Using static IP: " << address;
            return address;
        }
        if (std::string address = system().getFirstIpAddress(); !address.empty()) {
            setString(lock, Section::Config, ConfigKey::HostIP, address);
            setString(lock, Section::Config, ConfigKey::HostGUID, system().getFirstAdapterName());
            VLOG(Severity::info, "---") << "Using first IP: " << address;
            return address;
        }
        VLOG(Severity::info, "---") << "No IP found. Hostname will be used instead of Host IP";
    }
    return system().getFqdn();
}

bool AgentSettings::hostAddressCheck(const SettingsLock& lock)
{
    // Tries hostAddressTiming_.tries times, sleeping retryDelay after each miss; with 10 tries of
    // 20 ms a host without addresses waits about 200 ms.
    for (int i = 0; i < hostAddressTiming_.tries; ++i) {
        if (system().hasIpAddress()) {
            if (i > 0) VLOG(Severity::info, "---") << "Host IP found in retry: " << i;
            const auto adapters = system().getNetworkAdapters(true);
            const std::string guid = getString(lock, Section::Config, ConfigKey::HostGUID);
            const std::string address = getString(lock, Section::Config, ConfigKey::HostIP);
            const NetworkAdapter* found = nullptr;
            for (const auto& adapter : adapters)
                if (adapter.name == guid) {
                    found = &adapter;
                    break;
                }
            bool matched = false;
            if (found)
                for (const auto& a : found->addresses)
                    if (a.to_string() == address) matched = true;
            if (found && matched) return true;
            if (found && found->addresses.size() == 1) {
                // The adapter kept its name but got another address.
                setString(lock, Section::Config, ConfigKey::HostIP, found->addresses.front().to_string());
                setString(lock, Section::Config, ConfigKey::HostGUID, guid);
            } else {
                // The adapter is gone or has several addresses: both values are cleared, so
                // resolveHostIP picks an address afresh.
                setString(lock, Section::Config, ConfigKey::HostIP, "");
                setString(lock, Section::Config, ConfigKey::HostGUID, "");
            }
            return true;
        }
        VLOG(Severity::info, "---") << "No Host IP found. Retry " << i << " in "
                                    << hostAddressTiming_.retryDelay.count() << "ms";
        std::this_thread::sleep_for(hostAddressTiming_.retryDelay);
    }
    // False only when no try found any address; the stored HostIP and HostGUID are then left as
    // they are.
    VLOG(Severity::info, "---")
        << "No Host IP found. Using the existing IP address in the settings. Next retry in "
        << getInt(lock, Section::Network, NetworkKey::CheckTime) / 60 << " mins";
    return false;
}

std::vector<NetworkAdapter> AgentSettings::getIPAddresses() { return system().getNetworkAdapters(true); }

// ---- Event source identifier ----

bool AgentSettings::getEventSourceIdText(std::string& text)
{
    // A save on another thread (the manager link's) writes the record back under the lock.
    SettingsLock lock = lockStore();
    // False when the identifier is turned off; otherwise text is filled whatever the type, and
    // true means it is free text.
    if (!eventSourceIdEnabled) return false;
    text = eventSourceId.text;
    return eventSourceId.type == EventSourceIdConfig::freeText;
}

void AgentSettings::readEventSourceId(const SettingsLock& lock, EventSourceIdConfig& record)
{
    const std::uint32_t type = getInt(lock, Section::Config, ConfigKey::EventSourceIdType);
    // An invalid type clears the record; any valid type other than free text clears it too, and
    // only free text reads its text.
    if (!record.isValidType(type)) {
        VLOG(Severity::error, "---") << "Invalid Event Source ID Type. Clearing event source Id";
        record.reset();
        return;
    }
    if (type == EventSourceIdConfig::freeText) {
        record.reset();
        record.type = EventSourceIdConfig::freeText;
        record.text = getString(lock, Section::Config, ConfigKey::EventSourceIdText);
        return;
    }
    record.reset();
}

void AgentSettings::fromObjects(const SettingsLock& lock, EventSourceIdConfig& record)
{
    // Writes type and text back for a save; a type that is neither none nor free text writes
    // nothing and is only logged.
    if (record.type == EventSourceIdConfig::none) {
        record.reset();
        setInt(lock, Section::Config, ConfigKey::EventSourceIdType, EventSourceIdConfig::none);
    } else if (record.type == EventSourceIdConfig::freeText) {
        setInt(lock, Section::Config, ConfigKey::EventSourceIdType, EventSourceIdConfig::freeText);
        setString(lock, Section::Config, ConfigKey::EventSourceIdText, record.text);
    } else {
        VLOG(Severity::error, "---") << "LinuxSettings::fromObjects - Invalid Event Source ID Type";
    }
}

void AgentSettings::setEventSourceId(const std::string& registryPath)
{
    SettingsLock lock = lockStore();
    // Every setter writes its value and then re-reads the record, so the record always follows the
    // stored values.
    setString(lock, Section::Config, ConfigKey::EventSourceId, registryPath);
    readEventSourceId(lock, eventSourceId);
}

void AgentSettings::setEventSourceIdType(std::uint32_t type)
{
    SettingsLock lock = lockStore();
    setInt(lock, Section::Config, ConfigKey::EventSourceIdType, type);
    readEventSourceId(lock, eventSourceId);
}

void AgentSettings::setEventSourceIdText(const std::string& text)
{
    SettingsLock lock = lockStore();
    setString(lock, Section::Config, ConfigKey::EventSourceIdText, text);
    readEventSourceId(lock, eventSourceId);
}

// ---- Schema versions and the upgrade of older layers ----

std::uint32_t AgentSettings::detectSchemaVersion(const SettingsLock&, LoadedLayer& layer)
{
    // A key that only the older layout has marks a 4000 layer; a key that only the current layout
    // has marks 5000. The older markers are checked first.
    if (layer.getOptionalString(Section::Network, NetworkKey::Destination) ||
        layer.getOptionalString(Section::Config, ConfigKey::FileExport))
        return 4000;
    if (layer.getOptionalString(Section::Certificate, Cfg::CertificateKey::DestinationCertPreference) ||
        layer.getOptionalString(Section::Network, NetworkKey::SyslogPriority) ||
        layer.getOptionalString(Section::Network, netKey(1, Cfg::DestinationField::Host)) ||
        layer.getOptionalString(Section::Network, fileKey(1, Cfg::FileOutputField::FileName)))
        return 5000;
    // An empty layer has no version at all.
    if (layer.getTree().empty()) {
        VLOG(Severity::trace, "Settings") << "Unable to identify Schema";
        return 0;
    }
    // An installer writes only the few values it knows (objectives, web port, trace settings), none of them a
    // marker. Such a layer is of the current layout: read key by key, so that a save keeps all of it.
    VLOG(Severity::trace, "Settings") << "Unable to identify Schema, reading the layer as the current one";
    return 5000;
}

void AgentSettings::validateLayer(const SettingsLock&, std::uint32_t, LoadedLayer&) {}

std::uint32_t AgentSettings::upgradeLayer(const SettingsLock&, std::uint32_t version, LoadedLayer& layer)
{
    // Removed from every layer, whatever its version.
    layer.removeKey(Section::Remote, Cfg::RemoteKey::WebHttps);
    if (version == 4000) {
        convertAgentLogLevel(layer);
        convertSyslogPriority(layer);
        convertLegacyDestinations(layer);
        // A 4000 layer with no rate limit gets 1000000.
        if (layer.getInt(Section::Network, NetworkKey::RateLimit) == 0)
            layer.putInt(Section::Network, NetworkKey::RateLimit, 1000000);
        for (const std::string& key : {NetworkKey::Destination, NetworkKey::DestPort, NetworkKey::SocketType,
                                       NetworkKey::Syslog, NetworkKey::SyslogAlt, NetworkKey::SyslogDest,
                                       NetworkKey::SyslogDynamicCritic, NetworkKey::SyslogHeaderFormat})
            layer.removeKey(Section::Network, key);
        layer.removeKey(Section::Remote, Cfg::RemoteKey::EnableCookies);
        layer.removeKey(Section::Remote, Cfg::RemoteKey::WebPortChange);
    }
    // Every layer leaves as 5000, whether or not it was converted.
    return 5000;
}

// Three values read in order as v0, v1 and v2 end up under keys 1, 2 and 3, and key 0 is removed
// after the moves.
void AgentSettings::convertLegacyObjectives(LoadedLayer& layer)
{
    const auto values = layer.getObjectiveValues(Section::Objective);
    // Older objectives count from 0, current ones from 1. Written from the top down so that no value is
    // overwritten before it has been moved.
    for (std::size_t i = values.size(); i > 0; --i) {
        const std::string key = Cfg::objectiveValueName(static_cast<unsigned>(i));
        layer.putString(Section::Objective, key, values[i - 1].second);
        layer.markKey(Section::Objective, key);
    }
    layer.removeKey(Section::Objective, Cfg::objectiveValueName(0));
}

void AgentSettings::convertAgentLogLevel(LoadedLayer& layer)
{
    const std::uint32_t x = layer.getInt(Section::Config, ConfigKey::AgentLog);
    std::uint32_t y = 3;
    // Old to new level: 0 stays 0, 1 becomes 3, 2, 3, 6 and 7 become 9, 4 and 5 become 8, anything
    // else becomes 3.
    switch (x) {
    case 0: y = 0; break;
    case 1: y = 3; break;
    case 2: case 3: case 6: case 7: y = 9; break;
    case 4: case 5: y = 8; break;
    default: y = 3; break;
    }
    layer.putInt(Section::Config, ConfigKey::AgentLog, y);
}

void AgentSettings::convertSyslogPriority(LoadedLayer& layer)
{
    const std::uint32_t dest = layer.getInt(Section::Network, NetworkKey::SyslogDest);
    const std::uint32_t critic = layer.getInt(Section::Network, NetworkKey::SyslogDynamicCritic);
    // One old value splits in two: a SyslogDest of 134 gives facility 134 / 8 = 16 and priority
    // 134 % 8 = 6; SyslogDynamicCritic set to 1 makes the priority 8 instead.
    layer.putInt(Section::Network, NetworkKey::SyslogFacility, dest / 8);
    layer.putInt(Section::Network, NetworkKey::SyslogPriority, critic == 1 ? 8 : dest % 8);
    // Marked only when this layer supplied the old value itself.
    if (layer.suppliesSyslogDest()) {
        layer.markKey(Section::Network, NetworkKey::SyslogFacility);
        layer.markKey(Section::Network, NetworkKey::SyslogPriority);
    }
}

void AgentSettings::convertLegacyDestinations(LoadedLayer& layer)
{
    // Format 0 without syslog, 1 with it, and 5 when the header format is 2.
    std::uint32_t format = 0;
    if (layer.getInt(Section::Network, NetworkKey::Syslog) != 0) {
        format = 1;
        if (layer.getInt(Section::Network, NetworkKey::SyslogHeaderFormat) == 2) format = 5;
    }
    const std::string delimiter = layer.getString(Section::Config, ConfigKey::Delimiter);
    const std::string hosts = layer.getString(Section::Network, NetworkKey::Destination);
    const std::uint32_t socketType = layer.getInt(Section::Network, NetworkKey::SocketType);
    const std::uint32_t port = layer.getInt(Section::Network, NetworkKey::DestPort);

    std::vector<std::string> entries;
    std::string current;
    // Split on commas: "a,,b" gives "a", "" and "b", and a trailing comma gives a final empty
    // entry.
    for (char c : hosts) {
        if (c == ',') {
            entries.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    entries.push_back(current);

    // Empty entries take no index, so "a,,b" fills destinations 1 and 2; each gets the shared
    // socket type, port, format and delimiter with an empty key, and all six values are marked.
    unsigned n = 1;
    for (std::string entry : entries) {
        if (entry.empty()) continue;
        // Older writers left a NUL and one more character at the end of the list's last host.
        if (entry.size() > 1 && entry.back() == '\0') entry.erase(entry.size() - 2);
        if (entry.empty()) continue;
        layer.putString(Section::Network, netKey(n, Cfg::DestinationField::Host), entry);
        layer.putInt(Section::Network, netKey(n, Cfg::DestinationField::SocketType), socketType);
        layer.putInt(Section::Network, netKey(n, Cfg::DestinationField::Format), format);
        layer.putString(Section::Network, netKey(n, Cfg::DestinationField::Delimiter), delimiter);
        layer.putInt(Section::Network, netKey(n, Cfg::DestinationField::Port), static_cast<std::uint16_t>(port));
        layer.putString(Section::Network, netKey(n, Cfg::DestinationField::TLSAuthKey), "");
        for (const std::string* field : {&Cfg::DestinationField::Host, &Cfg::DestinationField::SocketType,
                                         &Cfg::DestinationField::Format, &Cfg::DestinationField::Delimiter,
                                         &Cfg::DestinationField::Port, &Cfg::DestinationField::TLSAuthKey})
            layer.markKey(Section::Network, netKey(n, *field));
        ++n;
    }
}

// ---- Layer rules and the agent description ----

bool AgentSettings::acceptKeyFromLayer(const SettingsLock&, const std::string& section, const std::string& key,
                                       const SettingsLayer* layer)
{
    // Runs for each key a layer offers during a load; besides answering, it sets the flags that
    // decide what later saves write.
    const std::string name = layerName(layer);
    const bool local = name == Cfg::Layer::LR;
    // The host's own name, address, adapter and event source come only from the local layer.
    if (section == Section::Config &&
        (key == ConfigKey::Clientname || key == ConfigKey::HostIP || key == ConfigKey::HostGUID ||
         key == ConfigKey::EventSourceId))
        return local;
    // The host's private key is never the manager's: every other layer's secrets are encrypted under it.
    if (section == Section::Config && key == ConfigKey::AgentKey && name == Cfg::Layer::Remote) return false;
    // State and the cache size are local too.
    if (section == Section::State) return local;
    if (section == Section::Network) {
        if (key == NetworkKey::CacheSize && !local) return false;
        if (beginsWith(key, NetworkKey::Destination)) {
            // Any other layer that supplies a destination value makes the local destinations
            // ignored for saving.
            if (!local) localDestinationsIgnoredFlag = true;
            // Once a family-policy layer has supplied a destination value, such values from any
            // layer consulted later are refused; file outputs follow the same rule.
            if (name == Cfg::Layer::SGP)
                familyPolicyDestinations = true;
            else if (familyPolicyDestinations)
                return false;
        }
        if (beginsWith(key, NetworkKey::FileOutput)) {
            if (!local) localFileDestinationsIgnoredFlag = true;
            if (name == Cfg::Layer::SGP)
                familyPolicyFileDestinations = true;
            else if (familyPolicyFileDestinations)
                return false;
        }
    }
    // Objectives from any layer but the local one make the local objectives ignored when saving.
    if (section == Section::Objective && !local) localObjectivesIgnoredFlag = true;
    return true;
}

bool AgentSettings::shouldSaveKey(const SettingsLock& lock, const std::string& section, const std::string& key,
                                  std::string& value)
{
    // After an import, the local-only sections and keys are saved whatever the rules below say.
    if (isImported()) {
        const auto& sections = Settings::getLocalSections(lock);
        if (std::find(sections.begin(), sections.end(), section) != sections.end()) return true;
        const auto& keys = Settings::getLocalConfigKeys(lock);
        if (std::find(keys.begin(), keys.end(), KeyPair{section, key}) != keys.end()) return true;
    }
    // Values that came from another layer while the local ones were ignored are not written into
    // the local layer.
    if (section == Section::Network && beginsWith(key, NetworkKey::Destination) && localDestinationsIgnoredFlag)
        return false;
    if (section == Section::Network && beginsWith(key, NetworkKey::FileOutput) && localFileDestinationsIgnoredFlag)
        return false;
    if (section == Section::Objective && localObjectivesIgnoredFlag) return false;
    return Settings::shouldSaveKey(lock, section, key, value);
}

void AgentSettings::getAgentDetails(ptree& tree)
{
    // The path separator is '.', and none of these names contains one, so each name is a top-level
    // key.
    auto put = [&tree](const std::string& name, const std::string& value) { tree.put(ptree::path_type(name, '.'), value); };
    put("name", getProductName());
    put("vendor", getVendorInitials());
    put("os", getOSType());
    put("type", getAgentType());
    put("hostname", system().getFqdn());
    put("version", getVersion());
    put("agentToken", getAgentToken());
    put("staticName", getStaticName());
    put("agentID", getAgentID());
    put("configGroupID", getConfigGroupID());
    put("configGroupName", getConfigGroupName());
    put("masterConfigID", getMasterConfigID());
    put("masterConfigVersion", getMasterConfigVersion());
    put("QOMToken", getQOMCToken());
    put("buildDate", buildDate());

    ptree ips;
    for (const auto& address : system().getIpAddresses(true)) {
        const std::string text = address.to_string();
        // Only the IPv4 loopback text is left out.
        if (text == "127.0.0.1") continue;
        // Children with empty names: the usual property tree form of a list.
        ips.push_back({"", ptree(text)});
    }
    tree.add_child("ips", ips);

    // The web port's default belongs to the product's schema; a description without it is still sent.
    const auto remoteValue = [this](const std::string& key) {
        SettingsLock lock = lockStore();
        return getOptionalString(lock, Section::Remote, key).value_or("");
    };
    put("WebPort", remoteValue(Cfg::RemoteKey::WebPort));
    put("AccessKey", remoteValue(Cfg::RemoteKey::AccessKey));
    put("Allow", remoteValue(Cfg::RemoteKey::Allow));

    ptree featureList;
    for (const auto& feature : features) featureList.push_back({"", ptree(feature)});
    tree.add_child("features", featureList);

    ptree ranges;
    // Each range is a list of two texts, lowest first.
    for (const auto& [lowest, highest] : supportedVersions()) {
        ptree range;
        range.push_back({"", ptree(lowest)});
        range.push_back({"", ptree(highest)});
        ranges.push_back({"", range});
    }
    tree.add_child("supportedVersions", ranges);
}

std::vector<std::string> AgentSettings::getRestrictIPList()
{
    std::string text;
    {
        SettingsLock lock = lockStore();
        text = getString(lock, Section::Remote, Cfg::RemoteKey::RestrictIP);
    }
    std::vector<std::string> list;
    std::string current;
    for (char c : text + ",") {
        if (c != ',') {
            current += c;
            continue;
        }
        if (!current.empty()) list.push_back(boost::algorithm::trim_copy(current));
        current.clear();
    }
    return list;
}

std::string AgentSettings::getUpgradePath() { return getString(Section::Config, ConfigKey::UpgradePath); }
std::string AgentSettings::getReleaseSigningKey()
{
    return getString(Section::Config, ConfigKey::ReleaseSigningKey);
}

bool AgentSettings::localDestinationsIgnored()
{
    // The flags change during a load, so they are read under the store lock.
    SettingsLock lock = lockStore();
    return localDestinationsIgnoredFlag;
}

bool AgentSettings::localFileDestinationsIgnored()
{
    SettingsLock lock = lockStore();
    return localFileDestinationsIgnoredFlag;
}

bool AgentSettings::localObjectivesIgnored()
{
    SettingsLock lock = lockStore();
    return localObjectivesIgnoredFlag;
}

bool AgentSettings::legacyPolicyDestinationsFound()
{
    SettingsLock lock = lockStore();
    return legacyPolicyDestinationsFoundFlag;
}

bool AgentSettings::legacyPolicyFileDestinationsFound()
{
    SettingsLock lock = lockStore();
    return legacyPolicyFileDestinationsFoundFlag;
}

}  // namespace Vexil
