#pragma once
// What the library keeps between export calls while it is loaded: the installer calls one export at a time on one
// thread, so nothing here is locked. Also the helpers every installer component shares: the install log, the text
// checks of the exports, the registry paths of an installation and the fixed waits.

#include "installer/InstallLog.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Action numbers of the service and cluster-resource operations.
enum ServiceAction : int { ADD = 1, START = 2, STOP = 3, DELETE = 4, UPDATE = 5 };

// The cluster's node names, in the cluster's order.
using ClusterNodeList = std::vector<std::string>;

// One staged registry value (AddValue).
struct StagedValue {
    std::string subkey;
    std::string name;
    int type = 0;  // 1 REG_SZ, 4 REG_DWORD
    std::string text;
    std::uint32_t number = 0;
};

// One staged objective, split around the tokens that every installation replaces (AddObjective).
struct StagedObjective {
    std::string leading;     // tokens 0 to 5, each followed by a TAB
    bool allDatabases = false;  // token 6 was "(all)"
    std::string database;    // TAB, token 7
    std::string login;       // TAB, token 8, TAB, token 9, TAB, token 10 (holds the SQL login's password)
    std::string trailing;    // TAB, tokens 11 to 14 each after a TAB
    StagedObjective() = default;
    StagedObjective(const StagedObjective&) = default;
    StagedObjective(StagedObjective&&) = default;
    StagedObjective& operator=(const StagedObjective&) = default;
    ~StagedObjective();
};

// The fixed waits of the design, in units of one second by default. VEXIL_INSTALLER_WAIT_MS (read at load) sets a
// shorter unit for tests.
struct InstallerTimings {
    std::chrono::milliseconds unit{1000};
    // How long the permission tool may run.
    std::chrono::milliseconds toolLimit{120000};
    // How long an installer waits for another one to finish: 600 units (ten minutes).
    double lockWaitUnits = 600;
};

struct LibraryState {
    bool anyInstallationFound = false;
    bool newInstallationNeeded = false;
    // Upper-case host name to the highest web port in use there / planned next.
    std::map<std::string, std::uint32_t> NodeWebPortMap;
    // Upper-case instance name to the web port it was given (the same on every node).
    std::map<std::string, std::uint32_t> InstanceWebPortMap;
    bool webPortChanged = false;
    ClusterNodeList clusterNodes;

    std::string sessionSecret;
    std::vector<StagedValue> stagedValues;
    std::vector<StagedObjective> stagedObjectives;
    bool v5AuditPolicy = false;

    InstallerTimings timings;

    // Frees both staged lists, wiping the objectives' logins.
    void clearStaged();
};

LibraryState& libraryState();

inline InstallLog& installLog() { return InstallLog::instance(); }

// Overwrites the text's characters with zeros, then empties it.
void wipe(std::string& secret);

// A text argument of an export: false (logged with the export's name) when it is null or longer than the bound.
bool textArgument(const char* export_, const char* name, const char* value, std::size_t maxLength, std::string& out);

// True for valid UTF-8 without control characters (C0, DEL, C1, line and paragraph separators, direction marks): a
// folder or an account becomes an image path, a command line's argument and a registry text, which must say what
// was given.
bool plainText(const std::string& text);
// True for valid UTF-8 (control characters allowed): a registry text says what was given, never U+FFFD for it.
bool utf8Text(const std::string& text);

// True for a folder an installation may have: "<drive>:\..." as plain text, without a quote (it would end the image
// path's program name), a ".." part (the folder would not be the one it names) or an unexpanded "%NAME%" (no
// environment is expanded in it). Logged with the export's name when false.
bool installFolderText(const char* export_, const std::string& path);

// True when the folder is the one the installation recorded (the "InstallLocation" of this machine's uninstall
// entry), trailing backslashes and quotes left out.
// False (logged with the export's name and both folders) otherwise, also when no folder is recorded: the files
// removed or copied there by name would be another program's.
bool recordedInstallFolder(const char* export_, const std::string& path);

// One installation at a time on the machine: an exclusive lock on "VexilMSSQL_install.lock" in the system root,
// held from the first call that takes it until releaseInstallationLock (or the process's end). A second installer
// waits until the first has finished, at most InstallerTimings::lockWaitUnits: a first one that stopped must not
// hold it for ever. The wait is logged when it starts and when it ends, in the event log and (while it is open) the
// install log; `waited` (when given) receives its length. True when held; false (logged) when the lock file cannot
// be opened or the wait ran out.
bool holdInstallationLock(std::chrono::milliseconds* waited = nullptr);
// The lines of a wait for the lock, in the install log only: for a caller that opens the log only after it.
void logWait(bool held, std::chrono::milliseconds waited);
void releaseInstallationLock();

// The local computer name (upper-case).
std::string localComputerName();
// True when the host is given, not empty and not this computer (compared without regard to case).
bool isRemoteHost(const std::string& host);
std::string upperCase(std::string text);
bool sameText(const std::string& a, const std::string& b);  // without regard to case

// Sleeps that many units of InstallerTimings.
void pause(double units);

// Keys of an installation below HKEY_LOCAL_MACHINE: "SOFTWARE\Quarrow Systems\VexilMSSQL" or "...\VexilMSSQL$<I>".
inline const std::string makerKey = "SOFTWARE\\Quarrow Systems";
std::string productKey(const std::string& instance);
std::string serviceNameOf(const std::string& instance);  // "VexilMSSQL" or "VexilMSSQL$<I>"
// The key of a staged value's subkey below an installation's product key, and the room of such a path.
std::string stagedValueKey(const std::string& instance, const std::string& subkey);
constexpr std::size_t maxValueKey = 511;
std::string eventLogKey(const std::string& instance);
inline const std::string uninstallEntryKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VexilMSSQL_is1";

// The installation files of the install folder, in the order they are copied and deleted.
const std::vector<std::string>& installationFiles();

// An install path's administrative share on a node: "\\NODE\C$\<path after its drive>", with trailing quotes and
// backslashes removed. Empty (logged) when the path has no drive letter.
std::string nodeInstallFolder(const std::string& node, const std::string& installPath);
