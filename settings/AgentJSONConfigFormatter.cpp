#include "settings/AgentJSONConfigFormatter.h"

#include "common/Logging.h"
#include "settings/AgentSettings.h"
#include "settings/FormatterException.h"

#include <boost/property_tree/ptree.hpp>

#include <sstream>

VEXIL_FILE_LOGGER()

namespace Vexil {

using boost::property_tree::ptree;

namespace {

const std::string apiVersion = "2";

void removeSections(ptree& tree, const std::vector<std::string>& sections)
{
    for (const auto& section : sections) {
        try {
            if (tree.get_child_optional(ptree::path_type(section, '.'))) tree.erase(section);
        } catch (const boost::property_tree::ptree_error& e) {
            VLOG(Severity::trace, "---") << "AgentFormatter: " << section << " couldn't be removed. " << e.what();
        }
    }
}

void removeKeys(ptree& tree, const std::vector<Settings::KeyPair>& keys)
{
    for (const auto& [section, key] : keys) {
        try {
            if (tree.get_child_optional(ptree::path_type(section + "." + key, '.')))
                tree.get_child(ptree::path_type(section, '.')).erase(key);
        } catch (const boost::property_tree::ptree_error& e) {
            VLOG(Severity::trace, "---")
                << "AgentFormatter: (" << section << ", " << key << ") couldn't be removed. " << e.what();
        }
    }
}

}  // namespace

AgentJSONConfigFormatter::AgentJSONConfigFormatter(AgentSettings& settings)
    : settings_(settings), localSections_(settings.getLocalSections()), localConfigKeys_(settings.getLocalConfigKeys())
{
}

void AgentJSONConfigFormatter::format(const ptree& tree, std::ostream& out)
{
    ptree document;
    document.put("APIVersion", apiVersion);
    ptree header;
    settings_.getAgentDetails(header);
    document.add_child("Header", header);
    ptree& configuration = document.add_child("Configuration", tree);
    removeSections(configuration, localSections_);
    removeKeys(configuration, localConfigKeys_);
    JSONFormatter::format(document, out);
}

void AgentJSONConfigFormatter::parse(ptree& tree, std::istream& in)
{
    ptree document;
    JSONFormatter::parse(document, in);
    const std::string version = document.get<std::string>("APIVersion");
    if (version != apiVersion) throw FormatterException("Unsupported API version:" + version);
    auto configuration = document.get_child_optional("Configuration");
    if (!configuration) throw FormatterException("No configuration provided");
    removeSections(*configuration, localSections_);
    removeKeys(*configuration, localConfigKeys_);
    tree = *configuration;
}

std::string AgentJSONConfigFormatter::formatAgentDetailsJson()
{
    ptree details;
    settings_.getAgentDetails(details);
    std::ostringstream text;
    JSONFormatter::format(details, text);
    return text.str();
}

}  // namespace Vexil
