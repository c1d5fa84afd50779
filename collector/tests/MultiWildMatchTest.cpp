// Pattern lists of the row test and of the member filters.

#include "collector/MultiWildMatch.h"

#include "common/Logging.h"

#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

TEST(MultiWildMatch, NarrowListsIncludeThenExclude)
{
    struct Case {
        std::string patterns, text;
        bool single, expected;
    } const cases[] = {
        {"^sa$,!^guest$", "sa", false, true},
        {"^sa$,!^guest$", "guest", false, false},
        {"^sa$,!^guest$", "bob", false, true},  // exclude mode reached, nothing matched
        {"^sa$,^bob$", "carol", false, false},
        {" ^sa$ ", "SA", false, true},           // blanks are dropped, case is ignored
        {"^.*drop table.*$", "DROP TABLE t", true, true},
        {"^.*drop table.*$", "select 1", true, false},
        {"!^sa$", "!sa", true, false},           // one expression: "!" has no meaning of its own
        {"^.*.*.*$", "", true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(multiwildmatchi(c.patterns, c.text, c.single), c.expected) << c.patterns << " / " << c.text;
}

TEST(MultiWildMatch, WideListsOfWildcards)
{
    struct Case {
        std::u16string patterns, text;
        bool expected;
    } const cases[] = {
        {u"^sys*:guest", u"SYSADMIN", false},
        {u"^sys*:guest", u"Guest", false},
        {u"^sys*:guest", u"bob", true},
        {u"corp\\a*:corp\\b?", u"CORP\\Bo", true},
        {u"corp\\a*:corp\\b?", u"corp\\bob", false},
        {u"a.c", u"abc", false},  // regular-expression characters are literal
        {u"", u"x", false},
        {u"^", u"x", true},
        {u"x:", u"", false},     // nothing after a trailing ":" is tested
        {u"x::y", u"", true},    // an empty segment between two ":" is
    };
    for (const auto& c : cases) EXPECT_EQ(multiwwildmatchi(c.patterns, c.text), c.expected);

    // Segments are cut to 259 characters before they are converted.
    EXPECT_TRUE(multiwwildmatchi(std::u16string(259, u'a') + u"zzz", std::u16string(259, u'a')));
}

TEST(MultiWildMatch, DiagnosticLinesOnlyInTheForeground)
{
    Vexil::test::LogCapture log;
    Vexil::setLogLevel("", Vexil::Severity::trace);
    multiwildmatchi("^sa$", "sa", false);
    EXPECT_FALSE(log.contains("multiwildmatchi("));
    Vexil::setMatchDiagnostics(true);
    multiwildmatchi("^sa$", "sa", false);
    multiwwildmatchi(u"a:b", u"c");
    Vexil::setMatchDiagnostics(false);
    EXPECT_TRUE(log.contains("multiwildmatchi(^sa$,sa,,)", "SQLConnector", "debug"));
    EXPECT_TRUE(log.contains("multiwildmatchi - RETURN match == TRUE"));
    EXPECT_TRUE(log.contains("multiwwildmatchi - FAILED to find separator["));
    EXPECT_TRUE(log.contains("multiwwildmatchi - RETURN match == FALSE"));
}
