#pragma once
// The cluster side of an installation: the nodes of the local cluster, the "Generic Service" resource
// "VexilMSSQL (<I>)" that makes the agent of a clustered SQL Server instance fail over with it, and the instance's
// virtual server name. Every call goes to the local cluster; a cluster that cannot be opened is logged and answers
// none or false.

#include "installer/LibraryState.h"

#include <cstdint>
#include <string>

// The cluster's nodes, upper-case; empty (logged "Could not open local cluster.") without a cluster, and then
// openError (when given) gets the cluster's error code (0 when it opened).
ClusterNodeList EnumClusterNodes(std::uint32_t* openError = nullptr);

// ADD creates the resource of the instance; START, STOP and DELETE act on it. 0 or a Windows error code; 0 when
// no SQL Server resource holds the instance. A cluster that cannot be opened is the cluster's error code.
std::uint32_t ClusterInstanceManageVexilService(const std::string& instance, int action);

// True when the agent's resource of the instance ("VexilMSSQL (<I>)", I as the cluster spells it) exists.
bool clusterResourceExists(const std::string& instance);

// Creates the resource in the group with its service name, dependency, registry checkpoint and restart action.
std::uint32_t ResCreateVexilService(const std::string& group, const std::string& sqlResource,
                                    const std::string& serviceName, const std::string& resourceName);

// START, STOP or DELETE of the resource, polling its state. 1460 on a start or stop time-out.
std::uint32_t ManageClusterVexilService(const std::string& resourceName, int action);

// The instance's virtual server name when the local cluster holds a SQL Server resource for it.
bool ClusterVirtualServerName(const std::string& instance, std::string& serverName);

// Number of clusters this machine belongs to (0 or 1).
int IsClusterCount();

// "ClusterResourceOnline" and the like, or the number.
std::string clusterResourceStateName(int state);
// The name of an action for log lines ("ADD" .. "UPDATE", "INVALID ACTION TYPE").
const char* installActionName(int action);
