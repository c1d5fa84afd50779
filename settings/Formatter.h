#pragma once
// Turns a settings tree into text and back.

#include <boost/property_tree/ptree_fwd.hpp>
#include <iosfwd>

namespace Vexil {

class Formatter {
public:
    virtual ~Formatter() = default;
    // Both raise Vexil::FormatterException on failure; a failed parse leaves the tree unchanged.
    virtual void format(const boost::property_tree::ptree& tree, std::ostream& out) = 0;
    virtual void parse(boost::property_tree::ptree& tree, std::istream& in) = 0;
};

}  // namespace Vexil
