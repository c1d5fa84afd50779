// Rows per second through the objective filters, on one core: the connector reads a file trace from the scripted
// ODBC driver (through unixODBC, as the agent reads SQL Server) and tests each row against its objective, the
// agent's own row test. Each objective shape is a row: user names, user patterns (included and excluded), a
// database list, a long event-class selection, a general match as wildcard and as regular expression, and all of
// them together. Three figures per row: the whole read (fetch and test), the row test alone (repeated on the
// fetched rows), and the share of rows matched. Rows alternate in rounds; the median over rounds is printed with
// its ratio to the objective without filters.

#include "collector/CSQLConnector.h"
#include "collector/tests/ConnectorTestFacts.h"
#include "common/CommonFunctions.h"
#include "common/Logging.h"

#include <boost/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

const char* const usage =
    "usage: vexil_bench_row_matching [--rows N] [--rounds N] [--repeat N] [--only NAME]\n"
    "  --rows N     rows of the trace read per objective and round (default 100000)\n"
    "  --rounds N   rounds of alternated objectives (default 3)\n"
    "  --repeat N   times the row test runs on each fetched row for the test-alone figure (default 20)\n"
    "  --only NAME  run only the objective of that name (and the one without filters)\n"
    "Figures are per core: one connector on one thread, CPU time of that thread.\n"
    "Event classes are chosen by the server's trace (set up once); the agent does not test them per row.\n";

// One filter shape handed to the connector by measure. usersExclude starts true, so an objective
// that sets users without clearing it excludes them, as "user patterns excluded" does;
// generalMatch is a wildcard unless regex is set.
struct Objective {
    std::string name;
    std::string users;
    bool usersExclude = true;
    std::string databases;
    std::vector<int> eventClasses = {14, 15, 20, 40};
    std::string generalMatch = "*";  // wildcard, as the objective holds it
    bool regex = false;
};

// Forty classes, passed to Connect; as the usage text says, the trace chooses them and the agent
// does not test them per row.
std::vector<int> longClassSelection()
{
    return {14,  15,  20,  128, 129, 130, 131, 134, 135, 152, 153, 164, 173, 175, 176, 177, 178, 180, 40,  33,  67,
            118, 102, 103, 112, 113, 132, 133, 170, 171, 172, 104, 105, 106, 107, 108, 109, 110, 111, 114};
}

// "none" must stay at index 0: main keeps the first entry when --only filters the list and takes
// its figures as the base of every ratio.
std::vector<Objective> objectives()
{
    // One pattern list shared by the included, excluded and combined objectives, so their figures
    // compare the same patterns.
    const std::string patterns = "CORP\\a*,app_*,*_svc,db?admin,CORP\\b*";
    std::vector<Objective> list(9);
    list[0].name = "none";
    list[1].name = "user names";
    list[1].users = "CORP\\alice,CORP\\bob,app_sales,sa,hr_app,CORP\\carol,CORP\\dave,report_svc";
    list[1].usersExclude = false;
    list[2].name = "user patterns";
    list[2].users = patterns;
    list[2].usersExclude = false;
    list[3].name = "user patterns excluded";
    list[3].users = patterns;
    list[4].name = "databases";
    list[4].databases = "SalesDB,HR,Finance";
    list[5].name = "event classes";
    list[5].eventClasses = longClassSelection();
    list[6].name = "general wildcard";
    list[6].generalMatch = "*FROM dbo.*";
    list[7].name = "general regex";
    list[7].generalMatch = "(select|update)\\s+.*\\s+from\\s+dbo\\.";
    list[7].regex = true;
    list[8].name = "all together";
    list[8].users = patterns;
    list[8].usersExclude = false;
    list[8].databases = "SalesDB,HR,Finance,master";
    list[8].eventClasses = longClassSelection();
    list[8].generalMatch = "*FROM*";
    return list;
}

// The rows of the trace: logins, databases, statements and classes varied as on a busy server.
boost::json::array rowTemplates()
{
    const char* logins[] = {"CORP\\alice", "CORP\\bob",   "app_sales", "sa",        "hr_app",  "CORP\\carol",
                            "report_svc", "CORP\\erin",  "dbadmin",   "web_front", "etl_svc", "CORP\\zed"};
    const char* databases[] = {"SalesDB", "HR", "Finance", "master", "tempdb", "Inventory", "Web"};
    const char* statements[] = {
        "SELECT TOP (100) OrderId, CustomerId, Total FROM dbo.Orders WHERE CustomerId = 4711",
        "UPDATE dbo.Employees SET Salary = Salary * 1.1 WHERE DepartmentId = 7",
        "Login failed for user 'app_sales'. Reason: Password did not match that for the login provided.",
        "EXEC dbo.usp_MonthEnd @Period = '2026-11', @Close = 1",
        "-- network protocol: TCP/IP\nset quoted_identifier on\nset arithabort off\nset numeric_roundabort off",
        "select name, create_date from sys.databases where state_desc = N'ONLINE' order by name",
        "INSERT INTO dbo.AuditTrail (Actor, Action, At) VALUES (@p1, @p2, SYSUTCDATETIME())",
        "ALTER ROLE db_owner ADD MEMBER report_svc"};
    const int classes[] = {14, 40, 20, 40, 15, 40, 118, 102, 108, 41};
    boost::json::array rows;
    for (int i = 0; i < 64; ++i) {
        const std::string login = logins[i % 12];
        rows.push_back(boost::json::array{statements[i % 8], i * 17, login, "WS-" + std::to_string(i % 9),
                                          "App " + std::to_string(i % 5), login, 60 + i % 20,
                                          "2026-01-01 00:00:00.000", 0, i % 3, i % 2, classes[i % 10],
                                          i % 10 == 2 ? 18456 : 0, nullptr, databases[i % 7], nullptr, nullptr, "dbo",
                                          nullptr, 0, login});
    }
    return rows;
}

// The demo instance's answers: the trace of objective 1 on the default instance, the agent's session, and a stream
// of rows as fast as they are read.
std::string script(std::size_t rows)
{
    const char* columns[] = {"TextData:ntext",      "TransactionID:bigint", "NTUserName:nvarchar",
                             "HostName:nvarchar",   "ApplicationName:nvarchar", "LoginName:nvarchar",
                             "SPID:int",            "StartTime:datetime",   "Permissions:bigint",
                             "EventSubClass:int",   "Success:int",          "EventClass:int",
                             "Error:int",           "ObjectName:nvarchar",  "DatabaseName:nvarchar",
                             "RoleName:nvarchar",   "TargetUserName:nvarchar", "DBUserName:nvarchar",
                             "TargetLoginName:nvarchar", "EventSequence:bigint", "SessionLoginName:nvarchar"};
    boost::json::array columnList;
    for (const char* c : columns) columnList.push_back(boost::json::string(c));
    boost::json::object stream{{"columns", columnList},
                               {"rows", rowTemplates()},
                               {"rate", 1e12},
                               {"limit", rows},
                               {"batch", rows},
                               {"param", 1},
                               {"sequence", 19},
                               {"time", 7}};
    // Its column order matches the column list above and the order of each row template.
    const std::string readStatement =
        "SELECT TextData,TransactionID,NTUserName,HostName,ApplicationName,LoginName,SPID,StartTime,Permissions,"
        "EventSubClass,Success,EventClass,Error,ObjectName,DatabaseName,RoleName,TargetUserName,DBUserName,"
        "TargetLoginName,EventSequence,SessionLoginName FROM fn_trace_gettable(?,default) where EventSequence > ?";
    boost::json::array statements{
        boost::json::object{{"sql", "SELECT traceid,value FROM fn_trace_getinfo(default) WHERE property=2"},
                            {"result", boost::json::object{
                                           {"columns", boost::json::array{"traceid:int", "value:nvarchar"}},
                                           {"rows", boost::json::array{boost::json::array{
                                                        2, "C:\\Traces\\VexilObj_1MSSQLSERVER_trc.trc"}}}}}},
        boost::json::object{{"sql", "SELECT @@spid as myspid, SUSER_SNAME() as mylogin"},
                            {"result", boost::json::object{
                                           {"columns", boost::json::array{"myspid:int", "mylogin:nvarchar"}},
                                           {"rows", boost::json::array{boost::json::array{57, "CORP\\SqlAudit"}}}}}},
        boost::json::object{{"sql", readStatement}, {"stream", stream}}};
    boost::json::object document{
        {"server", boost::json::object{{"dbms_ver", "15.00.2000"}, {"dbms_name", "Microsoft SQL Server"}}},
        {"statements", statements},
        {"unmatched", "ok"}};
    return boost::json::serialize(document);
}

// Counts CPU time of the calling thread only, so waits and other threads stay out of the figures;
// hence "per core" in the output.
double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Figures {
    double readRate = 0;    // rows a second, fetch and test
    double testRate = 0;    // rows a second, the test alone
    double matched = 0;     // share of rows matched
};

// Builds a fresh connector for each objective and round, sets its user filter, connects with the
// objective's classes and databases, sets the general match, then reads up to rows rows. A row
// counts as matched when IgnoreServiceAcct returns true.
Figures measure(const Objective& objective, std::size_t rows, int repeat)
{
    CSQLConnector connector(false, "", 0, 1433, std::make_shared<Vexil::test::FakeHostFacts>());
    connector.SetUserFilter(objective.users, objective.usersExclude, false, 0);
    if (!connector.Connect("C:\\Traces", 10, 10, 1, "(local)", "master", "", "", objective.eventClasses, {},
                           0, objective.databases, 1, 1433))
        throw std::runtime_error("the connector did not connect: " + connector.GetLastErrorText());
    // A regular expression is wrapped in ".*" at both ends so it may match anywhere in the text; a
    // wildcard is turned into a regular expression by wildcardToRegex.
    const std::string pattern =
        objective.regex ? ".*" + objective.generalMatch + ".*" : Vexil::wildcardToRegex(objective.generalMatch, 1);
    connector.SetMatchOptions(ObjectiveAttributeValues{}, false, pattern, objective.regex, 0);

    Figures figures;
    std::size_t read = 0, matched = 0;
    double testSeconds = 0;
    std::size_t tests = 0;
    const double start = threadSeconds();
    if (connector.LogGrab_Start() != 0) throw std::runtime_error("the read did not start");
    while (read < rows && connector.LogGrab_Next()) {
        ++read;
        if (connector.IgnoreServiceAcct()) ++matched;
        // With the defaults, 100000 rows and repeat 20, 6250 rows are each tested 20 more times,
        // giving 125000 timed tests.
        if (read % 16 == 0 && repeat > 0) {
            // The test alone, on one row in sixteen, repeated: kept out of the whole read's time.
            const double before = threadSeconds();
            for (int i = 0; i < repeat; ++i) connector.IgnoreServiceAcct();
            const double spent = threadSeconds() - before;
            testSeconds += spent;
            tests += static_cast<std::size_t>(repeat);
        }
    }
    // Takes out the repeated tests' time, so the read rate covers the fetch plus the single test
    // each row gets.
    const double total = threadSeconds() - start - testSeconds;
    connector.CloseLogCursor();
    connector.Disconnect();
    // Thrown before any division, since the rates and the matched share all divide by read.
    if (read == 0) throw std::runtime_error("no row was read");
    figures.readRate = static_cast<double>(read) / total;
    // Fewer than 16 rows read means no timed test, and the figure is then 0.
    figures.testRate = tests > 0 ? static_cast<double>(tests) / testSeconds : 0;
    figures.matched = static_cast<double>(matched) / static_cast<double>(read);
    return figures;
}

// For an even count this returns the upper of the two middle values: {1,2,3,4} gives 3.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Accepts only a whole base-10 number above zero: "12x", "" and "0" are rejected.
bool numberArgument(const char* text, long long& out)
{
    char* end = nullptr;
    out = std::strtoll(text, &end, 10);
    return end && *end == '\0' && out > 0;
}

}  // namespace

int main(int argc, char** argv)
{
    long long rows = 100000, rounds = 3, repeat = 20;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (i + 1 >= argc) {
            std::fputs(usage, stderr);
            return 2;
        }
        const char* value = argv[++i];
        bool ok = true;
        if (option == "--rows") ok = numberArgument(value, rows);
        else if (option == "--rounds") ok = numberArgument(value, rounds);
        else if (option == "--repeat") ok = numberArgument(value, repeat);
        else if (option == "--only") only = value;
        else ok = false;
        if (!ok) {
            std::fprintf(stderr, "bad option %s %s\n%s", option.c_str(), value, usage);
            return 2;
        }
    }
    Vexil::setLogLevel("", Vexil::Severity::error);

    // The scripted driver, registered for this process only (unixODBC reads these once, before the first connect).
    char folderTemplate[] = "/tmp/vexil-bench-rows-XXXXXX";
    if (!mkdtemp(folderTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string folder = folderTemplate;
    // Names the driver with the scripted library as its file; DontDLClose keeps the library loaded
    // after its last connection closes.
    std::ofstream(folder + "/odbcinst.ini") << "[ODBC Driver 17 for SQL Server]\nDriver = " VEXIL_SCRIPTED_ODBC_DRIVER
                                               "\nDontDLClose = 1\n";
    std::ofstream(folder + "/odbc.ini") << "";
    std::ofstream(folder + "/script.json") << script(static_cast<std::size_t>(rows));
    setenv("ODBCSYSINI", folder.c_str(), 1);
    setenv("ODBCINSTINI", "odbcinst.ini", 1);
    setenv("VEXIL_ODBC_SCRIPT", (folder + "/script.json").c_str(), 1);
    setenv("VEXIL_ODBC_LOG", "/dev/null", 1);

    std::vector<Objective> list = objectives();
    if (!only.empty()) {
        // Removal starts after the first entry, so "none" always stays. A name that matches
        // nothing leaves one entry, and so does --only none, and both end in the error below.
        list.erase(std::remove_if(list.begin() + 1, list.end(), [&](const Objective& o) { return o.name != only; }),
                   list.end());
        if (list.size() < 2) {
            std::fprintf(stderr, "no objective named %s\n", only.c_str());
            std::filesystem::remove_all(folder);
            return 2;
        }
    }
    std::map<std::string, std::vector<Figures>> results;
    try {
        // Rounds are the outer loop, so each round measures every objective once before the next
        // round starts, and the objectives share the machine's state.
        for (long long round = 0; round < rounds; ++round)
            for (const Objective& objective : list)
                results[objective.name].push_back(
                    measure(objective, static_cast<std::size_t>(rows), static_cast<int>(repeat)));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::filesystem::remove_all(folder);
        return 1;
    }
    std::filesystem::remove_all(folder);

    // Takes the median over rounds of one field, chosen by a pointer to member, for the named
    // objective.
    const auto column = [&](const std::string& name, double Figures::*field) {
        std::vector<double> values;
        for (const Figures& f : results[name]) values.push_back(f.*field);
        return median(values);
    };
    // The objective without filters is the base: a ratio of 0.5 means half its rate.
    const double baseRead = column("none", &Figures::readRate);
    const double baseTest = column("none", &Figures::testRate);
    std::printf("%lld rows per objective, %lld rounds, medians; per core (thread CPU time)\n", rows, rounds);
    std::printf("%-24s %14s %8s %16s %8s %9s\n", "objective", "read rows/s", "ratio", "row test rows/s", "ratio",
                "matched");
    for (const Objective& objective : list) {
        const double read = column(objective.name, &Figures::readRate);
        const double test = column(objective.name, &Figures::testRate);
        std::printf("%-24s %14.0f %8.2f %16.0f %8.2f %8.1f%%\n", objective.name.c_str(), read, read / baseRead, test,
                    test / baseTest, 100 * column(objective.name, &Figures::matched));
    }
    return 0;
}
