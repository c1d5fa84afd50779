#pragma once
// Text helpers shared by the event renderings.

#include <chrono>
#include <ctime>
#include <ostream>
#include <string>
#include <string_view>

namespace Vexil {

using EventClock = std::chrono::system_clock;
using EventTime = std::chrono::time_point<EventClock, std::chrono::microseconds>;

// English three-letter month name of tm_mon (0 is "Jan").
const char* monthAbbreviation(int month);

// Whole seconds since the epoch; microseconds are dropped.
std::time_t toTimeT(EventTime time);

// Two decimal digits, zero-padded (more when the value needs them), as "%02d" writes them.
void appendTwoDigits(std::string& out, int value);
// A decimal number.
void appendNumber(std::string& out, long long value);

// CEF escaping. Header fields: backslash and pipe. Extension values: backslash and equals sign. Line breaks become
// blanks in both, so no value can end the line, open a header field or start an extension key.
std::string escapeCef(std::string_view text, bool header);
void appendCefEscaped(std::string& out, std::string_view text, bool header);

// A LEEF attribute: key, "=", value and the TAB that separates attributes. TAB, CR and LF in the value become blanks,
// so a value cannot add attributes of its own.
std::string leefAttribute(std::string_view key, std::string_view value);
void appendLeefAttribute(std::string& out, std::string_view key, std::string_view value);
// The same flattening, for values written without a trailing TAB.
std::string leefValue(std::string_view value);

// Appends the text as a JSON string, quotes included, with the escapes of the property tree's JSON writer: quote,
// backslash, slash and control bytes; bytes outside ASCII as they are.
void appendJsonString(std::string& out, std::string_view text);

// Writes (appends) the text with every CR and every LF replaced by one blank.
void writeFlattened(std::ostream& stream, const std::string& text);
void appendFlattened(std::string& out, std::string_view text);

// A printable RFC 5424 header token: bytes outside 33..126 become "_", and an empty text the NILVALUE "-".
std::string syslogAppName(std::string_view text);
void appendSyslogAppName(std::string& out, std::string_view text);

}  // namespace Vexil
