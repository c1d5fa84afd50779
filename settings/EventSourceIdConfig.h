#pragma once
// The event source identifier in force: its kind (0 none, 1 free text, 2 the content of a registry value), the
// registry path of kind 2, the identifier text and why kind 2 has no text.

#include "settings/EventSourceIdTypeValidator.h"

#include <cstdint>
#include <map>
#include <string>

namespace Vexil {

class EventSourceIdConfig {
public:
    static constexpr std::uint32_t none = 0;
    static constexpr std::uint32_t freeText = 1;
    static constexpr std::uint32_t registryValue = 2;

    explicit EventSourceIdConfig(std::uint32_t kind = none) : type(kind) {}

    // Kind 0 with empty texts; the validator stays.
    void reset();
    // Whether the number is a kind (0 to 2).
    bool isValidType(std::uint32_t number);

    std::uint32_t type = none;
    std::string registryPath;
    std::string text;
    std::string error;
    bool adjusted = false;
    EventSourceIdTypeValidator typeValidator;
};

// Kind number to display name: 0 "NONE", 1 "Free Text", 2 "Registry Path". A copy of one table made on first use.
std::map<std::uint32_t, std::string> eventSourceIdTypeNames();

}  // namespace Vexil
