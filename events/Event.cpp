/*
 * Renders an event as one line of each output format, appended to a caller's buffer. formatTo
 * picks the renderer by format type. Each renderer writes a header, then the body from the kind's
 * writers, then the trailing fields or JSON close and the line end. Renderers note where their
 * line begins, so a checksum covers only this event even when the buffer already holds other
 * lines. JSON text comes either from the members the kind writes directly or from its property
 * tree, and times are broken down on each call in UTC or local time as useUtc selects.
 */
#include "events/Event.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "events/HeartBeatEvent.h"
#include "events/WindowsMSSQLAgentEvent.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unordered_set>

VEXIL_FILE_LOGGER()

namespace Vexil {

// Checked at every JSON line: while true, each line finished without a checksum is also written to
// the debug log.
std::atomic<bool> debugLoggingActive{false};

namespace {

// SHA3-512 of a rendered line as lower-case hex; empty when the digest library fails.
std::string checksumOf(const std::string& text)
{
    // On failure the result is empty, and callers then leave the checksum field out.
    DigestResult digest = sha3_512Hex(text);
    if (!digest.ok) {
        VLOG(Severity::error, "---") << "Event checksum could not be computed (error " << digest.error
                                     << "); line sent without it";
        return {};
    }
    return digest.hex;
}

// First "}}}" of the JSON starting at start that closes objects; braces inside string values do not count.
std::size_t findClosingBraces(const std::string& text, std::size_t start)
{
    // A backslash skips the next character, so an escaped quote does not end a string. Example: in
    // {"a":"}}}"}}} the braces inside the string are skipped and the index of the last three is
    // returned.
    bool inString = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '}' && text.compare(i, 3, "}}}") == 0) {
            return i;
        }
    }
    return std::string::npos;
}

// The property tree's compact JSON writing (values, arrays of unnamed children, objects), into a string.
void appendJson(std::string& out, const boost::property_tree::ptree& tree, int depth)
{
    // A node without children at depth above 0 is a value, always written as a JSON string. The
    // root is always an object, so an empty tree gives "{}".
    if (depth > 0 && tree.empty()) {
        appendJsonString(out, tree.data());
        return;
    }
    // An inner node is an array when every child has the empty key, so two unnamed children give
    // [x,y].
    const bool array = depth > 0 && tree.count(std::string()) == tree.size();
    out += array ? '[' : '{';
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        if (it != tree.begin()) out += ',';
        if (!array) {
            appendJsonString(out, it->first);
            out += ':';
        }
        appendJson(out, it->second, depth + 1);
    }
    out += array ? ']' : '}';
}

// The tree as the JSON writer writes it, with its line end. A tree JSON cannot hold fails as the writer fails.
std::string jsonText(const boost::property_tree::ptree& tree)
{
    // Trees that pass verify_json go through the local writer; any other tree goes to write_json
    // so that its exception reaches the caller.
    if (!boost::property_tree::json_parser::verify_json(tree, 0)) {
        std::ostringstream out;
        boost::property_tree::write_json(out, tree, false);  // throws, as it always did for such a tree
        return out.str();
    }
    std::string text;
    text.reserve(1024);
    appendJson(text, tree, 0);
    // Ends with a line feed, as write_json's output does.
    text += '\n';
    return text;
}


// The broken-down time of a second, UTC or local. Local time goes through the C library on every call: it reads the
// zone under its own lock, while another thread may be loading or changing it (tzset); the zone's globals (tzname,
// timezone) cannot be read safely from here, so no cache may be keyed on them.
std::tm brokenDown(std::time_t seconds, bool utc)
{
    // Zero-initialised, so a failed conversion yields all-zero fields rather than indeterminate
    // ones.
    std::tm tm{};
    if (utc) gmtime_r(&seconds, &tm);
    else localtime_r(&seconds, &tm);
    return tm;
}

std::string twoDigits(int value)
{
    std::string text;
    appendTwoDigits(text, value);
    return text;
}

}  // namespace

Event::Event(const std::string& sourceName, const std::string& hostName) : hostName(hostName), sourceName(sourceName)
{
    // The time is taken at construction; setEventTime replaces it for events that carry their own.
    stampTime();
}

Event::~Event() = default;

void Event::stampTime()
{
    // Truncated to microseconds, which is the precision appendRfc5424Text writes.
    eventTime = std::chrono::time_point_cast<std::chrono::microseconds>(EventClock::now());
}

void Event::setEventTime(EventTime time) { eventTime = time; }

void Event::setEventSourceId(std::int32_t type, const std::string& text)
{
    eventSourceIdType = type;
    eventSourceIdText = text;
}

std::string Event::format(const OutputFormat& outputFormat)
{
    std::string text;
    formatTo(text, outputFormat);
    return text;
}

void Event::formatTo(std::string& out, const OutputFormat& outputFormat)
{
    // Each case returns; a type outside the enumerators falls through to the "|"-delimited body,
    // without header or line end.
    switch (outputFormat.type) {
    case OutputFormatType::VEXIL: return renderVexil(out, outputFormat);
    case OutputFormatType::SYSLOG: return renderSyslog(out, outputFormat);
    case OutputFormatType::SYSLOG_ALT: return renderSyslogAlt(out, outputFormat);
    case OutputFormatType::CEF: return renderCef(out, outputFormat);
    case OutputFormatType::LEEF: return renderLeef(out, outputFormat);
    case OutputFormatType::SYSLOG_5424: return renderSyslog5424(out, outputFormat);
    case OutputFormatType::VEXIL_V2: return renderVexilV2(out, outputFormat);
    case OutputFormatType::JSON: return renderJson(out, outputFormat);
    }
    out += toString();
}

std::string Event::toString()
{
    std::string text;
    appendBody(text, "|");
    return text;
}

void Event::appendBody(std::string& text, const std::string& delimiter)
{
    // The kinds write their bodies to streams; this collects that output into the string.
    std::ostringstream out;
    writeBody(out, delimiter);
    text += out.str();
}

void Event::appendCefBody(std::string& text)
{
    std::ostringstream out;
    writeCefBody(out);
    text += out.str();
}

void Event::appendLeefBody(std::string& text)
{
    std::ostringstream out;
    writeLeefBody(out);
    text += out.str();
}

bool Event::isAuditEvent() { return true; }

std::size_t Event::textBytes(std::size_t length)
{
    // Heap bytes of a string of this length. A string that fits in the inline buffer, whose size
    // is the capacity of an empty string, costs 0; a longer one costs its length plus the
    // terminator. Example: where an empty string holds 15 characters, 15 characters cost 0 and 16
    // cost 17.
    return length > std::string().capacity() ? length + 1 : 0;
}

std::size_t Event::memorySize() const
{
    // One object size for every kind: a reloaded event is a heartbeat whatever it was queued as.
    constexpr std::size_t objectBytes = std::max(sizeof(HeartBeatEvent), sizeof(WindowsMSSQLAgentEvent));
    // The same object size applies to every kind, plus the heap text of the three common strings
    // and the kind's own text.
    return objectBytes + textBytes(hostName.size()) + textBytes(sourceName.size()) +
           textBytes(eventSourceIdText.size()) + kindTextBytes();
}

std::tm Event::brokenDownTime() const
{
    return brokenDown(toTimeT(eventTime), useUtc);
}

std::string Event::dateTimeText(const std::string& separator) const
{
    std::tm tm = brokenDownTime();
    // tm_year counts from 1900 and tm_mon from 0, hence the corrections.
    return std::to_string(tm.tm_year + 1900) + "-" + twoDigits(tm.tm_mon + 1) + "-" + twoDigits(tm.tm_mday) +
           separator + twoDigits(tm.tm_hour) + ":" + twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec);
}

std::string Event::syslogTimestamp() const
{
    std::string text;
    appendSyslogTimestamp(text);
    return text;
}

void Event::appendSyslogTimestamp(std::string& out) const
{
    const std::tm tm = brokenDownTime();
    // The BSD syslog stamp "Mmm dd hh:mm:ss" carries no year and no zone.
    out += monthAbbreviation(tm.tm_mon);
    out += ' ';
    appendTwoDigits(out, tm.tm_mday);
    out += ' ';
    appendTwoDigits(out, tm.tm_hour);
    out += ':';
    appendTwoDigits(out, tm.tm_min);
    out += ':';
    appendTwoDigits(out, tm.tm_sec);
}

std::string Event::rfc5424Timestamp() const { return rfc5424Text(useUtc); }

std::string Event::rfc5424Text(bool utc) const
{
    std::string text;
    appendRfc5424Text(text, utc);
    return text;
}

void Event::appendRfc5424Text(std::string& out, bool utc) const
{
    const std::tm tm = brokenDown(toTimeT(eventTime), utc);

    char buffer[64];
    // strftime returns the number of characters written, and 0 if they did not fit, so exactly
    // that many are appended.
    out.append(buffer, std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm));
    // Times before the epoch give a negative remainder, which is moved into 0..999999. The
    // fraction is written as six digits with leading zeros and left out when zero. Example: 42 µs
    // gives ".000042".
    auto micros = eventTime.time_since_epoch().count() % 1000000;
    if (micros < 0) micros += 1000000;
    if (micros != 0) {
        out += '.';
        for (long long unit = 100000; unit > 0; unit /= 10) out += static_cast<char>('0' + micros / unit % 10);
    }
    if (utc) {
        out += 'Z';
        return;
    }
    // tm_gmtoff is in seconds east of UTC. Example: 19800 gives "+05:30", and -12600 gives
    // "-03:30".
    long offset = tm.tm_gmtoff;
    out += offset >= 0 ? '+' : '-';
    offset = std::labs(offset);
    appendTwoDigits(out, static_cast<int>(offset / 3600));
    out += ':';
    appendTwoDigits(out, static_cast<int>(offset % 3600 / 60));
}

void Event::appendSyslogPriority(std::string& out, const OutputFormat& outputFormat, std::int32_t severity)
{
    out += '<';
    // PRI is facility*8 + severity, with severity cut to its low three bits. Example: facility 16,
    // severity 6 gives <134>, and severity 9 counts as 1.
    appendNumber(out, outputFormat.syslogFacility * 8 + (severity & 7));
    out += '>';
}

void Event::writeTrailingFields(std::string& out, std::size_t lineStart, const OutputFormat& outputFormat) const
{
    const std::string& delimiter = outputFormat.delimiterText();
    // The source id field appears only when a type is set.
    if (eventSourceIdType != 0) {
        out += delimiter;
        out += "EventSourceId=";
        out += eventSourceIdText;
    }
    if (outputFormat.checksum) {
        // The digest covers the line from lineStart up to here, source id included, but not the
        // checksum field or the line end. When the digest fails, the line still goes out without
        // it.
        std::string digest = checksumOf(out.substr(lineStart));
        if (!digest.empty()) {
            out += delimiter;
            out += "EventChecksum=";
            out += digest;
        }
    }
    out += '\n';
}

void Event::finishJsonLine(std::string& out, std::size_t lineStart, std::size_t jsonStart,
                           const OutputFormat& outputFormat) const
{
    if (outputFormat.checksum) {
        std::string digest = checksumOf(out.substr(lineStart));
        std::size_t at = findClosingBraces(out, jsonStart);
        // The digest is taken before insertion; if no "}}}" is found, the line goes out without a
        // checksum.
        if (!digest.empty() && at != std::string::npos) out.insert(at, ",\"EventChecksum\": \"" + digest + "\"");
        out += '\n';
        return;
    }
    out += '\n';
    if (debugLoggingActive) VLOG(Severity::debug, "---") << out.substr(lineStart);
}

void Event::writeJson(std::ostream& stream)
{
    std::string text;
    appendJson(text);
    stream << text;
}

void Event::writeJsonData(std::ostream& stream)
{
    std::string text;
    appendJsonData(text);
    stream << text;
}

std::string Event::eventJson(bool withTime)
{
    using boost::property_tree::ptree;
    std::string data;
    // When appendJsonDataMembers returns false, the JSON comes from the kind's property tree;
    // otherwise data already holds the members, and the text below reproduces what the tree writer
    // would give.
    if (!appendJsonDataMembers(data)) {
        ptree tree = buildTree();
        if (withTime) {
            // SystemTime is always UTC; LocalTime is added only for events rendered in local time.
            tree.put("Event.System.TimeCreated.SystemTime", rfc5424Text(true));
            if (!useUtc) {
                std::string local = rfc5424Text(false);
                if (!local.empty()) tree.put("Event.System.TimeCreated.LocalTime", local);
            }
        }
        if (eventSourceIdType != 0) tree.put("Event.Data.EventSourceId", eventSourceIdText);
        return jsonText(tree);
    }
    // What the tree above would write for a kind whose members are all under Event.Data.
    std::string text;
    text.reserve(data.size() + 160);
    text += "{\"Event\":{\"Data\":";
    if (data.empty() && eventSourceIdType == 0) {
        text += "\"\"";  // a member without children is written as an empty text
    } else {
        text += '{';
        text += data;
        if (eventSourceIdType != 0) {
            // A comma goes in only when the kind wrote members before the source id.
            if (!data.empty()) text += ',';
            text += "\"EventSourceId\":";
            appendJsonString(text, eventSourceIdText);
        }
        text += '}';
    }
    if (withTime) {
        text += ",\"System\":{\"TimeCreated\":{\"SystemTime\":";
        appendJsonString(text, rfc5424Text(true));
        if (!useUtc) {
            std::string local = rfc5424Text(false);
            if (!local.empty()) {
                text += ",\"LocalTime\":";
                appendJsonString(text, local);
            }
        }
        text += "}}";
    }
    // Closes Event and the root object; the line feed matches jsonText.
    text += "}}\n";
    return text;
}

// Built for every line, not kept: an event waiting for another destination would hold its text uncounted.
void Event::appendJson(std::string& out)
{
    std::string json = eventJson(true);
    // Tabs become spaces in this form only; appendJsonData keeps them.
    std::replace(json.begin(), json.end(), '\t', ' ');
    appendFlattened(out, json);
}

void Event::appendJsonData(std::string& out) { appendFlattened(out, eventJson(false)); }

void Event::finishDelimitedLine(std::string& out, std::size_t lineStart, const OutputFormat& outputFormat)
{
    appendBody(out, outputFormat.delimiterText());
    writeTrailingFields(out, lineStart, outputFormat);
}

void Event::appendVexilHead(std::string& out, const std::string& delimiter) const
{
    out += hostName;
    out += delimiter;
    out += sourceName;
    out += delimiter;
    appendNumber(out, levels.criticality);
    out += delimiter;
}

void Event::renderVexil(std::string& out, const OutputFormat& outputFormat)
{
    // lineStart marks where this event's line begins in a buffer that may already hold other
    // lines; the checksum starts there.
    const std::size_t lineStart = out.size();
    appendVexilHead(out, outputFormat.delimiterText());
    finishDelimitedLine(out, lineStart, outputFormat);
}

void Event::renderVexilV2(std::string& out, const OutputFormat& outputFormat)
{
    const std::size_t lineStart = out.size();
    appendVexilHead(out, outputFormat.delimiterText());
    const std::size_t jsonStart = out.size();
    appendJson(out);
    finishJsonLine(out, lineStart, jsonStart, outputFormat);
}

void Event::renderSyslog(std::string& out, const OutputFormat& outputFormat)
{
    const std::size_t lineStart = out.size();
    const std::string& delimiter = outputFormat.delimiterText();
    appendSyslogPriority(out, outputFormat, levels.syslogSeverity);
    appendSyslogTimestamp(out);
    out += ' ';
    out += hostName;
    out += ' ';
    out += sourceName;
    // The tag ends with a tab when syslogTagTerminator is set, otherwise with the format's
    // delimiter.
    if (outputFormat.syslogTagTerminator) out += '\t';
    else out += delimiter;
    appendNumber(out, levels.syslogSeverity);
    out += delimiter;
    finishDelimitedLine(out, lineStart, outputFormat);
}

void Event::renderSyslogAlt(std::string& out, const OutputFormat& outputFormat)
{
    const std::size_t lineStart = out.size();
    appendSyslogPriority(out, outputFormat, levels.syslogAltSeverity);
    appendSyslogTimestamp(out);
    out += ' ';
    out += hostName;
    out += ' ';
    out += sourceName;
    // The tag takes the form source[severity]:, for example app[3]:.
    out += '[';
    appendNumber(out, levels.syslogAltSeverity);
    out += "]:";
    finishDelimitedLine(out, lineStart, outputFormat);
}

void Event::writeSyslog5424Header(std::ostream& stream, const OutputFormat& outputFormat)
{
    std::string header;
    appendSyslog5424Header(header, outputFormat);
    stream << header;
}

void Event::appendSyslog5424Header(std::string& out, const OutputFormat& outputFormat) const
{
    // Header tokens are printable and never empty, or a collector would read the next field in their place.
    appendSyslogPriority(out, outputFormat, levels.syslog5424Severity);
    out += outputFormat.syslogVersion;
    out += ' ';
    appendRfc5424Text(out, useUtc);
    out += ' ';
    appendSyslogAppName(out, hostName);
    out += ' ';
    appendSyslogAppName(out, outputFormat.product);
    // RFC 5424 order: HOSTNAME, APP-NAME from the product, "-" as nil PROCID, the source as MSGID,
    // "-" as nil STRUCTURED-DATA.
    out += " - ";
    appendSyslogAppName(out, sourceName);
    out += " - ";
    appendNumber(out, levels.syslog5424Severity);
    out += outputFormat.delimiterText();
}

void Event::renderSyslog5424(std::string& out, const OutputFormat& outputFormat)
{
    const std::size_t lineStart = out.size();
    appendSyslog5424Header(out, outputFormat);
    finishDelimitedLine(out, lineStart, outputFormat);
}

void Event::renderJson(std::string& out, const OutputFormat& outputFormat)
{
    const std::size_t lineStart = out.size();
    // The JSON format shares the RFC 5424 header and writes the data without the time members.
    appendSyslog5424Header(out, outputFormat);
    const std::size_t jsonStart = out.size();
    appendJsonData(out);
    finishJsonLine(out, lineStart, jsonStart, outputFormat);
}

void Event::renderCef(std::string& out, const OutputFormat& outputFormat)
{
    // CEF lines have no checksum and no source id field; the header fields are escaped by
    // appendCefEscaped.
    appendSyslogTimestamp(out);
    out += ' ';
    appendCefEscaped(out, hostName, true);
    out += " CEF:";
    appendCefEscaped(out, outputFormat.cefVersion, true);
    out += '|';
    appendCefEscaped(out, outputFormat.vendor, true);
    out += '|';
    appendCefEscaped(out, outputFormat.product, true);
    out += '|';
    appendCefEscaped(out, outputFormat.version, true);
    out += '|';
    const std::size_t bodyStart = out.size();
    appendCefBody(out);
    // Line breaks in the body become spaces, so one event stays one line.
    for (std::size_t i = bodyStart; i < out.size(); ++i) {
        if (out[i] == '\n' || out[i] == '\r') out[i] = ' ';
    }
    out += '\n';
}

void Event::renderLeef(std::string& out, const OutputFormat& outputFormat)
{
    // LEEF header fields are appended as they are, without escaping.
    appendSyslogTimestamp(out);
    out += ' ';
    out += hostName;
    out += " LEEF:";
    out += outputFormat.leefVersion;
    out += '|';
    out += outputFormat.vendor;
    out += '|';
    out += outputFormat.product;
    out += '|';
    out += outputFormat.version;
    out += '|';
    appendLeefBody(out);
    out += '\n';
}

void Event::mergeTree(boost::property_tree::ptree& tree)
{
    // Sibling children with the same key are gathered into one array child, recursively. Example:
    // children a=x, a=y, b become b and a=[x,y]. Keys are collected first because the loop below
    // erases from and appends to the tree.
    std::unordered_set<std::string> keys;
    for (const auto& child : tree) {
        // Children under the empty key are already array elements.
        if (!child.first.empty()) keys.insert(child.first);
    }
    for (const auto& key : keys) {
        if (tree.count(key) == 1) {
            mergeTree(tree.find(key)->second);
            continue;
        }
        boost::property_tree::ptree array;
        for (auto& child : tree) {
            if (child.first != key) continue;
            // Leaf values are copied into the array without recursing.
            if (!child.second.empty()) mergeTree(child.second);
            array.push_back({"", child.second});
        }
        // The merged key is removed and appended, so it moves to the end; merged keys follow the
        // unordered set's order.
        tree.erase(key);
        tree.push_back({key, array});
    }
}

}  // namespace Vexil
