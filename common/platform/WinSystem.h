#pragma once
// Host facts as the Windows design reads them (adapter rules, the operating-system description, the NetBIOS name),
// over a probe of the platform's raw facts.

#include "common/System.h"

#include <memory>

namespace Vexil {

class HostProbe;

class WinSystem : public System {
public:
    WinSystem();
    explicit WinSystem(std::shared_ptr<HostProbe> probe);

    std::string getHostName() override;
    std::string getFqdn() override;
    std::vector<std::string> getMacAddresses() override;
    std::vector<boost::asio::ip::address> getIpAddresses(bool all) override;
    std::vector<NetworkAdapter> getNetworkAdapters(bool all) override;
    bool isServer() override;
    std::string getOsDescription() override;
    std::string getProcessUser() override;
    std::filesystem::path getExecutableDirectory() override;
    std::filesystem::path getAppDataDirectory() override;
    CertificateStore& getCertificateStore() override;
    bool getFileInfo(const std::filesystem::path& path, FileInfo& info) override;
    std::uint32_t findProcess(const std::string& executableName) override;

private:
    std::shared_ptr<HostProbe> probe_;
};

}  // namespace Vexil
