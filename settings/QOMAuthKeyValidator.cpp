/*
 * Rejects API keys outside 8 to 4096 characters, or holding a character that
 * authKeyForbiddenPattern matches. Every message and log line shows the key only through
 * maskedSecret. fail logs its message at error severity before raising it.
 */
#include "settings/QOMAuthKeyValidator.h"

#include "common/Logging.h"
#include "settings/CharacterRule.h"

#include <boost/regex/pattern_except.hpp>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

[[noreturn]] void fail(const std::string& message)
{
    VLOG(Severity::error, "---") << message;
    throw ValidationException(message);
}

}  // namespace

void QOMAuthKeyValidator::validate()
{
    // Length is checked before the pattern, so an over-long key never reaches the regex search.
    if (value_.size() < 8 || value_.size() > 4096)
        fail("QOMAuthKeyValidator: Invalid key : Apikey must be 8-4096 characters long");

    const std::string shown = maskedSecret(value_);
    const std::string characterMessage =
        "QOMAuthKeyValidator: Invalid key : [ ] { } # | , . ? : ' <SPACE> \" /; not permitted : " + shown;
    CharacterSearch result = CharacterSearch::clean;
    try {
        result = searchCharacters(authKeyForbiddenPattern, value_);
    } catch (const boost::regex_error& e) {
        // Regex and runtime errors from the search become validation failures, with the masked key
        // and the error text.
        VLOG(Severity::error, "---") << "QOMAuthKeyValidator: threw exception regex_error : " << shown << " : " << e.what();
        throw ValidationException("QOMAuthKeyValidator: threw exception : " + shown + " : " + e.what());
    } catch (const std::runtime_error& e) {
        VLOG(Severity::error, "---") << "QOMAuthKeyValidator: threw exception runtime_error : " << shown << " : "
                                     << e.what();
        throw ValidationException("QOMAuthKeyValidator: threw runtime_error : " + shown + " : " + e.what());
    }
    // A pattern that searchCharacters reports as unusable rejects every key and logs the pattern,
    // so no key passes unchecked.
    if (result == CharacterSearch::badPattern) {
        VLOG(Severity::error, "---") << "QOMAuthKeyValidator: Invalid Apikey regex: " << authKeyForbiddenPattern;
        throw ValidationException(characterMessage);
    }
    if (result == CharacterSearch::found) throw ValidationException(characterMessage);
}

}  // namespace Vexil
