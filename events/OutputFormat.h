#pragma once
// How events are rendered for one destination, and the tables that go with it.

#include <cstdint>
#include <map>
#include <string>

namespace Vexil {

enum class OutputFormatType : std::int32_t {
    VEXIL = 0,
    SYSLOG = 1,
    SYSLOG_ALT = 2,
    CEF = 3,
    LEEF = 4,
    SYSLOG_5424 = 5,
    VEXIL_V2 = 6,
    JSON = 7,
};

enum class DelimiterType : std::int32_t { TAB = 0, COMMA = 1, PIPE = 2, SPACE = 3, CUSTOM = 4 };

// Part of a destination's configuration: copied with it and compared with it.
class OutputFormat {
public:
    OutputFormat() = default;

    OutputFormatType type = OutputFormatType::VEXIL;
    std::string vendor = "Quarrow Systems";
    std::string product;
    std::string version;
    std::uint8_t nativeVersion = 0;
    std::uint8_t syslogFacility = 0;
    std::string syslogVersion = "1";
    bool syslogTagTerminator = false;
    std::string cefVersion = "0";
    std::string leefVersion = "1.0";
    DelimiterType delimiterType = DelimiterType::TAB;
    std::string customDelimiter;
    bool checksum = false;

    // The configured delimiter text ("\x009" and "\x020" stand for TAB and blank). Never fails.
    void setDelimiter(const std::string& text);
    const std::string& delimiterText() const;

    // The format's part of a destination description; it names queues and cache files, so it must never change.
    // Throws std::out_of_range for a syslog-family type whose facility has no name.
    std::string describe() const;

    bool operator==(const OutputFormat&) const = default;
};

// "VEXIL" for anything outside 1..7.
std::string outputFormatName(OutputFormatType type);
// Case-insensitive name lookup; throws std::out_of_range "Unknown Format String:<text>".
OutputFormatType parseOutputFormat(const std::string& text);
// Stored format numbers: 0..7 are kept, anything else is the native format.
OutputFormatType clampOutputFormatType(std::uint32_t number);
OutputFormatType outputFormatTypeFromNumber(std::int32_t number);

std::map<std::uint8_t, std::string> syslogFacilityNames();
std::map<std::uint8_t, std::string> syslogSeverityNames();

}  // namespace Vexil
