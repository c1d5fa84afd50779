#include "web/agent/ConfigImport.h"

#include "settings/ConfigurationCheck.h"

#include <boost/json.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Vexil {

namespace {

namespace json = boost::json;
using boost::property_tree::ptree;

// The document's "Configuration" as the check takes it: a section that is no object keeps a text of its own, a value
// that is neither text nor a whole number gets a child, so that the check refuses them.
ptree configurationTree(const json::object& configuration)
{
    ptree tree;
    for (const auto& [sectionName, keys] : configuration) {
        ptree section;
        if (!keys.is_object()) {
            section.data() = json::serialize(keys);
        } else {
            for (const auto& [keyName, value] : keys.as_object()) {
                ptree leaf;
                switch (value.kind()) {
                case json::kind::string: leaf.data() = std::string(value.as_string()); break;
                case json::kind::int64: leaf.data() = std::to_string(value.as_int64()); break;
                case json::kind::uint64: leaf.data() = std::to_string(value.as_uint64()); break;
                default: leaf.push_back({"", ptree()});
                }
                section.push_back({std::string(keyName), std::move(leaf)});
            }
        }
        tree.push_back({std::string(sectionName), std::move(section)});
    }
    return tree;
}

json::object documentWith(const json::object& original, const ptree& configuration)
{
    json::object out;
    if (const auto* version = original.if_contains("APIVersion")) out["APIVersion"] = *version;
    if (const auto* header = original.if_contains("Header")) out["Header"] = *header;
    json::object sections;
    for (const auto& [section, keys] : configuration) {
        json::object& target = sections[section].emplace_object();
        for (const auto& [key, value] : keys) target[key] = value.data();
    }
    out["Configuration"] = std::move(sections);
    return out;
}

// Why the document's API version is not the one this agent speaks; empty when it is.
std::string versionFault(const json::object& document)
{
    const json::value* version = document.if_contains("APIVersion");
    if (!version) return "\"APIVersion\" is missing";
    if ((version->is_string() && version->as_string() == "2") || (version->is_int64() && version->as_int64() == 2) ||
        (version->is_uint64() && version->as_uint64() == 2))
        return {};
    const std::string text = version->is_string() ? std::string(version->as_string()) : json::serialize(*version);
    return "Unsupported API version:" + text.substr(0, 64);
}

}  // namespace

ConfigImport::Result ConfigImport::run(const std::string& body)
{
    Result result;
    boost::system::error_code ec;
    json::parse_options options;
    options.max_depth = 16;
    const json::value parsed = json::parse(body, ec, {}, options);
    if (ec || !parsed.is_object()) {
        result.reasons.push_back("The configuration document is not a JSON object");
        return result;
    }
    const json::object& document = parsed.as_object();
    if (const std::string fault = versionFault(document); !fault.empty()) {
        result.reasons.push_back(fault);
        return result;
    }
    const json::value* configuration = document.if_contains("Configuration");
    if (!configuration || !configuration->is_object()) {
        result.reasons.push_back("\"Configuration\" must be an object holding one object per section");
        return result;
    }
    if (configuration->as_object().empty()) {
        result.empty = true;
        result.reasons.push_back("The configuration holds no section: nothing was changed");
        return result;
    }

    ConfigurationCheck::Result checked = ConfigurationCheck(settings_).run(configurationTree(configuration->as_object()));
    result.reasons = std::move(checked.reasons);
    result.accepted = result.reasons.empty();
    if (result.accepted) result.document = json::serialize(documentWith(document, checked.configuration));
    return result;
}

}  // namespace Vexil
