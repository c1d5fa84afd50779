#pragma once
// The generic agent core: owns what does not depend on what is audited (the event cache and its four queue groups,
// the destination manager, the manager link, the web console, the agent-log sink, the debug log, heartbeats and
// notices), starts and stops them in a fixed order and stamps and queues every event the service produces.
//
// Threads: the service thread calls start, stop, shutdown, sendEvent, internalResetCheck and heartbeatMark; the
// destination manager thread calls onQueueEvent and onDestinationsChanged; the log sink's own thread runs
// handleLogRecord; web server threads call the accessors and the debug-log operations.

#include "common/ThreadSynchronization.h"
#include "common/platform/ManualResetEvent.h"
#include "web/agent/AgentConsoleCore.h"
#include "events/DeliveryTimings.h"
#include "events/Queue.h"
#include "events/QueueGroup.h"
#include "remote/ManagedAgent.h"
#include "service/LockableBuffer.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace Vexil {

class AgentSettings;
class DestinationManager;
class Event;
class EventCache;
class HeartBeatEvent;
class QMCHandler;
struct SettingError;
class WebServer;
class WebSite;
struct DestinationConfig;

namespace log {
class formatted_sink;
struct AgentLogRecord;
}  // namespace log

// One agent-log message as the agent core keeps it for repeat counting and the console's log page (timeText
// "2026-Dec-13 16:56:40[.123456]"), with the time it was recorded.
struct LogMessageEntry : ConsoleLogMessage {
    std::int64_t timeTicks = 0;  // 100 ns units since 1970-01-01 UTC
};

// The waits the design fixes. The program runs with these defaults; tests shorten them.
struct AgentServiceTimings {
    DeliveryTimings delivery;
    // The unit of Config "HeartBeat" and of a destination's notice frequency.
    std::chrono::seconds minute{60};
    // With heartbeats off, the plain "Mark" notice goes out at most this often.
    std::chrono::seconds disabledMarkInterval{3600};
    // A repeated error is sent once, then summarised after this window.
    std::chrono::seconds errorRepeatWindow{600};
    // Age of the recent critical errors, and of recent messages while heartbeats are off.
    std::chrono::seconds recentMessageAge{600};
    // How often the debug-log watcher looks at the end time.
    std::chrono::milliseconds debugLogPoll{1000};
};

class AgentService : public ThreadSynchronization, public AgentConsoleCore, public ManagedAgent {
public:
    using NamedBuffers = std::map<std::string, std::unique_ptr<LockableBuffer>>;

    static constexpr std::size_t recentMessageLimit = 1000;
    static constexpr std::size_t repeatCountLimit = 10000;

    explicit AgentService(AgentSettings& settings, const AgentServiceTimings& timings = {});
    ~AgentService() override;

    // ---- Slots, in the order of the design ----
    void requestRestart() override = 0;
    // Takes a managed configuration whole, or nothing of it: false with the setting errors of the values it refused.
    bool applyRemoteSettings(const boost::property_tree::ptree& tree, std::vector<SettingError>& errors,
                             bool& changed) override = 0;
    virtual void start();
    virtual void stop();
    // Stops and starts again what a change of configuration touches; the destinations it leaves unchanged keep
    // delivering throughout.
    virtual void reset();
    virtual void shutdown();
    virtual bool isRunning() = 0;
    virtual bool isResetIdle() = 0;
    // True when the configuration in the registry differs from the running one (checked at most once per interval).
    virtual bool internalResetCheck(std::uint32_t seconds);
    virtual void onQueueEvent(std::shared_ptr<Queue> queue, std::shared_ptr<Event> event, Queue::CallbackType kind);
    virtual void onDestinationsChanged(bool allUnavailable);
    virtual std::shared_ptr<WebSite> createWebSite() = 0;
    virtual std::shared_ptr<HeartBeatEvent> makeHeartBeatEvent(const std::string& level, const std::string& text);

    // The log levels given on the command line; when set they replace Config "AgentLog" at every start.
    void setLogLevelOverride(const std::string& spec) { logLevelOverride = spec; }

    // 0 not queued (hold the event and offer it again), 1 queued, 2 queued and a queue is now full.
    unsigned sendEvent(const std::shared_ptr<Event>& event);
    // Set by the delivery thread once an event queue that refused an event, or became full, has room again: the
    // reader waits on it instead of waiting out a fixed time. The reader resets it.
    ManualResetEvent& queueRoom() { return queueRoom_; }
    unsigned queueEvent(const std::shared_ptr<Event>& event);

    // Heartbeats and notices.
    bool sendAgentNotice(const std::string& text, const std::string& level);
    void configureHeartbeats(std::uint32_t minutes);
    void heartbeatMark(std::uint32_t minutes, bool stop);
    // Posts the core's own problem to the console's notification area, or withdraws the one it posted before;
    // the pages' own messages stay.
    void reportCoreEventStatus() override;
    // Set by the service after each attempt to start its objectives: while set every page shows
    // "Objective init failed".
    void setObjectiveInitFailed(bool failed) { objectiveInitFailed = failed; }
    std::shared_ptr<Event> getLastNotice();
    // The last notice that went through the heartbeat queues (the console's destination summary shows its time).
    std::shared_ptr<const Event> lastHeartbeat() override { return getLastNotice(); }
    // Notices that no queue took.
    std::uint64_t refusedNoticeCount() const { return refusedNotices.load(); }

    // Agent log and debug log.
    void getRecentMessages(std::vector<LogMessageEntry>& messages, std::vector<LogMessageEntry>& errors);
    void getRecentMessages(std::vector<ConsoleLogMessage>& messages, std::vector<ConsoleLogMessage>& errors) override;
    // The file is named as the settings name it (a Windows path, "C:\\Logs/VexilDebug_....log"); it lies on the
    // host's drive folder.
    bool startDebugLog(const std::string& path, std::uint32_t minutes, std::string& errorText) override;
    void stopDebugLog() override;
    bool debugLogRemaining(std::int64_t& seconds) override;
    // False when the time text cannot be read; the entry is then unchanged.
    static bool parseLogTimestamp(LogMessageEntry& entry);

    EventCache& getEventCache() { return *eventCache; }
    DestinationManager& getDestinationManager() { return *destinationManager; }
    // The destination manager's destinations with their states, for the console.
    std::vector<std::shared_ptr<Destination>> destinations() override;
    NamedBuffers& getNamedBuffers() { return namedBuffers; }

    void stopWebConsole();
    // The port the console listens on; 0 while it does not run.
    unsigned short webConsolePort() const;
    void saveEventCaches();
    void configureEventQueues();
    void splitQueues(const std::vector<DestinationConfig>& destinations, QueueGroup& networkGroup,
                     QueueGroup& fileGroup);

    // The sink's feeding thread hands every record here, one at a time.
    void handleLogRecord(const log::AgentLogRecord& record, const std::string& line);

    // Saved at the next start; set by shutdown and by the service before each of its starts.
    bool saveSettingsOnStart = true;

protected:
    // Rebuilds the web console at every start.
    virtual void startWebConsole();

    AgentSettings& settings;

private:
    using LocalTime = std::chrono::system_clock::time_point;

    // What stop and reset do first: the configuration saved, the heartbeat stop mark written.
    void beginStop();
    void setupLogSink();
    void releaseLogSink();
    // Sends "<message> (<count> times)" for every entry and empties the map. The caller holds what guards it.
    void flushCounts(std::map<std::string, LogMessageEntry>& counts);
    void watchDebugLog();
    // Replaces every configured secret (destination and manager keys) in the text.
    std::string maskSecrets(std::string text);
    void refreshSecrets();
    std::int64_t nowSeconds() const;
    // The local folder of Config "CachePath"; empty (logged) when it names none.
    std::string cacheDirectory();

    AgentServiceTimings timings;
    std::shared_ptr<EventCache> eventCache;
    std::unique_ptr<DestinationManager> destinationManager;
    std::unique_ptr<QMCHandler> managerLink;
    NamedBuffers namedBuffers;
    std::string logLevelOverride;
    bool useUtc = false;
    bool eventSourceIdEnabled = false;
    std::string eventSourceId;
    std::optional<std::int64_t> lastResetCheck;
    std::shared_ptr<log::formatted_sink> logSink;
    std::string logAgentName;
    std::string logAgentVersion;

    std::mutex noticeMutex;  // lastNotice, written by three threads
    std::shared_ptr<Event> lastNotice;
    std::atomic<bool> objectiveInitFailed{false};
    std::mutex coreNoticeMutex;  // postedCoreNotice, read and written by page handlers
    std::string postedCoreNotice;
    std::mutex siteMutex;  // webSite, read by web server threads
    std::shared_ptr<WebSite> webSite;
    std::unique_ptr<WebServer> webServer;

    // The groups change only on the service thread, but the log sink and the destination manager push notices
    // into them meanwhile: changes take this exclusively, pushes shared.
    std::shared_mutex groupsMutex;
    QueueGroup networkEventGroup;
    QueueGroup fileEventGroup;
    QueueGroup networkHeartbeatGroup;
    QueueGroup fileHeartbeatGroup;
    ManualResetEvent queueRoom_;

    std::uint32_t heartbeatInterval = 0;
    std::optional<std::int64_t> lastMarkTime;
    std::atomic<std::int64_t> lastEpsNotice{0};
    std::uint32_t epsCount = 0;
    std::atomic<std::uint64_t> refusedNotices{0};

    std::mutex debugMutex;
    std::condition_variable debugWake;
    int debugLogFd = -1;
    LocalTime debugLogStart;
    LocalTime debugLogEnd;
    std::uint32_t debugLogMinutes = 0;
    std::mutex watcherMutex;  // the watcher thread object; taken before debugMutex, never inside it
    std::thread debugWatcher;

    std::int64_t lastErrorFlush;
    std::mutex messageMutex;
    std::map<std::string, LogMessageEntry> repeatCounts;
    std::map<std::string, LogMessageEntry> errorRepeatCounts;
    std::list<LogMessageEntry> recentMessages;
    std::list<LogMessageEntry> recentErrors;

    std::mutex secretMutex;
    std::vector<std::string> secrets;
};

}  // namespace Vexil
