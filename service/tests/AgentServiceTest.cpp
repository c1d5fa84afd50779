// The agent core over the service's registry layers in a temporary system root, with real collectors: start and
// stop order, the event hand-off, cache files across a restart, heartbeats, notices and the agent-log handler.

#include "service/AgentService.h"

#include "common/Logging.h"
#include "events/DestinationConfig.h"
#include "events/EventCache.h"
#include "events/HeartBeatEvent.h"
#include "settings/RegistrySource.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"
#include "settings/tests/AgentSettingsTestSupport.h"
#include "testing/support/RsyslogPeer.h"
#include "testing/support/TestSupport.h"
#include "common/PasswordAuth.h"
#include "web/agent/AgentWebSite.h"
#include "web/agent/tests/SiteBrowser.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

VEXIL_FILE_LOGGER()

using namespace std::chrono_literals;
using namespace Vexil;
using namespace Vexil::test;
using http::server::method_post;
using http::server::reply;

namespace {

// Replaces the process-level behaviour the core asks for: restart requests do nothing, remote
// settings are always refused, and the agent always reports that it is running and idle for a
// reset. Only the web site is real, and it is kept so tests can reach its pages and notices.
class TestAgentService : public AgentService {
public:
    using AgentService::AgentService;
    void requestRestart() override {}
    bool applyRemoteSettings(const boost::property_tree::ptree&, std::vector<Vexil::SettingError>&, bool&) override { return false; }
    bool isRunning() override { return true; }
    bool isResetIdle() override { return true; }
    std::shared_ptr<WebSite> createWebSite() override
    {
        // Each start creates a new site. lastSite always holds the most recent one.
        lastSite = std::make_shared<AgentWebSite>(*this, settings, "MSSQL");
        return lastSite;
    }
    std::shared_ptr<AgentWebSite> lastSite;
};

// A TCP collector whose port is bound from the start but refuses connections until it listens.
class LateTcpCollector {
public:
    // The address is zeroed, so the port is 0 and the kernel picks a free loopback port.
    // getsockname reads the chosen port back. Because listen is not called yet, connections to the
    // port are refused until the test calls listen.
    LateTcpCollector()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    // The socket is shut down before the join so that a reader still blocked in accept can return.
    // The descriptor is closed only after the thread has finished with it.
    ~LateTcpCollector()
    {
        ::shutdown(fd_, SHUT_RDWR);
        if (reader_.joinable()) reader_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // The reader accepts one connection only. It keeps everything that arrives until the peer
    // closes, so later connections are not read.
    void listen()
    {
        ::listen(fd_, 4);
        reader_ = std::thread([this] {
            const int peer = ::accept(fd_, nullptr, nullptr);
            if (peer < 0) return;
            char buffer[4096];
            for (ssize_t n; (n = ::read(peer, buffer, sizeof buffer)) > 0;) {
                // The lock is needed because the test calls received() while the reader is still
                // appending.
                std::lock_guard lock(mutex_);
                received_.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(peer);
        });
    }
    std::string received()
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::string received_;
};

// With an empty key, the default, the destination is set up without authentication.
DestinationConfig tcpDestination(std::uint16_t port, const std::string& authKey = "")
{
    DestinationConfig destination;
    destination.kind = DestinationConfig::networkKind;
    destination.target.protocol = Protocol::TCP;
    destination.target.host = "127.0.0.1";
    destination.target.port = port;
    destination.target.authKey = authKey;
    return destination;
}

// The name is used as given, without a stamp. filesNamed still finds the file by its prefix.
DestinationConfig fileDestination(const std::string& path)
{
    DestinationConfig destination;
    destination.kind = DestinationConfig::fileKind;
    destination.file.path = path;
    destination.file.stampFileNames = false;
    return destination;
}

// A heartbeat event is used as a plain event that carries the message text, so the tests can
// search for that text at the destinations.
std::shared_ptr<Event> auditEvent(const std::string& message)
{
    return std::make_shared<HeartBeatEvent>("db01", "INFO", "MSSQL", "5.8.1", message);
}

bool anyContains(const std::vector<std::string>& lines, const std::string& text)
{
    for (const auto& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

std::size_t countContaining(const std::vector<std::string>& lines, const std::string& text)
{
    std::size_t n = 0;
    // The bool from the comparison adds 0 or 1 for each line.
    for (const auto& line : lines) n += line.find(text) != std::string::npos;
    return n;
}

std::vector<std::string> fileLines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class AgentServiceTest : public testing::Test {
protected:
    // The static makes initLogging run once per process, however many times the suite set-up runs.
    static void SetUpTestSuite()
    {
        // The record attributes the agent line reads (time stamp) come with the program's logging set-up.
        static const bool once = (initLogging("MSSQL", "5.8.1"), true);
        (void)once;
    }

    AgentServiceTest()
    {
        // The fake host has one adapter with one address.
        probe->table = {FakeHostProbe::adapter(adapterA, {"10.0.0.5"}, true)};
        // The timings are shortened so that retries, the agent's minute and the repeat window pass
        // in seconds. The heartbeat and debug-log tests depend on the one-second minute.
        timings.delivery.queueCheck = 50ms;
        timings.delivery.connectDelay = 100ms;
        timings.delivery.resolveDelay = 100ms;
        timings.delivery.rateLimitRetry = 10ms;
        timings.minute = 1s;
        timings.errorRepeatWindow = 1s;
        timings.debugLogPoll = 20ms;
        // The configuration reads the temporary system root through the fake host rather than the
        // real machine.
        config = std::make_unique<WindowsMSSQLConfiguration>(ClusterInstanceInfo{}, &system);
        config->setHostAddressTiming({10, std::chrono::milliseconds(20)});
        // The same registry layers, in the same order, as the program entry builds for the
        // service.
        for (const auto& layer : Cfg::serviceLayerKeys(Cfg::serviceName())) {
            sources.push_back(std::make_unique<RegistrySource>(layer.path, layer.writable));
            config->addSource(static_cast<std::uint8_t>(layer.level), sources.back().get(), layer.name,
                              layer.schemaVersion);
        }
        // The first load reads the layers as they are, before any test has written to them.
        EXPECT_TRUE(config->load(0));
    }

    // Writes the destinations and values into the local registry layer, as the console does.
    void configure(const std::vector<DestinationConfig>& destinations,
                   const std::vector<std::tuple<std::string, std::string, std::string>>& values)
    {
        // Saving and then loading again means the agent sees the values as the registry holds
        // them, not only as they were set in memory.
        config->setDestinations(destinations);
        for (const auto& [section, key, value] : values) config->setString(section, key, value);
        ASSERT_TRUE(config->save());
        ASSERT_TRUE(config->load(0));
    }

    // File destinations put the date into the name: the one file of the temporary folder whose name starts so.
    std::string filesNamed(const std::string& start) const
    {
        // rfind with position 0 is a prefix test. When no file matches, a path that does not exist
        // is returned, so the callers see no lines.
        for (const auto& entry : std::filesystem::directory_iterator(files.path()))
            if (entry.path().filename().string().rfind(start, 0) == 0) return entry.path().string();
        return files.file(start + ".missing");
    }

    // Where "C:\\cache" lands under the temporary system root.
    std::filesystem::path cacheFolder() const { return std::filesystem::path(root.hostDir()) / "drives/C/cache"; }

    // The system root comes first, so it exists before the configuration that reads it and is
    // removed after it.
    SystemRoot root;
    TempDir files;
    std::shared_ptr<FakeHostProbe> probe = std::make_shared<FakeHostProbe>();
    WinSystem system{probe};
    // Declared before config, so it is destroyed after config. This matters because config holds
    // raw pointers into these sources.
    std::vector<std::unique_ptr<RegistrySource>> sources;
    std::unique_ptr<WindowsMSSQLConfiguration> config;
    AgentServiceTimings timings;
};

// Index of the first record that contains the text, or -1.
int recordIndex(const LogCapture& capture, const std::string& text, const std::string& channel = "",
                bool exact = false)
{
    const auto records = capture.records();
    for (std::size_t i = 0; i < records.size(); ++i) {
        // An exact match lets a caller pick one record whose text is also part of other records.
        const bool matches = exact ? records[i].message == text : records[i].message.find(text) != std::string::npos;
        if (matches && (channel.empty() || records[i].channel == channel)) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

TEST_F(AgentServiceTest, StartDeliversStampedEventsToNetworkAndFileDestinationsAndStopsInOrder)
{
    RsyslogPeer collector(RsyslogPeer::Options{false, true});
    const std::string eventsFile = files.file("events.log");
    // Type 1 with the text "src-7" shows up in every delivered line as "EventSourceId=src-7".
    config->setEventSourceIdType(1);
    config->setEventSourceIdText("src-7");
    configure({tcpDestination(collector.port()), fileDestination(eventsFile)}, {});

    LogCapture capture;
    TestAgentService agent(*config, timings);
    agent.start();
    // The events are sent only after a destination is reported available, so the collector is
    // expected to receive all of them.
    EXPECT_TRUE(waitFor([&] { return capture.contains("One or more destinations have become available."); }))
        << capture.all();

    std::vector<std::shared_ptr<Event>> events;
    for (int i = 0; i < 5; ++i) {
        events.push_back(auditEvent("audit row " + std::to_string(i)));
        // A result of 1 means the event was taken and queued.
        EXPECT_EQ(agent.sendEvent(events.back()), 1u);
    }
    // The lines are checked by index, so they must arrive in the order they were sent.
    const auto lines = collector.waitForLines(events.size());
    ASSERT_EQ(lines.size(), events.size()) << collector.diagnostics();
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_NE(lines[i].find("audit row " + std::to_string(i)), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find("EventSourceId=src-7"), std::string::npos) << lines[i];
        // Stamped at the hand-off: the line carries today's date, not the zero time of an unstamped event.
        EXPECT_EQ(lines[i].find("1970"), std::string::npos) << lines[i];
    }
    // The file destination receives the same five events, one per line.
    EXPECT_TRUE(waitFor([&] { return fileLines(filesNamed("events")).size() == events.size(); }));

    agent.shutdown();
    const int started = recordIndex(capture, "Service start request received");
    const int ready = recordIndex(capture, "Service started");
    const int stopping = recordIndex(capture, "Service stop request received");
    // The trailing space keeps this search from matching "Service stopped" inside other records.
    const int stopped = recordIndex(capture, "Service stopped ");
    // The remote link stops only after the service reports it has stopped, and before the final
    // shutdown record.
    const int linkStopped = recordIndex(capture, "Shutdown request received", "Remote");
    // An exact match on the "---" channel, because other records also contain "Service shutdown".
    const int shutdown = recordIndex(capture, "Service shutdown", "---", true);
    ASSERT_GE(started, 0) << capture.all();
    EXPECT_LT(started, ready);
    EXPECT_LT(ready, stopping);
    EXPECT_LT(stopping, stopped);
    EXPECT_LT(stopped, linkStopped);
    EXPECT_LT(linkStopped, shutdown);
}

TEST_F(AgentServiceTest, HandOffResultFollowsTheNetworkGroup)
{
    // One network destination that nobody drains (1 MiB of cache, counted in the bytes its events hold: far more
    // than the 128 events of an assumed 8 KiB each), and a file destination.
    const std::string eventsFile = files.file("events.log");
    // Port 1 on loopback has no listener, so the network queue only fills and never drains.
    configure({tcpDestination(1), fileDestination(eventsFile)}, {{"Network", "CacheSizeM", "1"}});
    TestAgentService agent(*config, timings);
    agent.configureEventQueues();

    std::size_t accepted = 0;
    unsigned result = 1;
    // The loop stops at the first result other than 1. The upper count only guards against a queue
    // that never fills.
    while (result == 1 && accepted < 100000) {
        result = agent.sendEvent(auditEvent("event " + std::to_string(accepted)));
        // A result of 0 means the event was not accepted, so it is not counted.
        if (result != 0) ++accepted;
    }
    // A result of 2 means the event was queued and that queue has now reached its size.
    EXPECT_EQ(result, 2u);  // queued, and the network queue is now full
    EXPECT_GT(accepted, 1000u);
    // The upper bound holds only if each queued event counts at least 256 bytes against the 1 MiB
    // cache.
    EXPECT_LT(accepted, 1048576u / 256);
    EXPECT_EQ(agent.sendEvent(auditEvent("held")), 0u);  // held: the file destination does not get it either
    const auto fileQueued = [&] {
        std::size_t n = 0;
        // Only the file destination's queue is counted. It should hold exactly the events the
        // network group accepted.
        for (const auto& [key, entry] : agent.getEventCache().snapshot())
            if (entry.queue->destinationConfig().kind == DestinationConfig::fileKind) n = entry.queue->size();
        return n;
    };
    EXPECT_EQ(fileQueued(), accepted);

    // Only file destinations: the file group answers.
    configure({fileDestination(eventsFile)}, {});
    // The same file path keeps its queue, which is still full from the rounds above, so the next
    // event is refused.
    agent.configureEventQueues();
    EXPECT_EQ(agent.sendEvent(auditEvent("refused")), 0u);  // its queue is still the full one
    // A different path gets a new, empty queue, so the event is taken.
    configure({fileDestination(files.file("other.log"))}, {});
    agent.configureEventQueues();
    EXPECT_EQ(agent.sendEvent(auditEvent("taken")), 1u);

    // No destination at all: nothing is queued and the event is not stamped.
    configure({}, {});
    agent.configureEventQueues();
    auto untouched = auditEvent("nowhere");
    // The time text is read before the send, so the comparison shows that a refused event is left
    // unstamped.
    const std::string before = untouched->dateTimeText(" ");
    EXPECT_EQ(agent.sendEvent(untouched), 0u);
    EXPECT_EQ(untouched->dateTimeText(" "), before);
}

TEST_F(AgentServiceTest, ShutdownSavesTheQueueCacheAndTheNextStartDeliversIt)
{
    LateTcpCollector collector;
    // The cache folder does not exist yet. Shutdown has to create it.
    configure({tcpDestination(collector.port())}, {{"Config", "CachePath", "C:\\cache"}});
    {
        TestAgentService agent(*config, timings);
        agent.start();
        // The collector refuses connections, so the three events stay in the queue.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(agent.sendEvent(auditEvent("cached row " + std::to_string(i))), 1u);
        agent.shutdown();
    }
    // The cache folder did not exist: shutdown made it, owner only, and saved the three events there.
    std::vector<std::filesystem::path> cacheFiles;
    for (const auto& entry : std::filesystem::directory_iterator(cacheFolder())) cacheFiles.push_back(entry.path());
    ASSERT_EQ(cacheFiles.size(), 1u);
    // The file name is built from the program name and the destination's target id, so a restarted
    // core finds the same file.
    EXPECT_EQ(cacheFiles[0].filename().string(), "MSSQL_" + tcpDestination(collector.port()).targetId() + ".cache");
    // Only the owner bits may be set on the folder the agent created.
    EXPECT_EQ(std::filesystem::status(cacheFolder()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    const std::string saved = readFile(cacheFiles[0].string());
    for (int i = 0; i < 3; ++i) EXPECT_NE(saved.find("cached row " + std::to_string(i)), std::string::npos);

    // A new agent core (as after a restart of the process) reloads the file and delivers once the collector listens.
    TestAgentService agent(*config, timings);
    agent.start();
    // Kept until its events are delivered: a crash now would lose nothing.
    EXPECT_TRUE(std::filesystem::exists(cacheFiles[0]));
    collector.listen();
    EXPECT_TRUE(waitFor([&] { return collector.received().find("cached row 2") != std::string::npos; }, 20s))
        << collector.received();
    // The file is removed only after delivery.
    EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(cacheFiles[0]); }, 20s));
    const std::string received = collector.received();
    // Events from the cache are delivered in the order they were saved.
    EXPECT_LT(received.find("cached row 0"), received.find("cached row 1"));
    EXPECT_LT(received.find("cached row 1"), received.find("cached row 2"));
    agent.shutdown();
}

// A destination reconfigured while its collector is away (a changed format, as the console saves it, then the
// full reset that applies it): the events queued before the change arrive after it, in the new format.
TEST_F(AgentServiceTest, ReconfiguredDestinationKeepsTheEventsQueuedBeforeTheChange)
{
    LateTcpCollector collector;
    configure({tcpDestination(collector.port())}, {});
    TestAgentService agent(*config, timings);
    agent.start();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(agent.sendEvent(auditEvent("before the change " + std::to_string(i))), 1u);

    auto changed = tcpDestination(collector.port());
    // Only the output format changes. The target stays the same, so the queued events are expected
    // to carry over to the new configuration.
    changed.outputFormat.type = OutputFormatType::SYSLOG;
    configure({changed}, {});
    // stop followed by start is the full reset that makes the saved change take effect.
    agent.stop();
    agent.start();
    EXPECT_EQ(agent.sendEvent(auditEvent("after the change")), 1u);
    collector.listen();
    EXPECT_TRUE(waitFor([&] { return collector.received().find("after the change") != std::string::npos; }, 20s))
        << collector.received();
    const std::string received = collector.received();
    for (int i = 0; i < 3; ++i) {
        const auto at = received.find("before the change " + std::to_string(i));
        ASSERT_NE(at, std::string::npos) << received;
        // Every event queued before the change arrives before the event sent after it.
        EXPECT_LT(at, received.find("after the change"));
    }
    // Rendered in the new format: every line is a syslog line.
    EXPECT_EQ(received.rfind("<", 0), 0u) << received;
    agent.shutdown();
}

TEST_F(AgentServiceTest, HeartbeatsMarksAndCountedMessagesReachTheirDestinations)
{
    RsyslogPeer collector(RsyslogPeer::Options{false, true});
    const std::string eventsFile = files.file("events.log");
    configure({tcpDestination(collector.port()), fileDestination(eventsFile)},
              {{"Config", "HeartBeat", "1"},
               {"Config", "HeartBeatFileExport", "1"},
               {"Config", "HeartBeatOutputPath", files.path() + "/"}});

    TestAgentService agent(*config, timings);
    agent.start();
    // The announcement is matched exactly, including its wording, because the same text is also
    // looked for in the heartbeat file.
    const std::string enabled = "Mark - Heartbeats have been enabled and will be sent every 1 minutes(s)";
    EXPECT_TRUE(waitFor([&] { return anyContains(collector.lines(), enabled); })) << collector.diagnostics();

    // Two identical records are counted rather than sent one by one.
    VLOG(Severity::info, "Service") << "counted message";
    VLOG(Severity::info, "Service") << "counted message";
    // The mark goes out once more than one (shortened) minute has passed; the counts follow it.
    EXPECT_TRUE(waitFor([&] {
        // The mark is called on every poll. It goes out only once more than the shortened minute
        // has passed since the last one, and the counted messages are flushed with it.
        agent.heartbeatMark(1, false);
        return anyContains(collector.lines(), "counted message (2 times)");
    }, 10s)) << collector.diagnostics();
    EXPECT_TRUE(anyContains(collector.lines(), "\tHeartBeat\tMark"));
    // The two records reach the collector only as the one counted line.
    EXPECT_EQ(countContaining(collector.lines(), "counted message"), 1u);

    // The heartbeat log gets heartbeats only; plain notices go to the regular file destinations.
    EXPECT_TRUE(waitFor([&] {
        // The heartbeat file and the events file fill independently, so the check waits until both
        // have their lines.
        return anyContains(fileLines(filesNamed("MSSQL-heartbeat")), "\tMark") && anyContains(fileLines(filesNamed("events")), "counted message");
    })) ;
    EXPECT_TRUE(anyContains(fileLines(filesNamed("MSSQL-heartbeat")), enabled));
    EXPECT_FALSE(anyContains(fileLines(filesNamed("MSSQL-heartbeat")), "counted message"));

    // Interval changes are announced without a mark; turning heartbeats off is announced once more.
    agent.heartbeatMark(2, false);
    agent.heartbeatMark(0, false);
    EXPECT_TRUE(waitFor([&] {
        const auto lines = collector.lines();
        return anyContains(lines, "Mark - Heartbeat interval changed and will now be sent every 2 minute(s)") &&
               anyContains(lines, "Heartbeats have been disabled");
    })) << collector.diagnostics();
    agent.shutdown();
}

TEST_F(AgentServiceTest, ErrorsAreSentAtOnceThenSuppressedAndSummarisedWithSecretsMasked)
{
    RsyslogPeer collector(RsyslogPeer::Options{false, true});
    const std::string secret = "Destination-Secret-Key-42";
    // With a 60-minute heartbeat no mark flushes the counts during the test, so the summary can
    // only come from the repeat window.
    configure({tcpDestination(collector.port(), secret)}, {{"Config", "HeartBeat", "60"}});
    TestAgentService agent(*config, timings);
    agent.start();

    // Three identical errors: the first is sent at once, and the later ones are blocked for the
    // one-second window.
    for (int i = 0; i < 3; ++i) VLOG(Severity::error, "Service") << "cannot reach " << secret;
    EXPECT_TRUE(waitFor([&] { return anyContains(collector.lines(), "(repetitive: blocked for up to 1 seconds)"); }))
        << collector.diagnostics();
    // The first error after the window sends the summary of the earlier ones.
    EXPECT_TRUE(waitFor([&] {
        // A new error is logged on each poll. The first one after the window closes releases the
        // summary of the three.
        VLOG(Severity::error, "Service") << "another failure";
        return anyContains(collector.lines(), "(3 times)");
    }, 10s)) << collector.diagnostics();

    const auto lines = collector.lines();
    // Three lines carry the text: the error itself, the repetition notice and the summary with its
    // count.
    EXPECT_EQ(countContaining(lines, "cannot reach"), 3u);  // the line, the repetition notice, the summary
    EXPECT_TRUE(anyContains(lines, "cannot reach ******** (3 times)"));
    EXPECT_TRUE(anyContains(lines, "[Service][error] cannot reach ********"));
    // The secret is masked everywhere, including in the repetition notice and the summary.
    EXPECT_FALSE(anyContains(lines, secret));

    std::vector<LogMessageEntry> messages, errors;
    agent.getRecentMessages(messages, errors);
    // At least the three repeats and one "another failure" are kept in the recent errors.
    ASSERT_GE(errors.size(), 4u);
    EXPECT_EQ(errors.front().severity, "ERROR");
    EXPECT_GT(errors.front().timeTicks, 0);
    agent.shutdown();
}

TEST_F(AgentServiceTest, TooManyDistinctMessagesAreSentAtOnceAndForgotten)
{
    const std::string eventsFile = files.file("events.log");
    // The large cache keeps the file queue from refusing the flood of counted messages.
    configure({fileDestination(eventsFile)}, {{"Config", "HeartBeat", "60"}, {"Network", "CacheSizeM", "200"}});
    TestAgentService agent(*config, timings);
    agent.start();
    // One entry more than the limit forces every counted message out at once.
    const std::size_t distinct = AgentService::repeatCountLimit + 1;
    for (std::size_t i = 0; i < distinct; ++i) VLOG(Severity::info, "Service") << "distinct message " << i;
    // The entry past the limit sends every counted message (the agent's own records among them) long before the
    // next heartbeat.
    EXPECT_TRUE(waitFor([&] { return countContaining(fileLines(filesNamed("events")), " (1 times)") >= distinct; },
                        60s));
    // Each was sent once: the map was emptied, so the stop's flush sends only what came after.
    agent.stop();
    agent.shutdown();
    std::set<std::string> seen;
    for (const auto& line : fileLines(filesNamed("events"))) {
        const auto at = line.find("distinct message ");
        if (at != std::string::npos) {
            // insert returns false in .second for a line already seen, which means the message was
            // sent twice.
            EXPECT_TRUE(seen.insert(line.substr(at)).second) << line;
        }
    }
    // Up to ten messages are allowed to be missing from the file by the end of the test.
    EXPECT_GE(seen.size(), distinct - 10);
}

TEST_F(AgentServiceTest, EpsNoticeCountsHitsOfNotifyingDestinationsOnly)
{
    RsyslogPeer collector(RsyslogPeer::Options{false, true});
    configure({tcpDestination(collector.port())}, {{"Config", "HeartBeat", "60"}});
    TestAgentService agent(*config, timings);
    agent.start();

    auto limited = tcpDestination(collector.port());
    // The two limits differ in the rate and in the third field. Only the first one is the
    // destination that notifies.
    limited.rateLimits = {true, 25, true, 1};
    auto silent = tcpDestination(collector.port());
    silent.rateLimits = {true, 50, false, 1};
    // These queues stand alone with their own caches. They are passed only to onQueueEvent and are
    // not part of the agent's destinations.
    auto notifying = std::make_shared<Queue>(std::make_shared<EventCache>(1), 1, 10, limited);
    auto quiet = std::make_shared<Queue>(std::make_shared<EventCache>(1), 1, 10, silent);

    // The quiet queue's hit is not counted, and a sent event does not count as a hit.
    agent.onQueueEvent(notifying, nullptr, Queue::rateLimitReached);
    agent.onQueueEvent(quiet, nullptr, Queue::rateLimitReached);
    agent.onQueueEvent(notifying, nullptr, Queue::eventSent);
    EXPECT_TRUE(waitFor([&] {
        // More hits of the notifying queue are added until the notice goes out.
        agent.onQueueEvent(notifying, nullptr, Queue::rateLimitReached);
        return anyContains(collector.lines(), "EPS event occured");
    }, 10s)) << collector.diagnostics();
    const auto lines = collector.lines();
    EXPECT_EQ(countContaining(lines, "EPS event occured"), 1u);
    // The notice reports the rate of the notifying queue (25), not the quiet one (50).
    EXPECT_TRUE(anyContains(lines, "times with EPS = 25"));
    agent.shutdown();
}

TEST_F(AgentServiceTest, DebugLogRunsForItsMinutesAndRestoresTheConfiguredLevel)
{
    TestAgentService agent(*config, timings);
    // The console names the file as the settings do: on the host's drive.
    const std::string folder = root.hostDir() + "/drives/C/Logs";
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/VexilDebug_test.log";
    std::string error;
    // The name mixes both separators. It resolves to the path under the host's C drive that was
    // built above.
    ASSERT_TRUE(agent.startDebugLog("C:\\Logs/VexilDebug_test.log", 1, error)) << error;
    EXPECT_TRUE(debugLoggingActive.load());
    // The log file is created readable and writable by the owner only.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A second log while one runs is refused with the console's text.
    EXPECT_FALSE(agent.startDebugLog("C:\\Logs/other.log", 1, error));
    EXPECT_EQ(error, "Cannot enable the debug log : C:\\Logs/other.log : unable to open or write to file. Please try "
                     "a different log path.");

    std::int64_t seconds = -1;
    EXPECT_TRUE(agent.debugLogRemaining(seconds));
    // A log started for one minute has at most one second left, because the minute is shortened to
    // a second.
    EXPECT_LE(seconds, 1);
    // Closes by itself once its (shortened) minute has passed.
    EXPECT_TRUE(waitFor([&] { return !agent.debugLogRemaining(seconds); }, 5s));
    EXPECT_EQ(seconds, 0);
    EXPECT_FALSE(debugLoggingActive.load());
    const auto lines = fileLines(path);
    ASSERT_GE(lines.size(), 2u);
    // The log is framed by its start line and its stop line.
    EXPECT_EQ(lines.front(), "Vexil debug log started");
    EXPECT_EQ(lines.back(), "Vexil debug log stopped");

    // A link in place of the file is not followed.
    const std::string target = files.file("target.log");
    writeFile(target, "");
    // The link points to a file outside the log folder.
    std::filesystem::create_symlink(target, folder + "/link.log");
    EXPECT_FALSE(agent.startDebugLog("C:\\Logs\\link.log", 1, error));
    // The refused start wrote nothing through the link.
    EXPECT_EQ(readFile(target), "");
    // Nor is a name that is no path of the host.
    EXPECT_FALSE(agent.startDebugLog("Logs\\relative.log", 1, error));
}

TEST_F(AgentServiceTest, DebugLogReceivesRecordsWhileTheAgentRuns)
{
    TestAgentService agent(*config, timings);
    std::filesystem::create_directories(root.hostDir() + "/drives/C/Logs");
    const std::string path = root.hostDir() + "/drives/C/Logs/VexilDebug_run.log";
    std::string error;
    // Thirty minutes, so the log is still running when the record arrives.
    ASSERT_TRUE(agent.startDebugLog("C:\\Logs\\VexilDebug_run.log", 30, error)) << error;
    // A start while the debug log runs applies the configured level, then trace again for the debug log.
    agent.start();
    VLOG(Severity::trace, "Service") << "a trace record for the debug log";
    EXPECT_TRUE(waitFor([&] { return readFile(path).find("a trace record for the debug log") != std::string::npos; }));
    // Each line carries the agent name, its version and the record's level.
    EXPECT_TRUE(anyContains(fileLines(path), "MSSQL-5.8.1 [TRACE]["));
    agent.stopDebugLog();
    EXPECT_FALSE(debugLoggingActive.load());
    EXPECT_EQ(fileLines(path).back(), "Vexil debug log stopped");
    agent.shutdown();
}

TEST_F(AgentServiceTest, ResetCheckSeesChangesInTheRegistryOncePerInterval)
{
    TestAgentService agent(*config, timings);
    agent.start();
    // Right after start nothing differs from what the agent loaded.
    EXPECT_FALSE(agent.internalResetCheck(3600));

    // A value changed behind the agent's back, as policy or an administrator would.
    {
        // A second configuration over the same layers writes to the registry while the agent keeps
        // its own copy.
        WindowsMSSQLConfiguration other(ClusterInstanceInfo{}, &system);
        std::vector<std::unique_ptr<RegistrySource>> otherSources;
        for (const auto& layer : Cfg::serviceLayerKeys(Cfg::serviceName())) {
            otherSources.push_back(std::make_unique<RegistrySource>(layer.path, layer.writable));
            other.addSource(static_cast<std::uint8_t>(layer.level), otherSources.back().get(), layer.name,
                            layer.schemaVersion);
        }
        ASSERT_TRUE(other.load(0));
        other.setString("Config", "Clientname", "renamed-host");
        ASSERT_TRUE(other.save());
    }
    // Within the interval nothing is reloaded; once the interval has passed the difference is seen.
    EXPECT_FALSE(agent.internalResetCheck(3600));
    // An interval of 0 allows a reload on every call, so the change is found.
    EXPECT_TRUE(waitFor([&] { return agent.internalResetCheck(0); }, 5s));
    agent.shutdown();
}

TEST_F(AgentServiceTest, CommandLineLevelReplacesTheConfiguredOneAtEveryStart)
{
    TestAgentService agent(*config, timings);
    // The override set once must hold at every start, so the loop starts and stops twice.
    agent.setLogLevelOverride("error");
    for (int round = 0; round < 2; ++round) {
        agent.start();
        LogCapture capture;
        VLOG(Severity::info, "Service") << "info while the command line says error";
        VLOG(Severity::error, "Service") << "error while the command line says error";
        EXPECT_FALSE(capture.contains("info while the command line says error"));
        EXPECT_TRUE(capture.contains("error while the command line says error"));
        agent.stop();
    }
    // An empty override returns the agent to the level the configuration sets.
    agent.setLogLevelOverride("");
    agent.start();
    LogCapture capture;
    VLOG(Severity::info, "Service") << "info at the configured level";
    EXPECT_TRUE(capture.contains("info at the configured level"));
    agent.shutdown();
}

TEST_F(AgentServiceTest, CoreEventStatusPostsAndWithdrawsOnlyTheCoresOwnNotice)
{
    TestAgentService agent(*config, timings);
    LogCapture capture;
    // Before start there is no site, so the report only logs an error.
    agent.reportCoreEventStatus();
    EXPECT_TRUE(capture.contains("AgentService: _website is null", "", "error"));
    agent.start();
    ASSERT_TRUE(agent.lastSite);
    NotificationArea& area = agent.lastSite->getNotificationArea();
    // A page's refusal, posted before its redirect, waits for the page it leads to.
    area.addMessage("Must specify database(s)", 4, false);
    const auto texts = [&area] {
        std::string out;
        for (const auto& m : area.messages()) out += std::to_string(m.level) + ":" + m.text + "|";
        return out;
    };
    agent.reportCoreEventStatus();
    EXPECT_EQ(texts(), "4:Must specify database(s)|");
    agent.setObjectiveInitFailed(true);
    // The report is made twice, so the check shows that a repeated report does not post the notice
    // again.
    agent.reportCoreEventStatus();
    agent.reportCoreEventStatus();
    // The core's notice goes before the page's notice.
    EXPECT_EQ(texts(), "4:Objective init failed|4:Must specify database(s)|");
    EXPECT_TRUE(capture.contains("FATAL ERROR: Objective init failed", "", "error"));
    agent.setObjectiveInitFailed(false);
    agent.reportCoreEventStatus();
    // Withdrawing removes only the core's notice. The page's notice stays.
    EXPECT_EQ(texts(), "4:Must specify database(s)|");
    agent.shutdown();
}

TEST_F(AgentServiceTest, TheConsolePagesShowTheCoresMessagesHeartbeatsAndDebugLog)
{
    const std::string eventsFile = files.file("events.log");
    configure({fileDestination(eventsFile)},
              {{"Config", "HeartBeat", "1"}, {"Remote", "AccessKey", "1"},
               {"Remote", "AccessKeyAuth", PasswordAuth("Corr3ct horse!").toString()}});
    std::filesystem::create_directories(root.hostDir() + "/drives/C/Logs");
    TestAgentService agent(*config, timings);
    agent.start();
    ASSERT_TRUE(agent.lastSite);
    Browser browser(*agent.lastSite);
    // A successful login answers with a redirect.
    ASSERT_EQ(browser.login("vexil", "Corr3ct horse!").status, 302);

    VLOG(Severity::warning, "Service") << "a <b>warning</b> for the console";
    VLOG(Severity::error, "Service") << "a critical one";
    std::string page;
    EXPECT_TRUE(waitFor([&] {
        page = browser.get("/vexillog").content;
        // The page escapes the record text and colours the level names.
        return page.find("a &lt;b&gt;warning&lt;/b&gt; for the console") != std::string::npos &&
               page.find("<font color=\"red\">ERROR</font>") != std::string::npos;
    })) << page.substr(0, 4000);
    EXPECT_NE(page.find("<font color=\"orange\">WARNING</font>"), std::string::npos);

    // The (shortened) minute passes: the destination summary shows when the last heartbeat went out.
    std::string summary;
    EXPECT_TRUE(waitFor([&] {
        summary = agent.lastSite->renderDestinationSummary();
        return summary.find("No heartbeat has been sent as yet") == std::string::npos;
    }, 10s)) << summary;
    // The summary shows the time of the last heartbeat in this form.
    EXPECT_TRUE(std::regex_search(summary, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << summary;

    // A debug log started from the page runs in the core, receives records and is downloaded.
    page = browser.get("/vexillog").content;
    const reply started = browser.send(method_post, "/vexillog",
                                       {{"debug_output_path", "C:\\Logs"}, {"debug_output_duration", "5"},
                                        {"nonce", Browser::formNonceIn(page)}});
    ASSERT_EQ(started.status, 302) << started.content.substr(0, 4000);
    std::int64_t seconds = 0;
    EXPECT_TRUE(agent.debugLogRemaining(seconds));
    EXPECT_GT(seconds, 0);
    page = browser.get("/vexillog").content;
    // While a log runs, the page offers to stop it.
    EXPECT_NE(page.find("value=\"Stop Debug Log\""), std::string::npos);
    VLOG(Severity::trace, "Service") << "traced while the debug log runs";
    std::string log;
    EXPECT_TRUE(waitFor([&] {
        log = browser.get("/vexillog/download").content;
        return log.find("traced while the debug log runs") != std::string::npos;
    })) << log;
    // The download is the log file itself, which starts with its start line.
    EXPECT_EQ(log.rfind("Vexil debug log started\n", 0), 0u) << log.substr(0, 200);
    const reply stopped =
        browser.send(method_post, "/vexillog", {{"ui_start_log", "Stop Debug Log"}, {"nonce", Browser::formNonceIn(page)}});
    EXPECT_EQ(stopped.status, 302);
    EXPECT_FALSE(agent.debugLogRemaining(seconds));
    EXPECT_TRUE(waitFor([&] { return browser.get("/vexillog/download").content.find("Vexil debug log stopped") !=
                                     std::string::npos; }));
    agent.shutdown();
}

TEST(AgentServiceTimestampTest, ParsesTheSimpleTimeForm)
{
    LogMessageEntry entry;
    // The fraction .000250 is 250 microseconds, which is 2500 ticks of 100 ns each.
    entry.timeText = "2026-Dec-13 16:56:40.000250";
    ASSERT_TRUE(AgentService::parseLogTimestamp(entry));
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0. tm_isdst of -1 lets mktime decide daylight
    // saving, so the expected value uses local time, as the parse does.
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 13;
    tm.tm_hour = 16;
    tm.tm_min = 56;
    tm.tm_sec = 40;
    tm.tm_isdst = -1;
    // Ticks are the seconds times 10,000,000, plus the fraction's ticks.
    EXPECT_EQ(entry.timeTicks, static_cast<std::int64_t>(std::mktime(&tm)) * 10000000 + 2500);

    // Refused inputs: empty text, an unknown month name, a date without a time, and a fraction
    // that is not a number.
    for (const char* bad : {"", "2026-Foo-13 16:56:40", "2026-Dec-13", "2026-Dec-13 16:56:40.x"}) {
        LogMessageEntry other;
        other.timeText = bad;
        EXPECT_FALSE(AgentService::parseLogTimestamp(other)) << bad;
    }
}
