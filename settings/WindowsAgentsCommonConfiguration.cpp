/*
 * Extends the agent settings so that an event source identifier of the registry kind is read from
 * a Windows registry value, whose path is stored in Config/EventSourceId. readEventSourceId
 * chooses by the stored type: the registry kind goes through readRegistryEventSourceId, which
 * cleans the path, refuses protected paths, reads the value and sanitizes it; every other kind
 * goes to AgentSettings. fromObjects writes back only the type and the path for the registry kind,
 * so the text is read from the registry again on each load. getEventSourceIdText reads the cached
 * record under the store lock.
 */
#include "settings/WindowsAgentsCommonConfiguration.h"

#include "common/Logging.h"
#include "common/platform/WinRegistry.h"
#include "settings/RegistryPath.h"
#include "settings/SettingsVocabulary.h"

#include <algorithm>
#include <cstring>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace ConfigKey = Cfg::ConfigKey;

namespace {

// The limit counts bytes, because adjustEventSourceIdText resizes the byte string.
constexpr std::size_t maxIdentifierLength = 128;

bool permitted(unsigned char c)
{
    // The c != 0 test is needed because strchr counts the terminating NUL as part of the string,
    // so without it a zero byte would match.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && std::strchr("-,:&_~!@%/.*?+()^$", c) != nullptr);
}

// The value's text, as the registry's typed reads give it; false when the key or the value cannot be read.
bool readRegistryValue(const RegistryPath& path, std::string& text)
{
    const WinRegistry registry(hiveFromName(path.root), path.keyPath);
    const RegistryKey key = registry.openKey(false);
    if (!key) return false;
    std::u16string wide;
    if (!WinRegistry::readValueAsText(key, toWide(path.valueName), wide)) return false;
    // The narrowed text is what adjustEventSourceIdText later checks, byte by byte.
    text = toNarrow(wide);
    return true;
}

}  // namespace

std::string WindowsAgentsCommonConfiguration::adjustEventSourceIdText(const std::string& value)
{
    std::string text = value;
    // Byte by byte: each byte of a multi-byte character becomes its own "_".
    std::replace_if(text.begin(), text.end(), [](char c) { return !permitted(static_cast<unsigned char>(c)); }, '_');
    // The cut comes after the replacement, so every byte is already ASCII when it happens; for
    // example, 200 'x' characters become 128.
    if (text.size() > maxIdentifierLength) text.resize(maxIdentifierLength);
    return text;
}

EventSourceIdConfig WindowsAgentsCommonConfiguration::readRegistryEventSourceId(const SettingsLock& lock)
{
    // The record is built for the registry kind, so each early return below still reports that
    // kind, with an empty text.
    EventSourceIdConfig record(EventSourceIdConfig::registryValue);
    std::string path = getString(lock, Cfg::Section::Config, ConfigKey::EventSourceId);
    // Line breaks are dropped so that a path saved with a trailing CR or LF still names the key. A
    // path made only of line breaks counts as unset.
    path.erase(std::remove_if(path.begin(), path.end(), [](char c) { return c == '\r' || c == '\n'; }), path.end());
    // An unset path returns the record with neither text nor error.
    if (path.empty()) return record;
    record.registryPath = path;

    const RegistryPath parts = splitRegistryPath(path);
    // A path flagged here is refused before any read.
    if (isProtectedRegistryPath(parts)) {
        VLOG(Severity::error, "---") << "Event Source ID registry path refused: it names the agent's own settings";
        record.error = "Destination Configuration: Event Source ID value not set. Windows registry path not permitted.";
        return record;
    }
    std::string value;
    if (!readRegistryValue(parts, value)) {
        record.error = "Destination Configuration: Event Source ID value not set. Windows registry path not found.";
    } else if (value.empty()) {
        record.error = "Destination Configuration: Event Source ID value not set. Windows registry value is empty.";
    } else {
        record.text = adjustEventSourceIdText(value);
        // True when sanitizing changed anything; for example, 'host name' becomes 'host_name' and
        // sets adjusted.
        record.adjusted = record.text != value;
    }
    return record;
}

void WindowsAgentsCommonConfiguration::readEventSourceId(const SettingsLock& lock, EventSourceIdConfig& record)
{
    const std::uint32_t type = getInt(lock, Cfg::Section::Config, ConfigKey::EventSourceIdType);
    if (type == EventSourceIdConfig::registryValue) {
        // The fresh record from readRegistryEventSourceId replaces the whole record, so the
        // caller's type validator is saved first and restored afterwards.
        const EventSourceIdTypeValidator validator = record.typeValidator;
        record = readRegistryEventSourceId(lock);
        record.typeValidator = validator;
        return;
    }
    // All other kinds, including unknown values, are handled by the base class.
    AgentSettings::readEventSourceId(lock, record);
}

void WindowsAgentsCommonConfiguration::fromObjects(const SettingsLock& lock, EventSourceIdConfig& record)
{
    // An unknown type is only logged; nothing is written.
    if (record.type == EventSourceIdConfig::none || record.type == EventSourceIdConfig::freeText) {
        AgentSettings::fromObjects(lock, record);
    } else if (record.type == EventSourceIdConfig::registryValue) {
        // Only the path is configuration; the value belongs to whoever maintains it.
        setInt(lock, Cfg::Section::Config, ConfigKey::EventSourceIdType, EventSourceIdConfig::registryValue);
        // The text itself is not saved. readEventSourceId reads it again from the registry.
        setString(lock, Cfg::Section::Config, ConfigKey::EventSourceId, record.registryPath);
    } else {
        VLOG(Severity::error, "---") << "WindowsAgentConfiguration::fromObjects - Invalid Event Source ID Type";
    }
}

bool WindowsAgentsCommonConfiguration::getEventSourceIdText(std::string& text)
{
    // A save on another thread (the manager link's) writes the record back under the lock.
    SettingsLock lock = lockStore();
    // When the identifier is disabled, text is left untouched.
    if (!eventSourceIdEnabled) return false;
    // The text is copied for any type, but the result is true only for the free-text and registry
    // kinds.
    text = eventSourceId.text;
    return eventSourceId.type == EventSourceIdConfig::freeText ||
           eventSourceId.type == EventSourceIdConfig::registryValue;
}

}  // namespace Vexil
