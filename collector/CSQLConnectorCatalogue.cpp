// The Extended Events catalogue that the web console offers when an objective's events are chosen.
//
// The query is a constant: nothing from outside the program reaches its text. The server named by the console goes
// only into the connection string, where it is braced.

#include "collector/CSQLConnector.h"
#include "collector/WideColumn.h"

#include "common/Logging.h"
#include "common/platform/WideText.h"

#include <sql.h>
#include <sqlext.h>

#include <set>

VEXIL_FILE_LOGGER()

namespace {

const char* const channel = "SQLConnector";

const char catalogueQuery[] =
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
// The statement buffer the query is run from holds 64 KiB.
static_assert(sizeof catalogueQuery <= 65536, "Cannot fetch extended events. Query reached maximum size. Divide into "
                                              "smaller queries");

// Rows under these keywords name an event's channel rather than a category.
bool isChannelKeyword(const std::u16string& keyword)
{
    return keyword == u"Admin" || keyword == u"Operational" || keyword == u"Analytic" || keyword == u"Debug";
}

}  // namespace

bool CSQLConnector::GetExtendedEvents(XeEventMap& categories, XeEventMap& channels, std::string& errorText,
                                      const std::string& server, std::uint16_t port)
{
    categories.clear();
    channels.clear();
    errorText.clear();

    // Handles of its own, released statement first, whatever way the lookup ends.
    struct Handles {
        CSQLConnector& owner;
        OdbcHandle environment = nullptr;
        OdbcHandle connection = nullptr;
        bool connected = false;
        OdbcHandle statement = nullptr;
        ~Handles()
        {
            owner.ReleaseStatement(statement);
            owner.ReleaseConnection(connection, connected);
            if (environment) SQLFreeHandle(SQL_HANDLE_ENV, environment);
        }
    } h{*this};

    auto fail = [&](SQLRETURN rc, const std::string& step, OdbcHandle handle, short handleType) {
        errorText = FailureText(rc, step, handle, handleType, false);
        errorText.pop_back();
        errorText += "[Instance name : " + server + "]\n";
        return false;
    };

    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h.environment);
    if (!SQL_SUCCEEDED(rc))
        return fail(rc, "Allocating Environment Handle : GetExtendedEvents", nullptr, SQL_HANDLE_ENV);
    rc = SQLSetEnvAttr(h.environment, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(rc))
        return fail(rc, "Setting environment to ODBC v3 : GetExtendedEvents", h.environment, SQL_HANDLE_ENV);
    rc = SQLAllocHandle(SQL_HANDLE_DBC, h.environment, &h.connection);
    if (!SQL_SUCCEEDED(rc))
        return fail(rc, "Allocating connection handle : GetExtendedEvents", h.environment, SQL_HANDLE_ENV);
    SQLSetConnectAttr(h.connection, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(5), 0);

    std::string full, masked;
    for (int driver = 0; driver < driverCount && !h.connected; ++driver) {
        BuildConnectionString(full, masked, server, "master", driver, "", "", port);
        rc = SQLDriverConnect(h.connection, nullptr, (SQLCHAR*)full.c_str(), SQL_NTS, nullptr, 0, nullptr,
                              SQL_DRIVER_NOPROMPT);
        h.connected = SQL_SUCCEEDED(rc);
        if (!h.connected) fail(rc, "Connecting to database : GetExtendedEvents", h.connection, SQL_HANDLE_DBC);
    }
    if (!h.connected) {
        VLOG(Vexil::Severity::error, channel)
            << "Could not establish connection using any ODBC driver : GetExtendedEvents";
        return false;  // errorText holds the last attempt's diagnostic
    }
    VLOG(Vexil::Severity::info, channel) << "Connection Establisehd using connection string : GetExtendedEvents "
                                         << masked;

    rc = SQLAllocHandle(SQL_HANDLE_STMT, h.connection, &h.statement);
    if (!SQL_SUCCEEDED(rc))
        return fail(rc, "Allocating statement handle : GetExtendedEvents", h.connection, SQL_HANDLE_DBC);
    rc = Await(h.statement, [&] { return SQLExecDirect(h.statement, (SQLCHAR*)catalogueQuery, SQL_NTS); });
    if (!SQL_SUCCEEDED(rc)) return fail(rc, "Cannot fetch extended events", h.statement, SQL_HANDLE_STMT);

    // Names of events and packages are at most 60 characters and map values short texts in the server's catalogue
    // views; a description that does not fit is shown cut.
    WideColumn keyword(3072), package(256), channelName(3072), eventName(256), description(3072);
    struct Binding {
        WideColumn& column;
        const char* step;
    };
    SQLUSMALLINT number = 0;
    for (const Binding& b : {Binding{keyword, "Bind 1st column (Keyword)"},
                             Binding{package, "Bind 2nd column (Package)"},
                             Binding{channelName, "Bind 3rd column (Channel)"},
                             Binding{eventName, "Bind 4th column (EventName)"},
                             Binding{description, "Bind 5th column (Description)"}}) {
        rc = b.column.Bind(h.statement, ++number);
        if (!SQL_SUCCEEDED(rc)) return fail(rc, b.step, h.statement, SQL_HANDLE_STMT);
    }

    std::vector<std::pair<std::u16string, std::size_t>> channelRows;  // keyword and position, in the query's order
    std::set<std::u16string> categorised;
    while (SQL_SUCCEEDED(rc = Await(h.statement, [&] { return SQLFetch(h.statement); }))) {
        XeEventInfo info{eventName.Text(), keyword.Text(), package.Text(), channelName.Text(), description.Text()};
        VLOG(Vexil::Severity::debug, channel)
            << "Extended Event - " << Vexil::toNarrow(info.keyword) << " " << Vexil::toNarrow(info.package) << " "
            << Vexil::toNarrow(info.channel) << " " << Vexil::toNarrow(info.eventName) << " "
            << Vexil::toNarrow(info.description);
        // A cut name would be offered as an event the server does not have.
        if (keyword.Truncated() || package.Truncated() || channelName.Truncated() || eventName.Truncated()) {
            VLOG(Vexil::Severity::warning, channel)
                << "Extended Event skipped, a name is longer than its buffer: " << Vexil::toNarrow(info.eventName);
            continue;
        }
        if (isChannelKeyword(info.keyword)) {
            auto& list = channels[info.keyword];
            channelRows.emplace_back(info.keyword, list.size());
            list.push_back(std::move(info));
        } else {
            categorised.insert(info.eventName);
            categories[info.keyword].push_back(std::move(info));
        }
    }
    // A failure part-way keeps the rows read before it but is reported: a cut catalogue is not the catalogue.
    bool complete = rc == SQL_NO_DATA;
    if (!complete) fail(rc, "GetExtendedEvents (fetchscroll)", h.statement, SQL_HANDLE_STMT);

    for (const auto& [key, index] : channelRows) {
        const XeEventInfo& row = channels[key][index];
        if (!categorised.count(row.eventName)) categories[u"NoCategory"].push_back(row);
    }
    return complete;
}
