#pragma once
// Searches a text for a character-class pattern compiled in POSIX basic syntax with locale collation and the
// backslash taken literally inside brackets: the form every "permitted characters" rule of the settings uses.

#include <string>

namespace Vexil {

enum class CharacterSearch { clean, found, badPattern };

// Raises the engine's errors (boost::regex_error, std::runtime_error) while searching.
CharacterSearch searchCharacters(const std::string& pattern, const std::string& text);

// Characters an authentication key may hold: letters, digits and ` ~ ! @ $ % \ ^ * ( ) _ + = -.
extern const char* const authKeyForbiddenPattern;

// What validation messages and log records show in place of a secret.
std::string maskedSecret(const std::string& secret);

}  // namespace Vexil
