/*
 * Keeps a private copy of one layer's tree for the settings store. Validation goes through
 * validateKey, which marks a present key as supplied, runs the validator on its text, and puts a
 * default in place of a refused or absent value. It records a setting error per refusal when asked
 * to, and masks logged values of keys the secret check names. The mark functions add keys to the
 * supplied set without checking, and every getter and setter addresses a key as section.key.
 */
#include "settings/LoadedLayer.h"

#include "common/Logging.h"
#include "common/Validatable.h"
#include "settings/SecretMask.h"
#include "settings/SettingsSource.h"
#include "settings/SettingsVocabulary.h"

#include <boost/property_tree/ptree.hpp>

VEXIL_FILE_LOGGER()

namespace Vexil {

using boost::property_tree::ptree;

namespace {

// The property tree splits paths at the dot, so the result names the key child of the section
// child.
std::string keyPath(const std::string& section, const std::string& key) { return section + "." + key; }

}  // namespace

// The tree is copied into a node the layer owns, so changes never reach the caller's tree;
// defaults are only referenced.
LoadedLayer::LoadedLayer(const ptree& defaults, SettingsSource& source, const ptree& tree, bool strict,
                         bool recordErrors)
    : defaults_(defaults), strict_(strict), recordErrors_(recordErrors), tree_(std::make_unique<ptree>(tree)),
      source_(source)
{
}

LoadedLayer::~LoadedLayer() = default;

std::string LoadedLayer::safeValue(const std::string& section, const std::string& key, const std::string& value) const
{
    return secretCheck_ && secretCheck_(section, key) ? maskSecret(value) : value;
}

std::string LoadedLayer::safeMessage(const std::string& section, const std::string& key, const std::string& message,
                                     const std::string& value) const
{
    // An empty value would match at every position, so the message is then left as it is.
    if (value.empty() || !secretCheck_ || !secretCheck_(section, key)) return message;
    std::string out = message;
    // Each occurrence is replaced, and the search resumes after the inserted mask so the mask is
    // not searched again; with value abc, "abc is not abc" gets two masks.
    for (size_t at = out.find(value); at != std::string::npos; at = out.find(value, at)) {
        out.replace(at, value.size(), maskSecret(value));
        at += maskSecret(value).size();
    }
    return out;
}

void LoadedLayer::recordError(const std::string& section, const std::string& key)
{
    // The error's code is the section's registry number and its name the dotted path.
    if (recordErrors_) errors_.push_back(SettingError::now(Cfg::registrySectionNumber(section), keyPath(section, key)));
}

void LoadedLayer::validateKey(const std::string& section, const std::string& key, Validatable& validator)
{
    const std::string path = keyPath(section, key);
    auto value = tree_->get_optional<std::string>(path);
    // An absent key takes the default, when defaults hold one, without being marked supplied, so a
    // default never passes for this layer's own key.
    if (!value) {
        VLOG(Severity::trace, "Settings") << path << ": value not found, using default";
        if (auto fallback = defaults_.get_optional<std::string>(path)) tree_->put(path, *fallback);
        return;
    }
    supplied_.insert(path);
    try {
        validator.setValue(*value);
        validator.validate();
    } catch (const ValidationException& e) {
        VLOG(Severity::trace, "Settings")
            << path << " : " << safeMessage(section, key, e.what(), *value) << ", reverting to default";
        recordError(section, key);
        if (auto fallback = defaults_.get_optional<std::string>(path)) tree_->put(path, *fallback);
    }
}

// A valid value returns at once; a refused or absent one gets defaultValue. A present key is
// already marked, so the writable check only changes the absent case.
void LoadedLayer::validateKey(const std::string& section, const std::string& key, Validatable& validator,
                              const std::string& defaultValue)
{
    const std::string path = keyPath(section, key);
    if (auto value = tree_->get_optional<std::string>(path)) {
        supplied_.insert(path);
        try {
            validator.setValue(*value);
            validator.validate();
            return;
        } catch (const ValidationException& e) {
            VLOG(Severity::trace, "Settings") << path << ":" << safeMessage(section, key, e.what(), *value)
                                              << ", reverting to default " << safeValue(section, key, defaultValue);
            recordError(section, key);
        }
    } else {
        VLOG(Severity::trace, "Settings")
            << path << ": value not found, using default:" << safeValue(section, key, defaultValue);
    }
    if (source_.isWritable()) supplied_.insert(path);
    tree_->put(path, defaultValue);
}

// Unlike validateKey, it writes no default, marks nothing supplied and records no error; the
// caller acts on the result.
bool LoadedLayer::checkNetworkKey(const std::string& name, Validatable& validator)
{
    auto value = tree_->get_optional<std::string>(keyPath(Cfg::Section::Network, name));
    if (!value) return false;
    try {
        validator.setValue(*value);
        validator.validate();
        return true;
    } catch (const ValidationException&) {
        if (strict_) throw;
        return false;
    }
}

// The tree is not touched; only the refused set and the error list change.
void LoadedLayer::refuseKey(const std::string& section, const std::string& key)
{
    refused_.insert(keyPath(section, key));
    recordError(section, key);
}

void LoadedLayer::markKey(const std::string& section, const std::string& key)
{
    supplied_.insert(keyPath(section, key));
}

// A node without children counts as a leaf and is marked under its dotted path: a tree A{x, y{z}}
// marks A.x and A.y.z, and a section with no keys is marked under its own name.
void LoadedLayer::markLeaves(const ptree& node, const std::string& path)
{
    if (node.empty()) {
        supplied_.insert(path);
        return;
    }
    for (const auto& [name, child] : node) markLeaves(child, path.empty() ? name : path + "." + name);
}

void LoadedLayer::markSection(const std::string& section)
{
    auto it = tree_->find(section);
    if (it != tree_->not_found()) markLeaves(it->second, section);
}

void LoadedLayer::markAllKeys() { markLeaves(*tree_, ""); }

std::optional<std::uint32_t> LoadedLayer::getOptionalInt(const std::string& section, const std::string& key) const
{
    auto value = tree_->get_optional<std::uint32_t>(keyPath(section, key));
    return value ? std::optional<std::uint32_t>(*value) : std::nullopt;
}

std::optional<std::string> LoadedLayer::getOptionalString(const std::string& section, const std::string& key) const
{
    auto value = tree_->get_optional<std::string>(keyPath(section, key));
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

std::uint32_t LoadedLayer::getInt(const std::string& section, const std::string& key) const
{
    return getOptionalInt(section, key).value_or(0);
}

std::string LoadedLayer::getString(const std::string& section, const std::string& key) const
{
    return getOptionalString(section, key).value_or("");
}

void LoadedLayer::putInt(const std::string& section, const std::string& key, std::uint64_t value)
{
    tree_->put(keyPath(section, key), value);
}

void LoadedLayer::putString(const std::string& section, const std::string& key, const std::string& value)
{
    tree_->put(keyPath(section, key), value);
}

// Erasing by name removes every child of that name, and the supplied mark is dropped whether or
// not the key existed; a property tree error here is ignored.
void LoadedLayer::removeKey(const std::string& section, const std::string& key)
{
    try {
        auto it = tree_->find(section);
        if (it != tree_->not_found()) it->second.erase(key);
        supplied_.erase(keyPath(section, key));
    } catch (const boost::property_tree::ptree_error&) {
    }
}

// Clears the children, the root's own text and the supplied marks; refused keys and recorded
// errors stay.
void LoadedLayer::clear()
{
    tree_->clear();
    tree_->data().clear();
    supplied_.clear();
}

// Answers from the supplied set, not from the tree, so a destination present but never validated
// or marked counts as not supplied.
bool LoadedLayer::suppliesSyslogDest() const
{
    return supplied_.count(keyPath(Cfg::Section::Network, Cfg::NetworkKey::SyslogDest)) != 0;
}

// An absent section gives an empty list.
std::vector<std::pair<std::string, std::string>> LoadedLayer::getObjectiveValues(const std::string& section) const
{
    std::vector<std::pair<std::string, std::string>> out;
    if (tree_->find(section) == tree_->not_found()) return out;
    for (unsigned n = 0;; ++n) {
        const std::string key = Cfg::ObjectiveKey::Prefix + std::to_string(n);
        auto value = getOptionalString(section, key);
        if (!value) {
            // Index 0 is included when present and skipped when absent; from 1 on, the first
            // missing index ends the walk. With Prefix+1, Prefix+2 and Prefix+4 present, only 1
            // and 2 are returned.
            if (n == 0) continue;
            break;
        }
        out.emplace_back(key, *value);
    }
    return out;
}

}  // namespace Vexil
