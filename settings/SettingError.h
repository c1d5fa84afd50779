#pragma once
// One value rejected while a configuration was loaded or imported, as reported to the agent manager.

#include <cstdint>
#include <string>

namespace Vexil {

struct SettingError {
    std::int32_t code = 0;  // the section's number; 0 for a failed save, 16 for an unknown section
    std::string time;       // UTC, "YYYY-MM-DDTHH:MM:SS"
    // "Section.Key" of the refused value where one is known; for the agent's own messages, never sent.
    std::string setting;

    // A record with the current time. Throws std::runtime_error when the clock cannot be converted to UTC.
    static SettingError now(std::int32_t code, std::string setting = {});

    bool operator==(const SettingError&) const = default;
};

}  // namespace Vexil
