#pragma once
// Wildcard patterns matched directly: "*" any run of characters (none included), "?" exactly one character, every
// other character itself. A pattern always covers the whole text. Matching runs in time proportional to pattern
// length times text length, allocates nothing for ASCII texts, and has no way to fail: there is no engine that can
// give up half-way.

#include <string>
#include <string_view>
#include <vector>

namespace Vexil {

class WildcardPattern {
public:
    // What one character of pattern and text is, and how case is folded.
    enum class Units {
        codePoints,  // UTF-8 or UTF-16 read as code points, folded over Unicode as foldCase folds (logins, names)
        bytes,       // one byte each, only ASCII letters folded
        utf16Units,  // one UTF-16 unit each, folded unit by unit over Unicode
    };

    // Matches only the empty text.
    WildcardPattern() = default;

    static WildcardPattern fromWildcards(std::string_view pattern, bool ignoreCase = true,
                                         Units units = Units::codePoints);
    static WildcardPattern fromWildcards(std::u16string_view pattern, bool ignoreCase = true,
                                         Units units = Units::codePoints);

    // The expression wildcardToRegex writes: "^", then ".*" for "*", "." for "?", a backslash before a character
    // that stands for itself, then "$". Any other character stands for itself, so an expression cut short or
    // written by hand never matches more than its characters say.
    static WildcardPattern fromExpression(std::string_view expression, bool ignoreCase);
    static WildcardPattern fromExpression(std::u16string_view expression, bool ignoreCase);

    bool matches(std::string_view text) const;
    bool matches(std::u16string_view text) const;

    // Nothing but stars: every text matches.
    bool matchesEverything() const { return hasStar_ && chars_.empty(); }

private:
    struct Run {
        std::size_t offset = 0;
        std::size_t length = 0;
    };
    class Builder;
    template <typename Unit, typename Fold>
    bool matchUnits(const Unit* text, std::size_t size, Fold fold) const;
    bool matchCodePoints(const std::u32string& folded) const;

    Units units_ = Units::codePoints;
    bool ignoreCase_ = true;
    bool hasStar_ = false;
    std::u32string chars_;             // the literals, folded, and anyOne for "?"
    std::vector<Run> runs_{Run{}};     // the runs of chars_ between stars, first and last included (maybe empty)
};

}  // namespace Vexil
