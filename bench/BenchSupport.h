#pragma once
// What the benchmarks share: the collector they write to, and the peak resident size of a process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Vexil::bench {

// Accepts connections one after the other on 127.0.0.1 and counts the line ends it reads, as fast as it can.
class CountingSink {
public:
    CountingSink()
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

    ~CountingSink()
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

// The peak resident size in MiB of this process, or of another by its process id.
inline double peakResidentMiB(int pid = 0)
{
    std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

}  // namespace Vexil::bench
