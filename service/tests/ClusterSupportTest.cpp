// Cluster state, the clustered instance's virtual server, the node list, and the copy of the configuration to the
// other nodes, with several hosts played in one system root.

#include "common/platform/RegistryStore.h"
#include "service/tests/ServiceTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace Vexil;
using namespace Vexil::test;

namespace {

// Joins the product root, the instance's service name and the section name with backslashes; the
// tests pass "" for the host without an instance and "INST" for the clustered one.
std::string section(const std::string& instance, const std::string& name)
{
    return Cfg::RegistryKey::ProductRoot + "\\" + Cfg::serviceName(instance) + "\\" + name;
}

// Runs f and returns what it printed on standard output.
template <typename F>
std::string printed(F f)
{
    // Capture has to be switched on before f runs. GetCapturedStdout both ends the capture and
    // returns the text, so only the output of f itself is compared.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(ClusterSupportTest, FindsTheClusteredInstanceAndItsVirtualServer)
{
    ServiceHost host("INST");
    // The buffer is preset so that the next check can prove a failed lookup leaves it untouched.
    std::string out = "unchanged";
    EXPECT_FALSE(FindClusterSqlInstance(out, 256)) << "no cluster description: no cluster";
    EXPECT_EQ(out, "unchanged");
    EXPECT_FALSE(IsClusteredInstance("INST"));

    writeClusterDescription(host.root, {"NODE1", "NODE2"});
    // Stubs name resolution for the rest of the test: only VSQL and VSQLCASE resolve, each to a
    // longer official name, and any other name gets an empty result.
    SetHostNameResolver([](const std::string& name) {
        if (name == "VSQL") return std::string("VSQL.corp.example.com");
        if (name == "VSQLCASE") return std::string("vsqlcase.corp.example.com");
        return std::string();
    });

    // A nullopt instance means the instance stored in the cluster description. size is the buffer
    // size handed to the lookup, found the expected return, out the expected text.
    struct Case {
        std::optional<std::string> instance;
        std::size_t size;
        bool found;
        std::string out;
    };
    const Case cases[] = {
        {std::nullopt, 256, true, "VSQL.corp.example.com"},  // the stored instance; the official name extends it
        {std::string("inst"), 256, true, "VSQL.corp.example.com"},  // instance names ignore case
        {std::string("OTHER"), 256, false, ""},
        {std::string("INST"), 4, true, "VSQ"},  // cut to the buffer
    };
    // value_or labels each failure with the instance asked for, or "(stored)" for the case without
    // one.
    for (const Case& c : cases) {
        std::string found;
        EXPECT_EQ(FindClusterSqlInstance(found, c.size, c.instance), c.found) << c.instance.value_or("(stored)");
        EXPECT_EQ(found, c.out) << c.instance.value_or("(stored)");
    }
    // Once the description names INST, that instance counts as clustered; any other instance name
    // still does not.
    EXPECT_TRUE(IsClusteredInstance("INST"));
    EXPECT_FALSE(IsClusteredInstance("MSSQLSERVER"));

    // An official name that differs in case does not extend the stored one.
    writeClusterDescription(host.root, {"NODE1"}, "INST", "VSQLCASE");
    std::string found;
    // The resolver answers VSQLCASE with a lowercase official name. Its case differs from the
    // stored name, so the lookup returns the stored short name unextended.
    ASSERT_TRUE(FindClusterSqlInstance(found, 256));
    EXPECT_EQ(found, "VSQLCASE");

    // Only a resource of exactly the type "SQL Server" counts.
    writeFile(host.root.path() + "/cluster.json", R"({"name": "C", "groups": [{"name": "G", "resources": [
        {"name": "R", "type": "SQL Server Agent", "private": {"InstanceName": "INST", "VirtualServerName": "X"}}]}]})");
    // The description is rewritten with a single resource whose type only begins with "SQL
    // Server". INST is then no longer clustered, which shows the type must match exactly.
    EXPECT_FALSE(IsClusteredInstance("INST"));
}

TEST(ClusterSupportTest, ListsTheNodesWithItsProgressLines)
{
    ServiceHost host;
    std::vector<std::string> nodes;
    // Before any cluster description exists, the enumeration prints its failure line and yields no
    // nodes.
    EXPECT_EQ(printed([&] { nodes = EnumClusterNodes(); }),
              "--EnumClusterNodes()\nOpening connection to cluster\nCould not open local cluster\n");
    EXPECT_TRUE(nodes.empty());

    writeClusterDescription(host.root, {"NODE1", "NODE2"});
    // Nodes come out in the order of the description. The closing line names the first of them as
    // the head.
    EXPECT_EQ(printed([&] { nodes = EnumClusterNodes(); }),
              "--EnumClusterNodes()\nOpening connection to cluster\nOpening cluster enum handle\ncall ClusterEnum\n"
              "NODE:NODE1\nNODE:NODE2\nreturn clusterHead(NODE1)\n");
    EXPECT_EQ(nodes, (std::vector<std::string>{"NODE1", "NODE2"}));
}

TEST(ClusterSupportTest, StandaloneServiceCopiesNothing)
{
    // A host built without an instance name, so the service is standalone even though a cluster
    // and a reachable node exist.
    ServiceHost host;
    writeClusterDescription(host.root, {"NODE1", "NODE2"});
    // NODE2 gets a registry store, so the refusals below come from the standalone mode alone and
    // not from an unreachable node.
    ASSERT_TRUE(RegistryStore::forHost("NODE2"));
    int result = 1;
    EXPECT_EQ(printed([&] { result = host.service->PushSettingsToRemoteNodes(); }),
              "--PushSettingsToRemoteNodes()\nCannot Push Settings to Remote Nodes. Either cluster name is not given "
              "or machine is not part of a cluster\n");
    // A standalone push prints its refusal yet still returns 0.
    EXPECT_EQ(result, 0);
    // The single copy fails too, and NODE2 ends up with no values in that section.
    EXPECT_FALSE(host.service->CopyToRemoteRegistry(section("", "Config"), "NODE2"));
    EXPECT_TRUE(ServiceHost::valueNames(section("", "Config"), "NODE2").empty());
}

TEST(ClusterSupportTest, ReplicatesTheSectionsToTheOtherNode)
{
    ServiceHost host("INST");
    writeClusterDescription(host.root, {"NODE1", "NODE2"});
    ASSERT_TRUE(RegistryStore::forHost("NODE2"));
    ServiceHost::put(section("INST", "Certificate"), "DestinationCertPreference", "STRICT");
    ServiceHost::put(section("INST", "Config"), "Clientname", "db01");
    ServiceHost::put(section("INST", "Objective"), "Objective1", "ENCRYPTED-stays-as-stored");
    ServiceHost::put(section("INST", "PersistentObj"), "Objective1", "node-local");
    // What the node held before: one value that is gone locally.
    ServiceHost::put(section("INST", "Config"), "Stale", "old", "NODE2");
    ServiceHost::put(section("INST", "PersistentObj"), "Objective1", "node2-own", "NODE2");

    // Built in cluster mode. The build also saves the configuration, which adds values such as
    // AgentKey that the test never put.
    host.build(true);
    // Preset to a value the push never returns, so a 0 proves the push set it.
    int result = -9;
    const std::string out = printed([&] { result = host.service->PushSettingsToRemoteNodes(); });
    EXPECT_EQ(result, 0) << out;
    EXPECT_NE(out.find("gethostname: NODE1\n"), std::string::npos) << out;
    // gethostname reports NODE1, so NODE1 is recognised as this machine and skipped. Only NODE2
    // receives the six sections.
    EXPECT_NE(out.find("Skipping local machine for remote registry push (NODE1)\n"), std::string::npos) << out;
    for (const char* name : {"Config", "Network", "Objective", "Remote", "QOM", "Certificate"})
        EXPECT_NE(out.find("Pushing registry to remote node NODE2: " + section("INST", name) + "\n"),
                  std::string::npos)
            << name << "\n" << out;
    EXPECT_EQ(out.find("PersistentObj"), std::string::npos) << out;

    // Values arrive as stored locally, the save before the copy included; the node's own values stay its own.
    EXPECT_EQ(ServiceHost::get(section("INST", "Config"), "Clientname", "NODE2"), "db01");
    // AgentKey came from the service's own save and not from the test. Matching the local value
    // shows that save ran before the copy.
    EXPECT_EQ(ServiceHost::get(section("INST", "Config"), "AgentKey", "NODE2"),
              ServiceHost::get(section("INST", "Config"), "AgentKey"));
    EXPECT_EQ(ServiceHost::get(section("INST", "Certificate"), "DestinationCertPreference", "NODE2"), "STRICT");
    // Compared with the local store rather than the literal put above, so the value must arrive
    // exactly as stored and not re-encoded.
    EXPECT_EQ(ServiceHost::get(section("INST", "Objective"), "Objective1", "NODE2"),
              ServiceHost::get(section("INST", "Objective"), "Objective1"));
    // A value present only on the node is deleted by the copy. get reports a missing value as
    // "<absent>".
    EXPECT_EQ(ServiceHost::get(section("INST", "Config"), "Stale", "NODE2"), "<absent>");
    EXPECT_EQ(ServiceHost::get(section("INST", "PersistentObj"), "Objective1", "NODE2"), "node2-own");
}

TEST(ClusterSupportTest, ANodeKeyWithSubKeysLosesItsStaleValuesToo)
{
    ServiceHost host("INST");
    writeClusterDescription(host.root, {"NODE1", "NODE2"});
    ASSERT_TRUE(RegistryStore::forHost("NODE2"));
    const std::string key = section("INST", "Network");
    ServiceHost::put(key, "Destination1Host", "collector.example.com");
    ServiceHost::put(key, "Destination1Host", "old.example.com", "NODE2");
    ServiceHost::put(key, "Destination2Host", "removed.example.com", "NODE2");
    // A subkey that exists only on the node.
    ServiceHost::put(key + "\\Extra", "Kept", "1", "NODE2");

    // The copy mirrors the key's own values: Destination1Host is overwritten and Destination2Host
    // removed. The Extra subkey is left in place.
    EXPECT_TRUE(host.service->CopyToRemoteRegistry(key, "NODE2"));
    EXPECT_EQ(ServiceHost::valueNames(key, "NODE2"), std::vector<std::string>{"Destination1Host"});
    EXPECT_EQ(ServiceHost::get(key, "Destination1Host", "NODE2"), "collector.example.com");
    EXPECT_EQ(ServiceHost::get(key + "\\Extra", "Kept", "NODE2"), "1");
}

TEST(ClusterSupportTest, ANodeThatCannotBeReachedIsReportedAndTheOthersStillGetTheCopy)
{
    ServiceHost host("INST");
    // NODE3 has no registry anywhere; "BAD\NAME" is no host name at all.
    writeClusterDescription(host.root, {"NODE1", "NODE3", "BAD\\NAME", "NODE2"});
    // Only NODE2 is reachable. NODE3 has no store and BAD\NAME is not a valid host name.
    ASSERT_TRUE(RegistryStore::forHost("NODE2"));
    ServiceHost::put(section("INST", "Certificate"), "DestinationCertPreference", "STRICT");
    ServiceHost::put(section("INST", "Config"), "Clientname", "db01");
    host.build(true);

    int result = 0;
    const std::string out = printed([&] { result = host.service->PushSettingsToRemoteNodes(); });
    // -2 signals a push with at least one failing node. In contrast, -1 means no cluster and 0
    // means success.
    EXPECT_EQ(result, -2) << out;
    EXPECT_NE(out.find("ERROR: Cannont open Remote Registry: NODE3\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ERROR: Failed to push registry to remote node NODE3: " + section("INST", "Config")),
              std::string::npos)
        << out;
    // Neither failing node gets a "Pushing" line, since the failure comes before any section is
    // sent to it.
    EXPECT_EQ(out.find("Pushing registry to remote node NODE3"), std::string::npos) << out;
    EXPECT_EQ(out.find("Pushing registry to remote node BAD"), std::string::npos) << out;
    // NODE2 follows the failing entries in the node list, yet it still receives its copy.
    EXPECT_EQ(ServiceHost::get(section("INST", "Config"), "Clientname", "NODE2"), "db01");
    // The failed open must not create a store for NODE3 under the hosts folder.
    EXPECT_FALSE(std::filesystem::exists(host.root.path() + "/hosts/NODE3"));
}

TEST(ClusterSupportTest, NoClusterIsAFailureInClusterMode)
{
    ServiceHost host("INST");
    // Cluster mode with no cluster description at all.
    host.build(true);
    int result = 0;
    const std::string out = printed([&] { result = host.service->PushSettingsToRemoteNodes(); });
    EXPECT_EQ(result, -1);
    EXPECT_NE(out.find("Could not open local cluster.\n"), std::string::npos) << out;
}

TEST(ClusterSupportTest, CopyOntoThisVeryHostKeepsTheValues)
{
    // The node is read before it is written, so naming this host cannot wipe the source.
    ServiceHost host("INST");
    const std::string key = section("INST", "Config");
    ServiceHost::put(key, "Clientname", "db01");
    // NODE1 is the name this host reports, so source and destination are the same store.
    EXPECT_TRUE(host.service->CopyToRemoteRegistry(key, "NODE1"));
    EXPECT_EQ(ServiceHost::get(key, "Clientname"), "db01");
}

TEST(ClusterSupportTest, ASectionMissingLocallyLeavesAnEmptyKeyOnTheNode)
{
    ServiceHost host("INST");
    ASSERT_TRUE(RegistryStore::forHost("NODE2"));
    // QOM is never put locally, so the copy has nothing to write.
    const std::string key = section("INST", "QOM");
    ServiceHost::put(key, "QOM1IP", "10.0.0.9", "NODE2");
    // The copy still succeeds, and the node's own QOMIP value is removed, leaving the key empty.
    EXPECT_TRUE(host.service->CopyToRemoteRegistry(key, "NODE2"));
    EXPECT_TRUE(ServiceHost::valueNames(key, "NODE2").empty());
}
