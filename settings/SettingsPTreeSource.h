#pragma once

#include "settings/PTreeSource.h"

namespace Vexil {

// The in-memory source that the installer-file export collects the configuration into; a type of its own so
// that callers can tell it apart from other in-memory sources.
class SettingsPTreeSource : public PTreeSource {
public:
    SettingsPTreeSource() = default;
};

}  // namespace Vexil
