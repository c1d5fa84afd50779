#pragma once
// One objective (audit policy) as read from or written to its configuration value, and the fixed tables of its
// event selection: the SQL Trace event groups and the Extended Events categories with their default event lists.
//
// Value text: 15 fields separated by single TABs (see CVexilMSSQLService::Read_Objective_Registry for the reading
// rules and CVexilMSSQLService::writeObjective for the writing rules).

#include "settings/ObjectiveAttributes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct ObjectiveRecord {
    // Characters each text holds at most; longer text is cut.
    static constexpr std::size_t groupsLength = 38399;
    static constexpr std::size_t anyEventIdsLength = 38399;
    static constexpr std::size_t usersLength = 255;
    static constexpr std::size_t generalMatchLength = 511;
    static constexpr std::size_t matchTypeLength = 9;
    static constexpr std::size_t sqlInstanceLength = 512;
    static constexpr std::size_t databaseLength = 255;
    static constexpr std::size_t loginTypeLength = 31;
    static constexpr std::size_t loginUserLength = 255;
    static constexpr std::size_t loginPasswordLength = 255;
    static constexpr std::size_t dbFilterTypeLength = 255;
    static constexpr std::size_t dbFilterListLength = 255;
    static constexpr std::size_t rawValueLength = 40761;
    static constexpr std::size_t eventClassesLength = 38399;

    Vexil::ObjectiveAttributes attributes;  // field 0
    std::string groups;            // trace: "," + name of each group found in field 1; XE: the whole field 1
    std::string anyEventIds;       // trace: the search terms before the first "|" of field 1
    std::string users;             // field 4
    std::string generalMatch;      // field 2 without its wrapping stars
    std::string userMatchType;     // "Include" or "Exclude" (bit 1 of field 3)
    std::string generalMatchType;  // "Include" or "Exclude" (field 5)
    std::string sqlInstance;       // field 6, normalised
    std::string database;          // field 7, "master" when empty
    std::string loginType;         // "Login_Local" or "Login_User"
    std::string loginUser;         // field 9 for "Login_User"
    std::string loginPassword;     // field 10 for "Login_User"; a secret, never logged
    std::string dbFilterType;      // "Include" or "Exclude" (field 11)
    std::string dbFilterList;      // field 12
    std::string rawValue;          // the whole value text as read
    std::int32_t persistent = 0;   // read from, or to be written into, "PersistentObj"
    std::int32_t excludeServiceAccount = 0;
    std::int32_t scrubLiterals = 0;
    std::int32_t userMatchTrace = 0;
    std::int32_t userMatchExclude = 0;
    std::int32_t dbFilterExclude = 0;
    std::int32_t generalMatchExclude = 0;
    std::int32_t includeSelect = 0;
    std::int32_t generalMatchRegex = 0;
    std::string eventClasses;      // trace: field 1 with its first "|" replaced by ","; XE: the whole field 1
    bool extendedEvents = false;

    // Every text empty and every flag 0, the attributes at their defaults.
    ObjectiveRecord() = default;
    ObjectiveRecord(const ObjectiveRecord&) = default;
    ObjectiveRecord& operator=(const ObjectiveRecord&) = default;
    ~ObjectiveRecord();
    // Every text empty (the ten attribute texts too), every flag 0; the password is wiped first.
    void clear();
};

// Option bits of field 3.
inline constexpr unsigned objectiveUserMatchExcludeBit = 1;
inline constexpr unsigned objectiveUserMatchTraceBit = 2;
inline constexpr unsigned objectiveExcludeServiceAccountBit = 4;
inline constexpr unsigned objectiveScrubLiteralsBit = 8;

inline constexpr std::size_t objectiveFieldCount = 15;
// A SQL Trace event selection must be shorter than this.
inline constexpr std::size_t traceSelectionLimit = 257;

// Why the event selection of field 1 cannot be read back.
enum class SelectionFault { none, traceTooLong, extendedTooShort, extendedDelimiters };
SelectionFault objectiveSelectionFault(const std::string& selection);

// An SQL Trace event group: its class list text as it stands in field 1, and the editor's check box.
struct TraceEventGroup {
    const char* name;
    const char* classes;
    const char* checkBox;
};
// In the reader's order: Logon_Logoff, User_Group_Management_Events, User_Right_DDL_Events, User_Right_DML_Events,
// User_Right_Priv_Events, SQL_Events, Error_Events, Object_Events.
const std::vector<TraceEventGroup>& traceEventGroups();
// The group of that name; null for any other name.
const TraceEventGroup* findTraceEventGroup(const std::string& name);
// The editor's name for the free id list of the head.
inline const std::string anyEventGroupName = "Any_Event";

// An Extended Events category with its editor check box and its default event list (comma-separated names).
struct ExtendedEventsCategory {
    std::string name;
    std::string checkBox;
    std::string defaultEvents;
};
const std::vector<ExtendedEventsCategory>& extendedEventsCategories();
// The default event list of a category (exact name); null for any other name.
const std::string* findExtendedEventsCategory(const std::string& name);

// The comma-separated items of a list field, empty items skipped.
std::vector<std::string> splitObjectiveItems(const std::string& text);

// Field 2: "*" + pattern + "*", the closing star left off for a pattern of 511 characters (longer ones are cut).
std::string WrapGeneralMatch(const std::string& pattern);
// One leading and one trailing "*" dropped, the rest cut to 511 characters.
std::string UnwrapGeneralMatch(const std::string& field);
