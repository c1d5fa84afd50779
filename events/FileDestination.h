#pragma once
// Writes rendered records into local files: appends to the current file, names files by date, starts a new file
// when the date changes or the file reaches its size limit, numbers the files that size rotation closes (going on
// from the numbers already in the folder after a restart) and retries opening every second while it cannot. A
// refusal is logged once, not at every retry.
//
// Files stay in the configured folder and are the agent's own: the file itself must not be a symbolic link, nor a
// file of another user or with another name (a hard link); a new one is made exclusively, owner-only. A link on the
// way to the folder, anywhere on its whole path (the drive's folder and the system root too), is followed only when it
// is the agent's user's or root's; another is refused, named in the log. A path that is not one of this host opens
// nothing anywhere. Rotated names are built in the same folder, and a rotation never replaces a file that already
// exists. When the dated name is taken by something that is not the agent's own file (a file, link, folder or FIFO
// of anybody's), the records go into a file of its own under the next free rotation number instead.
//
// It takes the records the worker has ready in one send and writes them with one write: whether the file was moved
// away or replaced is checked once per send, and its size is kept as it grows rather than asked for per record.
// A send ends at the first record after which the file rotates: the records after it wait for the new file.

#include "events/Destination.h"
#include "events/FileTarget.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Vexil {

class FileDestination : public Destination {
public:
    enum State : std::int32_t {
        Initial = 0,
        Opening = 1,
        Opened = 2,
        OpenFailed = 3,
        TimedRotation = 4,
        SizeRotation = 5,
        Writing = 6,
        WriteFailed = 7,
        Closed = 8,
    };
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    FileDestination(boost::asio::io_context& context, const FileTarget& file, const DeliveryTimings& timings = {},
                    Clock clock = {});
    ~FileDestination() override;

    bool isAvailable() const override;
    std::string statusKey() const override;
    std::string displayLabel() const override;
    std::string statusHtml() const override;
    void send(const std::string& text, Completion completion) override;
    bool takesBatches() const override { return true; }
    void sendRecords(std::string& text, std::vector<std::size_t>& ends, Completion completion) override;
    void clearCallback() override;

    State state() const { return static_cast<State>(state_.load()); }
    std::string currentPath() const;
    int errorCode() const { return errorCode_; }
    std::int32_t rotationCounter() const { return rotationCounter_; }
    std::uint64_t maxBytes() const { return maxBytes_; }

    // The date in the destination's time zone as YYYYMMDD.
    std::string dateText() const;
    // The path with "_" and the suffix before its extension (unchanged when names carry no date).
    std::string buildPath(const std::string& path, const std::string& suffix) const;

private:
    void openRequest(const boost::system::error_code& code);
    void openFile();
    void rotate();
    bool timeRotationDue();
    std::uint64_t fileSize(const std::string& path) const;
    void initialisePeriodId();
    void closeFile();
    // nameRefused tells that the folder was opened but the name was refused (see ownFileRefusal); refusedLink names
    // a link on the way that was not followed, and why.
    static int openPath(const std::string& path, bool* nameRefused = nullptr, std::string* refusedLink = nullptr);
    // Logs a failed open as OPEN_FAILED, a refusal with its reason and the link refused on the way if any; each
    // refusal once while it stands (met again at every attempt since it was said), a failure at every attempt.
    void logOpenFailure(const std::string& path, int error, bool refused, const std::string& link = {});
    // False when the open file was deleted or another file now stands at the path. Refreshes the kept size.
    bool keepsItsPath(const std::string& path);
    // The bytes written; fewer than asked when a write failed.
    std::size_t writeAll(const char* data, std::size_t size);
    // Writes the records of the batch buffers (see the class comment).
    void writeBatch(Completion completion);
    std::tm brokenDown(std::chrono::system_clock::time_point time) const;
    // The path with the next free rotation number after number, which is set to it; empty when no number is left.
    std::string nextRotatedName(const std::string& from, std::int32_t& number) const;
    // Renames onto the next free rotation number, never over a name that exists.
    void renameRotated();
    void setCurrentPath(const std::string& path);

    std::atomic<std::int32_t> state_{Initial};
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    int fd_ = -1;
    std::uint64_t size_ = 0;  // of the open file
    std::string batch_;
    std::vector<std::size_t> batchEnds_;
    std::string basePath_;
    mutable std::mutex pathMutex_;
    std::string currentPath_;
    int errorCode_ = 0;
    bool namedByDate_;
    bool useUtc_;
    std::uint64_t maxBytes_;
    Clock clock_;
    std::chrono::system_clock::time_point periodTime_;
    std::int32_t rotationCounter_ = 0;
    bool numbered_ = false;      // the open file carries its rotation number already (its dated name was refused)
    std::set<std::string> refusalsSaid_;      // path, error and link of the refusals met at the last attempt
    std::set<std::string> refusalsStanding_;  // ... and at this one
    boost::asio::steady_timer retryTimer_;
};

}  // namespace Vexil
