#pragma once
// Checks a host: an IPv4 address (host mode 0) or an IPv4 address or host name (host mode 2), optionally resolved.

#include "common/Validatable.h"

namespace Vexil {

class HostValidator : public Validatable {
public:
    static constexpr int ipv4Only = 0;
    static constexpr int addressOrName = 2;

    HostValidator(int hostMode, int addressFamily, bool resolve);
    using Validatable::setValue;
    void validate() override;

private:
    void checkHostName(const std::string& text) const;

    int addressFamily_ = 0;
    int hostMode_ = ipv4Only;
    bool resolve_ = false;
};

}  // namespace Vexil
