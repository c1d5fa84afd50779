// The permission tool the installer ships beside the agent ("SetACL.exe"), as it stands here: it records its
// arguments in "setACL.log" beside itself and gives the registry store of the named host the permission the access
// entry stands for (full control of the service account: the store is kept to its owner, mode 0600).
//
//     setACL -on "\\NODE\hklm\Software\Quarrow Systems\VexilMSSQL" -ot reg -actn ace -ace "n:ACCOUNT;p:full"
//
// Exit code 0 when applied, 1 for arguments it does not understand, 2 when the host's registry is not there.

#include "common/CommonFunctions.h"
#include "common/platform/PlatformRoot.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        // Owner-only, never through a link nor into a file that has another name as well.
        const int fd = Vexil::openPrivateAppend(self.parent_path().string(), "setACL.log");
        std::string line;
        for (std::size_t i = 0; i < args.size(); ++i) line += (i ? "\t" : "") + args[i];
        line += "\n";
        if (fd >= 0) {
            for (std::size_t done = 0; done < line.size();) {
                const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        }
    }
    if (args.size() != 8 || args[0] != "-on" || args[2] != "-ot" || args[3] != "reg" || args[4] != "-actn" ||
        args[5] != "ace" || args[6] != "-ace" || args[7].rfind("n:", 0) != 0 ||
        args[7].size() < 9 || args[7].compare(args[7].size() - 7, 7, ";p:full") != 0) {
        std::fprintf(stderr, "setACL: unsupported arguments\n");
        return 1;
    }
    const std::string& object = args[1];
    if (object.rfind("\\\\", 0) != 0) return 1;
    const std::string node = object.substr(2, object.find('\\', 2) - 2);
    const std::string host = node == "127.0.0.1" || Vexil::PlatformRoot::isLocalHost(node)
                                 ? Vexil::PlatformRoot::localHostName()
                                 : Vexil::PlatformRoot::normaliseHostName(node);
    const std::string folder = Vexil::PlatformRoot::hostDirectory(host);
    const std::string store = folder + "/registry.db";
    // The store itself, never a link's target nor a file that has another name as well.
    const int fd = folder.empty() ? -1 : ::open(store.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    const bool applied = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                         ::fchmod(fd, 0600) == 0;
    if (fd >= 0) ::close(fd);
    if (!applied) {
        std::fprintf(stderr, "setACL: no registry for %s\n", node.c_str());
        return 2;
    }
    return 0;
}
