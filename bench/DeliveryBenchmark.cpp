// TCP delivery throughput: a raw blocking write loop, the TCP destination driven one record at a time, and the
// whole road (queue, worker, rendering, destination), each to the same local sink. Prints records per second and
// the ratio to the raw loop measured in the same run.
//
//   vexil_bench_delivery [records] [record bytes]

#include "events/DestinationConfig.h"
#include "events/DestinationManager.h"
#include "events/EventCache.h"
#include "events/HeartBeatEvent.h"
#include "events/QueueGroup.h"
#include "events/TCPNetworkDestination.h"

#include "common/Logging.h"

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
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Accepts connections one after the other on 127.0.0.1 and counts the line ends it reads.
class Sink {
public:
    Sink()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("sink: cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~Sink()
    {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }

    std::uint16_t port() const { return port_; }
    std::uint64_t lines() const { return lines_.load(); }

    bool waitForLines(std::uint64_t count, std::chrono::seconds limit)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return lines_.load() >= count; });
    }

private:
    void serve()
    {
        std::vector<char> buffer(1 << 16);
        for (;;) {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) return;
            for (;;) {
                const ssize_t n = ::read(connection, buffer.data(), buffer.size());
                if (n <= 0) break;
                const auto found = std::count(buffer.data(), buffer.data() + n, '\n');
                {
                    std::lock_guard lock(mutex_);
                    lines_ += static_cast<std::uint64_t>(found);
                }
                changed_.notify_all();
            }
            ::close(connection);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<std::uint64_t> lines_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
};

struct Figure {
    const char* name;
    double seconds;
    std::uint64_t records;
    std::uint64_t bytes;
};

void print(const Figure& figure, const Figure* baseline)
{
    const double rate = static_cast<double>(figure.records) / figure.seconds;
    const double megabytes = static_cast<double>(figure.bytes) / figure.seconds / 1e6;
    std::printf("%-34s %10.3f s %12.0f records/s %9.1f MB/s", figure.name, figure.seconds, rate, megabytes);
    if (baseline) {
        const double baseRate = static_cast<double>(baseline->records) / baseline->seconds;
        std::printf("   ratio to raw loop %.3f", rate / baseRate);
    }
    std::printf("\n");
}

double seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Figure rawLoop(Sink& sink, const std::string& record, std::uint64_t count)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(sink.port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("raw: connect");
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::uint64_t target = sink.lines() + count;
    const auto start = Clock::now();
    for (std::uint64_t i = 0; i < count; ++i) {
        std::size_t done = 0;
        while (done < record.size()) {
            const ssize_t n = ::write(fd, record.data() + done, record.size() - done);
            if (n < 0) throw std::runtime_error("raw: write");
            done += static_cast<std::size_t>(n);
        }
    }
    sink.waitForLines(target, std::chrono::seconds(120));
    const double elapsed = seconds(start);
    ::close(fd);
    return {"raw blocking write loop", elapsed, count, count * record.size()};
}

Figure destinationLoop(Sink& sink, const std::string& record, std::uint64_t count)
{
    boost::asio::io_context context;
    Vexil::TCPNetworkDestination destination(context, "127.0.0.1", sink.port());
    while (!destination.isAvailable()) context.run_one();
    const std::uint64_t target = sink.lines() + count;
    std::uint64_t sent = 0;
    bool failed = false;
    std::function<void()> next = [&] {
        destination.send(record, [&](const boost::system::error_code& code, std::size_t) {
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
    sink.waitForLines(target, std::chrono::seconds(120));
    const double elapsed = seconds(start);
    if (failed) throw std::runtime_error("destination: send failed");
    return {"TCP destination, one in flight", elapsed, count, count * record.size()};
}

Figure wholeRoad(Sink& sink, const std::string& message, std::uint64_t count)
{
    Vexil::DestinationConfig configuration;
    configuration.kind = Vexil::DestinationConfig::networkKind;
    configuration.target.protocol = Vexil::Protocol::TCP;
    configuration.target.host = "127.0.0.1";
    configuration.target.port = sink.port();

    Vexil::EventCache cache(1);
    Vexil::QueueGroup group;
    cache.configureQueues(group, count, {configuration});
    std::uint64_t bytes = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto event = std::make_shared<Vexil::HeartBeatEvent>("benchhost", "INFO", "MSSQL", "5.8.1", message);
        if (i == 0) bytes = event->format(configuration.outputFormat).size();
        group.push(event);
    }
    const std::uint64_t target = sink.lines() + count;
    Vexil::DestinationManager manager(cache);
    const auto start = Clock::now();
    manager.start();
    sink.waitForLines(target, std::chrono::seconds(300));
    const double elapsed = seconds(start);
    manager.stop();
    return {"queue, worker, rendering, TCP", elapsed, count, count * bytes};
}

}  // namespace

int main(int argc, char** argv)
{
    const std::uint64_t count = argc > 1 ? std::stoull(argv[1]) : 100000;
    const std::size_t size = argc > 2 ? std::max<std::size_t>(std::stoul(argv[2]), 2) : 200;
    const std::string record = std::string(size - 1, 'x') + "\n";

    Vexil::setLogLevel("", Vexil::Severity::warning);
    Sink sink;
    std::printf("%llu records of %zu bytes to a local TCP sink\n", static_cast<unsigned long long>(count), size);
    const Figure raw = rawLoop(sink, record, count);
    print(raw, nullptr);
    print(destinationLoop(sink, record, count), &raw);
    // A heartbeat whose rendering has the same size on the wire.
    const std::size_t header =
        Vexil::HeartBeatEvent("benchhost", "INFO", "MSSQL", "5.8.1", "").format(Vexil::OutputFormat{}).size();
    print(wholeRoad(sink, std::string(size > header ? size - header : 1, 'x'), count), &raw);
    return 0;
}
