// TCP delivery throughput against the same sink: a raw blocking loop that writes each rendered line with its own
// write, the TCP destination driven one record at a time, and the whole road (queue, worker, rendering,
// destination) fed pre-filled or by a producer thread through a bounded queue as the agent feeds it. The rows
// alternate in rounds; each row prints the min/median/max of its ratio to the raw loop of the same round, per
// output format, and the run ends with the peak resident size.

#include "bench/BenchSupport.h"
#include "common/Logging.h"
#include "common/platform/ProcessMemory.h"
#include "events/AuditRowRecord.h"
#include "events/DestinationConfig.h"
#include "events/DestinationManager.h"
#include "events/EventCache.h"
#include "events/QueueGroup.h"
#include "events/TCPNetworkDestination.h"
#include "events/WindowsMSSQLAgentEvent.h"

#include <boost/asio/io_context.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Vexil::bench::CountingSink;
using Vexil::bench::peakResidentMiB;

using Clock = std::chrono::steady_clock;

const char* const usage =
    "usage: vexil_bench_delivery [--records N] [--rounds N] [--queue N] [--formats LIST] [--port PORT]\n"
    "  --records N     lines per row and round (default 100000)\n"
    "  --rounds N      rounds of alternated rows (default 5)\n"
    "  --queue N       capacity of the queue the producer thread feeds (default 10000)\n"
    "  --formats LIST  comma-separated output formats (default VEXIL,SYSLOG,CEF,LEEF,JSON)\n"
    "  --rows LIST     comma-separated rows beside the raw loop: destination,prefilled,producer (default all)\n"
    "  --port PORT     write to a sink already listening on 127.0.0.1:PORT instead of the built-in one;\n"
    "                  a row then ends when its last line is written (raw) or confirmed (destination, road)\n";

struct Options {
    std::uint64_t records = 100000;
    int rounds = 5;
    std::size_t queue = 10000;
    std::vector<Vexil::OutputFormatType> formats = {Vexil::OutputFormatType::VEXIL, Vexil::OutputFormatType::SYSLOG,
                                                    Vexil::OutputFormatType::CEF, Vexil::OutputFormatType::LEEF,
                                                    Vexil::OutputFormatType::JSON};
    std::uint16_t port = 0;
    std::string rows = "destination,prefilled,producer";
    bool row(const char* name) const { return ("," + rows + ",").find("," + std::string(name) + ",") != std::string::npos; }
};

// Where the rows write, and how a row knows its lines arrived.
struct Target {
    CountingSink* sink = nullptr;  // empty with an outside sink
    std::uint16_t port = 0;

    std::uint64_t mark() const { return sink ? sink->lines() : 0; }
    void waitFor(std::uint64_t mark, std::uint64_t count) const
    {
        if (sink && !sink->waitForLines(mark + count, std::chrono::seconds(300))) throw std::runtime_error("sink: lines missing");
    }
};

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Vexil::OutputFormat formatOf(Vexil::OutputFormatType type)
{
    Vexil::OutputFormat format;
    format.type = type;
    format.syslogFacility = 16;
    format.product = "Vexil Agent";
    format.version = "5.8.1";
    format.checksum = false;
    return format;
}

// An audit event as the connector makes one.
std::shared_ptr<Vexil::Event> auditEvent(std::uint64_t number)
{
    Vexil::AuditRowRecord record;
    record.eventClass = "14";
    record.loginName = "sa";
    record.sqlVersion = "15.0.2000";
    record.startTime = "2024-01-02 03:04:05.123";
    record.ntUserName = "alice";
    record.sessionLoginName = "sa";
    record.instanceDatabase = "MSSQLSERVER/master";
    record.objectName = "accounts";
    record.dbUserName = "dbo";
    record.hostName = "WS01";
    record.applicationName = "SSMS";
    record.success = 1;
    record.spid = std::to_string(50 + number % 200);
    record.eventSubClass = "1";
    auto event = std::make_shared<Vexil::WindowsMSSQLAgentEvent>("MSSQLLog", "SELECT * FROM dbo.accounts WHERE id = 42",
                                                                  "10.0.0.5");
    event->setFromRecord(record);
    event->stampTime();
    return event;
}

int connectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("raw: connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

double rawLoop(const Target& target, const std::string& line, std::uint64_t count)
{
    const int fd = connectTo(target.port);
    const std::uint64_t mark = target.mark();
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < count; ++i) {
        std::size_t done = 0;
        while (done < line.size()) {
            const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n < 0) throw std::runtime_error("raw: write");
            done += static_cast<std::size_t>(n);
        }
    }
    target.waitFor(mark, count);
    const double elapsed = secondsSince(start);
    ::close(fd);
    return elapsed;
}

double destinationAlone(const Target& target, const std::string& line, std::uint64_t count)
{
    boost::asio::io_context context;
    Vexil::TCPNetworkDestination destination(context, "127.0.0.1", target.port);
    while (!destination.isAvailable()) context.run_one();
    const std::uint64_t mark = target.mark();
    std::uint64_t sent = 0;
    bool failed = false;
    std::function<void()> next = [&] {
        destination.send(line, [&](const boost::system::error_code& code, std::size_t) {
            if (code) {
                failed = true;
                return;
            }
            if (++sent < count) next();
        });
    };
    const auto start = Clock::now();
    next();
    while (sent < count && !failed) context.run_one();
    if (failed) throw std::runtime_error("destination: send failed");
    target.waitFor(mark, count);
    return secondsSince(start);
}

// producer false: the queue holds every event before the worker starts. refused, when given, gets how often the
// full queue refused an event that was then offered again.
double wholeRoad(const Target& target, Vexil::OutputFormatType type, std::uint64_t count, bool producer,
                 std::size_t capacity, std::uint64_t* refused = nullptr)
{
    Vexil::DestinationConfig configuration;
    configuration.kind = Vexil::DestinationConfig::networkKind;
    configuration.target.protocol = Vexil::Protocol::TCP;
    configuration.target.host = "127.0.0.1";
    configuration.target.port = target.port;
    configuration.outputFormat = formatOf(type);

    Vexil::EventCache cache(1);
    Vexil::QueueGroup group;
    cache.configureQueues(group, producer ? capacity : count, {configuration});
    const auto queue = cache.snapshot().begin()->second.queue;
    std::atomic<std::uint64_t> confirmed{0};
    // A refused event is held and offered again once the queue has room, as the agent's loop holds it until its
    // next turn: the producer waits rather than spinning on the queue's lock.
    std::mutex roomMutex;
    std::condition_variable room;
    std::atomic<bool> waiting{false};
    group.setCallback([&](std::shared_ptr<Vexil::Queue>, std::shared_ptr<Vexil::Event>, Vexil::Queue::CallbackType kind) {
        if (kind != Vexil::Queue::eventSent) return;
        ++confirmed;
        if (waiting.load(std::memory_order_relaxed)) {
            std::lock_guard lock(roomMutex);
            room.notify_one();
        }
    });
    if (!producer) {
        for (std::uint64_t i = 0; i < count; ++i) group.push(auditEvent(i));
    }
    const std::uint64_t mark = target.mark();
    Vexil::DestinationManager manager(cache);
    const auto start = Clock::now();
    manager.start();
    if (producer) {
        // As the service does: an event the full queue refused is held and offered again. The feeding thread is
        // this one, which lives through every round as the agent's collector threads live through its run; a
        // thread started afresh each round would leave the heap of the last one behind in the peak.
        for (std::uint64_t i = 0; i < count; ++i) {
            const auto event = auditEvent(i);
            while (group.push(event) == 0) {
                std::unique_lock lock(roomMutex);
                waiting = true;
                room.wait_for(lock, std::chrono::milliseconds(5), [&] { return queue->size() < capacity; });
                waiting = false;
            }
        }
    }
    target.waitFor(mark, count);
    if (!target.sink) {
        while (confirmed.load() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double elapsed = secondsSince(start);
    manager.stop();
    if (refused) *refused += queue->refusedCount();
    return elapsed;
}

// Starts the peak resident size afresh, so that a row's own peak can be read.
// The heap the pre-filled rows freed goes back to the system first: it is not the producer row's.
void resetPeak()
{
    Vexil::ProcessMemory::releaseFreedMemory();
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Ratios {
    std::vector<double> values;
    void add(double value) { values.push_back(value); }
    void print(const char* name) const
    {
        if (values.empty()) return;
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        std::printf("  %-40s ratio to raw loop  min %.3f  median %.3f  max %.3f\n", name, sorted.front(),
                    sorted[sorted.size() / 2], sorted.back());
    }
};

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (name == "--records") {
            options.records = std::stoull(value);
        } else if (name == "--rounds") {
            options.rounds = std::max(1, std::stoi(value));
        } else if (name == "--queue") {
            options.queue = std::stoul(value);
        } else if (name == "--rows") {
            options.rows = value;
        } else if (name == "--port") {
            options.port = static_cast<std::uint16_t>(std::stoul(value));
        } else if (name == "--formats") {
            options.formats.clear();
            for (std::size_t start = 0; start <= value.size();) {
                const auto comma = std::min(value.find(',', start), value.size());
                options.formats.push_back(Vexil::parseOutputFormat(value.substr(start, comma - start)));
                start = comma + 1;
            }
        } else {
            return false;
        }
    }
    return options.records > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    try {
        if (!parse(argc, argv, options)) {
            std::fputs(usage, stderr);
            return 2;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n%s", error.what(), usage);
        return 2;
    }
    Vexil::setLogLevel("", Vexil::Severity::warning);
    // The producer rows fill their bounded queue on purpose and offer each refused event again: the queue's
    // warnings about refusals would read like faults, so they are counted in the figures instead. Its drops are
    // errors and still show. Once one channel has a level of its own, a channel without one is not shown: the
    // delivery road's channels keep their warnings.
    Vexil::setLogLevel("---", Vexil::Severity::error);
    for (const char* channel : {"DM", "TCP", "SSL", "Cert", "DiffieHellman"})
        Vexil::setLogLevel(channel, Vexil::Severity::warning);
    std::unique_ptr<CountingSink> sink;
    Target target;
    if (options.port == 0) {
        sink = std::make_unique<CountingSink>();
        target.sink = sink.get();
        target.port = sink->port();
    } else {
        target.port = options.port;
    }
    std::printf("%llu lines per row, %d rounds, producer queue %zu, sink 127.0.0.1:%u%s, checksum off\n",
                static_cast<unsigned long long>(options.records), options.rounds, options.queue, target.port,
                sink ? " (built in)" : "");
    double producerPeak = 0;
    for (const auto type : options.formats) {
        // The raw loop writes the very line the road renders for this format.
        const std::string line = auditEvent(0)->format(formatOf(type));
        std::printf("%s (%zu bytes a line)\n", Vexil::outputFormatName(type).c_str(), line.size());
        Ratios destination, prefilled, produced;
        std::uint64_t refused = 0;
        for (int round = 0; round < options.rounds; ++round) {
            const double raw = rawLoop(target, line, options.records);
            if (options.row("destination")) destination.add(raw / destinationAlone(target, line, options.records));
            if (options.row("prefilled")) prefilled.add(raw / wholeRoad(target, type, options.records, false, options.queue));
            if (options.row("producer")) {
                resetPeak();
                produced.add(raw / wholeRoad(target, type, options.records, true, options.queue, &refused));
                producerPeak = std::max(producerPeak, peakResidentMiB());
            }
        }
        destination.print("TCP destination alone, one line a send");
        prefilled.print("whole road, queue pre-filled");
        produced.print("whole road, producer thread");
        if (options.row("producer"))
            std::printf("  producer thread: %llu offers refused by the full queue, each offered again\n",
                        static_cast<unsigned long long>(refused));
    }
    // The agent's case: the producer feeding a bounded queue (the pre-filled rows hold every event at once).
    std::printf("peak resident size, producer rows: %.1f MiB\n", producerPeak);
    return 0;
}
