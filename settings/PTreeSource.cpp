/*
 * Keeps a settings tree in memory behind the SettingsSource interface. The constructors copy or
 * move a tree into one held on the heap, read hands out a copy of it, and write replaces it; both
 * report success every time. Nothing outlives the object.
 */
#include "settings/PTreeSource.h"

#include <boost/property_tree/ptree.hpp>

namespace Vexil {

// A default-constructed source starts with an empty tree and no name.
PTreeSource::PTreeSource() : tree_(std::make_unique<boost::property_tree::ptree>()) {}

PTreeSource::PTreeSource(const boost::property_tree::ptree& tree, const std::string& name)
    : tree_(std::make_unique<boost::property_tree::ptree>(tree)), name_(name)
{
}

PTreeSource::PTreeSource(boost::property_tree::ptree&& tree, const std::string& name)
    : tree_(std::make_unique<boost::property_tree::ptree>(std::move(tree))), name_(name)
{
}

PTreeSource::~PTreeSource() = default;

bool PTreeSource::read(boost::property_tree::ptree& tree, int)
{
    tree = *tree_;
    return true;
}

bool PTreeSource::write(const boost::property_tree::ptree& tree)
{
    *tree_ = tree;
    return true;
}

std::string PTreeSource::describe() const
{
    // A source named "defaults" for which isWritable is false gives "PTreeSource:defaults
    // (ReadOnly)".
    std::string text = name_.empty() ? "PTreeSource" : "PTreeSource:" + name_;
    if (!isWritable()) text += " (ReadOnly)";
    return text;
}

}  // namespace Vexil
