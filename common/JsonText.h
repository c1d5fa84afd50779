#pragma once
// The JSON reader and writer of every JSON text of the agent (settings documents, console answers, request bodies).
// Every value is written as a JSON string; numbers, true, false and null are read as their literal text. Both raise
// the property tree's json_parser_error unchanged.

#include <boost/property_tree/ptree_fwd.hpp>

#include <functional>
#include <iosfwd>
#include <string>

namespace Vexil {

void writeJson(std::ostream& out, const boost::property_tree::ptree& tree, bool pretty);
// Replaces the tree's content only when the whole text was read.
void readJson(std::istream& in, boost::property_tree::ptree& tree);
// The same for a long text read on a thread that may be asked to stop: stopped is asked between pieces of the
// text, and when it answers true the reading ends with json_parser_error "reading stopped".
void readJson(std::istream& in, boost::property_tree::ptree& tree, const std::function<bool()>& stopped);
// The same for a text already in memory, read where it is.
void readJson(const std::string& text, boost::property_tree::ptree& tree, const std::function<bool()>& stopped);

}  // namespace Vexil
