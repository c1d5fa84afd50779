#include "events/FileDestination.h"

#include "common/platform/WindowsPath.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "common/PrivateFiles.h"

#include <boost/asio/post.hpp>
#include <boost/regex.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

VEXIL_FILE_LOGGER()

namespace fs = std::filesystem;

namespace Vexil {
namespace {

struct StateTexts {
    const char* name;
    const char* htmlClass;
};

constexpr std::array<StateTexts, 9> stateTexts{{
    {"Initial", "informational"},
    {"Opening", "informational"},
    {"Opened", "success"},
    {"Open Failed", "error"},
    {"Timed Rotation", "success"},
    {"Size Rotation", "success"},
    {"Writing", "success"},
    {"Write Failed", "error"},
    {"Closed", "error"},
}};

// Parts of the last path component: the extension runs from the last "." on.
struct NameParts {
    std::string directory;
    std::string stem;
    std::string extension;
};

NameParts splitName(const std::string& path)
{
    const fs::path p(path);
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    NameParts parts;
    parts.directory = p.parent_path().string();
    parts.stem = dot == std::string::npos ? name : name.substr(0, dot);
    parts.extension = dot == std::string::npos ? std::string() : name.substr(dot);
    return parts;
}

// The settings name the file as Windows does ("C:\\Logs\\events.log"); here the drive is a folder of the host.
// A path that is already one of this system's own ("/var/log/...") stays as it is.
std::string localPath(const std::string& text)
{
    const fs::path local = WindowsPath::toLocalOrOwn(text);
    if (local.empty()) {
        VLOG(Severity::error, "DM") << "FileDestination : " << text << " is not a local path, the file cannot be opened";
    }
    return local.string();
}

// Opens the folder, following a symbolic link on the way only when it belongs to this process's user or to root: a
// link that another user made in a folder he may write (a shared or group folder) could lead the records into any
// folder this process can reach. -1 with errno (ELOOP for such a link, named with the reason in refusedLink).
int openFolder(const std::string& folder, std::string* refusedLink = nullptr)
{
    std::vector<std::string> pending;  // the parts still to walk, the next one last
    const auto push = [&pending](const std::string& path) {
        std::vector<std::string> parts;
        for (const auto& part : fs::path(path)) {
            if (part != "/" && !part.empty() && part != ".") parts.push_back(part.string());
        }
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    int directory = ::open(!folder.empty() && folder.front() == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fs::path walked = !folder.empty() && folder.front() == '/' ? "/" : ".";  // where directory is, to name a link
    push(folder);
    int links = 0;
    while (directory >= 0 && !pending.empty()) {
        const std::string part = pending.back();
        pending.pop_back();
        // The link is looked at and read through one descriptor of its own: a link swapped in under the same name
        // between the look and the read cannot lend its target to the one that was checked.
        const int node = ::openat(directory, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat link {};
        if (node >= 0 && ::fstat(node, &link) == 0 && S_ISLNK(link.st_mode)) {
            std::array<char, 4096> target{};
            const ssize_t length = ::readlinkat(node, "", target.data(), target.size() - 1);
            ::close(node);
            const bool owned = link.st_uid == 0 || link.st_uid == ::geteuid();
            if (!owned || ++links > 40 || length <= 0) {
                if (refusedLink) {
                    *refusedLink = (walked / part).lexically_normal().string() +
                                   (owned ? " leads through too many links"
                                          : " belongs to user " + std::to_string(link.st_uid) +
                                                ", neither root nor the agent's user");
                }
                ::close(directory);
                errno = ELOOP;
                return -1;
            }
            const std::string text(target.data(), static_cast<std::size_t>(length));
            if (text.front() == '/') {
                ::close(directory);
                directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                walked = "/";
            }
            push(text);
            continue;
        }
        if (node >= 0) ::close(node);
        // A link put in its place since the look above fails the open instead of being followed.
        const int next = ::openat(directory, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(directory);
        errno = error;
        directory = next;
        walked = part == ".." ? walked.parent_path() : walked / part;
    }
    return directory;
}

std::string regexLiteral(const std::string& text)
{
    static const boost::regex special(R"([.^$|()\[\]{}*+?\\])");
    return boost::regex_replace(text, special, R"(\\$&)", boost::format_perl);
}

}  // namespace

FileDestination::FileDestination(boost::asio::io_context& context, const FileTarget& file, const DeliveryTimings& timings,
                                 Clock clock)
    : Destination(context, timings),
      strand_(boost::asio::make_strand(context)),
      basePath_(localPath(file.pathText())),
      namedByDate_(file.stampFileNames),
      useUtc_(file.useUtc),
      // Kept wide: a limit of 4096 MiB or more must not wrap to a small one.
      maxBytes_(static_cast<std::uint64_t>(file.maxFileSizeMiB > 0 ? file.maxFileSizeMiB : 0) * 1048576u),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      periodTime_(clock_()),
      retryTimer_(context)
{
    initialisePeriodId();
    openRequest({});
}

FileDestination::~FileDestination()
{
    retryTimer_.cancel();
    closeFile();
}

bool FileDestination::isAvailable() const
{
    const auto current = state_.load();
    return current == Opened || current == Writing;
}

std::string FileDestination::statusKey() const
{
    const auto current = state_.load();
    const std::string name = current >= 0 && current < static_cast<std::int32_t>(stateTexts.size())
                                 ? stateTexts[static_cast<std::size_t>(current)].name
                                 : "";
    return basePath_ + ":" + name + ":Available:" + (isAvailable() ? "1" : "0");
}

std::string FileDestination::displayLabel() const
{
    return xmlEscape(currentPath());
}

std::string FileDestination::statusHtml() const
{
    const auto current = state_.load();
    if (current < 0 || current >= static_cast<std::int32_t>(stateTexts.size())) {
        return "<span class=''></span>";
    }
    const auto& texts = stateTexts[static_cast<std::size_t>(current)];
    return std::string("<span class='") + texts.htmlClass + "'>" + texts.name + "</span>";
}

std::string FileDestination::currentPath() const
{
    std::lock_guard lock(pathMutex_);
    return currentPath_;
}

void FileDestination::setCurrentPath(const std::string& path)
{
    std::lock_guard lock(pathMutex_);
    currentPath_ = path;
}

void FileDestination::clearCallback()
{
    Destination::clearCallback();
    retryTimer_.cancel();
}

std::tm FileDestination::brokenDown(std::chrono::system_clock::time_point time) const
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    if (useUtc_) {
        gmtime_r(&seconds, &parts);
    } else {
        localtime_r(&seconds, &parts);
    }
    return parts;
}

std::string FileDestination::dateText() const
{
    const std::tm parts = brokenDown(clock_());
    char text[48];
    std::snprintf(text, sizeof text, "%04d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday);
    return text;
}

std::string FileDestination::buildPath(const std::string& path, const std::string& suffix) const
{
    if (!namedByDate_) {
        return path;
    }
    const NameParts parts = splitName(path);
    return (fs::path(parts.directory) / (parts.stem + "_" + suffix + parts.extension)).string();
}

void FileDestination::openRequest(const boost::system::error_code& code)
{
    state_ = Opening;
    if (code == boost::asio::error::operation_aborted) {
        state_ = OpenFailed;
        return;
    }
    if (code) {
        state_ = OpenFailed;
    }
    boost::asio::post(strand_, [this, life = lifeToken()] {
        if (!life.expired()) {
            openFile();
        }
    });
}

void FileDestination::openFile()
{
    closeFile();
    numbered_ = false;
    if (basePath_.empty()) {
        // Not a path of this host (said when the destination was made): nothing is opened anywhere, nor retried.
        setCurrentPath({});
        errorCode_ = ENOENT;
        state_ = OpenFailed;
        return;
    }
    const std::string path = buildPath(basePath_, dateText());
    setCurrentPath(path);
    // The refusals that still stand at this attempt were said when they were first met.
    refusalsSaid_.swap(refusalsStanding_);
    refusalsStanding_.clear();
    bool nameRefused = false;
    std::string link;
    fd_ = openPath(path, &nameRefused, &link);
    int error = errno;
    std::string tried = path;
    if (fd_ < 0 && nameRefused && namedByDate_) {
        // The name is taken by something not the agent's own (in a folder others may write, anybody can take the
        // day's name first): the records go on into a file of its own under the next free rotation number. The
        // number is taken once a file is opened under it: retries while none can be try the same one again.
        logOpenFailure(path, error, true);
        std::int32_t number = rotationCounter_;
        for (int attempt = 0; fd_ < 0 && nameRefused && attempt < 10; ++attempt) {
            tried = nextRotatedName(path, number);
            if (tried.empty()) {
                // No number is left today: retried until the date changes (or a name is freed).
                tried = path;
                nameRefused = false;
                error = EOVERFLOW;
                break;
            }
            fd_ = openPath(tried, &nameRefused, &link);
            error = errno;
            if (fd_ < 0 && nameRefused) logOpenFailure(tried, error, true);
        }
        if (fd_ >= 0) {
            rotationCounter_ = number;
            numbered_ = true;
            setCurrentPath(tried);
            VLOG(Severity::warning, "DM") << "DM: OPENED_INSTEAD => " << tried << " : in place of " << path;
        }
    }
    if (fd_ >= 0) {
        struct stat opened {};
        size_ = ::fstat(fd_, &opened) == 0 ? static_cast<std::uint64_t>(opened.st_size) : 0;
        state_ = Opened;
        postCallback({});
        return;
    }
    state_ = OpenFailed;
    logOpenFailure(tried, error, nameRefused || !link.empty(), link);
    retryTimer_.expires_after(timings().reopenDelay);
    retryTimer_.async_wait([this, life = lifeToken()](const boost::system::error_code& code) {
        if (life.expired()) {
            return;
        }
        openRequest(code);
    });
}

void FileDestination::logOpenFailure(const std::string& path, int error, bool refused, const std::string& link)
{
    errorCode_ = error;
    const char* refusal = refused ? ownFileRefusal(error) : nullptr;
    if (refusal) {
        // A refusal stays until somebody mends it: said once, not at every retry.
        const std::string key = path + '\n' + std::to_string(error) + '\n' + link;
        const bool said = refusalsSaid_.count(key) != 0 || refusalsStanding_.count(key) != 0;
        refusalsStanding_.insert(key);
        if (said) return;
    }
    VLOG(Severity::warning, "DM") << "DM: OPEN_FAILED => " << path << " : Error code: " << error
                                  << (refusal ? std::string(" : refused: ") + refusal : std::string())
                                  << (refusal && !link.empty() ? ": " + link : std::string());
}

int FileDestination::openPath(const std::string& path, bool* nameRefused, std::string* refusedLink)
{
    if (nameRefused) *nameRefused = false;
    if (refusedLink) refusedLink->clear();
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    // The records go into a file of the agent's own, made owner-only, in the configured folder: never through a
    // link, never into a file that another user made first (it could read and change them) or that has another name.
    const int folder = openFolder(fs::path(path).parent_path().string(), refusedLink);
    if (folder < 0) {
        return -1;
    }
    bool refused = false;
    const int fd = openOwnAppendAt(folder, fs::path(path).filename().string(), nullptr, true, &refused);
    const int error = errno;
    ::close(folder);
    if (nameRefused) *nameRefused = refused;
    errno = error;
    return fd;
}

bool FileDestination::keepsItsPath(const std::string& path)
{
    if (fd_ < 0) {
        return true;
    }
    struct stat open {};
    struct stat named {};
    if (::fstat(fd_, &open) != 0) {
        return false;
    }
    if (::lstat(path.c_str(), &named) != 0) {
        return false;
    }
    size_ = static_cast<std::uint64_t>(open.st_size);
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void FileDestination::closeFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::size_t FileDestination::writeAll(const char* data, std::size_t size)
{
    if (fd_ < 0) {
        errno = EBADF;
        return 0;
    }
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return done;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void FileDestination::send(const std::string& text, Completion completion)
{
    batch_ = text;
    batchEnds_.assign(1, text.size());
    writeBatch(std::move(completion));
}

void FileDestination::sendRecords(std::string& text, std::vector<std::size_t>& ends, Completion completion)
{
    batch_.swap(text);
    batchEnds_.swap(ends);
    text.clear();
    ends.clear();
    writeBatch(std::move(completion));
}

void FileDestination::writeBatch(Completion completion)
{
    state_ = Writing;
    const std::string path = currentPath();
    auto post = [this](Completion done, boost::system::error_code code, std::size_t bytes) {
        boost::asio::post(strand_, [done = std::move(done), code, bytes] { done(code, bytes); });
    };
    if (!keepsItsPath(path)) {
        // Deleted or moved away: writing on would put the records where nobody looks for them.
        VLOG(Severity::warning, "DM") << "DM: FILE_REPLACED => " << path << " : the open file is no longer at its path, opening it again";
        closeFile();
        fd_ = openPath(path);
        keepsItsPath(path);
    }
    // The records up to the first one after which one more of its length would take the file past its limit.
    std::size_t count = 0;
    std::size_t start = 0;
    bool full = false;
    while (count < batchEnds_.size() && !full) {
        const std::size_t end = batchEnds_[count++];
        full = (end - start) + size_ + end > maxBytes_;
        start = end;
    }
    const std::size_t length = count == 0 ? 0 : batchEnds_[count - 1];
    const std::size_t written = writeAll(batch_.data(), length);
    if (written < length) {
        state_ = WriteFailed;
        errorCode_ = errno;
        closeFile();
        post(std::move(completion), boost::system::error_code(5, boost::system::system_category()), written);
        VLOG(Severity::warning, "DM") << "DM: WRITE_FAILED => " << path << " : Error code: " << errorCode_;
        const auto failed = std::upper_bound(batchEnds_.begin(), batchEnds_.begin() + static_cast<std::ptrdiff_t>(count), written);
        const std::size_t failedLength = *failed - (failed == batchEnds_.begin() ? 0 : *(failed - 1));
        if (timeRotationDue()) {
            state_ = TimedRotation;
        } else if (failedLength + fileSize(path) > maxBytes_) {
            state_ = SizeRotation;
        } else {
            boost::asio::post(strand_, [this, life = lifeToken()] {
                if (!life.expired()) {
                    openRequest({});
                }
            });
        }
    } else {
        size_ += written;
        start = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (batchEnds_[i] - start <= 0xFFFFFFFFu) {
                statistics().record(static_cast<std::uint32_t>(batchEnds_[i] - start));
            }
            start = batchEnds_[i];
        }
        if (timeRotationDue()) {
            state_ = TimedRotation;
        } else if (full) {
            state_ = SizeRotation;
        } else {
            state_ = Opened;
        }
        post(std::move(completion), {}, written);
    }
    if (state_ == TimedRotation || state_ == SizeRotation) {
        boost::asio::post(strand_, [this, life = lifeToken()] {
            if (!life.expired()) {
                rotate();
            }
        });
    }
}

bool FileDestination::timeRotationDue()
{
    const auto now = clock_();
    const std::tm today = brokenDown(now);
    const std::tm period = brokenDown(periodTime_);
    const auto key = [](const std::tm& t) { return (t.tm_year * 100 + t.tm_mon) * 100 + t.tm_mday; };
    if (key(today) > key(period)) {
        periodTime_ = now;
        return true;
    }
    return false;
}

std::string FileDestination::nextRotatedName(const std::string& from, std::int32_t& number) const
{
    std::string to;
    // A number already taken (a file copied in, a clock set back) moves on to the next free one; past the largest
    // there is none (the start may come from names anybody made).
    do {
        if (number == std::numeric_limits<std::int32_t>::max()) return {};
        ++number;
        to = buildPath(from, std::to_string(number));
    } while (namedByDate_ && to != from && fs::exists(fs::symlink_status(to)));
    return to;
}

void FileDestination::renameRotated()
{
    const std::string from = currentPath();
    // In the folder as the file was opened in it, not through a link put in its path meanwhile.
    const int folder = openFolder(fs::path(from).parent_path().string());
    if (folder < 0) return;
    const std::string name = fs::path(from).filename().string();
    // Never over a name made since it was found free (anybody may make names in a shared folder): the next one then.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::string to = nextRotatedName(from, rotationCounter_);
        if (to.empty() || to == from) break;
        const std::string toName = fs::path(to).filename().string();
        int moved = ::renameat2(folder, name.c_str(), folder, toName.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && errno == EINVAL) {
            // A file system that cannot rename so: a second name made exclusively, then the first one removed.
            moved = ::linkat(folder, name.c_str(), folder, toName.c_str(), 0);
            if (moved == 0) ::unlinkat(folder, name.c_str(), 0);
        }
        if (moved == 0 || errno != EEXIST) break;
    }
    ::close(folder);
}

void FileDestination::rotate()
{
    closeFile();
    // A file opened under a number in place of a refused name keeps that number.
    if (state_ == SizeRotation) {
        if (!numbered_) renameRotated();
    } else if (state_ == TimedRotation) {
        if (rotationCounter_ > 0 && !numbered_) {
            renameRotated();
        }
        rotationCounter_ = 0;
    }
    openFile();
}

std::uint64_t FileDestination::fileSize(const std::string& path) const
{
    std::error_code code;
    const auto status = fs::status(path, code);
    if (code && code != std::errc::no_such_file_or_directory) {
        VLOG(Severity::fatal, "DM") << "FileDestination : Error occurred querying file status of " << path << ": " << code.value();
        return 0;
    }
    if (!fs::is_regular_file(status)) {
        VLOG(Severity::trace, "DM") << "FileDestination : Invalid file : " << path;
        return 0;
    }
    const auto size = fs::file_size(path, code);
    if (code) {
        VLOG(Severity::fatal, "DM") << "FileDestination : Failed to get size of " << path << " : " << code.value();
        return 0;
    }
    return size;
}

void FileDestination::initialisePeriodId()
{
    const NameParts parts = splitName(basePath_);
    try {
        // Names come from the configuration: matched as literal text, not as a pattern.
        const boost::regex pattern("^.*(?:" + regexLiteral(parts.stem) + "_" + dateText() + "_)(.*)(?:" +
                                   regexLiteral(parts.extension) + ")");
        const fs::path directory = parts.directory.empty() ? fs::path(".") : fs::path(parts.directory);
        std::error_code code;
        fs::directory_iterator it(directory, code);
        if (code) {
            throw fs::filesystem_error("directory_iterator", directory, code);
        }
        for (const auto& entry : it) {
            std::error_code statusError;
            if (!entry.is_regular_file(statusError)) {
                continue;
            }
            const std::string name = entry.path().filename().string();
            boost::smatch match;
            if (!boost::regex_match(name, match, pattern)) {
                continue;
            }
            // A name whose number is not a number is not one of ours: it neither counts nor resets the count.
            const std::string number = match[1].str();
            try {
                std::size_t used = 0;
                const long long value = std::stoll(number, &used, 10);
                if (used == number.size() && value > rotationCounter_ && value < 0x7FFFFFFF) {
                    rotationCounter_ = static_cast<std::int32_t>(value);
                }
            } catch (const std::exception&) {
            }
        }
    } catch (const boost::regex_error& error) {
        VLOG(Severity::fatal, "DM") << "FileDestination::initialisePeriodId : regex_error : " << error.what();
    } catch (const std::runtime_error& error) {
        VLOG(Severity::fatal, "DM") << "FileDestination::initialisePeriodId : runtime_error : " << error.what();
    }
}

}  // namespace Vexil
