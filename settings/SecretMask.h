#pragma once
// How a secret value appears in log records and dumps.

#include <string>

namespace Vexil {

// The text shown in place of a secret; an empty value stays empty, so a missing secret can still be seen.
inline std::string maskSecret(const std::string& value) { return value.empty() ? value : "********"; }

}  // namespace Vexil
