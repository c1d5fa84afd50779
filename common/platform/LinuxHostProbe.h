#pragma once
// Host facts on Linux: getifaddrs, netlink and /sys/class/net for adapters, getaddrinfo for the fully qualified
// name, getpwuid for accounts, /proc for the executable and the process table, statx for files, and the host's
// registry store for the Windows version record.

#include "common/platform/HostProbe.h"

namespace Vexil {

class LinuxHostProbe : public HostProbe {
public:
    std::optional<std::vector<AdapterFacts>> adapters() override;
    std::string netbiosName() override;
    std::string dnsFullyQualifiedName() override;
    std::optional<WindowsVersion> windowsVersion() override;
    std::optional<std::string> productName() override;
    std::string processUser() override;
    std::filesystem::path executablePath() override;
    bool fileInfo(const std::filesystem::path& path, FileInfo& info) override;
    std::optional<std::vector<ProcessEntry>> processes() override;
    std::uint32_t currentProcessId() override;

    // Stable braced GUID for an interface name (name-based UUID), as Windows names its adapters.
    static std::string adapterGuid(const std::string& interfaceName);
};

}  // namespace Vexil
