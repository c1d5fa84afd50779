/*
 * Implements registry access over RegistryStore. A WinRegistry names a root key, a path, an
 * optional host and view flags; each operation turns a RegistryKey handle into a store and key id
 * through resolveHandle, calls the store, and maps its Status to a Windows error code through
 * toError. A handle opened here records its store, id, root, host, joined path and the access it
 * was opened with, and the value and enumeration calls check those access bits before reaching the
 * store. Tree deletes use the delete function bound by the DelRegKeyGlobalIniter acquired at
 * construction. Typed reads decode stored bytes: numbers little-endian, strings UTF-16LE.
 */
#include "common/platform/WinRegistry.h"

#include "common/platform/DelRegKeyGlobalIniter.h"
#include "common/platform/PlatformRoot.h"
#include "common/platform/RegistryStore.h"

#include <sys/stat.h>

#include <algorithm>

namespace Vexil {

namespace {

using KeyId = RegistryStore::KeyId;

// Rights for keys opened by path; the instance's view flags are added to them in openKey and
// deleteKey.
constexpr std::uint32_t openRights = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;
constexpr size_t subKeyNameBuffer = 255;  // characters, terminating NUL included
// Same rule as the sub-key buffer: a value name of 2047 UTF-16 units fits, one of 2048 does not.
constexpr size_t valueNameBuffer = 2048;
// Tree deletes keep their working path, in UTF-16 units, strictly below this size, so a path of
// 519 units is accepted and one of 520 is refused.
constexpr size_t deletePathBuffer = 520;
// Child names found while deleting a tree must fit this many characters, NUL included, or the
// enumeration stops.
constexpr size_t deleteNameBuffer = 260;

// Both invalidName and tooLarge give ERROR_INVALID_PARAMETER, so callers cannot tell them apart by
// the code.
LSTATUS toError(RegistryStore::Status status)
{
    using S = RegistryStore::Status;
    switch (status) {
    case S::ok: return ERROR_SUCCESS;
    case S::notFound: return ERROR_FILE_NOT_FOUND;
    case S::keyDeleted: return ERROR_KEY_DELETED;
    case S::hasChildren: return ERROR_KEY_HAS_CHILDREN;
    case S::noMoreItems: return ERROR_NO_MORE_ITEMS;
    case S::invalidName: return ERROR_INVALID_PARAMETER;
    case S::tooLarge: return ERROR_INVALID_PARAMETER;
    case S::busy: return ERROR_BUSY;
    case S::failed: return ERROR_REGISTRY_IO_FAILED;
    }
    // Reached only for a status outside the listed enumerators.
    return ERROR_REGISTRY_IO_FAILED;
}

// These three types are stored as UTF-16LE bytes, which bytesOf converts to narrow text and
// readWideString accepts.
bool isText(std::uint32_t type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

std::string joinPath(const std::string& base, const std::string& path)
{
    // With an empty side the other is used alone, so joinPath("", "A\\B") gives "A\\B" with no
    // leading separator.
    if (base.empty()) return path;
    if (path.empty()) return base;
    return base + "\\" + path;
}

// A key without the delete function still opens and reads.
std::shared_ptr<DelRegKeyGlobalIniter> deleteHolder()
{
    // A failure to bind is caught here so construction never throws; the null holder then makes
    // every deleteTree call return false.
    try {
        return DelRegKeyGlobalIniter::acquire();
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace

WinRegistry::WinRegistry(RootKey root, std::string path)
    : root_(root), path_(std::move(path)), holder_(deleteHolder())
{
}

// A local host name is stored as empty, so rootHandle uses the predefined local root instead of
// connecting.
WinRegistry::WinRegistry(RootKey root, std::string path, std::string host)
    : root_(root),
      path_(std::move(path)),
      host_(PlatformRoot::isLocalHost(host) ? std::string() : std::move(host)),
      holder_(deleteHolder())
{
}

// The view flags go into options_, which openKey adds to its rights and the deletes pass as the
// view.
WinRegistry::WinRegistry(std::string path, std::uint32_t viewFlags)
    : root_(HKEY_LOCAL_MACHINE), path_(std::move(path)), options_(viewFlags), holder_(deleteHolder())
{
}

WinRegistry::~WinRegistry() = default;

RegistryKey WinRegistry::rootHandle() const
{
    // When connectRegistry fails, the key it was given stays a "none" handle, and every call made
    // with it then fails.
    if (host_.empty()) return RegistryKey(root_);
    RegistryKey remote;
    connectRegistry(host_, root_, remote);
    return remote;
}

std::shared_ptr<RegistryStore> WinRegistry::getStore() const
{
    std::shared_ptr<RegistryStore> store;
    std::int64_t id = 0;
    // The key id is not needed here; only the store is kept. A predefined root resolves to the
    // local store.
    if (resolveHandle(rootHandle(), store, id) != ERROR_SUCCESS) return nullptr;
    return store;
}

RegistryKey WinRegistry::openKey(bool create) const
{
    RegistryKey root = rootHandle();
    RegistryKey key;
    // Creation is tried only after a plain open fails, and the created key gets full access rather
    // than openRights.
    if (openKeyEx(root, path_, openRights | options_, key) == ERROR_SUCCESS) return key;
    if (create && createKeyEx(root, path_, options_, KEY_ALL_ACCESS, key) == ERROR_SUCCESS) return key;
    return RegistryKey();
}

bool WinRegistry::keyExists(const std::string& subPath) const
{
    RegistryKey key = openKey(false);
    if (!key) return false;
    if (subPath.empty()) return true;
    // The sub-path is opened with openRights alone, without the instance's view flags.
    return static_cast<bool>(openSubKey(key, subPath));
}

bool WinRegistry::deleteKey(const std::string& subPath) const
{
    // An empty sub-path deletes the instance's own key, resolved from the root handle.
    if (subPath.empty()) return deleteTree(rootHandle(), path_, options_);
    RegistryKey key;
    LSTATUS rc = openKeyEx(rootHandle(), path_, openRights | options_, key);
    // Nothing to delete below a key that is not there.
    if (rc == ERROR_FILE_NOT_FOUND) return true;
    if (rc != ERROR_SUCCESS) return false;
    return deleteTree(key, subPath, options_);
}

bool WinRegistry::deleteKey(const RegistryKey& parent, const std::string& path, std::uint32_t viewFlags) const
{
    return deleteTree(parent, path, viewFlags);
}

bool WinRegistry::createKey(const std::string& subPath) const
{
    if (subPath.empty()) {
        RegistryKey key;
        return createKeyEx(rootHandle(), path_, options_, KEY_ALL_ACCESS, key) == ERROR_SUCCESS;
    }
    RegistryKey key = openKey(true);
    if (!key) return false;
    RegistryKey sub;
    return createKeyEx(key, subPath, options_, KEY_ALL_ACCESS, sub) == ERROR_SUCCESS;
}

bool WinRegistry::deleteTree(const RegistryKey& parent, const std::string& path, std::uint32_t view) const
{
    // Fails at once without a valid parent or a bound delete function, before any key is touched.
    if (!parent || !holder_) return false;
    std::u16string buffer = toWide(path);
    if (buffer.size() >= deletePathBuffer) return false;
    return deleteStep(parent, buffer, view);
}

bool WinRegistry::deleteStep(const RegistryKey& parent, std::u16string& buffer, std::uint32_t view) const
{
    // Depth-first: each call removes one key, recursing into children first when the direct delete
    // fails. The buffer holds the path relative to the parent and is shared by every level, each
    // restoring it to its own length before returning.
    const RegDeleteKeyExAFunction removeKey = holder_->regDeleteKeyEx();
    std::string path = toNarrow(buffer);
    // A key without sub-keys goes at once.
    if (removeKey(parent, path.c_str(), view, 0) == ERROR_SUCCESS) return true;

    RegistryKey key;
    // The open is needed only to list children; a key already gone counts as deleted.
    LSTATUS rc = openKeyEx(parent, path, KEY_READ | view, key);
    if (rc == ERROR_FILE_NOT_FOUND) return true;
    if (rc != ERROR_SUCCESS) return false;

    size_t base = buffer.size();
    // The separator is added at most once, so a path ending in "\\" does not get a second one.
    if (buffer.empty() || buffer.back() != u'\\') buffer.push_back(u'\\');
    size_t separator = buffer.size();
    bool ok = true;
    // Always index 0: the child just deleted is gone, so the next one moves up.
    while (ok) {
        std::string name;
        // Any enumeration failure, "no more items" included, ends the loop; the final removal then
        // decides the result.
        if (enumName(key, 0, deleteNameBuffer, false, name) != ERROR_SUCCESS) break;
        std::u16string wide = toWide(name);
        // A path that no longer fits the working buffer ends the delete with failure.
        if (separator + wide.size() >= deletePathBuffer) {
            ok = false;
            break;
        }
        // Trims back to the separator so each child replaces the previous child's name, e.g.
        // "A\\B" then "A\\C".
        buffer.resize(separator);
        buffer += wide;
        ok = deleteStep(parent, buffer, view);
    }
    // Restores this level's path for the caller, and the key is closed before the final removal so
    // no handle to it is still held.
    buffer.resize(base);
    key.close();
    if (!ok) return false;
    return removeKey(parent, toNarrow(buffer).c_str(), view, 0) == ERROR_SUCCESS;
}

// Primitives over the store.

LSTATUS WinRegistry::resolveHandle(const RegistryKey& key, std::shared_ptr<RegistryStore>& store, std::int64_t& id)
{
    // Predefined roots carry no store: they resolve, by their root name, to the root key of the
    // local store.
    if (key.predefined_) {
        store = RegistryStore::forHost("");
        if (!store) return ERROR_REGISTRY_IO_FAILED;
        return toError(store->rootKey(rootKeyName(key.root_), id));
    }
    // Any other handle must carry a store, or ERROR_INVALID_HANDLE is returned.
    if (!key.store_) return ERROR_INVALID_HANDLE;
    store = key.store_;
    id = key.id_;
    return ERROR_SUCCESS;
}

void WinRegistry::setHandle(RegistryKey& out, const std::shared_ptr<RegistryStore>& store, std::int64_t id,
                            const RegistryKey& parent, const std::string& path, std::uint32_t access)
{
    // The child keeps the parent's root and host; e.g. parent path "SOFTWARE" and path "A\\B" give
    // "SOFTWARE\\A\\B".
    out.store_ = store;
    out.id_ = id;
    out.root_ = parent.root_;
    out.host_ = parent.host_;
    out.path_ = joinPath(parent.path_, path);
    // Access is only recorded here; later calls test these bits against what they need.
    out.access_ = access;
}

LSTATUS WinRegistry::openKeyEx(const RegistryKey& parent, const std::string& path, std::uint32_t access,
                               RegistryKey& out)
{
    // Closing first makes every failure leave a "none" handle in out.
    out.close();
    std::shared_ptr<RegistryStore> store;
    KeyId id = 0;
    LSTATUS rc = resolveHandle(parent, store, id);
    if (rc != ERROR_SUCCESS) return rc;
    KeyId child = 0;
    rc = toError(store->openKey(id, path, child));
    if (rc == ERROR_SUCCESS) setHandle(out, store, child, parent, path, access);
    return rc;
}

LSTATUS WinRegistry::createKeyEx(const RegistryKey& parent, const std::string& path, std::uint32_t options,
                                 std::uint32_t access, RegistryKey& out)
{
    out.close();
    std::shared_ptr<RegistryStore> store;
    KeyId id = 0;
    LSTATUS rc = resolveHandle(parent, store, id);
    if (rc != ERROR_SUCCESS) return rc;
    // Creation needs KEY_CREATE_SUB_KEY on the parent handle; the store is not called without it.
    if (!(parent.access_ & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    KeyId child = 0;
    rc = toError(store->createKey(id, path, child));
    if (rc == ERROR_SUCCESS) setHandle(out, store, child, parent, path, access);
    return rc;
}

LSTATUS WinRegistry::deleteKeyEx(const RegistryKey& parent, const std::string& path, std::uint32_t view)
{
    std::shared_ptr<RegistryStore> store;
    KeyId id = 0;
    LSTATUS rc = resolveHandle(parent, store, id);
    if (rc != ERROR_SUCCESS) return rc;
    return toError(store->deleteKey(id, path));
}

LSTATUS WinRegistry::connectRegistry(const std::string& host, RootKey root, RegistryKey& out)
{
    out.close();
    // Only these two roots can be reached on another host.
    if (root != HKEY_LOCAL_MACHINE && root != HKEY_USERS) return ERROR_INVALID_HANDLE;
    std::string name = PlatformRoot::normaliseHostName(host);
    // A non-empty host whose normalised name is empty is refused as a bad network path.
    if (!host.empty() && name.empty()) return ERROR_BAD_NETPATH;
    bool local = PlatformRoot::isLocalHost(host);
    if (!local) {
        // Another host is reachable only when it exists under the system root.
        struct stat st {};
        if (stat(PlatformRoot::hostDirectory(name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_BAD_NETPATH;
    }
    // The local store is asked for by the empty host name, and the handle keeps an empty host, as
    // in the constructor.
    auto store = RegistryStore::forHost(local ? std::string() : name);
    if (!store) return ERROR_BAD_NETPATH;
    KeyId id = 0;
    LSTATUS rc = toError(store->rootKey(rootKeyName(root), id));
    if (rc != ERROR_SUCCESS) return rc;
    out.store_ = store;
    out.id_ = id;
    out.root_ = root;
    out.host_ = local ? std::string() : name;
    out.access_ = KEY_ALL_ACCESS;
    return ERROR_SUCCESS;
}

LSTATUS WinRegistry::enumName(const RegistryKey& key, size_t index, size_t bufferChars, bool value, std::string& name)
{
    std::shared_ptr<RegistryStore> store;
    KeyId id = 0;
    LSTATUS rc = resolveHandle(key, store, id);
    if (rc != ERROR_SUCCESS) return rc;
    // Value names need KEY_QUERY_VALUE, sub-key names KEY_ENUMERATE_SUB_KEYS.
    if (!(key.access_ & (value ? KEY_QUERY_VALUE : KEY_ENUMERATE_SUB_KEYS))) return ERROR_ACCESS_DENIED;
    rc = toError(value ? store->valueAt(id, index, name) : store->subKeyAt(id, index, name));
    // The UTF-16 length plus one NUL must fit: with a buffer of 255, a 254-unit name is returned
    // and a 255-unit name gives ERROR_MORE_DATA.
    if (rc == ERROR_SUCCESS && toWide(name).size() + 1 > bufferChars) return ERROR_MORE_DATA;
    return rc;
}

LSTATUS WinRegistry::queryValue(const RegistryKey& key, const std::string& name, std::uint32_t& type,
                                std::string& data)
{
    std::shared_ptr<RegistryStore> store;
    KeyId id = 0;
    LSTATUS rc = resolveHandle(key, store, id);
    if (rc != ERROR_SUCCESS) return rc;
    if (!(key.access_ & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    RegistryStore::Value value;
    rc = toError(store->getValue(id, name, value));
    if (rc != ERROR_SUCCESS) return rc;
    type = value.type;
    data = std::move(value.data);
    return ERROR_SUCCESS;
}

LSTATUS WinRegistry::setValue(const RegistryKey& key, const std::string& name, std::uint32_t type,
                              const std::string& data)
{
    std::shared_ptr<RegistryStore> store;
    KeyId id = 0;
    LSTATUS rc = resolveHandle(key, store, id);
    if (rc != ERROR_SUCCESS) return rc;
    if (!(key.access_ & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    return toError(store->setValue(id, name, RegistryStore::Value{type, data}));
}

// Handle operations.

RegistryKey WinRegistry::openSubKey(const RegistryKey& key, const std::string& name, LSTATUS* error)
{
    RegistryKey sub;
    LSTATUS rc = openKeyEx(key, name, openRights, sub);
    // The code is reported even when the handle comes back as "none", so callers can tell missing
    // from denied.
    if (error) *error = rc;
    return sub;
}

RegistryKey WinRegistry::createSubKey(const RegistryKey& key, const std::string& name)
{
    RegistryKey sub;
    // Failures are not reported; the returned handle is "none" then, as createKeyEx closes it
    // first.
    createKeyEx(key, name, 0, KEY_ALL_ACCESS, sub);
    return sub;
}

RegistryKey WinRegistry::createSubKey(const RegistryKey& key, const std::u16string& name)
{
    return createSubKey(key, toNarrow(name));
}

bool WinRegistry::subKeyExists(const RegistryKey& key, const std::string& name)
{
    return static_cast<bool>(openSubKey(key, name));
}

bool WinRegistry::valueExists(const RegistryKey& key, const std::string& name)
{
    std::uint32_t type = 0;
    std::string data;
    // Any failure, access denied included, reads as "no such value".
    return queryValue(key, name, type, data) == ERROR_SUCCESS;
}

bool WinRegistry::enumerate(const RegistryKey& key, bool values, std::vector<std::string>& names)
{
    // Cleared first, so a failing resolve or access check returns false with an empty list.
    names.clear();
    std::shared_ptr<RegistryStore> store;
    KeyId id = 0;
    if (resolveHandle(key, store, id) != ERROR_SUCCESS) return false;
    if (!(key.access_ & (values ? KEY_QUERY_VALUE : KEY_ENUMERATE_SUB_KEYS))) return false;
    // One pass over the key: asking by index would read the key again for every name.
    std::vector<std::string> all;
    if ((values ? store->valueNames(id, all) : store->subKeyNames(id, all)) != RegistryStore::Status::ok) return false;
    const size_t bufferChars = values ? valueNameBuffer : subKeyNameBuffer;
    for (std::string& name : all) {
        // A name that does not fit the buffer ends the enumeration, as an index that answers "more data" does.
        if (toWide(name).size() + 1 > bufferChars) return false;
        names.push_back(std::move(name));
    }
    return true;
}

bool WinRegistry::readValues(const RegistryKey& key, std::vector<StoredValue>& values)
{
    values.clear();
    std::shared_ptr<RegistryStore> store;
    KeyId id = 0;
    // Needs KEY_QUERY_VALUE, as enumerateValues does.
    if (resolveHandle(key, store, id) != ERROR_SUCCESS || !(key.access_ & KEY_QUERY_VALUE)) return false;
    std::vector<std::pair<std::string, RegistryStore::Value>> all;
    if (store->values(id, all) != RegistryStore::Status::ok) return false;
    for (auto& [name, value] : all) {
        // A too-long name stops the read with false, keeping the values before it.
        if (toWide(name).size() + 1 > valueNameBuffer) return false;
        values.push_back({std::move(name), value.type, std::move(value.data)});
    }
    return true;
}

bool WinRegistry::dwordOf(const StoredValue& value, std::uint32_t& number)
{
    // A 4-byte buffer: larger data does not fit; shorter data is not a number.
    if (value.data.size() != 4 || value.type != REG_DWORD) return false;
    number = 0;
    // Little-endian: bytes 78 56 34 12 (hex) give 0x12345678.
    for (int i = 3; i >= 0; --i) number = (number << 8) | static_cast<unsigned char>(value.data[i]);
    return true;
}

bool WinRegistry::stringOf(const StoredValue& value, std::string& text)
{
    text.clear();
    // The size asked for is the stored size, as the narrow call reports it before converting.
    if (value.data.empty()) return true;
    // Only REG_SZ up to maxTextSize bytes; an empty value of any type is the empty text.
    if (value.data.size() > maxTextSize || value.type != REG_SZ) return false;
    text = toNarrow(fromUtf16Bytes(value.data));
    // Cuts at the first NUL; find gives npos when there is none, so min keeps the whole text.
    text.resize(std::min(text.size(), text.find('\0')));
    return true;
}

std::string WinRegistry::bytesOf(const StoredValue& value)
{
    // Text types are converted to narrow text; every other type is returned as its raw bytes.
    return isText(value.type) ? toNarrow(fromUtf16Bytes(value.data)) : value.data;
}

bool WinRegistry::enumerateSubKeys(const RegistryKey& key, std::vector<std::string>& names)
{
    return enumerate(key, false, names);
}

bool WinRegistry::enumerateValues(const RegistryKey& key, std::vector<std::string>& names)
{
    return enumerate(key, true, names);
}

bool WinRegistry::readString(const RegistryKey& key, const std::string& name, std::string& text)
{
    text.clear();
    StoredValue value;
    if (queryValue(key, name, value.type, value.data) != ERROR_SUCCESS) return false;
    return stringOf(value, text);
}

std::pair<bool, std::string> WinRegistry::readString(const RegistryKey& key, const std::string& name)
{
    std::pair<bool, std::string> result;
    // The flag is readString's result; the text is empty whenever the read failed.
    result.first = readString(key, name, result.second);
    return result;
}

bool WinRegistry::readWideString(const RegistryKey& key, const std::u16string& name, std::u16string& text)
{
    text.clear();
    std::uint32_t type = 0;
    std::string data;
    if (queryValue(key, toNarrow(name), type, data) != ERROR_SUCCESS) return false;
    if (!isText(type) || data.size() > maxTextSize) return false;
    if (data.empty()) return true;
    // An odd byte count is padded with one zero byte, so 5 bytes give 3 units, the last one built
    // from the padding.
    if (data.size() % 2) data.push_back('\0');  // half the size, rounded up, of a zeroed buffer
    std::u16string units = fromUtf16Bytes(data);
    // REG_MULTI_SZ drops only its last unit, so "a\\0b\\0" becomes "a\\0b"; the other types stop
    // at the first NUL.
    if (type == REG_MULTI_SZ) text = units.substr(0, units.size() - 1);
    else text = units.substr(0, units.find(u'\0'));
    return true;
}

bool WinRegistry::readValueAsText(const RegistryKey& key, const std::u16string& name, std::u16string& text)
{
    text.clear();
    std::uint32_t type = 0;
    std::string data;
    if (queryValue(key, toNarrow(name), type, data) != ERROR_SUCCESS) return false;
    bool done = false;
    if (type == REG_DWORD) {
        std::uint32_t number = 0;
        // The value is read a second time by readDword, which also requires exactly 4 bytes.
        if ((done = readDword(key, name, number))) text = toWide(std::to_string(number));
    } else if (type == REG_QWORD && data.size() == 8) {
        std::uint64_t number = 0;
        for (int i = 7; i >= 0; --i) number = (number << 8) | static_cast<unsigned char>(data[i]);
        text = toWide(std::to_string(number));
        done = true;
    } else if (isText(type)) {
        done = readWideString(key, name, text);
    }
    if (done) return true;
    // Every other type, and any number or text that failed to decode, is returned as its raw bytes
    // taken as UTF-16 units.
    if (readBinary(key, name, text)) return true;
    text.clear();
    return false;
}

bool WinRegistry::readDword(const RegistryKey& key, const std::string& name, std::uint32_t& value)
{
    StoredValue stored;
    return queryValue(key, name, stored.type, stored.data) == ERROR_SUCCESS && dwordOf(stored, value);
}

bool WinRegistry::readDword(const RegistryKey& key, const std::u16string& name, std::uint32_t& value)
{
    return readDword(key, toNarrow(name), value);
}

bool WinRegistry::readBinary(const RegistryKey& key, const std::string& name, std::string& bytes)
{
    bytes.clear();
    StoredValue value;
    if (queryValue(key, name, value.type, value.data) != ERROR_SUCCESS) return false;
    bytes = bytesOf(value);
    return true;
}

bool WinRegistry::readBinary(const RegistryKey& key, const std::u16string& name, std::u16string& units)
{
    units.clear();
    std::uint32_t type = 0;
    std::string data;
    if (queryValue(key, toNarrow(name), type, data) != ERROR_SUCCESS) return false;
    // No type check: text types give their units, other types their bytes paired into units.
    units = fromUtf16Bytes(data);
    return true;
}

bool WinRegistry::writeString(const RegistryKey& key, const std::string& name, const std::string& text)
{
    // Text after an embedded NUL is dropped; "ab" is stored as the units a, b, NUL, 6 bytes in
    // all.
    std::string upToNul = text.substr(0, text.find('\0'));
    return setValue(key, name, REG_SZ, toUtf16Bytes(toWide(upToNul) + u'\0')) == ERROR_SUCCESS;
}

bool WinRegistry::writeDword(const RegistryKey& key, const std::string& name, std::uint32_t value)
{
    std::string data(4, '\0');
    // Low byte first, the order dwordOf reads back.
    for (int i = 0; i < 4; ++i) data[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return setValue(key, name, REG_DWORD, data) == ERROR_SUCCESS;
}

bool WinRegistry::deleteValue(const RegistryKey& key, const std::string& name)
{
    std::shared_ptr<RegistryStore> store;
    KeyId id = 0;
    // Deleting a value needs KEY_SET_VALUE on the handle.
    if (resolveHandle(key, store, id) != ERROR_SUCCESS || !(key.access_ & KEY_SET_VALUE)) return false;
    return store->deleteValue(id, name) == RegistryStore::Status::ok;
}

RootKey hiveFromName(const std::string& name)
{
    // The name must equal one of these five exactly, so an empty or differently cased name gives
    // HKEY_LOCAL_MACHINE.
    for (RootKey root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_CONFIG})
        if (name == rootKeyName(root)) return root;
    return HKEY_LOCAL_MACHINE;
}

}  // namespace Vexil
