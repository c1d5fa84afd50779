#pragma once
// The one process-wide provider of host facts. Failures give fixed answers ("localhost", "UNKNOWN", empty lists);
// only getMacAddresses raises.

#include "common/FileInfo.h"
#include "common/NetworkAdapter.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace Vexil {

class CertificateStore;

class System {
public:
    // Every host-name result is the caller's own copy.
    virtual std::string getHostName() = 0;
    virtual std::string getFqdn() = 0;
    // Raises std::runtime_error "MAC Addresses Indeterminate" when the adapter table cannot be read.
    virtual std::vector<std::string> getMacAddresses() = 0;
    virtual std::vector<boost::asio::ip::address> getIpAddresses(bool all) = 0;
    virtual std::vector<NetworkAdapter> getNetworkAdapters(bool all) = 0;
    virtual bool isServer() = 0;
    virtual std::string getOsDescription() = 0;
    virtual std::string getProcessUser() = 0;
    virtual std::filesystem::path getExecutableDirectory() = 0;
    virtual std::filesystem::path getAppDataDirectory() = 0;
    virtual CertificateStore& getCertificateStore() = 0;
    virtual bool getFileInfo(const std::filesystem::path& path, FileInfo& info) = 0;
    virtual ~System() = default;
    // Id of another process with this executable name (".exe" appended, case ignored); 0 when none,
    // 4294967295 when the process table cannot be read.
    virtual std::uint32_t findProcess(const std::string& executableName) = 0;

    bool hasIpAddress();
    std::string getFirstIpAddress();
    std::string getFirstAdapterName();
    std::string getFirstStaticIpAddress();
    std::string getFirstStaticAdapterName();

    static System& getInstance();
};

// The host's fully qualified name, in lower case.
std::string getFqdn();

// The system's message for an error code, line break included; empty when it has none.
std::string formatSystemError(std::uint32_t code);

}  // namespace Vexil
