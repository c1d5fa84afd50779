// The older agent library's outputs past the log writer: UDP and TCP destinations, the send cache with its file,
// the dated output files, and the working-set check.

#include "installer/VexilUtility.h"

#include "common/CommonFunctions.h"
#include "common/platform/WindowsPath.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdarg>
#include <cctype>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>

namespace {

// Lines sent are cut to lineSize - 1 characters, and cache-file lines are read in pieces no longer
// than this. Each cached line counts as this many bytes against cacheLimit_.
constexpr std::size_t lineSize = 8192;
// The longest host text kept from one destination entry; longer entries are cut.
constexpr std::size_t maxHost = 511;
// The most cached lines flushed to one destination after each line it takes.
constexpr std::size_t cachedFlushLimit = 100;

// Lines no destination took, oldest first; kept across utility objects. Each counts as a whole line buffer.
std::deque<std::string> sendCache;
// Counted per line, not by content: 10 cached lines of 5 characters count as 81920 bytes.
std::uint64_t cacheBytes() { return sendCache.size() * lineSize; }

void writeError(char* buffer, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void writeError(char* buffer, std::size_t size, const char* format, ...)
{
    // Does nothing without a buffer. vsnprintf ends the text within size, so a longer message is
    // cut.
    if (!buffer || size == 0) return;
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, size, format, args);
    va_end(args);
}

// A folder text of the older agents ("C:\..." of an existing folder) where it lies here; empty otherwise.
std::filesystem::path existingFolder(const std::string& path)
{
    // Only drive-letter folders such as C:\Logs are accepted. "C:" alone or a relative path gives
    // an empty path.
    if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' || path[2] != '\\')
        return {};
    std::error_code ec;
    std::filesystem::path local = Vexil::WindowsPath::toLocal(path);
    // The folder must map to a local path and be a directory there. An error from is_directory
    // counts as no folder.
    return !local.empty() && std::filesystem::is_directory(local, ec) ? local : std::filesystem::path();
}

}  // namespace

// Resolves host to one IPv4 address and returns a connected socket: TCP when type is nonzero, UDP
// when it is zero. On failure it returns -1 with the reason written into error. socketType takes
// type before any lookup, failures included. A null error buffer or an empty host returns -1 with
// nothing written.
int ConnectToServer(std::string& host, int& socketType, std::uint32_t port, char* error, std::size_t errorSize,
                    int type)
{
    if (debugLevel > 8)
        if (VexilUtility* u = VexilUtility::current()) u->log(LogKind::debugLog, "ConnectToServer");
    if (!error || host.empty()) return -1;
    socketType = type;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // A host that starts with a digit must parse as a dotted address, so "1host" fails rather than
    // being looked up. Both failures report the same text.
    if (std::isdigit(static_cast<unsigned char>(host[0]))) {
        // A dotted address is never looked up by name.
        if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
            writeError(error, errorSize, "Error: gethostbyname failed: %s.", host.c_str());
            return -1;
        }
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
            writeError(error, errorSize, "Error: gethostbyname failed: %s.", host.c_str());
            return -1;
        }
        // The first address returned is the one used.
        address.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    const int s = ::socket(AF_INET, type != 0 ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (s < 0) {
        if (type != 0) {
            writeError(error, errorSize, "socket failed to create tcp socket: %d\n", errno);
        } else {
            writeError(error, errorSize, "socket failed to create datagram socket: %d\n", errno);
        }
        return -1;
    }
    // For UDP, connect only fixes the peer so that send can be used; no packet reaches the host.
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        writeError(error, errorSize, "connect failed to connect to requested address: %d", errno);
        ::close(s);
        return -1;
    }
    if (type != 0) {
        // Asked for as the older agents did; refused without the privilege, which changes nothing else.
        int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_DEBUG, &on, sizeof on);
    }
    return s;
}

// Each comma-separated entry becomes a HostNode even when its connect fails, with socket -1, so
// sendLine retries it later. Entries under 3 characters are skipped, e.g. "a" in "a,loghost". The
// cache file is loaded after the list.
void VexilUtility::loadDestinations(const std::string& destination, std::uint32_t port, std::uint32_t socketType)
{
    std::size_t start = 0;
    while (start < destination.size()) {
        const std::size_t comma = destination.find(',', start);
        const std::string entry =
            destination.substr(start, (comma == std::string::npos ? destination.size() : comma) - start)
                .substr(0, maxHost);
        start = comma == std::string::npos ? destination.size() : comma + 1;
        if (entry.size() < 3) continue;
        HostNode node;
        node.host = entry;
        if (debugLevel > 4) log(LogKind::debugLog, "Connecting to Server (%s, %u)", entry.c_str(), port);
        char error[1024] = {0};
        node.socket =
            ConnectToServer(node.host, node.socketType, port, error, sizeof error, static_cast<int>(socketType));
        if (node.socket == -1) log(LogKind::serviceLog, "Problem opening Socket to %s: %s", entry.c_str(), error);
        destinations_.push_back(node);
    }
    loadCacheFile();
}

void VexilUtility::loadCacheFile()
{
    // CachePath is tried first, then OutputFilePath, then "C:". A folder that is not an existing
    // drive-letter folder falls back to C:\.
    std::string folder =
        readText("Config", "CachePath", 256).value_or(readText("Config", "OutputFilePath", 260).value_or("C:"));
    std::filesystem::path local = existingFolder(folder);
    if (local.empty()) {
        folder = "C:";
        local = Vexil::WindowsPath::toLocal("C:\\");
    }
    // The agent name is the caller's: a name that would lead out of the folder names no cache file.
    if (productKey().find('/') != std::string::npos) return;
    // name is the drive-letter text, used only in the log message; file is the local path that is
    // actually opened.
    const std::string name = folder + "\\" + productKey() + ".cache.txt";
    const std::filesystem::path file = local / (productKey() + ".cache.txt");
    std::FILE* in = std::fopen(file.c_str(), "r");
    if (!in) return;
    // At most a line buffer at a time, its line feed kept: a longer line comes back as several.
    char line[lineSize];
    while (std::fgets(line, sizeof line, in)) sendCache.emplace_back(line);
    std::fclose(in);
    std::error_code ec;
    // The file is removed once its lines are in memory. A failed removal is only logged, and a
    // later load would then read the same lines again.
    if (!std::filesystem::remove(file, ec))
        log(LogKind::serviceLog, "Could not delete %s[%d], please remove manually", name.c_str(), ec.value());
}

// Loops until the whole text is out, because send may take only part of it; EINTR retries.
// MSG_NOSIGNAL turns a closed peer into a false return instead of SIGPIPE.
bool VexilUtility::sendAll(HostNode& node, const std::string& text)
{
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(node.socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Sends the line to each destination, reconnecting any with socket -1, and flushes up to 100
// cached lines after each successful send. If no destination took the line and caching is on, the
// line is cached. It then rolls the dated files on a new day and appends to the agent log. Returns
// true for any non-null text.
bool VexilUtility::sendLine(const char* textIn)
{
    if (!textIn) return false;
    // sending_ is true for the length of the call and reset on every return.
    struct Sending {
        bool& flag;
        explicit Sending(bool& f) : flag(f) { flag = true; }
        ~Sending() { flag = false; }
    } sending(sending_);

    const std::time_t now = std::time(nullptr);
    std::tm today{};
    const bool dated = network_.Syslog != 0 || agentLog_ || auditOutput_;
    if (dated) localtime_r(&now, &today);
    // Cut to 8191 characters so that it fits one line buffer.
    const std::string text = std::string(textIn).substr(0, lineSize - 1);

    bool delivered = false;
    for (HostNode& node : destinations_) {
        if (node.socket == -1) {
            char error[lineSize] = {0};
            // A reconnect uses the current network_ port and socket type, not the values given to
            // loadDestinations.
            node.socket = ConnectToServer(node.host, node.socketType, network_.DestPort, error, sizeof error,
                                          static_cast<int>(network_.SocketType));
            if (node.socket == -1) continue;
        }
        if (!sendAll(node, text)) {
            if (debugLevel > 8) log(LogKind::debugLog, "error sending to server. WSA ERROR: %d", errno);
            ::close(node.socket);
            node.socket = -1;
            continue;
        }
        if (debugLevel > 8) log(LogKind::debugLog, "+++++++++ SENT: %s", text.c_str());
        delivered = true;
        // Cached lines go oldest first and are popped only once sent, so each reaches a single
        // destination. A failed send stops the flush and leaves that line at the front.
        for (std::size_t flushed = 0; flushed < cachedFlushLimit && !sendCache.empty(); ++flushed) {
            if (!sendAll(node, sendCache.front())) {
                if (debugLevel > 8) log(LogKind::debugLog, "error sending to server. WSA ERROR: %d", errno);
                break;
            }
            if (debugLevel > 8) log(LogKind::debugLog, "+++++++++ SENT: %s", sendCache.front().c_str());
            sendCache.pop_front();
        }
    }
    if (!delivered) {
        if (debugLevel > 0) log(LogKind::debugLog, "ERROR: Failed to send msg");
        if (cacheLimit_ != 0) {
            // If one more line would reach the limit, the oldest is dropped first. With
            // cacheLimit_ 81920 and 9 lines cached, 73728 + 8192 reaches it, so the oldest goes
            // before the tenth is added.
            if (cacheBytes() + lineSize >= cacheLimit_ && !sendCache.empty()) sendCache.pop_front();
            sendCache.push_back(text);
        }
    }

    if (dated) {
        const bool changed =
            today.tm_mday != lastDay_ || today.tm_mon + 1 != lastMonth_ || today.tm_year + 1900 != lastYear_;
        // lastYear_ of 0 means no date has been seen yet, so the first call only records the date.
        // On a new day each open file is closed and reopened from sequence 1; a failed reopen
        // leaves it null.
        if (changed && lastYear_ != 0) {
            for (int kind = 0; kind < 2; ++kind) {
                std::FILE*& stream = kind == 0 ? auditOutput_ : agentLog_;
                if (!stream) continue;
                std::fclose(stream);
                sequence_[kind] = 1;
                bytes_[kind] = 0;
                stream = openOutputFile(kind);
            }
        }
        lastDay_ = today.tm_mday;
        lastMonth_ = today.tm_mon + 1;
        lastYear_ = today.tm_year + 1900;
    }
    if (agentLog_) {
        // Past agentLogLimit_, the agent log moves on to the next sequence number of the same day;
        // sequence_ is not reset here.
        if (bytes_[1] > agentLogLimit_) {
            std::fclose(agentLog_);
            bytes_[1] = 0;
            agentLog_ = openOutputFile(1);
        }
        if (agentLog_) {
            std::fputs(text.c_str(), agentLog_);
            bytes_[1] += text.size() + 1;
            std::fflush(agentLog_);
        }
    }
    return true;
}

// Opens the next free dated file: kind 0 is the audit output, named with the instance, and kind 1
// is the agent log. Returns null when FileExport is absent or 0, when OutputFilePath is missing or
// not an existing folder, when the instance holds other characters, or when no name is free.
std::FILE* VexilUtility::openOutputFile(int kind)
{
    const auto fileExport = readDword("Config", "FileExport");
    auto folder = readText("Config", "OutputFilePath", 1024);
    if (!fileExport || *fileExport == 0 || !folder) return nullptr;
    while (!folder->empty() && folder->back() == '\\') folder->pop_back();
    std::error_code ec;
    const std::filesystem::path local = Vexil::WindowsPath::toLocal(*folder);
    if (local.empty() || !std::filesystem::is_directory(local, ec)) return nullptr;
    // The instance becomes part of a file name: only the characters an instance name may hold.
    const std::string suffix = kind == 0 ? instance() : std::string();
    for (char c : suffix)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$' && c != '#') return nullptr;

    const std::time_t now = std::time(nullptr);
    std::tm today{};
    localtime_r(&now, &today);
    const char* base = kind == 0 ? "VexilMSSQL" : "VexilMSSQL-AgentLog";
    std::filesystem::path chosen;
    // sequence_ advances on every try. With sequence 1, the first name tried ends in "-001.log",
    // and "-002.log" comes next if that one is taken. After 1000 taken names the call gives up.
    for (int tried = 0; tried < 1000; ++tried) {
        char name[1100];
        std::snprintf(name, sizeof name, "%s-%s-%04d%02d%02d-%03d.log", base, suffix.c_str(), today.tm_year + 1900,
                      today.tm_mon + 1, today.tm_mday, sequence_[kind]++);
        chosen = local / name;
        // A name that is taken by anything, a link included, is not the next free one.
        if (!std::filesystem::exists(std::filesystem::symlink_status(chosen, ec))) break;
        if (tried == 999) return nullptr;
    }
    // Owner-only, as the other logs: never through a link, nor into a file of another user or with another name.
    const int fd = Vexil::openPrivateAppend(local.string(), chosen.filename().string());
    std::FILE* stream = fd < 0 ? nullptr : ::fdopen(fd, "a");
    // When fdopen fails, no stream owns the descriptor, so it is closed here.
    if (!stream && fd >= 0) ::close(fd);
    if (stream) bytes_[kind] = 0;
    return stream;
}

// Reads the resident page count (the second field of statm), converts it to MiB with the page
// size, logs it and compares it with MemCheckLimit (default 100). 30000 pages of 4096 bytes come
// to about 117.19 MiB, which is over 100. A read failure returns false.
bool VexilUtility::workingSetOverLimit()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    if (!(statm >> pages >> resident)) {
        log(LogKind::debugLog, "GetProcessMemoryInfo failed (%d)", errno);
        return false;
    }
    const double mib = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024 / 1024;
    log(LogKind::serviceLog, "Current memory usage: %.2f", mib);
    return mib > readDword("Config", "MemCheckLimit", 100);
}
