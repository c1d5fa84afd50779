// Installations as the installer makes them: the built library loaded by the driver, which calls the exports in the
// installer's order, on a system root that plays one host or a two-node cluster. After each step the services,
// cluster resources, registry values and files are checked where they lie.

#include "common/AES256CipherAuth.h"
#include "common/Encryption.h"
#include "common/platform/PlatformRoot.h"
#include "common/platform/RegistryStore.h"
#include "common/platform/ServiceControl.h"
#include "common/platform/WideText.h"
#include "common/platform/WinRegistry.h"
#include "events/DestinationConfig.h"
#include "settings/ObjectiveKey.h"
#include "settings/ObjectiveValue.h"
#include "settings/RegistrySource.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"
#include "testing/odbc/ScriptedOdbc.h"
#include "testing/support/RsyslogPeer.h"
#include "testing/support/SanitizerReports.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <tuple>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Vexil;
using Vexil::test::readFile;
using Vexil::test::runProcess;
using Vexil::test::writeFile;
using namespace std::string_literals;
using namespace std::chrono_literals;

namespace {

const std::string installPath = "C:\\Program Files\\VexilMSSQL";
const std::string installFolder = "drives/C/Program Files/VexilMSSQL";
const std::string sqlPassword = "Sql-Pa55word!";
const std::string servicePassword = "Svc-Secret-77";

// Token 6 (the instance) and the login (tokens 8 to 10) are what an installation replaces or keeps.
std::string objectiveText(const std::string& instanceToken)
{
    return "Logins\t1\t0\t0\t0\t0\t" + instanceToken + "\tmaster\t1\tsa\t" + sqlPassword + "\t\t\t\t";
}

std::string expectedObjective(const std::string& instanceToken, const std::string& login)
{
    return "Logins\t1\t0\t0\t0\t0\t" + instanceToken + "\tmaster" + login + "\t\t\t\t";
}

class InstallationTest : public ::testing::Test {
protected:
    Vexil::test::SystemRoot root{"NODE1"};

    std::string host(const std::string& name) const { return root.path() + "/hosts/" + name; }

    // The installer's driver; its results, one "<call>=<result>" line per call.
    // With a collector given, the driver's system log is that collector's local socket.
    std::vector<std::string> install(const std::vector<std::string>& calls, const std::string& onHost = "NODE1",
                                     const Vexil::test::RsyslogPeer* systemLog = nullptr)
    {
        std::vector<std::string> argv = {VEXIL_INSTALLER_DRIVER, VEXIL_SUPPORT_LIBRARY};
        argv.insert(argv.end(), calls.begin(), calls.end());
        if (systemLog) argv = systemLog->asSystemLog(argv);
        // The agent program really runs as the service: a stop ends within the installer's 61 waits only when a
        // wait is long enough for its tear-down.
        auto run = runProcess(argv, "", std::chrono::seconds(120), {{"VEXIL_INSTALLER_WAIT_MS", "100"}, {"VEXIL_HOST_NAME", onHost}});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        std::vector<std::string> results;
        std::size_t start = 0;
        for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = run.out.substr(start, end - start);
            if (!line.empty() && line[0] != '[' && line.find('=') != std::string::npos) results.push_back(line);
        }
        return results;
    }

    std::string installLog() const { return readFile(host("NODE1") + "/drives/C/VexilMSSQL_install.log"); }

    // What the installer itself puts on the host it runs on before it calls the library.
    void placeInstallationFiles(const std::string& node)
    {
        const std::string folder = host(node) + "/" + installFolder;
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(VEXIL_AGENT_PROGRAM, folder + "/VexilMSSQL.exe");
        std::filesystem::copy_file(VEXIL_SETACL_PROGRAM, folder + "/SetACL.exe");
        std::filesystem::copy_file(VEXIL_SUPPORT_LIBRARY, folder + "/VexilSupport.dll");
        for (const char* name : {"Readme.txt", "unins000.dat", "unins000.exe"}) writeFile(folder + "/" + name, name);
        WinRegistry entry(HKEY_LOCAL_MACHINE,
                          "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VexilMSSQL_is1", node);
        ASSERT_TRUE(WinRegistry::writeString(entry.openKey(true), "InstallLocation", installPath));
    }

    void sqlInstances(const std::string& node, const std::u16string& multiString)
    {
        std::filesystem::create_directories(host(node));
        WinRegistry sql(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Microsoft SQL Server", node);
        ASSERT_EQ(WinRegistry::setValue(sql.openKey(true), "InstalledInstances", REG_MULTI_SZ,
                                        toUtf16Bytes(multiString + std::u16string(1, u'\0'))),
                  ERROR_SUCCESS);
    }

    std::string text(const std::string& node, const std::string& key, const std::string& name)
    {
        std::string value;
        WinRegistry reg(HKEY_LOCAL_MACHINE, key, node);
        const RegistryKey open = reg.openKey(false);
        if (!open) return "(no key)";
        std::u16string wide;
        return WinRegistry::readWideString(open, toWide(name), wide) ? toNarrow(wide) : "(no value)";
    }

    std::uint32_t number(const std::string& node, const std::string& key, const std::string& name)
    {
        std::uint32_t value = 0xdeadbeef;
        WinRegistry reg(HKEY_LOCAL_MACHINE, key, node);
        const RegistryKey open = reg.openKey(false);
        if (open) WinRegistry::readDword(open, name, value);
        return value;
    }

    bool keyExists(const std::string& node, const std::string& key)
    {
        return WinRegistry(HKEY_LOCAL_MACHINE, key, node).keyExists("");
    }

    static std::string decrypted(const std::string& stored)
    {
        std::string plain;
        if (!decryptObjectiveValue(stored, plain, ObjectiveKey::builtIn())) return "(does not decrypt: " + stored + ")";
        return plain;
    }

    std::vector<std::string> setAclCalls(const std::string& node)
    {
        std::vector<std::string> lines;
        std::istringstream in(readFile(host(node) + "/" + installFolder + "/setACL.log"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // How many processes have the file open.
    static int processesHolding(const std::string& path)
    {
        std::error_code error;
        const std::filesystem::path file = std::filesystem::canonical(path, error);
        if (error) return 0;
        int count = 0;
        for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
            std::error_code unreadable;
            for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
                std::error_code gone;
                if (std::filesystem::read_symlink(fd.path(), gone) == file) {
                    ++count;
                    break;
                }
            }
        }
        return count;
    }

    static int mode(const std::string& path)
    {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    }

    // Everything the system root holds, one line per entry: folders and files with their mode (files with their
    // bytes, or the programs with their size and change time), links with their target, and every host's registry as keys and typed values. Left out: the install
    // log and the installation lock, which every installer run writes, and the store's journal files.
    std::map<std::string, std::string> rootState() const { return treeState(root.path(), true); }

    // The same for any folder; a registry store as its bytes unless asked to read it.
    static std::map<std::string, std::string> treeState(const std::string& folder, bool readRegistries)
    {
        std::map<std::string, std::string> state;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            const std::string path = entry.path().string().substr(folder.size());
            const std::string name = entry.path().filename().string();
            if (readRegistries && (name == "VexilMSSQL_install.log" || name == "VexilMSSQL_install.lock" ||
                                   name.rfind("registry.db-", 0) == 0))
                continue;
            struct stat st {};
            lstat(entry.path().c_str(), &st);
            std::string& line = state[path];
            line = std::to_string(st.st_mode & 07777) + " ";
            if (entry.is_symlink()) line += "link to " + std::filesystem::read_symlink(entry.path()).string();
            else if (readRegistries && name == "registry.db") line += registryOf(entry.path().string());
            // The programs by size and change time: their bytes are far too many to compare on every step.
            else if (entry.is_regular_file() && st.st_size > (1 << 20))
                line += std::to_string(st.st_size) + " bytes, changed " + std::to_string(st.st_ctim.tv_sec) + "." +
                        std::to_string(st.st_ctim.tv_nsec);
            else if (entry.is_regular_file()) line += readFile(entry.path().string());
        }
        return state;
    }

    static std::string registryOf(const std::string& path)
    {
        std::unique_ptr<RegistryStore> opened;
        try {
            opened = std::make_unique<RegistryStore>(path);
        } catch (const std::exception& error) {
            return std::string("(no store: ") + error.what() + ")";
        }
        RegistryStore& store = *opened;
        std::string text;
        std::function<void(RegistryStore::KeyId, const std::string&)> walk = [&](RegistryStore::KeyId key,
                                                                                const std::string& name) {
            text += "[" + name + "]\n";
            std::vector<std::pair<std::string, RegistryStore::Value>> values;
            store.values(key, values);
            for (const auto& [valueName, value] : values)
                text += valueName + "=" + std::to_string(value.type) + ":" + value.data + "\n";
            std::vector<std::string> children;
            store.subKeyNames(key, children);
            for (const std::string& child : children) {
                RegistryStore::KeyId opened = 0;
                if (store.openKey(key, child, opened) == RegistryStore::Status::ok) walk(opened, name + "\\" + child);
            }
        };
        for (const std::string& hive : RegistryStore::hiveNames()) {
            RegistryStore::KeyId key = 0;
            if (store.rootKey(hive, key) == RegistryStore::Status::ok) walk(key, hive);
        }
        return text;
    }
};

TEST_F(InstallationTest, StandaloneInstallWritesSettingsObjectivesAndServiceThenUpgradeKeepsThem)
{
    sqlInstances("NODE1", u"MSSQLSERVER\0SALES"s);
    placeInstallationFiles("NODE1");
    const std::string finish = "finish:" + installPath + "|CORP\\svc_audit|" + servicePassword + "|0|0|0";
    // A key name the registry refuses (an empty part): its value is refused, and its secret is not logged.
    const std::string unopenedSecret = "TopSecret-Key-123";
    auto out = install({"start", "need:0", "value:Remote|4|WebPort|6163", "value:Remote|4|WebPortChange|0",
                        "value:Config|1|CachePath|C:\\VexilCache", "value:Q\\\\OM|1|QOM1AuthKey|" + unopenedSecret,
                        "objective:1|" + objectiveText("(local)"), finish, "stop"});
    EXPECT_EQ(out, (std::vector<std::string>{"start=1", "need=0", "value=1", "value=1", "value=1", "value=0",
                                             "objective=1", "finish=0", "stop=1"}));

    const std::string product = "SOFTWARE\\Quarrow Systems\\VexilMSSQL";
    EXPECT_EQ(number("NODE1", product + "\\Remote", "WebPort"), 6163u);
    EXPECT_EQ(number("NODE1", product + "\\Remote", "WebPortChange"), 0u);
    EXPECT_EQ(text("NODE1", product + "\\Config", "CachePath"), "C:\\VexilCache");
    // One objective per instance of the host; the login's password is never stored in clear.
    const std::string first = text("NODE1", product + "\\Objective", "Objective1");
    const std::string second = text("NODE1", product + "\\Objective", "Objective2");
    EXPECT_EQ(first.find(sqlPassword), std::string::npos);
    EXPECT_EQ(decrypted(first), objectiveText("(local)"));
    EXPECT_EQ(decrypted(second), objectiveText(".\\SALES"));
    EXPECT_EQ(text("NODE1", product + "\\Objective", "Objective3"), "(no value)");

    ServiceDefinition service;
    ASSERT_EQ(ServiceControlManager::readDefinition("VexilMSSQL", service), ERROR_SUCCESS);
    EXPECT_EQ(service.imagePath, "\"" + installPath + "\\VexilMSSQL.exe\"");
    EXPECT_EQ(service.startType, SERVICE_AUTO_START);
    EXPECT_EQ(service.objectName, "CORP\\svc_audit");
    EXPECT_EQ(service.restartDelayMs, 5000u);
    EXPECT_EQ(service.description.rfind("Interfaces with Microsoft SQL Server", 0), 0u);
    // The service password is kept encrypted under the library key, with an IV of its own.
    EXPECT_EQ(service.protectedPassword.find(servicePassword), std::string::npos);
    EXPECT_EQ(AES256CipherAuth(service.protectedPassword, ObjectiveKey::builtIn().hexKey(), true).getValue(),
              servicePassword);

    const std::string eventSource = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VexilMSSQL";
    EXPECT_EQ(text("NODE1", eventSource, "EventMessageFile"), installPath + "\\VexilMSSQL.exe");
    EXPECT_EQ(number("NODE1", eventSource, "TypesSupported"), 7u);
    EXPECT_NE(readFile(host("NODE1") + "/eventlog/Application.jsonl").find("\"id\":100"), std::string::npos);

    EXPECT_EQ(setAclCalls("NODE1"),
              (std::vector<std::string>{"-on\t\\\\127.0.0.1\\hklm\\Software\\Quarrow Systems\\VexilMSSQL\t-ot\treg\t"
                                        "-actn\tace\t-ace\tn:CORP\\svc_audit;p:full"}));
    EXPECT_EQ(mode(host("NODE1") + "/registry.db"), 0600);
    const std::string log = installLog();
    EXPECT_NE(log.find("--FinishInstall completed with return code : 0"), std::string::npos);
    EXPECT_EQ(log.find(sqlPassword), std::string::npos);
    EXPECT_EQ(log.find(servicePassword), std::string::npos);
    EXPECT_NE(log.find("ERROR: AddValue: refused: no UTF-8 text, a control character in a name, or a key name "
                       "empty"),
              std::string::npos);
    EXPECT_EQ(log.find(unopenedSecret), std::string::npos);
    EXPECT_EQ(mode(host("NODE1") + "/drives/C/VexilMSSQL_install.log"), 0600);

    // An upgrade that keeps the settings: the operator's change survives, nothing is written again.
    WinRegistry config(HKEY_LOCAL_MACHINE, product + "\\Config");
    ASSERT_TRUE(WinRegistry::writeString(config.openKey(false), "CachePath", "D:\\Moved"));
    out = install({"start", "need:0", "value:Config|1|CachePath|C:\\VexilCache", "objective:1|" + objectiveText("x"),
                   "finish:" + installPath + "|CORP\\svc_audit|" + servicePassword + "|0|0|1",
                   "services:Update|0|0", "stop"});
    EXPECT_EQ(out, (std::vector<std::string>{"start=1", "need=0", "value=1", "objective=1", "finish=0", "services=0",
                                             "stop=1"}));
    EXPECT_EQ(text("NODE1", product + "\\Config", "CachePath"), "D:\\Moved");
    EXPECT_EQ(decrypted(text("NODE1", product + "\\Objective", "Objective1")), objectiveText("(local)"));
    EXPECT_EQ(setAclCalls("NODE1").size(), 1u);
}

// What an installer hands over encrypted, produced here by Python: a V5 objective of the older installers (Triple-DES
// under the session password, itself Triple-DES under the key block), an "ENCRYPTED" objective, and a service
// password under the installation key (longer than 32 characters: only its first 32 count).
TEST_F(InstallationTest, InstallerSecretsInEveryFormAreDecrypted)
{
    sqlInstances("NODE1", u"SALES"s);
    placeInstallationFiles("NODE1");
    const ObjectiveKey key = ObjectiveKey::builtIn();
    std::string blockHex;
    for (unsigned char c : key.block) blockHex += "0123456789ABCDEF"[c >> 4], blockHex += "0123456789ABCDEF"[c & 15];
    auto py = test::runPython(R"(
import sys, hashlib, base64
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
block, text, iv, aad = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]), sys.argv[4].encode()
def des(material, data):
    h = hashlib.md5(material).digest()
    k = (hashlib.md5(bytes(b ^ 0x36 for b in h) + b'\x36' * 48).digest() + hashlib.md5(bytes(b ^ 0x5c for b in h) + b'\x5c' * 48).digest())[:24]
    p = padding.PKCS7(64).padder()
    e = Cipher(algorithms.TripleDES(k), modes.CBC(b'\0' * 8)).encryptor()
    return base64.b64encode(e.update(p.update(data) + p.finalize()) + e.finalize()).decode()
def aes(secret, data):
    key = bytes(((secret[i] if i < len(secret) else 0) + text[i]) % 256 for i in range(32))
    data += b'\0' * (-len(data) % 32)
    return AESGCM(key).encrypt(iv, data, aad).hex().upper()
session = b'session-pass'
print(des(block, session))
print(des(session, b'ENCODED' + des(block, sys.argv[5].encode()).encode()))
print('ENCRYPTED' + aes(block, sys.argv[6].encode()))
installation = b'K' * 40
print(aes(block, installation))
print(aes(installation[:32], sys.argv[7].encode()))
print(aes(installation[:32], b'P' * 300))
print(aes(block, b'L' * 227))
print(aes(b'Z' * 32, sys.argv[7].encode()))
)",
                              {blockHex, key.text, aesDefaultIvHex, aesAdditionalData, objectiveText("(local)"),
                               objectiveText("(all)"), servicePassword});
    ASSERT_EQ(py.exitCode, 0) << py.err;
    std::vector<std::string> forms;
    std::istringstream lines(py.out);
    for (std::string line; std::getline(lines, line);) forms.push_back(line);
    ASSERT_EQ(forms.size(), 8u);
    // The session secret of a 227-character installation key.
    ASSERT_EQ(forms[6].size(), 544u);

    // An encrypted service password that cannot be decrypted installs nothing: a service without its password would
    // not log on as the account asked for.
    const struct Refused {
        std::string name, session, password, logged, sessionResult;
        // Withdrawn by a call without a text after it was given.
        bool withdrawn = false;
    } refused[] = {
        {"no session secret", "", forms[4], "Installation Key", ""},
        {"session secret no cipher", "00", forms[4], "Installation Key", "session=0"},
        {"password under another installation key", forms[3], forms[7], "Service Password", "session=0"},
        // Its session secret past 511 characters is refused whole, not kept cut.
        {"installation key past 255 characters", forms[6], forms[4], "Installation Key", "session=80"},
        {"session secret withdrawn", forms[3], forms[4], "Installation Key", "session=0", true},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.name);
        const auto before = rootState();
        std::vector<std::string> calls = {"start"}, expected = {"start=1"};
        if (!c.session.empty()) calls.push_back("session:" + c.session), expected.push_back(c.sessionResult);
        if (c.withdrawn) calls.push_back("session:(null)"), expected.push_back("session=87");
        calls.insert(calls.end(), {"finish:" + installPath + "|CORP\\svc|" + c.password + "|1|0|0", "stop"});
        expected.insert(expected.end(), {"finish=87", "stop=1"});
        EXPECT_EQ(install(calls), expected);
        EXPECT_EQ(rootState(), before);
        EXPECT_NE(installLog().find("--LocalInstall() : Unable to decrypt " + c.logged + "."), std::string::npos);
        EXPECT_NE(installLog().find("ERROR: FinishInstall: the service password cannot be decrypted, nothing "
                                    "installed"),
                  std::string::npos);
    }
    EXPECT_FALSE(ServiceControlManager::serviceExists("VexilMSSQL"));

    // The installer's forms.
    auto out = install({"start", "session:" + forms[0], "objective:0|" + forms[1], "objective:0|" + forms[2],
                        "session:" + forms[3], "finish:" + installPath + "|svc|" + forms[4] + "|1|0|0", "stop"});
    EXPECT_EQ(out, (std::vector<std::string>{"start=1", "session=0", "objective=1", "objective=1", "session=0",
                                             "finish=0", "stop=1"}));
    const std::string objectives = "SOFTWARE\\Quarrow Systems\\VexilMSSQL\\Objective";
    EXPECT_EQ(decrypted(text("NODE1", objectives, "Objective1")), objectiveText(".\\SALES"));
    EXPECT_EQ(decrypted(text("NODE1", objectives, "Objective2")), objectiveText("(all)"));
    ServiceDefinition service;
    ASSERT_EQ(ServiceControlManager::readDefinition("VexilMSSQL", service), ERROR_SUCCESS);
    EXPECT_EQ(AES256CipherAuth(service.protectedPassword, key.hexKey(), true).getValue(), servicePassword);
    const std::string log = installLog();
    for (const char* line : {"--AddObjective() is V5 Audit Policy", "--AddObjective() Decryption is done with openSSL",
                             "--LocalInstall() : Successfully decrypt Service Password."})
        EXPECT_NE(log.find(line), std::string::npos) << line;

    // A password past the 255 characters of a service password is refused, not cut: the service keeps its own.
    out = install({"start", "session:" + forms[3], "value:Config|1|CachePath|C:\\Other",
                   "finish:" + installPath + "|svc|" + forms[5] + "|1|0|0", "stop"});
    EXPECT_EQ(out, (std::vector<std::string>{"start=1", "session=0", "value=1", "finish=87", "stop=1"}));
    ASSERT_EQ(ServiceControlManager::readDefinition("VexilMSSQL", service), ERROR_SUCCESS);
    EXPECT_EQ(AES256CipherAuth(service.protectedPassword, key.hexKey(), true).getValue(), servicePassword);
    EXPECT_EQ(text("NODE1", "SOFTWARE\\Quarrow Systems\\VexilMSSQL\\Config", "CachePath"), "(no key)");

}

TEST_F(InstallationTest, UpdateQuotesOnlyTheProgramOfAnUnquotedImagePath)
{
    for (const auto& [image, quoted] : std::vector<std::pair<std::string, std::string>>{
             {"C:\\Program Files\\VexilMSSQL\\VexilMSSQL.exe", "\"C:\\Program Files\\VexilMSSQL\\VexilMSSQL.exe\""},
             {"C:\\Program Files\\V\\VexilMSSQL.exe -s SALES", "\"C:\\Program Files\\V\\VexilMSSQL.exe\" -s SALES"},
             {"\"C:\\P\\VexilMSSQL.exe\" -s X", "\"C:\\P\\VexilMSSQL.exe\" -s X"}}) {
        ServiceControlManager::deleteService("VexilMSSQL");
        ServiceDefinition old;
        old.imagePath = image;
        old.startType = SERVICE_DEMAND_START;
        ASSERT_EQ(ServiceControlManager::createService("VexilMSSQL", old), ERROR_SUCCESS);
        EXPECT_EQ(install({"services:Update|0|1"}), std::vector<std::string>{"services=0"});
        ServiceDefinition updated;
        ASSERT_EQ(ServiceControlManager::readDefinition("VexilMSSQL", updated), ERROR_SUCCESS);
        EXPECT_EQ(updated.imagePath, quoted);
        EXPECT_EQ(updated.startType, SERVICE_AUTO_START);
    }
    // Without an installation found and without force, nothing is touched.
    EXPECT_EQ(install({"services:Delete|0|0"}), std::vector<std::string>{"services=0"});
    EXPECT_TRUE(ServiceControlManager::serviceExists("VexilMSSQL"));
    EXPECT_NE(installLog().find("Any Installation Found : FALSE (Delete services aborted)"), std::string::npos);
}

TEST_F(InstallationTest, BadArgumentsOfEveryExportAreErrorResults)
{
    const std::string longText(3000, 'x');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"session:(null)", "session=87"},
        {"session:" + std::string(600, 's'), "session=80"},
        {"value:(null)|1|Name|x", "value=0"},
        {"value:Config|1|(null)|x", "value=0"},
        {"value:Config|2|Name|x", "value=0"},
        {"value:Config|1|" + std::string(600, 'n') + "|x", "value=0"},
        {"value:Config|1|Name|" + longText, "value=0"},
        {"value:Config|1|Name|(null)", "value=1"},
        // Texts an installation would store changed, or as a key or value name no one asked for, are refused where
        // they are given, not written with U+FFFD or skipped when the installation runs.
        {"value:Config|1|Name|bad \xff\xfe text", "value=0"},
        {"value:Config|1|Na\x1bme|x", "value=0"},
        {"value:Config|1|Na\rme|x", "value=0"},
        {"value:Config|1|Na\nme|x", "value=0"},
        {"value:Config|1|Name\x7f|x", "value=0"},
        {"value:Con\x1b" "fig|1|Name|x", "value=0"},
        {"value:Con\xff" "fig|1|Name|x", "value=0"},
        {"value:Config\\\\Sub|1|Name|x", "value=0"},
        // Key names that step to the key itself or to its parent; a line break or a direction mark beyond ASCII.
        {"value:Config\\..\\..\\Other|1|Name|x", "value=0"},
        {"value:.|1|Name|x", "value=0"},
        {"value:Config|1|Na\xc2\x85me|x", "value=0"},
        {"value:Config|1|Name\xe2\x80\xaetxt.exe|x", "value=0"},
        {"value:Con\xc2\x85" "fig|1|Name|x", "value=0"},
        {"value:Config\\" + std::string(300, 'k') + "|1|Name|x", "value=0"},
        // Its key below the product key past 511 characters: refused, not written under a key cut short.
        {"value:Config\\" + std::string(250, 'A') + "\\" + std::string(230, 'B') + "|1|Name|x", "value=0"},
        {"objective:1|(null)", "objective=0"},
        {"objective:1|a\tb\tc", "objective=0"},
        {"objective:0|ENCRYPTEDzz", "objective=0"},
        {"objective:0|not base64 at all", "objective=0"},
        {"objective:1|" + std::string(70000, 'o'), "objective=0"},
        // Past the room of the objective or of one of its fields: refused, not cut into another objective.
        {"objective:1|" + objectiveText("(local)") + std::string(16000, 'o'), "objective=0"},
        {"objective:1|Logins\t1\t0\t0\t0\t0\t(local)\t" + std::string(300, 'd') + "\t1\tsa\tpw\t\t\t\t", "objective=0"},
        {"finish:(null)|a|b|0|0|0", "finish=87"},
        {"finish:C:\\x|(null)|b|0|0|0", "finish=87"},
        {"finish:C:\\x|a|(null)|0|0|0", "finish=87"},
        {"finish:C:\\" + longText + "|a|b|0|0|0", "finish=87"},
        // No cluster to install on is a failure.
        {"finish:C:\\x|a|b|0|1|0", "finish=1722"},
        // An account that would add fields to the permission tool's access entry is refused.
        {"finish:C:\\x|svc;p:full;n:Everyone|b|0|0|0", "finish=87"},
        {"uninstall:1|(null)|INST|0", "uninstall=87"},
        {"uninstall:1|C:\\x|(null)|0", "uninstall=87"},
        {"uninstall:1|C:\\x|" + longText + "|0", "uninstall=87"},
        {"upgrade:(null)", "upgrade=0"},
        {"upgrade:C:\\x", "upgrade=0"},
        // Flags count only their low byte.
        {"services:Start|0x100|0x200", "services=0"},
        {"services:Stop|1|0", "services=0"},
        {"need:0x100", "need=0"},
        {"is-cluster", "is-cluster=0"},
        // A host name that is no host of the system root, however it is written, finds nothing.
        {"instances:" + longText, "instances="},
        {"instances:..\\..\\etc", "instances="},
        {"hash-null", ""},
        {"remove-entries", "remove-entries=0"}};
    std::vector<std::string> calls = {"start"};
    std::vector<std::string> expected = {"start=1"};
    for (const auto& [call, result] : cases) {
        calls.push_back(call);
        if (!result.empty()) expected.push_back(result);
    }
    auto out = install(calls);
    out.erase(std::remove_if(out.begin(), out.end(), [](const std::string& line) { return line.rfind("hash=", 0) == 0; }),
              out.end());
    EXPECT_EQ(out, expected);
    const std::string log = installLog();
    for (const char* line : {"ERROR: SessionPassword: no text given", "ERROR: Invalid Key/Name pair, rejecting",
                             "ERROR: Invalid value type", "ERROR: AddValue: value longer than 2047 characters",
                             "ERROR: AddValue: key longer than 511 characters below the product key",
                             "--AddObjective: Not enough parameters in audit policy",
                             "ERROR: AddObjective: objective longer than", "ERROR: AddObjective: database longer than 255",
                             "ERROR: FinishInstall: no install path given",
                             "ERROR: Uninstall: no instance given", "Any Installation Found : FALSE (Start services aborted)",
                             "Checking existance of VexilMSSQL on LOCALHOST:NODE1", "Cluster size is 0",
                             "ERROR: FinishInstall: account is no UTF-8 text or holds a control character",
                             "ERROR: AddValue: refused: no UTF-8 text, a control character in a name"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// An installation refused for its install folder (also one without the program or the permission tool), its
// account, its service password, or on a cluster that cannot be read or names no usable node, leaves the system root
// as it was: no service, no key, no event, no permission given.
TEST_F(InstallationTest, RefusedInstallationsLeaveNothingBehind)
{
    const std::string ok = "|svc|pw|0|";
    const struct Case {
        std::string name, finish, result, cluster;
        std::string missing = {};
        // A file of the install folder that is there but is no program to run: its mode, and its bytes when given.
        std::string spoiled = {};
        int mode = 0;
        std::string bytes = {};
        // The host's registry store is no database.
        bool storeBroken = false;
    } cases[] = {
        {"folder without the program and the tool", "finish:C:\\P\\" + ok + "0|0", "finish=2", ""},
        {"folder without the tool", "finish:" + installPath + ok + "0|0", "finish=2", "", "SetACL.exe"},
        {"folder without the program", "finish:" + installPath + ok + "0|0", "finish=2", "", "VexilMSSQL.exe"},
        {"tool not executable", "finish:" + installPath + ok + "0|0", "finish=5", "", "", "SetACL.exe", 0644},
        {"program not executable", "finish:" + installPath + ok + "0|0", "finish=5", "", "", "VexilMSSQL.exe", 0600},
        {"tool no program", "finish:" + installPath + ok + "0|0", "finish=193", "", "", "SetACL.exe", 0755,
         "setacl -on %1\r\n"},
        {"tool no program, on a cluster", "finish:" + installPath + ok + "1|0", "finish=193",
         "{\"nodes\": [{\"name\": \"NODE1\", \"state\": \"up\"}]}", "", "SetACL.exe", 0755, "MZ\x90"},
        {"registry that cannot be opened", "finish:" + installPath + ok + "0|0", "finish=1016", "", "", "", 0, "",
         true},
        {"folder with parent parts", "finish:C:\\..\\..\\..\\..\\..\\outside\\P" + ok + "0|0", "finish=87", ""},
        {"folder with an unexpanded variable", "finish:C:\\%SystemRoot%\\P" + ok + "0|0", "finish=87", ""},
        {"account that widens the tool's access entry", "finish:" + installPath + "|svc;p:full;n:Everyone|pw|0|0|0",
         "finish=87", ""},
        {"quoted folder", "finish:C:\\P\" -evil \"x|svc|pw|0|0|0", "finish=87", ""},
        {"relative folder", "finish:Program Files\\VexilMSSQL|svc|pw|0|0|0", "finish=87", ""},
        // The image path "C:\<240>\VexilMSSQL.exe" in quotes is past the service table's 259 characters.
        {"folder too long for the image path", "finish:C:\\" + std::string(240, 'f') + ok + "0|0", "finish=87", ""},
        {"folder not UTF-8", "finish:C:\\Program Files\\Vexil\xff\xfe" + ok + "0|0", "finish=87", ""},
        {"folder with a line break", "finish:C:\\Program Files\nVexil" + ok + "0|0", "finish=87", ""},
        {"folder with a tab", "finish:C:\\Program\tFiles" + ok + "0|0", "finish=87", ""},
        {"account not UTF-8", "finish:" + installPath + "|CORP\\sv\xe9|pw|0|0|0", "finish=87", ""},
        {"account with a control character", "finish:" + installPath + "|CORP\\svc\x7f|pw|0|0|0", "finish=87", ""},
        // A service password is never cut to what fits: the service would log on with another one.
        {"plain password past 255 characters",
         "finish:" + installPath + "|CORP\\svc|" + std::string(300, 'P') + "|0|0|0", "finish=87", ""},
        {"no cluster", "finish:" + installPath + ok + "1|0", "finish=1722", ""},
        {"damaged cluster", "finish:" + installPath + ok + "1|0", "finish=13", "{\"nodes\": ["},
        {"cluster of nothing", "finish:" + installPath + ok + "1|0", "finish=1722", "{}"},
        {"cluster without nodes", "finish:" + installPath + ok + "1|0", "finish=1722", "{\"nodes\": []}"},
        {"cluster of unnamed nodes", "finish:" + installPath + ok + "1|0", "finish=1722",
         "{\"nodes\": [{\"state\": \"up\"}, {\"name\": \"\"}]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a host as the installer finds it.
        std::filesystem::remove_all(host("NODE1"));
        sqlInstances("NODE1", u"MSSQLSERVER"s);
        placeInstallationFiles("NODE1");
        std::filesystem::remove(root.path() + "/cluster.json");
        if (!c.cluster.empty()) writeFile(root.path() + "/cluster.json", c.cluster);
        if (!c.missing.empty()) std::filesystem::remove(host("NODE1") + "/" + installFolder + "/" + c.missing);
        if (!c.spoiled.empty()) {
            const std::string file = host("NODE1") + "/" + installFolder + "/" + c.spoiled;
            if (!c.bytes.empty()) writeFile(file, c.bytes);
            ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.mode)), 0);
        }
        if (c.storeBroken) writeFile(host("NODE1") + "/registry.db", std::string(8192, 'x'));
        const auto before = rootState();
        EXPECT_EQ(install({"start", "value:Remote|4|WebPort|6163", c.finish, "stop"}),
                  (std::vector<std::string>{"start=1", "value=1", c.result, "stop=1"}));
        EXPECT_EQ(rootState(), before);
        EXPECT_FALSE(ServiceControlManager::serviceExists("VexilMSSQL"));
        EXPECT_FALSE(keyExists("NODE1", "SOFTWARE\\Quarrow Systems\\VexilMSSQL"));
        EXPECT_FALSE(keyExists("NODE1", "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VexilMSSQL"));
        EXPECT_FALSE(std::filesystem::exists(host("NODE1") + "/eventlog/Application.jsonl"));
        EXPECT_TRUE(setAclCalls("NODE1").empty());
    }
}

// A host store that is also a file outside the root (a snapshot made with cp -al) is refused: the installation
// answers the registry failure the installer knows, its log says why, and neither the root nor the copy changes.
TEST_F(InstallationTest, StoreWithHardLinksIsRefusedWithTheReasonInTheInstallLog)
{
    sqlInstances("NODE1", u"MSSQLSERVER"s);
    placeInstallationFiles("NODE1");
    test::TempDir snapshot;
    ASSERT_EQ(::link((host("NODE1") + "/registry.db").c_str(), snapshot.file("registry.db").c_str()), 0);
    const auto before = rootState();
    const auto copyBefore = treeState(snapshot.path(), false);

    EXPECT_EQ(install({"start", "value:Remote|4|WebPort|6163", "finish:" + installPath + "|svc|pw|0|0|0", "stop"}),
              (std::vector<std::string>{"start=1", "value=1", "finish=1016", "stop=1"}));
    EXPECT_NE(installLog().find("hard links"), std::string::npos) << installLog();
    EXPECT_EQ(rootState(), before);
    EXPECT_EQ(treeState(snapshot.path(), false), copyBefore);
    EXPECT_TRUE(setAclCalls("NODE1").empty());
}

// Below the system root nothing is reached through a link, whatever it leads to: the drives of the host, or the
// host's whole folder, linked to a folder outside. The install log and its drive are not made there, nothing outside
// changes, and the log's refusal is told with its reason in the event log.
TEST_F(InstallationTest, LinksBelowTheRootAreNotFollowedByTheInstallLogOrTheFoldersMade)
{
    sqlInstances("NODE1", u"MSSQLSERVER"s);
    placeInstallationFiles("NODE1");
    test::TempDir outside;
    const std::string drives = host("NODE1") + "/drives";
    std::filesystem::rename(drives, outside.file("drives"));
    std::filesystem::create_directory(outside.file("empty"));
    std::filesystem::create_directory_symlink(outside.file("empty"), drives);
    const auto outsideBefore = treeState(outside.path(), false);

    EXPECT_EQ(install({"start", "stop"}), (std::vector<std::string>{"start=0", "stop=1"}));
    EXPECT_EQ(treeState(outside.path(), false), outsideBefore);
    const std::string events = readFile(host("NODE1") + "/eventlog/Application.jsonl");
    EXPECT_NE(events.find("ERROR: Unable to open the install log C:\\\\VexilMSSQL_install.log: " + drives +
                          " is a symbolic link: below the system root"),
              std::string::npos)
        << events;

    // The host's folder itself a link: neither the log nor anything else is written through it.
    std::filesystem::remove(drives);
    std::filesystem::rename(outside.file("drives"), drives);
    std::filesystem::rename(host("NODE1"), outside.file("NODE1"));
    std::filesystem::create_directory_symlink(outside.file("NODE1"), host("NODE1"));
    const auto hostBefore = treeState(outside.path(), false);
    EXPECT_EQ(install({"start", "value:Remote|4|WebPort|6163", "finish:" + installPath + "|svc|pw|0|0|0", "stop"}),
              (std::vector<std::string>{"start=0", "value=1", "finish=1016", "stop=1"}));
    EXPECT_EQ(treeState(outside.path(), false), hostBefore);
    EXPECT_TRUE(setAclCalls("NODE1").empty());
}

// The host's event log folder a link to a folder elsewhere: nothing is written through it, the install log says
// once why, and the events' syslog copies go all the same.
TEST_F(InstallationTest, AnEventLogFolderThatIsALinkIsSaidOnceAndSyslogStillGetsTheEvents)
{
    if (!Vexil::test::RsyslogPeer::systemLogCanBeRedirected())
        GTEST_SKIP() << "mount namespaces are not permitted here";
    sqlInstances("NODE1", u"MSSQLSERVER"s);
    placeInstallationFiles("NODE1");
    test::TempDir outside;
    const std::string eventLog = host("NODE1") + "/eventlog";
    std::filesystem::remove_all(eventLog);
    std::filesystem::create_directory(outside.file("eventlog"));
    std::filesystem::create_directory_symlink(outside.file("eventlog"), eventLog);
    Vexil::test::RsyslogPeer::Options options;
    options.udp = options.tcp = false;
    options.local = true;
    Vexil::test::RsyslogPeer systemLog(options);

    EXPECT_EQ(install({"start", "finish:" + installPath + "|svc|pw|0|0|0", "stop"}, "NODE1", &systemLog),
              (std::vector<std::string>{"start=1", "finish=0", "stop=1"}));
    const std::string log = installLog();
    const std::string refusal = "ERROR: The event log is not written: " + eventLog +
                                " is a symbolic link: below the system root " + root.path();
    std::size_t said = 0;
    for (std::size_t at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) ++said;
    EXPECT_EQ(said, 1u) << log;
    EXPECT_TRUE(std::filesystem::is_empty(outside.file("eventlog")));
    const auto received = systemLog.waitForLines(1);
    EXPECT_TRUE(std::any_of(received.begin(), received.end(), [](const std::string& line) {
        return line.find(" VexilMSSQL[") != std::string::npos && line.find("event 100 Information") != std::string::npos;
    })) << ::testing::PrintToString(received) << systemLog.diagnostics();
}

// The host's event log file refused for what stands at its name (another name of a file elsewhere, as a snapshot's
// hard links make, or another user's file): nothing is written into it, and the install log says once why, however
// many events there are.
TEST_F(InstallationTest, AnEventLogFileThatIsRefusedIsSaidOnceInTheInstallLog)
{
    const std::string file = host("NODE1") + "/eventlog/Application.jsonl", victim = host("NODE1") + "/victim.jsonl";
    const struct Case {
        std::string name, reason;
        bool needsRoot;
    } cases[] = {
        {"another name of a file", "it has another name as well (a hard link)", false},
        {"another user's file", "it belongs to another user", true},
    };
    for (const Case& c : cases) {
        if (c.needsRoot && ::geteuid() != 0) continue;
        SCOPED_TRACE(c.name);
        sqlInstances("NODE1", u"MSSQLSERVER"s);
        placeInstallationFiles("NODE1");
        std::filesystem::create_directories(host("NODE1") + "/eventlog");
        writeFile(victim, "his own\n");
        if (c.needsRoot) {
            std::filesystem::copy_file(victim, file);
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        } else {
            std::filesystem::create_hard_link(victim, file);
        }

        // Two events: the service installed and removed.
        EXPECT_EQ(install({"start", "finish:" + installPath + "|svc|pw|0|0|0", "services:Delete|0|0", "stop"}),
                  (std::vector<std::string>{"start=1", "finish=0", "services=0", "stop=1"}));
        const std::string log = installLog();
        EXPECT_EQ(test::occurrences(log, "ERROR: The event log is not written: " + file + ": " + c.reason), 1u) << log;
        EXPECT_EQ(readFile(file), "his own\n");
        EXPECT_EQ(readFile(victim), "his own\n");
        std::filesystem::remove_all(root.path() + "/hosts");
    }
}

// The log's name is a text as given: no file is made with bytes in its name that are no UTF-8 text or that break
// its line.
TEST_F(InstallationTest, InstallLogPathsThatAreNoPlainTextAreRefused)
{
    for (const std::string path : {"C:\\install\xff\xfe.log", "C:\\install\r\n.log", "C:\\in\x1bstall.log"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(install({"start:" + path, "stop"}), (std::vector<std::string>{"start=0", "stop=1"}));
    }
    for (const auto& entry : std::filesystem::directory_iterator(host("NODE1") + "/drives/C"))
        EXPECT_EQ(entry.path().filename(), "VexilMSSQL_install.log");
    EXPECT_NE(installLog().find("ERROR: StartVexilInstallLog: path is no UTF-8 text or holds a control character"),
              std::string::npos);
}

// A second installer started while one runs waits for it: both install whole, one after the other.
TEST_F(InstallationTest, SecondInstallerWaitsUntilTheFirstHasFinished)
{
    sqlInstances("NODE1", u"MSSQLSERVER"s);
    placeInstallationFiles("NODE1");
    test::TempDir signals;
    const std::string go = signals.file("go");
    const std::vector<std::string> steps = {"value:Remote|4|WebPort|6163",
                                            "finish:" + installPath + "|CORP\\svc|pw|0|0|0", "stop"};
    const std::vector<std::string> done = {"start=1", "value=1", "finish=0", "stop=1"};
    std::vector<std::string> firstCalls = {"start", "pause:" + go}, secondCalls = {"start"};
    firstCalls.insert(firstCalls.end(), steps.begin(), steps.end());
    secondCalls.insert(secondCalls.end(), steps.begin(), steps.end());

    auto first = std::async(std::launch::async, [&] { return install(firstCalls); });
    ASSERT_TRUE(test::waitFor([&] { return std::filesystem::exists(go + ".paused"); }, 60s));
    auto second = std::async(std::launch::async, [&] { return install(secondCalls); });
    // The second is waiting for the installation lock (a second process holds the lock file open), or ran
    // through.
    const auto waiting = [&] { return processesHolding(root.path() + "/VexilMSSQL_install.lock") >= 2; };
    EXPECT_TRUE(test::waitFor([&] { return second.wait_for(0s) == std::future_status::ready || waiting(); }, 60s));
    writeFile(go, "");
    EXPECT_EQ(first.get(), done);
    EXPECT_EQ(second.get(), done);
    // The second's own log, whole, telling its wait, as the event log does; one event for each installation.
    const std::string log = installLog();
    const std::string events = readFile(host("NODE1") + "/eventlog/Application.jsonl");
    EXPECT_EQ(log.rfind("--StartVexilInstallLog()", 0), 0u) << log;
    for (const std::string& told : {log, events}) {
        EXPECT_NE(told.find("Waiting for another installation of VexilMSSQL to finish (at most 60 s)"),
                  std::string::npos)
            << told;
        EXPECT_NE(told.find(" ms for another installation of VexilMSSQL to finish"), std::string::npos) << told;
    }
    EXPECT_NE(log.find("--StopVexilInstallLog()"), std::string::npos);
    std::size_t count = 0;
    for (std::size_t at = 0; (at = events.find("\"id\":100", at)) != std::string::npos; ++at) ++count;
    EXPECT_EQ(count, 2u);
}

// A first installer that never finishes (stopped while it holds the installation) does not block a second one for
// ever: it logs its wait, gives up after its bound and answers so, with nothing done. Its lines reach the event log
// whichever log it asked for, also the default one the first holds, and its own install log when it has one.
TEST_F(InstallationTest, SecondInstallerGivesUpWhenTheFirstNeverFinishes)
{
    sqlInstances("NODE1", u"MSSQLSERVER"s);
    placeInstallationFiles("NODE1");
    const std::vector<std::string> waitLines = {
        "Waiting for another installation of VexilMSSQL to finish (at most 1 s)",
        "ERROR: Another installation of VexilMSSQL still runs after ", "s: given up, nothing done"};
    const std::string eventLog = host("NODE1") + "/eventlog/Application.jsonl";
    std::string text;
    for (const std::string& secondLog : {""s, "C:\\second.log"s}) {
        SCOPED_TRACE(secondLog);
        std::filesystem::remove(eventLog);
        test::TempDir signals;
        const std::string go = signals.file("go");
        auto first = std::async(std::launch::async, [&] { return install({"start", "pause:" + go, "stop"}); });
        ASSERT_TRUE(test::waitFor([&] { return std::filesystem::exists(go + ".paused"); }, 60s));
        auto before = rootState();
        const std::string firstLog = installLog();

        // A unit of 2 ms: a bound of 1.2 s for each call that waits.
        const auto second = runProcess({VEXIL_INSTALLER_DRIVER, VEXIL_SUPPORT_LIBRARY,
                                        secondLog.empty() ? "start"s : "start:" + secondLog,
                                        "value:Remote|4|WebPort|6163", "finish:" + installPath + "|CORP\\svc|pw|0|0|0",
                                        "uninstall:0|" + installPath + "||0", "stop"},
                                       "", 60s * test::sanitizerSlowdown(),
                                       {{"VEXIL_INSTALLER_WAIT_MS", "2"}, {"VEXIL_HOST_NAME", "NODE1"}});
        const std::string events = readFile(eventLog);
        // The first installer's log stays its own.
        EXPECT_EQ(installLog(), firstLog);
        writeFile(go, "");
        EXPECT_EQ(first.get(), (std::vector<std::string>{"start=1", "stop=1"}));
        EXPECT_EQ(second.exitCode, 0) << second.err;
        EXPECT_EQ(second.out, "start=0\nvalue=1\nfinish=170\nuninstall=170\nstop=1\n");
        // Nothing else changed: the event log and the logs aside.
        auto after = rootState();
        for (auto* state : {&before, &after})
            for (const char* path : {"/hosts/NODE1/eventlog", "/hosts/NODE1/eventlog/Application.jsonl",
                                     "/hosts/NODE1/drives/C/second.log", "/hosts/NODE1/drives/C/VexilMSSQL_install.log"})
                state->erase(path);
        EXPECT_EQ(after, before);
        // Three calls waited and gave up: each told, as a warning and an error of the library's source.
        std::map<std::string, int> told;
        for (std::istringstream lines(events); std::getline(lines, text);) {
            const auto event = boost::json::parse(text).as_object();
            if (event.at("source").as_string() == "VexilSupport") ++told[std::string(event.at("type").as_string())];
        }
        EXPECT_EQ(told, (std::map<std::string, int>{{"Error", 3}, {"Warning", 3}})) << events;
        for (const std::string& line : waitLines) EXPECT_NE(events.find(line), std::string::npos) << line << "\n" << events;
        if (secondLog.empty()) continue;
        const std::string ownLog = readFile(host("NODE1") + "/drives/C/second.log");
        for (const char* line : {"--StartVexilInstallLog()", "--FinishInstall completed with return code : 170"})
            EXPECT_NE(ownLog.find(line), std::string::npos) << line << "\n" << ownLog;
        for (const std::string& line : waitLines) EXPECT_NE(ownLog.find(line), std::string::npos) << line << "\n" << ownLog;
        std::filesystem::remove(host("NODE1") + "/drives/C/second.log");
    }
}

// Two nodes; the clustered instances INSTA (group owned by NODE1) and INSTB (owned by NODE2) can run on both, and
// NODE1 also holds the instance LOCAL1 of its own.
class ClusterInstallationTest : public InstallationTest {
protected:
    void SetUp() override { twoNodeCluster(); }

    void twoNodeCluster()
    {
        writeFile(root.path() + "/cluster.json", R"json({"name": "SQLCLUSTER",
            "nodes": [{"name": "NODE1", "state": "up"}, {"name": "NODE2", "state": "up"}],
            "groups": [
              {"name": "SQL A", "owner": "NODE1", "state": "online", "resources": [
                {"name": "SQL Server (INSTA)", "type": "SQL Server", "state": "online",
                 "private": {"InstanceName": "INSTA", "VirtualServerName": "VSA"}}]},
              {"name": "SQL B", "owner": "NODE2", "state": "online", "resources": [
                {"name": "SQL Server (INSTB)", "type": "SQL Server", "state": "online",
                 "private": {"InstanceName": "INSTB", "VirtualServerName": "VSB"}}]}]})json");
        sqlInstances("NODE1", u"INSTA\0INSTB\0LOCAL1"s);
        sqlInstances("NODE2", u"INSTA\0INSTB"s);
        placeInstallationFiles("NODE1");
    }

    boost::json::object resource(const std::string& name)
    {
        const auto cluster = boost::json::parse(readFile(root.path() + "/cluster.json"));
        for (const auto& group : cluster.at("groups").as_array())
            for (const auto& r : group.at("resources").as_array())
                if (r.at("name").as_string() == name) return r.as_object();
        return {};
    }

    bool service(const std::string& node, const std::string& name)
    {
        return ServiceControlManager::serviceExists(name, node == "NODE1" ? std::string() : node);
    }

    std::vector<std::string> files(const std::string& node)
    {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(host(node) + "/" + installFolder, error))
            if (entry.path().filename() != "setACL.log") names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(ClusterInstallationTest, TwoInstancesOnTwoNodesThenRemovedOneAfterTheOther)
{
    auto out = install({"start", "need:1", "value:Remote|4|WebPort|6163", "value:Remote|4|WebPortChange|0",
                        "objective:1|" + objectiveText("(local)"),
                        "finish:" + installPath + "|CORP\\svc|" + servicePassword + "|0|1|0", "stop"});
    EXPECT_EQ(out, (std::vector<std::string>{"start=1", "need=0", "value=1", "value=1", "objective=1", "finish=0",
                                             "stop=1"}));

    const std::vector<std::string> allFiles = {"Readme.txt",       "SetACL.exe",   "VexilMSSQL.exe",
                                               "VexilSupport.dll", "unins000.dat", "unins000.exe"};
    EXPECT_EQ(files("NODE2"), allFiles);
    for (const std::string node : {"NODE1", "NODE2"}) {
        SCOPED_TRACE(node);
        EXPECT_TRUE(service(node, "VexilMSSQL$INSTA"));
        EXPECT_TRUE(service(node, "VexilMSSQL$INSTB"));
        const std::string a = "SOFTWARE\\Quarrow Systems\\VexilMSSQL$INSTA", b = "SOFTWARE\\Quarrow Systems\\VexilMSSQL$INSTB";
        // A clustered instance has one port on every node; each installation takes the next one.
        EXPECT_EQ(number(node, a + "\\Remote", "WebPort"), 6163u);
        EXPECT_EQ(number(node, b + "\\Remote", "WebPort"), 6164u);
        EXPECT_EQ(number(node, b + "\\Remote", "WebPortChange"), 1u);
        // The virtual server and the instance; no login of the template.
        EXPECT_EQ(text(node, a + "\\Objective", "Objective1"), expectedObjective("VSA\\INSTA", "\t0\t\t"));
        EXPECT_EQ(text(node, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VexilMSSQL$INSTB",
                       "EventMessageFile"),
                  installPath + "\\VexilMSSQL.exe");
        EXPECT_EQ(text(node, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VexilMSSQL_is1",
                       "InstallLocation"),
                  installPath);
    }
    // One standalone service, on the node that has an instance of its own.
    EXPECT_TRUE(service("NODE1", "VexilMSSQL"));
    EXPECT_FALSE(service("NODE2", "VexilMSSQL"));
    EXPECT_EQ(number("NODE1", "SOFTWARE\\Quarrow Systems\\VexilMSSQL\\Remote", "WebPort"), 6165u);
    EXPECT_EQ(decrypted(text("NODE1", "SOFTWARE\\Quarrow Systems\\VexilMSSQL\\Objective", "Objective1")),
              objectiveText(".\\LOCAL1"));

    for (const std::string instance : {"INSTA", "INSTB"}) {
        const boost::json::object r = resource("VexilMSSQL (" + instance + ")");
        ASSERT_FALSE(r.empty()) << instance;
        EXPECT_EQ(r.at("type").as_string(), "Generic Service");
        EXPECT_EQ(r.at("private").at("ServiceName").as_string(), "VexilMSSQL$" + instance);
        EXPECT_EQ(r.at("common").at("RestartAction").to_number<int>(), 1);
        EXPECT_EQ(r.at("dependencies").as_array(), boost::json::array{boost::json::string("SQL Server (" + instance + ")")});
        EXPECT_EQ(r.at("checkpoints").as_array(),
                  boost::json::array{boost::json::string("SOFTWARE\\Quarrow Systems\\VexilMSSQL$" + instance)});
    }
    EXPECT_EQ(setAclCalls("NODE1").size(), 4u);  // each clustered instance's key on each node

    // Started and stopped through their resources, once the installation is known.
    out = install({"start", "need:1", "services:Start|1|0", "stop"});
    EXPECT_EQ(out[1], "need=0");
    EXPECT_EQ(resource("VexilMSSQL (INSTA)").at("state").as_string(), "online");
    EXPECT_EQ(resource("VexilMSSQL (INSTB)").at("state").as_string(), "online");
    out = install({"start", "need:1", "services:Stop|1|0", "stop"});
    EXPECT_EQ(out, (std::vector<std::string>{"start=1", "need=0", "services=0", "stop=1"}));
    EXPECT_EQ(resource("VexilMSSQL (INSTA)").at("state").as_string(), "offline");

    // A removal that names no instance, or no name an instance may have, removes nothing: not the standalone
    // agent, its keys or its event source.
    out = install({"start", "uninstall:1|" + installPath + "||0", "uninstall:1|" + installPath + "|INSTA\\..|0",
                   "stop"});
    EXPECT_EQ(out, (std::vector<std::string>{"start=1", "uninstall=87", "uninstall=87", "stop=1"}));
    EXPECT_TRUE(service("NODE1", "VexilMSSQL"));
    EXPECT_TRUE(keyExists("NODE1", "SOFTWARE\\Quarrow Systems\\VexilMSSQL\\Remote"));
    EXPECT_TRUE(keyExists("NODE1", "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VexilMSSQL"));
    EXPECT_FALSE(resource("VexilMSSQL (INSTA)").empty());

    // Removing INSTA leaves INSTB's agent, the shared files and the standalone service in place.
    out = install({"start", "uninstall:1|" + installPath + "|INSTA|0", "stop"});
    EXPECT_EQ(out, (std::vector<std::string>{"start=1", "uninstall=0", "stop=1"}));
    EXPECT_TRUE(resource("VexilMSSQL (INSTA)").empty());
    EXPECT_FALSE(resource("VexilMSSQL (INSTB)").empty());
    for (const std::string node : {"NODE1", "NODE2"}) {
        SCOPED_TRACE(node);
        EXPECT_FALSE(service(node, "VexilMSSQL$INSTA"));
        EXPECT_TRUE(service(node, "VexilMSSQL$INSTB"));
        EXPECT_FALSE(keyExists(node, "SOFTWARE\\Quarrow Systems\\VexilMSSQL$INSTA"));
        EXPECT_TRUE(keyExists(node, "SOFTWARE\\Quarrow Systems\\VexilMSSQL$INSTB"));
        EXPECT_EQ(files(node), allFiles);
    }
    EXPECT_TRUE(service("NODE1", "VexilMSSQL"));

    out = install({"start", "uninstall:1|" + installPath + "|INSTB|0", "stop"});
    EXPECT_EQ(out, (std::vector<std::string>{"start=1", "uninstall=0", "stop=1"}));
    EXPECT_TRUE(resource("VexilMSSQL (INSTB)").empty());
    for (const std::string node : {"NODE1", "NODE2"}) {
        SCOPED_TRACE(node);
        EXPECT_FALSE(service(node, "VexilMSSQL$INSTB"));
        EXPECT_FALSE(service(node, "VexilMSSQL"));
        EXPECT_FALSE(keyExists(node, "SOFTWARE\\Quarrow Systems\\VexilMSSQL$INSTB"));
        EXPECT_FALSE(keyExists(node, "SOFTWARE\\Quarrow Systems\\VexilMSSQL"));
        EXPECT_FALSE(keyExists(node, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VexilMSSQL_is1"));
        EXPECT_FALSE(keyExists(node, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VexilMSSQL$INSTB"));
        EXPECT_FALSE(std::filesystem::exists(host(node) + "/" + installFolder + "/VexilMSSQL.exe"));
    }
}

TEST_F(ClusterInstallationTest, UpgradeKeepingSettingsInstallsOnlyTheNewInstanceAboveTheUsedPorts)
{
    const std::string finish = "finish:" + installPath + "|svc|" + servicePassword + "|0|1|";
    auto out = install({"start", "need:1", "value:Remote|4|WebPort|6163", finish + "0", "stop"});
    ASSERT_EQ(out[3], "finish=0");
    const std::string a = "SOFTWARE\\Quarrow Systems\\VexilMSSQL$INSTA\\Remote";
    WinRegistry operatorChange(HKEY_LOCAL_MACHINE, a, "NODE2");
    ASSERT_TRUE(WinRegistry::writeString(operatorChange.openKey(false), "Kept", "yes"));

    // A third clustered instance arrives on both nodes.
    auto cluster = boost::json::parse(readFile(root.path() + "/cluster.json"));
    cluster.at("groups").as_array().push_back(boost::json::parse(R"json({"name": "SQL C", "owner": "NODE2",
        "resources": [{"name": "SQL Server (INSTC)", "type": "SQL Server", "state": "online",
                       "private": {"InstanceName": "INSTC", "VirtualServerName": "VSC"}}]})json"));
    writeFile(root.path() + "/cluster.json", boost::json::serialize(cluster));
    sqlInstances("NODE1", u"INSTA\0INSTB\0INSTC\0LOCAL1"s);
    sqlInstances("NODE2", u"INSTA\0INSTB\0INSTC"s);

    out = install({"start", "need:1", "value:Remote|4|WebPort|6163", "value:Remote|4|WebPortChange|0", finish + "1",
                   "stop"});
    EXPECT_EQ(out, (std::vector<std::string>{"start=1", "need=1", "value=1", "value=1", "finish=0", "stop=1"}));
    const std::string log = installLog();
    EXPECT_NE(log.find("VexilMSSQL$INSTA already installed"), std::string::npos);
    EXPECT_NE(log.find("LocalInstall already done (Found existing registry keys)"), std::string::npos);
    EXPECT_EQ(text("NODE2", a, "Kept"), "yes");
    for (const std::string node : {"NODE1", "NODE2"}) {
        SCOPED_TRACE(node);
        const std::string c = "SOFTWARE\\Quarrow Systems\\VexilMSSQL$INSTC\\Remote";
        // Above the highest port the existing installations of the cluster use (6165 on NODE1).
        EXPECT_EQ(number(node, c, "WebPort"), 6166u);
        EXPECT_EQ(number(node, c, "WebPortChange"), 1u);
        EXPECT_TRUE(service(node, "VexilMSSQL$INSTC"));
    }
    EXPECT_FALSE(resource("VexilMSSQL (INSTC)").empty());
}

// A path of any installation that does not fit is found before the first one is made: nothing is left on either
// node, and no resource.
TEST_F(ClusterInstallationTest, InstallationsWhosePathsDoNotFitLeaveNothingOnAnyNode)
{
    // Fits below the standalone product key, not below "VexilMSSQL$INSTA".
    const std::string deepKey = "Config\\" + std::string(230, 'K') + "\\" + std::string(234, 'K');
    const struct Case {
        std::string name, folder;
        std::vector<std::string> values;
    } cases[] = {
        // "C:\<238>\VexilMSSQL.exe" fits 259 characters in quotes; with " -s INSTA" it does not.
        {"folder too long for an instance's image path", "C:\\" + std::string(238, 'f'), {}},
        {"value key too long below an instance's key", installPath, {"value:" + deepKey + "|1|Deep|x"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on the cluster as the installer finds it.
        std::filesystem::remove_all(root.path() + "/hosts");
        twoNodeCluster();
        // The installer's files are where it installs.
        const std::string folder = host("NODE1") + "/drives/C/" + c.folder.substr(3);
        std::filesystem::create_directories(folder);
        for (const char* program : {"VexilMSSQL.exe", "SetACL.exe"})
            std::filesystem::copy_file(host("NODE1") + "/" + installFolder + "/" + program, folder + "/" + program,
                                       std::filesystem::copy_options::skip_existing);
        std::vector<std::string> calls = {"start", "need:1", "value:Remote|4|WebPort|6163"};
        calls.insert(calls.end(), c.values.begin(), c.values.end());
        calls.push_back("finish:" + c.folder + "|CORP\\svc|" + servicePassword + "|0|1|0");
        calls.push_back("stop");
        std::vector<std::string> expected = {"start=1", "need=0"};
        expected.insert(expected.end(), c.values.size() + 1, "value=1");
        expected.push_back("finish=87");
        expected.push_back("stop=1");
        EXPECT_EQ(install(calls), expected);
        for (const std::string node : {"NODE1", "NODE2"}) {
            SCOPED_TRACE(node);
            for (const std::string service : {"VexilMSSQL", "VexilMSSQL$INSTA", "VexilMSSQL$INSTB"}) {
                EXPECT_FALSE(this->service(node, service)) << service;
                EXPECT_FALSE(keyExists(node, "SOFTWARE\\Quarrow Systems\\" + service)) << service;
                EXPECT_FALSE(keyExists(node, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + service))
                    << service;
            }
        }
        EXPECT_TRUE(files("NODE2").empty());
        EXPECT_TRUE(resource("VexilMSSQL (INSTA)").empty());
        EXPECT_TRUE(resource("VexilMSSQL (INSTB)").empty());
        EXPECT_FALSE(std::filesystem::exists(host("NODE1") + "/eventlog/Application.jsonl"));
        EXPECT_TRUE(setAclCalls("NODE1").empty());
    }
}

// A cluster description that names no usable node is no cluster to act on: nothing is asked of the installed
// agents, and the answers say so.
TEST_F(ClusterInstallationTest, DescriptionsWithoutAUsableNodeAreAnUnreadableCluster)
{
    auto out = install({"start", "need:1", "value:Remote|4|WebPort|6163",
                        "finish:" + installPath + "|svc|" + servicePassword + "|0|1|0", "stop"});
    ASSERT_EQ(out[3], "finish=0");
    const std::string uninstall = "uninstall:1|" + installPath + "|INSTA|0";
    for (const std::string description :
         {"{}", "{\"nodes\": []}", "{\"nodes\": [{\"state\": \"up\"}, {\"name\": \"\"}]}"}) {
        SCOPED_TRACE(description);
        writeFile(root.path() + "/cluster.json", description);
        EXPECT_EQ(install({"start", "is-cluster", "services:Stop|1|1", "services:Delete|1|1", uninstall, "stop"}),
                  (std::vector<std::string>{"start=1", "is-cluster=0", "services=1722", "services=1722",
                                            "uninstall=1722", "stop=1"}));
        for (const std::string node : {"NODE1", "NODE2"}) {
            SCOPED_TRACE(node);
            EXPECT_TRUE(service(node, "VexilMSSQL$INSTA"));
            EXPECT_TRUE(keyExists(node, "SOFTWARE\\Quarrow Systems\\VexilMSSQL$INSTA"));
        }
        EXPECT_TRUE(service("NODE1", "VexilMSSQL"));
    }
}

// On a cluster whose nodes have standalone agents only, a removal of an instance that has no agent removes
// nothing: not the agents, their keys, event sources, uninstall entries or files.
TEST_F(ClusterInstallationTest, RemovalOfAnInstanceWithoutAnAgentRemovesNothing)
{
    writeFile(root.path() + "/cluster.json", R"json({"name": "SQLCLUSTER",
        "nodes": [{"name": "NODE1", "state": "up"}, {"name": "NODE2", "state": "up"}]})json");
    sqlInstances("NODE1", u"LOCAL1"s);
    sqlInstances("NODE2", u"LOCAL2"s);
    auto out = install({"start", "need:1", "value:Remote|4|WebPort|6163",
                        "finish:" + installPath + "|svc|" + servicePassword + "|0|1|0", "stop"});
    ASSERT_EQ(out[3], "finish=0");
    out = install({"start", "uninstall:1|" + installPath + "|NOSUCH|0", "stop"});
    EXPECT_EQ(out, (std::vector<std::string>{"start=1", "uninstall=87", "stop=1"}));
    for (const std::string node : {"NODE1", "NODE2"}) {
        SCOPED_TRACE(node);
        EXPECT_TRUE(service(node, "VexilMSSQL"));
        EXPECT_TRUE(keyExists(node, "SOFTWARE\\Quarrow Systems\\VexilMSSQL\\Remote"));
        EXPECT_TRUE(keyExists(node, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\VexilMSSQL"));
        EXPECT_TRUE(keyExists(node, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VexilMSSQL_is1"));
        EXPECT_EQ(files(node).size(), 6u);
    }
    EXPECT_NE(installLog().find("ERROR: Uninstall: no agent of instance NOSUCH is installed"), std::string::npos);
}

// A cluster that spells its nodes in lower case names the same hosts: every node gets its installation.
TEST_F(ClusterInstallationTest, NodesNamedInLowerCaseGetTheirInstallation)
{
    auto cluster = boost::json::parse(readFile(root.path() + "/cluster.json"));
    cluster.at("nodes") = boost::json::parse(R"json([{"name": "node1", "state": "up"}, {"name": "node2", "state": "up"}])json");
    writeFile(root.path() + "/cluster.json", boost::json::serialize(cluster));
    sqlInstances("NODE2", u"INSTA\0INSTB\0LOCAL2"s);
    auto out = install({"start", "need:1", "value:Remote|4|WebPort|6163", "objective:1|" + objectiveText("(local)"),
                        "finish:" + installPath + "|svc|" + servicePassword + "|0|1|0", "stop"});
    EXPECT_EQ(out, (std::vector<std::string>{"start=1", "need=0", "value=1", "objective=1", "finish=0", "stop=1"}));
    for (const std::string node : {"NODE1", "NODE2"}) {
        SCOPED_TRACE(node);
        for (const std::string instance : {"INSTA", "INSTB"}) {
            EXPECT_TRUE(service(node, "VexilMSSQL$" + instance)) << instance;
            EXPECT_NE(number(node, "SOFTWARE\\Quarrow Systems\\VexilMSSQL$" + instance + "\\Remote", "WebPort"),
                      0xdeadbeef)
                << instance;
        }
        EXPECT_TRUE(service(node, "VexilMSSQL"));
    }
    EXPECT_EQ(files("NODE2").size(), 6u);
    // NODE2's standalone agent has the objective of its own instance.
    EXPECT_EQ(decrypted(text("NODE2", "SOFTWARE\\Quarrow Systems\\VexilMSSQL\\Objective", "Objective1")),
              objectiveText(".\\LOCAL2"));
    EXPECT_NE(installLog().find("NODE:NODE2"), std::string::npos);
}

// An instance name that SQL Server would not allow, from the instance list and the cluster alike, makes no key,
// service, resource or permission-tool call; the other instances are installed.
TEST_F(ClusterInstallationTest, InstanceNamesThatNoInstanceMayHaveAreLeftOut)
{
    const std::string bad = "BAD\\..\\NAME";
    auto cluster = boost::json::parse(readFile(root.path() + "/cluster.json"));
    cluster.at("groups").as_array().push_back(boost::json::object{
        {"name", "SQL BAD"},
        {"owner", "NODE1"},
        {"resources", boost::json::array{boost::json::object{
                          {"name", "SQL Server (BAD)"},
                          {"type", "SQL Server"},
                          {"state", "online"},
                          {"private", boost::json::object{{"InstanceName", bad}, {"VirtualServerName", "VSBAD"}}}}}}});
    writeFile(root.path() + "/cluster.json", boost::json::serialize(cluster));
    sqlInstances("NODE1", u"INSTA\0LOCAL1\0BAD\\..\\NAME"s);
    sqlInstances("NODE2", u"INSTA\0BAD\\..\\NAME"s);
    auto out = install({"start", "need:1", "value:Remote|4|WebPort|6163",
                        "finish:" + installPath + "|svc|" + servicePassword + "|0|1|0", "stop"});
    EXPECT_EQ(out, (std::vector<std::string>{"start=1", "need=0", "value=1", "finish=0", "stop=1"}));
    EXPECT_TRUE(resource("VexilMSSQL (" + bad + ")").empty());
    for (const std::string node : {"NODE1", "NODE2"}) {
        SCOPED_TRACE(node);
        EXPECT_TRUE(service(node, "VexilMSSQL$INSTA"));
        EXPECT_FALSE(service(node, "VexilMSSQL$" + bad));
        EXPECT_FALSE(keyExists(node, "SOFTWARE\\Quarrow Systems\\VexilMSSQL$BAD"));
    }
    for (const std::string& call : setAclCalls("NODE1")) EXPECT_EQ(call.find("BAD"), std::string::npos) << call;
    EXPECT_NE(installLog().find("ERROR: Instance name refused, not a SQL Server instance name: " + bad),
              std::string::npos);
}

// The installed services run the real agent (the program copied into the install folder, started by the service
// stand-in) against the demo instance of the scripted ODBC driver: what it collects shows that it reads what the
// installation staged. Services started by the driver outlive it and end as children of this test process.
// No write of an installation follows a link out of the system root, nor reaches a file that has another name
// outside it: each such name in the root leads to a file or folder outside, which keeps its bytes and modes, and
// nothing is made beside it.
TEST_F(ClusterInstallationTest, WritesNeverFollowALinkOutOfTheSystemRoot)
{
    test::TempDir outside;
    const std::string victim = outside.file("victim");
    const std::string node1 = "/hosts/NODE1";
    const struct Case {
        std::string name, link;
        enum { symbolic, hard, folder, store } kind;
        std::string start;
    } cases[] = {
        {"cluster description written aside", "/cluster.json.new", Case::symbolic, "start=1"},
        {"event log", node1 + "/eventlog/Application.jsonl", Case::symbolic, "start=1"},
        {"event log hard-linked", node1 + "/eventlog/Application.jsonl", Case::hard, "start=1"},
        {"event log folder", node1 + "/eventlog", Case::folder, "start=1"},
        {"permission tool's log", node1 + "/" + installFolder + "/setACL.log", Case::symbolic, "start=1"},
        {"permission tool's log hard-linked", node1 + "/" + installFolder + "/setACL.log", Case::hard, "start=1"},
        {"install log hard-linked", node1 + "/drives/C/VexilMSSQL_install.log", Case::hard, "start=0"},
        // The node's registry, also given its permission by the tool.
        {"registry store of a node", "/hosts/NODE2/registry.db", Case::store, "start=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root.path() + "/hosts");
        std::filesystem::remove(root.path() + "/cluster.json.new");
        std::filesystem::remove_all(outside.path());
        std::filesystem::create_directories(outside.path());
        twoNodeCluster();
        const std::string link = root.path() + c.link;
        std::filesystem::create_directories(std::filesystem::path(link).parent_path());
        if (c.kind == Case::store) {
            std::filesystem::rename(link, victim);
        } else if (c.kind == Case::folder) {
            std::filesystem::create_directories(victim);
        } else {
            writeFile(victim, "victim's own bytes\n");
        }
        ::chmod(victim.c_str(), c.kind == Case::folder ? 0755 : 0644);
        if (c.kind == Case::hard) std::filesystem::create_hard_link(victim, link);
        else std::filesystem::create_symlink(victim, link);
        const auto before = treeState(outside.path(), false);

        const auto out = install({"start", "finish:" + installPath + "|svc|pw|0|1|0", "stop"});
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0], c.start);
        EXPECT_EQ(treeState(outside.path(), false), before);
        EXPECT_EQ(mode(victim), c.kind == Case::folder ? 0755 : 0644);
        // A node whose registry cannot be opened is passed over, as one that cannot be reached.
        EXPECT_EQ(out[1], "finish=0");
        EXPECT_FALSE(resource("VexilMSSQL (INSTA)").empty());
        if (c.kind == Case::store) {
            // The permission tool on its own does not give the linked store the node's permission either.
            const auto tool = test::runProcess({host("NODE1") + "/" + installFolder + "/SetACL.exe", "-on",
                                                "\\\\NODE2\\hklm\\Software\\Quarrow Systems\\VexilMSSQL", "-ot", "reg",
                                                "-actn", "ace", "-ace", "n:svc;p:full"});
            EXPECT_EQ(tool.exitCode, 2) << tool.err;
            EXPECT_EQ(tool.err, "setACL: no registry for NODE2\n");
            EXPECT_EQ(mode(victim), 0644);
        }
    }
}

// A cluster removal with a path the installation could not have had removes nothing on any node: not the resource,
// the services or the keys, whose files would then stay.
TEST_F(ClusterInstallationTest, RemovalWithAPathNoInstallationHadRemovesNothing)
{
    ASSERT_EQ(install({"start", "finish:" + installPath + "|svc|pw|0|1|0", "stop"}),
              (std::vector<std::string>{"start=1", "finish=0", "stop=1"}));
    for (const std::string path : {"", "C:\\Program Files\\Vexil\xff", "C:\\Program Files\nVexilMSSQL",
                                   "C:\\Program Files\\..\\VexilMSSQL", "Program Files\\VexilMSSQL",
                                   "C:\\%ProgramFiles%\\VexilMSSQL"}) {
        SCOPED_TRACE(path);
        const auto before = rootState();
        EXPECT_EQ(install({"start", "uninstall:1|" + path + "|INSTA|0", "stop"}),
                  (std::vector<std::string>{"start=1", "uninstall=87", "stop=1"}));
        EXPECT_EQ(rootState(), before);
    }
    EXPECT_NE(installLog().find("ERROR: Uninstall: install path is no absolute folder"), std::string::npos);
}

// A removal or an upgrade acts on the folder the installation recorded. Another program's folder, the drive's
// root, a folder around the agent's, one spelt in another case or one that leads out of the host changes nothing
// on any node: not that program's files, not the agent's resource, services, keys or files; on a single host neither.
TEST_F(ClusterInstallationTest, RemovalAndUpgradeActOnlyOnTheRecordedFolder)
{
    // One clustered instance on both nodes, and NODE1's own instance: the removal of INSTA is the last one.
    auto cluster = boost::json::parse(readFile(root.path() + "/cluster.json"));
    cluster.at("groups").as_array().pop_back();
    writeFile(root.path() + "/cluster.json", boost::json::serialize(cluster));
    sqlInstances("NODE1", u"INSTA\0LOCAL1"s);
    sqlInstances("NODE2", u"INSTA"s);
    ASSERT_EQ(install({"start", "value:Remote|4|WebPort|6163", "finish:" + installPath + "|svc|pw|0|1|0", "stop"}),
              (std::vector<std::string>{"start=1", "value=1", "finish=0", "stop=1"}));
    ASSERT_TRUE(service("NODE1", "VexilMSSQL"));

    // Another program on both nodes, a file of the drive's root, and on NODE2 a folder that is a link to one
    // outside the system root.
    test::TempDir outside;
    const std::vector<std::string> otherFiles = {"Readme.txt", "unins000.dat", "unins000.exe"};
    for (const std::string& name : otherFiles) writeFile(outside.file(name), "victim's " + name);
    for (const std::string node : {"NODE1", "NODE2"}) {
        const std::string other = host(node) + "/drives/C/Program Files/OtherApp";
        std::filesystem::create_directories(other);
        for (const std::string& name : otherFiles) writeFile(other + "/" + name, "other program's " + name);
        writeFile(host(node) + "/drives/C/Readme.txt", "the drive's own");
    }
    std::filesystem::create_symlink(outside.path(), host("NODE2") + "/drives/C/Program Files/Linked");
    const auto outsideBefore = treeState(outside.path(), false);

    for (const std::string path : {"C:\\Program Files\\OtherApp", "C:\\", "C:\\Program Files",
                                   "C:\\Program Files\\VexilMSSQL\\Sub", "D:\\Program Files\\VexilMSSQL",
                                   "C:\\program files\\vexilmssql",
                                   "C:\\Program Files\\Linked"}) {
        SCOPED_TRACE(path);
        const auto before = rootState();
        EXPECT_EQ(install({"start", "uninstall:0|" + path + "||0", "uninstall:1|" + path + "|INSTA|0",
                           "upgrade:" + path, "stop"}),
                  (std::vector<std::string>{"start=1", "uninstall=87", "uninstall=87", "upgrade=0", "stop=1"}));
        EXPECT_EQ(rootState(), before);
        EXPECT_EQ(treeState(outside.path(), false), outsideBefore);
        EXPECT_NE(installLog().find("ERROR: Uninstall: install path " + path +
                                    " is not the folder the installation recorded (" + installPath + ")"),
                  std::string::npos);
    }

    // The recorded folder, also with trailing backslashes.
    std::filesystem::remove(host("NODE2") + "/" + installFolder + "/Readme.txt");
    EXPECT_EQ(install({"start", "upgrade:" + installPath + "\\", "uninstall:0|" + installPath + "\\\\||0", "stop"}),
              (std::vector<std::string>{"start=1", "upgrade=1", "uninstall=0", "stop=1"}));
    EXPECT_EQ(readFile(host("NODE2") + "/" + installFolder + "/Readme.txt"), "Readme.txt");
    EXPECT_FALSE(service("NODE1", "VexilMSSQL"));
    EXPECT_EQ(install({"start", "uninstall:1|" + installPath + "\\|INSTA|0", "stop"}),
              (std::vector<std::string>{"start=1", "uninstall=0", "stop=1"}));
    EXPECT_TRUE(resource("VexilMSSQL (INSTA)").empty());
    for (const std::string node : {"NODE1", "NODE2"}) {
        SCOPED_TRACE(node);
        EXPECT_FALSE(service(node, "VexilMSSQL$INSTA"));
        EXPECT_TRUE(files(node).empty());
        for (const std::string& name : otherFiles)
            EXPECT_EQ(readFile(host(node) + "/drives/C/Program Files/OtherApp/" + name), "other program's " + name);
        EXPECT_EQ(readFile(host(node) + "/drives/C/Readme.txt"), "the drive's own");
    }
    EXPECT_EQ(treeState(outside.path(), false), outsideBefore);
}

// A second installation over the first, settings not kept, finds the installed agents before it writes anything:
// every node, every agent's web port and the events stay as they are, and the answer says the resource exists.
TEST_F(ClusterInstallationTest, InstallationOverAnInstalledClusterChangesNothing)
{
    const std::vector<std::string> calls = {"start", "need:1", "value:Remote|4|WebPort|6163",
                                            "value:Remote|4|WebPortChange|0",
                                            "finish:" + installPath + "|CORP\\svc|" + servicePassword + "|0|1|0",
                                            "stop"};
    ASSERT_EQ(install(calls),
              (std::vector<std::string>{"start=1", "need=0", "value=1", "value=1", "finish=0", "stop=1"}));
    const auto before = rootState();
    EXPECT_EQ(install(calls),
              (std::vector<std::string>{"start=1", "need=0", "value=1", "value=1", "finish=5010", "stop=1"}));
    EXPECT_EQ(rootState(), before);
    for (const std::string node : {"NODE1", "NODE2"}) {
        SCOPED_TRACE(node);
        EXPECT_EQ(number(node, "SOFTWARE\\Quarrow Systems\\VexilMSSQL$INSTA\\Remote", "WebPort"), 6163u);
        EXPECT_EQ(number(node, "SOFTWARE\\Quarrow Systems\\VexilMSSQL$INSTB\\Remote", "WebPort"), 6164u);
    }
    EXPECT_EQ(number("NODE1", "SOFTWARE\\Quarrow Systems\\VexilMSSQL\\Remote", "WebPort"), 6165u);
    EXPECT_NE(installLog().find("ERROR: FinishInstall: VexilMSSQL is already installed for the clustered instance "
                                "INSTA"),
              std::string::npos);
}

class InstalledAgentTest : public ClusterInstallationTest {
protected:
    test::ScriptedOdbc odbc;
    boost::json::array rows;

    void SetUp() override
    {
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // The demo instance, its rows made once, 200 a second from the first read.
        boost::json::value script = boost::json::parse(readFile(VEXIL_DEMO_SCRIPT));
        for (auto& rule : script.at("statements").as_array()) {
            // The traces of the other instances' agents exist too.
            if (rule.at("sql").as_string().find("fn_trace_getinfo") != boost::json::string::npos) {
                auto& traces = rule.at("result").at("rows").as_array();
                int id = 3;
                for (const char* instance : {"INSTA", "INSTB", "LOCAL1"})
                    traces.push_back(boost::json::array{id++, "C:\\Traces\\VexilObj_1"s + instance + "_trc.trc"});
            }
            if (auto* stream = rule.as_object().if_contains("stream")) {
                rows = stream->as_object().at("rows").as_array();
                stream->as_object()["limit"] = rows.size();
                stream->as_object()["rate"] = 200;
            }
        }
        odbc.setScript(boost::json::serialize(script));
    }

    void TearDown() override
    {
        for (const std::string node : {"NODE1", "NODE2"})
            for (const std::string name : {"VexilMSSQL", "VexilMSSQL$INSTA", "VexilMSSQL$INSTB"})
                ServiceControlManager::stopService(name, node == "NODE1" ? std::string() : node);
        collectEnded(60s, true);
        for (const auto& [pid, status] : ended)
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "agent process " << pid << " ended with wait status " << status;
    }

    // Wait statuses of the agents that ended so far, by process id.
    std::map<int, int> ended;
    void collectEnded(std::chrono::milliseconds limit = 0ms, bool all = false)
    {
        test::waitFor(
            [&] {
                for (;;) {
                    int status = 0;
                    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
                    if (pid > 0) ended[pid] = status;
                    if (pid < 0) return true;  // no child left
                    if (pid == 0) return !all;
                }
            },
            limit);
    }

    // The agent process a service runs: its recorded process, once it has ended with exit code 0 it is gone.
    int agentProcess(const std::string& node, const std::string& service)
    {
        return static_cast<int>(number(node, "SYSTEM\\CurrentControlSet\\Services\\" + service, "ProcessId"));
    }
    bool endedCleanly(int pid)
    {
        const bool gone = test::waitFor(
            [&] {
                collectEnded();
                return ended.count(pid) != 0;
            },
            60s);
        return gone && WIFEXITED(ended[pid]) && WEXITSTATUS(ended[pid]) == 0;
    }

    // What every installation here stages besides the objective: the folders, the events file, no console.
    static std::vector<std::string> agentValues()
    {
        return {"value:Config|1|TracePath|C:\\Traces", "value:Config|1|CachePath|C:\\Cache",
                "value:Config|4|HeartBeat|0",          "value:Remote|4|Allow|0",
                "value:Remote|4|WebPort|6163",         "value:Network|1|FileOutput1FileName|C:\\Events\\events.log",
                "value:Network|4|FileOutput1Format|7"};
    }
    // The demo's event groups; the user report_svc left out; the login as the installation gives it.
    static std::string agentObjective(const std::string& instanceToken, const std::string& login)
    {
        return "0,0,0,0,0,0,0,0,0,0\t,14,15,20,128,129,130,131,134,135,152,153,164,173,175,176,177,178,180,40,33,67,"
               "118,102,103,112,113,132,133,170,171,172,104,105,106,107,108,109,110,111\t**\t1\treport_svc\t0\t" +
               instanceToken + "\tmaster\t" + login + "\t0\t\t1\t0";
    }
    void agentFolders(const std::string& node)
    {
        for (const char* folder : {"Traces", "Cache", "Events"})
            std::filesystem::create_directories(host(node) + "/drives/C/" + folder);
    }

    // The user names of the events the node's agents wrote to their events file.
    std::vector<std::string> eventUsers(const std::string& node)
    {
        std::vector<std::string> users;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(host(node) + "/drives/C/Events", error)) {
            std::istringstream lines(readFile(entry.path().string()));
            for (std::string line; std::getline(lines, line);) {
                boost::system::error_code bad;
                const auto event = boost::json::parse(line.substr(std::min(line.find('{'), line.size())), bad);
                if (bad || !event.is_object()) continue;
                if (const auto* data = event.as_object().if_contains("Event"))
                    if (const auto* user = data->as_object().if_contains("Data"))
                        if (const auto* name = user->as_object().if_contains("Username"))
                            users.push_back(name->is_string() ? std::string(name->as_string()) : "");
            }
        }
        return users;
    }
    // The rows of the demo that the staged objective keeps: every user but report_svc, never the agent's session.
    std::size_t keptRows() const
    {
        return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [](const boost::json::value& row) {
            return row.as_array()[5] != "report_svc" && row.as_array()[6] != 57;
        }));
    }

    // The connections the agents made to a server (as the connection string names it).
    std::vector<test::OdbcCall> connectionsTo(const std::string& server)
    {
        std::vector<test::OdbcCall> found;
        for (auto& call : odbc.calls("connect"))
            if (sameServer(call, server)) found.push_back(call);
        return found;
    }
    static bool sameServer(const test::OdbcCall& call, const std::string& server)
    {
        const auto at = call.attributes.find("server");
        return at != call.attributes.end() && at->second.rfind(server, 0) == 0;
    }
    // Section, name and value of every value line of an INI text, in order.
    static std::vector<std::tuple<std::string, std::string, std::string>> iniLines(const std::string& ini)
    {
        std::vector<std::tuple<std::string, std::string, std::string>> out;
        std::istringstream lines(ini);
        std::string section;
        for (std::string line; std::getline(lines, line);) {
            if (line.empty()) continue;
            if (line.front() == '[') section = line.substr(1, line.find(']') - 1);
            else out.emplace_back(section, line.substr(0, line.find('=')), line.substr(line.find('=') + 1));
        }
        return out;
    }
    // The configuration of that host's agent, loaded over its layers as the agent loads it, for f to read or
    // change (and save).
    void withConfiguration(const std::string& node, const std::function<void(WindowsMSSQLConfiguration&)>& f)
    {
        const std::string played = std::getenv("VEXIL_HOST_NAME");
        setenv("VEXIL_HOST_NAME", node.c_str(), 1);
        {
            WindowsMSSQLConfiguration configuration{ClusterInstanceInfo{}};
            std::vector<std::unique_ptr<RegistrySource>> sources;
            for (const auto& layer : Cfg::serviceLayerKeys(Cfg::ProgramName)) {
                sources.push_back(std::make_unique<RegistrySource>(layer.path, layer.writable));
                configuration.addSource(static_cast<std::uint8_t>(layer.level), sources.back().get(), layer.name,
                                        layer.schemaVersion);
            }
            EXPECT_TRUE(configuration.load(0));
            f(configuration);
        }
        setenv("VEXIL_HOST_NAME", played.c_str(), 1);
    }
    // The secrets as the agent of that host reads them: the manager link's key and each destination's transport
    // key, in clear.
    std::vector<std::string> secrets(const std::string& node)
    {
        std::vector<std::string> clear;
        withConfiguration(node, [&](WindowsMSSQLConfiguration& configuration) {
            clear.push_back(configuration.getManagerAuthKey());
            for (const auto& destination : configuration.getDestinations()) clear.push_back(destination.target.authKey);
        });
        return clear;
    }

    std::string diagnostics(const std::string& node)
    {
        return "ODBC calls:\n" + odbc.log() + "\nevent log:\n" + readFile(host(node) + "/eventlog/Application.jsonl");
    }
};

TEST_F(InstalledAgentTest, StandaloneServiceCollectsWhatTheStagedObjectiveAsksAlsoAfterAnUpgrade)
{
    sqlInstances("NODE1", u"MSSQLSERVER"s);
    placeInstallationFiles("NODE1");
    agentFolders("NODE1");
    std::vector<std::string> calls = {"start", "need:0"};
    for (const auto& value : agentValues()) calls.push_back(value);
    calls.push_back("objective:1|" + agentObjective("(local)", "2\tsa\t" + sqlPassword));
    calls.push_back("finish:" + installPath + "|CORP\\svc_audit|" + servicePassword + "|0|0|0");
    // A new installation: nothing was found, so the start is forced as the installer forces it.
    calls.push_back("services:Start|0|1");
    calls.push_back("stop");
    auto out = install(calls);
    EXPECT_EQ(out[out.size() - 3], "finish=0");
    EXPECT_EQ(out[out.size() - 2], "services=0");

    // The agent connects with the staged login (stored encrypted) and sends every row but the excluded user's.
    const std::size_t expected = keptRows();
    ASSERT_LT(expected, rows.size());
    ASSERT_TRUE(test::waitFor([&] { return eventUsers("NODE1").size() >= expected; }, 60s)) << diagnostics("NODE1");
    const auto connections = connectionsTo("(local)");
    ASSERT_FALSE(connections.empty()) << odbc.log();
    EXPECT_EQ(connections.front().attributes.at("uid"), "sa");
    EXPECT_EQ(connections.front().attributes.at("pwd"), sqlPassword);
    const int first = agentProcess("NODE1", "VexilMSSQL");

    // The upgrade keeps the settings; its stop and start go to the same service, whose new agent reads the same
    // objective again.
    out = install({"start", "need:0", "services:Stop|0|0", "value:Config|1|CachePath|C:\\Elsewhere",
                   "finish:" + installPath + "|CORP\\svc_audit|" + servicePassword + "|0|0|1",
                   "services:Update|0|0", "services:Start|0|0", "stop"});
    EXPECT_EQ(out, (std::vector<std::string>{"start=1", "need=0", "services=0", "value=1", "finish=0", "services=0",
                                             "services=0", "stop=1"}));
    EXPECT_TRUE(endedCleanly(first));
    EXPECT_TRUE(test::waitFor([&] { return connectionsTo("(local)").size() > connections.size(); }, 60s))
        << diagnostics("NODE1");
    EXPECT_NE(agentProcess("NODE1", "VexilMSSQL"), first);
    EXPECT_EQ(connectionsTo("(local)").back().attributes.at("pwd"), sqlPassword);
    EXPECT_EQ(text("NODE1", "SOFTWARE\\Quarrow Systems\\VexilMSSQL\\Config", "CachePath"), "C:\\Cache");

    const int second = agentProcess("NODE1", "VexilMSSQL");
    out = install({"start", "need:0", "services:Stop|0|0", "stop"});
    EXPECT_EQ(out[2], "services=0");
    EXPECT_TRUE(endedCleanly(second));
    const auto users = eventUsers("NODE1");
    EXPECT_GE(users.size(), expected);
    EXPECT_EQ(std::count(users.begin(), users.end(), "report_svc"), 0);
}

TEST_F(InstalledAgentTest, ClusterAgentsRunWhereTheirInstancesRunAndEndWithTheirRemoval)
{
    twoNodeCluster();
    agentFolders("NODE1");
    agentFolders("NODE2");
    std::vector<std::string> calls = {"start", "need:1"};
    for (const auto& value : agentValues()) calls.push_back(value);
    calls.push_back("objective:1|" + agentObjective("(local)", "2\tsa\t" + sqlPassword));
    calls.push_back("finish:" + installPath + "|CORP\\svc|" + servicePassword + "|0|1|0");
    calls.push_back("stop");
    auto out = install(calls);
    ASSERT_EQ(out[out.size() - 2], "finish=0");
    out = install({"start", "need:1", "services:Start|1|0", "stop"});
    EXPECT_EQ(out, (std::vector<std::string>{"start=1", "need=0", "services=0", "stop=1"}));

    // Each clustered instance's agent runs on the node that owns its group and reaches the instance through its
    // virtual server, without the template's login; NODE1's own instance has the standalone agent, with it.
    ASSERT_TRUE(test::waitFor(
        [&] {
            return !connectionsTo("VSA\\INSTA").empty() && !connectionsTo("VSB\\INSTB").empty() &&
                   !connectionsTo(".\\LOCAL1").empty();
        },
        60s))
        << diagnostics("NODE1") << diagnostics("NODE2");
    for (const std::string server : {"VSA\\INSTA", "VSB\\INSTB"})
        EXPECT_EQ(connectionsTo(server).front().attributes.count("uid"), 0u) << server;
    EXPECT_EQ(connectionsTo(".\\LOCAL1").front().attributes.at("pwd"), sqlPassword);
    // INSTB's agent is the only one on NODE2.
    EXPECT_TRUE(test::waitFor([&] { return eventUsers("NODE2").size() >= keptRows(); }, 60s)) << diagnostics("NODE2");
    const auto users = eventUsers("NODE2");
    EXPECT_EQ(std::count(users.begin(), users.end(), "report_svc"), 0);
    const int agentA = agentProcess("NODE1", "VexilMSSQL$INSTA");
    const int agentB = agentProcess("NODE2", "VexilMSSQL$INSTB");
    const int standalone = agentProcess("NODE1", "VexilMSSQL");

    // Removing INSTA ends its agent; INSTB's and the standalone one run on.
    out = install({"start", "uninstall:1|" + installPath + "|INSTA|0", "stop"});
    EXPECT_EQ(out[1], "uninstall=0");
    EXPECT_TRUE(endedCleanly(agentA));
    collectEnded();
    EXPECT_EQ(ended.count(agentB), 0u);
    EXPECT_EQ(ended.count(standalone), 0u);
    std::uint32_t state = 0;
    EXPECT_EQ(ServiceControlManager::queryState("VexilMSSQL$INSTB", state, "NODE2"), ERROR_SUCCESS);
    EXPECT_EQ(state, SERVICE_RUNNING);

    out = install({"start", "uninstall:1|" + installPath + "|INSTB|0", "stop"});
    EXPECT_EQ(out[1], "uninstall=0");
    EXPECT_TRUE(endedCleanly(agentB));
    EXPECT_TRUE(endedCleanly(standalone));
}

// The export of a configured agent (VexilMSSQL -x) installs through the library, as the installer takes it, onto a
// new host with the same configuration: the new host's own export is the same text.
TEST_F(InstalledAgentTest, ExportOfAConfiguredAgentInstallsOntoANewHostWithTheSameConfiguration)
{
    sqlInstances("NODE1", u"MSSQLSERVER"s);
    placeInstallationFiles("NODE1");
    agentFolders("NODE1");
    std::vector<std::string> calls = {"start", "need:0"};
    for (const auto& value : agentValues()) calls.push_back(value);
    calls.push_back("value:Network|1|Destination1Host|127.0.0.1");
    calls.push_back("value:Network|4|Destination1Port|6514");
    calls.push_back("objective:1|" + agentObjective("(local)", "2\tsa\t" + sqlPassword));
    calls.push_back("finish:" + installPath + "|CORP\\svc_audit|" + servicePassword + "|0|0|0");
    calls.push_back("services:Start|0|1");
    calls.push_back("stop");
    ASSERT_EQ(install(calls).back(), "stop=1");
    // The agent has run and written its whole configuration back.
    ASSERT_TRUE(test::waitFor([&] { return !connectionsTo("(local)").empty(); }, 60s)) << diagnostics("NODE1");
    const int agent = agentProcess("NODE1", "VexilMSSQL");
    ASSERT_EQ(install({"start", "need:0", "services:Stop|0|0", "stop"})[2], "services=0");
    ASSERT_TRUE(endedCleanly(agent));
    // The operator makes the collector one with a transport key, a secret of the configuration.
    const std::string transportKey = "5e0c1a7f3b9d2e8c4a6f0b1d3c5e7a9f";
    withConfiguration("NODE1", [&](WindowsMSSQLConfiguration& configuration) {
        auto destinations = configuration.getDestinations();
        for (auto& destination : destinations) {
            if (destination.kind != DestinationConfig::networkKind) continue;
            destination.target.protocol = Protocol::TLS_AUTH;
            destination.target.authKey = transportKey;
        }
        configuration.setDestinations(destinations);
        EXPECT_TRUE(configuration.save());
    });
    ASSERT_EQ(secrets("NODE1"), (std::vector<std::string>{"", transportKey, ""}));

    const std::string exportPassword = "Export-Pa55";
    const auto exportOf = [&](const std::string& node, const std::string& file) {
        const auto run = test::runOnTerminal({VEXIL_AGENT_PROGRAM, "-x", file},
                                             {exportPassword, exportPassword, servicePassword}, 60s,
                                             {{"VEXIL_HOST_NAME", node}});
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        return run.out;
    };
    const std::string terminal = exportOf("NODE1", host("NODE1") + "/export.ini");
    const std::string keyLine = "Your Installation Key is: ";
    const auto keyAt = terminal.find(keyLine);
    ASSERT_NE(keyAt, std::string::npos) << terminal;
    const std::string installationKey =
        terminal.substr(keyAt + keyLine.size(), terminal.find_first_of("\r\n", keyAt) - keyAt - keyLine.size());
    const std::string ini = readFile(host("NODE1") + "/export.ini");
    // The one value the file cannot hold is said so, not written across lines.
    EXPECT_NE(terminal.find("NOTE: Config\\ReleaseSigningKey spans lines and is not exported"), std::string::npos);

    // The installer's reading of the file: [Setup] and [Service] for the installation, quoted values as texts,
    // numbers as numbers, the objectives as they stand.
    std::map<std::string, std::string> setup;
    calls = {"start", "need:0", "session:" + installationKey};
    std::istringstream lines(ini);
    std::string section;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        if (line.front() == '[') {
            section = line.substr(1, line.find(']') - 1);
            continue;
        }
        const auto eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << "a line outside the file's form: " << line;
        const std::string name = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
        if (quoted) value = value.substr(1, value.size() - 2);
        if (section == "Setup" || section == "Service") setup[section + "." + name] = value;
        else if (section == "Objective") calls.push_back("objective:0|" + value);
        else calls.push_back("value:" + section + "|" + (quoted ? "1" : "4") + "|" + name + "|" + value);
    }
    ASSERT_FALSE(setup["Service.Password"].empty()) << ini;
    EXPECT_EQ(ini.find(servicePassword), std::string::npos);
    EXPECT_EQ(ini.find(sqlPassword), std::string::npos);
    calls.push_back("finish:" + setup["Setup.Dir"] + "|" + setup["Service.Account"] + "|" +
                    setup["Service.Password"] + "|1|0|0");
    calls.push_back("stop");

    sqlInstances("NEWHOST", u"MSSQLSERVER"s);
    placeInstallationFiles("NEWHOST");
    const auto out = install(calls, "NEWHOST");
    EXPECT_EQ(out[out.size() - 2], "finish=0");
    EXPECT_EQ(std::count(out.begin(), out.end(), "objective=1"), 1);

    // The same configuration: the same export, the same secrets, and the service under the same account with the
    // same password.
    exportOf("NEWHOST", host("NEWHOST") + "/export.ini");
    const auto oldLines = iniLines(ini);
    const auto newLines = iniLines(readFile(host("NEWHOST") + "/export.ini"));
    ASSERT_EQ(newLines.size(), oldLines.size());
    std::vector<std::string> differing;
    for (std::size_t i = 0; i < oldLines.size(); ++i) {
        const auto& [section, name, value] = oldLines[i];
        EXPECT_EQ(std::get<0>(newLines[i]), section);
        EXPECT_EQ(std::get<1>(newLines[i]), name);
        if (std::get<2>(newLines[i]) != value) differing.push_back(section + "\\" + name);
    }
    // Each export encrypts the secrets under a key of its own (the agent key): only they differ as texts.
    EXPECT_EQ(differing, (std::vector<std::string>{"Config\\AgentKey", "Network\\Destination1TLSAuthKey",
                                                   "QOM\\QOM1AuthKey"}));
    EXPECT_EQ(secrets("NEWHOST"), secrets("NODE1"));
    ServiceDefinition service;
    ASSERT_EQ(ServiceControlManager::readDefinition("VexilMSSQL", service, "NEWHOST"), ERROR_SUCCESS);
    EXPECT_EQ(service.objectName, "CORP\\svc_audit");
    EXPECT_EQ(AES256CipherAuth(service.protectedPassword, ObjectiveKey::builtIn().hexKey(), true).getValue(),
              servicePassword);
}

}  // namespace
