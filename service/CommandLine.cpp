/*
 * Parses the service's command-line options and carries out the one-off tasks they name, outside
 * the running service: installing or removing the service, a version and status query, removing
 * event cache files, writing a test trace definition file, and exporting the configuration as a
 * silent-install file or as JSON. ParseStandardArgs walks the arguments in order. -c, -d and -s
 * only set state in commandLine() or the cluster settings and go on; each other recognised option
 * runs its task and returns 1 whether or not it succeeded, with exitCode set to 1 on failure.
 * Tasks that need the configuration build a ScopedConfiguration over registry layers for the plain
 * or the instance service name. The export password and the clear texts it encrypts are wiped
 * after use.
 */
#include "service/CommandLine.h"

#include "collector/CSQLConnector.h"
#include "common/CommonFunctions.h"
#include "common/Encryption.h"
#include "common/Logging.h"
#include "common/platform/ServiceControl.h"
#include "common/platform/WinRegistry.h"
#include "common/platform/WindowsPath.h"
#include "events/EventCache.h"
#include "service/CVexilMSSQLService.h"
#include "service/ClusterSupport.h"
#include "settings/AgentJSONConfigFormatter.h"
#include "settings/BufferSource.h"
#include "settings/ObjectiveKey.h"
#include "settings/PTreeSource.h"
#include "settings/RegistrySource.h"
#include "settings/SettingsException.h"
#include "settings/SettingsKeyMaterial.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"

#include <boost/property_tree/ptree.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <termios.h>
#include <unistd.h>

VEXIL_FILE_LOGGER()

using Vexil::Severity;
namespace Cfg = Vexil::Cfg;

namespace {

const std::string programName = "VexilMSSQL";
const std::string defaultInstallFolder = "C:\\Program Files\\VexilMSSQL\\";
const std::string tdfFileName = "test.tdf";

// The registry service name of one-off tasks: "VexilMSSQL" or "VexilMSSQL$<instance>".
std::string registryServiceName = programName;

// Owns the registry sources and the configuration that reads them; the configuration is handed raw
// pointers to the sources, so the sources must outlive it.
class ScopedConfiguration {
public:
    // The five layers of a one-off task (no remote layer), for the service name, with the cluster record.
    ScopedConfiguration(const std::string& serviceName, const Vexil::ClusterInstanceInfo& info)
        : configuration(std::make_unique<Vexil::WindowsMSSQLConfiguration>(info))
    {
        const std::string& policy = Cfg::RegistryKey::PolicyRoot;
        // Each add pairs a level and a layer name with a version; both policy layers get a 5000
        // and a 4000 source, and only the product key's source, at level 4, is writable.
        add(2, Cfg::Layer::SGP, 5000, Cfg::RegistryKey::FamilyPolicyCurrent, false);
        add(2, Cfg::Layer::SGP, 4000, Cfg::RegistryKey::FamilyPolicy + "\\" + serviceName, false);
        add(3, Cfg::Layer::AGP, 5000, policy + "\\" + serviceName + "\\5.0.0.0", false);
        add(3, Cfg::Layer::AGP, 4000, policy + "\\" + serviceName, false);
        add(4, Cfg::Layer::LR, 0, Cfg::RegistryKey::ProductRoot + "\\" + serviceName, true);
    }
    // Resetting the configuration first ends its use of the raw source pointers before the sources
    // go; the members' declaration order would destroy them in that order too.
    ~ScopedConfiguration()
    {
        configuration.reset();
        sources.clear();
    }
    // False when the configuration cannot be read.
    bool load()
    {
        // A store that cannot be opened reads as empty layers: it must count as unreadable here.
        const Vexil::WinRegistry software(Vexil::HKEY_LOCAL_MACHINE, "SOFTWARE");
        if (!software.openKey(true)) return false;
        try {
            // Exceptions from the load are logged and turned into false, so callers have one
            // failure path.
            return configuration->load(0);
        } catch (const std::exception& e) {
            VLOG(Severity::error, "Service") << "Configuration not readable: " << e.what();
            return false;
        }
    }
    Vexil::WindowsMSSQLConfiguration& operator*() { return *configuration; }
    Vexil::WindowsMSSQLConfiguration* operator->() { return configuration.get(); }

private:
    void add(int level, const std::string& name, unsigned version, const std::string& path, bool writable)
    {
        // The unique_ptr keeps each source at a fixed address while the vector grows, so the
        // pointer handed to addSource stays valid.
        sources.push_back(std::make_unique<Vexil::RegistrySource>(path, writable));
        configuration->addSource(static_cast<std::uint8_t>(level), sources.back().get(), name, version);
    }
    std::vector<std::unique_ptr<Vexil::RegistrySource>> sources;
    std::unique_ptr<Vexil::WindowsMSSQLConfiguration> configuration;
};

// The framework's operations without the running service: a service object on an empty configuration.
class FrameworkAccess {
public:
    FrameworkAccess() : service(configuration) {}
    CNTService& operator*() { return service; }
    CNTService* operator->() { return &service; }

private:
    // Declared before service, so the configuration is built before the service that is
    // constructed from it and destroyed after it.
    Vexil::WindowsMSSQLConfiguration configuration{Vexil::ClusterInstanceInfo{}};
    CVexilMSSQLService service;
};

// The value after the option: in the same argument after two characters, else the next argument unless it is an
// option. index moves past what was taken.
std::optional<std::string> optionValue(int argc, char** argv, int& index)
{
    // "-sINST" gives "INST" with index unchanged; "-s INST" gives "INST" and moves index onto it;
    // "-s -c" or a final "-s" gives nothing and leaves index alone, so the next option is still
    // read.
    const std::string arg = argv[index];
    if (arg.size() > 2) return arg.substr(2);
    if (index + 1 < argc && argv[index + 1][0] != '-') return std::string(argv[++index]);
    return std::nullopt;
}

// The debug level of a -d text: its decimal value, or that of the digits at its end.
int debugLevelOf(const std::string& text)
{
    // A whole number with an optional sign is taken as it is: "+3" gives 3 and "-5" gives -5.
    // Otherwise the digits at the end count: "sql4" gives 4, while "abc" or a lone "+" gives 0.
    std::size_t start = 0;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) start = 1;
    if (start < text.size() &&
        std::all_of(text.begin() + static_cast<long>(start), text.end(),
                    [](unsigned char c) { return std::isdigit(c) != 0; }))
        return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
    std::size_t end = text.size();
    std::size_t begin = end;
    while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
    if (begin == end) return 0;
    return static_cast<int>(std::strtol(text.substr(begin).c_str(), nullptr, 10));
}

void removeCacheFiles(const std::string& cachePath, const std::string& prefix)
{
    const std::filesystem::path folder = Vexil::WindowsPath::toLocal(cachePath);
    // An empty local path means there is no folder to purge.
    if (folder.empty()) return;
    Vexil::EventCache cache(1);
    // Removes the cache files whose names start with prefix, which is the agent name followed by
    // "_".
    cache.purgeCacheFiles(folder, prefix);
}

// -e. 1 when done; 0 with the process's exit code set when a configuration cannot be read.
int deleteCaches()
{
    const char* unreadable =
        "Cannot read registry Config\\CachePath. Make sure you have read access to VexilMSSQL registry.\n";
    {
        // The standalone service's caches go first, whatever the mode; this configuration is
        // released before the clustered one is built.
        ScopedConfiguration configuration(programName, Vexil::ClusterInstanceInfo{});
        if (!configuration.load()) {
            std::printf("%s", unreadable);
            return 0;
        }
        removeCacheFiles(configuration->getString(Cfg::Section::Config, Cfg::ConfigKey::CachePath),
                         configuration->getAgentName() + "_");
    }
    std::string virtualServer;
    // Cluster mode is set only by an -s read earlier on the command line, so the clustered
    // instance is handled only when -s precedes -e; without it, or when the instance is not found,
    // the standalone purge alone counts as done.
    if (!IsClusterMode() || !FindClusterSqlInstance(virtualServer, 256)) return 1;
    const std::vector<std::string> nodes = EnumClusterNodes();
    char hostBuffer[256] = {};
    // The buffer starts zeroed and one byte is held back, so the name stays terminated even when
    // cut.
    gethostname(hostBuffer, sizeof hostBuffer - 1);
    const char* overridden = std::getenv("VEXIL_HOST_NAME");
    std::string self = overridden && *overridden ? overridden : hostBuffer;
    // The domain part is dropped so that "node1.some.domain" compares equal to the node name
    // "node1".
    if (const auto dot = self.find('.'); dot != std::string::npos) self.resize(dot);
    const std::string instance = GetClusterInstanceName();
    Vexil::ClusterInstanceInfo info;
    info._clusterInstanceName = instance;
    info._clusterVirtualHostName = virtualServer;
    ScopedConfiguration configuration(programName + "$" + instance, info);
    if (!configuration.load()) {
        std::printf("%s", unreadable);
        return 0;
    }
    const std::string cachePath = configuration->getString(Cfg::Section::Config, Cfg::ConfigKey::CachePath);
    const std::string prefix = configuration->getAgentName() + "_";
    removeCacheFiles(cachePath, prefix);
    for (const std::string& node : nodes) {
        // The own node is skipped, without regard to case, because its caches were just removed
        // through the local path.
        if (strcasecmp(node.c_str(), self.c_str()) == 0) continue;
        std::string share = cachePath;
        // Each other node is reached through its administrative share: a cache path "D:\Cache"
        // becomes "\\node2\D$\Cache", and only the first colon is replaced.
        if (const auto colon = share.find(':'); colon != std::string::npos) share[colon] = '$';
        removeCacheFiles("\\\\" + node + "\\" + share, prefix);
    }
    return 1;
}

// -t: the file in the current folder, never through a link and never over an existing file. False when it was not
// written whole (nothing is left then).
bool writeTestTraceDefinition()
{
    const int fd = ::open(tdfFileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::printf("ERROR: Cannot create %s: %s\n", tdfFileName.c_str(), std::strerror(errno));
        return false;
    }
    const std::vector<unsigned char> bytes = TestTraceDefinition();
    std::size_t done = 0;
    int error = 0;
    // Loops until every byte is written, since one write may take fewer bytes than asked.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write is retried; a write of zero bytes counts as ENOSPC, so the loop
        // cannot spin without progress.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // A failed close is reported only when the writes succeeded, so the first error is the one
    // printed.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0) return true;
    ::unlink(tdfFileName.c_str());
    std::printf("ERROR: Cannot write %s: %s\n", tdfFileName.c_str(), std::strerror(error));
    return false;
}

void wipe(std::string& text)
{
    // OPENSSL_cleanse overwrites the bytes in place; clear alone would leave them in the buffer.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

// Reads one line from the terminal without echo, at most limit characters.
// Echo goes off before the prompt shows: switching it off flushes what was typed, so an answer typed as soon as
// the prompt appears must not be typed before the switch (it would be lost, and the read would wait forever).
std::string readHidden(const std::string& prompt, std::size_t limit)
{
    termios saved{};
    // When standard input is not a terminal, tcgetattr fails and the echo setting is neither
    // changed nor restored.
    const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::printf("%s", prompt.c_str());
    std::fflush(stdout);
    std::string line;
    char c = 0;
    // Reads byte by byte up to a newline or the end of input; bytes past limit are read and
    // dropped, so the rest of a long line does not spill into the next prompt's read.
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
        if (line.size() < limit) line.push_back(c);
    }
    if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == '\0')) line.pop_back();
    return line;
}

std::string askPassword(const std::string& prompt, std::size_t limit)
{
    // Repeats until both entries match; the second copy is always wiped, and the first only on a
    // mismatch, since on a match it is returned.
    for (;;) {
        std::string first = readHidden(prompt, limit);
        std::string second = readHidden("\n\nPlease re-enter the password: ", limit);
        const bool same = first == second;
        wipe(second);
        if (same) return first;
        wipe(first);
        std::printf("\n\n### ERROR: Passwords did not match, please try again. ###\n");
    }
}

// The export's keys are the installer library's two key parts (the objective key's block and text, values under
// the product key): the installer opens what the export writes only with them.
std::string exportKeyText() { return Vexil::ObjectiveKey::configured().text; }

// -x and -j. Always 1; the process's exit code is set when the export could not be made.
int exportConfiguration(int argc, char** argv, int& index, bool json)
{
    // The export holds secrets: it is made aside, owner-only, and moved to the name whole (a link there is replaced,
    // never followed); nothing is left at the name when the export is not made.
    std::optional<std::string> outputName;
    // The output name is the next argument unless it is an option, so a file name must come before
    // -s, as in "-x out.ini -s INST".
    if (index + 1 < argc && argv[index + 1][0] != '-') outputName = argv[++index];
    std::string document;
    // Returns result unchanged when no document was made, as after an early failure; with no
    // output name, or when the file cannot be written, the document goes to standard output, and
    // it is wiped either way.
    const auto finish = [&](int result) {
        if (document.empty()) return result;
        if (outputName) {
            const std::filesystem::path path(*outputName);
            // "out.ini" is written aside in ".", and "conf/out.ini" in "conf".
            const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
            if (Vexil::writeFileAside(folder, path.filename().string(), document, 0600)) {
                wipe(document);
                return result;
            }
            std::printf("ERROR: Failed to open output file, results will be printed to screen instead.\n");
            // The file asked for is not there: whoever reads it next must learn that from the exit code.
            commandLine().exitCode = 1;
        }
        std::fwrite(document.data(), 1, document.size(), stdout);
        wipe(document);
        return result;
    };
    std::string serviceName = programName;
    // When -s has no value the message still shows, but neither the cluster mode nor the service
    // name changes.
    if (index + 1 < argc && std::strncmp(argv[index + 1], "-s", 2) == 0) {
        ++index;
        std::printf("Entering cluster mode.......\n");
        if (const auto instance = optionValue(argc, argv, index)) {
            std::string virtualServer;
            if (!FindClusterSqlInstance(virtualServer, 256, *instance)) {
                std::printf("ERROR: Invalid parameter -s %s. Only valid for cluster machine or instance name does not "
                            "exist",
                            instance->c_str());
                commandLine().exitCode = 1;
                return finish(1);
            }
            SetClusterInstance(true, *instance);
            serviceName = programName + "$" + GetClusterInstanceName();
            std::printf("Grabbed the Instance name: %s\n", instance->c_str());
        }
    } else {
        // Any cluster mode set by an earlier -s is cleared for this export.
        SetClusterInstance(false, "");
        std::printf("Entering standalone mode (no -s found).......\n");
    }
    registryServiceName = serviceName;
    std::printf("\n\nWelcome to the VexilMSSQL Silent Install support");
    // Fails before any prompt, with exit code 1; there is no document yet, so finish writes
    // nothing.
    if (!isatty(STDIN_FILENO)) {
        std::printf("\n\nERROR: The export asks for passwords and needs a terminal.\n");
        commandLine().exitCode = 1;
        return finish(1);
    }
    std::string password = askPassword("\n\nPlease enter the Encryption Password for sensitive information: ", 255);
    std::printf("\n\n");

    std::string installFolder;
    {
        const Vexil::WinRegistry uninstall(Vexil::HKEY_LOCAL_MACHINE,
                                           "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VexilMSSQL_is1");
        const Vexil::RegistryKey key = uninstall.openKey(false);
        // Any failure to open the uninstall key or to read InstallLocation falls back to the
        // default folder; the path is then limited to 1023 characters.
        if (!key || !Vexil::WinRegistry::readString(key, "InstallLocation", installFolder)) {
            std::printf(
                "ERROR: Unable to query the Install Location, defaulting to \"C:\\Program Files\\VexilMSSQL\\\"\n");
            installFolder = defaultInstallFolder;
        }
        if (installFolder.size() > 1023) installFolder.resize(1023);
    }

    std::string account = "LocalSystem";
    const std::string service = IsClusterMode() ? programName + "$" + GetClusterInstanceName() : programName;
    std::printf("Going to connect to service: %s\n", service.c_str());
    Vexil::ServiceDefinition definition;
    // The account stays "LocalSystem" when the service manager, the service or its definition
    // cannot be read, or when the definition names no account; a named account is cut to 511
    // characters.
    if (!Vexil::ServiceControlManager::open()) {
        std::printf("ERROR: Unable to connect to Service Manager, GetLastError:0x%x\n", errno);
    } else if (!Vexil::ServiceControlManager::serviceExists(service)) {
        std::printf("ERROR: Unable to connect to Service: %s, GetLastError:0x%x \n", service.c_str(),
                    static_cast<unsigned>(Vexil::ERROR_SERVICE_DOES_NOT_EXIST));
    } else if (const auto rc = Vexil::ServiceControlManager::readDefinition(service, definition); rc != 0) {
        std::printf("ERROR: Unable to query the service parameter: 0x%x\n", static_cast<unsigned>(rc));
    } else if (!definition.objectName.empty()) {
        account = definition.objectName.substr(0, 511);
    }
    std::string servicePassword;
    // A password is asked only for an account other than LocalSystem and is encrypted for the
    // installer at once, so the file's service Password is empty for LocalSystem.
    if (account != "LocalSystem") {
        std::string clear = askPassword("\n\nPlease enter the Service Account password for " + account + ": ", 511);
        std::printf("\n");
        servicePassword = EncryptForInstaller(clear, password);
        wipe(clear);
    }

    Vexil::ClusterInstanceInfo info;
    if (IsClusterMode()) {
        std::string virtualServer;
        // The result is not checked: if the lookup fails here, the virtual host name stays empty.
        FindClusterSqlInstance(virtualServer, 256);
        info._clusterInstanceName = GetClusterInstanceName();
        info._clusterVirtualHostName = virtualServer;
    }
    ScopedConfiguration configuration(serviceName, info);
    if (!configuration.load()) {
        std::printf("ERROR: Cannot read the configuration of %s.\n", serviceName.c_str());
        wipe(password);
        commandLine().exitCode = 1;
        return finish(1);
    }
    // The JSON export carries the whole configuration through the formatter and prints no
    // installation key; the password is wiped before finish writes the document.
    if (json) {
        Vexil::AgentJSONConfigFormatter formatter(*configuration);
        Vexil::BufferSource buffer(formatter);
        configuration->exportTo(buffer);
        document = buffer.str();
        wipe(password);
        return finish(1);
    }

    boost::property_tree::ptree tree;
    {
        // The export is read back into tree before the source goes out of scope;
        // RegToSilentInstall looks settings up in it by section and name.
        Vexil::PTreeSource exported(tree, "Export");
        configuration->exportTo(exported);
        exported.read(tree, 0);
    }
    std::printf("\n\n");
    std::ostringstream ini;
    // The file starts with the setup and service sections; the service Password holds the value
    // encrypted under the export password, not the clear text.
    ini << "[Setup]\nLang=default\nGroup=Quarrow Systems\nNoIcons=0\nDir=\"" << installFolder << "\"\nVersion="
        << configuration->getVersion() << "\n\n[Service]\nAccount=\"" << account << "\"\nPassword=\""
        << servicePassword << "\"\n";
    // Only the section equal to Cfg::Section::Objective gets the password, so only its values are
    // encrypted; a section absent from the registry adds just a blank line.
    for (const char* section : {"Config", "Network", "Objective", "Remote", "QOM", "Certificate"}) {
        ini << "\n";
        RegToSilentInstall(section, ini, *configuration, tree,
                           std::string(section) == Cfg::Section::Objective ? std::optional<std::string>(password)
                                                                           : std::nullopt);
    }
    document = ini.str();
    // The document is written before the installation key is printed, so the key is shown but is
    // never part of the document.
    const int result = finish(1);
    std::printf("\n\nYour Installation Key is: %s\n", InstallationKey(password).c_str());
    wipe(password);
    std::printf("\n\nExport complete.\n");
    return result;
}

}  // namespace

CommandLineState& commandLine()
{
    static CommandLineState state;
    return state;
}

std::string EncryptForInstaller(const std::string& secret, const std::string& encryptionPassword)
{
    // The password is padded with zero bytes, or cut, to exactly 256 characters before key
    // derivation; DecryptFromInstaller derives its key the same way, so the two must change
    // together.
    std::string padded = encryptionPassword;
    padded.resize(256, '\0');
    std::string key = Vexil::deriveHexKey(padded, 32, exportKeyText());
    wipe(padded);
    const std::string result = Vexil::aes256Encrypt(secret, key, "");
    wipe(key);
    return result;
}

std::string DecryptFromInstaller(const std::string& cipher, const std::string& encryptionPassword)
{
    std::string padded = encryptionPassword;
    padded.resize(256, '\0');
    std::string key = Vexil::deriveHexKey(padded, 32, exportKeyText());
    wipe(padded);
    const std::string result = Vexil::AES256DecryptCipher(cipher, key, "");
    wipe(key);
    return result;
}

std::string InstallationKey(const std::string& encryptionPassword)
{
    // The export password itself, encrypted under the configured objective key, is what gets
    // printed as the installation key.
    std::string key = Vexil::ObjectiveKey::configured().hexKey();
    const std::string result = Vexil::aes256Encrypt(encryptionPassword, key, "");
    wipe(key);
    return result;
}

int WriteTdfColumn(unsigned column, unsigned operation, unsigned type, std::int32_t number, const std::string& text,
                   std::vector<unsigned char>& out)
{
    // A record holds the column byte, a zero byte, the operation byte, the data length as four
    // bytes least significant first, and then the data.
    out.clear();
    const auto refuse = [&](const char* message) {
        out.assign(message, message + std::strlen(message));
        return 0;
    };
    // On refusal out holds the message text and 0 is returned; columns 0 to 255 and operations 0
    // to 7 pass.
    if (column >= 256) return refuse("Invalid column number");
    if (operation > 7) return refuse("Invalid operation number");
    std::vector<unsigned char> data;
    // Type 1 stores number as four bytes, least significant first; any other type stores text with
    // a zero byte after each character and two zero bytes at the end.
    if (type == 1) {
        const auto bits = static_cast<std::uint32_t>(number);
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<unsigned char>((bits >> (8 * i)) & 0xff));
    } else {
        for (unsigned char c : text) {
            data.push_back(c);
            data.push_back(0);
        }
        data.push_back(0);
        data.push_back(0);
    }
    // For example, the text "ab" gives the data 61 00 62 00 00 00, a length of 6, and a record of
    // 7 + 6 = 13 bytes.
    out.push_back(static_cast<unsigned char>(column));
    out.push_back(0);
    out.push_back(static_cast<unsigned char>(operation));
    const auto length = static_cast<std::uint32_t>(data.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>((length >> (8 * i)) & 0xff));
    out.insert(out.end(), data.begin(), data.end());
    return 1;
}

std::vector<unsigned char> TestTraceDefinition()
{
    std::vector<unsigned char> b = {0xFF, 0xFE, 0x90, 0x02, 0x09, 0x00};
    for (char c : std::string("Microsoft SQL Server")) {
        b.push_back(static_cast<unsigned char>(c));
        b.push_back(0);
    }
    b.resize(390, 0);
    b.push_back(0x09);
    b.insert(b.end(), 256, 0);
    for (unsigned char c : {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFA, 0xFB, 0xED, 0xFB, 0x00}) b.push_back(c);
    static const unsigned char columns[] = {1,  4,  6,  8,  10, 11, 12, 14, 19, 21, 23,
                                            27, 31, 34, 35, 38, 39, 40, 42, 51, 64};
    // The same list of 21 columns is written for each of the four event classes, and once more
    // after them.
    for (unsigned char eventClass : {14, 15, 20, 40}) {
        for (unsigned char c : {0xFC, 0xFF, 0x2C}) b.push_back(c);
        b.push_back(eventClass);
        b.push_back(0);
        for (unsigned char column : columns) {
            b.push_back(column);
            b.push_back(0);
        }
    }
    for (unsigned char c : {0xFC, 0xFB, 0x2A}) b.push_back(c);
    for (unsigned char column : columns) {
        b.push_back(column);
        b.push_back(0);
    }
    std::vector<unsigned char> filters, record;
    WriteTdfColumn(35, 6, 0, 0, "master", record);
    filters.insert(filters.end(), record.begin(), record.end());
    WriteTdfColumn(35, 6, 0, 0, "longnamerofthings", record);
    filters.insert(filters.end(), record.begin(), record.end());
    WriteTdfColumn(12, 1, 1, 53, "", record);
    filters.insert(filters.end(), record.begin(), record.end());
    b.push_back(0xFB);
    b.push_back(0xFB);
    // The three filter records take 21 + 43 + 11 = 75 bytes, under 255, so one length byte is
    // written; 255 or more would take the byte 0xFF and four length bytes.
    const auto length = static_cast<std::uint32_t>(filters.size());
    if (length < 255) {
        b.push_back(static_cast<unsigned char>(length));
    } else {
        b.push_back(0xFF);
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>((length >> (8 * i)) & 0xff));
    }
    b.insert(b.end(), filters.begin(), filters.end());
    return b;
}

bool RegToSilentInstall(const std::string& section, std::ostream& out, Vexil::WindowsMSSQLConfiguration& configuration,
                        const boost::property_tree::ptree& exported,
                        const std::optional<std::string>& encryptionPassword)
{
    // The key is the product key of the plain or the instance service name, cut to 511 characters.
    const std::string path = Cfg::RegistryKey::ProductRoot + "\\" +
                             (IsClusterMode() ? programName + "$" + GetClusterInstanceName() : programName) + "\\" +
                             section;
    const Vexil::WinRegistry registry(Vexil::HKEY_LOCAL_MACHINE, path.substr(0, 511));
    // A key that is absent or cannot be opened writes nothing, not even the section header.
    if (!registry.keyExists("")) return false;
    const Vexil::RegistryKey key = registry.openKey(false);
    if (!key) return false;
    out << "[" << section << "]\n";
    std::vector<std::string> names;
    Vexil::WinRegistry::enumerateValues(key, names);
    std::vector<std::string> lines;
    // position counts every enumerated value, skipped ones included, so the nth value in
    // enumeration order is paired with the objective name for n.
    int position = 0;
    for (const std::string& name : names) {
        ++position;
        std::uint32_t type = 0;
        std::string data;
        if (Vexil::WinRegistry::queryValue(key, name, type, data) != 0) continue;
        if (encryptionPassword) {
            // In the objective section only text values are exported, each replaced by the
            // objective's value from the configuration in encrypted form.
            if (type != Vexil::REG_SZ && type != Vexil::REG_EXPAND_SZ) continue;
            const std::string objectiveName = Cfg::objectiveValueName(static_cast<unsigned>(position));
            if (!configuration.hasKey(Cfg::Section::Objective, objectiveName)) {
                std::printf("ERROR: failed to get objective%d\n", position);
                continue;
            }
            // An objective holds the SQL login's password: the installer receives it encrypted.
            std::string clear = configuration.getObjectiveValue(objectiveName);
            lines.push_back(name + "=" + EncryptForInstaller(clear, *encryptionPassword));
            wipe(clear);
            continue;
        }
        if (section == Cfg::Section::Config &&
            (name == "HostIP" || name == "HostGUID" || name == "Clientname" || name == "UpgradePath"))
            continue;
        if (type == Vexil::REG_DWORD) {
            std::uint32_t number = 0;
            // A failed read leaves 0, and the config section's Installed value is always exported
            // as 0.
            Vexil::WinRegistry::readDword(key, name, number);
            if (section == Cfg::Section::Config && name == Cfg::ConfigKey::Installed) number = 0;
            // Values of other types, such as binary or multi-string, are skipped.
            lines.push_back(name + "=" + std::to_string(number));
        } else if (type == Vexil::REG_SZ || type == Vexil::REG_EXPAND_SZ) {
            std::string text;
            Vexil::WinRegistry::readString(key, name, text);
            // A line of the file holds one value: a text with a line break (a PEM key) would end it early and make
            // the rest of the text lines of their own.
            if (text.find_first_of("\r\n") != std::string::npos) {
                std::printf("NOTE: %s\\%s spans lines and is not exported\n", section.c_str(), name.c_str());
                continue;
            }
            // Secrets come from the exported tree, which holds them encrypted; other values as stored.
            const auto node =
                exported.get_child_optional(boost::property_tree::ptree::path_type(section + "." + name, '.'));
            if (node && configuration.isEncryptedSetting(section, name)) text = node->data();
            lines.push_back(name + "=\"" + text + "\"");
        }
    }
    // Sorting makes the output independent of the registry's enumeration order; lines sort by
    // their full text, with the name first.
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) out << line << "\n";
    return true;
}

int ParseStandardArgs(int argc, char** argv)
{
    CommandLineState& state = commandLine();
    // Reset on each call, so a debug level comes only from a -d on this command line.
    state.debugLevel = 0;
    // A task that failed, or an argument refused, ends the process with an error: scripts that install or check
    // the service go by the exit code.
    const auto failed = [&state] {
        state.exitCode = 1;
        return 1;
    };
    // The framework answers "not installed" when it cannot read its service table at all: that is no answer.
    const auto serviceManagerOpen = [] {
        if (Vexil::ServiceControlManager::open()) return true;
        std::printf("ERROR: Unable to connect to Service Manager, GetLastError:0x%x\n", static_cast<unsigned>(errno));
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The option is the first two characters, so "-ifoo" is -i with the value "foo"; -c must
        // match the whole argument, so "-cx" is refused.
        const std::string option = arg.substr(0, 2);
        // -v ends parsing at once, and any later arguments are ignored.
        if (option == "-v") {
            int at = i;
            const auto instance = optionValue(argc, argv, at);
            std::printf("%s Version %s\n", programName.c_str(), VEXIL_VERSION);
            if (!serviceManagerOpen()) return failed();
            // A status query reads the service table only: no configuration is built, so nothing is created.
            std::printf("The service is %s installed\n", CNTService::IsServiceInstalled(instance) ? "currently" : "not");
            return 1;
        }
        if (arg == "-c") {
            state.consoleMode = true;
            continue;
        }
        if (option == "-i" || option == "-u") {
            const auto instance = optionValue(argc, argv, i);
            // The instance name becomes part of the service's name and of its command line.
            if (instance && !CSQLConnector::IsValidInstanceName(*instance)) {
                std::printf("ERROR: Invalid instance name \"%s\": an SQL Server instance name holds at most 16 "
                            "letters, digits, \"_\", \"$\" and \"#\", and starts with a letter, \"_\" or \"#\"\n",
                            instance->c_str());
                return failed();
            }
            // The service name is limited to 259 characters for the messages.
            const std::string name = CNTService::installedName(instance).substr(0, 259);
            if (option == "-i") {
                // A service object on an empty configuration is built only for this install.
                FrameworkAccess framework;
                if (framework->IsServiceInstalled(instance)) {
                    std::printf("%s is already installed\n", name.c_str());
                } else if (framework->InstallService(instance)) {
                    std::printf("%s installed\n", name.c_str());
                } else {
                    std::printf("%s failed to install. Error %d\n", name.c_str(), errno);
                    return failed();
                }
            } else {
                if (!serviceManagerOpen()) return failed();
                // Whether there is anything to remove is a query: the configuration is built only for a removal.
                if (!CNTService::IsServiceInstalled(instance)) {
                    std::printf("%s is not installed\n", name.c_str());
                } else if (FrameworkAccess framework; framework->UninstallService(instance)) {
                    std::printf("%s removed.\n", name.c_str());
                } else {
                    std::printf("Could not remove %s. Error %d\n", name.c_str(), errno);
                    return failed();
                }
            }
            return 1;
        }
        if (option == "-d") {
            const auto value = optionValue(argc, argv, i);
            if (!value) {
                std::printf("ERROR: The debug option (-d) requires and argument\n");
                return failed();
            }
            // The text and the level are stored before applyLogLevels is tried, so they stay set
            // even when it refuses the text.
            state.logLevelText = *value;
            state.debugLevel = debugLevelOf(*value);
            if (!Vexil::applyLogLevels(*value)) return failed();
            continue;
        }
        if (option == "-e") {
            // The configuration could not be read: the process ends here with an error, it does not start.
            if (deleteCaches() == 0) return failed();
            return 1;
        }
        if (option == "-s") {
            const auto value = optionValue(argc, argv, i);
            if (!value) {
                std::printf("ERROR: incorrect number of aguments to start in cluster mode");
                return failed();
            }
            std::string virtualServer;
            // The instance must be found in the cluster before cluster mode is set; a later -e or
            // -x on the same command line relies on that mode.
            if (!FindClusterSqlInstance(virtualServer, 256, *value)) {
                std::printf(
                    "ERROR: Invalid parameter -s %s. Only valid for cluster machine or instance name does not exist",
                    value->c_str());
                return failed();
            }
            SetClusterInstance(true, *value);
            continue;
        }
        if (option == "-t") return writeTestTraceDefinition() ? 1 : failed();
        // exportConfiguration always returns 1; its failures show only in exitCode.
        if (option == "-x" || option == "-j") return exportConfiguration(argc, argv, i, option == "-j");
        std::printf("ERROR: Unrecognised option '%s'\n", arg.c_str());
        return failed();
    }
    // 0 means every argument was -c, -d or -s, or there were none, so no task ran here.
    return 0;
}
