#include "testing/support/RsyslogPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace Vexil::test {
namespace {

// True when /proc/net/<table> shows a socket bound to 127.0.0.1:port (listening, for TCP).
bool isBound(const std::string& table, std::uint16_t port)
{
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::istringstream content(readFile("/proc/net/" + table));
    std::string line;
    while (std::getline(content, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && (table != "tcp" || state == "0A")) {
            return true;
        }
    }
    return false;
}

// The established connections to or from 127.0.0.1:port: whether the port is the remote end, and the bytes waiting
// in the socket's send queue (written, not yet acknowledged) and receive queue (not yet read).
struct Connection {
    bool toPort = false;
    std::uint64_t unacknowledged = 0;
    std::uint64_t unread = 0;
};

std::vector<Connection> establishedConnections(std::uint16_t port)
{
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::vector<Connection> connections;
    std::istringstream content(readFile("/proc/net/tcp"));
    std::string line;
    while (std::getline(content, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const auto colon = queues.find(':');
        if ((local == wanted || remote == wanted) && state == "01" && colon != std::string::npos) {
            connections.push_back({remote == wanted, std::stoull(queues.substr(0, colon), nullptr, 16),
                                   std::stoull(queues.substr(colon + 1), nullptr, 16)});
        }
    }
    return connections;
}

// True when no byte waits in a connection to or from 127.0.0.1:port: neither unread by the receiver nor
// unacknowledged in the sender's queue.
bool connectionsDrained(std::uint16_t port)
{
    for (const auto& connection : establishedConnections(port))
        if (connection.unacknowledged != 0 || connection.unread != 0) return false;
    return true;
}

// True when every thread of the process has stopped: kill() returns before a stop signal takes effect.
bool allThreadsStopped(int pid)
{
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const std::string stat = readFile(task.path().string() + "/stat");
        const auto end = stat.rfind(')');
        if (end == std::string::npos || end + 2 >= stat.size() || (stat[end + 2] != 'T' && stat[end + 2] != 't')) {
            return false;
        }
    }
    return !ec;
}

// The folder of the port claims, open: a real folder owned by this user or root and sticky, so that no other user
// can take a claim's name away and plant his own; made so when it is missing. Throws when it is not one.
int openClaimFolder(const std::string& folder)
{
    const bool made = ::mkdir(folder.c_str(), 01777) == 0;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("the folder of the port claims " + folder + " is not a folder: " + std::strerror(errno));
    struct stat st {};
    std::string fault;
    // The mode asked of mkdir loses what the umask takes.
    if (made && ::fchmod(fd, 01777) != 0) fault = std::string("cannot be opened to every user: ") + std::strerror(errno);
    else if (::fstat(fd, &st) != 0) fault = std::string("cannot be looked at: ") + std::strerror(errno);
    else if (st.st_uid != ::geteuid() && st.st_uid != 0) fault = "is owned by another user";
    else if ((st.st_mode & S_ISVTX) == 0) fault = "is not sticky";
    if (!fault.empty()) {
        ::close(fd);
        throw std::runtime_error("the folder of the port claims " + folder + " " + fault);
    }
    return fd;
}

// Test programs run side by side, and a port one of them was given may stay unbound for a while (a collector that
// is down at first): to the others it looks free. Each port given out is therefore claimed with a lock on a file of
// its own in a folder every test program of this machine shares, held until the program ends (and let go by the
// system however it ends). Anyone may write there: a name that is not a plain file of its own (a link, a FIFO, a
// hard link to some other file) is left alone and its port not claimed. False when the port cannot be claimed.
bool claimPort(std::uint16_t port, const std::string& claimFolder)
{
    static std::mutex lock;
    static std::vector<int> held;
    const std::lock_guard<std::mutex> guard(lock);
    const int folder = openClaimFolder(claimFolder);
    const std::string name = std::to_string(port);
    // An existing claim file is opened as it is (another user's included); a new one is made only where no name is.
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = ::openat(folder, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT) fd = ::openat(folder, name.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd < 0 && errno == EEXIST) fd = ::openat(folder, name.c_str(), flags);
    ::close(folder);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    held.push_back(fd);
    return true;
}

}  // namespace

std::uint64_t unacknowledgedBytesTo(std::uint16_t port)
{
    std::uint64_t bytes = 0;
    for (const auto& connection : establishedConnections(port))
        if (connection.toPort) bytes += connection.unacknowledged;
    return bytes;
}

std::uint16_t freeLoopbackPort() { return freeLoopbackPort("/tmp/vexil-test-ports"); }

std::uint16_t freeLoopbackPort(const std::string& claimFolder)
{
    // The port a TCP socket bound to address:port gets (port 0: the system's choice), or 0 when the bind fails.
    const auto bindOnce = [](std::uint32_t host, std::uint16_t port) -> std::uint16_t {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) throw std::runtime_error("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(host);
        address.sin_port = htons(port);
        socklen_t length = sizeof address;
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                           ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        ::close(fd);
        return bound ? ntohs(address.sin_port) : 0;
    };
    // Below the range the system takes its outgoing connections' ports from: a port of that range, free when it is
    // looked at, can be some client's own port by the time the test's server binds it, and the bind then fails.
    int ephemeralLow = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeralLow;
    constexpr int lowest = 10000;
    static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    for (int attempt = 0; ephemeralLow > lowest + 1000 && attempt < 200; ++attempt) {
        const auto port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(lowest, ephemeralLow - 1)(random));
        // Free on every address, as a server of the agent binds it, and for UDP on loopback.
        if (bindOnce(INADDR_ANY, port) != 0 && !isBound("udp", port) && claimPort(port, claimFolder)) return port;
    }
    for (int attempt = 0; attempt < 200; ++attempt) {
        const std::uint16_t port = bindOnce(INADDR_LOOPBACK, 0);
        if (port == 0) throw std::runtime_error("bind failed");
        if (claimPort(port, claimFolder)) return port;
    }
    throw std::runtime_error("no port could be claimed");
}

RsyslogPeer::RsyslogPeer(const Options& options)
{
    port_ = options.port != 0 ? options.port : freeLoopbackPort();
    std::filesystem::create_directory(dir_.file("work"));
    const std::string port = std::to_string(port_);
    // What rsyslogd has read it writes out before it exits, however slowly it runs.
    std::string config = "global(workDirectory=\"" + dir_.file("work") +
                         "\" parser.escapeControlCharacterTab=\"off\")\n"
                         "main_queue(queue.timeoutShutdown=\"20000\")\n"
                         "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n";
    if (options.udp) {
        config += "module(load=\"imudp\")\ninput(type=\"imudp\" address=\"127.0.0.1\" port=\"" + port + "\")\n";
    }
    if (options.tcp) {
        config += "module(load=\"imtcp\")\ninput(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + port +
                  "\" supportOctetCountedFraming=\"off\")\n";
    }
    if (options.local) {
        config += "module(load=\"imuxsock\" SysSock.Use=\"off\")\ninput(type=\"imuxsock\" Socket=\"" +
                  dir_.file("log") + "\")\n";
    }
    config += "action(type=\"omfile\" file=\"" + dir_.file("received.log") + "\" template=\"raw\")\n";
    writeFile(dir_.file("rsyslog.conf"), config);
    options_ = options;
    options_.port = port_;
    start();
}

void RsyslogPeer::restart(int sender)
{
    // rsyslogd drops what its kernel acknowledged but it had not read yet: a sender could never be sure of any
    // record. Held, the sender's bytes all reach rsyslogd before it goes; its writes still find the connection gone.
    if (sender > 0) {
        ::kill(sender, SIGSTOP);
        waitFor([&] { return allThreadsStopped(sender) && connectionsDrained(port_); }, std::chrono::seconds(30));
    }
    stop();
    if (sender > 0) ::kill(sender, SIGCONT);
    start();
}

void RsyslogPeer::start()
{
    const Options& options = options_;
    const std::string conf = dir_.file("rsyslog.conf");
    const std::string pidFile = dir_.file("rsyslogd.pid");
    const std::string output = dir_.file("rsyslogd.out");
    std::vector<std::string> argv{"/usr/sbin/rsyslogd", "-n", "-f", conf, "-i", pidFile};
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start rsyslogd");
    pid_ = pid;

    const bool ready = waitFor([&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        return (!options.tcp || isBound("tcp", port_)) && (!options.udp || isBound("udp", port_)) &&
               (!options.local || std::filesystem::exists(dir_.file("log")));
    }, std::chrono::seconds(15));
    if (!ready || pid_ < 0) {
        const std::string why = diagnostics();
        stop();
        throw std::runtime_error("rsyslogd did not start: " + why);
    }
}

RsyslogPeer::~RsyslogPeer()
{
    stop();
}

void RsyslogPeer::stop()
{
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Killed, it would lose what it read and had not yet written.
    if (!waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(30))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

std::vector<std::string> RsyslogPeer::lines() const
{
    std::vector<std::string> result;
    if (!std::filesystem::exists(dir_.file("received.log"))) return result;
    std::istringstream content(readFile(dir_.file("received.log")));
    std::string line;
    while (std::getline(content, line)) result.push_back(line);
    return result;
}

std::vector<std::string> RsyslogPeer::waitForLines(std::size_t count, std::chrono::milliseconds limit) const
{
    std::vector<std::string> result;
    waitFor([&] {
        result = lines();
        return result.size() >= count;
    }, limit);
    return result;
}

std::vector<std::string> RsyslogPeer::asSystemLog(const std::vector<std::string>& argv) const
{
    // The overlay's own folders lie beside the socket; the bind mount makes the socket itself /dev/log.
    const std::string overlay = dir_.file("dev");
    std::filesystem::create_directories(overlay + "/upper");
    std::filesystem::create_directories(overlay + "/work");
    std::vector<std::string> wrapped = {
        "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-ec",
        "mount -t overlay overlay -o \"lowerdir=/dev,upperdir=$1/upper,workdir=$1/work\" /dev\n"
        ": > /dev/log\n"
        "mount --bind \"$2\" /dev/log\n"
        "shift 2\n"
        "exec \"$@\"",
        "sh", overlay, dir_.file("log")};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

bool RsyslogPeer::systemLogCanBeRedirected()
{
    return runProcess({"/usr/bin/unshare", "--mount", "--propagation", "private", "true"}, "", std::chrono::seconds(10))
               .exitCode == 0;
}

std::string RsyslogPeer::diagnostics() const
{
    return std::filesystem::exists(dir_.file("rsyslogd.out")) ? readFile(dir_.file("rsyslogd.out")) : std::string();
}

}  // namespace Vexil::test
