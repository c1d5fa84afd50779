/*
 * Drives discoverClusterInfo against a cluster description written as JSON under a temporary
 * system root, with a fake host probe supplying the local host name and adapter addresses.
 * writeCluster turns groups of typed resources into that document, and the fixture's discover
 * presets the instance and virtual host names before each call. Each test then checks which values
 * discovery takes from the cluster and which fall back to the local node. The same WinSystem and
 * probe serve every call within a test, so a rewritten or removed file changes what the next
 * discovery sees.
 */
#include "common/platform/WinSystem.h"
#include "common/tests/FakeHostProbe.h"
#include "settings/ClusterInstanceInfo.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <memory>

using namespace Vexil;
using Vexil::test::LogCapture;
using Vexil::test::SystemRoot;
using Vexil::test::writeFile;

namespace {

// One resource: name, type and its private properties.
struct Res {
    std::string name;
    std::string type;
    boost::json::object properties;
};
// A cluster group; writeCluster marks it online and owned by the single node.
struct Group {
    std::string name;
    std::vector<Res> resources;
};

// Every resource is written online with empty common properties and no dependencies, and the
// cluster always has one node that is up, so only names, types and private properties vary between
// tests. Each call overwrites the whole file.
void writeCluster(const SystemRoot& root, const std::vector<Group>& groups)
{
    boost::json::array list;
    for (const Group& g : groups) {
        boost::json::array resources;
        for (const Res& r : g.resources)
            resources.push_back({{"name", r.name}, {"type", r.type}, {"state", "online"}, {"private", r.properties},
                                 {"common", boost::json::object()}, {"dependencies", boost::json::array()}});
        list.push_back({{"name", g.name}, {"owner", "NODE1"}, {"state", "online"}, {"resources", resources}});
    }
    boost::json::object cluster{{"name", "SQLCLUS"},
                                {"nodes", boost::json::array{{{"name", "NODE1"}, {"state", "up"}}}},
                                {"groups", list}};
    writeFile(root.path() + "/cluster.json", boost::json::serialize(cluster));
}

// The cluster's own name, address and disk; erasing its first entry drops the cluster name
// resource.
const Group clusterGroup{"Cluster Group",
                         {{"Cluster Name", "Network Name", {{"Name", "SQLCLUS"}}},
                          {"Cluster IP Address", "IP Address", {{"Address", "10.0.0.10"}}},
                          {"Cluster Disk 1", "Physical Disk", {}}}};
// The instance's group holds network name, address, disk and instance resource in that order, so
// tests use resources[1] for the address and resources[2] for the disk.
const Group instGroup{"SQL Server (INST)",
                      {{"SQL Network Name (VSQL)", "Network Name", {{"Name", "VSQL"}}},
                       {"SQL IP Address 1 (VSQL)", "IP Address", {{"Address", "10.0.0.20"}}},
                       {"Cluster Disk 2", "Physical Disk", {}},
                       {"SQL Server (INST)", "SQL Server", {{"InstanceName", "INST"}, {"VirtualServerName", "VSQL"}}}}};
// The same instance with its server resource listed first and no network name resource, to show
// that discovery does not depend on resource order.
const Group instGroupServerFirst{
    "SQL Server (INST)",
    {{"SQL Server (INST)", "SQL Server", {{"InstanceName", "INST"}}},
     {"SQL IP Address 1 (VSQL)", "IP Address", {{"Address", "10.0.0.20"}}},
     {"Cluster Disk 2", "Physical Disk", {}}}};
// A second instance with its own disk and address, which must never be attributed to the first.
const Group otherGroup{"SQL Server (OTHER)",
                       {{"Cluster Disk 3", "Physical Disk", {}},
                        {"SQL IP Address 1 (OSQL)", "IP Address", {{"Address", "10.0.0.30"}}},
                        {"SQL Server (OTHER)", "SQL Server", {{"InstanceName", "OTHER"}}}}};

class ClusterDiscovery : public ::testing::Test {
protected:
    // One ethernet adapter with one address: the local fallback the tests expect whenever the
    // cluster yields no virtual address.
    ClusterDiscovery()
    {
        probe->fqdn = "node1.example.com";
        probe->table = std::vector<AdapterFacts>{adapter("eth0", AdapterFacts::ethernet, {"192.168.1.5"})};
    }
    // Presets the instance and virtual host names as a caller would; discovery fills in the rest,
    // and the tests check which preset values survive.
    ClusterInstanceInfo discover(const std::string& instance = "INST")
    {
        ClusterInstanceInfo info;
        info._clusterInstanceName = instance;
        info._clusterVirtualHostName = "VSQL";
        EXPECT_TRUE(discoverClusterInfo(info, system));
        return info;
    }

    SystemRoot root;
    std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
    // Shares the probe, so changes made to it later, as in NoClusterAndNoAddress, reach discovery.
    WinSystem system{probe};
};

}  // namespace

TEST_F(ClusterDiscovery, FindsTheInstanceGroupWhateverTheOrder)
{
    // Each layout shuffles group order, and the last two use the instance group whose server
    // resource comes first.
    const std::vector<std::vector<Group>> layouts = {
        {clusterGroup, instGroup, otherGroup},
        {instGroup, clusterGroup, otherGroup},
        {otherGroup, instGroup, clusterGroup},
        {instGroupServerFirst, otherGroup, clusterGroup},
        {otherGroup, clusterGroup, instGroupServerFirst},
    };
    for (std::size_t i = 0; i < layouts.size(); ++i) {
        writeCluster(root, layouts[i]);
        // A fresh capture per layout keeps one layout's log out of the next layout's check.
        LogCapture log;
        ClusterInstanceInfo info = discover();
        EXPECT_EQ(info._windowsClusterName, "SQLCLUS") << i;
        EXPECT_EQ(info._windowsClusterAddress, "10.0.0.10") << i;
        EXPECT_EQ(info._clusterInstanceName, "INST") << i;
        EXPECT_EQ(info._clusterDiskName, "Cluster Disk 2") << i;
        // instGroupServerFirst has no network name resource, so the expected name here is the one
        // discover preset.
        EXPECT_EQ(info._clusterVirtualHostName, "VSQL") << i;
        EXPECT_EQ(info._clusterVirtualAddress, "10.0.0.20") << i;
        EXPECT_EQ(info._localHostName, "node1.example.com") << i;
        EXPECT_EQ(info._localAddress, "192.168.1.5") << i;
        EXPECT_FALSE(log.contains("Cluster virtual IP not found")) << i << log.all();
    }
}

TEST_F(ClusterDiscovery, AnInstanceTheClusterDoesNotHoldFallsBackToThisNode)
{
    // The instance name compares case-sensitively; the other instance's disk and address are never taken.
    for (const std::string instance : {"inst", "MISSING"}) {
        // Both the instance group and the other instance are present, so an empty disk proves that
        // a case-sensitive miss does not pick up a neighbour.
        writeCluster(root, {instGroup, otherGroup, clusterGroup});
        LogCapture log;
        ClusterInstanceInfo info = discover(instance);
        EXPECT_EQ(info._windowsClusterName, "SQLCLUS");
        EXPECT_EQ(info._clusterDiskName, "") << instance;
        EXPECT_EQ(info._clusterVirtualAddress, "192.168.1.5") << instance;
        EXPECT_TRUE(log.contains("Cluster virtual IP not found, using local IP : 192.168.1.5", "---", "error"))
            << log.all();
    }
}

// No cluster.json is written, so opening the cluster fails; discovery still returns true and fills
// every host value from the node.
TEST_F(ClusterDiscovery, NoClusterAndNoAddress)
{
    LogCapture log;
    // Emptying the adapter list forces the loopback fallback for the address.
    probe->table = std::vector<AdapterFacts>{};
    ClusterInstanceInfo info;
    info._clusterInstanceName = "INST";
    ASSERT_TRUE(discoverClusterInfo(info, system));
    EXPECT_TRUE(log.contains("ERROR IDS_CLUSTEROPEN_ERR: GetClusterInformation: 1722", "---", "trace")) << log.all();
    EXPECT_TRUE(log.contains("System IP not found, using localhost IP : 127.0.0.1", "---", "error"));
    EXPECT_TRUE(log.contains("Cluster virtual hostname not found, using local hostname : node1.example.com", "---",
                             "error"));
    EXPECT_EQ(info._clusterVirtualHostName, "node1.example.com");
    EXPECT_EQ(info._clusterVirtualAddress, "127.0.0.1");
    EXPECT_EQ(info._windowsClusterName, "");

    // A damaged file fails with a different code than a missing one; the same info object is
    // reused.
    writeFile(root.path() + "/cluster.json", "{ not json");
    LogCapture damaged;
    discoverClusterInfo(info, system);
    EXPECT_TRUE(damaged.contains("ERROR IDS_CLUSTEROPEN_ERR: GetClusterInformation: 13", "---", "trace"));
}

// The IPv6 resource comes before the server resource and the IPv4 one after it, so the choice is
// made by address family, not by position.
TEST_F(ClusterDiscovery, PrefersAnIPv4AddressOfTheGroup)
{
    Group dual{"SQL Server (INST)",
               {{"SQL IPv6 Address", "IPv6 Address", {{"Address", "fd00::20"}}},
                {"SQL Server (INST)", "SQL Server", {{"InstanceName", "INST"}}},
                {"SQL IP Address", "IP Address", {{"Address", "10.0.0.21"}}}}};
    writeCluster(root, {clusterGroup, dual});
    EXPECT_EQ(discover()._clusterVirtualAddress, "10.0.0.21");

    // Removing the IPv4 resource leaves only the IPv6 address to take.
    dual.resources.pop_back();
    writeCluster(root, {clusterGroup, dual});
    EXPECT_EQ(discover()._clusterVirtualAddress, "fd00::20");
}

// Reuses one info object across three discoveries to check that each pass replaces earlier results
// rather than keeping them.
TEST_F(ClusterDiscovery, ARepeatedDiscoveryFollowsTheCluster)
{
    writeCluster(root, {clusterGroup, instGroup});
    ClusterInstanceInfo info = discover();
    EXPECT_EQ(info._clusterVirtualAddress, "10.0.0.20");

    // The instance moved to a group of its own address, and the cluster lost its name resource.
    Group moved = instGroup;
    moved.name = "New Home";
    // resources[1] is the address resource of instGroup.
    moved.resources[1].properties["Address"] = "10.0.0.99";
    Group renamed = clusterGroup;
    renamed.resources.erase(renamed.resources.begin());
    writeCluster(root, {renamed, moved});
    ASSERT_TRUE(discoverClusterInfo(info, system));
    EXPECT_EQ(info._clusterVirtualAddress, "10.0.0.99");
    // The stale cluster name is cleared rather than kept from the first pass.
    EXPECT_EQ(info._windowsClusterName, "");

    // Without the file, the address falls back to the adapter and the disk is cleared, while the
    // virtual host name from the earlier passes stays.
    std::remove((root.path() + "/cluster.json").c_str());
    ASSERT_TRUE(discoverClusterInfo(info, system));
    EXPECT_EQ(info._clusterVirtualAddress, "192.168.1.5");
    EXPECT_EQ(info._clusterDiskName, "");
    EXPECT_EQ(info._clusterVirtualHostName, "VSQL");
}

TEST_F(ClusterDiscovery, TracesTheAddressResourcesItLists)
{
    writeCluster(root, {clusterGroup, instGroup});
    LogCapture log;
    // Stop early only once everything is known: here the enumeration reaches the resource entries when the disk of
    // the instance's group is missing.
    Group noDisk = instGroup;
    // Index 2 is the instance group's disk.
    noDisk.resources.erase(noDisk.resources.begin() + 2);
    writeCluster(root, {clusterGroup, noDisk});
    discover();
    EXPECT_TRUE(log.contains("CLUSTER_ENUM_RESOURCE Resource name: Cluster IP Address, Resource type: IP Address", "---",
                             "trace"))
        << log.all();
}
