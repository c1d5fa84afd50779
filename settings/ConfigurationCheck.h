#pragma once
// A configuration taken from outside the agent (the console's JSON import, the agent manager's push), checked whole
// before anything of it is stored: its shape (sections of keys with text values), every name (known to the agent's
// schema without regard to case; a numbered member only within its list, counted from 1 without gaps), and every
// value (the schema's checks, the pages' own, an objective as the agent reads one). Host-only sections and keys are
// known but left out. What passes comes back with the schema's spelling and every objective encrypted, ready to
// import; what fails is refused whole, with the reasons and one setting error per refused value.
//
// Time and memory grow with the document only linearly (names are looked up in sorted tables, the reasons name a
// few values and count the rest), and a check that is told to stop gives up.
//
//   ConfigurationCheck::Result r = ConfigurationCheck(settings).run(configuration);
//   if (!r.accepted()) refuse with r.reasons (console) or r.errors (manager);
//   else import r.configuration

#include "settings/SettingError.h"

#include <boost/property_tree/ptree.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Vexil {

class AgentSettings;

class ConfigurationCheck {
public:
    // The most refused values a refusal reports as setting errors: a document refused for a million unknown keys is
    // answered with a bounded list.
    static constexpr std::size_t maxSettingErrors = 100;

    // "what: a, b and 3 more" as the reasons name values: the first few names, each cut and with its control
    // characters replaced, so that names from a document or a manager are safe to show and to log.
    static std::string namesReason(const std::string& what, const std::vector<std::string>& names);
    // The value the agent runs with, or nothing where the key has neither a value nor a default (a list member
    // that does not exist yet).
    static std::optional<std::string> inForce(AgentSettings& settings, const std::string& section,
                                              const std::string& key);

    struct Result {
        // Texts for a person, each naming a few values of one kind of failure.
        std::vector<std::string> reasons;
        // One per refused value (its section's code, 16 outside the schema's sections), at most maxSettingErrors.
        std::vector<SettingError> errors;
        // The checked configuration; empty when refused.
        boost::property_tree::ptree configuration;
        // The host-only settings the document held, left out of the configuration: sections of keys with the values
        // sent, in the document's order.
        boost::property_tree::ptree leftOut;

        bool accepted() const { return reasons.empty(); }
    };

    // stopped is asked now and then; once it answers true the check ends with a refusal.
    explicit ConfigurationCheck(AgentSettings& settings, std::function<bool()> stopped = {})
        : settings_(settings), stopped_(std::move(stopped))
    {
    }

    // configuration: one child per section, one leaf per key. A section with a text of its own is not a section, a
    // key with children holds no plain value.
    Result run(const boost::property_tree::ptree& configuration);

private:
    AgentSettings& settings_;
    std::function<bool()> stopped_;
};

}  // namespace Vexil
