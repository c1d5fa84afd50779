#pragma once
// The schema of the SQL Server agent's own keys on top of the agent schema: trace files, SQL Server ports, member
// and memory checks, plain-text objectives on save, web console port and cache size.

#include "settings/AgentSettingsSchemaValidator.h"

#include <string>

namespace Vexil {
class System;
}

namespace MSSQL {

class MSSQLConfigurationValidator : public Vexil::AgentSettingsSchemaValidator {
public:
    // Takes the agent schema's arguments and registers this agent's defaults after the agent's.
    MSSQLConfigurationValidator(Vexil::Settings& settings, const std::string& agentKeyDefault,
                                const std::string& tlsAuthKeyDefault, const std::string& authKeyDefault,
                                Vexil::System* system = nullptr);

    void validate(std::uint32_t schemaVersion, Vexil::LoadedLayer& layer) override;
};

}  // namespace MSSQL
