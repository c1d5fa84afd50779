#include "web/agent/ConfigImport.h"

#include "common/Logging.h"
#include "common/ValidationException.h"
#include "settings/AgentJSONConfigFormatter.h"
#include "settings/AgentSettings.h"
#include "settings/BufferSource.h"
#include "settings/PathValidator.h"
#include "settings/SettingError.h"
#include "settings/SettingsVocabulary.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/json.hpp>

#include <cctype>
#include <map>
#include <memory>
#include <set>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

namespace json = boost::json;

// The most names a refusal lists; the rest are counted.
constexpr std::size_t namesShown = 10;

std::string lower(std::string text)
{
    boost::algorithm::to_lower(text);
    return text;
}

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// A numbered list's names ("Destination3Host", "Objective12", "QOM1IP") stand for every number.
std::string family(const std::string& name)
{
    std::string out;
    bool digits = false;
    for (char c : lower(name)) {
        const bool digit = isDigit(c);
        if (digit && !digits) out += '#';
        if (!digit) out += c;
        digits = digit;
    }
    return out;
}

// The name cut where digits begin and end: "QOM12IP" gives "QOM", "12", "IP".
std::vector<std::string> runs(const std::string& name)
{
    std::vector<std::string> out;
    for (char c : name) {
        if (out.empty() || isDigit(out.back().back()) != isDigit(c)) out.emplace_back();
        out.back() += c;
    }
    return out;
}

// The names the agent knows, as the registry compares them (without regard to case), with their own spelling.
class KnownNames {
public:
    void add(const std::string& section, const std::string& key)
    {
        sections_.emplace(lower(section), section);
        if (key.empty()) return;
        keys_[lower(section)].emplace(lower(key), key);
        families_[lower(section)].insert(family(key));
    }
    const std::string* section(const std::string& name) const
    {
        auto it = sections_.find(lower(name));
        return it == sections_.end() ? nullptr : &it->second;
    }
    // The key in the schema's spelling; a numbered list's new member keeps its own digits. Empty when unknown.
    std::string key(const std::string& section, const std::string& name) const
    {
        if (auto s = keys_.find(lower(section)); s != keys_.end())
            if (auto k = s->second.find(lower(name)); k != s->second.end()) return k->second;
        auto f = families_.find(lower(section));
        if (f == families_.end() || f->second.count(family(name)) == 0) return {};
        // Spelled as the family's known member is, with this name's numbers.
        for (const auto& [known, spelled] : keys_.at(lower(section))) {
            if (family(known) != family(name)) continue;
            const std::vector<std::string> letters = runs(spelled), numbers = runs(name);
            std::string out;
            for (std::size_t i = 0; i < letters.size() && i < numbers.size(); ++i)
                out += isDigit(letters[i][0]) ? numbers[i] : letters[i];
            return out;
        }
        return {};
    }

private:
    std::map<std::string, std::string> sections_;
    std::map<std::string, std::map<std::string, std::string>> keys_;
    std::map<std::string, std::set<std::string>> families_;
};

KnownNames knownNames(AgentSettings& settings)
{
    KnownNames names;
    AgentJSONConfigFormatter formatter(settings);
    BufferSource source(formatter);
    settings.exportTo(source);
    boost::system::error_code ec;
    const json::value exported = json::parse(source.str(), ec);
    if (!ec && exported.is_object())
        if (const auto* configuration = exported.as_object().if_contains("Configuration"))
            if (configuration->is_object())
                for (const auto& [section, keys] : configuration->as_object()) {
                    names.add(section, "");
                    if (keys.is_object())
                        for (const auto& entry : keys.as_object()) names.add(section, entry.key());
                }
    // The numbered lists, also while none of their members is configured.
    for (const std::string& field : {Cfg::DestinationField::Host, Cfg::DestinationField::Port,
                                     Cfg::DestinationField::SocketType, Cfg::DestinationField::Format,
                                     Cfg::DestinationField::Delimiter, Cfg::DestinationField::TLSAuthKey})
        names.add(Cfg::Section::Network, Cfg::destinationValueName(1, field));
    for (const std::string& field :
         {Cfg::FileOutputField::FileName, Cfg::FileOutputField::Format, Cfg::FileOutputField::Delimiter})
        names.add(Cfg::Section::Network, Cfg::NetworkKey::FileOutput + "1" + field);
    names.add(Cfg::Section::Objective, Cfg::ObjectiveKey::Prefix + "0");
    // Host-only values: named so that they are not refused; the import leaves them as the host has them.
    for (const auto& section : settings.getLocalSections()) names.add(section, "");
    for (const auto& [section, key] : settings.getLocalConfigKeys()) names.add(section, key);
    return names;
}

std::string plainValue(const json::value& value, bool& ok)
{
    ok = true;
    switch (value.kind()) {
    case json::kind::string: return std::string(value.as_string());
    case json::kind::int64: return std::to_string(value.as_int64());
    case json::kind::uint64: return std::to_string(value.as_uint64());
    default: ok = false; return {};
    }
}

void addNames(std::vector<std::string>& reasons, const std::string& what, const std::vector<std::string>& names)
{
    if (names.empty()) return;
    std::string text = what + ": ";
    for (std::size_t i = 0; i < names.size() && i < namesShown; ++i) text += (i ? ", " : "") + names[i];
    if (names.size() > namesShown) text += " and " + std::to_string(names.size() - namesShown) + " more";
    reasons.push_back(text);
}

// The document's value errors as the schema records them, by section number.
std::set<std::int32_t> schemaErrors(AgentSettings& settings, const std::string& document)
{
    std::unique_ptr<Settings> copy = settings.clone();
    AgentJSONConfigFormatter formatter(settings);
    BufferSource source(formatter);
    source.setText(document);
    std::set<std::int32_t> sections;
    // Every refused value recorded; the copy is never saved.
    if (!copy->importFrom(source, false, true)) sections.insert(0);
    for (const SettingError& error : copy->getSettingErrors()) sections.insert(error.code);
    return sections;
}

json::object documentWith(const json::object& original, json::object configuration)
{
    json::object out;
    if (const auto* version = original.if_contains("APIVersion")) out["APIVersion"] = *version;
    if (const auto* header = original.if_contains("Header")) out["Header"] = *header;
    out["Configuration"] = std::move(configuration);
    return out;
}

}  // namespace

ConfigImport::Result ConfigImport::run(const std::string& body)
{
    Result result;
    boost::system::error_code ec;
    json::parse_options options;
    options.max_depth = 16;
    const json::value parsed = json::parse(body, ec, {}, options);
    if (ec || !parsed.is_object()) {
        result.reasons.push_back("The configuration document is not a JSON object");
        return result;
    }
    const json::object& document = parsed.as_object();
    const json::value* configuration = document.if_contains("Configuration");
    if (!configuration || !configuration->is_object()) {
        result.reasons.push_back("\"Configuration\" must be an object holding one object per section");
        return result;
    }
    if (configuration->as_object().empty()) {
        result.empty = true;
        result.reasons.push_back("The configuration holds no section: nothing was changed");
        return result;
    }

    const KnownNames names = knownNames(settings_);
    json::object canonical;
    std::vector<std::string> notObjects, notPlain, unknown, repeated;
    for (const auto& [sectionName, keys] : configuration->as_object()) {
        const std::string section(sectionName);
        const std::string* known = names.section(section);
        if (!known) {
            unknown.push_back(section);
            continue;
        }
        if (!keys.is_object()) {
            notObjects.push_back(section);
            continue;
        }
        if (canonical.contains(*known)) {
            repeated.push_back(section);
            continue;
        }
        json::object& target = canonical[*known].emplace_object();
        for (const auto& [keyName, value] : keys.as_object()) {
            const std::string key(keyName);
            const std::string spelled = names.key(*known, key);
            if (spelled.empty()) {
                unknown.push_back(section + "/" + key);
                continue;
            }
            bool ok = false;
            const std::string text = plainValue(value, ok);
            if (!ok) {
                notPlain.push_back(section + "/" + key);
                continue;
            }
            if (target.contains(spelled)) {
                repeated.push_back(section + "/" + key);
                continue;
            }
            target[spelled] = text;
        }
    }
    addNames(result.reasons, "Sections that are not objects", notObjects);
    addNames(result.reasons, "Values that are neither text nor a whole number", notPlain);
    addNames(result.reasons, "Unknown settings", unknown);
    addNames(result.reasons, "Settings given twice", repeated);
    if (!result.reasons.empty()) return result;

    result.document = json::serialize(documentWith(document, canonical));
    const std::set<std::int32_t> failed = schemaErrors(settings_, result.document);
    if (!failed.empty()) {
        // Each value of a section with errors alone, to name the ones refused.
        std::vector<std::string> refused;
        for (const auto& [section, keys] : canonical) {
            if (failed.count(Cfg::registrySectionNumber(section)) == 0) continue;
            for (const auto& [key, value] : keys.as_object()) {
                json::object single;
                single[section].emplace_object()[key] = value;
                if (!schemaErrors(settings_, json::serialize(documentWith(document, single))).empty())
                    refused.push_back(std::string(section) + "/" + std::string(key));
            }
        }
        if (refused.empty()) refused.push_back("values of the configuration taken together");
        addNames(result.reasons, "Setting errors", refused);
    }

    // The pages' own checks: folders the agent writes into must exist. A value the agent runs with already passes.
    const auto checkFolder = [&](const std::string& key, PathValidator validator) {
        const json::value* section = canonical.if_contains(Cfg::Section::Config);
        const json::value* value = section ? section->as_object().if_contains(key) : nullptr;
        if (!value) return;
        const std::string text(value->as_string());
        if (text == settings_.getString(Cfg::Section::Config, key)) return;
        try {
            validator.setValue(text);
            validator.validate();
        } catch (const ValidationException& e) {
            result.reasons.push_back(Cfg::Section::Config + "/" + key + ": " + e.what());
        }
    };
    checkFolder(Cfg::ConfigKey::HeartBeatOutputPath, PathValidator("", 0, true, true));
    checkFolder(Cfg::ConfigKey::CachePath, PathValidator("", 1, true));

    result.accepted = result.reasons.empty();
    if (!result.accepted) result.document.clear();
    return result;
}

}  // namespace Vexil
