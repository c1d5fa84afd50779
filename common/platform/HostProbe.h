#pragma once
// The raw facts of the host that the Windows system layer reads, behind one small interface so that tests can
// replace it (LinuxHostProbe answers on this platform).

#include "common/FileInfo.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Vexil {

// One entry of the adapter table, as Windows' adapter information would list it.
struct AdapterFacts {
    static constexpr std::uint32_t ethernet = 6;
    static constexpr std::uint32_t wireless = 71;
    static constexpr std::uint32_t loopback = 24;
    static constexpr std::uint32_t other = 1;

    std::string adapterName;  // braced GUID
    std::string description;
    std::uint32_t type = other;
    std::vector<std::uint8_t> address;  // hardware address
    bool dhcpEnabled = false;
    std::vector<std::string> ipv4;  // "0.0.0.0" alone when the adapter has no address yet
};

// What the extended version query reports.
struct WindowsVersion {
    static constexpr std::uint16_t x86 = 0;
    static constexpr std::uint16_t itanium = 6;
    static constexpr std::uint16_t x64 = 9;
    static constexpr std::uint16_t arm64 = 12;

    std::uint32_t major = 6;
    std::uint32_t minor = 2;
    std::uint32_t build = 9200;
    std::uint32_t platformId = 2;  // NT family
    std::string servicePack;
    std::uint16_t suiteMask = 0;
    std::uint8_t productType = 3;  // 1 workstation, 2 domain controller, 3 server
    std::uint16_t architecture = x64;
    std::uint32_t productInfoType = 0;  // GetProductInfo's edition number, 0 when unknown
    bool serverR2 = false;
};

struct ProcessEntry {
    std::uint32_t id = 0;
    std::string executable;  // image name as the process table lists it, e.g. "notepad.exe"
};

class HostProbe {
public:
    virtual ~HostProbe() = default;
    // Empty when the table cannot be read.
    virtual std::optional<std::vector<AdapterFacts>> adapters() = 0;
    // The physical NetBIOS name of the computer; empty when unknown.
    virtual std::string netbiosName() = 0;
    // The physical DNS fully qualified name; empty when unknown.
    virtual std::string dnsFullyQualifiedName() = 0;
    virtual std::optional<WindowsVersion> windowsVersion() = 0;
    // The REG_SZ value ProductName of the Windows NT CurrentVersion key; empty when it cannot be read.
    virtual std::optional<std::string> productName() = 0;
    // DOMAIN\account of the process; empty when unknown.
    virtual std::string processUser() = 0;
    // Full file name of the executable; empty when unknown.
    virtual std::filesystem::path executablePath() = 0;
    // False when the file cannot be opened or read; the owner is only set when it is known.
    virtual bool fileInfo(const std::filesystem::path& path, FileInfo& info) = 0;
    // Empty when the process table cannot be read.
    virtual std::optional<std::vector<ProcessEntry>> processes() = 0;
    virtual std::uint32_t currentProcessId() = 0;
};

}  // namespace Vexil
