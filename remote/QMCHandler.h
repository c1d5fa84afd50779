#pragma once
// The agent-manager link of this agent: a thread of its own with its own I/O context, started and stopped by the
// agent core. Registration, configuration and upgrades run on that context; until they are built the thread only
// keeps its context ready.

#include "common/Thread.h"

#include <memory>

namespace Vexil {

class AgentService;
class AgentSettings;

class QMCHandler : public Thread {
public:
    // Neither is owned: the agent core owns the handler and outlives it, the configuration outlives both.
    QMCHandler(AgentService& service, AgentSettings& settings);
    ~QMCHandler() override;

    void start() override;
    // Logs "Shutdown request received", stops the I/O context and joins the thread.
    void stop() override;
    void operator()() override;

protected:
    void onStop() override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    AgentService& service_;
    AgentSettings& settings_;
};

}  // namespace Vexil
