/*
 * Checks the free-text event source identifier in two steps: first a length limit, then a search
 * for any character outside the allowed set. Each failure is logged at error level and raised as a
 * ValidationException that names the value.
 */
#include "settings/EventSourceIdTextValidator.h"

#include "common/Logging.h"
#include "settings/CharacterRule.h"

#include <boost/regex/pattern_except.hpp>

VEXIL_FILE_LOGGER()

namespace Vexil {

void EventSourceIdTextValidator::validate()
{
    // The size is counted in bytes, so a 129-byte value fails before any character is examined.
    if (value_.size() > 128) {
        VLOG(Severity::error, "---") << "EventSourceIdTextValidator: Text is too long (more than 128 characters): " << value_;
        throw ValidationException("Event Source Id Text is too long (more than 128 characters): " + value_);
    }
    CharacterSearch result = CharacterSearch::clean;
    try {
        result = searchCharacters("[^-a-zA-Z0-9,:&_~!@%/.*?+()^$]", value_);
    } catch (const boost::regex_error& e) {
        const std::string message = "EventSourceIdTextValidator: regex_error : " + value_ + " : " + e.what();
        VLOG(Severity::error, "---") << message;
        throw ValidationException(message);
    } catch (const std::runtime_error& e) {
        const std::string message = "EventSourceIdTextValidator: runtime_error : " + value_ + " : " + e.what();
        VLOG(Severity::error, "---") << message;
        throw ValidationException(message);
    }
    // Any result other than clean is refused.
    if (result != CharacterSearch::clean) {
        VLOG(Severity::error, "---") << "EventSourceIdTextValidator: Invalid character in Event Source Id text: " << value_;
        throw ValidationException("Invalid character in Event Source Id text: " + value_);
    }
}

}  // namespace Vexil
