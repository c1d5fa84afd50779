// The running agent's console used and attacked as a person would, over HTTPS with curl: the allowed-clients list,
// sessions under a flood of anonymous requests, crowds of clients that keep it waiting, the methods it answers, and
// the JSON configuration import.

#include "web/mssql/tests/agent/MSSQLAgentConsole.h"

#include "testing/support/SanitizerReports.h"
#include "web/server/reply.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <optional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

using namespace Vexil;
using namespace Vexil::test;

namespace {

bool has(const std::string& page, const std::string& text) { return page.find(text) != std::string::npos; }

const std::vector<std::string> fromSecondLoopback = {"--interface", "127.0.0.2"};

}  // namespace

TEST(ConsoleDefenceTest, OnlyTheAllowedClientsAreServedFromTheStartAndAfterARestart)
{
    MSSQLAgentConsole console;
    console.configured = [] {
        MSSQLAgentConsole::setValue(Cfg::Section::Remote, Cfg::RemoteKey::Restrict, 1u);
        MSSQLAgentConsole::setValue(Cfg::Section::Remote, Cfg::RemoteKey::RestrictIP, "127.0.0.1");
    };
    console.start({});
    Curl outsider(console.port(), Curl::anyCertificate, console.spki());
    EXPECT_EQ(outsider.request("/auth/login", fromSecondLoopback).status, 403);
    EXPECT_TRUE(has(console.agent.agentLog(), "Connection refused from forbidden ip: 127.0.0.2"))
        << console.agent.agentLog();
    console.login();
    const Answer status = console.request("/status");
    ASSERT_EQ(status.status, 200);

    // The console rebuilt by a restart applies the list again.
    const Answer restart = console.request("/restart", {"--data", "nonce=" + Curl::nonceIn(status.body)});
    ASSERT_EQ(restart.status, 200) << restart.body;
    ASSERT_TRUE(has(restart.body, "Applying Settings!")) << restart.body;
    EXPECT_TRUE(console.waitUntilAnswering({"200"}));
    EXPECT_EQ(outsider.request("/auth/login", fromSecondLoopback).status, 403);
}

TEST(ConsoleDefenceTest, AnAllowedClientsListThatResolvesToNothingRefusesEveryClient)
{
    MSSQLAgentConsole console;
    console.configured = [] {
        MSSQLAgentConsole::setValue(Cfg::Section::Remote, Cfg::RemoteKey::Restrict, 1u);
        MSSQLAgentConsole::setValue(Cfg::Section::Remote, Cfg::RemoteKey::RestrictIP, "no-such-host.invalid");
    };
    console.start({});
    EXPECT_EQ(console.request("/auth/login").status, 403);
    EXPECT_EQ(console.request("/auth/login", fromSecondLoopback).status, 403);
    EXPECT_TRUE(has(console.agent.agentLog(), "Unable to resolve ip(s) for hostname: no-such-host.invalid"))
        << console.agent.agentLog();
}

namespace {

// Requests for the login page without a cookie, 16 at a time, each from the next of the addresses (each request
// makes a session); the number answered 200 and the rate.
std::pair<std::size_t, double> floodLoginPage(const MSSQLAgentConsole& console, const std::vector<std::string>& from,
                                              int requests)
{
    TempDir work;
    std::string config;
    // Each transfer has options of its own, so each says all it needs.
    for (int i = 0; i < requests; ++i)
        config += std::string(i ? "next\n" : "") + "url = \"" + console.url("/auth/login") +
                  "\"\noutput = \"/dev/null\"\ninsecure\nwrite-out = \"%{http_code}\\n\"\ninterface = \"" +
                  from[static_cast<std::size_t>(i) % from.size()] + "\"\n";
    writeFile(work.file("flood.conf"), config);
    const auto start = std::chrono::steady_clock::now();
    const auto flood = runProcess({"curl", "-s", "--no-progress-meter", "--parallel", "--parallel-max", "16", "-K",
                                   work.file("flood.conf")},
                                  "", std::chrono::seconds(300));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t served = 0;
    for (std::size_t at = flood.out.find("200"); at != std::string::npos; at = flood.out.find("200", at + 3)) ++served;
    EXPECT_EQ(served, static_cast<std::size_t>(requests)) << flood.err.substr(0, 2000);
    return {served, served / seconds};
}

}  // namespace

// Floods of the login page push anonymous sessions out of the console's list: from 2,000 addresses (twice the
// sessions the console keeps, one each), then from one address. A logged-in operator stays
// logged in, and a person who opened the login form before a flood logs in after it, whatever the address.
TEST(ConsoleDefenceTest, FloodsOfTheLoginPageCostNobodyTheirSessionOrTheirLogin)
{
    MSSQLAgentConsole console;
    console.start({});
    console.login();
    ASSERT_EQ(console.request("/status").status, 200);
    std::vector<std::string> crowd;
    for (int third = 5; crowd.size() < 2000; ++third)
        for (int fourth = 1; fourth <= 250 && crowd.size() < 2000; ++fourth)
            crowd.push_back("127.0." + std::to_string(third) + "." + std::to_string(fourth));
    const struct {
        const char* what;
        std::vector<std::string> from;
        int requests;
        std::vector<std::string> person;
    } floods[] = {
        {"2,000 addresses", crowd, 2000, {}},
        {"one address, after the other flood", {"127.0.0.2"}, 2000, {}},
        {"one address, the person at another", {"127.0.0.1"}, 5000, fromSecondLoopback},
    };
    for (const auto& f : floods) {
        Curl person(console.port(), Curl::anyCertificate, console.spki());
        const std::string nonce = Curl::nonceIn(person.request("/auth/login", f.person).body);
        ASSERT_FALSE(nonce.empty()) << f.what;
        const auto [served, rate] = floodLoginPage(console, f.from, f.requests);
        std::printf("%s: %zu requests served, %.0f a second\n", f.what, served, rate);

        const Answer status = console.request("/status");
        EXPECT_EQ(status.status, 200) << f.what << "\n" << status.head;
        EXPECT_TRUE(has(status.body, "Audit Service Status")) << f.what << "\n" << status.body.substr(0, 2000);

        std::vector<std::string> post = f.person;
        post.insert(post.end(), {"--data", "username=vexil&password=Corr3ct+horse%21&nonce=" + nonce});
        const Answer login = person.request("/auth/validate", post);
        EXPECT_EQ(login.status, 302) << f.what << "\n" << login.head;
        EXPECT_EQ(login.header("Location"), "/") << f.what << "\n" << login.head;
        EXPECT_EQ(person.request("/status", f.person).status, 200) << f.what;
    }
}

namespace {

// A TLS client hello as Debian's Python sends it, for crowds that start a handshake and never finish it.
std::string clientHello()
{
    const auto r = runProcess({"/usr/bin/python3", "-I", "-c",
                               "import ssl, sys\n"
                               "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)\n"
                               "ctx.check_hostname = False\n"
                               "ctx.verify_mode = ssl.CERT_NONE\n"
                               "incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()\n"
                               "tls = ctx.wrap_bio(incoming, outgoing)\n"
                               "try:\n    tls.do_handshake()\nexcept ssl.SSLWantReadError:\n    pass\n"
                               "sys.stdout.write(outgoing.read().hex())\n"},
                              "", std::chrono::seconds(30));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string bytes;
    for (std::size_t i = 0; i + 1 < r.out.size(); i += 2) bytes += static_cast<char>(std::stoi(r.out.substr(i, 2), nullptr, 16));
    return bytes;
}

enum class Crowd { silent, trickling, helloThenStall, servedThenSilent, halfHead, halfBody };

// A connection of a crowd: its socket, the bytes of the hello sent so far, its TLS session once it has one, and
// whether the part of a request it sends has gone out.
struct Held {
    int socket;
    std::size_t sent;
    SSL* tls;
    bool requestSent;
};

// A client that completes its handshake and sends one whole request for the login page, then neither reads its
// answer nor closes; empty when the console did not take it within a second.
std::optional<Held> servedThenSilent(int s, SSL_CTX* context)
{
    const timeval second{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
    SSL* tls = SSL_new(context);
    const std::string request = "GET /auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (SSL_set_fd(tls, s) != 1 || SSL_connect(tls) != 1 ||
        SSL_write(tls, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size())) {
        SSL_free(tls);
        return std::nullopt;
    }
    return Held{s, 0, tls, true};
}

// What the half crowds send once their handshake is through: a request head without its end, or a whole head
// announcing a body of which only a part follows.
std::string partOfARequest(Crowd crowd)
{
    if (crowd == Crowd::halfHead) return "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n";
    return "POST /auth/validate HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 120\r\n\r\nusername=vexil&passw";
}

// Drives a half crowd's handshake on its non-blocking socket as far as the console lets it, and sends the part of
// a request once it is through; false when the console refused or closed it.
bool advance(Held& h, Crowd crowd)
{
    if (h.requestSent) return true;
    const int done = SSL_connect(h.tls);
    if (done != 1) {
        const int error = SSL_get_error(h.tls, done);
        return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
    }
    const std::string part = partOfARequest(crowd);
    if (SSL_write(h.tls, part.data(), static_cast<int>(part.size())) != static_cast<int>(part.size())) return false;
    h.requestSent = true;
    return true;
}

// True once the console has closed the connection; the served crowd's answers stay unread.
bool closedByConsole(const Held& h)
{
    if (h.tls) {
        pollfd p{h.socket, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    }
    char bytes[4096];
    const ssize_t got = ::recv(h.socket, bytes, sizeof bytes, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void release(const Held& h)
{
    // Closed without a close_notify, as the crowd never sends one.
    if (h.tls) SSL_free(h.tls);
    ::close(h.socket);
}

}  // namespace

// Loopback addresses keep 32 connections each open, more than the console's table holds, and open a new one for
// every one the console closes: 20 addresses whose connections send nothing, send their hello a byte at a time, send
// a whole hello and then stall, or are served one whole request and then never read nor close; 40 addresses
// (1,280 connections) whose connections complete their handshake and then send half a request head, or a whole head
// and half its body. The operator at another address is served within 5 s all the same, logged in and at the login
// page (in a plain build; a sanitizer's slowdown multiplies it).
TEST(ConsoleDefenceTest, CrowdsThatKeepTheConsoleWaitingDoNotDelayTheOperator)
{
    // The half crowds hold 1,280 descriptors in this process.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < 4096 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    MSSQLAgentConsole console;
    console.start({});
    console.login();
    const std::string hello = clientHello();
    ASSERT_GT(hello.size(), 100u);
    const int port = std::stoi(console.port());
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tlsContext(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    ASSERT_TRUE(tlsContext);
    SSL_CTX_set_verify(tlsContext.get(), SSL_VERIFY_NONE, nullptr);
    const struct {
        Crowd crowd;
        const char* name;
        int addresses;
    } crowds[] = {{Crowd::silent, "silent", 20},
                  {Crowd::trickling, "trickling", 20},
                  {Crowd::helloThenStall, "hello then stall", 20},
                  {Crowd::servedThenSilent, "served then silent", 20},
                  {Crowd::halfHead, "half a head", 40},
                  {Crowd::halfBody, "a head and half a body", 40}};
    for (const auto& [crowd, name, addresses] : crowds) {
        const bool half = crowd == Crowd::halfHead || crowd == Crowd::halfBody;
        const int size = addresses * 32;
        std::atomic<bool> attacking{true};
        std::atomic<int> connected{0};
        std::atomic<int> opened{0};
        std::vector<std::thread> attackers;
        for (int a = 1; a <= addresses; ++a) {
            attackers.emplace_back([&, a, crowd = crowd, half] {
                sockaddr_in from{};
                from.sin_family = AF_INET;
                inet_pton(AF_INET, ("127.0.3." + std::to_string(a)).c_str(), &from.sin_addr);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(static_cast<std::uint16_t>(port));
                inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
                std::vector<Held> held;
                while (attacking) {
                    for (auto it = held.begin(); it != held.end();) {
                        if (closedByConsole(*it) || (half && !advance(*it, crowd))) {
                            release(*it);
                            it = held.erase(it);
                            --connected;
                            continue;
                        }
                        // The trickling crowd sends its next byte of the hello each round (20 a second).
                        if (crowd == Crowd::trickling && it->sent < hello.size() &&
                            ::send(it->socket, hello.data() + it->sent, 1, MSG_NOSIGNAL) == 1)
                            ++it->sent;
                        ++it;
                    }
                    while (held.size() < 32 && attacking) {
                        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
                        if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
                            ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
                            ::close(s);
                            break;
                        }
                        if (crowd == Crowd::helloThenStall) ::send(s, hello.data(), hello.size(), MSG_NOSIGNAL);
                        Held h{s, 0, nullptr, false};
                        if (crowd == Crowd::servedThenSilent) {
                            const auto served = servedThenSilent(s, tlsContext.get());
                            if (!served) {
                                ::close(s);
                                break;
                            }
                            h = *served;
                        }
                        if (half) {
                            // The hello goes out at once; the rest of the handshake as the console answers.
                            ::fcntl(s, F_SETFL, ::fcntl(s, F_GETFL) | O_NONBLOCK);
                            h.tls = SSL_new(tlsContext.get());
                            if (SSL_set_fd(h.tls, s) != 1 || !advance(h, crowd)) {
                                release(h);
                                break;
                            }
                        }
                        held.push_back(h);
                        ++connected;
                        ++opened;
                    }
                    if (!half) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                        continue;
                    }
                    // The half crowds answer the console's handshake as soon as it comes, as a client program does.
                    std::vector<pollfd> waiting;
                    for (const Held& h : held)
                        if (!h.requestSent) waiting.push_back({h.socket, POLLIN, 0});
                    if (waiting.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    else ::poll(waiting.data(), waiting.size(), 50);
                }
                for (const Held& h : held) release(h);
            });
        }
        // The console closes a served connection at once: that crowd holds its connections only as far as it gets
        // served.
        const auto gathered = [&, crowd = crowd, size = size] {
            return crowd == Crowd::servedThenSilent ? opened.load() >= size : connected.load() >= size * 15 / 16;
        };
        EXPECT_TRUE(waitFor(gathered, std::chrono::seconds(60)))
            << name << ": " << connected.load() << " open, " << opened.load() << " opened";
        int served = 0;
        double longest = 0;
        const std::string bound = std::to_string(5 * sanitizerSlowdown());
        Curl anonymous(console.port(), Curl::anyCertificate, console.spki());
        constexpr int requests = 10;
        for (int i = 0; i < requests; ++i) {
            // A logged-in page and the login page by turns.
            const bool loggedIn = i % 2 == 0;
            const std::vector<std::string> options{"--interface", "127.0.0.2", "--max-time", bound};
            const auto start = std::chrono::steady_clock::now();
            const Answer a = loggedIn ? console.request("/status", options) : anonymous.request("/auth/login", options);
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            longest = std::max(longest, took);
            if (a.status == 200 && has(a.body, loggedIn ? "Audit Service Status" : "name=\"nonce\"")) ++served;
            else
                std::printf("%s: request %d answered %d after %.1f s\n", name, i, a.status, took);
        }
        std::printf("%s (%d connections): %d of %d requests served, the longest in %.2f s\n", name, size, served,
                    requests, longest);
        attacking = false;
        for (auto& t : attackers) t.join();
        EXPECT_EQ(served, requests) << name;
    }
}

namespace {

// One request sent by openssl s_client, and every byte the console answers until it closes.
std::string rawAnswer(const MSSQLAgentConsole& console, const std::string& request)
{
    const auto r = runProcess({"openssl", "s_client", "-connect", "127.0.0.1:" + console.port(), "-quiet", "-ign_eof"},
                              request, std::chrono::seconds(30));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

}  // namespace

// HEAD is answered as GET without the body; a method the console does not know is refused before any page sees it,
// while PUT is still served as the pages define it.
TEST(ConsoleDefenceTest, HeadGetsNoBodyAndUnknownMethodsAreRefused)
{
    MSSQLAgentConsole console;
    console.start({});
    console.login();

    const std::string css = rawAnswer(console, "GET /auth_style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string cssBody = css.substr(css.find("\r\n\r\n") + 4);
    ASSERT_FALSE(cssBody.empty()) << css;
    for (const std::string path : {"/auth_style.css", "/auth/login"}) {
        const std::string head = rawAnswer(console, "HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_TRUE(head.starts_with("HTTP/1.0 200 OK\r\n")) << path << "\n" << head;
        // The head ends the answer; its length is the body's that GET sends.
        EXPECT_TRUE(head.ends_with("\r\n\r\n")) << path << "\n" << head.substr(0, 1500);
        if (path == "/auth_style.css")
            EXPECT_TRUE(has(head, "\r\nContent-Length: " + std::to_string(cssBody.size()) + "\r\n")) << head;
    }
    const Answer loggedIn = console.request("/status", {"--head"});
    EXPECT_EQ(loggedIn.status, 200) << loggedIn.head;

    const struct {
        const char* method;
        int status;
    } cases[] = {{"TRACE", 501}, {"FOO", 501}, {"get", 501}, {"OPTIONS", 501}, {"PUT", 200}};
    for (const auto& c : cases) {
        const Answer a = console.request("/status", {"-X", c.method});
        EXPECT_EQ(a.status, c.status) << c.method << "\n" << a.head;
        if (c.status == 501) {
            EXPECT_TRUE(a.body == http::server::reply::stock_content(501)) << c.method << "\n" << a.body.substr(0, 300);
            // Refused before the site: no session cookie, no page.
            EXPECT_EQ(a.header("Set-Cookie"), "") << c.method;
        } else {
            EXPECT_TRUE(has(a.body, "Audit Service Status")) << c.method;
        }
    }
}

// The demo's environment sets no SystemRoot: the default folder is the host's own Windows folder all the same.
TEST(ConsoleDefenceTest, TheDebugLogStartsInItsDefaultFolder)
{
    MSSQLAgentConsole console;
    console.start({});
    console.login();
    const Answer page = console.request("/vexillog");
    ASSERT_TRUE(has(page.body, "value=\"C:\\Windows\\Logs\\\"")) << page.body.substr(0, 4000);
    const Answer started = console.request(
        "/vexillog", {"--data-urlencode", "debug_output_path=C:\\Windows\\Logs\\", "--data-urlencode",
                      "debug_output_duration=1", "--data-urlencode", "ui_start_log=Start Debug Log",
                      "--data-urlencode", "nonce=" + Curl::formNonceIn(page.body), "-L"});
    EXPECT_TRUE(has(started.body, "Debug log is running")) << started.body.substr(0, 4000);
    bool written = false;
    for (const auto& entry :
         std::filesystem::directory_iterator(console.agent.driveC() + "/Windows/Logs"))
        written = written || entry.path().filename().string().rfind("VexilDebug_", 0) == 0;
    EXPECT_TRUE(written);
}

namespace {

// The message of a JSON status answer.
std::string messageOf(const std::string& body)
{
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(body, ec);
    if (ec || !v.is_object()) return "";
    const auto* msg = v.as_object().if_contains("msg");
    if (!msg || !msg->is_array() || msg->as_array().empty() || !msg->as_array()[0].is_string()) return "";
    return std::string(msg->as_array()[0].as_string());
}

Answer postConfiguration(MSSQLAgentConsole& console, const std::string& body)
{
    TempDir dir;
    writeFile(dir.file("body"), body);
    return console.request("/api/v2/config", {"-H", "Content-Type: application/json", "--data-binary",
                                              "@" + dir.file("body")});
}

// The exported document with the section's values replaced (one value given as null is removed).
std::string withValues(const boost::json::value& exported, const std::string& section, const boost::json::object& values)
{
    boost::json::value document = exported;
    auto& slot = document.at("Configuration").as_object()[section];
    if (!slot.is_object()) slot.emplace_object();
    auto& keys = slot.as_object();
    for (const auto& [name, value] : values) keys[name] = value;
    return boost::json::serialize(document);
}

}  // namespace

TEST(ConsoleDefenceTest, AnImportIsTakenWholeOrNotAtAll)
{
    MSSQLAgentConsole console;
    console.configured = [] { MSSQLAgentConsole::setValue(Cfg::Section::Config, "Clientname", "demo-host"); };
    console.start({});
    console.login();
    const Answer exportedAnswer = console.request("/api/v2/config");
    ASSERT_EQ(exportedAnswer.status, 200);
    const boost::json::value exported = boost::json::parse(exportedAnswer.body);
    const auto stored = [] {
        std::string text;
        for (const auto& [section, name] : std::vector<std::pair<std::string, std::string>>{
                 {"Remote", "MaxFailAttempt"}, {"Remote", "LockTime"}, {"Remote", "WebPort"},
                 {"Remote", "AccessKeyAuth"}, {"Remote", "Made0"}, {"Config", "HeartBeatOutputPath"},
                 {"Config", "TLS99Minimum"}, {"Config", "TLS100Minimum"}, {"Config", "TracePath"},
                 {"Objective", "Objective1"}, {"Objective", "Objective2"}, {"Objective", "Objective99999"},
                 {"QOM", "QOM1Port"}, {"QOM", "QOM2IP"}, {"QOM", "QOM2Port"}, {"QOM", "QOM7Port"},
                 {"Network", "FileOutput1FileName"}})
            text += section + "/" + name + "=" + MSSQLAgentConsole::value(section, name) + "|";
        return text;
    };
    const std::string before = stored();
    ASSERT_FALSE(MSSQLAgentConsole::value(Cfg::Section::Remote, "AccessKeyAuth").empty());

    std::string manyUnknown = "{\"APIVersion\": \"2\", \"Configuration\": {\"Remote\": {";
    for (int i = 0; i < 6000; ++i) manyUnknown += (i ? ", \"" : "\"") + std::string("Made") + std::to_string(i) + "\": \"1\"";
    manyUnknown += "}}}";
    // Names that look like numbered members of a known key are no settings.
    boost::json::object tlsKeys;
    for (int i = 100; i < 3100; ++i) tlsKeys["TLS" + std::to_string(i) + "Minimum"] = "1";
    const std::string objective = "0,4,4,4,0,1,0,0,0,0\t*|\t*\t0\t\t0\t(all)\t\t2\tauditor\tpw\t0\t\t0\t0";
    // Names given twice with the same spelling: the parsed document would keep only the last.
    const auto twice = [](std::string document, const std::string& member, const std::string& first) {
        const std::size_t at = document.find(member);
        EXPECT_NE(at, std::string::npos) << member;
        return at == std::string::npos ? document : document.insert(at, first + ",");
    };
    const std::string lockTimeTwice =
        twice(withValues(exported, "Remote", {{"LockTime", "20"}}), "\"LockTime\":\"20\"", "\"LockTime\":\"1\"");
    const std::string sectionTwice = twice(boost::json::serialize(exported), "\"Remote\":{", "\"Remote\":{}");
    const std::string configurationTwice =
        twice(boost::json::serialize(exported), "\"Configuration\":{", "\"Configuration\":{}");
    // A name given twice outside the sections is shown, and logged, without its line break.
    const std::string forgedTwice =
        twice(boost::json::serialize(exported), "\"Configuration\":{", "\"X\\nforged line\":1,\"X\\nforged line\":2");
    boost::json::value withoutVersion = exported;
    withoutVersion.as_object().erase("APIVersion");
    boost::json::value objectVersion = exported;
    objectVersion.as_object()["APIVersion"] = boost::json::object{{"v", "2"}};
    boost::json::value otherVersion = exported;
    otherVersion.as_object()["APIVersion"] = "3";
    const struct {
        const char* what;
        std::string body;
        const char* reason;
    } refused[] = {
        {"text", R"({"APIVersion": "2", "Configuration": "x"})", "\"Configuration\" must be an object"},
        {"null", R"({"APIVersion": "2", "Configuration": null})", "\"Configuration\" must be an object"},
        {"number", R"({"APIVersion": "2", "Configuration": 5})", "\"Configuration\" must be an object"},
        {"no sections", R"({"APIVersion": "2", "Configuration": {}})", "nothing was changed"},
        {"section as text", R"({"APIVersion": "2", "Configuration": {"Remote": "x"}})",
         "Sections that are not objects: Remote"},
        {"lock-out limit", withValues(exported, "Remote", {{"MaxFailAttempt", "99"}}),
         "Setting errors: Remote/MaxFailAttempt"},
        {"lock time", withValues(exported, "Remote", {{"LockTime", "1"}}), "Setting errors: Remote/LockTime"},
        {"port", withValues(exported, "Remote", {{"WebPort", "abc"}}), "Setting errors: Remote/WebPort"},
        {"heartbeat folder", withValues(exported, "Config", {{"HeartBeatOutputPath", "C:\\NoSuchFolder"}}),
         "Config/HeartBeatOutputPath: Directory path does not exist"},
        {"unknown keys", manyUnknown, "Unknown settings: Remote/Made0"},
        {"TLS99Minimum", withValues(exported, "Config", {{"TLS99Minimum", "1"}}), "Unknown settings: Config/TLS99Minimum"},
        {"3000 TLS keys", withValues(exported, "Config", tlsKeys), "Unknown settings: Config/TLS100Minimum"},
        {"objective out of the list", withValues(exported, "Objective", {{"Objective99999", "junk"}}),
         "Numbered settings outside their list"},
        {"objective that is none", withValues(exported, "Objective", {{"Objective1", objective}, {"Objective2", "junk"}}),
         "Objective/Objective2: not an objective"},
        {"objective of 14 fields", withValues(exported, "Objective", {{"Objective1", objective.substr(0, objective.rfind('\t'))}}),
         "Objective/Objective1: not 15 TAB-separated fields"},
        {"second manager's host", withValues(exported, "QOM", {{"QOM2IP", "not a host!!"}}), "Unknown settings: QOM/QOM2IP"},
        {"second manager's port", withValues(exported, "QOM", {{"QOM2Port", "abc"}}), "Unknown settings: QOM/QOM2Port"},
        {"seventh manager's port", withValues(exported, "QOM", {{"QOM7Port", "99999"}}), "Unknown settings: QOM/QOM7Port"},
        {"manager port", withValues(exported, "QOM", {{"QOM1Port", "99999"}}), "Setting errors: QOM/QOM1Port"},
        {"password hash", withValues(exported, "Remote", {{"AccessKeyAuth", "not a hash"}}),
         "Setting errors: Remote/AccessKeyAuth"},
        {"trace folder", withValues(exported, "Config", {{"TracePath", "C:\\NoSuchFolder"}}),
         "Config/TracePath: Directory path does not exist"},
        {"file output folder", withValues(exported, "Network", {{"FileOutput1FileName", "C:\\NoSuchFolder\\out.log"}}),
         "Network/FileOutput1FileName: Invalid path, parent directory for file does not exist"},
        {"lock time twice", lockTimeTwice, "Settings given twice: Remote/LockTime"},
        {"section twice", sectionTwice, "Settings given twice: Remote"},
        {"configuration twice", configurationTwice, "Names given twice: Configuration"},
        {"line break twice", forgedTwice, "Names given twice: X?forged line"},
        {"no API version", boost::json::serialize(withoutVersion), "\"APIVersion\" is missing"},
        {"API version 3", boost::json::serialize(otherVersion), "Unsupported API version:3"},
        {"API version object", boost::json::serialize(objectVersion), "Unsupported API version:{"},
    };
    for (const auto& c : refused) {
        const Answer a = postConfiguration(console, c.body);
        EXPECT_EQ(a.status, 400) << c.what << "\n" << a.body;
        EXPECT_TRUE(has(a.body, "\"status\": \"false\"")) << c.what << "\n" << a.body;
        EXPECT_TRUE(has(messageOf(a.body), c.reason)) << c.what << "\n" << a.body.substr(0, 2000);
    }
    // Nothing was written and nothing restarted: the same session goes on.
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(console.request("/status").status, 200);

    // A section spelled in another case is the same section: its host-only values stay as the host has them.
    boost::json::value document = exported;
    auto& configuration = document.at("Configuration").as_object();
    boost::json::object config = configuration.at("Config").as_object();
    configuration.erase("Config");
    config["Clientname"] = "imported-name";
    config["HostIP"] = "10.9.9.9";
    config["HeartBeat"] = "7";
    configuration["config"] = config;
    const Answer accepted = postConfiguration(console, boost::json::serialize(document));
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    EXPECT_EQ(accepted.body, "No content");
    EXPECT_TRUE(console.waitUntilAnswering({"200"}));
    console.login();
    EXPECT_EQ(console.request("/status").status, 200);
    EXPECT_EQ(MSSQLAgentConsole::value(Cfg::Section::Config, "HeartBeat"), "7");
    EXPECT_EQ(MSSQLAgentConsole::value(Cfg::Section::Config, "Clientname"), "demo-host");
    EXPECT_NE(MSSQLAgentConsole::value(Cfg::Section::Config, "HostIP"), "10.9.9.9");
}
