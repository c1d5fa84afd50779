#pragma once
// An agent heartbeat or notice; also every event reloaded from a queue cache file, whose cached text is the message.

#include "events/Event.h"

namespace Vexil {

class HeartBeatEvent : public Event {
public:
    HeartBeatEvent(const std::string& host, const std::string& level, const std::string& agentName,
                   const std::string& agentVersion, const std::string& message);
    ~HeartBeatEvent() override;

    // The message unchanged, so a reloaded event saved again keeps its cached text.
    std::string toString() override;
    bool isAuditEvent() override;
    void writeBody(std::ostream& stream, const std::string& delimiter) override;
    void writeCefBody(std::ostream& stream) override;
    void writeLeefBody(std::ostream& stream) override;
    void renderVexil(std::string& out, const OutputFormat& outputFormat) override;
    void renderSyslog(std::string& out, const OutputFormat& outputFormat) override;
    void renderSyslogAlt(std::string& out, const OutputFormat& outputFormat) override;
    boost::property_tree::ptree buildTree() override;

protected:
    std::size_t kindTextBytes() const override;

private:
    // day/month/year, the delimiter, hours:minutes:seconds.
    std::string heartbeatDateText(const std::string& delimiter) const;

    std::string level;
    std::string agentName;
    std::string agentVersion;
    std::string message;
};

}  // namespace Vexil
