#pragma once
// Base of every event the agent delivers: the shared fields and the rendering in each output format.

#include "events/EventText.h"
#include "events/OutputFormat.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <atomic>
#include <cstdint>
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
    std::string format(const OutputFormat& outputFormat);
    // Appends the line to a send buffer: the renderings write straight into it, with no text of their own.
    virtual void formatTo(std::string& buffer, const OutputFormat& outputFormat);
    // The native body with "|" between fields; this is what cache files hold.
    virtual std::string toString();
    // The memory the event holds, in bytes: what a queue bounded by memory counts for it. The object counts as the
    // largest kind and the texts at least as long as the event's cache record, so an event reloaded from a cache
    // file (a heartbeat of the record's text, whatever kind it was) counts what it counted when it was queued.
    std::size_t memorySize() const;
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
    // Each appends the whole line of its format, line end included.
    virtual void renderVexil(std::string& out, const OutputFormat& outputFormat);
    virtual void renderVexilV2(std::string& out, const OutputFormat& outputFormat);
    virtual void renderSyslog(std::string& out, const OutputFormat& outputFormat);
    virtual void renderSyslogAlt(std::string& out, const OutputFormat& outputFormat);
    virtual void renderSyslog5424(std::string& out, const OutputFormat& outputFormat);
    virtual void renderJson(std::string& out, const OutputFormat& outputFormat);
    virtual void renderCef(std::string& out, const OutputFormat& outputFormat);
    virtual void renderLeef(std::string& out, const OutputFormat& outputFormat);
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
    void appendSyslogTimestamp(std::string& out) const;
    // ISO 8601 with "Z" in UTC, or local time with its offset.
    std::string rfc5424Timestamp() const;

protected:
    // The bytes a text of this length holds beside its own object.
    static std::size_t textBytes(std::size_t length);
    // The kind's own texts, as memorySize counts them.
    virtual std::size_t kindTextBytes() const = 0;
    // The broken-down event time, UTC or local per useUtc.
    std::tm brokenDownTime() const;
    // PRI of a syslog header: facility * 8 plus the low three bits of the severity.
    static void appendSyslogPriority(std::string& out, const OutputFormat& outputFormat, std::int32_t severity);
    // After the head of the line that starts at lineStart: the body with the format's delimiter, then the trailing
    // fields: the delimited formats.
    void finishDelimitedLine(std::string& out, std::size_t lineStart, const OutputFormat& outputFormat);
    // Host, source and criticality, each followed by the delimiter: how VEXIL and VEXIL_V2 lines begin.
    void appendVexilHead(std::string& out, const std::string& delimiter) const;
    // Event source id, checksum and line end of the delimited formats; the checksum covers the line from lineStart.
    void writeTrailingFields(std::string& out, std::size_t lineStart, const OutputFormat& outputFormat) const;
    // The RFC 5424 header of SYSLOG_5424 and JSON, up to and including the delimiter.
    void appendSyslog5424Header(std::string& out, const OutputFormat& outputFormat) const;
    // writeJson and writeJsonData, appended to a line without a stream.
    void appendJson(std::string& out);
    void appendJsonData(std::string& out);
    // The JSON text of writeJson (withTime) or writeJsonData, line feed included.
    std::string eventJson(bool withTime);
    // Appends the members of Event.Data as they go inside the object's braces and gives true; a kind without such
    // a writer gives false, and its JSON is written from buildTree.
    virtual bool appendJsonDataMembers(std::string&) const { return false; }
    // VEXIL_V2 and JSON: the checksum member goes inside the closing braces of the JSON that starts at jsonStart.
    void finishJsonLine(std::string& out, std::size_t lineStart, std::size_t jsonStart,
                        const OutputFormat& outputFormat) const;

    bool useUtc = false;
    EventTime eventTime;
    std::string hostName;
    std::string sourceName;
    EventLevels levels;
    std::int32_t eventSourceIdType = 0;
    std::string eventSourceIdText;
    std::atomic<bool> viewed{false};
    std::atomic<bool> sent{false};

private:
    void appendRfc5424Text(std::string& out, bool utc) const;
    std::string rfc5424Text(bool utc) const;
};

}  // namespace Vexil
