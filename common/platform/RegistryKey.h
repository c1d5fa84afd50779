#pragma once
// Registry key handles, root keys, value types and access rights, with the Windows values.

#include <cstdint>
#include <memory>
#include <string>

namespace Vexil {

class RegistryStore;

enum class RootKey : std::uint32_t {
    classesRoot = 0x80000000,
    currentUser = 0x80000001,
    localMachine = 0x80000002,
    users = 0x80000003,
    currentConfig = 0x80000005
};

inline constexpr RootKey HKEY_CLASSES_ROOT = RootKey::classesRoot;
inline constexpr RootKey HKEY_CURRENT_USER = RootKey::currentUser;
inline constexpr RootKey HKEY_LOCAL_MACHINE = RootKey::localMachine;
inline constexpr RootKey HKEY_USERS = RootKey::users;
inline constexpr RootKey HKEY_CURRENT_CONFIG = RootKey::currentConfig;

// "HKEY_LOCAL_MACHINE" and so on.
const char* rootKeyName(RootKey root);

// Value types.
inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr std::uint32_t REG_LINK = 6;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_QWORD = 11;

// Access rights. The registry views (KEY_WOW64_*) are accepted; there is one view here.
inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr std::uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr std::uint32_t KEY_NOTIFY = 0x0010;
inline constexpr std::uint32_t KEY_CREATE_LINK = 0x0020;
inline constexpr std::uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr std::uint32_t KEY_WOW64_32KEY = 0x0200;
inline constexpr std::uint32_t KEY_READ = 0x20019;
inline constexpr std::uint32_t KEY_WRITE = 0x20006;
inline constexpr std::uint32_t KEY_ALL_ACCESS = 0xF003F;

// An open registry key: a root key of the local registry, or a key opened below one (locally or on another host).
// Move-only; closing (or destroying) releases it. A default-constructed handle is "none".
class RegistryKey {
public:
    RegistryKey() = default;
    // The predefined root key of the local registry, as passed where a handle is expected.
    RegistryKey(RootKey root);  // NOLINT: implicit, like the predefined handles
    RegistryKey(RegistryKey&&) noexcept = default;
    RegistryKey& operator=(RegistryKey&&) noexcept = default;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey() = default;

    explicit operator bool() const { return predefined_ || store_ != nullptr; }
    void close() { *this = RegistryKey(); }

    RootKey root() const { return root_; }
    const std::string& path() const { return path_; }  // below the root; empty for a root key
    const std::string& host() const { return host_; }  // empty for the local registry
    std::uint32_t access() const { return access_; }

private:
    friend class WinRegistry;
    std::shared_ptr<RegistryStore> store_;  // null for a predefined root key until used
    std::int64_t id_ = 0;
    RootKey root_ = RootKey::localMachine;
    std::string host_;
    std::string path_;
    std::uint32_t access_ = 0;
    bool predefined_ = false;
};

}  // namespace Vexil
