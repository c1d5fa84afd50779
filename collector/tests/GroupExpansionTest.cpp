// Role and group items of a user list: server roles through real unixODBC against the scripted driver, domain groups
// from a real slapd on loopback, local groups from a replaceable account source.

#include "collector/CSQLConnector.h"
#include "collector/DirectoryLookup.h"

#include "common/Logging.h"
#include "common/platform/LocalAccounts.h"
#include "common/platform/WideText.h"
#include "collector/tests/ConnectorTestFacts.h"
#include "testing/odbc/ScriptedOdbc.h"
#include "testing/support/RsyslogPeer.h"
#include "testing/support/SlapdPeer.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

using Vexil::test::LogCapture;
using Vexil::test::ScriptedOdbc;
using Vexil::test::SlapdPeer;

namespace {

// The role name is bound to the "?" rather than written into the text; the script rules match this
// exact statement together with its parameter.
const std::string roleMembers =
    "SELECT SUSER_NAME(SRoleMembers.member_principal_id) AS [User], sp.type FROM sys.server_role_members as "
    "SRoleMembers left join sys.server_principals as sp on SUSER_NAME(SRoleMembers.member_principal_id) = sp.name "
    "where SUSER_NAME(SRoleMembers.role_principal_id) = ?;";
// Answers the empty role item {}: each principal's name becomes a login, e.g. public and bea in
// the role test.
const std::string allPrincipals = "SELECT * FROM sys.server_principals;";

// The local groups of a machine named TESTHOST.
class FakeLocalAccounts : public Vexil::LocalAccounts {
public:
    // Administrators yields four members, one a group in the domain NOWHERE that goes to the
    // directory and fails there; Locked is refused; any other name is no local group, and the
    // connector then treats the item as an account.
    std::uint32_t groupMembers(const std::string& group, std::vector<Vexil::LocalGroupMember>& members) const override
    {
        members.clear();
        if (group == "Administrators") {
            members = {{"TESTHOST\\root", Vexil::SidTypeUser},
                       {"TESTHOST\\rita", Vexil::SidTypeUser},
                       {"TESTHOST\\ann", Vexil::SidTypeUser},
                       {"NOWHERE\\Domain Admins", Vexil::SidTypeGroup}};
            return Vexil::NERR_Success;
        }
        if (group == "Locked") return Vexil::NET_ERROR_ACCESS_DENIED;
        return Vexil::NET_ERROR_NO_SUCH_ALIAS;
    }
    bool computerName(std::string& name) const override
    {
        // TESTHOST replaces "." and BUILTIN in local items, e.g. BUILTIN\\Nosuch becomes
        // testhost\\nosuch.
        name = "TESTHOST";
        return true;
    }
};

std::string user(const std::string& cn, const std::string& account, const std::string& extra = "")
{
    // One LDIF entry; extra lines such as primaryGroupID go before the blank line that ends the
    // entry.
    return "dn: cn=" + cn + ",ou=People,dc=corp,dc=example\nobjectClass: user\ncn: " + cn +
           "\nsAMAccountName: " + account + "\n" + extra + "\n";
}

std::string group(const std::string& cn, const std::string& account, const std::vector<std::string>& members,
                  const std::string& extra = "")
{
    // extra goes before the member lines, and each member is a DN from person() or team().
    std::string out = "dn: cn=" + cn + ",ou=Groups,dc=corp,dc=example\nobjectClass: group\ncn: " + cn +
                      "\nsAMAccountName: " + account + "\n" + extra;
    for (const auto& m : members) out += "member: " + m + "\n";
    return out + "\n";
}

// DNs matching the entries user() and group() write, so member values point at existing objects.
std::string person(const std::string& cn) { return "cn=" + cn + ",ou=People,dc=corp,dc=example"; }
std::string team(const std::string& cn) { return "cn=" + cn + ",ou=Groups,dc=corp,dc=example"; }

// dba holds Alice and the nested ops, which holds Bob and dba again; Carol's primary group is dba; Dave is in no
// group; the group with the odd account name holds Erin; zz, which a widened filter would find, holds Frank and the
// agent's own service account.
std::string directory()
{
    // carol's primaryGroupID and the last argument of dba's objectSid are the same number, 1105,
    // which is what ties her to dba.
    return "dn: dc=corp,dc=example\nobjectClass: dcObject\nobjectClass: organization\ndc: corp\no: Corp\n\n"
           "dn: ou=People,dc=corp,dc=example\nobjectClass: organizationalUnit\nou: People\n\n"
           "dn: ou=Groups,dc=corp,dc=example\nobjectClass: organizationalUnit\nou: Groups\n\n" +
           user("Alice Smith", "alice") + user("Bob", "Bob") +
           user("Carol", "carol", "primaryGroupID: 1105\n") + user("Dave", "dave") + user("Erin", "erin") +
           user("Frank", "frank") + user("Audit Service", "SqlAudit") +
           group("DBA Team", "dba", {person("Alice Smith"), team("Operations Team")},
                 "objectSid:: " + SlapdPeer::sidBase64(1, 2, 3, 1105) + "\n") +
           group("Operations Team", "ops", {person("Bob"), team("DBA Team")}) +
           group("Odd", "st*r(1)\\x", {person("Erin")}) + group("Everyone Else", "zz", {person("Frank"), person("Audit Service")});
}

using Statement = std::pair<std::string, std::vector<std::string>>;

std::vector<Statement> executed(const ScriptedOdbc& odbc)
{
    std::vector<Statement> out;
    for (const auto& c : odbc.calls("execute")) {
        std::vector<std::string> params;
        // A null parameter prints as "NULL", so it stays distinguishable in expected lists.
        for (const auto& p : c.params) params.push_back(p ? *p : "NULL");
        out.emplace_back(c.sql, params);
    }
    return out;
}

// Keeps the entries with the given value: 1 marks an expanded login, 0 a notice whose key is the
// message text.
LoginSet logins(const LoginSet& set, std::int32_t value)
{
    LoginSet out;
    for (const auto& [k, v] : set)
        if (v == value) out.emplace(k, v);
    return out;
}

std::vector<std::string> notices(const LoginSet& set)
{
    std::vector<std::string> out;
    for (const auto& [k, v] : set)
        if (v == 0) out.push_back(Vexil::toNarrow(k));
    return out;
}

// Builds an expected set in which every name is a login, value 1.
LoginSet keys(std::initializer_list<const char16_t*> names)
{
    LoginSet out;
    for (const char16_t* n : names) out.emplace(n, 1);
    return out;
}

class GroupExpansionTest : public ::testing::Test {
protected:
    void SetUp() override { Vexil::setLogLevel("", Vexil::Severity::trace); }

    std::unique_ptr<CSQLConnector> connector()
    {
        // The fixed host facts make CORP the machine's domain and CORP\\SqlAudit the agent's
        // account.
        auto c = std::make_unique<CSQLConnector>(false, "", 0, 1433, std::make_shared<Vexil::test::FakeHostFacts>());
        // Local groups come from FakeLocalAccounts; the test that omits this call reads the host's
        // own group database.
        c->SetLocalAccounts(std::make_shared<FakeLocalAccounts>());
        return c;
    }

    // Expands the list on a connector of its own and returns its login set.
    LoginSet expand(const std::string& list)
    {
        auto c = connector();
        // The same flags for every list, so only the list differs between calls.
        c->SetUserFilter(list, false, false, 0);
        c->GroupCheckAndEnum();
        return c->GetLoginSet();
    }

    // domain.json goes under the SystemRoot's host directory; its mode matters, since the bind
    // password test expects the password to be used only at 0600.
    void writeDomains(const std::string& domains, mode_t mode = 0600)
    {
        std::filesystem::create_directories(root.hostDir());
        const std::string path = root.hostDir() + "/domain.json";
        Vexil::test::writeFile(path, "{\"domain\": \"CORP\", \"domains\": [" + domains + "]}");
        ::chmod(path.c_str(), mode);
    }

    static std::string corp(const std::string& uri, const std::string& extra = "")
    {
        // One domain with flat and DNS names, a base and one controller at uri; extra is spliced
        // in before the closing brace, e.g. bind credentials.
        return "{\"flat\": \"CORP\", \"dns\": \"corp.example\", \"base\": \"dc=corp,dc=example\", "
               "\"controllers\": [{\"name\": \"dc1.corp.example\", \"uri\": \"" + uri + "\"}]" + extra + "}";
    }

    Vexil::test::SystemRoot root{"TESTHOST"};
    LogCapture log;
};

}  // namespace

TEST_F(GroupExpansionTest, DomainGroupsExpandToTheirMembersWithNestingAndPrimaryGroups)
{
    SlapdPeer slapd("dc=corp,dc=example", directory());
    writeDomains(corp(slapd.uri()));

    // Alice directly, Bob through the nested group, Carol through her primary group; the cycle ends.
    const LoginSet members = keys({u"corp\\alice", u"corp\\bob", u"corp\\carol"});
    // Flat name in either case, bare name, name@dns and the nested ops all reach the same three
    // members, which come back lowercase, as corp\\alice.
    for (const std::string item : {"[CORP\\dba]", "[corp\\DBA]", "[dba]", "[dba@corp.example]", "[ops]"}) {
        LoginSet set = expand(item);
        EXPECT_EQ(set, members) << item << "\n" << log.all();
    }
    std::size_t searches = 0;
    for (const auto& r : log.records()) searches += r.message == "--ListDomainGroupMembers";
    // Two groups in the cycle times five items gives ten searches: dba and ops are each searched
    // once per item, and the return from ops to dba is not searched again.
    EXPECT_EQ(searches, 2u * 5) << "each group of a cycle is searched once per item";

    // A member filter keeps only the members that pass it.
    EXPECT_EQ(expand("[CORP\\dba:*\\a*:*\\c*]"), keys({u"corp\\alice", u"corp\\carol"}));
    EXPECT_TRUE(log.contains("User 'CORP\\Bob' ignored, did not match filter '*\\a*:*\\c*'"));
    // A leading "^" makes a pattern an exclusion, so "^*\\bob" drops only corp\\bob.
    EXPECT_EQ(expand("[CORP\\dba:^*\\bob]"), keys({u"corp\\alice", u"corp\\carol"}));

    // A name that is a user, not a group: said so, then found as the user.
    LoginSet dave = expand("[CORP\\dave]");
    // The logins hold only the user itself, and the single notice reports that no group object was
    // found.
    EXPECT_EQ(logins(dave, 1), keys({u"corp\\dave"}));
    EXPECT_THAT(notices(dave), ::testing::ElementsAre("[dc1.corp.example] CORP\\dave : No group object could be "
                                                      "found (objectClass = group) {Error: 1}"));

    // Members reach the row test.
    auto c = connector();
    // A group item and a plain login in one list, so the row test sees both the group's members
    // and the patterns.
    c->SetUserFilter("[CORP\\ops],sa", false, false, 0);
    c->GroupCheckAndEnum();
    // CORP\\Alice matches corp\\alice, so the row test ignores case; frank is in zz, not ops, and
    // is refused.
    EXPECT_TRUE(c->UserMatch(c->GetUserPatterns(), "CORP\\Alice", c->GetLoginSet()));
    EXPECT_FALSE(c->UserMatch(c->GetUserPatterns(), "CORP\\frank", c->GetLoginSet()));

    // The agent's own account, a member of the group: an include list never admits it through the group, an
    // exclude list drops it.
    c->SetUserFilter("[CORP\\zz]", false, false, 1);
    c->GroupCheckAndEnum();
    EXPECT_EQ(c->GetLoginSet(), keys({u"corp\\frank"}));
    // Each SetUserFilter and GroupCheckAndEnum pair on the same connector replaces the set; of the
    // three flag choices, only false,false,1 leaves corp\\sqlaudit out.
    c->SetUserFilter("[CORP\\zz]", true, false, 1);
    c->GroupCheckAndEnum();
    EXPECT_EQ(c->GetLoginSet(), keys({u"corp\\frank", u"corp\\sqlaudit"}));
    c->SetUserFilter("[CORP\\zz]", false, false, 0);
    c->GroupCheckAndEnum();
    EXPECT_EQ(c->GetLoginSet(), keys({u"corp\\frank", u"corp\\sqlaudit"}));
}

TEST_F(GroupExpansionTest, HostileGroupNamesNeverWidenTheSearch)
{
    SlapdPeer slapd("dc=corp,dc=example", directory());
    writeDomains(corp(slapd.uri()));

    // Each of these would match other groups or users if it reached the filter unescaped.
    for (const std::string name : {"*", ")(", "\\", "*)(objectClass=*", "dba)(sAMAccountName=*", "a*", "zz*",
                                   "(|(sAMAccountName=*))", "dba\\2a", "*\\29(x"}) {
        LoginSet set = expand("[CORP\\" + name + "]");
        // Each yields no login and exactly one notice.
        EXPECT_TRUE(logins(set, 1).empty()) << name << ": " << ::testing::PrintToString(set);
        EXPECT_EQ(notices(set).size(), 1u) << name;
    }
    // A group whose account name holds filter characters is found by exactly that name.
    EXPECT_EQ(expand("[CORP\\st*r(1)\\x]"), keys({u"corp\\erin"}));
    // Worked escape: "*", "(", ")", "\\" and NUL become \\2a, \\28, \\29, \\5c and \\00; the
    // length 11 is passed so the string keeps its embedded NUL.
    EXPECT_EQ(Vexil::ldapFilterValue(std::string("a*b(c)d\\e\0f", 11)), "a\\2ab\\28c\\29d\\5ce\\00f");
}

TEST_F(GroupExpansionTest, FailedDirectoryLookupsBecomeNotices)
{
    SlapdPeer slapd("dc=corp,dc=example", directory());
    // A loopback port with no listener, so the DEAD controller cannot be bound.
    const std::uint16_t closed = Vexil::test::freeLoopbackPort();
    // DEAD points at the closed port, GONE at a base the directory does not hold, and NOBASE gives
    // no base; CORP stays reachable for the mixed list below.
    writeDomains(corp(slapd.uri()) +
                 ", {\"flat\": \"DEAD\", \"dns\": \"dead.example\", \"controllers\": [{\"name\": \"dc9.dead.example\", "
                 "\"uri\": \"ldap://127.0.0.1:" + std::to_string(closed) + "\"}]}" +
                 ", {\"flat\": \"GONE\", \"base\": \"ou=Gone,dc=corp,dc=example\", \"controllers\": "
                 "[{\"name\": \"dc3.corp.example\", \"uri\": \"" + slapd.uri() + "\"}]}" +
                 ", {\"flat\": \"NOBASE\", \"controllers\": [{\"name\": \"dc4.corp.example\", \"uri\": \"" +
                 slapd.uri() + "\"}]}");

    struct Case {
        std::string item;
        std::string notice;  // the start of the one notice
    };
    // Unknown flat name, unknown DNS name, a flat name holding "*", and an unreachable controller:
    // each must end in a single notice and no login.
    const Case cases[] = {
        {"[NOWHERE\\grp]", "Failed to get domain controller information for \"NOWHERE\" [ERROR_NO_SUCH_DOMAIN]"},
        {"[g@nowhere.example]", "Failed to get domain controller information for \"nowhere.example\" "
                                "[ERROR_NO_SUCH_DOMAIN]"},
        {"[BAD*DOMAIN\\grp]", "Failed to get domain controller information for \"BAD*DOMAIN\" "
                              "[ERROR_INVALID_DOMAINNAME]"},
        {"[DEAD\\grp]", "[dc9.dead.example] DEAD\\grp : Could not bind to the domain container {Error: The server "
                        "is not operational.  -- Extended Error --- LDAP Provider : bind to ldap://127.0.0.1:"},
    };
    for (const Case& k : cases) {
        LoginSet set = expand(k.item);
        // Exactly one entry, value 0: the failure replaces the item's members.
        ASSERT_EQ(set.size(), 1u) << k.item << ": " << ::testing::PrintToString(set);
        EXPECT_EQ(set.begin()->second, 0) << k.item;
        EXPECT_THAT(Vexil::toNarrow(set.begin()->first), ::testing::StartsWith(k.notice)) << k.item;
    }
    // The unknown DNS name is also logged as an error, with the fallback "*".
    EXPECT_TRUE(log.contains("Failed to get domain information for \"nowhere.example\", defaulting to \"*\"",
                             "SQLConnector", "error"));

    // A failed lookup leaves the rest of the list alone.
    // A base that the directory does not hold fails both searches.
    LoginSet gone = expand("[GONE\\ops]");
    EXPECT_TRUE(logins(gone, 1).empty());
    EXPECT_THAT(notices(gone),
                ::testing::UnorderedElementsAre(
                    ::testing::StartsWith("[dc3.corp.example] GONE\\ops : Query failed to run (objectClass = group). "
                                          "HRESULT: 80072030 {Error: There is no such object on the server."),
                    ::testing::StartsWith("[dc3.corp.example] GONE\\ops : Query failed to run. HRESULT 80072030 "
                                          "(objectClass=user,sAMAccountName): {Error: There is no such object")));

    // Without a configured base the controller's root entry names it.
    EXPECT_EQ(expand("[NOBASE\\ops]"), keys({u"nobase\\alice", u"nobase\\bob", u"nobase\\carol"}));

    // One failing item in a mixed list costs one notice; sa and the ops members still come
    // through.
    LoginSet mixed = expand("sa,[NOWHERE\\grp],[CORP\\ops]");
    EXPECT_EQ(logins(mixed, 1), keys({u"sa", u"corp\\alice", u"corp\\bob", u"corp\\carol"}));
    EXPECT_EQ(notices(mixed).size(), 1u);
}

TEST_F(GroupExpansionTest, BindPasswordIsUsedOnlyFromAPrivateFileAndNeverLogged)
{
    SlapdPeer slapd("dc=corp,dc=example", directory(), false);
    const std::string credentials =
        ", \"bindDn\": \"" + slapd.adminDn() + "\", \"bindPassword\": \"" + slapd.adminPassword() + "\"";

    // At 0600 the credentials are used, and the bound session sees the group's members.
    writeDomains(corp(slapd.uri(), credentials), 0600);
    EXPECT_EQ(logins(expand("[CORP\\ops]"), 1), keys({u"corp\\alice", u"corp\\bob", u"corp\\carol"})) << log.all();

    // Readable by others: the password is not sent, and the anonymous session sees nothing.
    writeDomains(corp(slapd.uri(), credentials), 0644);
    // At 0644 the search runs without the password and finds no member.
    LoginSet set = expand("[CORP\\ops]");
    EXPECT_TRUE(logins(set, 1).empty());
    EXPECT_TRUE(log.contains("can be read by others: its bind password is not used"));

    // A wrong password is a bind failure.
    writeDomains(corp(slapd.uri(), ", \"bindDn\": \"" + slapd.adminDn() + "\", \"bindPassword\": \"wrong\""));
    // A wrong password yields exactly one notice, the bind failure.
    set = expand("[CORP\\ops]");
    ASSERT_EQ(notices(set).size(), 1u);
    EXPECT_THAT(notices(set)[0], ::testing::HasSubstr("Could not bind to the domain container {Error: The user name "
                                                      "or password is incorrect."));
    // Neither the log nor the notices may carry the password, right or wrong.
    EXPECT_EQ(log.all().find(slapd.adminPassword()), std::string::npos);
    for (const auto& [k, v] : set) EXPECT_EQ(Vexil::toNarrow(k).find("wrong"), std::string::npos);
}

TEST_F(GroupExpansionTest, ChangedGroupMembershipRequestsNewServerFilters)
{
    // Two views of the same group: before and after a member joined.
    const std::string ldif =
        "dn: dc=corp,dc=example\nobjectClass: dcObject\nobjectClass: organization\ndc: corp\no: Corp\n\n"
        "dn: ou=Before,dc=corp,dc=example\nobjectClass: organizationalUnit\nou: Before\n\n"
        "dn: ou=After,dc=corp,dc=example\nobjectClass: organizationalUnit\nou: After\n\n"
        "dn: cn=Ann,ou=Before,dc=corp,dc=example\nobjectClass: user\ncn: Ann\nsAMAccountName: ann\n\n"
        "dn: cn=Ann,ou=After,dc=corp,dc=example\nobjectClass: user\ncn: Ann\nsAMAccountName: ann\n\n"
        "dn: cn=Hank,ou=After,dc=corp,dc=example\nobjectClass: user\ncn: Hank\nsAMAccountName: hank\n\n"
        "dn: cn=G,ou=Before,dc=corp,dc=example\nobjectClass: group\ncn: G\nsAMAccountName: g\n"
        "member: cn=Ann,ou=Before,dc=corp,dc=example\n\n"
        "dn: cn=G,ou=After,dc=corp,dc=example\nobjectClass: group\ncn: G\nsAMAccountName: g\n"
        "member: cn=Ann,ou=After,dc=corp,dc=example\nmember: cn=Hank,ou=After,dc=corp,dc=example\n\n";
    SlapdPeer slapd("dc=corp,dc=example", ldif);
    // Both OUs hold the same group g, ann alone under Before, ann and hank under After; domainAt
    // moves the base between them.
    auto domainAt = [&](const std::string& ou) {
        writeDomains("{\"flat\": \"CORP\", \"dns\": \"corp.example\", \"base\": \"ou=" + ou +
                     ",dc=corp,dc=example\", \"controllers\": [{\"name\": \"dc1\", \"uri\": \"" + slapd.uri() +
                     "\"}]}");
    };
    domainAt("Before");

    ScriptedOdbc odbc;
    // The script answers the trace lookup with trace id 7 and the session query; every other
    // statement succeeds through "unmatched": "ok".
    odbc.setScript(R"({"server": {"dbms_ver": "15.00.2000"}, "unmatched": "ok", "statements": [
        {"sql": "SELECT traceid,value FROM fn_trace_getinfo(default) WHERE property=2",
         "result": {"columns": ["traceid:int", "value:nvarchar"], "rows": [[7, "C:\\T\\VexilObj_1MSSQLSERVER_trc.trc"]]}},
        {"sql": "SELECT @@spid as myspid, SUSER_SNAME() as mylogin",
         "result": {"columns": ["myspid:int", "mylogin:nvarchar"], "rows": [[57, "CORP\\\\svc"]]}}]})");
    auto c = connector();
    c->SetUserFilter("[CORP\\g]", false, true, 0);
    // Connect must succeed so the server login set and its filters exist before the membership
    // changes.
    ASSERT_TRUE(c->Connect("C:\\T", 5, 3, 1, "(local)", "master", "", "", {14}, {}, 0, "", 1, 1433)) << odbc.log();
    // Before the change the group expands to corp\\ann alone.
    EXPECT_EQ(c->GetServerLoginSet(), keys({u"corp\\ann"}));
    const std::string loginFilter =
        "declare @TraceID int;set @TraceID = ?;exec sp_trace_setfilter @TraceID, 11, ?, ?, ?;";
    // The filter for ann travels as bound parameters: trace id 7 from the script, two numeric
    // arguments and the login name.
    EXPECT_THAT(executed(odbc), ::testing::Contains(Statement{loginFilter, {"7", "0", "6", "corp\\ann"}}));

    // Unchanged membership returns 0.
    EXPECT_EQ(c->GroupCheckAndEnum(), 0);
    domainAt("After");
    // After the base moves, the set gains corp\\hank and the call returns 2.
    EXPECT_EQ(c->GroupCheckAndEnum(), 2) << "a new member needs new server filters";
    EXPECT_EQ(c->GetLoginSet(), keys({u"corp\\ann", u"corp\\hank"}));
}

TEST_F(GroupExpansionTest, LocalGroupsAreListedFromThisMachine)
{
    // Members by name, a member group through the directory route, the member filter; a missing group is an account.
    LoginSet set = expand("[.\\Administrators:^*\\ann],[BUILTIN\\Nosuch],[.\\Locked]");
    EXPECT_EQ(logins(set, 1), keys({u"testhost\\root", u"testhost\\rita", u"testhost\\nosuch"}));
    // The one notice comes from the NOWHERE member group of Administrators; Locked adds no notice,
    // only a log line.
    EXPECT_THAT(notices(set), ::testing::ElementsAre("Failed to get domain controller information for \"NOWHERE\" "
                                                     "[ERROR_NO_SUCH_DOMAIN]"));
    EXPECT_TRUE(log.contains("ERROR_ACCESS_DENIED", "SQLConnector"));

    // The system's own group database: root's group holds root.
    auto c = std::make_unique<CSQLConnector>(false, "", 0, 1433, std::make_shared<Vexil::test::FakeHostFacts>());
    c->SetUserFilter("[.\\root]", false, false, 0);
    c->GroupCheckAndEnum();
    // Checks only that root is present, since the host's group may hold more members.
    EXPECT_EQ(c->GetLoginSet().count(u"testhost\\root"), 1u) << ::testing::PrintToString(c->GetLoginSet());
}

TEST_F(GroupExpansionTest, RoleMembersAreReadWithTheRoleAsABoundParameter)
{
    // Two drivers are registered and the connect rule refuses the first, so the connector falls
    // back to the second.
    ScriptedOdbc odbc({"ODBC Driver 17 for SQL Server", "ODBC Driver 13 for SQL Server"});
    odbc.setScript(R"({"server": {"dbms_ver": "15.00.2000"},
      "connect": [{"driver": "ODBC Driver 17 for SQL Server", "error": {"state": "08001", "native": 17,
                   "message": "no such driver here"}}],
      "statements": [
        {"sql": ")" + roleMembers + R"(", "params": ["sysadmin"],
         "result": {"columns": ["User:nvarchar", "type:nchar"],
                    "rows": [["sa", "S"], ["CORP\\dba", "G"], ["nested", "R"], ["CORP\\Svc", "U"], [null, "S"]]}},
        {"sql": ")" + roleMembers + R"(", "params": ["nested"],
         "result": {"columns": ["User:nvarchar", "type:nchar"], "rows": [["Zed", "S"], ["sysadmin", "R"]]}},
        {"sql": ")" + roleMembers + R"(", "params": ["securityadmin"],
         "result": {"columns": ["User:nvarchar", "type:nchar"], "rows": [["carl", "S"], ["dan", "S"]]}},
        {"sql": ")" + allPrincipals + R"(",
         "result": {"columns": ["name:nvarchar", "principal_id:int"], "rows": [["public", 2], ["Bea", 268]]}}]})");

    auto c = connector();
    // A role, an empty role item reading all principals, a name with a digit and an underscore, a
    // role with the member filter c*, and a plain pattern ab*.
    c->SetUserFilter("{sysadmin},{},{bad_1},{securityadmin:c*},ab*", false, false, 0);
    LoginSet set;
    c->TryConnectWithDrivers(set, "SQLHOST", "master", "", "");

    // The first driver is refused, the second reaches the server; only its run counts.
    std::vector<std::string> drivers;
    for (auto& call : odbc.calls("connect")) {
        drivers.push_back(call.attributes["driver"]);
        // Every attempt uses a login timeout of 5.
        EXPECT_EQ(call.loginTimeout, 5);
    }
    // Each role read opens a connection of its own: three with the refused driver, then with the next one, where
    // the role in a role is read too.
    ASSERT_EQ(drivers.size(), 3u + 4u) << odbc.log();
    EXPECT_EQ(std::count(drivers.begin(), drivers.begin() + 3, "ODBC Driver 17 for SQL Server"), 3);
    EXPECT_EQ(std::count(drivers.begin() + 3, drivers.end(), "ODBC Driver 13 for SQL Server"), 4);

    // Names come back lowercase (Zed as zed, CORP\\Svc as corp\\svc); sa, the U member and the
    // principals count as logins, ab* is kept as written, and the null row adds nothing.
    EXPECT_EQ(logins(set, 1), keys({u"sa", u"zed", u"corp\\svc", u"public", u"bea", u"carl", u"ab*"}));
    // bad_1 is refused by the name check, and the group member CORP\\dba goes to the directory,
    // where this test configures no CORP domain.
    EXPECT_THAT(notices(set), ::testing::UnorderedElementsAre(
                                  "[bad_1] ERROR: Only alphabetic characters allowed for role",
                                  "Failed to get domain controller information for \"CORP\" [ERROR_NO_SUCH_DOMAIN]"));
    // Role names travel only as parameters; the roles in roles stop where they began.
    std::vector<Statement> roleRuns;
    // Any execute whose text contains a role name fails the test; the roleMembers runs are kept in
    // order.
    for (const auto& s : executed(odbc))
        if (s.first.find("sysadmin") != std::string::npos || s.first.find("securityadmin") != std::string::npos)
            ADD_FAILURE() << "role name in statement text: " << s.first;
        else if (s.first == roleMembers)
            roleRuns.push_back(s);
    // nested's row naming sysadmin does not start a second read of sysadmin, so the runs stop at
    // three.
    EXPECT_THAT(roleRuns, ::testing::ElementsAre(Statement{roleMembers, {"sysadmin"}},
                                                 Statement{roleMembers, {"nested"}},
                                                 Statement{roleMembers, {"securityadmin"}}));
    // dan fails the c* filter of securityadmin and is logged as rejected.
    EXPECT_TRUE(log.contains("role MEMBER[3] - dan [S] - REJECTING", "SQLConnector"));
}

TEST_F(GroupExpansionTest, RoleLookupFailuresBecomeNotices)
{
    struct Case {
        std::string script;
        std::string notice;
        std::size_t connects;
    };
    // A refused connection, a server reporting version "unknown", and the role query failing with
    // 42S02: each becomes one notice.
    const Case cases[] = {
        {R"({"connect": [{"like": "*", "error": {"state": "08001", "native": 53, "message": "server not found"}}]})",
         ": Connecting to database [ driver={SQL Server};server={SQLHOST};"
         "trusted_connection=yes;database={master};Application Name=VexilMSSQL] - Error: Returned [-1] "
         "(Statement[",
         1},
        {R"({"server": {"dbms_ver": "unknown"}})",
         ":driver={ODBC Driver 17 for SQL Server};server={SQLHOST};trusted_connection=yes;database={master};"
         "Application Name=VexilMSSQL - Error: Returned [-1] (no further information is available)",
         1},
        {R"({"server": {"dbms_ver": "15.00.2000"}, "statements": [{"sql": ")" + roleMembers +
             R"(", "error": {"state": "42S02", "native": 208, "message": "Invalid object name"}}]})",
         ": Enum role members [ driver=", 1},
    };
    for (const Case& k : cases) {
        ScriptedOdbc odbc;
        odbc.setScript(k.script);
        auto c = connector();
        c->SetUserFilter("{sysadmin}", false, false, 0);
        LoginSet set;
        c->TryConnectWithDrivers(set, "SQLHOST", "master", "", "");
        // Exactly one entry, value 0: the notice replaces the role's members.
        ASSERT_EQ(set.size(), 1u) << k.script << ::testing::PrintToString(set);
        EXPECT_EQ(set.begin()->second, 0);
        EXPECT_THAT(Vexil::toNarrow(set.begin()->first), ::testing::HasSubstr(k.notice));
        // Each case makes exactly one connect attempt.
        EXPECT_EQ(odbc.calls("connect").size(), k.connects);
    }
}

TEST_F(GroupExpansionTest, RolesOnSqlServer2000ReadSyslogins)
{
    ScriptedOdbc odbc;
    // A version starting 8.00 sends the role read to dbo.syslogins with the role as a column name,
    // and the empty item reads every syslogins name.
    odbc.setScript(R"({"server": {"dbms_ver": "8.00.2039"}, "statements": [
        {"like": "*from dbo.syslogins where [sysadmin]=1",
         "result": {"columns": ["User:varchar", "type:char"], "rows": [["sa", "S"], ["BUILTIN\\Administrators", "G"]]}},
        {"sql": "SELECT name as [User],'S' as type from dbo.syslogins",
         "result": {"columns": ["User:varchar", "type:char"], "rows": [["guest", "S"]]}}]})");
    auto c = connector();
    c->SetUserFilter("{sysadmin},{}", false, false, 0);
    LoginSet set;
    c->TryConnectWithDrivers(set, "SQLHOST", "master", "", "");
    // The Windows group is listed from the local machine.
    EXPECT_EQ(logins(set, 1), keys({u"sa", u"guest", u"testhost\\root", u"testhost\\rita", u"testhost\\ann"}))
        << odbc.log();
}

TEST(DirectoryErrorText, NamesCodesAsTheDirectoryInterfaceDoes)
{
    // 0 and known directory codes map to names, 0x80004005 prints as eight hex digits, and 1
    // prints in decimal.
    EXPECT_EQ(GetADsErrorText(0), "Success");
    EXPECT_EQ(GetADsErrorText(0x80005014), "E_ADS_INVALID_FILTER");
    EXPECT_EQ(GetADsErrorText(0x80005000), "E_ADS_BAD_PATHNAME");
    EXPECT_EQ(GetADsErrorText(0x80004005), "80004005");
    EXPECT_EQ(GetADsErrorText(1), "1");
    // 0x8007203E maps to a message text; 0x80070999 has none and prints as the code read as a
    // signed 32-bit number: 2147944857 minus 2^32 is -2147022439.
    EXPECT_EQ(GetADsErrorText(0x8007203E), "The search filter cannot be recognized.");
    EXPECT_EQ(GetADsErrorText(0x80070999), "Error -2147022439");
}
