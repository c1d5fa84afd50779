#pragma once
// The JSON configuration document: {"APIVersion": "2", "Header": <agent description>, "Configuration": {...}}.
// Sections and "Config" keys that belong to this installation only never leave the agent in a document, and a
// document can never set them.
//
//     Vexil::AgentJSONConfigFormatter formatter(settings);
//     Vexil::BufferSource buffer(formatter);
//     settings.exportTo(buffer);  // buffer.str() is the document

#include "settings/JSONFormatter.h"
#include "settings/Settings.h"

#include <string>
#include <vector>

namespace Vexil {

class AgentSettings;

class AgentJSONConfigFormatter : public JSONFormatter {
public:
    // Not owned. Takes its copies of the local-only lists here (they never change once the settings are built), so
    // the formatter must be built while the caller does not hold the settings' mutex.
    explicit AgentJSONConfigFormatter(AgentSettings& settings);

    void format(const boost::property_tree::ptree& tree, std::ostream& out) override;
    // Raises FormatterException for a wrong "APIVersion" or a missing "Configuration", and the property tree's
    // path error for a missing "APIVersion"; the tree is then unchanged.
    void parse(boost::property_tree::ptree& tree, std::istream& in) override;

    // The agent description alone, pretty-printed.
    std::string formatAgentDetailsJson();

private:
    AgentSettings& settings_;
    std::vector<std::string> localSections_;
    std::vector<Settings::KeyPair> localConfigKeys_;
};

}  // namespace Vexil
