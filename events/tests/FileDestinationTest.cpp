#include "events/FileDestination.h"

#include "events/tests/IoTestSupport.h"
#include "testing/support/SanitizerReports.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using Vexil::FileDestination;
using Vexil::test::readFile;
using Vexil::test::runUntil;
namespace fs = std::filesystem;

namespace {

// 2024-03-15 12:00:00 UTC
const auto march15 = std::chrono::system_clock::from_time_t(1710504000);

struct FileFixture {
    Vexil::test::TempDir dir;
    boost::asio::io_context context;
    std::chrono::system_clock::time_point now = march15;
    Vexil::DeliveryTimings timings;

    FileFixture() { timings.reopenDelay = 20ms; }

    std::unique_ptr<FileDestination> make(const std::string& name, int maxMiB = 2048, bool dated = true)
    {
        Vexil::FileTarget target;
        target.path = dir.file(name);
        target.useUtc = true;
        target.stampFileNames = dated;
        target.maxFileSizeMiB = maxMiB;
        return std::make_unique<FileDestination>(context, target, timings, [this] { return now; });
    }

    // Writes one record and waits for its completion; the error code of the write.
    boost::system::error_code write(FileDestination& destination, const std::string& text)
    {
        EXPECT_TRUE(runUntil(context, [&] { return destination.isAvailable(); })) << destination.statusKey();
        bool done = false;
        boost::system::error_code result;
        destination.send(text, [&](const boost::system::error_code& code, std::size_t) {
            result = code;
            done = true;
        });
        EXPECT_TRUE(runUntil(context, [&] { return done; }));
        return result;
    }

    std::string path(const std::string& name) const { return dir.file(name); }
};

// This thread without the power to pass over the permissions of files and folders, as any user but root runs: the
// destination opens its files on the thread that runs the context.
class WithoutFileOverride {
public:
    WithoutFileOverride()
    {
        EXPECT_EQ(::syscall(SYS_capget, &header_, saved_), 0);
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
        EXPECT_EQ(::syscall(SYS_capset, &header_, lowered), 0);
    }
    ~WithoutFileOverride() { EXPECT_EQ(::syscall(SYS_capset, &header_, saved_), 0); }
    WithoutFileOverride(const WithoutFileOverride&) = delete;
    WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

// The folder made immutable for the test's span, as chattr +i does: no name in it can be made, removed or renamed,
// by root either (creates fail with EPERM). Needs root's power over file flags and a file system that keeps them.
class ImmutableFolder {
public:
    explicit ImmutableFolder(const std::string& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        int flags = 0;
        if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return;
        flags_ = flags;
        flags |= FS_IMMUTABLE_FL;
        set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~ImmutableFolder()
    {
        if (set_) EXPECT_EQ(::ioctl(fd_, FS_IOC_SETFLAGS, &flags_), 0);
        if (fd_ >= 0) ::close(fd_);
    }
    ImmutableFolder(const ImmutableFolder&) = delete;
    ImmutableFolder& operator=(const ImmutableFolder&) = delete;
    bool set() const { return set_; }

private:
    int fd_;
    int flags_ = 0;
    bool set_ = false;
};

// The OPEN_FAILED lines of the path, in order.
std::vector<std::string> openFailures(const Vexil::test::LogCapture& log, const std::string& path)
{
    std::vector<std::string> lines;
    for (const auto& record : log.records())
        if (record.message.rfind("DM: OPEN_FAILED => " + path + " : ", 0) == 0) lines.push_back(record.message);
    return lines;
}

}  // namespace

TEST(FileDestinationTest, DatedNamesAndSizeRotation)
{
    FileFixture f;
    auto destination = f.make("events.log", 1);
    const std::string record(300000, 'r');
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(f.write(*destination, record + "\n"));
    ASSERT_TRUE(runUntil(f.context, [&] { return destination->isAvailable(); }));

    // A file is closed as soon as one more record of the same length would take it past 1 MiB.
    EXPECT_EQ(fs::file_size(f.path("events_20240315_1.log")), 3 * 300001u);
    EXPECT_EQ(fs::file_size(f.path("events_20240315_2.log")), 3 * 300001u);
    EXPECT_EQ(fs::file_size(f.path("events_20240315.log")), 0u);
    EXPECT_EQ(destination->displayLabel(), f.path("events_20240315.log"));
    EXPECT_EQ(destination->statusKey(), f.path("events.log") + ":Opened:Available:1");
    EXPECT_EQ(destination->statusHtml(), "<span class='success'>Opened</span>");
    EXPECT_EQ(destination->statistics().totalEvents(), 6u);
}

TEST(FileDestinationTest, NewDayStartsANewFileAndNumbersTheLastOfASizeRotatedDay)
{
    FileFixture f;
    auto rotated = f.make("rotated.log", 1);
    auto plain = f.make("plain.log");
    const std::string big(400000, 'b');
    f.write(*rotated, big);
    f.write(*rotated, big);  // one more would pass 1 MiB: rotated to _1
    f.write(*plain, "day one\n");

    f.now = march15 + 12h + 1s;  // 00:00:01 on the 16th
    // The first record after midnight still goes into the old day's file; that write starts the new day.
    f.write(*rotated, "late\n");
    f.write(*plain, "late\n");
    f.write(*rotated, "next day\n");
    f.write(*plain, "next day\n");

    EXPECT_EQ(fs::file_size(f.path("rotated_20240315_1.log")), 2 * big.size());
    EXPECT_EQ(readFile(f.path("rotated_20240315_2.log")), "late\n");
    EXPECT_EQ(readFile(f.path("rotated_20240316.log")), "next day\n");
    EXPECT_FALSE(fs::exists(f.path("rotated_20240315.log")));
    // A day without size rotations keeps its dated name.
    EXPECT_EQ(readFile(f.path("plain_20240315.log")), "day one\nlate\n");
    EXPECT_EQ(readFile(f.path("plain_20240316.log")), "next day\n");
}

TEST(FileDestinationTest, NumberingGoesOnAfterARestartAndNeverReplacesAFile)
{
    FileFixture f;
    // Names are literal text, not patterns; a stray name neither counts nor resets the count.
    Vexil::test::writeFile(f.path("a+b_20240315_1.log"), "one\n");
    Vexil::test::writeFile(f.path("a+b_20240315_2.log"), "two\n");
    Vexil::test::writeFile(f.path("a+b_20240315_x.log"), "stray\n");
    Vexil::test::writeFile(f.path("aab_20240315_7.log"), "other stem\n");
    Vexil::test::writeFile(f.path("a+b_20240315_4.log"), "copied in\n");
    auto destination = f.make("a+b.log", 1);
    EXPECT_EQ(destination->rotationCounter(), 4);

    f.write(*destination, std::string(1048576, 'x'));
    ASSERT_TRUE(runUntil(f.context, [&] { return destination->isAvailable(); }));
    EXPECT_EQ(fs::file_size(f.path("a+b_20240315_5.log")), 1048576u);
    EXPECT_EQ(readFile(f.path("a+b_20240315_4.log")), "copied in\n");
    EXPECT_EQ(readFile(f.path("a+b_20240315_1.log")), "one\n");
}

TEST(FileDestinationTest, UndatedFileKeepsGrowing)
{
    FileFixture f;
    auto destination = f.make("flat.log", 1, false);
    const std::string record(700000, 'f');
    f.write(*destination, record);
    f.write(*destination, record);
    ASSERT_TRUE(runUntil(f.context, [&] { return destination->isAvailable(); }));
    EXPECT_EQ(fs::file_size(f.path("flat.log")), 2 * 700000u);
    EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path()), fs::directory_iterator()), 1);
}

TEST(FileDestinationTest, MissingFolderIsRetriedUntilItAppears)
{
    Vexil::test::LogCapture log;
    FileFixture f;
    auto destination = f.make("later/events.log");
    bool woken = false;
    destination->setCallback([&](const boost::system::error_code&) { woken = true; });
    ASSERT_TRUE(runUntil(f.context, [&] {
        int failures = 0;
        for (const auto& record : log.records()) failures += record.message.rfind("DM: OPEN_FAILED => ", 0) == 0;
        return failures >= 2;
    }));
    EXPECT_TRUE(log.contains("DM: OPEN_FAILED => " + f.path("later/events_20240315.log") + " : Error code: 2", "DM",
                             "warning"));
    EXPECT_EQ(destination->statusHtml(), "<span class='error'>Open Failed</span>");
    EXPECT_FALSE(destination->isAvailable());

    fs::create_directory(f.path("later"));
    ASSERT_TRUE(runUntil(f.context, [&] { return woken; }));
    EXPECT_FALSE(f.write(*destination, "finally\n"));
    EXPECT_EQ(readFile(f.path("later/events_20240315.log")), "finally\n");
}

// In a folder others may write, anybody can take the day's name first. The name is refused, said once, and the
// records go on into files of the agent's own under the next free rotation numbers; the day after, the dated name
// is used again. The same when the next day's name is the one taken.
TEST(FileDestinationTest, ADatedNameTakenByAnotherIsRefusedOnceAndTheRecordsGoOnUnderTheNextNumber)
{
    const bool asRoot = ::geteuid() == 0;
    struct Case {
        const char* name;
        bool needsRoot;
        // Takes the name; victim is a file elsewhere holding "his own\n", which must keep it.
        std::function<void(const std::string& name, const std::string& victim)> plant;
        int error;
        // What stands at the name is as it was planted (by default a file holding "his own\n").
        std::function<bool(const std::string& name)> asPlanted = [](const std::string& name) {
            return readFile(name) == "his own\n";
        };
    };
    // Not a file: a folder, or a FIFO that nobody reads (opened for writing, it would not take a byte). Another
    // user's when the test may make it so; refused alike when it is the agent's own.
    const auto notAFile = [asRoot](bool fifo) {
        return [asRoot, fifo](const std::string& name, const std::string&) {
            ASSERT_EQ(fifo ? ::mkfifo(name.c_str(), 0666) : ::mkdir(name.c_str(), 0777), 0);
            if (asRoot) {
                EXPECT_EQ(::chown(name.c_str(), 65534, 65534), 0);
            }
        };
    };
    const auto standsAs = [](fs::file_type type) {
        return [type](const std::string& name) {
            const fs::file_status status = fs::symlink_status(name);
            return status.type() == type && (type != fs::file_type::directory || fs::is_empty(name));
        };
    };
    const std::vector<Case> cases = {
        {"a link to a file elsewhere", false,
         [](const std::string& name, const std::string& victim) { fs::create_symlink(victim, name); }, ELOOP},
        {"another name of a file elsewhere", false,
         [](const std::string& name, const std::string& victim) { fs::create_hard_link(victim, name); }, EMLINK},
        {"a file of another user, open to all", true,
         [](const std::string& name, const std::string& victim) {
             fs::copy_file(victim, name);
             EXPECT_EQ(::chmod(name.c_str(), 0666), 0);
             EXPECT_EQ(::chown(name.c_str(), 65534, 65534), 0);
         },
         EPERM},
        {"a FIFO", false, notAFile(true), EINVAL, standsAs(fs::file_type::fifo)},
        {"a folder", false, notAFile(false), EINVAL, standsAs(fs::file_type::directory)},
    };
    const std::string big(400000, 'b');  // two fill a file of 1 MiB
    for (const Case& c : cases) {
        if (c.needsRoot && !asRoot) {
            std::cout << "skipped (a file of another user can be made only as root): " << c.name << "\n";
            continue;
        }
        for (const bool nextDay : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (nextDay ? ", the next day's name" : ", the day's name"));
            Vexil::test::LogCapture log;
            FileFixture f;
            Vexil::test::TempDir elsewhere;
            fs::permissions(f.dir.path(), fs::perms::all | fs::perms::sticky_bit);
            const std::string victim = elsewhere.file("victim.log");
            Vexil::test::writeFile(victim, "his own\n");
            const std::string taken = f.path(nextDay ? "events_20240316.log" : "events_20240315.log");
            c.plant(taken, victim);
            const auto failures = [&](const std::string& path) {
                int n = 0;
                for (const auto& record : log.records())
                    n += record.message.rfind("DM: OPEN_FAILED => " + path + " : ", 0) == 0;
                return n;
            };
            auto destination = f.make("events.log", 1);
            // Written on, or refused again and again.
            const auto openedOrRetried = [&] {
                return runUntil(f.context, [&] { return destination->isAvailable() || failures(taken) >= 3; });
            };
            if (nextDay) {
                EXPECT_FALSE(f.write(*destination, "day one\n"));
                f.now = march15 + 12h + 1s;
                EXPECT_FALSE(f.write(*destination, "late\n"));
                ASSERT_TRUE(openedOrRetried());
                ASSERT_TRUE(destination->isAvailable()) << log.all();
                EXPECT_FALSE(f.write(*destination, "next day\n"));
                EXPECT_EQ(readFile(f.path("events_20240315.log")), "day one\nlate\n");
                EXPECT_EQ(readFile(f.path("events_20240316_1.log")), "next day\n");
            } else {
                ASSERT_TRUE(openedOrRetried());
                ASSERT_TRUE(destination->isAvailable()) << log.all();
                EXPECT_FALSE(f.write(*destination, "one\n"));
                EXPECT_EQ(destination->currentPath(), f.path("events_20240315_1.log"));
                // A size rotation of a numbered file keeps its number and passes over the taken name again.
                EXPECT_FALSE(f.write(*destination, big));
                EXPECT_FALSE(f.write(*destination, big));
                EXPECT_FALSE(f.write(*destination, "two\n"));
                EXPECT_EQ(fs::file_size(f.path("events_20240315_1.log")), 4 + 2 * big.size());
                EXPECT_EQ(readFile(f.path("events_20240315_2.log")), "two\n");
                // The last numbered file of the day keeps its number; the next day has its dated name.
                f.now = march15 + 12h + 1s;
                EXPECT_FALSE(f.write(*destination, "late\n"));
                EXPECT_FALSE(f.write(*destination, "next day\n"));
                EXPECT_EQ(readFile(f.path("events_20240315_2.log")), "two\nlate\n");
                EXPECT_EQ(readFile(f.path("events_20240316.log")), "next day\n");
            }
            EXPECT_EQ(failures(taken), 1) << log.all();
            EXPECT_TRUE(log.contains("DM: OPEN_FAILED => " + taken + " : Error code: " + std::to_string(c.error) +
                                         " : refused: ",
                                     "DM", "warning"))
                << log.all();
            EXPECT_EQ(readFile(victim), "his own\n");
            EXPECT_TRUE(c.asPlanted(taken));
            for (const auto& entry : fs::directory_iterator(f.dir.path())) {
                if (entry.path() == taken) continue;
                struct stat made {};
                ASSERT_EQ(::lstat(entry.path().c_str(), &made), 0);
                EXPECT_TRUE(S_ISREG(made.st_mode) && made.st_uid == ::geteuid() && (made.st_mode & 0777) == 0600u)
                    << entry.path();
            }
        }
    }
}

// While the folder cannot be written and the day's name is another's, every retry tries the same next number: a number
// is taken by a file opened under it, not by an attempt.
TEST(FileDestinationTest, RetriesWhileTheFolderCannotBeWrittenTakeNoNewNumber)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a folder and a file of another user can be made only as root (chown)";
    Vexil::test::LogCapture log;
    FileFixture f;
    const std::string taken = f.path("events_20240315.log");
    Vexil::test::writeFile(taken, "his own\n");
    ASSERT_EQ(::chmod(taken.c_str(), 0666), 0);
    ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
    // His folder, which others may only read.
    ASSERT_EQ(::chown(f.dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(f.dir.path().c_str(), 0755), 0);
    const auto failures = [&] {
        std::vector<std::string> paths;
        for (const auto& record : log.records()) {
            const std::string prefix = "DM: OPEN_FAILED => ";
            if (record.message.rfind(prefix, 0) == 0)
                paths.push_back(record.message.substr(prefix.size(), record.message.find(" : ") - prefix.size()));
        }
        return paths;
    };
    {
        WithoutFileOverride asAnyUser;
        auto destination = f.make("events.log");
        ASSERT_TRUE(runUntil(f.context, [&] { return failures().size() >= 5; })) << log.all();
        const std::vector<std::string> tried = failures();
        EXPECT_EQ(tried.front(), taken);
        EXPECT_EQ(std::count(tried.begin(), tried.end(), f.path("events_20240315_1.log")),
                  static_cast<std::ptrdiff_t>(tried.size() - 1))
            << log.all();
        EXPECT_EQ(destination->rotationCounter(), 0);

        // Mended: the folder made writable for all (his files stay his), and the first number is the one opened.
        ASSERT_EQ(::chmod(f.dir.path().c_str(), 01777), 0);
        EXPECT_FALSE(f.write(*destination, "one\n"));
        EXPECT_EQ(destination->currentPath(), f.path("events_20240315_1.log"));
        EXPECT_EQ(destination->rotationCounter(), 1);
    }
    EXPECT_EQ(readFile(f.path("events_20240315_1.log")), "one\n");
    EXPECT_EQ(readFile(taken), "his own\n");
}

// A folder that takes no new names (immutable) with the day's name taken by a folder: the name is refused once, and
// the next number's create fails for the folder's own reason, said as what it is at each retry; it is no refusal of
// that name, so no further number is tried (nobody holds them).
TEST(FileDestinationTest, ACreateTheFolderDoesNotAllowIsAFailureOfItsOwnNotARefusalOfEachNumber)
{
    Vexil::test::LogCapture log;
    FileFixture f;
    const std::string taken = f.path("events_20240315.log"), next = f.path("events_20240315_1.log");
    ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);
    ImmutableFolder frozen(f.dir.path());
    if (!frozen.set()) GTEST_SKIP() << "the folder cannot be made immutable here (root on a file system with flags)";
    auto destination = f.make("events.log");
    ASSERT_TRUE(runUntil(f.context, [&] { return openFailures(log, next).size() >= 5; })) << log.all();

    const auto refused = openFailures(log, taken);
    ASSERT_EQ(refused.size(), 1u) << log.all();
    EXPECT_NE(refused[0].find(" : refused: it is not a regular file"), std::string::npos) << refused[0];
    for (const std::string& line : openFailures(log, next))
        EXPECT_EQ(line, "DM: OPEN_FAILED => " + next + " : Error code: " + std::to_string(EPERM));
    for (const auto& record : log.records())
        EXPECT_TRUE(record.message.rfind("DM: OPEN_FAILED => " + taken + " : ", 0) == 0 ||
                    record.message.rfind("DM: OPEN_FAILED => " + next + " : ", 0) == 0 ||
                    record.message.find("OPEN_FAILED") == std::string::npos)
            << record.message;
    EXPECT_EQ(destination->state(), FileDestination::OpenFailed);
    EXPECT_EQ(destination->errorCode(), EPERM);
    EXPECT_EQ(destination->rotationCounter(), 0);
}

// The numbers the folder already holds (anybody's names) may reach the largest: no number past it is taken, where
// it wrapped to a negative one. With the day's name refused nothing opens until the next day; a size rotation keeps
// the file under its dated name.
TEST(FileDestinationTest, NoRotationNumberPastTheLargestIsTaken)
{
    const std::string big(600000, 'b');  // one fills a file of 1 MiB
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "the day's name refused" : "a size rotation");
        Vexil::test::LogCapture log;
        FileFixture f;
        for (const char* number : {"2147483646", "2147483647"})
            Vexil::test::writeFile(f.path(std::string("events_20240315_") + number + ".log"), "old\n");
        const std::string dated = f.path("events_20240315.log");
        if (refused) ASSERT_EQ(::mkdir(dated.c_str(), 0700), 0);
        auto destination = f.make("events.log", 1);
        if (refused) {
            ASSERT_TRUE(runUntil(f.context, [&] {
                return destination->isAvailable() || openFailures(log, dated).size() >= 3;
            })) << log.all();
            EXPECT_FALSE(destination->isAvailable()) << destination->currentPath();
            EXPECT_EQ(destination->errorCode(), EOVERFLOW);
            f.now = march15 + 24h;
            EXPECT_FALSE(f.write(*destination, "next day\n"));
            EXPECT_EQ(readFile(f.path("events_20240316.log")), "next day\n");
        } else {
            EXPECT_FALSE(f.write(*destination, big));
            EXPECT_FALSE(f.write(*destination, "after\n"));
            EXPECT_TRUE(readFile(dated) == big + "after\n") << readFile(dated).size() << " bytes";
        }
        for (const auto& entry : fs::directory_iterator(f.dir.path()))
            EXPECT_EQ(entry.path().filename().string().find("_-"), std::string::npos) << entry.path();
    }
}

// In a folder others may write, a name can be made between the rotation's look for a free number and its rename:
// that name is never replaced (its maker would remove the agent's file with his own), the file takes the next one.
TEST(FileDestinationTest, ARotationNeverReplacesANameMadeWhileItRenames)
{
    const std::string big(600000, 'b');  // one fills a file of 1 MiB: each such write rotates
    for (int round = 0; round < 40 && !::testing::Test::HasFailure(); ++round) {
        FileFixture f;
        const std::string next = f.path("events_20240315_1.log"), his = f.path("his.log");
        Vexil::test::writeFile(his, "his own\n");
        auto destination = f.make("events.log", 1);
        ASSERT_TRUE(runUntil(f.context, [&] { return destination->isAvailable(); }));
        // He makes the next number's name again and again, and removes what he made.
        std::atomic<bool> stop{false};
        std::atomic<int> made{0};
        std::thread maker([&] {
            while (!stop) {
                if (::link(his.c_str(), next.c_str()) == 0) {
                    ++made;
                    ::unlink(next.c_str());
                }
            }
        });
        ASSERT_TRUE(runUntil(f.context, [&] { return made > 0; }));
        EXPECT_FALSE(f.write(*destination, big));
        EXPECT_FALSE(f.write(*destination, "after\n"));  // once the rotation has opened the next file
        stop = true;
        maker.join();
        std::size_t found = 0;
        for (const auto& entry : fs::directory_iterator(f.dir.path())) {
            if (entry.path() == his) continue;
            found += readFile(entry.path().string()) == big;
        }
        EXPECT_EQ(found, 1u) << "round " << round << ": the rotated file was lost";
        EXPECT_EQ(readFile(his), "his own\n");
    }
}

TEST(FileDestinationTest, OnlyAFileOfItsOwnIsWrittenAndOnlyAlongLinksOfItsOwnOrRoots)
{
    const bool asRoot = ::geteuid() == 0;
    constexpr uid_t other = 65534;
    struct Case {
        const char* name;
        bool needsRoot;
        // Sets the case up in the folder and the one elsewhere; the path of the destination (in the folder).
        std::function<std::string(const std::string& folder, const std::string& elsewhere)> setUp;
        int error;  // 0 when the records are to arrive
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a folder on its way that another user linked elsewhere", true,
         [](const std::string& folder, const std::string& elsewhere) {
             fs::create_directory_symlink(elsewhere, folder + "/sub");
             EXPECT_EQ(::lchown((folder + "/sub").c_str(), other, other), 0);
             return folder + "/sub/events.log";
         },
         ELOOP, "refused: the file or a folder on its way is a symbolic link"},
        {"a folder moved elsewhere by a link of its own", false,
         [](const std::string& folder, const std::string& elsewhere) {
             fs::create_directory_symlink(elsewhere, folder + "/sub");
             return folder + "/sub/events.log";
         },
         0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !asRoot) {
            std::cout << "skipped (a file of another user can be made only as root): " << c.name << "\n";
            continue;
        }
        Vexil::test::LogCapture log;
        FileFixture f;
        Vexil::test::TempDir elsewhere;
        // A folder others may write, as an operator may choose.
        fs::permissions(f.dir.path(), fs::perms::all | fs::perms::sticky_bit);
        const std::string configured = c.setUp(f.dir.path(), elsewhere.path());
        // What lies elsewhere, with sizes: nothing may be added there nor written into it.
        const auto listing = [&] {
            std::vector<std::string> sizes;
            for (const auto& entry : fs::directory_iterator(elsewhere.path()))
                sizes.push_back(entry.path().string() + " " + std::to_string(fs::file_size(entry.path())));
            return sizes;
        };
        const std::vector<std::string> before = listing();
        Vexil::FileTarget target;
        target.path = configured;
        target.useUtc = true;
        FileDestination destination(f.context, target, f.timings, [&] { return f.now; });
        const std::string file = fs::path(configured).parent_path().string() + "/events_20240315.log";
        if (c.error == 0) {
            EXPECT_FALSE(f.write(destination, "kept\n"));
            EXPECT_EQ(readFile(elsewhere.file("events_20240315.log")), "kept\n");
            struct stat made {};
            ASSERT_EQ(::stat(file.c_str(), &made), 0);
            EXPECT_EQ(made.st_mode & 0777, 0600u);
            continue;
        }
        ASSERT_TRUE(runUntil(f.context, [&] { return destination.state() == FileDestination::OpenFailed; }));
        EXPECT_EQ(destination.errorCode(), c.error);
        EXPECT_EQ(destination.statusHtml(), "<span class='error'>Open Failed</span>");
        EXPECT_TRUE(log.contains("DM: OPEN_FAILED => " + file + " : Error code: " + std::to_string(c.error) + " : " +
                                     c.reason,
                                 "DM", "warning"))
            << log.all();
        EXPECT_EQ(listing(), before);
    }
}

// A user who may write the folder swaps his own link in for the agent's, and back, over and over, while the agent
// looks at the link and reads where it leads: no open may land where his link leads.
TEST(FileDestinationTest, ALinkSwappedInWhileItIsCheckedIsNeverFollowed)
{
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user can be made only as root (lchown)";
    Vexil::test::LogCapture log;  // the refusals of his link, kept out of the output
    FileFixture f;
    Vexil::test::TempDir own;
    Vexil::test::TempDir his;
    fs::permissions(f.dir.path(), fs::perms::all | fs::perms::sticky_bit);
    const std::string link = f.path("logs");
    const std::string swap = f.path("swap");
    fs::create_directory_symlink(own.path(), link);
    fs::create_directory_symlink(his.path(), swap);
    ASSERT_EQ(::lchown(swap.c_str(), 65534, 65534), 0);
    std::atomic<bool> stop{false};
    std::thread attacker([&] {
        while (!stop) ::renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    });
    const std::string escaped = his.file("events_20240315.log");
    int opens = 0;
    int opened = 0;
    int escapes = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s * Vexil::test::sanitizerSlowdown();
    while (opens < 20000 && std::chrono::steady_clock::now() < deadline) {
        auto destination = f.make("logs/events.log");
        ++opens;
        if (!runUntil(f.context, [&] { return destination->state() >= FileDestination::Opened; })) break;
        opened += destination->isAvailable();
        if (fs::exists(escaped)) {
            ++escapes;
            fs::remove(escaped);
        }
    }
    stop = true;
    attacker.join();
    std::cout << opens << " opens, " << opened << " into the agent's folder, " << escapes << " into his\n";
    EXPECT_GE(opens, 1000);
    EXPECT_GT(opened, 0);
    EXPECT_EQ(escapes, 0);
}

TEST(FileDestinationTest, AnExistingFileOfItsOwnOpenToOthersIsMadeOwnerOnly)
{
    FileFixture f;
    const std::string file = f.path("events_20240315.log");
    Vexil::test::writeFile(file, "before\n");
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    auto destination = f.make("events.log");
    EXPECT_FALSE(f.write(*destination, "after\n"));
    EXPECT_EQ(readFile(file), "before\nafter\n");
    struct stat opened {};
    ASSERT_EQ(::stat(file.c_str(), &opened), 0);
    EXPECT_EQ(opened.st_mode & 0777, 0600u);
}

TEST(FileDestinationTest, FailedWriteReportsFailureAndReopens)
{
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    Vexil::test::LogCapture log;
    boost::asio::io_context context;
    Vexil::FileTarget target;
    target.path = "/dev/full";
    target.stampFileNames = false;
    FileDestination destination(context, target);
    ASSERT_TRUE(runUntil(context, [&] { return destination.isAvailable(); }));
    boost::system::error_code result;
    bool done = false;
    destination.send("lost?\n", [&](const boost::system::error_code& code, std::size_t) {
        result = code;
        done = true;
    });
    ASSERT_TRUE(runUntil(context, [&] { return done; }));
    EXPECT_EQ(result.value(), 5);
    EXPECT_TRUE(log.contains("DM: WRITE_FAILED => /dev/full : Error code: " + std::to_string(ENOSPC), "DM", "warning"));
    EXPECT_TRUE(runUntil(context, [&] { return destination.isAvailable(); }));
}

TEST(FileDestinationTest, WindowsPathOfTheSettingsIsOpenedOnTheHostsDrive)
{
    Vexil::test::SystemRoot root;
    FileFixture f;
    Vexil::FileTarget target;
    target.path = "C:\\VexilLogs\\events.log";
    target.useUtc = true;
    const fs::path folder = fs::path(root.hostDir()) / "drives" / "C" / "VexilLogs";
    fs::create_directories(folder);
    FileDestination destination(f.context, target, f.timings, [&] { return f.now; });
    EXPECT_FALSE(f.write(destination, "mapped\n"));
    const fs::path expected = folder / "events_20240315.log";
    EXPECT_EQ(destination.currentPath(), expected.string());
    EXPECT_EQ(readFile(expected.string()), "mapped\n");
    // Nothing named after the whole Windows text in the working folder.
    EXPECT_FALSE(fs::exists("C:\\VexilLogs\\events_20240315.log"));
}

// A path that is no path of this host is said once and opens nothing anywhere: not a file of a name made from
// nothing in the working folder.
TEST(FileDestinationTest, APathNotOfThisHostOpensNothingAnywhere)
{
    Vexil::test::SystemRoot root;
    // The names of the day in the working folder (other tests may run in it meanwhile).
    const auto working = [] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fs::current_path())) {
            const std::string name = entry.path().filename().string();
            if (name.find("20240315") != std::string::npos) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = working();
    for (const char* path : {"events.log", "Logs\\events.log", "\\\\NODE\\share\\events.log"}) {
        SCOPED_TRACE(path);
        Vexil::test::LogCapture log;
        FileFixture f;
        Vexil::FileTarget target;
        target.path = path;
        FileDestination destination(f.context, target, f.timings, [&] { return f.now; });
        ASSERT_TRUE(runUntil(f.context, [&] {
            return destination.state() == FileDestination::OpenFailed || destination.isAvailable();
        }));
        // Long enough for retries, were there any.
        runUntil(f.context, [] { return false; }, 100ms);
        EXPECT_EQ(destination.state(), FileDestination::OpenFailed);
        EXPECT_EQ(destination.currentPath(), "");
        EXPECT_TRUE(log.contains(std::string("FileDestination : ") + path +
                                     " is not a local path, the file cannot be opened",
                                 "DM", "error"))
            << log.all();
        EXPECT_EQ(log.records().size(), 1u) << log.all();
    }
    EXPECT_EQ(working(), before);
}

TEST(FileDestinationTest, FileDeletedOrMovedAwayIsOpenedAgainAtItsPath)
{
    Vexil::test::LogCapture log;
    FileFixture f;
    auto destination = f.make("events.log");
    const std::string current = f.path("events_20240315.log");
    EXPECT_FALSE(f.write(*destination, "one\n"));

    fs::rename(current, f.path("moved.log"));
    EXPECT_FALSE(f.write(*destination, "two\n"));
    EXPECT_EQ(readFile(current), "two\n");
    EXPECT_EQ(readFile(f.path("moved.log")), "one\n");

    fs::remove(current);
    EXPECT_FALSE(f.write(*destination, "three\n"));
    EXPECT_EQ(readFile(current), "three\n");
    EXPECT_TRUE(log.contains("DM: FILE_REPLACED => " + current, "DM", "warning")) << log.all();
}
