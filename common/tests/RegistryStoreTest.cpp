/*
 * Tests RegistryStore, a key and value store kept in one SQLite database per host under the test
 * SystemRoot. The fixture opens the local host's store and its HKEY_LOCAL_MACHINE key id, and
 * create() makes a key path below it. The tests cover file permissions and host naming, names
 * compared without case but kept as written, enumeration order, deletion, name and size limits,
 * nested transactions, concurrent writers in threads and processes, reading while another
 * connection writes, snapshots, and refusing names that are not valid UTF-8. Some checks read the
 * file with the sqlite3 tool, so they depend on the tables vals and keys.
 */
#include "common/platform/RegistryStore.h"

#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

using Vexil::RegistryStore;
using Status = RegistryStore::Status;

namespace {

// Each test gets a fresh SystemRoot for host NODE1; members initialise in declaration order, so
// root exists before forHost("") resolves the store's path.
class RegistryStoreTest : public ::testing::Test {
protected:
    Vexil::test::SystemRoot root{"NODE1"};
    std::shared_ptr<RegistryStore> store = RegistryStore::forHost("");
    RegistryStore::KeyId hklm = 0;

    void SetUp() override
    {
        // An assertion in SetUp stops the test before any body code uses a null store or an unset
        // hklm.
        ASSERT_TRUE(store);
        ASSERT_EQ(store->rootKey("HKEY_LOCAL_MACHINE", hklm), Status::ok);
    }

    // EXPECT rather than ASSERT reports a failed creation but still returns, giving 0 as the key
    // id.
    RegistryStore::KeyId create(const std::string& path)
    {
        RegistryStore::KeyId key = 0;
        EXPECT_EQ(store->createKey(hklm, path, key), Status::ok) << path;
        return key;
    }

    // The mask keeps the permission bits along with setuid, setgid and sticky; a failed stat gives
    // -1, which fails any mode comparison.
    static int mode(const std::string& path)
    {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
};

}  // namespace

TEST_F(RegistryStoreTest, LivesPrivatelyInTheHostFolder)
{
    // The empty host name means the local host, whose folder is named after the SystemRoot host
    // NODE1.
    std::string db = root.path() + "/hosts/NODE1/registry.db";
    EXPECT_EQ(store->path(), db);
    EXPECT_EQ(mode(db), 0600);
    EXPECT_EQ(mode(root.path() + "/hosts/NODE1"), 0700);
    EXPECT_EQ(mode(root.path() + "/hosts"), 0700);
    // A write comes first so that the write-ahead log file exists and its mode can be checked.
    create("SOFTWARE\\X");
    EXPECT_EQ(mode(db + "-wal"), 0600);

    // Another host is another database; the same host is the same object within the process.
    auto other = RegistryStore::forHost("\\\\node2.example.org");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->path(), root.path() + "/hosts/NODE2/registry.db");
    // Stores are cached per host, so "NODE1" and the empty local name give back the same object.
    EXPECT_EQ(RegistryStore::forHost("NODE1").get(), store.get());
    RegistryStore::KeyId otherHklm = 0, key = 0;
    ASSERT_EQ(other->rootKey("HKEY_LOCAL_MACHINE", otherHklm), Status::ok);
    EXPECT_EQ(other->openKey(otherHklm, "SOFTWARE\\X", key), Status::notFound);

    // A host name is a folder name: nothing that could leave the system root.
    for (const char* bad : {"../etc", "a/b", "", "x y"}) {
        std::string error;
        // The empty entry is skipped because it names the local host and is not an error; each
        // other entry must return nullptr and fill in error.
        if (*bad) {
            EXPECT_EQ(RegistryStore::forHost(bad, &error), nullptr) << bad;
            EXPECT_FALSE(error.empty());
        }
    }
}

TEST_F(RegistryStoreTest, NamesCompareWithoutCaseAndKeepTheirCase)
{
    RegistryStore::KeyId key = create("SOFTWARE\\Quarrow Systems\\Vexil");
    RegistryStore::KeyId same = 0;
    // The lookup folds case in every path part and accepts a trailing backslash.
    ASSERT_EQ(store->openKey(hklm, "software\\QUARROW SYSTEMS\\vexil\\", same), Status::ok);
    EXPECT_EQ(same, key);
    std::string name;
    ASSERT_EQ(store->keyName(key, name), Status::ok);
    EXPECT_EQ(name, "Vexil");
    bool created = true;
    // created reports false because the key already existed, and it is set even though it started
    // out true.
    ASSERT_EQ(store->createKey(hklm, "SOFTWARE\\quarrow systems\\VEXIL", same, &created), Status::ok);
    EXPECT_FALSE(created);
    EXPECT_EQ(same, key);
    // Non-ASCII letters fold too.
    RegistryStore::KeyId umlaut = create("SOFTWARE\\Größe");
    ASSERT_EQ(store->openKey(hklm, "SOFTWARE\\GRÖßE", same), Status::ok);
    EXPECT_EQ(same, umlaut);

    // Setting WEBPORT later replaces the type and data of WebPort, but the value keeps the
    // spelling of its first write.
    ASSERT_EQ(store->setValue(key, "WebPort", {4, std::string("\x01\x02\x00\x00", 4)}), Status::ok);
    ASSERT_EQ(store->setValue(key, "WEBPORT", {1, std::string("6\0\0\0", 4)}), Status::ok);
    std::vector<std::string> names;
    ASSERT_EQ(store->valueNames(key, names), Status::ok);
    EXPECT_EQ(names, std::vector<std::string>{"WebPort"});
    RegistryStore::Value value;
    ASSERT_EQ(store->getValue(key, "webport", value), Status::ok);
    EXPECT_EQ(value, (RegistryStore::Value{1, std::string("6\0\0\0", 4)}));

    // The hive names are the store's own and compare exactly.
    RegistryStore::KeyId hive = 0;
    // rootKey matches hive names exactly and knows no short aliases.
    EXPECT_EQ(store->rootKey("hkey_local_machine", hive), Status::notFound);
    EXPECT_EQ(store->rootKey("HKLM", hive), Status::notFound);
}

TEST_F(RegistryStoreTest, KeysAndValuesBehaveAsTheRegistryDoes)
{
    RegistryStore::KeyId top = create("SOFTWARE\\T");
    create("SOFTWARE\\T\\b\\deep");
    create("SOFTWARE\\T\\C");
    create("SOFTWARE\\T\\a");

    // Sub-keys in name order, values in the order they were first written; then "no more items".
    std::vector<std::string> keys;
    // Enumeration goes by index until noMoreItems; sub-keys sort without regard to case, so "C"
    // follows "b".
    for (size_t i = 0;; ++i) {
        std::string name;
        Status s = store->subKeyAt(top, i, name);
        if (s == Status::noMoreItems) break;
        ASSERT_EQ(s, Status::ok);
        keys.push_back(name);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "C"}));
    // The empty name is a valid value name and keeps its place among the others.
    for (const char* name : {"z", "", "m"}) ASSERT_EQ(store->setValue(top, name, {3, "x"}), Status::ok);
    ASSERT_EQ(store->setValue(top, "z", {3, "y"}), Status::ok);  // an update keeps the place
    std::vector<std::string> values;
    ASSERT_EQ(store->valueNames(top, values), Status::ok);
    EXPECT_EQ(values, (std::vector<std::string>{"z", "", "m"}));
    std::string name;
    RegistryStore::Value value;
    ASSERT_EQ(store->valueAt(top, 0, name, &value), Status::ok);
    EXPECT_EQ(value, (RegistryStore::Value{3, "y"}));
    // An index equal to the value count, here 3, gives noMoreItems.
    EXPECT_EQ(store->valueAt(top, 3, name), Status::noMoreItems);

    // Bytes as given, empty data and NULs included.
    std::string bytes("\0\xff\0a", 4);
    ASSERT_EQ(store->setValue(top, "bin", {3, bytes}), Status::ok);
    ASSERT_EQ(store->setValue(top, "empty", {1, ""}), Status::ok);
    ASSERT_EQ(store->getValue(top, "bin", value), Status::ok);
    EXPECT_EQ(value.data, bytes);
    ASSERT_EQ(store->getValue(top, "empty", value), Status::ok);
    EXPECT_EQ(value, (RegistryStore::Value{1, ""}));

    // A plain delete refuses a key with sub-keys; the tree delete takes everything.
    EXPECT_EQ(store->deleteKey(hklm, "SOFTWARE\\T\\b"), Status::hasChildren);
    EXPECT_EQ(store->deleteKey(hklm, "SOFTWARE\\T\\b\\deep"), Status::ok);
    EXPECT_EQ(store->deleteKey(hklm, "SOFTWARE\\T\\b"), Status::ok);
    EXPECT_EQ(store->deleteKey(hklm, "SOFTWARE\\T\\b"), Status::notFound);
    // The tree delete removes top itself, so its id can afterwards only report keyDeleted.
    EXPECT_EQ(store->deleteTree(hklm, "SOFTWARE\\T"), Status::ok);
    EXPECT_EQ(store->setValue(top, "x", {1, ""}), Status::keyDeleted);
    EXPECT_EQ(store->subKeyAt(top, 0, name), Status::keyDeleted);
    EXPECT_EQ(store->deleteKey(hklm, ""), Status::invalidName);  // a hive stays

    // Names the registry refuses.
    RegistryStore::KeyId key = 0;
    // Two backslashes in a row make an empty path part, which is refused.
    EXPECT_EQ(store->createKey(hklm, "A\\\\B", key), Status::invalidName);
    EXPECT_EQ(store->createKey(hklm, std::string(256, 'k'), key), Status::invalidName);
    // One byte over maxValueSize is enough to be refused as tooLarge.
    EXPECT_EQ(store->setValue(hklm, "big", {3, std::string(RegistryStore::maxValueSize + 1, 'x')}), Status::tooLarge);
}

TEST_F(RegistryStoreTest, TransactionsKeepAllOrNothing)
{
    RegistryStore::KeyId key = create("SOFTWARE\\Layer");
    {
        // A Transaction left without commit rolls back every change made through the store since
        // it began.
        RegistryStore::Transaction tx(*store);
        ASSERT_EQ(tx.status(), Status::ok);
        ASSERT_EQ(store->setValue(key, "A", {1, "a"}), Status::ok);
        ASSERT_EQ(store->setValue(key, "B", {1, "b"}), Status::ok);
        // A failing change inside leaves the others of the transaction alone.
        EXPECT_EQ(store->deleteKey(hklm, "SOFTWARE"), Status::hasChildren);
    }  // no commit: rolled back
    std::vector<std::string> names;
    ASSERT_EQ(store->valueNames(key, names), Status::ok);
    EXPECT_TRUE(names.empty());

    {
        RegistryStore::Transaction tx(*store);
        ASSERT_EQ(store->setValue(key, "A", {1, "a"}), Status::ok);
        {
            // A nested Transaction acts as a savepoint: it is undone alone when left without
            // commit, and when committed it is kept until the outer one ends.
            RegistryStore::Transaction inner(*store);
            ASSERT_EQ(store->setValue(key, "Inner", {1, "i"}), Status::ok);
        }  // the inner part alone is undone
        {
            RegistryStore::Transaction inner(*store);
            ASSERT_EQ(store->setValue(key, "Kept", {1, "k"}), Status::ok);
            ASSERT_EQ(inner.commit(), Status::ok);
        }
        // Another connection sees nothing before the commit.
        Vexil::test::ProcessResult before = Vexil::test::runProcess(
            {"sqlite3", store->path(), "SELECT count(*) FROM vals"});
        // The sqlite3 tool opens its own connection and counts zero rows in vals, so even Kept,
        // committed by the inner transaction, is not visible before the outer commit.
        EXPECT_EQ(before.out, "0\n") << before.err;
        ASSERT_EQ(tx.commit(), Status::ok);
    }
    ASSERT_EQ(store->valueNames(key, names), Status::ok);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "Kept"}));

    // Other threads of the process wait for the transaction to end.
    std::thread other;
    {
        RegistryStore::Transaction tx(*store);
        // This thread's setValue blocks until tx ends, so Later is stored after First even though
        // its thread started first.
        other = std::thread([&] { EXPECT_EQ(store->setValue(key, "Later", {1, "l"}), Status::ok); });
        ASSERT_EQ(store->setValue(key, "First", {1, "f"}), Status::ok);
        ASSERT_EQ(tx.commit(), Status::ok);
    }
    other.join();
    ASSERT_EQ(store->valueNames(key, names), Status::ok);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "Kept", "First", "Later"}));
}

TEST_F(RegistryStoreTest, ProcessesWritingAtOnceLoseNothing)
{
    // Each helper process writes its own prefix plus 0 to 999 under SOFTWARE\Concurrency, as the
    // checks below expect.
    const std::string writer = VEXIL_BINARY_DIR "/common/vexil_registry_writer";
    Vexil::test::ProcessResult results[2];
    std::thread first([&] { results[0] = Vexil::test::runProcess({writer, "1000", "first"}); });
    std::thread second([&] { results[1] = Vexil::test::runProcess({writer, "1000", "second"}); });
    first.join();
    second.join();
    for (const auto& r : results) ASSERT_EQ(r.exitCode, 0) << r.err;

    // Counted by SQLite's own tool, then every value checked through the store.
    Vexil::test::ProcessResult count = Vexil::test::runProcess(
        {"sqlite3", store->path(),
         "SELECT count(*), count(DISTINCT folded) FROM vals WHERE key = "
         "(SELECT id FROM keys WHERE name = 'Concurrency')"});
    // 2000 rows with 2000 distinct folded names means neither process overwrote or lost a value
    // written by the other.
    EXPECT_EQ(count.out, "2000|2000\n") << count.err;
    RegistryStore::KeyId key = 0;
    ASSERT_EQ(store->openKey(hklm, "SOFTWARE\\Concurrency", key), Status::ok);
    for (const char* prefix : {"first", "second"}) {
        for (std::uint32_t n = 0; n < 1000; ++n) {
            RegistryStore::Value value;
            ASSERT_EQ(store->getValue(key, prefix + std::to_string(n), value), Status::ok) << prefix << n;
            std::string expected(4, '\0');
            // The expected data is n as four little-endian bytes; for example 258 gives 02 01 00
            // 00.
            for (int i = 0; i < 4; ++i) expected[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
            ASSERT_EQ(value, (RegistryStore::Value{4, expected})) << prefix << n;
        }
    }
}

TEST_F(RegistryStoreTest, OpeningAndReadingTakeNoWriteLock)
{
    const RegistryStore::KeyId key = create("SOFTWARE\\Shared");
    ASSERT_EQ(store->setValue(key, "Old", {4, "1234"}), Status::ok);

    // Another connection holds the write lock: a second store opens and reads at once all the same.
    auto writer = std::make_unique<RegistryStore>(store->path());
    RegistryStore::KeyId writerRoot = 0, writerKey = 0;
    ASSERT_EQ(writer->rootKey("HKEY_LOCAL_MACHINE", writerRoot), Status::ok);
    ASSERT_EQ(writer->openKey(writerRoot, "SOFTWARE\\Shared", writerKey), Status::ok);
    {
        RegistryStore::Transaction tx(*writer);
        ASSERT_EQ(tx.status(), Status::ok);
        ASSERT_EQ(writer->setValue(writerKey, "Pending", {4, "5678"}), Status::ok);
        // Opening runs on another thread under a 5-second limit, so waiting for the write lock
        // shows up as a failed check.
        auto opened = std::async(std::launch::async, [&] { return std::make_unique<RegistryStore>(store->path()); });
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        auto reader = opened.get();
        RegistryStore::KeyId root = 0, shared = 0;
        ASSERT_EQ(reader->rootKey("HKEY_LOCAL_MACHINE", root), Status::ok);
        ASSERT_EQ(reader->openKey(root, "SOFTWARE\\Shared", shared), Status::ok);
        std::vector<std::string> names;
        ASSERT_EQ(reader->valueNames(shared, names), Status::ok);
        // The reader sees only the committed Old and not the pending value of the open
        // transaction.
        EXPECT_EQ(names, std::vector<std::string>{"Old"});
        ASSERT_EQ(tx.commit(), Status::ok);
    }

    // A snapshot reads one view while another connection goes on writing.
    {
        // The snapshot fixes the store's read view when it begins; the writer must still finish
        // within 5 seconds, which shows the snapshot holds no write lock.
        RegistryStore::Snapshot snapshot(*store);
        ASSERT_EQ(snapshot.status(), Status::ok);
        auto written = std::async(std::launch::async, [&] { return writer->setValue(writerKey, "New", {4, "9999"}); });
        ASSERT_EQ(written.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(written.get(), Status::ok);
        std::vector<std::pair<std::string, RegistryStore::Value>> values;
        ASSERT_EQ(store->values(key, values), Status::ok);
        ASSERT_EQ(values.size(), 2u) << "the view is the one the snapshot began with";
        EXPECT_EQ(values[0], (std::pair<std::string, RegistryStore::Value>{"Old", {4, "1234"}}));
        EXPECT_EQ(values[1].first, "Pending");
        // Only a status other than ok is required here, not one particular refusal status.
        EXPECT_NE(store->setValue(key, "Refused", {4, "0000"}), Status::ok) << "no change inside a snapshot";
    }
    std::vector<std::string> names;
    ASSERT_EQ(store->valueNames(key, names), Status::ok);
    // Once the snapshot ends, New becomes visible, listed in write order.
    EXPECT_EQ(names, (std::vector<std::string>{"Old", "Pending", "New"}));
}

TEST_F(RegistryStoreTest, NamesThatAreNotUtf8AreRefused)
{
    // Each invalid byte would read as U+FFFD: "A\xff" and "A\xfe" would be one key.
    const RegistryStore::KeyId parent = create("SOFTWARE\\Names");
    RegistryStore::KeyId key = 0;
    // Each text is a byte sequence UTF-8 does not allow; the second check shows that a bad part
    // later in a path is refused too.
    for (const std::string bad : {"A\xff", "A\xfe", "\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
        EXPECT_EQ(store->createKey(parent, bad, key), Status::invalidName) << bad;
        EXPECT_EQ(store->createKey(parent, "ok\\" + bad, key), Status::invalidName) << bad;
        EXPECT_EQ(store->setValue(parent, bad, {1, "x"}), Status::invalidName) << bad;
    }
    std::vector<std::string> names;
    // None of the refused calls left a key or a value behind.
    ASSERT_EQ(store->subKeyNames(parent, names), Status::ok);
    EXPECT_TRUE(names.empty());
    ASSERT_EQ(store->valueNames(parent, names), Status::ok);
    EXPECT_TRUE(names.empty());
    // U+FFFD itself is a name like any other.
    EXPECT_EQ(store->createKey(parent, "A\xef\xbf\xbd", key), Status::ok);
}
