/*
 * Produces the byte sections of a trace definition file for one objective. fixedPart gives the
 * constant header. eventPart gives one record per class marked in a Selection, plus the closing
 * column record. filterPart gives the length-prefixed filter records. selectEvents builds that
 * Selection from an event ids text, resolving tag names through Vexil::traceEventClassesTagged.
 * Every integer is written little-endian by put16 and put32, and text values go out as UTF-16
 * units with a zero terminator; the functions keep no shared state.
 */
#include "installer/TraceDefinitionFile.h"

#include "installer/OlderAgentRecords.h"

#include "collector/TraceEventClass.h"
#include "common/platform/WideText.h"

#include <cctype>
#include <cstring>

namespace TraceDefinitionFile {

namespace {

// TextData, TransactionID, NTUserName, HostName, ApplicationName, LoginName, SPID, StartTime, Permissions,
// EventSubClass, Success, EventClass, Error, ObjectName, DatabaseName, RoleName, TargetUserName, DBUserName,
// TargetLoginName, EventSequence, SessionLoginName.
constexpr std::uint16_t traceColumns[21] = {1,  4,  6,  8,  10, 11, 12, 14, 19, 21, 23,
                                            27, 31, 34, 35, 38, 39, 40, 42, 51, 64};

// Operator byte stored in each filter record right after the column number.
constexpr std::uint8_t opNotEqual = 1;
constexpr std::uint8_t opLike = 6;
constexpr std::uint8_t opNotLike = 7;

// Low byte first: 0x1234 is written as 0x34 then 0x12.
void put16(std::string& out, std::uint16_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void putColumns(std::string& out)
{
    for (std::uint16_t column : traceColumns) put16(out, column);
}

// Layout is column (2 bytes), operator (1), byte length (4), the UTF-16 units, then a zero unit.
// The length counts the terminator: u"ab" gives 2*2+2 = 6, so the whole record is 2+1+4+6 = 13
// bytes.
std::string textRecord(std::uint16_t column, std::uint8_t op, const std::u16string& value)
{
    std::string out;
    put16(out, column);
    out += static_cast<char>(op);
    put32(out, static_cast<std::uint32_t>(value.size() * 2 + 2));
    for (char16_t unit : value) put16(out, unit);
    put16(out, 0);
    return out;
}

// Same head as textRecord, but with a fixed length of 8 and the value as 8 little-endian bytes, so
// each record is 15 bytes.
std::string numberRecord(std::uint16_t column, std::uint8_t op, std::uint64_t value)
{
    std::string out;
    put16(out, column);
    out += static_cast<char>(op);
    put32(out, 8);
    for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    return out;
}

// A decimal number at the start of the token (as "%u" reads it: blanks, an optional "+", digits).
bool leadingNumber(const std::string& token, std::size_t& at, unsigned long long& value)
{
    while (at < token.size() && std::isspace(static_cast<unsigned char>(token[at]))) ++at;
    if (at < token.size() && token[at] == '+') ++at;
    if (at >= token.size() || !std::isdigit(static_cast<unsigned char>(token[at]))) return false;
    value = 0;
    // The running value is capped at 2^40 so that value*10 cannot overflow 64 bits; a capped
    // number is far above eventClassCount, so callers reject it or clamp it.
    for (; at < token.size() && std::isdigit(static_cast<unsigned char>(token[at])); ++at)
        value = std::min<unsigned long long>(value * 10 + static_cast<unsigned>(token[at] - '0'), 1ULL << 40);
    return true;
}

}  // namespace

Selection selectEvents(const std::string& eventIds)
{
    Selection marks{};
    // Using <= makes the text after the last comma a token too; an empty text yields one empty
    // token, which is skipped, so nothing is marked.
    for (std::size_t start = 0; start <= eventIds.size();) {
        std::size_t comma = eventIds.find(',', start);
        if (comma == std::string::npos) comma = eventIds.size();
        std::string token = eventIds.substr(start, comma - start);
        start = comma + 1;
        if (token.empty()) continue;
        // "*" marks every class; a later "-" token can still clear some, since tokens apply left
        // to right.
        if (token == "*") {
            marks.fill(true);
            continue;
        }
        bool value = true;
        // A lone "-" is skipped.
        if (token[0] == '-') {
            token.erase(0, 1);
            value = false;
            if (token.empty()) continue;
        }
        // Tag matches apply first, and the same token is still tried as a number or a range, so
        // one token can set both; ids outside the array are ignored.
        for (std::uint64_t id : Vexil::traceEventClassesTagged(token))
            if (id < eventClassCount) marks[id] = value;
        std::size_t at = 0;
        unsigned long long number = 0;
        // Only the leading digits count, so "12x" marks class 12. A number of 203 or more falls
        // through to the range test, which needs a leading "[" and so does nothing.
        if (leadingNumber(token, at, number) && number < eventClassCount) {
            marks[number] = value;
            continue;
        }
        // "[from-to]", both ends cut to the last class.
        unsigned long long from = 0, to = 0;
        at = 1;
        // at starts past the "["; anything after the "]" is ignored, and a malformed range marks
        // nothing.
        if (token[0] == '[' && leadingNumber(token, at, from) && at < token.size() && token[at] == '-') {
            ++at;
            if (leadingNumber(token, at, to) && at < token.size() && token[at] == ']') {
                // Example: "[250-5]" clamps from to 202, then swaps the ends, marking classes 5 to
                // 202.
                from = std::min<unsigned long long>(from, eventClassCount - 1);
                to = std::min<unsigned long long>(to, eventClassCount - 1);
                if (from > to) std::swap(from, to);
                for (unsigned long long id = from; id <= to; ++id) marks[id] = value;
            }
        }
    }
    return marks;
}

std::string fixedPart()
{
    std::string out;
    // The pieces add up to 2+2+2+40+344+2+262+4+1 = 659 bytes, with the 20 characters of the name
    // taking two bytes each.
    out += "\xFF\xFE";
    out += "\x90\x02";
    out += std::string("\x09\x00", 2);
    for (char c : std::string("Microsoft SQL Server")) put16(out, static_cast<std::uint16_t>(c));
    out += std::string(344, '\0');
    out += std::string("\x09\x00", 2);
    out += std::string(262, '\0');
    out += "\xFA\xFB\xED\xFB";
    out += '\0';
    return out;
}

std::string eventPart(const Selection& selected)
{
    std::string out;
    // Classes go out in ascending order. Each record is a 5-byte head plus 21 columns of 2 bytes,
    // 47 bytes in all.
    for (std::size_t id = 0; id < eventClassCount; ++id) {
        if (!selected[id]) continue;
        out += "\xFC\xFF";
        out += static_cast<char>(0x2C);
        put16(out, static_cast<std::uint16_t>(id));
        putColumns(out);
    }
    // The 45-byte column record closes the list even when no class is selected, so two selected
    // classes give 2*47+45 = 139 bytes.
    out += "\xFC\xFB";
    out += static_cast<char>(0x2A);
    putColumns(out);
    return out;
}

std::string filterPart(const ObjectiveSettings& objective, const std::map<std::u16string, std::int32_t>& users)
{
    std::string records;
    std::string databases = objective.databaseList;
    if (!databases.empty()) {
        // Quotes and line breaks become blanks before splitting, so they never reach the filter
        // values.
        for (char& c : databases)
            if (c == '"' || c == '\'' || c == '\r' || c == '\n') c = ' ';
        for (std::size_t start = 0; start <= databases.size();) {
            std::size_t comma = databases.find(',', start);
            if (comma == std::string::npos) comma = databases.size();
            // Writes one record per comma-separated piece, empty pieces included: "a,,b" gives
            // three records, the middle one with an empty value.
            records += textRecord(35, objective.databasesExcluded ? opNotLike : opLike,
                                  Vexil::toWide(databases.substr(start, comma - start)));
            start = comma + 1;
        }
    }
    // Users go out in the map's key order; the mapped int is not used here.
    for (const auto& [user, value] : users)
        records += textRecord(11, objective.usersExcluded ? opNotLike : opLike, user);
    // When includeSelect is 0, two not-equal filters on column 19, for 1 and 4096, are added: 30
    // bytes in all.
    if (objective.includeSelect == 0) {
        records += numberRecord(19, opNotEqual, 1);
        records += numberRecord(19, opNotEqual, 4096);
    }
    records += textRecord(10, opNotLike, u"VexilMSSQL Service");

    std::string out = "\xFB\xFB";
    // The length prefix is one byte below 255; from 255 on it is a 0xFF byte then the 32-bit size.
    // So 254 bytes of records take a 1-byte prefix and 255 bytes take 5.
    if (records.size() < 255) {
        out += static_cast<char>(records.size());
    } else {
        out += '\xFF';
        put32(out, static_cast<std::uint32_t>(records.size()));
    }
    return out + records;
}

}  // namespace TraceDefinitionFile
