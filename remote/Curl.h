#pragma once
// HTTPS client of the manager link: libcurl's multi interface in socket-action mode, driven by the link thread's
// I/O context. libcurl's sockets are Asio sockets of that context, its timer is an Asio timer, and the end of a
// transfer is posted to the same context, so nothing here blocks and nothing needs a lock.
//
// Every transfer is HTTPS only, TLS 1.2 at least, without a proxy, without following redirects, and with a bound
// on the response body. libcurl's own host-name check is off: the owner's verification function decides about
// the peer's chain and name (see strictPeerCheck and makePeerVerifier).

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <curl/curl.h>
#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace Curl {

// Error category of libcurl result codes: name "curlcode", messages from curl_easy_strerror.
class curlcode_error_category : public boost::system::error_category {
public:
    const char* name() const noexcept override;
    std::string message(int value) const override;
};

const boost::system::error_category& curlcodeCategory();

class Easy;

class Multi {
public:
    // libcurl stays initialised while any multi handle lives.
    class CurlGlobalIniter {
    public:
        CurlGlobalIniter();
        ~CurlGlobalIniter();
        CurlGlobalIniter(const CurlGlobalIniter&) = delete;
        CurlGlobalIniter& operator=(const CurlGlobalIniter&) = delete;
    };

    // The context is not owned and must outlive the object; every Easy made on it must be destroyed before it.
    explicit Multi(boost::asio::io_context& context);
    ~Multi();
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;

    void cancelAll();
    void addEasy(Easy& easy);
    void removeEasy(Easy& easy);
    bool hasEasy(const Easy& easy) const;
    Easy* findEasy(CURL* handle) const;

    boost::asio::io_context& context() { return context_; }

private:
    friend class Easy;
    struct Connection;

    static int curlSocketCallBack(CURL* handle, curl_socket_t socket, int what, void* multi, void* socketPointer);
    static int curlTimerCallback(CURLM* handle, long timeoutMs, void* multi);
    void setupSocket(Easy& easy, int what);
    void handleSocket(Easy& easy, const std::shared_ptr<Connection>& connection, int direction,
                      const boost::system::error_code& error);
    void handleTimeout(const boost::system::error_code& error);
    void socketAction(curl_socket_t socket, int eventMask);
    void processMessages();

    CURLM* handle_ = nullptr;
    boost::asio::io_context& context_;
    boost::asio::steady_timer timer_;
    bool timerPending_ = false;
    std::set<Easy*> easies_;
    std::int32_t running_ = 0;
    std::shared_ptr<CurlGlobalIniter> global_;
    // Handlers queued on the context hold this weakly: they do nothing once the object is gone.
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

class Easy {
public:
    using Handler = std::function<void(const boost::system::error_code&)>;
    using VerifyFunction = std::function<bool(X509_STORE_CTX*)>;

    // Bound on a response body unless the owner sets another: an answer of the manager (a JSON document, at most
    // one Base64 download chunk) is far smaller.
    static constexpr std::size_t defaultResponseLimit = 16 * 1024 * 1024;

    explicit Easy(Multi& multi);
    ~Easy();
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;

    CURL* handle() const { return handle_; }
    std::string response() const { return response_.str(); }
    // The response body, taken out: the handle keeps no copy of a large answer.
    std::string takeResponse();

    // Starts the prepared request; the handler is posted exactly once with the result. An outstanding transfer
    // ends first with the operation-aborted error.
    void perform(Handler handler);
    void cancel();
    void reset();
    void clear();
    void renew();

    void addHeader(const std::string& name, const std::string& value);
    void setBody(const std::string& text);
    void setRequest(const std::string& body, const std::string& method);
    void setVerifyFunction(VerifyFunction function);
    // A body past the limit ends the transfer with libcurl's write error (or its file-size error when the
    // announced length is already too long).
    void setResponseLimit(std::size_t bytes);
    std::size_t responseLimit() const { return responseLimit_; }

private:
    friend class Multi;

    static std::size_t writeFunction(char* data, std::size_t size, std::size_t count, void* easy);
    static curl_socket_t openSocket(void* easy, curlsocktype purpose, struct curl_sockaddr* address);
    static int closeSocket(void* easy, curl_socket_t socket);
    static CURLcode sslCtxFunction(CURL* handle, void* sslContext, void* easy);
    static int ssl_app_verify_callback(X509_STORE_CTX* store, void* easy);
    static void sslInfoCallback(const SSL* ssl, int where, int value);
    // A body came whole: its length was announced, or the peer ended the connection with close_notify.
    bool complete() const;
    void handleCompletion(const boost::system::error_code& error);
    void setFixedOptions();

    std::ostringstream response_;
    std::size_t received_ = 0;
    bool closeNotify_ = false;
    std::size_t responseLimit_ = defaultResponseLimit;
    std::string body_;
    Multi& multi_;
    boost::asio::io_context& context_;
    CURL* handle_ = nullptr;
    Handler handler_;
    std::shared_ptr<Multi::Connection> connection_;
    curl_slist* headers_ = nullptr;
    VerifyFunction verify_;
    std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

// STRICT check of a peer, the certificate store's own: the whole chain against the store's ROOT and CA folders and
// the system's trusted certificates, and the host name (or IP address) against the peer's own certificate. The
// TLS context's trusted certificates (libcurl's bundle) play no part. Failures are logged on "Remote".
bool strictPeerCheck(X509_STORE_CTX* store, const std::string& host);

// The verification function for a peer: STRICT as above, or any certificate accepted, which is logged as a warning
// when the function is made.
Easy::VerifyFunction makePeerVerifier(bool strict, const std::string& host);

}  // namespace Curl
