#include "common/JsonText.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <sstream>
#include <string>

namespace Vexil {

void writeJson(std::ostream& out, const boost::property_tree::ptree& tree, bool pretty)
{
    boost::property_tree::write_json(out, tree, pretty);
}

namespace {

// The reader descends once per nesting level: a text from outside with thousands of "[" would end the stack.
constexpr int maxNesting = 64;

void checkNesting(const std::string& text)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxNesting)
                throw boost::property_tree::json_parser_error("nesting too deep", "", 0);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

}  // namespace

void readJson(std::istream& in, boost::property_tree::ptree& tree)
{
    std::ostringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    checkNesting(text);
    std::istringstream copy(text);
    boost::property_tree::read_json(copy, tree);
}

}  // namespace Vexil
