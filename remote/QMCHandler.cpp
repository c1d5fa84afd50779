#include "remote/QMCHandler.h"

#include "common/CommonFunctions.h"
#include "common/JsonText.h"
#include "common/Logging.h"
#include "common/RsaPublicKey.h"
#include "common/ValidationException.h"
#include "common/Version.h"
#include "common/platform/PlatformRoot.h"
#include "common/platform/WindowsPath.h"
#include "remote/ChunkFile.h"
#include "remote/Curl.h"
#include "remote/FileSystemStore.h"
#include "remote/HashStore.h"
#include "remote/InstallerProcess.h"
#include "remote/Manifest.h"
#include "remote/Release.h"
#include "settings/AgentJSONConfigFormatter.h"
#include "settings/AgentSettings.h"
#include "settings/SettingsVocabulary.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

VEXIL_FILE_LOGGER()

namespace Vexil {

using boost::property_tree::ptree;
namespace fs = std::filesystem;
namespace Section = Cfg::Section;
namespace StateKey = Cfg::StateKey;

namespace {

constexpr std::uint32_t metaChunkSize = 131072;
constexpr std::uint32_t downloadChunkSize = 262144;
// The design copies the working folder and the command line into buffers of this many characters.
constexpr std::size_t maxPath = 260;
// A record names at most this many keys of a received configuration, each cut to this length.
constexpr std::size_t loggedKeyCount = 200;
constexpr std::size_t loggedKeyLength = 64;

// A received configuration as a record may show it: how many values, and under which names. The values hold
// passwords and keys and are never written.
std::string describeConfiguration(const ptree& configuration)
{
    std::size_t values = 0;
    std::string names;
    const std::function<void(const ptree&, const std::string*)> walk = [&](const ptree& node, const std::string* path) {
        for (const auto& [key, child] : node) {
            std::string name = path ? *path + "." + key : key;
            if (!child.empty()) {
                walk(child, &name);
                continue;
            }
            if (++values > loggedKeyCount) continue;
            if (name.size() > loggedKeyLength) name = name.substr(0, loggedKeyLength) + "...";
            for (char& c : name) {
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
            }
            names += (names.empty() ? "" : ", ") + name;
        }
    };
    walk(configuration, nullptr);
    std::ostringstream out;
    out << values << (values == 1 ? " value" : " values");
    if (!names.empty()) out << ": " << names << (values > loggedKeyCount ? ", ..." : "");
    return out.str();
}

}  // namespace

// The state of the upgrade chain.
struct QMCHandler::Upgrade {
    std::string partFileName;
    Release release;
    FileSystemStore store;
    ChunkFile chunkFile;
    std::uint16_t chunkIndex = 0;
    // The URL of the last request of the chain, for the failure record.
    std::string lastUrl;
    // When the download under way began, and where the part file ends so far.
    std::chrono::steady_clock::time_point downloadStart;
    std::uint64_t end = 0;

    // The version the manager asked for last.
    std::string target;
    // The back-off after failed upgrades, one per manager whatever the version: how many failed in a row, and
    // when the next may start.
    struct BackOff {
        unsigned failures = 0;
        std::chrono::steady_clock::time_point retryAt;
    };
    std::map<std::string, BackOff> backOff;
};

QMCHandler::QMCHandler(ManagedAgent& service, AgentSettings& settings, const RemoteTimings& timings)
    : RemoteHandler(timings), service_(service), settings_(settings), upgrade_(std::make_unique<Upgrade>())
{
}

QMCHandler::~QMCHandler()
{
    // The thread calls into this class: it ends before any member does.
    if (isRunning()) Thread::stop();
}

// ---- Settings bindings ----------------------------------------------------------------------------------------

std::vector<ManagerServer> QMCHandler::getManagerServers() { return settings_.getQOMServers(); }

std::string QMCHandler::getAgentDescriptionJSON()
{
    AgentJSONConfigFormatter formatter(settings_);
    return formatter.formatAgentDetailsJson();
}

std::string QMCHandler::getAgentToken() { return settings_.getAgentToken(); }
std::string QMCHandler::getManagerToken() { return settings_.getQOMCToken(); }

bool QMCHandler::isStrictCertificateCheck()
{
    // ANY only when it is asked for in so many words; anything else is checked.
    return settings_.getString(Section::Certificate, Cfg::CertificateKey::DestinationCertPreferenceQOM) != "ANY";
}

void QMCHandler::setManagerToken(const std::string& token) { saveState({{StateKey::QOMCToken, token}}); }
std::string QMCHandler::getAgentID() { return settings_.getAgentID(); }
std::string QMCHandler::getMasterConfigID() { return settings_.getMasterConfigID(); }
std::string QMCHandler::getMasterConfigVersion() { return settings_.getMasterConfigVersion(); }
std::string QMCHandler::getMasterConfigName() { return settings_.getMasterConfigName(); }
std::string QMCHandler::getProductName() { return settings_.getProductName(); }
std::string QMCHandler::getAgentType() { return settings_.getAgentType(); }
std::string QMCHandler::getOSName() { return settings_.getOSName(); }
std::string QMCHandler::getHostIP() { return settings_.getHostIP(); }
std::string QMCHandler::getVersion() { return settings_.getVersion(); }
std::string QMCHandler::getWebPort() { return std::to_string(settings_.getInt(Section::Remote, Cfg::RemoteKey::WebPort)); }
std::string QMCHandler::getSettingsKey() { return settings_.getSettingsKey(); }
void QMCHandler::saveSettings() { settings_.save(); }

// Every State value the link writes is set and saved in one step under the configuration's lock: the reset's load on
// the service's thread, which puts back what the store holds, comes before or after it, never between.
void QMCHandler::saveState(const std::vector<std::pair<std::string, std::string>>& values)
{
    if (!settings_.setStringsAndSave(Section::State, values))
        VLOG(Severity::warning, "QOM") << "The link's state (" << values.front().first << ") could not be saved";
}
void QMCHandler::setAgentID(const std::string& id) { saveState({{StateKey::AgentID, id}}); }
void QMCHandler::setMasterConfigID(const std::string& id) { saveState({{StateKey::MasterConfigID, id}}); }
void QMCHandler::setConfigGroupID(const std::string& id) { saveState({{StateKey::ConfigGroupID, id}}); }
void QMCHandler::setConfigGroupName(const std::string& name) { saveState({{StateKey::ConfigGroupName, name}}); }
void QMCHandler::setMasterConfigName(const std::string& name) { saveState({{StateKey::MasterConfigName, name}}); }
void QMCHandler::setMasterConfigVersion(const std::string& version)
{
    saveState({{StateKey::MasterConfigVersion, version}});
}
void QMCHandler::setLastMasterConfigCheckTime(const std::string& text)
{
    saveState({{StateKey::LastMasterConfigCheckTime, text}});
}
void QMCHandler::setLastMasterConfigApplyTime(const std::string& text)
{
    saveState({{StateKey::LastMasterConfigApplyTime, text}});
}
void QMCHandler::setMasterConfigError(const std::string& html) { saveState({{StateKey::MasterConfigError, html}}); }
void QMCHandler::recordRegistration(const std::string& agentID, const std::string& groupID,
                                    const std::string& groupName, const std::string& masterID)
{
    saveState({{StateKey::AgentID, agentID},
               {StateKey::ConfigGroupID, groupID},
               {StateKey::ConfigGroupName, groupName},
               {StateKey::MasterConfigID, masterID}});
}
void QMCHandler::recordAppliedConfiguration(const std::string& id, const std::string& name, const std::string& version,
                                            const std::string& applyTime)
{
    saveState({{StateKey::MasterConfigID, id},
               {StateKey::MasterConfigName, name},
               {StateKey::MasterConfigVersion, version},
               {StateKey::LastMasterConfigApplyTime, applyTime}});
}

// ---- Managed configuration ------------------------------------------------------------------------------------

ApplyResult QMCHandler::applyConfiguration(const ptree& configuration, const Version&)
{
    VLOG(Severity::trace, "QOM") << "Config: " << describeConfiguration(configuration);
    ApplyResult result;
    bool ok = false;
    bool changed = false;
    try {
        ok = service_.applyRemoteSettings(configuration, result.errors, changed);
    } catch (const ValidationException& e) {
        VLOG(Severity::error, "QOM") << "The received configuration is not valid: " << e.what();
        ok = false;
    }
    if (ok) {
        // Taken without the settings the managed layer cannot set that differ from those in force: applied all the
        // same, and the manager is told which were left out.
        if (!result.errors.empty())
            VLOG(Severity::warning, "QOM") << "Some of the received configuration settings could not be applied";
        // The reset puts it in effect, once (the service only stored it); a configuration in effect already needs none.
        if (changed) {
            VLOG(Severity::info, "QOM") << "Configuration has succesfully been applied. Restarting all services... ";
            service_.requestRestart();
        } else {
            VLOG(Severity::info, "QOM") << "The received configuration is the one in effect: nothing to restart";
        }
        result.ok = true;
        return result;
    }
    if (!result.errors.empty()) {
        // Nothing of it was stored: a configuration is taken whole or not at all.
        VLOG(Severity::warning, "QOM") << "Some of the received configuration settings could not be applied";
    } else {
        VLOG(Severity::error, "QOM") << "Failed to update configuration.";
        settings_.addSettingError(16);
        // The manager is told the agent's whole list of setting errors, this one included.
        result.errors = settings_.getSettingErrors();
    }
    result.ok = false;
    return result;
}

// ---- Upgrade chain --------------------------------------------------------------------------------------------

std::string QMCHandler::upgradeFolder(const std::string& setting)
{
    if (setting.empty()) return {};
    const std::string root = PlatformRoot::systemRoot();
    if (!root.empty() && setting.rfind(root + "/", 0) == 0 && setting.find("/../") == std::string::npos)
        return setting;
    return WindowsPath::toLocal(setting).string();
}

bool QMCHandler::startUpgrade(const std::string& version)
{
    Upgrade& u = *upgrade_;
    // A manager that asks again at once, for the same release or another, must not make the agent fetch and
    // refuse releases in a loop.
    if (const auto found = u.backOff.find(managerName()); found != u.backOff.end()) {
        const auto now = std::chrono::steady_clock::now();
        if (now < found->second.retryAt) {
            VLOG(Severity::debug, "QOM")
                << "Upgrade: not started, an upgrade failed a short while ago; next attempt in "
                << std::chrono::ceil<std::chrono::seconds>(found->second.retryAt - now).count() << " seconds";
            return false;
        }
    }
    u.target = version;
    if (u.store.getRoot().empty())
        u.store.setRoot(upgradeFolder(settings_.getString(Section::Config, Cfg::ConfigKey::UpgradePath)));
    RequestRelease(version);
    return true;
}

void QMCHandler::noteUpgradeFailure()
{
    // A stop that cut a request or the reading of its answer short is no failed upgrade: no back-off.
    if (!isRunning()) return;
    Upgrade& u = *upgrade_;
    Upgrade::BackOff& backOff = u.backOff[managerName()];
    ++backOff.failures;
    // The first wait, doubled for every further failure with this manager, up to the limit.
    auto wait = timings_.failedUpgradeRetry;
    for (unsigned i = 1; i < backOff.failures && wait < timings_.failedUpgradeRetryLimit; ++i) wait *= 2;
    wait = std::min(wait, timings_.failedUpgradeRetryLimit);
    backOff.retryAt = std::chrono::steady_clock::now() + wait;
    VLOG(Severity::warning, "QOM") << "Upgrade to " << u.target.substr(0, 64) << " failed (" << backOff.failures
                                   << " time(s) in a row): not tried again for " << wait.count() << " seconds";
    // The next attempt downloads everything again: what this one wrote would only take room until then.
    if (u.chunkFile.is_open()) u.chunkFile.close();
    u.chunkFile.clear();
    if (!u.partFileName.empty()) {
        std::error_code ignored;
        try {
            fs::remove(u.store.fullPath(u.partFileName), ignored);
        } catch (const std::exception& e) {
            VLOG(Severity::debug, "QOM") << "Upgrade: the part file was not removed: " << e.what();
        }
        u.partFileName.clear();
    }
}

void QMCHandler::retryUpgrade()
{
    noteUpgradeFailure();
    retryWithReconnect();
}

std::string QMCHandler::managerName() const
{
    return currentManager.host + ":" + std::to_string(currentManager.port);
}

std::uint64_t QMCHandler::sizeBound() const
{
    const Release& release = upgrade_->release;
    return release.payloadSize ? std::min(release.payloadSize, timings_.largestRelease) : timings_.largestRelease;
}

void QMCHandler::sendUpgradeRequest(const std::string& path, const ptree* body, bool renew,
                                    void (QMCHandler::*handler)(const boost::system::error_code&))
{
    Curl::Easy& easy = client();
    if (renew)
        easy.renew();
    else
        easy.clear();
    setAuthentication();
    if (body) {
        std::ostringstream text;
        writeJson(text, *body, true);
        easy.setRequest(text.str(), "GET");
    }
    upgrade_->lastUrl = buildApiUrl(path, getAgentToken());
    curl_easy_setopt(easy.handle(), CURLOPT_URL, upgrade_->lastUrl.c_str());
    // The chain's requests follow one another at once: a request of the queue falling due meanwhile waits for
    // the chain (which keeps the ping pace itself, see DownloadResult).
    performExchange([this, handler](const boost::system::error_code& e) { (this->*handler)(e); });
}

void QMCHandler::retryWithReconnect()
{
    queueRetry(RequestType::Reconnect, [this] { Reconnect(); }, timings_.retry.count());
}

bool QMCHandler::readUpgradeAnswer(const boost::system::error_code& error, ptree& answer, const char* transportText,
                                   const char* statusText, const char* refusedText, const std::string& refusedReport,
                                   const std::function<void()>& retry)
{
    if (error) {
        VLOG(Severity::error, "QOM") << transportText << error.message();
        retry();
        return false;
    }
    const long status = responseStatus();
    const std::string body = client().response();
    if (status != 200) {
        VLOG(Severity::error, "QOM") << statusText << status << ":" << safeBody(body);
        retry();
        return false;
    }
    parseAnswer(body, answer);  // its errors are the handler's
    if (answer.get<std::string>("status", "") != "success") {
        VLOG(Severity::error, "QOM") << refusedText;
        if (refusedReport.empty())
            retry();
        else
            reportUpgradeFailure(refusedReport);
        return false;
    }
    return true;
}

void QMCHandler::RequestRelease(const std::string& version)
{
    // The version becomes part of a URL path: only a version text is let through.
    try {
        const Version target(version);
        (void)target;
    } catch (const std::exception&) {
        VLOG(Severity::error, "QOM") << "Release: the requested version is not a version: " << version.substr(0, 64);
        reportUpgradeFailure("Requested release was missing data");
        return;
    }
    sendUpgradeRequest("/release/" + settings_.getStaticName() + "/" + version, nullptr, false,
                       &QMCHandler::ReleaseResult);
}

void QMCHandler::ReleaseResult(const boost::system::error_code& error)
{
    if (!isRunning()) return;
    // A failed attempt like any other: the next one only after the back-off.
    const auto retry = [this] {
        noteUpgradeFailure();
        queueRetry(RequestType::ApiVersion, [this] { RequestAPIVersion(); }, timings_.retry.count());
    };
    try {
        ptree answer;
        if (!readUpgradeAnswer(error, answer, "Release: Failed to connect to UpdateProvider: ",
                               "Release: Failed https request, got:", "Release: Failed request, attempting reconnect",
                               "", retry))
            return;
        const auto manifestVersion = answer.get_optional<std::uint32_t>("data.manifest-version");
        const auto releaseTree = answer.get_child_optional("data.release");
        if (!manifestVersion || !releaseTree) {
            VLOG(Severity::error, "QOM") << "Release: Required fields were not present";
            return reportUpgradeFailure("Requested release was missing data");
        }
        if (*manifestVersion >= 2) {
            VLOG(Severity::error, "QOM")
                << "Release: is not understood by this product, please manually update the product";
            return reportUpgradeFailure("Requested release not understood by this product");
        }
        upgrade_->release = Release();
        upgrade_->release.fromAnswer(*releaseTree);
        if (upgrade_->release.metaHashes.empty())
            return reportUpgradeFailure("Requested release contains no validation data");
    } catch (const boost::property_tree::ptree_bad_data& e) {
        VLOG(Severity::error, "QOM") << "Release: Failed parsing response from UpdateProvider: " << e.what();
        return retry();
    } catch (const boost::property_tree::ptree_error& e) {
        if (!isRunning()) return;  // a stop cut the reading short
        VLOG(Severity::error, "QOM") << "Release: Failed reading response from UpdateProvider: " << e.what();
        return retry();
    } catch (const std::exception& e) {
        // A release version that is no version: nothing to download.
        VLOG(Severity::error, "QOM") << "Release: Failed parsing response from UpdateProvider: " << e.what();
        return reportUpgradeFailure("Requested release was missing data");
    }
    RequestMetaFile();
}

void QMCHandler::RequestMetaFile()
{
    ptree body;
    body.put("index", 0);
    body.put("chunkSize", metaChunkSize);
    sendUpgradeRequest("/download/" + upgrade_->release.metaHashes.begin()->second, &body, false,
                       &QMCHandler::MetaFileResult);
}

void QMCHandler::MetaFileResult(const boost::system::error_code& error)
{
    if (!isRunning()) return;
    const auto retry = [this] { retryUpgrade(); };
    Upgrade& u = *upgrade_;
    std::string text;
    try {
        ptree answer;
        if (!readUpgradeAnswer(error, answer, "MetaFile: Failed to connect to UpdateProvider: ",
                               "MetaFile Failed https request, got:", "MetaFile: Failed request, attempting reconnect",
                               "", retry))
            return;
        const auto chunk = answer.get_optional<std::string>("data.chunk");
        if (!chunk) {
            VLOG(Severity::error, "QOM") << "MetaFile: Missing parameters from server";
            return reportUpgradeFailure("Metafile Missing parameters from server");
        }
        text = base64Decode(*chunk);
        VLOG(Severity::trace, "QOM") << "Received MetaFile";
    } catch (const boost::property_tree::ptree_bad_data& e) {
        VLOG(Severity::error, "QOM") << "MetaFile: Invalid numerical parameters supplied by server:" << e.what();
        return retry();
    } catch (const boost::property_tree::ptree_error& e) {
        if (!isRunning()) return;  // a stop cut the reading short
        VLOG(Severity::error, "QOM") << "MetaFile: Failed reading response from UpdateProvider: " << e.what();
        return reportUpgradeFailure("MetaFile: Failed reading response from Update Provider");
    } catch (const std::exception& e) {
        VLOG(Severity::error, "QOM") << "MetaFile: Invalid parameters supplied by server:" << e.what();
        return reportUpgradeFailure("MetaFile: Invalid parameters supplied by server");
    }

    std::shared_ptr<Release> parsed;
    try {
        const RsaPublicKey key(settings_.getReleaseSigningKey());
        parsed = Release::fromSignedText(text, key);
    } catch (const Release::SignatureError& e) {
        // Asked for again through a reconnect, and no sooner than the back-off of a failed release allows.
        VLOG(Severity::error, "QOM") << "MetaFile: Invalid parameters supplied by server:" << e.what();
        return retry();
    } catch (const std::exception& e) {
        // Signed, but not a meta file this agent takes: the manager is told what was wrong with it.
        VLOG(Severity::error, "QOM") << "MetaFile: Invalid parameters supplied by server:" << e.what();
        return reportUpgradeFailure("Metafile refused: " + std::string(e.what()).substr(0, 256));
    }
    if (parsed->version != u.release.version || parsed->staticName != u.release.staticName) {
        VLOG(Severity::error, "QOM") << "MetaFile: content doesn't match requested upgrade";
        return reportUpgradeFailure("Metafile content doesn't match requested upgrade release");
    }
    u.release = *parsed;
    const std::string metaName = fs::path(u.release.executableName).stem().string() + "-Meta.txt";

    // Every download starts from an empty folder and an empty part file: nothing of an earlier, broken one is
    // kept or resumed.
    u.chunkIndex = 0;
    u.partFileName.clear();
    std::string metaPath;
    try {
        if (u.store.getRoot().empty()) throw std::runtime_error("no upgrade folder is set");
        if (u.store.rootExists()) fs::remove_all(u.store.getRoot());
        // A folder named by the setting may lie below folders that do not exist yet.
        if (!fs::exists(u.store.getRoot().parent_path()))
            PlatformRoot::makePrivateDirectory(u.store.getRoot().parent_path().string());
        u.store.createRoot();
        for (const std::string& name : u.store.list()) u.store.remove(name);
        metaPath = u.store.fullPath(metaName).string();
        u.store.write(metaName, text);
    } catch (const std::exception& e) {
        const std::string message = "MetaFile could not be written to disk on agent machine: " +
                                    (metaPath.empty() ? u.store.getRoot().string() : metaPath);
        VLOG(Severity::error, "QOM") << message << " (" << e.what() << ")";
        return reportUpgradeFailure(message);
    }
    u.chunkFile.setMaxSize(sizeBound());
    RequestDownload();
}

void QMCHandler::RequestDownload()
{
    Upgrade& u = *upgrade_;
    if (u.release.payloadHashes.empty()) return reportUpgradeFailure("Requested release contains no validation data");
    if (u.partFileName.empty()) {
        u.chunkIndex = 0;
        u.partFileName = u.release.executableName + ".part";
        u.downloadStart = std::chrono::steady_clock::now();
        u.end = 0;
        std::string path;
        std::string cause;
        try {
            path = u.store.fullPath(u.partFileName).string();
            u.chunkFile.open(path);
            if (u.chunkFile.fail()) cause = std::strerror(errno);
        } catch (const std::exception& e) {
            // The record still names the file that was to be created.
            path = (u.store.getRoot() / u.partFileName).string();
            cause = e.what();
            u.chunkFile.close();
        }
        if (!u.chunkFile.is_open() || u.chunkFile.fail()) {
            const std::string message = "Failed to create update file on agent machine:" + path;
            VLOG(Severity::error, "QOM") << message << " (" << cause << ")";
            u.chunkFile.clear();
            return reportUpgradeFailure(message);
        }
    }
    ptree body;
    body.put("index", u.chunkIndex);
    body.put("chunkSize", downloadChunkSize);
    sendUpgradeRequest("/download/" + u.release.payloadHashes.rbegin()->second, &body, false,
                       &QMCHandler::DownloadResult);
}

void QMCHandler::DownloadResult(const boost::system::error_code& error)
{
    if (!isRunning()) return;
    Upgrade& u = *upgrade_;
    // A chunk that does not come is a failed attempt like any other: reported, and the next one only after the
    // back-off (the next attempt starts the download over, so retrying at once would loop without end).
    const auto interrupted = [this, &error] {
        const std::string cause = error ? error.message() : "status " + std::to_string(responseStatus());
        reportUpgradeFailure("Download interrupted at chunk " + std::to_string(upgrade_->chunkIndex) + ": " +
                             cause.substr(0, 128));
    };
    std::string bytes;
    std::uint16_t index = 0;
    std::uint32_t chunkSize = 0;
    bool final = false;
    try {
        ptree answer;
        if (!readUpgradeAnswer(error, answer, "Manifest: Failed to connect to UpdateProvider: ",
                               "Download Failed https request, got:", "Download: Failed request, attempting reconnect",
                               "Download failed, error received from UpdateProvider", interrupted))
            return;
        const auto chunk = answer.get_optional<std::string>("data.chunk");
        const auto answerIndex = answer.get_optional<std::uint16_t>("data.index");
        const auto answerSize = answer.get_optional<std::uint32_t>("data.chunkSize");
        final = answer.get<bool>("data.final", false);
        if (!chunk || !answerIndex || !answerSize) {
            VLOG(Severity::error, "QOM") << "Download: Missing parameters from UpdateProvider";
            return reportUpgradeFailure("Download missing parameters from UpdateProvider");
        }
        index = *answerIndex;
        chunkSize = *answerSize;
        bytes = base64Decode(*chunk);
    } catch (const boost::property_tree::ptree_bad_data& e) {
        VLOG(Severity::error, "QOM") << "Download: Invalid parameters supplied by server" << e.what();
        return retryUpgrade();
    } catch (const boost::property_tree::ptree_error& e) {
        if (!isRunning()) return;  // a stop cut the reading short
        VLOG(Severity::error, "QOM") << "Download: Failed reading response from UpdateProvider: " << e.what();
        return retryUpgrade();
    } catch (const std::exception& e) {
        VLOG(Severity::error, "QOM") << "Download: Invalid parameters supplied by server" << e.what();
        return reportUpgradeFailure("Download missing parameters from UpdateProvider");
    }
    VLOG(Severity::trace, "QOM") << "Download: Received update fileIndex " << index << " for " << u.partFileName;

    // What the manager sends is checked before anything is written, so that a refusal names its cause: a
    // chunk past the size a release may have, a chunk longer than its own size, a chunk that brings nothing.
    const std::uint64_t chunkEnd = static_cast<std::uint64_t>(index) * chunkSize + bytes.size();
    if (chunkEnd > sizeBound()) {
        VLOG(Severity::error, "QOM") << "Download: a chunk ends at byte " << chunkEnd << ", past the bound of "
                                     << sizeBound() << " bytes";
        const bool declared = u.release.payloadSize && u.release.payloadSize <= timings_.largestRelease;
        return reportUpgradeFailure(declared ? "Download exceeds the size the release declares"
                                                          : "Download exceeds the largest size a release may have");
    }
    if (bytes.size() > chunkSize) {
        VLOG(Severity::error, "QOM") << "Download: chunk " << index << " holds " << bytes.size()
                                     << " bytes, more than its chunk size " << chunkSize;
        return reportUpgradeFailure("Download chunk larger than its chunk size");
    }
    if (!final && (bytes.empty() || chunkEnd <= u.end)) {
        VLOG(Severity::error, "QOM") << "Download: chunk " << index << " brings nothing past byte " << u.end
                                     << " and is not the final one";
        return reportUpgradeFailure("Download makes no progress: a chunk brought nothing new");
    }

    std::string partPath;
    try {
        partPath = u.store.fullPath(u.partFileName).string();
    } catch (const std::exception&) {
    }
    u.chunkFile.writeChunk(index, chunkSize, bytes);
    if (u.chunkFile.fail()) {
        const std::string message = "Failed to write upgrade file to disk on agent machine:" + partPath;
        VLOG(Severity::warning, "QOM") << message << " (" << std::strerror(errno) << ")";
        return reportUpgradeFailure(message);
    }
    u.end = std::max(u.end, chunkEnd);
    if (!final) {
        if (u.chunkIndex == UINT16_MAX) {
            VLOG(Severity::error, "QOM") << "Download: no final chunk within " << UINT16_MAX << " chunks";
            return reportUpgradeFailure("Download exceeds the number of chunks a download can have");
        }
        if (std::chrono::steady_clock::now() - u.downloadStart > timings_.downloadLimit) {
            VLOG(Severity::error, "QOM") << "Download: not completed within " << timings_.downloadLimit.count()
                                         << " seconds";
            return reportUpgradeFailure("Download did not complete within the expected time");
        }
        ++u.chunkIndex;
        // The manager goes on hearing from the agent at its own pace while the chunks come.
        if (pingDue()) return pingBetween([this] { RequestDownload(); });
        return RequestDownload();
    }
    u.chunkFile.close();
    if (u.chunkFile.fail()) {
        const std::string message = "Failed to write end file to disk on agent machine:" + partPath;
        VLOG(Severity::warning, "QOM") << message;
        return reportUpgradeFailure(message);
    }
    VLOG(Severity::debug, "QOM") << "Download: Renaming " << u.partFileName << " to " << u.release.executableName
                                 << " in " << u.store.getRoot().string();
    std::string executablePath;
    try {
        executablePath = u.store.fullPath(u.release.executableName).string();
        fs::rename(partPath, executablePath);
    } catch (const std::exception& e) {
        const std::string message = "Failed renaming file:" + partPath + " to: " + executablePath + ":" + e.what();
        VLOG(Severity::warning, "QOM") << message;
        return reportUpgradeFailure(message);
    }
    startInstaller();
}

void QMCHandler::startInstaller()
{
    Upgrade& u = *upgrade_;
    fs::path installer;
    try {
        // Every digest the meta file signs is checked, not only one kind.
        HashStore hashes(u.store, HashStore::MaskSHA256 | HashStore::MaskSHA512);
        Manifest manifest(hashes, settings_.getReleaseSigningKey());
        manifest.refresh();
        std::shared_ptr<Release> found = manifest.findRelease(u.release.staticName, u.release.version);
        VLOG(Severity::debug, "QOM") << "Triggering Upgrade of to version: " << u.release.version.toString();
        if (found->payloadPath.empty()) {
            VLOG(Severity::error, "QOM") << "Unable to find downloaded release, upgrade failed";
            return reportUpgradeFailure("Unable to find downloaded release, upgrade failed");
        }
        // What is started is a private copy whose digests were checked while it was made.
        installer = manifest.stagePayload(*found, u.store.getRoot() / "Installer");
        u.release.payloadPath = found->payloadPath;
    } catch (const std::exception& e) {
        VLOG(Severity::error, "QOM") << "Downloaded Upgrade files fail validation against Metafile:" << e.what();
        return reportUpgradeFailure("Downloaded Upgrade files fail validation against Metafile");
    }

    const std::vector<std::string> arguments{installer.string(), "/suppressmsgboxes", "/upgrade", "/verysilent"};
    std::string commandLine = "\"" + u.release.payloadPath.string() + "\"";
    for (std::size_t i = 1; i < arguments.size(); ++i) commandLine += " " + arguments[i];
    const std::string folder = u.store.getRoot().string();
    if (commandLine.size() >= maxPath || folder.size() >= maxPath || installer.string().size() >= maxPath) {
        return reportUpgradeFailure("Failed to run the installer: the upgrade folder's path is too long");
    }
    VLOG(Severity::debug, "QOM") << "Running command: " << commandLine;
    std::string failure;
    if (!startInstallerProcess(arguments, folder, failure))
        return reportUpgradeFailure("Failed to run the installer: " + failure);
    queueRetry(RequestType::InstallerWatchdog,
               [this] { reportUpgradeFailure("The installer did not complete within the expected time"); },
               timings_.installerWatchdog.count());
}

void QMCHandler::reportUpgradeFailure(const std::string& reason)
{
    if (!isRunning()) {
        VLOG(Severity::debug, "QOM") << "Upgrade: given up at a stop";
        return;
    }
    VLOG(Severity::error, "QOM") << "UpgradeFailed: " << safeUrl(upgrade_->lastUrl) << reason;
    noteUpgradeFailure();
    ptree body;
    body.put("status", "error");
    body.put("msg", reason);
    sendUpgradeRequest("/upgrade", &body, true, &QMCHandler::reportUpgradeFailureResult);
}

void QMCHandler::reportUpgradeFailureResult(const boost::system::error_code& error)
{
    if (!isRunning()) return;
    if (error) {
        VLOG(Severity::error, "QOM") << "Upgrade: Failed to connect to QOM: " << error.message();
        return retryWithReconnect();
    }
    const long status = responseStatus();
    const std::string body = client().response();
    if (status != 200) {
        logHttpFailure("Upgrade: Failed https request from QOM, got:", status, body, false, "QOM");
        return retryWithReconnect();
    }
    try {
        ptree answer;
        parseAnswer(body, answer);
        if (answer.get<std::string>("status", "") == "success") return Ping();
    } catch (const boost::property_tree::ptree_error& e) {
        if (!isRunning()) return;  // a stop cut the reading short
        VLOG(Severity::error, "QOM") << "Upgrade: Failed reading response from QOM: " << e.what();
        return retryWithReconnect();
    }
    VLOG(Severity::trace, "QOM") << "Upgrade: Failed notifing QOM of error";
    retryWithReconnect();
}

}  // namespace Vexil
