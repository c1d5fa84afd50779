#pragma once
// The trace definition file (".tdf") of one objective, as the older agent library writes it: a fixed header, one
// record per selected SQL Trace event class with the captured columns, the column record, and the filters.

#include <array>
#include <cstdint>
#include <map>
#include <string>

struct ObjectiveSettings;

namespace TraceDefinitionFile {

inline constexpr std::size_t eventClassCount = 203;
using Selection = std::array<bool, eventClassCount>;

// The classes an event ids text selects: "*" all, a tag name, a number, or "[from-to]"; a leading "-" clears.
// Tokens apply left to right.
Selection selectEvents(const std::string& eventIds);

// Offsets 0 to 658: header and the fixed tail.
std::string fixedPart();
// Event records of the selected classes, then the column record.
std::string eventPart(const Selection& selected);
// Filter header and records: databases, users (the set's order), the Permissions filter unless SELECT is
// included, and the agent's own application name last.
std::string filterPart(const ObjectiveSettings& objective, const std::map<std::u16string, std::int32_t>& users);

}  // namespace TraceDefinitionFile
