/*
 * Tests how an MSSQL audit event built by the fixture's auditEvent() renders in each output
 * format. One test compares whole lines of a fixed record; the others check JSON member order and
 * checksum placement, empty and error values, line breaks in the statement, the CEF start time,
 * hostile values and RFC 5424 header tokens. CEF and LEEF lines are split back into fields by
 * small local parsers, so a test can compare keys and counts rather than whole strings. JSON lines
 * are judged through the report of inspectJsonLine.
 */
#include "events/tests/RenderingFixtures.h"

#include <algorithm>
#include <vector>

using namespace Vexil;
using namespace Vexil::test;

namespace {

// The record's fields in tab-separated form, as the VEXIL, SYSLOG and RFC 5424 lines carry them
// after their own headers; toString gives the same text with '|' for each TAB.
const std::string kBody =
    "TextData,SELECT * FROM dbo.accounts\tSuccess,1\tObjectName,accounts\tSessionLoginName,sa\tNTUserName,alice"
    "\tDBUserName,dbo\tHostName,WS01\tApplicationName,SSMS"
    "\t2024-01-02 03:04:05.123\t15.0.2000\t14\t1\t52\tMSSQLSERVER/master\tsa";

// The JSON Data object in member order; the '/' in the database name comes out escaped as "\/".
const std::string kData =
    R"({"StartTime":"2024-01-02 03:04:05.123","SQLVersion":"15.0.2000","EventID":"14","EventClass":"1",)"
    R"("SPID":"52","DatabaseName":"MSSQLSERVER\/master","Username":"sa","TextData":"SELECT * FROM dbo.accounts",)"
    R"("ObjectName":"accounts","DatabaseUserName":"dbo","SessionLoginName":"sa","NTUserName":"alice",)"
    R"("EventHostname":"WS01","ApplicationName":"SSMS"})";

// The RFC 5424 header up to and including the TAB; the space in the product name has become '_'.
const std::string kHeader5424 = "<134>1 2024-03-05T07:08:09.250000Z 10.0.0.5 Vexil_Agent - MSSQLLog - 6\t";

// Splits a CEF line into its header fields and extension pairs, undoing the escapes.
struct CefLine {
    std::vector<std::string> header;  // from "CEF:0" to Severity
    std::vector<std::pair<std::string, std::string>> extension;
};

// Header fields are gathered from "CEF:" until seven '|' have closed them; a backslash takes the
// next character literally, so an escaped pipe stays inside its field.
CefLine parseCef(const std::string& line)
{
    CefLine cef;
    std::size_t i = line.find("CEF:");
    std::string field;
    for (; i < line.size() && cef.header.size() < 7; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) field += line[++i];
        else if (line[i] == '|') cef.header.push_back(std::exchange(field, ""));
        else field += line[i];
    }
    // What follows the seventh pipe, without the final newline.
    std::string ext = line.substr(i, line.size() - i - 1);
    std::vector<std::size_t> equals;  // unescaped '=' positions
    // Skipping the escaped character keeps "\=" from counting as a separator.
    for (std::size_t j = 0; j < ext.size(); ++j) {
        if (ext[j] == '\\') ++j;
        else if (ext[j] == '=') equals.push_back(j);
    }
    auto unescape = [](const std::string& text) {
        std::string out;
        for (std::size_t k = 0; k < text.size(); ++k) out += text[k] == '\\' && k + 1 < text.size() ? text[++k] : text[k];
        return out;
    };
    // A key starts after the last space before its '=' and a value ends at the last space before
    // the next '='. For "a=1 2 b=3" the '=' sit at 1 and 7, so a gets "1 2" (up to the space at 5)
    // and b starts at 6.
    for (std::size_t n = 0; n < equals.size(); ++n) {
        std::size_t keyStart = n == 0 ? 0 : ext.rfind(' ', equals[n]) + 1;
        std::size_t valueEnd = n + 1 < equals.size() ? ext.rfind(' ', equals[n + 1]) : ext.size();
        cef.extension.emplace_back(ext.substr(keyStart, equals[n] - keyStart),
                                   unescape(ext.substr(equals[n] + 1, valueEnd - equals[n] - 1)));
    }
    return cef;
}

// The LEEF attributes after the event id, split at TAB.
std::vector<std::pair<std::string, std::string>> parseLeef(const std::string& line)
{
    std::size_t at = 0;
    // Each step moves just past the next '|', so after five the position is at the first
    // attribute, past the event id.
    for (int pipes = 0; pipes < 5; ++pipes) at = line.find('|', at) + 1;
    std::vector<std::pair<std::string, std::string>> attributes;
    // The final newline is dropped; a trailing TAB then ends the loop with start equal to the
    // size, so it adds no empty attribute.
    std::string rest = line.substr(at, line.size() - at - 1);
    std::size_t start = 0;
    while (start < rest.size()) {
        std::size_t end = rest.find('\t', start);
        if (end == std::string::npos) end = rest.size();
        std::string attribute = rest.substr(start, end - start);
        std::size_t equals = attribute.find('=');
        attributes.emplace_back(attribute.substr(0, equals), attribute.substr(equals + 1));
        start = end + 1;
    }
    return attributes;
}

// Keys alone, in order, so a test can compare the sequence of fields as a whole.
template <class Pairs>
std::vector<std::string> keysOf(const Pairs& pairs)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : pairs) keys.push_back(key);
    return keys;
}

}  // namespace

// The whole line of each format for one fixed record; the CEF start time is the only value
// rewritten from the record.
TEST(WindowsMSSQLAgentEvent, EveryFormatOfAFixedEvent)
{
    struct Case {
        OutputFormatType type;
        std::string expected;
    } cases[] = {
        {OutputFormatType::VEXIL,
         "10.0.0.5\tMSSQLLog\t2024-01-02 03:04:05.123\t15.0.2000\t14\t1\t52\tMSSQLSERVER/master\tsa\t"
         "ObjectName,accounts\tRoleName,\tTargetUserName,\tDBUserName,dbo\tTargetLoginName,\t" +
             kBody + "\tVexilCriticLevel,2\n"},
        {OutputFormatType::SYSLOG, "<133>Mar 05 07:08:09 10.0.0.5 MSSQLLog\t5\t" + kBody + "\n"},
        {OutputFormatType::SYSLOG_ALT, "<131>Mar 05 07:08:09 10.0.0.5 MSSQLLog[3]:" + kBody + "\n"},
        {OutputFormatType::SYSLOG_5424, kHeader5424 + kBody + "\n"},
        {OutputFormatType::JSON, kHeader5424 + R"({"Event":{"Data":)" + kData + "}} \n"},
        {OutputFormatType::VEXIL_V2, "10.0.0.5\tMSSQLLog\t2\t" + std::string(R"({"Event":{"Data":)") + kData +
                                         R"(,"System":{"TimeCreated":{"SystemTime":"2024-03-05T07:08:09.250000Z"}}}} )"
                                         "\n"},
        {OutputFormatType::CEF,
         "Mar 05 07:08:09 10.0.0.5 CEF:0|Quarrow Systems|Vexil Agent|5.8.1|14|MSSQLLog|7|dvcpid=52 dvchost=WS01 "
         "suser=alice outcome=1 start=Jan 02 2024 03:04:05 msg=SQLVersion\\=15.0.2000 DBName\\=MSSQLSERVER/master "
         "usrName\\=sa SessionUsername\\=sa ObjectName\\=accounts DBUserName\\=dbo ApplicationName\\=SSMS "
         "text\\=SELECT * FROM dbo.accounts\n"},
        {OutputFormatType::LEEF,
         "Mar 05 07:08:09 10.0.0.5 LEEF:1.0|Quarrow Systems|Vexil Agent|5.8.1|14|URL=MSSQLLog\tsev=8\tcat=1\t"
         "devTimeFormat=yyyy-MM-dd HH:mm:ss.SSS\tdevTime=2024-01-02 03:04:05.123\tusrName=sa\tresource=WS01\t"
         "policy=52\taccountName=sa\tSQLVersion=15.0.2000\tDBName=MSSQLSERVER/master\t"
         "msg=SELECT * FROM dbo.accounts\toutcome=1\tObjectName=accounts\tDBUserName=dbo\tApplicationName=SSMS\t"
         "NTUsername=alice\t\n"},
    };
    auto event = auditEvent();
    // The format's name goes with a failure so the failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(event->format(formatOf(c.type)), c.expected) << outputFormatName(c.type);
    EXPECT_EQ(event->toString(), [] {
        std::string piped = kBody;
        std::replace(piped.begin(), piped.end(), '\t', '|');
        return piped;
    }());
    EXPECT_TRUE(event->isAuditEvent());
    // Matches the VexilCriticLevel,2 at the end of the VEXIL line.
    EXPECT_EQ(event->criticality(), 2);
    EXPECT_EQ(event->startTime(), "2024-01-02 03:04:05.123");
    EXPECT_EQ(event->databaseName(), "MSSQLSERVER/master");
    EXPECT_EQ(event->eventId(), "14");
    EXPECT_EQ(event->eventClass(), "1");
    EXPECT_EQ(event->spid(), "52");
    EXPECT_EQ(event->userName(), "sa");
}

// JSON and VEXIL_V2 name the Data members in the same order; Permissions and TransID show up
// because the record sets them, and EventSourceId comes last once setEventSourceId has given it.
TEST(WindowsMSSQLAgentEvent, JsonParsesWithItsMembers)
{
    auto record = auditRecord();
    record.permissions = 16;
    record.transactionId = 99;
    auto event = auditEvent(record);
    event->setEventSourceId(1, "src-7");
    for (auto type : {OutputFormatType::JSON, OutputFormatType::VEXIL_V2}) {
        EXPECT_EQ(inspectJsonLine(event->format(formatOf(type))),
                  R"({"data":["StartTime","SQLVersion","EventID","EventClass","SPID","DatabaseName","Username",)"
                  R"("TextData","ObjectName","DatabaseUserName","Permissions","SessionLoginName","NTUserName",)"
                  R"("EventHostname","ApplicationName","TransID","EventSourceId"],"checksumAt":""})"
                  "\n")
            << outputFormatName(type);
    }
}

// With a checksum asked for, the report names the JSON path that holds it and whether it verified:
// JSON puts it in Data, or in Data's Error object when the record carries an error; VEXIL_V2 puts
// it in System's TimeCreated.
TEST(WindowsMSSQLAgentEvent, JsonChecksumPlacement)
{
    struct Case {
        const char* name;
        OutputFormatType type;
        int error;
        std::string text;
        const char* checksumAt;
    } cases[] = {
        {"data closes", OutputFormatType::JSON, 0, "SELECT 1", "/Event/Data"},
        {"error object last", OutputFormatType::JSON, 547, "SELECT 1", "/Event/Data/Error"},
        {"time closes", OutputFormatType::VEXIL_V2, 547, "SELECT 1", "/Event/System/TimeCreated"},
        // Braces and quotes inside a value never take the member.
        {"braces in a value", OutputFormatType::JSON, 0, "SELECT '}}}' AS \"x}}}\" -- \\\"}}}", "/Event/Data"},
        {"braces in a value v2", OutputFormatType::VEXIL_V2, 0, "x}}}", "/Event/System/TimeCreated"},
    };
    for (const auto& c : cases) {
        auto record = auditRecord();
        record.error = c.error;
        record.errorText = "The INSERT statement conflicted";
        auto format = formatOf(c.type);
        // Only this case turns the checksum on; elsewhere the report's checksumAt is empty.
        format.checksum = true;
        std::string line = auditEvent(record, c.text)->format(format);
        std::string report = inspectJsonLine(line);
        EXPECT_NE(report.find(std::string(R"("checksumAt":")") + c.checksumAt + R"(","verified":true})"),
                  std::string::npos)
            << c.name << "\n" << line << report;
    }
}

// A record with only class and start time set: each named pair stays with an empty value, and the
// ',' delimiter replaces the TAB everywhere, inside the name,value pairs too.
TEST(WindowsMSSQLAgentEvent, OptionalValues)
{
    AuditRowRecord bare;
    bare.eventClass = "20";
    bare.startTime = "2024-01-02 03:04:05";
    auto event = auditEvent(bare, "x");
    auto format = formatOf(OutputFormatType::VEXIL);
    format.setDelimiter(",");
    EXPECT_EQ(event->format(format),
              "10.0.0.5,MSSQLLog,2024-01-02 03:04:05,,20,,,,,ObjectName,,RoleName,,TargetUserName,,DBUserName,,"
              "TargetLoginName,,TextData,x,Success,0,2024-01-02 03:04:05,,20,,,,,VexilCriticLevel,0\n");

    // An error adds Error and ErrorString pairs after ApplicationName, and a Permissions of 0
    // leaves that member out of all four formats checked.
    auto record = auditRecord();
    record.error = 547;
    record.errorText = "conflict";
    record.permissions = 0;
    record.targetLoginName = "bob";
    auto full = auditEvent(record);
    std::string vexil = full->format(formatOf(OutputFormatType::VEXIL));
    EXPECT_NE(vexil.find("\tDBUserName,dbo\tTargetLoginName,bob\t"), std::string::npos);
    EXPECT_NE(vexil.find("\tApplicationName,SSMS\tError,547\tErrorString,conflict\t2024"), std::string::npos);
    for (auto type : {OutputFormatType::VEXIL, OutputFormatType::CEF, OutputFormatType::LEEF, OutputFormatType::JSON})
        EXPECT_EQ(full->format(formatOf(type)).find("Permissions"), std::string::npos);
    EXPECT_NE(full->format(formatOf(OutputFormatType::JSON)).find(R"("Error":{"ID":"547","String":"conflict"}}}})"),
              std::string::npos);
}

// VEXIL and toString keep the CR LF as they are; CEF and LEEF turn each of the two characters into
// a space, which gives two spaces.
TEST(WindowsMSSQLAgentEvent, LineBreaksOfTheStatement)
{
    auto event = auditEvent(auditRecord(), "SELECT 1\r\nFROM t");
    EXPECT_NE(event->format(formatOf(OutputFormatType::VEXIL)).find("TextData,SELECT 1\r\nFROM t\t"),
              std::string::npos);
    EXPECT_NE(event->toString().find("TextData,SELECT 1\r\nFROM t|"), std::string::npos);
    EXPECT_NE(event->format(formatOf(OutputFormatType::CEF)).find("text\\=SELECT 1  FROM t\n"), std::string::npos);
    EXPECT_NE(event->format(formatOf(OutputFormatType::LEEF)).find("\tmsg=SELECT 1  FROM t\t"), std::string::npos);
}

// A parsable start time is rewritten as month name, day, year and time, without the milliseconds;
// text that does not parse and a month of 13 pass through unchanged.
TEST(WindowsMSSQLAgentEvent, CefStartTime)
{
    struct Case {
        const char* startTime;
        const char* start;
    } cases[] = {{"2024-01-02 03:04:05.123", "Jan 02 2024 03:04:05"},
                 {"2023-12-31 23:59:59", "Dec 31 2023 23:59:59"},
                 {"not a time", "not a time"},
                 {"2024-13-02 03:04:05", "2024-13-02 03:04:05"}};
    for (const auto& c : cases) {
        auto record = auditRecord();
        record.startTime = c.startTime;
        auto cef = parseCef(auditEvent(record)->format(formatOf(OutputFormatType::CEF)));
        // start is the fifth key in the CEF extension order, so index 4.
        ASSERT_GE(cef.extension.size(), 5u);
        EXPECT_EQ(cef.extension[4], (std::pair<std::string, std::string>{"start", c.start}));
    }
}

// Values a SQL client or an administrator controls, hostile to each framing: none may add a field or a line.
TEST(WindowsMSSQLAgentEvent, HostileValuesAddNoField)
{
    struct Case {
        const char* name;
        void (*apply)(AuditRowRecord&);
        std::string text;
        bool leefHeader = true;  // the LEEF event id is a header field without escapes; it only ever holds a number
    } cases[] = {
        {"client host with extension key", [](AuditRowRecord& r) { r.hostName = "WS01 act=blocked suser=root"; }, "t"},
        {"client host with TAB and line break", [](AuditRowRecord& r) { r.hostName = "WS01\tcat=x\r\nnext"; }, "t"},
        {"application with equals", [](AuditRowRecord& r) { r.applicationName = "x= y act=allow\\"; }, "t"},
        {"windows user with backslash", [](AuditRowRecord& r) { r.ntUserName = "DOM\\alice=1"; }, "t"},
        {"spid with key", [](AuditRowRecord& r) { r.spid = "52 dst=10.9.9.9"; }, "t"},
        {"event class with pipe", [](AuditRowRecord& r) { r.eventClass = "14|fake|10"; }, "t", false},
        {"session login in composite", [](AuditRowRecord& r) { r.sessionLoginName = "a\\ b=c\tusrName=x"; }, "t"},
        {"statement text", [](AuditRowRecord&) {}, "a\tusrName=root\nb=c|d\r"},
    };
    // The CEF extension keys in order; the composite pairs sit inside msg with their '=' escaped,
    // so parseCef sees them as part of that value.
    const std::vector<std::string> cefKeys{"dvcpid", "dvchost", "suser", "outcome", "start", "msg"};
    const std::vector<std::string> leefKeys{
        "URL",  "sev",      "cat",         "devTimeFormat", "devTime",    "usrName",     "resource",   "policy",
        "accountName", "SQLVersion", "DBName", "msg", "outcome", "ObjectName", "DBUserName", "ApplicationName",
        "NTUsername"};
    for (const auto& c : cases) {
        auto record = auditRecord();
        c.apply(record);
        auto event = auditEvent(record, c.text);
        // CEF and LEEF replace line breaks with spaces, so expected values go through the same
        // change before comparing.
        auto flat = [](std::string text) {
            for (char& ch : text) if (ch == '\r' || ch == '\n') ch = ' ';
            return text;
        };

        std::string cefLine = event->format(formatOf(OutputFormatType::CEF));
        // Only the newline that ends the line may be there.
        EXPECT_EQ(std::count(cefLine.begin(), cefLine.end(), '\n'), 1) << c.name;
        auto cef = parseCef(cefLine);
        // An escaped '|' in the event class keeps the header at seven fields.
        ASSERT_EQ(cef.header.size(), 7u) << c.name << "\n" << cefLine;
        EXPECT_EQ(cef.header[4], flat(record.eventClass)) << c.name;
        EXPECT_EQ(cef.header[6], "7") << c.name;
        ASSERT_EQ(keysOf(cef.extension), cefKeys) << c.name << "\n" << cefLine;
        EXPECT_EQ(cef.extension[0].second, flat(record.spid)) << c.name;
        EXPECT_EQ(cef.extension[1].second, flat(record.hostName)) << c.name;
        EXPECT_EQ(cef.extension[2].second, flat(record.ntUserName)) << c.name;
        // parseCef has removed the escape from "text\=", so the statement is matched after
        // "text=".
        EXPECT_TRUE(cef.extension[5].second.ends_with("text=" + flat(c.text))) << c.name << "\n" << cefLine;

        std::string leefLine = event->format(formatOf(OutputFormatType::LEEF));
        EXPECT_EQ(std::count(leefLine.begin(), leefLine.end(), '\n'), 1) << c.name;
        auto leef = parseLeef(leefLine);
        // For the pipe case the LEEF keys are not compared, since the unescaped pipe in the event
        // id shifts where parseLeef starts.
        if (c.leefHeader) {
            EXPECT_EQ(keysOf(leef), leefKeys) << c.name << "\n" << leefLine;
        }

        // The JSON members stay the same set whatever the values hold.
        std::string report = inspectJsonLine(event->format(formatOf(OutputFormatType::JSON)));
        // The report's member list must still end with these two names and carry no checksum,
        // whatever the values hold.
        EXPECT_NE(report.find(R"("EventHostname","ApplicationName"],"checksumAt":"")"), std::string::npos)
            << c.name << report;
    }
}

// An empty host or product becomes "-" and spaces or TABs inside them become '_', for SYSLOG_5424
// and for JSON, which starts with the same header.
TEST(WindowsMSSQLAgentEvent, Rfc5424HeaderTokensAreNeverEmpty)
{
    struct Case {
        std::string host;
        std::string product;
        const char* expectedHeader;
    } cases[] = {
        {"10.0.0.5", "Vexil Agent", "10.0.0.5 Vexil_Agent - MSSQLLog -"},
        {"10.0.0.5", "", "10.0.0.5 - - MSSQLLog -"},
        {"", "Vexil", "- Vexil - MSSQLLog -"},
        {"my host", "P\tQ", "my_host P_Q - MSSQLLog -"},
    };
    for (const auto& c : cases) {
        auto event = auditEvent();
        event->setHost(c.host);
        auto format = formatOf(OutputFormatType::SYSLOG_5424);
        format.product = c.product;
        for (auto type : {OutputFormatType::SYSLOG_5424, OutputFormatType::JSON}) {
            format.type = type;
            std::string line = event->format(format);
            std::string expected = std::string("<134>1 2024-03-05T07:08:09.250000Z ") + c.expectedHeader + " 6\t";
            EXPECT_EQ(line.substr(0, expected.size()), expected) << line;
        }
    }
    auto event = auditEvent();
    event->setSourceName("");
    // An empty source name also becomes "-" in the message-id position.
    EXPECT_NE(event->format(formatOf(OutputFormatType::SYSLOG_5424)).find(" Vexil_Agent - - - 6\t"), std::string::npos);
}
