// The older agent library's user filter: an objective's user list expanded through server roles (over ODBC),
// local groups and directory groups into a flat set of lower-case account names; and its ODBC error report.

#include "installer/VexilUtility.h"

#include "collector/OdbcSupport.h"
#include "collector/CSQLConnector.h"
#include "collector/ConnectorHostFacts.h"
#include "common/platform/WideText.h"
#include "installer/OlderWildMatch.h"

#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <cwctype>
#include <strings.h>

// The program's group walk (declared as a friend of the connector).
void GroupEval(CSQLConnector& connector, const std::u16string& group, LoginSet& logins, LoginSet& visited);

namespace {

// RoleEval refuses a call, returning 9, once this many calls are active. A role that lists itself
// as a member therefore stops after 32 nested calls.
constexpr int maxRoleDepth = 32;
// Counts the RoleEval calls that are active right now. It is shared by every utility object and is
// raised and lowered only by the Depth guard in RoleEval.
int roleDepth = 0;


// The facts the group walk needs, as the utility found them when it was built.
class UtilityFacts : public Vexil::ConnectorHostFacts {
public:
    // Holds the domain that the utility found. The walk reads it back as its primary domain flat
    // name.
    explicit UtilityFacts(std::u16string domain) : domain_(std::move(domain)) {}
    // Hands back the held domain with error 0. An empty domain is reported as not found by
    // returning false.
    bool primaryDomainFlatName(std::u16string& name, std::uint32_t& error) const override
    {
        name = domain_;
        error = 0;
        return !domain_.empty();
    }
    // Reports found with an empty account for any service asked about, and leaves the error
    // argument untouched.
    AccountLookup serviceStartAccount(const std::string&, std::u16string& account, std::uint32_t&) const override
    {
        account.clear();
        return AccountLookup::found;
    }

private:
    std::u16string domain_;
};

// The program's group walk enters a notice for every failed lookup; the older library logs failures and adds
// nothing, so the notices are taken out again here.
void dropFailureNotices(MemberSet& set)
{
    // Entries whose value is 0 are the notices and are erased. erase returns the next iterator, so
    // the loop stays valid while it removes. Names this file adds carry 1 and are kept.
    for (auto it = set.begin(); it != set.end();) it = it->second == 0 ? set.erase(it) : std::next(it);
}

}  // namespace

// Builds two strings from the objective: out is for the driver, and masked is the same text with
// the password replaced by asterisks, for logging. Returns false and leaves both untouched when
// the objective cannot be read. Every value passes through odbcBraced before it joins the
// ';'-separated attributes.
bool VexilUtility::buildConnectionString(int number, std::string& out, std::string& masked) const
{
    ObjectiveSettings objective;
    if (readObjective(number, objective) != 0) return false;
    const std::string server = "driver=SQL Server;server=" + Vexil::odbcBraced(this->server()) + ";";
    const std::string database = "database=" + Vexil::odbcBraced(objective.database) + ";Application Name=VexilMSSQL";
    const std::string user = objective.loginUser;
    // With no login user there is no password to hide, so out and masked are the same text.
    if (user.empty()) {
        out = masked = server + "trusted_connection=yes;" + database;
    } else {
        // A user written in the DOMAIN\name form also gets trusted_connection alongside uid and
        // pwd.
        const std::string trusted = user.find('\\') != std::string::npos ? "trusted_connection=yes;" : "";
        out = server + trusted + "uid=" + Vexil::odbcBraced(user) + ";pwd=" + Vexil::odbcBraced(objective.loginPassword) +
              ";" + database;
        masked = server + trusted + "uid=" + Vexil::odbcBraced(user) + ";pwd=*****;" + database;
    }
    return true;
}

void VexilUtility::expandUserFilter(MemberSet& set, int number)
{
    set.clear();
    std::string masked;
    // RoleEval reads connectionString_, so it is set before the list is walked. When the build
    // fails it is cleared, and every {role} item then adds nothing.
    if (!buildConnectionString(number, connectionString_, masked)) {
        connectionString_.clear();
    } else if (debugLevel > 8) {
        // Only the masked copy is logged: the password never reaches the log.
        log(LogKind::debugLog, "Connection string is: %s", masked.c_str());
    }
    ObjectiveSettings objective;
    // The objective is read again for its user list. If it cannot be read, set is left empty.
    if (readObjective(number, objective) != 0) return;

    const std::string list = objective.userList;
    // Example: "{sysadmin},[Admins],Bob,,a*" gives a role, a group and the plain name Bob. The
    // empty piece is skipped, and a* is skipped for its wildcard. start moves past each comma, so
    // a trailing comma simply ends the loop.
    for (std::size_t start = 0; start < list.size();) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        const std::string piece = list.substr(start, comma - start);
        start = comma + 1;
        if (piece.empty()) continue;
        // Brackets need at least two characters. A lone "{" therefore falls through and is added
        // as a plain name.
        if (piece.size() >= 2 && piece.front() == '{' && piece.back() == '}') {
            const std::string role = piece.substr(1, piece.size() - 2);
            if (debugLevel > 4) log(LogKind::debugLog, "Role found - %s", role.c_str());
            RoleEval(Vexil::toWide(role), set);
        } else if (piece.size() >= 2 && piece.front() == '[' && piece.back() == ']') {
            // Each group item gets a visited set of its own, so a group named by two items is
            // walked twice. Duplicate names merge because set is keyed by name.
            MemberSet visited;
            GroupEval(Vexil::toWide(piece.substr(1, piece.size() - 2)), set, visited);
        } else if (piece.find('*') == std::string::npos) {
            set[lowerWide(piece)] = 1;
        }
    }
    // With the rule on, the service account is lower-cased in place to match the keys. It is then
    // added when users are excluded and removed otherwise. An empty account leaves set as it is.
    if (objective.serviceAccountRule) {
        toLowerWide(serviceAccount_);
        if (serviceAccount_.empty()) return;
        if (objective.usersExcluded) {
            set[serviceAccount_] = 1;
        } else {
            set.erase(serviceAccount_);
        }
    }
}

// The connector is given UtilityFacts carrying domainName_, port 1433 and no instance name. The
// name is cut to 520 characters before the walk.
void VexilUtility::GroupEval(const std::u16string& name, MemberSet& set, MemberSet& visited)
{
    // The program's walk: local groups, the directory's groups with nested groups and primary-group members, and
    // a name that names no group kept as the directory's user of that name. The connector lives for this walk only
    // (it logs when it goes).
    CSQLConnector connector(clusterMode(), "", debugLevel, 1433, std::make_shared<UtilityFacts>(domainName_));
    ::GroupEval(connector, name.substr(0, 520), set, visited);
    // The notices are dropped after every walk, before control returns to expandUserFilter or
    // RoleEval.
    dropFailureNotices(set);
}

// Adds the logins in a server role, read over ODBC. Member roles recurse into RoleEval, and member
// groups go to GroupEval, whose results are ignored. Returns 0 after the fetch loop (a fetch error
// included), 1 with no connection string, 8 for a role name with a non-letter, 9 at the depth
// limit or when the query fails, and 2 to 7, 10 or 11 for the setup step that failed.
int VexilUtility::RoleEval(const std::u16string& roleIn, MemberSet& set)
{
    if (connectionString_.empty()) return 1;
    // This check comes before the guard is built, so a refused call leaves the count unchanged.
    if (roleDepth >= maxRoleDepth) return 9;
    // The guard raises the count for this call and lowers it on every return path, the early
    // returns included.
    struct Depth {
        Depth() { ++roleDepth; }
        ~Depth() { --roleDepth; }
    } depth;
    Vexil::OdbcHandles h;
    // Only SQL_ERROR and SQL_INVALID_HANDLE count as failure, so success with info passes. A
    // failure is logged through logOdbcError without force.
    auto failed = [this](SQLRETURN rc, const char* step, SQLHANDLE handle, short type) {
        if (rc != SQL_ERROR && rc != SQL_INVALID_HANDLE) return false;
        logOdbcError(rc, step, handle, false, type);
        return true;
    };

    if (failed(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h.env), "Allocating Environment Handle", nullptr,
               SQL_HANDLE_ENV))
        return 2;
    if (failed(SQLSetEnvAttr(h.env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0),
               "Setting environment to ODBC v3", h.env, SQL_HANDLE_ENV))
        return 3;
    if (failed(SQLAllocHandle(SQL_HANDLE_DBC, h.env, &h.dbc), "Allocating connection handle", h.env, SQL_HANDLE_ENV))
        return 4;
    // Asks for a 5-second login timeout; the result of this call is not checked.
    SQLSetConnectAttr(h.dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(5), 0);
    if (failed(SQLDriverConnect(h.dbc, nullptr, (SQLCHAR*)connectionString_.c_str(),
                                static_cast<SQLSMALLINT>(connectionString_.size()), nullptr, 0, nullptr,
                                SQL_DRIVER_NOPROMPT),
               "Connecting to database[RoleEnum1]", h.dbc, SQL_HANDLE_DBC))
        return 5;
    h.connected = true;
    char version[128] = {0};
    SQLSMALLINT versionLength = 0;
    if (failed(SQLGetInfo(h.dbc, SQL_DBMS_VER, version, sizeof version, &versionLength), "Determining MSSQL version",
               h.dbc, SQL_HANDLE_DBC))
        return 6;
    if (failed(SQLAllocHandle(SQL_HANDLE_STMT, h.dbc, &h.stmt), "Allocating statement handle", h.dbc, SQL_HANDLE_DBC))
        return 7;

    // A role written as name:filter is split at the first colon. For example, "sysadmin:DOM\*"
    // gives the role sysadmin and the filter DOM\*.
    std::u16string role = roleIn, filter;
    if (auto colon = role.find(u':'); colon != std::u16string::npos) {
        filter = role.substr(colon + 1);
        role.resize(colon);
    }
    // The check uses iswalpha in the current locale and runs after the connection is made. For
    // example, db_owner fails on '_' and returns 8.
    for (char16_t c : role)
        if (!std::iswalpha(static_cast<wint_t>(c))) return 8;

    // The role goes to the server as a bound parameter.
    const char* const query =
        "SELECT SUSER_NAME(SRoleMembers.member_principal_id) AS [User], sp.type FROM sys.server_role_members as "
        "SRoleMembers left join sys.server_principals as sp on SUSER_NAME(SRoleMembers.member_principal_id) = sp.name "
        "where SUSER_NAME(SRoleMembers.role_principal_id) = ?;";
    // The length is in bytes of UTF-16 text, e.g. 8 for "role". The column size is the characters
    // plus one. The same variable serves as the length indicator.
    SQLLEN roleLength = static_cast<SQLLEN>(role.size() * sizeof(char16_t));
    if (failed(SQLBindParameter(h.stmt, 1, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, role.size() + 1, 0, role.data(),
                                roleLength, &roleLength),
               "Enum role members", h.stmt, SQL_HANDLE_STMT) ||
        failed(SQLExecDirect(h.stmt, (SQLCHAR*)query, SQL_NTS), "Enum role members", h.stmt, SQL_HANDLE_STMT))
        return 9;
    // A longer name comes back cut. memberLength still holds the full length, which the check
    // below compares with the buffer size.
    char member[260] = {0};
    char type[10] = {0};
    SQLLEN memberLength = 0, typeLength = 0;
    if (failed(SQLBindCol(h.stmt, 1, SQL_C_CHAR, member, sizeof member, &memberLength), "Bind 1st column (EnumMember)",
               h.stmt, SQL_HANDLE_STMT))
        return 10;
    if (failed(SQLBindCol(h.stmt, 2, SQL_C_CHAR, type, sizeof type, &typeLength), "Bind 2nd column (MemberType)",
               h.stmt, SQL_HANDLE_STMT))
        return 11;

    const std::string narrowFilter = Vexil::toNarrow(filter);
    while (true) {
        // Both buffers are cleared before each fetch, so a column left unset reads as an empty
        // string.
        member[0] = type[0] = 0;
        const SQLRETURN rc = SQLFetch(h.stmt);
        if (rc == SQL_NO_DATA) break;
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
            // Any other fetch result is logged with force and ends the loop. The members added so
            // far stay, and 0 is still returned.
            logOdbcError(rc, "EnumRoleMembers (fetchscroll)", h.stmt, true, SQL_HANDLE_STMT);
            break;
        }
        if (memberLength == SQL_NULL_DATA) member[0] = 0;
        if (typeLength == SQL_NULL_DATA) type[0] = 0;
        if (debugLevel > 0) log(LogKind::debugLog, "DMM: role MEMBER[1] - %s[%s]", member, type);
        // A name cut to the buffer would name another login.
        if (member[0] == 0 || memberLength >= static_cast<SQLLEN>(sizeof member)) continue;
        if (debugLevel > 0) log(LogKind::debugLog, "DMM: role MEMBER[2] - %s[%s]", member, type);
        std::u16string wide = Vexil::toWide(member);
        // Role and group members carry the filter on in the same name:filter form that the split
        // above reads.
        if ((type[0] == 'R' || type[0] == 'G') && !filter.empty()) wide += u":" + filter;
        // Only the single letters R or G select recursion. Longer type codes fall through to the
        // plain-member branch.
        if (type[0] == 'R' && type[1] == 0) {
            if (debugLevel > 0) log(LogKind::debugLog, "DMM: Calling RoleEval");
            RoleEval(wide, set);
        } else if (type[0] == 'G' && type[1] == 0) {
            if (debugLevel > 0) log(LogKind::debugLog, "DMM: Calling GroupEval");
            MemberSet visited;
            GroupEval(wide, set, visited);
        } else {
            if (debugLevel > 0)
                log(LogKind::debugLog, "DMM: role MEMBER[-] - %s[%s] - {%s}", member, type, narrowFilter.c_str());
            // A plain member is kept when there is no filter, or when multiwwildmatchi matches it
            // against the filter with ':' given as its separator. Only kept names are lower-cased.
            if (filter.empty() || older::multiwwildmatchi(filter, wide, u':')) {
                if (debugLevel > 0)
                    log(LogKind::debugLog, "DMM: role MEMBER[3] - %s[%s] - ADDING TO LIST", member, type);
                toLowerWide(wide);
                set[wide] = 1;
            } else if (debugLevel > 0) {
                log(LogKind::debugLog, "DMM: role MEMBER[3] - %s[%s] - REJECTING", member, type);
            }
        }
    }
    return 0;
}

// Returns 0 without logging unless force is set or the code is an error. With a handle, it logs
// the first diagnostic record's state, native code and text, then returns 1 for state HY001
// (compared case-insensitively) or 2 for any other state. With no handle, or no record, it logs
// the code alone and returns 1.
int VexilUtility::logOdbcError(int returnCode, const char* message, void* handle, bool force, short handleType)
{
    if (!force && returnCode != SQL_ERROR && returnCode != SQL_INVALID_HANDLE) return 0;
    const char* text = message ? message : "";
    if (handle) {
        // Five state characters plus the terminator.
        SQLCHAR state[6] = {0};
        SQLINTEGER native = 0;
        SQLCHAR diagnostic[1024] = {0};
        SQLSMALLINT length = 0;
        const SQLRETURN rc =
            SQLGetDiagRec(handleType, handle, 1, state, &native, diagnostic, sizeof diagnostic, &length);
        if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
            log(LogKind::traceLog, "%s:%s - Error: Returned [%d] (Statement[%s] NativeError[%d] MessageText[%s])\n",
                server().c_str(), text, returnCode, reinterpret_cast<char*>(state), static_cast<int>(native),
                reinterpret_cast<char*>(diagnostic));
            return strcasecmp(reinterpret_cast<char*>(state), "HY001") == 0 ? 1 : 2;
        }
    }
    log(LogKind::traceLog, "%s:%s - Error: Returned [%d] (no further information is available)", server().c_str(), text,
        returnCode);
    return 1;
}
