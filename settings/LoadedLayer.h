#pragma once
// One layer's tree while the settings store validates and upgrades it: the schema validators check each known key
// through it, the upgraders rewrite old keys in it. It records which keys the layer really supplies (only those
// can become the layer's keys in the merged configuration) and the values it rejected.

#include "settings/SettingError.h"

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Vexil {

class SettingsSource;
class Validatable;

class LoadedLayer {
public:
    // Tells the layer which keys hold secrets, so that their values never reach a log record.
    using SecretCheck = std::function<bool(const std::string& section, const std::string& key)>;

    // defaults must outlive the layer; tree is copied.
    LoadedLayer(const boost::property_tree::ptree& defaults, SettingsSource& source,
                const boost::property_tree::ptree& tree, bool strict, bool recordErrors);
    ~LoadedLayer();
    LoadedLayer(const LoadedLayer&) = delete;
    LoadedLayer& operator=(const LoadedLayer&) = delete;

    void setSecretCheck(SecretCheck check) { secretCheck_ = std::move(check); }

    // Validation. An invalid value falls back to the default; it stays supplied, now with the default.
    void validateKey(const std::string& section, const std::string& key, Validatable& validator);
    // With an explicit default; the writable layer then supplies the key whether or not it held it.
    void validateKey(const std::string& section, const std::string& key, Validatable& validator,
                     const std::string& defaultValue);
    // Whether "Network"/name is present and valid; under strict a failed check is passed on.
    bool checkNetworkKey(const std::string& name, Validatable& validator);
    // A value the schema could not take and replaced itself: a setting error when errors are recorded, and an
    // import stores the value that was there before in its place.
    void refuseKey(const std::string& section, const std::string& key);
    const std::set<std::string>& getRefusedKeys() const { return refused_; }

    // Marking supplied keys.
    void markKey(const std::string& section, const std::string& key);
    void markSection(const std::string& section);
    void markAllKeys();

    // The layer's tree.
    std::optional<std::uint32_t> getOptionalInt(const std::string& section, const std::string& key) const;
    std::optional<std::string> getOptionalString(const std::string& section, const std::string& key) const;
    std::uint32_t getInt(const std::string& section, const std::string& key) const;  // 0 when absent or no number
    std::string getString(const std::string& section, const std::string& key) const;  // empty when absent
    void putInt(const std::string& section, const std::string& key, std::uint64_t value);
    void putString(const std::string& section, const std::string& key, const std::string& value);
    void removeKey(const std::string& section, const std::string& key);
    void clear();
    bool suppliesSyslogDest() const;
    // "Objective" + n values of the section, as the store's getIndexedValues walks them.
    std::vector<std::pair<std::string, std::string>> getObjectiveValues(const std::string& section) const;

    const boost::property_tree::ptree& getTree() const { return *tree_; }
    boost::property_tree::ptree& getTree() { return *tree_; }
    const std::set<std::string>& getSuppliedKeys() const { return supplied_; }
    std::vector<SettingError>& getSettingErrors() { return errors_; }
    SettingsSource& getSource() const { return source_; }
    bool isStrict() const { return strict_; }
    bool recordsErrors() const { return recordErrors_; }

private:
    void markLeaves(const boost::property_tree::ptree& node, const std::string& path);
    void recordError(const std::string& section, const std::string& key);
    // The validator's message, with the value masked when the key holds a secret.
    std::string safeMessage(const std::string& section, const std::string& key, const std::string& message,
                            const std::string& value) const;
    std::string safeValue(const std::string& section, const std::string& key, const std::string& value) const;

    const boost::property_tree::ptree& defaults_;
    bool strict_;
    bool recordErrors_;
    std::unique_ptr<boost::property_tree::ptree> tree_;
    std::vector<SettingError> errors_;
    std::set<std::string> supplied_;
    std::set<std::string> refused_;
    SettingsSource& source_;
    SecretCheck secretCheck_;
};

}  // namespace Vexil
