// The expansion of role and group items of a user list: server roles read over a connection of their own, domain
// groups from the directory, local groups from this machine.

#include "collector/OdbcSupport.h"
#include "collector/CSQLConnector.h"
#include "collector/DirectoryLookup.h"
#include "collector/MultiWildMatch.h"

#include "common/Logging.h"
#include "common/platform/DomainInfo.h"
#include "common/platform/LocalAccounts.h"
#include "common/platform/WideText.h"

#include <sql.h>
#include <sqlext.h>

#include <cstdio>
#include <cwctype>

// Expands role and group items of a user list into individual logins, and enters a notice into the
// same list for each failure. RoleEval opens its own ODBC connection from the connector's
// connection strings and picks a query by server major version. It recurses into member roles and
// hands member groups to GroupEval. GroupEval parses a group reference, resolves its domain, and
// expands it through ListDomainGroupMembers or ListLocalGroupMembers, which can call GroupEval
// again. A per-thread depth counter bounds all of this recursion, and a visited map stops a role
// from being read twice within one item.
VEXIL_FILE_LOGGER()

namespace {

const char* const channel = "SQLConnector";

// GroupEval cuts a group reference to this many UTF-16 units before it splits off the filter and
// domain.
constexpr std::size_t maxGroupReference = 519;
// A role member is a server principal name (128 UTF-16 units): room for it in UTF-8, and a terminator.
constexpr std::size_t memberBufferSize = 128 * 4 + 1;
// Only the first character of the member type column is tested (R, G, or anything else).
constexpr std::size_t typeBufferSize = 10;
// Roles in roles and groups in local groups are followed this deep at most.
constexpr int maxExpansionDepth = 100;
// Shared by RoleEval and GroupEval, including recursion that passes through ListLocalGroupMembers;
// it is per thread, so expansions on other threads do not add to it.
thread_local int expansionDepth = 0;

// Raises the depth for the lifetime of one RoleEval or GroupEval call and lowers it again on every
// return path, including the early ones.
struct DepthGuard {
    DepthGuard() { ++expansionDepth; }
    ~DepthGuard() { --expansionDepth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

// Ends in "where " so RoleEval can append the role column test; isntname and isntgroup/isntuser
// map each login to S, G or U.
const char* const rolesQuery2000 =
    "SELECT name as [User],case when isntname!=1 then 'S' when isntgroup=1 then 'G' when isntuser=1 then 'U' end as "
    "type from dbo.syslogins where ";
// Used when the role name is empty; every login is typed S, so none is expanded further.
const char* const allLogins2000 = "SELECT name as [User],'S' as type from dbo.syslogins";
// The role name is a bound parameter.
const char* const roleMembers =
    "SELECT SUSER_NAME(SRoleMembers.member_principal_id) AS [User], sp.type FROM sys.server_role_members as "
    "SRoleMembers left join sys.server_principals as sp on SUSER_NAME(SRoleMembers.member_principal_id) = sp.name "
    "where SUSER_NAME(SRoleMembers.role_principal_id) = ?;";
const char* const allPrincipals = "SELECT * FROM sys.server_principals;";

// Compares copies of both strings after lowercasing each; b must not be null.
bool equalsNoCase(const std::u16string& a, const char16_t* b)
{
    std::u16string x = a, y = b;
    toLowerWide(x);
    toLowerWide(y);
    return x == y;
}

// Rejoins a nested member with the item's filter, for example "sysadmin" and "j*" give
// "sysadmin:j*". An empty filter leaves the name alone, so the nested call finds no colon.
std::u16string withFilter(const std::u16string& name, const std::u16string& filter)
{
    return filter.empty() ? name : name + u":" + filter;
}

// Strips every trailing CR and LF, so "x\r\n" becomes "x" and a notice stays a single-line key.
std::string withoutLineEnd(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

// When no accounts object is set, the group code falls back to LocalAccounts::system().
void CSQLConnector::SetLocalAccounts(std::shared_ptr<const Vexil::LocalAccounts> accounts)
{
    localAccounts_ = std::move(accounts);
}

// Tries each driver index from 0 up to driverCount - 1 and returns the last GroupCheckAndEnum
// result, which is 0 if driverCount is 0. It stops early once a role connection succeeds or no
// role connection was attempted.
int CSQLConnector::TryConnectWithDrivers(LoginSet& logins, const std::string& server, const std::string& database,
                                         const std::string& user, const std::string& password)
{
    groupCheckMode_ = true;
    int result = 0;
    for (int driver = 0; driver < driverCount; ++driver) {
        // The connector's own port: an instance on another port is reached there too.
        BuildConnectionString(connectionString_, maskedConnectionString_, server, database, driver, user, password,
                              port_);
        // Reset before each attempt so that the flags reflect only this driver's RoleEval calls.
        retryConnect_ = true;
        roleConnectTried_ = false;
        result = GroupCheckAndEnum(&logins);
        // No role item means no connection to try: the other drivers would give the same answer.
        if (!retryConnect_ || !roleConnectTried_) return result;
    }
    return result;
}

// Connects, reads the role's members, and enters them into logins. A failed step enters a notice
// and ends the call, but entries already made stay in the list.
void RoleEval(CSQLConnector& c, const std::u16string& role, LoginSet& logins, LoginSet& visited)
{
    // With no connection string built there is nothing to connect with, so the call returns
    // without a notice.
    if (c.connectionString_.empty()) return;
    // Checked before the guard is made: the first call sees 0, so at most 100 nested calls run and
    // the 101st enters this notice instead.
    if (expansionDepth >= maxExpansionDepth) {
        logins[u"{" + role + u"} ERROR: roles nested too deeply"] = 0;
        return;
    }
    DepthGuard depth;

    // Splits at the first colon, so "sysadmin:j*" gives the name "sysadmin" and the filter "j*".
    // The filter is carried to every nested member.
    std::u16string name = role, filter;
    if (auto colon = name.find(u':'); colon != std::u16string::npos) {
        filter = name.substr(colon + 1);
        name.resize(colon);
    }
    // An empty name passes this check; it selects all logins or all principals below.
    for (char16_t ch : name) {
        if (!std::iswalpha(static_cast<wint_t>(ch))) {
            const std::string notice =
                "[" + Vexil::toNarrow(name) + "] ERROR: Only alphabetic characters allowed for role";
            VLOG(Vexil::Severity::debug, channel) << notice;
            logins[Vexil::toWide(notice)] = 0;
            return;
        }
    }
    // A role met again within one item (roles in roles) is not read twice.
    std::u16string mark = u"{" + name + u"}";
    // Lowercased so that "SysAdmin" and "sysadmin" share one mark.
    toLowerWide(mark);
    if (visited.count(mark)) return;
    visited[mark] = 1;

    Vexil::OdbcHandles h;
    const std::string& masked = c.maskedConnectionString_;
    // A failed step enters the check's text for it as a notice.
    auto failed = [&](SQLRETURN rc, const char* step, SQLHANDLE handle, short type) {
        if (rc != SQL_ERROR && rc != SQL_INVALID_HANDLE) return false;
        const std::string stepText = std::string(step) + masked + "]";
        logins[Vexil::toWide(withoutLineEnd(c.FailureText(rc, stepText, handle, type, false)))] = 0;
        return true;
    };

    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h.env);
    if (failed(rc, "Allocating Environment Handle [ ", nullptr, SQL_HANDLE_ENV)) return;
    rc = SQLSetEnvAttr(h.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (failed(rc, " Setting environment to ODBC v3 [ ", h.env, SQL_HANDLE_ENV)) return;
    rc = SQLAllocHandle(SQL_HANDLE_DBC, h.env, &h.dbc);
    if (failed(rc, " Allocating connection handle [ ", h.env, SQL_HANDLE_ENV)) return;
    // Sets a 5-second login timeout; the result is not checked.
    SQLSetConnectAttr(h.dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(5), 0);

    VLOG(Vexil::Severity::debug, channel) << "[RoleEval] conectionstring : " << masked;
    // Set before the length check and the connect, so a failed connect still counts as tried, and
    // TryConnectWithDrivers moves on while retryConnect_ stays true.
    c.roleConnectTried_ = true;
    // The length is cast to SQLSMALLINT below, so longer strings end the call without a notice.
    if (c.connectionString_.size() > 0x7fff) return;
    rc = SQLDriverConnect(h.dbc, nullptr, (SQLCHAR*)c.connectionString_.c_str(),
                          static_cast<SQLSMALLINT>(c.connectionString_.size()), nullptr, 0, nullptr,
                          SQL_DRIVER_NOPROMPT);
    if (failed(rc, " Connecting to database [ ", h.dbc, SQL_HANDLE_DBC)) return;
    h.connected = true;
    // The group check learns from this that the connection string it built reaches the server.
    c.retryConnect_ = false;

    char version[CSQLConnector::maxVersionText + 1] = {0};
    SQLSMALLINT versionLength = 0;
    rc = SQLGetInfo(h.dbc, SQL_DBMS_VER, version, sizeof version, &versionLength);
    if (failed(rc, " Determining MSSQL version [ ", h.dbc, SQL_HANDLE_DBC)) return;
    c.dbmsVersion_ = version;
    int major = 0, minor = 0, build = 0;
    // For example, "15.00.2000" gives 15, 0 and 2000. Fewer than three numbers enters a
    // FailureText notice with code -1.
    if (std::sscanf(version, "%d.%d.%d", &major, &minor, &build) != 3) {
        VLOG(Vexil::Severity::info, channel) << "[" << masked << "] : Unable to extract database version";
        logins[Vexil::toWide(withoutLineEnd(c.FailureText(-1, masked, nullptr, SQL_HANDLE_DBC, false)))] = 0;
        return;
    }
    c.versionMajor_ = major;
    c.versionMinor_ = minor;
    c.versionBuild_ = build;

    rc = SQLAllocHandle(SQL_HANDLE_STMT, h.dbc, &h.stmt);
    if (failed(rc, " Allocating statement handle [ ", h.dbc, SQL_HANDLE_DBC)) return;

    std::string query;
    std::u16string parameter;
    SQLLEN parameterLength = 0;
    // Version 8 and earlier: for example, role "sysadmin" appends "[sysadmin]=1" to
    // rolesQuery2000.
    if (major <= 8) {
        // The role is a column of syslogins: an identifier of letters only, quoted.
        query = name.empty() ? allLogins2000 : rolesQuery2000 + ("[" + Vexil::toNarrow(name) + "]=1");
    } else if (name.empty()) {
        query = allPrincipals;
    } else {
        // parameter and parameterLength are declared outside this branch so they stay alive until
        // the execute. The column size is in characters and the length in bytes: "sysadmin" gives
        // 8 and 16.
        query = roleMembers;
        parameter = name;
        parameterLength = static_cast<SQLLEN>(parameter.size() * sizeof(char16_t));
        rc = SQLBindParameter(h.stmt, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, parameter.size(), 0,
                              parameter.data(), parameterLength, &parameterLength);
        if (failed(rc, " Enum role members [ ", h.stmt, SQL_HANDLE_STMT)) return;
    }
    rc = c.Await(h.stmt, [&] {
        return SQLExecDirect(h.stmt, (SQLCHAR*)query.c_str(), static_cast<SQLINTEGER>(query.size()));
    });
    if (failed(rc, " Enum role members [ ", h.stmt, SQL_HANDLE_STMT)) return;

    char member[memberBufferSize] = {0};
    char type[typeBufferSize] = {0};
    SQLLEN memberLength = 0, typeLength = 0;
    // Both columns are bound by position and refilled on each fetch, with their lengths reported
    // through memberLength and typeLength.
    rc = SQLBindCol(h.stmt, 1, SQL_C_CHAR, member, sizeof member, &memberLength);
    if (failed(rc, " Bind 1st column (EnumMember) [ ", h.stmt, SQL_HANDLE_STMT)) return;
    rc = SQLBindCol(h.stmt, 2, SQL_C_CHAR, type, sizeof type, &typeLength);
    if (failed(rc, " Bind 2nd column (MemberType) [ ", h.stmt, SQL_HANDLE_STMT)) return;

    while (true) {
        // Cleared before every fetch, so a row that leaves a buffer untouched reads as empty.
        member[0] = 0;
        type[0] = 0;
        rc = c.Await(h.stmt, [&] { return SQLFetch(h.stmt); });
        // SQL_NO_DATA ends the loop quietly; any other failure is logged and also ends it.
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
            if (rc != SQL_NO_DATA) {
                const std::string text = c.OdbcErrorText(rc, "EnumRoleMembers (fetchscroll)", h.stmt, SQL_HANDLE_STMT);
                VLOG(Vexil::Severity::error, channel) << withoutLineEnd(text);
            }
            break;
        }
        // NULL or empty member names are skipped.
        if (memberLength == SQL_NULL_DATA || member[0] == 0) continue;
        // A length equal to or beyond the buffer means the name was cut: the 513-byte buffer holds
        // at most 512 bytes plus a terminator.
        if (memberLength >= static_cast<SQLLEN>(sizeof member)) {
            // A cut name would name another login.
            VLOG(Vexil::Severity::warning, channel) << "role MEMBER[1] - name longer than " << sizeof member - 1
                                                    << " bytes not used";
            continue;
        }
        // A member with no matching principal in the left join has NULL type and is entered as a
        // plain member.
        if (typeLength == SQL_NULL_DATA) type[0] = 0;
        VLOG(Vexil::Severity::debug, channel) << "role MEMBER[1] - " << member << " [" << type << "]";
        const std::u16string wideMember = Vexil::toWide(member);
        // A nested role shares visited, so a cycle of roles stops at the second visit.
        if (type[0] == 'R') {
            VLOG(Vexil::Severity::debug, channel) << "Calling RoleEval";
            RoleEval(c, withFilter(wideMember, filter), logins, visited);
        } else if (type[0] == 'G') {
            VLOG(Vexil::Severity::debug, channel) << "Calling GroupEval";
            // A member group gets its own empty visited map instead of the role marks.
            LoginSet fresh;
            GroupEval(c, withFilter(wideMember, filter), logins, fresh);
        } else {
            VLOG(Vexil::Severity::debug, channel) << "role MEMBER[-] - " << member << " [" << type << "] ["
                                                  << Vexil::toNarrow(filter) << "]";
            const bool added = EnterMember(logins, wideMember, filter);
            VLOG(Vexil::Severity::debug, channel) << "role MEMBER[3] - " << member << " [" << type << "] - "
                                                  << (added ? "ADDING TO LIST" : "REJECTING");
        }
    }
}

// Parses "domain\name", "name@dnsdomain" or a bare name, each optionally followed by ":filter",
// and expands the group into logins.
void GroupEval(CSQLConnector& c, const std::u16string& group, LoginSet& logins, LoginSet& visited)
{
    if (expansionDepth >= maxExpansionDepth) {
        logins[u"[" + group + u"] ERROR: groups nested too deeply"] = 0;
        return;
    }
    DepthGuard depth;

    std::u16string reference = group.substr(0, maxGroupReference);
    std::u16string filter;
    // The filter is split off first, so "DOM\grp:x*" leaves the reference "DOM\grp" and the filter
    // "x*".
    if (auto colon = reference.find(u':'); colon != std::u16string::npos) {
        filter = reference.substr(colon + 1);
        reference.resize(colon);
    }
    std::u16string domain, name, flat;
    bool dnsForm = false;
    if (auto slash = reference.find(u'\\'); slash != std::u16string::npos) {
        domain = reference.substr(0, slash);
        name = reference.substr(slash + 1);
        flat = domain;
    } else if (auto at = reference.find(u'@'); at != std::u16string::npos) {
        name = reference.substr(0, at);
        domain = reference.substr(at + 1);
        dnsForm = true;
    } else {
        name = reference;
        domain = c.domainName_;
        flat = c.domainName_;
    }
    // Tells the directory lookup whether domain is a DNS name or a flat name.
    const std::uint32_t nameKind = dnsForm ? Vexil::DS_IS_DNS_NAME : Vexil::DS_IS_FLAT_NAME;
    const Vexil::DomainInfo domains;
    const std::string narrowDomain = Vexil::toNarrow(domain);

    // If the lookup fails, the flat name falls back to "*".
    if (flat.empty()) {
        Vexil::DomainControllerInfo info;
        if (domains.getDcName(narrowDomain, Vexil::DS_RETURN_FLAT_NAME | nameKind | Vexil::DS_ONLY_LDAP_NEEDED, info) ==
            0) {
            flat = Vexil::toWide(info.domainName);
        } else {
            VLOG(Vexil::Severity::error, channel) << "Failed to get domain information for \"" << narrowDomain
                                                  << "\", defaulting to \"*\"";
            flat = u"*";
        }
    }

    // "." and "BUILTIN", in any case, mean this machine rather than a domain.
    const bool local = equalsNoCase(domain, u".") || equalsNoCase(domain, u"BUILTIN");
    if (!local) {
        // A second lookup fetches the controller's DNS name; if it fails, the group is not entered
        // and only the notice goes into the list.
        Vexil::DomainControllerInfo info;
        const std::uint32_t error =
            domains.getDcName(narrowDomain, Vexil::DS_RETURN_DNS_NAME | nameKind | Vexil::DS_ONLY_LDAP_NEEDED, info);
        if (error != 0) {
            const std::string errorName = Vexil::DomainInfo::errorName(error);
            const std::string notice = "Failed to get domain controller information for \"" + narrowDomain + "\" [" +
                                       (errorName.empty() ? std::to_string(error) : errorName) + "]";
            logins[Vexil::toWide(notice)] = 0;
            VLOG(Vexil::Severity::error, channel) << "Failed to get domain controller information for \"" << notice
                                                  << "\"";
            return;
        }
        std::string controller = info.controllerName;
        while (!controller.empty() && controller.front() == '\\') controller.erase(0, 1);
        // When the listing returns 0, the group reference itself is entered as flat\name with the
        // filter.
        if (ListDomainGroupMembers(c, name, Vexil::toWide(controller), flat, logins, visited, filter) == 0)
            EnterMember(logins, flat + u"\\" + name, filter);
        return;
    }

    // Only a missing group gives 0; access denied and the other failures give -1, and then nothing
    // more is entered.
    if (ListLocalGroupMembers(c, name, logins, visited, filter) == 0) {
        // No such local group: the name stands for one local account.
        std::shared_ptr<const Vexil::LocalAccounts> accounts =
            c.localAccounts_ ? c.localAccounts_ : Vexil::LocalAccounts::system();
        std::string machine;
        // For example, a reference ".\svc" becomes "MACHINE\svc" when the computer name is known,
        // and stays ".\svc" when it is not.
        EnterMember(logins, accounts->computerName(machine) ? Vexil::toWide(machine) + u"\\" + name : reference,
                     filter);
    }
}

// Returns 1 when the listing succeeded or was partial, 0 when no such local group exists, and -1
// on any other status.
std::int32_t ListLocalGroupMembers(CSQLConnector& c, const std::u16string& group, LoginSet& logins, LoginSet&,
                                   const std::u16string& filter)
{
    VLOG(Vexil::Severity::debug, channel) << "ListLocalGroupMembers";
    std::shared_ptr<const Vexil::LocalAccounts> accounts =
        c.localAccounts_ ? c.localAccounts_ : Vexil::LocalAccounts::system();
    std::vector<Vexil::LocalGroupMember> members;
    const std::uint32_t status = accounts->groupMembers(Vexil::toNarrow(group), members);
    VLOG(Vexil::Severity::debug, channel) << "grabbed list of users, sending data";
    std::int32_t result = -1;
    switch (status) {
    case Vexil::NERR_Success:
        VLOG(Vexil::Severity::debug, channel) << "NERR_Success";
        result = 1;
        break;
    case Vexil::NET_ERROR_MORE_DATA:
        // Everything was asked for at once; what came is taken as the whole list rather than asked for again.
        VLOG(Vexil::Severity::debug, channel) << "ERROR_MORE_DATA";
        result = 1;
        break;
    case Vexil::NET_ERROR_NO_SUCH_ALIAS:
        VLOG(Vexil::Severity::debug, channel) << "ERROR_NO_SUCH_ALIAS";
        result = 0;
        break;
    case Vexil::NET_ERROR_ACCESS_DENIED: VLOG(Vexil::Severity::debug, channel) << "ERROR_ACCESS_DENIED"; break;
    case Vexil::NERR_InvalidComputer: VLOG(Vexil::Severity::debug, channel) << "NERR_InvalidComputer"; break;
    default: VLOG(Vexil::Severity::debug, channel) << "Local group listing failed: " << status; break;
    }
    // Runs whatever the status was, so members returned with an error status are still used.
    // Member groups, including well-known groups, are expanded through GroupEval under the shared
    // depth limit; every other kind is entered directly.
    for (const Vexil::LocalGroupMember& m : members) {
        VLOG(Vexil::Severity::debug, channel) << "Local MEMBER - " << m.domainAndName << " (" << m.kind << ")";
        const std::u16string member = Vexil::toWide(m.domainAndName);
        if (m.kind == Vexil::SidTypeGroup || m.kind == Vexil::SidTypeWellKnownGroup) {
            LoginSet fresh;
            GroupEval(c, withFilter(member, filter), logins, fresh);
        } else {
            EnterMember(logins, member, filter);
        }
    }
    VLOG(Vexil::Severity::debug, channel) << "finished ShowThisLocalGroupMembers";
    return result;
}
