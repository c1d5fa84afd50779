/*
 * Checks JSONFormatter's round trip between property trees and JSON text. format writes every leaf
 * as a string, parse turns literals back into their text and structure into nodes, and failures
 * surface as FormatterException records that are also logged as warnings. formatted and parsed
 * wrap each direction in string streams, and the first test passes the output through a Python
 * script to confirm that another JSON reader agrees. The static readJson and writeJson helpers are
 * checked on their own because they let the property tree's errors through.
 */
#include "settings/FormatterException.h"
#include "settings/JSONFormatter.h"
#include "testing/support/TestSupport.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <sstream>

using boost::property_tree::ptree;
using Vexil::FormatterException;
using Vexil::JSONFormatter;

namespace {

// Covers a number-like value, a tab, backslashes and quotes, multi-byte UTF-8, embedded NULs and a
// childless section, which the Python script expects as an empty string.
ptree sampleTree()
{
    ptree tree;
    tree.put("Network.CheckTime", "600");
    tree.put("Network.Destination1Host", "collector.example");
    tree.put("Config.Delimiter", "\t");
    // Texts that need escaping, non-ASCII text and embedded NULs (multi-string registry values) must survive.
    tree.put("Config.OutputFilePath", "C:\\Logs\\\"audit\"/out.log");
    tree.put("Config.Clientname", "h\xc3\xb4te-\xe2\x82\xac");
    // The explicit length of 5 keeps the NULs, where a C string would end at the first one.
    tree.put("Objective.Objective1", std::string("a\0b\0\0", 5));
    tree.put_child("Empty", ptree());
    return tree;
}

std::string formatted(const ptree& tree)
{
    std::ostringstream out;
    JSONFormatter().format(tree, out);
    return out.str();
}

ptree parsed(const std::string& text)
{
    std::istringstream in(text);
    ptree tree;
    JSONFormatter().parse(tree, in);
    return tree;
}

}  // namespace

TEST(JSONFormatter, PythonReadsEveryValueAsTextAndItsOutputReadsBackTheSame)
{
    ptree tree = sampleTree();
    std::string json = formatted(tree);
    EXPECT_EQ(json.back(), '\n');

    // Python checks the typing and writes the document again in its own form (escaped non-ASCII, no pretty print).
    auto result = Vexil::test::runPython(R"(
import json, sys
doc = json.load(sys.stdin)
for section, keys in doc.items():
    if isinstance(keys, dict):
        for key, value in keys.items():
            assert isinstance(value, str), (section, key, value)
    else:
        assert keys == "", (section, keys)
assert doc["Network"]["CheckTime"] == "600"
assert doc["Config"]["Delimiter"] == "\t"
assert doc["Config"]["OutputFilePath"] == 'C:\\Logs\\"audit"/out.log'
assert doc["Config"]["Clientname"] == "h\u00f4te-\u20ac"
assert doc["Objective"]["Objective1"] == "a\0b\0\0"
sys.stdout.write(json.dumps(doc))
)",
                                         {}, json);
    ASSERT_EQ(result.exitCode, 0) << result.err << "\n" << json;
    // Python's compact, escaped form must parse back to the same tree as the formatter's own
    // output.
    EXPECT_EQ(parsed(result.out), tree);
    EXPECT_EQ(parsed(json), tree);
}

TEST(JSONFormatter, ReadsLiteralsAsTheirTextAndStructureAsNodes)
{
    // Numbers, booleans and null keep their literal spelling, -1.5e3 is not normalised, and an
    // array becomes a node whose children have empty keys.
    ptree tree = parsed(R"({"Network": {"CheckTime": 600, "On": true, "Off": false, "None": null, "Rate": -1.5e3},
                            "Empty": "", "List": ["x", 2], "Config": {}})");
    EXPECT_EQ(tree.get<std::string>("Network.CheckTime"), "600");
    EXPECT_EQ(tree.get<std::string>("Network.On"), "true");
    EXPECT_EQ(tree.get<std::string>("Network.Off"), "false");
    EXPECT_EQ(tree.get<std::string>("Network.None"), "null");
    EXPECT_EQ(tree.get<std::string>("Network.Rate"), "-1.5e3");
    // An empty string and an empty object both end as nodes without children.
    EXPECT_TRUE(tree.get_child("Empty").empty());
    EXPECT_TRUE(tree.get_child("Config").empty());
    const ptree& list = tree.get_child("List");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.front().first, "");
    EXPECT_EQ(list.back().second.data(), "2");

    // Member order is document order.
    std::string order;
    for (const auto& [key, node] : tree) order += key + ",";
    EXPECT_EQ(order, "Network,Empty,List,Config,");
}

TEST(JSONFormatter, MalformedInputRaisesAndLeavesTheTreeAlone)
{
    // Covers empty and blank input, unclosed structures, a missing value, a trailing comma, single
    // quotes, trailing text and a byte that is not valid UTF-8.
    for (const char* text : {"", "   ", "{", R"({"a":})", R"({"a": "b",})", R"({"a": 'b'})", "[1,", "{} x",
                             "{\"a\": \"\xff\"}"}) {
        Vexil::test::LogCapture capture;
        ptree tree;
        // The preset key shows that parse leaves the target untouched on failure, so it must not
        // write partial results into it.
        tree.put("Keep.Me", "1");
        ptree before = tree;
        std::istringstream in(text);
        try {
            JSONFormatter().parse(tree, in);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const FormatterException& e) {
            std::string what = e.what();
            EXPECT_EQ(what.rfind("JSONFormatter: read: Failed to read json: ", 0), 0u) << what;
            // The fixed prefix must be followed by the parser's own detail.
            EXPECT_GT(what.size(), std::string("JSONFormatter: read: Failed to read json: ").size());
            EXPECT_TRUE(capture.contains(what, "---", "warning")) << capture.all();
        }
        EXPECT_EQ(tree, before) << text;
    }
}

TEST(JSONFormatter, UnwritableTreesAndStreamsRaise)
{
    // A node holding both a value and children cannot be written as JSON.
    ptree mixed;
    mixed.put("Config", "value");
    mixed.put("Config.Key", "both a value and children");
    ptree fine = sampleTree();

    struct Case {
        const char* name;
        // Holding a reference is fine here, since mixed and fine outlive the loop.
        const ptree& tree;
        bool badStream;
    } cases[] = {{"value and children", mixed, false}, {"failed stream", fine, true}};
    for (const auto& c : cases) {
        Vexil::test::LogCapture capture;
        std::ostringstream out;
        // A stream already in the bad state makes an otherwise writable tree fail.
        if (c.badStream) out.setstate(std::ios::badbit);
        try {
            JSONFormatter().format(c.tree, out);
            ADD_FAILURE() << c.name;
        } catch (const FormatterException& e) {
            std::string what = e.what();
            EXPECT_EQ(what.rfind("JSONFormatter: write: Failed to write json: ", 0), 0u) << c.name << ": " << what;
            EXPECT_TRUE(capture.contains(what, "---", "warning")) << capture.all();
        }
    }
}

TEST(JSONFormatter, StaticHelpersPassThePropertyTreeErrorsThrough)
{
    std::istringstream in("{");
    ptree tree;
    // Unlike parse and format, the helpers throw the property tree's json_parser_error unwrapped.
    EXPECT_THROW(JSONFormatter::readJson(in, tree), boost::property_tree::json_parser_error);

    ptree mixed;
    mixed.put("a", "1");
    mixed.put("a.b", "2");
    std::ostringstream out;
    EXPECT_THROW(JSONFormatter::writeJson(out, mixed, false), boost::property_tree::json_parser_error);

    std::ostringstream compact;
    // Passing false asks for compact output with no indented lines, which still parses back to the
    // same tree.
    JSONFormatter::writeJson(compact, sampleTree(), false);
    EXPECT_EQ(compact.str().find("\n "), std::string::npos) << compact.str();
    EXPECT_EQ(parsed(compact.str()), sampleTree());
}
