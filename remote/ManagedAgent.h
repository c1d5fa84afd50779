#pragma once
// What the manager handler asks of the agent core that owns it. The agent core (service/AgentService) implements it;
// remote/ sits below the service layer and knows the core only through this.

#include <boost/property_tree/ptree_fwd.hpp>

#include <vector>

namespace Vexil {

struct SettingError;

class ManagedAgent {
public:
    virtual ~ManagedAgent() = default;
    // Records the full reset, which the service's primary loop carries out.
    virtual void requestRestart() = 0;
    // Takes a managed configuration whole, or nothing of it: false with the setting errors of the values it refused.
    // Taken, errors name the values left out that differ from those in force, and changed tells whether what is
    // stored now differs from what is in force (only then does a reset have anything to put in effect).
    virtual bool applyRemoteSettings(const boost::property_tree::ptree& tree, std::vector<SettingError>& errors,
                                     bool& changed) = 0;
};

}  // namespace Vexil
