// The objective list: stored objectives become nodes with their event classes or Extended Events names, filters and
// connection settings; duplicates, "(all)" instances and the list's lock.

#include "service/tests/ServiceTestSupport.h"
#include "settings/ObjectiveValue.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>
#include <numeric>

using namespace Vexil;
using namespace Vexil::test;

namespace {

// Tests how the service turns stored objectives into its in-memory list of nodes. Helpers build a
// 15-field objective text, write it to a numbered value in the configuration, add a node directly
// through AddToList, or read back each node's instance in list order. Each test drives the service
// held by the fixture's ServiceHost and loads through loadObjectives; the tests call
// freeObjectives before each reload. The cases cover trace id selections, Extended Events names,
// credentials, load order and duplicate removal, "(all)" expansion, cluster name resolution and
// the timed lock on the list.
std::string objective(const std::string& selection, const std::string& instance = "(local)",
                      const std::string& extra = "")
{
    // The 15 fields, the count the reader accepts, are: attribute levels, event selection, the
    // general match wrapped in stars, fixed values, the instance as the seventh field and "master"
    // as the eighth. With extra left empty the match field is "**".
    return "1,6,6,6,3,3,0,0,0,0\t" + selection + "\t*" + extra + "*\t0\t\t0\t" + instance + "\tmaster\t1\t\t\t0\t\t0\t0";
}

std::vector<int> range(int first, int last)
{
    // Both ends are included, so range(0, 202) holds 203 ids, the same count a "*" selection
    // yields below.
    std::vector<int> ids(static_cast<std::size_t>(last - first + 1));
    std::iota(ids.begin(), ids.end(), first);
    return ids;
}

// gtest builds a new fixture for each test, so every test gets its own ServiceHost and
// configuration.
class ObjectiveListTest : public testing::Test {
protected:
    ServiceHost host;

    // Only the selection and the login type vary; owner, match, instance "(local)", database and
    // the credentials "u"/"pw" stay fixed.
    const ObjectiveNode& add(const std::string& eventClasses, const std::string& loginType = "Login_Local")
    {
        const ObjectiveNode* node = host.service->AddToList(eventClasses, "alice", ".*", false, {}, 0, 0, 0, 0,
                                                            "(local)", "master", loginType, "u", "pw", 0, "", 0, 0,
                                                            "raw");
        // A null node fails the test here, before the dereference on the next line.
        EXPECT_NE(node, nullptr);
        return *node;
    }
    // Stores the text under the objective value name for that index, in the ordinary Objective
    // section unless another section is passed.
    void store(int index, const std::string& text, const std::string& section = Cfg::Section::Objective)
    {
        host.config->setString(section, Cfg::objectiveValueName(static_cast<unsigned>(index)), text);
    }
    // Returns the instances in list order, so a test can check both which nodes exist and their
    // order.
    std::vector<std::string> instances()
    {
        std::vector<std::string> list;
        for (const ObjectiveNode& node : host.service->objectives()) list.push_back(node.instance);
        return list;
    }
};

}  // namespace

TEST_F(ObjectiveListTest, TraceSelectionItems)
{
    std::vector<int> allBut40 = range(0, 202);
    // The vector starts at 0, so erasing at offset 40 removes the id 40 itself.
    allBut40.erase(allBut40.begin() + 40);
    // Items apply from left to right. A "-40" placed before "*" is undone by the star. Reversed
    // ranges are reordered, ranges are cut to 0..202 and ids above 202 vanish. Empty and repeated
    // items are dropped, "loginout" expands to 14, 15 and 20, and malformed items add nothing.
    const std::vector<std::pair<std::string, std::vector<int>>> cases = {
        {"*,-40", allBut40},
        {"-40,*", range(0, 202)},
        {"[5-3]", {3, 4, 5}},
        {"300", {}},
        {"[200-999]", {200, 201, 202}},
        {"14,15,20,,14", {14, 15, 20}},
        {"loginout", {14, 15, 20}},
        {"1,2,3,,14,15,20", {1, 2, 3, 14, 15, 20}},
        {"*,-[1-200]", {0, 201, 202}},
        {"-,nonsense,[x-3],[3-", {}},
    };
    // Each selection gets a node of its own, and the selection is streamed with a failure so the
    // case can be named.
    for (const auto& [selection, ids] : cases) EXPECT_EQ(add(selection).eventIdList(), ids) << selection;
    // A trace selection leaves the Extended Events name list empty.
    EXPECT_TRUE(add("*").eventNames.empty());
}

TEST_F(ObjectiveListTest, ExtendedEventsSelection)
{
    LogCapture log;
    // The part before the first "$" lists categories and the rest lists single event names. A
    // known _EX category expands to its events, while an unknown one is only logged.
    const ObjectiveNode& node =
        add("OBJECT_EVENTS_EX,NO_SUCH_EX$,sqlserver.login,sqlserver.broker_transmission_object_delete_end$,"
            "sqlserver.login");
    // The names come back sorted and without repeats. The end event named directly merges with the
    // one its category brings, and sqlserver.login is kept once.
    EXPECT_EQ(node.eventNames,
              (std::vector<std::string>{"sqlserver.broker_transmission_object_delete_begin",
                                        "sqlserver.broker_transmission_object_delete_end", "sqlserver.login"}));
    // idCount counts the three names, while the trace id list stays empty.
    EXPECT_EQ(node.idCount, 3);
    EXPECT_EQ(node.eventIdList(), std::vector<int>{});
    EXPECT_TRUE(log.contains("Invalid group event found : NO_SUCH_EX", "Main", "warning"));

    // No category: the first piece is "$" alone.
    const ObjectiveNode& bare = add("$,sqlserver.logout$,");
    // Only the one name survives; the empty piece is logged rather than kept.
    EXPECT_EQ(bare.eventNames, std::vector<std::string>{"sqlserver.logout"});
    EXPECT_TRUE(log.contains("Empty event is found", "Main", "warning"));
}

TEST_F(ObjectiveListTest, CredentialsOnlyForSqlServerLogins)
{
    // Login_Local, the helper's default, keeps neither user nor password.
    EXPECT_EQ(add("*").loginPassword, "");
    EXPECT_EQ(add("*", "login_user").loginUser, "") << "the login type compares exactly";
    const ObjectiveNode& node = add("*", "Login_User");
    EXPECT_EQ(node.loginUser, "u");
    EXPECT_EQ(node.loginPassword, "pw");
}

TEST_F(ObjectiveListTest, LoadBuildsNodesMostRecentFirstAndDropsDuplicates)
{
    LogCapture log;
    // Objective 3 repeats 1 exactly. B and C differ from A by their match text, so they are not
    // duplicates.
    store(1, objective("14,15,20", ".\\A"));
    store(2, objective("40", ".\\B", "^DROP*"));
    store(3, objective("14,15,20", ".\\A"));  // duplicate of 1
    store(4, objective("*|", ".\\C", "x"));
    store(1, objective("*|", ".\\P"), persistentObjectiveSection);
    store(2, objective("*|", ".\\P"), persistentObjectiveSection);  // duplicate, kept in place

    host.service->loadObjectives();
    // Persistent nodes come first, then ordinary ones from the highest index down: C (4), B (2), A
    // (1). The duplicate at index 3 is gone.
    EXPECT_EQ(instances(), (std::vector<std::string>{".\\P", ".\\C", ".\\B", ".\\A"}));
    EXPECT_TRUE(log.contains("Found duplicate or invalid audit policy, ignoring : Objective\\Objective3", "Main",
                             "warning"));
    EXPECT_TRUE(log.contains("Found duplicate or invalid objective, ignoring : PersistentObj\\Objective2", "Main",
                             "warning"));
    // The persistent duplicate stays stored, unlike the ordinary one, whose value is removed.
    EXPECT_TRUE(host.config->hasKey(persistentObjectiveSection, "Objective2"));
    // A loaded objective has a status entry of "PENDING", keyed by its raw text.
    EXPECT_EQ(host.config->getOrCreateObjectiveStatus(objective("14,15,20", ".\\A")),
              std::vector<std::string>{"PENDING"});

    // What each node carries from its objective.
    auto it = host.service->objectives().begin();
    // Skips the persistent node at the front of the list.
    ++it;
    const ObjectiveNode& c = *it++;
    EXPECT_EQ(c.generalMatchPattern, "^.*x.*$");
    // 203 ids from "*|", the same count as range(0, 202).
    EXPECT_EQ(c.idCount, 203);
    EXPECT_EQ(c.attributes, (EventLevels{1, 6, 6, 6, 3, 3}));
    EXPECT_EQ(c.rawValue, objective("*|", ".\\C", "x"));
    const ObjectiveNode& b = *it++;
    // The stored field "*^DROP**" gives this pattern, with a "!" in front.
    EXPECT_EQ(b.generalMatchPattern, "!^.*DROP.*.*$");
    EXPECT_EQ(b.eventIdList(), std::vector<int>{40});
    const ObjectiveNode& a = *it++;
    EXPECT_EQ(a.generalMatchPattern, "^.*.*.*$");
    EXPECT_EQ(a.database, "master");

    // The removal leaves no gap: the next load still reads the objective after it, now in its place.
    EXPECT_EQ(host.config->getString(Cfg::Section::Objective, "Objective3"), objective("*|", ".\\C", "x"));
    // C's text moved down into Objective3, so the index after it is free.
    EXPECT_FALSE(host.config->hasKey(Cfg::Section::Objective, "Objective4"));
    host.service->freeObjectives();
    // A second load over the shifted values yields the same four nodes in the same order.
    host.service->loadObjectives();
    EXPECT_EQ(instances(), (std::vector<std::string>{".\\P", ".\\C", ".\\B", ".\\A"}));
}

TEST_F(ObjectiveListTest, RegexAndMissingAttributesOfAnObjective)
{
    ObjectiveRecord record;
    // The attribute field "9" holds a single item, and the last field is 1, which is read into
    // generalMatchRegex.
    store(1, "9\t*|\t*a+b*\t0\t\t0\t(local)\t\t1\t\t\t0\t\t0\t1");
    ASSERT_TRUE(host.service->Read_Objective_Registry(1, record, false));
    host.service->addObjective(record, {});
    const ObjectiveNode& node = host.service->objectives().front();
    // With the regex flag set, the stars become ".*" but no "^" or "$" anchors are added, unlike
    // the patterns in the load test.
    EXPECT_EQ(node.generalMatchPattern, ".*a+b.*");
    EXPECT_TRUE(node.generalMatchRegex);
    // Passes only if a too-short attribute list leaves the levels unchanged.
    EXPECT_EQ(node.attributes, EventLevels{}) << "an attribute list too short keeps the start values";
}

TEST_F(ObjectiveListTest, AllInstancesGiveOneNodePerInstanceOfTheMode)
{
    const WinRegistry registry(HKEY_LOCAL_MACHINE, sqlServerRegistryRoot);
    const RegistryKey key = registry.openKey(true);
    // The explicit length 24 covers three names, their NUL ends and the closing NUL of the
    // multi-string (11+1+5+1+4+1+1). Without it, the u16string would stop at the first NUL.
    ASSERT_EQ(WinRegistry::setValue(key, "InstalledInstances", REG_MULTI_SZ,
                                    toUtf16Bytes(std::u16string(u"MSSQLSERVER\0SALES\0INST\0\0", 24))),
              ERROR_SUCCESS);
    store(1, objective("*|", "(all)"));
    host.service->loadObjectives();
    // MSSQLSERVER becomes "(local)" and named instances become ".\NAME". The "(all)" objective
    // adds no node of its own.
    EXPECT_EQ(instances(), (std::vector<std::string>{".\\SALES", "(local)", ".\\INST"}));

    // In cluster mode only clustered instances are discovered, and those are skipped.
    writeClusterDescription(host.root, {"NODE1"});
    SetClusterInstance(true, "INST");
    host.service->freeObjectives();
    host.service->loadObjectives();
    EXPECT_TRUE(instances().empty());
}

// In cluster mode an objective that names an instance is aimed at the clustered instance's virtual server: a load
// resolves that name once, however many objectives name an instance (one resolution can take the resolver's
// time-out), and the next load asks the cluster again.
TEST_F(ObjectiveListTest, AClusterLoadResolvesTheVirtualServerOnce)
{
    writeClusterDescription(host.root, {"NODE1"});
    SetClusterInstance(true, "INST");
    std::map<std::string, int> resolved;
    SetHostNameResolver([&](const std::string& name) {
        ++resolved[name];
        return name + ".corp.example.com";
    });
    constexpr int count = 300;
    // Each objective carries its own number in the match text, so none is dropped as a duplicate
    // of another.
    for (int i = 1; i <= count; ++i) store(i, objective("*|", "NODE1\\INST", std::to_string(i)));
    // In cluster mode "(all)" adds no node, as the previous test shows, so exactly count nodes are
    // expected.
    store(count + 1, objective("*|", "(all)"));
    host.service->loadObjectives();
    std::vector<std::string> expected(count, "VSQL.corp.example.com\\INST");
    EXPECT_EQ(instances(), expected);
    // One resolver call for VSQL across all 300 objectives.
    EXPECT_EQ(resolved, (std::map<std::string, int>{{"VSQL", 1}}));

    // Renaming the virtual server to VSQL2 shows that the resolved name is not kept from one load
    // to the next.
    writeClusterDescription(host.root, {"NODE1"}, "INST", "VSQL2");
    host.service->freeObjectives();
    host.service->loadObjectives();
    expected.assign(count, "VSQL2.corp.example.com\\INST");
    EXPECT_EQ(instances(), expected);
    EXPECT_EQ(resolved, (std::map<std::string, int>{{"VSQL", 1}, {"VSQL2", 1}}));
}

TEST_F(ObjectiveListTest, ANodeThatCannotBeLinkedInTimeIsDropped)
{
    LogCapture log;
    // The blocked AddToList below gives up after 50 ms.
    host.service->hostHeadWait = std::chrono::milliseconds(50);
    std::promise<void> locked;
    std::promise<void> release;
    std::future<void> lockedFuture = locked.get_future();
    std::future<void> releaseFuture = release.get_future();
    // A full reset holding the list on another thread.
    std::thread holder([&] {
        // Holds hostHeadMutex until release is set.
        std::lock_guard<std::timed_mutex> lock(host.service->hostHeadMutex);
        locked.set_value();
        releaseFuture.wait();
    });
    // Waits until the holder owns the mutex, so that AddToList is sure to find it locked.
    lockedFuture.wait();
    // Waits at most hostHeadWait for the lock, then returns null without linking the node.
    const ObjectiveNode* node = host.service->AddToList("*", "", ".*", false, {}, 0, 0, 0, 0, "(local)", "master",
                                                        "Login_Local", "", "", 0, "", 0, 0, "raw");
    // Released only after AddToList has returned; releasing earlier could let it take the lock and
    // succeed.
    release.set_value();
    holder.join();
    EXPECT_EQ(node, nullptr);
    EXPECT_TRUE(instances().empty());
    EXPECT_TRUE(log.contains("ERROR: Failed to lock Host Head Mutex in AddToList() with GetLastError: ", "Main",
                             "error"));
}
