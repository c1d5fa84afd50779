#pragma once
// Settings trees as JSON. Every value is written as a JSON string; numbers, true, false and null are read as their
// literal text, so a tree written here and read back is the same tree.

#include "settings/Formatter.h"

namespace Vexil {

class JSONFormatter : public Formatter {
public:
    // Pretty-printed JSON.
    void format(const boost::property_tree::ptree& tree, std::ostream& out) override;
    // Reads from the stream's current position to its end; replaces the tree's content.
    void parse(boost::property_tree::ptree& tree, std::istream& in) override;

    // The agent's JSON writer and reader (common/JsonText.h), raising the property tree's json_parser_error.
    static void writeJson(std::ostream& out, const boost::property_tree::ptree& tree, bool pretty);
    static void readJson(std::istream& in, boost::property_tree::ptree& tree);
};

}  // namespace Vexil
