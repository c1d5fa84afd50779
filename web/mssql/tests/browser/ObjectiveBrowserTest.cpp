// The audit policy pages of the running agent (VexilMSSQL -c against the demo instance of the scripted ODBC driver)
// in headless Chromium: a refused save shows its reason on the page it lands on; objectives added in the editor are
// collected with after the configuration is applied (the statements the agent sends change accordingly), the list
// shows each objective's status, and an objective is modified and another deleted.

#include "tests/AgentProcess.h"

#include "common/PasswordAuth.h"
#include "common/platform/WinRegistry.h"
#include "common/platform/WmiServerSettings.h"
#include "settings/SettingsVocabulary.h"
#include "testing/support/RsyslogPeer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sstream>

using namespace Vexil;
using namespace Vexil::test;
using namespace std::chrono_literals;

namespace {

constexpr const char* password = "Corr3ct horse!";

// The catalogue of the demo instance's Extended Events, added to its script.
boost::json::value catalogueRule()
{
    return boost::json::parse(R"({"like": "SELECT DISTINCT ke.KeyWord AS Keyword*", "result": {"columns": [
        "Keyword:nvarchar", "Package:nvarchar", "Channel:nvarchar", "EventName:nvarchar", "Description:nvarchar"],
        "rows": [["errors", "sqlserver", "Operational", "error_reported", "Occurs when an error is reported"],
                 ["security", "sqlserver", "Operational", "login", "Occurs when a login completes"],
                 ["Operational", "sqlserver", "Operational", "login", "Occurs when a login completes"],
                 ["Operational", "sqlserver", "Operational", "error_reported", "Occurs when an error is reported"]]}})");
}

// The base64 SHA-256 of the public key of the certificate the console presents, which Chromium is told to accept.
std::string consoleSpkiHash(std::uint16_t port, const std::string& folder)
{
    const ProcessResult peer =
        runProcess({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port)}, "", 20s);
    const auto begin = peer.out.find("-----BEGIN CERTIFICATE-----");
    const auto end = peer.out.find("-----END CERTIFICATE-----");
    EXPECT_NE(begin, std::string::npos) << peer.out << peer.err;
    if (begin == std::string::npos || end == std::string::npos) return "";
    writeFile(folder + "/console.pem", peer.out.substr(begin, end + 25 - begin) + "\n");
    const auto r = runPython("import base64, hashlib, sys\n"
                             "from cryptography import x509\n"
                             "from cryptography.hazmat.primitives import serialization\n"
                             "cert = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read())\n"
                             "spki = cert.public_key().public_bytes(serialization.Encoding.DER, "
                             "serialization.PublicFormat.SubjectPublicKeyInfo)\n"
                             "print(base64.b64encode(hashlib.sha256(spki).digest()).decode())\n",
                             {folder + "/console.pem"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
}

ProcessResult runBrowser(const std::string& phase, std::uint16_t port, const std::string& spki)
{
    return runProcess({"/usr/bin/python3", "-I", VEXIL_SOURCE_DIR "/web/mssql/tests/browser/objective_browser.py",
                       phase, "https://127.0.0.1:" + std::to_string(port), spki, password},
                      "", 240s);
}

// Whether one execution (one line of executions()) holds both texts.
bool sentWith(const std::string& sent, const std::string& a, const std::string& b)
{
    std::istringstream in(sent);
    std::string line;
    while (std::getline(in, line))
        if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) return true;
    return false;
}

// The executions the agent sent, as text: each statement with its bound parameters.
std::string executions(const AgentProcess& agent)
{
    std::string text;
    std::istringstream in(agent.odbcLog());
    std::string line;
    while (std::getline(in, line)) {
        boost::system::error_code ec;
        const boost::json::value v = boost::json::parse(line, ec);
        if (ec || !v.is_object() || v.at("event") != "execute") continue;
        std::string sql(v.at("sql").as_string());
        std::replace(sql.begin(), sql.end(), '\n', ' ');
        text += sql;
        if (const auto* params = v.as_object().if_contains("params")) text += " " + boost::json::serialize(*params);
        text += "\n";
    }
    return text;
}

}  // namespace

TEST(ObjectiveBrowserTest, ObjectivesMadeInTheEditorAreCollectedWith)
{
    AgentProcess agent;
    agent.writeScript(0, 1);
    {
        boost::json::value script = boost::json::parse(readFile(agent.work.file("script.json")));
        auto& statements = script.at("statements").as_array();
        statements.push_back(catalogueRule());
        statements.push_back(boost::json::parse(R"({"sql": "EXEC sp_databases", "result": {"columns": [
            "DATABASE_NAME:nvarchar", "DATABASE_SIZE:int", "REMARKS:varchar"], "rows": [["master", 8192, null]]}})"));
        // The traces of the objectives numbered 2 and 3 as well (the demo instance knows only number 1's).
        auto& traces = statements[0].at("result").at("rows").as_array();
        traces.push_back(boost::json::array{3, "C:\\Traces\\VexilObj_2MSSQLSERVER_trc.trc"});
        traces.push_back(boost::json::array{4, "C:\\Traces\\VexilObj_3MSSQLSERVER_trc.trc"});
        writeFile(agent.work.file("script.json"), boost::json::serialize(script));
    }
    const std::uint16_t port = freeLoopbackPort();
    ASSERT_EQ(agent.configure({"--web", std::to_string(port)}), 0);
    {
        // The console password, as the installer writes it.
        const WinRegistry remote(HKEY_LOCAL_MACHINE,
                                 Cfg::RegistryKey::ProductRoot + "\\" + Cfg::serviceName() + "\\" + Cfg::Section::Remote);
        const RegistryKey key = remote.openKey(true);
        ASSERT_TRUE(key);
        ASSERT_TRUE(WinRegistry::writeString(key, Cfg::RemoteKey::AccessKeyAuth, PasswordAuth(password).toString()));
        ASSERT_TRUE(WinRegistry::writeDword(key, Cfg::RemoteKey::AccessKey, 1));
        // The default instance, where SQL Server records it.
        const RegistryKey instances =
            WinRegistry(HKEY_LOCAL_MACHINE, sqlServerRegistryRoot + "\\Instance Names\\SQL").openKey(true);
        ASSERT_TRUE(instances);
        ASSERT_TRUE(WinRegistry::writeString(instances, "MSSQLSERVER", "MSSQL12.MSSQLSERVER"));
    }
    auto process = agent.start();
    const auto answered = [&] {
        return runProcess({"curl", "-sk", "-o", "/dev/null", "--max-time", "10",
                           "https://127.0.0.1:" + std::to_string(port) + "/auth/login"})
                   .exitCode == 0;
    };
    if (!waitFor(answered, 30s) && agent.agentLog().find("bind: Address already in use") != std::string::npos)
        GTEST_SKIP() << "the console's port was taken by another program";
    ASSERT_TRUE(answered()) << agent.agentLog();
    const std::string spki = consoleSpkiHash(port, agent.work.path());

    const ProcessResult add = runBrowser("add", port, spki);
    EXPECT_EQ(add.exitCode, 0) << add.out << add.err;
    EXPECT_EQ(add.out.find("FAIL"), std::string::npos) << add.out;
    // The checks of the database names the saves ran are details for a debug log, not errors.
    EXPECT_EQ(agent.agentLog().find("validateDatabaseNames"), std::string::npos) << agent.agentLog();
    EXPECT_EQ(agent.agentLog().find("currentSQLInstance"), std::string::npos) << agent.agentLog();

    // After the reset the agent collects with the new objectives, most recently added first: the Extended Events
    // session of the chosen category and tree event (objective 1) and the trace of the chosen groups (objective 2,
    // trace 3: 114 data manipulation, 14 logon, and the ids 12 and 13), beside the demo's own objective (3, trace 4).
    // Objective 1 takes over from the demo's trace, which had that number before: its session has the other name.
    const auto collecting = [&] {
        const std::string sent = executions(agent);
        const auto session = [&](const char* event) {
            return sentWith(sent, "CREATE EVENT SESSION[VexilMSSQL_MSSQLSERVER-Objective_1]", event) ||
                   sentWith(sent, "CREATE EVENT SESSION[VexilMSSQL_MSSQLSERVER-Objective_1B]", event);
        };
        return session("sqlserver.login") && session("sqlserver.error_reported") &&
               sentWith(sent, "sp_trace_setevent", "[3,114,") && sentWith(sent, "sp_trace_setevent", "[3,14,") &&
               sentWith(sent, "sp_trace_setevent", "[3,12,") &&
               sentWith(sent, "sp_trace_setevent", "[4,14,");
    };
    EXPECT_TRUE(waitFor(collecting, 120s)) << [&] {
        const std::string sent = executions(agent);
        return sent.substr(sent.size() > 20000 ? sent.size() - 20000 : 0);
    }() << agent.agentLog();
    // Only the demo's objective has the query-tracking group; the added trace has none of its classes.
    EXPECT_FALSE(sentWith(executions(agent), "sp_trace_setevent", "[3,40,"));

    const ProcessResult modify = runBrowser("modify", port, spki);
    EXPECT_EQ(modify.exitCode, 0) << modify.out << modify.err;
    EXPECT_EQ(modify.out.find("FAIL"), std::string::npos) << modify.out;

    process->signal(SIGTERM);
    const auto code = process->wait(60s);
    ASSERT_TRUE(code) << agent.agentLog();
    EXPECT_EQ(*code, 0) << agent.agentLog();
}
