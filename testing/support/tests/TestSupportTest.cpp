#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace std::chrono_literals;
using Vexil::test::runProcess;

TEST(RunProcessTest, ReportsOutputAndExitCode)
{
    auto result = runProcess({"/bin/sh", "-c", "cat; echo oops >&2; exit 3"}, "some input");
    EXPECT_EQ(result.out, "some input");
    EXPECT_EQ(result.err, "oops\n");
    EXPECT_EQ(result.exitCode, 3);
    EXPECT_FALSE(result.timedOut);
}

TEST(RunProcessTest, TimeLimitHoldsForChildThatClosedItsOutputs)
{
    const auto start = std::chrono::steady_clock::now();
    auto result = runProcess({"/bin/sh", "-c", "exec >&- 2>&-; exec sleep 30"}, "", 300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.exitCode, -1);
}
