/*
 * Checks CertificateFolderStore on a temporary folder. Certificates are kept per store under
 * upper-case store folders, with private keys beside them, and are listed and removed. Store
 * names, ids and key container names that could reach outside are refused, as are store folders
 * that are files or links. Key containers are made once. File modes are read with lstat, so a
 * link's own mode is seen rather than its target's.
 */
#include "common/platform/CertificateFolderStore.h"

#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

using Vexil::CertificateFolderStore;

namespace {

// The store accepts ids of 40 lower-case hex digits. idB sorts before idA, which the listing-order
// check relies on.
const std::string idA(40, 'a');
const std::string idB = "0123456789abcdef0123456789abcdef01234567";

int mode(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class CertificateFolderStoreTest : public ::testing::Test {
protected:
    std::string certificates() const { return dir_.file("host/certificates"); }
    std::string keys() const { return dir_.file("host/machinekeys"); }

    Vexil::test::TempDir dir_;
    // Declared after dir_, so the temporary folder exists before the store is given paths in it.
    CertificateFolderStore store_{certificates(), keys()};
};

TEST_F(CertificateFolderStoreTest, KeepsCertificatesByIdWithPrivateKeys)
{
    ASSERT_TRUE(store_.add("my", idB, "second"));
    ASSERT_TRUE(store_.add("MY", idA, "first", "secret key"));
    // Store names ignore case; the folder has the upper-case name.
    EXPECT_EQ(mode(certificates() + "/MY"), 0700);
    EXPECT_EQ(mode(certificates() + "/MY/" + idA + ".key"), 0600);
    EXPECT_EQ(store_.privateKey("My", idA), "secret key");
    // A certificate added without a private key has no key to read.
    EXPECT_EQ(store_.privateKey("MY", idB), std::nullopt);

    // Listing is in id order and leaves out everything that is not a certificate file of the store.
    Vexil::test::writeFile(certificates() + "/MY/notes.pem", "x");
    Vexil::test::writeFile(certificates() + "/MY/" + std::string(40, 'A') + ".pem", "x");
    Vexil::test::writeFile(dir_.file("outside.pem"), "outside");
    ASSERT_EQ(::symlink(dir_.file("outside.pem").c_str(), (certificates() + "/MY/" + std::string(40, 'c') + ".pem").c_str()), 0);
    auto listed = store_.list("MY");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, idB);
    EXPECT_EQ(listed[0].certificatePem, "second");
    EXPECT_EQ(listed[1].id, idA);

    // Adding again replaces; removing takes the key with it.
    ASSERT_TRUE(store_.add("MY", idB, "second again"));
    EXPECT_EQ(store_.list("MY")[0].certificatePem, "second again");
    ASSERT_TRUE(store_.remove("MY", idA));
    EXPECT_FALSE(std::filesystem::exists(certificates() + "/MY/" + idA + ".key"));
    EXPECT_EQ(store_.list("MY").size(), 1u);
    errno = 0;
    // A second removal fails and reports through errno that nothing was there.
    EXPECT_FALSE(store_.remove("MY", idA));
    EXPECT_EQ(errno, ENOENT);
    // Nothing else is left behind in the folder.
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(certificates() + "/MY")) names.push_back(item.path().filename());
    std::sort(names.begin(), names.end());
    // Only idA's files went, and the files the listing skipped are still there.
    EXPECT_EQ(names, (std::vector<std::string>{idB + ".pem", std::string(40, 'A') + ".pem", std::string(40, 'c') + ".pem",
                                               "notes.pem"}));
}

TEST_F(CertificateFolderStoreTest, NamesThatWouldLeaveTheFolderAreRefused)
{
    Vexil::test::writeFile(dir_.file("victim.pem"), "victim");
    Vexil::test::writeFile(dir_.file("victim.key"), "victim");
    // The empty name, dot components, a space and a 33-character name are refused by every
    // operation.
    for (const auto& store : std::vector<std::string>{"", "..", "../MY", "MY/..", "M Y", std::string(33, 'X')}) {
        EXPECT_FALSE(store_.open(store)) << store;
        EXPECT_FALSE(store_.add(store, idA, "x")) << store;
        EXPECT_TRUE(store_.list(store).empty()) << store;
    }
    for (const auto& id : std::vector<std::string>{"../../../victim", std::string(40, 'A'), std::string(39, 'a'), idA + "/"}) {
        EXPECT_FALSE(store_.add("MY", id, "x", "k")) << id;
        EXPECT_EQ(store_.privateKey("MY", id), std::nullopt) << id;
        EXPECT_FALSE(store_.remove("MY", id)) << id;
    }
    // Container names are refused when empty, holding a separator or traversal, starting with a
    // dot or space, or 65 characters long. A space inside a name is accepted, as the last test
    // shows.
    for (const auto& name : std::vector<std::string>{"", "../victim", "a/b", ".hidden", " lead", std::string(65, 'k')}) {
        EXPECT_FALSE(store_.createKeyContainer(name, "k")) << name;
        EXPECT_EQ(store_.keyContainer(name), std::nullopt) << name;
    }
    // The files next to the store are unchanged, so no refused call wrote outside it.
    EXPECT_EQ(Vexil::test::readFile(dir_.file("victim.pem")), "victim");
    EXPECT_EQ(Vexil::test::readFile(dir_.file("victim.key")), "victim");
}

TEST_F(CertificateFolderStoreTest, StoreFolderThatIsNoPlainFolderCannotBeOpened)
{
    ASSERT_TRUE(std::filesystem::create_directories(certificates()));
    // A plain file where the store folder should be, and later a link to another folder, must both
    // be refused.
    Vexil::test::writeFile(certificates() + "/MY", "a file");
    EXPECT_FALSE(store_.open("MY"));
    EXPECT_FALSE(store_.add("MY", idA, "x"));
    ASSERT_TRUE(std::filesystem::create_directories(dir_.file("elsewhere")));
    ASSERT_EQ(::symlink(dir_.file("elsewhere").c_str(), (certificates() + "/ROOT").c_str()), 0);
    EXPECT_FALSE(store_.open("ROOT"));
    EXPECT_FALSE(store_.add("ROOT", idA, "x"));
    // Nothing was written through the link.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.file("elsewhere")));
}

TEST_F(CertificateFolderStoreTest, KeyContainerIsMadeOnceAndNeverReplaced)
{
    EXPECT_EQ(store_.keyContainer("Quarrow Systems"), std::nullopt);
    ASSERT_TRUE(store_.createKeyContainer("Quarrow Systems", "first key"));
    EXPECT_EQ(mode(keys()), 0700);
    EXPECT_EQ(mode(keys() + "/Quarrow Systems.key"), 0600);
    errno = 0;
    // A second create fails with EEXIST and keeps the first key, leaving one file in the folder.
    EXPECT_FALSE(store_.createKeyContainer("Quarrow Systems", "second key"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(store_.keyContainer("Quarrow Systems"), "first key");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keys()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
