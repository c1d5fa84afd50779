#pragma once
// A separated list of hosts (IPv4 addresses or host names), each checked by a HostValidator.

#include "common/Validatable.h"

#include <string>
#include <vector>

namespace Vexil {

class HostValidatorList : public Validatable {
public:
    HostValidatorList(bool resolve, const std::string& separators, bool rejectEmptyList);
    using Validatable::setValue;
    void validate() override;
    // The entries of the value as the check sees them: split, trimmed, empty entries kept.
    std::vector<std::string> getHosts() const;

private:
    std::string separators_;
    int addressFamily_ = 0;
    int hostMode_ = 2;
    bool resolve_ = false;
    bool rejectEmptyList_ = false;
};

}  // namespace Vexil
