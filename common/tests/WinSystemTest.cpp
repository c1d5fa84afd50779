/*
 * Tests WinSystem over a FakeProbe whose fields the tests set directly: adapter tables, Windows
 * version facts, host and user names, the executable path and the process list. WinSystem consults
 * the probe on each call. A test can therefore change a field between calls and see the new answer
 * without building a new WinSystem. The cases cover which adapters and addresses are reported, how
 * the OS description is assembled, fallback names and folders, and process lookup.
 */
#include "common/tests/FakeHostProbe.h"
#include "common/platform/WinSystem.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

using namespace Vexil;

namespace {

// Flattens the adapters into "description=addr,addr,;" text, so a whole listing, order included,
// compares as one string.
std::string listed(WinSystem& system, bool all)
{
    std::string out;
    for (const auto& a : system.getNetworkAdapters(all)) {
        out += a.description + "=";
        for (const auto& address : a.addresses) out += address.to_string() + ",";
        out += ";";
    }
    return out;
}

}  // namespace

TEST(WinSystem, AdapterRules)
{
    auto probe = std::make_shared<FakeProbe>();
    probe->table = std::vector<AdapterFacts>{
        adapter("loop", AdapterFacts::loopback, {"127.0.0.1"}),
        adapter("unset", AdapterFacts::ethernet, {"0.0.0.0"}),
        adapter("wifi", AdapterFacts::wireless, {"169.254.7.7"}),
        adapter("late", AdapterFacts::ethernet, {"169.254.1.1", "10.0.0.5"}, true),
        adapter("tunnel", AdapterFacts::other, {"10.9.9.9"}),
        adapter("lan", AdapterFacts::wireless, {"10.0.0.7", "127.0.0.2", "10.0.0.8"}, true),
        adapter("wired", AdapterFacts::ethernet, {"192.0.2.4"}),
    };
    WinSystem system(probe);
    EXPECT_EQ(listed(system, false), "lan=10.0.0.7,;wired=192.0.2.4,;");
    EXPECT_EQ(listed(system, true), "late=10.0.0.5,;lan=10.0.0.7,10.0.0.8,;wired=192.0.2.4,;");

    const auto all = system.getIpAddresses(true);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].to_string(), "10.0.0.5");
    EXPECT_EQ(system.getIpAddresses(false).size(), 2u);
    EXPECT_TRUE(system.hasIpAddress());

    // The first address and adapter come from the all list, while the static answers skip DHCP
    // adapters and land on wired. Adapter names are returned in braces.
    EXPECT_EQ(system.getFirstIpAddress(), "10.0.0.5");
    EXPECT_EQ(system.getFirstAdapterName(), "{late}");
    EXPECT_EQ(system.getFirstStaticIpAddress(), "192.0.2.4");
    EXPECT_EQ(system.getFirstStaticAdapterName(), "{wired}");

    const auto adapters = system.getNetworkAdapters(true);
    EXPECT_TRUE(bool(adapters[0].dhcp));
    EXPECT_TRUE(!adapters[2].dhcp);

    // Loopback and other types carry no MAC text; duplicates and order stay.
    EXPECT_EQ(system.getMacAddresses(),
              (std::vector<std::string>{"00-1A-2B-3C-4D-05", "00-1A-2B-3C-4D-04", "00-1A-2B-3C-4D-04",
                                        "00-1A-2B-3C-4D-03", "00-1A-2B-3C-4D-05"}));
}

// A table holding only a DHCP adapter gives empty static answers.
TEST(WinSystem, NoAdapters)
{
    auto probe = std::make_shared<FakeProbe>();
    probe->table = std::vector<AdapterFacts>{adapter("dhcp", AdapterFacts::ethernet, {"10.0.0.1"}, true)};
    WinSystem system(probe);
    EXPECT_EQ(system.getFirstStaticIpAddress(), "");
    EXPECT_EQ(system.getFirstStaticAdapterName(), "");

    // A missing table and an empty one behave alike: no adapters and empty text, but
    // getMacAddresses throws instead of returning an empty list.
    for (auto empty : {std::optional<std::vector<AdapterFacts>>(), std::optional(std::vector<AdapterFacts>{})}) {
        probe->table = empty;
        EXPECT_TRUE(system.getNetworkAdapters(true).empty());
        EXPECT_FALSE(system.hasIpAddress());
        EXPECT_EQ(system.getFirstIpAddress(), "");
        try {
            system.getMacAddresses();
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "MAC Addresses Indeterminate");
        }
    }
}

// getOsDescription joins the product name or a fallback, an edition, a service pack, the build and
// the bit width, all taken from the probe's version facts and product name.
TEST(WinSystem, OperatingSystemDescription)
{
    auto probe = std::make_shared<FakeProbe>();
    WinSystem system(probe);
    // Only the info type is set; the expected text shows build 9200 and 64-bit coming from the
    // defaults.
    WindowsVersion server2019;
    server2019.productInfoType = 8;
    probe->version = server2019;
    probe->product = "Windows Server 2019 Datacenter";
    EXPECT_EQ(system.getOsDescription(),
              "Microsoft Windows Server 2019 Datacenter : Datacenter Edition (build 9200), 64-bit");
    EXPECT_TRUE(system.isServer());

    struct Case {
        std::uint32_t major, minor, build;
        std::uint32_t productInfoType;
        std::uint16_t architecture;
        std::uint8_t productType;
        std::uint16_t suiteMask;
        std::string servicePack;
        std::optional<std::string> product;
        std::string expected;
    } cases[] = {
        {10, 0, 22631, 48, WindowsVersion::x64, 1, 0, "", "Windows 10 Pro",
         "Microsoft Windows 11 : Professional (build 22631), 64-bit"},
        {10, 0, 20348, 99, WindowsVersion::arm64, 3, 0, "", "Windows Server 2022",
         "Microsoft Windows Server 2022 :  (build 20348)"},
        {6, 1, 7601, 7, WindowsVersion::x86, 3, 0, "Service Pack 1", std::nullopt,
         "Microsoft Cannot Read Windows version from HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersionStandard "
         "Edition Service Pack 1 (build 7601), 32-bit"},
        {5, 2, 3790, 0, WindowsVersion::x64, 3, 0x80, "Service Pack 2", std::nullopt,
         "Microsoft Windows Server 2003, Datacenter x64 Edition Service Pack 2 (build 3790)"},
        {5, 2, 3790, 0, WindowsVersion::x64, 1, 0, "", std::nullopt,
         "Microsoft Windows XP Professional x64 Edition (build 3790)"},
        {5, 2, 3790, 0, WindowsVersion::x86, 3, 0x400, "", std::nullopt,
         "Microsoft Windows Server 2003, Web Edition (build 3790)"},
        {5, 1, 2600, 0, WindowsVersion::x86, 1, 0x200, "Service Pack 3", std::nullopt,
         "Microsoft Windows XP Home Edition Service Pack 3 (build 2600)"},
        {5, 0, 2195, 0, WindowsVersion::x86, 3, 0x2, "", std::nullopt,
         "Microsoft Windows 2000 Advanced Server (build 2195)"},
        {5, 3, 1, 0, WindowsVersion::x86, 1, 0, "", std::nullopt, "Microsoft Windows (Unknown Version) (build 1)"},
        {4, 0, 1381, 0, WindowsVersion::x86, 1, 0, "", std::nullopt, "Unknown version of Windows"},
    };
    for (const auto& c : cases) {
        WindowsVersion v;
        v.major = c.major;
        v.minor = c.minor;
        v.build = c.build;
        v.productInfoType = c.productInfoType;
        v.architecture = c.architecture;
        v.productType = c.productType;
        v.suiteMask = c.suiteMask;
        v.servicePack = c.servicePack;
        probe->version = v;
        probe->product = c.product;
        EXPECT_EQ(system.getOsDescription(), c.expected);
    }
    EXPECT_FALSE(system.isServer());

    probe->version.reset();
    // Without version facts the description is a fixed error text, and isServer is false.
    EXPECT_EQ(system.getOsDescription(), "Unable to query operating system details");
    EXPECT_FALSE(system.isServer());
}

// Host name, FQDN and user fall back to fixed texts when the probe gives nothing usable. The
// folders derive from the executable path and APPDATA.
TEST(WinSystem, NamesUserAndFolders)
{
    auto probe = std::make_shared<FakeProbe>();
    WinSystem system(probe);
    EXPECT_EQ(system.getHostName(), "node1");
    EXPECT_EQ(system.getFqdn(), "node1.example.com");
    probe->netbios = "ABCDEFGHIJKLMNOP";  // 16 characters do not fit the NetBIOS buffer
    EXPECT_EQ(system.getHostName(), "localhost");
    probe->netbios = "";
    probe->fqdn = "";
    // Empty names fall back to localhost and localhost.localdomain.
    EXPECT_EQ(system.getHostName(), "localhost");
    EXPECT_EQ(system.getFqdn(), "localhost.localdomain");

    EXPECT_EQ(system.getProcessUser(), "UNKNOWN");
    probe->user = "NODE1\\svc";
    EXPECT_EQ(system.getProcessUser(), "NODE1\\svc");

    EXPECT_EQ(system.getExecutableDirectory(), std::filesystem::path("/opt/vexil/bin/"));
    // APPDATA is saved and restored afterwards, so later tests see the environment unchanged.
    const char* saved = std::getenv("APPDATA");
    const std::string savedValue = saved ? saved : "";
    unsetenv("APPDATA");
    // Without APPDATA the folder is the executable's own; with it, Vexil is appended below it.
    EXPECT_EQ(system.getAppDataDirectory(), std::filesystem::path("/opt/vexil/bin/"));
    setenv("APPDATA", "/home/svc/AppData", 1);
    EXPECT_EQ(system.getAppDataDirectory(), std::filesystem::path("/home/svc/AppData/Vexil"));
    if (saved) setenv("APPDATA", savedValue.c_str(), 1);
    else unsetenv("APPDATA");
    probe->executable.clear();
    EXPECT_TRUE(system.getExecutableDirectory().empty());

    // getCertificateStore returns the same object on every call.
    EXPECT_EQ(&system.getCertificateStore(), &system.getCertificateStore());
}

// Matches the name with .exe added and case ignored, taking the first match in table order. A name
// already ending in .exe finds nothing (0). An unreadable process list gives all bits set.
TEST(WinSystem, ProcessLookup)
{
    auto probe = std::make_shared<FakeProbe>();
    WinSystem system(probe);
    probe->table2 = std::vector<ProcessEntry>{{100, "VexilMSSQL.exe"}, {7, "svchost.exe"}, {42, "notepad.EXE"},
                                              {43, "notepad.exe"}, {120, "vexilmssql.exe"}};
    EXPECT_EQ(system.findProcess("Notepad"), 42u);
    EXPECT_EQ(system.findProcess("VexilMSSQL"), 120u);  // never the calling process
    EXPECT_EQ(system.findProcess("notepad.exe"), 0u);
    probe->table2.reset();
    EXPECT_EQ(system.findProcess("Notepad"), 4294967295u);
}

// The system's message comes back with a CRLF ending, and an unknown code gives an empty string.
TEST(WinSystem, SystemErrorTexts)
{
    EXPECT_EQ(formatSystemError(ENOENT), "No such file or directory\r\n");
    EXPECT_EQ(formatSystemError(999999), "");
}
