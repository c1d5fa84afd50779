/*
 * Implements the base validator. Its validation accepts every key of a layer unchecked, and each
 * registration is passed on to the store under the validator's own mutex. That mutex serialises
 * the registrations made through this validator, since the store's registration calls take no lock
 * of their own.
 */
#include "settings/SettingsSchemaValidator.h"

#include "settings/LoadedLayer.h"
#include "settings/Settings.h"

namespace Vexil {

// The schema version is ignored: with no schema there is nothing to check or replace, so every key
// the layer holds is marked as supplied by it.
void SettingsSchemaValidator::validate(std::uint32_t, LoadedLayer& layer) { layer.markAllKeys(); }

void SettingsSchemaValidator::registerDefault(const std::string& section, const std::string& key, std::uint64_t number)
{
    // Held only for the forwarded call; the store's lock is not taken.
    std::lock_guard<std::mutex> guard(mutex_);
    settings_.registerDefault(section, key, number);
}

void SettingsSchemaValidator::registerDefault(const std::string& section, const std::string& key,
                                              const std::string& text)
{
    std::lock_guard<std::mutex> guard(mutex_);
    settings_.registerDefault(section, key, text);
}

void SettingsSchemaValidator::addComparisonExclusions(const std::vector<std::string>& sections)
{
    std::lock_guard<std::mutex> guard(mutex_);
    settings_.addComparisonExclusions(sections);
}

void SettingsSchemaValidator::addLocalSection(const std::string& section)
{
    std::lock_guard<std::mutex> guard(mutex_);
    settings_.addLocalSection(section);
}

void SettingsSchemaValidator::addLocalConfigKey(const std::string& key)
{
    std::lock_guard<std::mutex> guard(mutex_);
    settings_.addLocalConfigKey(key);
}

void SettingsSchemaValidator::addSecretKey(const std::string& section, const std::string& key)
{
    std::lock_guard<std::mutex> guard(mutex_);
    settings_.addSecretKey(section, key);
}

}  // namespace Vexil
