#include "testing/support/ChildProcess.h"
#include "testing/support/RsyslogPeer.h"
#include "testing/support/SanitizerReports.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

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

// Anyone may write in the folder of the claims: names planted there ahead of a port's claim (links to a file of
// someone else's, dangling or not, and hard links) are never opened, so their targets stay as they were, and a port
// is still given. Every port below the system's own range is planted, so only the fallback to a port of the system's
// choice is left.
TEST(FreeLoopbackPortTest, NamesPlantedInTheFolderOfTheClaimsAreNotFollowed)
{
    namespace fs = std::filesystem;
    const Vexil::test::TempDir dir;
    const std::string folder = dir.file("ports");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    const std::string target = dir.file("target"), missing = dir.file("missing");
    Vexil::test::writeFile(target, "kept\n");
    int ephemeralLow = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeralLow;
    for (int port = 10000; port < ephemeralLow; ++port) {
        const std::string name = folder + "/" + std::to_string(port);
        const int planted = port % 3 == 0   ? ::symlink(target.c_str(), name.c_str())
                            : port % 3 == 1 ? ::symlink(missing.c_str(), name.c_str())
                                            : ::link(target.c_str(), name.c_str());
        ASSERT_EQ(planted, 0) << name;
    }

    const std::uint16_t port = Vexil::test::freeLoopbackPort(folder);
    EXPECT_GE(port, ephemeralLow);
    struct stat claim {};
    ASSERT_EQ(::lstat((folder + "/" + std::to_string(port)).c_str(), &claim), 0);
    EXPECT_TRUE(S_ISREG(claim.st_mode));
    EXPECT_FALSE(fs::exists(fs::symlink_status(missing))) << "a claim created the target of a planted link";
    EXPECT_EQ(Vexil::test::readFile(target), "kept\n");
    // No claim holds the target through a link to it.
    const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "a claim locked the target of a planted link";
    ::close(fd);
}

// The folder of the claims must be a real folder, owned by this user or root and sticky: in any other, another user
// could take a claim's name away and plant his own. Such a folder is refused with its reason.
TEST(FreeLoopbackPortTest, AFolderOfClaimsOthersCouldReplaceIsRefused)
{
    const Vexil::test::TempDir dir;
    const std::string real = dir.file("real");
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(real.c_str(), 01777), 0);
    ASSERT_EQ(::symlink(real.c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.file("loose").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.file("loose").c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(dir.file("others").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.file("others").c_str(), 01777), 0);
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) ASSERT_EQ(::chown(dir.file("others").c_str(), 65534, 65534), 0);
    const struct {
        const char* name;
        const char* reason;
    } refused[] = {{"link", "not a folder"}, {"loose", "not sticky"}, {"others", "owned by another user"}};
    for (const auto& r : refused) {
        if (std::string(r.name) == "others" && !asRoot) continue;
        try {
            Vexil::test::freeLoopbackPort(dir.file(r.name));
            ADD_FAILURE() << r.name << ": a port was claimed";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(r.reason), std::string::npos) << r.name << ": " << e.what();
        }
    }
    EXPECT_NE(Vexil::test::freeLoopbackPort(real), 0);
    // A folder not there yet is made sticky and open to every user's claims.
    const std::string made = dir.file("made");
    EXPECT_NE(Vexil::test::freeLoopbackPort(made), 0);
    struct stat folder {};
    ASSERT_EQ(::stat(made.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 01777u);
}
