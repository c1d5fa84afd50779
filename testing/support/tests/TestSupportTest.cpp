#include "testing/support/ChildProcess.h"
#include "testing/support/RsyslogPeer.h"
#include "testing/support/SanitizerReports.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>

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

// Test discovery lists the tests of every program, and a filter may select none: neither leaves a folder behind.
TEST(SanitizerReportsTest, ARunWithoutTestsLeavesNoFolder)
{
    if (!Vexil::test::sanitizerBuild()) GTEST_SKIP() << "not a sanitizer build: no folder is made";
    const Vexil::test::TempDir tmp;
    for (const char* argument : {"--gtest_list_tests", "--gtest_filter=NoSuchTest.*"}) {
        const auto result = runProcess({"/proc/self/exe", argument}, "", 60s, {{"TMPDIR", tmp.path()}});
        EXPECT_EQ(result.exitCode, 0) << argument << result.err;
        EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << argument;
    }
}

// A caller running the tests with a suppressions file of its own (TSAN_OPTIONS=suppressions=...) gets it applied
// to the children too, not replaced by the project's. The test runs its own program with such a file, which hides
// the fault program's race; in there, the child's run must leave no report.
TEST(SanitizerReportsTest, TheCallersSuppressionsReachTheChildren)
{
#if !defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "not a thread-sanitizer build";
#else
    const std::string thisTest = "SanitizerReportsTest.TheCallersSuppressionsReachTheChildren";
    if (std::getenv("VEXIL_TEST_AS_CALLER")) {
        const auto result = runProcess({VEXIL_BINARY_DIR "/testing/support/vexil_sanitizer_fault"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(Vexil::test::takeSanitizerReports(), std::vector<std::string>{});
        return;
    }
    const Vexil::test::TempDir dir;
    Vexil::test::writeFile(dir.file("callers.supp"), "race:SanitizerFault.cpp\n");
    const auto result = runProcess({"/proc/self/exe", "--gtest_filter=" + thisTest}, "", 60s,
                                   {{"TSAN_OPTIONS", "suppressions=" + dir.file("callers.supp")},
                                    {"VEXIL_TEST_AS_CALLER", "1"}});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
#endif
}

// Test programs run side by side and each picks its ports at random; a port given to one stays its own while it runs,
// bound or not (a collector that is down at first binds it late). Six programs take 80 ports each at once (with
// ports picked from 22,000 at random, two of 480 are the same almost every time).
TEST(FreeLoopbackPortTest, ProgramsRunningAtOnceAreNeverGivenTheSamePort)
{
    const std::string thisTest = "FreeLoopbackPortTest.ProgramsRunningAtOnceAreNeverGivenTheSamePort";
    constexpr int programs = 6, portsEach = 80;
    if (const char* to = std::getenv("VEXIL_TEST_PORTS_TO")) {
        std::string ports;
        for (int i = 0; i < portsEach; ++i) ports += std::to_string(Vexil::test::freeLoopbackPort()) + "\n";
        Vexil::test::writeFile(std::string(to) + ".part", ports);
        std::filesystem::rename(std::string(to) + ".part", to);
        // Held until the caller has read every program's ports.
        const std::string release = std::getenv("VEXIL_TEST_PORTS_RELEASE");
        EXPECT_TRUE(Vexil::test::waitFor([&] { return std::filesystem::exists(release); }, 120s));
        return;
    }
    const Vexil::test::TempDir dir;
    std::vector<std::unique_ptr<Vexil::test::ChildProcess>> children;
    for (int i = 0; i < programs; ++i) {
        const std::map<std::string, std::string> env = {{"VEXIL_TEST_PORTS_TO", dir.file("ports" + std::to_string(i))},
                                                         {"VEXIL_TEST_PORTS_RELEASE", dir.file("release")}};
        children.push_back(std::make_unique<Vexil::test::ChildProcess>(
            std::vector<std::string>{"/proc/self/exe", "--gtest_filter=" + thisTest}, env,
            dir.file("out" + std::to_string(i))));
    }
    const auto allWritten = [&] {
        for (int i = 0; i < programs; ++i)
            if (!std::filesystem::exists(dir.file("ports" + std::to_string(i)))) return false;
        return true;
    };
    const bool written = Vexil::test::waitFor(allWritten, 120s);
    std::multiset<int> given;
    for (int i = 0; written && i < programs; ++i) {
        std::istringstream in(Vexil::test::readFile(dir.file("ports" + std::to_string(i))));
        for (int port = 0; in >> port;) given.insert(port);
    }
    Vexil::test::writeFile(dir.file("release"), "");
    for (int i = 0; i < programs; ++i) {
        const auto code = children[static_cast<std::size_t>(i)]->wait(60s);
        EXPECT_EQ(code, std::optional<int>(0)) << Vexil::test::readFile(dir.file("out" + std::to_string(i)));
    }
    ASSERT_TRUE(written);
    ASSERT_EQ(given.size(), static_cast<std::size_t>(programs * portsEach));
    std::set<int> repeated;
    for (const int port : given)
        if (given.count(port) > 1) repeated.insert(port);
    EXPECT_TRUE(repeated.empty()) << repeated.size() << " port(s) given to two programs at once, the first "
                                  << *repeated.begin();
}
