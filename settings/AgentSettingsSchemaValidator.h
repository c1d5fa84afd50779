#pragma once
// The schema of the agent keys shared by all agents: every key's default, registered into the store when the
// validator is built, and the check of every known key of a loaded layer (schema versions 5000 and 4000).

#include "settings/SettingsSchemaValidator.h"

#include <string>

namespace Vexil {

class System;

class AgentSettingsSchemaValidator : public SettingsSchemaValidator {
public:
    // The defaults of the private key and of the two authentication keys come from the agent settings
    // (getAgentKeyCandidate, getDefaultTlsAuthKeyText, getDefaultAuthKeyText). The default host address and
    // adapter come from the host facts (the process-wide provider when none is given).
    AgentSettingsSchemaValidator(Settings& settings, const std::string& agentKeyDefault,
                                 const std::string& tlsAuthKeyDefault, const std::string& authKeyDefault,
                                 System* system = nullptr);

    void validate(std::uint32_t schemaVersion, LoadedLayer& layer) override;

private:
    void validateCurrent(LoadedLayer& layer);
    void validateOlder(LoadedLayer& layer);

    std::string tlsAuthKeyDefault_;
    std::string authKeyDefault_;
};

}  // namespace Vexil
