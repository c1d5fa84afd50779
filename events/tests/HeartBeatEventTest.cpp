/*
 * Checks how a heartbeat event is rendered in each output format, using fixture-built events and
 * format settings. The first test pins the exact text for every known format type from a single
 * fixed heartbeat. The later tests switch on checksums, a custom delimiter and the syslog tag
 * terminator, or pass unusual message text, and check the parts of the output that change.
 */
#include "events/tests/RenderingFixtures.h"

using namespace Vexil;
using namespace Vexil::test;

TEST(HeartBeatEvent, EveryFormatOfAFixedHeartbeat)
{
    // The body's date is day/month/year: 05/03/2024 appears as "Mar 05" in the syslog headers and
    // as 2024-03-05 in the ISO timestamps.
    const std::string body = "05/03/2024\t07:08:09\tMSSQL\t5.8.1\tINFO\tEvents per second: 3";
    // The JSON-based formats carry these three fields as the Data object in place of the
    // tab-separated body.
    const std::string data = R"({"AgentName":"MSSQL","AgentVersion":"5.8.1","Message":"Events per second: 3"})";
    struct Case {
        OutputFormatType type;
        std::string expected;
    } cases[] = {
        {OutputFormatType::VEXIL, "10.0.0.5\tAgentHeartBeat\t" + body + "\n"},
        {OutputFormatType::SYSLOG, "<132>Mar 05 07:08:09 10.0.0.5 AgentHeartBeat\t" + body + "\n"},
        {OutputFormatType::SYSLOG_ALT, "<132>Mar 05 07:08:09 10.0.0.5 AgentHeartBeat[]:" + body + "\n"},
        {OutputFormatType::SYSLOG_5424,
         "<132>1 2024-03-05T07:08:09.250000Z 10.0.0.5 Vexil_Agent - AgentHeartBeat - 4\t" + body + "\n"},
        {OutputFormatType::JSON, "<132>1 2024-03-05T07:08:09.250000Z 10.0.0.5 Vexil_Agent - AgentHeartBeat - 4\t" +
                                     std::string(R"({"Event":{"System":{"Computer":"10.0.0.5"},"Data":)") + data +
                                     "}} \n"},
        {OutputFormatType::VEXIL_V2,
         "10.0.0.5\tAgentHeartBeat\t0\t" +
             std::string(R"({"Event":{"System":{"Computer":"10.0.0.5","TimeCreated":)"
                         R"({"SystemTime":"2024-03-05T07:08:09.250000Z"}},"Data":)") +
             data + "}} \n"},
        {OutputFormatType::CEF, "Mar 05 07:08:09 10.0.0.5 CEF:0|Quarrow Systems|Vexil Agent|5.8.1|AgentHeartBeat|"
                                "INFO|0|dvchost=10.0.0.5 msg=Events per second: 3\n"},
        {OutputFormatType::LEEF, "Mar 05 07:08:09 10.0.0.5 LEEF:1.0|Quarrow Systems|Vexil Agent|5.8.1|"
                                 "AgentHeartBeat|URL=AgentHeartBeat\tsev=1\tresource=10.0.0.5\t"
                                 "msg=Events per second: 3\n"},
    };
    auto event = heartBeat();
    // Each failure is tagged with the format's name, so a mismatch points to the case that caused
    // it.
    for (const auto& c : cases) EXPECT_EQ(event->format(formatOf(c.type)), c.expected) << outputFormatName(c.type);
    EXPECT_FALSE(event->isAuditEvent());
}

TEST(HeartBeatEvent, JsonChecksumClosesData)
{
    // Both formats embed a Data object. The braces and quotes in the message make sure the
    // checksum is still placed at /Event/Data and verifies there.
    for (auto type : {OutputFormatType::JSON, OutputFormatType::VEXIL_V2}) {
        auto event = heartBeat("INFO", "load }}} \"quoted\"");
        // Setting a source id adds EventSourceId, which comes before EventChecksum in the expected
        // key order.
        event->setEventSourceId(2, "src");
        auto format = formatOf(type);
        format.checksum = true;
        EXPECT_EQ(inspectJsonLine(event->format(format)),
                  R"({"data":["AgentName","AgentVersion","Message","EventSourceId","EventChecksum"],)"
                  R"("checksumAt":"/Event/Data","verified":true})"
                  "\n")
            << outputFormatName(type);
    }
}

TEST(HeartBeatEvent, TagTerminatorAndDelimiter)
{
    auto format = formatOf(OutputFormatType::SYSLOG);
    // The delimiter replaces the tabs between body fields, but the tab after the tag stays because
    // the tag terminator is on.
    format.setDelimiter(",");
    format.syslogTagTerminator = true;
    EXPECT_EQ(heartBeat()->format(format),
              "<132>Mar 05 07:08:09 10.0.0.5 AgentHeartBeat\t05/03/2024,07:08:09,MSSQL,5.8.1,INFO,Events per second: 3\n");

    auto audit = auditEvent();
    EXPECT_NE(audit->format(format).find(" MSSQLLog\t5,TextData,"), std::string::npos);
    format.syslogTagTerminator = false;
    // Without the terminator, the delimiter also follows the tag of the audit line.
    EXPECT_NE(audit->format(format).find(" MSSQLLog,5,TextData,"), std::string::npos);
}

TEST(HeartBeatEvent, ReloadedCacheTextTravelsAsTheMessage)
{
    // The commas, pipes and CRLF must come through untouched in toString and in the VEXIL line.
    const std::string cached = "TextData,SELECT 1\r\nFROM t|Success,1|2024-01-02 03:04:05|15.0|14|1|52|db|sa";
    auto event = heartBeat("HeartBeat", cached);
    EXPECT_EQ(event->toString(), cached);
    std::string line = event->format(formatOf(OutputFormatType::VEXIL));
    EXPECT_TRUE(line.ends_with("\tHeartBeat\t" + cached + "\n")) << line;
    // An unknown format type gives the cache text itself.
    EXPECT_EQ(event->format(formatOf(static_cast<OutputFormatType>(9))), cached);
}

TEST(HeartBeatEvent, HostileNoticeTexts)
{
    // For CEF, the pipe and backslash in the severity are escaped, "=" is escaped in msg, CR and
    // LF each become a space, and the tab is kept. For LEEF, "=" is left as is and the tab also
    // becomes a space.
    auto event = heartBeat("IN|FO\\", "a=b\tc\r\nd|e");
    EXPECT_EQ(event->format(formatOf(OutputFormatType::CEF)),
              "Mar 05 07:08:09 10.0.0.5 CEF:0|Quarrow Systems|Vexil Agent|5.8.1|AgentHeartBeat|IN\\|FO\\\\|0|"
              "dvchost=10.0.0.5 msg=a\\=b\tc  d|e\n");
    EXPECT_EQ(event->format(formatOf(OutputFormatType::LEEF)),
              "Mar 05 07:08:09 10.0.0.5 LEEF:1.0|Quarrow Systems|Vexil Agent|5.8.1|AgentHeartBeat|URL=AgentHeartBeat\t"
              "sev=1\tresource=10.0.0.5\tmsg=a=b c  d|e\n");
}
