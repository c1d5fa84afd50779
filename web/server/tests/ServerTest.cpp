#include "web/server/reply.h"
#include "web/server/request.h"
#include "web/server/request_handler.h"
#include "web/server/server.h"
#include "web/server/ssl_connection.h"
#include "web/server/WebServer.h"

#include "testing/support/ChildProcess.h"
#include "testing/support/TestSupport.h"

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/context.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <sstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using Vexil::test::runProcess;
using Vexil::test::waitFor;

namespace {

void run(const std::vector<std::string>& argv)
{
    const auto result = runProcess(argv);
    ASSERT_EQ(result.exitCode, 0) << argv[1] << ": " << result.err;
}

// An RSA certificate for 127.0.0.1 (the console's TLS 1.2 ciphers all authenticate with RSA), made once.
class Certificate {
public:
    Certificate()
    {
        writeFileOrFail("san.ext", "subjectAltName=IP:127.0.0.1\n");
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", file("key.pem"), "-out",
             file("cert.pem"), "-subj", "/CN=Vexil Agent", "-days", "2", "-addext", "subjectAltName=IP:127.0.0.1"});
    }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    void writeFileOrFail(const std::string& name, const std::string& text) { Vexil::test::writeFile(file(name), text); }
    Vexil::test::TempDir dir_;
};

const Certificate& certificate()
{
    static const auto made = std::make_unique<Certificate>();
    return *made;
}

// Answers with what it saw; "/throw" fails, "/cookie" sets a cookie, "/big" answers more than socket buffers hold,
// "/hold" answers once released (or after 20 s), as a page that waits for its turn does.
class EchoHandler : public http::server::request_handler {
public:
    void handle_request(const http::server::request& req, http::server::reply& rep) override
    {
        onRequest(req, rep);
        if (req.path == "/throw") {
            throw std::runtime_error("page failed");
        }
        if (req.path == "/hold") {
            std::unique_lock lock(holdMutex_);
            ++holding;
            released_.wait_for(lock, 20s, [this] { return release_; });
            --holding;
        }
        if (req.path == "/cookie") {
            rep.cookies.push_back({"MSSQL", "id", "/", 0});
        }
        if (req.path == "/big") {
            rep.setContentType("text/plain");
            rep.content.assign(16 << 20, 'x');
            return;
        }
        rep.setContentType("text/plain");
        rep.content = "method=" + std::to_string(req.method) + " path=" + req.path +
                      " client=" + req.client_address + " body=" + std::to_string(req.body.size());
        for (const auto& [name, value] : req.params) {
            rep.content += " " + name + ":" + value;
        }
    }
    void onRequest(const http::server::request&, http::server::reply&) override { ++requests; }
    void release()
    {
        {
            std::lock_guard lock(holdMutex_);
            release_ = true;
        }
        released_.notify_all();
    }
    std::atomic<int> requests{0};
    std::atomic<int> holding{0};

private:
    std::mutex holdMutex_;
    std::condition_variable released_;
    bool release_ = false;
};

// The console's context as its owner makes it: TLS 1.2 and 1.3, or TLS 1.3 only.
std::unique_ptr<boost::asio::ssl::context> makeContext(int restriction, int lowest = 0)
{
    auto context = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    SSL_CTX_set_min_proto_version(ctx, lowest != 0 ? lowest : (restriction == 1 ? TLS1_3_VERSION : TLS1_2_VERSION));
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    context->use_certificate_chain_file(certificate().file("cert.pem"));
    context->use_private_key_file(certificate().file("key.pem"), boost::asio::ssl::context::pem);
    return context;
}

// A server on 127.0.0.1 port 0, run on its own thread for the life of the object.
class RunningServer {
public:
    explicit RunningServer(int restriction = 0, http::server::server_options options = {}, int lowest = 0)
        : context_(makeContext(restriction, lowest)),
          server_(std::make_unique<http::server::server>("127.0.0.1", "0", handler, *context_, restriction, "Web",
                                                         options))
    {
        start();
    }
    ~RunningServer()
    {
        server_->stop();
        thread_.join();
    }
    void start()
    {
        thread_ = std::thread([this] { server_->run(); });
    }
    void pause()
    {
        server_->pause();
        thread_.join();
    }
    std::string port() const { return std::to_string(server_->local_port()); }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + port() + path; }
    http::server::server& server() { return *server_; }

    EchoHandler handler;

private:
    std::unique_ptr<boost::asio::ssl::context> context_;
    std::unique_ptr<http::server::server> server_;
    std::thread thread_;
};

Vexil::test::ProcessResult curl(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"curl", "-sS", "-i", "--max-time", "30", "--cacert", certificate().file("cert.pem")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv);
}

// openssl s_client sending the text once the session is up, and reading until the server closes.
Vexil::test::ProcessResult sClient(const std::string& port, const std::string& input,
                                   const std::vector<std::string>& extra = {})
{
    std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + port, "-CAfile",
                                  certificate().file("cert.pem"), "-ign_eof"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return runProcess(argv, input, 30s);
}

// A plain TCP client for what no TLS peer can do: plain HTTP, and sitting idle.
class RawClient {
public:
    explicit RawClient(const std::string& port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd_); }
    bool connected() const { return connected_; }
    bool send(const std::string& text)
    {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Everything until the server closes; empty with closed() false when the limit passed first.
    std::string readUntilClosed(std::chrono::milliseconds limit = 20s)
    {
        std::string out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 1))) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed_ = true;
                return out;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    bool closed() const { return closed_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
};

std::string bodyOf(const std::string& response)
{
    const auto at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

}  // namespace

TEST(Server, CurlGetsAndPostsOverTls)
{
    RunningServer s;
    auto r = curl({s.url("/status?x=1")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("HTTP/1.0 200 OK\r\n")) << r.out;
    EXPECT_NE(r.out.find("Strict-Transport-Security: max-age=31536000; includeSubDomains; preload\r\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("X-Frame-Options: deny\r\n"), std::string::npos);
    EXPECT_EQ(bodyOf(r.out), "method=1 path=/status client=127.0.0.1 body=0");

    r = curl({"--data", "a=1+2&b=%41", s.url("/form")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(bodyOf(r.out), "method=2 path=/form client=127.0.0.1 body=11 a:1 2 b:A");

    // Cookies of a TLS connection carry the secure attribute.
    r = curl({s.url("/cookie")});
    EXPECT_NE(r.out.find("Set-Cookie: MSSQL=id; Path=/; Expires=Thu, 01-Jan-1970 00:00:00 GMT; secure; HTTPOnly; SameSite=Strict\r\n"),
              std::string::npos)
        << r.out;

    // A body far larger than one read is assembled across many reads and answered once.
    Vexil::test::TempDir dir;
    Vexil::test::writeFile(dir.file("body"), std::string(120000, 'z'));
    const int before = s.handler.requests;
    r = curl({"--data-binary", "@" + dir.file("body"), "-H", "Content-Type: application/octet-stream",
              s.url("/upload")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(bodyOf(r.out), "method=2 path=/upload client=127.0.0.1 body=120000");
    EXPECT_EQ(s.handler.requests, before + 1);

    EXPECT_TRUE(waitFor([&] { return s.server().connection_count() == 0; }));
}

TEST(Server, RefusalsOverTls)
{
    RunningServer s;
    struct Case {
        std::string what;
        std::string request;
        std::string statusLine;
    };
    const Case cases[] = {
        {"malformed request line", "GET /a b HTTP/1.1\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n"},
        {"body announced past the bound", "POST / HTTP/1.1\r\nContent-Length: 200000\r\n\r\n",
         "HTTP/1.0 413 Request Entity Too Large\r\n"},
        {"target past the bound", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.0 414 Request-URI Too Long\r\n"},
        {"page that throws", "GET /throw HTTP/1.1\r\n\r\n", "HTTP/1.0 500 Internal Server Error\r\n"},
    };
    for (const Case& c : cases) {
        const auto r = sClient(s.port(), c.request, {"-quiet"});
        EXPECT_TRUE(r.out.starts_with(c.statusLine)) << c.what << ": " << r.out << r.err;
    }
    EXPECT_TRUE(waitFor([&] { return s.server().connection_count() == 0; }));
}

TEST(Server, PlainHttpGetsTheRedirectPageInClearText)
{
    RunningServer s;
    RawClient client(s.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const std::string answer = client.readUntilClosed();
    EXPECT_TRUE(client.closed());
    EXPECT_EQ(answer,
              "HTTP/1.0 301 Moved Permanently\r\n"
              "Content-Length: 101\r\n"
              "Strict-Transport-Security: max-age=31536000; includeSubDomains; preload\r\n"
              "X-Frame-Options: deny\r\n"
              "Cache-Control: no-cache, no-store, must-revalidate\r\n"
              "Pragma: no-cache\r\n"
              "Expires: 0\r\n"
              "X-Content-Type-Options: nosniff\r\n"
              "X-XSS-Protection: 1; mode=block\r\n"
              "Content-Type: text/html; charset=utf-8\r\n"
              "\r\n"
              "<html><head><title>Moved Permanently</title></head><body><h1>301 Moved Permanently</h1></body></html>");

    // A browser's plain request gets the same page.
    const auto r = runProcess({"curl", "-sS", "-i", "--max-time", "30", "http://127.0.0.1:" + s.port() + "/"});
    EXPECT_TRUE(r.out.starts_with("HTTP/1.0 301 Moved Permanently\r\n")) << r.out << r.err;
    EXPECT_EQ(r.out.find("Location"), std::string::npos);
    EXPECT_EQ(s.handler.requests, 0);
}

TEST(Server, ProtocolVersionsAndCiphers)
{
    const std::string request = "GET /v HTTP/1.1\r\n\r\n";
    {
        // An owner that lets TLS 1.0 through still gets nothing below TLS 1.2.
        RunningServer s(0, {}, TLS1_VERSION);
        auto r = sClient(s.port(), request, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
        EXPECT_NE(r.exitCode, 0);
        EXPECT_EQ(r.out.find("HTTP/1.0"), std::string::npos) << r.out;

        r = sClient(s.port(), request, {"-tls1_2", "-cipher", "DHE-RSA-AES128-GCM-SHA256", "-brief"});
        EXPECT_NE(r.out.find("HTTP/1.0 200 OK"), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.err.find("Server Temp Key: DH, 2048 bits"), std::string::npos) << r.err;

        // CBC suites are off the list.
        r = sClient(s.port(), request, {"-tls1_2", "-cipher", "AES128-SHA:ECDHE-RSA-AES128-SHA"});
        EXPECT_EQ(r.out.find("HTTP/1.0"), std::string::npos) << r.out;

        r = sClient(s.port(), request, {"-tls1_3", "-brief"});
        EXPECT_NE(r.out.find("HTTP/1.0 200 OK"), std::string::npos) << r.out << r.err;
    }
    {
        RunningServer s(1);
        auto r = sClient(s.port(), request, {"-tls1_2"});
        EXPECT_EQ(r.out.find("HTTP/1.0"), std::string::npos) << r.out;
        r = sClient(s.port(), request, {"-tls1_3", "-quiet"});
        EXPECT_TRUE(r.out.starts_with("HTTP/1.0 200 OK")) << r.out << r.err;
    }
}

TEST(Server, DiffieHellmanGroupsAreNeverBelow2048Bits)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    const std::pair<int, int> cases[] = {{512, 2048}, {1024, 2048}, {1540, 2048}, {2051, 2048},
                                         {2052, 3072}, {3075, 3072}, {3076, 4096}, {8192, 4096}};
    for (const auto& [requested, bits] : cases) {
        DH* dh = http::server::ssl_connection::tmp_dh_callback(nullptr, 0, requested);
        ASSERT_NE(dh, nullptr);
        EXPECT_EQ(DH_bits(dh), bits) << requested;
        const BIGNUM* g = nullptr;
        DH_get0_pqg(dh, nullptr, nullptr, &g);
        EXPECT_TRUE(BN_is_word(g, 2));
    }
#pragma GCC diagnostic pop
}

// A client that completes the TLS handshake and then sends nothing.
class SilentTlsClient {
public:
    explicit SilentTlsClient(const std::string& port) : tls_(boost::asio::ssl::context::tls_client), stream_(io_, tls_)
    {
        boost::system::error_code ec;
        stream_.next_layer().connect(
            {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::stoi(port))}, ec);
        if (!ec) stream_.handshake(boost::asio::ssl::stream_base::client, ec);
        ready_ = !ec;
    }
    bool ready() const { return ready_; }
    bool send(const std::string& text)
    {
        boost::system::error_code ec;
        boost::asio::write(stream_, boost::asio::buffer(text), ec);
        return !ec;
    }
    // True when the server has closed the connection.
    bool closedByServer()
    {
        char byte;
        boost::system::error_code ec;
        stream_.next_layer().non_blocking(false);
        stream_.read_some(boost::asio::buffer(&byte, 1), ec);
        return ec.failed();
    }

private:
    boost::asio::io_context io_;
    boost::asio::ssl::context tls_;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
    bool ready_ = false;
};

TEST(Server, AFullTableClosesItsOldestWaitingConnectionForANewcomer)
{
    http::server::server_options options;
    options.max_connections = 4;
    // From the first that keeps the server waiting, so that the refusal does not hang on the others' delays.
    options.max_waiting_per_client = 1;
    RunningServer s(0, options);
    std::vector<std::unique_ptr<SilentTlsClient>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<SilentTlsClient>(s.port()));
        ASSERT_TRUE(idle.back()->ready());
        ASSERT_TRUE(waitFor([&] { return s.server().connection_count() == idle.size(); }));
    }
    // A newcomer from the address that keeps them waiting is closed before its handshake and takes no place.
    const auto refused = curl({"--max-time", "10", s.url("/same")});
    EXPECT_FALSE(refused.out.starts_with("HTTP/1.0")) << refused.out;
    EXPECT_EQ(s.server().connection_count(), 4u);
    // One from another address waits in the listen queue until the client that waited longest since its handshake
    // without a request has been closed for it, then it is served.
    const auto r = curl({"--interface", "127.0.0.2", s.url("/after")});
    EXPECT_TRUE(r.out.starts_with("HTTP/1.0 200 OK")) << r.out << r.err;
    EXPECT_TRUE(idle.front()->closedByServer());
    // The served connection leaves the table once its TLS shutdown has ended, which may come after the reply.
    EXPECT_TRUE(waitFor([&] { return s.server().connection_count() == 3u; })) << s.server().connection_count();
}

// Clients that were served and never close, or never read their reply, keep the server waiting as much as silent
// ones: a served connection is closed once the reply and the server's close_notify are sent, and one whose client
// does not take its reply makes room for a newcomer.
TEST(Server, ClientsThatLeaveTheirReplyUnreadOrNeverCloseDoNotHoldTheTable)
{
    http::server::server_options options;
    options.max_connections = 4;
    options.evict_reply_after = 200ms;
    RunningServer s(0, options);
    std::vector<std::unique_ptr<SilentTlsClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<SilentTlsClient>(s.port()));
        ASSERT_TRUE(clients.back()->ready());
        ASSERT_TRUE(clients.back()->send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // Nothing read and nothing closed on the client's side: the server is done with them all the same.
    EXPECT_TRUE(waitFor([&] { return s.server().connection_count() == 0u; }, 10s)) << s.server().connection_count();

    clients.clear();
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<SilentTlsClient>(s.port()));
        ASSERT_TRUE(clients.back()->ready());
        ASSERT_TRUE(clients.back()->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    ASSERT_TRUE(waitFor([&] { return s.handler.requests.load() == 8; }));
    // Their replies have waited past the bound, as on a loaded machine, where the newcomer's own start takes that
    // long. It comes from another address: one that already keeps four waiting is refused while the table is full.
    std::this_thread::sleep_for(400ms);
    // Well within the reply's own time-out.
    const auto r = curl({"--max-time", "10", "--interface", "127.0.0.2", s.url("/after")});
    EXPECT_TRUE(r.out.starts_with("HTTP/1.0 200 OK")) << r.out << r.err;
}

TEST(Server, OneClientAddressCannotTakeTheTable)
{
    http::server::server_options options;
    options.max_connections_per_client = 3;
    RunningServer s(0, options);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<RawClient>(s.port()));
        ASSERT_TRUE(waitFor([&] { return s.server().connection_count() == idle.size(); }));
    }
    RawClient extra(s.port());
    extra.readUntilClosed(5s);
    EXPECT_TRUE(extra.closed());
    // Another address is still served while the first one holds its share.
    const auto r = curl({"--interface", "127.0.0.2", s.url("/other")});
    EXPECT_TRUE(r.out.starts_with("HTTP/1.0 200 OK")) << r.out << r.err;
}

TEST(Server, TlsOffersTheUsualGroups)
{
    RunningServer s;
    for (const char* group : {"X25519", "P-256", "P-384"}) {
        const auto r = runProcess({"openssl", "s_client", "-connect", "127.0.0.1:" + s.port(), "-tls1_3", "-groups",
                                   group, "-brief"},
                                  "", 30s);
        EXPECT_NE((r.out + r.err).find("Protocol version: TLSv1.3"), std::string::npos) << group << r.err;
    }
}

TEST(Server, IdleAndTricklingClientsAreDroppedAfterTheRequestTime)
{
    http::server::server_options options;
    options.request_timeout = 300ms;
    options.handshake_timeout = 300ms;
    options.head_timeout = 300ms;
    RunningServer s(0, options);
    RawClient idle(s.port());
    RawClient trickling(s.port());
    ASSERT_TRUE(idle.connected() && trickling.connected());
    // A client that keeps sending a little never gets more than the request time.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100 && !trickling.closed() && trickling.send("\x16"); ++i) {
        trickling.readUntilClosed(100ms);
    }
    idle.readUntilClosed();
    EXPECT_TRUE(idle.closed());
    EXPECT_TRUE(trickling.closed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_TRUE(waitFor([&] { return s.server().connection_count() == 0; }));
}

// A page under way when the server stops (a login waiting for its turn) holds the stop until it returns; a client the
// server has accepted meanwhile is closed at once, not held unserved until then (a console reset after reset left a
// person's request unanswered for seconds).
TEST(Server, AStopClosesTheClientsItHoldsAtOnceWhileAPageIsUnderWay)
{
    RunningServer s;
    auto held = std::async(std::launch::async, [&] { return curl({"--max-time", "30", s.url("/hold")}); });
    ASSERT_TRUE(waitFor([&] { return s.handler.holding.load() == 1; }, 30s));
    RawClient waiting(s.port());
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(waitFor([&] { return s.server().connection_count() == 2u; }));

    auto stopped = std::async(std::launch::async, [&] { s.server().stop(); });
    const auto start = std::chrono::steady_clock::now();
    waiting.readUntilClosed(5s);
    EXPECT_TRUE(waiting.closed()) << "the accepted client was left open while the page was under way";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(s.handler.holding.load(), 1);
    s.handler.release();
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
    held.get();
}

TEST(Server, PauseAndRunAgainOnTheSameSocket)
{
    RunningServer s;
    const std::string port = s.port();
    // Served once, so the pause cannot come before the run.
    ASSERT_TRUE(curl({s.url("/first")}).out.starts_with("HTTP/1.0 200 OK"));
    s.pause();
    s.start();
    const auto r = curl({s.url("/again")});
    EXPECT_TRUE(r.out.starts_with("HTTP/1.0 200 OK")) << r.out << r.err;
    EXPECT_EQ(s.port(), port);
}

TEST(Server, BindFailureThrowsAndNoServerResults)
{
    RunningServer s;
    auto context = makeContext(0);
    EchoHandler handler;
    try {
        http::server::server second("127.0.0.1", s.port(), handler, *context, 0, "Web");
        FAIL() << "a second server bound the same port";
    } catch (const boost::system::system_error& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("bind")) << e.what();
    }
    EXPECT_THROW(http::server::server("no-such-host.invalid", "0", handler, *context, 0, "Web"),
                 boost::system::system_error);
}

// One client asking again and again: each reply goes out at once. Under Nagle's algorithm a reply written in small
// pieces waits for the client's delayed acknowledgement, about 40 ms every time; the quickest of many requests shows
// whether any went without that wait, however loaded the machine.
TEST(Server, RepliesAreNotHeldBackWaitingForAcknowledgements)
{
    RunningServer s;
    boost::asio::io_context io;
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    tls.load_verify_file(certificate().file("cert.pem"));
    tls.set_verify_mode(boost::asio::ssl::verify_peer);
    const boost::asio::ip::tcp::endpoint server(boost::asio::ip::make_address("127.0.0.1"),
                                                static_cast<unsigned short>(std::stoi(s.port())));
    auto quickest = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 20; ++i) {
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, tls);
        stream.next_layer().connect(server);
        stream.next_layer().set_option(boost::asio::ip::tcp::no_delay(true));
        stream.handshake(boost::asio::ssl::stream_base::client);
        // Timed from the request to the end of the reply (the server's close), the handshake left out.
        const auto start = std::chrono::steady_clock::now();
        boost::asio::write(stream, boost::asio::buffer(std::string("GET /again HTTP/1.1\r\nHost: a\r\n\r\n")));
        std::string reply;
        boost::system::error_code ec;
        boost::asio::read(stream, boost::asio::dynamic_buffer(reply), ec);
        quickest = std::min(quickest, std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(reply.starts_with("HTTP/1.0 200 OK")) << reply << ec.message();
    }
    EXPECT_LT(quickest, 25ms) << std::chrono::duration<double, std::milli>(quickest).count() << " ms";
}

// CPU seconds a process has used (user and system), from /proc.
double cpuSeconds(pid_t pid)
{
    std::istringstream in(Vexil::test::readFile("/proc/" + std::to_string(pid) + "/stat"));
    std::string field;
    // The command name may hold blanks: count the fields after its closing parenthesis.
    std::getline(in, field, ')');
    std::vector<std::string> fields;
    while (in >> field) fields.push_back(field);
    if (fields.size() < 13) return -1;
    return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST(Server, OutOfDescriptorsTheAcceptLoopBacksOffAndSaysSoOnce)
{
    Vexil::test::TempDir dir;
    const std::string output = dir.file("server.out");
    Vexil::test::ChildProcess child({VEXIL_BINARY_DIR "/web/server/vexil_server_under_limit",
                                     certificate().file("cert.pem"), certificate().file("key.pem"), "8"},
                                    {}, output);
    std::string port;
    ASSERT_TRUE(waitFor([&] {
        const std::string text = Vexil::test::readFile(output);
        const auto at = text.find("port ");
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        port = text.substr(at + 5, text.find('\n', at) - at - 5);
        return true;
    }, 30s)) << Vexil::test::readFile(output);

    // Connections that never start their handshake hold a descriptor each; those beyond the spare ones wait in
    // the listen queue, where every accept fails.
    const std::string refusal = "Web console cannot accept connections";
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 40; ++i) held.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(waitFor([&] { return Vexil::test::readFile(output).find(refusal) != std::string::npos; }, 30s))
        << Vexil::test::readFile(output);
    // The waiting is the point here: it shows whether the server spins while nothing can be accepted. A spinning
    // accept loop fills every window with CPU time; the tail of the server's start-up (long under a sanitizer)
    // fills only the first ones, so the quietest window tells.
    std::string shares;
    double quietest = 1;
    for (int window = 0; window < 10 && quietest >= 0.3; ++window) {
        const double before = cpuSeconds(child.pid());
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(500ms);
        const double used = cpuSeconds(child.pid()) - before;
        const double share = used / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        quietest = std::min(quietest, share);
        shares += " " + std::to_string(share);
    }
    EXPECT_LT(quietest, 0.3) << "share of a CPU used in each half second:" << shares;

    // Once the held connections go, the server takes the next client.
    held.clear();
    EXPECT_TRUE(waitFor([&] {
        return curl({"https://127.0.0.1:" + port + "/back"}).out.starts_with("HTTP/1.0 200 OK");
    }, 30s)) << Vexil::test::readFile(output);
    child.signal(SIGTERM);
    const auto code = child.wait(30s);
    ASSERT_TRUE(code) << "the server did not stop";
    EXPECT_EQ(*code, 0);
    const std::string log = Vexil::test::readFile(output);
    std::size_t lines = 0;
    for (auto at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

// The agent core pauses the console's thread and may stop it while paused: the stop must not wait for a resume
// that never comes.
TEST(WebServer, StopsWhilePausedAndServesAgainAfterAResume)
{
    std::string certificatePem = Vexil::test::readFile(certificate().file("cert.pem"));
    std::string keyPem = Vexil::test::readFile(certificate().file("key.pem"));
    auto handler = std::make_shared<EchoHandler>();
    Vexil::WebServer web("0", handler, 0, "127.0.0.1", "Web");
    web.loadCertificate(certificatePem, keyPem);
    web.start();
    ASSERT_TRUE(waitFor([&] { return web.localPort() != 0; }, 20s));
    const std::string url = "https://127.0.0.1:" + std::to_string(web.localPort());
    ASSERT_TRUE(curl({url + "/first"}).out.starts_with("HTTP/1.0 200 OK"));

    web.pause();
    web.resume();
    EXPECT_TRUE(curl({url + "/resumed"}).out.starts_with("HTTP/1.0 200 OK"));

    web.pause();
    auto stopped = std::async(std::launch::async, [&web] { web.stop(); });
    if (stopped.wait_for(30s) != std::future_status::ready) {
        // A stop that hangs would hang the whole test program: report and leave.
        std::fprintf(stderr, "the stop of a paused web server did not return\n");
        std::_Exit(1);
    }
    EXPECT_FALSE(web.isRunning());
    EXPECT_NE(curl({"--max-time", "5", url + "/gone"}).exitCode, 0);
}
