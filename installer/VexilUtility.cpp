// The older agent library's utility object: its life, its log writer with flood control, and the heartbeat line.

#include "installer/VexilUtility.h"

#include "installer/LibraryState.h"

#include "collector/CSQLConnector.h"
#include "collector/ConnectorHostFacts.h"
#include "common/CommonFunctions.h"
#include "common/platform/WideText.h"
#include "common/platform/WinRegistry.h"
#include "common/platform/WindowsPath.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/syscall.h>

#include <ctime>
#include <cstring>
#include <cwctype>

std::int32_t debugLevel = 0;
std::int32_t webResetFlag = 0;

namespace {

constexpr std::size_t messageSize = 8192;

// Torn down at unload (or at the end of the process). Its teardown writes no log records: the loggers of the
// library may be gone by then.
std::unique_ptr<VexilUtility>& currentUtility()
{
    static std::unique_ptr<VexilUtility> utility;
    return utility;
}

// Flood control, kept across utility objects as the older agents did.
struct FloodState {
    std::map<std::string, int> counts;
    std::time_t windowStart = 0;
    std::uint32_t blocked = 0;
    std::time_t blockStart = 0;
};
FloodState flood;

// "VexilMSSQL_install.log" in the current folder: every line, opened at the first one, never closed.
std::FILE* installLogStream = nullptr;

// The local date and time of the log and heartbeat lines: "yyyy-MM-dd" and "HH:mm:ss".
struct LocalStamp {
    explicit LocalStamp(std::time_t now)
    {
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(date, sizeof date, "%Y-%m-%d", &local);
        std::strftime(time, sizeof time, "%H:%M:%S", &local);
    }
    char date[16];
    char time[16];
};

std::string cut(const std::string& text, std::size_t bytes) { return text.substr(0, bytes - 1); }

// The texts of the entry call fill fields of 260 bytes (the product key too, which holds the agent name and in
// cluster mode the target after it): a longer one would be another agent's key, not a shorter name. The instance
// of the target names the agent's files, so it must be a name SQL Server allows.
bool entryTextsFit(const char* version, const char* agentName, const char* sourceName, const char* target,
                   bool clusterMode)
{
    constexpr std::size_t room = 259;
    const std::size_t targetLength = target ? std::strlen(target) : 0;
    const std::size_t productKeyLength = std::strlen(agentName) + (clusterMode && targetLength ? 1 + targetLength : 0);
    if (std::strlen(version) > room || productKeyLength > room || targetLength > room ||
        (sourceName && std::strlen(sourceName) > room))
        return false;
    const char* slash = target ? std::strchr(target, '\\') : nullptr;
    if (slash && !CSQLConnector::IsValidInstanceName(slash + 1)) return false;
    // The agent name, and in cluster mode the target after it, make the product key's name: plain text, and no
    // part that leads to another key ("\\", ".", "..", an empty part). The version and the source name are fields
    // of every heartbeat line: a line break there would start a line of their own.
    const std::string agent = agentName;
    const std::string targetText = target ? target : "";
    if (!plainText(version) || (sourceName && !plainText(sourceName))) return false;
    if (!plainText(agent) || !plainText(targetText) || agent.empty() ||
        agent.find('\\') != std::string::npos || agent == "." || agent == "..")
        return false;
    if (clusterMode && !targetText.empty()) {
        for (std::size_t start = 0; start <= targetText.size();) {
            std::size_t end = targetText.find('\\', start);
            if (end == std::string::npos) end = targetText.size();
            const std::string part = targetText.substr(start, end - start);
            if (part.empty() || part == "." || part == "..") return false;
            start = end + 1;
        }
    }
    return true;
}

const char* kindName(std::uint32_t kind)
{
    switch (kind) {
    case 1: return "ServiceLog";
    case 2: return "TraceLog";
    case 4: return "DebugLog";
    case 8: return "HeartBeat";
    default: return "";
    }
}

}  // namespace

std::u16string lowerWide(const std::string& text)
{
    std::u16string wide = Vexil::toWide(text);
    toLowerWide(wide);
    return wide;
}

OlderLogTimings& VexilUtility::timings()
{
    static OlderLogTimings values;
    return values;
}

bool VexilUtility::create(const char* version, const char* agentName, const char* sourceName, const char* target,
                          std::uint32_t flags)
{
    debugLevel = 9;
    currentUtility().reset();
    if (!version || !agentName || !entryTextsFit(version, agentName, sourceName, target, (flags & 1) != 0)) {
        std::printf("Invalid values passed to constructor\n");
        return false;
    }
    currentUtility().reset(new VexilUtility(version, agentName, sourceName, target, flags));
    return true;
}

VexilUtility* VexilUtility::current() { return currentUtility().get(); }

VexilUtility::VexilUtility(const char* version, const char* agentName, const char* sourceName, const char* target,
                           std::uint32_t flags)
    : VexilRegistry(agentName, target, flags), scratch_(std::make_unique<ObjectiveSettings>())
{
    version_ = cut(version, 260);
    agentName_ = cut(agentName, 260);
    sourceName_ = cut(sourceName ? sourceName : agentName, 260);
    if (debugLevel > 8)
        log(LogKind::debugLog, "VexilUtility (%s, %s, %s, %s, %d) - ROOT[%s]", version, agentName,
            sourceName ? sourceName : "(null)", target ? target : "(null)", static_cast<int>(flags), root().c_str());

    if (flags & 2) {
        if (debugLevel > 7) log(LogKind::debugLog, "Initializing audit output file");
        auditOutput_ = openOutputFile(0);
    }
    if (flags & 4) {
        if (debugLevel > 7) log(LogKind::debugLog, "Initializing agent log output file");
        agentLog_ = openOutputFile(1);
    }
    header_ = cut(clientName(), 512);
    readNetwork(network_);
    cacheLimit_ = static_cast<std::uint64_t>(network_.CacheSizeM) * 1048576;
    AgentLogSettings agentLog{};
    readAgentLog(agentLog);
    agentLogMask_ = agentLog.AgentLog;
    if (auto delimiter = readText("Config", "Delimiter", 3)) delimiter_ = *delimiter;
    agentLogLimit_ = static_cast<std::uint64_t>(config().FileSize) * 1048576;

    std::uint32_t error = 0;
    if (!Vexil::ConnectorHostFacts::local()->primaryDomainFlatName(domainName_, error)) {
        domainName_.clear();
        if (debugLevel > 5) log(LogKind::debugLog, "WARNING:Could not retrieve DC Role info: %u", error);
    }
    lookUpServiceAccount();

    NetworkSettings network{};
    readNetwork(network);
    loadDestinations(network.Destination, network.DestPort, network.SocketType);

    Vexil::RegistryKey uninstall;
    std::string location;
    if (Vexil::WinRegistry::openKeyEx(Vexil::HKEY_LOCAL_MACHINE,
                                      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VexilMSSQL_is1",
                                      Vexil::KEY_READ | Vexil::KEY_WOW64_64KEY, uninstall) == Vexil::ERROR_SUCCESS)
        Vexil::WinRegistry::readString(uninstall, "InstallLocation", location);
    if (location.empty() || location.size() >= 260) {
        std::printf("ERROR: Unable to query the Install Location, defaulting to \"C:\\Program Files\\VexilMSSQL\\\"\n");
        location = "C:\\Program Files\\VexilMSSQL\\";
    }
    installLocation_ = location;
}

VexilUtility::~VexilUtility()
{
    if (debugLog_) std::fclose(debugLog_);
    if (auditOutput_) std::fclose(auditOutput_);
    if (agentLog_) std::fclose(agentLog_);
    for (HostNode& node : destinations_)
        if (node.socket != -1) ::close(node.socket);
}

void VexilUtility::lookUpServiceAccount()
{
    std::u16string account;
    std::uint32_t error = 0;
    switch (Vexil::ConnectorHostFacts::local()->serviceStartAccount(productKey(), account, error)) {
    case Vexil::ConnectorHostFacts::AccountLookup::found: break;
    case Vexil::ConnectorHostFacts::AccountLookup::noServiceManager:
        log(LogKind::debugLog, "WARNING: Unable to connect to Service Manager");
        return;
    case Vexil::ConnectorHostFacts::AccountLookup::noService:
        log(LogKind::debugLog, "WARNING: Unable to connect to Service: %s", productKey().c_str());
        return;
    case Vexil::ConnectorHostFacts::AccountLookup::queryFailed:
        log(LogKind::debugLog, "WARNING: Unable to query the service parameter: 0x%x", error);
        return;
    }
    std::u16string lower = account;
    toLowerWide(lower);
    if (lower == u"localsystem") {
        serviceAccount_ = u"NT AUTHORITY\\SYSTEM";
        return;
    }
    serviceAccount_ = account.substr(0, 259);
    MemberSet resolved, visited;
    GroupEval(serviceAccount_, resolved, visited);
    if (!resolved.empty()) serviceAccount_ = resolved.begin()->first;
}

void VexilUtility::log(LogKind kind, const char* format, ...)
{
    char message[messageSize];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    writeLog(static_cast<std::uint32_t>(kind), message);
}

void VexilUtility::writeLog(std::uint32_t kind, const std::string& messageText)
{
    const std::string message = messageText.substr(0, messageSize - 1);
    // In the working folder, owner-only, never through a link nor into a file with another name as well.
    if (!installLogStream) {
        const int fd = Vexil::openPrivateAppend(".", "VexilMSSQL_install.log");
        if (fd >= 0 && !(installLogStream = ::fdopen(fd, "a"))) ::close(fd);
    }
    if (!message.empty() && installLogStream) {
        std::fprintf(installLogStream, "%s\n", message.c_str());
        std::fflush(installLogStream);
    }

    const std::time_t now = std::time(nullptr);
    const LocalStamp stamp(now);

    const OlderLogTimings& t = timings();
    if ((flood.blocked & kind) && flood.blockStart != 0) {
        if (now < flood.blockStart || now - flood.blockStart < t.blockDuration.count()) return;
        flood.blocked = 0;
        flood.blockStart = 0;
    }
    if (now - flood.windowStart >= t.countingWindow.count() || now < flood.windowStart) {
        flood.windowStart = now;
        flood.counts.clear();
    }

    char prefix[messageSize];
    std::snprintf(prefix, sizeof prefix, "[%s %s](%lu - %s %s): ", agentName_.c_str(), version_.c_str(),
                  static_cast<unsigned long>(::syscall(SYS_gettid)), stamp.date, stamp.time);
    std::string text = message;
    if (debugLevel == 0) {
        int& count = flood.counts[message];
        if (count >= 2) {
            flood.blocked |= kind;
            flood.blockStart = now;
            text = "WARNING: Repeat message detected, blocking for 10 mins to prevent flooding: [" + message + "]";
        } else {
            ++count;
            if (flood.counts.size() > 50) {
                flood.blocked |= kind;
                flood.blockStart = now;
                text = "WARNING: Message flood detected, blocking for 10 mins";
            }
        }
    }
    const std::string line = (prefix + text).substr(0, messageSize - 2) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    if (debugLog_) {
        std::fputs(line.c_str(), debugLog_);
        std::fflush(debugLog_);
    }

    // Lines written while a line is being sent are not sent themselves: a send error would start the next send.
    if (((kind & agentLogMask_) || kind == 8) && !sending_) sendLine(heartbeatLine(kind, text).c_str());
}

std::string VexilUtility::heartbeatLine(std::uint32_t kind, const std::string& message) const
{
    std::string text = message;
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    const LocalStamp stamp(std::time(nullptr));
    const std::string& d = delimiter_;
    std::string line = header_ + d + "AgentHeartBeat" + d + stamp.date + d + stamp.time + d + sourceName_ + d +
                       version_ + d + kindName(kind) + d + text;
    return line.substr(0, messageSize - 2) + "\n";
}

void VexilUtility::debugConfig(std::int32_t level, bool console, const char* path)
{
    debugLevel = level;
    console_ = console;
    std::fflush(stdout);
    bool refused = false;
    if (path && *path) {
        if (debugLog_) std::fclose(debugLog_);
        debugLog_ = nullptr;
        // A Windows path, on this host's drives as every other path of the agent: a relative path or one that
        // would lead out of the drive folders opens nothing.
        const std::filesystem::path local = Vexil::WindowsPath::toLocal(path);
        refused = local.empty();
        // Never through a link, which could lead anywhere.
        const int fd = refused ? -1 : Vexil::openPrivateAppend(local.parent_path().string(), local.filename().string());
        if (fd >= 0 && !(debugLog_ = ::fdopen(fd, "a"))) ::close(fd);
    }
    log(LogKind::debugLog, "----------------- START -----------------");
    log(LogKind::serviceLog, "DebugLevel:%d, Console:%s", level, console ? "yes" : "no");
    if (refused) log(LogKind::serviceLog, "ERROR: Debug log path refused, not on a drive of this host: %s", path);
}

bool VexilUtility::registerHeader(const std::string& header, const std::string& second)
{
    if (header.size() > 511 || second.size() > 259) return false;
    secondHeader_ = second;
    header_ = header;
    return true;
}
