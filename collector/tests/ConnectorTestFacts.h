#pragma once
// What the connector tests share: fixed host facts, so that no test depends on this machine's domain or services,
// and the ODBC driver names the connector tries, in its order.

#include "collector/ConnectorHostFacts.h"

#include <memory>
#include <string>
#include <vector>

namespace Vexil::test {

// Member of the domain CORP; the agent runs as CORP\SqlAudit.
class FakeHostFacts : public Vexil::ConnectorHostFacts {
public:
    bool primaryDomainFlatName(std::u16string& name, std::uint32_t& error) const override
    {
        name = u"CORP";
        error = 0;
        return true;
    }
    AccountLookup serviceStartAccount(const std::string&, std::u16string& out, std::uint32_t& error) const override
    {
        out = u"CORP\\SqlAudit";
        error = 0;
        return AccountLookup::found;
    }
};

inline const std::vector<std::string> allOdbcDrivers = {
    "ODBC Driver 17 for SQL Server", "ODBC Driver 13 for SQL Server", "ODBC Driver 11 for SQL Server",
    "SQL Server Native Client 11.0", "SQL Server Native Client 10.0", "SQL Server"};

}  // namespace Vexil::test
