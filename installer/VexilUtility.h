#pragma once
// The older agent library's process-wide object: its registry part (sections of the product key, the objective
// decoder), its log writer with flood control and heartbeat forwarding to UDP and TCP destinations, its send cache
// and dated output files, and the user-filter expansion. Callers use it through the library's plain exports, one
// call at a time; nothing here is locked.
//
//     VexilUtility::create("5.8.1", "VexilMSSQL", nullptr, "SQLHOST\\INST1", 0);
//     if (VexilUtility* u = VexilUtility::current()) u->log(LogKind::serviceLog, "started %d", 1);

#include "installer/OlderAgentRecords.h"

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Kinds of log line, one bit each.
enum class LogKind : std::uint32_t { serviceLog = 1, traceLog = 2, debugLog = 4, heartBeat = 8 };

// Member sets: lower-case domain\account keys, value 1.
using MemberSet = std::map<std::u16string, std::int32_t>;

// Durations of the log writer's flood control; tests may shorten them.
struct OlderLogTimings {
    std::chrono::seconds countingWindow{2};
    std::chrono::seconds blockDuration{600};
};

// Threshold of the library's own log lines; 9 after the entry call.
extern std::int32_t debugLevel;
// 3 when a destination node could not be allocated.
extern std::int32_t webResetFlag;

class VexilRegistry {
public:
    static constexpr std::size_t maxObjectiveBytes = 15141;

    VexilRegistry(const char* agentName, const char* target, std::uint32_t flags);
    virtual ~VexilRegistry() = default;

    // Section readers: the bit set of values replaced by their defaults (see each record).
    std::uint32_t readConfig(ConfigSettings& out) const;
    std::uint32_t readNetwork(NetworkSettings& out) const;
    std::uint32_t readRemote(RemoteSettings& out) const;
    void readAgentLog(AgentLogSettings& out) const;

    // One value of a section of the product key; the section is created when missing. Texts must fit maxBytes
    // with their terminator, or the read fails.
    std::optional<std::uint32_t> readDword(const std::string& section, const std::string& name) const;
    std::uint32_t readDword(const std::string& section, const std::string& name, std::uint32_t fallback) const;
    std::optional<std::string> readText(const std::string& section, const std::string& name,
                                        std::size_t maxBytes) const;
    bool sectionOpens(const std::string& section) const;
    bool writeDword(const std::string& section, const std::string& name, std::uint32_t value) const;
    bool writeText(const std::string& section, const std::string& name, const std::string& text) const;

    // 0, or the decoder's failure code (1 to 18); the record is cleared first and may be left partly filled.
    int readObjective(int number, ObjectiveSettings& out) const;
    // The client name: Config Clientname, else the cluster's virtual server name or this host's name, made fully
    // qualified when the resolver knows it.
    std::string clientName() const;

    const std::string& server() const { return server_; }
    void setServer(const std::string& server) { server_ = server; }
    const std::string& instance() const { return instance_; }
    const std::string& root() const { return root_; }
    const std::string& productKey() const { return productKey_; }
    const ConfigSettings& config() const { return config_; }
    bool clusterMode() const { return clusterMode_; }

private:
    // The objective's text from the registry: 0 or a failure code; persistent tells where it came from.
    int objectiveText(int number, bool withPersistent, std::string& text, bool& persistent) const;
    int readObjectiveCode(int number, ObjectiveSettings& out, bool withPersistent) const;

    std::string server_;
    std::string instance_;
    std::string root_;
    std::string productKey_;
    ConfigSettings config_{};
    bool clusterMode_ = false;
};

class VexilUtility : public VexilRegistry {
public:
    // Replaces the process-wide object; false (and none) when construction failed.
    static bool create(const char* version, const char* agentName, const char* sourceName, const char* target,
                       std::uint32_t flags);
    static VexilUtility* current();

    ~VexilUtility() override;

    // The log writer: every line reaches the install log; past flood control, standard output, the debug log and,
    // for the kinds of the AgentLog mask and heartbeats, the destinations.
    void log(LogKind kind, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void writeLog(std::uint32_t kind, const std::string& message);
    void debugConfig(std::int32_t level, bool console, const char* path);
    // False (nothing changed) when the header is longer than 511 characters or the second text than 259.
    bool registerHeader(const std::string& header, const std::string& second);
    // The heartbeat line of one log line (ends in a line feed).
    std::string heartbeatLine(std::uint32_t kind, const std::string& text) const;
    // Sends to every destination in turn; false only for a null text.
    bool sendLine(const char* text);

    // True when the working set is above Config MemCheckLimit MiB.
    bool workingSetOverLimit();

    // The objective's ODBC connection string (values braced); false when the objective does not decode.
    bool buildConnectionString(int number, std::string& out, std::string& masked) const;
    // The objective's user list as a flat member set.
    void expandUserFilter(MemberSet& set, int number);
    // A name, with ":" and a member filter after it, through local groups or the directory.
    void GroupEval(const std::u16string& name, MemberSet& set, MemberSet& visited);
    // A server role's members: 0, 1 without a connection string, or the failing step's code (8: not a role name).
    int RoleEval(const std::u16string& role, MemberSet& set);
    // Writes the objective's trace definition file into the install folder; its Windows path, or none.
    std::optional<std::string> buildTraceDefinition(int number);
    // Reports an ODBC failure: 0 nothing to report, 1 no diagnostics or out of memory, 2 reported.
    int logOdbcError(int returnCode, const char* message, void* handle, bool force, short handleType);

    const std::u16string& serviceAccount() const { return serviceAccount_; }
    const std::string& installLocation() const { return installLocation_; }
    ObjectiveSettings& scratch() { return *scratch_; }

    static OlderLogTimings& timings();

private:
    struct HostNode {
        int socket = -1;
        std::string host;
        int socketType = 0;
    };

    VexilUtility(const char* version, const char* agentName, const char* sourceName, const char* target,
                 std::uint32_t flags);

    void loadDestinations(const std::string& destination, std::uint32_t port, std::uint32_t socketType);
    void loadCacheFile();
    std::FILE* openOutputFile(int kind);
    bool sendAll(HostNode& node, const std::string& text);
    void lookUpServiceAccount();

    std::uint32_t agentLogMask_ = 0;
    std::string delimiter_ = "\t";
    std::string header_;
    std::string installLocation_;
    std::string version_;
    std::string agentName_;
    std::string sourceName_;
    std::string secondHeader_;
    std::string connectionString_;
    std::u16string domainName_;
    std::u16string serviceAccount_;
    std::FILE* agentLog_ = nullptr;
    std::FILE* auditOutput_ = nullptr;
    std::FILE* debugLog_ = nullptr;
    std::vector<HostNode> destinations_;
    bool console_ = false;
    NetworkSettings network_{};
    int sequence_[2] = {1, 1};
    std::uint64_t bytes_[2] = {0, 0};
    std::uint64_t agentLogLimit_ = 0;
    int lastDay_ = 0, lastMonth_ = 0, lastYear_ = 0;
    std::uint64_t cacheLimit_ = 0;
    bool sending_ = false;
    std::unique_ptr<ObjectiveSettings> scratch_;
};

// Widens and lower-cases (through the C library's wide mapping).
std::u16string lowerWide(const std::string& text);
