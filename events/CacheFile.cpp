/*
 * Reads and writes a queue cache file, whose records are escaped, length-counted lines mixed with
 * marker lines for the form, a cut record, the delivered count and the owning place. Reading goes
 * openForReading, then nextLine driven by readContents, which follows the markers in file order
 * and numbers every record line; setAside renames a badly read file out of the way. Writing goes
 * openForAppending or openForReplacing, then write calls that gather text in a buffer sent out in
 * 64 KiB batches, then finish, which flushes, syncs and, when replacing, renames the new file over
 * the old. A write failure, or a destructor reached before finish, cuts the file back to its size
 * at opening.
 */
#include "events/CacheFile.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace Vexil {

namespace {

// The buffer is written out once it holds at least this many bytes, so small records cost one
// system call per batch.
constexpr std::size_t writeChunk = 64 * 1024;

}  // namespace

const std::string CacheFile::formMarker = "#VexilCache 2";
const std::string CacheFile::cutMarker = "#VexilCache cut";
const std::string CacheFile::deliveredMarker = "#VexilCache delivered ";
const std::string CacheFile::placeMarker = "#VexilCache place ";

std::string CacheFile::encodeRecord(std::uint64_t id, std::int64_t value, std::string_view text)
{
    // The length is that of the unescaped text: encodeRecord(7, -3, "a\nb") gives "7|-3|3|a\\nb"
    // and a line feed, 3 although four bytes follow the last bar.
    std::string line = std::to_string(id) + "|" + std::to_string(value) + "|" + std::to_string(text.size()) + "|";
    line.reserve(line.size() + text.size() + 8);
    for (const char c : text) {
        switch (c) {
        case '\\': line += "\\\\"; break;
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        default: line += c;
        }
    }
    line += '\n';
    return line;
}

// Only the first three bars split fields, so the text itself may hold bars.
std::optional<CacheFile::Record> CacheFile::decodeRecord(std::string_view line)
{
    std::string_view fields[3];
    for (auto& field : fields) {
        const auto bar = line.find('|');
        if (bar == std::string_view::npos) return std::nullopt;
        field = line.substr(0, bar);
        line.remove_prefix(bar + 1);
    }
    Record record;
    std::uint64_t length = 0;
    // Escaping only lengthens text, so a stated length above the bytes left already proves the
    // record cut short.
    if (!parseUnsigned(fields[0], record.id) || !parseSigned(fields[1], record.value) ||
        !parseUnsigned(fields[2], length) || length > line.size()) {
        return std::nullopt;
    }
    record.text.reserve(length);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '\\') {
            record.text += line[i];
            continue;
        }
        // A backslash at the very end is the first half of an escape that was cut off.
        if (++i == line.size()) return std::nullopt;
        switch (line[i]) {
        case '\\': record.text += '\\'; break;
        case 'n': record.text += '\n'; break;
        case 'r': record.text += '\r'; break;
        default: return std::nullopt;
        }
    }
    // A record cut after a whole escape still decodes, and this comparison with the stated length
    // is what catches it.
    if (record.text.size() != length) return std::nullopt;
    return record;
}

bool CacheFile::parseUnsigned(std::string_view text, std::uint64_t& number)
{
    // Rejects empty text, spaces and signs before the digits; from_chars reports overflow as an
    // error, and the end check refuses anything trailing.
    if (text.empty() || text.front() < '0' || text.front() > '9') return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    return ec == std::errc() && end == text.data() + text.size();
}

bool CacheFile::parseSigned(std::string_view text, std::int64_t& number)
{
    // "-" alone and "--5" fail here because no digit follows the one minus allowed; from_chars is
    // then given the whole text, sign included.
    const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    return ec == std::errc() && end == text.data() + text.size();
}

bool CacheFile::isPlainName(std::string_view name)
{
    // The separator set is built with an explicit length of 3 so that the NUL byte is part of it
    // rather than ending the literal.
    return name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::filesystem::path CacheFile::moveAside(const std::filesystem::path& path, std::string& error)
{
    // Tries "<name>.corrupt", then "<name>.1.corrupt" through "<name>.999.corrupt".
    for (int n = 0; n < 1000; ++n) {
        std::filesystem::path target = path;
        target += n == 0 ? std::string(".corrupt") : "." + std::to_string(n) + ".corrupt";
        std::error_code ec;
        // Any status other than not found, a dangling link or an error reading the status
        // included, counts as a taken name.
        if (std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found) continue;
        // Same folder, so the rename keeps the bytes where they were; a link is renamed, never followed.
        if (std::rename(path.c_str(), target.c_str()) == 0) return target;
        // A failed rename ends the search at once instead of trying the next name.
        error = std::strerror(errno);
        return {};
    }
    error = "no free name for the corrupt file";
    return {};
}

// Example: 3 loaded, 1 unreadable, no stored error and a successful move give ", 3 event(s)
// loaded, 1 unreadable record(s), file kept as <name>.corrupt".
std::string CacheFile::setAside(std::size_t loaded, std::uint64_t unreadable, bool& stillInPlace)
{
    std::string moveError;
    const auto aside = moveAside(path_, moveError);
    stillInPlace = aside.empty();
    return ", " + std::to_string(loaded) + " event(s) loaded, " + std::to_string(unreadable) + " unreadable record(s)" +
           (error_.empty() ? "" : ", error: " + error_) +
           (aside.empty() ? ", could not move the file aside: " + moveError : ", file kept as " + aside.string());
}

CacheFile::CacheFile(std::filesystem::path path) : path_(std::move(path)) {}

CacheFile::~CacheFile()
{
    if (reader_ != nullptr) std::fclose(reader_);
    std::free(lineBuffer_);
    if (writer_ >= 0) {
        // Reached only when finish was never called: a failed write is rolled back to the size at
        // opening.
        if (writeFailed_) (void)::ftruncate(writer_, originalSize_);
        ::close(writer_);
        // While replacing, path_ names the ".new" file, so an unfinished replacement is removed
        // and the old file stays.
        if (!replacing_.empty()) ::unlink(path_.c_str());
    }
}

void CacheFile::fail(const std::string& what, int error)
{
    // Every call in this file passes an empty prefix, so error_ holds just the system message.
    error_ = what + std::strerror(error);
}

CacheFile::OpenResult CacheFile::openForReading()
{
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps a FIFO at this path
    // from blocking the open; fstat then rejects both FIFOs and devices.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return OpenResult::missing;
        if (error == ELOOP) {
            error_ = "is a symbolic link";
        } else {
            fail("", error);
        }
        return OpenResult::failed;
    }
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error_ = "not a regular file";
        ::close(fd);
        return OpenResult::failed;
    }
    // From here the descriptor belongs to reader_ and is closed by fclose in the destructor.
    reader_ = ::fdopen(fd, "r");
    if (reader_ == nullptr) {
        fail("", errno);
        ::close(fd);
        return OpenResult::failed;
    }
    return OpenResult::opened;
}

bool CacheFile::nextLine(std::string& line, bool& complete)
{
    if (reader_ == nullptr) return false;
    // Cleared first so that a stream error which leaves errno unset is still reported, as EIO.
    errno = 0;
    const ssize_t length = ::getline(&lineBuffer_, &lineCapacity_, reader_);
    if (length < 0) {
        if (std::ferror(reader_)) {
            readFailed_ = true;
            fail("", errno != 0 ? errno : EIO);
        }
        return false;
    }
    // A last line "abc" with no line feed comes back as "abc" with complete false; getline's
    // buffer is reused across calls and freed in the destructor.
    complete = length > 0 && lineBuffer_[length - 1] == '\n';
    line.assign(lineBuffer_, static_cast<std::size_t>(complete ? length - 1 : length));
    return true;
}

CacheFile::Contents CacheFile::readContents()
{
    Contents contents;
    bool escaped = false;
    bool lastWasOldForm = false;  // the last record came from the line just read, in the old form
    std::string line;
    bool complete = true;
    while (nextLine(line, complete)) {
        // Example: an old-form line "9|1|par" followed by the cut marker loses its record and adds
        // one to unreadable, but keeps its position.
        if (line == cutMarker) {
            // The old form has no length to tell a cut record from a whole one; the writer marked it.
            if (lastWasOldForm) {
                contents.records.pop_back();
                ++contents.unreadable;
            }
            lastWasOldForm = false;
            continue;
        }
        lastWasOldForm = false;
        if (line == formMarker) {
            // Once seen, the escaped form holds for the rest of the file, since appends always
            // write this marker before new records.
            escaped = true;
            continue;
        }
        if (complete && line.starts_with(deliveredMarker)) {
            std::uint64_t delivered = 0;
            // A delivered line whose number does not parse falls through and is counted as an
            // unreadable record line.
            if (parseUnsigned(std::string_view(line).substr(deliveredMarker.size()), delivered)) {
                contents.delivered = std::max(contents.delivered, delivered);
                continue;
            }
        }
        if (complete && line.starts_with(placeMarker)) {
            contents.place = line.substr(placeMarker.size());
            continue;
        }
        // Empty whole lines take no position, so they do not shift the numbering.
        if (line.empty() && complete) continue;
        Contents::Entry entry;
        // The position is taken before the line is checked, so lines record, damaged, record get
        // positions 1, 2 and 3 and the third keeps 3 on every read.
        entry.position = ++contents.positions;
        bool readable = false;
        if (escaped) {
            // The length check finds a record cut short, with or without its line end.
            if (auto record = decodeRecord(line)) {
                entry.id = record->id;
                entry.value = record->value;
                entry.text = std::move(record->text);
                readable = true;
            }
        } else if (complete) {
            // Old form: id|value|text, the text up to the line end. Older versions always ended a line, so a last
            // line without its end was cut short.
            const auto first = line.find('|');
            // Only the first two bars count in the old form; "5|0|" is read with empty text and so
            // becomes a reference.
            const auto second = first == std::string::npos ? first : line.find('|', first + 1);
            if (second != std::string::npos &&
                parseUnsigned(std::string_view(line).substr(0, first), entry.id) &&
                parseSigned(std::string_view(line).substr(first + 1, second - first - 1), entry.value)) {
                entry.text = line.substr(second + 1);
                entry.reference = entry.text.empty();
                readable = true;
            }
        }
        // An old-form line without its line feed reaches here as unreadable, because neither
        // branch above accepted it.
        if (!readable) {
            ++contents.unreadable;
            continue;
        }
        contents.records.push_back(std::move(entry));
        // Only an old-form record can be withdrawn by a cut marker on the next line.
        lastWasOldForm = !escaped;
    }
    return contents;
}

bool CacheFile::checkWriter()
{
    if (writer_ < 0) {
        // A negative descriptor means the open just before failed, and errno still holds its
        // reason.
        fail("", errno);
        return false;
    }
    struct stat info{};
    if (::fstat(writer_, &info) != 0 || !S_ISREG(info.st_mode)) {
        error_ = "not a regular file";
        ::close(writer_);
        writer_ = -1;
        return false;
    }
    // The rollback point: for a replacement it is 0 because of O_TRUNC, for an append it is the
    // existing length.
    originalSize_ = info.st_size;
    return true;
}

bool CacheFile::openForReplacing(const std::string& place)
{
    // path_ points at the ".new" file until finish or a failed open restores it, so writes and
    // errors refer to that file.
    replacing_ = path_;
    path_ += ".new";
    // O_TRUNC discards a ".new" file left by an earlier crash.
    writer_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!checkWriter()) {
        path_ = std::exchange(replacing_, {});
        return false;
    }
    // The header lines wait in the buffer and reach the file with the first flush.
    buffer_ += formMarker + "\n";
    if (!place.empty()) buffer_ += placeMarker + place + "\n";
    return true;
}

bool CacheFile::openForAppending(const std::string& place)
{
    writer_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!checkWriter()) return false;
    // A last line left without its end (a crash while writing) is ended and marked as cut, so that it is read as
    // the damaged record it is and does not swallow the marker.
    char last = '\n';
    // pread reads the last byte at an explicit offset, unaffected by O_APPEND.
    if (originalSize_ > 0 && ::pread(writer_, &last, 1, originalSize_ - 1) != 1) {
        fail("", errno);
        ::close(writer_);
        writer_ = -1;
        return false;
    }
    // Example: a file ending "...|ab" gets a line feed, the cut marker and its own line feed, so
    // the damaged line ends and the marker stands alone.
    if (last != '\n') buffer_ += "\n" + cutMarker + "\n";
    buffer_ += formMarker + "\n";
    if (!place.empty()) buffer_ += placeMarker + place + "\n";
    return true;
}

bool CacheFile::write(std::string_view text)
{
    if (writer_ < 0 || writeFailed_) return false;
    buffer_.append(text);
    // After a failed write every later write is refused, so nothing lands after a gap.
    return buffer_.size() < writeChunk || flushBuffer();
}

bool CacheFile::flushBuffer()
{
    std::size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t n = ::write(writer_, buffer_.data() + done, buffer_.size() - done);
        if (n < 0) {
            // Partial writes and interrupted calls are resumed; on a real error the buffer is kept
            // and the file is rolled back later.
            if (errno == EINTR) continue;
            fail("", errno);
            writeFailed_ = true;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return true;
}

bool CacheFile::finish()
{
    if (writer_ < 0) return false;
    // The sync runs only after a full flush, and a failed flush has already set writeFailed_
    // itself.
    if (!writeFailed_ && flushBuffer() && ::fsync(writer_) != 0) {
        fail("", errno);
        writeFailed_ = true;
    }
    bool ok = !writeFailed_;
    // Drops everything written since opening; for a replacement this empties the ".new" file,
    // which is then unlinked below.
    if (!ok) (void)::ftruncate(writer_, originalSize_);
    // A close error turns the result into a failure only when nothing failed before it.
    if (::close(writer_) != 0 && ok) {
        fail("", errno);
        ok = false;
    }
    writer_ = -1;
    if (!replacing_.empty()) {
        // The new file replaces the old only after it has been synced, so a crash leaves one whole
        // file or the other.
        if (ok && std::rename(path_.c_str(), replacing_.c_str()) != 0) {
            fail("", errno);
            ok = false;
        }
        // On failure the ".new" file is removed, and path_ returns to the original name either
        // way.
        if (!ok) ::unlink(path_.c_str());
        path_ = std::exchange(replacing_, {});
    }
    return ok;
}

}  // namespace Vexil
