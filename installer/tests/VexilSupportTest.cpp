// The library as the installer sees it: loaded with dlopen by a driver program that calls its exports.

#include "common/platform/WideText.h"
#include "common/platform/WinRegistry.h"
#include "common/platform/WmiServerSettings.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

using Vexil::test::readFile;
using Vexil::test::runProcess;
using Vexil::test::runPython;

namespace {

class VexilSupportTest : public ::testing::Test {
protected:
    Vexil::test::SystemRoot root{"INSTALLHOST"};

    std::string logFile() const { return root.hostDir() + "/drives/C/VexilMSSQL_install.log"; }

    // The driver's output lines, one per call.
    std::vector<std::string> install(const std::vector<std::string>& calls)
    {
        std::vector<std::string> argv = {VEXIL_INSTALLER_DRIVER, VEXIL_SUPPORT_LIBRARY};
        argv.insert(argv.end(), calls.begin(), calls.end());
        auto run = runProcess(argv);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // The driver's own lines; the library's debug records may come in between.
        std::vector<std::string> results;
        for (const std::string& output : lines(run.out, "\n"))
            if (output.find('=') != std::string::npos && output[0] != '[') results.push_back(output);
        return results;
    }

    std::vector<std::string> logLines() const { return lines(readFile(logFile()), "\r\n"); }

    static std::vector<std::string> lines(const std::string& text, const std::string& separator)
    {
        std::vector<std::string> out;
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find(separator, start);
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(start, end - start));
            start = end + separator.size();
        }
        return out;
    }
};

std::string hexOf(const std::string& bytes)
{
    std::string hex;
    char digits[3];
    for (unsigned char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", c);
        hex += digits;
    }
    return hex;
}

// Python recomputes each hash from its salt text; one "ok" or the mismatch per line of "serialised password-hex".
std::string checkWithPython(const std::string& input)
{
    auto py = runPython(R"(
import hashlib, re, sys
for line in sys.stdin.read().split('\n')[:-1]:
    text, password = line.split(' ')
    m = re.fullmatch('0([0-9A-F]{128})([0-9A-F]{128})([0-9A-F]{1,8})', text)
    if not m:
        print('bad form ' + text)
        continue
    salt, digest, iterations = m.group(1), m.group(2), int(m.group(3), 16)
    want = hashlib.pbkdf2_hmac('sha3_512', bytes.fromhex(password), salt.encode(), iterations, 64).hex().upper()
    print('ok' if want == digest and iterations == 100500 else 'mismatch ' + text)
)",
                        {}, input);
    EXPECT_EQ(py.exitCode, 0) << py.err;
    return py.out;
}

}  // namespace

TEST_F(VexilSupportTest, InstallerOrderLogsEachCallAndHashesAgreeWithPython)
{
    const std::string password = "S3cr\xC3\xABt pass%word";
    auto out = install({"start", "hash:" + password, "hash:" + password, "hash-null", "hash:", "stop"});
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0], "start=1");
    EXPECT_EQ(out[5], "stop=1");
    std::string first = out[1].substr(5), second = out[2].substr(5);
    EXPECT_NE(first.substr(1, 128), second.substr(1, 128));  // a fresh salt on every call
    EXPECT_EQ(checkWithPython(first + " " + hexOf(password) + "\n" + second + " " + hexOf(password) + "\n" +
                              out[3].substr(5) + " \n" + out[4].substr(5) + " \n"),
              "ok\nok\nok\nok\n");

    EXPECT_EQ(logLines(), (std::vector<std::string>{"--StartVexilInstallLog()", "--getPasswordHash()",
                                                    "--getPasswordHash()", "--getPasswordHash()",
                                                    "--getPasswordHash()", "--StopVexilInstallLog()"}));
    // Neither the password nor anything it yields is written to the log.
    for (const std::string& secret : {std::string("S3cr"), first.substr(1, 128), first.substr(129, 128)})
        EXPECT_EQ(readFile(logFile()).find(secret), std::string::npos) << secret;
}

TEST_F(VexilSupportTest, LogWithoutStartAndAStartedPathOtherThanTheDefault)
{
    std::filesystem::create_directories(root.hostDir() + "/drives/C/Temp");
    auto out = install({"hash:x", "start:C:\\Temp\\setup.log", "stop", "start:C:\\Temp\\setup.log", "hash:y",
                        "stop", "stop", "hash:z"});
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(out[1], "start=2");  // the default log opened by the first hash is still open
    EXPECT_EQ(out[2], "stop=1");
    EXPECT_EQ(out[3], "start=1");
    EXPECT_EQ(out[5], "stop=1");
    EXPECT_EQ(out[6], "stop=1");
    EXPECT_EQ(logLines(), (std::vector<std::string>{"--getPasswordHash()", "--StopVexilInstallLog()",
                                                    "--getPasswordHash()"}));
    EXPECT_EQ(lines(readFile(root.hostDir() + "/drives/C/Temp/setup.log"), "\r\n"),
              (std::vector<std::string>{"--StartVexilInstallLog()", "--getPasswordHash()",
                                        "--StopVexilInstallLog()"}));
}

// A log file that is a link to a file elsewhere is neither truncated nor written: the default one leaves the log
// closed, a caller's one falls back to the default file.
TEST_F(VexilSupportTest, LogIsNeverWrittenThroughALink)
{
    const std::string outside = root.path() + "/outside.txt";
    std::filesystem::create_directories(root.hostDir() + "/drives/C/logs");
    struct Case {
        const char* name;
        std::string link, start, result;
        std::vector<std::string> defaultLog;
    };
    const Case cases[] = {
        {"default log", logFile(), "start", "start=0", {}},
        {"caller's log", root.hostDir() + "/drives/C/logs/other.log", "start:C:\\logs\\other.log", "start=1",
         {"--StartVexilInstallLog()", "--getPasswordHash()", "--StopVexilInstallLog()"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(logFile());
        Vexil::test::writeFile(outside, "kept\n");
        std::filesystem::create_symlink(outside, c.link);
        EXPECT_EQ(install({c.start, "hash:x", "stop"})[0], c.result);
        EXPECT_EQ(readFile(outside), "kept\n");
        if (c.defaultLog.empty()) EXPECT_TRUE(std::filesystem::is_symlink(logFile()));
        else EXPECT_EQ(logLines(), c.defaultLog);
    }
}

// The exports called from several threads at once, as the library allows: a start and a stop never swap or close
// the log's stream under another export's line, and every line reaches the log whole.
TEST_F(VexilSupportTest, ExportsOnSeveralThreadsShareTheLogSafely)
{
    // A copy of its own: the library's process-wide state starts empty.
    const std::string copy = root.path() + "/libVexilSupport.so";
    std::filesystem::copy_file(VEXIL_SUPPORT_LIBRARY, copy);
    void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto start = reinterpret_cast<int (*)(const char*)>(dlsym(library, "StartVexilInstallLog"));
    const auto stop = reinterpret_cast<int (*)()>(dlsym(library, "StopVexilInstallLog"));
    const auto isCluster = reinterpret_cast<int (*)()>(dlsym(library, "IsCluster"));
    ASSERT_TRUE(start && stop && isCluster);
    // The lines of each, called alone.
    ASSERT_EQ(start(nullptr), 1);
    EXPECT_EQ(isCluster(), 0);
    ASSERT_EQ(stop(), 1);
    const std::vector<std::string> alone = logLines();
    const std::set<std::string> known(alone.begin(), alone.end());

    std::atomic<bool> done{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&] {
            while (!done) EXPECT_EQ(isCluster(), 0);
        });
    for (int i = 0; i < 200; ++i) {
        EXPECT_NE(start(nullptr), 0);
        EXPECT_EQ(stop(), 1);
    }
    done = true;
    for (std::thread& caller : callers) caller.join();
    for (const std::string& line : logLines()) EXPECT_EQ(known.count(line), 1u) << line;
}

TEST_F(VexilSupportTest, FailedRandomGeneratorGivesNoHash)
{
    auto out = install({"start", "hash:first", "fail-random", "hash:second", "stop"});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(checkWithPython(out[1].substr(5) + " " + hexOf("first") + "\n"), "ok\n");
    EXPECT_EQ(out[2], "hash=");  // never a hash with an empty or missing salt
    auto log = logLines();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[3], "ERROR: Failed to create the password hash");
}

TEST_F(VexilSupportTest, InstancesOfThisHost)
{
    using Vexil::WinRegistry;
    WinRegistry sql(Vexil::HKEY_LOCAL_MACHINE, Vexil::sqlServerRegistryRoot);
    ASSERT_EQ(WinRegistry::setValue(sql.openKey(true), "InstalledInstances", Vexil::REG_MULTI_SZ,
                                    Vexil::toUtf16Bytes(std::u16string(u"MSSQLSERVER\0SALES\0\0", 20))),
              Vexil::ERROR_SUCCESS);
    WinRegistry wmiList(Vexil::HKEY_LOCAL_MACHINE, Vexil::sqlServerRegistryRoot + "\\Instance Names\\SQL");
    ASSERT_TRUE(WinRegistry::writeString(wmiList.openKey(true), "REPORTS", "MSSQL12.REPORTS"));

    auto out = install({"start", "instances:INSTALLHOST", "stop"});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[1], "instances=MSSQLSERVER:INSTALLHOST;REPORTS:INSTALLHOST;SALES:INSTALLHOST;");
    auto log = logLines();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[1], "--GetInstanceNames()");
    EXPECT_EQ(log[log.size() - 2], "Return: GetInstanceNames()");
}

TEST(VexilSupportExports, OnlyTheExportsAreVisible)
{
    auto nm = runProcess({"nm", "-D", "--defined-only", "--format=just-symbols", VEXIL_SUPPORT_LIBRARY});
    ASSERT_EQ(nm.exitCode, 0) << nm.err;
    std::set<std::string> symbols;
    std::istringstream in(nm.out);
    // Members of the standard map that maptest takes may be exported with it (the older agents build their
    // member sets with them); nothing else of the standard library or of ours.
    for (std::string symbol; in >> symbol;)
        if (symbol.rfind("_ZNSt8_Rb_treeINSt7__cxx1112basic_stringIDs", 0) != 0) symbols.insert(symbol);
    // The older agent library's exports, and the one C++ name among them (maptest takes the member-set map).
    const std::set<std::string> older = {
        "VexilDLLInit", "Read_Objective_Registry", "Read_Network_Registry", "Read_Remote_Registry",
        "Read_Config_Registry", "Read_AgentLog_Registry", "MyGetProfileDWORD", "MyGetProfileString",
        "MyWriteProfileDWORD", "MyWriteProfileString", "GetDestPort", "GetMemCheckTimeout", "GetUNENCRYPTED_OBJ",
        "GetWebResetFlag", "GetHostname", "CheckObjective", "DebugMsg", "DebugConfig", "RegisterHeader",
        "InitWinsock", "TerminateWinsock", "IsWorkingSetOverLimit", "escape", "strip_special", "BuildTDF",
        "GetObjUser", "GetObjPassword", "UseServiceAccount", "LogError", "wildmatchi", "wwildmatchi",
        "multiwildmatchi", "multiwwildmatchi", "multiwildmatchi_list", "GroupCheckAndEnum", "wcstolower",
        "validate_file_or_directory", "VexilFreeText",
        "_Z7maptestSt3mapINSt7__cxx1112basic_stringIDsSt11char_traitsIDsESaIDsEEEiSt4lessIS5_ESaISt4pairIKS5_iEEE"};
    std::set<std::string> expected = {"StartVexilInstallLog",
                                      "StopVexilInstallLog",
                                      "getPasswordHash",
                                      "GetInstanceNames",
                                      "StartVexilServices",
                                      "StopVexilServices",
                                      "DeleteVexilServices",
                                      "UpdateVexilServices",
                                      "IsCluster",
                                      "Uninstall",
                                      "RemoveMSIAddRemoveProgramsEntry",
                                      "FinishInstall",
                                      "NeedNewInstallationDuringKeepSeetings",
                                      "RemoteUpgrade",
                                      "SessionPassword",
                                      "AddValue",
                                      "AddObjective"};
    expected.insert(older.begin(), older.end());
    EXPECT_EQ(symbols, expected);
}
