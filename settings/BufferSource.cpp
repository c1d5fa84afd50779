/*
 * Moves settings trees through an in-memory text buffer with a formatter. read parses the buffer's
 * remaining text, and write formats into a fresh string that it installs through setText.
 */
#include "settings/BufferSource.h"

#include "settings/Formatter.h"

namespace Vexil {

BufferSource::BufferSource(Formatter& formatter) : formatter_(formatter) {}

bool BufferSource::read(boost::property_tree::ptree& tree, int)
{
    formatter_.parse(tree, buffer_);
    return true;
}

bool BufferSource::write(const boost::property_tree::ptree& tree)
{
    std::ostringstream out;
    formatter_.format(tree, out);
    setText(out.str());
    return true;
}

void BufferSource::setText(const std::string& text)
{
    buffer_.str(text);
    buffer_.clear();
    buffer_.seekg(0);
}

}  // namespace Vexil
