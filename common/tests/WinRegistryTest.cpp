/*
 * Exercises WinRegistry against a registry store that the fixture's test SystemRoot provides for
 * the host NODE1. Each test works through the fixture's WinRegistry, which is bound to one key
 * below HKEY_LOCAL_MACHINE, and through the static helpers that take an open RegistryKey. The
 * tests create, list and delete keys, write values raw or typed and read them back in each form,
 * and reach other hives and other hosts. They also group changes under a RegistryStore
 * transaction. The put helper and utf16 let cases lay down exact bytes and types, to check what
 * each reader makes of them.
 */
#include "common/platform/WinRegistry.h"

#include "common/platform/RegistryStore.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace Vexil;

namespace {

// Each TEST_F below builds a fresh fixture, so the test key starts out missing, as KeyLifeCycle
// checks first.
class WinRegistryTest : public ::testing::Test {
protected:
    // Members are built in declaration order and destroyed in reverse, so the SystemRoot for NODE1
    // is in place before reg is constructed and is torn down after it.
    test::SystemRoot root{"NODE1"};
    // Every relative key path in the tests resolves below this key, and getPath returns the subkey
    // string as given.
    WinRegistry reg{HKEY_LOCAL_MACHINE, "SOFTWARE\\Quarrow Systems\\VexilMSSQL"};

    // Writes a value of any type straight into the store below the test key.
    void put(const std::string& name, std::uint32_t type, const std::string& data)
    {
        // Opening with true works before any createKey, so put can be the first call in a test.
        // The ASSERTs in this void helper only return from put, not from the calling test.
        RegistryKey key = reg.openKey(true);
        ASSERT_TRUE(key);
        ASSERT_EQ(WinRegistry::setValue(key, name, type, data), ERROR_SUCCESS);
    }

    // Gives the bytes the store keeps for UTF-16 text, low byte first, so u"ab" becomes four
    // bytes; expected data can then be written as text.
    static std::string utf16(const std::u16string& text) { return toUtf16Bytes(text); }
};

}  // namespace

// Walks a key from missing to created to deleted. deleteKey counts a missing key as success,
// createKey makes every missing level, and keyExists ignores case.
TEST_F(WinRegistryTest, KeyLifeCycle)
{
    EXPECT_FALSE(reg.keyExists(""));
    EXPECT_FALSE(reg.keyExists("Config"));
    EXPECT_FALSE(reg.openKey(false));
    EXPECT_TRUE(reg.deleteKey(""));         // a missing key is already deleted
    EXPECT_TRUE(reg.deleteKey("Config"));   // and so is anything below it

    // Creating the nested key also creates the test key itself, which did not exist until now.
    ASSERT_TRUE(reg.createKey("Config\\Inner"));
    EXPECT_TRUE(reg.keyExists(""));
    EXPECT_TRUE(reg.keyExists("config\\INNER"));
    EXPECT_FALSE(reg.keyExists("Network"));
    EXPECT_EQ(reg.getPath(), "SOFTWARE\\Quarrow Systems\\VexilMSSQL");

    // Three levels below the key, with values on the way: all gone, and nothing beside it.
    ASSERT_TRUE(reg.createKey("Network\\A\\B\\C"));
    // A second branch under Network, so the delete must clear more than one subtree.
    ASSERT_TRUE(reg.createKey("Network\\A2\\B2"));
    // A WinRegistry on a full path opens the middle level B directly, giving a handle that stays
    // open across the delete of Network.
    WinRegistry network(HKEY_LOCAL_MACHINE, reg.getPath() + "\\Network\\A\\B");
    RegistryKey b = network.openKey(false);
    ASSERT_TRUE(WinRegistry::writeDword(b, "v", 1));
    EXPECT_TRUE(reg.deleteKey("Network"));
    EXPECT_FALSE(reg.keyExists("Network"));
    EXPECT_TRUE(reg.keyExists("Config\\Inner"));
    // The open handle of a deleted key fails instead of writing into nowhere.
    EXPECT_FALSE(WinRegistry::writeDword(b, "v", 2));

    // A nested path past the delete's working buffer (520 characters) ends the delete with failure.
    std::string longName(200, 'n');
    // The path below Long is three 200-character names plus two separators, 602 characters, past
    // the 520 limit.
    ASSERT_TRUE(reg.createKey("Long\\" + longName + "\\" + longName + "\\" + longName));
    // The failed delete leaves Long and its whole tree in place.
    EXPECT_FALSE(reg.deleteKey("Long"));
    EXPECT_TRUE(reg.keyExists("Long"));
    // Deleting the second level from a key rooted at the first works, because the path below the
    // deleted key is 200 + 1 + 200 = 401 characters. After that, only one 200-character name is
    // left under Long, and deleting Long succeeds.
    ASSERT_TRUE(WinRegistry(HKEY_LOCAL_MACHINE, reg.getPath() + "\\Long\\" + longName).deleteKey(longName));
    EXPECT_TRUE(reg.deleteKey("Long"));

    // Deleting "" removes the test key with its contents, but its parent key stays.
    ASSERT_TRUE(reg.createKey("X\\Y\\Z"));
    EXPECT_TRUE(reg.deleteKey(""));
    EXPECT_FALSE(reg.keyExists(""));
    EXPECT_TRUE(WinRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quarrow Systems").keyExists(""));
}

// Checks the Win32 status codes of the raw helpers and the order of listings. Subkeys come back
// sorted without regard to case, values come back in the order they were written, and each listing
// replaces the vector's contents.
TEST_F(WinRegistryTest, PlainDeleteAndEnumerationCodes)
{
    ASSERT_TRUE(reg.createKey("Parent\\Child"));
    RegistryKey key = reg.openKey(false);
    // With flags 0 the plain delete refuses a key that has children instead of recursing into it.
    EXPECT_EQ(WinRegistry::deleteKeyEx(key, "Parent", 0), ERROR_KEY_HAS_CHILDREN);
    EXPECT_EQ(WinRegistry::deleteKeyEx(key, "Missing", 0), ERROR_FILE_NOT_FOUND);
    LSTATUS code = 0;
    // The optional status out-parameter receives the failure code while the returned key is empty.
    EXPECT_FALSE(WinRegistry::openSubKey(key, "Missing", &code));
    EXPECT_EQ(code, ERROR_FILE_NOT_FOUND);

    // Both the UTF-16 and the narrow name overloads create subkeys.
    ASSERT_TRUE(WinRegistry::createSubKey(key, u"beta"));
    ASSERT_TRUE(WinRegistry::createSubKey(key, "Alpha"));
    // Seeded with a stale entry to show that enumeration clears the vector before filling it.
    std::vector<std::string> names{"stale"};
    ASSERT_TRUE(WinRegistry::enumerateSubKeys(key, names));
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "Parent"}));
    for (const char* name : {"Z", "A"}) ASSERT_TRUE(WinRegistry::writeDword(key, name, 1));
    ASSERT_TRUE(WinRegistry::enumerateValues(key, names));
    EXPECT_EQ(names, (std::vector<std::string>{"Z", "A"}));

    // A handle opened for reading only cannot write.
    RegistryKey readOnly;
    // KEY_READ makes setValue and deleteValue fail, while valueExists still answers and still
    // matches names regardless of case.
    ASSERT_EQ(WinRegistry::openKeyEx(HKEY_LOCAL_MACHINE, reg.getPath(), KEY_READ, readOnly), ERROR_SUCCESS);
    EXPECT_EQ(WinRegistry::setValue(readOnly, "Z", REG_DWORD, std::string(4, '\0')), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(WinRegistry::deleteValue(readOnly, "Z"));
    EXPECT_TRUE(WinRegistry::valueExists(readOnly, "z"));

    // A value name longer than the enumeration's buffer ends the listing with a failure.
    ASSERT_TRUE(WinRegistry::writeDword(key, std::string(2048, 'n'), 1));
    // After the failed listing, names holds just Z and A.
    EXPECT_FALSE(WinRegistry::enumerateValues(key, names));
    EXPECT_EQ(names, (std::vector<std::string>{"Z", "A"}));
}

// Stores one value of each type with exact bytes, then checks what each typed reader returns for
// it. The outputs start as junk, so a failed read is seen to clear them.
TEST_F(WinRegistryTest, TypedReads)
{
    // Four 0xFF bytes read back as the unsigned decimal 4294967295.
    put("dw", REG_DWORD, std::string("\xff\xff\xff\xff", 4));
    put("qw", REG_QWORD, std::string("\xff\xff\xff\xff\xff\xff\xff\xff", 8));
    // A multi-string holding a and b with the list's closing NUL; the text read drops the final
    // NUL but keeps the inner ones.
    put("multi", REG_MULTI_SZ, utf16(std::u16string(u"a\0b\0\0", 5)));
    // Binary data is read as UTF-16 text: 41 00 42 00 gives AB, and the three-byte value's odd
    // last byte is dropped, giving A.
    put("bin", REG_BINARY, std::string("\x41\x00\x42\x00", 4));
    put("odd", REG_BINARY, std::string("\x41\x00\x42", 3));
    put("empty", REG_SZ, "");
    // readValueAsText returns this REG_EXPAND_SZ without expanding %SystemRoot%, while readString
    // refuses the type.
    put("expand", REG_EXPAND_SZ, utf16(u"%SystemRoot%\\x") + std::string(2, '\0'));
    // One Mi UTF-16 units make 2 MiB of data. readString and readWideString fail on it and leave
    // their output empty, but readBinary returns it.
    put("big", REG_SZ, utf16(std::u16string(1024 * 1024, u'x')));  // 2 MiB
    // Text stops at the first embedded NUL, so tail is never returned.
    put("text", REG_SZ, utf16(std::u16string(u"caf\u00e9\0tail\0", 10)));
    // Stored without a terminating NUL, yet still read in full.
    put("nonul", REG_SZ, utf16(u"abc"));
    RegistryKey key = reg.openKey(false);

    struct Case {
        const char* name;
        bool ok;
        std::u16string text;
    } cases[] = {
        {"dw", true, u"4294967295"},
        {"qw", true, u"18446744073709551615"},
        {"multi", true, std::u16string(u"a\0b\0", 4)},
        {"bin", true, u"AB"},
        {"odd", true, u"A"},
        {"empty", true, u""},
        {"expand", true, u"%SystemRoot%\\x"},
        {"text", true, u"caf\u00e9"},
        {"nonul", true, u"abc"},
        {"missing", false, u""},
    };
    for (const auto& c : cases) {
        std::u16string text = u"junk";
        EXPECT_EQ(WinRegistry::readValueAsText(key, toWide(c.name), text), c.ok) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }

    std::string s = "junk";
    EXPECT_TRUE(WinRegistry::readString(key, "empty", s));
    EXPECT_EQ(s, "");
    EXPECT_TRUE(WinRegistry::readString(key, "text", s));
    // readString converts to UTF-8, so é comes back as C3 A9.
    EXPECT_EQ(s, "caf\xc3\xa9");
    EXPECT_TRUE(WinRegistry::readString(key, "nonul", s));
    EXPECT_EQ(s, "abc");
    EXPECT_FALSE(WinRegistry::readString(key, "expand", s));
    EXPECT_FALSE(WinRegistry::readString(key, "big", s));
    EXPECT_TRUE(s.empty());
    std::u16string w;
    EXPECT_FALSE(WinRegistry::readWideString(key, u"big", w));
    EXPECT_TRUE(w.empty());
    EXPECT_FALSE(WinRegistry::readWideString(key, u"dw", w));
    EXPECT_TRUE(WinRegistry::readWideString(key, u"multi", w));
    EXPECT_EQ(w, std::u16string(u"a\0b\0", 4));

    std::uint32_t dw = 0;
    // Value names match regardless of case here too.
    EXPECT_TRUE(WinRegistry::readDword(key, "DW", dw));
    EXPECT_EQ(dw, 4294967295u);
    EXPECT_FALSE(WinRegistry::readDword(key, u"qw", dw));  // does not fit 4 bytes
    EXPECT_FALSE(WinRegistry::readDword(key, "bin", dw));  // not a REG_DWORD

    // The narrow binary read converts strings through the narrow code page, and keeps their NULs.
    std::string bytes;
    EXPECT_TRUE(WinRegistry::readBinary(key, "multi", bytes));
    EXPECT_EQ(bytes, std::string("a\0b\0\0", 5));
    EXPECT_TRUE(WinRegistry::readBinary(key, "bin", bytes));
    EXPECT_EQ(bytes, std::string("\x41\x00\x42\x00", 4));
    // The 2 MiB of UTF-16 x characters become 1 Mi narrow bytes.
    EXPECT_TRUE(WinRegistry::readBinary(key, "big", bytes));
    EXPECT_EQ(bytes.size(), 1024u * 1024u);
}

// writeString stores UTF-16 with one terminating NUL and stops at an embedded NUL. writeDword
// stores four bytes, low byte first.
TEST_F(WinRegistryTest, WritesStoreWhatWindowsStores)
{
    RegistryKey key = reg.openKey(true);
    ASSERT_TRUE(WinRegistry::writeString(key, "s", std::string("before\0after", 12)));
    ASSERT_TRUE(WinRegistry::writeDword(key, "d", 0x01020304));
    ASSERT_TRUE(WinRegistry::writeString(key, "u", "\xe2\x82\xac"));  // the euro sign
    std::uint32_t type = 0;
    std::string data;
    ASSERT_EQ(WinRegistry::queryValue(key, "s", type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(data, utf16(std::u16string(u"before\0", 7)));
    ASSERT_EQ(WinRegistry::queryValue(key, "d", type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(data, std::string("\x04\x03\x02\x01", 4));
    ASSERT_EQ(WinRegistry::queryValue(key, "u", type, data), ERROR_SUCCESS);
    // The euro sign U+20AC is stored as AC 20 plus a two-byte NUL, showing the UTF-8 input is
    // decoded before it is stored.
    EXPECT_EQ(data, std::string("\xac\x20\0\0", 4));

    // deleteValue matches regardless of case. Unlike deleteKey, it reports failure for a value
    // that is already gone.
    EXPECT_TRUE(WinRegistry::deleteValue(key, "S"));
    EXPECT_FALSE(WinRegistry::valueExists(key, "s"));
    EXPECT_FALSE(WinRegistry::deleteValue(key, "s"));
}

// hiveFromName accepts only exact full names. Anything else, including lowercase, abbreviations,
// an empty string or trailing spaces, falls back to HKEY_LOCAL_MACHINE.
TEST_F(WinRegistryTest, HiveNamesAndTextConversion)
{
    EXPECT_EQ(hiveFromName("HKEY_USERS"), HKEY_USERS);
    EXPECT_EQ(hiveFromName("HKEY_CURRENT_CONFIG"), HKEY_CURRENT_CONFIG);
    EXPECT_EQ(hiveFromName("HKEY_CLASSES_ROOT"), HKEY_CLASSES_ROOT);
    EXPECT_EQ(hiveFromName("HKEY_CURRENT_USER"), HKEY_CURRENT_USER);
    for (const char* other : {"HKLM", "hkey_users", "HKU", "", "HKEY_USERS "})
        EXPECT_EQ(hiveFromName(other), HKEY_LOCAL_MACHINE) << other;

    // The hives are separate trees.
    ASSERT_TRUE(WinRegistry(HKEY_USERS, "S-1\\Software").createKey(""));
    EXPECT_FALSE(WinRegistry(HKEY_LOCAL_MACHINE, "S-1").keyExists(""));

    // UTF-8 and UTF-16 conversion uses surrogate pairs beyond the BMP. It gives U+FFFD for a stray
    // 0xFF, for a truncated sequence, for each byte of an overlong form and for a lone surrogate.
    EXPECT_EQ(toWide(""), u"");
    EXPECT_EQ(toNarrow(u""), "");
    EXPECT_EQ(toWide("a\xf0\x9f\x98\x80"), u"a\U0001F600");
    EXPECT_EQ(toNarrow(u"a\U0001F600"), "a\xf0\x9f\x98\x80");
    EXPECT_EQ(toWide("a\xff" "b\xe2\x82"), u"a\uFFFDb\uFFFD");
    EXPECT_EQ(toWide("\xc0\xaf"), u"\uFFFD\uFFFD");  // overlong "/"
    EXPECT_EQ(toNarrow(std::u16string(1, char16_t(0xD800)) + u"x"), "\xef\xbf\xbdx");
}

// Another host's registry is reachable only once its store exists. The name may carry leading
// backslashes and any case, and keys from it report the host in upper case.
TEST_F(WinRegistryTest, AnotherHostsRegistry)
{
    RegistryKey remote;
    // An unknown host and a name of only dots both fail with ERROR_BAD_NETPATH.
    EXPECT_EQ(WinRegistry::connectRegistry("NODE2", HKEY_LOCAL_MACHINE, remote), ERROR_BAD_NETPATH);
    EXPECT_EQ(WinRegistry::connectRegistry("..", HKEY_LOCAL_MACHINE, remote), ERROR_BAD_NETPATH);
    ASSERT_TRUE(RegistryStore::forHost("NODE2"));  // the node exists once its folder does

    ASSERT_EQ(WinRegistry::connectRegistry("\\\\node2", HKEY_LOCAL_MACHINE, remote), ERROR_SUCCESS);
    RegistryKey created;
    ASSERT_EQ(WinRegistry::createKeyEx(remote, "SOFTWARE\\R", 0, KEY_ALL_ACCESS, created), ERROR_SUCCESS);
    EXPECT_EQ(created.host(), "NODE2");
    ASSERT_TRUE(WinRegistry::writeDword(created, "WebPort", 6161));

    // The dotted name resolves to NODE2, so this reads the value written through the connected
    // handle.
    WinRegistry there(HKEY_LOCAL_MACHINE, "SOFTWARE\\R", "node2.cluster.local");
    std::uint32_t port = 0;
    EXPECT_TRUE(WinRegistry::readDword(there.openKey(false), "WebPort", port));
    EXPECT_EQ(port, 6161u);
    // The key went only to NODE2's tree, not to the local one.
    EXPECT_FALSE(WinRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\R").keyExists(""));
    // The local host's own name is the local registry.
    EXPECT_TRUE(WinRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quarrow Systems", "node1").createKey(""));
    EXPECT_TRUE(WinRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quarrow Systems").keyExists(""));
}

// A Transaction on reg's store groups key and value changes. Leaving scope without commit discards
// all of them, while commit applies them together.
TEST_F(WinRegistryTest, ChangesGroupedIntoOneTransaction)
{
    ASSERT_TRUE(reg.createKey("Config"));
    // getStore hands back the store behind reg, so a transaction can be opened on it directly.
    auto store = reg.getStore();
    ASSERT_TRUE(store);
    {
        RegistryStore::Transaction tx(*store);
        RegistryKey config = WinRegistry::openSubKey(reg.openKey(false), "Config");
        ASSERT_TRUE(WinRegistry::writeDword(config, "A", 1));
        ASSERT_TRUE(reg.createKey("Network"));
        ASSERT_TRUE(reg.deleteKey("Config"));
    }  // abandoned: none of it happened
    EXPECT_TRUE(reg.keyExists("Config"));
    EXPECT_FALSE(reg.keyExists("Network"));
    {
        RegistryStore::Transaction tx(*store);
        ASSERT_TRUE(reg.createKey("Network\\Deep"));
        ASSERT_TRUE(reg.deleteKey("Config"));
        ASSERT_EQ(tx.commit(), RegistryStore::Status::ok);
    }
    EXPECT_FALSE(reg.keyExists("Config"));
    EXPECT_TRUE(reg.keyExists("Network\\Deep"));
}

// Builds an uninstall entry holding values of several types. A WinRegistry made from a path and
// access mask alone roots at HKEY_LOCAL_MACHINE; it reads and deletes the entry through an open
// parent handle.
TEST_F(WinRegistryTest, UninstallKeysInAViewReadAndDeleteAsTheInstallerLibraryDoes)
{
    const std::string uninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    WinRegistry setup(HKEY_LOCAL_MACHINE, uninstall);
    ASSERT_TRUE(setup.createKey("{OLD}\\Level1\\Level2\\Level3"));
    ASSERT_TRUE(setup.createKey("{OLD}\\Second"));
    ASSERT_TRUE(setup.createKey("{KEEP}"));
    WinRegistry old(HKEY_LOCAL_MACHINE, uninstall + "\\{OLD}");
    RegistryKey oldKey = old.openKey();
    ASSERT_TRUE(WinRegistry::writeString(oldKey, "DisplayName", "Vexil MSSQL"));
    ASSERT_EQ(WinRegistry::setValue(oldKey, "NoName", REG_SZ, ""), ERROR_SUCCESS);
    ASSERT_TRUE(WinRegistry::writeDword(oldKey, "NoModify", 1));
    ASSERT_EQ(WinRegistry::setValue(oldKey, "Expand", REG_EXPAND_SZ, utf16(u"%ProgramFiles%") + std::string(2, '\0')),
              ERROR_SUCCESS);
    oldKey.close();

    WinRegistry view(uninstall, KEY_READ | KEY_WOW64_64KEY);
    EXPECT_EQ(view.getRoot(), HKEY_LOCAL_MACHINE);
    RegistryKey parent = view.openKey();
    ASSERT_TRUE(parent);
    RegistryKey key;
    ASSERT_EQ(WinRegistry::openKeyEx(parent, "{OLD}", KEY_READ | KEY_WOW64_64KEY, key), ERROR_SUCCESS);
    struct Case {
        const char* name;
        bool ok;
        const char* text;
    } cases[] = {{"DisplayName", true, "Vexil MSSQL"}, {"NoName", true, ""}, {"NoModify", false, ""},
                 {"Expand", false, ""},                {"Missing", false, ""}};
    // The pair-returning readString gives true for REG_SZ, even when empty, and false with empty
    // text for a DWORD, an expand string and a missing value.
    for (const auto& c : cases)
        EXPECT_EQ(WinRegistry::readString(key, c.name), std::make_pair(c.ok, std::string(c.text))) << c.name;
    key.close();

    // Three levels below the key go first, then the key; its sibling stays.
    EXPECT_TRUE(view.deleteKey(parent, "{OLD}", KEY_READ | KEY_WOW64_64KEY));
    EXPECT_FALSE(setup.keyExists("{OLD}"));
    EXPECT_TRUE(setup.keyExists("{KEEP}"));
    EXPECT_TRUE(view.deleteKey(parent, "{OLD}", KEY_READ | KEY_WOW64_64KEY));  // already gone
    // A path whose parent is missing also counts as already deleted.
    EXPECT_TRUE(view.deleteKey(parent, "{NEVER}\\Below", KEY_READ));
}
