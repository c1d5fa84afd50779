/*
 * Tests WindowsPath in two parts. One part splits Windows-style paths into root, file name and
 * parent. The other maps drive and admin-share paths into per-host drive folders under a test
 * SystemRoot, returning an empty string for paths and links that would leave those folders.
 */
#include "common/platform/WindowsPath.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

using Vexil::WindowsPath;

// The root covers a drive with its separator, a leading slash, or the server part of a share path.
// A trailing separator yields an empty name, and the parent keeps the root's separator only when
// nothing else is left.
TEST(WindowsPath, Parts)
{
    struct Case {
        std::string path;
        std::size_t root;
        std::string name;
        std::string parent;
    } cases[] = {
        {"C:\\Windows\\new.log", 3, "new.log", "C:\\Windows"},
        {"C:\\Windows\\", 3, "", "C:\\Windows"},
        {"C:\\a.log", 3, "a.log", "C:\\"},
        {"c:/dir//file", 3, "file", "c:/dir"},
        {"C:folder", 2, "folder", "C:"},
        {"C:", 2, "", "C:"},
        {"\\\\server\\share\\f.txt", 9, "f.txt", "\\\\server\\share"},
        {"\\dir\\f", 1, "f", "\\dir"},
        {"/var/log/x", 1, "x", "/var/log"},
        {"relative\\dir", 0, "dir", "relative"},
        {"", 0, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WindowsPath::rootLength(c.path), c.root) << c.path;
        EXPECT_EQ(WindowsPath::fileName(c.path), c.name) << c.path;
        EXPECT_EQ(WindowsPath::parent(c.path), c.parent) << c.path;
    }
}

// Drive letters become upper-case folders, and a leading backslash means drive C. ".." cannot
// climb above the drive, and an X$ share maps to that host's drive. Other shares, a ".." server
// and relative paths yield "".
TEST(WindowsPath, DrivesLieInTheHostFolder)
{
    Vexil::test::SystemRoot root("NODE1");
    const std::string drives = root.hostDir() + "/drives";
    EXPECT_EQ(WindowsPath::toLocal("C:\\Windows\\x.log"), drives + "/C/Windows/x.log");
    EXPECT_EQ(WindowsPath::toLocal("d:/data/"), drives + "/D/data");
    EXPECT_EQ(WindowsPath::toLocal("\\Temp"), drives + "/C/Temp");
    EXPECT_EQ(WindowsPath::toLocal("C:\\..\\..\\etc\\passwd"), drives + "/C/etc/passwd");
    EXPECT_EQ(WindowsPath::toLocal("\\\\node2\\E$\\logs\\..\\..\\x"), root.path() + "/hosts/NODE2/drives/E/x");
    EXPECT_EQ(WindowsPath::toLocal("\\\\node2\\share\\x"), "");
    EXPECT_EQ(WindowsPath::toLocal("\\\\..\\C$\\x"), "");
    EXPECT_EQ(WindowsPath::toLocal("relative\\x"), "");
}

// A path through a symlink that resolves outside the drive folder yields "", in drive and share
// forms alike.
TEST(WindowsPath, LinksThatLeadOutOfTheDriveAreRefused)
{
    Vexil::test::SystemRoot root("NODE1");
    Vexil::test::TempDir outside;
    const std::filesystem::path drive = root.hostDir() + "/drives/C";
    std::filesystem::create_directories(drive / "Data");
    std::filesystem::create_symlink(outside.path(), drive / "Trace");
    std::filesystem::create_symlink(drive / "Data", drive / "Inside");
    EXPECT_EQ(WindowsPath::toLocal("C:\\Trace"), "");
    EXPECT_EQ(WindowsPath::toLocal("C:\\Trace\\VexilObj_1_trc.trc"), "");
    EXPECT_EQ(WindowsPath::toLocal("\\\\NODE1\\C$\\Trace\\x"), "");
    // A link that stays inside is followed.
    EXPECT_EQ(WindowsPath::toLocal("C:\\Inside\\x.trc"), drive / "Data" / "x.trc");
}

// Each address is its own host folder, while a dotted name maps to its first label in upper case.
TEST(WindowsPath, SharesOfDifferentAddressesAreDifferentHosts)
{
    Vexil::test::SystemRoot root("NODE1");
    const auto first = WindowsPath::toLocal("\\\\127.0.0.1\\C$\\x");
    const auto second = WindowsPath::toLocal("\\\\127.0.0.2\\C$\\x");
    EXPECT_FALSE(first.empty());
    EXPECT_NE(first, second);
    EXPECT_EQ(first, root.path() + "/hosts/127.0.0.1/drives/C/x");
    EXPECT_EQ(WindowsPath::toLocal("\\\\node2.corp.example\\C$\\x"), root.path() + "/hosts/NODE2/drives/C/x");
}
