/*
 * Holds one SQL Server audit row as an event and renders it in several output formats. Its text
 * fields are packed into one string with an end offset per field; field() cuts them back out, and
 * setFields rebuilds the pack whenever the row changes. The constructor fills only the statement
 * text, setFromRecord fills the rest from an audit row while keeping that text, and both end with
 * measureRecord so the stored body length matches the current fields. The delimited body, the
 * Vexil line, CEF and LEEF are each built by their own append function, while the property tree
 * and JSON share forEachDataMember so they list the same members in the same order.
 */
#include "events/WindowsMSSQLAgentEvent.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <sstream>
#include <utility>
#include <vector>

namespace Vexil {

namespace {

// A decimal field as "%<width>d" reads it: blanks skipped, an optional sign, then digits, at most width characters
// for sign and digits together. False when no digit follows.
bool scanNumber(std::string_view text, std::size_t& at, int width, int& value)
{
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
    // The width limit covers sign and digits but not the skipped blanks: for "  -12" with width 2,
    // the sign takes one place and only "1" is read, giving -1.
    const std::size_t end = std::min(text.size(), at + static_cast<std::size_t>(width));
    bool negative = false;
    if (at < end && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    const std::size_t digits = at;
    value = 0;
    while (at < end && text[at] >= '0' && text[at] <= '9') value = value * 10 + (text[at++] - '0');
    if (negative) value = -value;
    // On failure at may already have moved past blanks and a sign; callers then give up on the
    // whole text.
    return at != digits;
}

// "2024-01-02 03:04:05.123" as "Jan 02 2024 03:04:05", appended; false (nothing appended) when the text is not such
// a time. Read by hand: a scanf per event costs more than the rest of the line.
bool appendCefStartTime(std::string& out, std::string_view text)
{
    int year, month, day, hour, minute, second;
    std::size_t at = 0;
    // Each call consumes one character even on a mismatch, which is harmless because a mismatch
    // ends the parse.
    const auto literal = [&](char c) { return at < text.size() && text[at++] == c; };
    // Always true, so zero or more blanks may separate date and time; scanNumber also skips blanks
    // before each number.
    const auto blanks = [&] {
        while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
        return true;
    };
    if (!(scanNumber(text, at, 4, year) && literal('-') && scanNumber(text, at, 2, month) && literal('-') &&
          scanNumber(text, at, 2, day) && blanks() && scanNumber(text, at, 2, hour) && literal(':') &&
          scanNumber(text, at, 2, minute) && literal(':') && scanNumber(text, at, 2, second)))
        return false;
    // The day is only checked against 1..31, not against its month; a seconds value of 60 is
    // accepted.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    // After the seconds only a fraction may follow, and it is dropped; "2024-01-02 03:04:05Z" is
    // rejected and nothing is appended.
    if (at < text.size() && text[at] != '.') return false;
    out += monthAbbreviation(month - 1);
    out += ' ';
    appendTwoDigits(out, day);
    out += ' ';
    // Four-digit years are written as two pairs, for example 2024 as "20" then "24"; since the
    // year is read from at most four characters, only a negative year such as -12 reaches
    // snprintf, giving "-012".
    if (year >= 0 && year <= 9999) {
        appendTwoDigits(out, year / 100);
        appendTwoDigits(out, year % 100);
    } else {
        char buffer[16];
        out.append(buffer, static_cast<std::size_t>(std::snprintf(buffer, sizeof buffer, "%04d", year)));
    }
    out += ' ';
    appendTwoDigits(out, hour);
    out += ':';
    appendTwoDigits(out, minute);
    out += ':';
    appendTwoDigits(out, second);
    return true;
}

}  // namespace

WindowsMSSQLAgentEvent::WindowsMSSQLAgentEvent(const std::string& sourceName, const std::string& text,
                                               const std::string& hostName)
    : Event(sourceName, hostName)
{
    // Every other field starts empty, so numbers and labelled fields are left out of the
    // renderings until setFromRecord runs.
    std::array<std::string_view, FieldCount> values{};
    values[TextData] = text;
    setFields(values);
    measureRecord();
}

WindowsMSSQLAgentEvent::~WindowsMSSQLAgentEvent() = default;

std::string_view WindowsMSSQLAgentEvent::field(Field which) const
{
    // ends_[i] is where field i ends in fields_, and the field begins where the previous one
    // ended; for the texts "ab", "" and "c" the ends are 2, 2, 3 and field 1 is the empty view at
    // offset 2.
    const std::uint32_t begin = which == 0 ? 0 : ends_[which - 1];
    return std::string_view(fields_).substr(begin, ends_[which] - begin);
}

void WindowsMSSQLAgentEvent::setFields(const std::array<std::string_view, FieldCount>& values)
{
    std::size_t total = 0;
    for (const auto value : values) total += value.size();
    // Offsets are stored as 32-bit values, so a larger total is refused before anything changes.
    if (total > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("audit row texts too long");
    // The pack is built in a local string and moved in only at the end because the views passed in
    // may point into fields_ itself, as setFromRecord's TextData does.
    std::string packed;
    packed.reserve(total);
    for (std::size_t i = 0; i < values.size(); ++i) {
        packed += values[i];
        ends_[i] = static_cast<std::uint32_t>(packed.size());
    }
    fields_ = std::move(packed);
}

void WindowsMSSQLAgentEvent::measureRecord()
{
    // The body is rendered once with "|" just to learn its length, which kindTextBytes uses.
    std::string record;
    appendBody(record, "|");
    recordLength_ = record.size();
}

std::size_t WindowsMSSQLAgentEvent::kindTextBytes() const
{
    // Passes the larger of the measured body and the packed field text to textBytes.
    return textBytes(std::max(recordLength_, fields_.size()));
}

void WindowsMSSQLAgentEvent::setFromRecord(const AuditRowRecord& record)
{
    std::array<std::string_view, FieldCount> values{};
    // The event id field takes the row's event class and the EventClass field its subclass, under
    // these names as they stand.
    values[EventId] = record.eventClass;
    // The statement text is kept from the current event; the view stays valid because setFields
    // packs everything before replacing fields_.
    values[TextData] = field(TextData);
    values[SqlVersion] = record.sqlVersion;
    values[StartTime] = record.startTime;
    values[UserName] = record.loginName;
    values[NtUserName] = record.ntUserName;
    values[SessionLoginName] = record.sessionLoginName;
    values[DatabaseName] = record.instanceDatabase;
    values[ObjectName] = record.objectName;
    values[RoleName] = record.roleName;
    values[TargetUserName] = record.targetUserName;
    values[DbUserName] = record.dbUserName;
    values[TargetLoginName] = record.targetLoginName;
    values[EventHostName] = record.hostName;
    values[ApplicationName] = record.applicationName;
    values[ErrorString] = record.errorText;
    values[Spid] = record.spid;
    values[EventClass] = record.eventSubClass;
    setFields(values);
    success_ = record.success;
    setLevels(record.attributes);
    permissions_ = record.permissions;
    transId_ = record.transactionId;
    errorNumber_ = record.error;
    // Measured last, since the body also contains the numbers set just above.
    measureRecord();
}

void WindowsMSSQLAgentEvent::writeBody(std::ostream& stream, const std::string& delimiter)
{
    std::string text;
    // The body is built as one string and written to the stream in a single insert.
    appendBody(text, delimiter);
    stream << text;
}

void WindowsMSSQLAgentEvent::appendBody(std::string& text, const std::string& delimiter)
{
    // Line breaks of the statement stay as they are: the native formats carry the text unchanged.
    text += "TextData,";
    text += field(TextData);
    const auto labelledNumber = [&](const char* label, long long value) {
        text += delimiter;
        text += label;
        appendNumber(text, value);
    };
    // Permissions appear only when non-zero, Success always, and each labelled text field only
    // when it is not empty.
    if (permissions_ != 0) labelledNumber("Permissions,", permissions_);
    labelledNumber("Success,", success_);
    const std::pair<const char*, Field> labelled[] = {
        {"ObjectName,", ObjectName},         {"SessionLoginName,", SessionLoginName},
        {"NTUserName,", NtUserName},         {"RoleName,", RoleName},
        {"TargetUserName,", TargetUserName}, {"DBUserName,", DbUserName},
        {"TargetLoginName,", TargetLoginName}, {"HostName,", EventHostName},
        {"ApplicationName,", ApplicationName}};
    for (const auto& [label, which] : labelled) {
        const std::string_view value = field(which);
        if (value.empty()) continue;
        text += delimiter;
        text += label;
        text += value;
    }
    // The error number and its text travel as a pair: ErrorString is written whenever the number
    // is non-zero, even if the text is empty.
    if (errorNumber_ != 0) {
        labelledNumber("Error,", errorNumber_);
        text += delimiter;
        text += "ErrorString,";
        text += field(ErrorString);
    }
    if (transId_ != 0) labelledNumber("TransID,", transId_);
    // These seven values close the body without labels and are written even when empty, so the
    // body always ends with seven delimited positions.
    for (const Field which : {StartTime, SqlVersion, EventId, EventClass, Spid, DatabaseName, UserName}) {
        text += delimiter;
        text += field(which);
    }
}

void WindowsMSSQLAgentEvent::renderVexil(std::string& out, const OutputFormat& outputFormat)
{
    // writeTrailingFields gets the offset where this line began in out.
    const std::size_t lineStart = out.size();
    const std::string& delimiter = outputFormat.delimiterText();
    out += hostName;
    out += delimiter;
    out += sourceName;
    out += delimiter;
    // Host, source and the seven fixed values come first, each followed by the delimiter, then
    // five labelled fields that are written even when empty.
    for (const Field which : {StartTime, SqlVersion, EventId, EventClass, Spid, DatabaseName, UserName}) {
        out += field(which);
        out += delimiter;
    }
    const std::pair<const char*, Field> always[] = {{"ObjectName,", ObjectName},
                                                    {"RoleName,", RoleName},
                                                    {"TargetUserName,", TargetUserName},
                                                    {"DBUserName,", DbUserName},
                                                    {"TargetLoginName,", TargetLoginName}};
    for (const auto& [label, which] : always) {
        out += label;
        out += field(which);
        out += delimiter;
    }
    appendBody(out, delimiter);
    // The criticality level is appended after the body, before the trailing fields.
    out += delimiter;
    out += "VexilCriticLevel,";
    appendNumber(out, levels.criticality);
    writeTrailingFields(out, lineStart, outputFormat);
}

void WindowsMSSQLAgentEvent::writeCefBody(std::ostream& stream)
{
    std::string text;
    appendCefBody(text);
    stream << text;
}

void WindowsMSSQLAgentEvent::appendCefBody(std::string& text)
{
    // A SQL client picks its own host and application names: every value is escaped, so none can add a field.
    appendCefEscaped(text, field(EventId), true);
    text += '|';
    appendCefEscaped(text, sourceName, true);
    text += '|';
    appendNumber(text, levels.cefSeverity);
    // After the header values the extension follows as space-separated key=value pairs, starting
    // with process id, host, user, outcome and start time.
    text += "|dvcpid=";
    appendCefEscaped(text, field(Spid), false);
    text += " dvchost=";
    appendCefEscaped(text, field(EventHostName), false);
    text += " suser=";
    appendCefEscaped(text, field(NtUserName), false);
    text += " outcome=";
    appendNumber(text, success_);
    text += " start=";
    // An unparseable start time is passed through escaped rather than dropped.
    if (!appendCefStartTime(text, field(StartTime))) appendCefEscaped(text, field(StartTime), false);
    // msg holds the remaining values as "key\=value " items, the CEF escape for an equals sign
    // inside a value; text\= comes last without a trailing space.
    text += " msg=";
    auto item = [&text](const char* key, std::string_view value) {
        text += key;
        appendCefEscaped(text, value, false);
        text += ' ';
    };
    auto number = [&text](const char* key, long long value) {
        text += key;
        appendNumber(text, value);
        text += ' ';
    };
    // Optional fields are skipped when empty; SQL version, database and user name are written
    // always.
    auto present = [&](const char* key, Field which) {
        if (!field(which).empty()) item(key, field(which));
    };
    item("SQLVersion\\=", field(SqlVersion));
    item("DBName\\=", field(DatabaseName));
    item("usrName\\=", field(UserName));
    present("SessionUsername\\=", SessionLoginName);
    present("Role\\=", RoleName);
    if (permissions_ != 0) number("Permissions\\=", permissions_);
    present("ObjectName\\=", ObjectName);
    present("TargetUserName\\=", TargetUserName);
    present("DBUserName\\=", DbUserName);
    present("TargetLoginName\\=", TargetLoginName);
    present("ApplicationName\\=", ApplicationName);
    if (errorNumber_ != 0) {
        number("Error\\=", errorNumber_);
        item("ErrorString\\=", field(ErrorString));
    }
    if (transId_ != 0) number("TransID\\=", transId_);
    text += "text\\=";
    appendCefEscaped(text, field(TextData), false);
}

void WindowsMSSQLAgentEvent::writeLeefBody(std::ostream& stream)
{
    std::string text;
    appendLeefBody(text);
    stream << text;
}

void WindowsMSSQLAgentEvent::appendLeefBody(std::string& text)
{
    // Numbers are written here directly as key=value followed by a tab; text values go through
    // appendLeefAttribute.
    const auto number = [&text](const char* key, long long value) {
        text += key;
        text += '=';
        appendNumber(text, value);
        text += '\t';
    };
    text += field(EventId);
    text += '|';
    appendLeefAttribute(text, "URL", sourceName);
    number("sev", levels.leefSeverity);
    appendLeefAttribute(text, "cat", field(EventClass));
    // devTime carries the raw start time; devTimeFormat names the layout that time is expected in.
    appendLeefAttribute(text, "devTimeFormat", "yyyy-MM-dd HH:mm:ss.SSS");
    appendLeefAttribute(text, "devTime", field(StartTime));
    appendLeefAttribute(text, "usrName", field(UserName));
    if (!field(EventHostName).empty()) appendLeefAttribute(text, "resource", field(EventHostName));
    appendLeefAttribute(text, "policy", field(Spid));
    if (!field(SessionLoginName).empty()) appendLeefAttribute(text, "accountName", field(SessionLoginName));
    if (!field(RoleName).empty()) appendLeefAttribute(text, "Role", field(RoleName));
    appendLeefAttribute(text, "SQLVersion", field(SqlVersion));
    appendLeefAttribute(text, "DBName", field(DatabaseName));
    if (!field(TextData).empty()) appendLeefAttribute(text, "msg", field(TextData));
    number("outcome", success_);
    if (permissions_ != 0) number("Permissions", permissions_);
    // These five appear only when not empty, after the outcome and any non-zero permissions.
    const std::pair<const char*, Field> optional[] = {
        {"ObjectName", ObjectName},         {"TargetUserName", TargetUserName},
        {"DBUserName", DbUserName},         {"TargetLoginName", TargetLoginName},
        {"ApplicationName", ApplicationName}};
    for (const auto& [key, which] : optional) {
        if (!field(which).empty()) appendLeefAttribute(text, key, field(which));
    }
    if (errorNumber_ != 0) {
        number("Error", errorNumber_);
        appendLeefAttribute(text, "ErrorString", field(ErrorString));
    }
    if (transId_ != 0) number("TransID", transId_);
    // NTUsername comes last, and only when present.
    if (!field(NtUserName).empty()) appendLeefAttribute(text, "NTUsername", field(NtUserName));
}

template <class Put, class PutError>
void WindowsMSSQLAgentEvent::forEachDataMember(Put&& put, PutError&& putError) const
{
    // Shared by buildTree and appendJsonDataMembers: the first seven members are always given, the
    // others only when non-empty or non-zero, and numbers are passed as decimal strings.
    auto putPresent = [&](const char* key, Field which) {
        if (!field(which).empty()) put(key, field(which));
    };
    put("StartTime", field(StartTime));
    put("SQLVersion", field(SqlVersion));
    put("EventID", field(EventId));
    put("EventClass", field(EventClass));
    put("SPID", field(Spid));
    put("DatabaseName", field(DatabaseName));
    put("Username", field(UserName));
    putPresent("TextData", TextData);
    putPresent("ObjectName", ObjectName);
    putPresent("RoleName", RoleName);
    putPresent("TargetUserName", TargetUserName);
    putPresent("DatabaseUserName", DbUserName);
    putPresent("TargetLoginName", TargetLoginName);
    if (permissions_ != 0) put("Permissions", std::to_string(permissions_));
    putPresent("SessionLoginName", SessionLoginName);
    putPresent("NTUserName", NtUserName);
    putPresent("EventHostname", EventHostName);
    putPresent("ApplicationName", ApplicationName);
    // putError gets the error number as a string together with its text, so each format can nest
    // them in one Error member.
    if (errorNumber_ != 0) putError(std::to_string(errorNumber_), field(ErrorString));
    if (transId_ != 0) put("TransID", std::to_string(transId_));
}

boost::property_tree::ptree WindowsMSSQLAgentEvent::buildTree()
{
    // Every key is added once, in this order: appended directly rather than looked up by path.
    using boost::property_tree::ptree;
    ptree tree;
    ptree& data = tree.put_child("Event.Data", ptree());
    forEachDataMember(
        [&data](const char* key, std::string_view value) { data.push_back({key, ptree(std::string(value))}); },
        [&data](const std::string& id, std::string_view text) {
            ptree error;
            error.push_back({"ID", ptree(id)});
            error.push_back({"String", ptree(std::string(text))});
            data.push_back({"Error", std::move(error)});
        });
    return tree;
}

bool WindowsMSSQLAgentEvent::appendJsonDataMembers(std::string& out) const
{
    // Only members are written, without surrounding braces; a comma goes before every member but
    // the first.
    bool first = true;
    auto member = [&](const char* key) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += key;
        out += "\":";
    };
    forEachDataMember(
        [&](const char* key, std::string_view value) {
            member(key);
            appendJsonString(out, value);
        },
        [&](const std::string& id, std::string_view text) {
            // The error is written as an object, for example "Error":{"ID":"5","String":"..."}.
            member("Error");
            out += "{\"ID\":";
            appendJsonString(out, id);
            out += ",\"String\":";
            appendJsonString(out, text);
            out += '}';
        });
    // Always true, since at least the seven fixed members are written.
    return true;
}

}  // namespace Vexil
