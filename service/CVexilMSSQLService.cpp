#include "service/CVexilMSSQLService.h"

#include "collector/CSQLConnector.h"
#include "collector/StatementStop.h"
#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "common/UnicodeText.h"
#include "common/platform/RegistryStore.h"
#include "common/platform/SystemdNotify.h"
#include "events/WindowsMSSQLAgentEvent.h"
#include "service/ClusterSupport.h"
#include "service/EventBuffer.h"
#include "settings/ConfigurationCheck.h"
#include "settings/PTreeSource.h"
#include "settings/PortList.h"
#include "settings/RegistrySource.h"
#include "settings/SettingsException.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"
#include "service/SqlInstanceList.h"
#include "web/mssql/WindowsMSSQLAgentWebSite.h"

#include <boost/property_tree/ptree.hpp>

#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

VEXIL_FILE_LOGGER()

using Vexil::Severity;
namespace Cfg = Vexil::Cfg;

const std::string CVexilMSSQLService::latestEventsName = "MSSQL";

namespace {

// The session ids handed to every connector.
constexpr std::size_t maxAgentSpids = 1024;

}  // namespace

CVexilMSSQLService::CVexilMSSQLService(Vexil::WindowsMSSQLConfiguration& configuration,
                                       const Vexil::AgentServiceTimings& timings)
    : CNTService(configuration, timings), configuration(configuration), statementStop_(std::make_shared<StatementStop>())
{
    getNamedBuffers()[latestEventsName] = std::make_unique<LatestEvents>();
}

CVexilMSSQLService::~CVexilMSSQLService()
{
    instanceCounters.clear();
    connectors.clear();
}

std::unique_ptr<CSQLConnector> CVexilMSSQLService::makeConnector(std::uint16_t port)
{
    return std::make_unique<CSQLConnector>(IsClusterMode(), GetClusterInstanceName(), debugLevel, port);
}

bool CVexilMSSQLService::OnInit()
{
    VLOG(Severity::info, "Service") << "VexilMSSQL initializing";
    webResetEvent = std::make_unique<Vexil::ManualResetEvent>();

    // The list's lock is a lock of this process: a second agent of the same name is kept off by the service
    // control manager, which runs one process per service.
    const std::string lockBase =
        IsClusterMode() ? "VexilMSSQLAgentLock$" + GetClusterInstanceName() : std::string("VexilMSSQLAgentLock");
    hostHeadName = lockBase + "HostHead";

    VLOG(Severity::info, "Service") << "VexilMSSQL Initialisation complete **";
    VLOG(Severity::debug, "Main") << "VEXILCLUSTER: " << GetClusterInstanceName();
    try {
        // Running on defaults in place of a configuration that could not be read would audit nothing, and a save
        // would write the defaults over it: the agent does not start.
        // A stop while it is read gives the read up: nothing is written and nothing starts.
        if (!configuration.load(0, [this] { return stopRequested.load(); })) {
            if (stopRequested) return true;
            VLOG(Severity::fatal, "Service") << "Failed to load configuration from registry: "
                                             << configuration.getLoadError() << "; the agent does not start";
            // A refused store stays refused however often the agent starts: it waits for a person instead.
            bool refused = false;
            if (!Vexil::RegistryStore::forHost("", nullptr, &refused) && refused) {
                restartWouldNotMend = true;
                VLOG(Severity::fatal, "Service") << "The registry store is refused: the agent is not started again "
                                                    "until it is mended as said above";
            }
            return false;
        }
        if (stopRequested) return true;
        configuration.save();
    } catch (const Vexil::SettingsException& e) {
        VLOG(Severity::fatal, "Service") << "Failed to load configuration from registry:" << e.what();
        return false;
    }
    PushSettingsToRemoteNodes();
    return true;
}

bool CVexilMSSQLService::Connect(const std::string& tracePath, int traceSize, int traceCount,
                                 const ConnectorList& replaced)
{
    Disconnect();
    // Each connector removes what an earlier run left of its own objective's trace and says so; the folder may
    // be shared with the agents of other clustered instances, whose files are theirs.
    if (objectiveList.empty()) {
        setObjectiveInitFailed(false);
        return true;
    }
    configuration.setAllObjectiveStatuses("CONNECTING");

    const std::vector<std::uint16_t> ports =
        Vexil::parsePortList(configuration.getString(Cfg::Section::Config, "MSSQLPortNumbers"));
    std::size_t tried = 0, failed = 0;
    const ObjectiveNode* previous = nullptr;
    for (const std::uint16_t port : ports) {
        VLOG(Severity::debug, "---") << "CVexilMSSQLService::Connect: PORT: " << port;
        bool connectedHere = false;
        successorFailed_.clear();
        for (const ObjectiveNode& node : objectiveList) {
            // A stop is answered at once, however many objectives are still to connect.
            if (stopRequested) {
                currentObjective = nullptr;
                return !connectors.empty();
            }
            currentObjective = &node;
            std::unique_ptr<CSQLConnector> connector = makeConnector(port);
            connector->SetStopCheck([this] { return stopRequested.load(); });
            connector->SetStatementTimeout(loopTimings.statementTimeout);
            connector->SetStatementStop(statementStop_);
            connector->SetUserFilter(node.users, node.userMatchExclude != 0, node.userMatchTrace != 0,
                                     node.excludeServiceAccount);
            const size_t slash = node.instance.rfind('\\');
            const std::string key = slash == std::string::npos ? "MSSQLSERVER" : node.instance.substr(slash + 1);
            // Instance names compare without regard to case, as SQL Server compares them: one instance written
            // two ways must not give two objectives the same number (and so the same session and files).
            const std::uint32_t n = ++instanceCounters[Vexil::foldCase(key)];
            const CSQLConnector* before = Predecessor(replaced, key, static_cast<int>(n));
            if (before) connector->TakeOverFrom(*before);
            ++tried;
            const bool sameObjective = previous && previous->rawValue == node.rawValue;
            std::string status;
            if (connector->Connect(tracePath, traceSize, traceCount, static_cast<int>(n), node.instance,
                                   node.database, node.loginUser, node.loginPassword, node.eventIdList(),
                                   node.eventNames, node.dbFilterExclude, node.dbFilterList, node.includeSelect,
                                   port)) {
                connector->SetMatchOptions(node.attributes, node.generalMatchExclude != 0, node.generalMatchPattern,
                                           node.generalMatchRegex, node.scrubLiterals);
                objectiveOf[connector.get()] = node.rawValue;
                connectors.push_back(std::move(connector));
                connectedHere = true;
                status = "CONNECTED";
            } else if (stopRequested) {
                // Given up for the stop: no failure of the objective's.
                currentObjective = nullptr;
                return !connectors.empty();
            } else {
                ++failed;
                if (before) successorFailed_.insert(before);
                const std::string error = connector->GetLastErrorText();
                const std::string where = "[" + key + ":" + std::to_string(n) + "] " + error;
                VLOG(Severity::error, "Main") << "Failed to connect audit policy " << where;
                connector.reset();
                status = (sameObjective ? "Failed to connect audit policy " : "Failed to connect objective ") + where;
            }
            configuration.setObjectiveStatus(
                node.rawValue, configuration.appendObjectiveStatus(node.rawValue, {}, status, sameObjective));
            previous = &node;
        }
        currentObjective = nullptr;
        if (tried > 0 && failed == tried) Disconnect();
        if (connectedHere && !connectors.empty()) {
            std::vector<std::int32_t> spids;
            for (const auto& connector : connectors)
                if (spids.size() < maxAgentSpids) spids.push_back(connector->GetOwnSPID());
            for (const auto& connector : connectors)
                connector->SetAgentSPIDs(spids.data(), static_cast<std::int32_t>(spids.size()));
            setObjectiveInitFailed(failed != 0);
            return true;
        }
    }
    setObjectiveInitFailed(true);
    return false;
}

CSQLConnector* CVexilMSSQLService::Predecessor(const ConnectorList& previous, const std::string& instanceName,
                                               int objectiveNumber)
{
    for (const auto& connector : previous)
        if (connector->GetObjectiveNumber() == objectiveNumber &&
            Vexil::foldCase(connector->GetInstanceName()) == Vexil::foldCase(instanceName))
            return connector.get();
    return nullptr;
}

void CVexilMSSQLService::Disconnect()
{
    instanceCounters.clear();
    VLOG(Severity::info, "Main") << "VexilMSSQL Disconnect";
    while (!connectors.empty()) connectors.pop_back();
    VLOG(Severity::info, "Main") << "VexilMSSQL Disconnect complete";
}

void CVexilMSSQLService::start()
{
    VLOG(Severity::info, "Service") << "VexilMSSQL starting";
    saveSettingsOnStart = true;
    Vexil::AgentService::start();
}

void CVexilMSSQLService::requestRestart()
{
    VLOG(Severity::info, "Service") << "VexilMSSQL restarting";
    configuration.save();
    requestFullReset();
}

void CVexilMSSQLService::requestFullReset()
{
    ++resetRequests;
    WebResetFlag = 2;
    // The loop acts on it at once rather than after its turn's wait or idle pause.
    if (webResetEvent) webResetEvent->set();
}

void CVexilMSSQLService::endResetRequestsUpTo(std::uint64_t taken)
{
    WebResetFlag = 0;
    // A request counted after taken sets the flag itself once it is counted, or has already: set it again.
    if (resetRequests.load() != taken) {
        VLOG(Severity::info, "Main") << "A reset was asked for while the configuration was read: it follows";
        WebResetFlag = 2;
    }
}

namespace {

// The remote layer keeps what the manager sent and nothing else. The check of the document fills in the defaults
// of whatever it leaves out; stored in the remote layer they would stand above every local value, the agent's own
// key, its manager and its state included.
class ManagedKeysSource : public Vexil::SettingsSource {
public:
    ManagedKeysSource(Vexil::SettingsSource& inner, const boost::property_tree::ptree& sent) : inner_(inner)
    {
        setWritable(inner.isWritable());
        for (const auto& [section, keys] : sent)
            for (const auto& entry : keys) sent_.insert(name(section, entry.first));
    }
    bool isAvailable() override { return inner_.isAvailable(); }
    bool read(boost::property_tree::ptree& tree, int mode) override { return inner_.read(tree, mode); }
    bool write(const boost::property_tree::ptree& tree) override
    {
        boost::property_tree::ptree kept;
        for (const auto& [section, keys] : tree) {
            boost::property_tree::ptree chosen;
            for (const auto& entry : keys)
                if (sent_.count(name(section, entry.first)) != 0) chosen.push_back(entry);
            // Swapped in, not copied: a section may hold a push's many values.
            if (!chosen.empty()) kept.push_back({section, {}})->second.swap(chosen);
        }
        return inner_.write(kept);
    }
    std::unique_ptr<Transaction> beginTransaction() override { return inner_.beginTransaction(); }
    std::string describe() const override { return inner_.describe(); }

private:
    // Registry names compare without regard to case.
    static std::string name(const std::string& section, const std::string& key)
    {
        std::string text = section + '\n' + key;
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    }

    Vexil::SettingsSource& inner_;
    std::set<std::string> sent_;
};

}  // namespace

bool CVexilMSSQLService::applyRemoteSettings(const boost::property_tree::ptree& tree,
                                             std::vector<Vexil::SettingError>& errors, bool& changed)
{
    using boost::property_tree::ptree;
    errors.clear();
    changed = false;
    // The checks of the console's import: known names only, each value by its rule; refused whole.
    Vexil::ConfigurationCheck::Result checked =
        Vexil::ConfigurationCheck(configuration, [this] { return stopRequested.load(); }).run(tree);
    if (!checked.accepted()) {
        std::string reasons;
        for (const auto& reason : checked.reasons) reasons += (reasons.empty() ? "" : "; ") + reason;
        VLOG(Severity::error, "Service") << "Managed configuration refused: " << reasons;
        errors = std::move(checked.errors);
        // A refusal without a value to blame (a stop) is reported as a configuration not applied.
        if (errors.empty()) errors.push_back(Vexil::SettingError::now(Vexil::Cfg::registrySectionNumber("")));
        return false;
    }
    // A console export carries a private key of its own: its secrets go under the host's, which it never replaces.
    configuration.adoptKeyInForce(checked.configuration);
    // Secrets are stored encrypted in every layer, as the local layer keeps them.
    configuration.storeAuthKeys(checked.configuration);
    // Read once: each read of the configuration may wait behind a save or load of it.
    const Vexil::ClusterInstanceInfo cluster = configuration.getClusterInstanceInfo();

    const auto notStored = [&errors] {
        VLOG(Severity::error, "Service") << "Managed configuration could not be stored";
        if (errors.empty()) errors.push_back(Vexil::SettingError::now(0));
        return false;
    };
    // The managed layer is made aside, from what it holds now: nothing is written before it is known which of the
    // values sent the layer can set.
    const std::string keyPath = Cfg::RegistryKey::ProductRoot + "\\VexilMSSQL-" + Cfg::Layer::Remote;
    Vexil::RegistrySource registry(keyPath, true);
    ptree held;
    try {
        if (registry.isAvailable() && !registry.read(held, 0)) return notStored();
    } catch (const std::exception& e) {
        VLOG(Severity::error, "Service") << "Managed configuration: the managed layer cannot be read: " << e.what();
        return notStored();
    }
    // The layer as stored now, to tell whether the push changes it: a digest of each value, a secret's of what it
    // decrypts to (its texts differ at every encryption).
    const std::map<std::string, std::string> before = configuration.valueDigests(held);
    ptree next;
    {
        // The import's trees and configuration go once the layer it made is read: a push may be near the bound of
        // an answer, and every copy of it counts.
        Vexil::PTreeSource staged(std::move(held), Cfg::Layer::Remote);
        ManagedKeysSource source(staged, checked.configuration);
        Vexil::WindowsMSSQLConfiguration remote(cluster);
        remote.addSource(1, &source, Cfg::Layer::Remote, 5000);
        bool imported = false;
        try {
            // Every refused value is recorded: the manager is told which ones. What was sent goes once imported.
            Vexil::PTreeSource incoming(std::move(checked.configuration), Cfg::Layer::Remote);
            imported = remote.importFrom(incoming, false, true);
        } catch (const Vexil::SettingsException& e) {
            VLOG(Severity::error, "Service") << "Managed configuration refused: " << e.what();
            return false;
        }
        if (!imported) return false;
        errors = remote.getSettingErrors();
        if (!errors.empty()) {
            // Taken whole or not at all: a value that fell back to its default would change what the manager asked
            // for.
            VLOG(Severity::error, "Service") << "Managed configuration refused: " << errors.size()
                                             << " setting(s) could not be taken";
            return false;
        }
        if (!remote.save()) {
            errors = remote.getSettingErrors();
            return notStored();
        }
        staged.read(next, 0);
    }
    // A private key the layer got from a push of an earlier version goes, its secrets put under the host's key.
    configuration.adoptKeyInForce(next);

    // Which values the configuration takes from the managed layer: the configuration as the reset will read it, the
    // layer as it would be stored. A host-only setting, or one a policy or the local layer decides, is left out.
    ptree leftOut = std::move(checked.leftOut);
    {
        // The trial configuration goes once it has told which values it takes, before the layer is written.
        Vexil::PTreeSource tried(next, Cfg::Layer::Remote);
        tried.setWritable(false);
        Vexil::WindowsMSSQLConfiguration trial(cluster);
        std::vector<std::unique_ptr<Vexil::RegistrySource>> layers;
        const std::string service = Cfg::serviceName(IsClusterMode() ? GetClusterInstanceName() : "");
        for (const auto& layer : Cfg::serviceLayerKeys(service)) {
            Vexil::SettingsSource* layerSource = &tried;
            if (layer.name != Cfg::Layer::Remote) {
                layers.push_back(std::make_unique<Vexil::RegistrySource>(layer.path, layer.writable));
                layerSource = layers.back().get();
            }
            trial.addSource(static_cast<std::uint8_t>(layer.level), layerSource, layer.name, layer.schemaVersion);
        }
        if (!trial.load(0)) {
            VLOG(Severity::error, "Service")
                << "Managed configuration refused: the configuration with it cannot be read";
            errors.push_back(Vexil::SettingError::now(0));
            return false;
        }
        for (auto section = next.begin(); section != next.end();) {
            auto& keys = section->second;
            for (auto key = keys.begin(); key != keys.end();) {
                if (trial.getKeySource(section->first, key->first) == Cfg::Layer::Remote) {
                    ++key;
                    continue;
                }
                leftOut.put_child(ptree::path_type(section->first + '\n' + key->first, '\n'), key->second);
                key = keys.erase(key);
            }
            section = keys.empty() ? next.erase(section) : std::next(section);
        }
    }
    // The manager learns of the values left out that differ from those in force: one setting error each.
    std::vector<std::string> differing;
    for (const auto& [section, keys] : leftOut)
        for (const auto& [key, value] : keys) {
            const auto inForce = Vexil::ConfigurationCheck::inForce(configuration, section, key);
            if (!inForce || !configuration.sameValue(section, key, *inForce, value.data()))
                differing.push_back(section + "." + key);
        }
    if (!differing.empty()) {
        VLOG(Severity::warning, "Service")
            << "Managed configuration: left out "
            << Vexil::ConfigurationCheck::namesReason("settings the managed layer cannot set", differing);
        for (const std::string& name : differing) {
            if (errors.size() == Vexil::ConfigurationCheck::maxSettingErrors) break;
            errors.push_back(Vexil::SettingError::now(Cfg::registrySectionNumber(name.substr(0, name.find('.'))), name));
        }
    }

    // A push equal to what the layer holds is in effect already: nothing to write, nothing for a reset to do.
    if (configuration.valueDigests(next) == before) return true;

    // One unit of the store holding the write and nothing else: the configuration's saves and loads take its own
    // lock first and the store's second, so nothing here may wait for the configuration while the store is held.
    bool stored = false;
    {
        const std::unique_ptr<Vexil::SettingsSource::Transaction> unit = registry.beginTransaction();
        try {
            stored = unit && unit->isOpen() && registry.write(next) && unit->commit();
        } catch (const std::exception& e) {
            VLOG(Severity::error, "Service") << "Managed configuration: " << e.what();
        }
    }
    if (!stored) {
        errors.assign({Vexil::SettingError::now(0)});
        return notStored();
    }
    changed = true;
    return true;
}

void CVexilMSSQLService::onQueueEvent(std::shared_ptr<Vexil::Queue> queue, std::shared_ptr<Vexil::Event> event,
                                      Vexil::Queue::CallbackType kind)
{
    if (kind == Vexil::Queue::eventSent) {
        if (auto audit = std::dynamic_pointer_cast<Vexil::WindowsMSSQLAgentEvent>(event)) {
            auto& buffers = getNamedBuffers();
            const auto it = buffers.find(latestEventsName);
            if (it != buffers.end()) {
                if (auto* ring = dynamic_cast<LatestEvents*>(it->second.get())) {
                    std::lock_guard lock(ring->mutex());
                    ring->push(audit);
                }
            }
        }
    }
    Vexil::AgentService::onQueueEvent(std::move(queue), std::move(event), kind);
}

std::shared_ptr<Vexil::WebSite> CVexilMSSQLService::createWebSite()
{
    return std::make_shared<Vexil::WindowsMSSQLAgentWebSite>(*this, *this, configuration);
}

std::vector<std::shared_ptr<Vexil::WindowsMSSQLAgentEvent>> CVexilMSSQLService::latestEvents()
{
    return LatestEvents::copyNamed(getNamedBuffers(), latestEventsName);
}

std::unique_ptr<CSQLConnector> CVexilMSSQLService::makeLookupConnector(std::uint16_t port)
{
    // A console page's lookup is cancelled by a stop as the traces' statements are: a silent server holds no stop.
    std::unique_ptr<CSQLConnector> connector = makeConnector(port);
    connector->SetStatementStop(statementStop_);
    return connector;
}

std::set<std::string> CVexilMSSQLService::sqlInstances() { return SqlInstanceList::discover(); }

bool CVexilMSSQLService::isClusterMode() { return IsClusterMode(); }

std::string CVexilMSSQLService::clusterInstanceName() { return GetClusterInstanceName(); }

bool CVexilMSSQLService::findClusterSqlInstance(const std::string& instance, std::string& virtualServer)
{
    // The forms' buffer size: a virtual server name is a host name.
    return FindClusterSqlInstance(virtualServer, 256, instance);
}

void CVexilMSSQLService::shutdown()
{
    VLOG(Severity::info, "Service") << "VexilMSSQL Closing";
    waiting.clear();
    retiring.clear();
    readFailures_.clear();
    unanswered_.clear();
    Disconnect();
    Vexil::AgentService::shutdown();
    currentObjective = nullptr;
    freeObjectives();
    webResetEvent.reset();
}

void CVexilMSSQLService::OnStop()
{
    checkpoint();
    stopRequested = true;
    running = 0;
    VLOG(Severity::info, "Service") << "VexilMSSQL Stop request received";
    Vexil::notifySystemd("STOPPING=1");
    BoundStatements();
    if (wakeEvent) wakeEvent->set();
}

void CVexilMSSQLService::OnShutdown()
{
    checkpoint();
    stopRequested = true;
    VLOG(Severity::info, "Service") << "VexilMSSQL Shutdown request received";
    Vexil::notifySystemd("STOPPING=1");
    BoundStatements();
    if (wakeEvent) wakeEvent->set();
}

void CVexilMSSQLService::BoundStatements()
{
    // A statement the server does not answer would hold the stop: it is cancelled, and those of the stop's last
    // read wait at most what is left of its reading time.
    statementStop_->cancel(std::chrono::steady_clock::now() + loopTimings.stopReading);
}

bool CVexilMSSQLService::OnUserControl(std::uint32_t code)
{
    VLOG(Severity::debug, "Service") << "CVexilMSSQLService::OnUserControl";
    return code == 128;
}
