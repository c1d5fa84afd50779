#pragma once
// Registry access: one key (root key and path) with open, create, test and tree delete, plus the operations on an
// open key handle (enumerate, typed read and write). Failures are reported as false or a "none" handle; nothing
// here throws or logs.
//
//     Vexil::WinRegistry reg(Vexil::HKEY_LOCAL_MACHINE, "SOFTWARE\\Quarrow Systems\\VexilMSSQL");
//     Vexil::RegistryKey key = reg.openKey(false);
//     std::vector<std::string> sections;
//     if (key && Vexil::WinRegistry::enumerateSubKeys(key, sections)) ...
//
// Narrow texts (names and values) are UTF-8, which is the code page of the narrow calls here; wide texts are UTF-16.
// The registry itself is the host's registry store (see RegistryStore.h); a host name opens another host's store.

#include "common/platform/RegistryKey.h"
#include "common/platform/WideText.h"
#include "common/platform/WinError.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Vexil {

class DelRegKeyGlobalIniter;

class WinRegistry {
public:
    // Values over this size are refused by the text reads.
    static constexpr std::uint32_t maxTextSize = 1048576;

    WinRegistry(RootKey root, std::string path);
    // The key in another host's registry (the remote registry of a cluster node); an empty or local name is local.
    WinRegistry(RootKey root, std::string path, std::string host);
    // A key of HKEY_LOCAL_MACHINE whose opens and deletes all add the view flags (KEY_WOW64_64KEY and the like).
    WinRegistry(std::string path, std::uint32_t viewFlags);
    virtual ~WinRegistry();

    // Opens the key (read, create sub-key, set value); when that fails and create is set, creates it.
    RegistryKey openKey(bool create = false) const;
    // True when the key opens and the sub-path (empty: the key itself) opens below it.
    bool keyExists(const std::string& subPath) const;
    // Deletes the key (empty sub-path) or the sub-path below it, with everything below. A missing key is success.
    bool deleteKey(const std::string& subPath) const;
    // Deletes the path below the parent with everything below it, adding the view flags. A missing key is success.
    bool deleteKey(const RegistryKey& parent, const std::string& path, std::uint32_t viewFlags) const;
    // Creates (or opens) the key, then the sub-path below it. True when the last key exists afterwards.
    bool createKey(const std::string& subPath) const;
    std::string getPath() const { return path_; }
    // The registry store behind the key (null when it cannot be opened), to group several changes into one:
    //     RegistryStore::Transaction tx(*reg.getStore());  ... changes through WinRegistry ...  tx.commit();
    std::shared_ptr<RegistryStore> getStore() const;
    RootKey getRoot() const { return root_; }
    const std::string& getHost() const { return host_; }

    // Handle operations.
    static RegistryKey openSubKey(const RegistryKey& key, const std::string& name, LSTATUS* error = nullptr);
    static RegistryKey createSubKey(const RegistryKey& key, const std::string& name);
    static RegistryKey createSubKey(const RegistryKey& key, const std::u16string& name);
    static bool subKeyExists(const RegistryKey& key, const std::string& name);
    static bool valueExists(const RegistryKey& key, const std::string& name);
    // Names in enumeration order; true when the enumeration ended with "no more items" (names so far kept otherwise).
    static bool enumerateSubKeys(const RegistryKey& key, std::vector<std::string>& names);
    static bool enumerateValues(const RegistryKey& key, std::vector<std::string>& names);
    // One value as stored: its type and bytes (strings as UTF-16LE).
    struct StoredValue {
        std::string name;
        std::uint32_t type = 0;
        std::string data;
    };
    // Every value of the key in enumeration order, read in one pass; false as enumerateValues.
    static bool readValues(const RegistryKey& key, std::vector<StoredValue>& values);
    // A stored value as readDword, readString and readBinary read it; false where those fail.
    static bool dwordOf(const StoredValue& value, std::uint32_t& number);
    static bool stringOf(const StoredValue& value, std::string& text);
    static std::string bytesOf(const StoredValue& value);
    // REG_SZ up to its first NUL; the empty value gives the empty text; over maxTextSize is refused.
    static bool readString(const RegistryKey& key, const std::string& name, std::string& text);
    static std::pair<bool, std::string> readString(const RegistryKey& key, const std::string& name);
    // REG_SZ, REG_EXPAND_SZ (not expanded) or REG_MULTI_SZ (strings separated by NULs, the last NUL dropped).
    static bool readWideString(const RegistryKey& key, const std::u16string& name, std::u16string& text);
    // Any value as text: numbers in unsigned decimal, strings as readWideString, other types as UTF-16 units.
    static bool readValueAsText(const RegistryKey& key, const std::u16string& name, std::u16string& text);
    static bool readDword(const RegistryKey& key, const std::string& name, std::uint32_t& value);
    static bool readDword(const RegistryKey& key, const std::u16string& name, std::uint32_t& value);
    // The value's bytes whatever its type (strings through the narrow code page); the wide form gives the raw
    // bytes as UTF-16 units.
    static bool readBinary(const RegistryKey& key, const std::string& name, std::string& bytes);
    static bool readBinary(const RegistryKey& key, const std::u16string& name, std::u16string& units);
    // REG_SZ: the text up to its first NUL, plus one terminating NUL.
    static bool writeString(const RegistryKey& key, const std::string& name, const std::string& text);
    static bool writeDword(const RegistryKey& key, const std::string& name, std::uint32_t value);
    static bool deleteValue(const RegistryKey& key, const std::string& name);

    // Lower-level calls with the system error code, for callers that need other types or the code.
    // queryValue gives the stored bytes (strings as UTF-16LE) and the type; setValue stores them as given.
    static LSTATUS queryValue(const RegistryKey& key, const std::string& name, std::uint32_t& type, std::string& data);
    static LSTATUS setValue(const RegistryKey& key, const std::string& name, std::uint32_t type,
                            const std::string& data);
    static LSTATUS openKeyEx(const RegistryKey& parent, const std::string& path, std::uint32_t access,
                             RegistryKey& out);
    static LSTATUS createKeyEx(const RegistryKey& parent, const std::string& path, std::uint32_t options,
                               std::uint32_t access, RegistryKey& out);
    // Plain delete: fails with ERROR_KEY_HAS_CHILDREN when the key has sub-keys.
    static LSTATUS deleteKeyEx(const RegistryKey& parent, const std::string& path, std::uint32_t view);
    // The root key (HKEY_LOCAL_MACHINE or HKEY_USERS) of a host's registry; ERROR_BAD_NETPATH for an unknown host.
    static LSTATUS connectRegistry(const std::string& host, RootKey root, RegistryKey& out);

private:
    static LSTATUS resolveHandle(const RegistryKey& key, std::shared_ptr<RegistryStore>& store, std::int64_t& id);
    static void setHandle(RegistryKey& out, const std::shared_ptr<RegistryStore>& store, std::int64_t id,
                          const RegistryKey& parent, const std::string& path, std::uint32_t access);
    // One sub-key or value name by index; ERROR_MORE_DATA when it does not fit a buffer of that many characters
    // (NUL included).
    static LSTATUS enumName(const RegistryKey& key, size_t index, size_t bufferChars, bool value, std::string& name);
    static bool enumerate(const RegistryKey& key, bool values, std::vector<std::string>& names);

    RegistryKey rootHandle() const;
    bool deleteTree(const RegistryKey& parent, const std::string& path, std::uint32_t view) const;
    bool deleteStep(const RegistryKey& parent, std::u16string& buffer, std::uint32_t view) const;

    RootKey root_;
    std::string path_;
    std::uint32_t options_ = 0;
    std::string host_;
    // Binds the delete function; empty when it could not be bound, and then every tree delete fails.
    std::shared_ptr<DelRegKeyGlobalIniter> holder_;
};

// "HKEY_LOCAL_MACHINE" and the other four full names, compared exactly; anything else is HKEY_LOCAL_MACHINE.
RootKey hiveFromName(const std::string& name);

}  // namespace Vexil
