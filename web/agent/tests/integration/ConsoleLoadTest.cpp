// The console under load on loopback: many clients at once, and a slow-client attack from one address while others
// are served. Bounded in count and time.

#include "web/agent/tests/ConsoleFixture.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Vexil;
using namespace Vexil::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One TLS client: connects from its own loopback address, asks for one page and reads the whole answer.
class PageClient : public std::enable_shared_from_this<PageClient> {
public:
    PageClient(asio::io_context& io, asio::ssl::context& tls, std::string from, unsigned short port,
               std::atomic<int>& served, std::atomic<int>& failed)
        : stream_(io, tls), from_(std::move(from)), port_(port), served_(served), failed_(failed)
    {
    }

    // Connects and sends the TLS hello at once, as a browser does: a client that waited for a shared event loop
    // to get to it would, among 2,000 in one process on a loaded machine, keep the server waiting for its hello as
    // long as a silent client does, and the server rightly closes such connections when others wait for room.
    void start()
    {
        auto& socket = stream_.next_layer();
        boost::system::error_code ec;
        socket.open(tcp::v4(), ec);
        socket.bind(tcp::endpoint(asio::ip::make_address(from_), 0), ec);
        if (ec) return fail("bind", ec);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
        if (ec) return fail("connect", ec);
        // Writes the hello before it returns; the rest of the handshake runs on the client threads.
        stream_.async_handshake(asio::ssl::stream_base::client,
                                [self = shared_from_this()](const boost::system::error_code& e) {
                                    if (e) return self->fail("handshake", e);
                                    self->send();
                                });
    }

private:
    void send()
    {
        request_ = "GET /auth_style.css HTTP/1.1\r\nHost: localhost\r\n\r\n";
        asio::async_write(stream_, asio::buffer(request_),
                          [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
                              if (e) return self->fail("write", e);
                              self->read();
                          });
    }
    void read()
    {
        asio::async_read(stream_, asio::dynamic_buffer(answer_),
                         [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
                             // The server closes after the answer; whatever ended the read, judge the bytes.
                             if (self->answer_.rfind("HTTP/1.0 200 OK", 0) == 0 && self->answer_.find("normalize") !=
                                                                                         std::string::npos)
                                 ++self->served_;
                             else
                                 self->fail("read", e);
                         });
    }
    void fail(const char* step, const boost::system::error_code& ec)
    {
        if (++failed_ <= 5) std::printf("client %s: %s failed: %s\n", from_.c_str(), step, ec.message().c_str());
    }

    asio::ssl::stream<tcp::socket> stream_;
    std::string from_;
    unsigned short port_;
    std::atomic<int>& served_;
    std::atomic<int>& failed_;
    std::string request_;
    std::string answer_;
};

class ConsoleLoadTest : public ::testing::Test, public ConsoleFixture {};

}  // namespace

TEST_F(ConsoleLoadTest, TwoThousandClientsAtOnceAllGetTheirPages)
{
    setPassword();
    makeSite();
    ConsoleServer server(site);
    asio::io_context io;
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(ConsoleCertificate::get().caFile());
    tls.set_verify_mode(asio::ssl::verify_peer);
    std::atomic<int> served{0};
    std::atomic<int> failed{0};
    constexpr int clients = 2000;
    const auto port = static_cast<unsigned short>(std::stoi(server.port()));
    const auto start = std::chrono::steady_clock::now();
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run_for(120s); });
    for (int i = 0; i < clients; ++i) {
        // Spread over loopback addresses as a crowd of browsers would be; one address has a bounded share.
        const std::string from = "127.0.1." + std::to_string(1 + i % 200);
        std::make_shared<PageClient>(io, tls, from, port, served, failed)->start();
    }
    work.reset();
    for (auto& t : threads) t.join();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(served.load(), clients) << failed.load() << " failed";
    std::printf("%d concurrent clients served in %.2f s\n", served.load(), seconds);
}

TEST_F(ConsoleLoadTest, AClientHoldingSlowConnectionsDoesNotLockOthersOut)
{
    setPassword();
    makeSite();
    ConsoleServer server(site);
    // The attacker opens connections from one address and sends nothing, again and again.
    std::atomic<bool> attacking{true};
    std::atomic<int> opened{0};
    std::thread attacker([&] {
        asio::io_context io;
        std::vector<std::unique_ptr<tcp::socket>> held;
        while (attacking) {
            auto s = std::make_unique<tcp::socket>(io);
            boost::system::error_code ec;
            s->open(tcp::v4(), ec);
            s->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
            s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), std::stoi(server.port())), ec);
            if (!ec) ++opened;
            held.push_back(std::move(s));
            if (held.size() > 400) held.erase(held.begin());
            std::this_thread::sleep_for(2ms);
        }
    });
    ASSERT_TRUE(waitFor([&] { return opened.load() > 300; }, 60s));
    int ok = 0;
    for (int i = 0; i < 10; ++i) {
        const auto r = runProcess({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20",
                                   "--interface", "127.0.0.2", "--resolve", "localhost:" + server.port() + ":127.0.0.1",
                                   "--cacert", ConsoleCertificate::get().caFile(),
                                   server.url("/auth_style.css")},
                                  "", 30s);
        if (r.out == "200") ++ok;
    }
    attacking = false;
    attacker.join();
    EXPECT_EQ(ok, 10);
}
