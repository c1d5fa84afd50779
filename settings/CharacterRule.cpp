/*
 * Compiles a character-class pattern in POSIX basic syntax without throwing, then reports whether
 * the text holds a match. A pattern that fails to compile is returned as badPattern rather than
 * raised.
 */
#include "settings/CharacterRule.h"

#include <boost/regex.hpp>

namespace Vexil {

const char* const authKeyForbiddenPattern = "[^A-Za-z0-9~!@$%\\^*\\(\\)_+=`\\-]";

CharacterSearch searchCharacters(const std::string& pattern, const std::string& text)
{
    namespace rc = boost::regex_constants;
    const boost::regex rule(pattern, rc::basic | rc::collate | rc::no_escape_in_lists | rc::no_except);
    if (rule.status() != 0) return CharacterSearch::badPattern;
    return boost::regex_search(text, rule) ? CharacterSearch::found : CharacterSearch::clean;
}

std::string maskedSecret(const std::string& secret)
{
    return secret.empty() ? std::string() : std::string("********");
}

}  // namespace Vexil
