#pragma once
// An agent web site over the service's registry layers in a temporary system root, with a stand-in agent core that
// counts restart requests. Requests go to the site directly or, through ConsoleServer, over HTTPS.

#include "common/PasswordAuth.h"
#include "common/platform/WinSystem.h"
#include "common/platform/WindowsPath.h"
#include "settings/AgentJSONConfigFormatter.h"
#include "settings/BufferSource.h"
#include "settings/tests/AgentSettingsTestSupport.h"
#include "settings/RegistrySource.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"
#include "testing/support/TestSupport.h"
#include "web/agent/AgentConsoleCore.h"
#include "web/agent/AgentWebSite.h"
#include "web/server/request.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace Vexil::test {

class CountingCore : public AgentConsoleCore {
public:
    void requestRestart() override { ++restarts; }
    void reportCoreEventStatus() override { ++reports; }
    void getRecentMessages(std::vector<ConsoleLogMessage>& m, std::vector<ConsoleLogMessage>& e) override
    {
        m = messages;
        e = errors;
    }
    // The debug log as the agent core keeps it: the file opened for appending, its first line written.
    bool startDebugLog(const std::string& file, std::uint32_t minutes, std::string& errorText) override
    {
        std::ofstream out(WindowsPath::toLocal(file), std::ios::app);
        if (!(out << "Vexil debug log started\n"))
            return AgentConsoleCore::startDebugLog(file, minutes, errorText);
        debugFile = file;
        debugMinutes = minutes;
        return true;
    }
    void stopDebugLog() override { debugFile.clear(); }
    std::vector<std::shared_ptr<Destination>> destinations() override { return destinationList; }
    std::shared_ptr<const Event> lastHeartbeat() override { return heartbeat; }
    bool debugLogRemaining(std::int64_t& seconds) override
    {
        seconds = debugFile.empty() ? 0 : debugMinutes * 60;
        return !debugFile.empty();
    }
    std::atomic<int> restarts{0};
    std::atomic<int> reports{0};
    std::vector<ConsoleLogMessage> messages;
    std::vector<ConsoleLogMessage> errors;
    std::vector<std::shared_ptr<Destination>> destinationList;
    std::shared_ptr<const Event> heartbeat;
    std::string debugFile;
    std::int64_t debugMinutes = 0;
};

// Every key and value of a registry store as SQL, read by Debian's Python. The id counter of keys is left out unless
// asked for: a key opened for writing that already exists still moves it, so a save moves it, while a page that is
// only viewed must not.
inline std::string registryDump(const std::string& file, bool withKeyIds = false)
{
    const auto r = runProcess({"/usr/bin/python3", "-I", "-c",
                               "import sqlite3, sys\nfor line in sqlite3.connect(sys.argv[1]).iterdump():\n"
                               "    if sys.argv[2] == '1' or 'sqlite_sequence' not in line: print(line)",
                               file, withKeyIds ? "1" : "0"},
                              "", std::chrono::seconds(60));
    if (r.exitCode != 0) throw std::runtime_error("registry dump failed: " + r.err);
    return r.out;
}

// The running configuration as the JSON interface exports it, secrets left out (the export encrypts them for
// transport with a fresh key each time).
inline std::string configurationSnapshot(AgentSettings& settings)
{
    AgentJSONConfigFormatter formatter(settings);
    BufferSource source(formatter);
    settings.exportTo(source);
    return std::regex_replace(source.str(), std::regex("\"[A-Za-z0-9+/=]{40,}\""), "\"<secret>\"");
}

class ConsoleFixture {
public:
    static constexpr const char* password = "Corr3ct horse!";

    ConsoleFixture() { reloadSettings(); }

    // A new configuration object read from the registry, as the agent builds at a restart.
    void reloadSettings()
    {
        site.reset();
        config = std::make_unique<WindowsMSSQLConfiguration>(ClusterInstanceInfo{}, &system);
        sources.clear();
        for (const auto& layer : Cfg::serviceLayerKeys(Cfg::serviceName())) {
            sources.push_back(std::make_unique<RegistrySource>(layer.path, layer.writable));
            config->addSource(static_cast<std::uint8_t>(layer.level), sources.back().get(), layer.name,
                              layer.schemaVersion);
        }
        config->load(0);
    }

    // Authentication on with the fixture's password (a hash made once for all tests).
    void setPassword()
    {
        static const std::string stored = PasswordAuth(password).toString();
        config->setString(Cfg::Section::Remote, Cfg::RemoteKey::AccessKeyAuth, stored);
        config->setInt(Cfg::Section::Remote, Cfg::RemoteKey::AccessKey, 1);
        config->save();
    }

    AgentWebSite& makeSite()
    {
        site = std::make_shared<AgentWebSite>(core, *config, "MSSQL");
        return *site;
    }

    SystemRoot root;
    std::shared_ptr<FakeHostProbe> probe = std::make_shared<FakeHostProbe>();
    WinSystem system{probe};
    std::vector<std::unique_ptr<RegistrySource>> sources;
    std::unique_ptr<WindowsMSSQLConfiguration> config;
    CountingCore core;
    std::shared_ptr<AgentWebSite> site;
};

}  // namespace Vexil::test

#include "web/server/WebServer.h"

#include <chrono>

namespace Vexil::test {

// A self-signed console certificate for localhost and 127.0.0.1, made once with openssl.
struct ConsoleCertificate {
    ConsoleCertificate()
    {
        const auto r = runProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                   "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout",
                                   dir.file("key.pem"), "-out", dir.file("cert.pem")},
                                  "", std::chrono::seconds(60));
        if (r.exitCode != 0) throw std::runtime_error("openssl req failed: " + r.err);
        certificate = readFile(dir.file("cert.pem"));
        key = readFile(dir.file("key.pem"));
    }
    static const ConsoleCertificate& get()
    {
        static const ConsoleCertificate made;
        return made;
    }
    TempDir dir;
    std::string certificate;
    std::string key;
    std::string caFile() const { return dir.file("cert.pem"); }
};

// The console served over HTTPS on a free loopback port by the web server thread.
class ConsoleServer {
public:
    explicit ConsoleServer(std::shared_ptr<http::server::request_handler> site, WebServerTimings timings = {})
        : web_(std::make_unique<WebServer>("0", std::move(site), 0, "127.0.0.1", "Web", timings))
    {
        web_->loadCertificate(ConsoleCertificate::get().certificate, ConsoleCertificate::get().key);
        web_->start();
        if (!waitFor([this] { return web_->localPort() != 0; }, std::chrono::seconds(20)))
            throw std::runtime_error("the console did not start");
        port_ = std::to_string(web_->localPort());
    }
    ~ConsoleServer() { web_->stop(); }
    const std::string& port() const { return port_; }
    std::string url(const std::string& path) const { return "https://localhost:" + port_ + path; }
    WebServer& web() { return *web_; }

private:
    std::unique_ptr<WebServer> web_;
    std::string port_;
};

}  // namespace Vexil::test
