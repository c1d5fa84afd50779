#include "installer/LibraryState.h"

#include "common/platform/PlatformRoot.h"
#include "common/platform/WideText.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <thread>

StagedObjective::~StagedObjective() { wipe(login); }

void LibraryState::clearStaged()
{
    for (StagedObjective& objective : stagedObjectives) wipe(objective.login);
    stagedObjectives.clear();
    stagedValues.clear();
}

LibraryState& libraryState()
{
    // Never destroyed: the installer may call exports while the process ends.
    static LibraryState* state = [] {
        auto* made = new LibraryState();
        if (const char* unit = std::getenv("VEXIL_INSTALLER_WAIT_MS")) {
            char* end = nullptr;
            const long value = std::strtol(unit, &end, 10);
            if (end && *end == '\0' && value >= 0 && value <= 1000) made->timings.unit = std::chrono::milliseconds(value);
        }
        return made;
    }();
    return *state;
}

void wipe(std::string& secret)
{
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

bool textArgument(const char* export_, const char* name, const char* value, std::size_t maxLength, std::string& out)
{
    if (!value) {
        installLog().write("ERROR: %s: no %s given", export_, name);
        return false;
    }
    const std::size_t length = strnlen(value, maxLength + 1);
    if (length > maxLength) {
        installLog().write("ERROR: %s: %s longer than %zu characters", export_, name, maxLength);
        return false;
    }
    out.assign(value, length);
    return true;
}

bool plainText(const std::string& text)
{
    const bool control = std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
    // An invalid sequence comes back as U+FFFD.
    return !control && Vexil::toNarrow(Vexil::toWide(text)) == text;
}

std::string localComputerName() { return Vexil::PlatformRoot::localHostName(); }

std::string upperCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool sameText(const std::string& a, const std::string& b) { return upperCase(a) == upperCase(b); }

bool isRemoteHost(const std::string& host) { return !host.empty() && !sameText(host, localComputerName()); }

void pause(double units)
{
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(libraryState().timings.unit * units);
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
}

std::string productKey(const std::string& instance)
{
    return makerKey + "\\" + serviceNameOf(instance);
}

std::string stagedValueKey(const std::string& instance, const std::string& subkey)
{
    return productKey(instance) + "\\" + subkey;
}

std::string serviceNameOf(const std::string& instance)
{
    return instance.empty() ? std::string("VexilMSSQL") : "VexilMSSQL$" + instance;
}

std::string eventLogKey(const std::string& instance)
{
    return "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + serviceNameOf(instance);
}

const std::vector<std::string>& installationFiles()
{
    static const std::vector<std::string> files = {"VexilSupport.dll", "VexilMSSQL.exe", "SetACL.exe",
                                                   "Readme.txt",       "unins000.dat",   "unins000.exe"};
    return files;
}

std::string nodeInstallFolder(const std::string& node, const std::string& installPath)
{
    if (installPath.size() < 2 || installPath[1] != ':') {
        installLog().write("ERROR: RemoteInstall requires an absolute path name including drive letter");
        return {};
    }
    std::string path = installPath;
    while (!path.empty() && (path.back() == '"' || path.back() == '\\')) path.pop_back();
    const std::string folder = path.size() > 3 ? path.substr(3) : std::string();
    return "\\\\" + node + "\\" + path[0] + "$\\" + folder;
}
