#pragma once
// Base of the schema validators: what a store without a schema does with a loaded layer (every key is accepted
// unchecked), and the registration of defaults and lists into the store it serves.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Vexil {

class LoadedLayer;
class Settings;

class SettingsSchemaValidator {
public:
    // The store is not owned and must outlive the validator.
    explicit SettingsSchemaValidator(Settings& settings) : settings_(settings) {}
    virtual ~SettingsSchemaValidator() = default;
    SettingsSchemaValidator(const SettingsSchemaValidator&) = delete;
    SettingsSchemaValidator& operator=(const SettingsSchemaValidator&) = delete;

    // Checks the layer's known keys, puts defaults in for missing and invalid ones, marks what the layer supplies.
    virtual void validate(std::uint32_t schemaVersion, LoadedLayer& layer);

protected:
    // Registration, each under the validator's own mutex.
    void registerDefault(const std::string& section, const std::string& key, std::uint64_t number);
    void registerDefault(const std::string& section, const std::string& key, const std::string& text);
    void addComparisonExclusions(const std::vector<std::string>& sections);
    void addLocalSection(const std::string& section);
    void addLocalConfigKey(const std::string& key);
    void addSecretKey(const std::string& section, const std::string& key);

private:
    std::mutex mutex_;
    Settings& settings_;
};

}  // namespace Vexil
