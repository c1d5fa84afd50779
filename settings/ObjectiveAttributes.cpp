/*
 * Parses and rebuilds the alert-level list at the head of an objective. parse splits the list on
 * commas and checks each of the first six items with its criticality validator. A failing item is
 * replaced by a value derived from the native level, item 0, which itself becomes "0" when it
 * fails. toValues converts the repaired texts to numbers. rewriteAuditPolicyCriticalities runs
 * parse on the text before the first TAB and rebuilds the list with the single syslog level
 * written three times.
 */
#include "settings/ObjectiveAttributes.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "settings/CriticalityValidators.h"

#include <locale>
#include <stdexcept>
#include <vector>

VEXIL_FILE_LOGGER();

namespace Vexil {

namespace {

// Padding to this count lets parse index items 0 to 5 without size checks.
constexpr std::size_t itemCount = 10;

std::string trimmed(const std::string& text)
{
    // The classic locale keeps the whitespace test independent of the process's global locale.
    const std::locale& classic = std::locale::classic();
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && std::isspace(text[begin], classic)) ++begin;
    while (end > begin && std::isspace(text[end - 1], classic)) --end;
    // Text made only of spaces trims to an empty string.
    return text.substr(begin, end - begin);
}

// Non-empty pieces, trimmed, padded with empty pieces to at least ten.
std::vector<std::string> splitItems(const std::string& text)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // The loop runs once more with start equal to the size, so the piece after the last comma is
    // taken.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) pieces.push_back(trimmed(text.substr(start, comma - start)));
        start = comma + 1;
    }
    while (pieces.size() < itemCount) pieces.emplace_back();
    return pieces;
}

// A fresh validator serves each call. Only ValidationException counts as a failure; any other
// exception propagates.
bool passes(Validatable&& validator, const std::string& value)
{
    try {
        validator.setValue(value);
        validator.validate();
        return true;
    } catch (const ValidationException&) {
        return false;
    }
}

// Native levels 0 to 4 map in reverse to syslog 7 down to 3, so "2" becomes "5". Any other text
// also yields "5".
std::string syslogFromNative(const std::string& level)
{
    if (level == "0") return "7";
    if (level == "1") return "6";
    if (level == "2") return "5";
    if (level == "3") return "4";
    if (level == "4") return "3";
    return "5";
}

// CEF and LEEF share the scale above the lowest level.
std::string scaledFromNative(const std::string& level, const std::string& lowest)
{
    if (level == "0") return lowest;
    if (level == "1") return "3";
    if (level == "2") return "5";
    if (level == "3") return "8";
    if (level == "4") return "10";
    return "5";
}

}  // namespace

void ObjectiveAttributes::clear()
{
    // Leaves every item empty, not at the defaults the members start with.
    for (std::string* item : {&vexilAlertLevel, &syslogAlertLevel, &syslogAlertLevel2, &syslogAlertLevel3,
                              &cefAlertLevel, &leefAlertLevel, &reserved1, &reserved2, &reserved3, &reserved4})
        item->clear();
}

void ObjectiveAttributes::parse(const std::string& text, const std::string& syslogFallback)
{
    const std::vector<std::string> pieces = splitItems(text);

    vexilAlertLevel = passes(VexilCriticalityValidator(), pieces[0]) ? pieces[0] : "0";
    // A reference to the repaired level, so every derivation below uses "0" when item 0 failed.
    const std::string& native = vexilAlertLevel;

    // An empty fallback or "8" means the syslog items are derived from the native level instead.
    const bool useFallback = !syslogFallback.empty() && syslogFallback != "8";
    std::string* syslog[] = {&syslogAlertLevel, &syslogAlertLevel2, &syslogAlertLevel3};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string& piece = pieces[i + 1];
        if (passes(SyslogCriticalityValidator(), piece))
            *syslog[i] = piece;
        else
            *syslog[i] = useFallback ? syslogFallback : syslogFromNative(native);
    }

    cefAlertLevel = passes(CEFCriticalityValidator(), pieces[4]) ? pieces[4] : scaledFromNative(native, "0");
    leefAlertLevel = passes(LEEFCriticalityValidator(), pieces[5]) ? pieces[5] : scaledFromNative(native, "1");
    // The reserved items are always reset, whatever the text held.
    reserved1 = reserved2 = reserved3 = reserved4 = "0";
}

void ObjectiveAttributes::toValues(ObjectiveAttributeValues& out) const
{
    // Pairs each text with its destination in item order, so a failure leaves the later
    // destinations untouched.
    const std::pair<const std::string*, std::int32_t*> items[] = {
        {&vexilAlertLevel, &out.vexilAlertLevel},     {&syslogAlertLevel, &out.syslogAlertLevel},
        {&syslogAlertLevel2, &out.syslogAlertLevel2}, {&syslogAlertLevel3, &out.syslogAlertLevel3},
        {&cefAlertLevel, &out.cefAlertLevel},         {&leefAlertLevel, &out.leefAlertLevel}};
    try {
        for (const auto& [text, value] : items) *value = textToInt(*text);
    } catch (const std::invalid_argument& e) {
        VLOG(Severity::error, "---") << "Criticality conversion error - Invalid Argument: " << e.what()
                                     << "Default criticalities will be used.";
    } catch (const std::out_of_range& e) {
        VLOG(Severity::error, "---") << "Criticality conversion error - Out of Range: " << e.what()
                                     << "Default criticalities will be used.";
    }
}

// 0 has no case of its own and falls through to "CLEAR".
std::string auditPolicyActionText(std::int32_t level)
{
    switch (level) {
    case -1: return "IGNORED";
    case 1: return "INFO";
    case 2: return "WARNING";
    case 3: return "PRIORITY";
    case 4: return "CRITICAL";
    default: return "CLEAR";
    }
}

std::string rewriteAuditPolicyCriticalities(const std::string& objective, const std::string& syslogFallback)
{
    // The first TAB separates the list from the rest of the objective.
    const std::size_t tab = objective.find('\t');
    if (tab == std::string::npos) {
        VLOG(Severity::error, "---") << "Invalid audit policy format: '" << objective
                                     << "'. Could not identify criticalities sub-string. Default criticalities will "
                                        "be used.";
        return objective;
    }
    ObjectiveAttributes attributes;
    attributes.parse(objective.substr(0, tab), syslogFallback);
    const std::string& syslog = attributes.syslogAlertLevel;
    // Items 2 and 3 are parsed but replaced by item 1. If every item passes, "1,2,3,4,5,6\tR"
    // becomes "1,2,2,2,5,6,0,0,0,0\tR", and substr keeps the TAB.
    return attributes.vexilAlertLevel + "," + syslog + "," + syslog + "," + syslog + "," + attributes.cefAlertLevel +
           "," + attributes.leefAlertLevel + ",0,0,0,0" + objective.substr(tab);
}

}  // namespace Vexil
