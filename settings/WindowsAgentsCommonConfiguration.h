#pragma once
// The agent settings with the Windows form of the event source identifier: kind 2 takes the identifier from a
// registry value named by "Config"/"EventSourceId".

#include "settings/AgentSettings.h"

namespace Vexil {

class WindowsAgentsCommonConfiguration : public AgentSettings {
public:
    WindowsAgentsCommonConfiguration() = default;
    ~WindowsAgentsCommonConfiguration() override = default;

    bool getEventSourceIdText(std::string& text) override;
    void fromObjects(const SettingsLock& lock, EventSourceIdConfig& record) override;
    void readEventSourceId(const SettingsLock& lock, EventSourceIdConfig& record) override;

    // The identifier text made of a registry value: characters outside the permitted set become "_", and the
    // text is cut to 128 characters.
    static std::string adjustEventSourceIdText(const std::string& value);

protected:
    WindowsAgentsCommonConfiguration(const WindowsAgentsCommonConfiguration& other, const SettingsLock& otherLock)
        : AgentSettings(other, otherLock)
    {
    }

private:
    EventSourceIdConfig readRegistryEventSourceId(const SettingsLock& lock);
};

}  // namespace Vexil
