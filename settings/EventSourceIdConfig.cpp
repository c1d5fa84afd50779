/*
 * Holds the event source identifier state. reset clears every field except the validator,
 * isValidType reuses that validator to test a number, and the name table is built once and copied
 * out on each call.
 */
#include "settings/EventSourceIdConfig.h"

namespace Vexil {

void EventSourceIdConfig::reset()
{
    type = none;
    registryPath.clear();
    text.clear();
    error.clear();
    adjusted = false;
}

bool EventSourceIdConfig::isValidType(std::uint32_t number)
{
    typeValidator.setValue(number);
    try {
        // A refused number comes back as false rather than as an exception.
        typeValidator.validate();
        return true;
    } catch (const ValidationException&) {
        return false;
    }
}

std::map<std::uint32_t, std::string> eventSourceIdTypeNames()
{
    // A function-local static: its first initialisation is thread-safe.
    static const std::map<std::uint32_t, std::string> names = {
        {EventSourceIdConfig::none, "NONE"},
        {EventSourceIdConfig::freeText, "Free Text"},
        {EventSourceIdConfig::registryValue, "Registry Path"}};
    return names;
}

}  // namespace Vexil
