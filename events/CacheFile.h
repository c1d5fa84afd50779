#pragma once
// A queue cache file on disk.
//
// Records are lines "id|value|length|text": the text escaped (backslash, line feed and carriage return as \\, \n
// and \r) so that every byte of it survives, and its decoded length given so that a record cut short by a crash
// is recognised. A line holding only the form marker switches the reader from the old unescaped form
// ("id|value|text", written by older versions) to this one; files without it load as they always did.
//
// A file loaded back stays until its events are delivered or saved again, so that a crash after a restart does not
// lose the backlog: the writer names the destination it belongs to on a place line, and lines appended later say
// how many of the file's first records are already delivered, so a file that cannot be removed is never sent whole
// again.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Vexil {

class CacheFile {
public:
    static const std::string formMarker;
    // Written on a line of its own after a last line that had lost its end: the line before it is damaged.
    static const std::string cutMarker;
    // "<marker><n>": the first n records of the file are delivered. The largest such line counts.
    static const std::string deliveredMarker;
    // "<marker><place id>": the destination (without its format) whose queue wrote the records that follow.
    static const std::string placeMarker;

    struct Record {
        std::uint64_t id = 0;
        std::int64_t value = 0;
        std::string text;
    };

    // One record line of the escaped form, LF included.
    static std::string encodeRecord(std::uint64_t id, std::int64_t value, std::string_view text);
    // The record of an escaped-form line (without its LF); nothing when the line is not a whole record.
    static std::optional<Record> decodeRecord(std::string_view line);

    // Everything a file holds. Records are numbered by their position among the record lines, damaged ones included,
    // so that positions stay the same however often the file is read.
    struct Contents {
        struct Entry {
            std::uint64_t position = 0;
            std::uint64_t id = 0;
            std::int64_t value = 0;
            std::string text;
            bool reference = false;  // an old-form line without text: the event is in the old single cache file
        };
        std::vector<Entry> records;  // readable records, in file order
        std::uint64_t positions = 0;  // record lines in the file
        std::uint64_t delivered = 0;
        std::string place;
        std::uint64_t unreadable = 0;
    };

    // Plain decimal numbers, nothing before or after; the signed form takes a leading "-".
    static bool parseUnsigned(std::string_view text, std::uint64_t& number);
    static bool parseSigned(std::string_view text, std::int64_t& number);

    // A piece of a file name that cannot lead out of its folder: no separator, no NUL, not "." or "..".
    static bool isPlainName(std::string_view name);

    // Sets a damaged or unreadable file aside (see moveAside). The tail of the log line that reports it: what was
    // loaded, what was not, and where the file went. stillInPlace is set when the file could not be moved.
    std::string setAside(std::size_t loaded, std::uint64_t unreadable, bool& stillInPlace);

    // Renames a file aside to "<name>.corrupt" (numbered when that is taken). The new path, or empty and the error.
    static std::filesystem::path moveAside(const std::filesystem::path& path, std::string& error);

    explicit CacheFile(std::filesystem::path path);
    ~CacheFile();
    CacheFile(const CacheFile&) = delete;
    CacheFile& operator=(const CacheFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Text of the last failure.
    const std::string& error() const { return error_; }

    // Reading. A symbolic link is never followed and anything but a regular file fails.
    enum class OpenResult { opened, missing, failed };
    OpenResult openForReading();
    // The next line without its LF; complete is false for a last line without one. False at the end or on error.
    bool nextLine(std::string& line, bool& complete);
    // True when reading stopped on an error rather than at the end.
    bool readFailed() const { return readFailed_; }
    // Reads every line of a file opened for reading.
    Contents readContents();

    // Writing: appends to the file (created 0600), starting with the form marker and, when given, the place line.
    bool openForAppending(const std::string& place = {});
    // Writing a new file in place of this one: written beside it and renamed over it by finish(), so a crash
    // while saving leaves the old file whole.
    bool openForReplacing(const std::string& place = {});

    bool write(std::string_view text);
    // Writes what is buffered and syncs the file. On any failure since opening, the file is cut back to the size
    // it had, so a failed save leaves no half-written records behind.
    bool finish();

private:
    bool flushBuffer();
    bool checkWriter();
    void fail(const std::string& what, int error);

    std::filesystem::path path_;
    std::string error_;
    std::FILE* reader_ = nullptr;
    char* lineBuffer_ = nullptr;
    std::size_t lineCapacity_ = 0;
    bool readFailed_ = false;
    int writer_ = -1;
    long long originalSize_ = 0;
    std::filesystem::path replacing_;  // the file the written one replaces, when replacing
    std::string buffer_;
    bool writeFailed_ = false;
};

}  // namespace Vexil
