/*
 * Defines the failures the store throws as one base class and four subclasses. The base builds its
 * combined text once, when it is constructed. Each subclass fixes the message, or leaves the key
 * empty, for one kind of failure. Callers can catch the base to handle any failure or a subclass
 * to handle one kind, and read the section, key and message apart from the combined text.
 */
#pragma once
// The failures of the settings store. Each carries the section and key it concerns and a message; what() gives
// "section,key:message" ("Unknown exception" when there is no message).

#include <exception>
#include <string>

namespace Vexil {

class SettingsException : public std::exception {
public:
    // The description is built here so that what() can return a pointer into a member, valid while
    // the exception lives; for example ("Remote", "WebPort", "bad") gives "Remote,WebPort:bad".
    SettingsException(const std::string& section, const std::string& key, const std::string& message)
        : section_(section), key_(key), message_(message),
          description_(section + "," + key + ":" + (message.empty() ? "Unknown exception" : message))
    {
    }
    ~SettingsException() override = default;
    const char* what() const noexcept override { return description_.c_str(); }

    const std::string& section() const { return section_; }
    const std::string& key() const { return key_; }
    const std::string& message() const { return message_; }

private:
    std::string section_;
    std::string key_;
    std::string message_;
    std::string description_;
};

class SettingsSectionNotFoundException : public SettingsException {
public:
    // The key is left empty, so what() reads "section,:Section does not exist".
    explicit SettingsSectionNotFoundException(const std::string& section)
        : SettingsException(section, "", "Section does not exist")
    {
    }
};

class SettingsKeyNotFoundException : public SettingsException {
public:
    SettingsKeyNotFoundException(const std::string& section, const std::string& key,
                                 const std::string& message = "Key not found")
        : SettingsException(section, key, message)
    {
    }
};

// Inherits the base constructor, so the thrower supplies the section, key and message itself.
class SettingsBadDataException : public SettingsException {
public:
    using SettingsException::SettingsException;
};

class SettingsPermissionDeniedException : public SettingsException {
public:
    SettingsPermissionDeniedException(const std::string& section, const std::string& key)
        : SettingsException(section, key, "Insufficient permissions to read/write to this key")
    {
    }
};

}  // namespace Vexil
