#pragma once
// The SQL Trace event classes 0 to 202: row i describes class i. The tags group classes so that an objective's
// event selection can name a group ("login", "transaction", ...) in place of class numbers.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Vexil {

struct TraceEventClass {
    std::uint64_t id;
    const char* tags;  // "[tag]" run together, "[]" when untagged
    const char* name;
    const char* description;
};

inline constexpr std::size_t traceEventClassCount = 203;

extern const std::array<TraceEventClass, traceEventClassCount> traceEventClasses;

// Ids of the classes whose tags contain "[" + item + "]": a plain, case-sensitive substring test, so "loginout"
// gives 14, 15 and 20 and "login" gives 14 alone. An empty item selects nothing.
std::vector<std::uint64_t> traceEventClassesTagged(const std::string& item);

}  // namespace Vexil
