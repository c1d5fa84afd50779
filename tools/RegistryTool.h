#pragma once
// The registry tool (vexilreg): query, add, delete, export and import keys of a host's registry store, in the
// manner of the Windows registry tools.

#include <iosfwd>
#include <string>
#include <vector>

namespace Vexil {

class RegistryTool {
public:
    // Runs one command line (without the program name). Returns the exit code: 0 success, 1 failure.
    int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

    static std::string usage();
};

}  // namespace Vexil
