#pragma once
// Matching a text against lists of patterns, without regard to case; and the switch for the diagnostic lines of
// the row test, which are composed only when the agent runs in the foreground.

#include "common/WildcardPattern.h"

#include <string>
#include <vector>

namespace Vexil {

// Set once at start-up, when the agent runs in the foreground.
void setMatchDiagnostics(bool enabled);
bool matchDiagnostics();

}  // namespace Vexil

// A list item without the blanks around it: they are layout, while blanks inside belong to the item (a login or a
// group such as "CORP\Domain Admins").
std::string trimBlanks(const std::string& item);

// patterns: regular expressions as wildcardToRegex makes them, matched without regard to case. singlePattern:
// patterns is one expression. Otherwise the list is split at "," and blanks around each item are dropped; an item
// starting with "!" switches to exclude mode for it and every later item: the first matching item gives true in
// include mode and false in exclude mode, and no match gives false, or true when exclude mode was reached.
// The list is read once; matching it against a text allocates nothing for ASCII texts.
class WildcardList {
public:
    WildcardList() = default;  // no patterns: matches nothing
    WildcardList(const std::string& patterns, bool singlePattern);

    bool matches(const std::string& text) const;
    const std::string& patterns() const { return patterns_; }

private:
    struct Item {
        Vexil::WildcardPattern pattern;
        bool exclude = false;  // exclude mode was reached at this item
    };
    std::string patterns_;
    bool singlePattern_ = false;
    std::vector<Item> items_;
};

bool multiwildmatchi(const std::string& patterns, const std::string& text, bool singlePattern);

// patterns: wildcards ("*", "?") separated by ":", each matched against the whole text. A leading "^" turns the list
// into one of texts to reject.
bool multiwwildmatchi(const std::u16string& patterns, const std::u16string& text);
