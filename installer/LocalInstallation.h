#pragma once
// One installation of the service on one host (this machine or another cluster node): the product key's sections
// cleared, the staged values written (with the web-port plan), the staged objectives rebuilt for the host's SQL
// Server instances, the service created and the event-log source registered. And the permission tool run for the
// service account on a host's product key.

#include "installer/InstanceDiscovery.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// 0 when every path the installation of the instance (empty: the standalone service) derives from the install
// folder and the staged values fits its room (else 87) and the folder holds the program and the permission tool
// (else 2), each a file that runs as a program (else 5 when it may not be executed, 193 when it is no program);
// logged. Asked before anything is written: a path cut short would name another folder or key.
std::uint32_t checkInstallationPaths(const std::string& installPath, const std::string& instance);

// The first staged value that could not be written, else the service creation's result (0 or a Windows error
// code); 0 when the instance is not on the node. The "installed" event is reported only when it is 0.
std::uint32_t FinaliseLocalInstall(const std::string& installPath, const std::string& account,
                                   const std::string& password, const std::string& instance,
                                   const std::string& targetHost, const InstanceNodeMap& map);

// Runs "<install path>\SetACL.exe" (argument vector, time limit) to give the account full control of
// "\\<node>\hklm\Software\Quarrow Systems\<key name>". 0 when it ran and succeeded or had nothing to do; otherwise
// the tool's exit code or the error of the failed start or time-out.
std::uint32_t SetRegistryPermissions(const std::string& installPath, const std::string& account,
                                     const std::string& node, const std::string& keyName);

// Runs the program with the argument vector and waits at most the limit (then kills it). The exit code, or -1 when
// it could not start, -2 when it was killed on time-out.
int runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit);
