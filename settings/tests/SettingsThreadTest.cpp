// Readers, writers and loads on several threads at once (also run under the thread sanitizer build).

#include "SettingsTestSupport.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

using boost::property_tree::ptree;
using Vexil::test::SwitchSource;
using Vexil::test::TestSettings;

namespace {

constexpr int keysPerLayer = 5;

// Every key of both layers holds the generation's text.
ptree generation(int n, int first)
{
    ptree tree;
    for (int k = first; k < first + keysPerLayer; ++k) tree.put("Gen.K" + std::to_string(k), "g" + std::to_string(n));
    return tree;
}

}  // namespace

TEST(SettingsThreads, ReadersSeeOnlyWholeConfigurations)
{
    SwitchSource policy{generation(0, 0), "AGP", false};
    SwitchSource local{generation(0, keysPerLayer), "LR", true};
    TestSettings settings;
    settings.addSource(3, &policy, "AGP", 5000);
    settings.addSource(4, &local, "LR", 0);
    ASSERT_TRUE(settings.load(0));

    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::atomic<int> reads{0};
    // Loads prove something only while the others run: the loader starts once each of them has gone round once.
    constexpr int others = 5;
    std::atomic<int> running{0};
    auto roundDone = [&running](bool& firstRound) {
        if (firstRound) ++running;
        firstRound = false;
    };
    // A save writes the local layer's source: keep it from landing between the loader's change and its load.
    std::mutex sourceMutex;

    // The loader changes both layers between loads; every third load finds the local layer unreadable.
    std::thread loader([&] {
        while (running < others) std::this_thread::yield();
        for (int n = 1; n <= 150; ++n) {
            std::lock_guard<std::mutex> guard(sourceMutex);
            policy.set(generation(n, 0));
            ptree next = generation(n, keysPerLayer);
            next.put("Writer.Counter", "0");
            local.set(next);
            local.setFailRead(n % 3 == 0);
            settings.load(n % 2);
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            bool firstRound = true;
            while (!done) {
                settings.locked([&](const Vexil::SettingsLock& lock) {
                    try {
                        std::string first = settings.getString(lock, "Gen", "K0");
                        for (int k = 1; k < 2 * keysPerLayer; ++k) {
                            if (settings.getString(lock, "Gen", "K" + std::to_string(k)) != first) ++mixed;
                        }
                    } catch (const Vexil::SettingsException&) {
                        ++mixed;  // a key missing: a half-loaded configuration
                    }
                    return 0;
                });
                settings.getKeySource("Gen", "K9");
                settings.dump();
                ++reads;
                roundDone(firstRound);
            }
        });
    }
    std::thread writer([&] {
        bool firstRound = true;
        for (int i = 0; !done; ++i) {
            settings.setString("Writer", "Counter", std::to_string(i));
            settings.isKeyReadOnly("Gen", "K0");
            if (i % 10 == 0) {
                std::lock_guard<std::mutex> guard(sourceMutex);
                settings.save();
            }
            roundDone(firstRound);
        }
    });
    std::thread observer([&] {
        bool firstRound = true;
        while (!done) {
            auto copy = settings.clone();
            settings.compare(*copy);
            copy->compare(settings);
            settings.addSettingError(16);
            settings.getSettingErrors();
            settings.isImported();
            roundDone(firstRound);
        }
    });
    loader.join();
    for (auto& t : readers) t.join();
    writer.join();
    observer.join();

    EXPECT_EQ(mixed, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(settings.getString("Gen", "K0"), settings.getString("Gen", "K9"));
}

// A saver that takes its store straight back after each hold, as one in a loop does, beside two threads comparing
// that store with another, one each way round: a comparison waits its turn as the store's other callers do (a few of
// the saver's holds, not hundreds), and the two never deadlock.
TEST(SettingsThreads, AComparisonBesideASaverThatTakesTheStoreStraightBackWaitsOnlyItsTurn)
{
    TestSettings saved, other;
    std::atomic<bool> done{false};
    std::atomic<long> holds{0};
    std::thread saver([&] {
        while (!done) {
            saved.locked([&](const Vexil::SettingsLock&) {
                ++holds;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a save's time under the lock
                return 0;
            });
        }
    });
    ASSERT_TRUE(Vexil::test::waitFor([&] { return holds > 10; }));

    constexpr int comparisons = 300;
    std::atomic<long> mostHolds{0};
    std::atomic<int> finished{0};
    const auto comparer = [&](Vexil::Settings& a, Vexil::Settings& b) {
        return std::thread([&] {
            for (int i = 0; i < comparisons; ++i) {
                const long before = holds;
                EXPECT_TRUE(a.compare(b));
                const long waited = holds - before;
                long most = mostHolds;
                while (waited > most && !mostHolds.compare_exchange_weak(most, waited)) {
                }
            }
            ++finished;
        });
    };
    std::thread oneWay = comparer(saved, other), otherWay = comparer(other, saved);
    if (!Vexil::test::waitFor([&] { return finished == 2; }, std::chrono::seconds(120))) {
        std::printf("the comparisons hang beside the saver\n");
        std::fflush(stdout);
        std::_Exit(1);
    }
    oneWay.join();
    otherWay.join();
    done = true;
    saver.join();
    EXPECT_LE(mostHolds, 15) << "holds of the saver through which one comparison waited";
}
