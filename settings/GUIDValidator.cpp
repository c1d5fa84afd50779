/*
 * Checks a GUID in two steps. First comes a minimum length: 36 characters, or 38 when braced at
 * both ends. Then the Boost UUID stream reader reads the text with its braces removed.
 */
#include "settings/GUIDValidator.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <sstream>

namespace Vexil {

void GUIDValidator::validate()
{
    const bool braced = value_.size() > 1 && value_.front() == '{' && value_.back() == '}';
    if (value_.size() < (braced ? 38u : 36u)) throw ValidationException("Invalid GUID/UUID");

    std::string text = value_;
    if (!text.empty() && text.front() == '{') text.erase(0, 1);
    if (!text.empty() && text.back() == '}') text.pop_back();

    std::istringstream in(text);
    boost::uuids::uuid id;
    in >> id;
    if (in.fail() || in.eof()) throw ValidationException("Invalid GUID/UUID");
}

}  // namespace Vexil
