#include "common/platform/WindowsPath.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

using Vexil::WindowsPath;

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
