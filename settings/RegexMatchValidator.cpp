/*
 * Checks that the whole value matches the pattern compiled at construction; the no-argument
 * validate throws away the sub-matches.
 */
#include "settings/RegexMatchValidator.h"

namespace Vexil {

// The pattern is compiled here, so a malformed pattern raises boost::regex_error at construction
// rather than in validate.
RegexMatchValidator::RegexMatchValidator(const std::string& pattern) : regex_(pattern) {}

void RegexMatchValidator::validate()
{
    boost::smatch results;
    validate(results);
}

void RegexMatchValidator::validate(boost::smatch& results)
{
    bool matched = false;
    try {
        // regex_match must cover the whole value, so the pattern "[0-9]+" rejects "12a".
        matched = boost::regex_match(value_, results, regex_);
    } catch (const std::exception& e) {
        // Errors raised during matching, such as boost's complexity limit, become validation
        // failures carrying their own text.
        throw ValidationException(e.what());
    }
    if (!matched) throw ValidationException("No match to re: " + regex_.str());
}

}  // namespace Vexil
