#pragma once
// Base of every event the agent delivers: the shared fields and the rendering in each output format.

#include "events/EventText.h"
#include "events/OutputFormat.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

namespace Vexil {

// True while a timed debug log runs; renderings then log the lines they produce.
extern std::atomic<bool> debugLoggingActive;

// The level that each output format prints.
struct EventLevels {
    std::int32_t criticality = 0;
    std::int32_t syslogSeverity = 4;
    std::int32_t syslogAltSeverity = 4;
    std::int32_t syslog5424Severity = 4;
    std::int32_t cefSeverity = 0;
    std::int32_t leefSeverity = 1;

    bool operator==(const EventLevels&) const = default;
};

class Event {
public:
    Event(const std::string& sourceName, const std::string& hostName);
    virtual ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // The line for a destination in its output format; an unknown type gives toString.
    virtual std::string format(const OutputFormat& outputFormat);
    // Appends the line to a send buffer.
    void formatTo(std::string& buffer, const OutputFormat& outputFormat) { buffer += format(outputFormat); }
    // The native body with "|" between fields; this is what cache files hold.
    virtual std::string toString();
    virtual bool isAuditEvent();
    virtual void writeBody(std::ostream& stream, const std::string& delimiter) = 0;
    // writeBody appended to a line; kinds override it to render without a stream.
    virtual void appendBody(std::string& text, const std::string& delimiter);
    virtual void appendCefBody(std::string& text);
    virtual void appendLeefBody(std::string& text);
    virtual void writeCefBody(std::ostream& stream) = 0;
    virtual void writeLeefBody(std::ostream& stream) = 0;
    virtual void writeJson(std::ostream& stream);
    virtual void writeJsonData(std::ostream& stream);
    virtual std::string toVexil(const OutputFormat& outputFormat);
    virtual std::string toVexilV2(const OutputFormat& outputFormat);
    virtual std::string toSyslog(const OutputFormat& outputFormat);
    virtual std::string toSyslogAlt(const OutputFormat& outputFormat);
    virtual std::string toSyslog5424(const OutputFormat& outputFormat);
    virtual std::string toJson(const OutputFormat& outputFormat);
    virtual std::string toCef(const OutputFormat& outputFormat);
    virtual std::string toLeef(const OutputFormat& outputFormat);
    // Turns repeated keys into arrays. No rendering uses it.
    virtual void mergeTree(boost::property_tree::ptree& tree);
    virtual void writeSyslog5424Header(std::ostream& stream, const OutputFormat& outputFormat);
    // The kind's data under Event.Data (and Event.System where it has one).
    virtual boost::property_tree::ptree buildTree() = 0;

    void stampTime();
    void setEventTime(EventTime time);
    void setUseUtc(bool utc) { useUtc = utc; }
    std::string hostname() const { return hostName; }
    void setEventSourceId(std::int32_t type, const std::string& text);
    void setLevels(const EventLevels& newLevels) { levels = newLevels; }
    std::int32_t& criticality() { return levels.criticality; }
    void setSourceName(const std::string& text) { sourceName = text; }
    void setHost(const std::string& text) { hostName = text; }
    bool isViewed() const { return viewed; }
    void setViewed() { viewed = true; }
    bool isSent() const { return sent; }
    void setSent() { sent = true; }

    // year-month-day, the separator, hours:minutes:seconds.
    std::string dateTimeText(const std::string& separator) const;
    // "Mar 05 07:08:09".
    std::string syslogTimestamp() const;
    // ISO 8601 with "Z" in UTC, or local time with its offset.
    std::string rfc5424Timestamp() const;

protected:
    // The broken-down event time, UTC or local per useUtc.
    std::tm brokenDownTime() const;
    // PRI of a syslog header: facility * 8 plus the low three bits of the severity.
    static std::string syslogPriority(const OutputFormat& outputFormat, std::int32_t severity);
    // head, the body with the format's delimiter, then the trailing fields: the delimited formats.
    std::string delimitedLine(const std::string& head, const OutputFormat& outputFormat);
    // Event source id, checksum and line end of the delimited formats.
    void writeTrailingFields(std::string& text, const OutputFormat& outputFormat) const;
    // The RFC 5424 header of SYSLOG_5424 and JSON, up to and including the delimiter.
    std::string syslog5424Header(const OutputFormat& outputFormat) const;
    // writeJson and writeJsonData, appended to a line without a stream.
    void appendJson(std::string& out);
    void appendJsonData(std::string& out);
    // The JSON text of writeJson (withTime) or writeJsonData, line feed included; not cached.
    std::string eventJson(bool withTime);
    // Appends the members of Event.Data as they go inside the object's braces and gives true; a kind without such
    // a writer gives false, and its JSON is written from buildTree.
    virtual bool appendJsonDataMembers(std::string&) const { return false; }
    // VEXIL_V2 and JSON: the checksum member goes inside the closing braces of the JSON that starts at jsonStart.
    std::string finishJsonLine(std::string text, std::size_t jsonStart, const OutputFormat& outputFormat) const;

    bool useUtc = false;
    EventTime eventTime;
    std::string hostName;
    std::string sourceName;
    EventLevels levels;
    std::int32_t eventSourceIdType = 0;
    std::string eventSourceIdText;
    std::string jsonCache;
    std::string jsonDataCache;
    std::atomic<bool> viewed{false};
    std::atomic<bool> sent{false};

private:
    std::string rfc5424Text(bool utc) const;
    std::mutex jsonMutex;
};

}  // namespace Vexil
