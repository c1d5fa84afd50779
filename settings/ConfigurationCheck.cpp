/*
 * Checks a configuration tree offered for import, in three passes, without saving anything. The
 * first pass matches sections and keys against the known names without regard to case and adopts
 * the schema's spelling. It sets host-only values aside and refuses unknown, repeated, non-plain
 * and out-of-list numbered names; any such reason ends the check. The second pass imports the
 * surviving tree into a settings clone and gathers its setting errors. The third pass runs the
 * objective and path checks per value, encrypting plain objectives; the checked tree is returned
 * only when accepted.
 */
#include "settings/ConfigurationCheck.h"

#include "common/ValidationException.h"
#include "settings/AgentSettings.h"
#include "settings/ObjectiveKey.h"
#include "settings/ObjectiveValue.h"
#include "settings/PTreeSource.h"
#include "settings/PathValidator.h"
#include "settings/SettingsException.h"
#include "settings/SettingsVocabulary.h"

#include <map>
#include <memory>
#include <optional>
#include <set>

namespace Vexil {

namespace {

using boost::property_tree::ptree;

// The most names one reason shows; the rest are counted.
constexpr std::size_t namesShown = 10;
// A name is shown cut to this length.
constexpr std::size_t shownNameLength = 64;
// Values between two questions whether to stop.
constexpr std::size_t valuesPerStopCheck = 4096;
// The highest member number of a list has at most this many digits (as the readers of the lists take them).
constexpr std::size_t maxMemberDigits = 6;

// Folds only ASCII letters, independent of the locale, so any other byte, such as part of a UTF-8
// sequence, passes unchanged.
char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(const std::string& text)
{
    std::string out = text;
    for (char& c : out) c = lowerChar(c);
    return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A name as a reason shows it: cut, with control characters replaced.
std::string shown(const std::string& name)
{
    // For example, a 70-character name is shown as its first 64 characters followed by "...", and
    // a tab inside it becomes '?'.
    std::string out = name.size() > shownNameLength ? name.substr(0, shownNameLength) + "..." : name;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// Failures of one kind: the first few names, and how many there were.
struct Named {
    std::vector<std::string> names;
    std::size_t count = 0;

    void add(const std::string& name)
    {
        if (names.size() < namesShown) names.push_back(shown(name));
        ++count;
    }
    // Writes the kept names, then counts the rest. For example, 12 failures give ten names
    // followed by " and 2 more". No reason is added when nothing failed.
    void report(std::vector<std::string>& reasons, const std::string& what) const
    {
        if (count == 0) return;
        std::string text = what + ": ";
        for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
        if (count > names.size()) text += " and " + std::to_string(count - names.size()) + " more";
        reasons.push_back(text);
    }
};

// A numbered list: prefix, member number, field ("Destination3Host"); the lead field makes the member exist.
struct List {
    const std::string& section;
    std::string prefix;
    std::vector<std::string> fields;  // the lead field first; one empty field for a list of plain values
    bool fromZero;                    // a member 0 may stand before the list
};

// The table is built once, on the first call. Member and the maps in run point into this vector,
// so the address of an element serves as the identity of its list.
const std::vector<List>& lists()
{
    namespace Field = Cfg::DestinationField;
    namespace FileField = Cfg::FileOutputField;
    static const std::vector<List> all = {
        {Cfg::Section::Network, Cfg::NetworkKey::Destination,
         {Field::Host, Field::Port, Field::SocketType, Field::Format, Field::Delimiter, Field::TLSAuthKey}, false},
        {Cfg::Section::Network, Cfg::NetworkKey::FileOutput,
         {FileField::FileName, FileField::Format, FileField::Delimiter}, false},
        {Cfg::Section::Objective, Cfg::ObjectiveKey::Prefix, {""}, true},
    };
    return all;
}

struct Member {
    const List* list;
    unsigned number;
    bool lead;
    std::string spelled;
};

// The name as a member of one of the section's lists: written prefix, number (decimal, no leading zero), field.
std::optional<Member> listMember(const std::string& section, const std::string& name)
{
    // The prefix and field match without regard to case, but the spelling is rebuilt from the
    // list's own prefix and field around the written digits. For example, a name with digits "03"
    // is rejected, and one with "3" gives number 3.
    const std::string folded = lower(name);
    for (const List& list : lists()) {
        if (list.section != section) continue;
        const std::string prefix = lower(list.prefix);
        if (folded.compare(0, prefix.size(), prefix) != 0) continue;
        std::size_t end = prefix.size();
        while (end < folded.size() && isDigit(folded[end])) ++end;
        const std::string digits = folded.substr(prefix.size(), end - prefix.size());
        // Digits are required, at most six, and without a leading zero unless the number is "0"
        // itself. This keeps the stoul below within an unsigned value.
        if (digits.empty() || digits.size() > maxMemberDigits || (digits.size() > 1 && digits[0] == '0')) continue;
        const std::string rest = folded.substr(end);
        for (std::size_t f = 0; f < list.fields.size(); ++f) {
            // The objective list's only field is empty, so a name matches there only when it ends
            // right after its digits.
            if (rest != lower(list.fields[f])) continue;
            const auto number = static_cast<unsigned>(std::stoul(digits));
            return Member{&list, number, f == 0, list.prefix + digits + list.fields[f]};
        }
    }
    return std::nullopt;
}

// The names the agent knows, compared without regard to case as the registry compares them, with their spelling.
class KnownNames {
public:
    // Known names come from three places: the store's export, the list table's sections (so a list
    // section is known even when it exports no member), and the host-only sections and keys, which
    // are also marked local.
    explicit KnownNames(AgentSettings& settings)
    {
        PTreeSource exported;
        ptree all;
        // A failed export leaves the tree empty, so only the other two sources count.
        if (settings.exportTo(exported)) exported.read(all, 0);
        for (const auto& [section, keys] : all) {
            addSection(section);
            // Keys are indexed by the lowered section and key joined with a newline. emplace keeps
            // the first spelling when two differ only in case.
            for (const auto& entry : keys) keys_.emplace(lower(section) + '\n' + lower(entry.first), entry.first);
        }
        for (const List& list : lists()) addSection(list.section);
        for (const auto& section : settings.getLocalSections()) {
            addSection(section);
            localSections_.insert(lower(section));
        }
        for (const auto& [section, key] : settings.getLocalConfigKeys()) {
            addSection(section);
            keys_.emplace(lower(section) + '\n' + lower(key), key);
            localKeys_.insert(lower(section) + '\n' + lower(key));
        }
    }
    const std::string* section(const std::string& name) const
    {
        const auto it = sections_.find(lower(name));
        return it == sections_.end() ? nullptr : &it->second;
    }
    // The key in the schema's spelling; empty when unknown.
    std::string key(const std::string& section, const std::string& name) const
    {
        const auto it = keys_.find(lower(section) + '\n' + lower(name));
        return it == keys_.end() ? std::string() : it->second;
    }
    bool isLocal(const std::string& section) const { return localSections_.count(lower(section)) != 0; }
    bool isLocal(const std::string& section, const std::string& key) const
    {
        return localKeys_.count(lower(section) + '\n' + lower(key)) != 0;
    }

private:
    void addSection(const std::string& section) { sections_.emplace(lower(section), section); }

    std::map<std::string, std::string> sections_;
    std::map<std::string, std::string> keys_;
    std::set<std::string> localSections_;
    std::set<std::string> localKeys_;
};

// The pages' checks of the folders and files the agent writes into.
std::unique_ptr<PathValidator> pathRule(const std::string& section, const std::string& key,
                                        const std::optional<Member>& member)
{
    // Only the three Config folders and the file-name members of the file-output list get a path
    // rule. Every other value yields null and has no path check.
    if (section == Cfg::Section::Config) {
        if (key == Cfg::ConfigKey::HeartBeatOutputPath) return std::make_unique<PathValidator>(heartBeatFolderRule());
        if (key == Cfg::ConfigKey::CachePath) return std::make_unique<PathValidator>(cacheFolderRule());
        if (key == "TracePath") return std::make_unique<PathValidator>(traceFolderRule());
    }
    // The spelled name must end with the file-name field and be longer than it, so the other
    // file-output fields get no rule.
    if (member && member->list->prefix == Cfg::NetworkKey::FileOutput &&
        member->spelled.size() > Cfg::FileOutputField::FileName.size() &&
        member->spelled.compare(member->spelled.size() - Cfg::FileOutputField::FileName.size(),
                                std::string::npos, Cfg::FileOutputField::FileName) == 0)
        return std::make_unique<PathValidator>(fileOutputRule());
    return nullptr;
}

}  // namespace

std::optional<std::string> ConfigurationCheck::inForce(AgentSettings& settings, const std::string& section,
                                                       const std::string& key)
{
    // hasKey and getString are two separate reads. A key removed in between makes getString throw
    // SettingsException, which is treated as having no value in force.
    try {
        if (settings.hasKey(section, key)) return settings.getString(section, key);
    } catch (const SettingsException&) {
        // Removed between the two reads.
    }
    return std::nullopt;
}

// Builds one reason with the same cap and cutting that run uses. An empty list of names gives an
// empty string.
std::string ConfigurationCheck::namesReason(const std::string& what, const std::vector<std::string>& names)
{
    Named named;
    for (const std::string& name : names) named.add(name);
    std::vector<std::string> reasons;
    named.report(reasons, what);
    return reasons.empty() ? std::string() : reasons.front();
}

ConfigurationCheck::Result ConfigurationCheck::run(const ptree& configuration)
{
    Result result;
    // Records a refused name with its registry section number, up to maxSettingErrors entries.
    // Failures past that cap still count in the reasons.
    const auto refused = [&result](const std::string& section, const std::string& key) {
        if (result.errors.size() < maxSettingErrors)
            result.errors.push_back(SettingError::now(Cfg::registrySectionNumber(section), section + "." + key));
    };
    std::size_t visited = 0;
    // The stop callback is asked only when one is set, and then only on every 4096th value. The
    // count runs on across the first and the third pass.
    const auto stopping = [&] { return stopped_ && ++visited % valuesPerStopCheck == 0 && stopped_(); };
    // A stopped check replaces every reason gathered so far with one, and drops the configuration.
    // Recorded errors and left-out values are kept.
    const auto stop = [&result] {
        result.reasons.assign({"The check of the configuration was stopped"});
        result.configuration.clear();
        return result;
    };

    // A host-only value goes into result.leftOut under its section, and the section node is
    // created with its first value.
    const auto leftOut = [&result](const std::string& section, const std::string& key, const std::string& value) {
        const auto found = result.leftOut.find(section);
        ptree& node = found == result.leftOut.not_found() ? result.leftOut.push_back({section, ptree()})->second
                                                          : found->second;
        node.push_back({key, ptree(value)});
    };

    // The store is read from one copy (a clone has the store's own type), taken in one hold of its lock: a saver
    // that takes the lock straight back would otherwise hold the check up once for every read.
    const std::unique_ptr<Settings> copied = settings_.clone();
    // The clone must be AgentSettings; otherwise the cast on a reference throws std::bad_cast out
    // of run.
    AgentSettings& held = dynamic_cast<AgentSettings&>(*copied);

    // Names and shape.
    const KnownNames names(held);
    Named notObjects, notPlain, unknown, repeated, outside;
    std::map<std::string, ptree> sections;
    std::set<std::string> seenSections;
    struct Numbered {
        std::string section, key;
        const List* list;
        unsigned number;
    };
    std::vector<Numbered> numbered;
    std::map<const List*, std::set<unsigned>> members;
    for (const auto& [sectionName, keys] : configuration) {
        const std::string* known = names.section(sectionName);
        if (!known) {
            unknown.add(sectionName);
            refused(sectionName, "");
            continue;
        }
        // A section given as text with no children is not an object. An empty section with no text
        // passes on.
        if (keys.empty() && !keys.data().empty()) {
            notObjects.add(sectionName);
            refused(*known, "");
            continue;
        }
        // Sections are compared by their schema spelling, so the same section written in two cases
        // counts as repeated.
        if (!seenSections.insert(*known).second) {
            repeated.add(sectionName);
            refused(*known, "");
            continue;
        }
        // Host-only sections stay as the host has them.
        if (names.isLocal(*known)) {
            // These keys get no name check and never reach the checked tree.
            for (const auto& entry : keys) leftOut(*known, entry.first, entry.second.data());
            continue;
        }
        ptree& target = sections[*known];
        std::set<std::string> seenKeys;
        for (const auto& [keyName, value] : keys) {
            if (stopping()) return stop();
            const std::string shownName = sectionName + "/" + keyName;
            const std::optional<Member> member = listMember(*known, keyName);
            // A list member takes its spelling from listMember and any other key from the known
            // names. A name that neither knows is unknown.
            const std::string spelled = member ? member->spelled : names.key(*known, keyName);
            if (spelled.empty()) {
                unknown.add(shownName);
                refused(*known, keyName);
                continue;
            }
            // A key that has children of its own is not a plain value.
            if (!value.empty()) {
                notPlain.add(shownName);
                refused(*known, spelled);
                continue;
            }
            // Duplicates are found after spelling, so one key written in two cases counts as
            // repeated.
            if (!seenKeys.insert(lower(spelled)).second) {
                repeated.add(shownName);
                refused(*known, spelled);
                continue;
            }
            // A host-only key inside a shared section is set aside under its schema spelling.
            if (names.isLocal(*known, spelled)) {
                leftOut(*known, spelled, value.data());
                continue;
            }
            if (member) {
                numbered.push_back({*known, spelled, member->list, member->number});
                // Only the lead field creates a member. Every numbered field is recorded for the
                // length check below.
                if (member->lead) members[member->list].insert(member->number);
            }
            target.push_back({spelled, ptree(value.data())});
        }
    }
    // A member exists only within its list: numbered from 1 (an objective also 0) without a gap.
    std::map<const List*, unsigned> lengths;
    for (const auto& [list, numbers] : members) {
        unsigned n = 0;
        while (numbers.count(n + 1) != 0) ++n;
        lengths[list] = n;
    }
    for (const Numbered& entry : numbered) {
        // Member 0 passes only in a list that allows it, and only when its own lead field is
        // present. Any other number must be within the length; a list with no lead member has
        // length 0, so all its numbered fields are outside.
        if (entry.number == 0 ? entry.list->fromZero && members[entry.list].count(0) != 0
                              : entry.number <= lengths[entry.list])
            continue;
        outside.add(entry.section + "/" + entry.key);
        refused(entry.section, entry.key);
    }
    notObjects.report(result.reasons, "Sections that are not objects");
    notPlain.report(result.reasons, "Values that are neither text nor a whole number");
    unknown.report(result.reasons, "Unknown settings");
    repeated.report(result.reasons, "Settings given twice");
    outside.report(result.reasons, "Numbered settings outside their list (numbered from 1 without a gap)");
    // Any name or shape failure ends the check before the schema is consulted.
    if (!result.reasons.empty()) return result;

    ptree checked;
    // std::map iterates its keys in sorted order, so sections move into the checked tree sorted by
    // their spelling.
    for (auto& [name, keys] : sections) checked.push_back({name, std::move(keys)});

    // The schema's checks, on a copy that is never saved: every refused value is recorded with its name.
    Named invalid;
    try {
        // The import goes into a further clone, so its writes reach neither held nor the store.
        std::unique_ptr<Settings> copy = held.clone();
        PTreeSource source(checked, "Checked configuration");
        // An import that reports failure without naming a setting still gives a reason about the
        // configuration as a whole.
        if (!copy->importFrom(source, false, true)) invalid.add("values of the configuration taken together");
        std::set<std::string> named;
        for (const SettingError& error : copy->getSettingErrors()) {
            const std::size_t dot = error.setting.find('.');
            const std::string section = error.setting.substr(0, dot);
            const std::string key = dot == std::string::npos ? std::string() : error.setting.substr(dot + 1);
            // Each setting is named once, and only its first error is recorded, even when several
            // errors refer to it.
            if (!named.insert(error.setting).second) continue;
            invalid.add(error.setting.empty() ? "values of the configuration taken together" : section + "/" + key);
            if (result.errors.size() < maxSettingErrors) result.errors.push_back(error);
        }
    } catch (const std::exception& e) {
        result.reasons.push_back(std::string("The configuration cannot be read: ") + e.what());
        return result;
    }
    invalid.report(result.reasons, "Setting errors");

    // The pages' own checks, and the objectives as the agent reads them; those it can use are kept encrypted.
    const ObjectiveKey objectiveKey = ObjectiveKey::configured();
    std::vector<std::string> refusals;
    std::size_t refusedValues = 0;
    for (auto& [section, keys] : checked) {
        for (auto& [key, value] : keys) {
            if (stopping()) return stop();
            std::string fault;
            if (section == Cfg::Section::Objective) {
                std::string plain;
                if (!readObjectiveValue(value.data(), plain, objectiveKey))
                    fault = "not an objective in a form the agent reads";
                else if (fault = objectiveTextFault(plain); fault.empty()) {
                    std::string stored;
                    // A value already stored in encrypted form passes unchanged, and only plain
                    // objectives are re-encrypted in the checked tree.
                    if (!isPlainObjective(value.data())) continue;
                    if (encryptObjectiveValue(plain, stored, objectiveKey))
                        value.data() = stored;
                    else
                        fault = "cannot be encrypted";
                }
            } else if (auto rule = pathRule(section, key, listMember(section, key))) {
                // A value the agent runs with already passes; a new member of a list has none yet.
                if (value.data() == inForce(held, section, key)) continue;
                try {
                    rule->setValue(value.data());
                    rule->validate();
                } catch (const ValidationException& e) {
                    // The rule's own message becomes the fault that is shown next to the name.
                    fault = e.what();
                }
            }
            if (fault.empty()) continue;
            // Only the first ten refusals are listed, and the rest are counted in one closing
            // reason.
            if (++refusedValues <= namesShown) refusals.push_back(shown(section + "/" + key) + ": " + fault);
            refused(section, key);
        }
    }
    result.reasons.insert(result.reasons.end(), refusals.begin(), refusals.end());
    if (refusedValues > namesShown)
        result.reasons.push_back("and " + std::to_string(refusedValues - namesShown) + " more values refused");

    // The checked tree, holding the encrypted objectives, is handed back only when accepted;
    // otherwise the result carries no configuration.
    if (result.accepted())
        result.configuration = std::move(checked);
    else
        result.configuration.clear();
    return result;
}

}  // namespace Vexil
