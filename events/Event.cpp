#include "events/Event.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <unordered_set>

VEXIL_FILE_LOGGER()

namespace Vexil {

std::atomic<bool> debugLoggingActive{false};

namespace {

// SHA3-512 of a rendered line as lower-case hex; empty when the digest library fails.
std::string checksumOf(const std::string& text)
{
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
    if (depth > 0 && tree.empty()) {
        appendJsonString(out, tree.data());
        return;
    }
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
    if (!boost::property_tree::json_parser::verify_json(tree, 0)) {
        std::ostringstream out;
        boost::property_tree::write_json(out, tree, false);  // throws, as it always did for such a tree
        return out.str();
    }
    std::string text;
    text.reserve(1024);
    appendJson(text, tree, 0);
    text += '\n';
    return text;
}


// The broken-down time of a second, UTC or local. Local time goes through the C library on every call: it reads the
// zone under its own lock, while another thread may be loading or changing it (tzset); the zone's globals (tzname,
// timezone) cannot be read safely from here, so no cache may be keyed on them.
std::tm brokenDown(std::time_t seconds, bool utc)
{
    std::tm tm{};
    if (utc) gmtime_r(&seconds, &tm);
    else localtime_r(&seconds, &tm);
    return tm;
}

std::string twoDigits(int value)
{
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02d", value);
    return buffer;
}

}  // namespace

Event::Event(const std::string& sourceName, const std::string& hostName) : hostName(hostName), sourceName(sourceName)
{
    stampTime();
}

Event::~Event() = default;

void Event::stampTime()
{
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
    switch (outputFormat.type) {
    case OutputFormatType::VEXIL: return toVexil(outputFormat);
    case OutputFormatType::SYSLOG: return toSyslog(outputFormat);
    case OutputFormatType::SYSLOG_ALT: return toSyslogAlt(outputFormat);
    case OutputFormatType::CEF: return toCef(outputFormat);
    case OutputFormatType::LEEF: return toLeef(outputFormat);
    case OutputFormatType::SYSLOG_5424: return toSyslog5424(outputFormat);
    case OutputFormatType::VEXIL_V2: return toVexilV2(outputFormat);
    case OutputFormatType::JSON: return toJson(outputFormat);
    }
    return toString();
}

std::string Event::toString()
{
    std::string text;
    appendBody(text, "|");
    return text;
}

void Event::appendBody(std::string& text, const std::string& delimiter)
{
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

std::tm Event::brokenDownTime() const
{
    return brokenDown(toTimeT(eventTime), useUtc);
}

std::string Event::dateTimeText(const std::string& separator) const
{
    std::tm tm = brokenDownTime();
    return std::to_string(tm.tm_year + 1900) + "-" + twoDigits(tm.tm_mon + 1) + "-" + twoDigits(tm.tm_mday) +
           separator + twoDigits(tm.tm_hour) + ":" + twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec);
}

std::string Event::syslogTimestamp() const
{
    std::tm tm = brokenDownTime();
    return std::string(monthAbbreviation(tm.tm_mon)) + " " + twoDigits(tm.tm_mday) + " " + twoDigits(tm.tm_hour) + ":" +
           twoDigits(tm.tm_min) + ":" + twoDigits(tm.tm_sec);
}

std::string Event::rfc5424Timestamp() const { return rfc5424Text(useUtc); }

std::string Event::rfc5424Text(bool utc) const
{
    const std::tm tm = brokenDown(toTimeT(eventTime), utc);

    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string text = buffer;
    auto micros = eventTime.time_since_epoch().count() % 1000000;
    if (micros < 0) micros += 1000000;
    if (micros != 0) {
        std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(micros));
        text += buffer;
    }
    if (utc) return text + "Z";
    long offset = tm.tm_gmtoff;
    text += offset >= 0 ? "+" : "-";
    offset = std::labs(offset);
    return text + twoDigits(static_cast<int>(offset / 3600)) + ":" + twoDigits(static_cast<int>(offset % 3600 / 60));
}

std::string Event::syslogPriority(const OutputFormat& outputFormat, std::int32_t severity)
{
    return "<" + std::to_string(outputFormat.syslogFacility * 8 + (severity & 7)) + ">";
}

void Event::writeTrailingFields(std::string& text, const OutputFormat& outputFormat) const
{
    const std::string delimiter = outputFormat.delimiterText();
    if (eventSourceIdType != 0) text += delimiter + "EventSourceId=" + eventSourceIdText;
    if (outputFormat.checksum) {
        std::string digest = checksumOf(text);
        if (!digest.empty()) text += delimiter + "EventChecksum=" + digest;
    }
    text += '\n';
}

std::string Event::finishJsonLine(std::string text, std::size_t jsonStart, const OutputFormat& outputFormat) const
{
    if (outputFormat.checksum) {
        std::string digest = checksumOf(text);
        std::size_t at = findClosingBraces(text, jsonStart);
        if (!digest.empty() && at != std::string::npos) text.insert(at, ",\"EventChecksum\": \"" + digest + "\"");
        text += '\n';
        return text;
    }
    text += '\n';
    if (debugLoggingActive) VLOG(Severity::debug, "---") << text;
    return text;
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
    if (!appendJsonDataMembers(data)) {
        ptree tree = buildTree();
        if (withTime) {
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
    text += "}}\n";
    return text;
}

void Event::appendJson(std::string& out)
{
    std::lock_guard lock(jsonMutex);
    if (jsonCache.empty()) {
        jsonCache = eventJson(true);
        std::replace(jsonCache.begin(), jsonCache.end(), '\t', ' ');
    }
    appendFlattened(out, jsonCache);
}

void Event::appendJsonData(std::string& out)
{
    std::lock_guard lock(jsonMutex);
    if (jsonDataCache.empty()) jsonDataCache = eventJson(false);
    appendFlattened(out, jsonDataCache);
}

std::string Event::delimitedLine(const std::string& head, const OutputFormat& outputFormat)
{
    std::string text;
    text.reserve(512);
    text += head;
    appendBody(text, outputFormat.delimiterText());
    writeTrailingFields(text, outputFormat);
    return text;
}

std::string Event::toVexil(const OutputFormat& outputFormat)
{
    const std::string delimiter = outputFormat.delimiterText();
    return delimitedLine(hostName + delimiter + sourceName + delimiter + std::to_string(levels.criticality) + delimiter,
                         outputFormat);
}

std::string Event::toVexilV2(const OutputFormat& outputFormat)
{
    const std::string delimiter = outputFormat.delimiterText();
    std::string text = hostName + delimiter + sourceName + delimiter + std::to_string(levels.criticality) + delimiter;
    const std::size_t jsonStart = text.size();
    appendJson(text);
    return finishJsonLine(std::move(text), jsonStart, outputFormat);
}

std::string Event::toSyslog(const OutputFormat& outputFormat)
{
    const std::string delimiter = outputFormat.delimiterText();
    return delimitedLine(syslogPriority(outputFormat, levels.syslogSeverity) + syslogTimestamp() + " " + hostName +
                             " " + sourceName + (outputFormat.syslogTagTerminator ? "\t" : delimiter) +
                             std::to_string(levels.syslogSeverity) + delimiter,
                         outputFormat);
}

std::string Event::toSyslogAlt(const OutputFormat& outputFormat)
{
    return delimitedLine(syslogPriority(outputFormat, levels.syslogAltSeverity) + syslogTimestamp() + " " + hostName +
                             " " + sourceName + "[" + std::to_string(levels.syslogAltSeverity) + "]:",
                         outputFormat);
}

void Event::writeSyslog5424Header(std::ostream& stream, const OutputFormat& outputFormat)
{
    stream << syslog5424Header(outputFormat);
}

std::string Event::syslog5424Header(const OutputFormat& outputFormat) const
{
    // Header tokens are printable and never empty, or a collector would read the next field in their place.
    return syslogPriority(outputFormat, levels.syslog5424Severity) + outputFormat.syslogVersion + ' ' +
           rfc5424Timestamp() + ' ' + syslogAppName(hostName) + ' ' + syslogAppName(outputFormat.product) + " - " +
           syslogAppName(sourceName) + " - " + std::to_string(levels.syslog5424Severity) +
           outputFormat.delimiterText();
}

std::string Event::toSyslog5424(const OutputFormat& outputFormat)
{
    return delimitedLine(syslog5424Header(outputFormat), outputFormat);
}

std::string Event::toJson(const OutputFormat& outputFormat)
{
    std::string text = syslog5424Header(outputFormat);
    const std::size_t jsonStart = text.size();
    appendJsonData(text);
    return finishJsonLine(std::move(text), jsonStart, outputFormat);
}

std::string Event::toCef(const OutputFormat& outputFormat)
{
    std::string text = syslogTimestamp() + ' ' + escapeCef(hostName, true) + " CEF:" +
                       escapeCef(outputFormat.cefVersion, true) + '|' + escapeCef(outputFormat.vendor, true) + '|' +
                       escapeCef(outputFormat.product, true) + '|' + escapeCef(outputFormat.version, true) + '|';
    const std::size_t bodyStart = text.size();
    appendCefBody(text);
    for (std::size_t i = bodyStart; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') text[i] = ' ';
    }
    text += '\n';
    return text;
}

std::string Event::toLeef(const OutputFormat& outputFormat)
{
    std::string text = syslogTimestamp() + ' ' + hostName + " LEEF:" + outputFormat.leefVersion + '|' +
                       outputFormat.vendor + '|' + outputFormat.product + '|' + outputFormat.version + '|';
    appendLeefBody(text);
    text += '\n';
    return text;
}

void Event::mergeTree(boost::property_tree::ptree& tree)
{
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
            if (!child.second.empty()) mergeTree(child.second);
            array.push_back({"", child.second});
        }
        tree.erase(key);
        tree.push_back({key, array});
    }
}

}  // namespace Vexil
