// Encrypted keys, export and import of whole configurations, comparison.

#include "SettingsTestSupport.h"

#include "common/AES256CipherAuth.h"
#include "common/CommonFunctions.h"
#include "common/Encryption.h"
#include "common/platform/WinRegistry.h"
#include "settings/SettingsVocabulary.h"
#include "settings/BufferSource.h"
#include "settings/JSONFormatter.h"
#include "settings/NumberValidator.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

using boost::property_tree::ptree;
using Vexil::test::SwitchSource;
using Vexil::test::TestSettings;
using Vexil::test::treeOf;

namespace {

// Initial private key stored as Config.AgentKey in encryptedTree, 64 characters long like the keys
// rotation makes.
const std::string firstPrivateKey = std::string(64, 'A');

// A store set up as the agent sets it up: the private key location and the two families of encrypted keys.
// The key material is looked up in the registry: callers keep a SystemRoot.
void setUpEncryption(TestSettings& settings)
{
    settings.setPrivateKey();
    settings.addToEncryptedKeys("QOM", "AuthKey", "QOM");
    settings.addToEncryptedKeys("Network", "TLSAuthKey", "Destination");
}

std::string encrypt(TestSettings& settings, const std::string& privateKey, const std::string& plain)
{
    // The key comes from keyFor(privateKey). The flag is false here for plain input and true in
    // decrypt for stored input.
    Vexil::AES256CipherAuth cipher(plain, settings.keyFor(privateKey), false);
    EXPECT_TRUE(cipher.isValid());
    return cipher.serialize();
}

std::string decrypt(TestSettings& settings, const std::string& privateKey, const std::string& stored)
{
    Vexil::AES256CipherAuth cipher(stored, settings.keyFor(privateKey), true);
    // An invalid cipher yields "", which can never equal an expected secret.
    return cipher.isValid() ? cipher.getValue() : "";
}

// Two secrets in each family, with QOM2 left out so a gap in numbering is covered, and one value
// longer than 32 bytes.
const std::map<std::string, std::string> secrets = {
    {"QOM.QOM1AuthKey", "manager-one-key"},
    {"QOM.QOM3AuthKey", "manager-three-key"},  // after a gap
    {"Network.Destination1TLSAuthKey", "destination-one"},
    {"Network.Destination2TLSAuthKey", "destination-two-is-longer-than-thirty-two-bytes"},
};

// A local layer holding every secret, encrypted under firstPrivateKey.
ptree encryptedTree(TestSettings& settings)
{
    ptree tree = treeOf({{"Config.AgentKey", firstPrivateKey}, {"Config.UseUTC", "1"}, {"Remote.WebPort", "6161"}});
    // Each secret is encrypted separately under firstPrivateKey. AgentKey itself is stored
    // unencrypted.
    for (const auto& [path, plain] : secrets) tree.put(path, encrypt(settings, firstPrivateKey, plain));
    return tree;
}

}  // namespace

TEST(SettingsEncryption, RecognisesEncryptedKeys)
{
    Vexil::test::SystemRoot root;
    TestSettings settings;
    setUpEncryption(settings);
    settings.addToEncryptedKeys("QOM", "AuthKey", "QOM");  // a duplicate is refused
    // A family matches its suffix alone, or its prefix followed by digits and then the suffix. So
    // QOM2AuthKey, AuthKey and Destination12TLSAuthKey match, while QOMAuthKey, with no digits,
    // and QOM2AuthKey2 do not. Families are per section, so QOM2AuthKey in Network does not match.
    // Config.AgentKey counts as encrypted as well.
    struct Case {
        const char* section;
        const char* key;
        bool encrypted;
    } cases[] = {
        {"QOM", "QOM2AuthKey", true},          {"QOM", "QOM2AuthKey2", false}, {"QOM", "AuthKey", true},
        {"QOM", "QOMAuthKey", false},          {"Network", "Destination12TLSAuthKey", true},
        {"Network", "TLSAuthKey", true},       {"Network", "QOM2AuthKey", false},
        {"Config", "AgentKey", true},          {"Config", "AgentLog", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(settings.isEncryptedSetting(c.section, c.key), c.encrypted) << c.section << "." << c.key;
    }
}

TEST(SettingsEncryption, RotationKeepsEverySecretReadable)
{
    Vexil::test::SystemRoot root;
    TestSettings settings;
    setUpEncryption(settings);
    SwitchSource local{encryptedTree(settings), "LR", true};
    // local is the layer that save writes to, as held() shows below.
    settings.addSource(4, &local, "LR", 0);
    ASSERT_TRUE(settings.load(0));

    Vexil::test::LogCapture log;
    // Rotation makes a new 64-character key and re-encrypts every secret under it, and save writes
    // both back.
    settings.rotatePrivateKey();
    const std::string newPrivateKey = settings.getString("Config", "AgentKey");
    ASSERT_NE(newPrivateKey, firstPrivateKey);
    ASSERT_EQ(newPrivateKey.size(), 64u);
    ASSERT_TRUE(settings.save());

    ptree saved = local.held();
    EXPECT_EQ(saved.get<std::string>("Config.AgentKey"), newPrivateKey);
    for (const auto& [path, plain] : secrets) {
        const std::string stored = saved.get<std::string>(path);
        EXPECT_EQ(decrypt(settings, newPrivateKey, stored), plain) << path;
    }
    // Neither the new key nor a plain secret may appear in any log message.
    EXPECT_EQ(log.all().find(newPrivateKey), std::string::npos);
    EXPECT_EQ(log.all().find("manager-one-key"), std::string::npos);
}

TEST(SettingsEncryption, RotationKeepsTheKeyWhenValuesCannotBeRewritten)
{
    Vexil::test::SystemRoot root;
    // Nothing decrypts under the stored key: the key stays, and so do the values.
    {
        TestSettings settings;
        setUpEncryption(settings);
        ptree tree = encryptedTree(settings);
        // The secrets were encrypted under 64 'A's, so with AgentKey set to 64 'B's none of them
        // decrypt.
        tree.put("Config.AgentKey", std::string(64, 'B'));
        SwitchSource local{tree, "LR", true};
        settings.addSource(4, &local, "LR", 0);
        ASSERT_TRUE(settings.load(0));
        Vexil::test::LogCapture log;
        settings.rotatePrivateKey();
        EXPECT_EQ(settings.getString("Config", "AgentKey"), std::string(64, 'B'));
        EXPECT_TRUE(log.contains("Settings::changePrivateKey: Couldn't decrypt using existing private key", "---"));
    }
    // A policy layer owns a value that the key opens: rotating would strand it, so the key stays.
    {
        TestSettings settings;
        setUpEncryption(settings);
        ptree tree = encryptedTree(settings);
        // A non-writable policy layer holds QOM1AuthKey, encrypted under the first key, so
        // rotating could not re-encrypt it.
        SwitchSource policy{treeOf({{"QOM.QOM1AuthKey", tree.get<std::string>("QOM.QOM1AuthKey")}}), "AGP", false};
        SwitchSource local{tree, "LR", true};
        settings.addSource(3, &policy, "AGP", 5000);
        settings.addSource(4, &local, "LR", 0);
        settings.disablePermissionExceptions();
        ASSERT_TRUE(settings.load(0));
        settings.rotatePrivateKey();
        EXPECT_EQ(settings.getString("Config", "AgentKey"), firstPrivateKey);
        EXPECT_EQ(decrypt(settings, firstPrivateKey, settings.getString("QOM", "QOM1AuthKey")), "manager-one-key");
    }
}

TEST(SettingsExchange, ExportAndImportRoundTripUnderTheKeyInForce)
{
    Vexil::test::SystemRoot root;
    TestSettings original;
    setUpEncryption(original);
    // A default that no layer supplies, used to check that defaults go into the export.
    original.registerDefault("Remote", "Allow", std::uint64_t{1});
    SwitchSource local{encryptedTree(original), "LR", true};
    original.addSource(4, &local, "LR", 0);
    ASSERT_TRUE(original.load(0));

    Vexil::JSONFormatter formatter;
    Vexil::BufferSource document(formatter);
    ASSERT_TRUE(original.exportTo(document));
    const std::string text = document.str();
    ptree exported;
    ASSERT_TRUE(document.read(exported, 0));
    const std::string exportedKey = exported.get<std::string>("Config.AgentKey");
    // The export carries a different AgentKey from the stored one, and no plain secret appears in
    // the text.
    EXPECT_NE(exportedKey, firstPrivateKey);
    EXPECT_EQ(exported.get<std::string>("Remote.Allow"), "1");  // defaults travel with the document
    EXPECT_EQ(text.find("manager-one-key"), std::string::npos);

    // Import into another installation, save, load: the same plain secrets, under the private key that installation
    // had (the secrets of its other layers are encrypted under it too).
    TestSettings other;
    setUpEncryption(other);
    // This installation has its own key, a different UseUTC and a section the document lacks,
    // which the import must drop.
    SwitchSource otherLocal{treeOf({{"Config.AgentKey", std::string(64, 'B')}, {"Config.UseUTC", "0"}, {"Stale.Key", "x"}}),
                            "LR", true};
    other.addSource(4, &otherLocal, "LR", 0);
    ASSERT_TRUE(other.load(0));
    const std::string keyInForce = other.getString("Config", "AgentKey");
    document.setText(text);
    // The second argument makes the import strict. The import only stages the document: the
    // running values change after save and load.
    ASSERT_TRUE(other.importFrom(document, true, false));
    EXPECT_TRUE(other.isImported());
    EXPECT_EQ(other.getString("Config", "UseUTC"), "0");  // the running configuration waits for save and load
    ASSERT_TRUE(other.save());
    ASSERT_TRUE(other.load(0));
    EXPECT_FALSE(other.isImported());

    EXPECT_FALSE(other.hasKey("Stale", "Key"));
    EXPECT_EQ(other.getString("Config", "UseUTC"), "1");
    const std::string importedKey = other.getString("Config", "AgentKey");
    // The imported secrets are re-encrypted under the key this installation already had, not the
    // exported key or the original one.
    EXPECT_EQ(importedKey, keyInForce);
    EXPECT_NE(importedKey, exportedKey);
    EXPECT_NE(importedKey, firstPrivateKey);
    for (const auto& [path, plain] : secrets) {
        auto dot = path.find('.');
        EXPECT_EQ(decrypt(other, importedKey, other.getString(path.substr(0, dot), path.substr(dot + 1))), plain)
            << path;
    }

    // Whole configurations compare equal once the private key and what it encrypts are set aside.
    EXPECT_FALSE(original.compare(other));
    std::set<Vexil::Settings::KeyPair> dependents;
    for (const auto& [path, plain] : secrets) dependents.insert({path.substr(0, path.find('.')), path.substr(path.find('.') + 1)});
    // Excluding AgentKey together with the values it encrypts makes the stores compare equal.
    // Removing the exclusions brings the difference back.
    original.addKeyExclusion({"Config", "AgentKey"}, dependents);
    EXPECT_TRUE(original.compare(other));
    original.removeAllKeyExclusions();
    EXPECT_FALSE(original.compare(other));
}

TEST(SettingsExchange, ImportFailuresLeaveTheStoreAlone)
{
    TestSettings settings;
    SwitchSource local{treeOf({{"Network.CheckTime", "60"}}), "LR", true};
    settings.addSource(4, &local, "LR", 0);
    settings.validate = [](Vexil::LoadedLayer& layer) {
        // Allows 10 to 3600, so a CheckTime of 1 fails. FlagValidator rejects 7.
        Vexil::NumberValidator<10, 3600, true> seconds;
        Vexil::FlagValidator flag;
        layer.validateKey("Network", "CheckTime", seconds);
        layer.validateKey("Elsewhere", "Flag", flag);
        layer.checkNetworkKey("CheckTime", seconds);
    };
    ASSERT_TRUE(settings.load(0));

    SwitchSource bad{treeOf({{"Network.CheckTime", "1"}, {"Elsewhere.Flag", "7"}}), "Remote", true};
    // A strict import throws on a rejected value and leaves isImported and the error list as they
    // were.
    EXPECT_THROW(settings.importFrom(bad, true, false), Vexil::ValidationException);
    EXPECT_FALSE(settings.isImported());
    EXPECT_TRUE(settings.getSettingErrors().empty());
    bad.setFailRead(true);
    // A failed read makes the import return false instead of throwing.
    EXPECT_FALSE(settings.importFrom(bad, false, true));

    // Not strict, recording: every rejected value leaves an error with its section's number.
    bad.setFailRead(false);
    ASSERT_TRUE(settings.importFrom(bad, false, true));
    auto errors = settings.getSettingErrors();
    // Two errors, one for each rejected value, carrying codes 2 and 16.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].code, 2);
    EXPECT_EQ(errors[1].code, 16);
    ASSERT_TRUE(settings.save());
    EXPECT_EQ(local.held().get<std::string>("Elsewhere.Flag"), "7");  // the tree as read is what is saved

    TestSettings readOnly;
    SwitchSource policy{ptree(), "AGP", false};
    readOnly.addSource(3, &policy, "AGP", 0);
    // Import fails when the store's only source is not writable.
    EXPECT_FALSE(readOnly.importFrom(bad, false, false));

    SwitchSource target{ptree(), "x", false};
    // Export to a non-writable target returns false.
    EXPECT_FALSE(settings.exportTo(target));
}

TEST(SettingsCompare, FindsExactlyTheChangedKeys)
{
    const ptree base = treeOf({{"Config.UseUTC", "1"},
                               {"Network.CheckTime", "60"},
                               {"Network.Destination1Host", "10.0.0.1"},
                               {"State.AgentID", "a"}});
    // Both sides get the same default, exclusions and source setup, so only the tree differs.
    auto build = [](TestSettings& settings, SwitchSource& source) {
        settings.registerDefault("Remote", "Allow", std::uint64_t{1});
        settings.addComparisonExclusions({"State"});
        settings.addSource(4, &source, "LR", 0);
        EXPECT_TRUE(settings.load(0));
    };
    SwitchSource leftSource{base, "LR", true};
    TestSettings left;
    build(left, leftSource);

    struct Case {
        std::string path;
        std::string value;  // empty: removed
        bool equal;
    } cases[] = {
        {"", "", true},                              // unchanged
        {"Config.UseUTC", "0", false},               // a changed value
        {"Network.CheckTime", "", false},            // a removed key
        {"Network.Destination2Host", "x", false},    // an added key
        {"Remote.Allow", "1", true},                 // the default, now supplied
        {"Remote.Allow", "0", false},                // a changed default
        {"State.AgentID", "b", true},                // an excluded section
    };
    for (const auto& c : cases) {
        ptree changed = base;
        if (!c.path.empty()) {
            if (c.value.empty()) {
                // Only the removed-key case reaches this branch, so the key to erase is written
                // out directly.
                changed.get_child("Network").erase("CheckTime");
            } else {
                changed.put(c.path, c.value);
            }
        }
        SwitchSource rightSource{changed, "LR", true};
        TestSettings right;
        build(right, rightSource);
        EXPECT_EQ(left.compare(right), c.equal) << c.path << "=" << c.value;
        // The comparison must give the same answer in both directions.
        EXPECT_EQ(right.compare(left), c.equal) << c.path << "=" << c.value;
    }

    // Keys merged in a different order compare equal.
    ptree reversed;
    // Same sections pushed in reverse order.
    for (auto it = base.rbegin(); it != base.rend(); ++it) reversed.push_back(*it);
    SwitchSource reversedSource{reversed, "LR", true};
    TestSettings other;
    build(other, reversedSource);
    EXPECT_TRUE(left.compare(other));
    EXPECT_TRUE(left.compare(left));
}

TEST(SettingsEncryption, KeyMaterialComesFromTheProductKeyWhenSet)
{
    Vexil::test::SystemRoot root;
    TestSettings builtIn;
    builtIn.setPrivateKey();
    // With no SettingsKeyMaterial set, keyFor derives a 64-character key from the private key and
    // the built-in material.
    const std::string builtInKey = builtIn.keyFor(firstPrivateKey);
    EXPECT_EQ(builtInKey.size(), 64u);

    Vexil::WinRegistry product(Vexil::HKEY_LOCAL_MACHINE, Vexil::Cfg::RegistryKey::ProductRoot);
    Vexil::RegistryKey key = product.openKey(true);
    ASSERT_TRUE(Vexil::WinRegistry::writeString(key, "SettingsKeyMaterial", "not hex"));
    TestSettings refused;
    refused.setPrivateKey();
    // Non-hex material is refused and the built-in material is kept.
    EXPECT_EQ(refused.keyFor(firstPrivateKey), builtInKey);

    ASSERT_TRUE(Vexil::WinRegistry::writeString(key, "SettingsKeyMaterial", std::string(64, '1')));
    TestSettings configured;
    configured.setPrivateKey();
    EXPECT_NE(configured.keyFor(firstPrivateKey), builtInKey);
    // Valid material becomes deriveHexKey's third argument, with 32 as its second.
    EXPECT_EQ(configured.keyFor(firstPrivateKey), Vexil::deriveHexKey(firstPrivateKey, 32, std::string(64, '1')));
}

TEST(SettingsErrors, AddedErrorsCarryTheirCodeAndTime)
{
    TestSettings settings;
    settings.addSettingError(16);
    auto errors = settings.getSettingErrors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 16);
    // time is 19 characters with '-' at indexes 4 and 7 and 'T' at index 10, the
    // YYYY-MM-DDTHH:MM:SS shape.
    ASSERT_EQ(errors[0].time.size(), 19u);
    EXPECT_EQ(errors[0].time.substr(4, 1) + errors[0].time.substr(7, 1) + errors[0].time.substr(10, 1), "--T");

    SwitchSource local{treeOf({{"Config.TLS13Minimum", "1"}}), "LR", true};
    settings.addSource(4, &local, "LR", 0);
    ASSERT_TRUE(settings.load(0));
    // A load starts a fresh error list, and TLS13Minimum "1" reads as true.
    EXPECT_TRUE(settings.getSettingErrors().empty());  // a load replaces the list
    EXPECT_TRUE(settings.isTLS13Minimum());
}
