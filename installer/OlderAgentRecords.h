#pragma once
// Records of the older agent library that its callers own and its readers fill: plain C layouts, fields in the
// order the older agents compiled against. Texts are zero-terminated; integers 32-bit.

#include <cstdint>

extern "C" {

struct ConfigSettings {
    char reserved[3];  // left as the caller set it
    char Clientname[100];
    char OutputFilePath[260];
    std::uint32_t FileSize;
    std::uint32_t FileExport;
    std::uint32_t LookupTimeout;
    std::uint32_t MemCheckTimeout;
    std::uint32_t MemCheckLimit;
    std::uint32_t UnencryptedObj;
    std::uint32_t PersistentObj;
};

struct NetworkSettings {
    char Destination[2048];
    std::uint32_t SyslogDest;
    std::uint32_t Syslog;
    std::uint32_t DestPort;
    std::uint32_t CacheSizeM;
    std::uint32_t SocketType;
    std::uint32_t EncryptMsg;
};

struct RemoteSettings {
    std::uint32_t Allow;
    std::uint32_t WebPort;
    std::uint32_t WebPortChange;
    std::uint32_t Restrict;
    char RestrictIP[2048];
    std::uint32_t AccessKey;
    char AccessKeySet[256];
};

struct AgentLogSettings {
    std::uint32_t HeartBeat;
    std::uint32_t AgentLog;
};

// One stored objective, decoded.
struct ObjectiveSettings {
    char criticality[12];
    char categories[12800];
    char eventIdsBeforeBar[12800];
    char userList[256];
    char generalMatch[512];
    char userMatchType[10];
    char generalMatchType[10];
    char sqlInstance[256];
    char database[256];
    char loginType[32];
    char loginUser[256];
    char loginPassword[256];
    char databaseMatchType[256];
    char databaseList[256];
    std::int32_t persistent;
    std::int32_t serviceAccountRule;
    std::int32_t flag8;
    std::int32_t flag2;
    std::int32_t usersExcluded;
    std::int32_t databasesExcluded;
    std::int32_t generalMatchExcluded;
    std::int32_t includeSelect;
    char eventIds[12800];
};

// A character and its replacement; a table ends with a rule whose character is zero.
struct EscapeRule {
    char character;
    const char* replacement;
};

}  // extern "C"
