/*
 * Splits the value at any of the separator characters and trims each entry. Each entry goes to a
 * fresh HostValidator built with this list's mode, address family and resolve flag, and the first
 * refused host ends the check.
 */
#include "settings/HostValidatorList.h"

#include "common/HostValidator.h"

#include <boost/algorithm/string/trim.hpp>
#include <boost/tokenizer.hpp>

namespace Vexil {

HostValidatorList::HostValidatorList(bool resolve, const std::string& separators, bool rejectEmptyList)
    : separators_(separators), resolve_(resolve), rejectEmptyList_(rejectEmptyList)
{
}

std::vector<std::string> HostValidatorList::getHosts() const
{
    // Empty tokens are kept, so "a,,b" or a trailing separator yields an empty entry that validate
    // refuses.
    const boost::char_separator<char> separator(separators_.c_str(), "", boost::keep_empty_tokens);
    const boost::tokenizer<boost::char_separator<char>> tokens(value_, separator);
    std::vector<std::string> hosts;
    for (const auto& token : tokens) hosts.push_back(boost::algorithm::trim_copy(token));
    return hosts;
}

void HostValidatorList::validate()
{
    // Only a wholly empty value takes this branch; a value of spaces becomes one empty entry and
    // is refused.
    if (value_.empty()) {
        if (rejectEmptyList_) throw ValidationException("Empty IP/Hostname list");
        return;
    }
    for (const auto& host : getHosts()) {
        if (host.empty()) throw ValidationException("Empty or null IP/Hostname:  " + host);
        HostValidator check(hostMode_, addressFamily_, resolve_);
        check.setValue(host);
        check.validate();
    }
}

}  // namespace Vexil
