/*
 * Drives the layered settings store through in-memory SwitchSource layers, each registered with a
 * numeric level, a layer name and a schema version. Load merges them so that a lower level owns a
 * key over a higher one, reading only one source of a level. Registered defaults fill keys no
 * layer holds and report the layer "D". Changes go only to the writable layer and are refused or
 * logged for keys a policy owns. A save merges the program's own changes into the stored layer
 * without undoing others' edits made since the load.
 */
#include "SettingsTestSupport.h"

#include "settings/NumberValidator.h"
#include "settings/SettingsException.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

using boost::property_tree::ptree;
using Vexil::test::SwitchSource;
using Vexil::test::TestSettings;
using Vexil::test::treeOf;

namespace {

// Remote (1), a policy level with two keys (2: current, older), and the writable local layer (4).
struct Layers {
    // Level 1 and read-only: its CheckTime of 60 outranks the local 30.
    SwitchSource remote{treeOf({{"Network.CheckTime", "60"}}), "Remote", false};
    // Two sources share level 2 and the name SGP; the current one is read while available, and the
    // older one only when the current one drops out.
    SwitchSource policyCurrent{treeOf({{"Remote.WebPort", "7000"}, {"Config.UseUTC", "1"}}), "SGP5", false};
    SwitchSource policyOlder{treeOf({{"Remote.WebPort", "7100"}, {"Config.AgentLog", "9"}}), "SGP4", false};
    // The only writable layer. Foreign.Unknown matches no default and must survive saves.
    SwitchSource local{treeOf({{"Remote.WebPort", "6161"},
                               {"Config.UseUTC", "0"},
                               {"Config.AgentLog", "3"},
                               {"Network.CheckTime", "30"},
                               {"Foreign.Unknown", "kept"}}),
                       "LR", true};

    // The two trailing arguments of addSource are the layer name that getKeySource reports and a
    // schema version.
    void attach(TestSettings& settings)
    {
        settings.registerDefault("Remote", "WebPort", std::uint64_t{6161});
        settings.registerDefault("Remote", "Allow", std::uint64_t{1});
        settings.registerDefault("Config", "Delimiter", "\t");
        settings.addSource(4, &local, "LR", 0);  // registration order does not decide precedence
        settings.addSource(1, &remote, "Remote", 5000);
        settings.addSource(2, &policyCurrent, "SGP", 5000);
        settings.addSource(2, &policyOlder, "SGP", 4000);
    }
};

}  // namespace

TEST(SettingsLoad, OwnershipFollowsLevelsAndTheFirstAvailableSourceOfALevel)
{
    Layers layers;
    TestSettings settings;
    layers.attach(settings);
    ASSERT_TRUE(settings.load(0));

    // Level 2 outranks level 4, so WebPort is SGP's 7000, not the local 6161.
    EXPECT_EQ(settings.getString("Remote", "WebPort"), "7000");
    EXPECT_EQ(settings.getKeySource("Remote", "WebPort"), "SGP");
    EXPECT_EQ(settings.getString("Network", "CheckTime"), "60");
    EXPECT_EQ(settings.getKeySource("Network", "CheckTime"), "Remote");
    EXPECT_EQ(settings.getString("Config", "AgentLog"), "3");  // the older policy key is not read
    EXPECT_EQ(settings.getKeySource("Config", "AgentLog"), "LR");
    // A read count of zero shows that the older source of a level is not even read while the
    // current one is available.
    EXPECT_EQ(layers.policyOlder.readCount(), 0);
    // Allow is in no layer, so the registered default answers and the source is reported as D.
    EXPECT_EQ(settings.getString("Remote", "Allow"), "1");
    EXPECT_EQ(settings.getKeySource("Remote", "Allow"), "D");

    // With the current policy gone, the next load reads the older source. WebPort becomes 7100 and
    // AgentLog 9 moves to SGP, while UseUTC, which only the current source held, falls back to LR.
    layers.policyCurrent.setAvailable(false);
    ASSERT_TRUE(settings.load(0));
    EXPECT_EQ(settings.getString("Remote", "WebPort"), "7100");
    EXPECT_EQ(settings.getString("Config", "AgentLog"), "9");
    EXPECT_EQ(settings.getKeySource("Config", "UseUTC"), "LR");
}

TEST(SettingsLoad, ARefusedLayerLeavesTheKeyToTheNextLevel)
{
    Layers layers;
    TestSettings settings;
    layers.attach(settings);
    // accept is asked per key and layer. Refusing SGP's WebPort hands the key to the next layer
    // that holds it, LR with 6161, not to the default.
    settings.accept = [](const std::string& section, const std::string& key, const Vexil::SettingsLayer* layer) {
        return !(layer->name == "SGP" && key == "WebPort");
    };
    ASSERT_TRUE(settings.load(0));
    EXPECT_EQ(settings.getString("Remote", "WebPort"), "6161");
    EXPECT_EQ(settings.getKeySource("Remote", "WebPort"), "LR");
}

TEST(SettingsLoad, AFailedLoadKeepsThePreviousConfiguration)
{
    Layers layers;
    TestSettings settings;
    layers.attach(settings);
    ASSERT_TRUE(settings.load(0));
    settings.setString("Config", "AgentLog", "8");
    // Captured after an unsaved program change, so the comparisons below also show that the change
    // survives failed loads.
    const std::string before = settings.dump();

    // The policy change alone would apply, but the local read fails, so the whole load is dropped
    // and SGP's 7000 stays.
    layers.policyCurrent.set(treeOf({{"Remote.WebPort", "1"}}));
    layers.local.setFailRead(true);
    Vexil::test::LogCapture log;
    EXPECT_FALSE(settings.load(0));
    EXPECT_TRUE(log.contains("Failed loading settings", "Settings", "trace"));
    EXPECT_EQ(settings.dump(), before);
    EXPECT_EQ(settings.getKeySource("Remote", "WebPort"), "SGP");
    EXPECT_EQ(settings.getString("Remote", "WebPort"), "7000");

    // A hook that throws part-way through leaves the store as it was as well.
    layers.local.setFailRead(false);
    // The hook throws only on the writable layer, after the other layers have passed. The
    // exception escapes load and nothing is replaced.
    settings.validate = [](Vexil::LoadedLayer& layer) {
        if (layer.getSource().isWritable()) throw std::runtime_error("broken layer");
        layer.markAllKeys();
    };
    EXPECT_THROW(settings.load(0), std::runtime_error);
    EXPECT_EQ(settings.dump(), before);

    // A stop gives the load up at whichever layer it falls, and before the configuration is replaced.
    settings.validate = nullptr;
    // The stop callback is asked as the load proceeds. Stopping at the first, second or third ask
    // returns false with the error "stopped", leaves the store unchanged, and asks equal to asked
    // shows that no further ask follows a stop.
    for (int asked : {1, 2, 3}) {
        int asks = 0;
        EXPECT_FALSE(settings.load(0, [&] { return ++asks >= asked; })) << asked;
        EXPECT_EQ(asks, asked);
        EXPECT_EQ(settings.getLoadError(), "stopped");
        EXPECT_EQ(settings.dump(), before);
    }
}

TEST(SettingsLoad, InvalidValuesFallBackToTheirDefaults)
{
    // 70000 lies above the port validator's upper bound of 65535.
    SwitchSource policy{treeOf({{"Remote.WebPort", "70000"}}), "AGP", false};
    SwitchSource local{treeOf({{"Remote.Allow", "1"}}), "LR", true};
    TestSettings settings;
    settings.registerDefault("Remote", "WebPort", std::uint64_t{6161});
    settings.addSource(3, &policy, "AGP", 5000);
    settings.addSource(4, &local, "LR", 0);
    // validate runs on each loaded layer. The optional fourth argument of validateKey is an
    // explicit default for a key the layer lacks.
    settings.validate = [](Vexil::LoadedLayer& layer) {
        Vexil::NumberValidator<1, 65535, true> port;
        Vexil::FlagValidator flag;
        layer.validateKey("Remote", "WebPort", port);
        layer.validateKey("Remote", "Allow", flag);
        layer.validateKey("Remote", "Restrict", flag, "0");
    };
    Vexil::test::LogCapture log;
    ASSERT_TRUE(settings.load(0));
    // Present but invalid in a policy layer: the default, still owned by the policy.
    EXPECT_EQ(settings.getString("Remote", "WebPort"), "6161");
    EXPECT_EQ(settings.getKeySource("Remote", "WebPort"), "AGP");
    EXPECT_TRUE(log.contains("Remote.WebPort : Number not in bounds", "Settings", "trace")) << log.all();
    // Absent with an explicit default: the writable layer supplies it, and a save writes it.
    EXPECT_EQ(settings.getKeySource("Remote", "Restrict"), "LR");
    ASSERT_TRUE(settings.save());
    EXPECT_EQ(local.held().get<std::string>("Remote.Restrict"), "0");
    EXPECT_TRUE(settings.getSettingErrors().empty());  // loads never record errors
}

TEST(LoadedLayer, ValidationRecordsErrorsAndMasksSecrets)
{
    // These defaults are what a key falls back to when its value fails validation.
    ptree defaults = treeOf({{"QOM.QOM1AuthKey", ""}, {"Network.CheckTime", "60"}});
    SwitchSource source{ptree(), "x", false};
    Vexil::LoadedLayer layer(defaults,
                             source,
                             treeOf({{"QOM.QOM1AuthKey", "s3cretvalue"}, {"Network.CheckTime", "x"}, {"Odd.Key", "1"}}),
                             false, true);
    layer.setSecretCheck([](const std::string&, const std::string& key) { return key == "QOM1AuthKey"; });
    Vexil::NumberValidator<0, 100, true> number;
    Vexil::test::LogCapture log;
    // The secret fails the number check and becomes its empty default. Because setSecretCheck
    // marks it, the logged error must not contain the value.
    layer.validateKey("QOM", "QOM1AuthKey", number);
    layer.validateKey("Network", "CheckTime", number);
    layer.validateKey("Odd", "Key", number, "5");
    // A key with an explicit default that the read-only layer lacks can still be read as 7, but it
    // is not counted as supplied.
    layer.validateKey("Odd", "Missing", number, "7");  // read-only layer: carried, not supplied

    EXPECT_EQ(layer.getString("QOM", "QOM1AuthKey"), "");
    EXPECT_EQ(layer.getString("Network", "CheckTime"), "60");
    EXPECT_EQ(layer.getString("Odd", "Missing"), "7");
    // Supplied keys are those the layer's own tree held, whether they passed or not.
    EXPECT_EQ(layer.getSuppliedKeys(), (std::set<std::string>{"Network.CheckTime", "Odd.Key", "QOM.QOM1AuthKey"}));
    // Two errors in validation order, the secret and then CheckTime; Odd.Key's 1 passes.
    ASSERT_EQ(layer.getSettingErrors().size(), 2u);
    EXPECT_EQ(layer.getSettingErrors()[0].code, 10);
    EXPECT_EQ(layer.getSettingErrors()[1].code, 2);
    // The error time is a 19-character stamp with T at index 10, the shape of YYYY-MM-DDTHH:MM:SS.
    EXPECT_EQ(layer.getSettingErrors()[0].time.size(), 19u);
    EXPECT_EQ(layer.getSettingErrors()[0].time[10], 'T');
    EXPECT_EQ(log.all().find("s3cretvalue"), std::string::npos) << log.all();

    // The tree accessors of the upgraders.
    EXPECT_EQ(layer.getInt("Absent", "Key"), 0u);
    EXPECT_EQ(layer.getString("Absent", "Key"), "");
    layer.removeKey("Absent", "Key");
    layer.removeKey("Odd", "Key");
    EXPECT_EQ(layer.getSuppliedKeys().count("Odd.Key"), 0u);
    layer.putString("Objective", "Objective1", "a");
    layer.putString("Objective", "Objective2", "b");
    layer.putString("Objective", "Objective4", "d");
    // Objective1 and Objective2 count, and the gap at 3 ends the list before Objective4.
    EXPECT_EQ(layer.getObjectiveValues("Objective").size(), 2u);
    // clear empties the tree and the supplied-key set together.
    layer.clear();
    EXPECT_TRUE(layer.getTree().empty());
    EXPECT_TRUE(layer.getSuppliedKeys().empty());
}

TEST(SettingsValues, TypedReadsAndTheirFailures)
{
    SwitchSource local{treeOf({{"Config.A", "12abc"}, {"Config.B", "12 "}, {"Config.C", "x"}}), "LR", true};
    TestSettings settings;
    settings.registerDefault("Config", "C", std::uint64_t{5});
    settings.registerDefault("Config", "D", std::uint64_t{4294967295u});
    settings.addSource(4, &local, "LR", 0);
    ASSERT_TRUE(settings.load(0));

    // Trailing letters make the read throw while a trailing space is accepted: "12abc" fails and
    // "12 " gives 12.
    EXPECT_THROW(settings.getInt("Config", "A"), Vexil::SettingsBadDataException);
    EXPECT_EQ(settings.getInt("Config", "B"), 12u);
    // 4294967295, the largest 32-bit unsigned value, still converts.
    EXPECT_EQ(settings.getInt("Config", "D"), 4294967295u);
    EXPECT_FALSE(settings.optionalInt("Config", "C"));  // a merged value that does not convert does not fall back
    EXPECT_EQ(settings.optionalInt("Config", "D"), 4294967295u);
    EXPECT_FALSE(settings.optionalInt("Config", "Nothing"));
    EXPECT_THROW(settings.getString("Config", "Nothing"), Vexil::SettingsKeyNotFoundException);
    EXPECT_THROW(settings.getKeySource("Config", "Nothing"), Vexil::SettingsException);
    // 5000000000 is stored as text, but it exceeds 4294967295, so getInt throws on it.
    settings.setInt("Config", "E", 5000000000ull);
    EXPECT_EQ(settings.getString("Config", "E"), "5000000000");
    EXPECT_THROW(settings.getInt("Config", "E"), Vexil::SettingsBadDataException);
}

TEST(SettingsValues, ExceptionsDescribeThemselves)
{
    Vexil::SettingsPermissionDeniedException a("Config", "HostIP");
    Vexil::SettingsSectionNotFoundException b("Network");
    Vexil::SettingsException c("S", "K", "");
    // what() is the section, a comma, the key, a colon and the message. An empty key leaves its
    // slot empty, and an empty message becomes "Unknown exception".
    EXPECT_STREQ(a.what(), "Config,HostIP:Insufficient permissions to read/write to this key");
    EXPECT_STREQ(b.what(), "Network,:Section does not exist");
    EXPECT_STREQ(c.what(), "S,K:Unknown exception");
}

TEST(SettingsValues, PolicyOwnedKeysAreReadOnly)
{
    Layers layers;
    TestSettings settings;
    layers.attach(settings);
    ASSERT_TRUE(settings.load(0));

    // WebPort is owned by SGP and therefore read-only.
    EXPECT_TRUE(settings.isKeyReadOnly("Remote", "WebPort"));
    EXPECT_FALSE(settings.isKeyReadOnly("Config", "AgentLog"));
    EXPECT_FALSE(settings.isKeyReadOnly("Remote", "Allow"));  // default only: the local layer may take it
    // The section counts as read-only even though Allow within it is not.
    EXPECT_TRUE(settings.sectionReadOnly("Remote"));
    // A section that no layer or default holds throws rather than answering false.
    EXPECT_THROW(settings.isKeyReadOnly("NoSection", "X"), Vexil::SettingsSectionNotFoundException);

    EXPECT_THROW(settings.setString("Remote", "WebPort", "1"), Vexil::SettingsPermissionDeniedException);
    EXPECT_THROW(settings.removeKey("Remote", "WebPort"), Vexil::SettingsPermissionDeniedException);
    EXPECT_THROW(settings.removeSection("Remote"), Vexil::SettingsPermissionDeniedException);
    // An empty key name is refused too, even in a section the local layer holds.
    EXPECT_THROW(settings.setString("Config", "", "1"), Vexil::SettingsPermissionDeniedException);

    // With exceptions off, the same refused changes are logged and ignored, and the store keeps
    // SGP's value and ownership.
    settings.disablePermissionExceptions();
    Vexil::test::LogCapture log;
    settings.setString("Remote", "WebPort", "1");
    settings.removeSection("Remote");
    settings.setString("Config", "", "1");
    EXPECT_EQ(settings.getString("Remote", "WebPort"), "7000");
    EXPECT_EQ(settings.getKeySource("Remote", "WebPort"), "SGP");
    EXPECT_TRUE(log.contains("Change of Remote.WebPort ignored", "Settings")) << log.all();
    EXPECT_FALSE(settings.hasKey("Config", ""));

    // The local layer keeps its own value for the key, and a save writes that, not the policy's.
    settings.setString("Remote", "Allow", "0");
    ASSERT_TRUE(settings.save());
    // LR still holds 6161 beneath the policy's 7000, and the save writes that local value.
    ptree saved = layers.local.held();
    EXPECT_EQ(saved.get<std::string>("Remote.WebPort"), "6161");
    EXPECT_EQ(saved.get<std::string>("Remote.Allow"), "0");
    EXPECT_EQ(saved.get<std::string>("Network.CheckTime"), "30");
}

TEST(SettingsValues, RemovalFallsBackToTheDefault)
{
    Layers layers;
    TestSettings settings;
    layers.attach(settings);
    ASSERT_TRUE(settings.load(0));
    // Setting the default-only key moves it to LR. Removing it there hands it back to the default,
    // and a second removal throws because a bare default cannot be removed.
    settings.setString("Remote", "Allow", "0");
    EXPECT_EQ(settings.getKeySource("Remote", "Allow"), "LR");
    settings.removeKey("Remote", "Allow");
    EXPECT_EQ(settings.getString("Remote", "Allow"), "1");
    EXPECT_EQ(settings.getKeySource("Remote", "Allow"), "D");
    EXPECT_THROW(settings.removeKey("Remote", "Allow"), Vexil::SettingsPermissionDeniedException);  // default only
    // A missing key and a missing section throw different exceptions.
    EXPECT_THROW(settings.removeKey("Remote", "Nothing"), Vexil::SettingsKeyNotFoundException);
    EXPECT_THROW(settings.removeKey("Nothing", "X"), Vexil::SettingsSectionNotFoundException);
}

TEST(SettingsValues, IndexedValuesSkipAMissingZeroAndStopAtAGap)
{
    // Index 0 is taken when present and skipped when absent, and the first gap ends the list. Keys
    // 1 and 2 give two; keys 0 and 2 give one because 1 is missing; keys 0 and 1 give two.
    struct Case {
        std::vector<std::string> keys;
        size_t expected;
    } cases[] = {{{"Objective1", "Objective2"}, 2}, {{"Objective0", "Objective2"}, 1}, {{"Objective0", "Objective1"}, 2}};
    for (const auto& c : cases) {
        ptree tree;
        for (const auto& k : c.keys) tree.put("Objective." + k, k);
        SwitchSource local{tree, "LR", true};
        TestSettings settings;
        settings.addSource(4, &local, "LR", 0);
        ASSERT_TRUE(settings.load(0));
        EXPECT_EQ(settings.indexed("Objective", "Objective").size(), c.expected) << c.keys[0] << c.keys[1];
    }
    // With no source at all the section does not exist, so indexed throws instead of returning an
    // empty list.
    TestSettings empty;
    EXPECT_THROW(empty.indexed("Objective", "Objective"), Vexil::SettingsSectionNotFoundException);
}

TEST(SettingsSave, WritesOnlyTheWritableLayerAndWhatTheProgramChanged)
{
    Layers layers;
    TestSettings settings;
    layers.attach(settings);
    ASSERT_TRUE(settings.load(0));
    settings.setString("Config", "AgentLog", "8");
    settings.setString("Extra", "Only", "1");
    settings.removeKey("Extra", "Only");  // the last key of its section: the section goes too
    // CheckTime is owned by Remote at level 1, so removing it is refused even though LR also holds
    // it.
    EXPECT_THROW(settings.removeKey("Network", "CheckTime"), Vexil::SettingsPermissionDeniedException);
    ASSERT_TRUE(settings.save());

    ptree saved = layers.local.held();
    EXPECT_EQ(saved.get<std::string>("Config.AgentLog"), "8");
    EXPECT_EQ(saved.get<std::string>("Config.Delimiter"), "\t");  // defaults are written
    EXPECT_EQ(saved.get<std::string>("Foreign.Unknown"), "kept");  // not recognised, not removed
    EXPECT_EQ(saved.get<std::string>("Network.CheckTime"), "30");
    EXPECT_FALSE(saved.get_child_optional("Extra"));
    // The read-only layers' trees are unchanged by the save.
    EXPECT_EQ(layers.remote.held(), treeOf({{"Network.CheckTime", "60"}}));
    EXPECT_EQ(layers.policyCurrent.held(), treeOf({{"Remote.WebPort", "7000"}, {"Config.UseUTC", "1"}}));

    // A local key that the program removes disappears from the next save, with its section when it was the last.
    SwitchSource local{treeOf({{"Lone.Key", "1"}, {"Config.A", "1"}}), "LR", true};
    TestSettings second;
    second.addSource(4, &local, "LR", 0);
    ASSERT_TRUE(second.load(0));
    second.removeSection("Lone");
    second.removeKey("Config", "A");
    ASSERT_TRUE(second.save());
    EXPECT_TRUE(local.held().empty());
}

TEST(SettingsSave, ValuesStoredByOthersAfterTheLoadStay)
{
    SwitchSource local{treeOf({{"Config.A", "1"}, {"Config.B", "2"}}), "LR", true};
    TestSettings settings;
    settings.addSource(4, &local, "LR", 0);
    ASSERT_TRUE(settings.load(0));
    // Another writer edits the store after the load: two new values and a change to B.
    ptree changed = local.held();
    changed.put("Config.Installer", "x");
    changed.put("Other.Value", "y");
    changed.put("Config.B", "3");  // a value the program read, changed by another writer only: the store's stays
    local.set(changed);

    settings.removeKey("Config", "A");
    ASSERT_TRUE(settings.save());
    // Only A, which the program removed, is gone; the other writer's additions and its B stay.
    EXPECT_EQ(local.held(), treeOf({{"Config.B", "3"}, {"Config.Installer", "x"}, {"Other.Value", "y"}}));

    // A stored layer that cannot be read is not overwritten blindly.
    local.setFailRead(true);
    EXPECT_FALSE(settings.save());
}

TEST(SettingsSave, WithoutAWritableLayerNothingIsWritten)
{
    // With only a read-only layer, save returns false and any set is refused, even for a key no
    // layer holds.
    SwitchSource policy{treeOf({{"Config.A", "1"}}), "AGP", false};
    TestSettings settings;
    settings.addSource(3, &policy, "AGP", 0);
    ASSERT_TRUE(settings.load(0));
    EXPECT_FALSE(settings.save());
    EXPECT_THROW(settings.setString("Config", "B", "1"), Vexil::SettingsPermissionDeniedException);
    EXPECT_TRUE(settings.isKeyReadOnly("Config", "A"));
}

TEST(SettingsClone, ALoadOfTheCopyLeavesTheOriginalAlone)
{
    Layers layers;
    TestSettings settings;
    layers.attach(settings);
    ASSERT_TRUE(settings.load(0));
    // The clone loads on its own. After the remote layer changes, reloading the copy updates only
    // the copy, and compare then reports a difference.
    auto copy = settings.clone();
    layers.remote.set(treeOf({{"Network.CheckTime", "90"}}));
    ASSERT_TRUE(copy->load(1));
    EXPECT_EQ(copy->getString("Network", "CheckTime"), "90");
    EXPECT_EQ(settings.getString("Network", "CheckTime"), "60");
    EXPECT_FALSE(settings.compare(*copy));
}

TEST(SettingsDump, ListsEveryKeyWithItsLayerAndMasksSecrets)
{
    TestSettings empty;
    // An empty store still dumps one line: the root, with an empty name, value "" and the Default
    // layer.
    EXPECT_EQ(empty.dump(), "  = \"\" [Default]\n");

    SwitchSource local{treeOf({{"Config.AgentKey", "PRIVATEKEYTEXT"},
                               {"Remote.AccessKeyAuth", "HASHTEXT"},
                               {"QOM.QOM1AuthKey", "AUTHTEXT"},
                               {"Config.UseUTC", "1"}}),
                       "LR", true};
    TestSettings settings;
    settings.registerDefault("Config", "Delimiter", ",");
    settings.addSource(4, &local, "LR", 0);
    Vexil::test::LogCapture log;
    ASSERT_TRUE(settings.load(0));
    const std::string dump = settings.dump();
    // Each line is section.key, two spaces, "=", the quoted value and the layer name in brackets.
    EXPECT_NE(dump.find("Config.UseUTC  = \"1\" [LR]\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Config.Delimiter  = \",\" [Default]\n"), std::string::npos) << dump;
    // Load logs the same dump at trace level with the private key shown as ********. None of the
    // three secret texts may appear in either the dump or the log.
    EXPECT_TRUE(log.contains("\nConfig.AgentKey  = \"********\" [LR]\n", "Settings", "trace"))
        << log.all();
    for (const char* secret : {"PRIVATEKEYTEXT", "HASHTEXT", "AUTHTEXT"}) {
        EXPECT_EQ(dump.find(secret), std::string::npos) << dump;
        EXPECT_EQ(log.all().find(secret), std::string::npos) << log.all();
    }
}

TEST(SettingsDump, DumpTreeRendersObjectsAndLists)
{
    ptree tree;
    tree.put("a", "1");
    ptree list;
    list.push_back({"", ptree("x")});
    list.push_back({"", ptree("y")});
    tree.add_child("l", list);
    // dumpTree indents two spaces per level, and entries with empty names print as a bracketed
    // list.
    EXPECT_EQ(Vexil::Settings::dumpTree(tree), "{\n  \"a\":   \"1\",\n  \"l\": \n  [\n    \"x\",\n    \"y\"\n  ]\n}\n");
    // An empty tree prints a placeholder instead of "{}".
    EXPECT_EQ(Vexil::Settings::dumpTree(ptree()), "{ <empty ptree> }\n");
    // dumpTree masks agentToken as well.
    EXPECT_EQ(Vexil::Settings::dumpTree(treeOf({{"agentToken", "T0KEN"}})), "{\n  \"agentToken\":   \"********\"\n}\n");
}
