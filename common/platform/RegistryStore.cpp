#include "common/platform/RegistryStore.h"

#include "common/Logging.h"
#include "common/platform/PlatformRoot.h"
#include "common/platform/WideText.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

using KeyId = RegistryStore::KeyId;
using Status = RegistryStore::Status;

const char* const schema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER NOT NULL,
    name TEXT NOT NULL,
    folded TEXT NOT NULL,
    UNIQUE(parent, folded));
CREATE TABLE IF NOT EXISTS vals(
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    key INTEGER NOT NULL,
    name TEXT NOT NULL,
    folded TEXT NOT NULL,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    UNIQUE(key, folded));
CREATE INDEX IF NOT EXISTS vals_in_order ON vals(key, id);
)sql";

// What a store set up by the schema above holds: opening one takes no write lock.
const char* const schemaCheck = R"sql(
SELECT (SELECT count(*) FROM sqlite_master WHERE name IN ('keys', 'vals', 'vals_in_order')) = 3
   AND (SELECT count(*) FROM keys WHERE parent = 0) = 5
)sql";

// Thrown inside the store only; every public operation turns it into a status.
struct StoreError {
    Status status;
    int code = SQLITE_ERROR;  // SQLite's, kept here: a rollback after it resets the connection's
};

Status statusOf(int rc) { return rc == SQLITE_BUSY || rc == SQLITE_LOCKED ? Status::busy : Status::failed; }

StoreError storeError(int rc) { return StoreError{statusOf(rc), rc}; }

// Set when the process stops: a wait for a store that another process holds then ends at once.
std::atomic<bool> waitsStopped{false};

// SQLite's busy wait, bounded as a busy time-out would be, that also ends as soon as the process stops.
int busyWait(void*, int count)
{
    thread_local std::chrono::steady_clock::time_point since;
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) since = now;
    if (waitsStopped || now - since >= std::chrono::milliseconds(RegistryStore::busyWaitMilliseconds)) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(count < 10 ? 1 : 10));
    return 1;
}

// Upper-cases each UTF-16 unit, as the Windows registry compares names.
std::string foldName(std::string_view name)
{
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::u16string wide = toWide(name);
    for (char16_t& u : wide) {
        if (u >= 0xD800 && u <= 0xDFFF) continue;
        wint_t upper = utf8 ? towupper_l(u, utf8) : (u >= 'a' && u <= 'z' ? u - 'a' + 'A' : u);
        if (upper <= 0xFFFF && !(upper >= 0xD800 && upper <= 0xDFFF)) u = static_cast<char16_t>(upper);
    }
    return toNarrow(wide);
}

// A name as UTF-16 units. Throws invalidName for bytes that are not UTF-8: each invalid sequence would become
// U+FFFD, and two different names one key.
std::u16string checkedWide(std::string_view name)
{
    std::u16string wide = toWide(name);
    if (toNarrow(wide) != name) throw StoreError{Status::invalidName};
    return wide;
}

// Splits a key path at "\"; one trailing "\" is allowed. Throws invalidName for an empty or over-long part.
std::vector<std::string> splitPath(std::string_view path)
{
    std::vector<std::string> parts;
    if (path.empty()) return parts;
    if (path.back() == '\\') path.remove_suffix(1);
    size_t start = 0;
    while (true) {
        size_t end = path.find('\\', start);
        std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::u16string wide = checkedWide(part);
        if (wide.empty() || wide.size() > RegistryStore::maxKeyNameLength) throw StoreError{Status::invalidName};
        parts.push_back(toNarrow(wide));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

std::string checkedValueName(std::string_view name)
{
    std::u16string wide = checkedWide(name);
    if (wide.size() > RegistryStore::maxValueNameLength) throw StoreError{Status::invalidName};
    return toNarrow(wide);
}

// What a file's type is called in a refusal.
const char* kindOf(mode_t mode)
{
    if (S_ISREG(mode)) return "a file";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "a device";
}

// The refusal of a name where something of another kind stands than the store needs: only a person can tell what
// it is and whether the store (or its host's folder) is to be put back in its place.
RegistryStore::Refused wrongKind(const std::string& path, const std::string& name, mode_t mode, const char* needed,
                                 const char* putBack)
{
    return RegistryStore::Refused("cannot open " + path + ": " + name + " is " + kindOf(mode) + ", not " + needed +
                                  ". To mend it, with the agent stopped move it away: mv '" + name + "' '" + name +
                                  ".moved' and put " + putBack +
                                  " back in its place (or a new store is set up, with every setting at its default)");
}

// The refusal of bytes that are no store, or a store damaged: they stay so however often it is opened again.
RegistryStore::Refused damagedStore(const std::string& path, const std::string& damage)
{
    return RegistryStore::Refused("cannot set up " + path + ": " + damage +
                                  ". To mend it, with the agent stopped put a copy of the store from a backup in its "
                                  "place, or move it away: mv '" + path + "' '" + path +
                                  ".moved' (a new store is then set up, with every setting at its default)");
}

}  // namespace

struct RegistryStore::Impl {
    sqlite3* db = nullptr;
    std::recursive_mutex mutex;
    int depth = 0;  // open Transaction objects
    std::map<const char*, sqlite3_stmt*> statements;

    ~Impl()
    {
        for (auto& [sql, stmt] : statements) sqlite3_finalize(stmt);
        if (db) sqlite3_close(db);
    }

    void exec(const char* sql)
    {
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) throw storeError(rc);
    }

    // Begins a write transaction, waiting for other writers within the bound.
    void beginImmediate()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyWaitMilliseconds);
        while (true) {
            int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
            if (rc == SQLITE_OK) return;
            if (statusOf(rc) != Status::busy || waitsStopped || std::chrono::steady_clock::now() >= deadline)
                throw storeError(rc);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // A prepared statement, reset and cleared on each use.
    class Query {
    public:
        Query(Impl& impl, const char* sql) : db_(impl.db)
        {
            auto& slot = impl.statements[sql];
            if (!slot) {
                int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
                if (rc != SQLITE_OK) {
                    slot = nullptr;
                    throw storeError(rc);
                }
            }
            stmt_ = slot;
        }
        ~Query()
        {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
        Query& bind(int i, std::int64_t v)
        {
            sqlite3_bind_int64(stmt_, i, v);
            return *this;
        }
        Query& bind(int i, std::string_view text)
        {
            sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            return *this;
        }
        Query& bindBlob(int i, std::string_view bytes)
        {
            sqlite3_bind_blob(stmt_, i, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                              SQLITE_TRANSIENT);
            return *this;
        }
        // True while a row is available.
        bool step()
        {
            int rc = sqlite3_step(stmt_);
            if (rc == SQLITE_ROW) return true;
            if (rc == SQLITE_DONE) return false;
            throw storeError(rc);
        }
        void run()
        {
            while (step()) {
            }
        }
        std::int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }
        std::string text(int col)
        {
            auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
            return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
        }
        std::string blob(int col)
        {
            auto p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
            return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
        }

    private:
        sqlite3* db_;
        sqlite3_stmt* stmt_ = nullptr;
    };

    // Runs a change as a transaction of its own, or as a savepoint inside an open Transaction.
    template <class Body>
    Status write(Body&& body)
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        try {
            if (depth > 0) {
                exec("SAVEPOINT vexil_change");
                Status s = Status::failed;
                try {
                    s = body();
                } catch (const StoreError& e) {
                    s = e.status;
                }
                if (s != Status::ok) sqlite3_exec(db, "ROLLBACK TO vexil_change", nullptr, nullptr, nullptr);
                exec("RELEASE vexil_change");
                return s;
            }
            beginImmediate();
            Status s = Status::failed;
            try {
                s = body();
                if (s == Status::ok) {
                    exec("COMMIT");
                    return s;
                }
            } catch (const StoreError& e) {
                s = e.status;
            }
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return s;
        } catch (const StoreError& e) {
            return e.status;
        }
    }

    // Runs reads on one snapshot.
    template <class Body>
    Status read(Body&& body)
    {
        std::lock_guard<std::recursive_mutex> guard(mutex);
        bool own = sqlite3_get_autocommit(db) != 0;
        try {
            if (own) exec("BEGIN");
            Status s = body();
            if (own) exec("COMMIT");
            return s;
        } catch (const StoreError& e) {
            if (own) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            return e.status;
        }
    }

    bool exists(KeyId key)
    {
        Query q(*this, "SELECT 1 FROM keys WHERE id = ?");
        return q.bind(1, key).step();
    }

    void requireKey(KeyId key)
    {
        if (!exists(key)) throw StoreError{Status::keyDeleted};
    }

    // The child of a key by name, or 0.
    KeyId child(KeyId parent, const std::string& name)
    {
        Query q(*this, "SELECT id FROM keys WHERE parent = ? AND folded = ?");
        q.bind(1, parent).bind(2, foldName(name));
        return q.step() ? q.integer(0) : 0;
    }

    KeyId walk(KeyId parent, std::string_view path)
    {
        requireKey(parent);
        KeyId key = parent;
        for (const auto& part : splitPath(path)) {
            key = child(key, part);
            if (!key) throw StoreError{Status::notFound};
        }
        return key;
    }

    bool isSetUp()
    {
        try {
            Query q(*this, schemaCheck);
            return q.step() && q.integer(0) == 1;
        } catch (const StoreError& e) {
            // No tables yet; anything else (busy, a damaged file) is no reason to set it up.
            if ((e.code & 0xff) != SQLITE_ERROR) throw;
            return false;
        }
    }

    // The first damage SQLite's quick check finds in the file, or empty.
    std::string damage()
    {
        Query q(*this, "PRAGMA quick_check(1)");
        std::string found = q.step() ? q.text(0) : "ok";
        if (found == "ok") return {};
        const auto line = found.find_last_of('\n');  // after "*** in database main ***"
        return line == std::string::npos ? found : found.substr(line + 1);
    }

    bool isHive(KeyId key)
    {
        Query q(*this, "SELECT parent FROM keys WHERE id = ?");
        return q.bind(1, key).step() && q.integer(0) == 0;
    }
};

const std::vector<std::string>& RegistryStore::hiveNames()
{
    static const std::vector<std::string> names = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                                   "HKEY_USERS", "HKEY_CURRENT_CONFIG"};
    return names;
}

RegistryStore::RegistryStore(const std::string& path, Access access) : impl_(std::make_unique<Impl>()), path_(path)
{
    if (access == Access::readOnly) {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0)
            throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
        if (!S_ISREG(status.st_mode)) throw std::runtime_error("cannot open " + path + ": not a file");
        // Without a -wal file no process has the store open; an immutable open then needs no -wal and -shm files,
        // which a plain read-only open would leave behind (or could not make in a folder it may not write).
        const bool inUse = ::access((path + "-wal").c_str(), F_OK) == 0;
        std::string uri = "file:";
        for (const char c : path) {
            if (c == '%' || c == '?' || c == '#') {
                char escaped[4];
                std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
                uri += escaped;
            } else {
                uri += c;
            }
        }
        uri += inUse ? "?mode=ro" : "?mode=ro&immutable=1";
        if (sqlite3_open_v2(uri.c_str(), &impl_->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                            nullptr) != SQLITE_OK) {
            std::string reason = impl_->db ? sqlite3_errmsg(impl_->db) : "out of memory";
            throw std::runtime_error("cannot open " + path + ": " + reason);
        }
        sqlite3_busy_handler(impl_->db, busyWait, nullptr);
        return;
    }
    const auto slash = path.find_last_of('/');
    const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Never through a link, which could lead out of the host's folder (SQLite refuses one too, without a reason).
    std::string reason;
    const int folder = PlatformRoot::openFolder(folderPath, true, &reason);
    if (folder < 0) {
        if (errno == ELOOP) throw Refused("cannot open " + path + ": " + reason);
        // A file where a folder on the way should be: named, as it is found from the top.
        if (errno == ENOTDIR) {
            for (std::size_t end = folderPath.find('/', 1);; end = folderPath.find('/', end + 1)) {
                const std::string walked = folderPath.substr(0, end);
                struct stat found {};
                if (::lstat(walked.c_str(), &found) == 0 && !S_ISDIR(found.st_mode) && !S_ISLNK(found.st_mode))
                    throw wrongKind(path, walked, found.st_mode, "a folder", "the host's folder");
                if (end == std::string::npos) break;
            }
        }
        throw std::runtime_error("cannot open " + path + ": " + reason);
    }
    // The store holds secrets: create it private before SQLite opens it (its journal files take the same mode).
    int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool created = fd >= 0;
    // Nor a file that has another name as well.
    if (!created && errno == EEXIST) fd = ::openat(folder, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    const int openError = errno;
    struct stat status {};
    // A folder or a socket at the name cannot be opened as a file: refused as any other kind is.
    const bool otherKind = fd < 0 && openError != ELOOP &&
                           ::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                           !S_ISREG(status.st_mode);
    ::close(folder);
    if (otherKind) throw wrongKind(path, path, status.st_mode, "a regular file", "the store");
    if (fd < 0 && openError == ELOOP) throw Refused("cannot open " + path + ": " + path + " is a symbolic link");
    if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(openError));
    if (::fstat(fd, &status) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(error));
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        throw wrongKind(path, path, status.st_mode, "a regular file", "the store");
    }
    if (status.st_nlink != 1) {
        ::close(fd);
        // A copy made with hard links (cp -al, hardlink) shares the file: a write here would change that copy too.
        // Copied to a file of its own under its name, the store goes on with its values, and the copy keeps its own.
        throw Refused("cannot open " + path + ": the file has " + std::to_string(status.st_nlink) +
                      " names (hard links, as a copy made with cp -al or hardlink has): a change here would change "
                      "the other copy too. To mend it, with the agent stopped give the store a file of its own: cp -p '" +
                      path + "' '" + path + ".own' && mv '" + path + ".own' '" + path + "'");
    }
    // SQLite takes a file of no bytes for a new database: a store emptied by accident would silently become one
    // with every setting at its default.
    const bool emptyFile = !created && status.st_size == 0;
    // Set up anew, it is private as a new store is, whatever mode the empty file had.
    if (emptyFile && ::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::runtime_error("cannot make " + path + " private: " + std::strerror(error));
    }
    ::close(fd);

    if (sqlite3_open_v2(path.c_str(), &impl_->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
        std::string reason = impl_->db ? sqlite3_errmsg(impl_->db) : "out of memory";
        throw std::runtime_error("cannot open " + path + ": " + reason);
    }
    sqlite3_busy_handler(impl_->db, busyWait, nullptr);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyWaitMilliseconds);
    while (true) {
        try {
            // WAL lets readers go on while one process writes; FULL keeps a committed change through a crash.
            impl_->exec("PRAGMA journal_mode=WAL");
            impl_->exec("PRAGMA synchronous=FULL");
            // The journal of each change inside a transaction stays in memory, in small pieces: no temporary file
            // for what may be a secret, and no 64 KB buffer taken and given back for every value written.
            impl_->exec("PRAGMA temp_store=MEMORY");
            // The write lock only to set the store up: an open must not wait for (or hold up) another writer.
            if (!impl_->isSetUp()) {
                impl_->beginImmediate();
                bool setUpHere = false;
                try {
                    // Another process may have set it up meanwhile.
                    if (!impl_->isSetUp()) {
                        impl_->exec(schema);
                        for (const auto& hive : hiveNames()) {
                            Impl::Query q(*impl_, "INSERT OR IGNORE INTO keys(parent, name, folded) VALUES(0, ?, ?)");
                            q.bind(1, hive).bind(2, foldName(hive)).run();
                        }
                        setUpHere = true;
                    }
                    impl_->exec("COMMIT");
                } catch (const StoreError&) {
                    sqlite3_exec(impl_->db, "ROLLBACK", nullptr, nullptr, nullptr);
                    throw;
                }
                if (setUpHere && emptyFile)
                    VLOG(Severity::warning, "---") << "Registry store " << path
                                                   << " was empty (0 bytes): set up as a new store, every setting is "
                                                      "at its default";
            }
            // A page damaged where the check above does not read fails every read that meets it, at each start
            // alike: refused here, with the damage named.
            const std::string damage = impl_->damage();
            if (!damage.empty())
                throw damagedStore(path, std::string(sqlite3_errstr(SQLITE_CORRUPT)) + " (" + damage + ")");
            break;
        } catch (const StoreError& e) {
            const int code = e.code & 0xff;
            if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT) throw damagedStore(path, sqlite3_errstr(code));
            if (e.status != Status::busy || waitsStopped || std::chrono::steady_clock::now() >= deadline)
                throw std::runtime_error("cannot set up " + path + ": " + sqlite3_errstr(code));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

RegistryStore::~RegistryStore() = default;

void RegistryStore::stopWaiting(bool stop) { waitsStopped = stop; }

std::string RegistryStore::pathForHost(const std::string& host)
{
    std::string dir = PlatformRoot::hostDirectory(host);
    return dir.empty() ? dir : dir + "/registry.db";
}

namespace {

// The stores open in the process, by path.
struct OpenStores {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<RegistryStore>> byPath;
    std::map<std::string, std::string> lastFailure;  // logged once until it changes
};

OpenStores& openStores()
{
    static OpenStores stores;
    return stores;
}

}  // namespace

std::shared_ptr<RegistryStore> RegistryStore::forHost(const std::string& host, std::string* error, bool* refused)
{
    if (refused) *refused = false;
    std::string path = pathForHost(host);
    if (path.empty()) {
        if (error) *error = "not a host name: " + host;
        return nullptr;
    }
    OpenStores& stores = openStores();
    std::string reason;
    {
        std::lock_guard<std::mutex> guard(stores.mutex);
        if (auto store = stores.byPath[path].lock()) return store;
        try {
            auto store = std::make_shared<RegistryStore>(path);
            stores.byPath[path] = store;
            stores.lastFailure.erase(path);
            return store;
        } catch (const std::exception& e) {
            if (error) *error = e.what();
            if (refused) *refused = dynamic_cast<const Refused*>(&e) != nullptr;
            // Every registry call asks again: the reason is logged once, not at each of them.
            std::string& last = stores.lastFailure[path];
            if (last != e.what()) reason = last = e.what();
        }
    }
    if (!reason.empty()) VLOG(Severity::error, "---") << "Registry store not opened: " << reason;
    return nullptr;
}

std::shared_ptr<RegistryStore> RegistryStore::openedForHost(const std::string& host)
{
    const std::string path = pathForHost(host);
    if (path.empty()) return nullptr;
    OpenStores& stores = openStores();
    std::lock_guard<std::mutex> guard(stores.mutex);
    const auto found = stores.byPath.find(path);
    return found == stores.byPath.end() ? nullptr : found->second.lock();
}

Status RegistryStore::rootKey(std::string_view hiveName, KeyId& key)
{
    return impl_->read([&] {
        Impl::Query q(*impl_, "SELECT id FROM keys WHERE parent = 0 AND name = ?");
        if (!q.bind(1, hiveName).step()) return Status::notFound;
        key = q.integer(0);
        return Status::ok;
    });
}

Status RegistryStore::openKey(KeyId parent, std::string_view path, KeyId& key)
{
    return impl_->read([&] {
        key = impl_->walk(parent, path);
        return Status::ok;
    });
}

Status RegistryStore::createKey(KeyId parent, std::string_view path, KeyId& key, bool* created)
{
    if (created) *created = false;
    return impl_->write([&] {
        impl_->requireKey(parent);
        KeyId current = parent;
        for (const auto& part : splitPath(path)) {
            KeyId next = impl_->child(current, part);
            if (!next) {
                Impl::Query q(*impl_, "INSERT INTO keys(parent, name, folded) VALUES(?, ?, ?)");
                q.bind(1, current).bind(2, part).bind(3, foldName(part)).run();
                next = sqlite3_last_insert_rowid(impl_->db);
                if (created) *created = true;
            }
            current = next;
        }
        key = current;
        return Status::ok;
    });
}

Status RegistryStore::deleteKey(KeyId parent, std::string_view path)
{
    return impl_->write([&] {
        KeyId key = impl_->walk(parent, path);
        if (impl_->isHive(key)) return Status::invalidName;
        Impl::Query children(*impl_, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
        if (children.bind(1, key).step()) return Status::hasChildren;
        Impl::Query(*impl_, "DELETE FROM vals WHERE key = ?").bind(1, key).run();
        Impl::Query(*impl_, "DELETE FROM keys WHERE id = ?").bind(1, key).run();
        return Status::ok;
    });
}

Status RegistryStore::deleteTree(KeyId parent, std::string_view path)
{
    return impl_->write([&] {
        KeyId key = impl_->walk(parent, path);
        if (impl_->isHive(key)) return Status::invalidName;
        Impl::Query(*impl_,
                    "WITH RECURSIVE tree(id) AS (SELECT ? UNION ALL SELECT k.id FROM keys k JOIN tree ON k.parent = tree.id) "
                    "DELETE FROM vals WHERE key IN tree")
            .bind(1, key)
            .run();
        Impl::Query(*impl_,
                    "WITH RECURSIVE tree(id) AS (SELECT ? UNION ALL SELECT k.id FROM keys k JOIN tree ON k.parent = tree.id) "
                    "DELETE FROM keys WHERE id IN tree")
            .bind(1, key)
            .run();
        return Status::ok;
    });
}

Status RegistryStore::keyName(KeyId key, std::string& name)
{
    return impl_->read([&] {
        Impl::Query q(*impl_, "SELECT name FROM keys WHERE id = ?");
        if (!q.bind(1, key).step()) return Status::keyDeleted;
        name = q.text(0);
        return Status::ok;
    });
}

Status RegistryStore::keyExists(KeyId key)
{
    return impl_->read([&] { return impl_->exists(key) ? Status::ok : Status::keyDeleted; });
}

Status RegistryStore::subKeyAt(KeyId key, size_t index, std::string& name)
{
    return impl_->read([&] {
        impl_->requireKey(key);
        Impl::Query q(*impl_, "SELECT name FROM keys WHERE parent = ? ORDER BY folded LIMIT 1 OFFSET ?");
        if (!q.bind(1, key).bind(2, static_cast<std::int64_t>(index)).step()) return Status::noMoreItems;
        name = q.text(0);
        return Status::ok;
    });
}

Status RegistryStore::valueAt(KeyId key, size_t index, std::string& name, Value* value)
{
    return impl_->read([&] {
        impl_->requireKey(key);
        Impl::Query q(*impl_, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY id LIMIT 1 OFFSET ?");
        if (!q.bind(1, key).bind(2, static_cast<std::int64_t>(index)).step()) return Status::noMoreItems;
        name = q.text(0);
        if (value) *value = Value{static_cast<std::uint32_t>(q.integer(1)), q.blob(2)};
        return Status::ok;
    });
}

Status RegistryStore::subKeyNames(KeyId key, std::vector<std::string>& names)
{
    names.clear();
    return impl_->read([&] {
        impl_->requireKey(key);
        Impl::Query q(*impl_, "SELECT name FROM keys WHERE parent = ? ORDER BY folded");
        q.bind(1, key);
        while (q.step()) names.push_back(q.text(0));
        return Status::ok;
    });
}

Status RegistryStore::valueNames(KeyId key, std::vector<std::string>& names)
{
    names.clear();
    return impl_->read([&] {
        impl_->requireKey(key);
        Impl::Query q(*impl_, "SELECT name FROM vals WHERE key = ? ORDER BY id");
        q.bind(1, key);
        while (q.step()) names.push_back(q.text(0));
        return Status::ok;
    });
}

Status RegistryStore::values(KeyId key, std::vector<std::pair<std::string, Value>>& values)
{
    values.clear();
    return impl_->read([&] {
        impl_->requireKey(key);
        Impl::Query q(*impl_, "SELECT name, type, data FROM vals WHERE key = ? ORDER BY id");
        q.bind(1, key);
        while (q.step()) values.emplace_back(q.text(0), Value{static_cast<std::uint32_t>(q.integer(1)), q.blob(2)});
        return Status::ok;
    });
}

Status RegistryStore::getValue(KeyId key, std::string_view name, Value& value, std::string* storedName)
{
    return impl_->read([&] {
        impl_->requireKey(key);
        Impl::Query q(*impl_, "SELECT type, data, name FROM vals WHERE key = ? AND folded = ?");
        if (!q.bind(1, key).bind(2, foldName(checkedValueName(name))).step()) return Status::notFound;
        value = Value{static_cast<std::uint32_t>(q.integer(0)), q.blob(1)};
        if (storedName) *storedName = q.text(2);
        return Status::ok;
    });
}

Status RegistryStore::setValue(KeyId key, std::string_view name, const Value& value)
{
    if (value.data.size() > maxValueSize) return Status::tooLarge;
    return impl_->write([&] {
        impl_->requireKey(key);
        std::string checked = checkedValueName(name);
        // An update keeps the row, so the value keeps its name and its place in the enumeration.
        Impl::Query q(*impl_,
                      "INSERT INTO vals(key, name, folded, type, data) VALUES(?, ?, ?, ?, ?) "
                      "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data");
        q.bind(1, key).bind(2, checked).bind(3, foldName(checked)).bind(4, std::int64_t{value.type});
        q.bindBlob(5, value.data).run();
        return Status::ok;
    });
}

Status RegistryStore::deleteValue(KeyId key, std::string_view name)
{
    return impl_->write([&] {
        impl_->requireKey(key);
        Impl::Query q(*impl_, "DELETE FROM vals WHERE key = ? AND folded = ?");
        q.bind(1, key).bind(2, foldName(checkedValueName(name))).run();
        return sqlite3_changes(impl_->db) > 0 ? Status::ok : Status::notFound;
    });
}

RegistryStore::Transaction::Transaction(RegistryStore& store) : store_(store)
{
    auto& impl = *store_.impl_;
    impl.mutex.lock();
    depth_ = impl.depth;
    try {
        if (depth_ == 0) impl.beginImmediate();
        else impl.exec(("SAVEPOINT vexil_tx" + std::to_string(depth_)).c_str());
        open_ = true;
        ++impl.depth;
    } catch (const StoreError& e) {
        status_ = e.status;
    }
}

RegistryStore::Transaction::~Transaction()
{
    rollback();
    store_.impl_->mutex.unlock();
}

RegistryStore::Status RegistryStore::Transaction::commit()
{
    if (!open_) return status_ == Status::ok ? Status::failed : status_;
    auto& impl = *store_.impl_;
    try {
        if (depth_ == 0) impl.exec("COMMIT");
        else impl.exec(("RELEASE vexil_tx" + std::to_string(depth_)).c_str());
        open_ = false;
        --impl.depth;
        return Status::ok;
    } catch (const StoreError& e) {
        rollback();
        status_ = e.status;
        return e.status;
    }
}

void RegistryStore::Transaction::rollback()
{
    if (!open_) return;
    auto& impl = *store_.impl_;
    if (depth_ == 0) {
        sqlite3_exec(impl.db, "ROLLBACK", nullptr, nullptr, nullptr);
    } else {
        std::string name = "vexil_tx" + std::to_string(depth_);
        sqlite3_exec(impl.db, ("ROLLBACK TO " + name).c_str(), nullptr, nullptr, nullptr);
        sqlite3_exec(impl.db, ("RELEASE " + name).c_str(), nullptr, nullptr, nullptr);
    }
    open_ = false;
    --impl.depth;
}

RegistryStore::Snapshot::Snapshot(RegistryStore& store) : store_(store)
{
    auto& impl = *store_.impl_;
    impl.mutex.lock();
    // Inside a transaction of this object the view is that transaction's already.
    if (sqlite3_get_autocommit(impl.db) == 0) return;
    try {
        impl.exec("BEGIN DEFERRED");
        own_ = true;
        // The view is fixed by the first read.
        Impl::Query(impl, "SELECT 1 FROM keys LIMIT 1").run();
    } catch (const StoreError& e) {
        status_ = e.status;
    }
}

RegistryStore::Snapshot::~Snapshot()
{
    if (own_) sqlite3_exec(store_.impl_->db, "COMMIT", nullptr, nullptr, nullptr);
    store_.impl_->mutex.unlock();
}

const char* toString(RegistryStore::Status status)
{
    switch (status) {
    case Status::ok: return "ok";
    case Status::notFound: return "not found";
    case Status::keyDeleted: return "key deleted";
    case Status::hasChildren: return "key has sub-keys";
    case Status::noMoreItems: return "no more items";
    case Status::invalidName: return "invalid name";
    case Status::tooLarge: return "value too large";
    case Status::busy: return "store busy";
    case Status::failed: return "store failed";
    }
    return "unknown";
}

}  // namespace Vexil
