#pragma once
// Matching a text against lists of patterns, without regard to case; and the switch for the diagnostic lines of
// the row test, which are composed only when the agent runs in the foreground.

#include <string>

namespace Vexil {

// Set once at start-up, when the agent runs in the foreground.
void setMatchDiagnostics(bool enabled);
bool matchDiagnostics();

}  // namespace Vexil

// A list item without the blanks around it: they are layout, while blanks inside belong to the item (a login or a
// group such as "CORP\Domain Admins").
std::string trimBlanks(const std::string& item);

// patterns: regular expressions as wildcardToRegex makes them. singlePattern: patterns is one expression. Otherwise
// the list is split at "," and blanks around each item are dropped; an item starting with "!" switches to exclude
// mode for it and every later item: the first matching item gives true in include mode and false in exclude mode,
// and no match gives false, or true when exclude mode was reached.
bool multiwildmatchi(const std::string& patterns, const std::string& text, bool singlePattern);

// patterns: wildcards ("*", "?") separated by ":", each matched against the whole text. A leading "^" turns the list
// into one of texts to reject.
bool multiwwildmatchi(const std::u16string& patterns, const std::u16string& text);
