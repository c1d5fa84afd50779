#pragma once
// The installation the installer starts once it has staged everything: the service on this host or, on a failover
// cluster, on every node and for every clustered SQL Server instance with its cluster resource. And the check of an
// upgrade that keeps the settings: whether anything new is still to be installed.

#include <cstdint>

// 1 when an upgrade that keeps the settings still has a new installation to make. Discards what was staged before.
int NeedNewInstallationDuringKeepSeetings(std::uint32_t clusterFlag);

// 0 when every step succeeded, else the first failing step's error code. Consumes the staged values and objectives.
std::uint32_t FinishInstall(const char* installPath, const char* account, const char* password,
                            std::uint32_t passwordEncrypted, std::uint32_t clusterFlag, std::uint32_t keepSettings);
