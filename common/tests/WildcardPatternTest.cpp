// The direct wildcard matcher behind wildmatch: the answers of the regular-expression matching it replaced wherever
// that engine could give one, and the right answer where the engine gave up and answered "match".

#include "common/CommonFunctions.h"
#include "common/UnicodeText.h"
#include "common/WildcardPattern.h"

#include <boost/locale/encoding_utf.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <random>

using namespace Vexil;

namespace {

// The matching that wildmatch did before: the expression compiled over code points, Perl syntax, case folded by
// the Unicode locale when asked. Nothing when the engine throws (complexity exceeded, or no valid expression).
std::optional<bool> regexMatch(const std::string& expression, const std::string& text, bool ignoreCase)
{
    try {
        boost::wregex re;
        re.imbue(unicodeLocale());
        re.assign(boost::locale::conv::utf_to_utf<wchar_t>(expression),
                  ignoreCase ? boost::regex::perl | boost::regex::icase : boost::regex::perl);
        return boost::regex_match(boost::locale::conv::utf_to_utf<wchar_t>(text), re);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

TEST(WildcardPattern, AnswersOfTheDocumentedExamplesAndOfInputsTheEngineGaveUpOn)
{
    struct Case {
        std::string pattern;
        int mode;  // 1 anywhere, 0 whole text
        std::string text;
        bool ignoreCase;
        bool match;
    } const cases[] = {
        {"user?", 0, "user1", false, true},
        {"user?", 0, "user12", false, false},
        {"user?", 0, "USER1", false, false},
        {"user?", 0, "USER1", true, true},
        {"*", 0, "", false, true},
        {"*", 1, "anything", false, true},
        {"sa", 1, "xSAy", true, true},
        {"sa", 0, "xsay", true, false},
        {"data[1].trc", 0, "data[1].trc", false, true},  // brackets and dots stand for themselves
        {"data[1].trc", 0, "data1.trc", false, false},
        {"data[1].trc", 0, "data[1]xtrc", false, false},
        {"a*b", 0, "a\nb", false, true},  // a star spans line breaks
        {"*FROM dbo.*", 1, "select * from dbo.Orders", true, true},
        {"*FROM dbo.*", 1, "select * from dbo", true, false},
        {"J\xC3\x89R\xC3\x94ME", 0, "j\xC3\xa9r\xC3\xb4me", true, true},  // case folds beyond ASCII
        {"?", 0, "\xF0\x9F\x98\x80", false, true},                        // "?" is one character, not one byte
        {"a", 0, "a\xFF", true, false},  // a stray byte is a character of its own, never skipped
        {"a?", 0, "a\xFF", true, true},
        // Where the engine gave up and answered "match".
        {"*a*a*b", 0, std::string(100, 'a'), true, false},
        {"*s*a*x", 0, std::string(100, 's') + std::string(100, 'a'), true, false},
        {"*a*a*a*a*a*a*a*a*b", 1, std::string(20000, 'a'), true, false},
        {"*a*a*a*a*a*a*a*a*b", 1, std::string(20000, 'a') + "B", true, true},
    };
    // The engine did give up on these (and wildmatch then answered "match").
    EXPECT_FALSE(regexMatch(wildcardToRegex("*a*a*b", 0), std::string(100, 'a'), true));
    EXPECT_FALSE(regexMatch(wildcardToRegex("*s*a*x", 0), std::string(100, 's') + std::string(100, 'a'), true));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern + " / " + c.text.substr(0, 40));
        EXPECT_EQ(wildmatch(wildcardToRegex(c.pattern, c.mode), c.text, c.ignoreCase), c.match);
        if (c.text.find('\xFF') == std::string::npos) {  // wide texts hold no stray bytes
            EXPECT_EQ(
                wwildmatch(wwildcardToRegex(toWideString(c.pattern), c.mode), toWideString(c.text), c.ignoreCase),
                c.match);
        }
        if (c.mode == 0) {
            EXPECT_EQ(WildcardPattern::fromWildcards(c.pattern, c.ignoreCase).matches(c.text), c.match);
        }
    }
}

// An expression not written by wildcardToRegex (cut short, or by hand) matches what its characters say, never
// everything: in an exclude list a false match drops a row that should be audited.
TEST(WildcardPattern, ExpressionsOutsideTheWildcardFormStandForTheirCharacters)
{
    struct Case {
        std::string expression, text;
        bool match;
    } const cases[] = {
        {"^(", "anything", false},
        {"^(", "(", true},
        {"a)", "a)", true},
        {"^.*drop\\", "x drop", true},  // cut after the backslash: the escaped character went with the cut
        {"^.*drop\\.", "x drop", false},
        {"^.*drop.", "x drops", true},  // cut before the closing ".*$": still the whole text
        {"^a+$", "aa", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wildmatch(c.expression, c.text), c.match) << c.expression << " / " << c.text;
        EXPECT_EQ(wwildmatch(toWideString(c.expression), toWideString(c.text)), c.match) << c.expression;
    }
}

// Random patterns and texts over characters that matter (wildcards, regular-expression characters, letters that
// fold, line breaks): the answer is the former function's wherever its engine gave one.
TEST(WildcardPattern, AgreesWithTheRegularExpressionMatchingItReplaces)
{
    const std::vector<std::string> patternPieces = {"a", "b", "A", "*", "*", "?", ".", "[", "]", "\\", "$", "^",
                                                    "(", "+", "\n", "\xC3\xA9", "\xC3\x89", "\xC3\x9F",
                                                    "\xE2\x84\xAA" /* Kelvin sign */, "k", "\xF0\x9F\x98\x80"};
    const std::vector<std::string> textPieces = {"a", "b", "B", "A", ".", "[", "\\", "$", "\n", "\xC3\xA9",
                                                 "\xC3\x89", "K", "k", "\xE2\x84\xAA", "\xF0\x9F\x98\x80"};
    std::mt19937 random(20261214);
    auto pick = [&](const std::vector<std::string>& pieces, std::size_t most) {
        std::string out;
        for (std::size_t n = random() % (most + 1); n > 0; --n) out += pieces[random() % pieces.size()];
        return out;
    };
    std::size_t compared = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string pattern = pick(patternPieces, 7);
        const std::string text = pick(textPieces, 10);
        const int mode = static_cast<int>(random() % 2);
        const bool ignoreCase = random() % 2 == 0;
        const std::string expression = wildcardToRegex(pattern, mode);
        const std::optional<bool> expected = regexMatch(expression, text, ignoreCase);
        if (!expected) continue;
        ++compared;
        ASSERT_EQ(wildmatch(expression, text, ignoreCase), *expected)
            << "pattern '" << pattern << "' mode " << mode << " text '" << text << "' ignoreCase " << ignoreCase;
        ASSERT_EQ(wwildmatch(toWideString(expression), toWideString(text), ignoreCase), *expected)
            << "pattern '" << pattern << "' text '" << text << "'";
    }
    EXPECT_GT(compared, 19000u);
}
