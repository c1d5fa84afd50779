#pragma once
// One registered source of the settings store: a level (smaller wins), the name shown as a key's source, and the
// schema version its values are written in (0: detected from the layer).

#include <cstdint>
#include <string>

namespace Vexil {

class SettingsSource;

struct SettingsLayer {
    std::uint8_t level = 0;
    std::string name;
    SettingsSource* source = nullptr;  // not owned
    std::uint32_t schemaVersion = 0;
};

}  // namespace Vexil
