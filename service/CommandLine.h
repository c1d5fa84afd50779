#pragma once
// The command line of VexilMSSQL: -c (foreground), -d (log levels) and -s (clustered instance) set up the normal
// start; every other option is a one-off task that prints its result and ends the process (version, install,
// remove, cache deletion, test trace definition file, export for a silent installation).

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace Vexil {
class WindowsMSSQLConfiguration;
}

// What the parser leaves for the start-up.
struct CommandLineState {
    bool consoleMode = false;
    std::string logLevelText;
    int debugLevel = 0;
    // The exit code of the process when a one-off task ended it: 0 when it did what it was asked, 1 when it failed
    // or an argument was refused.
    int exitCode = 0;
};
CommandLineState& commandLine();

// 0: start the service; 1: a one-off task ran or an argument was refused (the process ends).
int ParseStandardArgs(int argc, char** argv);

// One filter record of a trace definition file into out; length gets its size. 0 (with the message in out) for a
// column of 256 or more or an operation above 7.
int WriteTdfColumn(unsigned column, unsigned operation, unsigned type, std::int32_t number, const std::string& text,
                   std::vector<unsigned char>& out);
// The test trace definition file, byte for byte.
std::vector<unsigned char> TestTraceDefinition();

// One section of the silent-install INI text. encryptionPassword is given for the section "Objective", whose
// lines are then encrypted with it. False (nothing written) when the section's key does not exist.
bool RegToSilentInstall(const std::string& section, std::ostream& out, Vexil::WindowsMSSQLConfiguration& configuration,
                        const boost::property_tree::ptree& exported,
                        const std::optional<std::string>& encryptionPassword);

// The installer's encrypted-value text of a secret under the encryption password.
std::string EncryptForInstaller(const std::string& secret, const std::string& encryptionPassword);
// The secret of an encrypted-value text made by EncryptForInstaller; empty when the password does not open it.
std::string DecryptFromInstaller(const std::string& cipher, const std::string& encryptionPassword);
// The installation key: the encryption password encrypted under the installer library's key.
std::string InstallationKey(const std::string& encryptionPassword);
