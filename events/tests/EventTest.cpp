/*
 * Tests how events are rendered as text. The areas covered are CEF and LEEF escaping, line
 * flattening, syslog app names, UTC and local timestamps, the checksum and event source id of the
 * delimited formats, syslog priority, the merging of repeated tree keys, debug logging of JSON
 * lines, and JSON that must equal Boost's property tree writer. Events come from the heartBeat()
 * and auditEvent() fixtures, which are built around fixedTime(). Formats come from formatOf(type),
 * and a test may adjust one before calling Event::format. Local-time expectations depend on which
 * scoped TimeZone object is alive at render time.
 */
#include "common/Logging.h"
#include "events/tests/RenderingFixtures.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace Vexil;
using namespace Vexil::test;

TEST(EventText, EscapeCef)
{
    struct Case {
        std::string text;
        bool header;
        std::string expected;
    } cases[] = {
        {"a|b=c\\d", true, "a\\|b=c\\\\d"},
        {"a|b=c\\d", false, "a|b\\=c\\\\d"},
        {"one\r\ntwo", true, "one  two"},
        {"one\ntwo", false, "one two"},
        {"", false, ""},
    };
    // The streamed input names the failing case, because two cases share the same text.
    for (const auto& c : cases) EXPECT_EQ(escapeCef(c.text, c.header), c.expected) << c.text;
}

TEST(EventText, LeefAndFlattening)
{
    EXPECT_EQ(leefAttribute("k", "v"), "k=v\t");
    // Tab, CR and LF inside a LEEF value each become one space, so the trailing tab stays the only
    // separator.
    EXPECT_EQ(leefAttribute("k", "a\tb\rc\nd"), "k=a b c d\t");
    std::ostringstream out;
    // Unlike leefAttribute, writeFlattened keeps the tab, so "a\r\nb\tc" gives "a  b\tc".
    writeFlattened(out, "a\r\nb\tc");
    EXPECT_EQ(out.str(), "a  b\tc");
    // The space, DEL and each of the two bytes \xc3\xa9 become one underscore, four in all.
    EXPECT_EQ(syslogAppName("Vexil Agent\x7f\xc3\xa9"), "Vexil_Agent___");
    // An empty name gives "-", the syslog nil value.
    EXPECT_EQ(syslogAppName(""), "-");
    // toTimeT drops the 0.25 s fraction that rfc5424Timestamp shows below.
    EXPECT_EQ(toTimeT(fixedTime()), 1709622489);
}

TEST(Event, TimeTexts)
{
    auto event = heartBeat();
    // The syslog form has no year and no fraction, while the RFC 5424 form always has six fraction
    // digits and Z in UTC.
    EXPECT_EQ(event->syslogTimestamp(), "Mar 05 07:08:09");
    EXPECT_EQ(event->dateTimeText(" "), "2024-03-05 07:08:09");
    EXPECT_EQ(event->rfc5424Timestamp(), "2024-03-05T07:08:09.250000Z");

    using namespace std::chrono;
    // On a whole second the fraction is left out entirely.
    event->setEventTime(time_point_cast<microseconds>(sys_days{year{2024} / January / 31} + hours{12}));
    EXPECT_EQ(event->rfc5424Timestamp(), "2024-01-31T12:00:00Z");
    // A fraction of 7 µs is zero-padded to six digits: .000007.
    event->setEventTime(fixedTime() - microseconds{250000} + microseconds{7});
    EXPECT_EQ(event->rfc5424Timestamp(), "2024-03-05T07:08:09.000007Z");
}

TEST(Event, LocalTimeTexts)
{
    auto event = heartBeat();
    // Local time is used only once useUtc is false, and the zone is read at each render.
    event->setUseUtc(false);
    {
        // The POSIX TZ sign is inverted: "XXX-02:00" lies two hours east, so 07:08:09 UTC renders
        // as 09:08:09 with +02:00.
        TimeZone zone("XXX-02:00");
        EXPECT_EQ(event->rfc5424Timestamp(), "2024-03-05T09:08:09.250000+02:00");
        EXPECT_EQ(event->syslogTimestamp(), "Mar 05 09:08:09");
    }
    {
        // "YYY+05:30" lies 5 h 30 west: 07:08:09 minus 5:30 gives 01:38:09 with -05:30.
        TimeZone zone("YYY+05:30");
        EXPECT_EQ(event->rfc5424Timestamp(), "2024-03-05T01:38:09.250000-05:30");
        EXPECT_EQ(event->dateTimeText("T"), "2024-03-05T01:38:09");
    }
}

// The C library empties the zone names for a moment while it loads a zone file: local times rendered meanwhile
// on another thread (the delivery worker) must not throw, and come out in one of the zones set (UTC in between).
TEST(Event, LocalTimeWhileAnotherThreadLoadsTheZone)
{
    const auto event = heartBeat();
    event->setUseUtc(false);
    std::atomic<bool> stop{false};
    std::string failure;
    std::thread renderer([&] {
        try {
            while (!stop.load()) {
                const std::string text = event->syslogTimestamp();
                // On March 5, Berlin is UTC+1 (08:08), New York is UTC-5 (02:08), and UTC gives
                // 07:08.
                if (text != "Mar 05 08:08:09" && text != "Mar 05 02:08:09" && text != "Mar 05 07:08:09") {
                    failure = "unexpected local time " + text;
                    return;
                }
            }
        } catch (const std::exception& error) {
            failure = error.what();
        }
    });
    // Each iteration builds and drops a TimeZone, alternating the two zones, and stops early once
    // the renderer reports a failure.
    for (int i = 0; i < 4000 && failure.empty(); ++i) {
        TimeZone zone(i % 2 == 0 ? "Europe/Berlin" : "America/New_York");
    }
    // The renderer is joined before failure is checked.
    stop = true;
    renderer.join();
    EXPECT_EQ(failure, "");
}

TEST(Event, LocalTimeInVexilV2)
{
    TimeZone zone("XXX-02:00");
    auto event = auditEvent();
    event->setUseUtc(false);
    // VEXIL_V2 carries both SystemTime in UTC and LocalTime with its offset inside TimeCreated.
    std::string line = event->format(formatOf(OutputFormatType::VEXIL_V2));
    EXPECT_NE(line.find(R"("TimeCreated":{"SystemTime":"2024-03-05T07:08:09.250000Z",)"
                        R"("LocalTime":"2024-03-05T09:08:09.250000+02:00"}}}} )"),
              std::string::npos)
        << line;
    // The data-only JSON never carries the system part, whatever the time zone.
    std::string json = event->format(formatOf(OutputFormatType::JSON));
    EXPECT_EQ(json.find("System"), std::string::npos);
    // The JSON line still starts with a syslog header in local time. Under RFC 5424, PRI 134 is
    // facility 16 times 8 plus severity 6.
    EXPECT_EQ(json.rfind("<134>1 2024-03-05T09:08:09.250000+02:00 ", 0), 0u) << json;
}

TEST(Event, ChecksumCoversTheTextBeforeItsDelimiter)
{
    // Every delimited format, with an event source id, verified by an independent SHA3-512.
    for (auto type : {OutputFormatType::VEXIL, OutputFormatType::SYSLOG, OutputFormatType::SYSLOG_ALT,
                      OutputFormatType::SYSLOG_5424}) {
        // New events are built for each format, because setEventSourceId changes the event.
        for (auto event : std::initializer_list<std::shared_ptr<Event>>{auditEvent(), heartBeat()}) {
            event->setEventSourceId(1, "abc");
            auto format = formatOf(type);
            format.checksum = true;
            // With "," as the delimiter, each field is found as ",Name=".
            format.setDelimiter(",");
            std::string line = event->format(format);
            auto at = line.find(",EventChecksum=");
            ASSERT_NE(at, std::string::npos) << line;
            // 18 is the length of ",EventSourceId=abc", so the source id must directly precede the
            // checksum.
            EXPECT_EQ(line.substr(at - 18, 18), ",EventSourceId=abc");
            // 15 is the length of ",EventChecksum=". The rest is 128 hex digits of SHA3-512 plus
            // the line's '\n', 129 in all.
            std::string digest = line.substr(at + 15);
            ASSERT_EQ(digest.size(), 129u) << line;
            EXPECT_EQ(digest.back(), '\n');
            // Python hashes exactly the bytes before the checksum's delimiter, and print's '\n'
            // matches the line end.
            auto python = runPython("import hashlib,sys; print(hashlib.sha3_512(sys.stdin.buffer.read()).hexdigest())",
                                    {}, line.substr(0, at));
            EXPECT_EQ(python.out, digest) << line;
        }
    }
}

TEST(Event, EventSourceIdOnlyWithNonZeroType)
{
    auto event = heartBeat();
    // A type of 0 suppresses the id even when its text is set.
    event->setEventSourceId(0, "abc");
    EXPECT_EQ(event->format(formatOf(OutputFormatType::VEXIL)).find("EventSourceId"), std::string::npos);

    auto withId = heartBeat();
    withId->setEventSourceId(1, "abc");
    std::string vexil = withId->format(formatOf(OutputFormatType::VEXIL));
    EXPECT_TRUE(vexil.ends_with("\tEventSourceId=abc\n")) << vexil;
    // CEF and LEEF never carry the id's text.
    for (auto type : {OutputFormatType::CEF, OutputFormatType::LEEF})
        EXPECT_EQ(withId->format(formatOf(type)).find("abc"), std::string::npos);
    // The id is appended as the last data member, and checksumAt is empty since no checksum was
    // asked for.
    EXPECT_EQ(inspectJsonLine(withId->format(formatOf(OutputFormatType::JSON))),
              R"({"data":["AgentName","AgentVersion","Message","EventSourceId"],"checksumAt":""})"
              "\n");
}

TEST(Event, SyslogPriority)
{
    struct Case {
        std::uint8_t facility;
        std::int32_t severity;
        const char* prefix;
    } cases[] = {{1, 4, "<12>"}, {1, 8, "<8>"}, {0, 0, "<0>"}, {23, 7, "<191>"}};
    for (const auto& c : cases) {
        auto record = auditRecord();
        record.attributes.syslogSeverity = c.severity;
        auto format = formatOf(OutputFormatType::SYSLOG);
        format.syslogFacility = c.facility;
        std::string line = auditEvent(record)->format(format);
        EXPECT_EQ(line.rfind(c.prefix, 0), 0u) << line;
        EXPECT_NE(line.find("MSSQLLog\t" + std::to_string(c.severity) + "\t"), std::string::npos) << line;
    }
}

TEST(Event, UnknownTypeIsTheCacheText)
{
    auto event = auditEvent();
    // An OutputFormatType of value 8 falls back to toString(), the cached text, which has no line
    // end.
    EXPECT_EQ(event->format(formatOf(static_cast<OutputFormatType>(8))), event->toString());
    EXPECT_EQ(event->toString().back(), 'a');  // no line end
}

TEST(Event, MergeTreeTurnsRepeatedKeysIntoArrays)
{
    auto event = heartBeat();
    boost::property_tree::ptree first, second, repeated, tree;
    first.put("x", "1");
    second.put("x", "3");
    second.put("y", "4");
    repeated.add("n", "1");
    repeated.add("n", "2");
    tree.add_child("a", first);
    tree.put("b", "2");
    tree.add_child("c", repeated);
    // "a" now appears twice, before and after "b" and "c".
    tree.add_child("a", second);
    // mergeTree rewrites the tree in place. Repeated siblings become one key whose value is an
    // array in order of appearance, placed where the last occurrence stood, so "a" moves after
    // "c".
    event->mergeTree(tree);
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, false);
    EXPECT_EQ(out.str(), R"({"b":"2","c":{"n":["1","2"]},"a":[{"x":"1"},{"x":"3","y":"4"}]})"
                         "\n");
}

TEST(Event, DebugLogCarriesJsonLinesWithoutChecksum)
{
    // Both the trace level and debugLoggingActive must be on for lines to be logged, and the later
    // event shows that clearing the flag stops them.
    setLogLevel("", Severity::trace);
    LogCapture capture;
    debugLoggingActive = true;
    auto event = heartBeat();
    std::string plain = event->format(formatOf(OutputFormatType::JSON));
    std::string v2 = event->format(formatOf(OutputFormatType::VEXIL_V2));
    auto format = formatOf(OutputFormatType::JSON);
    format.checksum = true;
    std::string summed = event->format(format);
    debugLoggingActive = false;
    std::string afterwards = auditEvent()->format(formatOf(OutputFormatType::JSON));

    EXPECT_TRUE(capture.contains(plain, "---", "debug")) << capture.all();
    EXPECT_TRUE(capture.contains(v2, "---", "debug")) << capture.all();
    // A JSON line with a checksum is never logged.
    EXPECT_FALSE(capture.contains(summed)) << capture.all();
    EXPECT_FALSE(capture.contains(afterwards)) << capture.all();
}

// The JSON of the JSON and VEXIL_V2 lines is written without the property tree's writer; it must stay byte for
// byte what that writer makes, whatever bytes the audit row holds.
// The JSON of an audit event is written straight from its fields; the property tree's writer is what it must match,
// member for member and byte for byte, in JSON and VEXIL_V2, with and without the optional members.
TEST(Event, JsonTextIsWhatThePropertyTreeWriterMakes)
{
    std::string every;
    // Every byte value except NUL goes into one statement.
    for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
    AuditRowRecord full = auditRecord();
    full.roleName = "db_owner";
    full.targetUserName = "bob";
    full.targetLoginName = "bob\tlogin";
    full.permissions = 17;
    full.error = 18456;
    full.errorText = "Login failed for \"sa\"";
    full.transactionId = 991;
    // Only eventClass is set, so the optional members are absent.
    AuditRowRecord sparse;
    sparse.eventClass = "20";
    struct Case {
        AuditRowRecord record;
        std::string statement;
        bool utc;
        std::int32_t sourceIdType;
    } cases[] = {
        {auditRecord(), "plain", true, 0},
        {auditRecord(), every, false, 0},
        {auditRecord(), "\"quoted\" / \\ \x7f end\ttab", true, 1},
        {full, "UPDATE t SET a = 1\r\nWHERE b = 2", false, 2},
        {sparse, "", true, 1},
        {sparse, "", false, 0},
    };
    for (const auto& c : cases) {
        auto event = auditEvent(c.record, c.statement);
        event->setUseUtc(c.utc);
        // The id text holds a quote, a slash and the control byte \x01 to exercise escaping.
        if (c.sourceIdType != 0) event->setEventSourceId(c.sourceIdType, "src \"7\"/\x01");
        // The twin keeps the default time setting, and its timestamp is what SystemTime must hold.
        auto utcTwin = auditEvent(c.record, c.statement);
        const std::string systemTime = utcTwin->rfc5424Timestamp();

        for (const bool withTime : {false, true}) {
            // buildTree has no time and no source id, so the test adds the members the formats are
            // expected to add.
            boost::property_tree::ptree tree = event->buildTree();
            if (withTime) {
                tree.put("Event.System.TimeCreated.SystemTime", systemTime);
                if (!c.utc) tree.put("Event.System.TimeCreated.LocalTime", event->rfc5424Timestamp());
            }
            if (c.sourceIdType != 0) tree.put("Event.Data.EventSourceId", "src \"7\"/\x01");
            std::ostringstream written;
            boost::property_tree::write_json(written, tree, false);
            std::string expected = written.str();
            // The newline the writer appends becomes a space, giving the "} " end seen in
            // VEXIL_V2, and the line's own '\n' is added back below.
            for (char& ch : expected) {
                if (ch == '\r' || ch == '\n') ch = ' ';
                if (withTime && ch == '\t') ch = ' ';
            }
            const auto type = withTime ? OutputFormatType::VEXIL_V2 : OutputFormatType::JSON;
            const std::string line = event->format(test::formatOf(type));
            // Comparing from the first '{' skips any header in front of the JSON.
            const auto start = line.find('{');
            ASSERT_NE(start, std::string::npos);
            EXPECT_EQ(line.substr(start), expected + "\n") << outputFormatName(type) << " of " << c.statement;
        }
    }
}
