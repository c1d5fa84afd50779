/*
 * Answers the System queries for a Windows host from the raw facts of a HostProbe, filtering and
 * formatting names and addresses and building the operating-system description from version
 * numbers. Every query asks the probe afresh, so nothing is kept between calls except the one
 * certificate store. The default constructor uses a LinuxHostProbe, and the other constructor
 * takes any probe.
 */
#include "common/platform/WinSystem.h"

#include "common/platform/HostProbe.h"
#include "common/platform/LinuxHostProbe.h"
#include "common/platform/WinCertificateStore.h"

#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <locale>
#include <map>
#include <stdexcept>

namespace Vexil {

namespace {

// Address texts that are never reported: loopback, link-local, and "no address yet".
const std::array<std::string, 3> skippedPrefixes = {"127", "169", "0.0.0.0"};
// Folder name that getAppDataDirectory appends to APPDATA.
const char* const productFolder = "Vexil";
// NetBIOS names must be shorter than this, so getHostName treats a name of 16 or more characters
// as unusable.
constexpr std::size_t netbiosBufferLength = 16;

std::string lowerCase(std::string text)
{
    // Default-constructed, so it is a copy of the global locale as it stands at the time of the
    // call.
    const std::locale locale;
    for (auto& c : text) c = std::tolower(c, locale);
    return text;
}

bool isListed(const AdapterFacts& adapter)
{
    // Only these two adapter types take part in MAC and IP reporting, and every other type is
    // passed over.
    return adapter.type == AdapterFacts::ethernet || adapter.type == AdapterFacts::wireless;
}

bool isSkipped(const std::string& address)
{
    for (const auto& prefix : skippedPrefixes) {
        if (address.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

const std::map<std::uint32_t, const char*>& editions()
{
    // Built once on first use. Keys are the version's productInfoType, and a type missing here
    // adds no edition text.
    static const std::map<std::uint32_t, const char*> table = {
        {1, "Ultimate Edition"},
        {2, "Home Basic Edition"},
        {3, "Home Premium Edition"},
        {4, "Enterprise Edition"},
        {6, "Business Edition"},
        {7, "Standard Edition"},
        {8, "Datacenter Edition"},
        {9, "Small Business Server"},
        {10, "Enterprise Edition"},
        {11, "Starter Edition"},
        {12, "Datacenter Edition (core installation)"},
        {13, "Standard Edition (core installation)"},
        {14, "Enterprise Edition (core installation)"},
        {15, "Enterprise Edition for Itanium-based Systems"},
        {17, "Web Server Edition"},
        {18, "Cluster Server Edition"},
        {25, "Small Business Server Premium Edition"},
        {48, "Professional"},
    };
    return table;
}

std::string server2003Name(const WindowsVersion& v)
{
    constexpr std::uint8_t workstation = 1;
    std::string text;
    // The first matching case picks the base name, so the R2 flag wins over every suite bit.
    if (v.serverR2) text = "Windows Server 2003 R2, ";
    else if (v.suiteMask & 0x2000) text = "Windows Storage Server 2003";
    else if (v.suiteMask & 0x8000) text = "Windows Home Server";
    else if (v.productType == workstation && v.architecture == WindowsVersion::x64)
        text = "Windows XP Professional x64 Edition";
    else text = "Windows Server 2003, ";
    // productType 1 is a workstation, which gets only the base name with no edition.
    if (v.productType == workstation) return text;

    const bool datacenter = v.suiteMask & 0x80;
    const bool enterprise = v.suiteMask & 0x2;
    // Itanium and x64 are checked before the cluster and web suite bits, so those bits only count
    // on other architectures.
    if (v.architecture == WindowsVersion::itanium) {
        if (datacenter) text += "Datacenter Edition for Itanium-based Systems";
        else if (enterprise) text += "Enterprise Edition for Itanium-based Systems";
    } else if (v.architecture == WindowsVersion::x64) {
        text += datacenter ? "Datacenter x64 Edition" : enterprise ? "Enterprise x64 Edition" : "Standard x64 Edition";
    } else if (v.suiteMask & 0x4000) {
        text += "Compute Cluster Edition";
    } else {
        text += datacenter ? "Datacenter Edition" : enterprise ? "Enterprise Edition"
              : (v.suiteMask & 0x400) ? "Web Edition" : "Standard Edition";
    }
    return text;
}

}  // namespace

WinSystem::WinSystem() : probe_(std::make_shared<LinuxHostProbe>()) {}

WinSystem::WinSystem(std::shared_ptr<HostProbe> probe) : probe_(std::move(probe)) {}

std::string WinSystem::getHostName()
{
    const std::string name = probe_->netbiosName();
    // Empty or over-long names fall back to "localhost". A 15-character name is kept and
    // lowercased, but a 16-character one is not.
    if (name.empty() || name.size() >= netbiosBufferLength) return "localhost";
    return lowerCase(name);
}

std::string WinSystem::getFqdn()
{
    const std::string name = probe_->dnsFullyQualifiedName();
    return name.empty() ? "localhost.localdomain" : lowerCase(name);
}

std::vector<std::string> WinSystem::getMacAddresses()
{
    const auto adapters = probe_->adapters();
    // No adapter at all is reported like an unreadable table, as the adapter query does.
    if (!adapters || adapters->empty()) throw std::runtime_error("MAC Addresses Indeterminate");
    std::vector<std::string> addresses;
    for (const auto& adapter : *adapters) {
        if (!isListed(adapter)) continue;
        std::string text;
        for (auto byte : adapter.address) {
            char digits[3];
            // Each byte becomes two upper-case hex digits, which is why the buffer holds two plus
            // the terminator. Bytes are joined by dashes, so 00 1A 2B gives "00-1A-2B".
            std::snprintf(digits, sizeof(digits), "%02X", byte);
            text += (text.empty() ? "" : "-") + std::string(digits);
        }
        addresses.push_back(text);
    }
    return addresses;
}

std::vector<NetworkAdapter> WinSystem::getNetworkAdapters(bool all)
{
    std::vector<NetworkAdapter> result;
    const auto adapters = probe_->adapters();
    // An unreadable adapter list gives an empty result here, unlike getMacAddresses, which throws.
    if (!adapters) return result;
    for (const auto& adapter : *adapters) {
        if (!isListed(adapter)) continue;
        NetworkAdapter record;
        for (const auto& address : adapter.ipv4) {
            if (!isSkipped(address)) record.addresses.push_back(boost::asio::ip::make_address_v4(address));
            if (!all) break;
        }
        if (record.addresses.empty()) continue;
        record.name = adapter.adapterName;
        record.description = adapter.description;
        record.dhcp = adapter.dhcpEnabled;
        result.push_back(std::move(record));
    }
    return result;
}

std::vector<boost::asio::ip::address> WinSystem::getIpAddresses(bool all)
{
    std::vector<boost::asio::ip::address> addresses;
    // Addresses keep adapter order, then their order within each adapter.
    for (const auto& adapter : getNetworkAdapters(all))
        addresses.insert(addresses.end(), adapter.addresses.begin(), adapter.addresses.end());
    return addresses;
}

bool WinSystem::isServer()
{
    const auto version = probe_->windowsVersion();
    // Product types 2 and 3 count as servers, and missing version facts mean not a server.
    return version && (version->productType == 2 || version->productType == 3);
}

std::string WinSystem::getOsDescription()
{
    const auto found = probe_->windowsVersion();
    if (!found) return "Unable to query operating system details";
    const WindowsVersion& v = *found;
    // Only platform id 2 with a major version above 4 is described; anything else gets the fixed
    // text.
    if (v.platformId != 2 || v.major <= 4) return "Unknown version of Windows";

    std::string text = "Microsoft ";
    if (v.major >= 6) {
        // From major 10 build 22000 on, the name is fixed rather than read from the probe's
        // product name.
        if (v.major < 10 || v.build < 22000) {
            if (const auto name = probe_->productName()) text += *name + " : ";
            else text += "Cannot Read Windows version from HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
        } else {
            text += "Windows 11 : ";
        }
        // For example, major 10, build 22621, type 48, x64 and no service pack give "Microsoft
        // Windows 11 : Professional (build 22621), 64-bit".
        if (const auto edition = editions().find(v.productInfoType); edition != editions().end())
            text += edition->second;
    } else if (v.minor == 2) {
        text += server2003Name(v);
    } else if (v.minor == 1) {
        text += std::string("Windows XP ") + ((v.suiteMask & 0x200) ? "Home Edition" : "Professional");
    } else if (v.minor == 0) {
        text += "Windows 2000 ";
        if (v.productType == 1) text += "Professional";
        else text += (v.suiteMask & 0x80) ? "Datacenter Server" : (v.suiteMask & 0x2) ? "Advanced Server" : "Server";
    } else {
        text += "Windows (Unknown Version)";
    }

    if (!v.servicePack.empty()) text += " " + v.servicePack;
    text += " (build " + std::to_string(v.build) + ")";
    // The bitness suffix is added only from major 6 on, and only for x64 or x86.
    if (v.major > 5) {
        if (v.architecture == WindowsVersion::x64) text += ", 64-bit";
        else if (v.architecture == WindowsVersion::x86) text += ", 32-bit";
    }
    return text;
}

std::string WinSystem::getProcessUser()
{
    const std::string user = probe_->processUser();
    return user.empty() ? "UNKNOWN" : user;
}

std::filesystem::path WinSystem::getExecutableDirectory()
{
    const auto executable = probe_->executablePath();
    if (executable.empty()) return {};
    // Appending an empty name leaves a trailing separator, so "/opt/app/agent" gives "/opt/app/".
    // An unknown executable gives an empty path.
    return executable.parent_path() / "";
}

std::filesystem::path WinSystem::getAppDataDirectory()
{
    // APPDATA wins when it is set. Otherwise the executable's folder is used, which may itself be
    // empty.
    if (const char* appData = std::getenv("APPDATA")) return std::filesystem::path(appData) / productFolder;
    return getExecutableDirectory();
}

CertificateStore& WinSystem::getCertificateStore()
{
    // One store per process, made on the first call and shared by every WinSystem.
    static WinCertificateStore store;
    return store;
}

bool WinSystem::getFileInfo(const std::filesystem::path& path, FileInfo& info)
{
    // The probe fills a copy, so info keeps its old content when the read fails.
    FileInfo read = info;
    if (!probe_->fileInfo(path, read)) return false;
    info = read;
    return true;
}

std::uint32_t WinSystem::findProcess(const std::string& executableName)
{
    // The comparison ignores case and adds ".exe" to the wanted name, so "Agent" matches
    // "AGENT.EXE".
    const std::string wanted = lowerCase(executableName + ".exe");
    const auto table = probe_->processes();
    // All bits set means the process table could not be read, while 0 below means no other process
    // matched.
    if (!table) return 0xFFFFFFFFu;
    const auto self = probe_->currentProcessId();
    for (const auto& entry : *table) {
        // The calling process itself is never returned, so only another running copy is found.
        if (entry.id != self && lowerCase(entry.executable) == wanted) return entry.id;
    }
    return 0;
}

}  // namespace Vexil
