// Exports of the installer support library, called by the installer one at a time in its own order.

#include "installer/Exports.h"
#include "installer/InstallLog.h"
#include "installer/InstanceDiscovery.h"
#include "web/site/PasswordAuth.h"

#include <openssl/crypto.h>

#include <string>

namespace {

// The text that getPasswordHash hands out; valid until its next call.
std::string passwordHashResult;

}  // namespace

VEXIL_EXPORT int StartVexilInstallLog(const char* path) { return InstallLog::instance().start(path); }

VEXIL_EXPORT int StopVexilInstallLog() { return InstallLog::instance().stop(); }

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
