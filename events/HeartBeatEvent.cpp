/*
 * Renders an agent heartbeat in each output format: delimited native and syslog lines, CEF and
 * LEEF bodies, and a property tree. The four text fields (level, agent name, agent version,
 * message) feed every renderer, while the host and source names come from the Event base. Each
 * render method notes where its line starts, appends only its header, and passes that offset to
 * finishDelimitedLine.
 */
#include "events/HeartBeatEvent.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdio>

namespace Vexil {

HeartBeatEvent::HeartBeatEvent(const std::string& host, const std::string& level, const std::string& agentName,
                               const std::string& agentVersion, const std::string& message)
    : Event("AgentHeartBeat", host), level(level), agentName(agentName), agentVersion(agentVersion), message(message)
{
    // Default-constructed levels supply every severity read below: syslogSeverity,
    // syslogAltSeverity, cefSeverity and leefSeverity.
    setLevels(EventLevels{});
}

HeartBeatEvent::~HeartBeatEvent() = default;

std::string HeartBeatEvent::toString() { return message; }

bool HeartBeatEvent::isAuditEvent() { return false; }

std::size_t HeartBeatEvent::kindTextBytes() const
{
    // Each of the four own strings is counted through textBytes by its length, and the results are
    // summed.
    return textBytes(level.size()) + textBytes(agentName.size()) + textBytes(agentVersion.size()) +
           textBytes(message.size());
}

std::string HeartBeatEvent::heartbeatDateText(const std::string& delimiter) const
{
    // tm_mon counts from 0 and tm_year from 1900, so both are shifted before printing. For
    // example, tm_mon 0 prints as "01", and tm_mday 5 prints as "05".
    std::tm tm = brokenDownTime();
    char date[32], time[32];
    std::snprintf(date, sizeof date, "%02d/%02d/%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    // The delimiter goes between date and time, so the two land in separate fields of a delimited
    // line.
    return date + delimiter + time;
}

void HeartBeatEvent::writeBody(std::ostream& stream, const std::string& delimiter)
{
    // The field order is date, time, agent name, agent version, level, message, each separated by
    // the same delimiter.
    stream << heartbeatDateText(delimiter) << delimiter << agentName << delimiter << agentVersion << delimiter << level
           << delimiter << message;
}

void HeartBeatEvent::renderVexil(std::string& out, const OutputFormat& outputFormat)
{
    const std::size_t lineStart = out.size();
    const std::string& delimiter = outputFormat.delimiterText();
    // Host and source are each followed by the delimiter, ready for the rest of the line that
    // finishDelimitedLine adds after lineStart.
    out += hostName + delimiter + sourceName + delimiter;
    finishDelimitedLine(out, lineStart, outputFormat);
}

void HeartBeatEvent::renderSyslog(std::string& out, const OutputFormat& outputFormat)
{
    const std::size_t lineStart = out.size();
    appendSyslogPriority(out, outputFormat, levels.syslogSeverity);
    // With syslogTagTerminator set, the tag ends in a tab; otherwise it ends in the configured
    // delimiter text.
    out += syslogTimestamp() + " " + hostName + " " + sourceName +
           (outputFormat.syslogTagTerminator ? "\t" : outputFormat.delimiterText());
    finishDelimitedLine(out, lineStart, outputFormat);
}

void HeartBeatEvent::renderSyslogAlt(std::string& out, const OutputFormat& outputFormat)
{
    const std::size_t lineStart = out.size();
    appendSyslogPriority(out, outputFormat, levels.syslogAltSeverity);
    // Unlike renderSyslog, the tag always ends in empty brackets and a colon, and the alternative
    // severity is used.
    out += syslogTimestamp() + " " + hostName + " " + sourceName + "[]:";
    finishDelimitedLine(out, lineStart, outputFormat);
}

void HeartBeatEvent::writeCefBody(std::ostream& stream)
{
    // The source, level and CEF severity form the pipe-separated header fields. The host and
    // message follow as the dvchost and msg extensions, escaped with false instead of true.
    stream << escapeCef(sourceName, true) << '|' << escapeCef(level, true) << '|' << levels.cefSeverity << '|'
           << "dvchost=" << escapeCef(hostName, false) << ' ' << "msg=" << escapeCef(message, false);
}

void HeartBeatEvent::writeLeefBody(std::ostream& stream)
{
    // The source name comes first, then the URL, sev and resource attributes. The message goes
    // last as msg, passed through leefValue.
    stream << sourceName << '|' << leefAttribute("URL", sourceName)
           << leefAttribute("sev", std::to_string(levels.leefSeverity)) << leefAttribute("resource", hostName)
           << "msg=" << leefValue(message);
}

boost::property_tree::ptree HeartBeatEvent::buildTree()
{
    boost::property_tree::ptree tree;
    // The tree carries the computer and the three agent fields; the level is not part of it.
    tree.put("Event.System.Computer", hostName);
    tree.put("Event.Data.AgentName", agentName);
    tree.put("Event.Data.AgentVersion", agentVersion);
    tree.put("Event.Data.Message", message);
    return tree;
}

}  // namespace Vexil
