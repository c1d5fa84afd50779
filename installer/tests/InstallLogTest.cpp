#include "installer/InstallLog.h"

#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using Vexil::test::readFile;

namespace {

class InstallLogTest : public ::testing::Test {
protected:
    Vexil::test::SystemRoot root{"INSTALLHOST"};
    InstallLog log{"VexilMSSQL"};

    std::string drive() const { return root.hostDir() + "/drives/C"; }
    std::string defaultFile() const { return drive() + "/VexilMSSQL_install.log"; }
    static std::string line(const std::string& text) { return text + "\r\n"; }
};

}  // namespace

TEST_F(InstallLogTest, StartWritesStopClosesAndBothAreIdempotent)
{
    EXPECT_EQ(log.defaultPath(), "C:\\VexilMSSQL_install.log");
    EXPECT_EQ(log.stop(), 1);  // never opened: nothing to close, nothing written
    EXPECT_FALSE(std::filesystem::exists(defaultFile()));

    std::filesystem::create_directories(drive());
    Vexil::test::writeFile(defaultFile(), "old install\r\n");
    for (const char* path : {static_cast<const char*>(nullptr), ""}) {
        ASSERT_EQ(log.start(path), 1);
        EXPECT_EQ(log.start("C:\\other.log"), 2);  // already open: the open file stays, nothing is written
        EXPECT_EQ(readFile(defaultFile()), line("--StartVexilInstallLog()"));  // truncated by the start
        log.write("Found %d SQL server instances on %s", 2, "NODE1");
        EXPECT_EQ(log.stop(), 1);
        EXPECT_EQ(log.stop(), 1);
        EXPECT_EQ(readFile(defaultFile()), line("--StartVexilInstallLog()") +
                                               line("Found 2 SQL server instances on NODE1") +
                                               line("--StopVexilInstallLog()"));
    }
    EXPECT_FALSE(std::filesystem::exists(root.hostDir() + "/drives/C/other.log"));
}

TEST_F(InstallLogTest, WritesWithoutStartAppendToTheDefaultFile)
{
    log.write("--Uninstall() : _inUninstall %d", 1);
    EXPECT_TRUE(log.isOpen());
    EXPECT_EQ(log.start(nullptr), 2);
    EXPECT_EQ(log.stop(), 1);

    // Started elsewhere and stopped: later lines go to the default file again.
    ASSERT_EQ(log.start("C:\\Setup\\..\\setup.log"), 1);
    log.write("to the started file");
    ASSERT_EQ(log.stop(), 1);
    log.write("after the stop");
    EXPECT_EQ(readFile(drive() + "/setup.log"), line("--StartVexilInstallLog()") + line("to the started file") +
                                                    line("--StopVexilInstallLog()"));
    EXPECT_EQ(readFile(defaultFile()), line("--Uninstall() : _inUninstall 1") + line("--StopVexilInstallLog()") +
                                           line("after the stop"));
    struct stat st {};
    ASSERT_EQ(stat(defaultFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // it names accounts and hosts
    ASSERT_EQ(stat(drive().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(InstallLogTest, PerCentSignsAndLengthLimits)
{
    const std::string a8190(8190, 'a');
    const std::string p5000(5000, '%');
    struct Case {
        std::string message, written;
    } cases[] = {
        {"100% sure", "100%% sure"},
        {a8190 + "%", a8190},                         // 8191 characters: the "%" no longer fits doubled
        {a8190.substr(1) + "%", a8190.substr(1) + "%%"},
        {a8190 + "bcd", a8190 + "b"},                 // cut at 8191
        {p5000, std::string(8190, '%')},              // 4095 doubled signs fill the budget
    };
    std::string expected;
    for (const auto& c : cases) {
        log.write("%s", c.message.c_str());
        expected += line(c.written);
    }
    EXPECT_EQ(readFile(defaultFile()), expected);
}

TEST_F(InstallLogTest, EmptyAndNullMessages)
{
    log.write(nullptr);
    EXPECT_FALSE(log.isOpen());
    EXPECT_FALSE(std::filesystem::exists(defaultFile()));

    log.write("%s", "");  // opens (creates) the file but adds no line
    EXPECT_TRUE(log.isOpen());
    EXPECT_EQ(readFile(defaultFile()), "");
}

TEST_F(InstallLogTest, FilesThatCannotBeOpened)
{
    // A folder that does not exist: the start falls back to the default file, appending.
    ASSERT_EQ(log.start("C:\\NoSuchFolder\\setup.log"), 1);
    EXPECT_FALSE(std::filesystem::exists(drive() + "/NoSuchFolder"));
    EXPECT_EQ(readFile(defaultFile()), line("--StartVexilInstallLog()"));
    ASSERT_EQ(log.stop(), 1);
    std::filesystem::remove(defaultFile());

    // Neither file can be opened: lines are dropped, and every later write tries again.
    std::filesystem::create_directories(defaultFile());
    EXPECT_EQ(log.start("relative.log"), 0);
    log.write("dropped");
    EXPECT_FALSE(log.isOpen());
    std::filesystem::remove(defaultFile());
    log.write("kept");
    EXPECT_TRUE(log.isOpen());
    EXPECT_EQ(readFile(defaultFile()), line("kept"));
}

TEST_F(InstallLogTest, AnotherWriterIsRefused)
{
    ASSERT_EQ(log.start(nullptr), 1);
    InstallLog second("VexilMSSQL");
    EXPECT_EQ(second.start(nullptr), 0);  // the default file is taken, and so its fallback fails too
    EXPECT_FALSE(second.isOpen());
    second.write("from the second installer");
    log.write("from the first");
    EXPECT_EQ(readFile(defaultFile()), line("--StartVexilInstallLog()") + line("from the first"));
}
