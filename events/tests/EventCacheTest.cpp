#include "events/CacheFile.h"
#include "events/EventCache.h"
#include "events/QueueGroup.h"
#include "RenderingFixtures.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <vector>

using namespace Vexil;
namespace fs = std::filesystem;

namespace {

const std::string prefix = "MSSQL_";

DestinationConfig network(std::uint16_t port, Protocol protocol = Protocol::TCP)
{
    DestinationConfig config;
    config.target.protocol = protocol;
    config.target.host = "collector.example";
    config.target.port = port;
    return config;
}

DestinationConfig fileDestination(const std::string& path)
{
    DestinationConfig config;
    config.kind = DestinationConfig::fileKind;
    config.file.path = path;
    return config;
}

std::shared_ptr<Event> message(const std::string& text)
{
    return std::make_shared<HeartBeatEvent>("10.0.0.5", "INFO", "MSSQL", "5.8.1", text);
}

// What a queue holds, as the cache file keeps it.
struct Held {
    std::uint64_t id;
    std::int64_t value;
    std::uint16_t flags;
    std::string text;
    bool operator==(const Held&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Held& held)
{
    return out << "{" << held.id << ", " << held.value << ", " << held.flags << ", \"" << held.text << "\"}";
}

std::vector<Held> held(Queue& queue)
{
    std::vector<Held> out;
    for (const auto& node : queue.nodes())
        out.push_back({node->id, node->value, node->flags, node->event ? node->event->toString() : "(released)"});
    return out;
}

std::vector<std::string> texts(Queue& queue)
{
    std::vector<std::string> out;
    for (const auto& h : held(queue)) out.push_back(h.text);
    return out;
}

// What the worker does once a send is confirmed.
void deliverOldest(Queue& queue, std::size_t count)
{
    std::vector<std::shared_ptr<Event>> events;
    for (const auto& node : queue.nodes()) {
        if (events.size() == count) break;
        events.push_back(node->event);
    }
    queue.remove(events);
}

// Runs the function where the directory cannot be written to (its files can): as root, in a child process that
// has become an ordinary user; otherwise with the directory's write permission taken away meanwhile.
bool inUnwritableFolder(const std::string& directory, const std::function<bool()>& function)
{
    if (::geteuid() != 0) {
        ::chmod(directory.c_str(), 0555);
        const bool result = function();
        ::chmod(directory.c_str(), 0755);
        return result;
    }
    constexpr uid_t user = 65534;
    ::chmod(directory.c_str(), 0755);
    for (const auto& entry : fs::directory_iterator(directory)) (void)::chown(entry.path().c_str(), user, user);
    const pid_t child = ::fork();
    if (child == 0) {
        const bool dropped = ::setgid(user) == 0 && ::setuid(user) == 0;
        ::_exit(dropped && function() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> cacheFilesIn(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The agent core's side: one event cache, groups configured from destination lists.
struct Agent {
    explicit Agent(std::vector<DestinationConfig> destinations, std::size_t capacity = 100, std::size_t bytes = 0)
        : destinations(std::move(destinations))
    {
        cache.configureQueues(group, capacity, this->destinations, bytes);
    }
    std::shared_ptr<Queue> queue(std::size_t index) { return group.queues().at(destinations.at(index).configId()); }
    bool load(const std::string& directory) { return cache.loadAll(directory, prefix, "10.0.0.5", "MSSQL", "5.8.1"); }
    void save(const std::string& directory) { cache.saveAll(directory, prefix); }

    std::vector<DestinationConfig> destinations;
    EventCache cache{1};
    QueueGroup group;
};

}  // namespace

TEST(QueueGroup, PushResultCombinesTheQueues)
{
    EventCache cache(1);
    QueueGroup group;
    EXPECT_EQ(group.push(message("nothing to take it")), 0);

    cache.configureQueues(group, 2, {network(1), network(2)});
    auto first = group.queues().at(network(1).configId());
    auto second = group.queues().at(network(2).configId());
    EXPECT_EQ(group.push(message("a")), 1);
    bool full = false;
    first->push(cache.makeNode(message("fills the first"), false), full, true);
    EXPECT_TRUE(full);
    EXPECT_EQ(group.push(message("b")), 2);  // only the second took it, and it is now full
    EXPECT_EQ(first->refusedCount(), 1u);
    EXPECT_EQ(group.push(message("c")), 0);
    EXPECT_EQ(held(*second).size(), 2u);

    // Each queue gets a node of its own for the same event.
    first->clear();
    second->clear();
    group.push(message("d"));
    EXPECT_NE(first->nodes().at(0)->id, second->nodes().at(0)->id);
    EXPECT_EQ(first->nodes().at(0)->event, second->nodes().at(0)->event);
}

TEST(EventCache, ConfiguringKeepsQueuesThatStay)
{
    EventCache cache(1);
    QueueGroup events, heartbeats;
    cache.configureQueues(events, 10, {network(1), network(2)});
    cache.configureQueues(heartbeats, 10, {network(2)});
    EXPECT_EQ(cache.snapshot().size(), 2u);
    EXPECT_EQ(cache.snapshot().at(network(2).configId()).useCount, 2u);
    events.push(message("kept"));
    const auto kept = events.queues().at(network(1).configId());

    // The same list again keeps the queues and their events; a new capacity is applied in place.
    cache.configureQueues(events, 20, {network(2), network(1), network(1)});
    EXPECT_EQ(events.queues().at(network(1).configId()), kept);
    EXPECT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->capacity(), 20u);

    // A queue that another group still holds stays registered.
    cache.configureQueues(events, 20, {});
    EXPECT_TRUE(events.isEmpty());
    EXPECT_EQ(cache.snapshot().size(), 1u);
    EXPECT_EQ(cache.snapshot().begin()->second.queue, heartbeats.queues().begin()->second);

    // Only the rate limits changed: a new queue key, the same cache file.
    auto limited = network(2);
    limited.rateLimits.enabled = true;
    limited.rateLimits.limit = 5;
    cache.configureQueues(heartbeats, 10, {limited});
    EXPECT_EQ(cache.snapshot().size(), 1u);
    const auto queue = heartbeats.queues().begin()->second;
    EXPECT_EQ(queue->key(), limited.configId());
    EXPECT_NE(limited.configId(), network(2).configId());
    EXPECT_EQ(queue->cacheFilePath("/c", prefix), fs::path("/c") / (prefix + network(2).targetId() + ".cache"));
}

// Several queues saved, the agent restarted and the files loaded again: the same records, in the same order,
// byte for byte, whatever the statement text holds.
TEST(EventCache, SaveAndReloadGiveBackEveryEventInOrder)
{
    test::TempDir dir;
    const std::vector<std::string> statements = {
        "SELECT 1",
        "UPDATE t\r\n   SET a = '|x|'\r\n WHERE b = 1;\n",
        "INSERT INTO t VALUES ('back\\slash', 'not a line break: \\n', 'tab\there')",
        "ends with a backslash \\",
        "bytes \xC3\xA9\xE2\x82\xAC and \x01 control",
        "\n\n",
    };
    std::vector<std::string> expectedTexts;

    std::vector<std::vector<Held>> before;
    {
        Agent agent({network(514), network(515, Protocol::UDP), fileDestination("/var/log/vexil.log")});
        for (const auto& statement : statements) {
            const auto event = test::auditEvent(test::auditRecord(), statement);
            ASSERT_EQ(agent.group.push(event), 1);
            expectedTexts.push_back(event->toString());
        }
        agent.group.push(test::heartBeat("HeartBeat", "agent alive | 3 queues"));
        agent.group.push(test::heartBeat("INFO", ""));
        // A node marked -1 is never written.
        auto skipped = agent.cache.makeNode(message("not cached"), false);
        bool full = false;
        agent.queue(1)->push(skipped, full, true);
        skipped->value = -1;
        agent.queue(0)->nodes().at(1)->value = 42;
        for (std::size_t i = 0; i < 3; ++i) {
            auto records = held(*agent.queue(i));
            std::erase_if(records, [](const Held& h) { return h.value == -1; });
            before.push_back(records);
        }
        EXPECT_EQ(before[0].size(), statements.size() + 2);

        test::LogCapture capture;
        agent.save(dir.path());
        for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(agent.queue(i)->isEmpty());
        EXPECT_TRUE(capture.contains("Queue: Saving Cache for queue: \"Network:collector.example:514:TCP:VEXIL:v0\", "
                                     "to file: " + dir.path() + "/MSSQL_" + network(514).targetId() + ".cache",
                                     "---", "info"))
            << capture.all();
        struct stat info{};
        ASSERT_EQ(::stat(agent.queue(0)->cacheFilePath(dir.path(), prefix).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    for (int round = 0; round < 2; ++round) {
        // A new agent with the destinations listed in another order.
        Agent agent({fileDestination("/var/log/vexil.log"), network(514), network(515, Protocol::UDP)});
        EXPECT_TRUE(agent.load(dir.path()));
        // The files stay until their events are delivered or saved again.
        EXPECT_EQ(cacheFilesIn(dir.path()).size(), 3u);
        EXPECT_EQ(held(*agent.queue(1)), before[0]);
        EXPECT_EQ(held(*agent.queue(2)), before[1]);
        EXPECT_EQ(held(*agent.queue(0)), before[2]);
        for (std::size_t i = 0; i < statements.size(); ++i) EXPECT_EQ(before[0][i].text, expectedTexts[i]);
        agent.save(dir.path());
    }
}

// Files written by older versions: the queue file "id|value|text", whose empty texts refer to the single event
// cache file of still older versions in either of its two line forms.
TEST(EventCache, FilesOfOlderVersionsStillLoad)
{
    test::TempDir dir;
    Agent agent({network(514), network(515)});
    const auto first = agent.queue(0)->cacheFilePath(dir.path(), prefix);
    test::writeFile(first, "7|0|host|MSSQLLog|x\n12|0|\n99|0|\n8|-3|text with | bars\n");
    test::writeFile(agent.queue(1)->cacheFilePath(dir.path(), prefix), "13|0|\n");
    test::writeFile(dir.file("MSSQL_Event.cache"), "12|0|0|some text\nSRC|10.0.0.1|13|4|5|text|with|pipes\n");

    test::LogCapture capture;
    EXPECT_TRUE(agent.load(dir.path()));
    EXPECT_EQ(held(*agent.queue(0)), (std::vector<Held>{{7, 0, 1, "host|MSSQLLog|x"},
                                                        {12, 0, 0, "some text"},
                                                        {8, -3, 1, "text with | bars"}}));
    EXPECT_EQ(held(*agent.queue(1)), (std::vector<Held>{{13, 4, 5, "text|with|pipes"}}));
    const auto reloaded = agent.queue(1)->front();
    EXPECT_EQ(reloaded->hostname(), "10.0.0.1");
    EXPECT_EQ(reloaded->format(test::formatOf(OutputFormatType::VEXIL)).rfind("10.0.0.1\tSRC\t", 0), 0u);
    EXPECT_EQ(agent.queue(0)->front()->format(test::formatOf(OutputFormatType::VEXIL)).rfind("10.0.0.5\tAgentHeartBeat\t", 0),
              0u);
    EXPECT_TRUE(capture.contains("EventCache: Found cache from v5.6+", "---", "info")) << capture.all();
    EXPECT_TRUE(capture.contains("EventCache: Loaded 2 event(s) from file:" + dir.file("MSSQL_Event.cache")));
    // The old single file is removed once loaded; the queue files referring to it are written anew without it.
    auto expectedFiles = std::vector<std::string>{fs::path(first).filename().string(),
                                                  agent.queue(1)->cacheFilePath(dir.path(), prefix).filename().string()};
    std::sort(expectedFiles.begin(), expectedFiles.end());
    EXPECT_EQ(cacheFilesIn(dir.path()), expectedFiles);
    EXPECT_EQ(test::readFile(first).find("|0|\n"), std::string::npos);

    // Saved again, they load the same in the current form.
    const auto before = held(*agent.queue(0));
    agent.save(dir.path());
    Agent again({network(514), network(515)});
    again.load(dir.path());
    auto expected = before;
    expected[1].flags = 1;
    EXPECT_EQ(held(*again.queue(0)), expected);
}

// A damaged file costs only its own unreadable records: the rest of it and every other queue load, and the
// file is kept aside for inspection instead of being purged.
TEST(EventCache, DamagedFileLosesOnlyItsUnreadableRecords)
{
    const std::string marker = CacheFile::formMarker + "\n";
    const std::string one = CacheFile::encodeRecord(1, 0, "first\nline");
    const std::string two = CacheFile::encodeRecord(2, 0, "second");
    const std::string three = CacheFile::encodeRecord(3, 0, "third \\ record");
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> loaded;
    };
    const std::vector<Case> cases = {
        {"truncated last record", marker + one + two + three.substr(0, 12), {"first\nline", "second"}},
        {"truncated before the line end", marker + one + two + three.substr(0, three.size() - 2), {"first\nline", "second"}},
        {"garbage line", marker + one + "\x7f\x01garbage|||\n" + two + three, {"first\nline", "second", "third \\ record"}},
        {"bad escape", marker + one + "4|0|2|\\x\n" + three, {"first\nline", "third \\ record"}},
        {"wrong length", marker + one + "4|0|9|short\n" + two, {"first\nline", "second"}},
        {"number out of range", marker + "18446744073709551616|0|1|x\n" + two, {"second"}},
        {"old form, truncated last line", "1|0|first\n2|0|second\n3|0|thi", {"first", "second"}},
        {"old form, garbage line", "1|0|first\nnot a record\nabc|0|x\n2|x|y\n2|0|second\n", {"first", "second"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        Agent agent({network(514), network(515)});
        const auto damaged = agent.queue(0)->cacheFilePath(dir.path(), prefix);
        test::writeFile(damaged, c.content);
        test::writeFile(agent.queue(1)->cacheFilePath(dir.path(), prefix), marker + one + two);

        test::LogCapture capture;
        EXPECT_TRUE(agent.load(dir.path()));
        std::vector<std::string> texts;
        for (const auto& h : held(*agent.queue(0))) texts.push_back(h.text);
        EXPECT_EQ(texts, c.loaded);
        EXPECT_EQ(held(*agent.queue(1)).size(), 2u);
        EXPECT_TRUE(capture.contains("Queue: Failed to load cache for: Network:collector.example:514:TCP:VEXIL:v0from " +
                                         damaged.string() + " - cache corrupt",
                                     "---", "error"))
            << capture.all();
        const auto other = agent.queue(1)->cacheFilePath(dir.path(), prefix).filename().string();
        auto expected = std::vector<std::string>{damaged.filename().string() + ".corrupt", other};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(cacheFilesIn(dir.path()), expected);
        EXPECT_EQ(test::readFile(damaged.string() + ".corrupt"), c.content);
    }
}

TEST(EventCache, MissingOrUnreadableFilesCostNothingElse)
{
    test::TempDir dir;
    test::TempDir outside;
    const std::string good = CacheFile::formMarker + "\n" + CacheFile::encodeRecord(5, 0, "kept");
    Agent agent({network(514), network(515), network(516)});
    // 514 has no file; 515's is a folder; 516's is a link to a file elsewhere, which is neither read nor moved.
    fs::create_directory(agent.queue(1)->cacheFilePath(dir.path(), prefix));
    test::writeFile(outside.file("target"), good);
    fs::create_symlink(outside.file("target"), agent.queue(2)->cacheFilePath(dir.path(), prefix));
    EXPECT_TRUE(agent.load(dir.path()));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(agent.queue(i)->isEmpty());
    EXPECT_EQ(test::readFile(outside.file("target")), good);
    const auto names = cacheFilesIn(dir.path());
    EXPECT_EQ(names.size(), 2u);
    for (const auto& name : names) EXPECT_TRUE(name.ends_with(".cache.corrupt")) << name;

    // The missing file alone: nothing logged as an error, the other queue loads.
    test::TempDir second;
    test::writeFile(agent.queue(1)->cacheFilePath(second.path(), prefix), good);
    test::LogCapture capture;
    Agent fresh({network(514), network(515)});
    EXPECT_TRUE(fresh.load(second.path()));
    EXPECT_TRUE(fresh.queue(0)->isEmpty());
    EXPECT_EQ(held(*fresh.queue(1)), (std::vector<Held>{{5, 0, 1, "kept"}}));
    EXPECT_TRUE(capture.contains("Queue: No cache file found or permissions denied to cache file:" +
                                 fresh.queue(0)->cacheFilePath(second.path(), prefix).string()));
    EXPECT_FALSE(capture.contains("", "", "error")) << capture.all();
}

TEST(EventCache, DamagedOldSingleFileIsKeptAside)
{
    test::TempDir dir;
    Agent agent({network(514)});
    test::writeFile(agent.queue(0)->cacheFilePath(dir.path(), prefix), "1|0|\n2|0|\n3|0|own text\n");
    const std::string legacy = "1|0|0|one\n1|x|0|bad value\nshort|line\n2|0|0|two\n9|0|0|cut sh";
    test::writeFile(dir.file("MSSQL_Event.cache"), legacy);
    test::LogCapture capture;
    EXPECT_TRUE(agent.load(dir.path()));
    EXPECT_EQ(held(*agent.queue(0)), (std::vector<Held>{{1, 0, 0, "one"}, {2, 0, 0, "two"}, {3, 0, 1, "own text"}}));
    EXPECT_TRUE(capture.contains("EventCache: Failed to load event from " + dir.file("MSSQL_Event.cache"), "---",
                                 "error"));
    EXPECT_TRUE(capture.contains("EventCache: Failed to load cache from " + dir.file("MSSQL_Event.cache") +
                                 " - cache corrupt, 2 event(s) loaded, 3 unreadable record(s)"))
        << capture.all();
    // The queue file no longer depends on the old single file.
    EXPECT_EQ(cacheFilesIn(dir.path()), (std::vector<std::string>{agent.queue(0)->cacheFilePath(dir.path(), prefix).filename().string(),
                                                                   "MSSQL_Event.cache.corrupt"}));
    EXPECT_EQ(test::readFile(dir.file("MSSQL_Event.cache.corrupt")), legacy);
    Agent again({network(514)});
    again.load(dir.path());
    EXPECT_EQ(held(*again.queue(0)), (std::vector<Held>{{1, 0, 1, "one"}, {2, 0, 1, "two"}, {3, 0, 1, "own text"}}));
}

TEST(EventCache, SavingNeverLeavesItsFolderAndAFailedSaveKeepsTheEvents)
{
    test::TempDir dir;
    test::TempDir outside;
    Agent agent({network(514)});
    agent.group.push(message("one"));
    agent.group.push(message("two"));
    const auto before = held(*agent.queue(0));

    test::LogCapture capture;
    // A prefix that would lead out of the folder is refused.
    for (const std::string bad : {"../", "a/b_", "..", "x\\y_"}) {
        EXPECT_FALSE(agent.queue(0)->saveCache(dir.path() + "/sub", bad)) << bad;
        EXPECT_FALSE(agent.queue(0)->loadCache(dir.path() + "/sub", bad, {}, "h", "MSSQL", "5.8.1")) << bad;
    }
    // A cache file that is a link to elsewhere is not written through.
    const auto path = agent.queue(0)->cacheFilePath(dir.path(), prefix);
    fs::create_symlink(outside.file("target"), path);
    EXPECT_FALSE(agent.queue(0)->saveCache(dir.path(), prefix));
    EXPECT_FALSE(fs::exists(outside.file("target")));
    fs::remove(path);
    // A missing folder.
    agent.save(dir.path() + "/missing");
    EXPECT_TRUE(capture.contains("Queue: Unable to open cache file, path does not exists or not writable:", "---",
                                 "error"))
        << capture.all();
    EXPECT_TRUE(capture.contains("EventCache: Cache directory ( " + dir.path() + "/missing) doesn't exist, unable to save cache",
                                 "---", "error"));
    EXPECT_EQ(held(*agent.queue(0)), before);
    EXPECT_TRUE(cacheFilesIn(outside.path()).empty());
    EXPECT_TRUE(cacheFilesIn(dir.path()).empty());
}

TEST(EventCache, SavingAppendsToAFileAlreadyThere)
{
    test::TempDir dir;
    Agent agent({network(514)});
    const auto path = agent.queue(0)->cacheFilePath(dir.path(), prefix);
    // An old-form file whose last record was cut short by a crash: that record is lost, nothing else.
    test::writeFile(path, "5|0|older event\n6|0|cut sh");
    agent.group.push(message("new\nevent"));
    const auto id = agent.queue(0)->nodes().at(0)->id;
    agent.save(dir.path());
    agent.save(dir.path());  // nothing left to save: the file stays as it is
    const std::string written = "5|0|older event\n6|0|cut sh\n" + CacheFile::cutMarker + "\n" +
                                CacheFile::formMarker + "\n" + CacheFile::placeMarker + network(514).placeId() + "\n" +
                                CacheFile::encodeRecord(id, 0, "new\nevent");
    EXPECT_EQ(test::readFile(path), written);
    Agent next({network(514)});
    test::LogCapture capture;
    next.load(dir.path());
    EXPECT_EQ(held(*next.queue(0)), (std::vector<Held>{{5, 0, 1, "older event"}, {id, 0, 1, "new\nevent"}}));
    EXPECT_TRUE(capture.contains("1 unreadable record(s)")) << capture.all();
    EXPECT_EQ(test::readFile(path.string() + ".corrupt"), written);
}

TEST(EventCache, LoadingMoreThanTheCapacityKeepsTheNewest)
{
    test::TempDir dir;
    Agent agent({network(514)}, 3);
    std::string content = CacheFile::formMarker + "\n";
    for (int i = 1; i <= 5; ++i) content += CacheFile::encodeRecord(i, 0, "e" + std::to_string(i));
    test::writeFile(agent.queue(0)->cacheFilePath(dir.path(), prefix), content);
    test::LogCapture capture;
    agent.load(dir.path());
    EXPECT_EQ(held(*agent.queue(0)), (std::vector<Held>{{3, 0, 1, "e3"}, {4, 0, 1, "e4"}, {5, 0, 1, "e5"}}));
    EXPECT_EQ(agent.queue(0)->droppedCount(), 2u);
    EXPECT_TRUE(capture.contains("Queue: 2 event(s) dropped", "---", "error")) << capture.all();
}

// A queue bounded by memory that filled up and was saved gets every event back, each counted as it was when it was
// queued, and is full again; a bound lowered meanwhile drops none either: the queue takes no new event until the
// reloaded ones have gone below it.
TEST(EventCache, QueueBoundByMemoryGetsBackWhatItSavedCountedAsBefore)
{
    test::TempDir dir;
    constexpr std::size_t bound = 32 * 1024;
    constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
    std::vector<std::string> saved;
    std::size_t savedBytes = 0;
    {
        Agent agent({network(514)}, unlimited, bound);
        AuditRowRecord record = test::auditRecord();
        int result = 1;
        for (int row = 1; result == 1; ++row) {
            record.spid = std::to_string(row);
            record.applicationName = "Microsoft SQL Server Management Studio - Query";
            result = agent.group.push(test::auditEvent(record, "SELECT * FROM dbo.accounts WHERE id = " +
                                                                   std::to_string(row)));
        }
        ASSERT_EQ(result, 2);
        EXPECT_EQ(agent.group.push(test::heartBeat()), 0);
        saved = texts(*agent.queue(0));
        savedBytes = agent.queue(0)->bytes();
        agent.save(dir.path());
    }
    for (const std::size_t reloadBound : {bound, bound / 4}) {
        SCOPED_TRACE(reloadBound);
        test::LogCapture capture;
        Agent agent({network(514)}, unlimited, reloadBound);
        ASSERT_TRUE(agent.load(dir.path()));
        const auto queue = agent.queue(0);
        EXPECT_EQ(texts(*queue), saved);
        EXPECT_EQ(queue->bytes(), savedBytes);
        EXPECT_EQ(queue->droppedCount(), 0u);
        EXPECT_FALSE(capture.contains("dropped")) << capture.all();
        EXPECT_EQ(agent.group.push(test::heartBeat()), 0);
        agent.save(dir.path());
    }
}

TEST(EventCache, PurgeRemovesOnlyStaleCacheFilesOfThePrefix)
{
    test::TempDir dir;
    test::TempDir outside;
    for (const char* name : {"MSSQL_0123.cache", "MSSQL_Event.cache", "MSSQL_0123.cache.corrupt", "OTHER_0123.cache",
                             "MSSQL_notes.txt", "MSSQL_x.cachex"})
        test::writeFile(dir.file(name), "1|0|x\n");
    test::writeFile(outside.file("victim.cache"), "keep");
    fs::create_symlink(outside.file("victim.cache"), dir.file("MSSQL_link.cache"));
    fs::create_directory(dir.file("MSSQL_dir.cache"));

    EventCache cache(0);
    {
        test::LogCapture capture;
        cache.purgeCacheFiles(dir.path(), prefix);
        EXPECT_TRUE(capture.contains("Non referenced cache file found, removing: " + dir.file("MSSQL_0123.cache"),
                                     "---", "warning"))
            << capture.all();
    }
    EXPECT_EQ(cacheFilesIn(dir.path()), (std::vector<std::string>{"MSSQL_0123.cache.corrupt", "MSSQL_dir.cache",
                                                                   "MSSQL_link.cache", "MSSQL_notes.txt",
                                                                   "MSSQL_x.cachex", "OTHER_0123.cache"}));
    EXPECT_EQ(test::readFile(outside.file("victim.cache")), "keep");

    test::LogCapture capture;
    cache.purgeCacheFiles(dir.path() + "/missing", prefix);
    EXPECT_TRUE(capture.contains("Failed deleting the existing disk cache: ", "---", "error"));
}

// A destination whose format, certificate check or rate limit changes keeps its queued events, whichever group
// lets go of the old queue last; a removed destination's events are counted and logged.
TEST(EventCache, ChangedDestinationKeepsItsEventsAndARemovalIsCounted)
{
    auto tls = network(514, Protocol::TLS);
    struct Case {
        const char* name;
        std::function<void(DestinationConfig&)> change;
    };
    const std::vector<Case> cases = {
        {"format", [](DestinationConfig& c) { c.outputFormat = test::formatOf(OutputFormatType::JSON); }},
        {"rate limit", [](DestinationConfig& c) { c.rateLimits.enabled = true; c.rateLimits.limit = 5; }},
        {"certificate check", [](DestinationConfig& c) { c.target.verificationMode = VerificationMode::ANY; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EventCache cache(1);
        QueueGroup events, heartbeats;
        const auto removed = network(600);
        cache.configureQueues(events, 10, {tls, removed});
        cache.configureQueues(heartbeats, 10, {tls, removed});
        for (const char* text : {"one", "two", "three"}) events.push(message(text));
        heartbeats.push(message("heartbeat"));

        auto changed = tls;
        c.change(changed);
        ASSERT_NE(changed.configId(), tls.configId());
        test::LogCapture capture;
        cache.configureQueues(events, 10, {changed});
        events.push(message("pushed meanwhile"));  // the heartbeat group still holds the old queue
        cache.configureQueues(heartbeats, 10, {changed});
        ASSERT_EQ(cache.snapshot().size(), 1u);
        const auto queue = events.queues().at(changed.configId());
        EXPECT_EQ(heartbeats.queues().at(changed.configId()), queue);
        EXPECT_EQ(texts(*queue), (std::vector<std::string>{"one", "two", "three", "heartbeat", "pushed meanwhile"}));
        EXPECT_TRUE(capture.contains("EventCache: Destination removed, 4 queued event(s) discarded: " +
                                         removed.describeTarget(),
                                     "---", "warning"))
            << capture.all();
        EXPECT_TRUE(capture.contains("EventCache: 4 queued event(s) of " + tls.describeTarget(), "---", "info"));
    }

    // A destination that goes while another of the same place stays keeps nothing of it: that one is not its
    // successor.
    EventCache cache(1);
    QueueGroup group;
    auto json = tls;
    json.outputFormat = test::formatOf(OutputFormatType::JSON);
    cache.configureQueues(group, 10, {tls, json});
    group.push(message("for both"));
    test::LogCapture capture;
    cache.configureQueues(group, 10, {json});
    EXPECT_EQ(texts(*group.queues().at(json.configId())), std::vector<std::string>{"for both"});
    EXPECT_TRUE(capture.contains("EventCache: Destination removed, 1 queued event(s) discarded"));
}

// Changed while the agent was stopped: the saved file has the old name, and its place line leads its events to
// the changed destination's queue. The file of a removed destination is purged with its events counted.
TEST(EventCache, FileOfADestinationChangedWhileStoppedIsLoadedByItsNewQueue)
{
    test::TempDir dir;
    const auto removed = network(600);
    {
        Agent agent({network(514), removed});
        for (const char* text : {"one", "two"}) agent.group.push(message(text));
        agent.save(dir.path());
    }
    auto changed = network(514);
    changed.outputFormat = test::formatOf(OutputFormatType::CEF);
    Agent agent({changed});
    test::LogCapture capture;
    agent.load(dir.path());
    EXPECT_EQ(texts(*agent.queue(0)), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(capture.contains("EventCache: Non referenced cache file found, removing: " + dir.path() + "/" + prefix +
                                     removed.cacheFileName() + " (2 unsent event(s) discarded)",
                                 "---", "warning"))
        << capture.all();
    // Saved under its new name, the old file settled: one file, each event once.
    agent.save(dir.path());
    EXPECT_EQ(cacheFilesIn(dir.path()), std::vector<std::string>{prefix + changed.cacheFileName()});
    Agent next({changed});
    next.load(dir.path());
    EXPECT_EQ(texts(*next.queue(0)), (std::vector<std::string>{"one", "two"}));
}

// A crash after a restart loses nothing of the reloaded backlog: the file stays until each of its events is
// delivered or saved again, and says how far it was delivered, so a restart sends only the rest.
TEST(EventCache, LoadedFileStaysUntilItsEventsAreDeliveredOrSavedAgain)
{
    test::TempDir dir;
    {
        Agent agent({network(514)});
        for (const char* text : {"one", "two", "three", "four"}) agent.group.push(message(text));
        agent.save(dir.path());
    }
    const std::string file = dir.path() + "/" + prefix + network(514).cacheFileName();
    {
        Agent restarted({network(514)});
        restarted.load(dir.path());
        restarted.load(dir.path());  // a reset of the running agent loads again: nothing twice
        EXPECT_EQ(texts(*restarted.queue(0)), (std::vector<std::string>{"one", "two", "three", "four"}));
        deliverOldest(*restarted.queue(0), 2);
        // Killed here.
    }
    ASSERT_TRUE(fs::exists(file));
    {
        Agent again({network(514)});
        test::LogCapture capture;
        again.load(dir.path());
        EXPECT_EQ(texts(*again.queue(0)), (std::vector<std::string>{"three", "four"}));
        EXPECT_TRUE(capture.contains("2 event(s) of " + file + " were delivered before the agent stopped"));
        again.group.push(message("five"));
        // A clean stop saves what is left; the file is written anew, not appended to.
        again.save(dir.path());
    }
    {
        Agent last({network(514)});
        last.load(dir.path());
        EXPECT_EQ(texts(*last.queue(0)), (std::vector<std::string>{"three", "four", "five"}));
        deliverOldest(*last.queue(0), 3);
        EXPECT_FALSE(fs::exists(file)) << "removed once every event of it was delivered";
    }
}

// A loaded file that cannot be removed once delivered is emptied, and never sent again at the next start.
TEST(EventCache, DeliveredFileThatCannotBeRemovedIsNotSentAgain)
{
    test::TempDir dir;
    {
        Agent agent({network(514)});
        for (const char* text : {"one", "two"}) agent.group.push(message(text));
        agent.save(dir.path());
    }
    const std::string file = dir.path() + "/" + prefix + network(514).cacheFileName();
    ASSERT_TRUE(inUnwritableFolder(dir.path(), [&] {
        Agent restarted({network(514)});
        restarted.load(dir.path());
        if (restarted.queue(0)->size() != 2) return false;
        deliverOldest(*restarted.queue(0), 2);
        return fs::exists(file);
    }));
    for (int start = 0; start < 2; ++start) {
        Agent next({network(514)});
        next.load(dir.path());
        EXPECT_TRUE(next.queue(0)->isEmpty()) << "start " << start;
    }
}

TEST(EventCache, NothingToSaveAndNoFolderToLoad)
{
    test::TempDir dir;
    Agent agent({network(514)});
    test::LogCapture capture;
    agent.save(dir.path());
    EXPECT_TRUE(capture.contains("EventCache: All queues are empty. Nothing to save.", "---", "debug"));
    EXPECT_TRUE(cacheFilesIn(dir.path()).empty());
    EXPECT_TRUE(agent.load(dir.path() + "/missing"));
    EXPECT_TRUE(capture.contains("EventCache: cache directory " + dir.path() +
                                     "/missing doesn't exist, unable to load cache if exists",
                                 "---", "error"));
}

TEST(CacheFile, RecordsRoundTripAndDamageIsRecognised)
{
    for (const std::string& text :
         std::vector<std::string>{"", "plain", "a|b|c", "\\", "\\n", "\r\n", std::string("nul\0byte", 8)}) {
        const auto line = CacheFile::encodeRecord(18446744073709551615ull, -9223372036854775807ll - 1, text);
        ASSERT_EQ(line.find('\n'), line.size() - 1);
        const auto record = CacheFile::decodeRecord(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(record.has_value()) << line;
        EXPECT_EQ(record->text, text);
        EXPECT_EQ(record->id, 18446744073709551615ull);
        EXPECT_EQ(record->value, -9223372036854775807ll - 1);
    }
    for (const std::string bad : {"", "1|0|", "1|0|0", "x|0|0|", "1|y|0|", "1|0|-1|", "1|0|+1|a", "1|0|1|\\",
                                  "1|0|1|\\t", "1|0|2|a", "1|0|0|a", "-1|0|0|", "1|--1|0|", " 1|0|0|"})
        EXPECT_FALSE(CacheFile::decodeRecord(bad).has_value()) << bad;
}
