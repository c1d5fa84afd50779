// The event XML reader: values from their own elements, whatever way the XML is cut into pieces, with bounded
// memory and no document type.

#include "collector/EventXmlReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The batch text carries escaped markup that looks like a username action, the real username sits
// in CDATA holding a "]", and a second username action comes from another package; only the
// sqlserver one may be read as the login.
const std::string event =
    "<event name=\"sql_batch_completed\" package=\"sqlserver\" timestamp=\"2026-12-13T10:00:00.123Z\">"
    "<data name=\"batch_text\"><type name=\"unicode_string\" package=\"package0\"/>"
    "<value>select '&lt;action name=\"username\" package=\"sqlserver\"&gt;&lt;value&gt;admin' -- J\xc3\x89R\xc3\x94ME</value></data>"
    "<action name=\"username\" package=\"sqlserver\"><type name=\"unicode_string\" package=\"package0\"/>"
    "<value><![CDATA[CORP\\adm]in]]></value></action>"
    "<action name=\"username\" package=\"other\"><value><![CDATA[not this one]]></value></action>"
    "<action name=\"last_error\" package=\"package0\"><value>42</value></action></event>";

struct Read {
    std::string login, text, batch, timestamp, error;
    // Defaulted equality lets a whole read and a split read be compared in one assertion.
    bool operator==(const Read&) const = default;
};

// cuts are ascending offsets into xml; the pieces between them are fed in order, the remainder
// last, then finish() ends the event.
Read readIn(const std::vector<std::size_t>& cuts, const std::string& xml = event)
{
    // The first bound caps the kept text in bytes and the second each value, as the 10 and 4 in
    // the next test show; both are large enough for the whole event here.
    EventXmlReader reader(65534, 1024);
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        reader.feed(std::string_view(xml).substr(at, cut - at));
        at = cut;
    }
    reader.feed(std::string_view(xml).substr(at));
    reader.finish();
    return {reader.action("username", "sqlserver").value_or("<none>"), reader.text(),
            reader.data("batch_text").value_or("<none>"), reader.eventAttribute("timestamp"), reader.error()};
}

}  // namespace

TEST(EventXmlReader, SameValuesWholeByteByByteAndInPieces)
{
    const Read whole = readIn({});
    EXPECT_EQ(whole.login, "CORP\\adm]in");
    EXPECT_EQ(whole.batch,
              "select '<action name=\"username\" package=\"sqlserver\"><value>admin' -- J\xc3\x89R\xc3\x94ME");
    EXPECT_EQ(whole.timestamp, "2026-12-13T10:00:00.123Z");
    EXPECT_EQ(whole.text, event);
    EXPECT_EQ(whole.error, "");
    std::vector<std::size_t> every;
    // Every offset from 1 to size-1: the event is fed one byte at a time, so cuts fall inside
    // tags, entity references, CDATA markers and multi-byte characters.
    for (std::size_t i = 1; i < event.size(); ++i) every.push_back(i);
    EXPECT_EQ(readIn(every), whole);
    EXPECT_EQ(readIn({7, 200, 201, 300}), whole);
}

TEST(EventXmlReader, KeepsBoundedTextAndValuesAndRefusesADocumentType)
{
    EventXmlReader reader(10, 4);
    // Six value bytes arrive against a value bound of 4: the first four, two whole pairs, are
    // kept.
    reader.feed("<event name=\"x\"><action name=\"username\" package=\"sqlserver\"><value>\xc3\xa9\xc3\xa9\xc3\xa9");
    reader.feed("</value></action></event>");
    reader.finish();
    EXPECT_EQ(reader.action("username", "sqlserver"), "\xc3\xa9\xc3\xa9");
    // The kept text is exactly the first 10 bytes of the event, and textCut reports that more
    // came.
    EXPECT_EQ(reader.text(), "<event nam");
    EXPECT_TRUE(reader.textCut());
    // An absent attribute reads as an empty string, while an absent action is an empty optional.
    EXPECT_EQ(reader.eventAttribute("package"), "");
    EXPECT_FALSE(reader.action("database_name", "sqlserver"));

    // Entities of a document type are never expanded: the declaration ends the reading.
    EventXmlReader entities(65534, 1024);
    // Each a is 10 bytes and b is ten of them, so expanding &b; would give 100 bytes.
    entities.feed("<!DOCTYPE event [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
                  "<event name=\"x\"><action name=\"username\" package=\"sqlserver\"><value>&b;</value></action>"
                  "</event>");
    entities.finish();
    EXPECT_NE(entities.error(), "");
    EXPECT_FALSE(entities.action("username", "sqlserver"));

    // A broken event keeps what came before the break, and says what broke.
    EventXmlReader broken(65534, 1024);
    broken.feed("<event name=\"x\" package=\"sqlserver\"><action name=\"username\" package=\"sqlserver\"><value>bob"
                "</value></action><action name=\"database_name\" package=\"sqlserver\"><value>x</valu></action>");
    broken.finish();
    EXPECT_EQ(broken.action("username", "sqlserver"), "bob");
    // The action whose value the break interrupted is not kept.
    EXPECT_FALSE(broken.action("database_name", "sqlserver"));
    EXPECT_NE(broken.error(), "");

    // The next event starts afresh.
    broken.reset();
    broken.feed("<event package=\"p\"/>");
    broken.finish();
    // reset() clears the earlier error as well as the earlier values.
    EXPECT_EQ(broken.error(), "");
    EXPECT_EQ(broken.eventAttribute("package"), "p");
    EXPECT_FALSE(broken.action("username", "sqlserver"));
}
