#pragma once
// Starts a downloaded installer: an argument vector (no shell), its own process group, the given working folder,
// no descriptor of the agent but the standard ones (on /dev/null), the agent's environment. The agent does not
// wait for it: it is expected to replace the agent. Its end is collected in the background.

#include <string>
#include <vector>

namespace Vexil {

// False with the system's text of the error when it cannot be started.
bool startInstallerProcess(const std::vector<std::string>& arguments, const std::string& folder, std::string& failure);

}  // namespace Vexil
