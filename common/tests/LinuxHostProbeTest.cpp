/*
 * Tests WinSystem's host facts on Linux against what the system's own tools report: ip, hostname,
 * id, stat and uname. The adapter test runs this same program again inside a new user and network
 * namespace that holds a fixed set of veth links. There the child prints its facts as JSON, and
 * expectedFrom applies the adapter rules to the `ip -j addr` output of the same namespace. The two
 * results must match as serialized text. The other tests cover adapter GUIDs, the host name and
 * user, the executable folder, process lookup, file facts, and the Windows version text built from
 * a registry store under a test system root.
 */
#include "common/platform/LinuxHostProbe.h"
#include "common/platform/WinRegistry.h"
#include "common/platform/WinSystem.h"
#include "testing/support/TestSupport.h"

#include <boost/algorithm/string.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// posix_spawn below gets this process's environment through environ.
extern char** environ;

using namespace Vexil;

namespace {

// Only the presence of this environment variable is checked; it marks the child run.
const char* const dumpMarker = "VEXIL_ADAPTER_DUMP";

std::string trimmed(std::string text)
{
    boost::algorithm::trim(text);
    return text;
}

// The host facts of this process as one JSON text.
std::string dumpAdapters()
{
    WinSystem system;
    // Keys go in the same order as in expectedFrom, and each adapter's fields likewise. The test
    // compares serialized texts, and boost::json::object keeps insertion order.
    boost::json::object out;
    for (bool all : {false, true}) {
        boost::json::array list;
        for (const auto& a : system.getNetworkAdapters(all)) {
            boost::json::array addresses;
            for (const auto& address : a.addresses) addresses.push_back(boost::json::string(address.to_string()));
            list.push_back(boost::json::object{{"name", a.name},
                                               {"description", a.description},
                                               {"dhcp", bool(a.dhcp)},
                                               {"addresses", addresses}});
        }
        out[all ? "all" : "first"] = list;
    }
    boost::json::array macs;
    for (const auto& mac : system.getMacAddresses()) macs.push_back(boost::json::string(mac));
    out["macs"] = macs;
    out["firstIp"] = system.getFirstIpAddress();
    out["firstAdapter"] = system.getFirstAdapterName();
    out["firstStaticIp"] = system.getFirstStaticIpAddress();
    out["firstStaticAdapter"] = system.getFirstStaticAdapterName();
    return boost::json::serialize(out);
}

// What the adapter rules give for the links that `ip -j addr` reports.
boost::json::object expectedFrom(const boost::json::array& links)
{
    boost::json::array first, all, macs;
    std::string firstIp, firstAdapter, firstStaticIp, firstStaticAdapter;
    for (const auto& item : links) {
        const auto& link = item.as_object();
        // Only links of type ether count, so loopback is left out. The veth links are ether.
        if (link.at("link_type").as_string() != "ether") continue;
        std::string mac = boost::algorithm::to_upper_copy(std::string(link.at("address").as_string()));
        // A MAC such as 0a:1b:2c:3d:4e:5f becomes 0A-1B-2C-3D-4E-5F. Every ether link gives a MAC,
        // even one without addresses.
        boost::algorithm::replace_all(mac, ":", "-");
        macs.push_back(boost::json::string(mac));

        std::vector<std::string> ipv4;
        bool dynamic = false;
        for (const auto& info : link.at("addr_info").as_array()) {
            const auto& entry = info.as_object();
            if (entry.at("family").as_string() != "inet") continue;
            // Whether an adapter uses DHCP is judged from its first IPv4 address alone. It counts
            // as dynamic when ip marks that address dynamic, as it does for an address with a
            // lifetime.
            if (ipv4.empty()) dynamic = entry.contains("dynamic") && entry.at("dynamic").as_bool();
            ipv4.push_back(std::string(entry.at("local").as_string()));
        }
        if (ipv4.empty()) ipv4.push_back("0.0.0.0");
        const std::string name = LinuxHostProbe::adapterGuid(std::string(link.at("ifname").as_string()));
        for (bool everything : {false, true}) {
            boost::json::array kept;
            for (const auto& address : ipv4) {
                // Addresses are matched by text prefix, so every address starting 127 or 169 is
                // skipped, not only loopback and link-local ones.
                const bool skipped = address.rfind("127", 0) == 0 || address.rfind("169", 0) == 0 ||
                                     address.rfind("0.0.0.0", 0) == 0;
                if (!skipped) kept.push_back(boost::json::string(address));
                // Without everything, only the first address is looked at. A link whose first
                // address is skipped therefore drops out of first, even when later addresses would
                // be kept.
                if (!everything) break;
            }
            if (kept.empty()) continue;
            if (everything) {
                const std::string address(kept[0].as_string());
                // The first IP and adapter come from the first link with a kept address in the
                // every-address pass. The static pair comes from the first such link that is not
                // dynamic.
                if (firstIp.empty()) firstIp = address, firstAdapter = name;
                if (!dynamic && firstStaticIp.empty()) firstStaticIp = address, firstStaticAdapter = name;
            }
            (everything ? all : first)
                .push_back(boost::json::object{{"name", name},
                                               {"description", link.at("ifname")},
                                               {"dhcp", dynamic},
                                               {"addresses", kept}});
        }
    }
    return {{"first", first},        {"all", all},
            {"macs", macs},          {"firstIp", firstIp},
            {"firstAdapter", firstAdapter}, {"firstStaticIp", firstStaticIp},
            {"firstStaticAdapter", firstStaticAdapter}};
}

}  // namespace

// Runs only as the child that the namespace test starts; prints the adapter facts it sees.
TEST(LinuxHostProbeChild, DumpAdapters)
{
    // A normal run of the suite skips this test, so it prints nothing.
    if (!std::getenv(dumpMarker)) GTEST_SKIP() << "runs as a child of LinuxHostProbe.AdaptersInPrivateNetwork";
    // The @@@ fences let the parent find the JSON among gtest's own output.
    std::cout << "\n@@@" << dumpAdapters() << "@@@\n";
}

TEST(LinuxHostProbe, AdaptersInPrivateNetwork)
{
    // unshare -rn makes a user namespace mapped to root and a new network namespace. Where that
    // fails, the test cannot build its links and skips.
    if (test::runProcess({"unshare", "-rn", "true"}, "", std::chrono::seconds(10)).exitCode != 0)
        GTEST_SKIP() << "network namespaces are not permitted here (unshare -rn failed)";

    // A fixed script: two veth pairs with documentation and link-local addresses, one address with a lifetime
    // (as a DHCP client leaves it), one link without any address. $1 is this test program.
    const std::string script = R"(set -e
ip link set lo up
ip link add va type veth peer name vb
ip link add vc type veth peer name vd
ip addr add 169.254.1.1/16 dev va
ip addr add 192.0.2.5/24 dev va
ip addr add 192.0.2.10/24 dev vb valid_lft 600 preferred_lft 600
ip addr add 192.0.2.11/24 dev vb
ip addr add 192.0.2.20/24 dev vc
ip addr add 169.254.9.9/16 dev vc
for l in va vb vc vd; do ip link set $l up; done
VEXIL_ADAPTER_DUMP=1 "$1" --gtest_filter=LinuxHostProbeChild.DumpAdapters
echo "###"
ip -j addr
)";
    char self[4096] = {};
    // readlink writes no terminator. The zeroed buffer and the one byte held back make the path a
    // C string.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // The sh argument after the script becomes $0, so the program's path arrives as $1.
    const auto run = test::runProcess({"unshare", "-rn", "/bin/sh", "-c", script, "sh", self}, "",
                                      std::chrono::seconds(60));
    ASSERT_EQ(run.exitCode, 0) << run.err << run.out;

    const auto start = run.out.find("@@@");
    // Searching from just past the opening fence finds the closing one. The ip output is
    // everything after ###.
    const auto end = run.out.find("@@@", start + 3);
    const auto split = run.out.find("###");
    ASSERT_TRUE(start != std::string::npos && end != std::string::npos && split != std::string::npos) << run.out;
    const auto seen = boost::json::parse(run.out.substr(start + 3, end - start - 3)).as_object();
    const auto links = boost::json::parse(run.out.substr(split + 3)).as_array();
    const auto expected = expectedFrom(links);
    EXPECT_EQ(boost::json::serialize(seen), boost::json::serialize(expected));

    // The rules themselves, on these links: va shows up only when every address counts.
    EXPECT_EQ(seen.at("first").as_array().size(), 2u);
    EXPECT_EQ(seen.at("all").as_array().size(), 3u);
    // The loopback link is not ether, so only the four veth links give MACs.
    EXPECT_EQ(seen.at("macs").as_array().size(), 4u);
    // Only vb's first address has a lifetime, so some other link supplies a static address.
    EXPECT_EQ(seen.at("firstStaticIp").as_string().empty(), false);
}

TEST(LinuxHostProbe, AdapterNamesAreStableGuids)
{
    const std::string name = LinuxHostProbe::adapterGuid("eth0");
    EXPECT_EQ(name, LinuxHostProbe::adapterGuid("eth0"));
    EXPECT_NE(name, LinuxHostProbe::adapterGuid("eth1"));
    // 38 characters is the braced GUID form: 32 hex digits, four dashes and two braces.
    ASSERT_EQ(name.size(), 38u);
    EXPECT_EQ(name.front(), '{');
    EXPECT_EQ(name, boost::algorithm::to_upper_copy(name));
}

TEST(LinuxHostProbe, FullyQualifiedName)
{
    WinSystem system;
    // What the system's own resolver answers for this host's name; a host whose name has no address (a bare
    // container without /etc/hosts entries) answers nothing, and there is nothing to compare with.
    const auto hostname = test::runProcess({"hostname", "-f"});
    if (hostname.exitCode != 0 || trimmed(hostname.out).empty())
        GTEST_SKIP() << "the system answers no fully qualified name for this host: " << hostname.err;
    // getFqdn answers in lowercase, so the resolver's answer is lowercased before comparing.
    EXPECT_EQ(system.getFqdn(), boost::algorithm::to_lower_copy(trimmed(hostname.out)));
}

TEST(LinuxHostProbe, HostNameAndUser)
{
    WinSystem system;
    // The host name comes from the test root and is reported in lowercase. The user is prefixed
    // with the name as given, followed by a backslash.
    test::SystemRoot root("PROBEHOST");
    EXPECT_EQ(system.getHostName(), "probehost");
    const auto user = test::runProcess({"id", "-un"});
    EXPECT_EQ(system.getProcessUser(), "PROBEHOST\\" + trimmed(user.out));
}

TEST(LinuxHostProbe, ExecutableFolder)
{
    WinSystem system;
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    EXPECT_EQ(system.getExecutableDirectory(), std::filesystem::path(self).parent_path() / "");
}

TEST(LinuxHostProbe, FindsASpawnedProcess)
{
    test::TempDir dir;
    // The process id in the name keeps runs side by side from finding each other's copies. The
    // copy of sleep gives a process with a known name.
    const std::string name = "vexilprobe" + std::to_string(getpid());
    const std::string program = dir.file(name);
    std::filesystem::copy_file("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    WinSystem system;
    // Before the spawn, no process goes by that name.
    EXPECT_EQ(system.findProcess(name), 0u);
    pid_t child = 0;
    const char* argv[] = {program.c_str(), "30", nullptr};
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    std::uint32_t found = 0;
    // The lookup uses the name in uppercase, so findProcess must ignore case. waitFor polls until
    // the child shows up.
    EXPECT_TRUE(test::waitFor([&] { return (found = system.findProcess(boost::algorithm::to_upper_copy(name))) != 0; }));
    EXPECT_EQ(found, static_cast<std::uint32_t>(child));
    kill(child, SIGKILL);
    // Reaping the killed child keeps it from staying as a zombie.
    waitpid(child, nullptr, 0);

    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // findProcess does not return this process's own id, even when asked for this program's name.
    EXPECT_NE(system.findProcess(std::filesystem::path(self).filename().string()), static_cast<std::uint32_t>(getpid()));
}

TEST(LinuxHostProbe, FileFactsMatchStat)
{
    test::TempDir dir;
    const std::string path = dir.file("facts.txt");
    test::writeFile(path, std::string(1234, 'x'));
    test::SystemRoot root("FILEHOST");

    WinSystem system;
    FileInfo info;
    ASSERT_TRUE(system.getFileInfo(path, info));
    // The fields are inode, device, size, access, modify, birth and change times, and owner name.
    // %W prints 0 when the birth time is unknown, and the expectation below then falls back to the
    // change time.
    const auto stat = test::runProcess({"stat", "-c", "%i %d %s %X %Y %W %Z %U", path});
    ASSERT_EQ(stat.exitCode, 0) << stat.err;
    std::istringstream facts(stat.out);
    std::uint64_t inode, device, size;
    std::int64_t access, write, birth, change;
    std::string owner;
    facts >> inode >> device >> size >> access >> write >> birth >> change >> owner;
    EXPECT_EQ(info.fileIndex, inode);
    // The device number is cut to 32 bits for the volume serial number.
    EXPECT_EQ(info.volumeSerialNumber, static_cast<std::uint32_t>(device));
    EXPECT_EQ(info.size, 1234u);
    EXPECT_EQ(info.lastAccessTime, access);
    EXPECT_EQ(info.lastWriteTime, write);
    EXPECT_EQ(info.creationTime, birth != 0 ? birth : change);
    EXPECT_EQ(info.owner, "FILEHOST\\" + owner);
    EXPECT_EQ(info.attributes & 0x1u, 0u);

    FileInfo untouched;
    untouched.owner = "kept";
    // A missing path and a directory both fail and leave the FileInfo as it was.
    EXPECT_FALSE(system.getFileInfo(dir.file("missing"), untouched));
    EXPECT_FALSE(system.getFileInfo(dir.path(), untouched));
    EXPECT_EQ(untouched.owner, "kept");
    EXPECT_EQ(untouched.size, 0u);
}

TEST(LinuxHostProbe, FileFactsOfANamedPipeWithoutWriterDoNotWait)
{
    test::TempDir dir;
    const std::string path = dir.file("pipe");
    // Opening a FIFO for reading blocks until a writer appears, so getFileInfo must avoid a plain
    // open to return within the five seconds.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    WinSystem system;
    std::atomic<bool> returned{false};
    std::thread asker([&] {
        FileInfo info;
        system.getFileInfo(path, info);
        returned = true;
    });
    const bool inTime = test::waitFor([&] { return returned.load(); }, std::chrono::seconds(5));
    if (!inTime) {
        // Release the blocked open so that the thread can be joined.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    asker.join();
    EXPECT_TRUE(inTime);
}

TEST(LinuxHostProbe, WindowsVersionFromTheRegistryStore)
{
    const auto machine = test::runProcess({"uname", "-m"});
    // The expected texts end in 64-bit, so only x86_64 hosts run this test.
    if (trimmed(machine.out) != "x86_64") GTEST_SKIP() << "the expected texts name a 64-bit x86 host";
    test::SystemRoot root("VERHOST");
    WinSystem system;
    // With an empty store, the description names the key it could not read, and isServer is true.
    EXPECT_EQ(system.getOsDescription(), "Microsoft Cannot Read Windows version from "
                                         "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion (build 9200), 64-bit");
    EXPECT_TRUE(system.isServer());

    const RegistryKey key =
        WinRegistry(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion").openKey(true);
    ASSERT_TRUE(key);
    ASSERT_TRUE(WinRegistry::writeString(key, "ProductName", "Windows Server 2019 Datacenter"));
    ASSERT_TRUE(WinRegistry::writeDword(key, "CurrentMajorVersionNumber", 10));
    ASSERT_TRUE(WinRegistry::writeDword(key, "CurrentMinorVersionNumber", 0));
    ASSERT_TRUE(WinRegistry::writeString(key, "CurrentBuildNumber", "17763"));
    ASSERT_TRUE(WinRegistry::writeString(key, "EditionID", "ServerDatacenter"));
    ASSERT_TRUE(WinRegistry::writeString(key, "InstallationType", "Server"));
    // The Server prefix of EditionID is dropped and Edition added: ServerDatacenter becomes
    // Datacenter Edition.
    EXPECT_EQ(system.getOsDescription(),
              "Microsoft Windows Server 2019 Datacenter : Datacenter Edition (build 17763), 64-bit");

    ASSERT_TRUE(WinRegistry::writeString(key, "CurrentBuildNumber", "22631"));
    ASSERT_TRUE(WinRegistry::writeString(key, "EditionID", "Professional"));
    ASSERT_TRUE(WinRegistry::writeString(key, "InstallationType", "Client"));
    // Build 22631 is named Windows 11 although ProductName still names a server. Professional is
    // kept as given, and the Client installation type makes isServer false.
    EXPECT_EQ(system.getOsDescription(), "Microsoft Windows 11 : Professional (build 22631), 64-bit");
    EXPECT_FALSE(system.isServer());

    // An older system keeps its version as text and names a service pack.
    ASSERT_TRUE(WinRegistry::deleteValue(key, "CurrentMajorVersionNumber"));
    ASSERT_TRUE(WinRegistry::writeString(key, "CurrentVersion", "6.1"));
    ASSERT_TRUE(WinRegistry::writeString(key, "CurrentBuildNumber", "7601"));
    ASSERT_TRUE(WinRegistry::writeString(key, "CSDVersion", "Service Pack 1"));
    ASSERT_TRUE(WinRegistry::writeString(key, "ProductName", "Windows Server 2008 R2 Enterprise"));
    ASSERT_TRUE(WinRegistry::writeString(key, "EditionID", "ServerEnterprise"));
    EXPECT_EQ(system.getOsDescription(), "Microsoft Windows Server 2008 R2 Enterprise : Enterprise Edition "
                                         "Service Pack 1 (build 7601), 64-bit");
}
