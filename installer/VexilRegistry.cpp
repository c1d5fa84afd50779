// The registry part of the older agent library: the product key's sections with their defaults, the client name
// and the objective decoder.

#include "installer/VexilUtility.h"

#include "common/platform/FailoverCluster.h"
#include "common/platform/WinRegistry.h"
#include "common/platform/WindowsPath.h"
#include "settings/ObjectiveValue.h"

#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cerrno>
#include <cctype>
#include <filesystem>
#include <strings.h>

namespace {

// Every section is opened in the 64-bit registry view.
constexpr std::uint32_t view = Vexil::KEY_WOW64_64KEY;
constexpr std::uint32_t sectionRights = Vexil::KEY_READ | Vexil::KEY_SET_VALUE | Vexil::KEY_CREATE_SUB_KEY | view;

bool equalsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Copies text into a fixed field, cut to fit with its terminator.
template <std::size_t N>
void setField(char (&field)[N], const std::string& text)
{
    // Keeps at most N-1 bytes and always writes the terminator: a 4-byte field given "Critical"
    // holds "Cri".
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = 0;
}

// A folder text that the older agents accept: more than two characters, drive letter, ":" and "\", and an existing
// folder where that drive lies here.
bool isExistingFolder(const std::string& path)
{
    // Needs at least three characters starting with a letter, ":" and "\"; "C:" alone fails here
    // before any file system check.
    if (path.size() <= 2 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' || path[2] != '\\')
        return false;
    std::error_code ec;
    // The error_code overload of is_directory does not throw; a path that maps to nothing locally
    // counts as absent.
    const std::filesystem::path local = Vexil::WindowsPath::toLocal(path);
    return !local.empty() && std::filesystem::is_directory(local, ec);
}

// The objective categories of the older agents: plain substring searches in the event ids text, so "40" is also
// found inside "140". The program names categories in its own way; this rule stays here, and only here.
struct ObjectiveCategory {
    const char* ids;
    const char* name;
};
const ObjectiveCategory objectiveCategories[] = {
    {"14,15,20", "Logon_Logoff"},
    {"104,105,106,107,108,109,110,111", "User_Group_Management_Events"},
    {"118", "User_Right_DDL_Events"},
    {"114", "User_Right_DML_Events"},
    {"102,103,112,113,132,133,170,171,172", "User_Right_Priv_Events"},
    {"40", "SQL_Events"},
    {"33,67", "Error_Events"},
    {"128,129,130,131,134,135,152,153,164,173,175,176,177,178,180", "Object_Events"},
};

// Each category found adds "," and its name, so "14,15,20,40" gives ",Logon_Logoff,SQL_Events". A
// category's list must appear as one exact substring, so "14,15|20" does not match Logon_Logoff.
std::string substringCategories(const std::string& eventIds)
{
    std::string out;
    for (const ObjectiveCategory& category : objectiveCategories)
        if (eventIds.find(category.ids) != std::string::npos) out += std::string(",") + category.name;
    return out;
}

// Matches "1" to "4" exactly; any other token, including the empty one, gives "Clear".
const char* criticalityName(const std::string& token)
{
    if (token == "4") return "Critical";
    if (token == "3") return "Priority";
    if (token == "2") return "Warning";
    if (token == "1") return "Information";
    return "Clear";
}

// A REG_SZ value as narrow text up to its first zero, with the byte count a narrow read would need.
bool readStringValue(const Vexil::RegistryKey& key, const std::string& name, std::string& text, bool& wrongType)
{
    std::uint32_t type = 0;
    std::string data;
    wrongType = false;
    // Returns false only when the query itself fails; a value of another type returns true with
    // wrongType set and text untouched.
    if (Vexil::WinRegistry::queryValue(key, name, type, data) != Vexil::ERROR_SUCCESS) return false;
    if (type != Vexil::REG_SZ) {
        wrongType = true;
        return true;
    }
    // The data is read as UTF-16 and cut at its first zero unit, which drops the terminator and
    // anything stored after it.
    std::u16string wide = Vexil::fromUtf16Bytes(data);
    if (auto zero = wide.find(u'\0'); zero != std::u16string::npos) wide.resize(zero);
    text = Vexil::toNarrow(wide);
    return true;
}

}  // namespace

VexilRegistry::VexilRegistry(const char* agentName, const char* target, std::uint32_t flags)
{
    // Only bit 0 of flags is read.
    clusterMode_ = (flags & 1) != 0;
    productKey_ = agentName ? agentName : "";
    const std::string targetText = target ? target : "";
    if (!targetText.empty()) {
        // In cluster mode the product key, and so root_, carries the target: agent A with target
        // SRV\INST gives the product key A$SRV\INST.
        if (clusterMode_) productKey_ += "$" + targetText;
        server_ = targetText;
        // A target with a backslash is read as server\instance; without one, the whole text is the
        // server and the default instance is assumed.
        if (auto slash = targetText.find('\\'); slash != std::string::npos) {
            instance_ = targetText.substr(slash + 1);
            // When the default instance is named explicitly, the server becomes the part before
            // the backslash in cluster mode and "(local)" otherwise, so "NODE\MSSQLSERVER" outside
            // a cluster gives server "(local)".
            if (equalsNoCase(instance_, "MSSQLSERVER"))
                server_ = clusterMode_ ? targetText.substr(0, slash) : "(local)";
        } else {
            instance_ = "MSSQLSERVER";
        }
    }
    root_ = "SOFTWARE\\Quarrow Systems\\" + productKey_;
    // readConfig needs root_, so it comes after it; objectiveText later depends on the config_
    // values UnencryptedObj and PersistentObj that it fills.
    readConfig(config_);
}

bool VexilRegistry::sectionOpens(const std::string& section) const
{
    return static_cast<bool>(Vexil::WinRegistry(root_ + "\\" + section, view).openKey(true));
}

std::optional<std::uint32_t> VexilRegistry::readDword(const std::string& section, const std::string& name) const
{
    // Returns nullopt when the section cannot be opened, or when the value is missing, is not
    // REG_DWORD or is not exactly 4 bytes; the fallback overload turns each of these cases into
    // its default.
    Vexil::RegistryKey key = Vexil::WinRegistry(root_ + "\\" + section, view).openKey(true);
    std::uint32_t value = 0;
    if (!key) return std::nullopt;
    std::uint32_t type = 0;
    std::string data;
    if (Vexil::WinRegistry::queryValue(key, name, type, data) != Vexil::ERROR_SUCCESS || type != Vexil::REG_DWORD ||
        data.size() != 4)
        return std::nullopt;
    // The 4 bytes are copied in host byte order.
    std::memcpy(&value, data.data(), 4);
    return value;
}

std::uint32_t VexilRegistry::readDword(const std::string& section, const std::string& name,
                                       std::uint32_t fallback) const
{
    return readDword(section, name).value_or(fallback);
}

std::optional<std::string> VexilRegistry::readText(const std::string& section, const std::string& name,
                                                   std::size_t maxBytes) const
{
    Vexil::RegistryKey key = Vexil::WinRegistry(root_ + "\\" + section, view).openKey(true);
    if (!key) return std::nullopt;
    std::string text;
    bool wrongType = false;
    // An overlong value is refused whole instead of being cut: with maxBytes 100, a 100-character
    // text needs 101 bytes and yields nullopt.
    if (!readStringValue(key, name, text, wrongType) || wrongType || text.size() + 1 > maxBytes) return std::nullopt;
    return text;
}

bool VexilRegistry::writeDword(const std::string& section, const std::string& name, std::uint32_t value) const
{
    Vexil::RegistryKey key = Vexil::WinRegistry(root_ + "\\" + section, view).openKey(true);
    // Returns false when the section does not open as well as when the write fails.
    return key && Vexil::WinRegistry::writeDword(key, name, value);
}

bool VexilRegistry::writeText(const std::string& section, const std::string& name, const std::string& text) const
{
    Vexil::RegistryKey key = Vexil::WinRegistry(root_ + "\\" + section, view).openKey(true);
    return key && Vexil::WinRegistry::writeString(key, name, text);
}

std::uint32_t VexilRegistry::readConfig(ConfigSettings& out) const
{
    std::uint32_t result = 0;
    // The field size is the byte limit, so an overlong Clientname counts as missing, leaves the
    // field empty and sets result 1.
    const auto client = readText("Config", "Clientname", sizeof out.Clientname);
    setField(out.Clientname, client.value_or(""));
    if (!client) result = 1;
    const auto path = readText("Config", "OutputFilePath", sizeof out.OutputFilePath);
    // "C:\" replaces a path that is missing, overlong or malformed, or that is not found as a
    // local folder.
    setField(out.OutputFilePath, path && isExistingFolder(*path) ? *path : "C:\\");
    out.FileExport = readDword("Config", "FileExport", 0);
    out.FileSize = readDword("Config", "FileSize", 256);
    out.LookupTimeout = readDword("Config", "LookupTimeout", 60);
    out.MemCheckTimeout = readDword("Config", "MemCheckTimeout", 60);
    out.MemCheckLimit = readDword("Config", "MemCheckLimit", 100);
    out.PersistentObj = readDword("Config", "PersistentObj", 0);
    out.UnencryptedObj = readDword("Config", "UnencryptedObj", 0);
    return result;
}

std::uint32_t VexilRegistry::readNetwork(NetworkSettings& out) const
{
    std::uint32_t result = 0;
    const auto destination = readText("Network", "Destination", sizeof out.Destination);
    setField(out.Destination, destination.value_or("127.0.0.1"));
    // Result bits here are 1 for no Destination, 4 for a port outside 1..65535 and 8 for a cache
    // size above 1024.
    if (!destination) result |= 1;
    out.SyslogDest = readDword("Network", "SyslogDest", 13);
    out.Syslog = readDword("Network", "Syslog", 0);
    out.DestPort = readDword("Network", "DestPort", 6161);
    if (out.DestPort == 0 || out.DestPort > 65535) {
        out.DestPort = 6161;
        result |= 4;
    }
    out.CacheSizeM = readDword("Network", "CacheSizeM", 0);
    // An out-of-range cache size becomes 5, not the default 0 used when the value is absent.
    if (out.CacheSizeM > 1024) {
        out.CacheSizeM = 5;
        result |= 8;
    }
    out.SocketType = readDword("Network", "SocketType", 0);
    // SocketType and EncryptMsg are corrected without a result bit: any SocketType above 1 and any
    // EncryptMsg other than 1 become 0.
    if (out.SocketType > 1) out.SocketType = 0;
    out.EncryptMsg = readDword("Network", "EncryptMsg", 0);
    if (out.EncryptMsg != 1) out.EncryptMsg = 0;
    return result;
}

std::uint32_t VexilRegistry::readRemote(RemoteSettings& out) const
{
    std::uint32_t result = 0;
    const auto restrictIp = readText("Remote", "RestrictIP", sizeof out.RestrictIP);
    setField(out.RestrictIP, restrictIp.value_or("127.0.0.1"));
    // Result bits here are 1 for no RestrictIP, 2 for a WebPort out of range and 4 for no
    // AccessKeySet.
    if (!restrictIp) result |= 1;
    out.Allow = readDword("Remote", "Allow", 1);
    out.AccessKey = readDword("Remote", "AccessKey", 0);
    out.WebPort = readDword("Remote", "WebPort", 6163);
    if (out.WebPort == 0 || out.WebPort > 65535) {
        out.WebPort = 6163;
        result |= 2;
    }
    out.Restrict = readDword("Remote", "Restrict", 1);
    out.WebPortChange = readDword("Remote", "WebPortChange", 0);
    // A key that was never set stays empty, also when the section cannot be opened: no built-in key is handed out
    // as if it had been configured.
    const auto accessKey = readText("Remote", "AccessKeySet", sizeof out.AccessKeySet);
    setField(out.AccessKeySet, accessKey.value_or(""));
    if (!accessKey) result |= 4;
    return result;
}

void VexilRegistry::readAgentLog(AgentLogSettings& out) const
{
    // Both values come from the Config section and are 0 when absent; no result is reported.
    out.HeartBeat = readDword("Config", "HeartBeat", 0);
    out.AgentLog = readDword("Config", "AgentLog", 0);
}

std::string VexilRegistry::clientName() const
{
    // A configured name of up to 99 characters is returned as stored, skipping the host lookup
    // below.
    std::string name = readText("Config", "Clientname", 100).value_or("");
    if (!name.empty()) return name;
    if (clusterMode_) {
        std::uint32_t error = 0;
        std::shared_ptr<const Vexil::FailoverCluster> cluster = Vexil::FailoverCluster::open(error);
        // Resources are matched on InstanceName against the instance, or against the server text
        // when no instance was parsed.
        const std::string instanceOnly = instance_.empty() ? server_ : instance_;
        if (cluster) {
            // The first resource that has both properties and a case-insensitive instance match
            // supplies the virtual server name; resources that fail to open are skipped.
            for (const Vexil::ClusterEnumEntry& entry : cluster->openEnum(Vexil::CLUSTER_ENUM_RESOURCE)) {
                const Vexil::ClusterResourceRecord* resource = cluster->openResource(entry.name);
                if (!resource) continue;
                const auto instance = Vexil::findSzProperty(resource->privateProperties, "InstanceName");
                const auto virtualName = Vexil::findSzProperty(resource->privateProperties, "VirtualServerName");
                if (instance && virtualName && equalsNoCase(*instance, instanceOnly.c_str())) {
                    name = *virtualName;
                    break;
                }
            }
        }
        // No cluster, or no matching resource, gives the fixed fallback name without a lookup.
        if (name.empty()) return "localhost.unknown";
    } else {
        // One byte is held back and the buffer starts zeroed, so a cut host name stays terminated.
        char host[256] = {0};
        if (gethostname(host, sizeof host - 1) != 0) {
            std::printf("Hostname error: %d\n", errno);
            return "localhost.unknown";
        }
        name = host;
    }
    // A short name becomes the longest alias or official name that begins with it.
    hostent entry{};
    hostent* found = nullptr;
    std::vector<char> scratch(16384);
    int error = 0;
    // A failed lookup keeps the name as it is.
    if (gethostbyname_r(name.c_str(), &entry, scratch.data(), scratch.size(), &found, &error) == 0 && found) {
        // A candidate must be longer than the current name and start with it, and the name grows
        // as matches are taken: "db1" with aliases "db1.corp" and "db1.corp.example" ends as
        // "db1.corp.example". The official name is checked last.
        auto longer = [&name](const char* candidate) {
            if (candidate && std::strlen(candidate) > name.size() &&
                std::strncmp(candidate, name.c_str(), name.size()) == 0)
                name = candidate;
        };
        for (char** alias = found->h_aliases; alias && *alias; ++alias) longer(*alias);
        longer(found->h_name);
    }
    return name;
}

int VexilRegistry::objectiveText(int number, bool withPersistent, std::string& text, bool& persistent) const
{
    // Plain mode takes values as text; the other mode treats them as protected data. Each failing
    // step has its own code, different per mode: a missing Objective key is 17 in plain mode and 1
    // otherwise.
    const bool plain = clusterMode_ || config_.UnencryptedObj != 0;
    const std::string valueName = "Objective" + std::to_string(number);
    Vexil::RegistryKey objectives;
    if (Vexil::WinRegistry::openKeyEx(Vexil::HKEY_LOCAL_MACHINE, root_ + "\\Objective", Vexil::KEY_READ | view,
                                      objectives) != Vexil::ERROR_SUCCESS)
        return plain ? 17 : 1;

    std::string raw;
    bool wrongType = false;
    persistent = false;
    if (!readStringValue(objectives, valueName, raw, wrongType)) {
        // Without the persistent lookup, or with PersistentObj 0, a missing value ends the read
        // here.
        if (!withPersistent || config_.PersistentObj == 0) return plain ? 16 : 4;
        // Persistent objectives follow the regular ones and are numbered from 0 in their own key.
        int regular = 0;
        // Counts the consecutive readable regular objectives from 1, passing withPersistent false
        // so that counting never re-enters this branch.
        ObjectiveSettings probe;
        while (regular < number && readObjectiveCode(regular + 1, probe, false) == 0) ++regular;
        Vexil::RegistryKey persistentKey;
        if (Vexil::WinRegistry::openKeyEx(Vexil::HKEY_LOCAL_MACHINE, root_ + "\\PersistentObj", Vexil::KEY_READ | view,
                                          persistentKey) != Vexil::ERROR_SUCCESS)
            return plain ? 15 : 3;
        // Example: with Objective1 to Objective3 readable and number 5, the count stops at 3 and
        // the value read is Objective1 under PersistentObj, since 5-3-1 = 1.
        persistent = true;
        // In 64 bits: the number is the caller's, any int.
        const long long persistentNumber = static_cast<long long>(number) - regular - 1;
        if (!readStringValue(persistentKey, "Objective" + std::to_string(persistentNumber), raw, wrongType))
            return plain ? 14 : 2;
        // The limit includes a terminator byte; the protected path applies its own limit after
        // unprotecting.
        if (plain && (wrongType || raw.size() + 1 > maxObjectiveBytes)) return 13;
    } else if (plain && (wrongType || raw.size() + 1 > maxObjectiveBytes)) {
        return 12;
    }
    if (plain) {
        // The encrypted form, which the installation writes for objectives that carry a login, is a protected
        // value to this decoder: one it cannot unprotect, never an objective of empty tokens.
        if (raw.compare(0, sizeof Vexil::encryptedObjectivePrefix - 1, Vexil::encryptedObjectivePrefix) == 0) return 9;
        text = raw;
        return 0;
    }
    // Protected values of older versions: the data protection they were written with has no counterpart here,
    // so every one is refused as an unprotection failure.
    if (raw.empty()) return 5;
    std::string clear;
    if (!Vexil::unprotectLegacyValue(raw, clear)) return 9;
    // The clear text may fill maxObjectiveBytes but must contain a zero byte, or the read fails
    // with 11; only the text before that byte is kept.
    if (clear.size() > maxObjectiveBytes) return 10;
    if (clear.find('\0') == std::string::npos) return 11;
    text = clear.substr(0, clear.find('\0'));
    return 0;
}

int VexilRegistry::readObjective(int number, ObjectiveSettings& out) const
{
    return readObjectiveCode(number, out, true);
}

int VexilRegistry::readObjectiveCode(int number, ObjectiveSettings& out, bool withPersistent) const
{
    // out is zeroed first, so a read that fails in objectiveText leaves an all-zero record.
    std::memset(&out, 0, sizeof out);
    std::string text;
    bool persistent = false;
    if (const int code = objectiveText(number, withPersistent, text, persistent); code != 0) return code;
    out.persistent = persistent ? 1 : 0;

    // Tokens 0 to 13 at TABs (missing ones empty), each cut to its field's room; token 14 is not used.
    static const std::size_t cut[14] = {3, 12799, 513, 9, 255, 9, 255, 255, 4, 255, 255, 255, 255, 4};
    std::string tokens[14];
    std::size_t start = 0;
    // Splitting stops once the text is used up, so "4\t14,15" fills tokens 0 and 1 and leaves the
    // rest empty; anything from the fourteenth tab on is ignored.
    for (int i = 0; i < 14 && start <= text.size(); ++i) {
        const std::size_t tab = text.find('\t', start);
        // Each token is cut to its entry in cut before any check, so token 1 is tested against 256
        // only after being cut to 12799.
        tokens[i] = text.substr(start, (tab == std::string::npos ? text.size() : tab) - start).substr(0, cut[i]);
        start = tab == std::string::npos ? text.size() + 1 : tab + 1;
    }

    std::string criticality = tokens[0];
    for (char& c : criticality) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    setField(out.criticality, criticalityName(criticality));
    const bool generalExcluded = tokens[5] == "1";
    setField(out.generalMatchType, generalExcluded ? "Exclude" : "Include");
    // strtoul reads leading digits only, so a non-numeric token gives 0 and clears all four flags.
    const unsigned long flags = std::strtoul(tokens[3].c_str(), nullptr, 10);
    out.usersExcluded = (flags & 1) ? 1 : 0;
    setField(out.userMatchType, out.usersExcluded ? "Exclude" : "Include");
    out.serviceAccountRule = (flags & 4) ? 1 : 0;
    out.flag8 = (flags & 8) ? 1 : 0;
    out.flag2 = (flags & 2) ? 1 : 0;
    out.generalMatchExcluded = generalExcluded ? 1 : 0;
    out.databasesExcluded = tokens[11] == "1" ? 1 : 0;
    out.includeSelect = tokens[13] == "1" ? 1 : 0;
    // This check comes after the flag fields are filled, so on 18 those fields are already set.
    if (tokens[1].size() > 256) return 18;

    std::string eventIds = tokens[1];
    // Only the first "|" becomes a comma, while categories and the before-bar text use the
    // untouched token: "14,15|40" gives eventIds "14,15,40", eventIdsBeforeBar "14,15" and
    // categories ",SQL_Events".
    const std::size_t bar = eventIds.find('|');
    if (bar != std::string::npos) eventIds[bar] = ',';
    setField(out.eventIds, eventIds);
    setField(out.categories, substringCategories(tokens[1]));
    setField(out.eventIdsBeforeBar, bar == std::string::npos ? std::string() : tokens[1].substr(0, bar));
    setField(out.userList, tokens[4]);
    // An empty instance falls back to "(local)" and an empty database to "master".
    setField(out.sqlInstance, tokens[6].empty() ? "(local)" : tokens[6]);
    setField(out.database, tokens[7].empty() ? "master" : tokens[7]);
    // Only login type "2" keeps the user and password tokens; otherwise both fields stay empty.
    const bool userLogin = tokens[8] == "2";
    setField(out.loginType, userLogin ? "Login_User" : "Login_Local");
    setField(out.loginUser, userLogin ? tokens[9] : "");
    setField(out.loginPassword, userLogin ? tokens[10] : "");
    setField(out.databaseMatchType, out.databasesExcluded ? "Exclude" : "Include");
    setField(out.databaseList, tokens[12]);
    std::string general = tokens[2];
    // Strips one leading and one trailing "*", then cuts the text to 511 characters: "*drop*"
    // becomes "drop".
    if (!general.empty() && general.front() == '*') general.erase(0, 1);
    if (!general.empty() && general.back() == '*') general.pop_back();
    setField(out.generalMatch, general.substr(0, 511));
    return 0;
}
