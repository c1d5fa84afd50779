// The part file of a download: chunks at their offsets in any order, fresh files, and the size bound.

#include "remote/ChunkFile.h"
#include "testing/support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

using namespace Vexil;
using namespace Vexil::test;
namespace fs = std::filesystem;

namespace {

TEST(ChunkFileTest, ChunksLandAtTheirOffsetsInAnyOrder)
{
    TempDir dir;
    const std::string path = dir.file("setup.exe.part");
    ChunkFile file;
    file.open(path);
    ASSERT_TRUE(file.good());
    file.writeChunk(2, 4, "CC");
    EXPECT_TRUE(file.good());
    file.writeChunk(0, 4, "AAAA");
    EXPECT_TRUE(file.good());
    // Chunk 1 has not come: the gap reads as zero bytes.
    EXPECT_EQ(readFile(path), std::string("AAAA\0\0\0\0CC", 10));
    file.writeChunk(1, 4, "BBBB");
    file.close();
    EXPECT_TRUE(file.good());
    EXPECT_EQ(readFile(path), "AAAABBBBCC");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ChunkFileTest, EveryOpenStartsAnEmptyFileEvenAfterAnAbandonedDownload)
{
    TempDir dir;
    const std::string path = dir.file("setup.exe.part");
    writeFile(path, "old content");
    ChunkFile file;
    file.open(path);
    file.writeChunk(0, 8, "half");
    // Abandoned without a close; the next download opens the same object again.
    file.open(path);
    ASSERT_TRUE(file.good());
    file.writeChunk(0, 8, "new");
    file.close();
    EXPECT_EQ(readFile(path), "new");
}

TEST(ChunkFileTest, ChunksPastTheBoundOrLongerThanTheirSizeAreRefused)
{
    TempDir dir;
    const std::string path = dir.file("setup.exe.part");
    ChunkFile file;
    file.open(path);
    file.writeChunk(0, 262144, "start");
    // 16384 x 262144 is 4 GiB: in 32 bits it would wrap to offset 0 and overwrite the start.
    file.writeChunk(16384, 262144, "X");
    EXPECT_TRUE(file.fail());
    file.writeChunk(1, 2, "toolong");
    EXPECT_TRUE(file.fail());

    file.setMaxSize(10);
    file.writeChunk(1, 5, "12345");
    EXPECT_FALSE(file.fail()) << "ends exactly at the bound";
    file.writeChunk(1, 6, "123456");
    EXPECT_TRUE(file.fail());
    file.close();
    EXPECT_EQ(readFile(path), "start12345");
}

TEST(ChunkFileTest, OpenFailuresShowInTheStreamState)
{
    TempDir dir;
    ChunkFile file;
    EXPECT_NO_THROW(file.open(dir.file("missing/setup.exe.part")));
    EXPECT_TRUE(file.fail());

    writeFile(dir.file("target"), "keep");
    fs::create_symlink(dir.file("target"), dir.file("link.part"));
    file.open(dir.file("link.part"));
    EXPECT_TRUE(file.fail()) << "never written through a link";
    EXPECT_EQ(readFile(dir.file("target")), "keep");
}

TEST(ChunkFileTest, ChunksGoToTheFileThatWasCreatedWhateverItsNameLeadsTo)
{
    // The name is swapped for a link to a file outside, again and again, while downloads start and write: no
    // chunk may land outside.
    TempDir dir;
    const std::string path = dir.file("setup.exe.part");
    writeFile(dir.file("outside"), "keep");
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done) {
            fs::create_symlink(dir.file("outside"), dir.file("link"));
            std::error_code ignored;
            fs::rename(dir.file("link"), path, ignored);
            std::ofstream(dir.file("plain")) << "";
            fs::rename(dir.file("plain"), path, ignored);
        }
    });
    ChunkFile file;
    for (int i = 0; i < 2000; ++i) {
        file.open(path);
        file.writeChunk(0, 8, "chunk");
        file.close();
    }
    done = true;
    swapper.join();
    EXPECT_EQ(readFile(dir.file("outside")), "keep");
}

}  // namespace
