#include "common/platform/LinuxHostProbe.h"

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
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return dynamic;
    struct {
        nlmsghdr header;
        ifaddrmsg body;
    } request{};
    request.header.nlmsg_len = sizeof(request);
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ifa_family = AF_INET;
    if (send(fd, &request, sizeof(request), 0) < 0) {
        close(fd);
        return dynamic;
    }
    std::vector<char> buffer(32768);
    for (bool done = false; !done;) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                break;
            }
            if (h->nlmsg_type != RTM_NEWADDR) continue;
            auto* message = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
            std::uint32_t flags = message->ifa_flags;
            std::string local;
            int attributesLeft = static_cast<int>(IFA_PAYLOAD(h));
            for (auto* a = IFA_RTA(message); RTA_OK(a, attributesLeft); a = RTA_NEXT(a, attributesLeft)) {
                if (a->rta_type == IFA_FLAGS && RTA_PAYLOAD(a) >= sizeof(std::uint32_t)) {
                    std::memcpy(&flags, RTA_DATA(a), sizeof(flags));
                } else if ((a->rta_type == IFA_LOCAL || (a->rta_type == IFA_ADDRESS && local.empty())) &&
                           RTA_PAYLOAD(a) >= 4) {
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
    if (hardwareType == ARPHRD_LOOPBACK) return AdapterFacts::loopback;
    if (hardwareType != ARPHRD_ETHER) return AdapterFacts::other;
    // Wireless links answer the wireless-extensions name query; sysfs tells too when it shows this namespace.
    bool wireless = false;
    if (const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); fd >= 0) {
        ifreq request{};  // the wireless request has the same head: the name, then room for the answer
        std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
        wireless = ioctl(fd, wirelessNameRequest, &request) == 0;
        close(fd);
    }
    std::error_code ec;
    const std::string base = "/sys/class/net/" + name;
    if (!wireless) wireless = std::filesystem::exists(base + "/wireless", ec) || std::filesystem::exists(base + "/phy80211", ec);
    return wireless ? AdapterFacts::wireless : AdapterFacts::ethernet;
}

std::string accountName(uid_t uid)
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name;
}

std::string shortHostName()
{
    if (const char* configured = std::getenv("VEXIL_HOST_NAME"); configured && *configured) return configured;
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof(name) - 1) != 0) return {};
    return name;
}

// The process table lists image names; a Linux executable gets the ".exe" a Windows image name carries.
std::string imageName(const std::string& executable)
{
    if (executable.empty() || boost::algorithm::iends_with(executable, ".exe")) return executable;
    return executable + ".exe";
}

}  // namespace

std::string LinuxHostProbe::adapterGuid(const std::string& interfaceName)
{
    // A fixed namespace of our own, so the same interface always gets the same GUID.
    static const boost::uuids::uuid space = {{0x5b, 0x0e, 0x7c, 0x3a, 0x91, 0x24, 0x4d, 0x6f, 0xa8, 0x13, 0x2c, 0x47,
                                              0xe5, 0x90, 0xb6, 0x1d}};
    boost::uuids::name_generator_sha1 generate(space);
    return "{" + boost::algorithm::to_upper_copy(boost::uuids::to_string(generate(interfaceName))) + "}";
}

std::optional<std::vector<AdapterFacts>> LinuxHostProbe::adapters()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    struct Link {
        unsigned index = 0;
        std::string name;
        std::vector<std::uint8_t> address;
        std::vector<std::string> ipv4;
        unsigned short hardwareType = 0;
    };
    std::vector<Link> links;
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
            link->address.assign(ll->sll_addr, ll->sll_addr + std::min<std::size_t>(ll->sll_halen, 8));
            link->hardwareType = ll->sll_hatype;
        } else if (entry->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof(text));
            link->ipv4.push_back(text);
        }
    }
    freeifaddrs(list);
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
    std::string name = shortHostName();
    name = name.substr(0, name.find('.')).substr(0, 15);
    return boost::algorithm::to_upper_copy(name);
}

std::string LinuxHostProbe::dnsFullyQualifiedName()
{
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof(name) - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    std::string fqdn = name;
    if (getaddrinfo(name, nullptr, &hints, &result) == 0) {
        if (result && result->ai_canonname) fqdn = result->ai_canonname;
        freeaddrinfo(result);
    }
    return fqdn;
}

std::optional<WindowsVersion> LinuxHostProbe::windowsVersion() { return WindowsVersion(); }

std::optional<std::string> LinuxHostProbe::productName() { return std::nullopt; }

std::string LinuxHostProbe::processUser()
{
    const std::string account = accountName(geteuid());
    if (account.empty()) return {};
    return netbiosName() + "\\" + account;
}

std::filesystem::path LinuxHostProbe::executablePath()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

bool LinuxHostProbe::fileInfo(const std::filesystem::path& path, FileInfo& info)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct statx facts {};
    const bool read = statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &facts) == 0;
    close(fd);
    // Like a plain open on Windows, a folder is not a file to report on.
    if (!read || S_ISDIR(facts.stx_mode)) return false;

    info.fileIndex = facts.stx_ino;
    info.volumeSerialNumber = static_cast<std::uint32_t>(makedev(facts.stx_dev_major, facts.stx_dev_minor));
    info.attributes = 0x20;  // archive, as Windows marks written files
    if (!(facts.stx_mode & S_IWUSR)) info.attributes |= 0x1;  // read-only
    info.size = facts.stx_size;
    info.lastAccessTime = facts.stx_atime.tv_sec;
    info.lastWriteTime = facts.stx_mtime.tv_sec;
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
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string executable;
        auto target = std::filesystem::read_symlink(entry.path() / "exe", ec);
        if (!ec) {
            executable = target.filename().string();
            if (boost::algorithm::ends_with(executable, " (deleted)")) executable.resize(executable.size() - 10);
        } else {
            executable = readFirstLine(entry.path().string() + "/comm");
        }
        if (executable.empty()) continue;
        table.push_back({static_cast<std::uint32_t>(std::stoul(id)), imageName(executable)});
    }
    return table;
}

std::uint32_t LinuxHostProbe::currentProcessId() { return static_cast<std::uint32_t>(getpid()); }

}  // namespace Vexil
