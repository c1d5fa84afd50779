/*
 * Runs the agent as a service. start loads the settings, sets the log levels and log sink, opens
 * the web console, and hands the destinations to the destination manager with a callback that
 * rebuilds the network and file queue groups and reloads cached events; it then starts the manager
 * link and the destination manager. Events and agent notices enter those queue groups under a
 * shared lock, while reconfiguration and shutdown take it exclusively. Every log record passes
 * through handleLogRecord: it may be written to a timed debug log file, which a watcher thread
 * closes at its end time, and repeated messages are counted and later sent as notices. stop and
 * reset share beginStop; shutdown additionally stops the manager link and web console and saves
 * the queued events to the cache folder.
 */
#include "service/AgentService.h"

#include "common/Logging.h"
#include "common/platform/PlatformRoot.h"
#include "common/platform/WindowsPath.h"
#include "events/DestinationConfig.h"
#include "events/DestinationManager.h"
#include "events/Event.h"
#include "events/EventCache.h"
#include "events/HeartBeatEvent.h"
#include "remote/QMCHandler.h"
#include "service/LogSink.h"
#include "settings/AgentSettings.h"
#include "settings/SecretMask.h"
#include "settings/SettingsVocabulary.h"
#include "web/agent/AgentWebSite.h"
#include "web/server/WebServer.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <unistd.h>
#include <utility>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

namespace Section = Cfg::Section;
namespace ConfigKey = Cfg::ConfigKey;

// sendAgentNotice compares this level to "HEARTBEAT" without regard to case, so notices sent with
// it go to the heartbeat queues.
const std::string heartbeatLevel = "HeartBeat";

// Severities 0 to 5 map to their names (3 gives "WARNING"); a missing or out-of-range severity
// gives "TRACE".
std::string severityText(const std::optional<int>& severity)
{
    static const char* const names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
    if (severity && *severity >= 0 && *severity <= 5) return names[*severity];
    return "TRACE";
}

// Writes the whole text, looping over partial writes and retrying on EINTR. Any other error, or a
// write of zero bytes, returns false and may leave only part of the text written.
bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A message "disk full" counted 3 times becomes "disk full (3 times)".
std::string countedText(const LogMessageEntry& entry)
{
    return entry.message + " (" + std::to_string(entry.count) + " times)";
}

}  // namespace

// The destination manager gets the event cache by reference, and the manager link gets this
// service. lastErrorFlush starts now, so the first window for repeated errors counts from
// construction.
AgentService::AgentService(AgentSettings& settings, const AgentServiceTimings& timings)
    : settings(settings),
      timings(timings),
      eventCache(std::make_shared<EventCache>(1)),
      destinationManager(std::make_unique<DestinationManager>(*eventCache, timings.delivery)),
      managerLink(std::make_unique<QMCHandler>(*this, settings)),
      lastErrorFlush(nowSeconds())
{
    // Through the slot, so that a derived class's override is reached.
    destinationManager->setAvailabilityCallback([this](bool allUnavailable) { onDestinationsChanged(allUnavailable); });
}

AgentService::~AgentService()
{
    // A service still running is stopped and shut down first. The qualified calls reach this
    // class's versions, as any call made from a destructor would.
    if (destinationManager->isRunning()) {
        VLOG(Severity::debug, "---") << "AgentService::~AgentService()";
        AgentService::stop();
        AgentService::shutdown();
    }
    // Closing the debug log wakes its watcher, so the join below returns without waiting for the
    // log's end time.
    stopDebugLog();
    {
        std::lock_guard watcher(watcherMutex);
        if (debugWatcher.joinable()) debugWatcher.join();
    }
    // The sink's backend calls back into this object, so the sink is detached before the members
    // it uses go away.
    releaseLogSink();
    if (managerLink->isRunning()) managerLink->stop();
    webServer.reset();
}

// Wall-clock seconds are used for every interval measured in whole seconds here: reset checks,
// heartbeat marks, EPS notices and the error window.
std::int64_t AgentService::nowSeconds() const { return static_cast<std::int64_t>(std::time(nullptr)); }

// ---- Life cycle ----

void AgentService::start()
{
    VLOG(Severity::info, "---") << "Service start request received";
    // reset reaches start without stop, so the previous sink is dropped here before setupLogSink
    // attaches a new one; otherwise two sinks would handle each record.
    releaseLogSink();

    // load replaces the configuration whole once every layer has been read; a failed load keeps the running one.
    try {
        if (!settings.load(0))
            VLOG(Severity::error, "---") << "AgentService: Failed to load settings:"
                                         << "a configuration layer could not be read";
        // The UTC flag and event source ID are cached in members because queueEvent stamps them on
        // every event without reading the settings.
        useUtc = settings.getInt(Section::Config, ConfigKey::UseUTC) != 0;
        std::string text;
        eventSourceIdEnabled = settings.getEventSourceIdText(text);
        eventSourceId = text;
    } catch (const SettingsException& e) {
        VLOG(Severity::error, "---") << "AgentService: Failed to load settings:" << e.what();
    }
    // The masking keys are re-collected after the load, so the keys of a changed configuration are
    // masked from now on.
    refreshSecrets();

    // Set by shutdown, so only the first start after a shutdown writes the settings back.
    if (saveSettingsOnStart) {
        settings.save();
        saveSettingsOnStart = false;
    }
    // A non-empty override takes precedence over the configured AgentLog level.
    applyLogLevels(logLevelOverride.empty() ? std::to_string(settings.getInt(Section::Config, ConfigKey::AgentLog))
                                            : logLevelOverride);
    setupLogSink();
    startWebConsole();
    // At a reset the destination manager still runs: the destinations the new configuration leaves unchanged go on
    // delivering, with their connections, while the queues change; the others finish theirs first.
    std::vector<DestinationConfig> destinations = settings.getDestinations();
    // The heartbeat destinations are handed over with the event destinations, so one manager
    // delivers both kinds.
    for (auto& heartbeat : settings.getHeartbeatDestinations(false)) destinations.push_back(std::move(heartbeat));
    // This callback rebuilds the event queues and the heartbeat queues; reconfigure decides when
    // it runs.
    destinationManager->reconfigure(destinations, [this] {
        configureEventQueues();
        configureHeartbeats(settings.getInt(Section::Config, ConfigKey::HeartBeat));

        // Cached events are reloaded only when a cache path is set and maps to a local folder. The
        // file prefix is the agent name plus "_", the same one saveEventCaches writes with.
        if (!settings.getString(Section::Config, ConfigKey::CachePath).empty()) {
            const std::string directory = cacheDirectory();
            if (!directory.empty()) {
                const std::string agentName = settings.getAgentName();
                // The host IP, name and version are passed to the cache for loading alongside the
                // directory and prefix.
                eventCache->loadAll(directory, agentName + "_", settings.getHostIP(), agentName,
                                    settings.getVersion());
            }
        }
    });

    // The manager link starts before the destination manager.
    managerLink->start();
    destinationManager->start();

    // Setting lastResetCheck is what lets internalResetCheck run at all, since it returns false
    // while the value is unset; both timers measure from this start.
    lastResetCheck = nowSeconds();
    lastEpsNotice = nowSeconds();

    std::int64_t remaining = 0;
    // A debug log still open across a reset keeps the verbose level, which the applyLogLevels
    // above would otherwise have replaced.
    if (debugLogRemaining(remaining)) {
        std::lock_guard lock(debugMutex);
        debugLoggingActive = true;
        applyLogLevels("9");
    }
    VLOG(Severity::info, "---") << "Service started";
}

// This part is shared by stop and reset. The final heartbeat mark uses stop = true, which in
// heartbeatMark flushes the counted messages and, when heartbeats are off, sends an INFO "Mark".
void AgentService::beginStop()
{
    VLOG(Severity::info, "---") << "Service stop request received";
    settings.save();
    VLOG(Severity::info, "---") << "Service stopped ";
    heartbeatMark(settings.getInt(Section::Config, ConfigKey::HeartBeat), true);
}

// Only the destination manager ends here; the web console and the event caches are left to
// shutdown.
void AgentService::stop()
{
    beginStop();
    destinationManager->stop();
    // The manager link goes on through a reset: the next start makes it take up the settings read again.
    releaseLogSink();
}

void AgentService::reset()
{
    // stop then start, but the destination manager goes on: the start replaces only the destinations it changes or
    // removes, so a collector that holds its acknowledgement gets nothing twice from the others. The manager link
    // goes on too, and takes up the settings read again once its acknowledgement has ended.
    beginStop();
    start();
}

// The order matters: destinations stop first, then the manager link and the web console. The
// caches are saved only after nothing delivers from the queues any more.
void AgentService::shutdown()
{
    VLOG(Severity::info, "---") << "Service shutdown request received";
    stop();
    managerLink->stop();
    stopWebConsole();
    VLOG(Severity::info, "---") << "Service shutdown";
    // After saving, the queue groups are emptied, so events and notices are refused until the next
    // start rebuilds them.
    saveEventCaches();
    saveSettingsOnStart = true;
}

// The configured Windows-style path is mapped to a local one. An empty result means the path is
// not a local folder; it is logged, and callers then skip the cache.
std::string AgentService::cacheDirectory()
{
    const std::string text = settings.getString(Section::Config, ConfigKey::CachePath);
    const std::filesystem::path local = WindowsPath::toLocal(text);
    if (local.empty()) {
        VLOG(Severity::error, "---") << "EventCache: Cache directory ( " << text
                                     << ") is not a local folder, unable to use the cache";
    }
    return local.string();
}

void AgentService::saveEventCaches()
{
    const std::string directory = cacheDirectory();
    if (!directory.empty()) {
        // A folder that does not exist yet is made, so that shutdown never loses the unsent events for want of it.
        std::error_code ec;
        if (!std::filesystem::exists(directory, ec)) {
            std::string reason;
            const int made = Vexil::PlatformRoot::openFolder(directory, true, &reason);
            // openFolder returns a descriptor of at least 0 on success. It is closed at once,
            // since only the folder's creation matters here.
            if (made >= 0) ::close(made);
            else
                VLOG(Severity::error, "---") << "EventCache: Cannot create the cache directory " << directory << ": "
                                             << reason;
        }
        eventCache->saveAll(directory, settings.getAgentName() + "_");
    } else {
        std::size_t unsaved = 0;
        // Without a folder, the unsent events of every cached queue are counted so that their loss
        // is logged with its size.
        for (const auto& [key, entry] : eventCache->snapshot()) unsaved += entry.queue->size();
        if (unsaved != 0)
            VLOG(Severity::error, "---") << "EventCache: " << unsaved
                                         << " unsent event(s) cannot be saved without a cache directory";
    }
    // The exclusive lock waits for any queueEvent or sendAgentNotice in progress before the groups
    // are emptied.
    std::unique_lock groups(groupsMutex);
    networkEventGroup.removeAll();
    fileEventGroup.removeAll();
    networkHeartbeatGroup.removeAll();
    fileHeartbeatGroup.removeAll();
}

// ---- Queues and the event hand-off ----

void AgentService::configureEventQueues()
{
    // The groups are split under the exclusive lock. Only the network group gets the event
    // callback, which onQueueEvent uses for rate-limit notices. Both groups signal queueRoom_ when
    // room frees up.
    const auto destinations = settings.getDestinations();
    std::unique_lock groups(groupsMutex);
    splitQueues(destinations, networkEventGroup, fileEventGroup);
    networkEventGroup.setCallback([this](std::shared_ptr<Queue> queue, std::shared_ptr<Event> event,
                                         Queue::CallbackType kind) { onQueueEvent(queue, event, kind); });
    networkEventGroup.setRoomCallback([this] { queueRoom_.set(); });
    fileEventGroup.setRoomCallback([this] { queueRoom_.set(); });
}

// For example, a cache of 1000 events per destination at an average size of 8192 bytes gives each
// queue 8,192,000 bytes. The max keeps at least 1 byte when either setting is 0.
void AgentService::splitQueues(const std::vector<DestinationConfig>& destinations, QueueGroup& networkGroup,
                               QueueGroup& fileGroup)
{
    // The setting names memory: so many events of the agent's average size. The queues count the bytes their events
    // really hold (a few hundred each, not the average's 8 KiB), so the same memory holds many more of them.
    const std::size_t bytes = std::max<std::size_t>(
        1, static_cast<std::size_t>(settings.getCachePerDestination()) * settings.getAverageEventSize());
    // The event count is left unbounded, so only the byte budget limits a queue.
    const std::size_t capacity = std::numeric_limits<std::size_t>::max();
    std::vector<DestinationConfig> network, files;
    // Destinations of any kind other than network or file are left out of both groups.
    for (const auto& destination : destinations) {
        if (destination.kind == DestinationConfig::networkKind) {
            network.push_back(destination);
        } else if (destination.kind == DestinationConfig::fileKind) {
            files.push_back(destination);
        }
    }
    eventCache->configureQueues(networkGroup, capacity, network, bytes);
    eventCache->configureQueues(fileGroup, capacity, files, bytes);
}

unsigned AgentService::sendEvent(const std::shared_ptr<Event>& event) { return queueEvent(event); }

// Results are 0 for refused, 1 for queued, and 2 for a queue that has just become full, as the
// comments below read them. A network refusal returns 0 before the file queues see the event. With
// only file queues, their result is returned as it is. A network result of 2 stays 2 whatever the
// files return.
unsigned AgentService::queueEvent(const std::shared_ptr<Event>& event)
{
    std::shared_lock groups(groupsMutex);
    if (networkEventGroup.isEmpty() && fileEventGroup.isEmpty()) return 0;
    event->stampTime();
    event->setUseUtc(useUtc);
    event->setEventSourceId(eventSourceIdEnabled ? 1 : 0, eventSourceId);

    int result = 0;
    if (!networkEventGroup.isEmpty()) {
        result = networkEventGroup.push(event);
        if (result == 0) return 0;
    }
    if (!fileEventGroup.isEmpty()) {
        const int fileResult = fileEventGroup.push(event);
        if (networkEventGroup.isEmpty()) {
            result = fileResult;
        } else if (fileResult == 2 && result == 1) {
            // A file queue that has just become full has the reader wait for room as well, so a file slower than
            // the collectors still keeps every event of a burst. One that refuses (it stays full) holds back nobody.
            result = 2;
        }
    }
    return static_cast<unsigned>(result);
}

// Runs at most once per `seconds`. With the last check at 1000 and seconds = 60, the call at 1060
// returns false and the one at 1061 checks. A fresh copy of the settings is loaded and compared. A
// failed load or any exception counts as "unchanged", so an unreadable file never triggers a
// reset. Only a real difference returns true; otherwise the host IP is refreshed.
bool AgentService::internalResetCheck(std::uint32_t seconds)
{
    const std::int64_t now = nowSeconds();
    if (!lastResetCheck || *lastResetCheck + static_cast<std::int64_t>(seconds) >= now) return false;
    lastResetCheck = now;

    bool equal = true;
    try {
        auto stored = settings.clone();
        if (!stored->load(1)) throw std::runtime_error("load failed");
        equal = settings.compare(*stored);
    } catch (...) {
        VLOG(Severity::info, "---") << "Settings load or comparison failed. Continue to run with existing settings";
        equal = true;
    }
    if (equal) {
        settings.refreshHostIP();
        return false;
    }
    VLOG(Severity::info, "---") << "Agent Internal Reset";
    return true;
}

void AgentService::onDestinationsChanged(bool allUnavailable)
{
    if (allUnavailable) {
        VLOG(Severity::warning, "---") << "All configured destinations have become unavailable.";
    } else {
        VLOG(Severity::info, "---") << "One or more destinations have become available.";
    }
}

// ---- Heartbeats and notices ----

std::shared_ptr<HeartBeatEvent> AgentService::makeHeartBeatEvent(const std::string& level, const std::string& text)
{
    // Each notice carries the current host IP, agent name and version.
    return std::make_shared<HeartBeatEvent>(settings.getHostIP(), level, settings.getAgentName(), settings.getVersion(),
                                            text);
}

// Returns false when there are no heartbeat queues at all, so notices never reach the regular
// event queues without them. The text is masked before it enters the event.
bool AgentService::sendAgentNotice(const std::string& text, const std::string& level)
{
    std::shared_lock groups(groupsMutex);
    if (networkHeartbeatGroup.isEmpty() && fileHeartbeatGroup.isEmpty()) return false;
    const bool heartbeat = boost::algorithm::iequals(level, "HEARTBEAT");
    std::shared_ptr<Event> event = makeHeartBeatEvent(level, maskSecrets(text));
    event->setUseUtc(useUtc);
    event->setEventSourceId(eventSourceIdEnabled ? 1 : 0, eventSourceId);

    bool queued = false;
    if (!networkHeartbeatGroup.isEmpty()) {
        // A plain notice counts as queued on this side whatever the queues said; their refusals are counted there.
        const int result = networkHeartbeatGroup.push(event);
        // A heartbeat counts as queued here only if a network queue accepted it.
        if (!heartbeat || result != 0) queued = true;
    }
    if (!fileHeartbeatGroup.isEmpty()) {
        // Plain notices go to the regular files, never into the heartbeat log.
        if (heartbeat) {
            if (fileHeartbeatGroup.push(event) != 0) queued = true;
        } else {
            fileEventGroup.push(event);
            queued = true;
        }
    }
    // refusedNotices counts the notices no queue took.
    if (!queued) {
        ++refusedNotices;
        return false;
    }
    // Heartbeats are echoed on the HEARTBEAT channel, which handleLogRecord prints to standard
    // output without counting them.
    if (heartbeat) VLOG(Severity::trace, "HEARTBEAT") << event->toString();
    // The last queued notice is kept for getLastNotice, and the mutex guards its pointer against
    // readers on other threads.
    std::lock_guard lock(noticeMutex);
    lastNotice = event;
    return true;
}

std::shared_ptr<Event> AgentService::getLastNotice()
{
    std::lock_guard lock(noticeMutex);
    return lastNotice;
}

// The exclusive lock is released before heartbeatMark because that sends notices, and
// sendAgentNotice takes the same mutex shared.
void AgentService::configureHeartbeats(std::uint32_t minutes)
{
    const auto destinations = settings.getHeartbeatDestinations(false);
    {
        std::unique_lock groups(groupsMutex);
        splitQueues(destinations, networkHeartbeatGroup, fileHeartbeatGroup);
    }
    heartbeatMark(minutes, false);
}

// The interval in seconds is minutes × timings.minute; with a 60-second minute, 5 gives 300. Any
// change of interval sends one announcement and restarts the timer. When heartbeats are on and due
// (last + 300 < now) a "Mark" is sent unless stopping. When not due and not stopping, the call
// returns early. Otherwise the repeated-message counts are sent and cleared. When heartbeats are
// off, an INFO "Mark" goes out every disabledMarkInterval or on stop; in between, the counts are
// dropped unsent.
void AgentService::heartbeatMark(std::uint32_t minutes, bool stop)
{
    const std::int64_t seconds = static_cast<std::int64_t>(minutes) * timings.minute.count();
    const std::int64_t now = nowSeconds();
    if (!lastMarkTime) lastMarkTime = now;

    if (seconds != static_cast<std::int64_t>(heartbeatInterval)) {
        std::string text;
        if (heartbeatInterval == 0) {
            text = "Mark - Heartbeats have been enabled and will be sent every " + std::to_string(minutes) +
                   " minutes(s)";
        } else if (minutes != 0) {
            text = "Mark - Heartbeat interval changed and will now be sent every " + std::to_string(minutes) +
                   " minute(s)";
        } else {
            text = "Heartbeats have been disabled";
        }
        sendAgentNotice(text, heartbeatLevel);
        heartbeatInterval = static_cast<std::uint32_t>(seconds);
        lastMarkTime = now;
        return;
    }

    if (seconds != 0) {
        if (*lastMarkTime + seconds < now) {
            if (!stop) {
                sendAgentNotice("Mark", heartbeatLevel);
                lastMarkTime = now;
            }
        } else if (!stop) {
            return;
        }
        std::lock_guard lock(messageMutex);
        flushCounts(repeatCounts);
        return;
    }

    if (*lastMarkTime + timings.disabledMarkInterval.count() < now || stop) {
        sendAgentNotice("Mark", "INFO");
        lastMarkTime = now;
    } else {
        std::lock_guard lock(messageMutex);
        repeatCounts.clear();
    }
}

// Each counted entry is sent with its own severity, as "text (N times)", and then the map is
// cleared. The callers for repeatCounts hold messageMutex.
void AgentService::flushCounts(std::map<std::string, LogMessageEntry>& counts)
{
    for (const auto& [message, entry] : counts) sendAgentNotice(countedText(entry), entry.severity);
    counts.clear();
}

// Only rate-limit events from queues whose destination enables notices are counted. One notice is
// sent at most per notifyMsgFrequency minutes (10 gives 600 s), and it reports the count since the
// last notice before the count restarts at 0.
void AgentService::onQueueEvent(std::shared_ptr<Queue> queue, std::shared_ptr<Event> event, Queue::CallbackType kind)
{
    if (kind != Queue::rateLimitReached || !queue) return;
    const RateLimits limits = queue->destinationConfig().rateLimits;
    if (!limits.notifyEnabled) return;
    ++epsCount;
    const std::int64_t now = nowSeconds();
    const std::int64_t frequency = static_cast<std::int64_t>(limits.notifyMsgFrequency) * timings.minute.count();
    if (lastEpsNotice.load() + frequency < now) {
        sendAgentNotice("EPS event occured " + std::to_string(epsCount) + " times with EPS = " +
                            std::to_string(limits.getLimit()),
                        "INFO");
        lastEpsNotice = now;
        epsCount = 0;
    }
}

// The site pointer is copied under its mutex, so the site stays alive while it is used without
// holding that lock.
void AgentService::reportCoreEventStatus()
{
    std::shared_ptr<WebSite> site;
    {
        std::lock_guard lock(siteMutex);
        site = webSite;
    }
    if (!site) {
        VLOG(Severity::error, "---") << "AgentService: _website is null";
        return;
    }
    auto agentSite = std::dynamic_pointer_cast<AgentWebSite>(site);
    if (!agentSite) return;
    const std::string notice = objectiveInitFailed ? "Objective init failed" : "";
    std::string previous;
    {
        std::lock_guard lock(coreNoticeMutex);
        // Swapping the posted text under its own mutex lets concurrent calls each remove exactly
        // the notice they replaced. The FATAL log line is written only when the text changes, not
        // on every repeat call.
        previous = std::exchange(postedCoreNotice, notice);
    }
    NotificationArea& area = agentSite->getNotificationArea();
    // Only the core's own notice is withdrawn: a refusal a page posted before its redirect must reach the page.
    if (!previous.empty()) area.removeMessage(previous, 4);
    if (notice.empty()) return;
    if (previous != notice) VLOG(Severity::error, "---") << "FATAL ERROR: " << notice;
    area.addMessage(notice, 4, false);
}

// ---- Secrets ----

void AgentService::refreshSecrets()
{
    // The keys are gathered first and then swapped in whole under the lock, so maskSecrets never
    // sees a half-built list.
    std::vector<std::string> found;
    for (const auto& destination : settings.getDestinations())
        if (!destination.target.authKey.empty()) found.push_back(destination.target.authKey);
    const std::string managerKey = settings.getManagerAuthKey();
    if (!managerKey.empty()) found.push_back(managerKey);
    std::lock_guard lock(secretMutex);
    secrets = std::move(found);
}

// Every occurrence of each key of at least 4 characters is replaced by maskSecret of that key. The
// search resumes after the inserted mask, so a mask that contains the key is not found again.
std::string AgentService::maskSecrets(std::string text)
{
    std::lock_guard lock(secretMutex);
    for (const auto& secret : secrets) {
        // A very short key would mask ordinary words; such keys are refused by the validators anyway.
        if (secret.size() < 4) continue;
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
            const std::string mask = maskSecret(secret);
            text.replace(at, secret.size(), mask);
            at += mask.size();
        }
    }
    return text;
}

// ---- The agent-log sink and the debug log ----

void AgentService::setupLogSink()
{
    // Name and version are kept in members that the formatter and the debug log lines both use.
    // The backend captures this, so the sink must be released before the service goes away, as the
    // destructor does.
    logAgentName = settings.getAgentName();
    logAgentVersion = settings.getVersion();
    auto sink = std::make_shared<log::formatted_sink>(
        log::sink_backend([this](const log::AgentLogRecord& record, const std::string& line) {
            handleLogRecord(record, line);
        }),
        log::sink_formatter(logAgentName, logAgentVersion));
    sink->attach();
    logSink = std::move(sink);
}

void AgentService::releaseLogSink()
{
    if (!logSink) return;
    logSink->release();
    logSink.reset();
}

// Records on the HEARTBEAT channel go only to standard output. Because that return comes before
// any lock, the heartbeat echo in sendAgentNotice can run while heartbeatMark holds messageMutex.
void AgentService::handleLogRecord(const log::AgentLogRecord& record, const std::string& line)
{
    if (record.channel == "HEARTBEAT") {
        std::cout << line << std::endl;
        return;
    }
    LogMessageEntry entry;
    entry.message = record.message;
    entry.timeText = record.timeText;
    entry.severity = severityText(record.severity);
    entry.count = 1;
    // A record without a readable time stamp is kept as of now.
    if (!parseLogTimestamp(entry))
        entry.timeTicks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() /
                          100;

    {
        std::lock_guard lock(debugMutex);
        if (debugLogFd >= 0)
            writeAll(debugLogFd, maskSecrets(logAgentName + "-" + logAgentVersion + " [" + entry.severity + "][" +
                                             entry.timeText + "] " + entry.message + "\n"));
    }

    // Error records are sent at once the first time they are seen. A second occurrence sends one
    // "repetitive" notice; later ones are only counted. Once errorRepeatWindow has passed since
    // the last flush, the counts so far go out as "(N times)" notices and the map restarts. For
    // example, with a 300-second window, an error logged three times yields two immediate notices
    // and then "… (3 times)".
    if (record.severity && *record.severity >= static_cast<int>(Severity::error)) {
        const std::int64_t now = nowSeconds();
        if (lastErrorFlush + timings.errorRepeatWindow.count() < now) {
            flushCounts(errorRepeatCounts);
            lastErrorFlush = now;
        }
        auto found = errorRepeatCounts.find(entry.message);
        if (found == errorRepeatCounts.end()) {
            sendAgentNotice(line, entry.severity);
            errorRepeatCounts.emplace(entry.message, entry);
        } else {
            if (found->second.count == 1)
                sendAgentNotice(line + " (repetitive: blocked for up to " +
                                    std::to_string(timings.errorRepeatWindow.count()) + " seconds)",
                                entry.severity);
            ++found->second.count;
        }
        std::lock_guard lock(messageMutex);
        recentErrors.push_back(entry);
        // Both recent lists are bounded by recentMessageLimit, with the oldest entry dropped
        // first.
        if (recentErrors.size() > recentMessageLimit) recentErrors.pop_front();
        return;
    }

    std::lock_guard lock(messageMutex);
    auto found = repeatCounts.find(entry.message);
    if (found == repeatCounts.end()) {
        repeatCounts.emplace(entry.message, entry);
        // More than repeatCountLimit distinct messages sends the counts at once; otherwise the
        // heartbeat marks send them.
        if (repeatCounts.size() > repeatCountLimit) flushCounts(repeatCounts);
    } else {
        ++found->second.count;
    }
    recentMessages.push_back(entry);
    if (recentMessages.size() > recentMessageLimit) recentMessages.pop_front();
}

// Accepts a four-digit year, a three-letter English month abbreviation, the day and hh:mm:ss,
// optionally followed by a dot and digits only. %3c reads exactly three characters, and the zeroed
// array supplies their terminator; %n records where the fixed part ended.
bool AgentService::parseLogTimestamp(LogMessageEntry& entry)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int year = 0, day = 0, hours = 0, minutes = 0, seconds = 0, consumed = 0;
    char month[4] = {};
    const std::string& text = entry.timeText;
    if (std::sscanf(text.c_str(), "%4d-%3c-%2d %2d:%2d:%2d%n", &year, month, &day, &hours, &minutes, &seconds,
                    &consumed) != 6)
        return false;
    int monthNumber = -1;
    for (int i = 0; i < 12; ++i)
        if (std::string(month) == months[i]) monthNumber = i;
    if (monthNumber < 0) return false;
    long micro = 0;
    const std::string rest = text.substr(static_cast<std::size_t>(consumed));
    if (!rest.empty()) {
        if (rest[0] != '.' || rest.size() == 1 || rest.find_first_not_of("0123456789", 1) != std::string::npos)
            return false;
        micro = std::stol(rest.substr(1, 6));
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = monthNumber;
    tm.tm_mday = day;
    tm.tm_hour = hours;
    tm.tm_min = minutes;
    tm.tm_sec = seconds;
    // The time is taken as local time, and tm_isdst = -1 lets mktime decide on daylight saving.
    // The result is seconds × 10^7 plus the fraction's count × 10, in 100-ns ticks.
    tm.tm_isdst = -1;
    const std::time_t since = std::mktime(&tm);
    if (since == static_cast<std::time_t>(-1)) return false;
    entry.timeTicks = static_cast<std::int64_t>(since) * 10000000 + static_cast<std::int64_t>(micro) * 10;
    return true;
}

std::vector<std::shared_ptr<Destination>> AgentService::destinations() { return destinationManager->destinations(); }

void AgentService::getRecentMessages(std::vector<LogMessageEntry>& messages, std::vector<LogMessageEntry>& errors)
{
    const std::uint32_t minutes = settings.getInt(Section::Config, ConfigKey::HeartBeat);
    // Messages are kept for one heartbeat interval, or for recentMessageAge when heartbeats are
    // off; errors are always kept for recentMessageAge. Ages in seconds are scaled by 10^7 to
    // ticks, so 5 minutes is 300 s, or 3,000,000,000 ticks.
    const std::int64_t messageAge =
        minutes != 0 ? static_cast<std::int64_t>(minutes) * timings.minute.count() : timings.recentMessageAge.count();
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() /
        100;
    std::lock_guard lock(messageMutex);
    // Pruning is done in place, so expired entries leave the stored lists as well as the copies
    // returned.
    std::erase_if(recentMessages, [&](const LogMessageEntry& e) { return e.timeTicks < now - messageAge * 10000000; });
    std::erase_if(recentErrors, [&](const LogMessageEntry& e) {
        return e.timeTicks < now - timings.recentMessageAge.count() * 10000000;
    });
    messages.assign(recentMessages.begin(), recentMessages.end());
    errors.assign(recentErrors.begin(), recentErrors.end());
}

void AgentService::getRecentMessages(std::vector<ConsoleLogMessage>& messages, std::vector<ConsoleLogMessage>& errors)
{
    std::vector<LogMessageEntry> recent, critical;
    getRecentMessages(recent, critical);
    // Each entry is converted into the console's message type as it is assigned.
    messages.assign(recent.begin(), recent.end());
    errors.assign(critical.begin(), critical.end());
}

bool AgentService::startDebugLog(const std::string& path, std::uint32_t minutes, std::string& errorText)
{
    const auto fail = [&] {
        errorText = "Cannot enable the debug log : " + path +
                    " : unable to open or write to file. Please try a different log path.";
        VLOG(Severity::error, "---") << errorText;
        return false;
    };
    // watcherMutex is held throughout, so two starts, or a start and the destructor, never handle
    // debugWatcher at once.
    std::lock_guard watcher(watcherMutex);
    {
        std::lock_guard lock(debugMutex);
        if (debugLogFd >= 0) return fail();
    }
    // The watcher of an earlier log has seen its file closed and is ending.
    if (debugWatcher.joinable()) debugWatcher.join();

    std::lock_guard lock(debugMutex);
    // The log holds every record of the agent: readable by its owner only, and never written through a link.
    const std::string local = WindowsPath::toLocal(path).string();
    if (local.empty()) return fail();
    const int fd = ::open(local.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail();
    if (!writeAll(fd, "Vexil debug log started\n")) {
        ::close(fd);
        return fail();
    }
    debugLogFd = fd;
    debugLogMinutes = minutes;
    debugLogStart = std::chrono::system_clock::now();
    // The end time is start + minutes × timings.minute; watchDebugLog closes the log once it is
    // reached.
    debugLogEnd = debugLogStart + timings.minute * minutes;
    debugLoggingActive = true;
    applyLogLevels("9");
    // The watcher thread is joined by the next startDebugLog or by the destructor.
    debugWatcher = std::thread([this] { watchDebugLog(); });
    VLOG(Severity::info, "---") << "Debug log started at " << path << " for " << minutes << " minutes";
    return true;
}

void AgentService::watchDebugLog()
{
    {
        std::unique_lock lock(debugMutex);
        // wait_for releases debugMutex while sleeping, so records are still written. The loop ends
        // early when stopDebugLog closes the file and notifies debugWake.
        while (debugLogFd >= 0 && std::chrono::system_clock::now() < debugLogEnd)
            debugWake.wait_for(lock, timings.debugLogPoll);
    }
    // stopDebugLog takes debugMutex itself, so it is called only after the scoped lock has ended.
    stopDebugLog();
}

void AgentService::stopDebugLog()
{
    std::lock_guard lock(debugMutex);
    // This is a no-op once the log is closed, which is why both the watcher and the destructor may
    // call it.
    if (debugLogFd < 0) return;
    debugLoggingActive = false;
    // The configured level, also when the command line gave another one.
    applyLogLevels(std::to_string(settings.getInt(Section::Config, ConfigKey::AgentLog)));
    writeAll(debugLogFd, "Vexil debug log stopped\n");
    ::close(debugLogFd);
    // An fd of -1 marks the log closed for handleLogRecord, startDebugLog and debugLogRemaining.
    debugLogFd = -1;
    debugWake.notify_all();
}

bool AgentService::debugLogRemaining(std::int64_t& seconds)
{
    std::lock_guard lock(debugMutex);
    if (debugLogFd < 0) {
        seconds = 0;
        return false;
    }
    // For a 30-minute log started 10 minutes ago this gives 1200. Past the end time, before the
    // watcher closes the file, the value is negative while the result is still true.
    seconds = std::chrono::duration_cast<std::chrono::seconds>(debugLogStart + timings.minute * debugLogMinutes -
                                                               std::chrono::system_clock::now())
                  .count();
    return true;
}

}  // namespace Vexil
