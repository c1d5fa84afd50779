#pragma once
// Local groups and accounts of this machine as the network management interface reports them, over the system's
// group and user database. An interface so that tests can hand the callers the groups of another machine.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Vexil {

// The local group listing's results, with their Windows values.
inline constexpr std::uint32_t NERR_Success = 0;
inline constexpr std::uint32_t NET_ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t NET_ERROR_MORE_DATA = 234;
inline constexpr std::uint32_t NET_ERROR_NO_SUCH_ALIAS = 1376;
inline constexpr std::uint32_t NERR_InvalidComputer = 2351;

// Kinds of account of a member, with the Windows values.
inline constexpr int SidTypeUser = 1;
inline constexpr int SidTypeGroup = 2;
inline constexpr int SidTypeWellKnownGroup = 5;

struct LocalGroupMember {
    std::string domainAndName;  // MACHINE\name
    int kind = SidTypeUser;
};

class LocalAccounts {
public:
    virtual ~LocalAccounts() = default;

    // Every member of the local group: NERR_Success, NET_ERROR_MORE_DATA (a part was listed), or an error.
    virtual std::uint32_t groupMembers(const std::string& group, std::vector<LocalGroupMember>& members) const = 0;

    // The machine's NetBIOS name; false when it cannot be read.
    virtual bool computerName(std::string& name) const = 0;

    // The groups of this machine: the system's group database, members by name and by primary group.
    static std::shared_ptr<const LocalAccounts> system();
};

}  // namespace Vexil
