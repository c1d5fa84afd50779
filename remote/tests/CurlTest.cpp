#include "remote/Curl.h"

#include "common/platform/CertificateFolderStore.h"
#include "common/tests/TestPki.h"
#include "events/tests/IoTestSupport.h"
#include "events/tests/TestCertificates.h"
#include "testing/support/TestSupport.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

extern char** environ;

using namespace std::chrono_literals;
using Vexil::test::runUntil;

namespace {

using Vexil::test::certificates;

// An HTTPS server of Debian's Python on 127.0.0.1. Every request is recorded as one JSON line (method, path,
// headers, body). Paths: /status/N answers N, /size/N answers N bytes (/stream/N the same without a length, ended
// by close_notify; /cut/N without a length and without close_notify), /slow never answers, /redirect points at
// another host; anything else answers {"ok": true}.
const char* const serverScript = R"PY(
import json, socket, ssl, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cert, key, portFile, logFile = sys.argv[1:5]
lock = threading.Lock()

class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self):
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length).decode('utf-8', 'replace') if length else ''
        with lock, open(logFile, 'a') as log:
            log.write(json.dumps({'method': self.command, 'path': self.path, 'version': self.request_version,
                                  'headers': {k.lower(): v for k, v in self.headers.items()}, 'body': body}) + '\n')
        parts = self.path.split('/')
        if self.path == '/slow':
            time.sleep(30)
            return
        if parts[1] == 'status':
            self.send_response(int(parts[2]))
            payload = b'{"error": "status ' + parts[2].encode() + b'"}'
        elif parts[1] in ('size', 'stream', 'cut'):
            payload = b'x' * int(parts[2])
            self.send_response(200)
        elif self.path == '/redirect':
            self.send_response(302)
            self.send_header('Location', 'https://other.example/next')
            payload = b''
        else:
            self.send_response(200)
            payload = b'{"ok": true}'
        if parts[1] not in ('stream', 'cut'):
            self.send_header('Content-Length', str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()
        if parts[1] == 'stream':
            # The end of the answer is the TLS close_notify.
            try:
                self.connection.unwrap()
            except OSError:
                pass
        elif parts[1] == 'cut':
            # Cut off on the way: the connection ends without close_notify.
            self.connection.shutdown(socket.SHUT_RDWR)

    do_GET = do_POST = do_PUT = do_DELETE = answer

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.minimum_version = ssl.TLSVersion.TLSv1_2
context.load_cert_chain(cert, key)
server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(portFile + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
import os
os.rename(portFile + '.tmp', portFile)
server.serve_forever()
)PY";

class HttpsServer {
public:
    explicit HttpsServer(const std::string& certificate)
    {
        Vexil::test::writeFile(dir_.file("server.py"), serverScript);
        std::vector<std::string> argv = {"/usr/bin/python3", "-I", dir_.file("server.py"),
                                         certificates().file(certificate + ".pem"), certificates().file("collector.key"),
                                         dir_.file("port"), dir_.file("requests.jsonl")};
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, dir_.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        EXPECT_EQ(posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_TRUE(Vexil::test::waitFor([&] { return ::access(dir_.file("port").c_str(), R_OK) == 0; }, 20s))
            << Vexil::test::readFile(dir_.file("out.txt"));
        port_ = static_cast<std::uint16_t>(std::stoi(Vexil::test::readFile(dir_.file("port"))));
    }

    ~HttpsServer()
    {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }

    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const
    {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }

    std::vector<boost::json::object> requests() const
    {
        std::vector<boost::json::object> lines;
        std::istringstream in(Vexil::test::readFile(dir_.file("requests.jsonl")));
        for (std::string line; std::getline(in, line);) lines.push_back(boost::json::parse(line).as_object());
        return lines;
    }

private:
    Vexil::test::TempDir dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

std::string text(const boost::json::value& value) { return std::string(value.as_string()); }

// Makes the CA (or none) the only one of the certificate store's ROOT folder.
void trustOnly(const std::string& ca)
{
    const Vexil::CertificateFolderStore folders;
    for (const auto& entry : folders.list("ROOT")) folders.remove("ROOT", entry.id);
    if (ca.empty()) return;
    const std::string pem = Vexil::test::readFile(certificates().file(ca + ".pem"));
    ASSERT_TRUE(folders.add("ROOT", Vexil::test::certificateId(pem), pem));
}

// One Multi and one Easy on a test I/O context, the way the manager link holds them, in a system root whose
// certificate store trusts the first test CA.
class Client {
public:
    Client()
    {
        trustOnly("caA");
        easy.setVerifyFunction(Curl::makePeerVerifier(true, "127.0.0.1"));
    }

    // Starts the request and runs the context until its handler ran; the error it got.
    boost::system::error_code fetch(const std::string& url, std::chrono::milliseconds limit = 20s)
    {
        start(url);
        EXPECT_TRUE(runUntil(context, [&] { return result.has_value(); }, limit)) << url;
        return result.value_or(boost::asio::error::timed_out);
    }

    void start(const std::string& url)
    {
        result.reset();
        curl_easy_setopt(easy.handle(), CURLOPT_URL, url.c_str());
        easy.perform([this](const boost::system::error_code& error) {
            EXPECT_FALSE(result.has_value()) << "handler called twice";
            result = error;
        });
    }

    long status()
    {
        long code = 0;
        curl_easy_getinfo(easy.handle(), CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    Vexil::test::SystemRoot root;
    boost::asio::io_context context;
    Curl::Multi multi{context};
    Curl::Easy easy{multi};
    std::optional<boost::system::error_code> result;
};

TEST(CurlClient, SendsMethodHeadersBodyAndCredentialsAndReturnsTheAnswer)
{
    HttpsServer server("good");
    Vexil::test::LogCapture log;
    Client client;
    struct Case {
        const char* method;
        const char* body;
    };
    // The manager's GET requests carry a JSON body too.
    for (const Case& c : {Case{"POST", R"({"agentToken": "abc"})"}, Case{"GET", R"({"index": 0})"},
                          Case{"PUT", ""}}) {
        SCOPED_TRACE(c.method);
        client.easy.clear();
        curl_easy_setopt(client.easy.handle(), CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(client.easy.handle(), CURLOPT_USERPWD, "Vexil:s3cr3t-key");
        client.easy.setRequest(c.body, c.method);
        ASSERT_FALSE(client.fetch(server.url("/api/agent"))) << log.all();
        EXPECT_EQ(client.status(), 200);
        EXPECT_EQ(client.easy.response(), R"({"ok": true})");
        const auto request = server.requests().back();
        EXPECT_EQ(text(request.at("method")), c.method);
        EXPECT_EQ(text(request.at("path")), "/api/agent");
        EXPECT_EQ(text(request.at("version")), "HTTP/1.0");
        EXPECT_EQ(text(request.at("body")), c.body);
        const auto& headers = request.at("headers").as_object();
        EXPECT_EQ(text(headers.at("accept")), "application/json");
        EXPECT_EQ(text(headers.at("content-type")), "application/json");
        EXPECT_EQ(text(headers.at("charsets")), "utf-8");
        EXPECT_EQ(text(headers.at("authorization")), "Basic VmV4aWw6czNjcjN0LWtleQ==");
    }

    // After a request with a body, a cleared handle sends a plain GET without the earlier headers.
    client.easy.clear();
    ASSERT_FALSE(client.fetch(server.url("/ping")));
    const auto ping = server.requests().back();
    EXPECT_EQ(text(ping.at("method")), "GET");
    EXPECT_EQ(text(ping.at("body")), "");
    EXPECT_FALSE(ping.at("headers").as_object().contains("charsets"));

    EXPECT_EQ(log.all().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(log.all().find("VmV4aWw6czNjcjN0LWtleQ"), std::string::npos);
}

TEST(CurlClient, HttpStatusesCompleteWithoutErrorAndKeepTheBody)
{
    HttpsServer server("good");
    Client client;
    for (const int status : {401, 404, 500}) {
        ASSERT_FALSE(client.fetch(server.url("/status/" + std::to_string(status))));
        EXPECT_EQ(client.status(), status);
        EXPECT_EQ(client.easy.response(), "{\"error\": \"status " + std::to_string(status) + "\"}");
    }
    ASSERT_FALSE(client.fetch(server.url("/size/0")));
    EXPECT_EQ(client.status(), 200);
    EXPECT_EQ(client.easy.response(), "");

    // A redirect is an answer like any other: it is not followed.
    const auto before = server.requests().size();
    ASSERT_FALSE(client.fetch(server.url("/redirect")));
    EXPECT_EQ(client.status(), 302);
    EXPECT_EQ(server.requests().size(), before + 1);
}

TEST(CurlClient, StrictCheckRefusesAnUnknownCaOrAnotherHostAndAnyAcceptsWithAWarning)
{
    HttpsServer good("good");
    HttpsServer wrong("wrong");
    struct Case {
        const char* name;
        const HttpsServer& server;
        const char* host;  // in the URL and for the check
        const char* rootCa;  // the certificate store's ROOT folder
        bool strict;
        bool accepted;
    };
    const Case cases[] = {
        {"trusted chain, address", good, "127.0.0.1", "caA", true, true},
        {"trusted chain, host name", good, "localhost", "caA", true, true},
        {"unknown CA", good, "127.0.0.1", "caB", true, false},
        {"no CA in the store, the CA in libcurl's bundle", good, "127.0.0.1", "", true, false},
        {"certificate of another host", wrong, "127.0.0.1", "caA", true, false},
        {"ANY with an unknown CA", good, "127.0.0.1", "caB", false, true},
        {"ANY with another host", wrong, "127.0.0.1", "caA", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Vexil::test::LogCapture log;
        Client client;
        trustOnly(c.rootCa);
        // libcurl's own bundle plays no part: the store decides.
        curl_easy_setopt(client.easy.handle(), CURLOPT_CAINFO, certificates().file("caA.pem").c_str());
        client.easy.setVerifyFunction(Curl::makePeerVerifier(c.strict, c.host));
        const auto before = c.server.requests().size();
        const auto error = client.fetch(c.server.url("/version", c.host));
        if (c.accepted) {
            EXPECT_FALSE(error) << error.message() << "\n" << log.all();
            EXPECT_EQ(client.status(), 200);
            EXPECT_EQ(c.server.requests().size(), before + 1);
        } else {
            ASSERT_TRUE(error);
            EXPECT_STREQ(error.category().name(), "curlcode");
            EXPECT_EQ(error.message(), curl_easy_strerror(static_cast<CURLcode>(error.value())));
            EXPECT_TRUE(log.contains("rejected", "Remote")) << log.all();
            // Nothing was sent to a peer that failed the check.
            EXPECT_EQ(c.server.requests().size(), before);
        }
        EXPECT_EQ(log.contains("verification mode ANY", "Remote", "warning"), !c.strict) << log.all();
    }
}

TEST(CurlClient, StrictAfterAnyStartsAFreshSession)
{
    // A session made while the mode was ANY must not be resumed once the mode is STRICT: a resumed session
    // skips the peer check.
    HttpsServer server("good");
    Vexil::test::LogCapture log;
    Client client;
    trustOnly("caB");
    client.easy.setVerifyFunction(Curl::makePeerVerifier(false, "127.0.0.1"));
    ASSERT_FALSE(client.fetch(server.url("/version")));
    ASSERT_FALSE(client.fetch(server.url("/version")));
    client.easy.setVerifyFunction(Curl::makePeerVerifier(true, "127.0.0.1"));
    const auto before = server.requests().size();
    EXPECT_TRUE(client.fetch(server.url("/version")));
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_TRUE(log.contains("rejected", "Remote")) << log.all();
}

TEST(CurlClient, AnAnswerCutOffWithoutLengthOrCloseNotifyIsAnError)
{
    HttpsServer server("good");
    Client client;
    ASSERT_FALSE(client.fetch(server.url("/stream/5000")));
    EXPECT_EQ(client.easy.response(), std::string(5000, 'x'));
    const auto error = client.fetch(server.url("/cut/5000"));
    EXPECT_TRUE(error) << "a cut answer passed as complete";
    // With a length, the end of the answer is known whatever follows.
    ASSERT_FALSE(client.fetch(server.url("/size/5000")));
    EXPECT_EQ(client.easy.response().size(), 5000u);
}

TEST(CurlClient, RefusesWithoutAVerificationFunctionAndOverPlainHttp)
{
    HttpsServer server("good");
    Client client;
    client.easy.setVerifyFunction(nullptr);
    auto error = client.fetch(server.url("/version"));
    EXPECT_TRUE(error);
    EXPECT_STREQ(error.category().name(), "curlcode");

    client.easy.setVerifyFunction(Curl::makePeerVerifier(true, "127.0.0.1"));
    const std::string plain = "http://127.0.0.1:" + server.url("").substr(std::string("https://127.0.0.1:").size());
    error = client.fetch(plain + "/version");
    EXPECT_EQ(error, boost::system::error_code(CURLE_UNSUPPORTED_PROTOCOL, Curl::curlcodeCategory()));
    EXPECT_TRUE(server.requests().empty());
}

TEST(CurlClient, TimeOutsAreBounded)
{
    HttpsServer server("good");
    Client client;
    curl_easy_setopt(client.easy.handle(), CURLOPT_TIMEOUT_MS, 700L);
    const auto started = std::chrono::steady_clock::now();
    const auto error = client.fetch(server.url("/slow"));
    EXPECT_EQ(error, boost::system::error_code(CURLE_OPERATION_TIMEDOUT, Curl::curlcodeCategory()));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

    // The time-out and the other options survive a renewal of the handle; the renewed handle still works. Without
    // the time-out the slow fetch would end only when the server gives up, after 30 s, past the fetch's own limit.
    client.easy.renew();
    const auto renewed = std::chrono::steady_clock::now();
    EXPECT_EQ(client.fetch(server.url("/slow")),
              boost::system::error_code(CURLE_OPERATION_TIMEDOUT, Curl::curlcodeCategory()));
    EXPECT_LT(std::chrono::steady_clock::now() - renewed, 15s);
    // A fetch that must succeed gets a time-out that no load reaches: a TLS handshake on a busy machine can take
    // longer than 700 ms.
    curl_easy_setopt(client.easy.handle(), CURLOPT_TIMEOUT_MS, 60000L);
    ASSERT_FALSE(client.fetch(server.url("/version"), 90s));
    EXPECT_EQ(client.easy.response(), R"({"ok": true})");
    void* priv = nullptr;
    curl_easy_getinfo(client.easy.handle(), CURLINFO_PRIVATE, &priv);
    EXPECT_EQ(priv, &client.easy);
}

TEST(CurlClient, ResponsesPastTheLimitAreRefused)
{
    HttpsServer server("good");
    Client client;
    client.easy.setResponseLimit(4096);
    struct Case {
        const char* path;
        bool accepted;
    };
    // "stream" answers carry no length: the bound is kept while the body arrives.
    for (const auto& c : {Case{"/size/4096", true}, Case{"/stream/4096", true}, Case{"/size/4097", false},
                          Case{"/stream/200000", false}}) {
        SCOPED_TRACE(c.path);
        const auto error = client.fetch(server.url(c.path));
        if (c.accepted) {
            ASSERT_FALSE(error) << error.message();
            EXPECT_EQ(client.easy.response().size(), 4096u);
        } else {
            ASSERT_TRUE(error);
            EXPECT_TRUE(error.value() == CURLE_WRITE_ERROR || error.value() == CURLE_FILESIZE_EXCEEDED)
                << error.message();
            EXPECT_LE(client.easy.response().size(), 4096u);
        }
    }
}

TEST(CurlClient, PerformWhileOutstandingAbortsTheFirstAndCancelOnIdlePostsNothing)
{
    HttpsServer server("good");
    Client client;

    // Idle: nothing is posted.
    client.easy.cancel();
    client.context.restart();
    EXPECT_EQ(client.context.poll(), 0u);

    std::optional<boost::system::error_code> first;
    curl_easy_setopt(client.easy.handle(), CURLOPT_URL, server.url("/slow").c_str());
    client.easy.perform([&](const boost::system::error_code& error) { first = error; });
    // Let the first request reach the server before it is replaced.
    ASSERT_TRUE(runUntil(client.context, [&] { return !server.requests().empty(); }));
    client.start(server.url("/version"));
    ASSERT_TRUE(runUntil(client.context, [&] { return first.has_value() && client.result.has_value(); }));
    EXPECT_EQ(*first, boost::asio::error::operation_aborted);
    EXPECT_FALSE(*client.result) << client.result->message();
    EXPECT_EQ(client.easy.response(), R"({"ok": true})");

    // Cancelled outright, and destroyed while outstanding: each handler still runs once, aborted.
    client.start(server.url("/slow"));
    client.easy.cancel();
    ASSERT_TRUE(runUntil(client.context, [&] { return client.result.has_value(); }));
    EXPECT_EQ(*client.result, boost::asio::error::operation_aborted);

    std::optional<boost::system::error_code> last;
    {
        Curl::Easy other(client.multi);
        other.setVerifyFunction(Curl::makePeerVerifier(true, "127.0.0.1"));
        curl_easy_setopt(other.handle(), CURLOPT_URL, server.url("/slow").c_str());
        other.perform([&](const boost::system::error_code& error) { last = error; });
        client.context.restart();
        client.context.poll();
        EXPECT_TRUE(client.multi.hasEasy(other));
    }
    ASSERT_TRUE(runUntil(client.context, [&] { return last.has_value(); }));
    EXPECT_EQ(*last, boost::asio::error::operation_aborted);
}

TEST(CurlClient, ErrorCategoryNamesLibcurlCodes)
{
    const auto& category = Curl::curlcodeCategory();
    EXPECT_STREQ(category.name(), "curlcode");
    EXPECT_EQ(&category, &Curl::curlcodeCategory());
    EXPECT_EQ(category.message(CURLE_COULDNT_CONNECT), curl_easy_strerror(CURLE_COULDNT_CONNECT));
}

}  // namespace
