/*
 * Checks that FailoverCluster::open builds its cluster from cluster.json under the test's system
 * root, and that lookups and enumerations answer from that description. Without the file, open
 * returns null and sets RPC_S_SERVER_UNAVAILABLE. Malformed JSON or a field of the wrong kind
 * gives ERROR_INVALID_DATA. The second test walks one description through the cluster name, the
 * nodes, enumeration order, lookup by name in any case, and the free helpers that read a
 * resource's type, address and text properties.
 */
#include "common/platform/FailoverCluster.h"
#include "common/platform/WinError.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace Vexil;
using Vexil::test::SystemRoot;
using Vexil::test::writeFile;

TEST(FailoverCluster, NoDescriptionIsNoCluster)
{
    // The fresh root has no cluster.json yet, so the first open finds no description at all.
    SystemRoot root;
    std::uint32_t error = 0;
    EXPECT_EQ(FailoverCluster::open(error), nullptr);
    EXPECT_EQ(error, RPC_S_SERVER_UNAVAILABLE);

    // Each text fails in its own way: a top-level array, groups that is no array, a group name
    // that is a number, and JSON cut short after its first brace.
    for (const char* bad : {"[]", "{\"groups\": 3}", "{\"groups\": [{\"name\": 7}]}", "{"}) {
        writeFile(root.path() + "/cluster.json", bad);
        EXPECT_EQ(FailoverCluster::open(error), nullptr) << bad;
        EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_INVALID_DATA)) << bad;
    }
}

TEST(FailoverCluster, ReadsTheDescription)
{
    SystemRoot root;
    writeFile(root.path() + "/cluster.json", R"json({"name": "SQLCLUS",
      "nodes": [{"name": "NODE1", "state": "up"}, {"name": "NODE2", "state": "down"}],
      "groups": [
        {"name": "Cluster Group", "owner": "NODE1", "state": "online", "resources": [
          {"name": "Cluster IP Address", "type": "IP Address", "state": "online",
           "private": {"Address": "10.0.0.10", "SubnetMask": "255.255.255.0", "EnableDhcp": 0},
           "common": {"RestartAction": 2}, "dependencies": []}]},
        {"name": "SQL Server (INST)", "owner": "NODE2", "state": "online", "resources": [
          {"name": "SQL Server (INST)", "type": "SQL Server", "private": {"InstanceName": "INST"},
           "dependencies": ["Cluster Disk 2"]},
          {"name": "Untyped"}]}]})json");
    // The error starts at 99 so that the check below shows a successful open sets it to zero.
    std::uint32_t error = 99;
    auto cluster = FailoverCluster::open(error);
    ASSERT_NE(cluster, nullptr);
    EXPECT_EQ(error, 0u);
    std::string name;
    EXPECT_EQ(cluster->getClusterInformation(name), 0u);
    EXPECT_EQ(name, "SQLCLUS");
    ASSERT_EQ(cluster->nodes().size(), 2u);
    EXPECT_EQ(cluster->nodes()[1].state, "down");

    std::string listed;
    for (const auto& entry : cluster->openEnum(CLUSTER_ENUM_GROUP | CLUSTER_ENUM_RESOURCE))
        listed += std::to_string(entry.type) + ":" + entry.name + ";";
    // All groups are listed first and all resources after them, each in file order. A group has
    // type 8 and a resource type 4, and the resources of every group appear in one run. A group
    // and a resource may share a name, as SQL Server (INST) does here.
    EXPECT_EQ(listed, "8:Cluster Group;8:SQL Server (INST);4:Cluster IP Address;4:SQL Server (INST);4:Untyped;");
    EXPECT_EQ(cluster->openEnum(CLUSTER_ENUM_NODE).size(), 2u);

    // Group lookup ignores case: the lowercase name finds the group written with capitals.
    const ClusterGroupRecord* group = cluster->openGroup("sql server (inst)");
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->owner, "NODE2");
    EXPECT_EQ(FailoverCluster::groupResources(*group), (std::vector<std::string>{"SQL Server (INST)", "Untyped"}));
    EXPECT_EQ(cluster->openGroup("No Such Group"), nullptr);

    // Resource lookup ignores case the same way.
    const ClusterResourceRecord* address = cluster->openResource("CLUSTER IP ADDRESS");
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(getClusterResourceType(*address), "IP Address");
    std::string text;
    EXPECT_EQ(getClusterResourceAddress(*address, text), 0u);
    EXPECT_EQ(text, "10.0.0.10");
    auto properties = getClusterResourceProperties(*address);
    ASSERT_TRUE(properties);
    EXPECT_EQ(findSzProperty(*properties, "SubnetMask"), "255.255.255.0");
    EXPECT_EQ(findSzProperty(*properties, "EnableDhcp"), std::nullopt) << "a number is no text property";
    EXPECT_EQ(findSzProperty(*properties, "Missing"), std::nullopt);

    const ClusterResourceRecord* server = cluster->openResource("SQL Server (INST)");
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->dependencies, std::vector<std::string>{"Cluster Disk 2"});
    // A resource whose private properties hold no Address gives ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(getClusterResourceAddress(*server, text), static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    // A resource written without a type field gives nullopt, not an empty text.
    EXPECT_EQ(getClusterResourceType(*cluster->openResource("Untyped")), std::nullopt);
}
