#pragma once
// Host facts a SQL Server connector reads when it is built: the machine's domain and the agent service's start
// account. An interface so that tests can hand a connector the facts of another host.

#include <cstdint>
#include <memory>
#include <string>

namespace Vexil {

class ConnectorHostFacts {
public:
    enum class AccountLookup { found, noServiceManager, noService, queryFailed };

    virtual ~ConnectorHostFacts() = default;

    // Flat (NetBIOS) name of the machine's primary domain; false with a system error code when it is not known.
    virtual bool primaryDomainFlatName(std::u16string& name, std::uint32_t& error) const = 0;

    // Start account of the named service as its definition holds it.
    virtual AccountLookup serviceStartAccount(const std::string& serviceName, std::u16string& account,
                                              std::uint32_t& error) const = 0;

    // The facts of this host: service definitions from the host's registry store, the domain from its domain.json.
    static std::shared_ptr<const ConnectorHostFacts> local();
};

}  // namespace Vexil
