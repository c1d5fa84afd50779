#pragma once
// The alert-level list at the head of every objective: how loud its events are in the native format, in syslog,
// CEF and LEEF. Text form: ten comma-separated items; a bad item is repaired from the native level.

#include <cstdint>
#include <string>

namespace Vexil {

// Items 1 to 6 as numbers; the collector copies them into every event of the objective.
struct ObjectiveAttributeValues {
    std::int32_t vexilAlertLevel = 0;
    std::int32_t syslogAlertLevel = 4;
    std::int32_t syslogAlertLevel2 = 4;
    std::int32_t syslogAlertLevel3 = 4;
    std::int32_t cefAlertLevel = 0;
    std::int32_t leefAlertLevel = 1;
};

struct ObjectiveAttributes {
    std::string vexilAlertLevel = "0";
    std::string syslogAlertLevel = "4";
    std::string syslogAlertLevel2 = "4";
    std::string syslogAlertLevel3 = "4";
    std::string cefAlertLevel = "0";
    std::string leefAlertLevel = "1";
    std::string reserved1 = "0";
    std::string reserved2 = "0";
    std::string reserved3 = "0";
    std::string reserved4 = "0";

    void clear();
    // Every item checked against its range; a bad syslog item becomes syslogFallback (unless that is empty or "8"),
    // any other bad item is derived from the native level. Never fails.
    void parse(const std::string& text, const std::string& syslogFallback);
    // Converts items 1 to 6 in order; the first bad number ends the conversion with an error record, and the items
    // not converted keep what out held. Never raises.
    void toValues(ObjectiveAttributeValues& out) const;
};

// Name of a native alert level: -1 "IGNORED", 0 "CLEAR" ... 4 "CRITICAL", any other "CLEAR".
std::string auditPolicyActionText(std::int32_t level);

// The objective with its list rewritten in the current form: the syslog level in all three copies, the reserved
// items "0", the rest of the objective (from its first TAB) unchanged. An objective without a TAB has no list to
// rewrite: it is logged and returned as it is.
std::string rewriteAuditPolicyCriticalities(const std::string& objective, const std::string& syslogFallback);

}  // namespace Vexil
