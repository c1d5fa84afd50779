/*
 * Runs a private slapd for one test: the constructor writes the schema, the LDIF and a slapd.conf
 * into a temporary folder, loads the data offline with slapadd, then starts slapd in the
 * foreground on a free loopback port. A start is retried on a new port when slapd exits at once,
 * and the peer counts as up only once a TCP connect to its port succeeds. stop(), which the
 * destructor also runs, ends and reaps the process, and diagnostics() returns slapd.out, where all
 * of slapd's output goes.
 */
#include "testing/support/SlapdPeer.h"
#include "testing/support/RsyslogPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

// Handed to the child, so slapd inherits this program's environment, the sanitizer options
// included.
extern char** environ;

namespace Vexil::test {
namespace {

const char* const schema = R"(attributetype ( 1.3.6.1.4.1.55555.1.1 NAME 'sAMAccountName'
  EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.2 NAME 'objectSid'
  EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.3 NAME 'primaryGroupID'
  EQUALITY integerMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
objectclass ( 1.3.6.1.4.1.55555.2.1 NAME 'group' SUP top STRUCTURAL
  MUST ( cn $ sAMAccountName ) MAY ( member $ objectSid $ description ) )
objectclass ( 1.3.6.1.4.1.55555.2.2 NAME 'user' SUP top STRUCTURAL
  MUST ( cn $ sAMAccountName ) MAY ( objectSid $ primaryGroupID $ userPassword $ description ) )
)";

// Standard input comes from /dev/null, and standard output and error both append to the output
// file, so the output of repeated starts piles up there. posix_spawn does no PATH search, so
// argv[0] must be a full path; the result is the pid, or -1 when spawning fails.
int spawn(const std::vector<std::string>& argv, const std::string& output)
{
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// True when something accepts connections on 127.0.0.1:port.
bool accepts(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

SlapdPeer::SlapdPeer(const std::string& suffix, const std::string& ldif, bool anonymousRead) : suffix_(suffix), password_("Test-Pa55-word")
{
    std::filesystem::create_directory(dir_.file("db"));
    writeFile(dir_.file("test.schema"), schema);
    writeFile(dir_.file("data.ldif"), ldif);
    // Without anonymousRead, the two access rules leave only the empty base DN readable to all and
    // let anonymous users do nothing but bind; as rootdn, cn=admin is not held to access rules.
    writeFile(dir_.file("slapd.conf"),
              "include /etc/ldap/schema/core.schema\n"
              "include " + dir_.file("test.schema") + "\n"
              "pidfile " + dir_.file("slapd.pid") + "\n"
              "argsfile " + dir_.file("slapd.args") + "\n"
              "modulepath /usr/lib/ldap\n"
              "moduleload back_mdb\n"
              "database mdb\n"
              "maxsize 16777216\n"
              "suffix \"" + suffix + "\"\n"
              "rootdn \"cn=admin," + suffix + "\"\n"
              "rootpw " + password_ + "\n"
              "directory " + dir_.file("db") + "\n" +
              (anonymousRead ? std::string() : "access to dn.base=\"\" by * read\naccess to * by anonymous auth\n"));
    const std::string output = dir_.file("slapd.out");
    const ProcessResult loaded =
        runProcess({"/usr/sbin/slapadd", "-f", dir_.file("slapd.conf"), "-l", dir_.file("data.ldif")}, "",
                   std::chrono::seconds(30));
    if (loaded.exitCode != 0) throw std::runtime_error("slapadd failed: " + loaded.out + loaded.err);

    // The port is free when chosen, but another program may take it first: then try another.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = freeLoopbackPort();
        const int pid = spawn({"/usr/sbin/slapd", "-d", "0", "-f", dir_.file("slapd.conf"), "-h", uri()}, output);
        if (pid < 0) throw std::runtime_error("cannot start slapd");
        pid_ = pid;
        bool exited = false;
        // Reaping here keeps a slapd that died early from being awaited for the full 15 seconds as
        // if it were still starting.
        const bool ready = waitFor([&] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited = true;
                return true;
            }
            return accepts(port_);
        }, std::chrono::seconds(15));
        // An early exit, such as on a port that was taken, leaves an already reaped child and
        // moves on to a new port; after five such exits the constructor throws.
        if (exited) {
            pid_ = -1;
            continue;
        }
        // A slapd that is running but not accepting after 15 seconds is stopped and not retried.
        if (!ready) {
            stop();
            break;
        }
    }
    if (pid_ < 0) throw std::runtime_error("slapd did not start: " + diagnostics());
}

SlapdPeer::~SlapdPeer() { stop(); }

// A second call does nothing, because pid_ is -1 after the first. SIGTERM gets 10 seconds, then
// SIGKILL and a blocking wait, so no zombie is left behind.
void SlapdPeer::stop()
{
    if (pid_ < 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

std::string SlapdPeer::diagnostics() const
{
    return std::filesystem::exists(dir_.file("slapd.out")) ? readFile(dir_.file("slapd.out")) : std::string();
}

std::string SlapdPeer::sidBase64(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t rid)
{
    // The eight head bytes are followed by 21, a, b, c and rid, four bytes each with the least
    // significant first, for 28 bytes.
    std::string bytes = {1, 5, 0, 0, 0, 0, 0, 5};
    for (std::uint32_t v : {21u, a, b, c, rid})
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xff);
    static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 3; k >= 0; --k) out += alphabet[(n >> (6 * k)) & 63];
    }
    // One left-over byte gives two characters and "==", two give three and "="; 28 bytes are nine
    // full groups plus one byte, so 40 characters ending in "==".
    if (i < bytes.size()) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace Vexil::test
