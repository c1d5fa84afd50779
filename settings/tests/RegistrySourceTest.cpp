/*
 * Tests RegistrySource against the product key path under HKEY_LOCAL_MACHINE, with a SystemRoot
 * alive in each test, and ends by round-tripping one tree through buffer, in-memory and registry
 * sources. The fixture's helpers write raw or text values into section sub-keys, read back a
 * value's stored type and bytes, list value or sub-key names, and read the whole source into a
 * ptree. The tests fix how text is stored as DWORD or string, how every registry type reads back
 * as text, and that only two levels are read. They also show that a write leaves exactly the
 * tree's contents, except that Status is never touched, and that registry errors come back as
 * false.
 */
#include "common/platform/WinRegistry.h"
#include "settings/BufferSource.h"
#include "settings/JSONFormatter.h"
#include "settings/PTreeSource.h"
#include "settings/RegistrySource.h"
#include "testing/support/TestSupport.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <functional>

using boost::property_tree::ptree;
using Vexil::WinRegistry;

namespace {

const std::string keyPath = "SOFTWARE\\Quarrow Systems\\VexilMSSQL";

class RegistrySourceTest : public ::testing::Test {
protected:
    // Declared first, so it is constructed before reg and source and destroyed after them.
    Vexil::test::SystemRoot root;
    WinRegistry reg{Vexil::HKEY_LOCAL_MACHINE, keyPath};
    // Writable source on the same path the helpers inspect. The flag is what isWritable reports.
    Vexil::RegistrySource source{keyPath, true};

    // Opens the product key for writing and creates or opens the named sub-key. A backslash in the
    // name gives nested keys, as with Network\\Deeper.
    Vexil::RegistryKey section(const std::string& name)
    {
        Vexil::RegistryKey key = reg.openKey(true);
        return WinRegistry::createSubKey(key, name);
    }
    void setRaw(const std::string& sectionName, const std::string& name, std::uint32_t type, const std::string& data)
    {
        // ASSERT inside a void helper only returns from the helper, so the calling test carries on
        // after a failure.
        ASSERT_EQ(WinRegistry::setValue(section(sectionName), name, type, data), Vexil::ERROR_SUCCESS);
    }
    void setText(const std::string& sectionName, const std::string& name, const std::string& text)
    {
        ASSERT_TRUE(WinRegistry::writeString(section(sectionName), name, text));
    }
    // The stored type and bytes of a value; type 0 and no bytes when it is missing.
    std::pair<std::uint32_t, std::string> stored(const std::string& sectionName, const std::string& name)
    {
        std::uint32_t type = 0;
        std::string data;
        auto sub = WinRegistry::openSubKey(reg.openKey(false), sectionName);
        // A missing section and a missing value both give {0, ""}.
        if (!sub || WinRegistry::queryValue(sub, name, type, data) != Vexil::ERROR_SUCCESS) return {0, ""};
        return {type, data};
    }
    std::vector<std::string> names(const std::string& sectionName, bool values)
    {
        std::vector<std::string> out;
        Vexil::RegistryKey key = reg.openKey(false);
        // An empty section name lists the product key itself, so names("", false) gives the
        // top-level sections.
        if (!sectionName.empty()) key = WinRegistry::openSubKey(key, sectionName);
        // If the key cannot be opened, the list stays empty.
        if (key) values ? WinRegistry::enumerateValues(key, out) : WinRegistry::enumerateSubKeys(key, out);
        return out;
    }
    ptree readAll(int mode = 0)
    {
        ptree tree;
        // A false read fails the test without stopping it. mode is passed through unchanged.
        EXPECT_TRUE(source.read(tree, mode));
        return tree;
    }
};

// Little-endian four bytes, as REG_DWORD data is stored. 6161 (0x1811) becomes 0x11 0x18 0x00
// 0x00.
std::string dword(std::uint32_t v)
{
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char(v >> 24)};
}

// String-type registry data is UTF-16, so raw writes of those types are converted first.
std::string utf16(const std::u16string& text) { return Vexil::toUtf16Bytes(text); }

// Top-level names in tree order, each followed by a comma, so both which sections exist and their
// order are checked.
std::string sectionOrder(const ptree& tree)
{
    std::string out;
    for (const auto& [name, node] : tree) out += name + ",";
    return out;
}

}  // namespace

TEST_F(RegistrySourceTest, MissingKeyIsUnavailableAndUnreadable)
{
    // With the key absent the source is neither available nor readable. Writability depends only
    // on the constructor flag.
    EXPECT_EQ(source.describe(), "Registry:" + keyPath);
    EXPECT_FALSE(source.isAvailable());
    ptree tree;
    EXPECT_FALSE(source.read(tree, 0));
    Vexil::RegistrySource readOnly(keyPath, false);
    EXPECT_FALSE(readOnly.isWritable());
    EXPECT_TRUE(source.isWritable());
}

TEST_F(RegistrySourceTest, TextsThatReadAsNumbersAreStoredAsDwords)
{
    // A text becomes a DWORD when, after trimming spaces and tabs and an optional sign, it is
    // decimal and fits 32 bits. -1 wraps to 4294967295 and reads back that way, and "007" reads
    // back as "7". Hex, inner spaces, trailing letters, empty or sign-only text, dotted text and
    // anything beyond 32 bits stay REG_SZ and read back unchanged.
    struct Case {
        const char* text;
        bool isDword;
        std::uint32_t number;
        const char* readBack;
    } cases[] = {
        {"6161", true, 6161, "6161"},
        {"4294967295", true, 4294967295u, "4294967295"},
        {"-1", true, 4294967295u, "4294967295"},
        {"4294967296", false, 0, "4294967296"},
        {"-4294967296", false, 0, "-4294967296"},
        {"007", true, 7, "7"},
        {"+5", true, 5, "5"},
        {" 42\t", true, 42, "42"},
        {"-0", true, 0, "0"},
        {"0x10", false, 0, "0x10"},
        {"1 2", false, 0, "1 2"},
        {"12a", false, 0, "12a"},
        {"", false, 0, ""},
        {" ", false, 0, " "},
        {"+", false, 0, "+"},
        {"99999999999999999999", false, 0, "99999999999999999999"},
        {"127.0.0.1", false, 0, "127.0.0.1"},
    };
    ptree tree;
    int i = 0;
    // Each case gets its own name in Config (V0, V1, ...), so one write and one read cover them
    // all.
    for (const auto& c : cases) tree.put("Config.V" + std::to_string(i++), c.text);
    ASSERT_TRUE(source.write(tree));
    ptree back = readAll();

    i = 0;
    for (const auto& c : cases) {
        std::string name = "V" + std::to_string(i++);
        auto [type, data] = stored("Config", name);
        if (c.isDword) {
            EXPECT_EQ(type, Vexil::REG_DWORD) << c.text;
            EXPECT_EQ(data, dword(c.number)) << c.text;
        } else {
            // For strings only the type is checked, not the stored bytes.
            EXPECT_EQ(type, Vexil::REG_SZ) << c.text;
        }
        EXPECT_EQ(back.get<std::string>("Config." + name), c.readBack) << c.text;
    }
}

TEST_F(RegistrySourceTest, ReadsEveryValueTypeAsText)
{
    setRaw("Config", "Dword", Vexil::REG_DWORD, dword(0xFFFFFFFF));
    setRaw("Config", "Multi", Vexil::REG_MULTI_SZ, utf16(std::u16string(u"a\0b\0\0", 5)));
    setRaw("Config", "Expand", Vexil::REG_EXPAND_SZ, utf16(std::u16string(u"%TEMP%\\x\0", 9)));
    setRaw("Config", "Embedded", Vexil::REG_SZ, utf16(std::u16string(u"ab\0cd\0", 6)));
    setRaw("Config", "EmptySz", Vexil::REG_SZ, "");
    setRaw("Config", "EmptyBinary", Vexil::REG_BINARY, "");
    setRaw("Config", "Binary", Vexil::REG_BINARY, std::string("\x01\x00\xff", 3));
    setRaw("Config", "Qword", Vexil::REG_QWORD, dword(1) + dword(0));
    setText("Config", "Unicode", "h\xc3\xb4te");
    setRaw("Config", "Large", Vexil::REG_SZ, utf16(std::u16string(600000, u'x') + u'\0'));

    // Multi-string and expandable data keep their inner and trailing NULs and are not expanded. A
    // plain string stops at its first NUL. Binary and QWORD data come back as raw bytes, DWORD as
    // decimal and UTF-16 text as UTF-8.
    ptree tree = readAll();
    EXPECT_EQ(tree.get<std::string>("Config.Dword"), "4294967295");
    EXPECT_EQ(tree.get<std::string>("Config.Multi"), std::string("a\0b\0\0", 5));
    EXPECT_EQ(tree.get<std::string>("Config.Expand"), std::string("%TEMP%\\x\0", 9));
    EXPECT_EQ(tree.get<std::string>("Config.Embedded"), "ab");
    EXPECT_EQ(tree.get<std::string>("Config.EmptySz"), "");
    EXPECT_EQ(tree.get<std::string>("Config.EmptyBinary"), "");
    EXPECT_EQ(tree.get<std::string>("Config.Binary"), std::string("\x01\x00\xff", 3));
    EXPECT_EQ(tree.get<std::string>("Config.Qword"), dword(1) + dword(0));
    EXPECT_EQ(tree.get<std::string>("Config.Unicode"), "h\xc3\xb4te");
    // Over the text limit a string arrives through the byte read, terminating NUL included.
    std::string large = tree.get<std::string>("Config.Large");
    EXPECT_EQ(large.size(), 600001u);
    EXPECT_TRUE(large == std::string(600000, 'x') + '\0') << large.substr(large.size() - 8);
}

TEST_F(RegistrySourceTest, ReadsTwoLevelsOnlyAndSkipsStatusSectionsInModeOne)
{
    setText("Config", "UseUTC", "1");
    setText("State", "AgentID", "abc");
    setText("Status", "Running", "1");
    setText("Network\\Deeper", "Ignored", "x");  // a third level is not read
    section("Empty");                            // a sub-key without values contributes nothing
    // A value directly on the product key is not a section and is not read.
    ASSERT_TRUE(WinRegistry::writeString(reg.openKey(false), "TopLevel", "x"));

    // Sections come in enumeration order. Of the modes tried, mode 7 reads like mode 0, and mode 1
    // drops State and Status.
    EXPECT_EQ(sectionOrder(readAll(0)), "Config,State,Status,");
    EXPECT_EQ(sectionOrder(readAll(7)), "Config,State,Status,");
    EXPECT_EQ(sectionOrder(readAll(1)), "Config,");
}

TEST_F(RegistrySourceTest, ModeOneSkipsOnlyTheExactSpelling)
{
    setText("status", "Running", "1");
    setText("STATE", "AgentID", "abc");
    EXPECT_EQ(sectionOrder(readAll(1)), "STATE,status,");
}

TEST_F(RegistrySourceTest, WriteLeavesExactlyTheTreesSectionsAndValues)
{
    // Values, a section and a nested key that the tree below does not mention must all be gone
    // after the write.
    setText("Remote", "WebPort", "8080");
    setText("Remote", "Allow", "1");
    setText("Network", "CheckTime", "600");
    setText("Network\\Deeper\\Deepest", "X", "1");

    ptree tree;
    tree.put("Remote.WebPort", "6161");
    ASSERT_TRUE(source.write(tree));

    // WebPort becomes a DWORD. Allow and the whole Network section, nested keys included, are
    // deleted, and reading back yields exactly the tree.
    EXPECT_EQ(stored("Remote", "WebPort"), std::make_pair(Vexil::REG_DWORD, dword(6161)));
    EXPECT_EQ(names("Remote", true), std::vector<std::string>{"WebPort"});
    EXPECT_EQ(names("", false), std::vector<std::string>{"Remote"});
    EXPECT_FALSE(reg.keyExists("Network\\Deeper"));
    EXPECT_EQ(readAll(), tree);
}

TEST_F(RegistrySourceTest, StatusIsNeverWrittenOrDeleted)
{
    setText("Status", "Running", "1");
    setText("Config", "UseUTC", "1");

    ptree tree;
    tree.put("Status.Running", "0");
    tree.put("Status.Added", "x");
    tree.put("Network.CheckTime", "600");
    // Status entries in the tree are neither written nor added. Config, which the tree lacks, is
    // still removed.
    ASSERT_TRUE(source.write(tree));
    EXPECT_EQ(names("Status", true), std::vector<std::string>{"Running"});
    // Running keeps the REG_SZ "1" that setText wrote rather than the tree's "0", which would have
    // been stored as a DWORD.
    EXPECT_EQ(stored("Status", "Running").first, Vexil::REG_SZ);
    EXPECT_FALSE(reg.keyExists("Config"));

    // A tree without "Status" leaves it alone too, and so does one that spells it differently.
    ptree other;
    other.put("status.Running", "0");
    other.put("Config.UseUTC", "1");
    // This write recreates Config. The lower-case status entry does not overwrite Running, which
    // stays REG_SZ.
    ASSERT_TRUE(source.write(other));
    EXPECT_EQ(names("", false), (std::vector<std::string>{"Config", "Status"}));
    EXPECT_EQ(stored("Status", "Running").first, Vexil::REG_SZ);
}

TEST_F(RegistrySourceTest, EmptyTreeDeletesTheWholeKey)
{
    setText("Status", "Running", "1");
    setText("Config\\Sub", "X", "1");
    ASSERT_TRUE(source.isAvailable());
    // An empty tree removes the key itself, Status and nested sub-keys with it.
    EXPECT_TRUE(source.write(ptree()));
    EXPECT_FALSE(source.isAvailable());
    // On a key that is not there it creates and deletes it again.
    EXPECT_TRUE(source.write(ptree()));
    EXPECT_FALSE(source.isAvailable());
}

TEST_F(RegistrySourceTest, NamesDifferingOnlyInCaseAreUpdatedNotDeleted)
{
    // Registry names compare without case, so Remote.WebPort updates remote\\webport in place
    // under its stored spelling. Allow is deleted because the tree lacks it.
    setText("remote", "webport", "8080");
    setText("remote", "Allow", "1");

    ptree tree;
    tree.put("Remote.WebPort", "6161");
    ASSERT_TRUE(source.write(tree));
    EXPECT_EQ(stored("remote", "webport"), std::make_pair(Vexil::REG_DWORD, dword(6161)));
    EXPECT_EQ(names("remote", true).size(), 1u);
}

TEST_F(RegistrySourceTest, NamesWithDotsAreLeftAlone)
{
    // A name containing a dot cannot be a ptree path segment. Reading skips such names, and
    // writing neither deletes nor writes them.
    setText("Config", "Foreign.Value", "kept");
    setText("Config.Old", "X", "kept");
    setText("Config", "UseUTC", "0");

    ptree tree = readAll();
    EXPECT_EQ(sectionOrder(tree), "Config,");
    EXPECT_EQ(tree.get_child("Config").size(), 1u);

    ptree next;
    next.put("Config.UseUTC", "1");
    ptree odd;
    // push_back adds a child literally named with a dot, which put would split into two levels.
    odd.push_back({"Imported.Name", ptree("x")});
    next.push_back({"Network", odd});
    ASSERT_TRUE(source.write(next));
    EXPECT_EQ(stored("Config", "Foreign.Value").first, Vexil::REG_SZ);
    EXPECT_TRUE(reg.keyExists("Config.Old"));
    EXPECT_TRUE(names("Network", true).empty());
}

TEST_F(RegistrySourceTest, RegistryFailuresAreReportedAsFalse)
{
    ptree longSection;
    // A 300-character section name and a 20000-character value name exceed registry name limits,
    // and write reports that as false.
    longSection.put(std::string(300, 'S') + ".Key", "1");
    EXPECT_FALSE(source.write(longSection));

    ptree longValue;
    longValue.put("Config." + std::string(20000, 'V'), "1");
    EXPECT_FALSE(source.write(longValue));
}

// The same configuration goes through each kind of source and comes back unchanged.
TEST(SettingsSources, RoundTripTheSameTree)
{
    Vexil::test::SystemRoot root;
    ptree tree;
    tree.put("Config.AgentLog", "8");
    // A tab, backslashes, UTF-8, an empty value, an address list and the 32-bit maximum exercise
    // escaping and DWORD conversion in each source.
    tree.put("Config.Delimiter", "\t");
    tree.put("Config.CachePath", "C:\\Program Files\\Vexil\\cache");
    tree.put("Config.Clientname", "h\xc3\xb4te");
    tree.put("Network.Destination1Host", "10.0.0.1");
    tree.put("Network.Destination1Port", "514");
    tree.put("Network.TLSAuthKey", "");
    tree.put("Remote.WebPort", "6161");
    tree.put("Remote.RestrictIP", "127.0.0.1,10.0.0.0/8");
    tree.put("State.MasterConfigVersion", "0.0.0");
    tree.put("State.LastMasterConfigCheckTime", "4294967295");

    Vexil::JSONFormatter formatter;
    Vexil::BufferSource buffer(formatter);
    Vexil::PTreeSource memory;
    Vexil::RegistrySource registry(keyPath, true);
    for (Vexil::SettingsSource* source : std::initializer_list<Vexil::SettingsSource*>{&buffer, &memory, &registry}) {
        ASSERT_TRUE(source->write(tree)) << source->describe();
        ASSERT_TRUE(source->isAvailable()) << source->describe();
        ptree back;
        ASSERT_TRUE(source->read(back, 0)) << source->describe();
        // The Config count catches extra keys that the value checks below would miss.
        EXPECT_EQ(back.get_child("Config").size(), 4u) << source->describe();
        for (const auto& [section, keys] : tree) {
            for (const auto& [key, value] : keys) {
                // Every source must return each value's text exactly, including "4294967295" after
                // the registry has stored it as a DWORD.
                EXPECT_EQ(back.get<std::string>(section + "." + key), value.data())
                    << source->describe() << " " << section << "." << key;
            }
        }
    }
}
