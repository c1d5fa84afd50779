// The login of the running agent's console (VexilMSSQL -c against the demo instance) under the posts a hostile peer
// sends, each with a fresh form of the login page as anyone can fetch one, through OpenSSL clients: a flood of wrong
// passwords costs the agent at most a core while its events flow on, and a form's nonce is taken once however many
// posts come after it.

#include "tests/AgentProcess.h"

#include "testing/support/RsyslogPeer.h"
#include "testing/support/SanitizerReports.h"
#include "web/agent/tests/integration/CurlClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace Vexil::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct LoginForm {
    std::string from;    // the client's loopback address
    std::string cookie;  // name=value of the session cookie the page set
    std::string nonce;
};

// A client of the console that sends each request on a connection of its own, as the console takes them, from a
// loopback address of its choice. The agent's own certificate is taken as it is.
class ConsoleClient {
public:
    explicit ConsoleClient(const std::string& port)
        : port_(static_cast<unsigned short>(std::stoi(port))), tls_(asio::ssl::context::tls_client)
    {
        // Not the context's app data: the library keeps its verify callback there.
        SSL_CTX_set_ex_data(tls_.native_handle(), clientIndex(), this);
    }
    ConsoleClient(const ConsoleClient&) = delete;
    ConsoleClient& operator=(const ConsoleClient&) = delete;
    ~ConsoleClient()
    {
        for (const auto& [thread, session] : sessions_) SSL_SESSION_free(session);
    }

    // From now on each connection resumes the latest TLS session the agent gave its thread, as a browser does: a
    // sanitizer's build then spends its time on the requests rather than on full handshakes. A session is used by
    // one thread only: a client that resumes it changes it.
    void resumeSessions()
    {
        SSL_CTX_set_session_cache_mode(tls_.native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(tls_.native_handle(), [](SSL* ssl, SSL_SESSION* session) {
            auto* self = static_cast<ConsoleClient*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), clientIndex()));
            std::lock_guard lock(self->sessionMutex_);
            SSL_SESSION*& latest = self->sessions_[std::this_thread::get_id()];
            if (latest) SSL_SESSION_free(latest);
            latest = session;
            return 1;
        });
        resume_ = true;
    }
    int resumed() const { return resumed_; }

    // The whole answer; status 0 when there was none within the limit.
    Answer send(const std::string& from, const std::string& request) const
    {
        asio::io_context io;
        asio::ssl::stream<tcp::socket> stream(io, tls_);
        std::string text;
        auto& socket = stream.next_layer();
        boost::system::error_code ec;
        socket.open(tcp::v4(), ec);
        if (!ec) socket.bind(tcp::endpoint(asio::ip::make_address(from), 0), ec);
        if (ec) return {};
        if (resume_) {
            std::lock_guard lock(sessionMutex_);
            const auto latest = sessions_.find(std::this_thread::get_id());
            if (latest != sessions_.end()) SSL_set_session(stream.native_handle(), latest->second);
        }
        socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), [&](auto e) {
            if (e) return;
            stream.async_handshake(asio::ssl::stream_base::client, [&](auto e) {
                if (e) return;
                if (SSL_session_reused(stream.native_handle())) ++resumed_;
                asio::async_write(stream, asio::buffer(request), [&](auto e, std::size_t) {
                    // The server closes after its answer; whatever ends the read, the bytes are judged.
                    if (!e) asio::async_read(stream, asio::dynamic_buffer(text), [](auto, std::size_t) {});
                });
            });
        });
        io.run_for(60s);
        // The server ends each connection; a client that frees its side unshut marks the session as not to be resumed.
        if (resume_) SSL_set_shutdown(stream.native_handle(), SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
        Answer a;
        const auto end = text.find("\r\n\r\n");
        if (end == std::string::npos) return a;
        a.head = text.substr(0, end + 2);
        a.body = text.substr(end + 4);
        std::sscanf(text.c_str(), "HTTP/%*s %d", &a.status);
        return a;
    }

    // The login page's form, as a browser gets it with a new session, following the page's redirect to itself
    // while the console is locked; nothing when the page did not come.
    std::optional<LoginForm> loginForm(const std::string& from, const std::string& path = "/auth/login") const
    {
        Answer page = send(from, "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        std::string cookie;
        const auto keepCookie = [&] {
            const std::string set = page.header("Set-Cookie");
            if (!set.empty()) cookie = set.substr(0, set.find(';'));
        };
        keepCookie();
        if (page.status == 302 && page.header("Location") == "/auth/login?locked") {
            page = send(from, "GET /auth/login?locked HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie + "\r\n\r\n");
            keepCookie();
        }
        const std::string nonce = Curl::nonceIn(page.body);
        if (page.status != 200 || cookie.empty() || nonce.empty()) return std::nullopt;
        return LoginForm{from, cookie, nonce};
    }

    // Posts the form with the user name vexil and the password; the answer's Location, or "" when there was none.
    std::string post(const LoginForm& form, const std::string& password) const
    {
        const std::string body = "username=vexil&password=" + password + "&nonce=" + form.nonce;
        return send(form.from, "POST /auth/validate HTTP/1.1\r\nHost: localhost\r\nCookie: " + form.cookie +
                                   "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body)
            .header("Location");
    }

    // A new form, posted: the Location of the answer, or "" when either request failed.
    std::string attempt(const std::string& from, const std::string& password,
                        const std::string& path = "/auth/login") const
    {
        const auto form = loginForm(from, path);
        return form ? post(*form, password) : "";
    }

private:
    static int clientIndex()
    {
        static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        return index;
    }

    unsigned short port_;
    mutable asio::ssl::context tls_;
    bool resume_ = false;
    mutable std::mutex sessionMutex_;
    std::map<std::thread::id, SSL_SESSION*> sessions_;
    mutable std::atomic<int> resumed_{0};
};

// The CPU time the process has spent, user and system, in seconds.
double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // After the name come the state (field 3) and ten others before utime (14) and stime (15).
    for (int i = 3; i < 14; ++i) fields >> field;
    unsigned long long user = 0, system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs total attempts on threads, each started at its turn of the rate (all at once when rate is 0), from loopback
// addresses of their own; the count of every Location answered ("" for no answer).
std::map<std::string, int> flood(const ConsoleClient& client, int total, double rate, int threads,
                                 const std::string& path = "/auth/login")
{
    std::map<std::string, int> answers;
    std::mutex mutex;
    std::atomic<int> next{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            const std::string from = "127.0.2." + std::to_string(1 + t % 8);
            for (int k; (k = next++) < total;) {
                if (rate > 0)
                    std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                              std::chrono::duration<double>(k / rate)));
                const std::string location = client.attempt(from, "wrong" + std::to_string(k), path);
                std::lock_guard lock(mutex);
                ++answers[location];
            }
        });
    for (auto& w : workers) w.join();
    return answers;
}

// The agent's clock (read from the file) at half the speed of the real one while the object lives: a time held still
// and stepped on, never back. Each second of it still comes, and issues nonces of its own.
class HalfSpeedClock {
public:
    explicit HalfSpeedClock(std::string file) : file_(std::move(file))
    {
        write();
        thread_ = std::thread([this] {
            while (!done_) {
                std::this_thread::sleep_for(200ms);
                write();
            }
        });
    }
    ~HalfSpeedClock()
    {
        done_ = true;
        thread_.join();
    }
    HalfSpeedClock(const HalfSpeedClock&) = delete;
    HalfSpeedClock& operator=(const HalfSpeedClock&) = delete;

    // Seconds the agent's clock has run since it was slowed.
    long long elapsed() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun_).count() / 2;
    }

private:
    // Replaced whole: the agent never reads a file half written.
    void write() const
    {
        const std::time_t now = origin_ + static_cast<std::time_t>(elapsed());
        std::tm local{};
        localtime_r(&now, &local);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S\n", &local);
        writeFile(file_ + ".next", text);
        std::filesystem::rename(file_ + ".next", file_);
    }

    const std::string file_;
    const std::chrono::steady_clock::time_point begun_ = std::chrono::steady_clock::now();
    // A second ahead: the agent's clock never goes back.
    const std::time_t origin_ = std::time(nullptr) + 1;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

std::string describe(const std::map<std::string, int>& answers)
{
    std::string text;
    for (const auto& [location, count] : answers) text += "'" + location + "': " + std::to_string(count) + "  ";
    return text;
}

class ConsoleLoginEndToEndTest : public ::testing::Test {
protected:
    // The agent on a console port with the console password set, its clock read from a file; the console answers.
    void startAgent(long long rows, double rate)
    {
        port = std::to_string(freeLoopbackPort());
        agent.writeScript(rows, rate, 0, {}, rows);
        ASSERT_EQ(agent.configure({"--web", port, "--console-password", AgentProcess::consolePassword}), 0);
        clock = agent.work.file("clock");
        writeFile(clock, "+0\n");
        process.emplace(std::vector<std::string>{VEXIL_AGENT_PROGRAM, "-c"}, agent.environmentWithClock(clock),
                        agent.work.file("agent.log"));
        client.emplace(port);
        ASSERT_TRUE(waitFor([&] { return client->loginForm("127.0.0.1").has_value(); }, 60s)) << agent.agentLog();
    }
    void stopAgent()
    {
        process->signal(SIGTERM);
        EXPECT_EQ(process->wait(60s), std::optional<int>(0)) << agent.agentLog().substr(0, 20000);
    }

    AgentProcess agent;
    std::string port;
    std::string clock;
    std::optional<ChildProcess> process;
    std::optional<ConsoleClient> client;
};

}  // namespace

// 60 posts a second of wrong passwords, each with a fresh form: the console locks after three, checks no password
// during the lock, and answers the flood at the cost of its TLS connections; the events flow on at their rate, one
// line tells how many posts the lock refused, and the operator logs in once the lock has ended.
TEST_F(ConsoleLoginEndToEndTest, AFloodOfWrongPasswordsCostsTheAgentAtMostOneCore)
{
    // What the agent keeps up with: 2,000 rows a second, less in a sanitizer's build.
    const double rowRate = 2000.0 / sanitizerSlowdown();
    startAgent(static_cast<long long>(rowRate * (75 + 15 * sanitizerSlowdown())), rowRate);
    ASSERT_TRUE(waitFor([&] { return !agent.eventLines().empty(); }, 60s)) << agent.agentLog();
    const pid_t pid = process->pid();

    // The agent's own work while its events flow, over a quiet stretch.
    const auto quietStart = std::chrono::steady_clock::now();
    const double quietCpu = cpuSeconds(pid);
    const std::size_t quietLines = agent.eventLines().size();
    std::this_thread::sleep_for(5s);
    const double quietSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - quietStart).count();
    const double idleCores = (cpuSeconds(pid) - quietCpu) / quietSeconds;
    const double quietRate = static_cast<double>(agent.eventLines().size() - quietLines) / quietSeconds;

    // 900 posts at 60 a second; a sanitizer's build, whose every connection costs as many times more, gets them
    // as many times slower.
    constexpr int posts = 900;
    const double postRate = 60.0 / sanitizerSlowdown();
    const auto floodStart = std::chrono::steady_clock::now();
    const double floodCpu = cpuSeconds(pid);
    const std::size_t floodLines = agent.eventLines().size();
    const auto answers = flood(*client, posts, postRate, 32);
    const double floodSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
    const double floodCores = (cpuSeconds(pid) - floodCpu) / floodSeconds;
    const double floodRate = static_cast<double>(agent.eventLines().size() - floodLines) / floodSeconds;
    std::printf("%d posts in %.1f s: the agent used %.2f cores (%.2f without them), delivered %.0f events a second "
                "(%.0f without them); answers %s\n",
                posts, floodSeconds, floodCores, idleCores, floodRate, quietRate, describe(answers).c_str());

    EXPECT_LE(floodCores - idleCores, 1.0);
    // Each post answered: those before the lock as failed or, when too many waited for another's check, sent back
    // to the form with a note.
    EXPECT_EQ(answers.count(""), 0u) << describe(answers);
    const auto locked = answers.find("/auth/login?locked");
    EXPECT_GE(locked == answers.end() ? 0 : locked->second, posts / 2) << describe(answers);
    // The agent reads its rows every five seconds or so: a stretch holds one read fewer than its length would.
    EXPECT_GE(floodRate * floodSeconds, 0.9 * rowRate * (floodSeconds - 6)) << quietRate;

    // Past the lock's end (15 minutes) the right password logs the operator in.
    writeFile(clock, "+960\n");
    Curl operatorBrowser(port, Curl::anyCertificate);
    EXPECT_TRUE(waitFor([&] { return operatorBrowser.login().header("Location") == "/"; }, 30s)) << agent.agentLog();
    EXPECT_EQ(operatorBrowser.request("/status").status, 200);

    const std::string log = agent.agentLog();
    // A line for each password checked, and one for the posts the lock refused.
    EXPECT_LE(occurrences(log, "AgentWebSite::isUserAuthorized: Authentication failed"), 3u);
    EXPECT_EQ(occurrences(log, "login attempts refused while the console was locked"), 1u) << log.substr(0, 20000);
    stopAgent();
}

// Two people who log in at the same moment both get in: the post that comes while the other's password is checked
// waits for its turn. Of a burst of 20 at once, none is sent back to a bare form: each gets in or is told that
// another login was being checked. The turn is waited for 5 s at most: on a host so loaded that one check (a few
// tenths of a CPU second) takes longer, the post that waited is told why instead, once that wait is over.
TEST_F(ConsoleLoginEndToEndTest, LoginsAtTheSameMomentAllGetInOrAreToldWhy)
{
    startAgent(0, 1);
    constexpr auto turnWait = 5s;
    struct Answer {
        std::string location;
        std::chrono::steady_clock::duration taken;
    };
    const auto together = [&](int people) {
        std::vector<LoginForm> forms;
        for (int i = 0; i < people; ++i) {
            auto form = client->loginForm("127.0.2." + std::to_string(1 + i % 8));
            EXPECT_TRUE(form);
            if (form) forms.push_back(*form);
        }
        std::vector<Answer> answers;
        std::mutex mutex;
        std::latch start(static_cast<std::ptrdiff_t>(forms.size()));
        std::vector<std::thread> posts;
        // Timed from before any post is sent: a post's wait for its turn cannot have begun earlier.
        const auto begun = std::chrono::steady_clock::now();
        for (const auto& form : forms)
            posts.emplace_back([&, form] {
                start.arrive_and_wait();
                std::string location = client->post(form, "Corr3ct+horse%21");
                const auto taken = std::chrono::steady_clock::now() - begun;
                std::lock_guard lock(mutex);
                answers.push_back({std::move(location), taken});
            });
        for (auto& p : posts) p.join();
        return answers;
    };
    const auto describeAnswers = [](const std::vector<Answer>& answers) {
        std::string text;
        for (const auto& a : answers)
            text += "'" + a.location + "' in " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(a.taken).count()) + " ms  ";
        return text;
    };
    // Whether a login got in before any post could have waited out its turn: the others then had theirs.
    const auto inWithinTheTurn = [&](const std::vector<Answer>& answers) {
        return std::any_of(answers.begin(), answers.end(),
                           [&](const Answer& a) { return a.location == "/" && a.taken < turnWait; });
    };
    for (int round = 0; round < 5; ++round) {
        const auto answers = together(2);
        const auto in = std::count_if(answers.begin(), answers.end(), [](const Answer& a) { return a.location == "/"; });
        if (in == 2) continue;
        // One may be told another login was being checked only once its wait is over and the other's check outlasted
        // it: a host too loaded for a check within the turn.
        EXPECT_EQ(in, 1) << "round " << round << ": " << describeAnswers(answers);
        EXPECT_FALSE(inWithinTheTurn(answers)) << "round " << round << ": " << describeAnswers(answers);
        for (const auto& a : answers)
            if (a.location != "/") {
                EXPECT_EQ(a.location, "/auth/login?busy") << "round " << round << ": " << describeAnswers(answers);
                EXPECT_GE(a.taken, turnWait) << "round " << round << ": " << describeAnswers(answers);
            }
        std::printf("round %d, one told why: %s\n", round, describeAnswers(answers).c_str());
    }
    const auto burst = together(20);
    std::printf("a burst of 20 right passwords: %s\n", describeAnswers(burst).c_str());
    const auto burstIn = std::count_if(burst.begin(), burst.end(), [](const Answer& a) { return a.location == "/"; });
    for (const auto& a : burst)
        EXPECT_TRUE(a.location == "/" || a.location == "/auth/login?busy") << describeAnswers(burst);
    EXPECT_GE(burstIn, inWithinTheTurn(burst) ? 2 : 1) << describeAnswers(burst);
    // Nobody was counted as failing.
    EXPECT_EQ(occurrences(agent.agentLog(), "Authentication failed"), 0u) << agent.agentLog().substr(0, 20000);
    stopAgent();
}

// A used nonce stays used after more than 10,000 newer posts, while the form a person has just fetched still holds.
TEST_F(ConsoleLoginEndToEndTest, ATakenNonceIsRefusedAfterTenThousandNewerPosts)
{
    startAgent(0, 1);
    client->resumeSessions();
    // Locked first: the posts then cost no password check, and every post whose nonce is taken answers "locked".
    for (int i = 0; i < 3; ++i) ASSERT_NE(client->attempt("127.0.0.1", "wrong"), "");
    ASSERT_EQ(client->attempt("127.0.0.1", "wrong"), "/auth/login?locked");

    // The used nonces must still be within their lifetime at the replay, or it would be refused for their age: the
    // agent's clock runs at half speed, so that a flood that takes minutes in a sanitizer build stays well within it.
    const auto usedAt = std::chrono::steady_clock::now();
    const HalfSpeedClock slowed(clock);
    std::vector<LoginForm> used;
    for (int i = 0; i < 20; ++i) {
        auto form = client->loginForm("127.0.0.1");
        ASSERT_TRUE(form);
        ASSERT_EQ(client->post(*form, "wrong"), "/auth/login?locked");
        used.push_back(*form);
    }
    // Straight to the page a browser lands on during a lock.
    const auto answers = flood(*client, 10050, 0, 16, "/auth/login?locked");
    const auto taken = answers.find("/auth/login?locked");
    ASSERT_EQ(taken == answers.end() ? 0 : taken->second, 10050) << describe(answers);
    std::printf("10,050 posts in %.0f s, %d connections resumed\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - usedAt).count(), client->resumed());

    int takenAgain = 0;
    for (const auto& form : used)
        if (client->post(form, "wrong") != "/auth/login") ++takenAgain;
    // Refused for their age or their sessions' (300 s each, counted in whole seconds), the replays would prove nothing.
    const long long age = slowed.elapsed();
    ASSERT_LT(age, 295) << "the used nonces were " << age << " s old at their replay: too close to their lifetime";
    EXPECT_EQ(takenAgain, 0);
    EXPECT_EQ(client->attempt("127.0.0.1", "wrong"), "/auth/login?locked");
    stopAgent();
}
