/*
 * Checks OutputFormat's description strings, its defaults, how it reads delimiter text, the
 * conversions of format types to and from names and numbers, and the syslog facility and severity
 * tables. describe() is tried for every type, including a value past the last one, which gives an
 * empty string. It is also tried for a facility number with no name, which throws only for the
 * syslog types and JSON. Names parse without regard to case but otherwise exactly, and numbers
 * outside 0..7 fall back to VEXIL.
 */
#include "events/OutputFormat.h"

#include <gtest/gtest.h>

#include <stdexcept>

using Vexil::DelimiterType;
using Vexil::OutputFormat;
using Vexil::OutputFormatType;

TEST(OutputFormat, DescribeEveryType)
{
    // product and version are fixed at "P" and "V" below, so the CEF and LEEF descriptions embed
    // them.
    struct Case {
        OutputFormatType type;
        std::uint8_t facility;
        const char* expected;
    } cases[] = {
        {OutputFormatType::VEXIL, 0, "VEXIL:v0"},
        {OutputFormatType::VEXIL_V2, 0, "VEXIL_V2:v0"},
        {OutputFormatType::SYSLOG, 1, "SYSLOG::facility:1(User)"},
        {OutputFormatType::SYSLOG_ALT, 16, "SYSLOG_ALT::facility:16(Local0)"},
        {OutputFormatType::SYSLOG_5424, 23, "SYSLOG_5424::facility:23(Local7)"},
        {OutputFormatType::JSON, 0, "JSON::facility:0(Kernel)"},
        {OutputFormatType::CEF, 0,
         "CEF:Version:(0):DeviceVendor:(Quarrow Systems):DeviceProduct:(P):DeviceVersion:(V):"},
        {OutputFormatType::LEEF, 0,
         "LEEF:Version:(1.0):DeviceVendor:(Quarrow Systems):DeviceProduct:(P):DeviceVersion:(V):"},
        {static_cast<OutputFormatType>(8), 0, ""},
    };
    // Value 8 is one past JSON (7), and describe gives an empty string for it.
    for (const auto& c : cases) {
        OutputFormat format;
        format.type = c.type;
        format.syslogFacility = c.facility;
        format.product = "P";
        format.version = "V";
        EXPECT_EQ(format.describe(), c.expected) << static_cast<int>(c.type);
    }

    OutputFormat native;
    // The default type is VEXIL, whose description carries nativeVersion as a decimal number.
    native.nativeVersion = 12;
    EXPECT_EQ(native.describe(), "VEXIL:v12");  // a number, never a raw byte
}

TEST(OutputFormat, DescribeUnnamedFacilityThrowsOnlyForSyslogFamily)
{
    OutputFormat format;
    // Facility 12 has no name in the table; VEXIL ignores the facility, so describe does not
    // throw.
    format.syslogFacility = 12;
    EXPECT_EQ(format.describe(), "VEXIL:v0");
    for (auto type : {OutputFormatType::SYSLOG, OutputFormatType::SYSLOG_ALT, OutputFormatType::SYSLOG_5424,
                      OutputFormatType::JSON}) {
        format.type = type;
        // These types name the facility in their description, so an unnamed one throws
        // out_of_range.
        EXPECT_THROW(format.describe(), std::out_of_range);
    }
}

TEST(OutputFormat, Defaults)
{
    OutputFormat format;
    EXPECT_EQ(format.type, OutputFormatType::VEXIL);
    EXPECT_EQ(format.vendor, "Quarrow Systems");
    EXPECT_EQ(format.syslogVersion, "1");
    EXPECT_EQ(format.cefVersion, "0");
    EXPECT_EQ(format.leefVersion, "1.0");
    EXPECT_EQ(format.delimiterType, DelimiterType::TAB);
    EXPECT_EQ(format.delimiterText(), "\t");
    EXPECT_FALSE(format.checksum);
    EXPECT_FALSE(format.syslogTagTerminator);
}

TEST(OutputFormat, SetDelimiter)
{
    struct Case {
        std::string text;
        DelimiterType type;
        std::string delimiter;
    } cases[] = {
        {"\\x009", DelimiterType::TAB, "\t"}, {"\t", DelimiterType::TAB, "\t"},
        {"\\x020", DelimiterType::SPACE, " "}, {",", DelimiterType::COMMA, ","},
        {"|", DelimiterType::PIPE, "|"},     {" ", DelimiterType::SPACE, " "},
        {";;", DelimiterType::CUSTOM, ";;"}, {"", DelimiterType::CUSTOM, ""},
        {"\\x0099", DelimiterType::CUSTOM, "\\x0099"},
    };
    // The listed literal and escaped texts pick a named type; any other text, even an empty one or
    // a longer escape, becomes CUSTOM and is kept verbatim.
    for (const auto& c : cases) {
        OutputFormat format;
        format.setDelimiter(c.text);
        EXPECT_EQ(format.delimiterType, c.type) << c.text;
        EXPECT_EQ(format.delimiterText(), c.delimiter) << c.text;
    }

    // Switching back to a named type leaves customDelimiter as it was, while delimiterText follows
    // the type.
    OutputFormat format;
    format.setDelimiter(";;");
    format.setDelimiter(",");
    EXPECT_EQ(format.delimiterText(), ",");
    EXPECT_EQ(format.customDelimiter, ";;");
}

TEST(OutputFormat, NamesAndNumbers)
{
    EXPECT_EQ(Vexil::parseOutputFormat("vexil_v2"), OutputFormatType::VEXIL_V2);
    EXPECT_EQ(Vexil::parseOutputFormat("Syslog_5424"), OutputFormatType::SYSLOG_5424);
    EXPECT_EQ(Vexil::parseOutputFormat("json"), OutputFormatType::JSON);
    // try/catch is used rather than EXPECT_THROW so the message text can be checked.
    try {
        Vexil::parseOutputFormat("SYSLOG5424");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Unknown Format String:SYSLOG5424");
    }
    // A trailing space is not trimmed, so the name is unknown.
    EXPECT_THROW(Vexil::parseOutputFormat("SYSLOG "), std::out_of_range);

    // For 0..7, the name parses back to its type, and clamping leaves valid numbers unchanged.
    for (int n = 0; n <= 7; ++n) {
        auto type = static_cast<OutputFormatType>(n);
        EXPECT_EQ(Vexil::parseOutputFormat(Vexil::outputFormatName(type)), type);
        EXPECT_EQ(Vexil::clampOutputFormatType(n), type);
    }
    // Out-of-range values fall back to VEXIL in every conversion, including -1 and 0xffffffff.
    EXPECT_EQ(Vexil::outputFormatName(static_cast<OutputFormatType>(9)), "VEXIL");
    EXPECT_EQ(Vexil::clampOutputFormatType(8), OutputFormatType::VEXIL);
    EXPECT_EQ(Vexil::clampOutputFormatType(0xffffffffu), OutputFormatType::VEXIL);
    EXPECT_EQ(Vexil::outputFormatTypeFromNumber(7), OutputFormatType::JSON);
    EXPECT_EQ(Vexil::outputFormatTypeFromNumber(-1), OutputFormatType::VEXIL);
}

TEST(OutputFormat, Tables)
{
    auto facilities = Vexil::syslogFacilityNames();
    // 20 facilities are named and 12 is missing. The severities have 9 entries: the syslog 0..7
    // plus 8, "DYNAMIC".
    EXPECT_EQ(facilities.size(), 20u);
    EXPECT_EQ(facilities.count(12), 0u);
    EXPECT_EQ(facilities.at(10), "Authpriv");
    EXPECT_EQ(facilities.at(8), "UUCP");
    auto severities = Vexil::syslogSeverityNames();
    EXPECT_EQ(severities.size(), 9u);
    EXPECT_EQ(severities.at(6), "Information");
    EXPECT_EQ(severities.at(8), "DYNAMIC");
}
