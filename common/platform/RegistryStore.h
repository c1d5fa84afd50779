#pragma once
// The registry stand-in: hives, keys and typed values of one host in one SQLite database
// (<system root>/hosts/<HOST>/registry.db, mode 0600, folders 0700).
//
// Key and value names compare without regard to case and keep the case they were created with. Sub-keys enumerate
// in name order (case folded), values in the order they were first written. Value data is kept as given, with its
// type number; the store does not interpret types.
//
// Several processes may use one database at once: every change is a transaction; a writer that finds the database
// locked waits and retries within a bound. Group several changes with a Transaction:
//
//     RegistryStore::Transaction tx(*store);
//     store->setValue(key, "A", {1, bytes});
//     store->setValue(key, "B", {4, dword});
//     if (tx.commit() != RegistryStore::Status::ok) ...   // nothing of it is kept without the commit
//
// One object may be shared by threads; a Transaction keeps other threads of the process out until it ends.
// Long reads (an export of a tree) take a Snapshot instead: one consistent view without the write lock, so that
// other processes go on writing meanwhile.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace Vexil {

class RegistryStore {
public:
    enum class Status {
        ok,
        notFound,       // no such key or value
        keyDeleted,     // the key was deleted after it was opened
        hasChildren,    // a plain delete of a key that has sub-keys
        noMoreItems,    // enumeration index past the end
        invalidName,    // empty or over-long name, a key name with "\", or a name that is not valid UTF-8
        tooLarge,       // value data over the store's limit
        busy,           // the database stayed locked past the wait bound
        failed          // the database could not be opened, read or written
    };

    using KeyId = std::int64_t;

    struct Value {
        std::uint32_t type = 0;
        std::string data;  // the bytes as stored
        bool operator==(const Value&) const = default;
    };

    // Limits, in UTF-16 units as on Windows.
    static constexpr size_t maxKeyNameLength = 255;
    static constexpr size_t maxValueNameLength = 16383;
    static constexpr size_t maxValueSize = 16 * 1024 * 1024;

    // The hive names a store holds.
    static const std::vector<std::string>& hiveNames();

    enum class Access { readWrite, readOnly };

    // Opens (creating when needed) the database at the path. Throws std::runtime_error when it cannot.
    // readOnly opens an existing store to read it only, as a query that needs no more does: it creates nothing (no
    // folder, file or set-up), and every change through it fails.
    explicit RegistryStore(const std::string& path, Access access = Access::readWrite);
    ~RegistryStore();
    RegistryStore(const RegistryStore&) = delete;
    RegistryStore& operator=(const RegistryStore&) = delete;

    // Thrown by the constructor for a file the store will not use however often it is opened again: reached through
    // a link below the system root, with a second name, or not a regular file. Only a person can mend it.
    class Refused : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // The store of a host: empty for the local host. Shared within the process; null (with the reason, and whether
    // it was refused as Refused says) on failure. The reason is logged once until it changes.
    static std::shared_ptr<RegistryStore> forHost(const std::string& host, std::string* error = nullptr,
                                                  bool* refused = nullptr);
    // The store of a host as forHost shares it, when the process has it open already; null otherwise (nothing is
    // opened, so nothing is created).
    static std::shared_ptr<RegistryStore> openedForHost(const std::string& host);
    // The path of a host's database, or empty for a name that is not a plain host name.
    static std::string pathForHost(const std::string& host);

    const std::string& path() const { return path_; }

    // Keys. A path is a sequence of names separated by "\"; an empty path names the key itself.
    Status rootKey(std::string_view hiveName, KeyId& key);  // hive names compare exactly
    Status openKey(KeyId parent, std::string_view path, KeyId& key);
    Status createKey(KeyId parent, std::string_view path, KeyId& key, bool* created = nullptr);
    // Deletes a key without sub-keys, with its values (hasChildren otherwise). A hive cannot be deleted.
    Status deleteKey(KeyId parent, std::string_view path);
    // Deletes a key with everything below it, in one transaction.
    Status deleteTree(KeyId parent, std::string_view path);
    Status keyName(KeyId key, std::string& name);  // the name as created (the hive name for a hive)
    Status keyExists(KeyId key);

    // Enumeration by index; noMoreItems past the end.
    Status subKeyAt(KeyId key, size_t index, std::string& name);
    Status valueAt(KeyId key, size_t index, std::string& name, Value* value = nullptr);
    Status subKeyNames(KeyId key, std::vector<std::string>& names);
    Status valueNames(KeyId key, std::vector<std::string>& names);
    // Every value of the key with its name, in enumeration order, read in one pass.
    Status values(KeyId key, std::vector<std::pair<std::string, Value>>& values);

    // Values. The empty name is the key's default value.
    Status getValue(KeyId key, std::string_view name, Value& value, std::string* storedName = nullptr);
    Status setValue(KeyId key, std::string_view name, const Value& value);
    Status deleteValue(KeyId key, std::string_view name);

    // Groups changes into one transaction. Nested transactions become savepoints of the outer one. Without
    // commit() the changes are rolled back when the object ends.
    class Transaction {
    public:
        explicit Transaction(RegistryStore& store);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        Status status() const { return status_; }  // not ok when the transaction could not begin
        Status commit();
        void rollback();

    private:
        RegistryStore& store_;
        Status status_ = Status::ok;
        bool open_ = false;
        int depth_ = 0;
    };

    // Reads on one view of the store until the object ends; no write lock is taken. Other threads of the
    // process wait until it ends; changes through this object are refused meanwhile.
    class Snapshot {
    public:
        explicit Snapshot(RegistryStore& store);
        ~Snapshot();
        Snapshot(const Snapshot&) = delete;
        Snapshot& operator=(const Snapshot&) = delete;
        Status status() const { return status_; }

    private:
        RegistryStore& store_;
        Status status_ = Status::ok;
        bool own_ = false;
    };

    // How long a writer waits for a locked database before it gives up with busy.
    static constexpr int busyWaitMilliseconds = 30000;
    // For the whole process: from a stop on, a call that finds the database locked by another process gives up at
    // once with busy (and an open fails), so that nothing a stop does waits out the bound. false waits again.
    static void stopWaiting(bool stop = true);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string path_;
};

const char* toString(RegistryStore::Status status);

}  // namespace Vexil
