// The console's HTTPS server in a process that has few descriptors to spare, for the test of the accept loop when
// they run out.
//
//   vexil_server_under_limit CERTIFICATE KEY SPARE
// Listens on 127.0.0.1 (a free port), then lowers its descriptor limit to what it has open plus SPARE and prints
// "port <n>" on standard output. Connections wait long for their handshake, so that held ones keep their descriptor.
// Logs on standard error; answers every request with "ok"; stops at SIGTERM and exits 0.

#include "common/Logging.h"
#include "web/server/reply.h"
#include "web/server/request.h"
#include "web/server/request_handler.h"
#include "web/server/server.h"

#include <boost/asio/ssl/context.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace {

class OkHandler : public http::server::request_handler {
public:
    void handle_request(const http::server::request&, http::server::reply& rep) override
    {
        rep.setContentType("text/plain");
        rep.content = "ok";
    }
    void onRequest(const http::server::request&, http::server::reply&) override {}
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: vexil_server_under_limit CERTIFICATE KEY SPARE\n");
        return 2;
    }
    Vexil::initLogging("MSSQL", "test");
    Vexil::setLogLevel("", Vexil::Severity::info);
    // Every thread inherits the blocked signal; the main thread takes it with sigwait.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    boost::asio::ssl::context context(boost::asio::ssl::context::tls_server);
    context.use_certificate_chain_file(argv[1]);
    context.use_private_key_file(argv[2], boost::asio::ssl::context::pem);
    http::server::server_options options;
    options.max_connections = 4096;
    options.max_connections_per_client = 4096;
    options.handshake_timeout = std::chrono::seconds(120);
    OkHandler handler;
    http::server::server server("127.0.0.1", "0", handler, context, 0, "Web", options);
    std::thread runner([&server] { server.run(); });

    rlim_t open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open;
    const rlim_t limit = open + static_cast<rlim_t>(std::stoul(argv[3]));
    const rlimit lowered{limit, limit};
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return 3;
    std::printf("port %u\n", static_cast<unsigned>(server.local_port()));
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    server.stop();
    runner.join();
    return 0;
}
