/*
 * Checks ManualResetEvent through waitAny, which returns the list index of a signalled event, or
 * timedOut once the wait expires with none set.
 */
#include "common/platform/ManualResetEvent.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Vexil;
using namespace std::chrono_literals;

TEST(ManualResetEvent, StaysSetUntilResetAndWakesAWaiter)
{
    ManualResetEvent wake, reset;
    EXPECT_EQ(ManualResetEvent::waitAny({&wake, &reset}, 10ms), ManualResetEvent::timedOut);

    std::thread setter([&] { reset.set(); });
    EXPECT_EQ(ManualResetEvent::waitAny({&wake, &reset}, 60s), 1);
    setter.join();
    // Manual reset: still signalled for the next wait.
    EXPECT_EQ(ManualResetEvent::waitAny({&wake, &reset}, 0ms), 1);
    wake.set();
    // With both events set, index 0 is reported, so the earlier event in the list wins.
    EXPECT_EQ(ManualResetEvent::waitAny({&wake, &reset}, 0ms), 0);
    wake.reset();
    reset.reset();
    EXPECT_FALSE(wake.isSet());
    EXPECT_EQ(ManualResetEvent::waitAny({&wake, &reset}, 10ms), ManualResetEvent::timedOut);
}
