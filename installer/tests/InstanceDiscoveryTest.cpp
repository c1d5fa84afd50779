/*
 * Tests instance discovery against a simulated system root in which NODE1, written through an
 * empty host name, is the local machine. Registry values and WMI instance-name entries are set for
 * NODE1 or NODE2. The discovery functions then fill an InstanceNodeMap from each instance name to
 * the nodes that hold it. The shared install log is read back to check what each source reported.
 * NODE2 is reachable because the fixture creates its host directory; NODE9 never gets one, so it
 * stands for a node that cannot be reached.
 */
#include "installer/InstanceDiscovery.h"
#include "installer/InstallLog.h"

#include "common/platform/PlatformRoot.h"
#include "common/platform/WideText.h"
#include "common/platform/WinRegistry.h"
#include "common/platform/WmiServerSettings.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace Vexil;

namespace {

class InstanceDiscoveryTest : public ::testing::Test {
protected:
    // The local machine is NODE1; every helper call below that passes an empty host writes to it.
    test::SystemRoot root{"NODE1"};

    // NODE2 exists only through this host directory; NODE9, which has none, is the unreachable
    // node in the cluster test.
    InstanceDiscoveryTest() { PlatformRoot::makePrivateDirectory(PlatformRoot::hostDirectory("NODE2")); }
    // The log is the library's one log: the next test opens its own file.
    ~InstanceDiscoveryTest() override { InstallLog::instance().stop(); }

    static RegistryKey sqlKey(const std::string& host, const std::string& below = "")
    {
        // Opens the SQL Server root key on the given host, or on the local machine for an empty
        // host, with the optional subpath appended to the root.
        return WinRegistry(HKEY_LOCAL_MACHINE, sqlServerRegistryRoot + below, host).openKey(true);
    }
    // "InstalledInstances" of a host; the names end with an empty string.
    static void installed(const std::string& host, const std::vector<std::string>& names)
    {
        std::u16string list;
        // Each name is followed by its own zero unit and the next line adds the closing one, so
        // {"A","B"} becomes A\0B\0\0 and an empty vector becomes a lone \0.
        for (const std::string& name : names) list += toWide(name) + u'\0';
        list += u'\0';
        // An ASSERT in a void helper ends only the helper; the calling test goes on and is marked
        // failed.
        ASSERT_EQ(WinRegistry::setValue(sqlKey(host), "InstalledInstances", REG_MULTI_SZ, toUtf16Bytes(list)),
                  ERROR_SUCCESS);
    }
    // An instance that the WMI configuration namespace of its version reports.
    static void wmiInstance(const std::string& host, const std::string& name, const std::string& id)
    {
        // The value name is the instance and its data the instance id; the version in the id picks
        // the WMI namespace, as the log lines for MSSQL11 show.
        ASSERT_TRUE(WinRegistry::writeString(sqlKey(host, "\\Instance Names\\SQL"), name, id));
    }
    std::string logText() const { return test::readFile(root.hostDir() + "/drives/C/VexilMSSQL_install.log"); }
    // Appending CRLF anchors the match at a line end, so an expectation also matches the tail of a
    // longer line; this tells "RESULT: SALES on node: NODE1" apart from a line ending in a bare
    // "GetInstanceNames() : ########## RESULT: SALES".
    bool logged(const std::string& line) const { return logText().find(line + "\r\n") != std::string::npos; }
};

}  // namespace

TEST_F(InstanceDiscoveryTest, LocalSourcesMergeIntoOneEntryPerInstance)
{
    InstanceNodeMap map;
    // With no SQL Server key at all the lookup leaves the map empty and only logs the failed open.
    GetInstanceNames(map, "NODE1");
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(logged("Cannot open SOFTWARE\\Microsoft\\Microsoft SQL Server, without KEY_WOW64_64KEY : Error 2"));

    wmiInstance("", "SALES", "MSSQL11.SALES");
    // MSSQL.1 has no numbered version, yet OLD still reaches the map although no installed list
    // names it.
    wmiInstance("", "OLD", "MSSQL.1");
    // SALES is now known both to WMI and to the installed list, so it is found more than once.
    installed("", {"MSSQLSERVER", "SALES"});
    GetInstanceNames(map, "NODE1");
    // Three instances, each with NODE1 a single time; the repeated findings of SALES add no second
    // node entry.
    EXPECT_EQ(map, (InstanceNodeMap{{"MSSQLSERVER", {"NODE1"}}, {"OLD", {"NODE1"}}, {"SALES", {"NODE1"}}}));
    for (const char* line : {"--WMIQuery() ROOT\\Microsoft\\SqlServer\\ComputerManagement11, x64 1",
                             "Connected to WMI namespace: ROOT\\Microsoft\\SqlServer\\ComputerManagement11",
                             "ERROR: Could not find namespace: ROOT\\Microsoft\\SqlServer\\ComputerManagement10, "
                             "Error: 8004100E",
                             "########## RESULT: SALES", "GetInstanceNames() : ########## RESULT: SALES on node: NODE1",
                             "GetInstanceNames() : getDBInstances found 2 instances",
                             "GetInstanceNames() : getDBInstances found => MSSQLSERVER",
                             "GetInstanceNames() : ########## RESULT: MSSQLSERVER", "Return: GetInstanceNames()"})
        EXPECT_TRUE(logged(line)) << line << "\n" << logText();
    // Found by WMI first, then by both provider views and the registry: one entry, the host once.
    EXPECT_FALSE(logged("GetInstanceNames() : ########## RESULT: SALES"));

    // Without the list, the key's value names stand for the instances.
    RegistryKey key = sqlKey("");
    ASSERT_TRUE(WinRegistry::deleteValue(key, "InstalledInstances"));
    ASSERT_TRUE(WinRegistry::writeString(key, "REPORTS", "x"));
    // With REPORTS as the key's only value name, the fallback returns just that one name.
    EXPECT_EQ(getDBInstances(), std::vector<std::string>{"REPORTS"});
}

TEST_F(InstanceDiscoveryTest, ClusterNodesListEveryNodeOnce)
{
    // SHARED is reported by WMI on NODE2 only; on NODE1 it comes from the installed list alone.
    wmiInstance("NODE2", "SHARED", "MSSQL12.SHARED");
    installed("NODE2", {"SHARED", "ONLY2"});
    installed("", {"SHARED"});

    InstanceNodeMap map;
    // Mutable arrays, because the call upper-cases the node name in place; the mixed case shows
    // that the map and the log use the upper-cased form.
    char node1[] = "node1";
    char node2[] = "Node2";
    // The results 1 and then 2 equal the size of the map after each call.
    EXPECT_EQ(GetClusterNodeSQLInstanceNames(map, node1), 1);
    EXPECT_EQ(GetClusterNodeSQLInstanceNames(map, node2), 2);
    EXPECT_STREQ(node2, "NODE2");  // upper-cased in place
    EXPECT_EQ(map, (InstanceNodeMap{{"ONLY2", {"NODE2"}}, {"SHARED", {"NODE1", "NODE2"}}}));
    for (const char* line :
         {"Connected to WMI namespace: \\\\NODE2\\ROOT\\Microsoft\\SqlServer\\ComputerManagement12",
          "GetInstanceNames() : ########## RESULT: SHARED on node: NODE2",
          "Calling GetInstanceNamesFromRegistry with KEY_WOW64_32KEY for node NODE2",
          "--GetInstanceNamesFromRegistry : regOptions 131353 : remotePC NODE2", "Found InstalledInstances : SHARED",
          "GetInstanceNamesFromRegistry() : Instance SHARED found on another node too",
          "GetInstanceNamesFromRegistry() : Instance SHARED already found on Node NODE2",
          "GetInstanceNamesFromRegistry() : ########## RESULT: ONLY2 on Node NODE2",
          "GetInstanceNamesFromRegistry() : ########## RESULT: SHARED on Node NODE1"})
        EXPECT_TRUE(logged(line)) << line << "\n" << logText();

    EXPECT_TRUE(isClusterInstanceOnNode(map, "SHARED", "NODE2"));
    // The lookup compares node names with case: it does not upper-case them as the discovery calls
    // do.
    EXPECT_FALSE(isClusterInstanceOnNode(map, "SHARED", "node2"));
    // An empty map answers false and writes the NOT found line checked below.
    EXPECT_FALSE(isClusterInstanceOnNode({}, "SHARED", "NODE1"));
    EXPECT_TRUE(logged("SQL Cluster Instance SHARED found on Node NODE2"));
    EXPECT_TRUE(logged("SQL Cluster Instance SHARED NOT found on Node NODE1"));

    // A node that cannot be reached adds nothing.
    char gone[] = "NODE9";
    // NODE9 has no host directory: both the WMI attempt and the remote registry attempt fail and
    // are logged, and the count stays at 2.
    EXPECT_EQ(GetClusterNodeSQLInstanceNames(map, gone), 2);
    EXPECT_TRUE(logged("ERROR: Could not find namespace: \\\\NODE9\\ROOT\\Microsoft\\SqlServer\\ComputerManagement, "
                       "Error: Error -2147023174"));
    EXPECT_TRUE(logged("Could not RegConnectRegistry to NODE9 for GetInstanceNamesFromRegistry : Error code 53"));
}

TEST_F(InstanceDiscoveryTest, InstanceListsPastTheirBuffers)
{
    // Another node's list is read into 816 bytes and this machine's into 1024; longer lists are refused whole.
    // Distinct names of up to 16 characters, as instances are called.
    auto namesOfSize = [](std::size_t bytes) {
        std::vector<std::string> names;
        // Builds names whose total length, counting each name's terminator and the closing one, is
        // exactly the given size. Trace for 20: left is 19; a 16-character name uses 17, leaving
        // 2; then a 1-character name uses 2. Sizes of 815 give 47 names of 16 plus one of 14, 48
        // names in all, the count expected in the map.
        for (std::size_t left = bytes - 1; left > 0;) {  // the list's closing terminator is one byte
            const std::size_t length = std::min<std::size_t>(left - 1, 16);
            const std::size_t i = names.size();
            // The letter and index keep names distinct; padding with X and cutting to the length
            // gives each name its size.
            names.push_back((static_cast<char>('A' + i % 26) + std::to_string(i) + std::string(16, 'X')).substr(0, length));
            left -= length + 1;
        }
        return names;
    };
    struct Case {
        std::size_t bytes;
        std::string line;
        std::size_t found;
    } cases[] = {
        {815, "Found InstalledInstances : " + namesOfSize(815).front(), namesOfSize(815).size()},
        {816, "Invalid registry value at SOFTWARE\\Microsoft\\Microsoft SQL Server with registry options 131097 : "
              "exiting GetInstanceNames", 0},
        {817, "Cannot RegQueryValueEx SOFTWARE\\Microsoft\\Microsoft SQL Server with registry options 131097 : "
              "exiting GetInstanceNames : Error code 234", 0},
    };
    // Each case rewrites NODE2's list and reads it into a fresh map; the log keeps growing, so
    // each expected line is found by search.
    for (const auto& c : cases) {
        installed("NODE2", namesOfSize(c.bytes));
        InstanceNodeMap map;
        GetInstanceNamesFromRegistry("NODE2", KEY_READ, map);
        EXPECT_TRUE(logged(c.line)) << c.bytes << "\n" << logText();
        EXPECT_EQ(map.size(), c.found) << c.bytes;
    }

    // 1024 gives 60 names of 16 plus one of 2 and is read whole; 1025 is refused, and
    // getDBInstances falls back to the key's value names, whose only entry is InstalledInstances
    // itself.
    installed("", namesOfSize(1024));
    EXPECT_EQ(getDBInstances().size(), namesOfSize(1024).size());
    installed("", namesOfSize(1025));
    EXPECT_EQ(getDBInstances(), std::vector<std::string>{"InstalledInstances"});  // the value names instead

    // An empty list holds only the closing terminator.
    installed("NODE2", {});
    InstanceNodeMap map;
    GetInstanceNamesFromRegistry("NODE2", KEY_READ, map);
    EXPECT_TRUE(logged("Did not find any instance on Node NODE2"));
}
