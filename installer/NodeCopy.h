#pragma once
// What an installation brings from this node to another cluster node: the installation files, through the node's
// administrative share of the install path's drive, and the values of one registry key, through its remote registry.

#include <cstdint>
#include <string>

// 1 when it reached the file loop (single files that fail are logged only), 0 when it stopped before.
int RemoteFileInstall(const std::string& node, const std::string& installPath);

// Copies the values of the local key (below HKEY_LOCAL_MACHINE, not its sub-keys) to the node's key of that path,
// replacing the node's values in one change: 1 copied, 0 failed (and the node's key is as it was).
int CopyToRemoteRegistry(const std::string& key, const std::string& node);

// Copies the installation files to every other node of the cluster. 1 when a node list was obtained; 0 also for a
// folder that is not the one the installation recorded.
int RemoteUpgrade(const char* installPath);
