// The older agent library as an agent of the older design uses it: the built libVexilSupport.so loaded with dlopen
// (a fresh copy per test, so its process-wide state starts empty) and its exports called one at a time. Registry
// values are set in the test's own system root; lines are received on loopback; ODBC goes through unixODBC to the
// scripted driver; directory groups come from slapd.

#include "common/UnicodeText.h"
#include "common/platform/WideText.h"
#include "common/platform/WinRegistry.h"
#include "installer/OlderAgentRecords.h"
#include "settings/ObjectiveValue.h"
#include "testing/odbc/ScriptedOdbc.h"
#include "testing/support/SlapdPeer.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>

using Vexil::test::readFile;
using Vexil::test::writeFile;
using MemberSet = std::map<std::u16string, std::int32_t>;

namespace {

// Prefix of the older layout under HKLM; the helpers append the product key (the agent name, or
// agent$target in cluster mode) and then a section name.
const std::string productRoot = "SOFTWARE\\Quarrow Systems\\";

// One loaded copy of the library and its exports.
class Library {
public:
    // Copies the built library into this test's own folder before loading it, so dlopen sees a new
    // path and maps a fresh copy instead of handing back a copy that an earlier test loaded.
    // RTLD_NOW resolves every symbol at load time. On failure the handle stays null and every
    // get() throws.
    explicit Library(const std::string& folder)
    {
        const std::string copy = folder + "/libVexilSupport.so";
        std::filesystem::copy_file(VEXIL_SUPPORT_LIBRARY, copy, std::filesystem::copy_options::overwrite_existing);
        handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) ADD_FAILURE() << dlerror();
    }
    // Left loaded, as its callers leave it: what its static objects hold stays theirs until the process ends.
    ~Library() = default;
    // Looks up an export and casts it to the function type F that the caller names; that type must
    // match the export's real signature, since nothing checks it. A null handle or a missing name
    // throws std::runtime_error, which gtest records as a failure of the running test.
    template <typename F>
    F* get(const char* name)
    {
        void* symbol = handle_ ? dlsym(handle_, name) : nullptr;
        if (!symbol) throw std::runtime_error(std::string("missing export ") + name);
        return reinterpret_cast<F*>(symbol);
    }

private:
    void* handle_ = nullptr;
};

class OlderAgentLibraryTest : public ::testing::Test {
protected:
    // root, work and lib are built before this body runs, so the copy is loaded before the current
    // folder changes; the switch only steers where log files are written later.
    OlderAgentLibraryTest()
    {
        previous_ = std::filesystem::current_path();
        // The library's own install log goes to the current folder.
        std::filesystem::current_path(work.path());
        // Drive C of the simulated host; most Windows paths in these tests map to files below it.
        std::filesystem::create_directories(drive());
    }
    // Runs before the members are destroyed, so the temporary folder is no longer current when
    // work goes away.
    ~OlderAgentLibraryTest() override { std::filesystem::current_path(previous_); }

    std::string drive() const { return root.hostDir() + "/drives/C"; }

    // Writes into the simulated registry; an ASSERT here ends only this helper, so a failed write
    // marks the test failed but the test itself carries on.
    void setDword(const std::string& key, const std::string& name, std::uint32_t value)
    {
        Vexil::WinRegistry reg(Vexil::HKEY_LOCAL_MACHINE, key);
        ASSERT_TRUE(Vexil::WinRegistry::writeDword(reg.openKey(true), name, value));
    }
    void setText(const std::string& key, const std::string& name, const std::string& value)
    {
        Vexil::WinRegistry reg(Vexil::HKEY_LOCAL_MACHINE, key);
        ASSERT_TRUE(Vexil::WinRegistry::writeString(reg.openKey(true), name, value));
    }
    // The Config, Network and objective sections of these helpers all sit under the non-cluster
    // product key; tests that use cluster mode write their keys by hand.
    void setConfig(const std::string& name, std::uint32_t value)
    {
        setDword(productRoot + "VexilMSSQL\\Config", name, value);
    }
    void setConfigText(const std::string& name, const std::string& value)
    {
        setText(productRoot + "VexilMSSQL\\Config", name, value);
    }
    void setNetwork(const std::string& name, std::uint32_t value)
    {
        setDword(productRoot + "VexilMSSQL\\Network", name, value);
    }
    // Values are named Objective followed by the number; the section defaults to Objective, and
    // tests pass PersistentObj for persistent objectives.
    void setObjective(int number, const std::string& value, const std::string& section = "Objective")
    {
        setText(productRoot + "VexilMSSQL\\" + section, "Objective" + std::to_string(number), value);
    }

    // Calls the entry export with version 5.8.1 and the agent name; a result of 1 means the
    // library built its state. Calling it again replaces that state, which tests use after they
    // change settings that the library takes at entry, such as UnencryptedObj and PersistentObj.
    int init(const char* target = "SQLHOST\\INST1", std::uint32_t flags = 0, const char* source = "SRC")
    {
        using Init = int(const char*, const char*, const char*, const char*, std::uint32_t);
        return lib.get<Init>("VexilDLLInit")("5.8.1", "VexilMSSQL", source, target, flags);
    }
    // The debug log at the Windows path; the local file of a name in the root of drive C.
    void debugConfig(int level, const std::string& path)
    {
        lib.get<void(std::int32_t, std::uint32_t, const char*)>("DebugConfig")(level, 0, path.c_str());
    }
    std::string debugLogOnDrive(int level, const std::string& name)
    {
        debugConfig(level, "C:\\" + name);
        return drive() + "/" + name;
    }
    void debugMsg(std::uint32_t kind, const char* text)
    {
        // The text goes through a fixed "%s" format, so percent signs in it, as in "50% done", are
        // printed as they are and not read as directives.
        lib.get<void(std::uint32_t, const char*, ...)>("DebugMsg")(kind, "%s", text);
    }
    int readObjective(int number, ObjectiveSettings& out)
    {
        // Returns the library's code for the objective: 0 on success, and the failure codes that
        // ObjectiveFailuresGiveTheirCodes checks.
        return lib.get<int(int, ObjectiveSettings*)>("Read_Objective_Registry")(number, &out);
    }
    std::string takeText(char* text)
    {
        // Copies the text before handing it to the library's own free routine, so the memory is
        // released by the side that allocated it; a null result reads as "(null)".
        std::string out = text ? text : "(null)";
        lib.get<void(void*)>("VexilFreeText")(text);
        return out;
    }

    // The simulated host is OLDHOST; its registry and its drive C are what the loaded library
    // sees.
    Vexil::test::SystemRoot root{"OLDHOST"};
    Vexil::test::TempDir work;
    // Declared after work because its constructor copies the library into work's folder.
    Library lib{work.path()};

private:
    std::filesystem::path previous_;
};

// A loopback listener of the given kind on a free port.
struct Listener {
    explicit Listener(int type, std::uint16_t port = 0)
    {
        fd = ::socket(AF_INET, type, 0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Only stream sockets listen; a datagram socket receives as soon as it is bound.
        if (type == SOCK_STREAM) ::listen(fd, 4);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        this->port = ntohs(address.sin_port);
    }
    ~Listener()
    {
        if (peer >= 0) ::close(peer);
        ::close(fd);
    }
    // What arrives until it holds the wanted number of line feeds, or the deadline passes.
    std::string receiveLines(std::size_t lines, int milliseconds = 10000)
    {
        std::string out;
        if (peer < 0 && type() == SOCK_STREAM) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, milliseconds) != 1) return out;
            peer = ::accept(fd, nullptr, nullptr);
        }
        const int from = peer >= 0 ? peer : fd;
        while (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) < lines) {
            pollfd p{from, POLLIN, 0};
            if (::poll(&p, 1, milliseconds) != 1) break;
            // 64 KiB is enough for any UDP datagram in one read.
            char buffer[65536];
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
            if (type() == SOCK_DGRAM) out += '|';
        }
        return out;
    }
    // The next connection of a stream listener.
    void nextPeer()
    {
        if (peer >= 0) ::close(peer);
        peer = -1;
    }
    int type() const
    {
        // Reads the socket type back from the kernel instead of storing it.
        int value = 0;
        socklen_t size = sizeof value;
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &size);
        return value;
    }
    int fd = -1;
    int peer = -1;
    std::uint16_t port = 0;
};

// Reads a fixed-size record field up to its first zero byte.
std::string field(const char* text) { return text; }

// The local date as the dated output files carry it.
std::string today()
{
    // The YYYYMMDD stamp that the output file names carry, taken from local time.
    char text[16];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

// --- Entry, registry sections and objectives -------------------------------------------------------------------

TEST_F(OlderAgentLibraryTest, ExportsAnswerTheirNotInitialisedResultsBeforeTheEntry)
{
    ObjectiveSettings objective;
    // Filling every byte with 0x5A makes any write visible; the call answers 0, yet the first
    // criticality byte keeps the fill.
    std::memset(&objective, 0x5A, sizeof objective);
    EXPECT_EQ(readObjective(1, objective), 0);
    EXPECT_EQ(static_cast<unsigned char>(objective.criticality[0]), 0x5A) << "record untouched";
    NetworkSettings network{};
    EXPECT_EQ(lib.get<std::uint32_t(NetworkSettings*)>("Read_Network_Registry")(&network), 0u);
    // Before the entry the profile read answers 0, not the default 7 that it was given.
    EXPECT_EQ(lib.get<std::uint32_t(const char*, const char*, std::uint32_t)>("MyGetProfileDWORD")("Config", "X", 7),
              0u);
    EXPECT_EQ(lib.get<std::uint32_t()>("GetDestPort")(), 0u);
    EXPECT_EQ(lib.get<int(int)>("UseServiceAccount")(1), -1);
    EXPECT_EQ(lib.get<char*(int)>("BuildTDF")(1), nullptr);
    EXPECT_EQ(lib.get<int(int, const char*, void*, std::uint32_t, short)>("LogError")(-1, "x", nullptr, 0, 0), 1);
    EXPECT_FALSE(lib.get<bool()>("IsWorkingSetOverLimit")());
    EXPECT_EQ(lib.get<int(const char*, const char*)>("RegisterHeader")("h", "s"), 0);
    // The text and wildcard functions work without the entry call.
    EXPECT_TRUE(lib.get<bool(const char*, const char*, char)>("multiwildmatchi")("a*", "abc", ','));
    // A missing version or agent name builds nothing.
    using Init = int(const char*, const char*, const char*, const char*, std::uint32_t);
    // A null version refuses the entry with 0, and GetDestPort still reads 0, so the refused call
    // left the library without its state.
    EXPECT_EQ(lib.get<Init>("VexilDLLInit")(nullptr, "VexilMSSQL", nullptr, "", 0), 0);
    EXPECT_EQ(lib.get<std::uint32_t()>("GetDestPort")(), 0u);
}

TEST_F(OlderAgentLibraryTest, SectionsReadTheirDefaultsAndReportReplacedValues)
{
    // Every value set here is out of range and must be replaced: port 0, a cache of 2048, socket
    // type 5 and encryption 2.
    setNetwork("DestPort", 0);
    setNetwork("CacheSizeM", 2048);
    setNetwork("SocketType", 5);
    setNetwork("EncryptMsg", 2);
    setDword(productRoot + "VexilMSSQL\\Remote", "WebPort", 70000);
    setConfigText("OutputFilePath", "relative\\folder");
    ASSERT_EQ(init(), 1);

    NetworkSettings network{};
    // Replacements are reported as bits, 1|4|8 = 13 here; the record then holds the defaults put
    // in place: port 6161, cache 5, socket type 0 and encryption 0.
    EXPECT_EQ(lib.get<std::uint32_t(NetworkSettings*)>("Read_Network_Registry")(&network), 1u | 4u | 8u);
    EXPECT_EQ(field(network.Destination), "127.0.0.1");
    EXPECT_EQ(network.DestPort, 6161u);
    EXPECT_EQ(network.CacheSizeM, 5u);
    EXPECT_EQ(network.SocketType, 0u);
    EXPECT_EQ(network.EncryptMsg, 0u);
    EXPECT_EQ(network.SyslogDest, 13u);

    RemoteSettings remote{};
    // WebPort 70000 cannot be a port and falls back to 6163; the result 1|2|4 is 7.
    EXPECT_EQ(lib.get<std::uint32_t(RemoteSettings*)>("Read_Remote_Registry")(&remote), 1u | 2u | 4u);
    EXPECT_EQ(remote.WebPort, 6163u);
    EXPECT_EQ(remote.Allow, 1u);
    EXPECT_EQ(remote.Restrict, 1u);
    EXPECT_EQ(field(remote.AccessKeySet), "") << "no built-in access key is handed out";

    ConfigSettings config{};
    // Marks bytes that the read must leave alone; they still hold "abc" afterwards.
    std::memcpy(config.reserved, "abc", 3);
    EXPECT_EQ(lib.get<std::uint32_t(ConfigSettings*)>("Read_Config_Registry")(&config), 1u) << "no Clientname";
    EXPECT_EQ(std::string(config.reserved, 3), "abc");
    // The relative path is refused and replaced by the drive root C:\.
    EXPECT_EQ(field(config.OutputFilePath), "C:\\");
    EXPECT_EQ(config.FileSize, 256u);
    EXPECT_EQ(config.LookupTimeout, 60u);
    EXPECT_EQ(config.MemCheckLimit, 100u);

    // An existing folder is kept; a folder that does not exist is not.
    std::filesystem::create_directories(drive() + "/audit");
    setConfigText("OutputFilePath", "C:\\audit");
    lib.get<std::uint32_t(ConfigSettings*)>("Read_Config_Registry")(&config);
    EXPECT_EQ(field(config.OutputFilePath), "C:\\audit");
    setConfigText("OutputFilePath", "C:\\missing");
    lib.get<std::uint32_t(ConfigSettings*)>("Read_Config_Registry")(&config);
    EXPECT_EQ(field(config.OutputFilePath), "C:\\");

    // Getters read the registry at every call; DestPort unchecked.
    EXPECT_EQ(lib.get<std::uint32_t()>("GetDestPort")(), 0u);
    EXPECT_EQ(lib.get<std::uint32_t()>("GetMemCheckTimeout")(), 60u);
}

TEST_F(OlderAgentLibraryTest, ProfileValuesAreWrittenAndReadInTheProductKeyWithinTheCallersBuffer)
{
    ASSERT_EQ(init(), 1);
    using WriteDword = int(const char*, const char*, std::uint32_t);
    using WriteText = int(const char*, const char*, const char*);
    using ReadText = int(const char*, const char*, char*, std::uint32_t);
    using ReadDword = std::uint32_t(const char*, const char*, std::uint32_t);
    // Both writes go to the Custom section under the non-cluster product key; the code below reads
    // them there directly.
    EXPECT_EQ(lib.get<WriteDword>("MyWriteProfileDWORD")("Custom", "Number", 42), 1);
    EXPECT_EQ(lib.get<WriteText>("MyWriteProfileString")("Custom", "Name", "twelve chars"), 1);

    // The older layout: HKLM\SOFTWARE\Quarrow Systems\<agent>\<section>.
    Vexil::RegistryKey key =
        Vexil::WinRegistry(Vexil::HKEY_LOCAL_MACHINE, productRoot + "VexilMSSQL\\Custom").openKey();
    std::uint32_t number = 0;
    std::string text;
    ASSERT_TRUE(Vexil::WinRegistry::readDword(key, "Number", number));
    ASSERT_TRUE(Vexil::WinRegistry::readString(key, "Name", text));
    EXPECT_EQ(number, 42u);
    EXPECT_EQ(text, "twelve chars");

    EXPECT_EQ(lib.get<ReadDword>("MyGetProfileDWORD")("Custom", "Number", 7), 42u);
    EXPECT_EQ(lib.get<ReadDword>("MyGetProfileDWORD")("Custom", "Name", 7), 7u) << "a text is no DWORD";
    EXPECT_EQ(lib.get<ReadDword>("MyGetProfileDWORD")("Custom", "Missing", 7), 7u);

    char buffer[20];
    // The '#' fill shows which bytes the call writes; a size of 13 is the 12 characters plus their
    // terminator.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(lib.get<ReadText>("MyGetProfileString")("Custom", "Name", buffer, 13), 1);
    EXPECT_EQ(field(buffer), "twelve chars");
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(lib.get<ReadText>("MyGetProfileString")("Custom", "Name", buffer, 12), 0) << "one byte short";
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '#')) << "nothing written";
    // A missing value answers 0 even when the buffer has room to spare.
    EXPECT_EQ(lib.get<ReadText>("MyGetProfileString")("Custom", "Missing", buffer, 20), 0);
}

TEST_F(OlderAgentLibraryTest, ClientNameIsConfiguredOrTheClusteredInstancesVirtualServer)
{
    // GetHostname reads the settings at each call, so the client name set later is seen without a
    // new entry.
    auto hostname = lib.get<void(char*, std::uint32_t)>("GetHostname");
    char name[64];
    // In cluster mode the virtual server of the clustered instance; "localhost.unknown" when the cluster has none.
    writeFile(root.path() + "/cluster.json", R"json({"name": "SQLCLUS", "nodes": [{"name": "OLDHOST", "state": "up"}],
        "groups": [{"name": "SQL Server (INST1)", "owner": "OLDHOST",
                    "resources": [{"name": "SQL Server (INST1)", "type": "SQL Server",
                                   "private": {"InstanceName": "INST1", "VirtualServerName": "localhost"}}]}]})json");
    // Flag 1 is cluster mode; INST1 matches the resource's InstanceName, whose VirtualServerName
    // is localhost, so the name starts with localhost (rfind at 0 tests the prefix) and may carry
    // a suffix.
    ASSERT_EQ(init("VSQL\\INST1", 1), 1);
    hostname(name, sizeof name);
    EXPECT_EQ(std::string(name).rfind("localhost", 0), 0u) << name;
    // OTHER has no resource in the cluster description.
    ASSERT_EQ(init("VSQL\\OTHER", 1), 1);
    hostname(name, sizeof name);
    EXPECT_EQ(field(name), "localhost.unknown");
    // A configured client name wins.
    setText(productRoot + "VexilMSSQL$VSQL\\OTHER\\Config", "Clientname", "audit.example");
    // The cluster-mode product key is the agent name, a dollar sign and the target, which is why
    // the Clientname is written under that key.
    hostname(name, sizeof name);
    EXPECT_EQ(field(name), "audit.example");
}

TEST_F(OlderAgentLibraryTest, WorkingSetIsComparedWithTheConfiguredLimit)
{
    ASSERT_EQ(init(), 1);
    auto overLimit = lib.get<bool()>("IsWorkingSetOverLimit");
    // A limit of 0 is exceeded by any working set; 1 << 20 is high enough that this test process
    // stays below it.
    setConfig("MemCheckLimit", 0);
    EXPECT_TRUE(overLimit());
    setConfig("MemCheckLimit", 1 << 20);
    EXPECT_FALSE(overLimit());
}

TEST_F(OlderAgentLibraryTest, TargetTextGivesServerInstanceAndProductKey)
{
    struct Case {
        const char* target;
        std::uint32_t flags;
        const char* server;
        const char* productKey;
    };
    // MSSQLSERVER outside cluster mode gives the server text "(local)". In cluster mode the server
    // is the host part alone, and the product key takes the target as written, keeping its case.
    const Case cases[] = {
        {"SQLHOST\\MSSQLSERVER", 0, "(local)", "VexilMSSQL"},
        {"SQLHOST\\mssqlserver", 1, "SQLHOST", "VexilMSSQL$SQLHOST\\mssqlserver"},
        {"SQLHOST\\INST1", 0, "SQLHOST\\INST1", "VexilMSSQL"},
        {"SQLHOST", 0x101, "SQLHOST", "VexilMSSQL$SQLHOST"},  // only the low byte of the flags counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // Each case enters again, replacing the previous case's target and product key.
        ASSERT_EQ(init(c.target, c.flags), 1);
        // Removing the log first keeps a line left by an earlier case from satisfying this case's
        // search.
        std::filesystem::remove(drive() + "/debug.log");
        const std::string debugLog = debugLogOnDrive(9, "debug.log");
        // The server text is the first field of an ODBC error report.
        lib.get<int(int, const char*, void*, std::uint32_t, short)>("LogError")(-1, "step", nullptr, 0, 0);
        EXPECT_NE(readFile(debugLog).find(std::string(c.server) + ":step - Error: Returned [-1] (no further "
                                                                  "information is available)"),
                  std::string::npos)
            << readFile(debugLog);
        // Writing a probe value shows which product key this target selects: that key must exist
        // afterwards.
        lib.get<int(const char*, const char*, std::uint32_t)>("MyWriteProfileDWORD")("Probe", "Here", 1);
        EXPECT_TRUE(
            Vexil::WinRegistry(Vexil::HKEY_LOCAL_MACHINE, productRoot + c.productKey + "\\Probe").keyExists(""));
    }
}

TEST_F(OlderAgentLibraryTest, ObjectivesDecodeIntoTheirRecord)
{
    // Plain objective text; with the protected form the value read in this test would fail with
    // code 9.
    setConfig("UnencryptedObj", 1);
    // criticality, event ids, general match, flags, users, general exclude, instance, database, login type, user,
    // password, database exclude, databases, include SELECT, status
    setObjective(1, "3\t14,15,20|\t*abc*\t5\tBob,[CORP\\dba]\t1\t\t\t1\tsa\tsecret\t1\tdb1,db2\t1\tACTIVE");
    // Objective 2 gives its criticality as a word, a login of type 2 with a user and a password,
    // and an explicit instance.
    setObjective(2, "critical\t140\t*\t0\t\t0\tSQLHOST\\INST1\tsales\t2\tauditor\tpw\t0\t\t0\t");
    ASSERT_EQ(init(), 1);

    ObjectiveSettings o;
    // Token trace for objective 1: "3" reads as Priority. In "14,15,20|" the text before the bar
    // is kept, and the full list ends in a comma. "*abc*" loses its stars and, with the general
    // exclude token 1, becomes an Exclude match. Flags 5 are 1 (users excluded) plus 4 (service
    // account rule). The empty instance and database become (local) and master. Login type 1 is
    // Login_Local.
    ASSERT_EQ(readObjective(1, o), 0);
    EXPECT_EQ(field(o.criticality), "Priority");
    EXPECT_EQ(field(o.categories), ",Logon_Logoff");
    EXPECT_EQ(field(o.eventIds), "14,15,20,");
    EXPECT_EQ(field(o.eventIdsBeforeBar), "14,15,20");
    EXPECT_EQ(field(o.generalMatch), "abc");
    EXPECT_EQ(field(o.generalMatchType), "Exclude");
    EXPECT_EQ(field(o.userList), "Bob,[CORP\\dba]");
    EXPECT_EQ(field(o.userMatchType), "Exclude");
    EXPECT_EQ(o.usersExcluded, 1);
    EXPECT_EQ(o.serviceAccountRule, 1);
    EXPECT_EQ(o.flag2, 0);
    EXPECT_EQ(field(o.sqlInstance), "(local)");
    EXPECT_EQ(field(o.database), "master");
    EXPECT_EQ(field(o.loginType), "Login_Local");
    EXPECT_EQ(field(o.loginUser), "") << "a local login keeps no user or password";
    EXPECT_EQ(field(o.loginPassword), "");
    EXPECT_EQ(field(o.databaseMatchType), "Exclude");
    EXPECT_EQ(field(o.databaseList), "db1,db2");
    EXPECT_EQ(o.includeSelect, 1);
    // The status token ACTIVE still leaves persistent at 0; persistent is 1 only for the objective
    // read from the PersistentObj key below.
    EXPECT_EQ(o.persistent, 0);

    ASSERT_EQ(readObjective(2, o), 0);
    EXPECT_EQ(field(o.criticality), "Clear");
    EXPECT_EQ(field(o.categories), ",SQL_Events") << "the older substring rule finds 40 in 140";
    EXPECT_EQ(field(o.eventIdsBeforeBar), "");
    EXPECT_EQ(field(o.generalMatch), "");
    EXPECT_EQ(field(o.loginType), "Login_User");
    EXPECT_EQ(field(o.loginUser), "auditor");
    EXPECT_EQ(field(o.loginPassword), "pw");
    EXPECT_EQ(field(o.sqlInstance), "SQLHOST\\INST1");

    using Text = char*(int);
    // The text getters return copies that the caller frees through the library, as takeText does;
    // an undefined objective gives null.
    EXPECT_EQ(takeText(lib.get<Text>("GetObjUser")(2)), "auditor");
    EXPECT_EQ(takeText(lib.get<Text>("GetObjPassword")(2)), "pw");
    EXPECT_EQ(lib.get<Text>("GetObjUser")(9), nullptr);
    // UseServiceAccount follows flag 4: objective 1 has it, objective 2 does not, and an undefined
    // objective answers 0.
    EXPECT_EQ(lib.get<int(int)>("UseServiceAccount")(1), 1);
    EXPECT_EQ(lib.get<int(int)>("UseServiceAccount")(2), 0);
    EXPECT_EQ(lib.get<int(int)>("UseServiceAccount")(9), 0);
    EXPECT_TRUE(lib.get<bool(int)>("CheckObjective")(2));
    EXPECT_FALSE(lib.get<bool(int)>("CheckObjective")(9));
}

TEST_F(OlderAgentLibraryTest, ObjectiveFailuresGiveTheirCodes)
{
    ObjectiveSettings o;
    // Plain form.
    setConfig("UnencryptedObj", 1);
    ASSERT_EQ(init(), 1);
    EXPECT_EQ(readObjective(1, o), 17) << "no Objective key";
    setObjective(1, "1\t14\t\t0\t\t0\t\t\t\t\t\t\t\t\t");
    // The key exists now but holds no Objective2 value.
    EXPECT_EQ(readObjective(2, o), 16);
    setDword(productRoot + "VexilMSSQL\\Objective", "Objective2", 5);
    EXPECT_EQ(readObjective(2, o), 12) << "wrong type";
    // 257 event-id characters go past the limit of 256 by one.
    setObjective(3, "1\t" + std::string(257, '1') + "\t\t0\t\t0\t\t\t\t\t\t\t\t\t");
    EXPECT_EQ(readObjective(3, o), 18) << "event ids longer than 256";
    // 15141 characters are more than the value read accepts, which gives the same code as a wrong
    // type.
    setObjective(4, std::string(15141, 'x'));
    EXPECT_EQ(readObjective(4, o), 12) << "too long";

    // Persistent objectives follow the regular ones, numbered from 0 in their own key.
    setConfig("PersistentObj", 1);
    // A new entry takes PersistentObj into account.
    ASSERT_EQ(init(), 1);
    // Regular objectives are now 1 to 3 (1 was written above); objective 4 is written and then
    // deleted, so number 4 is the first one past the regular objectives.
    setObjective(2, "1\t14\t\t0\t\t0\t\t\t\t\t\t\t\t\t");
    setObjective(3, "1\t15\t\t0\t\t0\t\t\t\t\t\t\t\t\t");
    setObjective(4, "");
    Vexil::WinRegistry(Vexil::HKEY_LOCAL_MACHINE, productRoot + "VexilMSSQL\\Objective").openKey();
    {
        Vexil::RegistryKey key =
            Vexil::WinRegistry(Vexil::HKEY_LOCAL_MACHINE, productRoot + "VexilMSSQL\\Objective").openKey();
        ASSERT_TRUE(Vexil::WinRegistry::deleteValue(key, "Objective4"));
    }
    EXPECT_EQ(readObjective(4, o), 15) << "no PersistentObj key";
    setObjective(0, "4\t20\t\t0\t\t0\t\t\t\t\t\t\t\t\t", "PersistentObj");
    // Number 4 maps to persistent value 0: the count starts again at 0 after the last regular
    // number, 3.
    ASSERT_EQ(readObjective(4, o), 0);
    EXPECT_EQ(o.persistent, 1);
    EXPECT_EQ(field(o.eventIds), "20");
    // Criticality token 4 reads as Critical.
    EXPECT_EQ(field(o.criticality), "Critical");
    EXPECT_EQ(readObjective(5, o), 14) << "persistent value 1 missing";
    // The lowest number reads no value of another number (its persistent number is computed without overflow).
    setObjective(2147483647, "4\t20\t\t0\t\t0\t\t\t\t\t\t\t\t\t", "PersistentObj");
    EXPECT_EQ(readObjective(INT_MIN, o), 14);

    // An objective the installation wrote encrypted (it carries a login) is protected to this decoder, not an
    // objective of empty tokens.
    std::string encrypted;
    // Encrypted with the built-in key in the form the installation writes; with UnencryptedObj
    // still 1 the library answers 9 instead of reading empty tokens.
    ASSERT_TRUE(Vexil::encryptObjectiveValueWithRandomIv("1\t14\t\t0\t\t0\t(local)\tmaster\t2\tsa\tpw\t\t\t\t",
                                                         encrypted, Vexil::ObjectiveKey::builtIn()));
    setObjective(1, encrypted);
    EXPECT_EQ(readObjective(1, o), 9);
    EXPECT_FALSE(lib.get<bool(int)>("CheckObjective")(1));

    // Protected form: the data protection of older versions has no counterpart here.
    setConfig("UnencryptedObj", 0);
    ASSERT_EQ(init(), 1);
    // With the protected form every value is refused with 9, except an empty one, which fails
    // earlier with 5.
    EXPECT_EQ(readObjective(1, o), 9);
    setObjective(6, "");
    EXPECT_EQ(readObjective(6, o), 5) << "zero length";
}

// --- Log writer, heartbeat lines and network sending ------------------------------------------------------------

TEST_F(OlderAgentLibraryTest, HeartbeatLinesReachUdpAndTcpListenersByteForByte)
{
    // Runs once over UDP and once over TCP, with fresh settings and a fresh entry each time.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        SCOPED_TRACE(type == SOCK_DGRAM ? "UDP" : "TCP");
        Listener listener(type);
        setNetwork("DestPort", listener.port);
        setNetwork("SocketType", type == SOCK_DGRAM ? 0 : 1);
        setText(productRoot + "VexilMSSQL\\Network", "Destination", "127.0.0.1,xy,localhost");
        setConfigText("Clientname", "client.example");
        // With the agent log on, kind 1 is sent as ServiceLog and kind 8 as HeartBeat, while kind
        // 2 is not sent at all.
        setConfig("AgentLog", 1);
        // A null source puts the agent name in the source field.
        ASSERT_EQ(init("SQLHOST", 0, nullptr), 1);

        // CR and LF each become a space and the trailing spaces are dropped, so "50% done\r\nnext
        // " arrives as "50% done  next".
        debugMsg(1, "50% done\r\nnext  ");
        debugMsg(2, "not forwarded");
        debugMsg(8, "beat");
        // The date and time fields, each followed by a tab, written as regular-expression text.
        const std::string stamp = "\\d{4}-\\d{2}-\\d{2}\\t\\d{2}:\\d{2}:\\d{2}\\t";
        const std::string line1 =
            "client\\.example\\tAgentHeartBeat\\t" + stamp + "VexilMSSQL\\t5\\.8\\.1\\tServiceLog\\t50% done  next\\n";
        const std::string line2 =
            "client\\.example\\tAgentHeartBeat\\t" + stamp + "VexilMSSQL\\t5\\.8\\.1\\tHeartBeat\\tbeat\\n";
        std::string got;
        std::regex whole;
        if (type == SOCK_DGRAM) {
            // Both destinations (the two-letter entry is skipped) get each forwarded line, one datagram each.
            got = listener.receiveLines(4);
            // UDP order: both copies of the first line, then both copies of the second, each
            // followed by the '|' marker.
            whole = std::regex("(" + line1 + "\\|){2}(" + line2 + "\\|){2}");
        } else {
            // One connection per destination, each carrying both lines.
            got = listener.receiveLines(2);
            // The first destination's connection is closed so that the second destination's
            // connection is accepted next.
            listener.nextPeer();
            got += listener.receiveLines(2);
            whole = std::regex("(" + line1 + line2 + "){2}");
        }
        EXPECT_TRUE(std::regex_match(got, whole)) << got;
    }
}

TEST_F(OlderAgentLibraryTest, HeaderAndDelimiterShapeTheLine)
{
    Listener listener(SOCK_DGRAM);
    setNetwork("DestPort", listener.port);
    // The delimiter takes the place of every tab between fields.
    setConfigText("Delimiter", "|");
    ASSERT_EQ(init("SQLHOST", 0, "Source"), 1);
    using Header = int(const char*, const char*);
    // The header replaces the client name as the first field; the second argument does not appear
    // in the line.
    ASSERT_EQ(lib.get<Header>("RegisterHeader")("my header", "unused"), 1);
    // A null header is refused with 0 and leaves "my header" in place.
    EXPECT_EQ(lib.get<Header>("RegisterHeader")(nullptr, "unused"), 0);
    // Texts past their room are refused whole; the header stays.
    EXPECT_EQ(lib.get<Header>("RegisterHeader")(std::string(600, 'h').c_str(), "unused"), 0);
    // A second text of 300 characters is refused as well, even with a short header.
    EXPECT_EQ(lib.get<Header>("RegisterHeader")("other header", std::string(300, 's').c_str()), 0);
    debugMsg(8, "tick");
    // One datagram, so the expected text ends with the '|' marker after the line feed.
    const std::string got = listener.receiveLines(1);
    EXPECT_TRUE(
        std::regex_match(got, std::regex("my header\\|AgentHeartBeat\\|\\d{4}-\\d{2}-\\d{2}\\|\\d{2}:\\d{2}:\\d{2}"
                                         "\\|Source\\|5\\.8\\.1\\|HeartBeat\\|tick\\n\\|")))
        << got;
}

TEST_F(OlderAgentLibraryTest, UndeliveredLinesWaitInTheCacheAndFollowTheNextDeliveredLine)
{
    // The probe reserves a free port and is closed at once, so nothing listens there while the
    // lines are sent.
    std::uint16_t port = 0;
    {
        Listener probe(SOCK_STREAM);
        port = probe.port;
    }
    setNetwork("DestPort", port);
    setNetwork("SocketType", 1);
    // A cache size of 1 gives the 1 MiB cache that the comment below counts in line buffers.
    setNetwork("CacheSizeM", 1);
    setConfig("AgentLog", 1);
    setConfigText("Clientname", "h");
    // Lines a previous run left in its cache file come first.
    std::filesystem::create_directories(drive() + "/cache");
    setConfigText("CachePath", "C:\\cache");
    // Two lines from an earlier run; they join the cache at entry and the file is removed.
    writeFile(drive() + "/cache/VexilMSSQL.cache.txt", "left over 1\nleft over 2\n");
    ASSERT_EQ(init("SQLHOST"), 1);
    EXPECT_FALSE(std::filesystem::exists(drive() + "/cache/VexilMSSQL.cache.txt")) << "read and deleted";

    // 1 MiB holds 128 line buffers: at most 127 lines stay, the oldest dropped first.
    for (int i = 1; i <= 130; ++i) debugMsg(1, ("line " + std::to_string(i)).c_str());

    // Takes over the probe's port; SO_REUSEADDR in Listener allows the rebind.
    Listener listener(SOCK_STREAM, port);
    debugMsg(1, "back");
    // 101 lines: the new one plus 100 of the cached ones.
    const std::string got = listener.receiveLines(101);
    std::vector<std::string> texts;
    for (std::size_t start = 0; start < got.size();) {
        std::size_t end = got.find('\n', start);
        const std::string line = got.substr(start, end - start);
        // Keeps the text after the last tab, which is the message field; a line without a tab
        // gives npos, and npos + 1 wraps to 0, so the whole line is kept.
        texts.push_back(line.substr(line.rfind('\t') + 1));
        start = end + 1;
    }
    // The new line, then 100 cached lines, oldest first: "line 4" onwards (1 to 3 and the left-overs were dropped).
    ASSERT_EQ(texts.size(), 101u) << got.substr(0, 400);
    EXPECT_EQ(texts[0], "back");
    EXPECT_EQ(texts[1], "line 4");
    EXPECT_EQ(texts[100], "line 103");
}

TEST_F(OlderAgentLibraryTest, RepeatedLinesBlockTheirKindAtLevelZeroOnly)
{
    ASSERT_EQ(init(), 1);
    // Level 0 is the level at which repeated lines are guarded against.
    const std::string debugLog = debugLogOnDrive(0, "debug.log");
    // The same kind and text three times: the first two print, the third turns into the warning
    // and blocks kind 4, so even the different fourth text of that kind is dropped.
    for (int i = 0; i < 3; ++i) debugMsg(4, "same line");
    debugMsg(4, "dropped for ten minutes");
    debugMsg(1, "another kind still prints");
    const std::string text = readFile(debugLog);
    // Counts matches stepping one character on, so overlapping occurrences are counted too.
    auto count = [&text](const std::string& what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("): same line\n"), 2u) << text;
    EXPECT_EQ(count("WARNING: Repeat message detected, blocking for 10 mins to prevent flooding: [same line]"), 1u);
    EXPECT_EQ(count("dropped for ten minutes"), 0u);
    EXPECT_EQ(count("another kind still prints"), 1u);
    // Debug line format: the agent name and version in brackets, a number, the local date and
    // time, then the text.
    EXPECT_TRUE(std::regex_search(text, std::regex("\\[VexilMSSQL 5\\.8\\.1\\]\\(\\d+ - \\d{4}-\\d{2}-\\d{2} "
                                                   "\\d{2}:\\d{2}:\\d{2}\\): same line\\n")));
    // Every line reaches the library's own install log, blocked ones too.
    EXPECT_NE(readFile(work.file("VexilMSSQL_install.log")).find("dropped for ten minutes\n"), std::string::npos);

    // At level 1 nothing is blocked.
    ASSERT_EQ(init(), 1);
    // A second log file, so the counts here are not mixed with those of the first file.
    const std::string second = debugLogOnDrive(1, "second.log");
    for (int i = 0; i < 5; ++i) debugMsg(1, "again");
    const std::string again = readFile(second);
    std::size_t n = 0;
    for (std::size_t at = again.find("): again\n"); at != std::string::npos; at = again.find("): again\n", at + 1)) ++n;
    EXPECT_EQ(n, 5u);
}

// The debug log's path is a Windows path on this host's drives; one that leads elsewhere opens nothing.
TEST_F(OlderAgentLibraryTest, DebugLogPathsStayOnTheHostsDrives)
{
    ASSERT_EQ(init(), 1);
    const std::string outside = work.file("outside.log");  // a path of this machine, not of the host's drives
    std::filesystem::create_directories(drive() + "/logs");
    // Creates the folder that the rooted local path maps to below drive C, so that case can open
    // its file.
    std::filesystem::create_directories(drive() + work.path());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"C:\\logs\\debug.log", drive() + "/logs/debug.log"},
        {"C:\\..\\..\\top.log", drive() + "/top.log"},  // ".." ends at the drive's root
        {outside, drive() + outside},                       // a rooted path lies on drive C
        {"..\\relative.log", ""},
        {"../relative.log", ""},
        {"C:\\link.log", ""},  // a link to the file outside
    };
    // The link points at the local outside path, which must never come into existence.
    std::filesystem::create_symlink(outside, drive() + "/link.log");
    for (const auto& [path, local] : cases) {
        SCOPED_TRACE(path);
        // Each case reconfigures the log and then writes; cases with an empty expectation are
        // judged only by the checks after the loop.
        debugConfig(9, path);
        debugMsg(1, "into the debug log");
        if (!local.empty()) {
            EXPECT_NE(readFile(local).find("into the debug log"), std::string::npos);
        }
    }
    // Neither the link's target nor a file above the work folder was created by the relative
    // forms.
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_FALSE(std::filesystem::exists(work.path() + "/../relative.log"));
    // No file named after a Windows path in the current folder.
    for (const auto& entry : std::filesystem::directory_iterator(work.path()))
        EXPECT_EQ(entry.path().filename().string().find('\\'), std::string::npos) << entry.path();
}

TEST_F(OlderAgentLibraryTest, OutputFilesAreNamedByDateAndTheAgentLogReceivesSentLines)
{
    std::filesystem::create_directories(drive() + "/out");
    // File export writes the audit files under OutputFilePath; the trailing backslash is accepted.
    setConfig("FileExport", 1);
    setConfigText("OutputFilePath", "C:\\out\\");
    setConfig("AgentLog", 1);
    setConfigText("Clientname", "h");
    Listener collector(SOCK_DGRAM);
    setNetwork("DestPort", collector.port);
    // Flags 6 leave bit 1 clear, so this is not cluster mode; a target without an instance puts
    // the default instance name MSSQLSERVER in the audit file name.
    ASSERT_EQ(init("SQLHOST", 6), 1);
    debugMsg(1, "into the file");
    const std::string day = today();
    // The agent log's name has an empty part between its two dashes; files are numbered from 001
    // within each day.
    const std::string agentLog = drive() + "/out/VexilMSSQL-AgentLog--" + day + "-001.log";
    EXPECT_TRUE(std::filesystem::exists(drive() + "/out/VexilMSSQL-MSSQLSERVER-" + day + "-001.log"));
    ASSERT_TRUE(std::filesystem::exists(agentLog));
    EXPECT_NE(readFile(agentLog).find("\tServiceLog\tinto the file\n"), std::string::npos);
}

TEST_F(OlderAgentLibraryTest, OutputFilesAreNeverWrittenThroughALink)
{
    std::filesystem::create_directories(drive() + "/out");
    setConfig("FileExport", 1);
    setConfigText("OutputFilePath", "C:\\out\\");
    setConfig("AgentLog", 1);
    Listener collector(SOCK_DGRAM);
    setNetwork("DestPort", collector.port);
    // Links, dangling, at the first names of the day: what they name lies outside the host's drives.
    Vexil::test::TempDir outside;
    const std::string day = today();
    const std::string agentLog = drive() + "/out/VexilMSSQL-AgentLog--" + day + "-";
    const std::string audit = drive() + "/out/VexilMSSQL-MSSQLSERVER-" + day + "-";
    // Dangling links: their targets lie in an empty folder, so any file created through them would
    // appear there.
    std::filesystem::create_symlink(outside.file("agent-log"), agentLog + "001.log");
    std::filesystem::create_symlink(outside.file("audit"), audit + "001.log");
    ASSERT_EQ(init("SQLHOST", 6), 1);
    debugMsg(1, "into the file");
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
    // The names are taken: the next ones of the day are the agent's own files.
    EXPECT_NE(readFile(agentLog + "002.log").find("\tServiceLog\tinto the file\n"), std::string::npos);
    for (const std::string& file : {agentLog + "002.log", audit + "002.log"}) {
        struct stat made {};
        // lstat, so that a link at the name is seen as a link and fails the regular-file check.
        ASSERT_EQ(::lstat(file.c_str(), &made), 0) << file;
        EXPECT_TRUE(S_ISREG(made.st_mode)) << file;
        // Files the library makes are read-write for their owner only.
        EXPECT_EQ(made.st_mode & 0777, 0600u) << file;
    }
}

TEST_F(OlderAgentLibraryTest, OwnLogsAreMadePrivateAndFilesOfAnotherUserAreNeverWritten)
{
    // In a folder everybody may write (sticky, as a shared folder is), another user made the install log first.
    const bool asRoot = ::geteuid() == 0;
    const std::string planted = work.file("VexilMSSQL_install.log");
    if (asRoot) {
        std::filesystem::permissions(work.path(), std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
        writeFile(planted, "");
        ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
        // 65534 serves as the other user's uid and gid.
        ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    }
    // A debug log of the agent's own, made open to others by an earlier version.
    const std::string debugLog = drive() + "/debug.log";
    writeFile(debugLog, "earlier\n");
    // A file of the agent's own that others can read; writing to it must also tighten its mode to
    // 0600.
    ASSERT_EQ(::chmod(debugLog.c_str(), 0644), 0);
    ASSERT_EQ(init(), 1);
    debugConfig(1, "C:\\debug.log");
    debugMsg(1, "a line of the agent");
    EXPECT_NE(readFile(debugLog).find("a line of the agent"), std::string::npos);
    struct stat own {};
    ASSERT_EQ(::stat(debugLog.c_str(), &own), 0);
    EXPECT_EQ(own.st_mode & 0777, 0600u);
    // Non-root runs stop here, after the checks that need no other user.
    if (!asRoot) GTEST_SKIP() << "a file of another user can be made only as root (chown)";
    EXPECT_EQ(readFile(planted), "");

    // The debug log asked for in a shared folder, where another user made that file first.
    const std::string shared = drive() + "/shared";
    std::filesystem::create_directories(shared);
    std::filesystem::permissions(shared, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    writeFile(shared + "/debug.log", "");
    ASSERT_EQ(::chmod((shared + "/debug.log").c_str(), 0666), 0);
    ASSERT_EQ(::chown((shared + "/debug.log").c_str(), 65534, 65534), 0);
    debugConfig(1, "C:\\shared\\debug.log");
    debugMsg(1, "not for another user");
    // The other user's file stays empty: the line is not written there.
    EXPECT_EQ(readFile(shared + "/debug.log"), "");
}

// --- Trace definition files and ODBC --------------------------------------------------------------------------

std::string u16(std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// Little-endian 32-bit value, lowest byte first, like u16 above.
std::string u32(std::uint32_t v)
{
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}
// Each byte becomes one 16-bit unit and a zero unit ends the text, so the tests pass ASCII only;
// "db1" gives 8 bytes, the length that its filter record carries.
std::string wideText(const std::string& text)
{
    std::string out;
    for (char c : text) out += u16(static_cast<unsigned char>(c));
    return out + u16(0);
}
// The 21 column numbers that each event record lists after its id and that the trailer repeats.
const std::uint16_t columns[] = {1, 4, 6, 8, 10, 11, 12, 14, 19, 21, 23, 27, 31, 34, 35, 38, 39, 40, 42, 51, 64};

// One event record: a 3-byte marker, the 2-byte id, then the 21 columns, so 3 + 2 + 42 = 47 bytes.
std::string eventRecord(std::uint16_t id)
{
    std::string out = "\xFC\xFF\x2C" + u16(id);
    for (auto c : columns) out += u16(c);
    return out;
}

// The event class ids of a written file.
std::vector<int> eventIds(const std::string& file)
{
    std::vector<int> ids;
    // Records start after the 659-byte header and are 47 bytes each; reading stops where the
    // two-byte record marker is missing or fewer than 47 bytes remain. The id is bytes 3 and 4 of
    // the record, little-endian.
    for (std::size_t at = 659; at + 47 <= file.size() && file.compare(at, 2, "\xFC\xFF") == 0; at += 47)
        ids.push_back(static_cast<unsigned char>(file[at + 3]) | static_cast<unsigned char>(file[at + 4]) << 8);
    return ids;
}

class TraceDefinitionTest : public OlderAgentLibraryTest {
protected:
    TraceDefinitionTest()
    {
        // Objectives here are plain text, and the folder that BuildTDF writes into exists before
        // any test runs.
        setConfig("UnencryptedObj", 1);
        std::filesystem::create_directories(drive() + "/Program Files/VexilMSSQL");
    }
    // The objective with the given event ids, user list, databases and include-SELECT flag, written as number 1.
    std::string build(const std::string& events, const std::string& users = "", const std::string& databases = "",
                      const std::string& includeSelect = "1", const std::string& flags = "0")
    {
        // Fifteen tab-separated tokens in the order listed in ObjectivesDecodeIntoTheirRecord; the
        // event ids, flags, user list, databases and include-SELECT flag vary, and the rest stay
        // fixed.
        setObjective(1, "1\t" + events + "\t\t" + flags + "\t" + users + "\t0\t\t\t\t\t\t0\t" + databases + "\t" +
                            includeSelect + "\t");
        // A fresh entry for every build, so the library starts from the current settings; a failed
        // entry gives an empty file text.
        if (init() != 1) return "";
        const std::string path = takeText(lib.get<char*(int)>("BuildTDF")(1));
        // The file name joins the objective number and the instance INST1 of the default target.
        EXPECT_EQ(path, "C:\\Program Files\\VexilMSSQL\\VexilObj_1INST1.tdf");
        return readFile(drive() + "/Program Files/VexilMSSQL/VexilObj_1INST1.tdf");
    }
};

TEST_F(TraceDefinitionTest, FileIsWrittenByteForByte)
{
    std::string expected = "\xFF\xFE\x90\x02" + u16(9);
    for (char c : std::string("Microsoft SQL Server")) expected += u16(static_cast<unsigned char>(c));
    expected += std::string(344, '\0') + u16(9) + std::string(262, '\0') + "\xFA\xFB\xED\xFB" + std::string(1, '\0');
    // Header size trace: 4 + 2 + 40 for the 20-character wide name, then 344, 2, 262, 4 and 1,
    // giving 659, the offset at which eventIds starts reading.
    ASSERT_EQ(expected.size(), 659u);
    expected += eventRecord(14) + eventRecord(15) + eventRecord(20);
    // After the event records comes a 3-byte marker and then the column list again.
    expected += "\xFC\xFB\x2A";
    for (auto c : columns) expected += u16(c);
    // Trailer: the byte after FB FB is the length of what follows, 45 here: a 2-byte column
    // number, a one-byte code, a 4-byte length of 38 and the 19-unit text.
    expected += "\xFB\xFB\x2D" + u16(10) + "\x07" + u32(38) + wideText("VexilMSSQL Service");
    EXPECT_EQ(build("14,15,20"), expected);
}

TEST_F(TraceDefinitionTest, EventTokensSelectClasses)
{
    struct Case {
        const char* events;
        std::vector<int> ids;
    };
    // Every id from 0 to 202 except 15, the expected result of "*,-15".
    std::vector<int> allBut15;
    for (int i = 0; i <= 202; ++i)
        if (i != 15) allBut15.push_back(i);
    // Ids come back in ascending order whatever the token order, so loginout's 14, 15 and 20 come
    // before the range; the last case's five tokens yield only 14, 33 and 67.
    const Case cases[] = {
        {"*,-15", allBut15},
        {"[100-105],loginout", {14, 15, 20, 100, 101, 102, 103, 104, 105}},
        {"[300-250]", {202}},
        {"login,query-exception,-,,999", {14, 33, 67}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.events);
        EXPECT_EQ(eventIds(build(c.events)), c.ids);
    }
}

TEST_F(TraceDefinitionTest, FiltersFollowDatabasesUsersAndSelect)
{
    // The fixed trailer record that every file ends with, as in FileIsWrittenByteForByte.
    const std::string tail = u16(10) + "\x07" + u32(38) + wideText("VexilMSSQL Service");
    // Two 15-byte records of column 19 (2 + 1 + 4 + 8 each), written when include-SELECT is 0.
    const std::string permissions = u16(19) + "\x01" + u32(8) + std::string("\x01\0\0\0\0\0\0\0", 8) + u16(19) +
                                    "\x01" + u32(8) + std::string("\0\x10\0\0\0\0\0\0", 8);
    std::string file = build("14", "", "", "0");
    // Trace: the 30 bytes of those records plus the 45-byte tail give the length byte 75, and with
    // FB FB and that byte, the last 78 bytes of the file.
    EXPECT_EQ(file.substr(file.size() - 78), "\xFB\xFB" + std::string(1, static_cast<char>(75)) + permissions + tail);

    // Databases in list order, users in the set's ascending order, lower case; flag 1 of token 3 excludes users.
    file = build("14", "Zed,bob,pat*", "db1,d\"b2", "1", "1");
    // Database records come first, in list order; the quote in d"b2 is written as a space.
    const std::string db1 = u16(35) + "\x06" + u32(8) + wideText("db1");
    const std::string db2 = u16(35) + "\x06" + u32(10) + wideText("d b2");
    // User names are lower-cased and sorted, so bob comes before zed; the wildcard entry pat*
    // yields no record, and include-SELECT 1 adds no column-19 records.
    const std::string bob = u16(11) + "\x07" + u32(8) + wideText("bob");
    const std::string zed = u16(11) + "\x07" + u32(8) + wideText("zed");
    const std::string records = db1 + db2 + bob + zed + tail;
    // Records total 15 + 17 + 15 + 15 + 45 = 107, below 255, so one length byte is enough.
    EXPECT_EQ(file.substr(file.size() - records.size() - 3),
              "\xFB\xFB" + std::string(1, static_cast<char>(records.size())) + records);

    // 255 bytes of records or more: FF and a 32-bit length.
    std::string many;
    // user0 to user19 joined make 129 characters, so the substr keeps them all.
    for (int i = 0; i < 20; ++i) many += (i ? "," : "") + std::string("user") + std::to_string(i);
    // Ten 19-byte records for the five-character names and ten 21-byte records for the
    // six-character ones make 400 bytes, plus the 45-byte tail: past the one-byte form.
    file = build("14", many.substr(0, 255));
    const std::size_t header = file.find("\xFB\xFB\xFF");
    ASSERT_NE(header, std::string::npos);
    std::uint32_t length = 0;
    std::memcpy(&length, file.data() + header + 3, 4);
    // The 32-bit length, copied in host byte order, must reach exactly to the end of the file.
    EXPECT_EQ(header + 7 + length, file.size());
}

TEST_F(TraceDefinitionTest, UndecodableObjectiveLeavesNoResult)
{
    ASSERT_EQ(init(), 1);
    // No objective 7 exists, so BuildTDF answers null and writes no file.
    EXPECT_EQ(lib.get<char*(int)>("BuildTDF")(7), nullptr);
    EXPECT_FALSE(std::filesystem::exists(drive() + "/Program Files/VexilMSSQL/VexilObj_7INST1.tdf"));
}

// A definition file that is a link to a file elsewhere, or that has a name elsewhere as well, is replaced by a file
// of its own; the other file is neither truncated nor written, for an objective that exists or not. A file made is
// its owner's only.
TEST_F(TraceDefinitionTest, FileIsNeverWrittenThroughALink)
{
    const std::string folder = drive() + "/Program Files/VexilMSSQL/";
    // A normal build first, to check the mode of a file that the library makes.
    EXPECT_FALSE(build("14").empty());
    struct stat made {};
    ASSERT_EQ(stat((folder + "VexilObj_1INST1.tdf").c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0600u);

    const std::string outside = root.path() + "/outside.txt";
    writeFile(outside, "kept");
    // Both link kinds, at the name of an existing objective (1) and at the name of an undefined
    // one (7).
    for (const bool hard : {false, true}) {
        for (int number : {1, 7}) {
            SCOPED_TRACE(std::to_string(number) + (hard ? " hard link" : " symbolic link"));
            const std::string file = folder + "VexilObj_" + std::to_string(number) + "INST1.tdf";
            std::filesystem::remove(file);
            if (hard) std::filesystem::create_hard_link(outside, file);
            else std::filesystem::create_symlink(outside, file);
            // The call happens whether or not the objective exists, so even a failed build must
            // leave the linked file as it was.
            char* path = lib.get<char*(int)>("BuildTDF")(number);
            EXPECT_EQ(readFile(outside), "kept");
            if (number == 7) {
                EXPECT_EQ(path, nullptr);
                continue;
            }
            EXPECT_EQ(takeText(path), "C:\\Program Files\\VexilMSSQL\\VexilObj_1INST1.tdf");
            ASSERT_EQ(lstat(file.c_str(), &made), 0);
            EXPECT_TRUE(S_ISREG(made.st_mode));
            // A link count of one: a new file took the name instead of the build writing into the
            // file that outside.txt also names.
            EXPECT_EQ(made.st_nlink, 1u);
            EXPECT_EQ(made.st_mode & 0777, 0600u);
        }
    }
}

// The library's own install log in the current folder: never written through a link, nor into a file that has a
// name elsewhere as well; made owner-only.
TEST_F(OlderAgentLibraryTest, OwnInstallLogIsNeverWrittenThroughALink)
{
    Vexil::test::TempDir outside;
    const std::string victim = outside.file("victim");
    writeFile(victim, "kept");
    const std::string log = work.file("VexilMSSQL_install.log");
    // First a symbolic link at the log's name before the entry, then a hard link after it, both to
    // the victim.
    std::filesystem::create_symlink(victim, log);
    ASSERT_EQ(init(), 1);
    debugMsg(1, "through the link");
    std::filesystem::remove(log);
    std::filesystem::create_hard_link(victim, log);
    debugMsg(1, "into the other name");
    EXPECT_EQ(readFile(victim), "kept");
    // With the name free, the next line creates the log afresh.
    std::filesystem::remove(log);
    debugMsg(1, "into a file of its own");
    EXPECT_NE(readFile(log).find("into a file of its own"), std::string::npos);
    struct stat made {};
    ASSERT_EQ(stat(log.c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 0777, 0600u);
}

// Roles are read over the objective's own ODBC connection; the role goes as a bound parameter.
TEST_F(OlderAgentLibraryTest, RoleMembersComeFromTheServerAsBoundParameterQueries)
{
    // Installs the scripted driver under the name SQL Server; each statement entry matches SQL by
    // pattern and by bound parameter values.
    Vexil::test::ScriptedOdbc odbc({"SQL Server"});
    odbc.setScript(R"({"server": {"dbms_ver": "15.00.2000"},
        "statements": [{"like": "SELECT SUSER_NAME(*", "params": ["sysadmin"],
                        "result": {"columns": ["User:varchar", "type:char"],
                                   "rows": [["sa", "S"], ["Joe", "U"], ["Jo'e", "U"], ["nested", "R"]]}},
                       {"like": "SELECT SUSER_NAME(*", "params": ["nested"],
                        "result": {"columns": ["User:varchar", "type:char"], "rows": [["Deep", "S"]]}}]})");
    setConfig("UnencryptedObj", 1);
    // Users: two braced roles and a plain name; login type 2 with user auditor and a password that
    // holds ';' and '}'.
    setObjective(1, "1\t14\t\t0\t{sysadmin},{sys1admin},Plain\t0\t\tsales\t2\tauditor\tp;w}x\t0\t\t1\t");
    ASSERT_EQ(init("SQLHOST\\INST1"), 1);
    MemberSet set;
    // Role members come back lower-cased; the row of type R is a role whose own members are looked
    // up in turn and added, while that role's name does not join the set.
    lib.get<void(MemberSet*, int, const char*)>("GroupCheckAndEnum")(&set, 1, "");
    EXPECT_EQ(set, (MemberSet{{u"deep", 1}, {u"jo'e", 1}, {u"joe", 1}, {u"plain", 1}, {u"sa", 1}}));

    const auto connects = odbc.calls("connect");
    ASSERT_FALSE(connects.empty());
    // The connection uses the objective's target, user, password and database.
    EXPECT_EQ(connects[0].attributes.at("server"), "SQLHOST\\INST1");
    EXPECT_EQ(connects[0].attributes.at("uid"), "auditor");
    EXPECT_EQ(connects[0].attributes.at("pwd"), "p;w}x") << "a braced value adds no attribute";
    EXPECT_EQ(connects[0].attributes.at("database"), "sales");
    EXPECT_EQ(connects[0].attributes.count("trusted_connection"), 0u) << "a SQL Server login";
    // The role with a digit reaches no statement.
    for (const auto& call : odbc.calls("execute"))
        for (const auto& p : call.params) EXPECT_NE(p.value_or(""), "sys1admin");
}

TEST_F(OlderAgentLibraryTest, OdbcErrorsAreReportedWithTheirDiagnostics)
{
    Vexil::test::ScriptedOdbc odbc({"SQL Server"});
    odbc.setScript(R"({"statements": [{"sql": "bad", "error": {"state": "42S02", "native": 208, "message": "no table"}},
                                      {"sql": "oom", "error": {"state": "hy001", "native": 1, "message": "memory"}}]})");
    ASSERT_EQ(init("SQLHOST"), 1);
    const std::string debugLog = debugLogOnDrive(9, "debug.log");
    // The test opens its own ODBC environment, connection and statement through the driver
    // manager, so LogError is given real handles.
    SQLHENV env = nullptr;
    SQLHDBC dbc = nullptr;
    SQLHSTMT stmt = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    ASSERT_TRUE(SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, (SQLCHAR*)"driver=SQL Server;server=x", SQL_NTS, nullptr,
                                               0, nullptr, SQL_DRIVER_NOPROMPT)));
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    using LogError = int(int, const char*, void*, std::uint32_t, short);
    auto logError = lib.get<LogError>("LogError");

    // With the fourth argument 0, a success-with-info result is not reported and the call answers
    // 0.
    EXPECT_EQ(logError(SQL_SUCCESS_WITH_INFO, "quiet", stmt, 0, SQL_HANDLE_STMT), 0) << "not forced";
    SQLRETURN rc = SQLExecDirect(stmt, (SQLCHAR*)"bad", SQL_NTS);
    // State 42S02 answers 2; HY001, compared without regard to case, answers 1, as does an
    // environment handle with no diagnostics.
    EXPECT_EQ(logError(rc, "Running bad", stmt, 0, SQL_HANDLE_STMT), 2);
    rc = SQLExecDirect(stmt, (SQLCHAR*)"oom", SQL_NTS);
    EXPECT_EQ(logError(rc, "Running oom", stmt, 0, SQL_HANDLE_STMT), 1) << "HY001 in any case";
    EXPECT_EQ(logError(SQL_ERROR, "no diagnostics", env, 1, SQL_HANDLE_ENV), 1);
    const std::string text = readFile(debugLog);
    EXPECT_NE(text.find("SQLHOST:Running bad - Error: Returned [-1] (Statement[42S02] NativeError[208] MessageText["),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("SQLHOST:no diagnostics - Error: Returned [-1] (no further information is available)"),
              std::string::npos);
    // Freed statement first, then the connection after disconnecting, then the environment.
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
}

// --- Wildcard matching and group membership -------------------------------------------------------------------

TEST_F(OlderAgentLibraryTest, WildcardsMatchWholeTextsWithoutRegardToCase)
{
    // The pattern is a slice given by its start and end pointers; the text is zero-terminated and
    // must match as a whole.
    auto wild = lib.get<bool(const char*, const char*, const char*)>("wildmatchi");
    auto multi = lib.get<bool(const char*, const char*, char)>("multiwildmatchi");
    auto wmulti = lib.get<bool(const char16_t*, const char16_t*, char16_t)>("multiwwildmatchi");
    auto wwild = lib.get<bool(const char16_t*, const char16_t*, const char16_t*)>("wwildmatchi");
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // Only * and ? are special: '.' and '[' match themselves, and letters compare without regard
    // to case.
    const Case cases[] = {{"adm*", "Administrator", true},
                          {"adm*", "ADM", true},
                          {"a?c", "abc", true},
                          {"a?c", "ac", false},
                          {"", "", true},
                          {"", "a", false},
                          {"a.c", "abc", false},
                          {"*", "", true},
                          {"[ab]", "[AB]", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
        EXPECT_EQ(wild(c.pattern, c.pattern + std::strlen(c.pattern), c.text), c.match);
        const std::u16string p = Vexil::toWide(c.pattern), t = Vexil::toWide(c.text);
        EXPECT_EQ(wwild(p.c_str(), p.c_str() + p.size(), t.c_str()), c.match);
    }
    // The slice ends where the caller says.
    const char* pattern = "abXYZ";
    EXPECT_TRUE(wild(pattern, pattern + 2, "AB"));

    // A leading '^' negates the whole list: sa matches a piece and so answers false, while guest
    // matches none and answers true.
    EXPECT_FALSE(multi("^sa,dbo", "sa", ','));
    EXPECT_TRUE(multi("^sa,dbo", "guest", ','));
    // The separator is the caller's choice: with ':' the second piece J* matches joe.
    EXPECT_TRUE(multi("x:J*", "joe", ':'));
    EXPECT_FALSE(multi("", "joe", ','));
    EXPECT_TRUE(multi("a,,b", "", ',')) << "an empty piece matches the empty text";
    EXPECT_FALSE(multi("a,", "", ',')) << "a closing separator starts no piece";
    EXPECT_TRUE(wmulti(u"corp\\a*:corp\\b*", u"CORP\\Bob", u':'));
    EXPECT_FALSE(wmulti(u"^corp\\*", u"CORP\\Bob", u':'));

    auto list = lib.get<bool(const char*, const char*, const MemberSet*)>("multiwildmatchi_list");
    // With an empty pattern and an empty set any text answers true; with a non-empty set, an empty
    // pattern answers by membership of the lower-cased text.
    const MemberSet empty, holding{{u"corp\\bob", 1}};
    EXPECT_TRUE(list("", "anyone", &empty));
    EXPECT_TRUE(list("", "CORP\\Bob", &holding));
    EXPECT_FALSE(list("", "corp\\eve", &holding));
    // The same as EXPECT_FALSE: e* must cover all of corp\eve, and that text is not in the set.
    EXPECT_TRUE(list("e*", "corp\\eve", &holding) == false);
    EXPECT_TRUE(list("corp\\e*", "corp\\eve", &holding));

    // Ä is lowered to ä, while ß is left as it is.
    std::u16string upper = u"CORP\\\u00C4DMIN\u00DF";
    lib.get<void(char16_t*)>("wcstolower")(upper.data());
    EXPECT_EQ(upper, u"corp\\\u00E4dmin\u00DF");
}

namespace {

// The older library's own matching rule, step by step as it is written, for short inputs: "*" any run, "?" one
// unit, other units equal after folding.
template <typename Char, typename Fold>
bool designMatch(const Char* p, const Char* end, const Char* t, Fold fold)
{
    // Reference rule: a lone trailing star matches any rest; a star facing the end of the text is
    // skipped; otherwise a star tries eating one unit and ending, matching nothing, or eating one
    // unit and staying. Trace for "a*" on "ab": a matches a, then the lone trailing star returns
    // true. The branching makes it exponential, which is why only short inputs are used.
    while (true) {
        if (p == end) return *t == 0;
        if (end - p == 1 && *p == '*') return true;
        if (*p == '*') {
            if (*t == 0) {
                ++p;
                continue;
            }
            return designMatch(p + 1, end, t + 1, fold) || designMatch(p + 1, end, t, fold) ||
                   designMatch(p, end, t + 1, fold);
        }
        if (*t == 0) return false;
        if (*p != '?' && fold(*p) != fold(*t)) return false;
        ++p, ++t;
    }
}

}  // namespace

// Inputs on which the regular-expression engine gave up (and the exports answered "match"), then random inputs
// against the rule itself: bytes with single-byte folding for the narrow exports, UTF-16 units with wide folding
// for the wide ones.
TEST_F(OlderAgentLibraryTest, WildcardExportsGiveTheRulesAnswerOnEveryInput)
{
    auto wild = lib.get<bool(const char*, const char*, const char*)>("wildmatchi");
    auto wwild = lib.get<bool(const char16_t*, const char16_t*, const char16_t*)>("wwildmatchi");
    auto multi = lib.get<bool(const char*, const char*, char)>("multiwildmatchi");
    auto wmulti = lib.get<bool(const char16_t*, const char16_t*, char16_t)>("multiwwildmatchi");
    auto narrow = [&](const std::string& pattern, const std::string& text) {
        return wild(pattern.data(), pattern.data() + pattern.size(), text.c_str());
    };
    auto wide = [&](const std::u16string& pattern, const std::u16string& text) {
        return wwild(pattern.data(), pattern.data() + pattern.size(), text.c_str());
    };

    // *a*a*b on a run of a's without a b is false.
    EXPECT_FALSE(narrow("*a*a*b", std::string(100, 'a')));
    EXPECT_FALSE(narrow("*s*a*x", std::string(100, 's') + std::string(100, 'a')));
    EXPECT_TRUE(narrow("*a*a*b", std::string(100, 'a') + "B"));
    // The piece cannot match 800 a's without a b, and the '^' turns that into true.
    EXPECT_TRUE(multi("^*a*a*a*a*b", std::string(800, 'a').c_str(), ','));
    EXPECT_FALSE(wide(u"*a*a*b", std::u16string(100, u'a')));
    EXPECT_TRUE(wmulti(u"^*a*a*a*a*b", std::u16string(800, u'a').c_str(), u':'));
    // Narrow texts are bytes: "?" is one byte, and only ASCII letters fold. Wide texts fold over Unicode.
    EXPECT_FALSE(narrow("?", "\xC3\xA9"));
    // é is two bytes in UTF-8, so one '?' is too few and two fit.
    EXPECT_TRUE(narrow("??", "\xC3\xA9"));
    // É and é differ in their second byte, which narrow folding leaves alone.
    EXPECT_FALSE(narrow("\xC3\x89", "\xC3\xA9"));
    EXPECT_TRUE(narrow("a", "A"));
    EXPECT_TRUE(wide(u"\u00C9T\u00C9", u"\u00E9t\u00E9"));
    // The trailing byte is left over, so the whole text does not match.
    EXPECT_FALSE(narrow("a", "a\xFF"));

    // Reference folding for narrow texts: ASCII capitals only.
    const auto byteFold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    // Wide folding of one unit through foldCase; surrogate halves are left unchanged.
    const auto unitFold = [](char16_t c) {
        return c >= 0xD800 && c <= 0xDFFF ? c : Vexil::foldCase(std::u16string(1, c)).at(0);
    };
    const std::string narrowPieces = "aAbB*?.[\\\xC3\xA9\x89";
    // Includes non-ASCII letters, U+212A beside k, and a lone surrogate unit, so wide folding
    // beyond ASCII and unpaired units are both exercised.
    const std::u16string widePieces = u"aAbB*?.[\\\u00E9\u00C9\u212Ak\xD83D";
    // A fixed seed makes every run test the same 5000 pairs.
    std::mt19937 random(31);
    for (int i = 0; i < 5000; ++i) {
        std::string p, t;
        std::u16string wp, wt;
        // Patterns of up to 6 pieces and texts of up to 8 keep the exponential reference quick.
        for (std::size_t n = random() % 7; n > 0; --n) {
            p += narrowPieces[random() % narrowPieces.size()];
            wp += widePieces[random() % widePieces.size()];
        }
        for (std::size_t n = random() % 9; n > 0; --n) {
            const char c = narrowPieces[random() % narrowPieces.size()];
            const char16_t w = widePieces[random() % widePieces.size()];
            // Wildcard characters are replaced in texts, so only patterns carry them.
            t += c == '*' || c == '?' ? 'a' : c;
            wt += w == u'*' || w == u'?' ? u'A' : w;
        }
        // ASSERT stops at the first disagreement and prints the pair.
        ASSERT_EQ(narrow(p, t), designMatch(p.c_str(), p.c_str() + p.size(), t.c_str(), byteFold))
            << "'" << p << "' / '" << t << "'";
        ASSERT_EQ(wide(wp, wt), designMatch(wp.c_str(), wp.c_str() + wp.size(), wt.c_str(), unitFold))
            << Vexil::toNarrow(wp) << " / " << Vexil::toNarrow(wt);
    }
}

TEST_F(OlderAgentLibraryTest, PathsAreValidatedAsWindowsFoldersAndFiles)
{
    auto validate = lib.get<int(const char*)>("validate_file_or_directory");
    std::filesystem::create_directories(drive() + "/folder");
    writeFile(drive() + "/folder/file.txt", "x");
    std::filesystem::create_directories(work.path() + "/relative");
    // 2 for a folder, 1 for a file, 0 otherwise; a relative path answers 0 even when it exists in
    // the current folder.
    EXPECT_EQ(validate("C:\\folder"), 2);
    EXPECT_EQ(validate("C:\\folder\\file.txt"), 1);
    EXPECT_EQ(validate("C:\\folder\\none"), 0);
    EXPECT_EQ(validate("relative"), 0) << "exists, but relative";
    // A bare drive letter with no path answers 0.
    EXPECT_EQ(validate("C:"), 0);
    EXPECT_EQ(validate(nullptr), 0);
}

TEST_F(OlderAgentLibraryTest, UserListExpandsGroupsFromTheDirectoryAndDropsTheServiceAccount)
{
    // A directory with three users and one group whose members are two of those users and the
    // group itself.
    const std::string ldif =
        "dn: dc=corp,dc=example\nobjectClass: dcObject\nobjectClass: organization\ndc: corp\no: Corp\n\n"
        "dn: ou=People,dc=corp,dc=example\nobjectClass: organizationalUnit\nou: People\n\n"
        "dn: ou=Groups,dc=corp,dc=example\nobjectClass: organizationalUnit\nou: Groups\n\n"
        "dn: cn=Alice,ou=People,dc=corp,dc=example\nobjectClass: user\ncn: Alice\nsAMAccountName: Alice\n\n"
        "dn: cn=Svc,ou=People,dc=corp,dc=example\nobjectClass: user\ncn: Svc\nsAMAccountName: svc\n\n"
        "dn: cn=Dave,ou=People,dc=corp,dc=example\nobjectClass: user\ncn: Dave\nsAMAccountName: Dave\n\n"
        "dn: cn=DBA,ou=Groups,dc=corp,dc=example\nobjectClass: group\ncn: DBA\nsAMAccountName: dba\n"
        "member: cn=Alice,ou=People,dc=corp,dc=example\nmember: cn=Svc,ou=People,dc=corp,dc=example\n"
        "member: cn=DBA,ou=Groups,dc=corp,dc=example\n\n";
    Vexil::test::SlapdPeer slapd("dc=corp,dc=example", ldif);
    // Tells the simulated host that domain CORP has one controller, at the slapd peer's URI.
    writeFile(root.hostDir() + "/domain.json",
              "{\"domain\": \"CORP\", \"domains\": [{\"flat\": \"CORP\", \"dns\": \"corp.example\", \"base\": "
              "\"dc=corp,dc=example\", \"controllers\": [{\"name\": \"dc1.corp.example\", \"uri\": \"" +
                  slapd.uri() + "\"}]}]}");
    // The agent's service runs as CORP\svc.
    Vexil::RegistryKey service =
        Vexil::WinRegistry(Vexil::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\VexilMSSQL").openKey(true);
    Vexil::WinRegistry::writeString(service, "ObjectName", "CORP\\svc");
    Vexil::WinRegistry::writeString(service, "ImagePath", "/bin/true");
    setConfig("UnencryptedObj", 1);
    // Flag 4: the service account rule; the dba group nests itself; Dave is a user, nobody names nothing.
    setObjective(1, "1\t14\t\t4\t[CORP\\dba],Bob,pat*,[CORP\\Dave],[CORP\\nobody]\t0\t\t\t\t\t\t0\t\t1\t");
    ASSERT_EQ(init("SQLHOST"), 1);
    // The stale entry must vanish: the call replaces the contents of the set.
    MemberSet set{{u"stale", 1}};
    lib.get<void(MemberSet*, int, const char*)>("GroupCheckAndEnum")(&set, 1, nullptr);
    // Trace: the bracketed group yields its two users (its self-membership adds nothing), and the
    // service account among them is removed; the plain name stays; pat* and the bracketed unknown
    // name add nothing; the bracketed user is kept; everything is lower-cased.
    EXPECT_EQ(set, (MemberSet{{u"bob", 1}, {u"corp\\alice", 1}, {u"corp\\dave", 1}})) << slapd.diagnostics();

    // Users excluded (flag 1 as well): the service account joins the set instead.
    setObjective(1, "1\t14\t\t5\tBob\t0\t\t\t\t\t\t0\t\t1\t");
    // No new entry: the call reads the rewritten objective itself.
    lib.get<void(MemberSet*, int, const char*)>("GroupCheckAndEnum")(&set, 1, nullptr);
    EXPECT_EQ(set, (MemberSet{{u"bob", 1}, {u"corp\\svc", 1}}));
}

// --- Bad arguments ----------------------------------------------------------------------------------------------

TEST_F(OlderAgentLibraryTest, BadArgumentsGiveErrorResults)
{
    ASSERT_EQ(init(), 1);
    // A null record gives -1, the section readers answer 0, and the DWORD read returns its
    // default.
    EXPECT_EQ(lib.get<int(int, ObjectiveSettings*)>("Read_Objective_Registry")(1, nullptr), -1);
    EXPECT_EQ(lib.get<std::uint32_t(NetworkSettings*)>("Read_Network_Registry")(nullptr), 0u);
    EXPECT_EQ(lib.get<std::uint32_t(RemoteSettings*)>("Read_Remote_Registry")(nullptr), 0u);
    EXPECT_EQ(lib.get<std::uint32_t(ConfigSettings*)>("Read_Config_Registry")(nullptr), 0u);
    EXPECT_EQ(lib.get<std::uint32_t(AgentLogSettings*)>("Read_AgentLog_Registry")(nullptr), 0u);
    EXPECT_EQ(lib.get<std::uint32_t(const char*, const char*, std::uint32_t)>("MyGetProfileDWORD")(nullptr, "x", 3),
              3u);
    char buffer[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(lib.get<int(const char*, const char*, char*, std::uint32_t)>("MyGetProfileString")("Config", nullptr,
                                                                                                 buffer, 4),
              0);
    EXPECT_EQ(
        lib.get<int(const char*, const char*, char*, std::uint32_t)>("MyGetProfileString")("Config", "x", nullptr, 4),
        0);
    EXPECT_EQ(
        lib.get<int(const char*, const char*, char*, std::uint32_t)>("MyGetProfileString")("Config", "x", buffer, 0),
        0);
    EXPECT_EQ(lib.get<int(const char*, const char*, std::uint32_t)>("MyWriteProfileDWORD")(nullptr, "x", 1), 0);
    EXPECT_EQ(lib.get<int(const char*, const char*, const char*)>("MyWriteProfileString")("Config", "x", nullptr), 0);

    // A host name that does not fit leaves the buffer empty; nothing is written past its size.
    setConfigText("Clientname", "a-long-client-name");
    char host[8];
    std::memset(host, '#', sizeof host);
    // Size 4 is too small for the client name, so only the first byte is set to zero.
    lib.get<void(char*, std::uint32_t)>("GetHostname")(host, 4);
    EXPECT_EQ(host[0], 0);
    EXPECT_EQ(std::string(host + 1, 7), "#######");
    lib.get<void(char*, std::uint32_t)>("GetHostname")(nullptr, 4);

    auto escape = lib.get<int(const char*, char*, std::uint32_t, const EscapeRule*)>("escape");
    // Rule table of a character and its replacement text, ended by a zero entry.
    const EscapeRule percent[] = {{'%', "%%"}, {0, nullptr}};
    char out[6];
    std::memset(out, '#', sizeof out);
    // Trace with size 5: a, then %%, then b fill 4 bytes, plus the terminator; the next % would
    // need two more bytes, so the copy ends.
    escape("a%b%c", out, 5, percent);
    EXPECT_EQ(field(out), "a%%b") << "a replacement that does not fit ends the copy";
    EXPECT_EQ(out[5], '#');
    // Size 0 writes nothing, a null source leaves an empty string, and a null rule table copies
    // the text as it is.
    escape("abc", out, 0, percent);
    escape(nullptr, out, 6, percent);
    EXPECT_EQ(field(out), "");
    escape("abc", out, 6, nullptr);
    EXPECT_EQ(field(out), "abc");
    auto strip = lib.get<void(char*, std::uint32_t, const char*)>("strip_special");
    std::memset(out, '#', sizeof out);
    // Size 4: the tab becomes a space, and a, the space and b fill three bytes before the
    // terminator.
    strip(out, 4, "a\tb\r\nc");
    EXPECT_EQ(field(out), "a b");
    strip(out, 0, "x");
    strip(nullptr, 4, "x");

    const char* abc = "abc";
    EXPECT_FALSE(lib.get<bool(const char*, const char*, const char*)>("wildmatchi")(abc + 2, abc, "c"))
        << "end before start";
    EXPECT_FALSE(lib.get<bool(const char*, const char*, const char*)>("wildmatchi")(nullptr, nullptr, "a"));
    EXPECT_FALSE(lib.get<bool(const char*, const char*, char)>("multiwildmatchi")(nullptr, "a", ','));
    EXPECT_FALSE(lib.get<bool(const char16_t*, const char16_t*, char16_t)>("multiwwildmatchi")(u"a", nullptr, u':'));
    EXPECT_FALSE(
        lib.get<bool(const char*, const char*, const MemberSet*)>("multiwildmatchi_list")("a", nullptr, nullptr));
    // A null pattern with a null set answers true, like an empty pattern with an empty set.
    EXPECT_TRUE(
        lib.get<bool(const char*, const char*, const MemberSet*)>("multiwildmatchi_list")(nullptr, "a", nullptr));
    lib.get<void(MemberSet*, int, const char*)>("GroupCheckAndEnum")(nullptr, 1, nullptr);
    lib.get<void(char16_t*)>("wcstolower")(nullptr);
    EXPECT_EQ(lib.get<int(char*, std::uint32_t)>("InitWinsock")(nullptr, 0), 0);
    EXPECT_EQ(lib.get<int(const char*, const char*)>("RegisterHeader")("h", nullptr), 0);
    lib.get<void(std::uint32_t, const char*, ...)>("DebugMsg")(1, nullptr);
    lib.get<void(std::int32_t, std::uint32_t, const char*)>("DebugConfig")(9, 0, nullptr);
    EXPECT_EQ(lib.get<int(int, const char*, void*, std::uint32_t, short)>("LogError")(-1, nullptr, nullptr, 0, 0), 1);
    // A handle the driver manager does not know.
    int notAHandle = 0;
    EXPECT_EQ(lib.get<int(int, const char*, void*, std::uint32_t, short)>("LogError")(-1, "x", &notAHandle, 0, 3), 1);
    lib.get<void(void*)>("VexilFreeText")(nullptr);

    // Entry texts past their 259 characters (the product key holds the agent name and, in cluster mode, the
    // target), or a target instance no SQL Server instance may be called, build no utility.
    using Init = int(const char*, const char*, const char*, const char*, std::uint32_t);
    // target70 is 64 H's plus \INST1, 70 characters; in cluster mode the 200-character agent name,
    // '$' and target70 make 271, past 259, while outside cluster mode the product key holds only
    // the agent name.
    const std::string long260(260, 'a'), agent600(600, 'a'), agent200(200, 'a'),
        target70 = std::string(64, 'H') + "\\INST1";
    struct Case {
        const char *version, *agent, *source, *target;
        std::uint32_t flags;
    };
    const Case refused[] = {
        {long260.c_str(), "VexilMSSQL", nullptr, "SQLHOST", 0},
        {"5.8.1", agent600.c_str(), nullptr, "SQLHOST", 0},
        {"5.8.1", "VexilMSSQL", long260.c_str(), "SQLHOST", 0},
        {"5.8.1", "VexilMSSQL", nullptr, long260.c_str(), 0},
        {"5.8.1", agent200.c_str(), nullptr, target70.c_str(), 1},
        {"5.8.1", "VexilMSSQL", nullptr, "SQLHOST\\BAD\\..\\NAME", 0},
        // The agent name and the cluster target make the product key's name: nothing that leads to another key or
        // that is no plain text.
        {"5.8.1", "Vexil\x1bMSSQL", nullptr, "SQLHOST", 0},
        {"5.8.1", "Vexil\xffMSSQL", nullptr, "SQLHOST", 0},
        {"5.8.1", "..\\Other", nullptr, "SQLHOST", 0},
        {"5.8.1", "..", nullptr, "SQLHOST", 0},
        {"5.8.1", "VexilMSSQL", nullptr, "SQL\r\nHOST", 0},
        {"5.8.1", "VexilMSSQL", nullptr, "..\\INST1", 1},
        {"5.8.1", "VexilMSSQL", nullptr, "\\INST1", 1},
        // The version and the source name are fields of every heartbeat line: no line break of any kind there, nor
        // in the agent name.
        {"5.8.1", "Vexil\xc2\x85MSSQL", nullptr, "SQLHOST", 0},
        {"5.8.1", "VexilMSSQL", "SRC\n0\tAgentHeartBeat", "SQLHOST", 0},
        {"5.8.1", "VexilMSSQL", "SRC\xc2\x85X", "SQLHOST", 0},
        {"5.8.1", "VexilMSSQL", "SRC\xe2\x80\xa8X", "SQLHOST", 0},
        {"5.8\r\n1", "VexilMSSQL", nullptr, "SQLHOST", 0},
    };
    for (const Case& c : refused) {
        // A good entry before each refused one, so every case starts from a working library.
        ASSERT_EQ(lib.get<Init>("VexilDLLInit")("5.8.1", "VexilMSSQL", nullptr, "SQLHOST", 0), 1);
        EXPECT_EQ(lib.get<Init>("VexilDLLInit")(c.version, c.agent, c.source, c.target, c.flags), 0)
            << std::strlen(c.version) << " " << std::strlen(c.agent) << " " << (c.target ? c.target : "");
        EXPECT_EQ(lib.get<std::uint32_t()>("GetDestPort")(), 0u) << "no utility";
    }
    // The same agent name and target outside cluster mode fit.
    EXPECT_EQ(lib.get<Init>("VexilDLLInit")("5.8.1", agent200.c_str(), nullptr, target70.c_str(), 0), 1);
}

}  // namespace
