// Objectives in the configuration: the value text of 15 TAB-separated fields, read into and written from an
// ObjectiveRecord.

#include "service/CVexilMSSQLService.h"

#include "common/Logging.h"
#include "common/UnicodeText.h"
#include "service/ClusterSupport.h"
#include "settings/ObjectiveValue.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <array>
#include <locale>
#include <stdexcept>

// Reads an objective value from the ordinary or persistent section into an ObjectiveRecord, and
// formats and stores one back. Read_Objective_Registry cuts the value and each field to fixed
// lengths. It refuses a value with the wrong field count or an event selection that
// objectiveSelectionFault rejects, and decodes the flags, login type, instance and event selection
// into the record. formatObjective rebuilds the text from a record and throws rather than produce
// text the reader would refuse. writeObjective stores that text and marks it PENDING in the status
// table, which is keyed by the same value text loadObjectives uses to spot duplicates.
VEXIL_FILE_LOGGER();

namespace {

using Vexil::Severity;

// Characters the reader takes of each field.
constexpr std::array<std::size_t, objectiveFieldCount> fieldLimits = {21,  38399, 513, 9,   255, 9, 255, 255,
                                                                      4,   255,   255, 255, 255, 4, 4};
// The written attribute field is cut to this many characters.
constexpr std::size_t attributeFieldLength = 22;
// The reader parses the attributes only when field 0 has at least this many items.
constexpr std::size_t minimumAttributeItems = 6;

// These are stored in the record's type strings; the writer tests them with contains, so any type
// text holding "Exclude" counts as exclude.
const std::string include = "Include";
const std::string exclude = "Exclude";
const std::string loginLocal = "Login_Local";
const std::string loginUser = "Login_User";

bool sameText(const std::string& a, const std::string& b)
{
    return boost::algorithm::iequals(a, b, std::locale::classic());
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Splits at every TAB and keeps empty fields, so n TABs give n+1 fields: "a", TAB, TAB, "b" gives
// "a", "" and "b", and an empty text gives one empty field.
std::vector<std::string> splitFields(const std::string& text)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = text.find('\t', start);
        fields.push_back(text.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

// The decimal value of the leading digits; 0 when there are none.
unsigned leadingNumber(const std::string& text)
{
    // Reading stops at the first non-digit: "13x" gives 13 and "x1" gives 0.
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// Field 6 as a connection target.
std::string normaliseInstance(const std::string& field, ClusterInstanceLookup& cluster)
{
    // An empty field means the default local instance.
    if (field.empty()) return "(local)";
    // The two special names are no server names: they stand as they are in both modes.
    if (sameText(field, "(all)") || sameText(field, "(local)")) return field;
    // In cluster mode, the text before the first backslash is the host and the text after it is
    // the instance; with no backslash, both are the whole field. The field is rewritten only when
    // the lookup gives a non-empty virtual server that does not contain the host part, so
    // "NODE1\INST" with virtual server "VS" becomes "VS\INST".
    if (IsClusterMode()) {
        const std::size_t slash = field.find('\\');
        const std::string host = field.substr(0, slash);
        const std::string rest = slash == std::string::npos ? field : field.substr(slash + 1);
        std::string virtualServer;
        // Without the clustered instance's virtual server the field is used as written.
        if (cluster.find(virtualServer, ObjectiveRecord::sqlInstanceLength + 1) && !virtualServer.empty() &&
            !contains(virtualServer, host))
            return virtualServer + "\\" + rest;
        return field;
    }
    // Outside a cluster every name is made local: a one-character name X becomes ".\X"; otherwise
    // a '.' is put in front and a backslash after it, each only if missing. "SALES" becomes
    // ".SALES" and then ".\SALES", while ".\SALES" stays as it is.
    if (field.size() == 1) return ".\\" + field;
    std::string name = field;
    if (name.front() != '.') name.insert(0, ".");
    if (name.size() < 2 || name[1] != '\\') name.insert(1, "\\");
    return name;
}

// Why an event selection cannot be read back, as the reader logs it; null when it can.
const char* selectionFault(const std::string& selection)
{
    // The same check guards the reader and formatObjective, so the writer refuses exactly the
    // selections the reader would skip.
    switch (objectiveSelectionFault(selection)) {
    case SelectionFault::none: return nullptr;
    case SelectionFault::traceTooLong: return "Read_Objective_Registry: invalid trace event lenght :  Ignored ";
    case SelectionFault::extendedTooShort:
        return "Read_Objective_Registry: minimum extended events token not found :  Ignored ";
    case SelectionFault::extendedDelimiters:
        return "Read_Objective_Registry: minimum extended events delimiters not found :  Ignored ";
    }
    return nullptr;
}

// Rebuilds a trace selection from record.groups, where no groups means "*|". The any-event group
// puts its free ids, or '*' when there are none, before a '|'. Each other group named in groups
// appends ',' and its class list, in the fixed order below. Without the any-event group, the text
// has no '|' and starts with a comma.
std::string traceSelection(const ObjectiveRecord& record)
{
    if (record.groups.empty()) return "*|";
    std::string text;
    if (contains(record.groups, anyEventGroupName)) text = record.anyEventIds.empty() ? "*|" : record.anyEventIds + "|";
    // The writer's order of the groups.
    for (const char* name : {"Logon_Logoff", "Object_Events", "SQL_Events", "Error_Events", "User_Right_DDL_Events",
                             "User_Right_DML_Events", "User_Right_Priv_Events", "User_Group_Management_Events"}) {
        if (contains(record.groups, name)) text += std::string(",") + findTraceEventGroup(name)->classes;
    }
    return text;
}

}  // namespace

// Reads with a lookup of its own, so cluster data is read again on each call; loadObjectives uses
// the overload below to share one lookup across a load.
bool CVexilMSSQLService::Read_Objective_Registry(int index, ObjectiveRecord& record, bool persistent)
{
    ClusterInstanceLookup cluster;
    return Read_Objective_Registry(index, record, persistent, cluster);
}

// Fills record from value index and returns true. It returns false for a negative index, a missing
// value, a wrong field count or a faulty selection; the record then keeps only what was set before
// the failing check.
bool CVexilMSSQLService::Read_Objective_Registry(int index, ObjectiveRecord& record, bool persistent,
                                                 ClusterInstanceLookup& cluster)
{
    // Cleared first so that nothing from the previous record survives into this one.
    record.clear();
    record.persistent = persistent ? 1 : 0;
    const std::string& section = persistent ? Vexil::persistentObjectiveSection : Vexil::Cfg::Section::Objective;
    const std::string name = Vexil::Cfg::objectiveValueName(static_cast<unsigned>(index));
    const std::string label = section + name;

    if (index < 0 || !configuration.hasKey(section, name)) {
        VLOG(Severity::trace, "Main") << "Read_Objective_Registry: Objective not found : " << section << name;
        return false;
    }
    // The whole value is cut before splitting, so text past rawValueLength can cost the last
    // fields and fail the count below.
    record.rawValue = configuration.getString(section, name).substr(0, ObjectiveRecord::rawValueLength);

    std::vector<std::string> fields = splitFields(record.rawValue);
    if (fields.size() != objectiveFieldCount) {
        VLOG(Severity::trace, "Main") << "Read_Objective_Registry: invalid number of token :  Ignored " << label;
        return false;
    }
    // Each field is shortened to the prefix utf8Prefix gives for its limit in fieldLimits.
    for (std::size_t i = 0; i < objectiveFieldCount; ++i)
        fields[i].resize(Vexil::utf8Prefix(fields[i], fieldLimits[i]).size());

    // Fewer than six items leave the attributes empty.
    if (splitObjectiveItems(fields[0]).size() >= minimumAttributeItems) record.attributes.parse(fields[0], "");

    // Only the exact text "1" means exclude; any other text, empty included, means include.
    record.generalMatchExclude = fields[5] == "1" ? 1 : 0;
    record.generalMatchType = record.generalMatchExclude ? exclude : include;

    // Field 3 holds the flag bits as one decimal number; only its leading digits count.
    const unsigned bits = leadingNumber(fields[3]);
    record.userMatchExclude = (bits & objectiveUserMatchExcludeBit) ? 1 : 0;
    record.userMatchType = record.userMatchExclude ? exclude : include;
    record.userMatchTrace = (bits & objectiveUserMatchTraceBit) ? 1 : 0;
    record.excludeServiceAccount = (bits & objectiveExcludeServiceAccountBit) ? 1 : 0;
    record.scrubLiterals = (bits & objectiveScrubLiteralsBit) ? 1 : 0;

    record.includeSelect = fields[13] == "1" ? 1 : 0;
    record.generalMatchRegex = fields[14] == "1" ? 1 : 0;

    const std::string& selection = fields[1];
    // A '$' anywhere marks an extended event selection; AddToList makes the same choice from
    // eventClasses.
    record.extendedEvents = contains(selection, "$");
    if (const char* fault = selectionFault(selection)) {
        VLOG(Severity::warning, "Main") << fault << label;
        return false;
    }
    // An extended selection is kept as written in both groups and eventClasses, and
    // formatObjective writes groups back unchanged.
    if (record.extendedEvents) {
        record.groups = selection;
        record.eventClasses = selection;
    } else {
        record.eventClasses = selection;
        const std::size_t bar = selection.find('|');
        // Only the first '|' becomes ',', joining the free ids and the group class lists into one
        // list of items. For "14,20|C", where C is the class list of group G, eventClasses is
        // "14,20,C", anyEventIds is "14,20", and groups is ",G," followed by the any-event group
        // name.
        if (bar != std::string::npos) record.eventClasses[bar] = ',';
        // A group counts as chosen where its class list stands as whole items after the free id list: "140"
        // selects no group of "40", and ids typed into the free list select none.
        const std::string classes =
            "," + (bar == std::string::npos ? selection : selection.substr(bar + 1)) + ",";
        for (const TraceEventGroup& group : traceEventGroups())
            if (contains(classes, "," + std::string(group.classes) + ",")) record.groups += std::string(",") + group.name;
        // The any-event group is present only when there is a '|'; its free ids are the text
        // before it.
        if (bar != std::string::npos) {
            record.anyEventIds = selection.substr(0, bar);
            record.groups += "," + anyEventGroupName;
        }
    }

    record.users = fields[4];
    // Normalised first, then cut to sqlInstanceLength.
    record.sqlInstance = normaliseInstance(fields[6], cluster).substr(0, ObjectiveRecord::sqlInstanceLength);
    // An empty database field means "master".
    record.database = fields[7].empty() ? "master" : fields[7];
    // Login type "2" selects a named login with the user and password of fields 9 and 10; any
    // other value is a local login, and those record fields stay as clear() left them.
    if (fields[8] == "2") {
        record.loginType = loginUser;
        record.loginUser = fields[9];
        record.loginPassword = fields[10];
    } else {
        record.loginType = loginLocal;
    }
    record.dbFilterExclude = fields[11] == "1" ? 1 : 0;
    record.dbFilterType = record.dbFilterExclude ? exclude : include;
    record.dbFilterList = fields[12];
    // Unwrapped here; formatObjective applies WrapGeneralMatch on the way back.
    record.generalMatch = UnwrapGeneralMatch(fields[2]);
    return true;
}

// Builds the stored text of a record in field order, inverting the reader's decoding, and throws
// std::invalid_argument instead of returning text the reader would refuse. extendedEvents chooses
// whether field 1 is record.groups as stored or a selection rebuilt by traceSelection.
std::string CVexilMSSQLService::formatObjective(const ObjectiveRecord& record, bool extendedEvents)
{
    const Vexil::ObjectiveAttributes& a = record.attributes;
    const bool userLogin = sameText(record.loginType, loginUser);
    // The attribute field is the levels joined by commas, followed by four zero items, and cut to
    // attributeFieldLength. The flag bits are summed into one decimal number for field 3.
    const std::array<std::string, objectiveFieldCount> fields = {
        (a.vexilAlertLevel + "," + a.syslogAlertLevel + "," + a.syslogAlertLevel + "," + a.syslogAlertLevel + "," +
         a.cefAlertLevel + "," + a.leefAlertLevel + ",0,0,0,0")
            .substr(0, attributeFieldLength),
        extendedEvents ? record.groups : traceSelection(record),
        WrapGeneralMatch(record.generalMatch),
        std::to_string((contains(record.userMatchType, exclude) ? objectiveUserMatchExcludeBit : 0) +
                       (record.userMatchTrace ? objectiveUserMatchTraceBit : 0) +
                       (record.excludeServiceAccount ? objectiveExcludeServiceAccountBit : 0) +
                       (record.scrubLiterals ? objectiveScrubLiteralsBit : 0)),
        record.users,
        contains(record.generalMatchType, exclude) ? "1" : "0",
        record.sqlInstance,
        record.database,
        userLogin ? "2" : "1",
        userLogin ? record.loginUser : "",
        userLogin ? record.loginPassword : "",
        contains(record.dbFilterType, exclude) ? "1" : "0",
        record.dbFilterList,
        record.includeSelect ? "1" : "0",
        std::to_string(record.generalMatchRegex)};

    // A value the reader refuses would also hide every objective stored after it: it is not written at all.
    std::string text;
    for (std::size_t i = 0; i < objectiveFieldCount; ++i) {
        // A TAB would change the number of fields the reader finds, and NUL is refused along with
        // it.
        if (fields[i].find_first_of(std::string("\t\0", 2)) != std::string::npos)
            throw std::invalid_argument("Objective field " + std::to_string(i) + " holds a TAB or NUL character");
        if (i > 0) text += '\t';
        text += fields[i];
    }
    // The reader decides the kind of selection by '$', so a selection whose '$' disagrees with
    // extendedEvents would be read back as the other kind.
    if (selectionFault(fields[1]) || contains(fields[1], "$") != extendedEvents)
        throw std::invalid_argument("Objective event selection is not in its form");
    // The reader cuts the value at rawValueLength, so a longer text would lose its end. Within the
    // limit, the stored text equals the rawValue read back, so its status key matches.
    if (text.size() > ObjectiveRecord::rawValueLength) throw std::invalid_argument("Objective value too long");
    return text;
}

// Stores the formatted record at index and marks it PENDING, returning false after the write. It
// returns true without writing only when checkDuplicate is set and an identical text already has a
// status. An invalid record or a negative index throws std::invalid_argument; the format check
// runs first.
bool CVexilMSSQLService::writeObjective(int index, const ObjectiveRecord& record, bool checkDuplicate,
                                        bool extendedEvents)
{
    const std::string text = formatObjective(record, extendedEvents);
    if (index < 0) throw std::invalid_argument("Objective index out of range");
    if (checkDuplicate && configuration.hasObjectiveStatus(text)) return true;

    const std::string& section = record.persistent ? Vexil::persistentObjectiveSection : Vexil::Cfg::Section::Objective;
    // Stored first: a refused store leaves no status behind that would make the objective look known.
    configuration.setString(section, Vexil::Cfg::objectiveValueName(static_cast<unsigned>(index)), text);
    // Keyed by the stored text, the same key loadObjectives checks for duplicates.
    configuration.setObjectiveStatus(text, configuration.appendObjectiveStatus(text, {}, "PENDING", false));
    return false;
}
