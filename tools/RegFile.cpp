/*
 * Reads and writes the registry's text export form. keyLine and valueLine build one line each from
 * a stored key path or value. A value is written as quoted text only when plainText shows it reads
 * back byte for byte, as dword: for four-byte DWORDs, and as a wrapped hex list otherwise. parse
 * decodes the input to UTF-8 and joins continued hex lines into logical lines that keep their
 * first line number. It then checks the header and turns each key or value line into an Entry that
 * carries the key above it. The escapes come in matched pairs: quoted with readQuoted for names
 * and text, and escapedKeyPath with unescapedKeyPath for key paths.
 */
#include "tools/RegFile.h"

#include "common/CommonFunctions.h"
#include "common/platform/RegistryKey.h"
#include "common/platform/WideText.h"

#include <cstdio>

namespace Vexil {

namespace {

// A quoted text; line breaks (possible in value names only: text data with one is written in hex) as \r and \n.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            // These two escapes are read back only by readQuoted with its name flag set, which is
            // why text data holding a line break is never passed here.
            out += c == '\r' ? "\\r" : "\\n";
            continue;
        }
        // Backslash and quote get a backslash before them, so a"b\c is written as "a\"b\\c" and
        // readQuoted restores it.
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// A REG_SZ that reads back byte for byte from its quoted form: text, one terminating NUL, nothing that breaks a line.
bool plainText(const std::string& data, std::string& text)
{
    // UTF-16 text needs an even byte count and at least the two-byte terminating NUL.
    if (data.size() < 2 || data.size() % 2) return false;
    std::u16string units = fromUtf16Bytes(data);
    if (units.back() != u'\0') return false;
    units.pop_back();
    // A NUL inside the text would be cut at by readers and cannot be written in quotes.
    if (units.find(u'\0') != std::u16string::npos) return false;
    text = toNarrow(units);
    if (text.find_first_of("\r\n") != std::string::npos) return false;
    // Converting back and adding the NUL must give the stored bytes exactly; data whose conversion
    // does not reproduce it is left to the hex form.
    return toUtf16Bytes(toWide(text)) + std::string(2, '\0') == data;
}

// Emits lowercase two-digit bytes separated by commas after the prefix, with no comma after the
// last byte; empty data gives the prefix alone. Each byte adds three characters to the line, so
// with the 11-character prefix "\"Data\"=hex:" the line passes 76 after the 22nd byte (11 + 66 =
// 77) and breaks there.
std::string hexList(std::string prefix, const std::string& data)
{
    std::string out = prefix;
    size_t lineLength = prefix.size();
    char buffer[4];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", static_cast<unsigned char>(data[i]));
        out += buffer;
        lineLength += 2;
        if (i + 1 < data.size()) {
            out += ',';
            ++lineLength;
            if (lineLength > 76) {
                // The trailing backslash is what parse joins on; the two-space indent starts the
                // new line's count at 2.
                out += "\\\n  ";
                lineLength = 2;
            }
        }
    }
    return out;
}

// Carriage returns are stripped as well, so files with CRLF line ends read the same as LF ones; an
// all-blank input gives an empty string.
std::string trim(std::string_view s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// A quoted text from position pos (at the opening quote); pos ends after the closing quote. Line breaks are
// read back from \r and \n in names only: in text data those stay as they are written.
bool readQuoted(const std::string& line, size_t& pos, std::string& out, bool name = false)
{
    out.clear();
    for (size_t i = pos + 1; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == '"')) {
            out.push_back(line[++i]);
        } else if (name && c == '\\' && i + 1 < line.size() && (line[i + 1] == 'r' || line[i + 1] == 'n')) {
            out.push_back(line[++i] == 'r' ? '\r' : '\n');
        } else if (c == '"') {
            pos = i + 1;
            return true;
        } else {
            out.push_back(c);
        }
    }
    // No closing quote on the line: pos is left where it was.
    return false;
}

// Each comma-separated item, trimmed, must be one or two hex digits. "01, a,ff" gives three bytes;
// an empty list gives no bytes; a trailing comma ("01,") or a three-digit item fails.
bool readHexBytes(const std::string& list, std::string& bytes)
{
    bytes.clear();
    std::string item;
    size_t start = 0;
    std::string text = trim(list);
    if (text.empty()) return true;
    // The test is <= so that the item after the last comma is still examined, which lets a
    // trailing comma fail as an empty item.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        item = trim(std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (item.empty() || item.size() > 2) return false;
        int value = 0;
        for (char c : item) {
            int d = hexDigitValue(c);
            if (d < 0) return false;
            value = value * 16 + d;
        }
        bytes.push_back(static_cast<char>(value));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

// The text as UTF-8: UTF-16LE with a byte-order mark is converted, a UTF-8 byte-order mark dropped.
std::string decodeText(std::string_view text)
{
    // FF FE is the UTF-16LE byte-order mark; the rest is converted from two-byte units.
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF && static_cast<unsigned char>(text[1]) == 0xFE)
        return toNarrow(fromUtf16Bytes(text.substr(2)));
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::string(text.substr(3));
    return std::string(text);
}

// A key path cannot hold an empty name, so "\\" never occurs in one: a doubled backslash before "r" or "n" stands
// for a line break in a key name (which would otherwise end the "[...]" line). Three backslashes are a separator
// and such a break.
std::string escapedKeyPath(const std::string& path)
{
    std::string out;
    for (char c : path) {
        // The key K with a subkey named "a" + LF + "b" is written as K\a\\nb. When the break is
        // the first character of a name, the separator makes it K\\\nb with three backslashes.
        if (c == '\r' || c == '\n') out += c == '\r' ? "\\\\r" : "\\\\n";
        else out.push_back(c);
    }
    return out;
}

// Scans runs of backslashes. A run of two or three directly before r or n is a line break, and
// three also keeps one separator: A\\\nB gives "A\", LF, "B". Every other run, including a single
// separator, is copied as written.
std::string unescapedKeyPath(const std::string& path)
{
    std::string out;
    for (size_t i = 0; i < path.size();) {
        size_t run = 0;
        while (i + run < path.size() && path[i + run] == '\\') ++run;
        const bool escape = (run == 2 || run == 3) && i + run < path.size() &&
                            (path[i + run] == 'r' || path[i + run] == 'n');
        if (!escape) {
            // Anything else stays as written (an empty name is refused when the key is made).
            out.append(run, '\\');
            if (run == 0) out.push_back(path[i]);
            // Skips the whole run at once, so the letter after a run that is not an escape is
            // copied on the next pass as ordinary text.
            i += run == 0 ? 1 : run;
            continue;
        }
        if (run == 3) out.push_back('\\');
        out.push_back(path[i + run] == 'r' ? '\r' : '\n');
        i += run + 1;
    }
    return out;
}

}  // namespace

std::string RegFile::keyLine(const std::string& path) { return "[" + escapedKeyPath(path) + "]"; }

// The default value (empty name) is written as @, the same form parse reads back as an empty name.
std::string RegFile::valueLine(const std::string& name, const RegistryStore::Value& value)
{
    std::string line = name.empty() ? "@=" : quoted(name) + "=";
    std::string text;
    if (value.type == REG_SZ && plainText(value.data, text)) return line + quoted(text);
    // A DWORD of any other size falls through to hex(4):.
    if (value.type == REG_DWORD && value.data.size() == 4) {
        std::uint32_t number = 0;
        // Builds the number from the last byte down, so the bytes 0a 00 00 00 are written as
        // dword:0000000a.
        for (int i = 3; i >= 0; --i) number = (number << 8) | static_cast<unsigned char>(value.data[i]);
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "dword:%08x", number);
        return line + buffer;
    }
    if (value.type == REG_BINARY) return hexList(line + "hex:", value.data);
    char prefix[24];
    // Other type numbers are written in lowercase hex, e.g. REG_EXPAND_SZ (2) as hex(2): and
    // REG_QWORD (11) as hex(b):.
    std::snprintf(prefix, sizeof prefix, "hex(%x):", value.type);
    return hexList(line + prefix, value.data);
}

bool RegFile::parse(std::string_view input, std::vector<Entry>& entries, std::string& error)
{
    entries.clear();
    std::string text = decodeText(input);
    std::vector<std::pair<int, std::string>> lines;  // logical lines with the number of their first line
    {
        size_t pos = 0;
        int number = 0;
        std::string pending;
        int pendingLine = 0;
        while (pos <= text.size()) {
            size_t end = text.find('\n', pos);
            std::string raw = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            ++number;
            std::string piece = trim(raw);
            // A hex list continues on the next line after a trailing backslash.
            bool continues = !piece.empty() && piece.back() == '\\' && piece.find("=hex") != std::string::npos;
            if (!pending.empty()) continues = !piece.empty() && piece.back() == '\\';
            if (pending.empty()) pendingLine = number;
            if (continues) {
                // The piece is already trimmed, so the indent of the next line is dropped as well:
                // "01,02,\" and "  03" join to "01,02,03".
                pending += piece.substr(0, piece.size() - 1);
            } else {
                pending += piece;
                lines.emplace_back(pendingLine, pending);
                pending.clear();
            }
            if (end == std::string::npos) break;
            pos = end + 1;
        }
        // A file whose last line still ends in a backslash keeps the joined text as a final line.
        if (!pending.empty()) lines.emplace_back(pendingLine, pending);
    }

    // Entries are cleared so a caller never sees a partial list next to an error.
    auto fail = [&](int line, const std::string& reason) {
        error = "line " + std::to_string(line) + ": " + reason;
        entries.clear();
        return false;
    };

    bool sawHeader = false;
    std::string currentKey;
    bool keyDeleted = false;
    for (const auto& [number, line] : lines) {
        // Blank lines and ';' comments are skipped both before and after the header.
        if (line.empty() || line[0] == ';') continue;
        if (!sawHeader) {
            if (line != header) return fail(number, std::string("expected \"") + header + "\"");
            sawHeader = true;
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']') return fail(number, "unterminated key name");
            Entry entry;
            entry.line = number;
            std::string path = line.substr(1, line.size() - 2);
            // A leading '-' marks a deletion of the key and everything below it; the '-' is not
            // part of the path.
            entry.kind = !path.empty() && path[0] == '-' ? Entry::Kind::deleteKey : Entry::Kind::key;
            if (entry.kind == Entry::Kind::deleteKey) path.erase(0, 1);
            if (path.empty()) return fail(number, "empty key name");
            entry.key = currentKey = unescapedKeyPath(path);
            keyDeleted = entry.kind == Entry::Kind::deleteKey;
            entries.push_back(std::move(entry));
            continue;
        }
        // Values need a preceding key line that is not a deletion.
        if (currentKey.empty() || keyDeleted) return fail(number, "value outside a key");
        Entry entry;
        entry.line = number;
        entry.key = currentKey;
        size_t pos = 0;
        if (line[0] == '@') {
            pos = 1;
        } else if (line[0] == '"') {
            if (!readQuoted(line, pos, entry.name, true)) return fail(number, "unterminated value name");
        } else {
            return fail(number, "expected a key or a value");
        }
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        if (pos >= line.size() || line[pos] != '=') return fail(number, "expected \"=\" after the value name");
        std::string data = trim(std::string_view(line).substr(pos + 1));
        if (data == "-") {
            entry.kind = Entry::Kind::deleteValue;
        } else if (!data.empty() && data[0] == '"') {
            size_t end = 0;
            std::string textValue;
            // The closing quote must end the data, so "a"b is refused. No name flag is given, so
            // \r and \n stay literal in text data.
            if (!readQuoted(data, end, textValue) || end != data.size()) return fail(number, "bad quoted text");
            entry.kind = Entry::Kind::value;
            // Stored as UTF-16LE with one terminating NUL, the form plainText accepts when writing
            // it back.
            entry.value = {REG_SZ, toUtf16Bytes(toWide(textValue) + u'\0')};
        } else if (data.rfind("dword:", 0) == 0) {
            std::string digits = data.substr(6);
            // One to eight hex digits, so the value always fits 32 bits: "dword:a" gives 10.
            if (digits.empty() || digits.size() > 8) return fail(number, "bad dword");
            std::uint32_t v = 0;
            for (char c : digits) {
                int d = hexDigitValue(c);
                if (d < 0) return fail(number, "bad dword");
                v = v * 16 + static_cast<std::uint32_t>(d);
            }
            entry.kind = Entry::Kind::value;
            entry.value.type = REG_DWORD;
            entry.value.data.resize(4);
            for (int i = 0; i < 4; ++i) entry.value.data[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        } else if (data.rfind("hex", 0) == 0) {
            std::uint32_t type = REG_BINARY;
            size_t colon = data.find(':');
            if (colon == std::string::npos) return fail(number, "bad hex value");
            // The text between "hex" and ':' is empty for hex: (REG_BINARY) and "(N)" otherwise.
            // Anything else, e.g. "hexfoo:", fails below.
            std::string kind = data.substr(3, colon - 3);
            if (!kind.empty()) {
                // At most ten characters leaves eight hex digits inside the parentheses, so the
                // type number fits 32 bits: hex(7): gives type 7.
                if (kind.size() < 3 || kind.front() != '(' || kind.back() != ')' || kind.size() > 10)
                    return fail(number, "bad hex type");
                type = 0;
                for (size_t i = 1; i + 1 < kind.size(); ++i) {
                    int d = hexDigitValue(kind[i]);
                    if (d < 0) return fail(number, "bad hex type");
                    type = type * 16 + static_cast<std::uint32_t>(d);
                }
            }
            entry.kind = Entry::Kind::value;
            entry.value.type = type;
            if (!readHexBytes(data.substr(colon + 1), entry.value.data)) return fail(number, "bad hex bytes");
        } else {
            return fail(number, "unknown value data");
        }
        entries.push_back(std::move(entry));
    }
    if (!sawHeader) return fail(1, std::string("expected \"") + header + "\"");
    return true;
}

}  // namespace Vexil
