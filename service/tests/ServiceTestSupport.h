#pragma once
// One host of a test system root with the service's configuration over its six registry layers, as the entry
// builds it, and the service object on it. A cluster description and a second node's registry can be added.

#include "common/Logging.h"
#include "common/platform/WinRegistry.h"
#include "common/platform/WmiServerSettings.h"
#include "service/CVexilMSSQLService.h"
#include "service/ClusterSupport.h"
#include "settings/RegistrySource.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"
#include "settings/tests/AgentSettingsTestSupport.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Vexil::test {

// A cluster "SQLCLUS" of the given nodes with one clustered instance INST on the virtual server VSQL.
inline void writeClusterDescription(const SystemRoot& root, const std::vector<std::string>& nodes,
                                    const std::string& instance = "INST", const std::string& virtualServer = "VSQL")
{
    boost::json::array nodeList;
    for (const std::string& node : nodes) nodeList.push_back(boost::json::object{{"name", node}, {"state", "up"}});
    boost::json::object sqlServer{{"name", "SQL Server (" + instance + ")"}, {"type", "SQL Server"}};
    sqlServer["private"] = boost::json::object{{"InstanceName", instance}, {"VirtualServerName", virtualServer}};
    boost::json::array resources;
    resources.push_back(
        boost::json::object{{"name", "SQL Network Name (" + virtualServer + ")"}, {"type", "Network Name"}});
    resources.push_back(sqlServer);
    boost::json::object group{{"name", "SQL Server (" + instance + ")"},
                              {"owner", nodes.empty() ? std::string() : nodes.front()}};
    group["resources"] = resources;
    boost::json::object cluster{{"name", "SQLCLUS"}};
    cluster["nodes"] = nodeList;
    cluster["groups"] = boost::json::array{group};
    writeFile(root.path() + "/cluster.json", boost::json::serialize(cluster));
}

// The service with its list's lock in reach of a test.
class TestService : public CVexilMSSQLService {
public:
    using CVexilMSSQLService::CVexilMSSQLService;
    using CVexilMSSQLService::hostHeadMutex;
    void Run() override {}
};

struct ServiceHost {
    SystemRoot root;
    std::shared_ptr<FakeHostProbe> probe = std::make_shared<FakeHostProbe>();
    WinSystem system{probe};
    std::vector<std::unique_ptr<RegistrySource>> sources;
    std::unique_ptr<WindowsMSSQLConfiguration> config;
    std::unique_ptr<TestService> service;
    std::string instance;

    // A clustered service for the instance when it is given, else a standalone one.
    explicit ServiceHost(const std::string& clusterInstance = "", const std::string& host = "NODE1")
        : root(host), instance(clusterInstance)
    {
        probe->table = {FakeHostProbe::adapter(adapterA, {"10.0.0.5"}, true)};
        SetClusterInstance(!instance.empty(), instance);
        build();
    }
    ~ServiceHost()
    {
        SetClusterInstance(false, "");
        SetHostNameResolver({});
    }

    // A new configuration and service over the same registry, as a restart builds them; loads when asked.
    void build(bool load = false)
    {
        service.reset();
        ClusterInstanceInfo info;
        if (!instance.empty()) {
            info._clusterInstanceName = instance;
            info._clusterVirtualHostName = "VSQL";
        }
        config = std::make_unique<WindowsMSSQLConfiguration>(info, &system);
        config->setHostAddressTiming({10, std::chrono::milliseconds(20)});
        sources.clear();
        for (const auto& layer : Cfg::serviceLayerKeys(Cfg::serviceName(instance))) {
            sources.push_back(std::make_unique<RegistrySource>(layer.path, layer.writable));
            config->addSource(static_cast<std::uint8_t>(layer.level), sources.back().get(), layer.name,
                              layer.schemaVersion);
        }
        if (load) config->load(0);
        service = std::make_unique<TestService>(*config);
    }

    // The writable layer's key.
    std::string localKey() const { return Cfg::RegistryKey::ProductRoot + "\\" + Cfg::serviceName(instance); }

    // A value written straight into a host's registry (empty host: this one).
    static void put(const std::string& keyPath, const std::string& name, const std::string& text,
                    const std::string& host = "")
    {
        const WinRegistry registry(HKEY_LOCAL_MACHINE, keyPath, host);
        const RegistryKey key = registry.openKey(true);
        ASSERT_TRUE(key) << keyPath << " on " << host;
        ASSERT_TRUE(WinRegistry::writeString(key, name, text));
    }
    // A text value of a host's registry, "<absent>" when there is none.
    static std::string get(const std::string& keyPath, const std::string& name, const std::string& host = "")
    {
        const WinRegistry registry(HKEY_LOCAL_MACHINE, keyPath, host);
        const RegistryKey key = registry.openKey(false);
        std::string text;
        if (!key || !WinRegistry::readString(key, name, text)) return "<absent>";
        return text;
    }
    static std::vector<std::string> valueNames(const std::string& keyPath, const std::string& host = "")
    {
        const WinRegistry registry(HKEY_LOCAL_MACHINE, keyPath, host);
        const RegistryKey key = registry.openKey(false);
        std::vector<std::string> names;
        if (key) WinRegistry::enumerateValues(key, names);
        return names;
    }
};

}  // namespace Vexil::test
