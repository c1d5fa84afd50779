// The objective list: the stored objectives turned into the nodes that configure the connectors.

#include "service/CVexilMSSQLService.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "common/UnicodeText.h"
#include "service/ClusterSupport.h"
#include "service/SqlInstanceList.h"
#include "settings/ObjectiveValue.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"

#include <boost/algorithm/string/predicate.hpp>

#include <algorithm>
#include <bitset>
#include <locale>
#include <optional>

// Turns the stored objective values into ObjectiveNode entries on objectiveList. loadObjectives
// reads the ordinary section and then the persistent one, index by index, through
// Read_Objective_Registry. It drops duplicate or too-short values, removing ordinary ones from
// storage, and passes each remaining record to addObjective. addObjective marks the record PENDING
// and calls AddToList once per target instance, expanding "(all)" to the non-clustered instances
// found on the machine. AddToList copies and cuts the record's fields into a node, turns the event
// selection into trace class ids or extended event names, and inserts the node under
// hostHeadMutex; freeObjectives empties the list under the same lock.
VEXIL_FILE_LOGGER();

namespace {

using Vexil::Severity;

// Only trace selections are cut to this many characters before they are split, so items past the
// cut are never applied; extended event selections are split whole.
constexpr std::size_t maxSelectionText = 2045;
// loadObjectives treats a stored value shorter than this as invalid, the same as a duplicate.
constexpr std::size_t minimumObjectiveLength = 13;
// The highest class id a ClassSelection holds; ids above it, from tags, numbers or ranges, are
// dropped or clamped to it.
constexpr unsigned lastEventClass = Vexil::traceEventClassCount - 1;
// What the wait for the objective list's lock reports when it runs out.
constexpr int waitTimeoutCode = 258;

using ClassSelection = std::bitset<Vexil::traceEventClassCount>;

// Case-insensitive comparison in the classic locale, so the result does not depend on the global
// locale; "(ALL)" equals "(all)".
bool sameText(const std::string& a, const std::string& b)
{
    return boost::algorithm::iequals(a, b, std::locale::classic());
}

// A decimal number at pos (after blanks, as the C library reads one); pos moves past it. Values past the class
// table stay past it without overflowing.
bool readNumber(const std::string& text, std::size_t& pos, unsigned& value)
{
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    const std::size_t start = pos;
    unsigned long long number = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        // Once the value passes 1000000, further digits are still consumed but no longer added:
        // "99999999999" reads as 9999999, which is past any class id, and pos ends after the last
        // digit.
        if (number <= 1000000) number = number * 10 + static_cast<unsigned>(text[pos] - '0');
        ++pos;
    }
    if (pos == start) return false;
    value = static_cast<unsigned>(std::min<unsigned long long>(number, 1000000000));
    return true;
}

// Applies one item to selected. A leading '-' clears instead of sets, and "*" covers every class;
// otherwise the item is tried as a tag, then as a single number, then as a bracketed range. Items
// are applied in order, so "*,-14" selects all but 14, while "-14,*" selects all.
void applyTraceItem(const std::string& piece, ClassSelection& selected)
{
    std::string item = piece;
    bool select = true;
    // front() is read without a size check, so each piece passed in must be non-empty.
    if (item.front() == '-') {
        select = false;
        item.erase(0, 1);
        if (item.empty()) return;
    }
    if (item == "*") {
        if (select) selected.set();
        else selected.reset();
        return;
    }
    // A tag can name several classes, and ids beyond the table are skipped. The item then still
    // goes on to the number check.
    for (std::uint64_t id : Vexil::traceEventClassesTagged(item))
        if (id <= lastEventClass) selected.set(id, select);

    std::size_t pos = 0;
    unsigned first = 0;
    // Leading blanks are skipped and text after the digits is ignored, so " 14x" selects class 14;
    // a single number past the table selects nothing.
    if (readNumber(item, pos, first)) {
        if (first <= lastEventClass) selected.set(first, select);
        return;
    }
    // "[low-high]", either order; numbers past the table count as its last class.
    pos = 0;
    unsigned second = 0;
    // An item that is neither a tag, a number nor a '[' range changes nothing.
    if (item[0] != '[') return;
    pos = 1;
    // The form is '[', a number, '-', a number; a closing ']' is not checked. "[20-10]" and
    // "[10-20]" both set 10 to 20, and "[5-999999]" runs from 5 to the last class.
    if (!readNumber(item, pos, first) || pos >= item.size() || item[pos] != '-') return;
    ++pos;
    if (!readNumber(item, pos, second)) return;
    first = std::min(first, lastEventClass);
    second = std::min(second, lastEventClass);
    for (unsigned id = std::min(first, second); id <= std::max(first, second); ++id) selected.set(id, select);
}

// Applies the items in order into a bitset, then writes the set ids to eventIds in ascending order
// with idCount as their number, so an id named twice appears once.
void selectTraceClasses(const std::string& eventClasses, ObjectiveNode& node)
{
    ClassSelection selected;
    for (const std::string& item : splitObjectiveItems(eventClasses.substr(0, maxSelectionText)))
        applyTraceItem(item, selected);
    node.idCount = 0;
    for (unsigned id = 0; id <= lastEventClass; ++id)
        if (selected.test(id)) node.eventIds[static_cast<std::size_t>(node.idCount++)] = static_cast<std::int32_t>(id);
}

// Keeps only the first occurrence, so eventNames holds each name once, in the order met; empty
// names are skipped.
void addEventName(const std::string& name, ObjectiveNode& node)
{
    if (name.empty() || std::find(node.eventNames.begin(), node.eventNames.end(), name) != node.eventNames.end())
        return;
    node.eventNames.push_back(name);
}

// Items up to and including the first one ending in '$' are category names, expanded through
// findExtendedEventsCategory; every later item is a single event name. For "A,B$,x,y", categories
// A and B are expanded, then x and y are added as names. A trailing '$' is stripped from any item.
void selectExtendedEvents(const std::string& eventClasses, ObjectiveNode& node)
{
    bool inCategories = true;
    for (std::string piece : splitObjectiveItems(eventClasses)) {
        const bool endsWithDollar = !piece.empty() && piece.back() == '$';
        if (endsWithDollar) piece.pop_back();
        if (!inCategories) {
            addEventName(piece, node);
            continue;
        }
        // Only the first '$' switches modes, and the item that carries it is still handled as a
        // category.
        if (endsWithDollar) inCategories = false;
        if (piece.empty()) {
            VLOG(Severity::warning, "Main") << "Empty event is found";
        } else if (const std::string* events = findExtendedEventsCategory(piece)) {
            for (const std::string& name : splitObjectiveItems(*events)) addEventName(name, node);
        } else {
            VLOG(Severity::warning, "Main") << "Invalid group event found : " << piece;
        }
    }
    // For extended events idCount counts names, not class ids.
    node.idCount = static_cast<std::int32_t>(node.eventNames.size());
}

// An empty match means everything, and a regex match is wrapped in ".*" on both sides. A wildcard
// match is converted by wildcardToRegex; a leading '^' is dropped from it and replaced by a
// leading '!' marking the match as negated, so "^adm*" becomes '!' followed by the regex for
// "adm*".
std::string generalMatchPattern(const ObjectiveRecord& record)
{
    std::string pattern;
    if (record.generalMatch.empty()) {
        pattern = Vexil::wildcardToRegex("*", 1);
    } else if (record.generalMatchRegex) {
        pattern = ".*" + record.generalMatch + ".*";
    } else {
        std::string text = record.generalMatch;
        const bool negated = text.front() == '^';
        if (negated) {
            VLOG(Severity::debug, "Main") << "DMM: regexGeneralMatch " << text << " - IS FALSE MATCH";
            text.erase(0, 1);
        }
        pattern = (negated ? "!" : "") + Vexil::wildcardToRegex(text, 1);
    }
    return std::string(Vexil::utf8Prefix(pattern, ObjectiveNode::generalMatchLength));
}

// Reduces the record's attribute items to the six event levels, in the order vexil, syslog,
// syslog2, syslog3, cef, leef.
Vexil::EventLevels attributeValues(const ObjectiveRecord& record)
{
    // Items that are not numbers keep these start values.
    Vexil::ObjectiveAttributeValues values;
    record.attributes.toValues(values);
    return {values.vexilAlertLevel, values.syslogAlertLevel,  values.syslogAlertLevel2,
            values.syslogAlertLevel3, values.cefAlertLevel, values.leefAlertLevel};
}

}  // namespace

// Rebuilds the objective statuses from scratch. Each section is read from index 1 until
// Read_Objective_Registry returns false, at the first missing index or the first value it refuses,
// so later values of that section are not loaded in that pass.
void CVexilMSSQLService::loadObjectives()
{
    // Cleared first because the status table also serves as the duplicate check below: a value
    // added in this load has a status.
    configuration.clearObjectiveStatuses();
    ObjectiveRecord record;
    // The instances of "(all)" are discovered once per load, when an objective first asks for them: every
    // discovery reads the registry and the cluster, and a load may hold thousands of objectives.
    std::optional<std::vector<std::string>> allInstances;
    // The same holds for the cluster: reading its description and resolving a virtual server name (which can take
    // the resolver's time-out) once per load, not once per objective that names an instance.
    ClusterInstanceLookup cluster;
    for (bool persistent : {false, true}) {
        const std::string& section = persistent ? Vexil::persistentObjectiveSection : Vexil::Cfg::Section::Objective;
        for (int n = 1; Read_Objective_Registry(n, record, persistent, cluster); ++n) {
            // A stop is answered at once; the next start loads the objectives again.
            if (stopRequested) {
                VLOG(Severity::info, "Main") << "Loading objectives stopped by a stop request";
                return;
            }
            // A duplicate is a raw text identical to one already added in this load, from either
            // section.
            if (configuration.hasObjectiveStatus(record.rawValue) || record.rawValue.size() < minimumObjectiveLength) {
                const std::string name = Vexil::Cfg::objectiveValueName(static_cast<unsigned>(n));
                // Persistent values are only reported, never removed.
                if (persistent) {
                    VLOG(Severity::warning, "Main")
                        << "Found duplicate or invalid objective, ignoring : " << section << "\\" << name;
                } else {
                    VLOG(Severity::warning, "Main")
                        << "Found duplicate or invalid audit policy, ignoring : " << section << "\\" << name;
                    // Reading stops at the first missing index: the later values move up one place, so the next
                    // load still finds them, and this index is read again. A value of a layer the agent cannot
                    // write (a policy, the manager's) stays, and is passed over.
                    if (removeObjectiveValue(section, static_cast<unsigned>(n))) --n;
                }
                continue;
            }
            // Discovered only when an "(all)" objective appears; until then every call gets the
            // empty list, which addObjective reads only for "(all)".
            if (!allInstances && sameText(record.sqlInstance, "(all)")) allInstances = discoverAllInstances(cluster);
            static const std::vector<std::string> none;
            addObjective(record, allInstances ? *allInstances : none);
        }
    }
}

// Lists the machine's instances for "(all)", leaving out any the cluster lookup reports as
// clustered. The default instance, named "(local)" or "MSSQLSERVER" in any case, becomes
// "(local)"; any other name N becomes ".\N", so "SALES" gives ".\SALES".
std::vector<std::string> CVexilMSSQLService::discoverAllInstances(ClusterInstanceLookup& cluster)
{
    std::vector<std::string> targets;
    const auto isClustered = [&cluster](const std::string& name) { return cluster.isClustered(name); };
    for (const std::string& name : SqlInstanceList::discover(isClustered)) {
        if (isClustered(name)) continue;
        targets.push_back(sameText(name, "(local)") || sameText(name, "MSSQLSERVER") ? "(local)" : ".\\" + name);
    }
    return targets;
}

// Deletes value index by moving each later value down one place and removing the last. Every value
// from index up to the first missing one is checked first: if any is read-only, nothing changes
// and false is returned, so the sequence is never left half shifted. With values 3, 4 and 5 and
// index 3, value 3 takes 4's text, 4 takes 5's, and 5 is removed.
bool CVexilMSSQLService::removeObjectiveValue(const std::string& section, unsigned index)
{
    for (unsigned n = index; configuration.hasKey(section, Vexil::Cfg::objectiveValueName(n)); ++n) {
        if (configuration.isKeyReadOnly(section, Vexil::Cfg::objectiveValueName(n))) return false;
    }
    for (unsigned n = index;; ++n) {
        const std::string name = Vexil::Cfg::objectiveValueName(n);
        const std::string next = Vexil::Cfg::objectiveValueName(n + 1);
        if (!configuration.hasKey(section, next)) {
            configuration.removeKey(section, name);
            return true;
        }
        configuration.setString(section, name, configuration.getString(section, next));
    }
}

// Marks the objective PENDING under its raw text, which also makes later identical values count as
// duplicates, then adds one node per target. An "(all)" objective with no discovered instance adds
// no node but keeps its PENDING status.
void CVexilMSSQLService::addObjective(ObjectiveRecord& record, const std::vector<std::string>& allInstances)
{
    configuration.setObjectiveStatus(record.rawValue,
                                     configuration.appendObjectiveStatus(record.rawValue, {}, "PENDING", false));
    const Vexil::EventLevels attributes = attributeValues(record);
    const std::string pattern = generalMatchPattern(record);

    const auto add = [&](const std::string& instance) {
        AddToList(record.eventClasses, record.users, pattern, record.generalMatchRegex != 0, attributes,
                  record.generalMatchExclude, record.userMatchExclude, record.userMatchTrace,
                  record.excludeServiceAccount, instance, record.database, record.loginType, record.loginUser,
                  record.loginPassword, record.dbFilterExclude, record.dbFilterList, record.includeSelect,
                  record.scrubLiterals, record.rawValue);
    };
    if (!sameText(record.sqlInstance, "(all)")) {
        add(record.sqlInstance);
        return;
    }
    for (const std::string& target : allInstances) add(target);
}

// Copies the settings into a new node, cutting each text field to the node's length limit, and
// inserts it at the front of objectiveList, so the list holds the nodes newest first. Returns the
// node, or nullptr when hostHeadMutex is not obtained within hostHeadWait, in which case the node
// is dropped.
const ObjectiveNode* CVexilMSSQLService::AddToList(
    const std::string& eventClasses, const std::string& users, const std::string& generalMatchPattern,
    bool generalMatchRegex, const Vexil::EventLevels& attributes, int generalMatchExclude, int userMatchExclude,
    int userMatchTrace, int excludeServiceAccount, const std::string& instance, const std::string& database,
    const std::string& loginType, const std::string& loginUser, const std::string& loginPassword,
    int dbFilterExclude, const std::string& dbFilterList, int includeSelect, int scrubLiterals,
    const std::string& rawValue)
{
    const auto cut = [](const std::string& text, std::size_t length) {
        return std::string(Vexil::utf8Prefix(text, length));
    };
    ObjectiveNode node;
    node.attributes = attributes;
    node.generalMatchExclude = generalMatchExclude;
    node.userMatchExclude = userMatchExclude;
    node.userMatchTrace = userMatchTrace;
    node.excludeServiceAccount = excludeServiceAccount;
    node.scrubLiterals = scrubLiterals;
    node.dbFilterExclude = dbFilterExclude;
    node.includeSelect = includeSelect;
    node.generalMatchRegex = generalMatchRegex;
    node.users = cut(users, ObjectiveNode::textLength);
    node.generalMatchPattern = cut(generalMatchPattern, ObjectiveNode::generalMatchLength);
    node.instance = cut(instance, ObjectiveNode::textLength);
    node.database = cut(database, ObjectiveNode::textLength);
    node.dbFilterList = cut(dbFilterList, ObjectiveNode::textLength);
    node.rawValue = cut(rawValue, ObjectiveNode::rawValueLength);
    // Credentials are copied only for the exact type "Login_User"; any other type leaves them at
    // the node's defaults.
    if (loginType == "Login_User") {
        node.loginUser = cut(loginUser, ObjectiveNode::textLength);
        node.loginPassword = cut(loginPassword, ObjectiveNode::textLength);
    }
    // Any '$' makes the text an extended event selection; otherwise it is a list of trace class
    // items.
    if (eventClasses.find('$') == std::string::npos)
        selectTraceClasses(eventClasses, node);
    else
        selectExtendedEvents(eventClasses, node);

    // The node is fully built before the lock is taken, so the lock covers only the insertion.
    std::unique_lock<std::timed_mutex> lock(hostHeadMutex, hostHeadWait);
    if (!lock.owns_lock()) {
        VLOG(Severity::error, "Main") << "ERROR: Failed to lock Host Head Mutex in AddToList() with GetLastError: "
                                      << waitTimeoutCode;
        return nullptr;
    }
    // A forward_list keeps each node's address while others are inserted, so the returned pointer
    // stays valid until the list is cleared.
    objectiveList.push_front(std::move(node));
    return &objectiveList.front();
}

// Swaps objectiveList into a local list under the lock; the nodes are destroyed when that local
// list goes out of scope, after the lock is released.
void CVexilMSSQLService::freeObjectives()
{
    std::forward_list<ObjectiveNode> nodes;
    {
        std::lock_guard<std::timed_mutex> lock(hostHeadMutex);
        nodes.swap(objectiveList);
    }
}
