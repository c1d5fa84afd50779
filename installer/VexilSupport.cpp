// Exports of the installer support library, called by the installer one at a time in its own order.

#include "common/PasswordAuth.h"
#include "installer/ClusterResources.h"
#include "installer/Exports.h"
#include "installer/InstallLog.h"
#include "installer/InstallationFlow.h"
#include "installer/InstanceDiscovery.h"
#include "installer/LibraryState.h"
#include "installer/NodeCopy.h"
#include "installer/Removal.h"
#include "installer/ServiceManagement.h"
#include "installer/StagedValues.h"

#include <openssl/crypto.h>

#include <string>

namespace {

// The text that getPasswordHash hands out; valid until its next call.
std::string passwordHashResult;

}  // namespace

// The installer opens the log first and closes it last: the installation lock spans the whole installation, so a
// second installer waits before its log (which may be the file the first one writes) and its first step. Its wait
// is told in the event log as it goes, and in its install log once that is open; after a wait given up the log is
// started all the same (the first may still hold it), and the answer is 0.
VEXIL_EXPORT int StartVexilInstallLog(const char* path)
{
    std::chrono::milliseconds waited{0};
    const bool held = holdInstallationLock(&waited);
    // The path names a file: no bytes in its name that were not given as text.
    if (path && !plainText(path)) {
        InstallLog::instance().write("--StartVexilInstallLog()");
        InstallLog::instance().write("ERROR: StartVexilInstallLog: path is no UTF-8 text or holds a control character");
        return 0;
    }
    const int started = InstallLog::instance().start(path);
    if (waited.count() > 0) logWait(held, waited);
    return held ? started : 0;
}

VEXIL_EXPORT int StopVexilInstallLog()
{
    const int closed = InstallLog::instance().stop();
    releaseInstallationLock();
    return closed;
}

VEXIL_EXPORT const char* getPasswordHash(const char* password)
{
    InstallLog::instance().write("--getPasswordHash()");
    passwordHashResult.clear();
    std::string clear = password ? password : "";
    passwordHashResult = Vexil::PasswordAuth(clear).toString();
    OPENSSL_cleanse(clear.data(), clear.size());
    // No salt or no hash: the installer gets an empty text, never a hash it cannot rely on.
    if (passwordHashResult.empty()) InstallLog::instance().write("ERROR: Failed to create the password hash");
    return passwordHashResult.c_str();
}

// Takes the library's own map and text: only callers built together with the library can use it. (The decorated
// name of the installer's platform cannot be an ELF symbol name, where "@" marks a version.)
VEXIL_EXPORT void GetInstanceNames(InstanceNodeMap* map, const std::string* host)
{
    if (!map) return;
    GetInstanceNames(*map, host ? *host : std::string());
}

// The exports below share their names with the library's own functions: each gets its export name as its symbol.
#define VEXIL_SYMBOL(symbol) __asm__(symbol)

VEXIL_EXPORT std::uint32_t StartVexilServices(std::uint32_t cluster, std::uint32_t force)
{
    return serviceExport("StartVexilServices", START, cluster, force);
}

VEXIL_EXPORT std::uint32_t StopVexilServices(std::uint32_t cluster, std::uint32_t force)
{
    return serviceExport("StopVexilServices", STOP, cluster, force);
}

VEXIL_EXPORT std::uint32_t DeleteVexilServices(std::uint32_t cluster, std::uint32_t force)
{
    return serviceExport("DeleteVexilServices", DELETE, cluster, force);
}

VEXIL_EXPORT std::uint32_t UpdateVexilServices(std::uint32_t cluster, std::uint32_t force)
{
    return serviceExport("UpdateVexilServices", UPDATE, cluster, force);
}

VEXIL_EXPORT int IsCluster() { return IsClusterCount(); }

VEXIL_EXPORT std::uint32_t exportUninstall(std::uint32_t, const char*, const char*, std::uint32_t) VEXIL_SYMBOL("Uninstall");
std::uint32_t exportUninstall(std::uint32_t cluster, const char* installPath, const char* instance,
                              std::uint32_t inUninstall)
{
    return Uninstall(cluster, installPath, instance, inUninstall);
}

VEXIL_EXPORT int exportRemoveEntry() VEXIL_SYMBOL("RemoveMSIAddRemoveProgramsEntry");
int exportRemoveEntry() { return RemoveMSIAddRemoveProgramsEntry(); }

// The seventh argument is not used.
VEXIL_EXPORT std::uint32_t exportFinishInstall(const char*, const char*, const char*, std::uint32_t, std::uint32_t, std::uint32_t,
                                  const char*) VEXIL_SYMBOL("FinishInstall");
std::uint32_t exportFinishInstall(const char* installPath, const char* account, const char* password,
                                  std::uint32_t encrypted, std::uint32_t cluster, std::uint32_t keepSettings,
                                  const char*)
{
    return FinishInstall(installPath, account, password, encrypted, cluster, keepSettings);
}

VEXIL_EXPORT int exportNeedNew(std::uint32_t) VEXIL_SYMBOL("NeedNewInstallationDuringKeepSeetings");
int exportNeedNew(std::uint32_t cluster) { return NeedNewInstallationDuringKeepSeetings(cluster); }

VEXIL_EXPORT int exportRemoteUpgrade(const char*) VEXIL_SYMBOL("RemoteUpgrade");
int exportRemoteUpgrade(const char* installPath) { return RemoteUpgrade(installPath); }

VEXIL_EXPORT std::uint32_t exportSessionPassword(const char*) VEXIL_SYMBOL("SessionPassword");
std::uint32_t exportSessionPassword(const char* secret) { return SessionPassword(secret); }

VEXIL_EXPORT int exportAddValue(const char*, std::int32_t, const char*, const char*) VEXIL_SYMBOL("AddValue");
int exportAddValue(const char* subkey, std::int32_t type, const char* name, const char* text)
{
    return AddValue(subkey, type, name, text);
}

VEXIL_EXPORT int exportAddObjective(const char*, std::uint32_t) VEXIL_SYMBOL("AddObjective");
int exportAddObjective(const char* objective, std::uint32_t plainText) { return AddObjective(objective, plainText); }
