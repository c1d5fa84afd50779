// The releases present in an upgrade folder: signed meta files made with openssl at test time, the installer they
// name found by its digests, and everything that must keep a release from being found or run.

#include "common/RsaPublicKey.h"
#include "remote/FileSystemStore.h"
#include "remote/HashStore.h"
#include "remote/Manifest.h"
#include "remote/tests/ReleaseSigner.h"
#include "testing/support/TestSupport.h"

#include <algorithm>
#include <boost/algorithm/string.hpp>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <fstream>
#include <stdexcept>
#include <sys/resource.h>

using namespace Vexil;
using namespace Vexil::test;
namespace fs = std::filesystem;

namespace {

// The first 24 bytes are given with an explicit length so the NUL and the bytes after it are kept;
// with the 3000 'x' bytes the installer is 3024 bytes long.
const std::string installer = std::string("MZ installer of 5.9.0\0\x01\x02", 24) + std::string(3000, 'x');

class ManifestTest : public testing::Test {
protected:
    // Both keys are made once per suite, because each ReleaseSigner generates an RSA key by
    // running openssl; other_ signs with a different key for the foreign meta file case.
    static void SetUpTestSuite()
    {
        signer_ = new ReleaseSigner();
        other_ = new ReleaseSigner();
    }
    static void TearDownTestSuite()
    {
        delete other_;
        delete signer_;
    }

    // files is built over dir, which is declared first and so already exists.
    ManifestTest() : files(dir.path()) {}

    // Lines in the meta-file form "SHA512=<hex>\n", with the digest from openssl.
    static std::string sha512Line(const std::string& bytes)
    {
        return "SHA512=" + ReleaseSigner::digest("sha512", bytes) + "\n";
    }
    static std::string sha256Line(const std::string& bytes)
    {
        return "SHA256=" + ReleaseSigner::digest("sha256", bytes) + "\n";
    }

    // Writes a meta file signed by signer_ that names "setup.exe" as the executable. The default
    // version matches the fixture's version member.
    void putRelease(const std::string& metaName, const std::string& hashLines, const std::string& version = "5.9.0",
                    const std::string& staticName = "qs-mssql-Windows-")
    {
        files.write(metaName, signer_->sign(metaBody(version, "setup.exe", hashLines, staticName)));
    }

    // A manifest as the upgrade check makes it: over a new hash store of the folder, refreshed.
    std::unique_ptr<Manifest> check(std::uint32_t mask = HashStore::MaskSHA512,
                                    const std::string& keyPem = signer_->publicPem())
    {
        // The hash store is held in a member rather than a local so it outlives this call while
        // the returned manifest is built over it; the next check replaces it. refresh runs here,
        // before any lookup.
        hashes = std::make_unique<HashStore>(files, mask);
        auto manifest = std::make_unique<Manifest>(*hashes, keyPem);
        manifest->refresh();
        return manifest;
    }

    TempDir dir;
    FileSystemStore files;
    std::unique_ptr<HashStore> hashes;
    static inline ReleaseSigner* signer_ = nullptr;
    static inline ReleaseSigner* other_ = nullptr;
    // Version 5.9.0 with no suffix, the default that putRelease writes.
    const Version version{5, 9, 0, ""};
};

TEST_F(ManifestTest, OddFileNamesInTheFolderAreSkippedAndTheReleaseStillFound)
{
    files.write("setup.exe", installer);
    putRelease("setup-Meta.txt", sha512Line(installer));
    // Names no store name can spell: one of them used to fail the whole check, for every release.
    writeFile(dir.file("odd:stream"), "x");
    writeFile(dir.file("back\\slash.txt"), "y");
    LogCapture log;
    auto manifest = check();
    // The lookup uses the upper-case static name, though putRelease wrote it in mixed case.
    auto release = manifest->findRelease("QS-MSSQL-WINDOWS-", version);
    EXPECT_TRUE(release->payloadValid) << release->statusMessage;
    EXPECT_TRUE(log.contains("odd:stream", "Store", "warning")) << log.all();

    // A store without a folder names nothing in the current one.
    FileSystemStore rootless;
    EXPECT_THROW(rootless.fullPath("setup.exe"), std::runtime_error);
    EXPECT_THROW(rootless.read("setup.exe"), std::runtime_error);
}

// stagePayload copies the payload into a staging folder and checks the copy against the signed
// digests.
TEST_F(ManifestTest, WhatIsStartedIsTheCopyThatWasVerified)
{
    files.write("setup.exe", installer);
    putRelease("setup-Meta.txt", sha512Line(installer) + sha256Line(installer));
    auto manifest = check(HashStore::MaskSHA256 | HashStore::MaskSHA512);
    auto release = manifest->findRelease("QS-MSSQL-WINDOWS-", version);
    ASSERT_TRUE(release->payloadValid) << release->statusMessage;

    // Replaced after the check: the copy shows it, and nothing is left to start.
    files.write("setup.exe", "MZ something else");
    const std::string staging = dir.file("staging");
    EXPECT_THROW(manifest->stagePayload(*release, staging), std::runtime_error);
    EXPECT_FALSE(release->payloadValid);
    EXPECT_EQ(release->statusMessage, "Hash verification of payLoad failed");
    EXPECT_FALSE(fs::exists(staging + "/setup.exe"));

    // Once the file is restored and refresh has run, staging succeeds. The copy and its folder get
    // mode 0700 (owner_all) only.
    files.write("setup.exe", installer);
    manifest->refresh();
    release = manifest->findRelease("QS-MSSQL-WINDOWS-", version);
    const fs::path copy = manifest->stagePayload(*release, staging);
    EXPECT_EQ(copy, fs::path(staging) / "setup.exe");
    EXPECT_EQ(readFile(copy.string()), installer);
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_all);

    // A staging folder others can reach is refused.
    const std::string shared = dir.file("shared");
    // A staging folder with mode 0755 is refused with filesystem_error.
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    EXPECT_THROW(manifest->stagePayload(*release, shared), fs::filesystem_error);
}

TEST_F(ManifestTest, DigestsAreComputedWithoutHoldingTheFile)
{
    // A sparse part file of 256 MiB costs a block of memory to hash, not its size.
    {
        std::ofstream sparse(dir.file("setup.exe.part"), std::ios::binary);
        sparse.seekp((256 << 20) - 1);
        sparse.put('x');
    }
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    HashStore hashed(files);
    hashed.update();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    EXPECT_EQ(hashed.getHashes("setup.exe.part").size(), 1u);
    // ru_maxrss is in kilobytes on Linux, so the peak may grow by less than 64 MiB while hashing
    // 256 MiB. Hashing must therefore read in blocks.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes more at the peak";
}

TEST_F(ManifestTest, DownloadedInstallerIsFoundByTheSignedDigest)
{
    files.write("setup.exe", installer);
    putRelease("setup-Meta.txt", sha512Line(installer));
    auto manifest = check();
    auto release = manifest->findRelease("QS-MSSQL-WINDOWS-", version);
    EXPECT_TRUE(release->payloadValid) << release->statusMessage;
    // payloadPath is the store name whose digest matched, and metaHashes holds the SHA-512 of the
    // meta file itself.
    EXPECT_EQ(release->payloadPath, "setup.exe");
    EXPECT_EQ(release->metaFilePath, "setup-Meta.txt");
    EXPECT_EQ(release->metaHashes,
              (std::map<int, std::string>{{2, ReleaseSigner::digest("sha512", files.read("setup-Meta.txt"))}}));
    // "5.9" equals 5.9.0, but a "-rc1" suffix does not match. A lower-case static name is not
    // found, and findRelease throws for a miss.
    EXPECT_EQ(manifest->findRelease("QS-MSSQL-WINDOWS-", Version("5.9"))->payloadPath, "setup.exe")
        << "a version without patch number equals patch 0";
    EXPECT_THROW(manifest->findRelease("QS-MSSQL-WINDOWS-", Version("5.9.0-rc1")), std::runtime_error);
    EXPECT_THROW(manifest->findRelease("qs-mssql-Windows-", version), std::runtime_error)
        << "the static name is held in upper case";
}

// Nothing from the first check is reused: new store, hash store and manifest objects over the same
// folder still find the release.
TEST_F(ManifestTest, StoreAndReleasesSurviveARestart)
{
    FileSystemStore(dir.path()).write("setup.exe", installer);
    putRelease("setup-Meta.txt", sha512Line(installer));
    check();

    // A new process: new objects over the same folder.
    FileSystemStore again(dir.path());
    HashStore hashesAgain(again);
    Manifest manifest(hashesAgain, signer_->publicPem());
    manifest.refresh();
    EXPECT_EQ(manifest.findRelease("QS-MSSQL-WINDOWS-", version)->payloadPath, "setup.exe");
}

TEST_F(ManifestTest, PayloadCheckOutcomes)
{
    const std::string truncated = installer.substr(0, installer.size() - 100);
    // Bytes 1000 to 1999 are replaced by NULs, so the file keeps its full 3024 bytes and only the
    // digest can tell it apart.
    const std::string zeroGap = installer.substr(0, 1000) + std::string(1000, '\0') + installer.substr(2000);
    struct Case {
        const char* what;
        std::string onDisk;
        std::string hashLines;
        std::uint32_t mask;
        std::string status;
    };
    // Each case checks one outcome. A digest of a type the store does not record finds nothing. A
    // SHA-256 line the store cannot check fails verification even when the SHA-512 matches. An
    // upper-case digest still matches.
    const std::vector<Case> cases = {
        {"only SHA256, the check records SHA-512", installer, sha256Line(installer), HashStore::MaskSHA512,
         "Executable not found for release"},
        {"SHA256 unknown, SHA512 known", installer, sha256Line(installer) + sha512Line(installer),
         HashStore::MaskSHA512, "Hash verification of payLoad failed"},
        {"no digest", installer, "", HashStore::MaskSHA512, "No hash found for payload verification"},
        {"wrong digest", installer, sha512Line("another installer"), HashStore::MaskSHA512,
         "Executable not found for release"},
        {"digest in upper case", installer,
         "SHA512=" + boost::to_upper_copy(ReleaseSigner::digest("sha512", installer)) + "\n", HashStore::MaskSHA512,
         ""},
        {"truncated download", truncated, sha512Line(installer), HashStore::MaskSHA512,
         "Executable not found for release"},
        {"a chunk never came", zeroGap, sha512Line(installer), HashStore::MaskSHA512,
         "Executable not found for release"},
        {"both digests known", installer, sha256Line(installer) + sha512Line(installer),
         HashStore::MaskSHA256 | HashStore::MaskSHA512, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        files.write("setup.exe", c.onDisk);
        putRelease("setup-Meta.txt", c.hashLines);
        auto release = check(c.mask)->findRelease("QS-MSSQL-WINDOWS-", version);
        // payloadValid and an empty payloadPath both follow from whether a status message was set.
        EXPECT_EQ(release->payloadValid, c.status.empty());
        EXPECT_EQ(release->statusMessage, c.status);
        EXPECT_EQ(release->payloadPath.empty(), !c.status.empty());
    }

    // The two digests name two different files.
    files.write("other.exe", "other");
    putRelease("setup-Meta.txt", sha256Line("other") + sha512Line(installer));
    auto release = check(HashStore::MaskSHA256 | HashStore::MaskSHA512)->findRelease("QS-MSSQL-WINDOWS-", version);
    EXPECT_FALSE(release->payloadValid);
    EXPECT_EQ(release->statusMessage, "Hash inconsistency for binary for release");
    EXPECT_TRUE(release->payloadPath.empty());
}

TEST_F(ManifestTest, MetaFilesThatFailAreSkippedAndTheOthersRead)
{
    LogCapture log;
    files.write("setup.exe", installer);
    putRelease("good-Meta.txt", sha512Line(installer));
    // The version is changed after signing, so the signature no longer matches.
    files.write("tampered-Meta.txt",
                boost::replace_first_copy(signer_->sign(metaBody("6.0.0", "setup.exe", sha512Line(installer))), "6.0.0",
                                          "6.0.1"));
    files.write("foreign-Meta.txt", other_->sign(metaBody("6.1.0", "setup.exe", sha512Line(installer))));
    // The signed text is followed by an extra line after the code line.
    files.write("appended-Meta.txt",
                signer_->sign(metaBody("6.2.0", "setup.exe", sha512Line(installer))) + "VERSION=6.2.1\n");
    // The upper-case ".TXT" suffix is not read as a meta file, since only one release is found.
    putRelease("upper-Meta.TXT", sha512Line(installer), "6.3.0");
    // A meta file linked in from elsewhere is no file of the folder.
    TempDir elsewhere;
    writeFile(elsewhere.file("x.txt"), signer_->sign(metaBody("6.4.0", "setup.exe", sha512Line(installer))));
    // The linked meta file is not read, because list leaves links out.
    fs::create_symlink(elsewhere.file("x.txt"), dir.file("linked-Meta.txt"));

    auto manifest = check();
    const auto releases = manifest->getReleases();
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0]->version, version);
    // Each refused meta file is logged by name as a "Manifest" warning, and the check goes on to
    // the other files.
    for (const char* name : {"tampered-Meta.txt", "foreign-Meta.txt", "appended-Meta.txt"}) {
        EXPECT_TRUE(log.contains(std::string("Error/invalid metafile, ignoring: ") + name, "Manifest", "warning"))
            << name << "\n"
            << log.all();
    }

    // Signed with the placeholder key of the program, none of these verifies.
    EXPECT_TRUE(check(HashStore::MaskSHA512,
                      std::string(BuiltInReleaseKey, ::strnlen(BuiltInReleaseKey, sizeof BuiltInReleaseKey)))
                    ->getReleases()
                    .empty());
    // A key that cannot be loaded reads no meta file at all.
    LogCapture badKey;
    // When the key cannot be loaded, refresh logs the failure and reads no meta file, leaving no
    // releases.
    EXPECT_TRUE(check(HashStore::MaskSHA512, "not a key")->getReleases().empty());
    EXPECT_TRUE(badKey.contains("Failed to update manifest: Failed to load public key", "Manifest", "warning"));
}

// Two meta files give the same version. findRelease returns the first in getReleases order, which
// follows the folder walk of list.
TEST_F(ManifestTest, TheFirstOfTwoMetaFilesForOneReleaseIsFound)
{
    files.write("setup.exe", installer);
    files.write("copy.exe", installer + "!");
    putRelease("a-Meta.txt", sha512Line(installer));
    putRelease("b-Meta.txt", sha512Line(installer + "!"));
    auto manifest = check();
    const auto releases = manifest->getReleases();
    ASSERT_EQ(releases.size(), 2u);
    EXPECT_EQ(manifest->findRelease("QS-MSSQL-WINDOWS-", version), releases.front());
    // List order is the folder walk's: the first listed of the two.
    const auto names = files.list();
    const auto first =
        std::find_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with("-Meta.txt"); });
    EXPECT_EQ(releases.front()->metaFilePath, *first);
}

// A root that cannot be listed makes refresh give no releases rather than throw, and findRelease
// then throws.
TEST_F(ManifestTest, AFolderThatCannotBeListedGivesNoRelease)
{
    FileSystemStore missing(dir.file("nowhere"));
    HashStore hashStore(missing);
    Manifest manifest(hashStore, signer_->publicPem());
    manifest.refresh();
    EXPECT_TRUE(manifest.getReleases().empty());
    EXPECT_THROW(manifest.findRelease("QS-MSSQL-WINDOWS-", version), std::runtime_error);
}

}  // namespace
