#include "common/JsonText.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Vexil {

void writeJson(std::ostream& out, const boost::property_tree::ptree& tree, bool pretty)
{
    boost::property_tree::write_json(out, tree, pretty);
}

void readJson(std::istream& in, boost::property_tree::ptree& tree)
{
    boost::property_tree::read_json(in, tree);
}

}  // namespace Vexil
