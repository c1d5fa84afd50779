#include "testing/support/SanitizerReports.h"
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

TEST(SanitizerReportsTest, AChildProgramsReportIsCollectedNotLost)
{
    if (!Vexil::test::sanitizerBuild()) GTEST_SKIP() << "not a sanitizer build: children have no reports to collect";
    // The child's finding does not stop it; only the report and the exit code tell.
    const auto result = runProcess({VEXIL_BINARY_DIR "/testing/support/vexil_sanitizer_fault"});
    EXPECT_NE(result.exitCode, 0);
    const auto reports = Vexil::test::takeSanitizerReports();
    ASSERT_EQ(reports.size(), 1u) << result.err;
    EXPECT_NE(reports[0].find("Sanitizer"), std::string::npos) << reports[0];
    EXPECT_EQ(result.err.find("Sanitizer"), std::string::npos) << "the report goes to the folder: " << result.err;
}
