// The SQL Server configuration namespaces of WMI, answered from the instance list in a host's registry.

#include "common/platform/WinRegistry.h"
#include "common/platform/WmiServerSettings.h"
#include "testing/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace Vexil;

namespace {

// Writes one string value into the key opened from HKEY_LOCAL_MACHINE with openKey(true); a failed
// ASSERT returns from this helper only, and gtest records the failure against the running test.
void put(const std::string& keyPath, const std::string& name, const std::string& text)
{
    const RegistryKey key = WinRegistry(HKEY_LOCAL_MACHINE, keyPath).openKey(true);
    ASSERT_TRUE(key);
    ASSERT_TRUE(WinRegistry::writeString(key, name, text));
}

void instanceName(const std::string& name, const std::string& id)
{
    put(sqlServerRegistryRoot + "\\Instance Names\\SQL", name, id);
}

}  // namespace

TEST(WmiServerSettingsTest, NamespacesAnswerForTheirVersion)
{
    // Everything below runs against the test root set up for host "NODE1", so a query naming
    // another host has nothing to answer from.
    test::SystemRoot root("NODE1");
    std::vector<std::string> names;
    // With no instance names registered yet, the query reports failure rather than an empty list.
    EXPECT_FALSE(queryServerSettingsInstanceNames("ROOT\\Microsoft\\SqlServer\\ComputerManagement11", "", names));

    instanceName("OLD", "MSSQL.1");
    instanceName("R2", "MSSQL10_50.R2");
    instanceName("DENALI", "MSSQL11.DENALI");
    // This id has no version prefix, so its namespace comes from the Version value under its Setup
    // key: 11.0.2100.60 places SETUP beside DENALI in ComputerManagement11.
    instanceName("SETUP", "Custom.Id");
    put(sqlServerRegistryRoot + "\\Custom.Id\\Setup", "Version", "11.0.2100.60");
    // The last namespace is written in lower case and still matches, and the vectors are compared
    // whole, so both the names and their order count.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"ROOT\\Microsoft\\SqlServer\\ComputerManagement", {"OLD"}},
        {"ROOT\\Microsoft\\SqlServer\\ComputerManagement10", {"R2"}},
        {"root\\microsoft\\sqlserver\\computermanagement11", {"DENALI", "SETUP"}},
    };
    for (const auto& [wmiNamespace, expected] : cases) {
        names.clear();
        EXPECT_TRUE(queryServerSettingsInstanceNames(wmiNamespace, "", names)) << wmiNamespace;
        EXPECT_EQ(names, expected) << wmiNamespace;
    }
    names.clear();
    // No registered instance has version 12, so that namespace fails even though other instances
    // exist.
    EXPECT_FALSE(queryServerSettingsInstanceNames("ROOT\\Microsoft\\SqlServer\\ComputerManagement12", "", names));
    EXPECT_FALSE(queryServerSettingsInstanceNames("ROOT\\Microsoft\\SqlServer\\ComputerManagement11", "NODE9", names))
        << "a host that does not exist";
    // Both failing queries leave the vector cleared before them empty.
    EXPECT_TRUE(names.empty());
}
