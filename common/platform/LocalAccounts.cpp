/*
 * Reports local group membership from the system's group and user databases, and the computer name
 * from the local host name. A group's members are its listed members plus every user whose primary
 * group it is, merged in a set, so each appears once and in sorted order, then reported as
 * machine\name of type SidTypeUser. system() creates a new instance on each call.
 */
#include "common/platform/LocalAccounts.h"

#include "common/platform/PlatformRoot.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>

namespace Vexil {

namespace {

// Group records are small; a record that needs more than this is refused rather than grown without end.
constexpr std::size_t maxRecordBuffer = 1024 * 1024;

class SystemAccounts : public LocalAccounts {
public:
    std::uint32_t groupMembers(const std::string& group, std::vector<LocalGroupMember>& members) const override
    {
        members.clear();
        std::string machine;
        // The return value is ignored, so an empty host name yields members of the form "\name".
        computerName(machine);

        std::vector<char> buffer(16 * 1024);
        struct group record{};
        struct group* found = nullptr;
        int rc = 0;
        // The buffer doubles on ERANGE from 16 KiB up to 1 MiB, after which a still-too-small
        // buffer is reported as NET_ERROR_MORE_DATA.
        while ((rc = ::getgrnam_r(group.c_str(), &record, buffer.data(), buffer.size(), &found)) == ERANGE &&
               buffer.size() < maxRecordBuffer)
            buffer.resize(buffer.size() * 2);
        if (rc == ERANGE) return NET_ERROR_MORE_DATA;
        if (rc == EACCES || rc == EPERM) return NET_ERROR_ACCESS_DENIED;
        // A return of 0 with found left null means the group does not exist.
        if (rc != 0 || !found) return NET_ERROR_NO_SUCH_ALIAS;

        std::set<std::string> names;
        for (char** member = record.gr_mem; member && *member; ++member) names.insert(*member);
        {
            // Users whose primary group it is belong to it too; the user database's iteration is process-wide.
            static std::mutex iteration;
            std::lock_guard<std::mutex> lock(iteration);
            std::vector<char> userBuffer(16 * 1024);
            struct passwd user{};
            struct passwd* next = nullptr;
            ::setpwent();
            while (true) {
                int urc = ::getpwent_r(&user, userBuffer.data(), userBuffer.size(), &next);
                // The user buffer grows the same way, and an entry still too large past 1 MiB ends
                // the walk, keeping the members found so far.
                if (urc == ERANGE && userBuffer.size() < maxRecordBuffer) {
                    userBuffer.resize(userBuffer.size() * 2);
                    continue;
                }
                if (urc != 0 || !next) break;
                if (user.pw_gid == record.gr_gid) names.insert(user.pw_name);
            }
            ::endpwent();
        }
        for (const std::string& name : names) members.push_back({machine + "\\" + name, SidTypeUser});
        return NERR_Success;
    }

    bool computerName(std::string& name) const override
    {
        name = PlatformRoot::localHostName();
        return !name.empty();
    }
};

}  // namespace

std::shared_ptr<const LocalAccounts> LocalAccounts::system() { return std::make_shared<SystemAccounts>(); }

}  // namespace Vexil
