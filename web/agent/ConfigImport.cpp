/*
 * Checks an uploaded JSON configuration document and, when the check passes, produces the document
 * to apply. run parses the text with a depth limit of 16. It then parses the text a second time
 * through RepeatedNames, an event-driven pass that notes every name given twice in one object,
 * because the parsed value has already dropped those repeats. Repeats outside "Configuration" are
 * refused at once. Repeats inside it are given to configurationTree, which turns the sections into
 * a property tree and adds the repeats back so that ConfigurationCheck refuses them.
 */
#include "web/agent/ConfigImport.h"

#include "settings/ConfigurationCheck.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/property_tree/ptree.hpp>

#include <set>

namespace Vexil {

namespace {

namespace json = boost::json;
using boost::property_tree::ptree;

// The names given twice in one object of the document, each as the path of names that leads to it. The parsed
// value keeps one member per name, so the repeats are found while parsing.
class RepeatedNames {
public:
    using Path = std::vector<std::string>;

    // False when the text is no JSON document within the depth.
    bool find(const std::string& body, const json::parse_options& options)
    {
        // The parser builds its Handler from the argument after the options, so the handler writes
        // what it finds straight into paths_.
        json::basic_parser<Handler> parser(options, &paths_);
        boost::system::error_code ec;
        // more is false: the body is the whole document, so an unfinished one fails instead of
        // waiting for more text.
        parser.write_some(false, body.data(), body.size(), ec);
        return !ec;
    }
    const std::vector<Path>& paths() const { return paths_; }

    // A name given twice in a section, or a section given twice, is added to the configuration again, so that the
    // check refuses it as it refuses a name given twice in another case; the other paths are answered here.
    std::vector<std::string> outsideConfiguration() const
    {
        std::vector<std::string> shown;
        for (const Path& path : paths_) {
            // A repeat under "Configuration" below the top level is left to configurationTree. A
            // repeated "Configuration" itself has a one-name path and is reported here. For
            // example, ["Header","Name"] is shown as "Header/Name".
            if (path.size() > 1 && path.front() == "Configuration") continue;
            std::string text;
            for (const std::string& name : path) text += (text.empty() ? "" : "/") + name;
            shown.push_back(std::move(text));
        }
        return shown;
    }

private:
    struct Handler {
        explicit Handler(std::vector<Path>* found) : paths(found) {}

        // The largest size_t: the handler sets no size limit of its own on arrays, objects,
        // strings or keys; the parse options still bound the depth.
        static constexpr std::size_t max_array_size = -1;
        static constexpr std::size_t max_object_size = -1;
        static constexpr std::size_t max_string_size = -1;
        static constexpr std::size_t max_key_size = -1;

        // One open object or array; an array's members have no names.
        struct Frame {
            bool object;
            // For an object, names holds every key seen in it so far, and name holds the latest
            // key, which names the member being parsed inside it.
            std::set<std::string> names;
            std::string name;
        };
        std::vector<Frame> open;
        // A key may arrive in pieces through on_key_part; they are gathered here until on_key.
        std::string key;
        std::vector<Path>* paths;

        bool on_document_begin(boost::system::error_code&) { return true; }
        bool on_document_end(boost::system::error_code&) { return true; }
        bool on_array_begin(boost::system::error_code&) { return opened(false); }
        bool on_array_end(std::size_t, boost::system::error_code&) { return closed(); }
        bool on_object_begin(boost::system::error_code&) { return opened(true); }
        bool on_object_end(std::size_t, boost::system::error_code&) { return closed(); }
        bool on_string_part(json::string_view, std::size_t, boost::system::error_code&) { return true; }
        bool on_string(json::string_view, std::size_t, boost::system::error_code&) { return true; }
        bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&)
        {
            key.append(s.data(), s.size());
            return true;
        }
        bool on_key(json::string_view s, std::size_t, boost::system::error_code&)
        {
            key.append(s.data(), s.size());
            Frame& frame = open.back();
            // A failed insert means a repeat. Its path is the latest name of each enclosing
            // object, skipping arrays, followed by the key. For example,
            // {"Configuration":{"A":{"x":1,"x":2}}} gives ["Configuration","A","x"].
            if (!frame.names.insert(key).second) {
                Path path;
                for (const Frame& f : open)
                    if (f.object && &f != &frame) path.push_back(f.name);
                path.push_back(key);
                paths->push_back(std::move(path));
            }
            // Moved into the frame, then cleared, so the next key starts empty whatever state the
            // moved-from string is left in.
            frame.name = std::move(key);
            key.clear();
            return true;
        }
        bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
        bool on_int64(std::int64_t, json::string_view, boost::system::error_code&) { return true; }
        bool on_uint64(std::uint64_t, json::string_view, boost::system::error_code&) { return true; }
        bool on_double(double, json::string_view, boost::system::error_code&) { return true; }
        bool on_bool(bool, boost::system::error_code&) { return true; }
        bool on_null(boost::system::error_code&) { return true; }
        bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
        bool on_comment(json::string_view, boost::system::error_code&) { return true; }

        bool opened(bool object)
        {
            open.push_back({object, {}, {}});
            return true;
        }
        bool closed()
        {
            open.pop_back();
            return true;
        }
    };

    std::vector<Path> paths_;
};

// The document's "Configuration" as the check takes it: a section that is no object keeps a text of its own, a value
// that is neither text nor a whole number gets a child, so that the check refuses them.
ptree configurationTree(const json::object& configuration, const std::vector<RepeatedNames::Path>& repeated)
{
    ptree tree;
    for (const auto& [sectionName, keys] : configuration) {
        ptree section;
        // A section that is not an object keeps its JSON text as data, e.g. [1] becomes "[1]". A
        // section built from an object has empty data, and the repeat step below relies on that.
        if (!keys.is_object()) {
            section.data() = json::serialize(keys);
        } else {
            for (const auto& [keyName, value] : keys.as_object()) {
                ptree leaf;
                // Strings and whole numbers become text, e.g. 42 becomes "42". A double, bool,
                // null, array or object gets an unnamed child instead, so the leaf is not a plain
                // value.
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
    for (const RepeatedNames::Path& path : repeated) {
        if (path.front() != "Configuration") continue;
        // A repeated section: a second, empty section of that name is appended, since ptree keeps
        // duplicate keys.
        if (path.size() == 2) {
            tree.push_back({path[1], ptree()});
        } else if (path.size() == 3) {
            // A repeated key is added as an empty child of the first section of that name, but
            // only if that section came from an object. Deeper paths need nothing added, because
            // their key's value is an object or array and has already been given a child.
            if (auto section = tree.find(path[1]); section != tree.not_found() && section->second.data().empty())
                section->second.push_back({path[2], ptree()});
        }
    }
    return tree;
}

json::object documentWith(const json::object& original, const ptree& configuration)
{
    // Only APIVersion, Header and the checked configuration are kept; other top-level members are
    // dropped. Every value is written as a JSON string, so 42 comes back as "42".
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
    // Version 2 is accepted as the string "2" or as the whole number 2; 2.0 or "02" is refused.
    if ((version->is_string() && version->as_string() == "2") || (version->is_int64() && version->as_int64() == 2) ||
        (version->is_uint64() && version->as_uint64() == 2))
        return {};
    const std::string text = version->is_string() ? std::string(version->as_string()) : json::serialize(*version);
    // At most 64 characters of the version are quoted, e.g. 3 gives "Unsupported API version:3".
    return "Unsupported API version:" + text.substr(0, 64);
}

}  // namespace

ConfigImport::Result ConfigImport::run(const std::string& body)
{
    Result result;
    boost::system::error_code ec;
    json::parse_options options;
    options.max_depth = 16;
    // The same options, with their depth limit, are given to the second parse in RepeatedNames.
    const json::value parsed = json::parse(body, ec, {}, options);
    if (ec || !parsed.is_object()) {
        result.reasons.push_back("The configuration document is not a JSON object");
        return result;
    }
    RepeatedNames repeated;
    repeated.find(body, options);
    if (const auto outside = repeated.outsideConfiguration(); !outside.empty()) {
        result.reasons.push_back(ConfigurationCheck::namesReason("Names given twice", outside));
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
    // result.empty is set as well as the reason, so a caller can tell an empty configuration apart
    // from a refused one.
    if (configuration->as_object().empty()) {
        result.empty = true;
        result.reasons.push_back("The configuration holds no section: nothing was changed");
        return result;
    }

    ConfigurationCheck::Result checked =
        ConfigurationCheck(settings_).run(configurationTree(configuration->as_object(), repeated.paths()));
    result.reasons = std::move(checked.reasons);
    // The document is accepted only when the check gave no reasons, and only then is document
    // filled.
    result.accepted = result.reasons.empty();
    if (result.accepted) result.document = json::serialize(documentWith(document, checked.configuration));
    return result;
}

}  // namespace Vexil
