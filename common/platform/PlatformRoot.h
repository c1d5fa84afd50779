#pragma once
// Where the platform stand-ins keep their state: one system root, one folder per host below it.

#include <string>

namespace Vexil {

class PlatformRoot {
public:
    // VEXIL_SYSTEM_ROOT, or /var/lib/vexil, resolved once to the folder it really lies in (through any link).
    static std::string systemRoot();

    // VEXIL_HOST_NAME, or the machine's name; upper-case, short (up to the first ".").
    static std::string localHostName();

    // A host name as a folder name: leading "\\" and the domain part dropped, upper-cased; an IPv4 address is
    // kept whole. Empty when the name is not a plain host name (it names a folder, so nothing but letters,
    // digits, "-" and "_").
    static std::string normaliseHostName(const std::string& name);

    // True when the name (after normalising) is the local host, or empty.
    static bool isLocalHost(const std::string& name);

    // <root>/hosts/<HOST>, or empty for a name that is not a plain host name. Creates nothing.
    static std::string hostDirectory(const std::string& host);

    // Creates the folder and any missing parents with mode 0700. False when it cannot.
    static bool makePrivateDirectory(const std::string& path);
};

}  // namespace Vexil
