// The settings store's lock against a plain std::mutex, in the same run.
// 1. Throughput: N holds shared by T threads, each hold a counter increment; the time of each, and the ratio.
// 2. Turns: one thread holds the lock for a while and takes it straight back, as a saver in a loop does, while
//    another takes it for short reads; how many reads it got in the time given, its slowest wait, and the most
//    holds the other thread took while one read waited.
//
//   vexil_bench_settings_lock [--holds N] [--threads LIST] [--rounds N] [--hold-ms N] [--turn-seconds N]

#include "settings/Settings.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const usage =
    "usage: vexil_bench_settings_lock [--holds N] [--threads LIST] [--rounds N] [--hold-ms N] [--turn-seconds N]\n"
    "  --holds N         holds per row, shared by the threads (default 200000)\n"
    "  --threads LIST    comma-separated thread counts (default 1,2,8)\n"
    "  --rounds N        rounds of alternated rows (default 5)\n"
    "  --hold-ms N       how long the re-taking thread holds the lock in the turn rows (default 2)\n"
    "  --turn-seconds N  how long each turn row runs (default 2)\n";

struct Options {
    std::uint64_t holds = 200000;
    std::vector<int> threads = {1, 2, 8};
    int rounds = 5;
    int holdMs = 2;
    int turnSeconds = 2;
};

// The store with its lock in reach; nothing else of it is used.
class Store : public Vexil::Settings {
public:
    Vexil::SettingsLock lock() const { return lockStore(); }
};

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Seconds for `holds` holds shared by `threads` threads, each hold taken through `take`.
double holdSeconds(std::uint64_t holds, int threads, const std::function<void(std::uint64_t&)>& take)
{
    std::uint64_t counter = 0;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        const std::uint64_t mine = holds / threads + (static_cast<std::uint64_t>(t) < holds % threads ? 1 : 0);
        workers.emplace_back([&, mine] {
            ++ready;
            while (!go) std::this_thread::yield();
            for (std::uint64_t i = 0; i < mine; ++i) take(counter);
        });
    }
    while (ready < threads) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (auto& worker : workers) worker.join();
    const double seconds = secondsSince(start);
    if (counter != holds) {
        std::fprintf(stderr, "lost increments: %llu of %llu\n", static_cast<unsigned long long>(counter),
                     static_cast<unsigned long long>(holds));
        std::exit(1);
    }
    return seconds;
}

struct TurnFigures {
    std::uint64_t reads = 0;
    double slowestMs = 0;
    std::uint64_t mostHolds = 0;  // the most holds of the re-taking thread while one read waited
};

// One thread holds for holdMs and takes the lock straight back; another reads; both through `take`, which runs
// the given work under the lock.
TurnFigures turns(const Options& options, const std::function<void(const std::function<void()>&)>& take)
{
    // The saver stops at the end too, so a reader it starves is let in at last.
    const auto end = Clock::now() + std::chrono::seconds(options.turnSeconds);
    std::atomic<bool> holding{false};
    std::atomic<std::uint64_t> holds{0};
    std::thread saver([&] {
        while (Clock::now() < end) {
            take([&] {
                holding = true;
                const auto until = Clock::now() + std::chrono::milliseconds(options.holdMs);
                while (Clock::now() < until) {
                }
                ++holds;
            });
        }
    });
    while (!holding) std::this_thread::yield();
    TurnFigures figures;
    while (Clock::now() < end) {
        const auto asked = Clock::now();
        const std::uint64_t holdsBefore = holds;
        take([] {});
        figures.slowestMs = std::max(figures.slowestMs, secondsSince(asked) * 1000);
        figures.mostHolds = std::max(figures.mostHolds, holds - holdsBefore);
        ++figures.reads;
    }
    saver.join();
    return figures;
}

std::vector<int> parseList(const std::string& text)
{
    std::vector<int> values;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const int value = std::stoi(item);
        if (value < 1) throw std::invalid_argument("thread count below 1");
        values.push_back(value);
    }
    return values;
}

bool parse(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (name == "--holds") options.holds = std::stoull(value);
        else if (name == "--threads") options.threads = parseList(value);
        else if (name == "--rounds") options.rounds = std::stoi(value);
        else if (name == "--hold-ms") options.holdMs = std::stoi(value);
        else if (name == "--turn-seconds") options.turnSeconds = std::stoi(value);
        else return false;
    }
    return options.rounds > 0 && options.holds > 0 && !options.threads.empty();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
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
    Store store;
    std::mutex plain;
    const auto takeStore = [&](std::uint64_t& counter) {
        Vexil::SettingsLock lock = store.lock();
        ++counter;
    };
    const auto takePlain = [&](std::uint64_t& counter) {
        std::lock_guard<std::mutex> lock(plain);
        ++counter;
    };

    std::printf("%llu holds a row, %d rounds; seconds (min/median/max) and the median of the per-round ratios\n",
                static_cast<unsigned long long>(options.holds), options.rounds);
    for (int threads : options.threads) {
        std::vector<double> storeSeconds, plainSeconds, ratios;
        for (int round = 0; round < options.rounds; ++round) {
            storeSeconds.push_back(holdSeconds(options.holds, threads, takeStore));
            plainSeconds.push_back(holdSeconds(options.holds, threads, takePlain));
            ratios.push_back(storeSeconds.back() / plainSeconds.back());
        }
        auto range = [](const std::vector<double>& v) {
            const auto [low, high] = std::minmax_element(v.begin(), v.end());
            char text[80];
            std::snprintf(text, sizeof text, "%.4f/%.4f/%.4f", *low, median(v), *high);
            return std::string(text);
        };
        std::printf("  %d thread%s  store lock %s s  std::mutex %s s  ratio %.1f\n", threads, threads == 1 ? " " : "s",
                    range(storeSeconds).c_str(), range(plainSeconds).c_str(), median(ratios));
        std::fflush(stdout);
    }

    std::printf("a thread holding %d ms and taking the lock straight back, beside a reader, for %d s:\n",
                options.holdMs, options.turnSeconds);
    const TurnFigures storeTurns = turns(options, [&](const std::function<void()>& work) {
        Vexil::SettingsLock lock = store.lock();
        work();
    });
    std::printf("  store lock  %8llu reads, slowest wait %8.1f ms, most holds of the other thread in one wait %llu\n",
                static_cast<unsigned long long>(storeTurns.reads), storeTurns.slowestMs,
                static_cast<unsigned long long>(storeTurns.mostHolds));
    std::fflush(stdout);
    const TurnFigures plainTurns = turns(options, [&](const std::function<void()>& work) {
        std::lock_guard<std::mutex> lock(plain);
        work();
    });
    std::printf("  std::mutex  %8llu reads, slowest wait %8.1f ms, most holds of the other thread in one wait %llu\n",
                static_cast<unsigned long long>(plainTurns.reads), plainTurns.slowestMs,
                static_cast<unsigned long long>(plainTurns.mostHolds));
    return 0;
}
