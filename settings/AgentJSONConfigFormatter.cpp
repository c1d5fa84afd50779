#include "settings/AgentJSONConfigFormatter.h"

#include "common/Logging.h"
#include "settings/AgentSettings.h"
#include "settings/FormatterException.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/ptree.hpp>

#include <iterator>
#include <sstream>

VEXIL_FILE_LOGGER()

namespace Vexil {

using boost::property_tree::ptree;

namespace {

const std::string apiVersion = "2";

// Names compare as the registry compares them: "config" and "CONFIG" are the section "Config" once stored.
bool sameName(const std::string& a, const std::string& b) { return boost::algorithm::iequals(a, b); }

// Every child of the node with the name, in any case.
void eraseNamed(ptree& node, const std::string& name)
{
    for (auto it = node.begin(); it != node.end();) it = sameName(it->first, name) ? node.erase(it) : std::next(it);
}

void removeSections(ptree& tree, const std::vector<std::string>& sections)
{
    for (const auto& section : sections) {
        try {
            eraseNamed(tree, section);
        } catch (const boost::property_tree::ptree_error& e) {
            VLOG(Severity::trace, "---") << "AgentFormatter: " << section << " couldn't be removed. " << e.what();
        }
    }
}

// From every occurrence of the section, so that a repeated section cannot carry a local-only key past the check.
void removeKeys(ptree& tree, const std::vector<Settings::KeyPair>& keys)
{
    for (const auto& [section, key] : keys) {
        try {
            for (auto& [name, node] : tree)
                if (sameName(name, section)) eraseNamed(node, key);
        } catch (const boost::property_tree::ptree_error& e) {
            VLOG(Severity::trace, "---")
                << "AgentFormatter: (" << section << ", " << key << ") couldn't be removed. " << e.what();
        }
    }
}

// A section given twice (in any case) would be stored as one registry key, the later occurrence deleting the
// values of the earlier one: such a document is refused.
void refuseRepeatedSections(const ptree& configuration)
{
    for (auto it = configuration.begin(); it != configuration.end(); ++it) {
        for (auto before = configuration.begin(); before != it; ++before)
            if (sameName(before->first, it->first))
                throw FormatterException("Section repeated in the configuration: " + it->first);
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
    refuseRepeatedSections(*configuration);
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
