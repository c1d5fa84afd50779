/*
 * Sets up the agent's settings schema. The constructor registers a default for each known section
 * and key, taking the host address and adapter from the host's facts. It also marks which sections
 * and keys stay local and which value is secret. validate then checks a loaded layer against its
 * schema version: common checks run first, then the checks for version 5000 or version 4000. Along
 * the way it repairs, refuses or falls back on values that fail. The helpers in the unnamed
 * namespace compute the folder texts, the environment expansion and the syslog code tokens that
 * these two steps use.
 */
#include "settings/AgentSettingsSchemaValidator.h"

#include "common/Encryption.h"
#include "common/HostValidator.h"
#include "common/Logging.h"
#include "common/RsaPublicKey.h"
#include "common/System.h"
#include "common/platform/PlatformRoot.h"
#include "events/OutputFormat.h"
#include "settings/AuthKeyValidator.h"
#include "settings/DisjunctionValidator.h"
#include "settings/EmptyValidator.h"
#include "settings/EventSourceIdTextValidator.h"
#include "settings/EventSourceIdTypeValidator.h"
#include "settings/GUIDValidator.h"
#include "settings/HexHashValidator.h"
#include "settings/HostValidatorList.h"
#include "settings/LoadedLayer.h"
#include "settings/NoValidator.h"
#include "settings/NonEmptyValidator.h"
#include "settings/NumberValidator.h"
#include "settings/PasswordAuthStringValidator.h"
#include "settings/PathValidator.h"
#include "settings/PublicKeyValidator.h"
#include "settings/RegexMatchValidator.h"
#include "settings/RegistryPathValidator.h"
#include "settings/SettingsKeyMaterial.h"
#include "settings/SettingsVocabulary.h"
#include "settings/TokensValidator.h"
#include "settings/TransportKeys.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace Section = Cfg::Section;
namespace ConfigKey = Cfg::ConfigKey;
namespace NetworkKey = Cfg::NetworkKey;
namespace RemoteKey = Cfg::RemoteKey;
namespace StateKey = Cfg::StateKey;

namespace {

using Number = NumberValidator<0, 0, 0>;
using Flag = FlagValidator;
using FlagOrEmpty = DisjunctionValidator<FlagValidator, EmptyValidator>;

// The executable's folder as text ending with a separator; empty when unknown.
std::string executableDirectoryText()
{
    // The folder is read once per process and cached in the static. When the system reports no
    // folder, the text stays empty, and validateCurrent then gives the two paths that default to
    // it a "C:\\" fallback. Either separator counts as an ending, so "D:\\Agent\\" is kept as it
    // is and "/opt/agent" becomes "/opt/agent/".
    static const std::string text = [] {
        std::string folder = System::getInstance().getExecutableDirectory().string();
        if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') folder += '/';
        return folder;
    }();
    return text;
}

// The upgrade folder inside the agent's own host folder: what is downloaded there is started as the installer, so
// it must be out of reach of other users, which the shared temporary folder is not. Created 0700 when an upgrade
// starts; empty when the host has no folder name.
std::string newUpgradePath()
{
    const std::string host = PlatformRoot::hostDirectory(PlatformRoot::localHostName());
    // An empty host folder gives an empty default rather than a path rooted at "/Upgrade".
    if (host.empty()) return {};
    return host + "/Upgrade";
}

// The Windows folder of the host (drive C's folder as the system root maps it), for the variables that name it
// when the environment does not set them.
const char* windowsFolderVariable(const std::string& name)
{
    // Names compare without regard to case, so "SYSTEMROOT" and "WinDir" also match. The result is
    // a string literal, so the pointer stays valid after the call.
    return boost::algorithm::iequals(name, "SystemRoot") || boost::algorithm::iequals(name, "windir") ? "C:\\Windows"
                                                                                                      : nullptr;
}

// "%NAME%" replaced by the environment variable's value where it is set, as the system's expansion does; the
// Windows folder's variables always expand.
std::string expandEnvironment(const std::string& text)
{
    std::string out;
    std::size_t at = 0;
    // Each pass copies the text up to the next pair of percent signs and handles the name between
    // them. For "%SystemRoot%\\Logs\\" with SystemRoot unset, the name falls back to
    // "C:\\Windows", giving "C:\\Windows\\Logs\\".
    while (at < text.size()) {
        const auto open = text.find('%', at);
        const auto close = open == std::string::npos ? std::string::npos : text.find('%', open + 1);
        // A lone percent sign with no partner, or no percent sign at all, ends the scan with the
        // rest copied unchanged.
        if (close == std::string::npos) {
            out += text.substr(at);
            break;
        }
        const std::string name = text.substr(open + 1, close - open - 1);
        const char* value = std::getenv(name.c_str());
        if (!value) value = windowsFolderVariable(name);
        out += text.substr(at, open - at);
        if (value) {
            out += value;
            at = close + 1;
        } else {
            // An unset name keeps its opening percent sign and its name, but the closing percent
            // sign is scanned again as a possible opening. So "%NOPE%x%HOME%", with NOPE and x
            // unset, becomes "%NOPE%x" followed by HOME's value.
            out += text.substr(open, close - open);
            at = close;
        }
    }
    // The cut applies to the expanded result, so a long variable value can shorten what follows
    // it.
    return out.substr(0, 259);
}

// The table's codes become decimal texts in ascending order, since std::map is ordered by key. The
// names are not used, so the token list holds only the numeric codes.
std::vector<std::string> codeTokens(const std::map<std::uint8_t, std::string>& table)
{
    std::vector<std::string> tokens;
    for (const auto& entry : table) tokens.push_back(std::to_string(entry.first));
    return tokens;
}

}  // namespace

AgentSettingsSchemaValidator::AgentSettingsSchemaValidator(Settings& settings, const std::string& agentKeyDefault,
                                                           const std::string& tlsAuthKeyDefault,
                                                           const std::string& authKeyDefault, System* hostFacts)
    : SettingsSchemaValidator(settings), tlsAuthKeyDefault_(tlsAuthKeyDefault), authKeyDefault_(authKeyDefault)
{
    // A null hostFacts means the process-wide System. The host facts are read only here, to choose
    // the default host address and adapter name.
    System& system = hostFacts ? *hostFacts : System::getInstance();
    std::string hostAddress = system.getFirstStaticIpAddress();
    std::string adapterName = system.getFirstStaticAdapterName();
    // A static address is preferred. When there is none, both values come from the first adapter
    // of any kind, so HostIP and HostGUID always default to the same adapter.
    if (hostAddress.empty()) {
        hostAddress = system.getFirstIpAddress();
        adapterName = system.getFirstAdapterName();
    }

    // Each default lines up with a check in validate or validateCurrent. For example, CacheSize
    // 500000 is the top of its 1..500000 range and RateLimit 1000000 the top of 1..1000000.
    registerDefault(Section::Network, NetworkKey::CacheSize, 500000);
    registerDefault(Section::Network, NetworkKey::RateLimit, 1000000);
    registerDefault(Section::Network, NetworkKey::NotifyMsgLimit, 0);
    registerDefault(Section::Network, NetworkKey::NotifyMsgLimitFrequency, 60);
    registerDefault(Section::Network, NetworkKey::CheckTime, 600);
    registerDefault(Section::Network, NetworkKey::SyslogDynamicCritic, 0);
    registerDefault(Section::Config, ConfigKey::AgentLog, 3);
    registerDefault(Section::Config, ConfigKey::Checksum, 0);
    registerDefault(Section::Config, ConfigKey::HeartBeat, 0);
    registerDefault(Section::Config, ConfigKey::HeartBeatFileExport, 0);
    // This default and CachePath are the executable's folder, which is empty when the folder is
    // unknown.
    registerDefault(Section::Config, ConfigKey::HeartBeatOutputPath, executableDirectoryText());
    registerDefault(Section::Config, ConfigKey::UseUTC, 0);
    registerDefault(Section::Config, ConfigKey::UseHostIP, 0);
    registerDefault(Section::Config, ConfigKey::Clientname, "");
    registerDefault(Section::Config, ConfigKey::Delimiter, Cfg::DefaultText::Delimiter);
    registerDefault(Section::Config, ConfigKey::FileSize, 256);
    registerDefault(Section::Config, ConfigKey::EventSourceId, "");
    registerDefault(Section::Config, ConfigKey::EventSourceIdText, "");
    registerDefault(Section::Config, ConfigKey::EventSourceIdType, 0);
    registerDefault(Section::Config, ConfigKey::TLS13Minimum, 0);
    registerDefault(Section::Config, ConfigKey::Installed, 0);
    // The private key default and the first manager's authentication key default come from the
    // caller. The TLS default is stored for validateCurrent's destination fallback.
    registerDefault(Section::Config, ConfigKey::AgentKey, agentKeyDefault);
    registerDefault(Section::Config, ConfigKey::HostIP, hostAddress);
    registerDefault(Section::Config, ConfigKey::HostGUID, adapterName);
    registerDefault(Section::Config, ConfigKey::CachePath, executableDirectoryText());
    registerDefault(Section::Config, ConfigKey::UpgradePath, newUpgradePath());
    // strnlen bounds the read by the array's size, so the text stops at the first zero byte or at
    // the array's end, whichever comes first.
    registerDefault(Section::Config, ConfigKey::ReleaseSigningKey,
                    std::string(BuiltInReleaseKey, ::strnlen(BuiltInReleaseKey, sizeof BuiltInReleaseKey)));
    registerDefault(Section::Remote, RemoteKey::Restrict, 0);
    registerDefault(Section::Remote, RemoteKey::RestrictIP, Cfg::DefaultText::RestrictIP);
    registerDefault(Section::Remote, RemoteKey::AccessKey, 0);
    registerDefault(Section::Remote, RemoteKey::AccessKeyAuth, "");
    registerDefault(Section::Remote, RemoteKey::Allow, 1);
    registerDefault(Section::Remote, RemoteKey::MaxFailAttempt, 3);
    registerDefault(Section::Remote, RemoteKey::LockTime, 15);
    registerDefault(Section::Network, NetworkKey::SyslogFacility, 1);
    registerDefault(Section::Network, NetworkKey::SyslogPriority, 5);
    registerDefault(Section::Network, NetworkKey::SyslogTAGTerminator, 1);
    registerDefault(Section::Certificate, Cfg::CertificateKey::WebCertID, "");
    registerDefault(Section::Certificate, Cfg::CertificateKey::DestinationCertPreference,
                    Cfg::DefaultText::DestinationCertPreference);
    registerDefault(Section::Certificate, Cfg::CertificateKey::DestinationCertPreferenceQOM,
                    Cfg::DefaultText::DestinationCertPreferenceQOM);
    // Only manager server 1 gets defaults: an empty address, port 6262 and the caller's
    // authentication key.
    registerDefault(Section::QOM, Cfg::qomValueName(1, Cfg::QOMKey::IP), "");
    registerDefault(Section::QOM, Cfg::qomValueName(1, Cfg::QOMKey::Port), 6262);
    registerDefault(Section::QOM, Cfg::qomValueName(1, Cfg::QOMKey::AuthKey), authKeyDefault);
    registerDefault(Section::State, StateKey::QOMCToken, "");
    registerDefault(Section::State, StateKey::AgentID, "");
    registerDefault(Section::State, StateKey::AgentLocked, 0);
    registerDefault(Section::State, StateKey::LoginAttempts, 1);
    registerDefault(Section::State, StateKey::AgentLockEndTime, "");
    registerDefault(Section::State, StateKey::ConfigGroupID, "");
    registerDefault(Section::State, StateKey::ConfigGroupName, "");
    registerDefault(Section::State, StateKey::MasterConfigID, "");
    registerDefault(Section::State, StateKey::MasterConfigName, "");
    registerDefault(Section::State, StateKey::LastMasterConfigCheckTime, "");
    registerDefault(Section::State, StateKey::LastMasterConfigApplyTime, "");
    registerDefault(Section::State, StateKey::MasterConfigError, Cfg::DefaultText::MasterConfigError);
    registerDefault(Section::State, StateKey::MasterConfigVersion, Cfg::DefaultText::MasterConfigVersion);
    // Expanded once, while the object is built, so later changes to the environment do not move
    // this default.
    registerDefault(Section::State, StateKey::DebugLogPath, expandEnvironment("%SystemRoot%\\Logs\\"));
    registerDefault(Section::State, StateKey::DebugLogDuration, 5);

    // The machine-specific state, setup and service sections become local, as do the host's own
    // address, adapter, name and upgrade folder.
    addLocalSection(Section::State);
    addLocalSection(Section::Setup);
    addLocalSection(Section::Service);
    addLocalConfigKey(ConfigKey::HostIP);
    addLocalConfigKey(ConfigKey::HostGUID);
    addLocalConfigKey(ConfigKey::Clientname);
    addLocalConfigKey(ConfigKey::UpgradePath);
    // Whoever could set the release key could have the agent run an installer of their own.
    addLocalConfigKey(ConfigKey::ReleaseSigningKey);
    addComparisonExclusions({Section::State});
    // The console password hash: never shown in a log record or a validation message.
    addSecretKey(Section::Remote, RemoteKey::AccessKeyAuth);
}

void AgentSettingsSchemaValidator::validate(std::uint32_t schemaVersion, LoadedLayer& layer)
{
    // Version 0 empties the layer, so none of its values passes on.
    if (schemaVersion == 0) {
        layer.clear();
        return;
    }

    const auto check = [&layer](const std::string& section, const std::string& key, Validatable&& validator) {
        layer.validateKey(section, key, validator);
    };
    // checkOr also hands validateKey a fallback text, such as "0" for TLS13Minimum.
    const auto checkOr = [&layer](const std::string& section, const std::string& key, Validatable&& validator,
                                  const std::string& fallback) { layer.validateKey(section, key, validator, fallback); };

    check(Section::Config, ConfigKey::Checksum, Flag());
    check(Section::Config, ConfigKey::Delimiter, NonEmptyValidator());
    check(Section::Config, ConfigKey::HeartBeat, Number(0, 65535));
    check(Section::Config, ConfigKey::UseUTC, Flag());
    check(Section::Config, ConfigKey::UseHostIP, Flag());
    check(Section::Config, ConfigKey::HostIP, HostValidator(HostValidator::ipv4Only, 0, false));
    check(Section::Config, ConfigKey::HostGUID, GUIDValidator());
    check(Section::Config, ConfigKey::Clientname, NoValidator());
    check(Section::Config, ConfigKey::FileSize, Number(1, 2048));
    check(Section::Config, ConfigKey::UpgradePath, PathValidator("", 1, false));
    check(Section::Config, ConfigKey::ReleaseSigningKey, PublicKeyValidator());
    check(Section::Config, ConfigKey::EventSourceId, RegistryPathValidator());
    check(Section::Config, ConfigKey::EventSourceIdType, EventSourceIdTypeValidator());
    check(Section::Config, ConfigKey::EventSourceIdText, EventSourceIdTextValidator());
    check(Section::Config, ConfigKey::AgentKey, HexHashValidator());
    check(Section::Config, ConfigKey::Installed, Flag());
    checkOr(Section::Config, ConfigKey::TLS13Minimum, Flag(), "0");
    check(Section::Network, NetworkKey::CheckTime, Number(600, 3600));
    check(Section::Network, NetworkKey::NotifyMsgLimit, Flag());
    check(Section::Network, NetworkKey::NotifyMsgLimitFrequency, Number(1, 60));
    // Unlike the other flags, SyslogDynamicCritic also accepts an empty value, with "0" as its
    // fallback.
    checkOr(Section::Network, NetworkKey::SyslogDynamicCritic, FlagOrEmpty(), "0");
    check(Section::Remote, RemoteKey::AccessKey, Flag());
    // The password hash is held to its format only while console access by key is on (AccessKey
    // 1). Otherwise any text passes.
    if (layer.getInt(Section::Remote, RemoteKey::AccessKey) == 1)
        check(Section::Remote, RemoteKey::AccessKeyAuth, PasswordAuthStringValidator());
    else
        check(Section::Remote, RemoteKey::AccessKeyAuth, NoValidator());
    check(Section::Remote, RemoteKey::Allow, Flag());
    check(Section::Remote, RemoteKey::Restrict, Flag());
    checkOr(Section::Remote, RemoteKey::RestrictIP, HostValidatorList(false, ",", true), Cfg::DefaultText::RestrictIP);
    check(Section::Remote, RemoteKey::MaxFailAttempt, Number(3, 6));
    check(Section::Remote, RemoteKey::LockTime, Number(15, 60));

    if (auto allowed = layer.getOptionalString(Section::Remote, RemoteKey::RestrictIP); allowed && !allowed->empty()) {
        allowed->erase(std::remove(allowed->begin(), allowed->end(), ' '), allowed->end());
        layer.putString(Section::Remote, RemoteKey::RestrictIP, *allowed);
    }

    // Only 5000 and 4000 get version-specific checks; any other nonzero version gets only the
    // common checks above.
    if (schemaVersion == 5000) validateCurrent(layer);
    if (schemaVersion == 4000) validateOlder(layer);
}

void AgentSettingsSchemaValidator::validateCurrent(LoadedLayer& layer)
{
    const auto check = [&layer](const std::string& section, const std::string& key, Validatable&& validator) {
        layer.validateKey(section, key, validator);
    };
    const auto checkOr = [&layer](const std::string& section, const std::string& key, Validatable&& validator,
                                  const std::string& fallback) { layer.validateKey(section, key, validator, fallback); };
    // Both certificate preferences must be one of these two tokens.
    const std::vector<std::string> preferences = {"ANY", "STRICT"};

    check(Section::Certificate, Cfg::CertificateKey::DestinationCertPreference, TokensValidator(preferences));
    check(Section::Certificate, Cfg::CertificateKey::DestinationCertPreferenceQOM, TokensValidator(preferences));
    // WebCertID is either empty or twenty hex byte pairs, each after the first preceded by a
    // single space or colon, as in "AB:CD:..." with 40 hex digits in all.
    check(Section::Certificate, Cfg::CertificateKey::WebCertID,
          RegexMatchValidator("^$|^[A-Fa-f0-9]{2}([ :][A-Fa-f0-9]{2}){19}$"));
    // Current layers accept only these log levels, while validateOlder accepts anything from 0 to
    // 9.
    check(Section::Config, ConfigKey::AgentLog, TokensValidator({"0", "1", "2", "3", "8", "9"}));
    check(Section::Config, ConfigKey::HeartBeatFileExport, Flag());
    for (const std::string* key : {&ConfigKey::HeartBeatOutputPath, &ConfigKey::CachePath}) {
        // The folder text is cached, so both keys see the same answer. A "C:\\" fallback is given
        // only when the folder is unknown.
        if (executableDirectoryText().empty())
            checkOr(Section::Config, *key, PathValidator("", 1, false), "C:\\");
        else
            check(Section::Config, *key, PathValidator("", 1, false));
    }
    check(Section::Network, NetworkKey::CacheSize, Number(1, 500000));
    check(Section::Network, NetworkKey::RateLimit, Number(1, 1000000));
    // Facility and priority are held to the numeric codes of their name tables.
    check(Section::Network, NetworkKey::SyslogFacility, TokensValidator(codeTokens(syslogFacilityNames())));
    check(Section::Network, NetworkKey::SyslogPriority, TokensValidator(codeTokens(syslogSeverityNames())));
    check(Section::Network, NetworkKey::SyslogTAGTerminator, Flag());

    // The layer's own working key: its authentication keys are encrypted under its own private key.
    const std::string workingKey =
        deriveHexKey(layer.getString(Section::Config, ConfigKey::AgentKey), 32, settingsKeyMaterial());

    namespace Field = Cfg::DestinationField;
    // Destinations are numbered from 1 and scanned up to the first index with no Host key. With
    // hosts 1, 2 and 4, destination 4 is never checked.
    for (unsigned n = 1; layer.getOptionalString(Section::Network, Cfg::destinationValueName(n, Field::Host)); ++n) {
        const auto name = [n](const std::string& field) { return Cfg::destinationValueName(n, field); };
        NonEmptyValidator nonEmpty;
        // An empty host skips the rest of this destination, including its marking, but the scan
        // goes on to the next index.
        if (!layer.checkNetworkKey(name(Field::Host), nonEmpty)) continue;
        HostValidator host(HostValidator::addressOrName, 0, false);
        if (!layer.checkNetworkKey(name(Field::Host), host)) {
            HostValidatorList list(false, ",", false);
            std::string first;
            if (layer.checkNetworkKey(name(Field::Host), list)) {
                const auto hosts = list.getHosts();
                if (!hosts.empty()) first = hosts.front();
            }
            if (first.empty()) {
                // Not a host at all: whoever sent it must learn that it was not applied.
                VLOG(Severity::trace, "Settings")
                    << "Network." << name(Field::Host) << " : not a host or host list, reverting to default 127.0.0.1";
                // The refused key is still rewritten below, with the loopback address in place of
                // the bad value.
                layer.refuseKey(Section::Network, name(Field::Host));
                first = "127.0.0.1";
            }
            layer.putString(Section::Network, name(Field::Host), first);
        }
        // Each field gets a fallback: port 6161, socket type 0 within 0..3, the default delimiter,
        // and format 0 within 0..7.
        checkOr(Section::Network, name(Field::Port), Number(1, 65535), "6161");
        checkOr(Section::Network, name(Field::SocketType), Number(0, 3), "0");
        checkOr(Section::Network, name(Field::Delimiter), NonEmptyValidator(), Cfg::DefaultText::Delimiter);
        checkOr(Section::Network, name(Field::Format), Number(0, 7), "0");
        // The TLS key is checked by AuthKeyValidator against the layer's working key and the
        // destination transport key. Its fallback is the TLS default given to the constructor.
        checkOr(Section::Network, name(Field::TLSAuthKey), AuthKeyValidator(workingKey, destinationTransportKey(), ""),
                tlsAuthKeyDefault_);
        // Only destinations with a non-empty host reach this point, and all six of their fields
        // are marked.
        for (const std::string* field :
             {&Field::Host, &Field::SocketType, &Field::Format, &Field::Delimiter, &Field::Port, &Field::TLSAuthKey})
            layer.markKey(Section::Network, name(*field));
    }

    namespace FileField = Cfg::FileOutputField;
    // File outputs use the same numbering. They are scanned from 1 to the first missing FileName,
    // and an empty name skips only that entry.
    for (unsigned n = 1; layer.getOptionalString(Section::Network, Cfg::fileOutputValueName(n, FileField::FileName));
         ++n) {
        const auto name = [n](const std::string& field) { return Cfg::fileOutputValueName(n, field); };
        NonEmptyValidator nonEmpty;
        if (!layer.checkNetworkKey(name(FileField::FileName), nonEmpty)) continue;
        checkOr(Section::Network, name(FileField::Delimiter), NonEmptyValidator(), Cfg::DefaultText::Delimiter);
        checkOr(Section::Network, name(FileField::Format), Number(0, 7), "0");
        for (const std::string* field : {&FileField::FileName, &FileField::Format, &FileField::Delimiter})
            layer.markKey(Section::Network, name(*field));
    }

    check(Section::Remote, RemoteKey::WebPort, Number(1, 65535));

    // The manager's address, port and key are checked only when its IP key is present. Its key
    // uses the manager transport key rather than the destination one.
    if (layer.getOptionalString(Section::QOM, Cfg::qomValueName(1, Cfg::QOMKey::IP))) {
        check(Section::QOM, Cfg::qomValueName(1, Cfg::QOMKey::IP), HostValidator(HostValidator::addressOrName, 0, false));
        check(Section::QOM, Cfg::qomValueName(1, Cfg::QOMKey::Port), Number(1, 65535));
        check(Section::QOM, Cfg::qomValueName(1, Cfg::QOMKey::AuthKey),
              AuthKeyValidator(workingKey, managerTransportKey(), ""));
    }

    check(Section::State, StateKey::QOMCToken, NonEmptyValidator());
    check(Section::State, StateKey::DebugLogPath, NonEmptyValidator());
    check(Section::State, StateKey::DebugLogDuration, Number(1, 15));
    check(Section::State, StateKey::AgentLocked, Flag());
    check(Section::State, StateKey::LoginAttempts, Number(1, 6));
    check(Section::State, StateKey::AgentLockEndTime, NonEmptyValidator());
    // Identifiers and names that fail fall back to empty text, while MasterConfigVersion falls
    // back to its registered default.
    checkOr(Section::State, StateKey::AgentID, GUIDValidator(), "");
    checkOr(Section::State, StateKey::ConfigGroupID, GUIDValidator(), "");
    checkOr(Section::State, StateKey::ConfigGroupName, NonEmptyValidator(), "");
    checkOr(Section::State, StateKey::MasterConfigID, GUIDValidator(), "");
    checkOr(Section::State, StateKey::MasterConfigName, NonEmptyValidator(), "");
    checkOr(Section::State, StateKey::LastMasterConfigCheckTime, NonEmptyValidator(), "");
    checkOr(Section::State, StateKey::LastMasterConfigApplyTime, NonEmptyValidator(), "");
    checkOr(Section::State, StateKey::MasterConfigError, NonEmptyValidator(), "");
    checkOr(Section::State, StateKey::MasterConfigVersion, NonEmptyValidator(), Cfg::DefaultText::MasterConfigVersion);
}

void AgentSettingsSchemaValidator::validateOlder(LoadedLayer& layer)
{
    const auto checkOr = [&layer](const std::string& section, const std::string& key, Validatable&& validator,
                                  const std::string& fallback) { layer.validateKey(section, key, validator, fallback); };
    // Older layers accept any log level from 0 to 9, with "0" as the fallback.
    checkOr(Section::Config, ConfigKey::AgentLog, Number(0, 9), "0");
    // Older versions wrote lists with empty entries ("a,,b", "a,b,"); the list check refuses those whole, and
    // every destination would go with them. The empty entries are dropped before the check.
    if (const auto hosts = layer.getOptionalString(Section::Network, NetworkKey::Destination)) {
        HostValidatorList list(false, ",", false);
        list.setValue(*hosts);
        std::string kept;
        for (const std::string& host : list.getHosts())
            if (!host.empty()) kept += (kept.empty() ? "" : ",") + host;
        layer.putString(Section::Network, NetworkKey::Destination, kept);
    }
    checkOr(Section::Network, NetworkKey::Destination, HostValidatorList(false, ",", false), "");
    checkOr(Section::Network, NetworkKey::DestPort, Number(1, 65535), "6161");
    // Older socket types range over 0..2, and the rate limit here may be 0, unlike the 1..1000000
    // of current layers.
    checkOr(Section::Network, NetworkKey::SocketType, Number(0, 2), "0");
    checkOr(Section::Network, NetworkKey::Syslog, Flag(), "0");
    checkOr(Section::Network, NetworkKey::SyslogAlt, Flag(), "0");
    checkOr(Section::Network, NetworkKey::SyslogDest, Number(), "13");
    checkOr(Section::Network, NetworkKey::SyslogHeaderFormat, Number(0, 2), "0");
    checkOr(Section::Network, NetworkKey::RateLimit, Number(0, 1000000), "0");
    checkOr(Section::Remote, RemoteKey::WebPortChange, Flag(), "0");
    checkOr(Section::Remote, RemoteKey::EnableCookies, Flag(), "1");
}

}  // namespace Vexil
