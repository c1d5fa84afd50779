#include "common/Version.h"

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>
#include <stdexcept>

using Vexil::Version;

TEST(Version, ParsesAndPrints)
{
    struct Case {
        const char* text;
        std::uint64_t major, minor, patch;
        bool hasPatch;
        const char* suffix;
        const char* printed;
    } cases[] = {
        {"5.8.1", 5, 8, 1, true, "", "5.8.1"},
        {"5.8", 5, 8, 0, false, "", "5.8"},
        {"5.8.1-beta_2", 5, 8, 1, true, "-beta_2", "5.8.1-beta_2"},
        {"5.8-rc1", 5, 8, 0, false, "-rc1", "5.8-rc1"},
        {"05.008", 5, 8, 0, false, "", "5.8"},
        {"5.8.0", 5, 8, 0, true, "", "5.8.0"},
        {"1.2.3--x", 1, 2, 3, true, "--x", "1.2.3--x"},
        {"18446744073709551615.0", 18446744073709551615ull, 0, 0, false, "", "18446744073709551615.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Version v(c.text);
        EXPECT_EQ(v.getMajor(), c.major);
        EXPECT_EQ(v.getMinor(), c.minor);
        EXPECT_EQ(v.getPatch(), c.patch);
        EXPECT_EQ(v.hasPatch(), c.hasPatch);
        EXPECT_EQ(v.getSuffix(), c.suffix);
        EXPECT_EQ(v.toString(), c.printed);
    }
}

TEST(Version, RefusesMalformedTexts)
{
    for (const char* text : {"v5.8.1", "5", "5.8.1.2", "5.8.1-", "5.8.1 ", " 5.8.1", "", "5.8.1\n", "x\n5.8.1",
                             "5..8", "5.8-rc 1", "5.8.1-rc.1", "-1.2", "+1.2", "5.8.1-\xc3\xa9", "\xd9\xa5.8"}) {
        SCOPED_TRACE(text);
        try {
            Version v{std::string(text)};
            ADD_FAILURE() << "accepted as " << v.toString();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid Version:") + text);
        }
    }
    EXPECT_THROW(Version("18446744073709551616.0"), boost::bad_lexical_cast);
    EXPECT_THROW(Version("1.99999999999999999999"), boost::bad_lexical_cast);
}

TEST(Version, Equality)
{
    struct Case {
        Version a, b;
        bool equal;
    } cases[] = {
        {Version(5, 8, 0, ""), Version("5.8"), true},
        {Version("5.8.0"), Version("5.8"), true},
        {Version("5.8.1-a"), Version("5.8.1"), false},
        {Version("5.8.1-a"), Version("5.8.1-A"), false},
        {Version("5.8.1"), Version("5.8.2"), false},
        {Version("5.8.1"), Version("5.9.1"), false},
        {Version("5.8.1"), Version("6.8.1"), false},
        {Version("05.8.01-x"), Version(5, 8, 1, "-x"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.toString() + " vs " + c.b.toString());
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
        EXPECT_EQ(c.b == c.a, c.equal);
    }
}
