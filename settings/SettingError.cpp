/*
 * Builds a setting error stamped with the current UTC time, formatted to whole seconds.
 */
#include "settings/SettingError.h"

#include <ctime>
#include <stdexcept>
#include <utility>

namespace Vexil {

SettingError SettingError::now(std::int32_t code, std::string setting)
{
    std::time_t clock = std::time(nullptr);
    std::tm utc{};
    if (clock == static_cast<std::time_t>(-1) || gmtime_r(&clock, &utc) == nullptr) {
        throw std::runtime_error("could not convert calendar time to UTC time");
    }
    // The formatted time takes 19 characters plus the terminator, well inside the buffer.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return SettingError{code, text, std::move(setting)};
}

}  // namespace Vexil
