/*
 * Tests the three port-list checks, from lenient to strict. parsePortList drops bad and duplicate
 * pieces, warns about each bad one, and falls back to 1433 when nothing valid is left.
 * validatePortList throws a ValidationException with a fixed message on a bad piece.
 * validatePortListKey works on a loaded layer: it rewrites a good list in place, or restores the
 * default and records an error. Each case gets its own LogCapture, so warnings are counted per
 * input.
 */
#include "settings/LoadedLayer.h"
#include "settings/PortList.h"
#include "settings/tests/SettingsTestSupport.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace Vexil;
using boost::property_tree::ptree;
using Vexil::test::LogCapture;

TEST(PortList, ParseIsLenient)
{
    struct Case {
        std::string text;
        std::vector<std::uint16_t> ports;
        std::vector<std::string> ignored;
    };
    // Duplicates are dropped and first order is kept. A leading space or trailing non-digits are
    // tolerated without a warning. Zero, out-of-range and unparsable pieces, empty ones included,
    // are each named in a warning. An empty result, as for "" or ",", becomes 1433.
    const Case cases[] = {
        {"", {1433}, {}},
        {"1433,1434,1433", {1433, 1434}, {}},
        {",", {1433}, {"", ""}},
        {" 1434", {1434}, {}},
        {"1434x", {1434}, {}},
        {"0,70000", {1433}, {"0", "70000"}},
        {"1500,x,-1,99999999999,1501", {1500, 1501}, {"x", "-1", "99999999999"}},
        {"65535, 1", {65535, 1}, {}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(parsePortList(c.text), c.ports) << "'" << c.text << "'";
        std::size_t warnings = 0;
        // Only warning-severity records starting with the ignore text are counted, so other
        // logging does not change the count.
        for (const auto& record : log.records())
            if (record.message.rfind("Ignoring port: ", 0) == 0 && record.severity == "warning") ++warnings;
        EXPECT_EQ(warnings, c.ignored.size()) << "'" << c.text << "'" << log.all();
        for (const auto& piece : c.ignored) EXPECT_TRUE(log.contains("Ignoring port: " + piece, "---")) << piece;
    }
}

TEST(PortList, FormCheckIsStrict)
{
    // An empty list or empty piece fails here, although parsing accepts it. 99999 parses but fails
    // the bounds check, while 99999999999 does not parse at all and gets the Invalid port message.
    const std::pair<std::string, std::string> failures[] = {
        {"", "Invalid port: empty"},
        {"1433,", "Invalid port: "},
        {"abc", "Invalid port: abc"},
        {"99999999999", "Invalid port: 99999999999"},
        {"99999", "Number not in bounds. The valid range is:1 <=  x  <= 65535"},
        {"1433,0", "Number not in bounds. The valid range is:1 <=  x  <= 65535"},
    };
    for (const auto& [text, message] : failures) {
        try {
            validatePortList(text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const ValidationException& e) {
            EXPECT_EQ(std::string(e.what()), message) << "'" << text << "'";
        }
    }
    // Duplicates, a leading space and a trailing non-digit still pass the strict check.
    for (const char* good : {"1433", "1433,1433", " 1434,1435x"}) EXPECT_NO_THROW(validatePortList(good)) << good;
}

TEST(PortList, LayerCheckNormalisesOrFallsBack)
{
    struct Case {
        std::optional<std::string> stored;
        std::string result;
        bool supplied;
        bool error;
    };
    // Good lists are rewritten with ", " between ports, duplicates kept. Absent or empty values
    // fall back to the default and are not counted as supplied. Invalid ones fall back to 1433,
    // stay supplied and record one error with code 1.
    const Case cases[] = {
        {"1433,1434", "1433, 1434", true, false},
        {"1434, 1434,1500", "1434, 1434, 1500", true, false},
        {std::nullopt, "1433", false, false},
        {"", "1433", false, false},
        {"1433,abc", "1433", true, true},
        {"1433,", "1433", true, true},
        {"70000", "1433", true, true},
    };
    ptree defaults;
    defaults.put("Config.MSSQLPortNumbers", "1433");
    for (const Case& c : cases) {
        ptree tree;
        if (c.stored) tree.put("Config.MSSQLPortNumbers", *c.stored);
        Vexil::test::SwitchSource source{ptree(), "AGP", false};
        LoadedLayer layer(defaults, source, tree, false, true);
        LogCapture log;
        ASSERT_NO_THROW(validatePortListKey(layer, "MSSQLPortNumbers")) << c.stored.value_or("<absent>");
        EXPECT_EQ(layer.getString("Config", "MSSQLPortNumbers"), c.result);
        EXPECT_EQ(layer.getSuppliedKeys().count("Config.MSSQLPortNumbers"), c.supplied ? 1u : 0u);
        ASSERT_EQ(layer.getSettingErrors().size(), c.error ? 1u : 0u);
        if (c.error) {
            EXPECT_EQ(layer.getSettingErrors()[0].code, 1);
            // The rejected value is logged at trace level under Settings, not as a warning.
            EXPECT_TRUE(log.contains("Invalid port: ", "Settings", "trace")) << log.all();
        }
    }
}
