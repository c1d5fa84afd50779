/*
 * Tests templates whose @@@name@@@ placeholders are filled from values that either persist or
 * apply to the next render only, and from sections inserted in their place. It also tests the
 * notification area, which writes messages into two placeholders ordered by level, escapes them,
 * and drops those not marked persistent after one render.
 */
#include "web/site/NotificationArea.h"
#include "web/site/PageTemplate.h"

#include <gtest/gtest.h>

using Vexil::NotificationArea;
using Vexil::PageTemplate;

// "@@@@x@@@@@@" gives "@1@@@": the scan keeps the first @, replaces @@@x@@@, and leaves the
// trailing @@@ as text. A name containing a hyphen is not a placeholder, while a colon and an
// underscore are allowed. An unknown name renders as nothing.
TEST(PageTemplate, ReplacesPlaceholdersAndLeavesOtherTextAlone)
{
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"@@@a@@@@@@b@@@", "12"},
        {"[@@@not-one@@@]", "[@@@not-one@@@]"},
        {"@@@@x@@@@@@", "@1@@@"},
        {"<@@@missing@@@>", "<>"},
        {"@@@a@@@ and @@@a@@@", "1 and 1"},
        {"@@@x:y_1@@@", "v"},
    };
    for (const auto& c : cases) {
        PageTemplate page(c.text);
        page.setValue("a", "1", PageTemplate::persistent);
        page.setValue("b", "2", PageTemplate::persistent);
        page.setValue("x", "1", PageTemplate::persistent);
        page.setValue("x:y_1", "v", PageTemplate::persistent);
        EXPECT_EQ(page.render(), c.expected) << c.text;
    }
}

TEST(PageTemplate, NextRenderValuesHideThePersistentOnesOnce)
{
    PageTemplate page("<@@@v@@@>");
    page.setValue("v", "p", PageTemplate::persistent);
    // A nextRender value hides the persistent one for a single render. Its text is inserted as is,
    // so the @@@v@@@ it holds is not replaced again.
    page.setValue("v", "@@@v@@@", PageTemplate::nextRender);  // not searched again
    // A mode of 2 sets nothing: "ignored" never shows.
    page.setValue("v", "ignored", 2);
    EXPECT_EQ(page.render(), "<@@@v@@@>");
    EXPECT_EQ(page.render(), "<p>");
    // 4294967295, the largest unsigned 32-bit value, is written in full.
    page.setNumber("v", 4294967295u, PageTemplate::nextRender);
    EXPECT_EQ(page.render(), "<4294967295>");

    // The copy is independent: sections inserted into it leave the original's output unchanged.
    PageTemplate copy(page);
    copy.insertSection("v", "[@@@w@@@]");
    // Only the first section inserted for v shows; the second adds no text.
    copy.insertSection("v", "again");
    // Unlike a nextRender value, a section's own placeholders are filled. The section also takes
    // the place of v's persistent value "p".
    copy.setValue("w", "section", PageTemplate::nextRender);
    EXPECT_EQ(copy.render(), "<[section]>");
    EXPECT_EQ(page.render(), "<p>");
}

TEST(NotificationArea, OrdersByLevelEscapesAndSplitsLines)
{
    PageTemplate page("[@@@P@@@][@@@N@@@]");
    NotificationArea area(page, "P", "N");
    EXPECT_EQ(page.render(), "[][]");
    // The arguments are text, level and persistence. Level 4 renders as critical, level 2 as a
    // warning, and level 0 as success. The higher level comes first.
    area.addMessage("two", 2, false);
    area.addMessage("first <b>&", 4, false);
    area.addMessage("one\n\nline", 0, true);
    const std::string out = page.render();
    const auto error = out.find("critical");
    const auto warning = out.find("warning");
    ASSERT_NE(error, std::string::npos);
    EXPECT_LT(error, warning);
    EXPECT_NE(out.find("first &lt;b&gt;&amp;<br/></div>"), std::string::npos) << out;
    // Each line ends with <br/>, and the empty line between "one" and "line" is dropped.
    EXPECT_NE(out.find("one<br/>line<br/></div>"), std::string::npos) << out;
    EXPECT_NE(out.find("<i class='fa fa-check'></i> Success"), std::string::npos);
    // Shown once: the next page keeps only the persistent message.
    const std::string next = page.render();
    EXPECT_EQ(next.find("first"), std::string::npos);
    EXPECT_NE(next.find("one<br/>line"), std::string::npos);

    // setMessage adds to the list here, leaving the persistent message in place, which gives four
    // messages in all.
    area.setMessage("saved", 0);
    area.addMessage("x", 4, false);
    area.addMessage("y", 4, false);
    auto messages = area.messages();
    ASSERT_EQ(messages.size(), 4u);
    // Within one level, the newest message comes first.
    EXPECT_EQ(messages[0].text, "y");
    EXPECT_EQ(messages[1].text, "x");
    area.removeLevel(4);
    EXPECT_EQ(area.messages().size(), 2u);
    area.clear();
    EXPECT_EQ(page.render(), "[][]");
}
