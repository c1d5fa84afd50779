/*
 * Runs the agent's link to its managers on the handler's own thread. Each pass reads the settings
 * and the list of managers, then drives one asio io_context until it is stopped or runs out of
 * work. For each manager the chain is API version, then connect or reconnect, then ping. A ping
 * answering "none" leads to register or configuration requests, and an applied configuration is
 * acknowledged. Queued requests fire from per-type timers and share one curl handle, so a transfer
 * in flight or an acknowledgement defers them. Pass and session counters make stale callbacks do
 * nothing.
 */
#include "remote/RemoteHandler.h"

#include "common/JsonText.h"
#include "common/Logging.h"
#include "common/System.h"
#include "common/ValidationException.h"
#include "common/platform/ProcessMemory.h"
#include "common/Version.h"
#include "remote/Curl.h"
#include "settings/GUIDValidator.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <iomanip>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>

VEXIL_FILE_LOGGER()

namespace Vexil {

using boost::property_tree::ptree;

namespace {

// Group ID compared case-insensitively with the configuration answer's group: when it matches, the
// configuration counts as applied and only the group is stored.
const char* const unmanagedGroup = "2C3DCF44-C11D-4BED-AF61-C7487CA23F0F";
// Group ID for which an unchanged answer does not mark the configuration as applied, so the next
// request again asks for the whole configuration.
const char* const pendingGroup = "39839374-F83B-4C8A-889E-172B7D213BDC";
// Logged in place of the answer body when logHttpFailure detects an authorization failure.
const char* const authorizationText = "Authentication Expiry or wrong credentials, Authorization Required";
// A log record shows this much of a manager's answer.
constexpr std::size_t loggedBodyLimit = 1024;

bool equalsIgnoreCase(const std::string& a, const std::string& b)
{
    // The sizes are compared first, so std::equal never reads past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

// The manager's delays as seconds for a timer: never below the minimum, never past what a timer can hold.
std::int64_t boundedDelay(std::int64_t seconds, std::chrono::seconds minimum)
{
    // Ten years in seconds: 10 * 365 * 24 * 3600 = 315,360,000. For example, with a 30 s minimum,
    // -5 becomes 30 and 40 stays 40.
    constexpr std::int64_t maximum = 10LL * 365 * 24 * 3600;
    return std::clamp<std::int64_t>(seconds, minimum.count(), maximum);
}

// Until a configuration is in effect since this start, the manager is asked for the whole one: the description's
// stored version, whatever its form, goes out as "0.0.0".
std::string withWholeConfigurationAsked(const std::string& description)
{
    // A description that is not valid JSON throws from readJson. RequestConfig catches that and
    // falls back to registering.
    ptree tree;
    std::istringstream in(description);
    readJson(in, tree);
    // The '\0' separator reads masterConfigVersion as a single top-level key. The value is
    // replaced only when the key exists, so a description without one goes out unchanged.
    const ptree::path_type key("masterConfigVersion", '\0');
    if (tree.get_child_optional(key)) tree.put(key, "0.0.0");
    std::ostringstream out;
    writeJson(out, tree, true);
    return out.str();
}

}  // namespace

// Builds the JSON array by hand. For example, no errors gives "[]", and two errors give two
// objects separated by a comma, each holding the numeric code and the time text.
std::string settingErrorsToJSON(const std::vector<SettingError>& errors)
{
    std::ostringstream out;
    out << '[';
    bool first = true;
    for (const SettingError& error : errors) {
        if (!first) out << ',';
        first = false;
        // The time is the settings' own ISO text: digits, '-', 'T' and ':' only.
        out << "{\"settingErrorCode\":" << static_cast<std::uint32_t>(error.code) << ",\"settingErrorTime\":\""
            << error.time << "\"}";
    }
    out << ']';
    return out.str();
}

// One queued task: its request type, the steady-clock time it falls due, and the insertion number
// used to order ties.
struct Request {
    std::int32_t type = 0;
    std::function<void()> task;
    std::chrono::steady_clock::time_point time;
    std::uint64_t order = 0;  // insertion order: equal times and types keep it
};

// Orders requests earliest first, then by lower type, then by insertion order. This gives a strict
// ordering even for requests with equal time and type, which the multiset keeps side by side.
struct RequestOrder {
    bool operator()(const std::shared_ptr<Request>& a, const std::shared_ptr<Request>& b) const
    {
        if (a->time != b->time) return a->time < b->time;
        if (a->type != b->type) return a->type < b->type;
        return a->order < b->order;
    }
};

struct RemoteHandler::Impl {
    boost::asio::io_context context;
    // One timer per request type. Arming a type again cancels that type's earlier wait, so only
    // the most recently scheduled request of each type runs.
    std::map<std::int32_t, std::unique_ptr<boost::asio::steady_timer>> requestTimers;
    // The managers still to try in this pass, taken from the front one at a time and cleared when
    // the pass ends.
    std::vector<ManagerServer> pendingManagers;
    // Stays 1.0.0 until a manager's version answer gives its major number.
    Version apiVersion{1, 0, 0, ""};
    // The declaration order matters: context is built before multi, and multi before easy, because
    // each takes the one before it.
    Curl::Multi multi{context};
    Curl::Easy easy{multi};
    std::multiset<std::shared_ptr<Request>, RequestOrder> requestQueue;
    std::uint64_t requestCount = 0;

    // lastPing is read and written only while holding pingMutex.
    std::mutex pingMutex;
    std::optional<std::chrono::system_clock::time_point> lastPing;

    std::mutex ackMutex;
    std::condition_variable ackDone;
    bool ackPending = false;
    // The moment the acknowledgement became pending. stop waits at most acknowledgementWait past
    // it.
    std::chrono::steady_clock::time_point ackSince;

    // The pass under way: completions and tasks of an ended one are dropped. A new pass is asked for by a start
    // while the link runs.
    std::uint64_t pass = 0;
    bool newPass = false;
    // The session with the manager that the last version, connect or reconnect began: timers of an earlier one do
    // nothing.
    std::uint64_t session = 0;

    // The exchange the queue waits for (0: none), its time bound, and the number the next one gets.
    std::uint64_t exchange = 0;
    std::chrono::steady_clock::time_point exchangeUntil;
    std::uint64_t exchangeCount = 0;
    // The ping pace: when the last ping went out, and the manager's interval once it has named one.
    std::chrono::steady_clock::time_point lastPingSent;
    std::optional<std::chrono::seconds> pingInterval;
};

// Both time-outs are handed to curl in milliseconds. They bound every transfer on the handle,
// including those performExchange counts as in flight.
RemoteHandler::RemoteHandler(const RemoteTimings& timings) : timings_(timings), impl_(std::make_unique<Impl>())
{
    curl_easy_setopt(impl_->easy.handle(), CURLOPT_TIMEOUT_MS, static_cast<long>(timings_.requestTimeout.count()));
    curl_easy_setopt(impl_->easy.handle(), CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(timings_.connectTimeout.count()));
}

RemoteHandler::~RemoteHandler()
{
    // Stops the thread only if it is still running, so a handler that was never started is
    // destroyed without a stop.
    if (isRunning()) Thread::stop();
}

Curl::Easy& RemoteHandler::client() { return impl_->easy; }

long RemoteHandler::responseStatus()
{
    long status = 0;
    // The status stays 0 when no response was received, so callers treat that like any status
    // other than the one they expect.
    curl_easy_getinfo(impl_->easy.handle(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}

void RemoteHandler::post(Task task)
{
    // The pass is captured when the task is posted. A task posted in a pass that has ended by the
    // time it runs is skipped, as is any task posted while stopping.
    boost::asio::post(impl_->context, [this, pass = impl_->pass, task = std::move(task)] {
        if (isRunning() && pass == impl_->pass) task();
    });
}

void RemoteHandler::perform(std::function<void(const boost::system::error_code&)> handler)
{
    // Only the pass is checked here. Whether the link is still running is left to each handler,
    // and every result handler tests it first.
    impl_->easy.perform([this, pass = impl_->pass, handler = std::move(handler)](const boost::system::error_code& e) {
        if (pass == impl_->pass) handler(e);
    });
}

// ---- Thread ---------------------------------------------------------------------------------------------------

void RemoteHandler::start()
{
    if (isRunning()) {
        // The settings were read again: a new pass takes them up once the exchange under way has its answer (a
        // configuration answered meanwhile is taken) and the manager has the acknowledgement of a configuration it
        // sent (their own time-outs bound both), so that a reset never waits for the manager.
        boost::asio::post(impl_->context, [this] {
            if (!isRunning()) return;
            impl_->newPass = true;
            // When nothing is in flight, the context stops at once and the loop begins a new pass.
            // Otherwise the completion of the exchange, or the acknowledgement's end, stops it
            // once newPass is seen.
            if (!acknowledgementPending() && !exchangeInFlight()) impl_->context.stop();
        });
        return;
    }
    // Made ready before the thread exists, so that a stop right after start is not undone by the thread.
    impl_->context.restart();
    Thread::start();
}

void RemoteHandler::stop()
{
    // A configuration taken shortly before is told to the manager if that comes within the stop's bound.
    {
        std::unique_lock lock(impl_->ackMutex);
        // When nothing is pending the predicate holds at once and stop continues without waiting.
        impl_->ackDone.wait_until(lock, impl_->ackSince + timings_.acknowledgementWait,
                                  [this] { return !impl_->ackPending; });
    }
    Thread::stop();
}

void RemoteHandler::onStop()
{
    VLOG(Severity::info, "Remote") << "Shutdown request received";
    // Stopping the context makes run return. The loop in operator() then sees that the thread is
    // no longer running, ends the pass and leaves.
    impl_->context.stop();
}

void RemoteHandler::setAcknowledgementPending(bool pending)
{
    {
        std::lock_guard lock(impl_->ackMutex);
        impl_->ackPending = pending;
        if (pending) impl_->ackSince = std::chrono::steady_clock::now();
    }
    if (!pending) impl_->ackDone.notify_all();
}

bool RemoteHandler::acknowledgementPending()
{
    std::lock_guard lock(impl_->ackMutex);
    return impl_->ackPending;
}

void RemoteHandler::operator()()
{
    VLOG(Severity::debug, "Remote") << "Thread Started...";
    // Each iteration is one pass. run returns when onStop or a new pass stops the context, or when
    // no work is left, for example after the WakeUp timer has fired.
    while (isRunning()) {
        beginPass();
        startNextManager();
        try {
            impl_->context.run();
        } catch (const std::exception& e) {
            // A handler that throws ends only this pass; while the thread still runs, the loop
            // starts another with fresh settings.
            VLOG(Severity::error, "---") << "RemoteHandler: Input/output service failure: " << e.what();
        }
        endPass();
    }
    // Cleared on exit, so a stop waiting on ackDone is released even when the acknowledgement
    // never completed.
    setAcknowledgementPending(false);
    VLOG(Severity::debug, "Remote") << "Thread Stopped";
}

void RemoteHandler::beginPass()
{
    try {
        onThreadStart();
        setMasterConfigError(formatConfigStatus("Pending..."));
        // A failure here leaves the token as it was, and a token that fails the check is dropped,
        // so the version answer leads to Connect.
        managerToken = getManagerToken();
        // One stored by an earlier version unchecked is no session: the link connects afresh.
        if (!isValidManagerToken(managerToken)) managerToken.clear();
    } catch (const std::exception& e) {
        VLOG(Severity::error, "Remote") << "RemoteHandler: Failed to read the settings: " << e.what();
    }
    // Neither token is a record's business: the manager's opens its API, the agent's names the agent.
    VLOG(Severity::trace, "Remote") << "Remote Token: " << (managerToken.empty() ? "(none)" : "****");
    try {
        // Managers are appended to a list that endPass emptied, so each pass tries each configured
        // manager once, in order.
        for (auto& server : getManagerServers()) impl_->pendingManagers.push_back(std::move(server));
    } catch (const std::exception& e) {
        VLOG(Severity::error, "Remote") << "RemoteHandler: Failed to read the managers: " << e.what();
    }
}

void RemoteHandler::endPass()
{
    // Whatever this pass left queued on the context (the cancelled transfer's completion, timers that had
    // fired, posted tasks) runs now and does nothing, rather than in the next pass.
    ++impl_->pass;
    for (auto& timer : impl_->requestTimers) timer.second->cancel();
    impl_->easy.cancel();
    impl_->multi.cancelAll();
    impl_->pendingManagers.clear();
    impl_->requestQueue.clear();
    impl_->context.restart();
    // poll runs only the handlers that are ready, including the aborted timer waits and the
    // cancelled transfers. Afterwards nothing from this pass remains queued.
    impl_->context.poll();
    // Readied for the next pass (poll leaves it stopped once out of work); a stop meanwhile is seen by the loop.
    impl_->context.restart();
    // Resetting the exchange mark keeps a stale exchange from deferring requests in the next pass.
    impl_->exchange = 0;
    impl_->newPass = false;
}

void RemoteHandler::startNextManager()
{
    if (!isRunning()) return;
    if (!impl_->pendingManagers.empty()) {
        currentManager = impl_->pendingManagers.front();
        impl_->pendingManagers.erase(impl_->pendingManagers.begin());
        // Posted rather than called, so RequestAPIVersion runs inside context.run and is tied to
        // the current pass.
        post([this] { RequestAPIVersion(); });
        return;
    }
    // All managers of this pass have failed: only the WakeUp timer is left as work.
    sleepUntilRemoteSet();
}

void RemoteHandler::sleepUntilRemoteSet()
{
    VLOG(Severity::debug, "Remote") << "No Remote Set/Available, sleeping";
    queueRetry(WakeUp, [this] { wakeUp(); }, timings_.wakeUp.count());
}

// Does nothing but log. Once the WakeUp timer fires, the context has no work left, run returns,
// and the next pass reads the managers again.
void RemoteHandler::wakeUp() { VLOG(Severity::debug, "Remote") << "Thread woke up"; }

// ---- Queue and timers -----------------------------------------------------------------------------------------

void RemoteHandler::queueRequest(std::int32_t type, Task task, std::int64_t delaySeconds)
{
    auto request = std::make_shared<Request>();
    request->type = type;
    request->task = std::move(task);
    // A negative delay is treated as zero, so the request is due at once.
    request->time = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<std::int64_t>(delaySeconds, 0));
    request->order = impl_->requestCount++;
    impl_->requestQueue.insert(std::move(request));
}

void RemoteHandler::queueRetry(std::int32_t type, Task task, std::int64_t delaySeconds)
{
    // Dropped while stopping, so nothing new is queued after the stop has begun.
    if (!isRunning()) return;
    VLOG(Severity::trace, "Remote") << "Queuing Retry in " << delaySeconds << " seconds";
    queueRequest(type, std::move(task), delaySeconds);
    scheduleNextRequest();
}

void RemoteHandler::scheduleNextRequest()
{
    if (!isRunning()) return;
    if (impl_->requestQueue.empty()) {
        VLOG(Severity::error, "Remote") << "No request queued";
        return;
    }
    // Only the earliest request leaves the queue and arms its type's timer. Later requests stay
    // queued until another queueRetry schedules again; for example, with Config due at +30 s and
    // Ping at +60 s, only Config is armed.
    std::shared_ptr<Request> request = *impl_->requestQueue.begin();
    impl_->requestQueue.erase(impl_->requestQueue.begin());
    {
        // The steady-clock due time is turned into wall-clock UTC only for this log record.
        const auto utc = std::chrono::system_clock::now() +
                         std::chrono::duration_cast<std::chrono::system_clock::duration>(
                             request->time - std::chrono::steady_clock::now());
        const std::time_t t = std::chrono::system_clock::to_time_t(utc);
        std::tm tm{};
        gmtime_r(&t, &tm);
        VLOG(Severity::trace, "Remote") << "scheduleNextRequest: requestType " << request->type
                                        << " to run at (UTC) " << std::put_time(&tm, "%Y-%m-%d %H:%M:%S");
    }
    auto& timer = impl_->requestTimers[request->type];
    if (!timer) timer = std::make_unique<boost::asio::steady_timer>(impl_->context);
    // Cancelling makes an earlier wait of the same type complete with operation_aborted, which its
    // handler ignores.
    timer->cancel();
    timer->expires_at(request->time);
    timer->async_wait([this, request, pass = impl_->pass,
                       session = impl_->session](const boost::system::error_code& error) {
        // Callbacks from an aborted wait, an ended pass or an earlier session are dropped.
        // beginSession raises the session, so timers armed before a version request, connect or
        // reconnect no longer act.
        if (!isRunning() || error == boost::asio::error::operation_aborted || pass != impl_->pass ||
            session != impl_->session)
            return;
        // One client carries every request, and a new one ends the one outstanding: the acknowledgement of an
        // applied configuration and an exchange under way are let finish first (each bounded by its time-out).
        if (acknowledgementPending() || exchangeInFlight()) {
            // Deferred by the minimum manager delay with its type kept, so it comes back later
            // instead of cutting off the transfer in progress.
            queueRetry(request->type, request->task, timings_.minimumManagerDelay.count());
            return;
        }
        request->task();
    });
}

void RemoteHandler::performExchange(std::function<void(const boost::system::error_code&)> handler)
{
    // Each exchange gets its own number. A completion clears the mark only if the mark is still
    // its own, so a later exchange already started keeps its mark.
    const std::uint64_t exchange = ++impl_->exchangeCount;
    perform([this, exchange, handler = std::move(handler)](const boost::system::error_code& error) {
        // The completion of an earlier exchange, cancelled by this one, leaves this one's mark alone.
        if (impl_->exchange == exchange) impl_->exchange = 0;
        handler(error);
        // A new pass asked for while the answer was on its way begins now, unless an acknowledgement is under way.
        if (impl_->newPass && !acknowledgementPending()) impl_->context.stop();
    });
    // Set after perform: the completion of a transfer it cancelled is only posted, never run inside it.
    impl_->exchange = exchange;
    // The bound lets a completion that never arrives stop deferring the queue. For example, a 30 s
    // request time-out and a 10 s minimum give 40 s.
    impl_->exchangeUntil = std::chrono::steady_clock::now() + timings_.requestTimeout + timings_.minimumManagerDelay;
}

void RemoteHandler::beginSession()
{
    // Clears the queue, cancels every timer and raises the session, so nothing armed for the
    // previous session can run in the new one.
    impl_->requestQueue.clear();
    for (auto& timer : impl_->requestTimers) timer.second->cancel();
    ++impl_->session;
}

bool RemoteHandler::exchangeInFlight()
{
    // An exchange past its bound counts as finished even without a completion.
    return impl_->exchange != 0 && std::chrono::steady_clock::now() < impl_->exchangeUntil;
}

std::int32_t RemoteHandler::jitter(std::int32_t centre, std::int32_t spread)
{
    // Returns a value drawn evenly from centre - spread to centre + spread. For example, centre
    // 3600 with spread 1800 gives 1800 to 5400. The draw is done in 64 bits so that 2 * spread
    // cannot overflow.
    if (spread <= 0) return centre;
    std::random_device device;
    // A new random_device seeds a fresh generator on each call.
    std::mt19937 generator(device());
    std::uniform_int_distribution<std::int64_t> draw(0, 2 * static_cast<std::int64_t>(spread));
    return static_cast<std::int32_t>(static_cast<std::int64_t>(centre) - spread + draw(generator));
}

// ---- URLs, authentication, certificate ------------------------------------------------------------------------

std::string RemoteHandler::buildServerUrl(const std::string& path) const
{
    return "https://" + currentManager.host + ":" + std::to_string(currentManager.port) + path;
}

std::string RemoteHandler::buildApiUrl(const std::string& path, const std::string& segment) const
{
    // The manager token is a path segment of every API URL. For example, segment S and path /ping
    // give .../api/v1/<token>/S/ping, and an empty segment gives .../api/v1/<token>/reconnect.
    std::string url = buildServerUrl("/api/v1/") + managerToken;
    if (!segment.empty()) url += "/" + segment;
    return url + path;
}

std::string RemoteHandler::buildProductUrl(const std::string& last, const std::string& first) const
{
    std::string url = buildServerUrl("/api/v1/") + managerToken;
    // first comes before last. RequestRegister passes the agent token as first and the agents
    // segment as last. When first is empty, only the token URL is returned.
    if (!first.empty()) url += "/" + first + "/" + last;
    return url;
}

std::string RemoteHandler::buildAgentUrl(const std::string& path, const std::string& middle, const std::string& first,
                                         const std::string& last) const
{
    std::string url = buildServerUrl("/api/v1/") + managerToken;
    // The middle segment comes after first. All three parts must be non-empty; otherwise only the
    // path follows the token. For example: .../<token>/<agent token>/agents/<agent ID>/config.
    if (!middle.empty() && !first.empty() && !last.empty()) url += "/" + first + "/" + middle + "/" + last;
    return url + path;
}

std::string RemoteHandler::safeUrl(const std::string& url) const
{
    if (managerToken.empty()) return url;
    std::string out = url;
    // Every occurrence is masked. The search resumes at the replacement's position plus 4, the
    // length of "****", so it continues after the mask.
    for (std::size_t at = out.find(managerToken); at != std::string::npos; at = out.find(managerToken, at + 4))
        out.replace(at, managerToken.size(), "****");
    return out;
}

std::string RemoteHandler::safeBody(const std::string& body) const
{
    // Cut to 1024 characters plus "..." before masking, and line breaks become spaces, so an
    // answer takes one bounded log line.
    std::string out = safeUrl(body.size() > loggedBodyLimit ? body.substr(0, loggedBodyLimit) + "..." : body);
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return out;
}

void RemoteHandler::logHttpFailure(const std::string& prefix, long status, const std::string& body, bool agentRecord,
                                   const char* channel)
{
    // A 401 status, or the text "401 Authorization Required" anywhere in the body, counts as an
    // authorization failure. It is logged as an error only for agent records; otherwise at debug
    // level, since connection-level checks may see it routinely.
    const bool authorization = status == 401 || body.find("401 Authorization Required") != std::string::npos;
    const char* separator = agentRecord ? " : " : ":";
    if (authorization)
        VLOG(agentRecord ? Severity::error : Severity::debug, channel)
            << prefix << status << " : " << authorizationText;
    else
        VLOG(Severity::error, channel) << prefix << status << separator << safeBody(body);
}

void RemoteHandler::parseAnswer(const std::string& body, ptree& tree)
{
    // The callback reports true once the link stops. RequestConfigResult uses this to tell a parse
    // ended by a stop from a malformed answer.
    readJson(body, tree, [this] { return !isRunning(); });
}

void RemoteHandler::setAuthentication()
{
    // Basic authentication with the fixed user name and the manager's key as password. curl copies
    // the option string, so the local value may go out of scope.
    curl_easy_setopt(impl_->easy.handle(), CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    const std::string credentials = "Vexil:" + currentManager.managerAuthKey;
    curl_easy_setopt(impl_->easy.handle(), CURLOPT_USERPWD, credentials.c_str());
}

bool RemoteHandler::verifyPeerCertificate(X509_STORE_CTX* store)
{
    // ANY is only what the setting asks for explicitly; the check itself (and its warning) is the client's.
    return Curl::makePeerVerifier(isStrictCertificateCheck(), currentManager.host)(store);
}

void RemoteHandler::touchLastPingTime()
{
    std::lock_guard lock(impl_->pingMutex);
    impl_->lastPing = std::chrono::system_clock::now();
}

std::optional<std::chrono::system_clock::time_point> RemoteHandler::lastPingTime()
{
    std::lock_guard lock(impl_->pingMutex);
    return impl_->lastPing;
}

bool RemoteHandler::isValidUuid(const std::string& text)
{
    try {
        GUIDValidator validator;
        // Any ValidationException from the validator gives false. Only the first 64 characters of
        // the text reach the log.
        validator.setValue(text);
        validator.validate();
        return true;
    } catch (const ValidationException& e) {
        VLOG(Severity::trace, "Remote") << "Invalid uuid received: " << text.substr(0, 64)
                                        << ", exception: " << e.what();
        return false;
    }
}

bool RemoteHandler::isValidManagerToken(const std::string& token)
{
    // The token is a path segment of every later request: unreserved characters only, and no dot segment.
    constexpr std::size_t limit = 1024;
    // A token made only of dots, such as "." or "..", is refused, as is an empty one or one longer
    // than 1024 characters. For example, "a.b_c" passes and "a/b" fails.
    if (token.empty() || token.size() > limit || token.find_first_not_of('.') == std::string::npos) return false;
    return std::all_of(token.begin(), token.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
    });
}

std::string RemoteHandler::buildHostInfoJSON()
{
    ptree list;
    for (const auto& address : System::getInstance().getIpAddresses(true)) {
        ptree item;
        item.put_value(address.to_string());
        // Children with empty keys make the tree a JSON array, so the output is a list of address
        // strings.
        list.push_back({"", item});
    }
    std::ostringstream out;
    writeJson(out, list, true);
    return out.str();
}

// ---- Version, connect, reconnect, ping ------------------------------------------------------------------------

void RemoteHandler::RequestAPIVersion()
{
    // A new session starts here, so timers left from an earlier chain cannot fire into this one.
    beginSession();
    const std::string url = buildServerUrl("/api/version");
    impl_->easy.renew();
    setAuthentication();
    curl_easy_setopt(impl_->easy.handle(), CURLOPT_URL, url.c_str());
    // The key goes out only once the manager's certificate passed this check.
    impl_->easy.setVerifyFunction([this](X509_STORE_CTX* store) { return verifyPeerCertificate(store); });
    // Its answer carries nothing to keep: a new pass asked for meanwhile begins at once (nothing else is queued in
    // the session it begins, so nothing cuts it off).
    perform([this](const boost::system::error_code& e) { handleAPIResult(e); });
    VLOG(Severity::debug, "Remote") << "API: Finding out Remote APIVersion: " << url;
}

// Any failure moves on to the next manager of the pass rather than retrying the same one. Success
// goes to Reconnect when a token is held and to Connect otherwise.
void RemoteHandler::handleAPIResult(const boost::system::error_code& error)
{
    if (!isRunning()) return;
    VLOG(Severity::trace, "Remote") << "handleAPIResult: response received";
    if (error) {
        VLOG(Severity::error, "Remote") << "API: Failed to connect to QOM: " << currentManager.host << ":"
                                        << currentManager.port << " : " << error.message();
        startNextManager();
        return;
    }
    const long status = responseStatus();
    const std::string body = impl_->easy.response();
    if (status != 200) {
        logHttpFailure("API: Failed https request from QOM, got:", status, body);
        startNextManager();
        return;
    }
    try {
        ptree answer;
        parseAnswer(body, answer);
        if (answer.get<std::string>("status", "") != "success") {
            VLOG(Severity::trace, "Remote") << "API: Failed reading API packet from QOM";
            startNextManager();
            return;
        }
        // Only the major number comes from the answer. A missing or non-numeric data.version
        // throws a ptree_error, caught below.
        impl_->apiVersion = Version(answer.get<std::uint32_t>("data.version"), 0, 0, "");
    } catch (const boost::property_tree::ptree_error& e) {
        VLOG(Severity::error, "Remote") << "API: Failed reading response from QOM: " << e.what();
        startNextManager();
        return;
    }
    VLOG(Severity::trace, "Remote") << "QOM API Version is: " << impl_->apiVersion.toString();
    if (!managerToken.empty())
        Reconnect();
    else
        Connect();
}

void RemoteHandler::Connect()
{
    beginSession();
    const std::string url = buildServerUrl("/api/v1/connect");
    // The description travels as the body of a GET request.
    const std::string body = getAgentDescriptionJSON();
    // The description carries the agent's access key and the manager's token: not for the log.
    VLOG(Severity::debug, "Remote") << "Connect: " << url;
    impl_->easy.clear();
    setAuthentication();
    impl_->easy.setRequest(body, "GET");
    curl_easy_setopt(impl_->easy.handle(), CURLOPT_URL, url.c_str());
    // Its answer brings the token: neither a request falling due nor a new pass cuts it off (see performExchange).
    performExchange([this](const boost::system::error_code& e) { ConnectResult(e); });
}

void RemoteHandler::ConnectResult(const boost::system::error_code& error)
{
    if (!isRunning()) return;
    VLOG(Severity::trace, "Remote") << "ConnectResult: response received";
    // A failed connect starts the chain again from the version request after the retry delay.
    const auto failure = [this] { queueRetry(ApiVersion, [this] { RequestAPIVersion(); }, timings_.retry.count()); };
    if (error) {
        VLOG(Severity::error, "Remote") << "Connect: Failed to connect to remote server: " << error.message();
        return failure();
    }
    const long status = responseStatus();
    const std::string body = impl_->easy.response();
    if (status != 200) {
        logHttpFailure("Connect: Failed https request from remote server, got:", status, body);
        return failure();
    }
    try {
        ptree answer;
        parseAnswer(body, answer);
        if (answer.get<std::string>("status", "") != "success") {
            VLOG(Severity::error, "Remote") << "Connect: Failed request to remote server";
            return failure();
        }
        // A missing token throws and is caught below. A token that fails the path-segment check is
        // refused before it can reach any URL.
        const std::string token = answer.get<std::string>("data.token");
        if (!isValidManagerToken(token)) {
            VLOG(Severity::error, "Remote") << "Connect: Received an invalid token from remote server";
            return failure();
        }
        managerToken = token;
    } catch (const boost::property_tree::ptree_error& e) {
        VLOG(Severity::error, "Remote") << "Connect: Failed reading response from remote server: " << e.what();
        return failure();
    }
    // The token is stored in the settings before the first ping uses it.
    setManagerToken(managerToken);
    Ping();
}

void RemoteHandler::Reconnect()
{
    beginSession();
    // The stored token is part of the URL, so reconnect works only with a token the manager still
    // knows.
    const std::string url = buildApiUrl("/reconnect", "");
    const std::string body = getAgentDescriptionJSON();
    VLOG(Severity::debug, "Remote") << "Reconnect: " << safeUrl(url);
    impl_->easy.clear();
    setAuthentication();
    impl_->easy.setRequest(body, "GET");
    curl_easy_setopt(impl_->easy.handle(), CURLOPT_URL, url.c_str());
    performExchange([this](const boost::system::error_code& e) { ReconnectResult(e); });
}

void RemoteHandler::ReconnectResult(const boost::system::error_code& error)
{
    if (!isRunning()) return;
    VLOG(Severity::trace, "Remote") << "ReconnectResult: received response";
    // A failed reconnect falls back to a fresh Connect after the retry delay, which obtains a new
    // token.
    const auto failure = [this] { queueRetry(RequestType::Connect, [this] { Connect(); }, timings_.retry.count()); };
    if (error) {
        VLOG(Severity::error, "Remote") << "ReConnect: Failed to connect to QOM: " << error.message();
        return failure();
    }
    const long status = responseStatus();
    const std::string body = impl_->easy.response();
    if (status != 200) {
        logHttpFailure("ReConnect: Failed https request from remote server, got:", status, body);
        return failure();
    }
    try {
        ptree answer;
        parseAnswer(body, answer);
        if (answer.get<std::string>("status", "") != "success") {
            VLOG(Severity::trace, "Remote")
                << "ReConnect: Failed reconnecting to remote server, trying straight connect";
            return failure();
        }
        VLOG(Severity::trace, "Remote") << "ReconnectResult: received success response";
        const std::string token = answer.get<std::string>("data.token");
        if (!isValidManagerToken(token)) {
            VLOG(Severity::error, "Remote") << "ReConnect: Received an invalid token from remote server";
            return failure();
        }
        managerToken = token;
    } catch (const boost::property_tree::ptree_error& e) {
        VLOG(Severity::error, "Remote") << "ReConnect: Failed reading response from remote server: " << e.what();
        return failure();
    }
    setManagerToken(managerToken);
    Ping();
}

void RemoteHandler::preparePing()
{
    const std::string url = buildApiUrl("/ping", getAgentToken());
    VLOG(Severity::debug, "Remote") << "Ping: " << safeUrl(url);
    impl_->easy.renew();
    setAuthentication();
    curl_easy_setopt(impl_->easy.handle(), CURLOPT_URL, url.c_str());
    // Records when the ping left, which pingDue measures against.
    impl_->lastPingSent = std::chrono::steady_clock::now();
}

void RemoteHandler::Ping()
{
    preparePing();
    // A configuration request falling due meanwhile would cut the ping off: it waits for the answer.
    performExchange([this](const boost::system::error_code& e) { PingResult(e); });
}

void RemoteHandler::noteNextPing(std::int64_t seconds)
{
    // The interval is bounded like every manager delay, so a zero or negative nextPing cannot make
    // a ping due at once.
    impl_->pingInterval = std::chrono::seconds(boundedDelay(seconds, timings_.minimumManagerDelay));
}

bool RemoteHandler::pingDue()
{
    // False until a ping answer has named an interval.
    return impl_->pingInterval && std::chrono::steady_clock::now() - impl_->lastPingSent >= *impl_->pingInterval;
}

// Sends a ping in the middle of another chain. Any failure, including an exception while reading,
// is logged and passed over, and next runs exactly once either way.
void RemoteHandler::pingBetween(Task next)
{
    preparePing();
    performExchange([this, next = std::move(next)](const boost::system::error_code& error) {
        if (!isRunning()) return;
        bool answered = false;
        if (!error && responseStatus() == 200) {
            try {
                ptree answer;
                parseAnswer(impl_->easy.response(), answer);
                if (answer.get<std::string>("status", "") == "success") {
                    noteNextPing(parseDuration(answer.get<std::string>("data.nextPing")));
                    answered = true;
                    // As for every ping, only "none" counts as the manager's sign that all is well.
                    if (answer.get<std::string>("data.actionRequired", "") == "none") touchLastPingTime();
                }
            } catch (const std::exception&) {
            }
        }
        if (!answered)
            VLOG(Severity::debug, "Remote") << "Ping: no answer during the exchange under way"
                                            << (error ? ": " + error.message() : std::string());
        next();
    });
}

std::int64_t RemoteHandler::parseDuration(const std::string& text)
{
    // hours:minutes:seconds, each a decimal number, seconds with an optional fraction.
    static const std::regex form(R"(^(-)?(\d{1,9}):(\d{1,2}):(\d{1,2})(\.\d{1,9})?$)");
    std::smatch match;
    // Only the first 64 characters of bad input reach the exception text.
    if (!std::regex_match(text, match, form)) throw std::invalid_argument("invalid duration: " + text.substr(0, 64));
    const std::int64_t seconds =
        std::stoll(match[2]) * 3600 + std::stoll(match[3]) * 60 + std::stoll(match[4]);
    // The fraction is matched but dropped. For example, "01:30:05.5" gives 3600 + 1800 + 5 = 5405,
    // and "-00:00:10" gives -10.
    return match[1].matched ? -seconds : seconds;
}

void RemoteHandler::PingResult(const boost::system::error_code& error)
{
    if (!isRunning()) return;
    VLOG(Severity::trace, "Remote") << "PingResult: response received";
    // Every failure of a ping leads to a reconnect after the retry delay.
    const auto failure = [this] { queueRetry(RequestType::Reconnect, [this] { Reconnect(); }, timings_.retry.count()); };
    if (error) {
        VLOG(Severity::error, "Remote") << "Ping: Failed to connect to remote server: " << error.message();
        return failure();
    }
    const long status = responseStatus();
    const std::string body = impl_->easy.response();
    if (status != 200) {
        logHttpFailure("Ping: Failed https request from remote server, got:", status, body);
        return failure();
    }
    std::string action;
    std::int64_t next = 0;
    std::string version;
    try {
        ptree answer;
        parseAnswer(body, answer);
        if (answer.get<std::string>("status", "") != "success") {
            VLOG(Severity::error, "Remote") << "Ping: Failed request to remote server";
            return failure();
        }
        action = answer.get<std::string>("data.actionRequired");
        const std::string nextText = answer.get<std::string>("data.nextPing");
        try {
            next = parseDuration(nextText);
        } catch (const std::exception& e) {
            VLOG(Severity::error, "Remote") << "Ping: Failed understanding response from remote server" << e.what();
            return failure();
        }
        // data.version is read only for an upgrade, and a missing one throws and is handled as a
        // failure.
        if (action == "upgrade") version = answer.get<std::string>("data.version");
    } catch (const boost::property_tree::ptree_error& e) {
        VLOG(Severity::error, "Remote") << "Ping: Failed reading response from remote server" << e.what();
        return failure();
    }
    VLOG(Severity::trace, "Remote") << "Ping: Next Check in:" << next << " seconds";
    noteNextPing(next);
    VLOG(Severity::trace, "Remote") << "Ping: Action:" << action.substr(0, 64);
    // Starting RequestConfig or RequestRegister here performs an exchange. The ping queued next
    // waits for it through the checks in scheduleNextRequest.
    if (action == "none") {
        if (isValidUuid(getAgentID())) {
            VLOG(Severity::trace, "Remote") << "PingResult: valid agent id, requesting configs";
            RequestConfig();
        } else {
            VLOG(Severity::trace, "Remote") << "PingResult: invalid agent id, requesting register";
            RequestRegister();
        }
        VLOG(Severity::trace, "Remote") << "PingResult: requesting ping again";
        touchLastPingTime();
        // The same bound as noteNextPing applies, so the next ping never comes sooner than the
        // minimum manager delay.
        queueRetry(RequestType::Ping, [this] { Ping(); }, boundedDelay(next, timings_.minimumManagerDelay));
        return;
    }
    if (action == "upgrade") {
        VLOG(Severity::trace, "Remote") << "PingResult: requesting upgrade";
        // An upgrade not started now is asked for again by a later ping.
        if (!startUpgrade(version))
            queueRetry(RequestType::Ping, [this] { Ping(); }, boundedDelay(next, timings_.minimumManagerDelay));
        return;
    }
    VLOG(Severity::error, "Remote") << "Ping: Unknown Action requested: " << action.substr(0, 64);
    // An action that is neither "none" nor "upgrade" is treated as a failed ping.
    failure();
}

// ---- Registration, configuration, acknowledgement -------------------------------------------------------------

void RemoteHandler::RequestRegister()
{
    const std::string url = buildProductUrl(getAgentsPathSegment(), getAgentToken());
    VLOG(Severity::debug, "Remote") << "RequestRegister: " << safeUrl(url);
    const std::string body = getAgentDescriptionJSON();
    impl_->easy.renew();
    // The agent description is posted as JSON.
    impl_->easy.setRequest(body, "POST");
    impl_->easy.addHeader("Content-Type", "application/json");
    curl_easy_setopt(impl_->easy.handle(), CURLOPT_URL, url.c_str());
    performExchange([this](const boost::system::error_code& e) { RegisterResult(e); });
}

void RemoteHandler::RegisterResult(const boost::system::error_code& error)
{
    if (!isRunning()) return;
    VLOG(Severity::debug, "Remote") << "Register: response received";
    bool succeeded = false;
    const std::string prefix = "Register: Failed https request from remote server, got: ";
    if (error) {
        VLOG(Severity::error, "Remote") << "Register: Failed to connect to remote server: " << error.message();
    } else {
        const long status = responseStatus();
        const std::string body = impl_->easy.response();
        // Only 201 counts as registered, and only when all four fields pass their checks. A
        // missing field throws and is logged, so the registration is retried.
        if (status == 201) {
            VLOG(Severity::info, "Remote") << "Register: Received response : " << safeBody(body);
            try {
                ptree answer;
                parseAnswer(body, answer);
                const std::string agentID = answer.get<std::string>("agentID");
                const std::string groupID = answer.get<std::string>("configGroupID");
                const std::string groupName = answer.get<std::string>("configGroupName");
                const std::string masterID = answer.get<std::string>("masterConfigID");
                if (isValidUuid(agentID) && isValidUuid(groupID) && isValidConfigGroupName(groupName) &&
                    isValidUuid(masterID)) {
                    recordRegistration(agentID, groupID, groupName, masterID);
                    VLOG(Severity::info, "Remote")
                        << "Register: Successfully registered the local client with the Server";
                    succeeded = true;
                } else {
                    VLOG(Severity::error, "Remote")
                        << "Register: Received invalid response, will retry to register : " << safeBody(body);
                }
            } catch (const boost::property_tree::ptree_error& e) {
                VLOG(Severity::error, "Remote") << "Register: Failed reading response from remote server: "
                                                << e.what();
            }
        } else if (status == 409) {
            VLOG(Severity::warning, "Remote")
                << prefix << status << " : Service Unavailable : remote config is disabled in QOM";
        } else if (status == 406) {
            VLOG(Severity::error, "Remote") << prefix << status << " : Not acceptable";
        } else if (status == 400) {
            VLOG(Severity::error, "Remote") << prefix << status << " : Bad Request";
        } else {
            logHttpFailure(prefix, status, body, true);
        }
    }
    // Every outcome queues a follow-up: configuration on success, another registration otherwise.
    if (succeeded) {
        VLOG(Severity::info, "Remote") << "Register: done, requesting configs";
        queueRetry(RequestType::Config, [this] { RequestConfig(); }, timings_.configAfterRegister.count());
    } else {
        VLOG(Severity::info, "Remote") << "Register: failed, retrying";
        queueRetry(RequestType::Register, [this] { RequestRegister(); }, timings_.registerRetry.count());
    }
}

void RemoteHandler::RequestConfig()
{
    const std::string url = buildAgentUrl("/config", getAgentsPathSegment(), getAgentToken(), getAgentID());
    VLOG(Severity::debug, "Remote") << "RequestConfig: " << safeUrl(url);
    std::string body = getAgentDescriptionJSON();
    // Until a configuration has been applied since this start, the request asks for the whole
    // configuration. If the description cannot be rewritten, the agent registers again instead.
    if (!masterConfigApplied) {
        try {
            body = withWholeConfigurationAsked(body);
        } catch (const std::exception& e) {
            VLOG(Severity::error, "Remote") << "RequestConfig: the agent description could not be read: " << e.what();
            queueRetry(RequestType::Register, [this] { RequestRegister(); },
                       timings_.registerAfterConfigFailure.count());
            return;
        }
    }
    impl_->easy.renew();
    impl_->easy.setRequest(body, "GET");
    impl_->easy.addHeader("Content-Type", "application/json");
    curl_easy_setopt(impl_->easy.handle(), CURLOPT_URL, url.c_str());
    // The check time is recorded when the request goes out, whatever its answer.
    setLastMasterConfigCheckTime(formatStatusTime(std::time(nullptr)));
    // A ping falling due meanwhile would cut the answer off: it waits (the request's time-out bounds the wait).
    performExchange([this](const boost::system::error_code& e) { RequestConfigResult(e); });
}

void RemoteHandler::RequestConfigResult(const boost::system::error_code& error)
{
    if (!isRunning()) return;
    // Reset before the answer is read, so a failed answer leaves 3600.
    nextCallAfter = 3600;
    std::int64_t next = 3600;
    // Becomes true only once the answer has been parsed through NextCallAfter. Without it, the
    // agent is treated as unregistered and registers again.
    bool haveNext = false;
    const std::string prefix = "Get config: Failed https request from remote server, got: ";
    if (error) {
        VLOG(Severity::error, "Remote") << "Get config: Failed to connect to remote server: " << error.message();
    } else if (const long status = responseStatus(); status == 200) {
        // Taken out of the handle, and gone once read: a configuration may be near the bound of an answer.
        std::string body = impl_->easy.takeResponse();
        const std::size_t received = body.size();
        try {
            ptree answer;
            parseAnswer(body, answer);
            // The answer text is freed as soon as it is parsed.
            std::string().swap(body);
            const bool changed = answer.get<bool>("hasConfigChanged");
            const std::string groupID = answer.get<std::string>("configGroup.ID");
            const std::string groupName = answer.get<std::string>("configGroup.Name");
            next = answer.get<std::int64_t>("NextCallAfter");
            nextCallAfter = next;
            haveNext = true;
            if (equalsIgnoreCase(groupID, unmanagedGroup)) {
                masterConfigApplied = true;
                VLOG(Severity::trace, "Remote") << "Agent is un-managed agent now";
                setConfigGroupID(groupID);
                setConfigGroupName(groupName);
            } else if (!changed) {
                if (!equalsIgnoreCase(groupID, pendingGroup)) {
                    masterConfigApplied = true;
                    VLOG(Severity::trace, "Remote") << "Get config: Master config has not changed for config group";
                }
            } else {
                const std::string masterID = answer.get<std::string>("masterConfig.ID");
                ptree document;
                {
                    // The configuration's text leaves the answer and goes once it is read.
                    std::string text;
                    // Swapping moves the embedded configuration text out of the answer tree rather
                    // than copying it.
                    text.swap(answer.get_child("Configuration").data());
                    parseAnswer(text, document);
                }
                setConfigGroupID(groupID);
                setConfigGroupName(groupName);
                setMasterConfigID(masterID);
                // The configuration's values are secrets of their own (keys, passwords): not for the log.
                VLOG(Severity::trace, "Remote") << "Get config: Received JSON configurations : "
                                                << received << " bytes";
                // The configuration must have a top-level "Configuration" object; otherwise
                // get_child throws and the error is logged below.
                const ptree& configuration = document.get_child("Configuration");
                const std::string masterName = answer.get<std::string>("masterConfig.Name");
                const std::string masterVersion = answer.get<std::string>("masterConfig.Version");
                // isValidMasterConfigVersion never returns false: a 0.0.0 version without suffix
                // throws and ends in the catch below.
                if (isValidUuid(masterID) && isValidConfigGroupName(masterName) &&
                    isValidMasterConfigVersion(masterVersion)) {
                    // The new pass that the apply's reset asks for waits for the acknowledgement (see start).
                    setAcknowledgementPending(true);
                    ApplyResult result;
                    try {
                        result = applyConfiguration(configuration, impl_->apiVersion);
                    } catch (...) {
                        // On a throw the pending flag is cleared first, so a stop is not held
                        // back, then the exception goes on to the outer catch.
                        setAcknowledgementPending(false);
                        throw;
                    }
                    // The acknowledgement goes out for failures too, carrying the setting errors.
                    // Its exchange marks itself in flight, so the next configuration request waits
                    // for it.
                    SettingAcknowledge(result);
                    if (result.ok) {
                        masterConfigApplied = true;
                        VLOG(Severity::info, "Remote") << "Get config: Successfully loaded central config.";
                        recordAppliedConfiguration(masterID, masterName, masterVersion,
                                                   formatStatusTime(std::time(nullptr)));
                    } else {
                        VLOG(Severity::error, "Remote") << "Get config: failed to load the remote settings";
                    }
                } else {
                    VLOG(Severity::error, "Remote") << "Get config: received invalid response, retrying";
                }
            }
        } catch (const std::exception& e) {
            // A parse cut short by the stop returns without queuing anything.
            if (!isRunning()) {
                VLOG(Severity::debug, "Remote") << "Get config: the stop ended the reading of the configuration";
                return;
            }
            VLOG(Severity::error, "Remote") << "Get config: Invalid remote configuration received: " << e.what();
        }
        // What the answer and the configuration read from it took goes back to the system.
        ProcessMemory::releaseFreedMemory();
    } else {
        const std::string body = impl_->easy.response();
        if (status == 409)
            VLOG(Severity::warning, "Remote")
                << prefix << status << " : Service Unavailable : remote config is disabled in QOM";
        else if (status == 406)
            VLOG(Severity::error, "Remote") << prefix << status << " : Not Acceptable";
        else if (status == 404)
            VLOG(Severity::error, "Remote") << "Get config: Client not registered, got: " << status << " : Not found";
        else
            logHttpFailure(prefix, status, body, true);
    }
    if (haveNext) {
        // An empty text shows the green ACTIVE status. "Retrying...." stays until a configuration
        // is applied.
        setMasterConfigError(formatConfigStatus(masterConfigApplied ? "" : "Retrying...."));
        // The clamp keeps centre and its half within 32 bits, so jitter's arithmetic cannot
        // overflow. For example, a NextCallAfter of 3600 gives a delay of 1800 to 5400 s, then at
        // least the minimum manager delay.
        const std::int64_t centre = std::clamp<std::int64_t>(next, INT32_MIN / 2, INT32_MAX / 2);
        const std::int32_t delay = jitter(static_cast<std::int32_t>(centre), static_cast<std::int32_t>(centre / 2));
        VLOG(Severity::trace, "Remote") << "Next RequestConfig retry in " << delay << " seconds";
        queueRetry(RequestType::Config, [this] { RequestConfig(); },
                   boundedDelay(delay, timings_.minimumManagerDelay));
        return;
    }
    VLOG(Severity::trace, "Remote") << "Get config: agent is not registered, registering";
    // Reached on transport errors, non-200 statuses and answers without NextCallAfter.
    queueRetry(RequestType::Register, [this] { RequestRegister(); }, timings_.registerAfterConfigFailure.count());
}

void RemoteHandler::recordRegistration(const std::string& agentID, const std::string& groupID,
                                       const std::string& groupName, const std::string& masterID)
{
    // All four values are set before one save.
    setAgentID(agentID);
    setConfigGroupID(groupID);
    setConfigGroupName(groupName);
    setMasterConfigID(masterID);
    saveSettings();
}

void RemoteHandler::recordAppliedConfiguration(const std::string& id, const std::string& name,
                                               const std::string& version, const std::string& applyTime)
{
    // All four values are set before one save.
    setMasterConfigID(id);
    setMasterConfigName(name);
    setMasterConfigVersion(version);
    setLastMasterConfigApplyTime(applyTime);
    saveSettings();
}

void RemoteHandler::SettingAcknowledge(const ApplyResult& result)
{
    const std::string url =
        buildAgentUrl("/config/acknowledge", getAgentsPathSegment(), getAgentToken(), getAgentID());
    VLOG(Severity::debug, "Remote") << "SettingAcknowledge: " << safeUrl(url);
    // With no errors the body is {"settingErrors":[]}.
    const std::string document =
        "{\"settingErrors\":" + settingErrorsToJSON(result.errors) + "}";
    impl_->easy.renew();
    impl_->easy.setRequest(document, "POST");
    impl_->easy.addHeader("Content-Type", "application/json");
    curl_easy_setopt(impl_->easy.handle(), CURLOPT_URL, url.c_str());
    performExchange([this](const boost::system::error_code& e) { SettingAcknowledgeResult(e); });
}

void RemoteHandler::SettingAcknowledgeResult(const boost::system::error_code& error)
{
    // A stop waiting for this answer goes on only once the outcome is recorded.
    struct Done {
        RemoteHandler& handler;
        ~Done()
        {
            handler.setAcknowledgementPending(false);
            // A new pass asked for meanwhile begins now.
            if (handler.impl_->newPass) handler.impl_->context.stop();
        }
    } done{*this};
    if (!isRunning()) {
        VLOG(Severity::trace, "Remote") << "system shutting down";
        return;
    }
    if (error) {
        VLOG(Severity::error, "Remote") << "system error";
        return;
    }
    if (responseStatus() == 200)
        VLOG(Severity::info, "Remote") << "success";
    else
        VLOG(Severity::error, "Remote") << "API response error code";
}

// ---- Checks and texts -----------------------------------------------------------------------------------------

bool RemoteHandler::isValidConfigGroupName(const std::string& name)
{
    if (name.empty()) {
        VLOG(Severity::error, "---") << "isValidConfigGroupName: group name is empty";
        return false;
    }
    // At most 255 characters.
    if (name.size() > 255) {
        VLOG(Severity::error, "---") << "isValidConfigGroupName: group name cannot be more than " << 255
                                     << " characters";
        return false;
    }
    for (const char c : name) {
        // Letters, digits, '_', '-', space and '.' are permitted; any other byte refuses the name.
        const bool permitted = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ' ' ||
                               c == '.';
        if (!permitted) {
            VLOG(Severity::error, "---") << "isValidConfigGroupName: invalid config group name : " << name
                                         << " : permitted characters are A-Z a-z 0-9 _ -";
            return false;
        }
    }
    return true;
}

bool RemoteHandler::isValidMasterConfigVersion(const std::string& text)
{
    // The Version constructor throws on malformed text, so a bad version also leaves without a
    // return value.
    const Version version(text);
    if (version.getMajor() == 0 && version.getMinor() == 0 && version.getPatch() == 0 && version.getSuffix().empty())
        throw ValidationException("invalid version for MasterConfig");
    return true;
}

std::string RemoteHandler::formatStatusTime(std::int64_t secondsSince1970)
{
    // Local time in day-month-year order with 24-hour time.
    const std::time_t t = static_cast<std::time_t>(secondsSince1970);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::ostringstream out;
    out << std::put_time(&tm, "%d-%m-%Y %H:%M:%S");
    return out.str();
}

std::string RemoteHandler::formatConfigStatus(const std::string& text)
{
    // Any non-empty text is shown in red as it stands, inside a paragraph.
    if (text.empty()) return "<p style=\"color:green;\">ACTIVE</p>";
    return "<p style=\"color:red;\">" + text + "</p>";
}

}  // namespace Vexil
