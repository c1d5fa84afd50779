// Discovery of the SQL Server instances of this host from WMI (the instance list SQL Server keeps in the registry)
// and from "InstalledInstances", kept by the agent's mode.

#include "common/platform/WmiServerSettings.h"
#include "service/SqlInstanceList.h"
#include "service/tests/ServiceTestSupport.h"

#include <gtest/gtest.h>

using namespace Vexil;
using namespace Vexil::test;

namespace {

// Writes InstalledInstances under the SQL Server registry root with the given value type as UTF-16
// bytes, so a multi-string must carry its NULs in the string.
void installedInstances(const std::u16string& list, std::uint32_t type = REG_MULTI_SZ)
{
    const RegistryKey key = WinRegistry(HKEY_LOCAL_MACHINE, sqlServerRegistryRoot).openKey(true);
    ASSERT_EQ(WinRegistry::setValue(key, "InstalledInstances", type, toUtf16Bytes(list)), ERROR_SUCCESS);
}

// Adds a name-to-identifier entry to the instance list that the WMI discovery reads.
void instanceName(const std::string& name, const std::string& id)
{
    ServiceHost::put(sqlServerRegistryRoot + "\\Instance Names\\SQL", name, id);
}

}  // namespace

// Both sources are merged; the mode then decides which instances stay.
TEST(SqlInstanceListTest, BothSourcesMergeAndTheModeDecidesWhatStays)
{
    ServiceHost host;
    EXPECT_TRUE(SqlInstanceList::discover().empty()) << "nothing installed";

    // The count keeps the embedded NULs, which the plain literal constructor would stop at after
    // MSSQLSERVER.
    installedInstances(std::u16string(u"MSSQLSERVER\0SALES\0\0", 20));
    instanceName("SALES", "MSSQL12.SALES");
    instanceName("INST", "MSSQL11.INST");  // known to WMI only
    // The result is the union of both sources, each name once.
    EXPECT_EQ(SqlInstanceList::discover(), (std::set<std::string>{"INST", "MSSQLSERVER", "SALES"}));

    // With INST described as clustered, the standalone service drops it and keeps the others.
    writeClusterDescription(host.root, {"NODE1"}, "INST");
    EXPECT_EQ(SqlInstanceList::discover(), (std::set<std::string>{"MSSQLSERVER", "SALES"}));
    // A service running for INST keeps only that instance.
    SetClusterInstance(true, "INST");
    EXPECT_EQ(SqlInstanceList::discover(), std::set<std::string>{"INST"});
}

TEST(SqlInstanceListTest, InstalledInstancesValueForms)
{
    ServiceHost host;
    LogCapture log;
    setLogLevel("", Severity::trace);
    std::set<std::string> names;
    // Nothing has been written yet, so the open fails; only the debug line is checked.
    GetInstanceNames(KEY_READ, names);
    EXPECT_TRUE(log.contains("Cannot RegOpenKeyEx " + sqlServerRegistryRoot + " with registry options 131097 : "
                             "exiting GetInstanceNames", "---", "debug"));

    // A single REG_SZ string is read as a list of one name.
    installedInstances(u"ONLY", REG_SZ);
    GetInstanceNames(KEY_READ, names);
    EXPECT_EQ(names, std::set<std::string>{"ONLY"});

    // A DWORD value cannot be read as text, which shows as a failed query in the log.
    installedInstances(u"1", REG_DWORD);
    GetInstanceNames(KEY_READ, names);
    EXPECT_TRUE(log.contains("Cannot RegQueryValueEx", "---", "debug"));

    // A list past the value's buffer is refused whole.
    std::u16string many;
    // 80 names of eleven UTF-16 units each, plus a NUL each and the closing NUL: 80 × 12 + 1 = 961
    // units.
    for (int i = 0; i < 80; ++i) many += u"INSTANCE" + toWide(std::to_string(100 + i)) + u'\0';
    installedInstances(many + u'\0');
    // Cleared so that an empty result shows the refusal and not ONLY left from the earlier call.
    names.clear();
    GetInstanceNames(KEY_READ, names);
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(log.contains("Invalid registry value at " + sqlServerRegistryRoot, "---", "debug"));
}
