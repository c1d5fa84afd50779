#pragma once
// An agent configuration as the SQL Server agent builds it (schema validator, permission exceptions off), on host
// facts the test sets and four in-memory layers ("Remote", "SGP", "AGP", "LR") standing in for the registry keys.

#include "common/platform/HostProbe.h"
#include "common/platform/WinSystem.h"
#include "settings/AgentSettingsSchemaValidator.h"
#include "settings/LoadedLayer.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsAgentsCommonConfiguration.h"
#include "settings/tests/SettingsTestSupport.h"
#include "testing/support/TestSupport.h"

#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <memory>

namespace Vexil::test {

// A host whose adapter table the test sets; the first emptyReads reads of the table find no adapter.
class FakeHostProbe : public HostProbe {
public:
    std::vector<AdapterFacts> table;
    std::atomic<int> emptyReads{0};
    std::string fqdn = "db01.example.com";

    std::optional<std::vector<AdapterFacts>> adapters() override
    {
        if (emptyReads > 0) {
            --emptyReads;
            return std::vector<AdapterFacts>{};
        }
        return table;
    }
    std::string netbiosName() override { return "DB01"; }
    std::string dnsFullyQualifiedName() override { return fqdn; }
    std::optional<WindowsVersion> windowsVersion() override { return WindowsVersion(); }
    std::optional<std::string> productName() override { return std::string("Windows Server"); }
    std::string processUser() override { return "NT AUTHORITY\\SYSTEM"; }
    std::filesystem::path executablePath() override { return "/opt/vexil/bin/VexilMSSQL"; }
    bool fileInfo(const std::filesystem::path&, FileInfo&) override { return false; }
    std::optional<std::vector<ProcessEntry>> processes() override { return std::vector<ProcessEntry>{}; }
    std::uint32_t currentProcessId() override { return 1; }

    static AdapterFacts adapter(const std::string& guid, std::vector<std::string> ipv4, bool dhcp)
    {
        AdapterFacts a;
        a.adapterName = guid;
        a.description = "Adapter " + guid;
        a.type = AdapterFacts::ethernet;
        a.ipv4 = std::move(ipv4);
        a.dhcpEnabled = dhcp;
        a.address = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, static_cast<std::uint8_t>(guid.size())};
        return a;
    }
};

inline const std::string adapterA = "{11111111-1111-1111-1111-111111111111}";
inline const std::string adapterB = "{22222222-2222-2222-2222-222222222222}";

// The agent settings with the product answers of the SQL Server agent.
template <typename Base>
class TestAgent : public Base {
public:
    explicit TestAgent(System* hostFacts)
    {
        if (hostFacts) this->setSystem(*hostFacts);
        this->setHostAddressTiming({10, std::chrono::milliseconds(20)});
        schema = std::make_shared<AgentSettingsSchemaValidator>(*this, this->getAgentKeyCandidate(),
                                                                this->getDefaultTlsAuthKeyText(),
                                                                this->getDefaultAuthKeyText(), hostFacts);
        this->disablePermissionExceptions();
    }
    // A copy validates with the original's schema, as a clone of the service's configuration does.
    TestAgent(const TestAgent& other, const SettingsLock& lock) : Base(other, lock), schema(other.schema) {}

    std::string getProductName() override { return "MSSQL Agent"; }
    std::string getAgentName() override { return "MSSQL"; }
    std::string getVersion() override { return "5.8.1"; }
    std::string getAgentShortName() override { return "MSSQL"; }
    std::string getStaticName() override { return "Vexil MSSQL"; }
    std::string getDocumentationId() override { return "mssql"; }
    std::uint32_t getSeverityCount() override { return 5; }
    std::uint32_t getAverageEventSize() override { return 8192; }
    std::string getAgentType() override { return "MSSQL"; }

    template <typename F>
    auto locked(F f)
    {
        SettingsLock lock = this->lockStore();
        return f(lock);
    }
    std::optional<std::string> optionalString(const std::string& s, const std::string& k)
    {
        return locked([&](const SettingsLock& l) { return this->getOptionalString(l, s, k); });
    }
    // The stored text of an authentication key decrypted with this configuration's working key.
    std::string storedClear(const std::string& section, const std::string& key)
    {
        return AES256CipherAuth(this->getString(section, key), this->getSettingsKey(), true).getValue();
    }
    const boost::property_tree::ptree& defaultsFor(const SettingsLock& lock) { return this->getDefaults(lock); }
    std::unique_ptr<TestAgent> copy()
    {
        SettingsLock lock = this->lockStore();
        return std::make_unique<TestAgent>(*this, lock);
    }
    void writeEventSourceId(EventSourceIdConfig record)
    {
        locked([&](const SettingsLock& l) { this->fromObjects(l, record); });
    }
    using Base::convertLegacyObjectives;
    using Base::detectSchemaVersion;
    using Base::upgradeLayer;

    // The agent schema; a test may put the plain validator (every key accepted unchecked) in its place.
    std::shared_ptr<SettingsSchemaValidator> schema;

protected:
    void validateLayer(const SettingsLock&, std::uint32_t version, LoadedLayer& layer) override
    {
        schema->validate(version, layer);
    }
    std::unique_ptr<Settings> clone(const SettingsLock& lock) const override
    {
        return std::make_unique<TestAgent>(*this, lock);
    }
};

using WindowsAgent = TestAgent<WindowsAgentsCommonConfiguration>;

// The four layers of the service, in memory; "LR" is writable and its schema is detected.
struct AgentLayers {
    SwitchSource remote{{}, "Remote", false};
    SwitchSource sgp{{}, "SGP", false};
    SwitchSource agp{{}, "AGP", false};
    SwitchSource lr{{}, "LR", true};

    void registerWith(Settings& settings)
    {
        settings.addSource(1, &remote, Cfg::Layer::Remote, 5000);
        settings.addSource(2, &sgp, Cfg::Layer::SGP, 5000);
        settings.addSource(3, &agp, Cfg::Layer::AGP, 5000);
        settings.addSource(4, &lr, Cfg::Layer::LR, 0);
    }
};

// A local layer in the current layout: the marker value plus the given values.
inline boost::property_tree::ptree localTree(std::initializer_list<std::pair<std::string, std::string>> values)
{
    auto tree = treeOf(values);
    if (!tree.get_optional<std::string>("Certificate.DestinationCertPreference"))
        tree.put("Certificate.DestinationCertPreference", "STRICT");
    return tree;
}

// Host facts, layers and the configuration of one test host.
struct AgentFixture {
    SystemRoot root;
    std::shared_ptr<FakeHostProbe> probe = std::make_shared<FakeHostProbe>();
    WinSystem system{probe};
    AgentLayers layers;
    std::unique_ptr<WindowsAgent> agent;

    AgentFixture()
    {
        probe->table = {FakeHostProbe::adapter(adapterA, {"10.0.0.5"}, true)};
        rebuild();
    }
    // A new configuration object over the same layers, as a restart of the service builds one.
    void rebuild()
    {
        agent = std::make_unique<WindowsAgent>(&system);
        layers.registerWith(*agent);
    }
};

}  // namespace Vexil::test
