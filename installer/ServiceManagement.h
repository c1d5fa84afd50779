#pragma once
// The agent's services on the local host or another node: "VexilMSSQL" for a stand-alone host, "VexilMSSQL$<I>"
// for each clustered SQL Server instance. Created, reconfigured, started, stopped and deleted through the service
// stand-in of the host; results are Windows error codes (0 success).

#include "installer/LibraryState.h"

#include <cstdint>
#include <string>

// An empty instance is the default-instance service; an empty host the local machine. The install path, account and
// (clear) password are used by ADD only.
std::uint32_t ManageVexilService(int action, const std::string& instance, const std::string& host,
                                 const char* installPath = nullptr, const std::string& account = {},
                                 const std::string& password = {});

// One action on every node of the cluster: the clustered instances' resources and services, and each node's
// default service once. The first non-zero result of the calls that count; a cluster that cannot be opened is its
// error code.
std::uint32_t manageClusterServices(int action);

// The image path of a service: the program quoted alone, then " -s <I>" for an instance. Empty when it would not fit
// the 259 characters of the service table (never cut: a cut instance name would be another instance).
std::string serviceImagePath(const std::string& installPath, const std::string& instance);

// The export behind StartVexilServices and the three others.
std::uint32_t serviceExport(const char* name, int action, std::uint32_t clusterFlag, std::uint32_t forceFlag);
