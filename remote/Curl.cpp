#include "remote/Curl.h"

#include "common/Logging.h"
#include "common/platform/WinCertificateStore.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <new>

VEXIL_FILE_LOGGER()

namespace Curl {

using Vexil::Severity;

const char* curlcode_error_category::name() const noexcept { return "curlcode"; }

std::string curlcode_error_category::message(int value) const
{
    return curl_easy_strerror(static_cast<CURLcode>(value));
}

const boost::system::error_category& curlcodeCategory()
{
    static const curlcode_error_category category;
    return category;
}

namespace {

boost::system::error_code curlError(CURLcode code)
{
    if (code == CURLE_OK) return {};
    return {static_cast<int>(code), curlcodeCategory()};
}

std::shared_ptr<Multi::CurlGlobalIniter> globalIniter()
{
    static std::mutex lock;
    static std::weak_ptr<Multi::CurlGlobalIniter> current;
    std::lock_guard<std::mutex> guard(lock);
    auto holder = current.lock();
    if (!holder) {
        holder = std::make_shared<Multi::CurlGlobalIniter>();
        current = holder;
    }
    return holder;
}

// Where a TLS context made for a transfer keeps its Easy.
int easyIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

}  // namespace

// ---- Multi ----------------------------------------------------------------------------------------------------

// One connection's socket and the readiness waits libcurl asked for. Wait handlers hold it, so a socket closed
// and replaced by the next connection is never mistaken for the current one.
struct Multi::Connection {
    explicit Connection(boost::asio::io_context& context) : socket(context) {}
    boost::asio::ip::tcp::socket socket;
    int interest = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits libcurl currently waits for
    bool readPending = false;
    bool writePending = false;
};

// Flags 0: the I/O library starts the sockets and OpenSSL initialises itself.
Multi::CurlGlobalIniter::CurlGlobalIniter() { curl_global_init(0); }
Multi::CurlGlobalIniter::~CurlGlobalIniter() { curl_global_cleanup(); }

Multi::Multi(boost::asio::io_context& context) : context_(context), timer_(context), global_(globalIniter())
{
    handle_ = curl_multi_init();
    if (!handle_) throw std::bad_alloc();
    curl_multi_setopt(handle_, CURLMOPT_SOCKETFUNCTION, &Multi::curlSocketCallBack);
    curl_multi_setopt(handle_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(handle_, CURLMOPT_TIMERFUNCTION, &Multi::curlTimerCallback);
    curl_multi_setopt(handle_, CURLMOPT_TIMERDATA, this);
}

Multi::~Multi()
{
    cancelAll();
    curl_multi_cleanup(handle_);
    global_.reset();
    timer_.cancel();
}

void Multi::cancelAll()
{
    while (!easies_.empty()) (*easies_.begin())->cancel();
}

void Multi::addEasy(Easy& easy)
{
    easies_.insert(&easy);
    curl_multi_add_handle(handle_, easy.handle_);
}

void Multi::removeEasy(Easy& easy)
{
    if (easies_.erase(&easy) == 0) return;
    curl_multi_remove_handle(handle_, easy.handle_);
}

bool Multi::hasEasy(const Easy& easy) const { return easies_.count(const_cast<Easy*>(&easy)) != 0; }

Easy* Multi::findEasy(CURL* handle) const
{
    for (Easy* easy : easies_) {
        if (easy->handle_ == handle) return easy;
    }
    return nullptr;
}

int Multi::curlSocketCallBack(CURL* handle, curl_socket_t socket, int what, void* multiPointer, void* socketPointer)
{
    auto* multi = static_cast<Multi*>(multiPointer);
    Easy* easy = multi->findEasy(handle);
    if (!easy) return 0;
    // Only the connection's own socket is waited for; libcurl polls anything else (its resolver) by its timer.
    auto& connection = easy->connection_;
    if (!connection || !connection->socket.is_open() || connection->socket.native_handle() != socket) return 0;
    if (what == CURL_POLL_REMOVE) {
        // The socket stays open until libcurl closes it; waits still pending are no longer passed on.
        connection->interest = 0;
        return 0;
    }
    multi->setupSocket(*easy, what);
    if (!socketPointer) curl_multi_assign(multi->handle_, socket, easy);
    return 0;
}

void Multi::setupSocket(Easy& easy, int what)
{
    auto connection = easy.connection_;
    if (!connection) return;
    connection->interest = (what == CURL_POLL_IN || what == CURL_POLL_OUT || what == CURL_POLL_INOUT) ? what : 0;
    // A direction already waited for is not waited for twice: each readiness is passed on once.
    auto wait = [&](boost::asio::socket_base::wait_type type, int direction, bool& pending) {
        if (pending) return;
        pending = true;
        connection->socket.async_wait(
            type, [this, &easy, connection, direction, multiLife = std::weak_ptr<int>(life_),
                   easyLife = std::weak_ptr<int>(easy.life_)](const boost::system::error_code& error) {
                (direction == CURL_POLL_IN ? connection->readPending : connection->writePending) = false;
                if (multiLife.expired() || easyLife.expired()) return;
                handleSocket(easy, connection, direction, error);
            });
    };
    if (what & CURL_POLL_IN) wait(boost::asio::socket_base::wait_read, CURL_POLL_IN, connection->readPending);
    if (what & CURL_POLL_OUT) wait(boost::asio::socket_base::wait_write, CURL_POLL_OUT, connection->writePending);
}

void Multi::handleSocket(Easy& easy, const std::shared_ptr<Connection>& connection, int direction,
                         const boost::system::error_code& error)
{
    if (easy.connection_ != connection || !connection->socket.is_open()) return;
    if (error == boost::asio::error::operation_aborted) return;
    // Readiness libcurl no longer asks for (it removed the socket or changed direction) is not passed on.
    if (!(connection->interest & direction)) return;
    const curl_socket_t socket = connection->socket.native_handle();
    if (error) {
        socketAction(socket, CURL_CSELECT_ERR);
        processMessages();
        return;
    }
    socketAction(socket, direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    processMessages();
    if (hasEasy(easy) && easy.connection_ == connection && (connection->interest & direction)) {
        setupSocket(easy, connection->interest);
    }
}

int Multi::curlTimerCallback(CURLM*, long timeoutMs, void* multiPointer)
{
    auto* multi = static_cast<Multi*>(multiPointer);
    if (multi->timerPending_) {
        multi->timer_.cancel();
        multi->timerPending_ = false;
    }
    if (timeoutMs < 1) {
        // libcurl refuses a socket action from inside its own callback, so "now" runs as the next handler.
        if (timeoutMs == 0) {
            boost::asio::post(multi->context_, [multi, life = std::weak_ptr<int>(multi->life_)] {
                if (!life.expired()) multi->handleTimeout({});
            });
        }
        return 0;
    }
    multi->timer_.expires_after(std::chrono::microseconds(static_cast<long long>(timeoutMs) * 1000));
    multi->timerPending_ = true;
    multi->timer_.async_wait([multi, life = std::weak_ptr<int>(multi->life_)](const boost::system::error_code& error) {
        if (life.expired() || error) return;
        multi->timerPending_ = false;
        multi->handleTimeout(error);
    });
    return 0;
}

void Multi::handleTimeout(const boost::system::error_code& error)
{
    if (error) return;
    socketAction(CURL_SOCKET_TIMEOUT, 0);
    processMessages();
}

void Multi::socketAction(curl_socket_t socket, int eventMask)
{
    int running = 0;
    curl_multi_socket_action(handle_, socket, eventMask, &running);
    running_ = running;
    if (running_ <= 0 && timerPending_) {
        timer_.cancel();
        timerPending_ = false;
    }
}

void Multi::processMessages()
{
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(handle_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        Easy* easy = findEasy(message->easy_handle);
        if (!easy) continue;
        const auto error = curlError(message->data.result == CURLE_OK && !easy->complete()
                                         ? CURLE_PARTIAL_FILE
                                         : message->data.result);
        removeEasy(*easy);
        easy->handleCompletion(error);
    }
}

// ---- Easy -----------------------------------------------------------------------------------------------------

Easy::Easy(Multi& multi) : multi_(multi), context_(multi.context())
{
    handle_ = curl_easy_init();
    if (!handle_) throw std::bad_alloc();
    setFixedOptions();
}

Easy::~Easy()
{
    clear();
    curl_easy_cleanup(handle_);
    curl_slist_free_all(headers_);
    if (connection_) {
        boost::system::error_code ignored;
        connection_->socket.close(ignored);
        connection_.reset();
    }
}

void Easy::setFixedOptions()
{
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Easy::writeFunction);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle_, CURLOPT_PRIVATE, this);
    curl_easy_setopt(handle_, CURLOPT_OPENSOCKETFUNCTION, &Easy::openSocket);
    curl_easy_setopt(handle_, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(handle_, CURLOPT_CLOSESOCKETFUNCTION, &Easy::closeSocket);
    curl_easy_setopt(handle_, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(handle_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    curl_easy_setopt(handle_, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(handle_, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    // CURLOPT_USE_SSL does not cover HTTP: only HTTPS is spoken at all, redirects included.
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
    curl_easy_setopt(handle_, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
    curl_easy_setopt(handle_, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(handle_, CURLOPT_HEADER, 0L);
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
    // The host name is checked by the verification function, together with the chain.
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, 0L);
    // A resumed session skips the peer check: a session made under ANY would pass a later STRICT check.
    curl_easy_setopt(handle_, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(handle_, CURLOPT_SSL_CTX_FUNCTION, &Easy::sslCtxFunction);
    curl_easy_setopt(handle_, CURLOPT_SSL_CTX_DATA, this);
    curl_easy_setopt(handle_, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    curl_easy_setopt(handle_, CURLOPT_PROXY, "");
    // Bounded until the owner sets its own time-outs; no signals on a multi-threaded program.
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, 35000L);
    curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
    // A transfer ended while its name is looked up leaves the lookup to end by itself: a stop or a new pass never
    // waits for a name server.
    curl_easy_setopt(handle_, CURLOPT_QUICK_EXIT, 1L);
#endif
    curl_easy_setopt(handle_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(responseLimit_));
}

void Easy::perform(Handler handler)
{
    cancel();
    response_.str(std::string());
    response_.clear();
    received_ = 0;
    closeNotify_ = false;
    handler_ = std::move(handler);
    multi_.addEasy(*this);
}

std::string Easy::takeResponse()
{
    std::string text = std::move(response_).str();
    response_.str(std::string());
    response_.clear();
    return text;
}

void Easy::cancel()
{
    if (!multi_.hasEasy(*this)) return;
    handleCompletion(boost::asio::error::operation_aborted);
    multi_.removeEasy(*this);
}

void Easy::reset()
{
    if (headers_) {
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
        // A request without a body after one with a body is a plain GET, not the earlier method again.
        curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_slist_free_all(headers_);
        headers_ = nullptr;
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(handle_, CURLOPT_HEADER, 0L);
    body_.clear();
}

void Easy::clear()
{
    cancel();
    reset();
}

void Easy::renew()
{
    clear();
    CURL* fresh = curl_easy_duphandle(handle_);
    if (!fresh) throw std::bad_alloc();
    curl_easy_cleanup(handle_);
    handle_ = fresh;
}

void Easy::addHeader(const std::string& name, const std::string& value)
{
    curl_slist* list = curl_slist_append(headers_, (name + ": " + value).c_str());
    if (!list) throw std::bad_alloc();
    headers_ = list;
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
}

void Easy::setBody(const std::string& text)
{
    body_ = text;
    // With the size given, a body may hold zero bytes; libcurl does not copy it, so it stays in body_.
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body_.c_str());
}

void Easy::setRequest(const std::string& body, const std::string& method)
{
    addHeader("Accept", "application/json");
    addHeader("Content-Type", "application/json");
    addHeader("charsets", "utf-8");
    curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method.c_str());
    setBody(body);
}

void Easy::setVerifyFunction(VerifyFunction function) { verify_.swap(function); }

void Easy::setResponseLimit(std::size_t bytes)
{
    responseLimit_ = bytes;
    curl_easy_setopt(handle_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bytes));
}

void Easy::handleCompletion(const boost::system::error_code& error)
{
    Handler handler = std::move(handler_);
    handler_ = nullptr;
    if (!handler) return;
    boost::asio::post(context_, [handler = std::move(handler), error] { handler(error); });
}

std::size_t Easy::writeFunction(char* data, std::size_t size, std::size_t count, void* easyPointer)
{
    auto* easy = static_cast<Easy*>(easyPointer);
    const std::size_t n = size * count;
    if (n == 0) return 0;
    if (n > easy->responseLimit_ || easy->received_ > easy->responseLimit_ - n) {
        VLOG(Severity::warning, "Remote") << "HTTPS response larger than " << easy->responseLimit_
                                          << " bytes refused";
        return 0;
    }
    easy->response_.write(data, static_cast<std::streamsize>(n));
    if (!easy->response_) return 0;
    easy->received_ += n;
    return n;
}

curl_socket_t Easy::openSocket(void* easyPointer, curlsocktype purpose, struct curl_sockaddr* address)
{
    auto* easy = static_cast<Easy*>(easyPointer);
    if (purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM) return CURL_SOCKET_BAD;
    easy->connection_ = std::make_shared<Multi::Connection>(easy->context_);
    if (address->family != AF_INET) return CURL_SOCKET_BAD;
    boost::system::error_code error;
    easy->connection_->socket.open(boost::asio::ip::tcp::v4(), error);
    if (error) return CURL_SOCKET_BAD;
    return easy->connection_->socket.native_handle();
}

int Easy::closeSocket(void* easyPointer, curl_socket_t socket)
{
    auto* easy = static_cast<Easy*>(easyPointer);
    auto& connection = easy->connection_;
    if (connection && connection->socket.is_open() && connection->socket.native_handle() == socket) {
        boost::system::error_code ignored;
        connection->socket.close(ignored);
        connection.reset();
        return 0;
    }
    // Not ours to keep (an earlier connection attempt): close it so that no descriptor is lost.
    ::close(socket);
    return 0;
}

CURLcode Easy::sslCtxFunction(CURL*, void* sslContext, void* easyPointer)
{
    auto* context = static_cast<SSL_CTX*>(sslContext);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // An answer without a length ends with the connection: only the peer's close_notify tells a complete one
    // from one cut off on the way (libcurl takes a plain end of the connection as the end of the answer).
    SSL_CTX_set_ex_data(context, easyIndex(), easyPointer);
    SSL_CTX_set_info_callback(context, &Easy::sslInfoCallback);
    SSL_CTX_set_cert_verify_callback(context, &Easy::ssl_app_verify_callback, easyPointer);
    return CURLE_OK;
}

void Easy::sslInfoCallback(const SSL* ssl, int where, int value)
{
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value & 0xff) != SSL_AD_CLOSE_NOTIFY) return;
    if (auto* easy = static_cast<Easy*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), easyIndex())))
        easy->closeNotify_ = true;
}

bool Easy::complete() const
{
    if (received_ == 0 || closeNotify_) return true;
    curl_off_t length = -1;
    return curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0;
}

int Easy::ssl_app_verify_callback(X509_STORE_CTX* store, void* easyPointer)
{
    auto* easy = static_cast<Easy*>(easyPointer);
    if (!X509_STORE_CTX_get0_cert(store)) return 0;
    if (!easy->verify_) return 0;
    try {
        return easy->verify_(store) ? 1 : 0;
    } catch (const std::exception& e) {
        VLOG(Severity::error, "Remote") << "Certificate check failed: " << e.what();
        return 0;
    }
}

// ---- Peer checks ----------------------------------------------------------------------------------------------

bool strictPeerCheck(X509_STORE_CTX* store, const std::string& host)
{
    X509* peer = store ? X509_STORE_CTX_get0_cert(store) : nullptr;
    if (!peer || host.empty()) return false;
    // The certificate store's check, as for every TLS peer of the agent: the chain against its ROOT and CA
    // folders and the system's trusted certificates, the name against the peer's own certificate.
    X509_STORE_CTX_set_current_cert(store, peer);
    X509_STORE_CTX_set_error_depth(store, 0);
    if (Vexil::WinCertificateStore().validateCertificate(true, store, host)) return true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    VLOG(Severity::error, "Remote") << "Certificate of " << host << " rejected";
    return false;
}

Easy::VerifyFunction makePeerVerifier(bool strict, const std::string& host)
{
    if (strict) return [host](X509_STORE_CTX* store) { return strictPeerCheck(store, host); };
    VLOG(Severity::warning, "Remote") << "Certificate verification mode ANY: the certificate of " << host
                                      << " is not checked";
    return [](X509_STORE_CTX*) { return true; };
}

}  // namespace Curl
