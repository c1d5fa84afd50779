// The web console's Extended Events catalogue through real unixODBC against the scripted driver.

#include "collector/CSQLConnector.h"
#include "collector/tests/ConnectorTestFacts.h"

#include "common/Logging.h"
#include "common/platform/WideText.h"
#include "testing/odbc/ScriptedOdbc.h"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using Vexil::test::allOdbcDrivers;
using Vexil::test::FakeHostFacts;
using Vexil::test::LogCapture;
using Vexil::test::ScriptedOdbc;

namespace {

// Must equal, character for character, the statement the connector sends: the script's rule is
// keyed on it, and the first test compares the executed text with it. It pairs each event's
// channel row with its keyword rows in the same package, and it orders the result by keyword, then
// by event name.
const std::string catalogueQuery =
    "SELECT DISTINCT ke.KeyWord AS Keyword, xp.name AS Package, ch.Channel AS Channel, ke.EventName, ke.Description "
    "FROM sys.dm_xe_packages xp INNER JOIN(SELECT oc.object_package_guid, v.map_value AS Channel, xo.name AS "
    "EventName, xo.description AS Description FROM sys.dm_xe_object_columns oc INNER JOIN sys.dm_xe_map_values v ON "
    "oc.type_name = v.name AND oc.column_value = CONVERT(NVARCHAR, v.map_key) INNER JOIN sys.dm_xe_objects xo ON "
    "oc.object_package_guid = xo.package_guid AND oc.object_name = xo.name WHERE oc.name = 'channel' AND "
    "xo.object_type = 'event' AND ( xo.capabilities_desc <> 'private' OR xo.capabilities_desc is null) ) ch ON "
    "ch.object_package_guid = xp.guid INNER JOIN(SELECT xoc.object_package_guid, mv.map_value AS KeyWord, mv.name AS "
    "dm_xe_map_values_name, xo.name AS EventName, xo.description AS Description FROM sys.dm_xe_map_values mv INNER "
    "JOIN sys.dm_xe_object_columns xoc ON xoc.type_name = mv.name AND xoc.column_value = CONVERT(NVARCHAR, "
    "mv.map_key) AND xoc.type_package_guid = mv.object_package_guid INNER JOIN sys.dm_xe_objects xo ON "
    "xo.package_guid = xoc.object_package_guid AND xo.name = xoc.object_name WHERE xo.object_type = 'event' ) ke ON "
    "ke.object_package_guid = xp.guid AND ch.EventName = ke.EventName ORDER BY  ke.KeyWord, ke.EventName";


// A catalogue row: keyword, package, channel, event name, description (null for SQL NULL).
using Row = std::vector<boost::json::value>;

// Builds the scripted driver's JSON: one statement rule for the catalogue query, whose result has
// five typed columns and the given rows. descriptionType changes only the Description column, e.g.
// "varbinary" in the part-way failure test.
std::string script(const std::vector<Row>& rows, const std::string& descriptionType = "nvarchar")
{
    boost::json::array cells;
    // Each Row becomes a JSON array in column order; a nullptr cell stays JSON null.
    for (const auto& r : rows) cells.push_back(boost::json::array(r.begin(), r.end()));
    boost::json::object result{{"columns", boost::json::array{"Keyword:nvarchar", "Package:nvarchar",
                                                              "Channel:nvarchar", "EventName:nvarchar",
                                                              "Description:" + descriptionType}},
                               {"rows", cells}};
    return boost::json::serialize(boost::json::object{
        {"statements", boost::json::array{boost::json::object{{"sql", catalogueQuery}, {"result", result}}}}});
}

// Event name, keyword, package, channel, description of each entry, as UTF-8.
std::vector<std::vector<std::string>> entries(const std::vector<XeEventInfo>& list)
{
    // Wide strings are turned into UTF-8 with toNarrow, so expectations can be written as narrow
    // literals.
    std::vector<std::vector<std::string>> out;
    for (const auto& e : list)
        out.push_back({Vexil::toNarrow(e.eventName), Vexil::toNarrow(e.keyword), Vexil::toNarrow(e.package),
                       Vexil::toNarrow(e.channel), Vexil::toNarrow(e.description)});
    return out;
}

std::map<std::string, std::vector<std::vector<std::string>>> flat(const XeEventMap& map)
{
    std::map<std::string, std::vector<std::vector<std::string>>> out;
    // Collecting into a std::map fixes the key order of the comparison, whatever order XeEventMap
    // iterates in.
    for (const auto& [key, list] : map) out[Vexil::toNarrow(key)] = entries(list);
    return out;
}

class XeCatalogueTest : public ::testing::Test {
protected:
    void SetUp() override { Vexil::setLogLevel("", Vexil::Severity::trace); }
    // The defaults give the instance text "HOST\\INST" and port 1500, which the first test expects
    // to see as "HOST\\INST,1500" in the connection's server attribute.
    bool fetch(const std::string& server = "HOST\\INST", std::uint16_t port = 1500)
    {
        // A connector for another port than the instance's: the lookup uses the port it is given.
        CSQLConnector connector(false, "", 0, 1433, std::make_shared<FakeHostFacts>());
        // The connector is built for port 1433, so a server attribute carrying 1500 shows that the
        // port argument is the one used.
        return connector.GetExtendedEvents(categories, channels, error, server, port);
    }
    LogCapture log;
    XeEventMap categories, channels;
    // Starts as "stale" so a test can see that success overwrites it with "".
    std::string error = "stale";
};

}  // namespace

TEST_F(XeCatalogueTest, SortsRowsIntoChannelsAndCategoriesOverItsOwnConnectionToMaster)
{
    ScriptedOdbc odbc;
    odbc.setScript(script({
        {"Admin", "sqlserver", "Admin", "error_reported", "Occurs when an error is reported."},
        {"Analytic", "sqlserver", "Analytic", "sql_batch_completed", nullptr},
        {"Operational", "sqlos", "Operational", "wait_info", "Wait."},
        {"admin", "sqlserver", "Admin", "login", "Login."},
        {"execution", "sqlos", "Operational", "wait_info", "Wait."},
    }));
    // The stale keys seeded in both maps are absent from the expected maps, so the call replaces
    // their content rather than adding to it.
    categories[u"stale"] = {};
    channels[u"stale"] = {};
    ASSERT_TRUE(fetch()) << odbc.log();
    EXPECT_EQ(error, "");

    using Entries = std::vector<std::vector<std::string>>;
    // The three rows whose keyword matches their channel text exactly make the channel entries.
    // sql_batch_completed's SQL NULL description reads back as "".
    EXPECT_EQ(flat(channels),
              (std::map<std::string, Entries>{
                  {"Admin", {{"error_reported", "Admin", "sqlserver", "Admin", "Occurs when an error is reported."}}},
                  {"Analytic", {{"sql_batch_completed", "Analytic", "sqlserver", "Analytic", ""}}},
                  {"Operational", {{"wait_info", "Operational", "sqlos", "Operational", "Wait."}}}}));
    // Keywords are compared exactly: "admin" is a category. Events with only channel rows are listed under
    // "NoCategory" in the query's order; wait_info has a category row and is not.
    EXPECT_EQ(flat(categories),
              (std::map<std::string, Entries>{
                  {"admin", {{"login", "admin", "sqlserver", "Admin", "Login."}}},
                  {"execution", {{"wait_info", "execution", "sqlos", "Operational", "Wait."}}},
                  {"NoCategory",
                   {{"error_reported", "Admin", "sqlserver", "Admin", "Occurs when an error is reported."},
                    {"sql_batch_completed", "Analytic", "sqlserver", "Analytic", ""}}}}));

    auto connects = odbc.calls("connect");
    ASSERT_EQ(connects.size(), 1u);
    // Server and port are joined with a comma. The absent uid attribute means no user name is put
    // into the connection string.
    EXPECT_EQ(connects[0].attributes["server"], "HOST\\INST,1500");
    EXPECT_EQ(connects[0].attributes["database"], "master");
    EXPECT_EQ(connects[0].attributes.count("uid"), 0u);
    EXPECT_EQ(connects[0].loginTimeout, 5);
    auto executed = odbc.calls("execute");
    ASSERT_EQ(executed.size(), 1u);
    EXPECT_EQ(executed[0].sql, catalogueQuery);
    EXPECT_TRUE(executed[0].params.empty());
    // Everything it opened is closed again before it returns.
    EXPECT_EQ(odbc.calls("disconnect").size(), 1u);
    std::vector<std::string> freed;
    for (const auto& c : odbc.calls("free")) freed.push_back(c.type);
    // Handles are freed in reverse order of creation: statement, then connection, then
    // environment.
    EXPECT_THAT(freed, ::testing::ElementsAre("statement", "connection", "environment"));
    // This connection-string line is only logged because SetUp sets the trace level.
    EXPECT_TRUE(log.contains("Connection Establisehd using connection string : GetExtendedEvents driver="));
}

TEST_F(XeCatalogueTest, NoRowsIsAnEmptyCatalogue)
{
    ScriptedOdbc odbc;
    odbc.setScript(script({}));
    // An empty result is success: the error is cleared and both maps stay empty, unlike the failed
    // query further down.
    EXPECT_TRUE(fetch());
    EXPECT_EQ(error, "");
    EXPECT_TRUE(categories.empty());
    EXPECT_TRUE(channels.empty());
}

TEST_F(XeCatalogueTest, TriesEveryDriverAndReportsTheLastRefusalWithTheInstance)
{
    // ScriptedOdbc is given all six driver names, and the "like": "*" rule refuses every
    // connection.
    ScriptedOdbc odbc(allOdbcDrivers);
    odbc.setScript(R"({"connect": [{"like": "*", "error": {"state": "08001", "native": 53,
        "message": "Named Pipes Provider: Could not open a connection"}}]})");
    // The server text carries ";" and "]". If the ";" split the value, the parsed server attribute
    // would stop at HOST\\INST.
    EXPECT_FALSE(fetch("HOST\\INST;x]"));
    auto connects = odbc.calls("connect");
    // One attempt per driver, in the order of allOdbcDrivers, as the loop checks.
    ASSERT_EQ(connects.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(connects[i].attributes["driver"], allOdbcDrivers[i]);
        // The console's server text stays one value of the connection string.
        EXPECT_EQ(connects[i].attributes["server"], "HOST\\INST;x],1500");
    }
    // Only the last refusal is reported: the step name, return code -1, state, native error and
    // message, then the instance text and a newline.
    EXPECT_EQ(error, ":Connecting to database : GetExtendedEvents - Error: Returned [-1] (Statement[08001] "
                     "NativeError[53] MessageText[Named Pipes Provider: Could not open a connection])"
                     "[Instance name : HOST\\INST;x]]\n");
    size_t lines = 0;
    // Adding the bool counts exact matches only: the give-up line must appear once in total, not
    // once per driver.
    for (const auto& r : log.records())
        lines += r.message == "Could not establish connection using any ODBC driver : GetExtendedEvents";
    EXPECT_EQ(lines, 1u);
    // With no connection made, the catalogue query never runs.
    EXPECT_TRUE(odbc.calls("execute").empty());
}

TEST_F(XeCatalogueTest, AFailedQueryIsAnErrorNotAnEmptyCatalogue)
{
    ScriptedOdbc odbc;
    // The rule matches by the query's leading words, so only the statement fails; the connection
    // itself succeeds.
    odbc.setScript(R"({"statements": [{"like": "SELECT DISTINCT ke.KeyWord*", "error": {"state": "42000",
        "native": 297, "message": "The user does not have permission to perform this action."}}]})");
    EXPECT_FALSE(fetch());
    EXPECT_EQ(error, ":Cannot fetch extended events - Error: Returned [-1] (Statement[42000] NativeError[297] "
                     "MessageText[The user does not have permission to perform this action.])"
                     "[Instance name : HOST\\INST]\n");
    // A failed execute leaves both maps empty, and the connection is still closed, once.
    EXPECT_TRUE(categories.empty());
    EXPECT_TRUE(channels.empty());
    EXPECT_EQ(odbc.calls("disconnect").size(), 1u);
}

TEST_F(XeCatalogueTest, AFetchFailingPartWayKeepsTheRowsReadButReportsTheFailure)
{
    ScriptedOdbc odbc;
    // The third row's description cannot be converted: the fetch of that row fails.
    odbc.setScript(script({{"Admin", "sqlserver", "Admin", "error_reported", "41"},
                           {"execution", "sqlos", "Operational", "wait_info", "42"},
                           {"execution", "sqlos", "Operational", "wait_completed", "4"}},
                          "varbinary"));
    // Returns false even though some rows were read.
    EXPECT_FALSE(fetch());
    // The step name "fetchscroll" and state 22018 identify the failing fetch; the message between
    // them is not pinned.
    EXPECT_THAT(error, ::testing::StartsWith(":GetExtendedEvents (fetchscroll) - Error: Returned [-1] "
                                             "(Statement[22018]"));
    EXPECT_THAT(error, ::testing::EndsWith("])[Instance name : HOST\\INST]\n"));
    // Rows fetched before the failing one stay: error_reported under channel Admin, wait_info
    // under execution, and error_reported once more under NoCategory. wait_completed is absent.
    ASSERT_EQ(channels.count(u"Admin"), 1u);
    EXPECT_EQ(channels[u"Admin"].size(), 1u);
    ASSERT_EQ(categories.count(u"execution"), 1u);
    EXPECT_EQ(entries(categories[u"execution"]).at(0).at(0), "wait_info");
    EXPECT_EQ(categories[u"execution"].size(), 1u);
    EXPECT_EQ(categories[u"NoCategory"].size(), 1u);
}

TEST_F(XeCatalogueTest, NamesThatDoNotFitAreSkippedAndALongDescriptionIsCut)
{
    ScriptedOdbc odbc;
    const std::string longName(128, 'e');  // a 256-byte buffer holds 127 characters and the terminator
    const std::string longDescription(2000, 'd');
    // One character shorter than longName: the longest name that is still kept.
    const boost::json::value fits(std::string(127, 'f'));
    // The first row's event name is one character too long, so only the second row arrives.
    odbc.setScript(script({{"execution", "sqlos", "Operational", boost::json::value(longName), "x"},
                           {"execution", "sqlos", "Operational", fits, boost::json::value(longDescription)}}));
    EXPECT_TRUE(fetch());
    ASSERT_EQ(categories[u"execution"].size(), 1u);
    auto kept = entries(categories[u"execution"]).at(0);
    EXPECT_EQ(kept[0], std::string(127, 'f'));
    // The 2000-character description comes back as its first 1535 characters, and the row itself
    // is kept.
    EXPECT_EQ(kept[4], std::string(1535, 'd'));
    // The logged name is only the part that fitted, its first 127 characters.
    EXPECT_TRUE(log.contains("Extended Event skipped, a name is longer than its buffer: " + longName.substr(0, 127)));
}
