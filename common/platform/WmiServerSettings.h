#pragma once
// The SQL Server configuration namespaces of WMI ("ROOT\Microsoft\SqlServer\ComputerManagement" for SQL Server 2005,
// "...ComputerManagement10" and on for later versions) and the "InstanceName" of their class "ServerSettings",
// answered from where SQL Server records its installed instances in a host's registry:
//
//   HKLM\SOFTWARE\Microsoft\Microsoft SQL Server\Instance Names\SQL   value per instance: name = instance id
//   HKLM\SOFTWARE\Microsoft\Microsoft SQL Server\<id>\Setup           "Version", e.g. "11.0.2100.60"
//
// An instance belongs to the namespace of its major version: 9 to "ComputerManagement", n from 10 on to
// "ComputerManagement<n>". Without a "Version" the id tells it ("MSSQL11.SALES", "MSSQL10_50.X"; "MSSQL.1" is 9).

#include <string>
#include <vector>

namespace Vexil {

inline const std::string sqlServerRegistryRoot = "SOFTWARE\\Microsoft\\Microsoft SQL Server";

// Adds the instance names of the namespace on the host (empty: this host) in the registry's order. False when the
// namespace does not exist there (no instance of its version) or the host's registry cannot be read.
bool queryServerSettingsInstanceNames(const std::string& wmiNamespace, const std::string& host,
                                      std::vector<std::string>& names);

}  // namespace Vexil
