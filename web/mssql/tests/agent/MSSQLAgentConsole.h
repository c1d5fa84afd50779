#pragma once
// The running agent's console as a person meets it: VexilMSSQL -c against the demo instance (the scripted ODBC
// driver, here with extra answers for the database listing), an rsyslog collector on loopback as its network
// destination, a console password, and the domain facts of the host stand-in. curl talks to the console over
// HTTPS, pinned to the key of the certificate the agent made itself.

#include "tests/AgentProcess.h"
#include "web/agent/tests/integration/CurlClient.h"

#include "common/platform/WinRegistry.h"
#include "settings/SettingsVocabulary.h"

#include "testing/support/RsyslogPeer.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace Vexil::test {

class MSSQLAgentConsole {
public:
    static constexpr const char* password = "Corr3ct horse!";

    // Columns of a row template of the demo's trace read.
    enum Column { TextData = 0, NTUserName = 2, LoginName = 5, SPID = 6, EventClass = 11, DatabaseName = 14 };

    // extraRules go first among the script's statement rules; connectRules replace its connection rules. The
    // stream gives every row template once, the extra ones last.
    void start(const boost::json::array& extraRules, const std::vector<boost::json::array>& extraTemplates = {},
               const boost::json::array& connectRules = {})
    {
        agent.writeScript(0, 50, 0, extraTemplates);
        agent.writeScript(static_cast<long long>(agent.templates().size()), 50, 0, extraTemplates);
        boost::json::value script = boost::json::parse(readFile(agent.work.file("script.json")));
        auto& statements = script.at("statements").as_array();
        statements.insert(statements.begin(), extraRules.begin(), extraRules.end());
        if (!connectRules.empty()) script.as_object()["connect"] = connectRules;
        writeFile(agent.work.file("script.json"), boost::json::serialize(script));

        std::filesystem::create_directories(agent.root.path() + "/hosts/AGENTHOST");
        writeFile(agent.root.path() + "/hosts/AGENTHOST/domain.json",
                  R"({"domain": "CORP", "domains": [
                      {"flat": "CORP", "dns": "corp.example", "controllers": [{"name": "dc1.corp.example"}]},
                      {"flat": "PARTNER", "dns": "partner.example", "controllers": [{"name": "dc.partner.example"}]},
                      {"flat": "OLDNT", "dns": ""}]})");
        port_ = freeLoopbackPort();
        ASSERT_EQ(agent.configure({"--syslog", "127.0.0.1:" + std::to_string(collector.port()), "--web",
                                   std::to_string(port_), "--console-password", password}),
                  0);
        if (configured) configured();
        process = agent.start();
        // The console answers once the agent core has started its web server (a refusal is an answer too).
        waitUntilAnswering({});
        spki_ = readSpki();
        ASSERT_FALSE(spki_.empty()) << agent.agentLog();
        curl_ = std::make_unique<Curl>(std::to_string(port_), Curl::anyCertificate, spki_);
    }

    ~MSSQLAgentConsole()
    {
        if (!process) return;
        process->signal(SIGTERM);
        const auto code = process->wait(std::chrono::seconds(60));
        EXPECT_TRUE(code) << "the agent did not stop";
        EXPECT_EQ(code.value_or(-1), 0) << agent.agentLog();
    }

    // Every driver name the connector tries answers from the script (the demo registers the newest only).
    void registerAllDrivers()
    {
        std::string ini;
        for (const char* name : {"ODBC Driver 17 for SQL Server", "ODBC Driver 13 for SQL Server",
                                 "ODBC Driver 11 for SQL Server", "SQL Server Native Client 11.0",
                                 "SQL Server Native Client 10.0", "SQL Server"})
            ini += std::string("[") + name + "]\nDriver = " VEXIL_SCRIPTED_ODBC_DRIVER "\nDontDLClose = 1\n";
        writeFile(agent.work.file("odbc/odbcinst.ini"), ini);
    }

    // Waits until the login page answers with one of the codes (any answer when empty), as after a restart;
    // false when the time is up.
    bool waitUntilAnswering(const std::vector<std::string>& codes,
                            std::chrono::seconds limit = std::chrono::seconds(60)) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto r = runProcess({"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                                       url("/auth/login")},
                                      "", std::chrono::seconds(10));
            const bool answered = !r.out.empty() && r.out != "000";
            if (answered && (codes.empty() || std::find(codes.begin(), codes.end(), r.out) != codes.end()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // A value of the local registry layer, written after the demo configuration and before the agent starts.
    static void setValue(const std::string& section, const std::string& name, const std::string& value)
    {
        const WinRegistry layer(HKEY_LOCAL_MACHINE,
                                Cfg::RegistryKey::ProductRoot + "\\" + Cfg::serviceName() + "\\" + section);
        const RegistryKey key = layer.openKey(true);
        ASSERT_TRUE(key);
        ASSERT_TRUE(WinRegistry::writeString(key, name, value));
    }
    static void setValue(const std::string& section, const std::string& name, std::uint32_t value)
    {
        const WinRegistry layer(HKEY_LOCAL_MACHINE,
                                Cfg::RegistryKey::ProductRoot + "\\" + Cfg::serviceName() + "\\" + section);
        const RegistryKey key = layer.openKey(true);
        ASSERT_TRUE(key);
        ASSERT_TRUE(WinRegistry::writeDword(key, name, value));
    }

    // A value of the local registry layer as text (numbers in decimal); empty when it is missing.
    static std::string value(const std::string& section, const std::string& name)
    {
        const RegistryKey key = WinRegistry(HKEY_LOCAL_MACHINE, Cfg::RegistryKey::ProductRoot + "\\" +
                                                                    Cfg::serviceName() + "\\" + section)
                                    .openKey(false);
        std::u16string text;
        if (!key || !WinRegistry::readValueAsText(key, std::u16string(name.begin(), name.end()), text)) return "";
        return std::string(text.begin(), text.end());
    }

    std::string port() const { return std::to_string(port_); }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    // The base64 SHA-256 of the public key the agent serves, as Chromium and curl pin it.
    const std::string& spki() const { return spki_; }

    Answer request(const std::string& path, std::vector<std::string> extra = {})
    {
        if (!curl_) {
            ADD_FAILURE() << "the console did not start";
            return {};
        }
        return curl_->request(path, std::move(extra));
    }
    void login()
    {
        ASSERT_TRUE(curl_) << "the console did not start";
        const auto r = curl_->login();
        ASSERT_EQ(r.status, 302) << r.head;
        ASSERT_EQ(r.header("Location").find("/auth"), std::string::npos) << r.head;
    }
    // Asks for the page until it holds the text or the time is up; the last answer.
    Answer waitFor(const std::string& path, const std::string& text,
                   std::chrono::seconds limit = std::chrono::seconds(60))
    {
        Answer a;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            a = request(path);
            if (a.body.find(text) != std::string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } while (std::chrono::steady_clock::now() < deadline);
        return a;
    }

    // sp_databases gives the databases, every table query the tables.
    static boost::json::array databaseRules(const std::vector<std::string>& databases,
                                            const std::vector<std::string>& tables)
    {
        boost::json::array dbRows, tableRows;
        for (const auto& d : databases) dbRows.push_back(boost::json::array{d, 8192, nullptr});
        for (const auto& t : tables) tableRows.push_back(boost::json::array{t});
        return boost::json::array{
            boost::json::object{
                {"sql", "EXEC sp_databases"},
                {"result", boost::json::object{{"columns", boost::json::array{"DATABASE_NAME:nvarchar",
                                                                              "DATABASE_SIZE:int", "REMARKS:varchar"}},
                                               {"rows", dbRows}}}},
            boost::json::object{{"like", "use [*]"}, {"rowcount", 0}},
            boost::json::object{
                {"sql", "select TABLE_NAME from INFORMATION_SCHEMA.TABLES"},
                {"result", boost::json::object{{"columns", boost::json::array{"TABLE_NAME:nvarchar"}},
                                               {"rows", tableRows}}}}};
    }

    // Runs once the demo configuration is written, before the agent starts (setValue's place).
    std::function<void()> configured;
    AgentProcess agent;
    RsyslogPeer collector;
    std::unique_ptr<ChildProcess> process;

private:
    std::string readSpki() const
    {
        const std::string script =
            "import base64, hashlib, ssl, sys\n"
            "from cryptography import x509\n"
            "from cryptography.hazmat.primitives import serialization\n"
            "pem = ssl.get_server_certificate(('127.0.0.1', int(sys.argv[1])))\n"
            "key = x509.load_pem_x509_certificate(pem.encode()).public_key()\n"
            "der = key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)\n"
            "print(base64.b64encode(hashlib.sha256(der).digest()).decode())\n";
        const auto r = runProcess({"/usr/bin/python3", "-I", "-c", script, std::to_string(port_)}, "",
                                  std::chrono::seconds(30));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out.substr(0, r.out.find('\n'));
    }

    std::uint16_t port_ = 0;
    std::string spki_;
    std::unique_ptr<Curl> curl_;
};

}  // namespace Vexil::test
