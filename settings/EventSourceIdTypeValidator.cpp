/*
 * Accepts only 0, 1 or 2 read as an unsigned 32-bit number; text that is not a number and numbers
 * above 2 get different messages.
 */
#include "settings/EventSourceIdTypeValidator.h"

#include "settings/NumberValidator.h"

namespace Vexil {

void EventSourceIdTypeValidator::validate()
{
    const auto type = parseUnsigned32(value_);
    if (!type) throw ValidationException("Event Source ID Type is not a number");
    if (*type > 2) throw ValidationException("Invalid Event Source ID Type");
}

}  // namespace Vexil
