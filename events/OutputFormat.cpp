/*
 * Implements the delimiter, description and name lookups of OutputFormat from static tables built
 * on first use. The delimiter table maps the four named kinds to their text in both directions.
 * setDelimiter uses it to recognise a known text, and delimiterText uses it to turn a kind back
 * into text; any other text is kept as a custom delimiter. The facility, severity and format-name
 * tables feed describe, the name conversions, and the copies returned by syslogFacilityNames and
 * syslogSeverityNames.
 */
#include "events/OutputFormat.h"

#include <boost/algorithm/string/predicate.hpp>

#include <stdexcept>
#include <utility>
#include <vector>

namespace Vexil {

namespace {

struct DelimiterTable {
    std::map<DelimiterType, std::string> textOf;
    std::map<std::string, DelimiterType> kindOf;
};

const DelimiterTable& delimiterTable()
{
    // A function-local static is initialised once, even when the first calls come from several
    // threads at the same time.
    static const DelimiterTable table = [] {
        DelimiterTable t;
        // Both maps are filled from the same pairs, so each stays the inverse of the other.
        for (const auto& [kind, text] : std::vector<std::pair<DelimiterType, std::string>>{
                 {DelimiterType::TAB, "\t"}, {DelimiterType::COMMA, ","}, {DelimiterType::PIPE, "|"},
                 {DelimiterType::SPACE, " "}}) {
            t.textOf.emplace(kind, text);
            t.kindOf.emplace(text, kind);
        }
        return t;
    }();
    return table;
}

const std::map<std::uint8_t, std::string>& facilityTable()
{
    // Numbers 12 to 15 and above 23 have no entry, so describe's at() throws std::out_of_range for
    // them.
    static const std::map<std::uint8_t, std::string> table{
        {0, "Kernel"},  {1, "User"},    {2, "Mail"},    {3, "Daemon"},  {4, "Auth"},    {5, "Syslog"},
        {6, "Lpr"},     {7, "News"},    {8, "UUCP"},    {9, "Cron"},    {10, "Authpriv"}, {11, "Ftp"},
        {16, "Local0"}, {17, "Local1"}, {18, "Local2"}, {19, "Local3"}, {20, "Local4"}, {21, "Local5"},
        {22, "Local6"}, {23, "Local7"}};
    return table;
}

const std::map<std::uint8_t, std::string>& severityTable()
{
    // Besides 0 to 7 there is an entry for 8.
    static const std::map<std::uint8_t, std::string> table{
        {0, "Emergency"}, {1, "Alert"},       {2, "Critical"}, {3, "Error"},  {4, "Warning"},
        {5, "Notice"},    {6, "Information"}, {7, "Debug"},    {8, "DYNAMIC"}};
    return table;
}

// Names in the order parseOutputFormat tries them.
const std::vector<std::pair<OutputFormatType, std::string>>& formatNames()
{
    static const std::vector<std::pair<OutputFormatType, std::string>> names{
        {OutputFormatType::VEXIL, "VEXIL"},   {OutputFormatType::VEXIL_V2, "VEXIL_V2"},
        {OutputFormatType::SYSLOG, "SYSLOG"}, {OutputFormatType::SYSLOG_ALT, "SYSLOG_ALT"},
        {OutputFormatType::CEF, "CEF"},       {OutputFormatType::LEEF, "LEEF"},
        {OutputFormatType::SYSLOG_5424, "SYSLOG_5424"}, {OutputFormatType::JSON, "JSON"}};
    return names;
}

}  // namespace

void OutputFormat::setDelimiter(const std::string& text)
{
    std::string delimiter = text;
    // Only these exact escape texts are translated. For example, "\\x009" becomes a tab and then
    // TAB, "|" becomes PIPE, and ";" becomes CUSTOM with customDelimiter ";".
    if (delimiter == "\\x009") delimiter = "\t";
    else if (delimiter == "\\x020") delimiter = " ";

    const auto& kinds = delimiterTable().kindOf;
    if (auto it = kinds.find(delimiter); it != kinds.end()) {
        delimiterType = it->second;
        return;
    }
    // Any unrecognised text, including an empty one, becomes the custom delimiter.
    delimiterType = DelimiterType::CUSTOM;
    customDelimiter = delimiter;
}

const std::string& OutputFormat::delimiterText() const
{
    // For CUSTOM, the stored text is returned as is.
    if (delimiterType == DelimiterType::CUSTOM) return customDelimiter;
    const auto& texts = delimiterTable().textOf;
    auto it = texts.find(delimiterType);
    // A delimiterType that is missing from the table falls back to customDelimiter.
    return it != texts.end() ? it->second : customDelimiter;
}

std::string OutputFormat::describe() const
{
    // For example, facility 16 gives "SYSLOG:facility:16(Local0)".
    auto syslogPart = [this](const char* prefix) {
        return std::string(prefix) + ":facility:" + std::to_string(syslogFacility) + "(" +
               facilityTable().at(syslogFacility) + ")";
    };
    // This builds the CEF or LEEF header: the format version, then vendor, product and version,
    // each in parentheses and followed by a colon.
    auto headerPart = [this](const char* prefix, const std::string& formatVersion) {
        return std::string(prefix) + "Version:(" + formatVersion + "):DeviceVendor:(" + vendor + "):DeviceProduct:(" +
               product + "):DeviceVersion:(" + version + "):";
    };
    switch (type) {
    // nativeVersion is printed as a number, for example "VEXIL:v2".
    case OutputFormatType::VEXIL: return "VEXIL:v" + std::to_string(nativeVersion);
    case OutputFormatType::VEXIL_V2: return "VEXIL_V2:v" + std::to_string(nativeVersion);
    case OutputFormatType::SYSLOG: return syslogPart("SYSLOG:");
    case OutputFormatType::SYSLOG_ALT: return syslogPart("SYSLOG_ALT:");
    case OutputFormatType::SYSLOG_5424: return syslogPart("SYSLOG_5424:");
    // JSON is described by its syslog facility, like the three syslog types.
    case OutputFormatType::JSON: return syslogPart("JSON:");
    case OutputFormatType::CEF: return headerPart("CEF:", cefVersion);
    case OutputFormatType::LEEF: return headerPart("LEEF:", leefVersion);
    }
    // A type value outside the enumerators gives an empty description.
    return {};
}

std::string outputFormatName(OutputFormatType type)
{
    for (const auto& [value, name] : formatNames()) {
        if (value == type) return name;
    }
    // Any type not found in formatNames is named "VEXIL".
    return "VEXIL";
}

OutputFormatType parseOutputFormat(const std::string& text)
{
    for (const auto& [value, name] : formatNames()) {
        // The first case-insensitive match wins; for example, "syslog_alt" gives SYSLOG_ALT.
        if (boost::algorithm::iequals(text, name)) return value;
    }
    throw std::out_of_range("Unknown Format String:" + text);
}

OutputFormatType clampOutputFormatType(std::uint32_t number)
{
    // This relies on JSON being the highest value, 7.
    return number <= static_cast<std::uint32_t>(OutputFormatType::JSON) ? static_cast<OutputFormatType>(number)
                                                                         : OutputFormatType::VEXIL;
}

OutputFormatType outputFormatTypeFromNumber(std::int32_t number)
{
    // Negative numbers wrap to large unsigned values and so clamp to VEXIL; for example, -1
    // becomes 4294967295 and then VEXIL.
    return clampOutputFormatType(static_cast<std::uint32_t>(number));
}

// Returns a copy, so callers cannot change the shared table.
std::map<std::uint8_t, std::string> syslogFacilityNames() { return facilityTable(); }

std::map<std::uint8_t, std::string> syslogSeverityNames() { return severityTable(); }

}  // namespace Vexil
