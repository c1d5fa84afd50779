/*
 * These tests run the built vexilreg program as a child process, choosing the host through the
 * VEXIL_HOST_NAME variable, and check what it wrote in two ways: by reading each host's
 * registry.db under the fixture's system root with the sqlite3 program, and through the agent's
 * own WinRegistry reader. They cover typed add, query and delete; export and import between two
 * hosts; Windows-style files and all-or-nothing import; and names holding line breaks or brackets.
 * They also cover an export running against a concurrent writer, naming another host inside the
 * key path, and a RegFile line round trip without the program.
 */
#include "common/platform/WinRegistry.h"
#include "testing/support/TestSupport.h"
#include "tools/RegFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <thread>

using namespace Vexil;
using test::ProcessResult;

namespace {

// The program under test, taken from the build tree; the large-export test also starts it directly
// with its own timeout.
const std::string tool = VEXIL_BINARY_DIR "/tools/vexilreg";

class RegistryToolTest : public ::testing::Test {
protected:
    // Host NODE1 is the default for reg() and db(); tests that import pass NODE2 explicitly, so
    // the two hosts' stores stay separate.
    test::SystemRoot root{"NODE1"};

    // The arguments are taken by value so the program path can be put in front; stdin is empty and
    // each run gets 30 seconds.
    ProcessResult reg(std::vector<std::string> args, const std::string& host = "NODE1")
    {
        args.insert(args.begin(), tool);
        return test::runProcess(args, "", std::chrono::seconds(30), {{"VEXIL_HOST_NAME", host}});
    }

    // Each host keeps its own store file, which is how the tests compare NODE1 and NODE2 side by
    // side.
    std::string db(const std::string& host = "NODE1") const { return root.path() + "/hosts/" + host + "/registry.db"; }

    // Every key path with its values (name, type, bytes), as SQLite's own tool reads the database.
    std::string dump(const std::string& host)
    {
        // The recursive query starts at the root keys (parent 0) and joins each child's name to
        // its parent's path with a backslash. The left join keeps keys with no values as rows of
        // dashes. Ids are never printed and rows are ordered by path and then value id, so two
        // stores dump equal exactly when their trees, data and value order match.
        ProcessResult r = test::runProcess(
            {"sqlite3", db(host),
             "WITH RECURSIVE p(id, path) AS (SELECT id, name FROM keys WHERE parent = 0 "
             "UNION ALL SELECT k.id, p.path || '\\' || k.name FROM keys k JOIN p ON k.parent = p.id) "
             "SELECT p.path, coalesce(v.name, '-'), coalesce(v.type, '-'), coalesce(hex(v.data), '-') "
             "FROM p LEFT JOIN vals v ON v.key = p.id WHERE p.path LIKE 'HKEY_LOCAL_MACHINE\\SOFTWARE%' "
             "ORDER BY p.path, v.id"});
        // EXPECT rather than ASSERT, since ASSERT cannot return from a function that returns a
        // string.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }
};

}  // namespace

TEST_F(RegistryToolTest, AddStoresTypedBytes)
{
    // A case whose name is null is a command that must fail; the others name the value to read
    // back with its type number and data in hex.
    struct Case {
        std::vector<std::string> args;
        const char* name;
        int type;
        const char* hex;
    } cases[] = {
        {{"/v", "Text", "/d", "h\xc3\xa9"}, "Text", 1, "6800E9000000"},
        {{"/v", "Port", "/t", "REG_DWORD", "/d", "4294967295"}, "Port", 4, "FFFFFFFF"},
        {{"/v", "Hex", "/t", "reg_dword", "/d", "0x10"}, "Hex", 4, "10000000"},
        {{"/v", "Q", "/t", "REG_QWORD", "/d", "0x0102030405060708"}, "Q", 11, "0807060504030201"},
        {{"/v", "Multi", "/t", "REG_MULTI_SZ", "/d", "a\\0b"}, "Multi", 7, "61000000620000000000"},
        {{"/v", "Sep", "/t", "REG_MULTI_SZ", "/s", ",", "/d", "a,b"}, "Sep", 7, "61000000620000000000"},
        {{"/v", "Exp", "/t", "REG_EXPAND_SZ", "/d", "%A%"}, "Exp", 2, "2500410025000000"},
        {{"/v", "Bin", "/t", "REG_BINARY", "/d", "4100420"}, nullptr, 0, nullptr},  // odd digit count
        {{"/v", "Bin", "/t", "REG_BINARY", "/d", "41004200"}, "Bin", 3, "41004200"},
        {{"/ve", "/d", "default"}, "", 1, "640065006600610075006C0074000000"},
        {{"/v", "Big", "/t", "REG_DWORD", "/d", "4294967296"}, nullptr, 0, nullptr},
        {{"/v", "Neg", "/t", "REG_DWORD", "/d", "-1"}, nullptr, 0, nullptr},
        {{"/v", "T", "/t", "REG_WHATEVER", "/d", "1"}, nullptr, 0, nullptr},
    };
    // Every case adds to the same key, so the failing "Bin" case with an odd digit count comes
    // before the good one and leaves no row behind.
    for (const auto& c : cases) {
        std::vector<std::string> args = {"add", "HKLM\\SOFTWARE\\Tool"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcessResult r = reg(args);
        // c.args[1] is the value name, or the data for the /ve case, and only labels the failure.
        if (!c.name) {
            EXPECT_EQ(r.exitCode, 1) << c.args[1];
            continue;
        }
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ProcessResult row = test::runProcess(
            {"sqlite3", db(), "SELECT type, hex(data) FROM vals WHERE name = '" + std::string(c.name) + "'"});
        // sqlite3 prints "type|HEX" with a newline. Numbers are stored little-endian, so "0x10" as
        // REG_DWORD reads back as 10000000 and 4294967295 as FFFFFFFF.
        EXPECT_EQ(row.out, std::to_string(c.type) + "|" + c.hex + "\n") << c.name;
    }

    // The agent's own reader sees what the tool wrote.
    WinRegistry agent(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tool");
    std::uint32_t port = 0;
    // The value was written as "Port"; reading "port" passes only if value names match without
    // regard to case.
    EXPECT_TRUE(WinRegistry::readDword(agent.openKey(false), "port", port));
    EXPECT_EQ(port, 4294967295u);

    // The key path and value name are given in lower case, yet the output shows the stored casing,
    // and the multi-string is shown with \0 between its parts.
    ProcessResult q = reg({"query", "hklm\\software\\tool", "/v", "multi"});
    EXPECT_EQ(q.exitCode, 0);
    EXPECT_NE(q.out.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tool\n    Multi    REG_MULTI_SZ    a\\0b"), std::string::npos)
        << q.out;
    q = reg({"query", "HKLM\\SOFTWARE\\Tool"});
    // A REG_DWORD is listed as lower-case hex with a 0x prefix.
    EXPECT_NE(q.out.find("    Port    REG_DWORD    0xffffffff\n"), std::string::npos) << q.out;
    // The value added with /ve is listed under the name (Default).
    EXPECT_NE(q.out.find("    (Default)    REG_SZ    default\n"), std::string::npos) << q.out;

    // Deleting "PORT" removes "Port", so delete matches names without regard to case too.
    EXPECT_EQ(reg({"delete", "HKLM\\SOFTWARE\\Tool", "/v", "PORT", "/f"}).exitCode, 0);
    EXPECT_EQ(reg({"query", "HKLM\\SOFTWARE\\Tool", "/v", "Port"}).exitCode, 1);
    EXPECT_EQ(reg({"delete", "HKLM\\SOFTWARE\\Tool", "/f"}).exitCode, 0);
    EXPECT_EQ(reg({"query", "HKLM\\SOFTWARE\\Tool"}).exitCode, 1);
    // A second delete of a key that is already gone exits 1.
    EXPECT_EQ(reg({"delete", "HKLM\\SOFTWARE\\Tool", "/f"}).exitCode, 1);
    // A root name the tool does not know is refused.
    EXPECT_EQ(reg({"add", "XYZ\\SOFTWARE\\Tool"}).exitCode, 1);
}

TEST_F(RegistryToolTest, ExportThenImportIntoAnEmptyStoreIsEqual)
{
    WinRegistry reg1(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quarrow Systems\\VexilMSSQL");
    RegistryKey key = reg1.openKey(true);
    ASSERT_TRUE(key);
    RegistryKey config = WinRegistry::createSubKey(key, "Config");
    RegistryKey network = WinRegistry::createSubKey(key, "Network");
    RegistryKey deep = WinRegistry::createSubKey(network, "Level2\\Level3");
    ASSERT_TRUE(config && network && deep);
    // std::u16string objects built with an explicit length keep their inner and trailing null
    // characters in the bytes stored.
    auto wide = [](const std::u16string& s) { return toUtf16Bytes(s); };
    // Holding each key by reference lets one table write into three keys.
    struct Put {
        const RegistryKey& key;
        const char* name;
        std::uint32_t type;
        std::string data;
    } puts[] = {
        {config, "AgentLog", REG_DWORD, std::string("\xff\xff\xff\xff", 4)},
        {config, "Path", REG_SZ, wide(std::u16string(u"C:\\Program Files\\\"q\"") + u'\0')},
        {config, "", REG_SZ, wide(std::u16string(u"default\0", 8))},
        {config, "Empty", REG_SZ, ""},
        {config, "Lines", REG_SZ, wide(std::u16string(u"a\r\nb\0", 5))},
        {config, "Inner", REG_SZ, wide(std::u16string(u"x\0y\0", 4))},
        {config, "Unicode \u00e9", REG_SZ, wide(std::u16string(u"\u20ac \U0001F600\0", 5))},
        {network, "Multi", REG_MULTI_SZ, wide(std::u16string(u"a\0b\0\0", 5))},
        {network, "Expand", REG_EXPAND_SZ, wide(std::u16string(u"%TEMP%\\x\0", 9))},
        {network, "Q", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
        {network, "Bin", REG_BINARY, std::string(200, '\xab')},
        {network, "ShortDword", REG_DWORD, std::string("\x01\x02", 2)},
        {network, "None", REG_NONE, ""},
        {deep, "Odd", 0x20000, "zz"},
    };
    for (const auto& p : puts) ASSERT_EQ(WinRegistry::setValue(p.key, p.name, p.type, p.data), ERROR_SUCCESS) << p.name;
    // A key with no values, which must still appear in the export and in the dump.
    ASSERT_TRUE(reg1.createKey("Empty Key"));

    std::string file = root.path() + "/export.reg";
    // The exported key is named in lower case; the expected lines below show the stored casing.
    ProcessResult r = reg({"export", "hklm\\software\\quarrow systems", file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The export is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = test::readFile(file);
    // Backslashes and quotes inside strings are escaped, the default value is written as @, and
    // types without a text form are written as hex(n) with the type in hex, e.g. hex(b) for
    // REG_QWORD, type 11.
    for (const char* line : {"Windows Registry Editor Version 5.00\n", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quarrow Systems]\n",
                             "\"AgentLog\"=dword:ffffffff\n", "\"Path\"=\"C:\\\\Program Files\\\\\\\"q\\\"\"\n",
                             "@=\"default\"\n", "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\n",
                             "\"Q\"=hex(b):01,02,03,04,05,06,07,08\n", "\"None\"=hex(0):\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(reg({"export", "HKLM\\SOFTWARE\\Quarrow Systems", file}).exitCode, 1);  // never over a file unasked

    r = reg({"import", file}, "NODE2");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string before = dump("NODE1");
    // The custom type 0x20000 prints as 131072, and "zz" as 7A7A.
    EXPECT_NE(before.find("Level3|Odd|131072|7A7A"), std::string::npos) << before;
    // The value-less key shows up as one row of dashes.
    EXPECT_NE(before.find("Empty Key|-|-|\n"), std::string::npos) << before;
    EXPECT_EQ(dump("NODE2"), before);

    // Importing the same file again changes nothing.
    ASSERT_EQ(reg({"import", file}, "NODE2").exitCode, 0);
    // A second import must not duplicate values or change their order.
    EXPECT_EQ(dump("NODE2"), before);
}

TEST_F(RegistryToolTest, ImportReadsWindowsFilesAndAppliesAllOrNothing)
{
    // Old has a child key, so the deletion line in the file must remove a whole subtree.
    ASSERT_TRUE(WinRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old\\Child").createKey(""));
    RegistryKey keep = WinRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\Keep").openKey(true);
    ASSERT_TRUE(WinRegistry::writeDword(keep, "Gone", 1));
    ASSERT_TRUE(WinRegistry::writeDword(keep, "Stays", 2));

    // As the Windows registry editor saves it: UTF-16LE with a byte-order mark, CRLF, wrapped hex lists.
    std::u16string windows =
        u"Windows Registry Editor Version 5.00\r\n\r\n"
        u"; a comment\r\n"
        u"[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n\r\n"
        u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\r\n"
        u"\"Gone\"=-\r\n"
        u"\"Wrapped\"=hex:01,02,\\\r\n  03,04\r\n"
        u"\"Text\"=\"caf\u00e9\"\r\n";
    std::string file = root.path() + "/windows.reg";
    // The bytes \xff\xfe put a UTF-16LE byte-order mark ahead of the text.
    test::writeFile(file, std::string("\xff\xfe", 2) + toUtf16Bytes(windows));
    ProcessResult r = reg({"import", file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(WinRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\Old").keyExists(""));
    std::vector<std::string> names;
    ASSERT_TRUE(WinRegistry::enumerateValues(keep, names));
    // Gone is removed and Stays is kept; the new values follow in the file's order.
    EXPECT_EQ(names, (std::vector<std::string>{"Stays", "Wrapped", "Text"}));
    std::string bytes;
    ASSERT_TRUE(WinRegistry::readBinary(keep, "Wrapped", bytes));
    EXPECT_EQ(bytes, std::string("\x01\x02\x03\x04", 4));

    // A fault anywhere in the file: nothing of it is applied, and the line is named.
    struct Bad {
        std::string text;
        const char* message;
    } bad[] = {
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\n", "line 1"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\n\"A\"=dword:1\n\"B\"=dword:xyz\n",
         "line 4"},
        {"Windows Registry Editor Version 5.00\n\"A\"=\"outside\"\n", "line 2"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\n\"A\"=hex:1,zz\n", "line 3"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\n\"A\"=dword:1\n[HKLX\\B]\n",
         "line 4"},
        {"Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\n\"A\"=dword:1\n"
         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\New\\" + std::string(300, 'x') + "]\n",
         "line 4"},
    };
    for (const auto& b : bad) {
        test::writeFile(file, b.text);
        r = reg({"import", file});
        EXPECT_EQ(r.exitCode, 1) << b.text;
        // The message must name the line where the fault lies, counted from 1.
        EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
        EXPECT_FALSE(WinRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\New").keyExists("")) << b.text;
    }
}

TEST_F(RegistryToolTest, NamesWithLineBreaksAndBracketsImportBackToTheSameTree)
{
    // A key name holding "]" and a line break used to re-import onto its sibling and overwrite its values; a value
    // name with a line break made a file that import refused.
    RegistryKey top = WinRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\T").openKey(true);
    // The sibling's Port of 6161 is the value a faulty export would overwrite.
    RegistryKey sibling = WinRegistry::createSubKey(top, "sibling");
    ASSERT_TRUE(WinRegistry::writeDword(sibling, "Port", 6161));
    // The odd key's own sub-keys spell out the sibling's path after the break.
    RegistryKey planted = WinRegistry::createSubKey(top, "x]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\T\\sibling");
    ASSERT_TRUE(planted);
    ASSERT_TRUE(WinRegistry::writeDword(planted, "Port", 1));
    // Each odd key name also serves as the name of a value inside that key.
    for (const std::string name : {"a]\r\n[b]", "\n", "e\n\\n", "\r\nlevel\r"}) {
        RegistryKey odd = WinRegistry::createSubKey(top, name);
        ASSERT_TRUE(odd);
        ASSERT_TRUE(WinRegistry::writeDword(odd, name, 2));
    }
    for (const std::string name : {"line\nbreak", "cr\rname", "\\n", "ends in a backslash \\"})
        ASSERT_TRUE(WinRegistry::writeString(top, name, "value \\"));

    const std::string file = root.path() + "/odd.reg";
    ProcessResult r = reg({"export", "HKLM\\SOFTWARE\\T", file});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string before = dump("NODE1");
    r = reg({"import", file}, "NODE2");
    ASSERT_EQ(r.exitCode, 0) << r.err << test::readFile(file);
    EXPECT_EQ(dump("NODE2"), before) << test::readFile(file);
    // 6161 is 0x1811, stored little-endian as 11 18 00 00, so the sibling still holds its own
    // value.
    EXPECT_NE(before.find("sibling|Port|4|11180000"), std::string::npos) << before;
}

TEST_F(RegistryToolTest, ExportOfALargeKeyLeavesOtherProcessesWriting)
{
    // 30,000 values in one key; another process writes value after value while the export runs: not one write
    // may be refused, and the export holds every value.
    {
        auto store = RegistryStore::forHost("");
        ASSERT_TRUE(store);
        RegistryStore::KeyId hklm = 0, key = 0;
        ASSERT_EQ(store->rootKey("HKEY_LOCAL_MACHINE", hklm), RegistryStore::Status::ok);
        // All 30,000 values are written inside one transaction and committed once, before the
        // writer starts.
        RegistryStore::Transaction tx(*store);
        ASSERT_EQ(store->createKey(hklm, "SOFTWARE\\Big", key), RegistryStore::Status::ok);
        for (int n = 0; n < 30000; ++n)
            ASSERT_EQ(store->setValue(key, "Value" + std::to_string(n), {REG_DWORD, "1234"}), RegistryStore::Status::ok);
        ASSERT_EQ(tx.commit(), RegistryStore::Status::ok);
    }
    const std::string writer = VEXIL_BINARY_DIR "/common/vexil_registry_writer";
    ProcessResult written;
    // The writer's result is filled in on this thread and read only after join().
    std::thread writing([&] {
        written = test::runProcess({writer, "3000", "w"}, "", std::chrono::seconds(120), {{"VEXIL_HOST_NAME", "NODE1"}});
    });
    // The export starts once the writer is under way.
    const bool started = test::waitFor([&] {
        return WinRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\Concurrency").keyExists("");
    }, std::chrono::seconds(30));
    const std::string file = root.path() + "/big.reg";
    ProcessResult exported = test::runProcess({tool, "export", "HKLM\\SOFTWARE\\Big", file}, "",
                                              std::chrono::seconds(120), {{"VEXIL_HOST_NAME", "NODE1"}});
    writing.join();
    // started is checked only after join(), so the thread is always joined even when the wait
    // timed out.
    ASSERT_TRUE(started);
    EXPECT_EQ(exported.exitCode, 0) << exported.err;
    EXPECT_EQ(written.exitCode, 0) << written.err;
    const std::string text = test::readFile(file);
    // One line per value plus four more, so a lost or doubled value changes the count.
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), 30000u + 4u);
    // Each value holds the four bytes "1234", 31 32 33 34, which read as a little-endian DWORD
    // give 0x34333231.
    EXPECT_NE(text.find("\"Value29999\"=dword:34333231\n"), std::string::npos);
}

TEST_F(RegistryToolTest, AnotherHostByName)
{
    ASSERT_EQ(reg({"add", "\\\\node2\\HKLM\\SOFTWARE\\R", "/v", "WebPort", "/t", "REG_DWORD", "/d", "6161"}).exitCode, 0);
    ProcessResult row = test::runProcess({"sqlite3", db("NODE2"), "SELECT name, hex(data) FROM vals"});
    // NODE2's store holds only this value; 6161 is stored as the bytes 11 18 00 00.
    EXPECT_EQ(row.out, "WebPort|11180000\n");
    EXPECT_EQ(reg({"query", "HKLM\\SOFTWARE\\R"}).exitCode, 1);
    // ".." is refused as a host name.
    EXPECT_EQ(reg({"add", "\\\\..\\HKLM\\SOFTWARE\\R"}).exitCode, 1);
}

// Each value goes through RegFile::valueLine under a key line and must parse back unchanged,
// including an odd one-byte REG_SZ, an empty multi-string and the type 0xffffffff.
TEST(RegFile, ValueLinesReadBackAsWritten)
{
    std::vector<RegistryStore::Value> values = {
        {REG_SZ, toUtf16Bytes(u"plain \"q\" \\\0")}, {REG_SZ, toUtf16Bytes(std::u16string(u"a\nb\0", 4))},
        {REG_SZ, "\x41"},                            {REG_DWORD, std::string("\0\0\0\x80", 4)},
        {REG_BINARY, std::string(100, '\x01')},     {REG_MULTI_SZ, ""},
        {0xffffffff, "x"},
    };
    for (const auto& v : values) {
        std::string text = std::string(RegFile::header) + "\n" + RegFile::keyLine("HKEY_USERS\\K") + "\n" +
                           RegFile::valueLine("n", v) + "\n";
        std::vector<RegFile::Entry> entries;
        std::string error;
        ASSERT_TRUE(RegFile::parse(text, entries, error)) << error << "\n" << text;
        // One entry for the key line and one for the value line.
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[1].value, v) << text;
    }
}
