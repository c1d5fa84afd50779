#pragma once
// The names of the configuration: layer names, registry key paths, sections, value names, composed list names and
// the named default texts. The installer writes the same names, so every text here is part of the registry interface.
// Texts are case-sensitive inside the program even where the registry ignores case.
//
// The constants are inline variables: one definition for the whole program, initialised before any global of a
// file that includes this header.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace Vexil::Cfg {

inline const std::string ProgramName = "VexilMSSQL";
inline const std::string MakerName = "Quarrow Systems";

// Sections: each top-level sub-key of a layer's registry key.
namespace Section {
inline const std::string Config = "Config";
inline const std::string Network = "Network";
inline const std::string Objective = "Objective";
inline const std::string AdvObjective = "AdvObjective";
inline const std::string FAM = "FAM";
inline const std::string RAM = "RAM";
inline const std::string Log = "Log";
inline const std::string Filter = "Filter";
inline const std::string Remote = "Remote";
inline const std::string QOM = "QOM";
inline const std::string Certificate = "Certificate";
inline const std::string State = "State";
inline const std::string Setup = "Setup";
inline const std::string Service = "Service";
// Not a section of the agent's schema: a sub-key that other writers keep beside the sections; the registry
// source never writes it and skips it on a status-free read.
inline const std::string Status = "Status";
}  // namespace Section

// Layer names, shown as the source of a key. "Remote" is the same text as the section.
namespace Layer {
inline const std::string& Remote = Section::Remote;
inline const std::string SGP = "SGP";
inline const std::string AGP = "AGP";
inline const std::string LR = "LR";
}  // namespace Layer

// Registry key paths below HKEY_LOCAL_MACHINE.
namespace RegistryKey {
inline const std::string ProductRoot = "SOFTWARE\\" + MakerName;
inline const std::string PolicyRoot = "SOFTWARE\\Policies\\" + MakerName;
inline const std::string FamilyPolicy = PolicyRoot + "\\Super Group Policy";
inline const std::string FamilyPolicyCurrent = FamilyPolicy + "\\5.0.0.0";
}  // namespace RegistryKey

namespace ConfigKey {
inline const std::string AgentLog = "AgentLog";
inline const std::string HeartBeat = "HeartBeat";
inline const std::string HeartBeatFileExport = "HeartBeatFileExport";
inline const std::string HeartBeatOutputPath = "HeartBeatOutputPath";
inline const std::string CachePath = "CachePath";
inline const std::string UseUTC = "UseUTC";
inline const std::string UseHostIP = "UseHostIP";
inline const std::string HostIP = "HostIP";
inline const std::string HostGUID = "HostGUID";
inline const std::string Clientname = "Clientname";
inline const std::string Checksum = "Checksum";
inline const std::string EventSourceId = "EventSourceId";
inline const std::string EventSourceIdType = "EventSourceIdType";
inline const std::string EventSourceIdText = "EventSourceIdText";
inline const std::string AgentKey = "AgentKey";
inline const std::string Installed = "Installed";
inline const std::string FileExport = "FileExport";
inline const std::string FileSize = "FileSize";
inline const std::string OutputFilePath = "OutputFilePath";
inline const std::string Delimiter = "Delimiter";
inline const std::string TLS13Minimum = "TLS13Minimum";
inline const std::string UpgradePath = "UpgradePath";
// PEM public key that signed release meta files must verify with; only the local registry key sets it.
inline const std::string ReleaseSigningKey = "ReleaseSigningKey";
}  // namespace ConfigKey

namespace NetworkKey {
inline const std::string CheckTime = "CheckTime";
inline const std::string CacheSize = "CacheSize";
inline const std::string CacheSizeM = "CacheSizeM";
inline const std::string RateLimit = "RateLimit";
inline const std::string NotifyMsgLimit = "NotifyMsgLimit";
inline const std::string NotifyMsgLimitFrequency = "NotifyMsgLimitFrequency";
inline const std::string SyslogFacility = "SyslogFacility";
inline const std::string SyslogPriority = "SyslogPriority";
inline const std::string SyslogTAGTerminator = "SyslogTAGTerminator";
// Name ending of every destination's authentication key (stored encrypted).
inline const std::string TLSAuthKey = "TLSAuthKey";
// Name beginnings of the destination lists; "Destination" is also a plain value of the older schema.
inline const std::string Destination = "Destination";
inline const std::string FileOutput = "FileOutput";
// Older schema, read when older settings are converted or upgraded.
inline const std::string DestPort = "DestPort";
inline const std::string SocketType = "SocketType";
inline const std::string Syslog = "Syslog";
inline const std::string SyslogAlt = "SyslogAlt";
inline const std::string SyslogDest = "SyslogDest";
inline const std::string SyslogHeaderFormat = "SyslogHeaderFormat";
inline const std::string SyslogDynamicCritic = "SyslogDynamicCritic";
}  // namespace NetworkKey

namespace RemoteKey {
inline const std::string WebPort = "WebPort";
inline const std::string Restrict = "Restrict";
inline const std::string RestrictIP = "RestrictIP";
inline const std::string AccessKey = "AccessKey";
inline const std::string AccessKeyAuth = "AccessKeyAuth";
inline const std::string Allow = "Allow";
inline const std::string MaxFailAttempt = "MaxFailAttempt";
inline const std::string LockTime = "LockTime";
// Older schema, read when older settings are upgraded.
inline const std::string EnableCookies = "EnableCookies";
inline const std::string WebHttps = "WebHttps";
inline const std::string WebPortChange = "WebPortChange";
}  // namespace RemoteKey

// Name endings of the manager server list ("QOM" + n + ending); "AuthKey" is stored encrypted.
namespace QOMKey {
inline const std::string AuthKey = "AuthKey";
inline const std::string IP = "IP";
inline const std::string Port = "Port";
}  // namespace QOMKey

namespace CertificateKey {
inline const std::string WebCertID = "WebCertID";
inline const std::string DestinationCertPreference = "DestinationCertPreference";
inline const std::string DestinationCertPreferenceQOM = "DestinationCertPreferenceQOM";
}  // namespace CertificateKey

namespace StateKey {
inline const std::string AgentID = "AgentID";
inline const std::string ConfigGroupID = "ConfigGroupID";
inline const std::string ConfigGroupName = "ConfigGroupName";
inline const std::string MasterConfigID = "MasterConfigID";
inline const std::string MasterConfigName = "MasterConfigName";
inline const std::string MasterConfigVersion = "MasterConfigVersion";
inline const std::string MasterConfigError = "MasterConfigError";
inline const std::string LastMasterConfigCheckTime = "LastMasterConfigCheckTime";
inline const std::string LastMasterConfigApplyTime = "LastMasterConfigApplyTime";
inline const std::string QOMCToken = "QOMCToken";
inline const std::string DebugLogPath = "DebugLogPath";
inline const std::string DebugLogDuration = "DebugLogDuration";
inline const std::string AgentLocked = "AgentLocked";
inline const std::string LoginAttempts = "LoginAttempts";
inline const std::string AgentLockEndTime = "AgentLockEndTime";
}  // namespace StateKey

namespace ObjectiveKey {
// Objective values are "Objective" + n; the same text as the section, kept as a constant of its own.
inline const std::string Prefix = "Objective";
}  // namespace ObjectiveKey

// Field endings of the network destination list ("Destination" + n + field).
namespace DestinationField {
inline const std::string Host = "Host";
inline const std::string Port = "Port";
inline const std::string SocketType = "SocketType";
inline const std::string Format = "Format";
inline const std::string Delimiter = "Delimiter";
inline const std::string TLSAuthKey = "TLSAuthKey";
}  // namespace DestinationField

// Field endings of the file destination list ("FileOutput" + n + field).
namespace FileOutputField {
inline const std::string FileName = "FileName";
inline const std::string Format = "Format";
inline const std::string Delimiter = "Delimiter";
}  // namespace FileOutputField

// The non-empty defaults that the agent schema assigns.
namespace DefaultText {
inline const std::string Delimiter = "\t";
inline const std::string RestrictIP = "127.0.0.1";
// Peers are checked unless ANY is chosen explicitly.
inline const std::string DestinationCertPreference = "STRICT";
inline const std::string DestinationCertPreferenceQOM = "STRICT";
inline const std::string MasterConfigError = "Master config not applied";
inline const std::string MasterConfigVersion = "0.0.0";
}  // namespace DefaultText

// Section name to section number, which is also the code of a setting error. Exact, case-sensitive names.
inline const std::map<std::string, int, std::less<>> RegistrySectionOrder = {
    {Section::Config, 1},  {Section::Network, 2}, {Section::Objective, 3},    {Section::AdvObjective, 4},
    {Section::FAM, 5},     {Section::RAM, 6},     {Section::Log, 7},          {Section::Filter, 8},
    {Section::Remote, 9},  {Section::QOM, 10},    {Section::Certificate, 11}, {Section::State, 12},
    {Section::Setup, 14},  {Section::Service, 15}};
inline constexpr int UnknownSectionNumber = 16;

// The number of a section; UnknownSectionNumber for any name not in RegistrySectionOrder.
int registrySectionNumber(std::string_view section);

// Composed value names of the numbered lists.
std::string destinationValueName(unsigned index, const std::string& field);  // "Destination3Host"
std::string fileOutputValueName(unsigned index, const std::string& field);   // "FileOutput1FileName"
std::string qomValueName(unsigned index, const std::string& field);          // "QOM1AuthKey"
std::string objectiveValueName(unsigned index);                              // "Objective4"

// One configuration layer of the service: where it lives in the registry and how the store registers it.
struct LayerKey {
    int level;
    std::string name;
    unsigned schemaVersion;  // 0: detected from the layer
    std::string path;        // below HKEY_LOCAL_MACHINE
    bool writable;
};

// "VexilMSSQL", or "VexilMSSQL$" + instance when the service runs for a clustered instance.
std::string serviceName(const std::string& clusterInstance = "");

// The six layers in their order of registration. Only the local layer's key carries the service name.
std::vector<LayerKey> serviceLayerKeys(const std::string& serviceName);

}  // namespace Vexil::Cfg
