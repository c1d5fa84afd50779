#pragma once
// Removal of the agent: the services, the cluster resource of an instance, the product's registry keys and
// event-log source, and on the cluster's nodes the installed files; also the walk of the installed-programs list
// for the product's older entries.

#include <cstdint>
#include <string>

// 0, or 87 for a bad argument (a folder other than the one the installation recorded; on a cluster an instance
// name is required, one that SQL Server allows, whose agent is installed), or the cluster's error code when it cannot be read. On a cluster node the shared files and the
// default service go only when no other instance's agent remains on that node.
std::uint32_t Uninstall(std::uint32_t clusterFlag, const char* installPath, const char* instance,
                        std::uint32_t inUninstall);
int LocalUninstall(const std::string& instance);
int RemoteUninstall(const std::string& node, const std::string& installPath, const std::string& instance,
                    bool inUninstall, bool keepSharedFiles);
int RemoveMSIAddRemoveProgramsEntry();

// True when the node still has the agent service of a clustered instance other than this one.
bool otherAgentRemains(const std::string& node, const std::string& instance);
