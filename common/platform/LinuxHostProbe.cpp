/*
 * Answers the host-fact questions from Linux sources, shaped the way Windows would report them.
 * adapters() merges the per-address entries of getifaddrs into one record per interface, orders
 * them by interface index, and marks an adapter as DHCP when its first IPv4 address appears in the
 * netlink dump of addresses that carry a lifetime. windowsVersion() starts from the record's
 * defaults and overrides them with whatever values the registry store holds under the
 * CurrentVersion key. processes() walks the numeric entries of /proc, and fileInfo() maps statx
 * results onto the Windows file record. Account names from processUser() and fileInfo() are
 * qualified with netbiosName() as their domain.
 */
#include "common/platform/LinuxHostProbe.h"

#include "common/platform/PlatformRoot.h"
#include "common/platform/WinRegistry.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

namespace Vexil {

namespace {

// Wireless extensions' "get name" request; <linux/wireless.h> does not go together with <net/if.h>.
constexpr unsigned long wirelessNameRequest = 0x8B01;

// Returns an empty string when the file cannot be opened, because getline on a failed stream
// leaves the line untouched.
std::string readFirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// IPv4 addresses (interface index, dotted text) that carry a lifetime, as a DHCP client leaves them.
std::set<std::pair<unsigned, std::string>> dynamicAddresses()
{
    std::set<std::pair<unsigned, std::string>> dynamic;
    // Any failure to open or send returns an empty set, and every adapter then reports DHCP as
    // off.
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return dynamic;
    struct {
        nlmsghdr header;
        ifaddrmsg body;
    } request{};
    // NLM_F_DUMP asks for every address at once, and ifa_family AF_INET limits the dump to IPv4.
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ifa_family = AF_INET;
    if (send(fd, &request, sizeof(request), 0) < 0) {
        close(fd);
        return dynamic;
    }
    // A dump can span several recv calls, so reading goes on until NLMSG_DONE, NLMSG_ERROR, or a
    // recv that returns zero or fails.
    std::vector<char> buffer(32768);
    for (bool done = false; !done;) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        int left = static_cast<int>(n);
        // NLMSG_OK and NLMSG_NEXT step through the messages inside the n bytes received, shrinking
        // left as they go.
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (h->nlmsg_type != RTM_NEWADDR) continue;
            auto* message = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
            // ifa_flags holds only the low 8 bits, so a later IFA_FLAGS attribute replaces it with
            // the full 32-bit value.
            std::uint32_t flags = message->ifa_flags;
            std::string local;
            int attributesLeft = static_cast<int>(IFA_PAYLOAD(h));
            for (auto* a = IFA_RTA(message); RTA_OK(a, attributesLeft); a = RTA_NEXT(a, attributesLeft)) {
                if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
                    std::memcpy(&flags, RTA_DATA(a), sizeof(flags));
                } else if ((a->rta_type == IFA_LOCAL || (a->rta_type == IFA_ADDRESS && local.empty())) &&
                           RTA_PAYLOAD(a) >= 4) {
                    // IFA_LOCAL always wins, while IFA_ADDRESS is taken only while nothing has
                    // been found yet; on point-to-point links the two attributes differ.
                    char text[INET_ADDRSTRLEN] = {};
                    inet_ntop(AF_INET, RTA_DATA(a), text, sizeof(text));
                    local = text;
                }
            }
            if (!(flags & IFA_F_PERMANENT) && !local.empty()) dynamic.insert({message->ifa_index, local});
        }
    }
    close(fd);
    return dynamic;
}

std::uint32_t adapterType(const std::string& name, unsigned short hardwareType)
{
    // Loopback and non-Ethernet hardware types are decided by the ARPHRD value alone, so only
    // Ethernet-framed links are probed for wireless.
    if (hardwareType == ARPHRD_LOOPBACK) return AdapterFacts::loopback;
    if (hardwareType != ARPHRD_ETHER) return AdapterFacts::other;
    // Wireless links answer the wireless-extensions name query; sysfs tells too when it shows this namespace.
    bool wireless = false;
    if (const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); fd >= 0) {
        ifreq request{};  // the wireless request has the same head: the name, then room for the answer
        // The request is zero-initialised, so copying at most IFNAMSIZ-1 bytes keeps the name
        // terminated.
        std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
        wireless = ioctl(fd, wirelessNameRequest, &request) == 0;
        close(fd);
    }
    std::error_code ec;
    const std::string base = "/sys/class/net/" + name;
    // A single error_code serves both checks, and an error counts as the path being absent.
    if (!wireless) wireless = std::filesystem::exists(base + "/wireless", ec) || std::filesystem::exists(base + "/phy80211", ec);
    return wireless ? AdapterFacts::wireless : AdapterFacts::ethernet;
}

std::string accountName(uid_t uid)
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // getpwuid_r returns 0 with found left null when the uid has no entry; that case and any
    // error, ERANGE beyond the 16 KiB buffer included, yield an empty name.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

// The key under which Windows describes its version.
const char* const currentVersionPath = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// EditionID to the product type number that the edition query reports, and the suite bits of that edition.
const std::map<std::string, std::pair<std::uint32_t, std::uint16_t>>& editionFacts()
{
    // The lookup is an exact, case-sensitive match on EditionID. An unlisted edition leaves
    // productInfoType and suiteMask at 0.
    static const std::map<std::string, std::pair<std::uint32_t, std::uint16_t>> table = {
        {"Ultimate", {1, 0}},
        {"HomeBasic", {2, 0x200}},
        {"HomePremium", {3, 0x200}},
        {"Enterprise", {4, 0}},
        {"Business", {6, 0}},
        {"ServerStandard", {7, 0}},
        {"ServerDatacenter", {8, 0x80}},
        {"ServerSBSStandard", {9, 0}},
        {"ServerEnterprise", {10, 0x2}},
        {"Starter", {11, 0}},
        {"ServerDatacenterCore", {12, 0x80}},
        {"ServerStandardCore", {13, 0}},
        {"ServerEnterpriseCore", {14, 0x2}},
        {"ServerEnterpriseIA64", {15, 0x2}},
        {"ServerWeb", {17, 0x400}},
        {"ServerComputeCluster", {18, 0x4000}},
        {"ServerSBSPremium", {25, 0}},
        {"Professional", {48, 0}},
    };
    return table;
}

std::uint16_t processorArchitecture()
{
    utsname names{};
    // If uname fails, the architecture defaults to x64.
    if (uname(&names) != 0) return WindowsVersion::x64;
    const std::string machine = names.machine;
    if (machine == "x86_64") return WindowsVersion::x64;
    if (machine == "aarch64") return WindowsVersion::arm64;
    if (machine == "ia64") return WindowsVersion::itanium;
    // This matches any four-character name of the form i?86, such as i386 or i686.
    if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return WindowsVersion::x86;
    // Other machines, for example armv7l, get this value.
    return 0xFFFF;  // unknown to the version record
}

// The process table lists image names; a Linux executable gets the ".exe" a Windows image name carries.
std::string imageName(const std::string& executable)
{
    // The comparison ignores case, so "SETUP.EXE" stays as it is, while "bash" becomes "bash.exe".
    if (executable.empty() || boost::algorithm::iends_with(executable, ".exe")) return executable;
    return executable + ".exe";
}

}  // namespace

std::string LinuxHostProbe::adapterGuid(const std::string& interfaceName)
{
    // A fixed namespace of our own, so the same interface always gets the same GUID.
    static const boost::uuids::uuid space = {{0x5b, 0x0e, 0x7c, 0x3a, 0x91, 0x24, 0x4d, 0x6f, 0xa8, 0x13, 0x2c, 0x47,
                                              0xe5, 0x90, 0xb6, 0x1d}};
    // A name-based SHA-1 UUID is deterministic: "eth0" yields the same GUID on every call and
    // every host. The result is upper-cased and braced.
    boost::uuids::name_generator_sha1 generate(space);
    return "{" + boost::algorithm::to_upper_copy(boost::uuids::to_string(generate(interfaceName))) + "}";
}

std::optional<std::vector<AdapterFacts>> LinuxHostProbe::adapters()
{
    ifaddrs* list = nullptr;
    // If getifaddrs fails, the whole table counts as unreadable.
    if (getifaddrs(&list) != 0) return std::nullopt;
    struct Link {
        unsigned index = 0;
        std::string name;
        std::vector<std::uint8_t> address;
        std::vector<std::string> ipv4;
        unsigned short hardwareType = 0;
    };
    std::vector<Link> links;
    // getifaddrs yields one entry per address family per interface, so an interface shows up
    // several times. The entries are merged by name, and a Link is created before the address
    // check, so an interface without any addresses is still listed.
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_name) continue;
        auto link = std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.name == entry->ifa_name; });
        if (link == links.end()) {
            links.push_back({if_nametoindex(entry->ifa_name), entry->ifa_name, {}, {}, 0});
            link = links.end() - 1;
        }
        if (!entry->ifa_addr) continue;
        if (entry->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            // sll_addr has room for 8 bytes, so a longer sll_halen is clipped to that.
            link->address.assign(ll->sll_addr, ll->sll_addr + std::min<std::size_t>(ll->sll_halen, 8));
            link->hardwareType = ll->sll_hatype;
        } else if (entry->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof(text));
            // IPv6 and other families are ignored.
            link->ipv4.push_back(text);
        }
    }
    freeifaddrs(list);
    // stable_sort keeps the discovery order among equal indexes, for example several interfaces
    // for which if_nametoindex returned 0.
    std::stable_sort(links.begin(), links.end(), [](const Link& a, const Link& b) { return a.index < b.index; });

    const auto dynamic = dynamicAddresses();
    std::vector<AdapterFacts> adapters;
    for (auto& link : links) {
        AdapterFacts facts;
        facts.adapterName = adapterGuid(link.name);
        facts.description = link.name;
        facts.type = adapterType(link.name, link.hardwareType);
        facts.address = std::move(link.address);
        facts.ipv4 = link.ipv4.empty() ? std::vector<std::string>{"0.0.0.0"} : std::move(link.ipv4);
        facts.dhcpEnabled = dynamic.count({link.index, facts.ipv4.front()}) > 0;
        adapters.push_back(std::move(facts));
    }
    return adapters;
}

std::string LinuxHostProbe::netbiosName()
{
    // Windows derives the NetBIOS name from the host name: the short name, upper case, at most 15 characters.
    return PlatformRoot::localHostName().substr(0, 15);
}

std::string LinuxHostProbe::dnsFullyQualifiedName()
{
    char name[HOST_NAME_MAX + 1] = {};
    // Reading one byte less than the buffer leaves a zero at the end, so a truncated name is still
    // terminated.
    if (gethostname(name, sizeof(name) - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    std::string fqdn = name;
    // If resolution fails, the bare host name is kept; otherwise the first result's canonical name
    // replaces it.
    if (getaddrinfo(name, nullptr, &hints, &result) == 0) {
        if (result && result->ai_canonname) fqdn = result->ai_canonname;
        freeaddrinfo(result);
    }
    return fqdn;
}

std::optional<WindowsVersion> LinuxHostProbe::windowsVersion()
{
    // What the version query reports comes from the values Windows keeps under its CurrentVersion key; without
    // them, the record's defaults (6.2 build 9200, a server) are what the query reports to an unmanifested program.
    WindowsVersion version;
    // The architecture is set before the key is read, so it is reported even without registry
    // values. This method never returns an empty result.
    version.architecture = processorArchitecture();
    const RegistryKey key = WinRegistry(HKEY_LOCAL_MACHINE, currentVersionPath).openKey(false);
    if (!key) return version;

    std::uint32_t number = 0;
    std::string text;
    // The DWORD pair is preferred over the text form, and a missing minor number becomes 0.
    if (WinRegistry::readDword(key, "CurrentMajorVersionNumber", number)) {
        version.major = number;
        version.minor = WinRegistry::readDword(key, "CurrentMinorVersionNumber", number) ? number : 0;
    } else if (WinRegistry::readString(key, "CurrentVersion", text)) {
        // Older systems keep "major.minor" as text.
        unsigned major = 0, minor = 0;
        // For example, "6.3" gives 6 and 3. Text that yields fewer than two numbers leaves the
        // default 6.2 in place.
        if (std::sscanf(text.c_str(), "%u.%u", &major, &minor) == 2) version.major = major, version.minor = minor;
    }
    // Requiring all digits and fewer than 10 of them keeps stoul from throwing and keeps the value
    // within 32 bits.
    if (WinRegistry::readString(key, "CurrentBuildNumber", text) && !text.empty() &&
        text.find_first_not_of("0123456789") == std::string::npos && text.size() < 10)
        version.build = static_cast<std::uint32_t>(std::stoul(text));
    if (WinRegistry::readString(key, "CSDVersion", text)) version.servicePack = text;
    // Any value other than "Client", such as "Server" or "Server Core", gives 3. The value 2 is
    // never derived here.
    if (WinRegistry::readString(key, "InstallationType", text)) version.productType = text == "Client" ? 1 : 3;
    if (WinRegistry::readString(key, "EditionID", text)) {
        const auto edition = editionFacts().find(text);
        if (edition != editionFacts().end()) {
            version.productInfoType = edition->second.first;
            version.suiteMask = edition->second.second;
        }
    }
    // For example, "Windows Server 2008 R2 Standard" sets serverR2.
    if (WinRegistry::readString(key, "ProductName", text)) version.serverR2 = text.find(" R2") != std::string::npos;
    return version;
}

std::optional<std::string> LinuxHostProbe::productName()
{
    const RegistryKey key = WinRegistry(HKEY_LOCAL_MACHINE, currentVersionPath).openKey(false);
    std::string name;
    // A missing value and a failed read both give an empty result.
    if (!key || !WinRegistry::valueExists(key, "ProductName") || !WinRegistry::readString(key, "ProductName", name))
        return std::nullopt;
    return name;
}

std::string LinuxHostProbe::processUser()
{
    const std::string account = accountName(geteuid());
    if (account.empty()) return {};
    // The result has the form HOST\account, with the NetBIOS-style name standing in for the
    // domain.
    return netbiosName() + "\\" + account;
}

std::filesystem::path LinuxHostProbe::executablePath()
{
    std::error_code ec;
    // A failed read of the link gives an empty path.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

bool LinuxHostProbe::fileInfo(const std::filesystem::path& path, FileInfo& info)
{
    // Non-blocking: opening a named pipe that has no writer would otherwise wait for one.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct statx facts {};
    // AT_EMPTY_PATH with an empty path queries the already opened descriptor, so the facts
    // describe the file that was actually opened.
    const bool read = statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &facts) == 0;
    close(fd);
    // Like a plain open on Windows, a folder is not a file to report on.
    if (!read || S_ISDIR(facts.stx_mode)) return false;

    info.fileIndex = facts.stx_ino;
    // The device number, truncated to 32 bits, serves as the volume serial.
    info.volumeSerialNumber = static_cast<std::uint32_t>(makedev(facts.stx_dev_major, facts.stx_dev_minor));
    info.attributes = 0x20;  // archive, as Windows marks written files
    // A file is marked read-only when the owner's write bit is clear, whoever the caller is.
    if (!(facts.stx_mode & S_IWUSR)) info.attributes |= 0x1;  // read-only
    info.size = facts.stx_size;
    // Times are whole seconds since the epoch; the nanoseconds are dropped.
    info.lastAccessTime = facts.stx_atime.tv_sec;
    info.lastWriteTime = facts.stx_mtime.tv_sec;
    // Birth time is used only when the filesystem reports it in stx_mask; otherwise the
    // status-change time stands in.
    info.creationTime = (facts.stx_mask & STATX_BTIME) ? facts.stx_btime.tv_sec : facts.stx_ctime.tv_sec;
    const std::string owner = accountName(facts.stx_uid);
    if (!owner.empty()) info.owner = netbiosName() + "\\" + owner;
    return true;
}

std::optional<std::vector<ProcessEntry>> LinuxHostProbe::processes()
{
    std::error_code ec;
    std::filesystem::directory_iterator entries("/proc", ec);
    if (ec) return std::nullopt;
    std::vector<ProcessEntry> table;
    for (const auto& entry : entries) {
        const std::string id = entry.path().filename().string();
        // Only all-digit names under /proc are processes; entries such as "self" or "sys" are
        // skipped.
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string executable;
        // If the exe link cannot be read, as with kernel threads or processes of other users, the
        // name falls back to comm, which the kernel truncates to 15 characters.
        auto target = std::filesystem::read_symlink(entry.path() / "exe", ec);
        if (!ec) {
            executable = target.filename().string();
            // A replaced or deleted binary's link ends in " (deleted)", which is 10 characters,
            // and is cut off.
            if (boost::algorithm::ends_with(executable, " (deleted)")) executable.resize(executable.size() - 10);
        } else {
            executable = readFirstLine(entry.path().string() + "/comm");
        }
        if (executable.empty()) continue;
        // The id is known to be all digits at this point, so stoul does not throw on its format.
        table.push_back({static_cast<std::uint32_t>(std::stoul(id)), imageName(executable)});
    }
    return table;
}

std::uint32_t LinuxHostProbe::currentProcessId() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace Vexil
