/*
 * Checks ObjectiveAttributes, the ten string items of an objective's criticality list: six alert
 * levels followed by four reserved items. parse reads a comma list and repairs missing or rejected
 * items, using the fallback level where it is accepted. toValues converts the items to integers,
 * and auditPolicyActionText names a level. rewriteAuditPolicyCriticalities brings the list at the
 * front of a tab-separated policy line to the full ten-item form.
 */
#include "settings/ObjectiveAttributes.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <array>

using namespace Vexil;
using Vexil::test::LogCapture;

namespace {

// Returns the items in the order parse reads them from the list.
std::array<std::string, 10> itemsOf(const ObjectiveAttributes& a)
{
    return {a.vexilAlertLevel, a.syslogAlertLevel, a.syslogAlertLevel2, a.syslogAlertLevel3, a.cefAlertLevel,
            a.leefAlertLevel,  a.reserved1,        a.reserved2,         a.reserved3,         a.reserved4};
}

}  // namespace

TEST(ObjectiveAttributes, ParseRepairsBadItemsFromTheNativeLevel)
{
    struct Case {
        std::string text;
        std::string fallback;
        std::array<std::string, 10> expected;
    };
    // Empty input gives every item its repaired value. With a single level, fallback '2' fills the
    // syslog items, but '8' is not used and 3 is taken instead. Spaces around items are dropped,
    // the empty third item is skipped, items past ten are ignored, and the reserved items come out
    // 0 in every case.
    const Case cases[] = {
        {"", "", {"0", "7", "7", "7", "0", "1", "0", "0", "0", "0"}},
        {"4", "8", {"4", "3", "3", "3", "10", "10", "0", "0", "0", "0"}},
        {"4", "2", {"4", "2", "2", "2", "10", "10", "0", "0", "0", "0"}},
        {"9,9,1,12,11,0", "", {"0", "7", "1", "7", "0", "1", "0", "0", "0", "0"}},
        {" 2 , 3 ,,4", "", {"2", "3", "4", "5", "5", "5", "0", "0", "0", "0"}},
        {"1", "", {"1", "6", "6", "6", "3", "3", "0", "0", "0", "0"}},
        {"3", "", {"3", "4", "4", "4", "8", "8", "0", "0", "0", "0"}},
        {"2,5,5,5,5,5,9,9,9,9,extra", "", {"2", "5", "5", "5", "5", "5", "0", "0", "0", "0"}},
        {"x,-1,8,0,-1,11", "6", {"0", "6", "6", "0", "0", "1", "0", "0", "0", "0"}},
    };
    for (const Case& c : cases) {
        ObjectiveAttributes attributes;
        attributes.parse(c.text, c.fallback);
        EXPECT_EQ(itemsOf(attributes), c.expected) << "'" << c.text << "' fallback '" << c.fallback << "'";
    }
}

TEST(ObjectiveAttributes, DefaultsAndClear)
{
    ObjectiveAttributes attributes;
    // Before any parse the levels are 0, 4, 4, 4, 0, 1; clear empties every item, reserved ones
    // included.
    EXPECT_EQ(itemsOf(attributes), (std::array<std::string, 10>{"0", "4", "4", "4", "0", "1", "0", "0", "0", "0"}));
    attributes.clear();
    EXPECT_EQ(itemsOf(attributes), (std::array<std::string, 10>{}));
}

TEST(ObjectiveAttributes, ToValuesStopsAtTheFirstBadNumber)
{
    ObjectiveAttributes attributes;
    // A fully valid list converts item by item.
    attributes.parse("3,2,2,2,8,8", "");
    ObjectiveAttributeValues values;
    attributes.toValues(values);
    EXPECT_EQ((std::array<int, 6>{values.vexilAlertLevel, values.syslogAlertLevel, values.syslogAlertLevel2,
                                  values.syslogAlertLevel3, values.cefAlertLevel, values.leefAlertLevel}),
              (std::array<int, 6>{3, 2, 2, 2, 8, 8}));

    struct Case {
        std::string badCef;
        std::string record;
    };
    // Both records carry the text of the std::stoi exception that stopped the conversion.
    const Case cases[] = {
        {"x", "Criticality conversion error - Invalid Argument: invalid stoi argumentDefault criticalities will be used."},
        {"99999999999", "Criticality conversion error - Out of Range: stoi argument out of rangeDefault criticalities "
                        "will be used."},
    };
    for (const Case& c : cases) {
        LogCapture log;
        attributes.cefAlertLevel = c.badCef;
        ObjectiveAttributeValues preset;
        // The items before the bad CEF level are converted, while it and the LEEF level keep the
        // initial values of a fresh ObjectiveAttributeValues, 0 and 1.
        attributes.toValues(preset);
        EXPECT_EQ((std::array<int, 6>{preset.vexilAlertLevel, preset.syslogAlertLevel, preset.syslogAlertLevel2,
                                      preset.syslogAlertLevel3, preset.cefAlertLevel, preset.leefAlertLevel}),
                  (std::array<int, 6>{3, 2, 2, 2, 0, 1}));
        EXPECT_TRUE(log.contains(c.record, "---", "error")) << log.all();
    }
}

TEST(ObjectiveAttributes, ActionTexts)
{
    // Levels -1 to 4 have their own texts; anything else, as 5 and -2 show, reads CLEAR.
    const std::pair<int, const char*> cases[] = {{-1, "IGNORED"}, {0, "CLEAR"},    {1, "INFO"}, {2, "WARNING"},
                                                 {3, "PRIORITY"}, {4, "CRITICAL"}, {5, "CLEAR"}, {-2, "CLEAR"}};
    for (const auto& [level, text] : cases) EXPECT_EQ(auditPolicyActionText(level), text) << level;
}

TEST(ObjectiveAttributes, RewriteBringsOlderListsToTheCurrentForm)
{
    // Everything from the first tab on is copied unchanged.
    const std::string rest = "\tTRUE\tLogin\tsa\t*\t*";
    EXPECT_EQ(rewriteAuditPolicyCriticalities("2,5,5,5,5,5,0,0,0,0" + rest, "5"), "2,5,5,5,5,5,0,0,0,0" + rest);
    // A bare level is expanded to ten items, with the fallback used for the syslog items.
    EXPECT_EQ(rewriteAuditPolicyCriticalities("3" + rest, "5"), "3,5,5,5,8,8,0,0,0,0" + rest);
    // The second and third syslog copies follow the first; reserved items are reset.
    EXPECT_EQ(rewriteAuditPolicyCriticalities("1,2,6,7,3,3,4,4,4,4" + rest, "8"), "1,2,2,2,3,3,0,0,0,0" + rest);

    LogCapture log;
    // Without a tab the criticalities cannot be found, so the line comes back unchanged and an
    // error is logged.
    EXPECT_EQ(rewriteAuditPolicyCriticalities("no tab here", "5"), "no tab here");
    EXPECT_TRUE(log.contains("Invalid audit policy format: 'no tab here'. Could not identify criticalities sub-string. "
                             "Default criticalities will be used.",
                             "---", "error"))
        << log.all();
}
