// The upgrade folder store on a real folder: names, reads, listing, removal, writes, and names that try to lead out.

#include "remote/FileSystemStore.h"
#include "testing/support/TestSupport.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace Vexil;
using namespace Vexil::test;
using testing::UnorderedElementsAre;
namespace fs = std::filesystem;

namespace {

// Fixture: each test gets a fresh temporary directory holding an "upgrade" root with a "sub"
// folder, and a sibling "outside" folder whose secret.txt lets tests check that refused names
// leave it unchanged.
class FileSystemStoreTest : public testing::Test {
protected:
    // The member order is required: dir is declared first, so it exists before root, outside and
    // store are built from its paths. The store is constructed before its root folder is created,
    // so construction needs no existing root.
    FileSystemStoreTest() : root(dir.file("upgrade")), outside(dir.file("outside")), store(root)
    {
        fs::create_directories(root + "/sub");
        fs::create_directories(outside);
        writeFile(outside + "/secret.txt", "outside");
    }

    // Returns the exception text, or "" when the call returns normally. Only std::exception types
    // are caught, so any other throw escapes and fails the test.
    template <typename F>
    static std::string errorOf(F&& call)
    {
        try {
            call();
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    TempDir dir;
    std::string root;
    std::string outside;
    FileSystemStore store;
};

// Backslashes count as separators, and a leading separator on the name does not add a second one:
// with root ".../upgrade", both "a/b.exe" and "a\\b.exe" give ".../upgrade/a/b.exe".
TEST_F(FileSystemStoreTest, FullPathPutsOneSeparatorBetweenRootAndName)
{
    EXPECT_EQ(store.fullPath("a/b.exe"), fs::path(root) / "a" / "b.exe");
    EXPECT_EQ(store.fullPath("a\\b.exe"), fs::path(root) / "a" / "b.exe");
    EXPECT_EQ(store.fullPath("\\b.exe"), fs::path(root) / "b.exe");
    // With a root that ends in "/", the result is compared after lexically_normal, because a
    // doubled separator may remain.
    FileSystemStore slashRoot(root + "/");
    EXPECT_EQ(slashRoot.fullPath("\\b.exe").lexically_normal(), fs::path(root) / "b.exe");
    EXPECT_EQ(slashRoot.fullPath("/b.exe").lexically_normal(), fs::path(root) / "b.exe");
}

// Every hostile name must be refused by all five operations. The list covers parent steps in both
// separator styles, drive and drive-relative names, a colon suffix, empty and separator-only
// names, an embedded NUL, and paths that pass through a folder link or end on a file link.
TEST_F(FileSystemStoreTest, NamesThatLeadOutOfTheFolderAreRefused)
{
    fs::create_symlink(outside, root + "/linkdir");
    fs::create_symlink(outside + "/secret.txt", root + "/link.txt");
    const std::string hostile[] = {"..",
                                   "../outside/secret.txt",
                                   "sub/../../outside/secret.txt",
                                   "sub\\..\\..\\x",
                                   "C:\\Windows\\x.exe",
                                   "C:x.exe",
                                   "x.exe:stream",
                                   "",
                                   "\\",
                                   std::string("a\0b", 3),
                                   "linkdir/secret.txt",
                                   "link.txt"};
    for (const auto& name : hostile) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(errorOf([&] { store.fullPath(name); }).empty());
        EXPECT_FALSE(errorOf([&] { store.read(name); }).empty());
        EXPECT_FALSE(errorOf([&] { store.write(name, "replaced"); }).empty());
        EXPECT_FALSE(errorOf([&] { store.remove(name); }).empty());
        EXPECT_FALSE(errorOf([&] { store.exists(name); }).empty());
    }
    // After all the attempts, the outside file still holds its text and the root still exists, so
    // neither ".." nor "" removed anything.
    EXPECT_EQ(readFile(outside + "/secret.txt"), "outside");
    EXPECT_TRUE(fs::exists(root));
    EXPECT_TRUE(store.list().empty()) << "links are not files of the store";

    // isSafeName refuses ".." only as a whole path component: "x..y.exe" passes, "a/../b" does
    // not.
    EXPECT_TRUE(FileSystemStore::isSafeName("sub/x.exe"));
    EXPECT_TRUE(FileSystemStore::isSafeName("x..y.exe"));
    EXPECT_FALSE(FileSystemStore::isSafeName("a/../b"));
}

TEST_F(FileSystemStoreTest, ReadWriteExistsAndRemove)
{
    // The length argument keeps the bytes after the embedded NUL, so the round trip is checked
    // byte for byte, CR LF and high bytes included.
    const std::string bytes("MZ\0\r\n\x90\xff", 7);
    store.write("sub/setup.exe", bytes);
    EXPECT_EQ(store.read("sub/setup.exe"), bytes);
    EXPECT_EQ(store.read("sub\\setup.exe"), bytes);
    // Written files get mode 0600: read and write for the owner only.
    struct stat info {};
    ASSERT_EQ(::stat((root + "/sub/setup.exe").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // The shorter second write must leave no tail of the earlier seven bytes.
    store.write("sub/setup.exe", "short");
    EXPECT_EQ(store.read("sub/setup.exe"), "short") << "a write truncates";

    EXPECT_TRUE(store.exists("sub/setup.exe"));
    // exists is true only for files, so a folder name gives false.
    EXPECT_FALSE(store.exists("sub")) << "a folder is not a file of the store";
    EXPECT_FALSE(store.exists("missing.exe"));

    // The tests depend on the exact messages. A missing file is reported by its store name, a
    // folder by an open error, and a second remove by the full path.
    EXPECT_EQ(errorOf([&] { store.read("sub/missing.exe"); }), "Path Does Not exist: sub/missing.exe");
    EXPECT_EQ(errorOf([&] { store.read("sub"); }), "Error opening file store.");

    store.remove("sub/setup.exe");
    EXPECT_FALSE(store.exists("sub/setup.exe"));
    EXPECT_EQ(errorOf([&] { store.remove("sub/setup.exe"); }),
              "File does not exist: " + (fs::path(root) / "sub" / "setup.exe").string());
}

// list walks subfolders and returns names relative to the root with "/" separators. It skips links
// to folders and to files, and a missing root gives an empty list rather than an error.
TEST_F(FileSystemStoreTest, ListWalksSubFoldersAndLeavesLinksOut)
{
    store.write("a.txt", "a");
    store.write("sub/b.exe", "b");
    fs::create_directories(root + "/sub/deeper");
    store.write("sub/deeper/c", "c");
    fs::create_symlink(outside, root + "/sub/linkdir");
    fs::create_symlink(outside + "/secret.txt", root + "/evil-Meta.txt");
    EXPECT_THAT(store.list(), UnorderedElementsAre("a.txt", "sub/b.exe", "sub/deeper/c"));

    FileSystemStore missing(dir.file("nowhere"));
    EXPECT_TRUE(missing.list().empty());
}

// createRoot makes the folder with mode 0700, and calling it again on that folder is accepted.
TEST_F(FileSystemStoreTest, RootFolder)
{
    FileSystemStore fresh(dir.file("fresh"));
    EXPECT_FALSE(fresh.rootExists());
    fresh.createRoot();
    struct stat info {};
    ASSERT_EQ(::stat(dir.file("fresh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_NO_THROW(fresh.createRoot()) << "an existing folder of the agent's own is no error";
    // One that others may reach (or a link to a folder) is not the agent's: what is started from here could
    // be swapped.
    ::chmod(dir.file("fresh").c_str(), 0755);
    EXPECT_THROW(fresh.createRoot(), fs::filesystem_error);
    ::chmod(dir.file("fresh").c_str(), 0700);
    fs::create_directory_symlink(dir.file("fresh"), dir.file("linked"));
    EXPECT_THROW(FileSystemStore(dir.file("linked")).createRoot(), fs::filesystem_error);
    EXPECT_FALSE(fresh.rootExists()) << "the same test as exists(): a folder gives false";

    // A plain file where the root should be makes createRoot throw.
    writeFile(dir.file("plain"), "x");
    FileSystemStore onFile(dir.file("plain"));
    EXPECT_TRUE(onFile.rootExists());
    EXPECT_THROW(onFile.createRoot(), fs::filesystem_error);
}

// The data lives on disk: what a temporary store wrote is listed and read by a new store over the
// same root.
TEST_F(FileSystemStoreTest, FilesOutliveTheStoreObject)
{
    FileSystemStore(root).write("setup.exe", "payload");
    FileSystemStore again(root);
    EXPECT_THAT(again.list(), UnorderedElementsAre("setup.exe"));
    EXPECT_EQ(again.read("setup.exe"), "payload");
}

}  // namespace
