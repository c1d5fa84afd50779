// Digest records of a store: which digests, duplicate contents, look-ups, and an inner store that fails.

#include "remote/FileSystemStore.h"
#include "remote/HashStore.h"
#include "remote/tests/ReleaseSigner.h"
#include "testing/support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <stdexcept>

using namespace Vexil;
using namespace Vexil::test;

namespace {

// A store in memory whose reads can be made to fail.
class MemoryStore : public Store {
public:
    // The three lookups ignore failReads; only read throws, so update fails at its first read.
    bool exists(const std::string& name) override { return files.count(name) != 0; }
    std::string read(const std::string& name) override
    {
        if (failReads) throw std::runtime_error("read failed");
        return files.at(name);
    }
    std::vector<std::string> list() override
    {
        std::vector<std::string> names;
        for (const auto& file : files) names.push_back(file.first);
        return names;
    }
    void remove(const std::string& name) override { files.erase(name); }

    // A std::map lists its names in sorted order, which fixes which of two equal files comes first
    // in list.
    std::map<std::string, std::string> files;
    bool failReads = false;
};

// The default mask records SHA-512 only, under key 2 in getHashes. Files in subfolders are
// recorded by their store-relative names, and an unknown name gives an empty map.
TEST(HashStoreTest, RecordsSha512OfEveryFileByDefault)
{
    TempDir dir;
    FileSystemStore files(dir.path());
    std::filesystem::create_directory(dir.file("sub"));
    files.write("setup.exe", "installer bytes");
    files.write("sub/setup-Meta.txt", "meta");
    HashStore store(files);
    store.update();

    const std::string sha512 = ReleaseSigner::digest("sha512", "installer bytes");
    const std::string sha256 = ReleaseSigner::digest("sha256", "installer bytes");
    EXPECT_TRUE(store.hasHash(sha512));
    EXPECT_FALSE(store.hasHash(sha256)) << "SHA-256 is not recorded over a plain store";
    EXPECT_EQ(store.pathOf(sha512), "setup.exe");
    EXPECT_EQ(store.getHashes("setup.exe"), (std::map<int, std::string>{{2, sha512}}));
    EXPECT_EQ(store.getHashes("sub/setup-Meta.txt"),
              (std::map<int, std::string>{{2, ReleaseSigner::digest("sha512", "meta")}}));
    EXPECT_TRUE(store.getHashes("missing").empty());
    // The inner catch checks the "Hash Not Found" text and then rethrows, so EXPECT_THROW still
    // sees the exception.
    EXPECT_THROW(
        {
            try {
                store.pathOf(sha256);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Hash Not Found");
                throw;
            }
        },
        std::runtime_error);

    // The masks combine bitwise. With both set, key 1 holds SHA-256 and key 2 SHA-512, and the
    // combined mask reads back as 3.
    HashStore both(files, HashStore::MaskSHA256 | HashStore::MaskSHA512);
    both.update();
    EXPECT_EQ(both.getHashes("setup.exe"), (std::map<int, std::string>{{1, sha256}, {2, sha512}}));

    // The copy keeps the digest records and reads through the same inner store.
    HashStore copy(both);
    EXPECT_EQ(copy.getMask(), 3u);
    EXPECT_TRUE(copy.hasHash(sha256)) << "a copy keeps the records";
    EXPECT_EQ(copy.read("setup.exe"), "installer bytes");
}

// Equal contents give one digest, and it is recorded for the first name listed ("a.exe" in map
// order); "b.exe" gets no entry at all.
TEST(HashStoreTest, SameContentIsRecordedForTheFirstListedFileOnly)
{
    MemoryStore files;
    files.files = {{"a.exe", "same"}, {"b.exe", "same"}, {"c.exe", "other"}};
    HashStore store(files);
    store.update();
    EXPECT_EQ(store.pathOf(ReleaseSigner::digest("sha512", "same")), "a.exe");
    EXPECT_TRUE(store.getHashes("b.exe").empty());
    EXPECT_EQ(store.getHashes("c.exe").size(), 1u);
}

// An update that throws leaves the earlier records in place. The next successful update replaces
// them entirely, so the digest of "first" is gone.
TEST(HashStoreTest, AFailingStoreLeavesTheOldRecords)
{
    MemoryStore files;
    files.files = {{"a.exe", "first"}};
    HashStore store(files);
    store.update();
    files.files = {{"b.exe", "second"}};
    files.failReads = true;
    EXPECT_THROW(store.update(), std::runtime_error);
    EXPECT_TRUE(store.hasHash(ReleaseSigner::digest("sha512", "first")));
    files.failReads = false;
    store.update();
    EXPECT_FALSE(store.hasHash(ReleaseSigner::digest("sha512", "first")));
    EXPECT_EQ(store.pathOf(ReleaseSigner::digest("sha512", "second")), "b.exe");
}

}  // namespace
