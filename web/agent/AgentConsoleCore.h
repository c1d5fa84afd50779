#pragma once
// What the console asks of the agent core that built it. The agent core (service/AgentService) implements it; the
// console sits below the service layer and knows the core only through this.

namespace Vexil {

class AgentConsoleCore {
public:
    virtual ~AgentConsoleCore() = default;
    // Saves the settings and asks the service for the full reset, which rebuilds the console.
    virtual void requestRestart() = 0;
    // Posts or clears the core's own notices in the site's notification area.
    virtual void reportCoreEventStatus() = 0;
};

}  // namespace Vexil
