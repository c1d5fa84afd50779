/*
 * Adapts the agent's JSON writer and reader to the Formatter interface, and format always
 * pretty-prints. In both directions a property tree error is logged as a warning and raised again
 * as a FormatterException carrying its text.
 */
#include "settings/JSONFormatter.h"

#include "common/JsonText.h"
#include "common/Logging.h"
#include "settings/FormatterException.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

VEXIL_FILE_LOGGER()

namespace Vexil {

// The static members only forward to the shared functions, so format and parse can catch what
// those raise.
void JSONFormatter::writeJson(std::ostream& out, const boost::property_tree::ptree& tree, bool pretty)
{
    Vexil::writeJson(out, tree, pretty);
}

void JSONFormatter::readJson(std::istream& in, boost::property_tree::ptree& tree)
{
    Vexil::readJson(in, tree);
}

void JSONFormatter::format(const boost::property_tree::ptree& tree, std::ostream& out)
{
    try {
        writeJson(out, tree, true);
    } catch (const boost::property_tree::ptree_error& e) {
        std::string message = std::string("JSONFormatter: write: Failed to write json: ") + e.what();
        VLOG(Severity::warning, "---") << message;
        throw FormatterException(message);
    }
}

void JSONFormatter::parse(boost::property_tree::ptree& tree, std::istream& in)
{
    try {
        // The reader fills a tree of its own and swaps it in only on success.
        readJson(in, tree);
    } catch (const boost::property_tree::ptree_error& e) {
        std::string message = std::string("JSONFormatter: read: Failed to read json: ") + e.what();
        VLOG(Severity::warning, "---") << message;
        throw FormatterException(message);
    }
}

}  // namespace Vexil
