// Text conversions, connection-string parsing and the value conversions between scripted cells and ODBC buffers.

#include "testing/odbc/driver/ScriptedDriver.h"

#include <boost/json.hpp>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

namespace Vexil::test::odbc {

namespace {

// Encodes one code point as one to four UTF-8 bytes; U+00E9 is below 0x800 and gives 0xC0|0x03 =
// 0xC3, then 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Upper-case hex, two digits per byte, high nibble first: byte 0x1F gives "1F".
std::string hexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Reverses hexOf, taking an optional 0x prefix and either case, so "0x1f" gives the single byte
// 0x1F; an odd digit count or a non-hex digit throws 22018.
std::string bytesOfHex(std::string hex)
{
    if (hex.size() >= 2 && hex[0] == '0' && (hex[1] == 'x' || hex[1] == 'X')) hex.erase(0, 2);
    if (hex.size() % 2) throw DriverError{"22018", "Odd number of hex digits in a binary cell"};
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            throw DriverError{"22018", "Invalid hex digit in a binary cell"};
        };
        out += static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1]));
    }
    return out;
}

bool isBinaryType(SQLSMALLINT t) { return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY; }
bool isWideType(SQLSMALLINT t) { return t == SQL_WCHAR || t == SQL_WVARCHAR || t == SQL_WLONGVARCHAR; }

// The C type used when a binding asks for SQL_C_DEFAULT; wide types map to SQL_C_WCHAR, binary
// types to SQL_C_BINARY, and every other unlisted type to SQL_C_CHAR.
SQLSMALLINT defaultCType(SQLSMALLINT sqlType)
{
    switch (sqlType) {
    case SQL_INTEGER: return SQL_C_SLONG;
    case SQL_BIGINT: return SQL_C_SBIGINT;
    case SQL_SMALLINT: return SQL_C_SSHORT;
    case SQL_TINYINT: return SQL_C_UTINYINT;
    case SQL_BIT: return SQL_C_BIT;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_REAL: return SQL_C_DOUBLE;
    case SQL_TYPE_TIMESTAMP: return SQL_C_TYPE_TIMESTAMP;
    default:
        if (isWideType(sqlType)) return SQL_C_WCHAR;
        if (isBinaryType(sqlType)) return SQL_C_BINARY;
        return SQL_C_CHAR;
    }
}

// The whole text must be a base-10 integer: stoll skips leading spaces, but trailing characters,
// empty text or overflow throw 22018, so "42" gives 42 and "42x" throws.
long long parseInteger(const std::string& text)
{
    try {
        size_t used = 0;
        long long v = std::stoll(text, &used, 10);
        if (used == text.size()) return v;
    } catch (const std::exception&) {
    }
    throw DriverError{"22018", "Invalid character value for conversion: " + text};
}

// Needs at least the date, and missing time parts stay zero; up to nine fraction digits are
// right-padded to nanoseconds, so ".5" gives 500000000 and no fraction gives 0.
SQL_TIMESTAMP_STRUCT parseTimestamp(const std::string& text)
{
    SQL_TIMESTAMP_STRUCT ts{};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char frac[16] = {0};
    int n = std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%9[0-9]", &y, &mo, &d, &h, &mi, &s, frac);
    if (n < 3) throw DriverError{"22018", "Invalid datetime cell: " + text};
    ts.year = static_cast<SQLSMALLINT>(y);
    ts.month = static_cast<SQLUSMALLINT>(mo);
    ts.day = static_cast<SQLUSMALLINT>(d);
    ts.hour = static_cast<SQLUSMALLINT>(h);
    ts.minute = static_cast<SQLUSMALLINT>(mi);
    ts.second = static_cast<SQLUSMALLINT>(s);
    std::string f = frac;
    f.resize(9, '0');
    ts.fraction = static_cast<SQLUINTEGER>(std::stoul(f));
    return ts;
}

// Either pointer may be null; the indicator receives the value's size in bytes.
template <typename T>
SQLRETURN writeFixed(T value, SQLPOINTER target, SQLLEN* indicator)
{
    if (target) std::memcpy(target, &value, sizeof value);
    if (indicator) *indicator = sizeof value;
    return SQL_SUCCESS;
}

// Checks the range before narrowing, so an out-of-range value throws 22003 instead of wrapping;
// positive values are compared as unsigned, so 300 fails for unsigned char and 255 passes.
template <typename T>
T checkedInteger(long long v)
{
    if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<unsigned long long>(v) > static_cast<unsigned long long>(std::numeric_limits<T>::max())))
        throw DriverError{"22003", "Numeric value out of range"};
    return static_cast<T>(v);
}

}  // namespace

// length counts UTF-16 units, with SQL_NTS meaning zero-terminated; a high surrogate followed by a
// low one is combined, so D83D DE00 gives U+1F600, and a lone surrogate is encoded as it stands.
std::string fromWide(const SQLWCHAR* text, SQLINTEGER length)
{
    std::string out;
    if (!text) return out;
    size_t n = 0;
    if (length == SQL_NTS) {
        while (text[n]) ++n;
    } else {
        n = static_cast<size_t>(std::max<SQLINTEGER>(length, 0));
    }
    for (size_t i = 0; i < n; ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        appendUtf8(out, c);
    }
    return out;
}

// Picks the sequence length from the lead byte's high bits and writes code points from 0x10000 as
// surrogate pairs; a sequence cut off by the end of the text keeps the bits read so far.
std::u16string toUtf16(const std::string& utf8)
{
    std::u16string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        char32_t c;
        size_t extra;
        if (b < 0x80) { c = b; extra = 0; }
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; extra = 1; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; extra = 2; }
        else { c = b & 0x07; extra = 3; }
        ++i;
        for (size_t k = 0; k < extra && i < utf8.size(); ++k, ++i) c = (c << 6) | (static_cast<unsigned char>(utf8[i]) & 0x3F);
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// length counts bytes, with SQL_NTS meaning zero-terminated; any other negative length gives an
// empty string.
std::string fromNarrow(const SQLCHAR* text, SQLINTEGER length)
{
    if (!text) return {};
    if (length == SQL_NTS) return reinterpret_cast<const char*>(text);
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(std::max<SQLINTEGER>(length, 0)));
}

// Splits key=value pairs at semicolons, lower-casing keys without trimming them, and a later
// duplicate key wins. A value opened by { runs to its closing }, with }} standing for one }, so it
// may hold ; and =. "Driver={A;B}}};PWD=x" gives driver "A;B}" and pwd "x".
std::map<std::string, std::string> parseConnectionString(const std::string& text)
{
    std::map<std::string, std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t eq = text.find('=', i);
        // Text after the last pair that has no = is dropped.
        if (eq == std::string::npos) break;
        std::string key = text.substr(i, eq - i);
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        i = eq + 1;
        std::string value;
        if (i < text.size() && text[i] == '{') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                if (text[i] == '}') {
                    if (i + 1 < text.size() && text[i + 1] == '}') {
                        value += '}';
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                value += text[i++];
            }
            if (!closed) throw DriverError{"08001", "Unterminated braced value for " + key + " in the connection string"};
            // Only a ; or the end of the text may follow the closing brace; anything else throws
            // 08001.
            if (i < text.size() && text[i] != ';')
                throw DriverError{"08001", "Text after a braced value for " + key + " in the connection string"};
        } else {
            size_t end = text.find(';', i);
            if (end == std::string::npos) end = text.size();
            value = text.substr(i, end - i);
            i = end;
        }
        // Steps past the separator, so the next key does not begin with ;.
        if (i < text.size()) ++i;  // the ';'
        out[key] = value;
    }
    return out;
}

// Counts ? outside single quotes, double quotes and brackets, so "SELECT '?' FROM [a?] WHERE x =
// ?" counts one.
size_t countParameterMarkers(const std::string& sql)
{
    size_t count = 0;
    char closing = 0;
    for (char c : sql) {
        if (closing) {
            if (c == closing) closing = 0;  // a doubled quote reopens at once, which counts the same
        } else if (c == '\'' || c == '"') {
            closing = c;
        } else if (c == '[') {
            closing = ']';
        } else if (c == '?') {
            ++count;
        }
    }
    return count;
}

// Turns a bound parameter into text for rule matching and the log. A missing indicator counts as
// SQL_NTS, SQL_NULL_DATA returns the default value, and integer and double values are marked
// numeric.
ParamValue readParameter(const ParamBinding& b)
{
    ParamValue v;
    SQLLEN ind = b.indicator ? *b.indicator : SQL_NTS;
    if (ind == SQL_NULL_DATA) return v;
    // SQL_LEN_DATA_AT_EXEC(n) yields values at or below SQL_LEN_DATA_AT_EXEC_OFFSET, so this test
    // catches both forms of data at execution.
    if (ind == SQL_DATA_AT_EXEC || ind <= SQL_LEN_DATA_AT_EXEC_OFFSET)
        throw DriverError{"HYC00", "Parameters supplied at execution are not supported by the scripted driver"};
    if (!b.value) throw DriverError{"HY009", "Parameter bound without a buffer"};
    SQLSMALLINT cType = b.cType == SQL_C_DEFAULT ? defaultCType(b.sqlType) : b.cType;
    auto integer = [&](long long n) {
        v.text = std::to_string(n);
        v.numeric = true;
    };
    switch (cType) {
    case SQL_C_CHAR:
        // A length indicator takes exactly that many bytes, so embedded zeros stay in the text.
        if (ind == SQL_NTS) {
            v.text = std::string(static_cast<const char*>(b.value));
        } else {
            v.text = std::string(static_cast<const char*>(b.value), static_cast<size_t>(ind));
        }
        break;
    case SQL_C_WCHAR: {
        const auto* w = static_cast<const SQLWCHAR*>(b.value);
        // The indicator counts bytes; halving it gives two-byte units for fromWide.
        v.text = fromWide(w, ind == SQL_NTS ? SQL_NTS : static_cast<SQLINTEGER>(ind / 2));
        break;
    }
    case SQL_C_BINARY:
        // Logged as 0x and upper-case hex; a negative indicator gives an empty value.
        v.text = "0x" + hexOf(std::string(static_cast<const char*>(b.value), static_cast<size_t>(ind < 0 ? 0 : ind)));
        break;
    case SQL_C_SLONG:
    case SQL_C_LONG: integer(*static_cast<const SQLINTEGER*>(b.value)); break;
    case SQL_C_ULONG: integer(*static_cast<const SQLUINTEGER*>(b.value)); break;
    case SQL_C_SSHORT:
    case SQL_C_SHORT: integer(*static_cast<const SQLSMALLINT*>(b.value)); break;
    case SQL_C_USHORT: integer(*static_cast<const SQLUSMALLINT*>(b.value)); break;
    case SQL_C_STINYINT:
    case SQL_C_TINYINT: integer(*static_cast<const signed char*>(b.value)); break;
    case SQL_C_UTINYINT:
    case SQL_C_BIT: integer(*static_cast<const unsigned char*>(b.value)); break;
    case SQL_C_SBIGINT: integer(*static_cast<const SQLBIGINT*>(b.value)); break;
    case SQL_C_UBIGINT:
        v.text = std::to_string(*static_cast<const SQLUBIGINT*>(b.value));
        v.numeric = true;
        break;
    case SQL_C_DOUBLE: {
        v.text = boost::json::serialize(boost::json::value(*static_cast<const double*>(b.value)));
        v.numeric = true;
        break;
    }
    case SQL_C_TYPE_TIMESTAMP:
    case SQL_C_TIMESTAMP: {
        const auto* ts = static_cast<const SQL_TIMESTAMP_STRUCT*>(b.value);
        char text[64];
        // Only milliseconds are kept: fraction is in nanoseconds, so 123456789 prints as .123.
        std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u.%03u", ts->year, ts->month, ts->day, ts->hour,
                      ts->minute, ts->second, static_cast<unsigned>(ts->fraction / 1000000));
        v.text = text;
        break;
    }
    default: throw DriverError{"HYC00", "Parameter C type " + std::to_string(cType) + " is not supported"};
    }
    return v;
}

// Copies one cell into an application buffer. With piecewise set, offset and done carry state
// between calls for the same cell, so long data arrives in parts and a call after the last part
// gives SQL_NO_DATA; without it every call starts at offset 0.
SQLRETURN writeCell(const Column& column, const Cell& cell, SQLSMALLINT cType, SQLPOINTER target, SQLLEN bufferLength,
                    SQLLEN* indicator, size_t& offset, bool& done, bool piecewise, std::vector<Diag>& diags)
{
    if (piecewise && done) return SQL_NO_DATA;
    // A NULL cell needs an indicator to report SQL_NULL_DATA; without one the call fails with
    // 22002.
    if (!cell) {
        if (!indicator) throw DriverError{"22002", "Indicator variable required but not supplied"};
        *indicator = SQL_NULL_DATA;
        done = true;
        return SQL_SUCCESS;
    }
    const std::string& text = *cell;
    if (cType == SQL_C_DEFAULT) cType = defaultCType(column.sqlType);

    if (cType == SQL_C_CHAR || cType == SQL_C_WCHAR || cType == SQL_C_BINARY) {
        std::string bytes;
        size_t unit = 1;
        size_t terminator = 1;
        if (cType == SQL_C_CHAR) {
            // A binary column read as text comes back as hex, after its digits pass bytesOfHex.
            bytes = isBinaryType(column.sqlType) ? hexOf(bytesOfHex(text)) : text;
        } else if (cType == SQL_C_WCHAR) {
            std::u16string w = toUtf16(isBinaryType(column.sqlType) ? hexOf(bytesOfHex(text)) : text);
            bytes.assign(reinterpret_cast<const char*>(w.data()), w.size() * 2);
            unit = 2;
            terminator = 2;
        } else {
            // Binary targets get no terminator; a wide column's text is delivered as raw UTF-16
            // bytes.
            terminator = 0;
            if (isBinaryType(column.sqlType)) {
                bytes = bytesOfHex(text);
            } else if (isWideType(column.sqlType)) {
                std::u16string w = toUtf16(text);
                bytes.assign(reinterpret_cast<const char*>(w.data()), w.size() * 2);
            } else {
                bytes = text;
            }
        }
        if (!piecewise) offset = 0;
        // The offset > 0 test lets an empty value still be returned once.
        if (piecewise && offset > 0 && offset >= bytes.size()) {
            done = true;
            return SQL_NO_DATA;
        }
        size_t remaining = bytes.size() - offset;
        // The indicator gives the bytes still to come from this offset, not the bytes copied, so
        // the caller can size its next call.
        if (indicator) *indicator = static_cast<SQLLEN>(remaining);
        // Room for data is the buffer less the terminator, rounded down to whole units: a wide
        // target of 9 bytes leaves 7, rounded to 6, which holds three UTF-16 units and a two-byte
        // zero.
        size_t capacity = bufferLength > static_cast<SQLLEN>(terminator) ? static_cast<size_t>(bufferLength) - terminator : 0;
        capacity -= capacity % unit;
        size_t n = std::min(remaining, capacity);
        if (target && bufferLength > 0) {
            std::memcpy(target, bytes.data() + offset, n);
            // The terminator is written only when it fits after the copied bytes.
            if (terminator && static_cast<size_t>(bufferLength) >= n + terminator)
                std::memset(static_cast<char*>(target) + n, 0, terminator);
        }
        // When data is cut short, a piecewise read resumes after the copied bytes, and the call
        // reports 01004 as SQL_SUCCESS_WITH_INFO.
        if (n < remaining) {
            if (piecewise) offset += n;
            diags.push_back({"01004", 0, "String data, right truncated"});
            return SQL_SUCCESS_WITH_INFO;
        }
        // Everything is delivered, so the next piecewise call for this cell gives SQL_NO_DATA.
        offset = bytes.size();
        done = piecewise;
        return SQL_SUCCESS;
    }

    // Fixed-size values are delivered whole in one call, so a piecewise read ends here.
    done = piecewise;
    switch (cType) {
    case SQL_C_SLONG:
    case SQL_C_LONG: return writeFixed(checkedInteger<SQLINTEGER>(parseInteger(text)), target, indicator);
    case SQL_C_ULONG: return writeFixed(checkedInteger<SQLUINTEGER>(parseInteger(text)), target, indicator);
    case SQL_C_SSHORT:
    case SQL_C_SHORT: return writeFixed(checkedInteger<SQLSMALLINT>(parseInteger(text)), target, indicator);
    case SQL_C_USHORT: return writeFixed(checkedInteger<SQLUSMALLINT>(parseInteger(text)), target, indicator);
    case SQL_C_STINYINT:
    case SQL_C_TINYINT: return writeFixed(checkedInteger<signed char>(parseInteger(text)), target, indicator);
    case SQL_C_UTINYINT:
    case SQL_C_BIT: return writeFixed(checkedInteger<unsigned char>(parseInteger(text)), target, indicator);
    // SQLBIGINT spans the whole range parseInteger returns, so no further range check is made.
    case SQL_C_SBIGINT: return writeFixed(static_cast<SQLBIGINT>(parseInteger(text)), target, indicator);
    case SQL_C_UBIGINT: return writeFixed(static_cast<SQLUBIGINT>(parseInteger(text)), target, indicator);
    // stod and stof read a leading number and throw a standard exception, not a DriverError, when
    // there is none.
    case SQL_C_DOUBLE: return writeFixed(std::stod(text), target, indicator);
    case SQL_C_FLOAT: return writeFixed(std::stof(text), target, indicator);
    case SQL_C_TYPE_TIMESTAMP:
    case SQL_C_TIMESTAMP: return writeFixed(parseTimestamp(text), target, indicator);
    default: throw DriverError{"HYC00", "Column C type " + std::to_string(cType) + " is not supported"};
    }
}

// Copies text with a zero terminator and reports its full length in characters, returning false
// when the text was cut short. With no buffer, or no room for the terminator, nothing is written,
// and the result is true only for empty text with a buffer; "abc" into 3 bytes copies "ab" and
// returns false.
bool copyOut(const std::string& text, SQLPOINTER buffer, SQLLEN bufferBytes, SQLSMALLINT* lengthOut, bool wide)
{
    if (wide) {
        std::u16string w = toUtf16(text);
        if (lengthOut) *lengthOut = static_cast<SQLSMALLINT>(w.size());
        if (!buffer || bufferBytes < 2) return w.empty() && buffer;
        size_t room = static_cast<size_t>(bufferBytes) / 2 - 1;
        size_t n = std::min(room, w.size());
        std::memcpy(buffer, w.data(), n * 2);
        static_cast<SQLWCHAR*>(buffer)[n] = 0;
        return n == w.size();
    }
    if (lengthOut) *lengthOut = static_cast<SQLSMALLINT>(text.size());
    if (!buffer || bufferBytes < 1) return text.empty() && buffer;
    size_t n = std::min(static_cast<size_t>(bufferBytes) - 1, text.size());
    std::memcpy(buffer, text.data(), n);
    static_cast<char*>(buffer)[n] = 0;
    return n == text.size();
}

// Quotes and escapes text as a JSON string literal, so a"b becomes "a\"b".
std::string jsonString(const std::string& text) { return boost::json::serialize(boost::json::value(text)); }

}  // namespace Vexil::test::odbc
