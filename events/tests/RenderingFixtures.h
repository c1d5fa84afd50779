/*
 * Builds the fixed inputs the rendering tests share: one event time with a sub-second part, output
 * formats that differ only in their type, a fully filled audit row, and audit and heartbeat events
 * that carry that time with UTC output on. inspectJsonLine hands one rendered line to an embedded
 * Python script and returns its one-line JSON report, so tests can check the order of the Data
 * members, where EventChecksum sits and whether the checksum matches. TimeZone sets TZ for one
 * scope and puts the old value back.
 */
#pragma once
// Fixed events and output formats for the rendering tests.

#include "events/HeartBeatEvent.h"
#include "events/OutputFormat.h"
#include "events/WindowsMSSQLAgentEvent.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

namespace Vexil::test {

// 2024-03-05 07:08:09.250000 UTC.
inline EventTime fixedTime()
{
    using namespace std::chrono;
    // Casting to microseconds keeps the 250000 µs part, so renderers that print fractions of a
    // second have a nonzero value to show.
    return time_point_cast<microseconds>(sys_days{year{2024} / March / 5} + hours{7} + minutes{8} + seconds{9} +
                                         microseconds{250000});
}

inline OutputFormat formatOf(OutputFormatType type)
{
    OutputFormat format;
    // Every other field is the same on each call, so the outputs of two format types differ only
    // by how each type renders.
    format.type = type;
    format.syslogFacility = 16;
    format.product = "Vexil Agent";
    format.version = "5.8.1";
    return format;
}

inline AuditRowRecord auditRecord()
{
    AuditRowRecord record;
    record.eventClass = "14";
    record.loginName = "sa";
    record.sqlVersion = "15.0.2000";
    record.startTime = "2024-01-02 03:04:05.123";
    record.ntUserName = "alice";
    record.sessionLoginName = "sa";
    record.instanceDatabase = "MSSQLSERVER/master";
    record.objectName = "accounts";
    record.dbUserName = "dbo";
    record.hostName = "WS01";
    record.applicationName = "SSMS";
    record.success = 1;
    record.attributes = EventLevels{2, 5, 3, 6, 7, 8};
    record.spid = "52";
    record.eventSubClass = "1";
    return record;
}

// The default record is built afresh on each call. The fixed time and the UTC flag are set after
// setFromRecord, so they are the last values written, whatever the record supplies.
inline std::shared_ptr<WindowsMSSQLAgentEvent> auditEvent(const AuditRowRecord& record = auditRecord(),
                                                          const std::string& text = "SELECT * FROM dbo.accounts")
{
    auto event = std::make_shared<WindowsMSSQLAgentEvent>("MSSQLLog", text, "10.0.0.5");
    event->setFromRecord(record);
    event->setEventTime(fixedTime());
    event->setUseUtc(true);
    return event;
}

inline std::shared_ptr<HeartBeatEvent> heartBeat(const std::string& level = "INFO",
                                                 const std::string& message = "Events per second: 3")
{
    auto event = std::make_shared<HeartBeatEvent>("10.0.0.5", level, "MSSQL", "5.8.1", message);
    event->setEventTime(fixedTime());
    event->setUseUtc(true);
    return event;
}

// Reads a JSON line (with or without a header before the first brace) with Debian's Python. Prints the members of
// Event.Data in order, the path of the member EventChecksum, and whether the checksum verifies once that member is
// taken out again.
inline std::string inspectJsonLine(const std::string& line)
{
    // The script accepts exactly one line ending in a newline and parses JSON from the first
    // brace, so any header before it is skipped. The search is depth-first and returns the slash
    // path of the first object that holds EventChecksum. Verification cuts out the exact text made
    // of a comma, the key, a colon, a space and 128 hex digits. It then compares the SHA3-512 of
    // what is left with those digits. When that text is not found, the key "verified" is left out
    // of the report.
    static const char* script = R"PY(
import hashlib, json, re, sys
line = sys.stdin.buffer.read().decode("utf-8")
assert line.endswith("\n") and line.count("\n") == 1, "not one line"
body = line[:-1]
doc = json.loads(body[body.index("{"):])
def where(node, path):
    if isinstance(node, dict):
        for key, value in node.items():
            if key == "EventChecksum":
                return path
            found = where(value, path + "/" + key)
            if found:
                return found
    return ""
out = {"data": list(doc["Event"]["Data"].keys()), "checksumAt": where(doc, "")}
match = re.search(r',"EventChecksum": "([0-9a-f]{128})"', body)
if match:
    rest = body[:match.start()] + body[match.end():]
    out["verified"] = hashlib.sha3_512(rest.encode("utf-8")).hexdigest() == match.group(1)
print(json.dumps(out, separators=(",", ":")))
)PY";
    // A nonzero exit, such as a failed assert in the script, records a test failure with its
    // stderr, but the standard output is still returned.
    auto result = runPython(script, {}, line);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

// Sets TZ for its life.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
    {
        // saved_ stays empty when TZ was unset, so the destructor knows to unset it rather than
        // set it to an empty value.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", zone, 1);
        // tzset makes the C library read TZ again. Without it, local time conversions could keep
        // using the old zone.
        tzset();
    }
    ~TimeZone()
    {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> saved_;
};

}  // namespace Vexil::test
