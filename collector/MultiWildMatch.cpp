/*
 * Builds case-insensitive matchers from pattern lists and tells whether a text matches them.
 * WildcardList splits a comma-separated list once into WildcardPattern items, each carrying an
 * exclude flag, and matches() walks them in order; multiwildmatchi parses a fresh list on every
 * call. multiwwildmatchi walks a colon-separated UTF-16 list directly on each call, building one
 * pattern per segment. One atomic diagnostics flag, shared by every call, decides whether the
 * debug lines are composed at all.
 */
#include "collector/MultiWildMatch.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "common/UnicodeText.h"
#include "common/WildcardPattern.h"

#include <atomic>
#include <cstdio>

VEXIL_FILE_LOGGER()

namespace {

// Atomic because it is set once at start-up and then read by whichever threads match rows.
std::atomic<bool> diagnostics{false};

const char* const channel = "SQLConnector";
// Each expression is cut to its first maxPattern bytes with utf8Prefix before it is compiled.
const std::size_t maxPattern = 512;
// Cap in UTF-16 code units for each wide segment, applied before the segment is compiled.
const std::size_t maxWidePattern = 259;

}  // namespace

namespace Vexil {

void setMatchDiagnostics(bool enabled) { diagnostics = enabled; }
bool matchDiagnostics() { return diagnostics; }

}  // namespace Vexil

// The stream operands are evaluated only when the flag is on, so the text conversions in the lines
// below cost nothing otherwise.
#define MATCH_DIAGNOSTIC \
    if (Vexil::matchDiagnostics()) VLOG(Vexil::Severity::debug, channel)

// Only the space character is dropped, not tabs. "  a b  " gives "a b", and an all-blank or empty
// item gives an empty string.
std::string trimBlanks(const std::string& item)
{
    const std::size_t first = item.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    return item.substr(first, item.find_last_not_of(' ') - first + 1);
}

WildcardList::WildcardList(const std::string& patterns, bool singlePattern)
    : patterns_(patterns), singlePattern_(singlePattern)
{
    // The whole string is one expression: it is not split at commas and a leading "!" is not
    // treated specially.
    if (singlePattern) {
        items_.push_back({Vexil::WildcardPattern::fromExpression(Vexil::utf8Prefix(patterns, maxPattern), true), false});
        return;
    }
    // Never reset inside the loop, so after "a,!b,c" both b and c are exclude items while a stays
    // include.
    bool exclude = false;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = patterns.find(',', start);
        // With no further comma the last item runs to the end of the string.
        std::string item =
            trimBlanks(patterns.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // Tested after trimming, so " !b" counts; the text after "!" is not trimmed again, so "!
        // b" keeps its leading blank.
        if (!item.empty() && item[0] == '!') {
            item.erase(0, 1);
            exclude = true;
        }
        // Empty items, as in "a,,b" or a trailing comma, are still added as patterns compiled from
        // an empty expression.
        items_.push_back({Vexil::WildcardPattern::fromExpression(Vexil::utf8Prefix(item, maxPattern), true), exclude});
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

bool WildcardList::matches(const std::string& text) const
{
    MATCH_DIAGNOSTIC << "multiwildmatchi(" << patterns_ << "," << text << "," << "," << ")";
    if (singlePattern_) {
        // A default-constructed list is not single-pattern and has no items, so it falls through
        // to the final return and gives false.
        const bool match = !items_.empty() && items_.front().pattern.matches(text);
        if (match) MATCH_DIAGNOSTIC << "multiwildmatchi - singlePattern RETURN match == TRUE";
        return match;
    }
    for (const Item& item : items_) {
        if (item.pattern.matches(text)) {
            MATCH_DIAGNOSTIC << "multiwildmatchi - RETURN match == TRUE";
            // The first item that matches decides, so order matters: with "a*,!ab" the text "abc"
            // gives true.
            return !item.exclude;
        }
    }
    MATCH_DIAGNOSTIC << "multiwildmatchi - RETURN match == FALSE";
    // No item matched: the result is true only if some "!" item was reached. With "a,!b", "c"
    // gives true and "b" gives false.
    return !items_.empty() && items_.back().exclude;
}

bool multiwildmatchi(const std::string& patterns, const std::string& text, bool singlePattern)
{
    // The list is parsed again on every call; a caller with many texts can keep one WildcardList
    // instead.
    return WildcardList(patterns, singlePattern).matches(text);
}

bool multiwwildmatchi(const std::u16string& patterns, const std::u16string& text)
{
    MATCH_DIAGNOSTIC << "multiwwildmatchi(" << Vexil::toNarrowString(patterns) << "," << Vexil::toNarrowString(text)
                     << "," << ":" << ")";
    // Copied so the leading "^" can be erased without touching the caller's string.
    std::u16string list = patterns;
    bool onMatch = true;
    // "^" counts only as the very first character; it inverts both the match and the no-match
    // result.
    if (!list.empty() && list[0] == u'^') {
        list.erase(0, 1);
        onMatch = false;
        MATCH_DIAGNOSTIC << "multiwwildmatchi(" << Vexil::toNarrowString(patterns) << ","
                         << Vexil::toNarrowString(text) << "," << ":" << ")";
    }
    std::size_t start = 0;
    // An empty list, or "^" alone, skips the loop and gives false, or true for "^". A trailing ":"
    // ends the loop without trying an empty last segment, while "a::b" does try the empty middle
    // one.
    while (start < list.size()) {
        MATCH_DIAGNOSTIC << "multiwwildmatchi - " << Vexil::toNarrowString(list.substr(start));
        std::size_t colon = list.find(u':', start);
        std::u16string segment = list.substr(start, colon == std::u16string::npos ? std::u16string::npos : colon - start);
        // Only the last segment has no colon, so with diagnostics on this dump runs for every list
        // whose earlier segments did not match, printing each code unit with its hex value.
        if (colon == std::u16string::npos && Vexil::matchDiagnostics()) {
            VLOG(Vexil::Severity::debug, channel)
                << "multiwwildmatchi - FAILED to find separator[:] in [" << Vexil::toNarrowString(segment) << "]";
            std::string codes;
            for (char16_t c : segment) {
                char one[32];
                std::snprintf(one, sizeof one, "(%x)", static_cast<unsigned>(c));
                codes += Vexil::toNarrowString(std::u16string(1, c)) + one;
            }
            VLOG(Vexil::Severity::debug, channel) << "multiwwildmatchi - FAILED to find separator[" << codes << "]";
        }
        segment = segment.substr(0, maxWidePattern);
        if (Vexil::WildcardPattern::fromWildcards(segment).matches(text)) {
            MATCH_DIAGNOSTIC << "multiwwildmatchi - RETURN match == TRUE";
            // The first segment that matches decides: true for a plain list, false for a "^" list.
            return onMatch;
        }
        if (colon == std::u16string::npos) break;
        start = colon + 1;
    }
    MATCH_DIAGNOSTIC << "multiwwildmatchi - RETURN match == FALSE";
    return !onMatch;
}
