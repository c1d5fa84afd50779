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

    // Creates the folder and any missing parents with mode 0700. False when it cannot (errno tells why); below the
    // root also when a folder on the way is a link, as openFolder refuses it.
    static bool makePrivateDirectory(const std::string& path);

    // Opens a folder to create or open files in (O_DIRECTORY, for the *at calls), making missing folders 0700 when
    // asked. Below the root no folder on the way from the root is reached through a symbolic link: a link there may
    // lead anywhere, out of the root too, and the registry store, the logs and every file the programs make below
    // the root refuse it alike. A folder outside the root is opened as given, though not through a link at its last
    // name. -1 with errno (ELOOP for a link) and, when asked, the reason as a text naming the folder.
    static int openFolder(const std::string& path, bool create, std::string* reason = nullptr);
};

}  // namespace Vexil
