/*
 * Formats event fields for the log renderings: month names, epoch seconds, padded and plain
 * numbers, and escaping for CEF, LEEF, JSON, flattened lines and syslog header tokens. Each
 * escaper writes onto the caller's string, and most also have a returning form that wraps the
 * append form, so a record can be built in one buffer without temporaries.
 */
#include "events/EventText.h"

#include <charconv>
#include <cstdio>

namespace Vexil {

const char* monthAbbreviation(int month)
{
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Any month below 0 or from 12 on gives an empty name instead of reading past the table.
    return month >= 0 && month < 12 ? months[month] : "";
}

std::time_t toTimeT(EventTime time)
{
    // floor rounds toward earlier times, so a moment 1.5 s before the epoch gives -2, not the -1
    // that truncating the count would.
    return static_cast<std::time_t>(
        std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count());
}

void appendTwoDigits(std::string& out, int value)
{
    // 0..99 are written digit by digit, so 7 gives "07"; any other value, such as -5 or 123, goes
    // through snprintf so the text still matches "%02d".
    if (value >= 0 && value <= 99) {
        out += static_cast<char>('0' + value / 10);
        out += static_cast<char>('0' + value % 10);
        return;
    }
    char buffer[16];
    const int length = std::snprintf(buffer, sizeof buffer, "%02d", value);
    out.append(buffer, static_cast<std::size_t>(length));
}

void appendNumber(std::string& out, long long value)
{
    char buffer[24];
    // 24 bytes hold the widest long long with its sign (20 characters), so to_chars cannot run out
    // of room and result.ptr marks the end of the digits.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

std::string escapeCef(std::string_view text, bool header)
{
    std::string out;
    appendCefEscaped(out, text, header);
    return out;
}

void appendCefEscaped(std::string& out, std::string_view text, bool header)
{
    // Room for a few escapes; more just make the string grow.
    out.reserve(out.size() + text.size() + 8);
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        // A header escapes the pipe and keeps the equals sign; an extension value does the
        // reverse.
        case '|': out += header ? "\\|" : "|"; break;
        case '=': out += header ? "=" : "\\="; break;
        case '\r':
        case '\n': out += ' '; break;
        default: out += c;
        }
    }
}

std::string leefValue(std::string_view value)
{
    std::string out(value);
    for (char& c : out) {
        if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    }
    return out;
}

std::string leefAttribute(std::string_view key, std::string_view value)
{
    std::string out;
    appendLeefAttribute(out, key, value);
    return out;
}

void appendLeefAttribute(std::string& out, std::string_view key, std::string_view value)
{
    out += key;
    out += '=';
    for (const char c : value) out += c == '\t' || c == '\r' || c == '\n' ? ' ' : c;
    out += '\t';
}

// A JSON string, quotes included, exactly as the property tree's JSON writer makes
// it: every byte outside ASCII kept as it is, the usual escapes, other control bytes as \u00XX.
void appendJsonString(std::string& out, std::string_view text)
{
    out += '"';
    static const char hex[] = "0123456789ABCDEF";
    const auto plain = [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        // Plain is every byte from the blank up except quote (0x22), slash (0x2F) and backslash
        // (0x5C), so bytes of 0x80 and above pass through unchanged.
        return byte == 0x20 || byte == 0x21 || (byte >= 0x23 && byte <= 0x2E) || (byte >= 0x30 && byte <= 0x5B) ||
               byte >= 0x5D;
    };
    for (std::size_t i = 0; i < text.size();) {
        // Runs of bytes that need no escape go in whole.
        std::size_t end = i;
        while (end < text.size() && plain(text[end])) ++end;
        out.append(text.data() + i, end - i);
        // A run that reaches the end leaves no byte to escape.
        if (end == text.size()) break;
        const char c = text[end];
        const auto byte = static_cast<unsigned char>(c);
        i = end + 1;
        switch (c) {
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '/': out += "\\/"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    out += '"';
}

void appendFlattened(std::string& out, std::string_view text)
{
    // Only the newly appended part is scanned, so line breaks already in out stay.
    const std::size_t start = out.size();
    out += text;
    for (std::size_t i = start; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
}

void writeFlattened(std::ostream& stream, const std::string& text)
{
    std::string flattened;
    appendFlattened(flattened, text);
    stream << flattened;
}

std::string syslogAppName(std::string_view text)
{
    std::string out;
    appendSyslogAppName(out, text);
    return out;
}

void appendSyslogAppName(std::string& out, std::string_view text)
{
    // An empty name becomes "-"; otherwise, for example, "my app" gives "my_app".
    if (text.empty()) {
        out += '-';
        return;
    }
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out += byte < 33 || byte > 126 ? '_' : c;
    }
}

}  // namespace Vexil
