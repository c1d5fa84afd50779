#pragma once
// The agent's configuration as the program builds it: its registry layers over the local host's registry store.
// Tests write through it what the console or an administrator would write.

#include "settings/RegistrySource.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"

#include <memory>
#include <vector>

namespace Vexil::test {

class AgentConfiguration {
public:
    AgentConfiguration()
    {
        for (const auto& layer : Cfg::serviceLayerKeys(Cfg::ProgramName)) {
            sources_.push_back(std::make_unique<RegistrySource>(layer.path, layer.writable));
            configuration_.addSource(static_cast<std::uint8_t>(layer.level), sources_.back().get(), layer.name,
                                     layer.schemaVersion);
        }
    }
    WindowsMSSQLConfiguration& operator*() { return configuration_; }
    WindowsMSSQLConfiguration* operator->() { return &configuration_; }

private:
    std::vector<std::unique_ptr<RegistrySource>> sources_;
    // Built after its sources and gone before them.
    WindowsMSSQLConfiguration configuration_{ClusterInstanceInfo{}};
};

}  // namespace Vexil::test
