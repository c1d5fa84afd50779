#pragma once
// The JSON configuration document posted to the console, checked whole before anything of it is written: its API
// version, its shape (an object of sections, each an object of plain values), and then its configuration by the
// check every configuration from outside passes (settings/ConfigurationCheck.h). A document that fails is refused
// with the reasons; one that passes comes back with its names in the schema's case, ready to import.
//
//   ConfigImport check(settings);
//   const ConfigImport::Result r = check.run(body);
//   if (!r.accepted) answer 400 with r.reasons;
//   else import r.document

#include <string>
#include <vector>

namespace Vexil {

class AgentSettings;

class ConfigImport {
public:
    struct Result {
        bool accepted = false;
        // Nothing to import: a document without sections changes nothing.
        bool empty = false;
        std::vector<std::string> reasons;
        std::string document;
    };

    explicit ConfigImport(AgentSettings& settings) : settings_(settings) {}

    Result run(const std::string& body);

private:
    AgentSettings& settings_;
};

}  // namespace Vexil
