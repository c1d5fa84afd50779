// The store over the six registry layers of the service, in a temporary registry store.

#include "SettingsTestSupport.h"

#include "common/AES256CipherAuth.h"
#include "common/platform/RegistryStore.h"
#include "common/platform/WinRegistry.h"
#include "settings/RegistrySource.h"
#include "settings/SettingsKeyMaterial.h"
#include "settings/SettingsVocabulary.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using boost::property_tree::ptree;
using Vexil::RegistryKey;
using Vexil::WinRegistry;
using Vexil::test::TestSettings;

namespace {

// Writes the values (numbers as REG_DWORD, other texts as REG_SZ) into the sections of a layer key.
void writeLayer(const std::string& path, std::initializer_list<std::pair<std::string, std::string>> values)
{
    WinRegistry layer(Vexil::HKEY_LOCAL_MACHINE, path);
    ASSERT_TRUE(layer.createKey(""));
    for (const auto& [name, value] : values) {
        auto dot = name.find('.');
        RegistryKey section = WinRegistry::createSubKey(layer.openKey(true), name.substr(0, dot));
        ASSERT_TRUE(section);
        bool number = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
        ASSERT_TRUE(number ? WinRegistry::writeDword(section, name.substr(dot + 1), std::stoul(value))
                           : WinRegistry::writeString(section, name.substr(dot + 1), value));
    }
}

std::optional<std::string> readValue(const std::string& path, const std::string& section, const std::string& name)
{
    WinRegistry layer(Vexil::HKEY_LOCAL_MACHINE, path);
    RegistryKey key = WinRegistry::openSubKey(layer.openKey(false), section);
    std::string text;
    std::uint32_t number = 0;
    if (WinRegistry::readDword(key, name, number)) return std::to_string(number);
    if (WinRegistry::readString(key, name, text)) return text;
    return std::nullopt;
}

// The service's six layers over the registry stand-in.
class ServiceLayers : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const auto& layer : Vexil::Cfg::serviceLayerKeys(Vexil::Cfg::serviceName())) {
            keys.push_back(layer);
            sources.push_back(std::make_unique<Vexil::RegistrySource>(layer.path, layer.writable));
        }
        ASSERT_EQ(keys.size(), 6u);
        // Registration order: Remote, SGP current, SGP older, AGP current, AGP older, LR.
        writeLayer(keys[0].path, {{"Network.CheckTime", "120"}});
        writeLayer(keys[1].path, {{"Remote.WebPort", "7000"}});
        writeLayer(keys[2].path, {{"Remote.WebPort", "7100"}, {"Config.AgentLog", "9"}});
        // No current AGP key: the older one is read.
        writeLayer(keys[4].path, {{"Config.UseUTC", "1"}, {"Remote.WebPort", "7200"}});
        writeLayer(keys[5].path, {{"Remote.WebPort", "6161"},
                                  {"Config.UseUTC", "0"},
                                  {"Config.AgentLog", "3"},
                                  {"Network.CheckTime", "30"},
                                  {"Status.Running", "1"}});
    }

    void attach(TestSettings& settings)
    {
        settings.registerDefault("Remote", "Allow", std::uint64_t{1});
        for (size_t i = 0; i < keys.size(); ++i) {
            settings.addSource(static_cast<std::uint8_t>(keys[i].level), sources[i].get(), keys[i].name,
                               keys[i].schemaVersion);
        }
    }

    const std::string& localPath() const { return keys[5].path; }

    Vexil::test::SystemRoot root;
    std::vector<Vexil::Cfg::LayerKey> keys;
    std::vector<std::unique_ptr<Vexil::RegistrySource>> sources;
};

}  // namespace

TEST_F(ServiceLayers, LoadGivesEachKeyToItsLayerAndSavesOnlyTheLocalOne)
{
    TestSettings settings;
    attach(settings);
    settings.disablePermissionExceptions();
    ASSERT_TRUE(settings.load(0));

    struct Case {
        const char* section;
        const char* key;
        const char* value;
        const char* layer;
    } cases[] = {
        {"Network", "CheckTime", "120", "Remote"}, {"Remote", "WebPort", "7000", "SGP"},
        {"Config", "AgentLog", "3", "LR"},         {"Config", "UseUTC", "1", "AGP"},
        {"Remote", "Allow", "1", "D"},             {"Status", "Running", "1", "LR"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(settings.getString(c.section, c.key), c.value) << c.section << "." << c.key;
        EXPECT_EQ(settings.getKeySource(c.section, c.key), c.layer) << c.section << "." << c.key;
    }

    // A write to a policy key is ignored, with its log line; the local key keeps its own value.
    Vexil::test::LogCapture log;
    settings.setString("Remote", "WebPort", "8080");
    EXPECT_TRUE(log.contains("Change of Remote.WebPort ignored", "Settings"));
    EXPECT_EQ(settings.getString("Remote", "WebPort"), "7000");
    settings.setString("Config", "AgentLog", "8");
    settings.removeKey("Config", "UseUTC");  // policy-owned: ignored as well
    ASSERT_TRUE(settings.save());

    EXPECT_EQ(readValue(localPath(), "Remote", "WebPort"), "6161");
    EXPECT_EQ(readValue(localPath(), "Config", "AgentLog"), "8");
    EXPECT_EQ(readValue(localPath(), "Config", "UseUTC"), "0");
    EXPECT_EQ(readValue(localPath(), "Network", "CheckTime"), "30");
    EXPECT_EQ(readValue(localPath(), "Remote", "Allow"), "1");  // the default, written
    EXPECT_EQ(readValue(localPath(), "Status", "Running"), "1");
    EXPECT_EQ(readValue(keys[1].path, "Remote", "WebPort"), "7000");
    EXPECT_EQ(readValue(keys[2].path, "Config", "AgentLog"), "9");
    EXPECT_EQ(readValue(keys[0].path, "Network", "CheckTime"), "120");
    EXPECT_FALSE(WinRegistry(Vexil::HKEY_LOCAL_MACHINE, keys[3].path).keyExists(""));

    // With permission exceptions on, the same write is refused.
    TestSettings strict;
    attach(strict);
    ASSERT_TRUE(strict.load(0));
    EXPECT_THROW(strict.setString("Remote", "WebPort", "8080"), Vexil::SettingsPermissionDeniedException);
}

TEST_F(ServiceLayers, AWriteThatFailsPartWayLeavesTheRegistryAsItWas)
{
    TestSettings settings;
    attach(settings);
    ASSERT_TRUE(settings.load(0));
    settings.setString("Config", "AgentLog", "8");
    // A value name over the registry's limit: the write fails after the sections before it were written.
    settings.setString("Zeta", std::string(Vexil::RegistryStore::maxValueNameLength + 1, 'n'), "1");
    EXPECT_FALSE(settings.save());
    EXPECT_EQ(readValue(localPath(), "Config", "AgentLog"), "3");
    EXPECT_FALSE(WinRegistry(Vexil::HKEY_LOCAL_MACHINE, localPath()).keyExists("Zeta"));

    // Values that another writer stored after the load stay; values the store could not map stay too.
    TestSettings second;
    attach(second);
    ASSERT_TRUE(second.load(0));
    writeLayer(localPath(), {{"Config.Installed", "1"}, {"Config.Dotted.Name", "x"}});
    second.removeKey("Config", "AgentLog");  // the program's own decision: this one goes
    ASSERT_TRUE(second.save());
    EXPECT_EQ(readValue(localPath(), "Config", "Installed"), "1");
    EXPECT_EQ(readValue(localPath(), "Config", "Dotted.Name"), "x");
    EXPECT_FALSE(readValue(localPath(), "Config", "AgentLog"));
    EXPECT_EQ(readValue(localPath(), "Network", "CheckTime"), "30");

    // A value of a type the store never writes keeps its type and bytes through a load and a save.
    RegistryKey config = WinRegistry::openSubKey(WinRegistry(Vexil::HKEY_LOCAL_MACHINE, localPath()).openKey(false),
                                                 "Config");
    const std::string multi = std::string("a\0\0\0b\0\0\0\0\0", 10);  // "a", "b" in UTF-16LE
    ASSERT_EQ(WinRegistry::setValue(config, "Paths", Vexil::REG_MULTI_SZ, multi), Vexil::ERROR_SUCCESS);
    TestSettings third;
    attach(third);
    ASSERT_TRUE(third.load(0));
    third.setString("Config", "AgentLog", "5");
    ASSERT_TRUE(third.save());
    std::uint32_t type = 0;
    std::string data;
    ASSERT_EQ(WinRegistry::queryValue(config, "Paths", type, data), Vexil::ERROR_SUCCESS);
    EXPECT_EQ(type, Vexil::REG_MULTI_SZ);
    EXPECT_EQ(data, multi);
}

// The store is the truth: a save writes what the program changed since it read the layer, and leaves every other
// value as it is stored now, whoever changed it meanwhile.
TEST_F(ServiceLayers, ASaveWritesOnlyWhatTheProgramChangedAndNeverOverAnEditOfTheStore)
{
    writeLayer(localPath(), {{"Config.HeartBeat", "0"}, {"Config.Delimiter", "TAB"}, {"Config.TLS13Minimum", "0"}});
    TestSettings settings;
    attach(settings);
    ASSERT_TRUE(settings.load(0));
    // An administrator's edits while the program runs: two values changed, one removed.
    writeLayer(localPath(), {{"Config.HeartBeat", "5"}, {"Config.Delimiter", "PIPE"}});
    WinRegistry::deleteValue(WinRegistry::openSubKey(WinRegistry(Vexil::HKEY_LOCAL_MACHINE, localPath()).openKey(false),
                                                     "Config"),
                             "TLS13Minimum");
    settings.setString("Config", "AgentLog", "8");       // the program's own change
    settings.setString("Config", "Delimiter", "COMMA");  // changed in the store as well: the store's stays
    ASSERT_TRUE(settings.save());
    EXPECT_EQ(readValue(localPath(), "Config", "AgentLog"), "8");
    EXPECT_EQ(readValue(localPath(), "Config", "HeartBeat"), "5");
    EXPECT_EQ(readValue(localPath(), "Config", "Delimiter"), "PIPE");
    EXPECT_FALSE(readValue(localPath(), "Config", "TLS13Minimum"));

    // A second save without a load: the edits kept at the first stay, and so does an edit made after it.
    writeLayer(localPath(), {{"Config.AgentLog", "3"}});
    ASSERT_TRUE(settings.save());
    EXPECT_EQ(readValue(localPath(), "Config", "AgentLog"), "3");
    EXPECT_EQ(readValue(localPath(), "Config", "HeartBeat"), "5");
    EXPECT_EQ(readValue(localPath(), "Config", "Delimiter"), "PIPE");
    EXPECT_FALSE(readValue(localPath(), "Config", "TLS13Minimum"));
}

TEST_F(ServiceLayers, RotatedSecretsDecryptWithAnIndependentImplementation)
{
    TestSettings settings;
    settings.setPrivateKey();
    settings.addToEncryptedKeys("QOM", "AuthKey", "QOM");
    settings.addToEncryptedKeys("Network", "TLSAuthKey", "Destination");
    const std::string firstKey(64, 'C');
    const std::string plain = "manager key with some length to it, over thirty-two bytes";
    writeLayer(localPath(), {{"Config.AgentKey", firstKey},
                             {"QOM.QOM1AuthKey", Vexil::AES256CipherAuth(plain, settings.keyFor(firstKey), false).serialize()},
                             {"Network.Destination2TLSAuthKey",
                              Vexil::AES256CipherAuth("second", settings.keyFor(firstKey), false).serialize()}});
    attach(settings);
    ASSERT_TRUE(settings.load(0));
    settings.rotatePrivateKey();
    ASSERT_TRUE(settings.save());
    const auto newKey = readValue(localPath(), "Config", "AgentKey");
    ASSERT_TRUE(newKey);
    ASSERT_NE(*newKey, firstKey);

    // Python reads the registry store's database itself, derives the working key and decrypts.
    const std::string script = R"PY(
import sqlite3, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
db, path, material = sys.argv[1], sys.argv[2], bytes.fromhex(sys.argv[3])
con = sqlite3.connect(db)
def key_id(parent, name):
    for kid, kname in con.execute("SELECT id, name FROM keys WHERE parent = ?", (parent,)):
        if kname.lower() == name.lower():
            return kid
    raise SystemExit("no key " + name)
def value(key, name):
    for vname, vtype, data in con.execute("SELECT name, type, data FROM vals WHERE key = ?", (key,)):
        if vname.lower() == name.lower():
            assert vtype == 1
            return data.decode("utf-16-le").split("\0")[0]
    raise SystemExit("no value " + name)
layer = key_id(0, "HKEY_LOCAL_MACHINE")
for part in path.split("\\"):
    layer = key_id(layer, part)
private = value(key_id(layer, "Config"), "AgentKey").encode()
working = bytes(((private[i] if i < len(private) else 0) + material[i]) % 256 for i in range(32))
for section, name in (("QOM", "QOM1AuthKey"), ("Network", "Destination2TLSAuthKey")):
    stored = bytes.fromhex(value(key_id(layer, section), name))
    iv, sealed = stored[:16], stored[16:]
    clear = AESGCM(working).decrypt(iv, sealed, b"vexil")
    print(clear.rstrip(b"\0").decode())
)PY";
    auto result = Vexil::test::runPython(script, {root.hostDir() + "/registry.db", localPath(),
                                                  Vexil::settingsKeyMaterial()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, plain + "\nsecond\n");
}

TEST_F(ServiceLayers, AReaderNeverSeesHalfOfAKeyChange)
{
    TestSettings settings;
    settings.setPrivateKey();
    settings.addToEncryptedKeys("QOM", "AuthKey", "QOM");
    const std::string firstKey(64, 'D');
    writeLayer(localPath(), {{"Config.AgentKey", firstKey}});
    for (int n = 1; n <= 4; ++n) {
        writeLayer(localPath(), {{"QOM.QOM" + std::to_string(n) + "AuthKey",
                                  Vexil::AES256CipherAuth("secret" + std::to_string(n), settings.keyFor(firstKey), false)
                                      .serialize()}});
    }
    attach(settings);
    ASSERT_TRUE(settings.load(0));

    // Another reader of the local key, reading as one unit: every secret must open with the key it reads beside it.
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        Vexil::RegistrySource other(localPath(), false);
        while (!done) {
            ptree tree;
            {
                auto unit = other.beginTransaction();
                ASSERT_TRUE(unit && unit->isOpen());
                ASSERT_TRUE(other.read(tree, 0));
            }
            const std::string working = settings.keyFor(tree.get<std::string>("Config.AgentKey"));
            for (int n = 1; n <= 4; ++n) {
                Vexil::AES256CipherAuth opened(tree.get<std::string>("QOM.QOM" + std::to_string(n) + "AuthKey"),
                                               working, true);
                if (!opened.isValid()) ++torn;
            }
            ++reads;
        }
    });
    for (int rotation = 0; rotation < 6; ++rotation) {
        settings.rotatePrivateKey();
        ASSERT_TRUE(settings.save());
    }
    ASSERT_TRUE(Vexil::test::waitFor([&] { return reads > 0; }));
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
    EXPECT_NE(readValue(localPath(), "Config", "AgentKey"), firstKey);
}
