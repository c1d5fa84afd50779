// Objective values in the configuration: written and read back field by field, the reader's rules on stored texts
// (legacy and hostile ones included), and the writer's refusals.

#include "service/tests/ServiceTestSupport.h"
#include "settings/ObjectiveValue.h"

#include <gtest/gtest.h>

using namespace Vexil;
using namespace Vexil::test;

namespace {

// 15 fields from a list of replacements of a plain standalone objective.
std::string objective(std::map<int, std::string> replaced = {})
{
    // Tests how objectives are written to and read from the configuration as a tab-separated text
    // of 15 fields. writeObjective checks a record, formats it and stores it under a numbered
    // value. It returns false when it stores the text, true when it refuses a duplicate, and
    // throws std::invalid_argument on fields it rejects. Read_Objective_Registry parses a stored
    // value into the fixture's ObjectiveRecord, normalizing instance names, group lists and
    // over-long fields. Values are written to the registry encrypted only when the configuration
    // is saved, and a rebuilt host reads them back from there.
    std::vector<std::string> fields = {"2,5,5,5,5,5,0,0,0,0", "*|", "*sa*", "0", "", "0", "(local)", "master",
                                       "1", "", "", "0", "", "0", "0"};
    // Indexes are 0-based field positions: 1 is the event selection, 2 the wrapped general match,
    // 6 the instance and 8 the login type.
    for (const auto& [index, text] : replaced) fields[static_cast<std::size_t>(index)] = text;
    std::string text;
    // A TAB goes before every field but the first, so 15 fields give 14 TABs and an empty last
    // field still counts.
    for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? "\t" : "") + fields[i];
    return text;
}

class ObjectiveRegistryTest : public testing::Test {
protected:
    ServiceHost host;
    // All reads of a test go into this one record.
    ObjectiveRecord record;

    // Stores the text as Objective1 of the section and reads it back.
    bool read(const std::string& text, bool persistent = false)
    {
        host.config->setString(persistent ? persistentObjectiveSection : Cfg::Section::Objective, "Objective1", text);
        return host.service->Read_Objective_Registry(1, record, persistent);
    }
};

ObjectiveRecord fullRecord()
{
    ObjectiveRecord r;
    r.attributes.parse("3,2,2,2,8,8,0,0,0,0", "");
    // Group names start with a comma, the same form the reader returns.
    r.groups = ",Any_Event,Logon_Logoff,SQL_Events";
    r.anyEventIds = "1,2,login";
    r.users = "DOMAIN\\alice,bob*";
    r.generalMatch = "DROP TABLE*";
    r.userMatchType = "Exclude";
    r.generalMatchType = "Exclude";
    r.sqlInstance = ".\\SALES";
    r.database = "payroll";
    r.loginType = "Login_User";
    r.loginUser = "auditor";
    r.loginPassword = "s3cret-pw";
    r.dbFilterType = "Exclude";
    r.dbFilterList = "tempdb,model";
    r.userMatchTrace = 1;
    r.excludeServiceAccount = 1;
    r.scrubLiterals = 1;
    r.includeSelect = 1;
    r.generalMatchRegex = 0;
    return r;
}

}  // namespace

TEST_F(ObjectiveRegistryTest, WrittenObjectivesReadBackFieldByField)
{
    const ObjectiveRecord written = fullRecord();
    LogCapture log;
    // The arguments are the index, the record, whether to refuse duplicates and whether the
    // selection is Extended Events; false means the text was stored.
    EXPECT_FALSE(host.service->writeObjective(3, written, true, false));
    // Free ids 1,2,login go before the bar and the groups after it as ids: Logon_Logoff gives
    // 14,15,20, SQL_Events gives 40 and Any_Event adds none. The match becomes "*DROP TABLE**".
    // Option bits 1+2+4+8 = 15 stand for user exclude, trace, service account and scrub.
    // Login_User is written as 2.
    EXPECT_EQ(host.service->formatObjective(written, false),
              "3,2,2,2,8,8,0,0,0,0\t1,2,login|,14,15,20,40\t*DROP TABLE**\t15\tDOMAIN\\alice,bob*\t1\t.\\SALES\t"
              "payroll\t2\tauditor\ts3cret-pw\t1\ttempdb,model\t1\t0");
    ASSERT_TRUE(host.service->Read_Objective_Registry(3, record, false));

    EXPECT_EQ(record.attributes.vexilAlertLevel, "3");
    EXPECT_EQ(record.attributes.syslogAlertLevel3, "2");
    EXPECT_EQ(record.attributes.leefAlertLevel, "8");
    // Groups come back in a fixed order with Any_Event last, not in the order they were written.
    EXPECT_EQ(record.groups, ",Logon_Logoff,SQL_Events,Any_Event");
    EXPECT_EQ(record.anyEventIds, "1,2,login");
    // eventClasses is the selection field with the bar turned into a comma.
    EXPECT_EQ(record.eventClasses, "1,2,login,,14,15,20,40");
    EXPECT_EQ(record.users, written.users);
    EXPECT_EQ(record.generalMatch, "DROP TABLE*");
    EXPECT_EQ(record.userMatchType, "Exclude");
    // Each Include/Exclude type also reads back as a 0/1 flag.
    EXPECT_EQ(record.userMatchExclude, 1);
    EXPECT_EQ(record.generalMatchType, "Exclude");
    EXPECT_EQ(record.generalMatchExclude, 1);
    EXPECT_EQ(record.sqlInstance, ".\\SALES");
    EXPECT_EQ(record.database, "payroll");
    EXPECT_EQ(record.loginType, "Login_User");
    EXPECT_EQ(record.loginUser, "auditor");
    EXPECT_EQ(record.loginPassword, "s3cret-pw");
    EXPECT_EQ(record.dbFilterType, "Exclude");
    EXPECT_EQ(record.dbFilterExclude, 1);
    EXPECT_EQ(record.dbFilterList, "tempdb,model");
    EXPECT_EQ(record.userMatchTrace, 1);
    EXPECT_EQ(record.excludeServiceAccount, 1);
    EXPECT_EQ(record.scrubLiterals, 1);
    EXPECT_EQ(record.includeSelect, 1);
    EXPECT_EQ(record.generalMatchRegex, 0);
    EXPECT_EQ(record.persistent, 0);
    EXPECT_FALSE(record.extendedEvents);
    EXPECT_EQ(host.config->getOrCreateObjectiveStatus(record.rawValue), std::vector<std::string>{"PENDING"});

    // Stored encrypted, and the password is never logged.
    EXPECT_EQ(ServiceHost::get(host.localKey() + "\\Objective", "Objective3"), "<absent>") << "not saved yet";
    // The value reaches the registry only when the configuration is saved.
    host.config->save();
    // rfind at position 0 checks that the stored value starts with ENCRYPTED.
    EXPECT_EQ(ServiceHost::get(host.localKey() + "\\Objective", "Objective3").rfind("ENCRYPTED", 0), 0u);
    // The whole captured log is searched for the password text.
    EXPECT_EQ(log.all().find("s3cret-pw"), std::string::npos) << log.all();

    // A restarted service reads the same objective from the registry.
    host.build(true);
    ObjectiveRecord again;
    ASSERT_TRUE(host.service->Read_Objective_Registry(3, again, false));
    // The rebuilt service decrypts the registry value to the same raw text that was read before
    // the save.
    EXPECT_EQ(again.rawValue, record.rawValue);
}

TEST_F(ObjectiveRegistryTest, ExtendedEventsAndPersistentObjectivesRoundTrip)
{
    ObjectiveRecord written = fullRecord();
    written.groups = "LOGON_LOGOFF_EVENTS_EX,ERROR_EVENTS_EX$,sqlserver.login$,sqlserver.error_reported";
    written.persistent = 1;
    written.loginType = "Login_Local";
    written.generalMatch = "";
    written.generalMatchRegex = 1;
    // A persistent record goes to the persistent section, and the fourth argument marks the
    // selection as Extended Events.
    EXPECT_FALSE(host.service->writeObjective(1, written, false, true));
    EXPECT_FALSE(host.service->Read_Objective_Registry(1, record, false)) << "not in the ordinary section";
    ASSERT_TRUE(host.service->Read_Objective_Registry(1, record, true));
    EXPECT_EQ(record.persistent, 1);
    EXPECT_TRUE(record.extendedEvents);
    EXPECT_EQ(record.groups, written.groups);
    // An Extended Events selection is kept whole, in both groups and eventClasses, with no free
    // ids split off.
    EXPECT_EQ(record.eventClasses, written.groups);
    EXPECT_EQ(record.anyEventIds, "");
    EXPECT_EQ(record.generalMatch, "");
    EXPECT_EQ(record.generalMatchRegex, 1);
    EXPECT_EQ(record.loginType, "Login_Local");
    EXPECT_EQ(record.loginUser, "") << "credentials are only written for SQL Server logins";
    EXPECT_EQ(record.loginPassword, "");
}

TEST_F(ObjectiveRegistryTest, ReaderRulesOnStoredTexts)
{
    struct Case {
        const char* what;
        std::string text;
        bool valid;
        std::function<void(const ObjectiveRecord&)> check;
    };
    // 254 ones plus "|," make 256 characters, which reads as valid; one more character is refused.
    const std::string trace256 = std::string(254, '1') + "|,";
    const Case cases[] = {
        {"14 fields", objective().substr(0, objective().rfind('\t')), false, nullptr},
        {"16 fields", objective() + "\t", false, nullptr},
        {"empty fields in place", objective({{2, ""}, {6, ""}, {7, ""}, {8, ""}}), true,
         [](const ObjectiveRecord& r) {
             // Empty instance, database, login and match fields read as their defaults, and the
             // option field "0" gives Include types.
             EXPECT_EQ(r.sqlInstance, "(local)");
             EXPECT_EQ(r.database, "master");
             EXPECT_EQ(r.loginType, "Login_Local");
             EXPECT_EQ(r.generalMatch, "");
             EXPECT_EQ(r.userMatchType, "Include");
             EXPECT_EQ(r.dbFilterType, "Include");
         }},
        {"login type 3 with credentials", objective({{8, "3"}, {9, "u"}, {10, "p"}}), true,
         [](const ObjectiveRecord& r) {
             // Login type 3 reads as Login_Local and drops the user and password stored with it.
             EXPECT_EQ(r.loginType, "Login_Local");
             EXPECT_EQ(r.loginUser, "");
             EXPECT_EQ(r.loginPassword, "");
         }},
        {"all events", objective({{1, "*|"}}), true,
         [](const ObjectiveRecord& r) {
             // "*|" splits into the free list "*" and an empty group part. Any_Event is listed
             // whenever the part before the bar is not empty.
             EXPECT_EQ(r.eventClasses, "*,");
             EXPECT_EQ(r.anyEventIds, "*");
             EXPECT_EQ(r.groups, ",Any_Event");
         }},
        {"group parts only", objective({{1, ",14,15,20,40"}}), true,
         [](const ObjectiveRecord& r) {
             // 14,15,20 select Logon_Logoff and 40 selects SQL_Events. With nothing before the
             // bar, Any_Event is absent.
             EXPECT_EQ(r.groups, ",Logon_Logoff,SQL_Events");
             EXPECT_EQ(r.anyEventIds, "");
         }},
        // Group parts are whole items of the list after the bar: neither "140" nor ids typed into the free list
        // select a group.
        {"class 140 marks no group", objective({{1, "140|,114"}}), true,
         [](const ObjectiveRecord& r) { EXPECT_EQ(r.groups, ",User_Right_DML_Events,Any_Event"); }},
        {"free ids select no group", objective({{1, "14,15,20|"}}), true,
         [](const ObjectiveRecord& r) { EXPECT_EQ(r.groups, ",Any_Event"); }},
        {"trace selection of 256", objective({{1, trace256}}), true, nullptr},
        {"trace selection of 257", objective({{1, trace256 + "1"}}), false, nullptr},
        {"smallest extended selection", objective({{1, "SQL_EVENTS_EX$,$,"}}), true,
         [](const ObjectiveRecord& r) { EXPECT_TRUE(r.extendedEvents); }},
        {"two dollars alone", objective({{1, "$$"}}), false, nullptr},
        {"one dollar", objective({{1, "SQL_EVENTS_EX$,sqlserver.login"}}), false, nullptr},
        {"option bits with trailing text", objective({{3, "6x"}}), true,
         [](const ObjectiveRecord& r) {
             // 6 = 2 + 4 sets the trace and service-account bits, leaving bits 1 and 8 clear, and
             // the trailing "x" is ignored.
             EXPECT_EQ(r.userMatchExclude, 0);
             EXPECT_EQ(r.userMatchTrace, 1);
             EXPECT_EQ(r.excludeServiceAccount, 1);
             EXPECT_EQ(r.scrubLiterals, 0);
         }},
        {"attribute items out of range", objective({{0, "2,9,9,9,99,0,0,0,0,0"}}), true,
         [](const ObjectiveRecord& r) {
             // Only vexilAlertLevel keeps its stored 2; each of the other items, all out of range,
             // reads back as 5 here.
             EXPECT_EQ(r.attributes.vexilAlertLevel, "2");
             EXPECT_EQ(r.attributes.syslogAlertLevel, "5");
             EXPECT_EQ(r.attributes.syslogAlertLevel3, "5");
             EXPECT_EQ(r.attributes.cefAlertLevel, "5");
             EXPECT_EQ(r.attributes.leefAlertLevel, "5");
         }},
        {"fewer than six attribute items", objective({{0, "2,5,,5,5"}}), true,
         [](const ObjectiveRecord& r) {
             // With fewer than six items no level is taken, so even the first one reads as empty.
             EXPECT_EQ(r.attributes.vexilAlertLevel, "");
             EXPECT_EQ(r.attributes.leefAlertLevel, "");
         }},
        {"over-long fields are cut", objective({{4, std::string(300, 'u')}, {2, "*" + std::string(600, 'g') + "*"}}),
         true,
         [](const ObjectiveRecord& r) {
             // Users are cut to 255 characters and the unwrapped match to 511.
             EXPECT_EQ(r.users.size(), 255u);
             EXPECT_EQ(r.generalMatch.size(), 511u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read(c.text), c.valid);
        // The field checks run only for valid texts, on the record just read.
        if (c.valid && c.check) c.check(record);
    }
}

TEST_F(ObjectiveRegistryTest, MissingAndUnreadableValues)
{
    LogCapture log;
    setLogLevel("", Severity::trace);
    // No value is stored yet, so the read fails and logs at trace level, which is why the level
    // was lowered to trace.
    EXPECT_FALSE(host.service->Read_Objective_Registry(1, record, false));
    EXPECT_TRUE(log.contains("Read_Objective_Registry: Objective not found : ObjectiveObjective1", "Main", "trace"));
    EXPECT_FALSE(read(objective({{1, "$$"}})));
    EXPECT_TRUE(log.contains("minimum extended events token not found :  Ignored ObjectiveObjective1", "Main",
                             "warning"));
    // A stored value that cannot be decrypted reads as an empty text: invalid, not a crash.
    ServiceHost::put(host.localKey() + "\\Objective", "Objective1", "ENCRYPTED00FF");
    // Rebuilding makes the service read the value that cannot be decrypted from the registry.
    host.build(true);
    EXPECT_FALSE(host.service->Read_Objective_Registry(1, record, false));
    // Sets the level back to info.
    setLogLevel("", Severity::info);
}

TEST_F(ObjectiveRegistryTest, LegacyPlainValuesOfOlderInstallersAreRead)
{
    // Older installers wrote objectives in plain text, in the older layout (a single "Destination") and in the
    // current one; the load encrypts them and the reader sees them plain.
    const std::pair<const char*, const char*> layouts[] = {{"Network", "Destination"},
                                                           {"Certificate", "DestinationCertPreference"}};
    for (const auto& [section, marker] : layouts) {
        SCOPED_TRACE(section);
        // Clears the whole local key so that each layout is tried alone.
        WinRegistry(HKEY_LOCAL_MACHINE, host.localKey()).deleteKey("");
        ServiceHost::put(host.localKey() + "\\" + section, marker, "STRICT");
        // Written in plain text, without the ENCRYPTED prefix.
        ServiceHost::put(host.localKey() + "\\Objective", "Objective1", objective({{6, "SALES"}}));
        host.build(true);
        ASSERT_TRUE(host.service->Read_Objective_Registry(1, record, false));
        // A bare name reads as ".\SALES", while rawValue keeps the text as it was stored.
        EXPECT_EQ(record.sqlInstance, ".\\SALES");
        EXPECT_EQ(record.rawValue, objective({{6, "SALES"}}));
    }
}

TEST_F(ObjectiveRegistryTest, InstanceNamesStandaloneAndClustered)
{
    // A bare name, one with a leading dot or backslash, and a ".\" name all become ".\NAME";
    // "(all)" and "(local)" stay as they are.
    const std::pair<const char*, const char*> standalone[] = {
        {"INST", ".\\INST"}, {".INST", ".\\INST"}, {"\\INST", ".\\INST"}, {"X", ".\\X"},
        {"(all)", "(all)"},  {"(local)", "(local)"}, {".\\INST", ".\\INST"}};
    for (const auto& [field, expected] : standalone) {
        ASSERT_TRUE(read(objective({{6, field}}))) << field;
        EXPECT_EQ(record.sqlInstance, expected) << field;
    }

    SetClusterInstance(true, "INST");
    writeClusterDescription(host.root, {"NODE1", "NODE2"});
    // The resolver returns nothing, so clustered names are aimed at the plain virtual server name
    // VSQL.
    SetHostNameResolver([](const std::string&) { return std::string(); });
    const std::pair<const char*, const char*> clustered[] = {
        {"INST", "VSQL\\INST"}, {".\\INST", "VSQL\\INST"}, {"VSQL\\INST", "VSQL\\INST"}, {"(all)", "(all)"}};
    for (const auto& [field, expected] : clustered) {
        ASSERT_TRUE(read(objective({{6, field}}))) << field;
        EXPECT_EQ(record.sqlInstance, expected) << field;
    }
}

TEST_F(ObjectiveRegistryTest, GeneralMatchIsWrappedInStars)
{
    const std::string longest(511, 'p');
    const std::pair<std::string, std::string> wraps[] = {
        {"", "**"}, {"abc", "*abc*"}, {longest, "*" + longest}, {longest + "xyz", "*" + longest}};
    for (const auto& [pattern, field] : wraps) EXPECT_EQ(WrapGeneralMatch(pattern), field) << pattern;
    // One star is stripped from each end when present, and inner stars stay, as "*a*b*" shows.
    const std::pair<std::string, std::string> unwraps[] = {{"*abc*", "abc"}, {"abc*", "abc"}, {"**", ""},
                                                           {"*", ""},        {"abc", "abc"},  {"*a*b*", "a*b"}};
    for (const auto& [field, pattern] : unwraps) EXPECT_EQ(UnwrapGeneralMatch(field), pattern) << field;
}

TEST_F(ObjectiveRegistryTest, DuplicatesAreRefusedOnlyWhenAsked)
{
    const ObjectiveRecord written = fullRecord();
    EXPECT_FALSE(host.service->writeObjective(1, written, true, false));
    // The same record at index 2 with duplicates refused returns true and stores nothing.
    EXPECT_TRUE(host.service->writeObjective(2, written, true, false));
    EXPECT_FALSE(host.config->hasKey(Cfg::Section::Objective, "Objective2"));
    // With refusal off, writing index 1 again stores it and returns false.
    EXPECT_FALSE(host.service->writeObjective(1, written, false, false)) << "modifying an objective stores it again";
}

TEST_F(ObjectiveRegistryTest, HostileFieldsAreRefusedAndNothingIsStored)
{
    struct Case {
        const char* what;
        std::function<void(ObjectiveRecord&)> change;
        bool extendedEvents;
    };
    // Each change breaks one field rule: a TAB or NUL inside a field, a trace selection over the
    // length limit, a "$" in a trace selection, or an Extended Events selection with no "$" part.
    const Case cases[] = {
        {"TAB in the user list", [](ObjectiveRecord& r) { r.users = "alice\t1\t(all)"; }, false},
        {"TAB in the password", [](ObjectiveRecord& r) { r.loginPassword = "pw\tx"; }, false},
        {"NUL in the database", [](ObjectiveRecord& r) { r.database = std::string("db\0x", 4); }, false},
        {"trace selection too long", [](ObjectiveRecord& r) { r.anyEventIds = std::string(300, '1'); }, false},
        {"dollar in a trace selection", [](ObjectiveRecord& r) { r.anyEventIds = "1$2$"; }, false},
        {"extended selection without its parts", [](ObjectiveRecord& r) { r.groups = "SQL_EVENTS_EX"; }, true},
    };
    for (const Case& c : cases) {
        ObjectiveRecord r = fullRecord();
        c.change(r);
        // Each case starts from a new full record and expects a throw; the next check shows that
        // nothing reached the configuration.
        EXPECT_THROW(host.service->writeObjective(1, r, true, c.extendedEvents), std::invalid_argument) << c.what;
        EXPECT_FALSE(host.config->hasKey(Cfg::Section::Objective, "Objective1")) << c.what;
    }
}

TEST_F(ObjectiveRegistryTest, ClearEmptiesEverything)
{
    ObjectiveRecord r = fullRecord();
    r.extendedEvents = true;
    r.persistent = 1;
    // clear empties every field, attribute levels included.
    r.clear();
    EXPECT_EQ(r.attributes.vexilAlertLevel, "");
    EXPECT_EQ(r.attributes.reserved4, "");
    EXPECT_EQ(r.loginPassword, "");
    EXPECT_EQ(r.users, "");
    EXPECT_EQ(r.persistent, 0);
    EXPECT_EQ(r.scrubLiterals, 0);
    EXPECT_FALSE(r.extendedEvents);
    // A default-constructed record, unlike a cleared one, starts with non-empty levels, such as
    // syslog "4" and LEEF "1".
    const ObjectiveRecord fresh;
    EXPECT_EQ(fresh.attributes.syslogAlertLevel, "4");
    EXPECT_EQ(fresh.attributes.leefAlertLevel, "1");
}
