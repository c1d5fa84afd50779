/*
 * Exercises two in-memory settings sources. PTreeSource keeps its own copy of a property tree and
 * hands out copies on read. BufferSource writes a tree as text through a formatter into a buffer
 * and parses that text back on read. The cases check that reads and writes copy rather than share,
 * that describe() reports the name and read-only state, and that a read consumes the buffer until
 * a write or setText rewinds it. They also check that a failed parse or format leaves both the
 * caller's tree and the buffer unchanged.
 */
#include "settings/BufferSource.h"
#include "settings/FormatterException.h"
#include "settings/JSONFormatter.h"
#include "settings/PTreeSource.h"
#include "settings/SettingsPTreeSource.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

using boost::property_tree::ptree;

namespace {

// Builds a fresh tree on each call, so cases can compare against it without aliasing. The tab
// delimiter checks that a control character comes back unchanged through the JSON round trip.
ptree configTree()
{
    ptree tree;
    tree.put("Remote.WebPort", "6161");
    tree.put("Remote.RestrictIP", "127.0.0.1");
    tree.put("Network.Destination1Host", "10.0.0.1");
    tree.put("Config.Delimiter", "\t");
    return tree;
}

}  // namespace

TEST(PTreeSource, HoldsIndependentCopies)
{
    Vexil::PTreeSource source(configTree(), "Remote");
    ptree out;
    out.put("Stale.Key", "x");
    // The stale key in out is gone after the read, so read replaces the target tree rather than
    // merging into it.
    ASSERT_TRUE(source.read(out, 1));
    EXPECT_EQ(out, configTree());

    out.put("Remote.WebPort", "1");  // changing what was read does not reach the source
    ptree again;
    source.read(again, 0);
    EXPECT_EQ(again.get<std::string>("Remote.WebPort"), "6161");

    ptree written;
    written.put("Config.UseUTC", "1");
    // write replaces the whole held tree: the Remote section from the constructor is gone
    // afterwards, and the later edit of written does not reach the source.
    ASSERT_TRUE(source.write(written));
    written.put("Config.UseUTC", "0");
    source.read(again, 0);
    EXPECT_EQ(again.get<std::string>("Config.UseUTC"), "1");
    EXPECT_FALSE(again.get_child_optional("Remote"));
    EXPECT_TRUE(source.isAvailable());
}

TEST(PTreeSource, Describe)
{
    Vexil::PTreeSource named(ptree(), "Remote");
    Vexil::PTreeSource unnamed;
    Vexil::SettingsPTreeSource collected;
    EXPECT_TRUE(named.isWritable());
    EXPECT_EQ(named.describe(), "PTreeSource:Remote");
    EXPECT_EQ(unnamed.describe(), "PTreeSource");
    EXPECT_EQ(collected.describe(), "PTreeSource");
    named.setWritable(false);
    unnamed.setWritable(false);
    EXPECT_EQ(named.describe(), "PTreeSource:Remote (ReadOnly)");
    EXPECT_EQ(unnamed.describe(), "PTreeSource (ReadOnly)");
}

TEST(BufferSource, WritesTextThatReadsBackAsTheSameTree)
{
    Vexil::JSONFormatter formatter;
    Vexil::BufferSource source(formatter);
    EXPECT_EQ(source.describe(), "BufferSource");
    EXPECT_TRUE(source.isAvailable());

    ASSERT_TRUE(source.write(configTree()));
    // The port appears quoted, so the formatter writes values as JSON strings.
    EXPECT_NE(source.str().find("\"6161\""), std::string::npos) << source.str();
    ptree out;
    ASSERT_TRUE(source.read(out, 1));
    EXPECT_EQ(out, configTree());

    // The read consumed the buffer: a second read without new text sees an exhausted stream.
    ptree second;
    EXPECT_THROW(source.read(second, 0), Vexil::FormatterException);

    // A new write replaces the whole buffer and rewinds it.
    ptree small;
    small.put("Config.UseUTC", "1");
    ASSERT_TRUE(source.write(small));
    ASSERT_TRUE(source.read(second, 0));
    EXPECT_EQ(second, small);
}

TEST(BufferSource, SetTextRewindsAndFailuresLeaveTheBufferAlone)
{
    Vexil::JSONFormatter formatter;
    Vexil::BufferSource source(formatter);
    source.setText(R"({"Network": {"CheckTime": 600}})");
    ptree out;
    ASSERT_TRUE(source.read(out, 0));
    EXPECT_EQ(out.get<std::string>("Network.CheckTime"), "600");
    source.setText(R"({"Network": {"CheckTime": 30}})");
    ASSERT_TRUE(source.read(out, 0));
    EXPECT_EQ(out.get<std::string>("Network.CheckTime"), "30");

    source.setText("{ not json");
    ptree kept = configTree();
    // The parse failure throws before kept is touched, so the caller's tree is not left half
    // overwritten.
    EXPECT_THROW(source.read(kept, 0), Vexil::FormatterException);
    EXPECT_EQ(kept, configTree());

    ASSERT_TRUE(source.write(configTree()));
    std::string before = source.str();
    ptree mixed;
    // Config holding both a value and a child has no JSON form, so the formatter throws, and
    // neither the buffer text nor its read position changes.
    mixed.put("Config", "value");
    mixed.put("Config.Key", "1");
    EXPECT_THROW(source.write(mixed), Vexil::FormatterException);
    EXPECT_EQ(source.str(), before);
    ASSERT_TRUE(source.read(out, 0));  // and its read position too
    EXPECT_EQ(out, configTree());
}
