// Copies to another cluster node: files through the node's administrative share, one key's values through its
// registry.

#include "installer/NodeCopy.h"

#include "common/platform/WinRegistry.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>

using namespace Vexil;
using Vexil::test::readFile;
using Vexil::test::writeFile;

namespace {

class NodeCopyTest : public ::testing::Test {
protected:
    // The local host is NODE1; NODE2 is a host directory beside it under the same root, and NODE9
    // is never created.
    Vexil::test::SystemRoot root{"NODE1"};
    std::string node2 = root.path() + "/hosts/NODE2";

    void SetUp() override
    {
        // Creating NODE2's host directory is what makes that node reachable for the copies.
        std::filesystem::create_directories(node2);
        const std::string folder = root.hostDir() + "/drives/C/Vexil";
        std::filesystem::create_directories(folder);
        // Each local file holds "new " and its own name, so a copied file can be told apart from
        // the node's older one.
        for (const char* name : {"VexilSupport.dll", "VexilMSSQL.exe", "SetACL.exe", "Readme.txt", "unins000.dat",
                                 "unins000.exe"})
            writeFile(folder + "/" + name, std::string("new ") + name);
        // The executable gets mode 0755 so the test can check that the execute bit travels with
        // the copy.
        chmod((folder + "/VexilMSSQL.exe").c_str(), 0755);
    }
};

TEST_F(NodeCopyTest, FilesReplaceTheNodesOwnWithoutFollowingLinks)
{
    const std::string target = node2 + "/drives/C/Vexil";
    std::filesystem::create_directories(target);
    writeFile(target + "/Readme.txt", "old");
    // A link planted at a file's name is replaced, not written through.
    const std::string outside = root.path() + "/outside.txt";
    writeFile(outside, "keep");
    // The link points at a real file outside the node; after the copy the name must be a regular
    // file and outside.txt must keep its text.
    std::filesystem::create_symlink(outside, target + "/unins000.dat");

    // Quotes and backslashes at the end address the same folder.
    EXPECT_EQ(RemoteFileInstall("NODE2", "C:\\Vexil\\\""), 1);
    EXPECT_EQ(readFile(target + "/Readme.txt"), "new Readme.txt");
    EXPECT_FALSE(std::filesystem::is_symlink(target + "/unins000.dat"));
    EXPECT_EQ(readFile(target + "/unins000.dat"), "new unins000.dat");
    EXPECT_EQ(readFile(outside), "keep");
    struct stat st {};
    ASSERT_EQ(stat((target + "/VexilMSSQL.exe").c_str(), &st), 0);
    // Only the owner's execute bit is checked; the copy keeps it from the 0755 source.
    EXPECT_TRUE(st.st_mode & S_IXUSR);

    // The leading quote leaves the path with no drive letter, so nothing is copied and 0 comes
    // back.
    EXPECT_EQ(RemoteFileInstall("NODE2", "\"C:\\Vexil"), 0);     // no drive letter
    EXPECT_EQ(RemoteFileInstall("NODE9", "C:\\Vexil"), 0);       // no such node
}

TEST_F(NodeCopyTest, KeyValuesAreReplacedWholeAndSubKeysStay)
{
    const std::string key = "SOFTWARE\\Test\\Copy";
    WinRegistry local(HKEY_LOCAL_MACHINE, key);
    // Locally there are a string, a DWORD and a subkey; the remote key starts with a value and a
    // subkey of its own.
    ASSERT_TRUE(WinRegistry::writeString(local.openKey(true), "A", "one"));
    ASSERT_TRUE(WinRegistry::writeDword(local.openKey(false), "B", 2));
    ASSERT_TRUE(local.createKey("Child"));
    WinRegistry remote(HKEY_LOCAL_MACHINE, key, "NODE2");
    ASSERT_TRUE(WinRegistry::writeString(remote.openKey(true), "Stale", "x"));
    ASSERT_TRUE(remote.createKey("Theirs"));

    // The remote values become exactly the local ones: Stale goes, Child is not copied and Theirs
    // stays.
    EXPECT_EQ(CopyToRemoteRegistry(key, "NODE2"), 1);
    std::vector<std::string> names;
    ASSERT_TRUE(WinRegistry::enumerateValues(remote.openKey(false), names));
    // Sorted so that the comparison does not depend on the order in which values are enumerated.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
    EXPECT_FALSE(remote.keyExists("Child"));
    EXPECT_TRUE(remote.keyExists("Theirs"));

    EXPECT_EQ(CopyToRemoteRegistry(key, "NODE9"), 0);
    // A source key that does not exist copies nothing and gives 0, the same result as the
    // unreachable NODE9.
    EXPECT_EQ(CopyToRemoteRegistry("SOFTWARE\\Test\\Missing", "NODE2"), 0);
}

}  // namespace
