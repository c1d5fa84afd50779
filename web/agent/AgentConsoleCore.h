#pragma once
// What the console asks of the agent core that built it. The agent core (service/AgentService) implements it; the
// console sits below the service layer and knows the core only through this.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vexil {

class Destination;
class Event;

// One entry of the core's lists of recent log messages and critical errors.
struct ConsoleLogMessage {
    std::string message;
    std::string severity;  // "TRACE" ... "FATAL"
    std::uint64_t count = 1;
    std::string timeText;
};

class AgentConsoleCore {
public:
    virtual ~AgentConsoleCore() = default;
    // Saves the settings and asks the service for the full reset, which rebuilds the console.
    virtual void requestRestart() = 0;
    // Posts or clears the core's own notices in the site's notification area.
    virtual void reportCoreEventStatus() = 0;

    // The recent log messages and critical errors, oldest first. A core without them answers empty lists.
    virtual void getRecentMessages(std::vector<ConsoleLogMessage>& messages, std::vector<ConsoleLogMessage>& errors)
    {
        messages.clear();
        errors.clear();
    }
    // The timed debug log: every log record also goes to the file (opened for appending) for that many minutes.
    virtual bool startDebugLog(const std::string& file, std::uint32_t minutes, std::string& errorText)
    {
        errorText = "Cannot enable the debug log : " + file + " : unable to open or write to file. Please try a "
                    "different log path.";
        return false;
    }
    virtual void stopDebugLog() {}
    // The destinations of the destination manager's workers, in its order (a copy the caller may keep).
    virtual std::vector<std::shared_ptr<Destination>> destinations() { return {}; }
    // The last event sent through the heartbeat queues; empty until the first.
    virtual std::shared_ptr<const Event> lastHeartbeat() { return nullptr; }
    // True while the debug log runs, with the whole seconds left.
    virtual bool debugLogRemaining(std::int64_t& seconds)
    {
        seconds = 0;
        return false;
    }
};

}  // namespace Vexil
