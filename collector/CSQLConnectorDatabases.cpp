// The list of an instance's databases (and their tables) that the web console shows and checks objectives against.
//
// Database names come from the server and go back to it in "use", which takes no parameter: the name is quoted as
// an identifier there. Every name written into the page is HTML-escaped.

#include "collector/CSQLConnector.h"
#include "collector/WideColumn.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "common/UnicodeText.h"
#include "common/platform/WideText.h"

#include <sql.h>
#include <sqlext.h>

VEXIL_FILE_LOGGER()

namespace {

const char* const channel = "SQLConnector";

// A database or table name is a sysname (128 UTF-16 units); 260 bytes hold one with its terminator.
constexpr std::size_t nameBytes = 260;

// Appends to the page without letting it grow past its bound; the cut never splits a UTF-8 sequence.
void appendBounded(std::string& page, const std::string& text)
{
    if (page.size() >= CSQLConnector::maxPageText) return;
    page += Vexil::utf8Prefix(text, CSQLConnector::maxPageText - page.size());
}

std::string quotedIdentifier(const std::string& name)
{
    std::string out = "[";
    for (char c : name) {
        out += c;
        if (c == ']') out += ']';
    }
    return out + "]";
}

std::string html(const std::string& text) { return Vexil::htmlEscape(text, true); }

}  // namespace

DatabaseTableMap& CSQLConnector::EnumDatabases(DatabaseTableMap& result, const std::string& instance,
                                               std::string& page, bool includeTables)
{
    result.databases.clear();
    result.tables.clear();
    result.error.clear();
    auto append = [&page](const std::string& text) { appendBounded(page, text); };
    auto fail = [&](SQLRETURN rc, const std::string& step, OdbcHandle handle, short handleType) -> DatabaseTableMap& {
        // Only the first failure is kept: it is the one that ended or cut the listing.
        std::string text = FailureText(rc, step, handle, handleType, true);
        if (result.error.empty()) result.error = text;
        return result;
    };

    // The listing takes the connector's own handles; those of a connection already made are never overwritten.
    if (environment_) {
        result.error = instanceName_ + ":EnumDatabases - the connector is already connected\n";
        VLOG(Vexil::Severity::error, channel) << result.error;
        return result;
    }

    SQLHENV env = SQL_NULL_HENV;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    if (!SQL_SUCCEEDED(rc)) return fail(rc, "Allocating Environment Handle", nullptr, SQL_HANDLE_ENV);
    environment_ = env;
    rc = SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!SQL_SUCCEEDED(rc)) return fail(rc, "Setting environment to ODBC v3", env, SQL_HANDLE_ENV);
    if (!AllocateConnection(connection1_) || !AllocateConnection(connection2_)) {
        result.error = lastErrorText_;
        return result;
    }

    // Windows authentication against "master" on the connector's port; the drivers are tried newest first.
    std::string refusal;
    for (int driver = 0; driver < driverCount && !connected1_; ++driver) {
        BuildConnectionString(connectionString_, maskedConnectionString_, instance, "master", driver, "", "", port_);
        VLOG(Vexil::Severity::debug, channel) << "Connection string is [Enum1]: " << maskedConnectionString_;
        rc = SQLDriverConnect(connection1_, nullptr, (SQLCHAR*)connectionString_.c_str(), SQL_NTS, nullptr, 0, nullptr,
                              SQL_DRIVER_NOPROMPT);
        connected1_ = SQL_SUCCEEDED(rc);
        if (!connected1_)
            refusal = FailureText(rc, "Connecting to database [Enum1]", connection1_, SQL_HANDLE_DBC, true);
    }
    if (!connected1_) {
        result.error = refusal;
        VLOG(Vexil::Severity::error, channel) << "Could not establish connection using any ODBC driver [Enum1]. Port: "
                                              << port_;
        return result;
    }
    VLOG(Vexil::Severity::debug, channel) << "Connection established using connection string [Enum1] : "
                                          << maskedConnectionString_;
    rc = SQLDriverConnect(connection2_, nullptr, (SQLCHAR*)connectionString_.c_str(), SQL_NTS, nullptr, 0, nullptr,
                          SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) return fail(rc, "Connecting to database[Enum2]", connection2_, SQL_HANDLE_DBC);
    connected2_ = true;

    char info[maxVersionText + 1] = {0};
    SQLSMALLINT infoLength = 0;
    rc = SQLGetInfo(connection1_, SQL_DBMS_NAME, info, sizeof info, &infoLength);
    if (!SQL_SUCCEEDED(rc)) return fail(rc, "Determining SQL_DBMS_NAME", connection1_, SQL_HANDLE_DBC);
    dbmsVersion_ = info;
    append("<dl><dt>DBMS</dt><dd>" + html(dbmsVersion_) + "</dd>");
    rc = SQLGetInfo(connection1_, SQL_DBMS_VER, info, sizeof info, &infoLength);
    if (!SQL_SUCCEEDED(rc)) return fail(rc, "Determining MSSQL version", connection1_, SQL_HANDLE_DBC);
    dbmsVersion_ = info;
    append("<dt>Version</dt><dd>" + html(dbmsVersion_) + "<dd>");

    // The table statement lives only as long as the listing.
    struct TableStatement {
        CSQLConnector& owner;
        OdbcHandle handle = nullptr;
        ~TableStatement() { owner.ReleaseStatement(handle); }
    } tables{*this};
    rc = SQLAllocHandle(SQL_HANDLE_STMT, connection1_, &controlStatement_);
    if (!SQL_SUCCEEDED(rc)) return fail(rc, "Allocating statement handle", connection1_, SQL_HANDLE_DBC);
    rc = SQLAllocHandle(SQL_HANDLE_STMT, connection2_, &tables.handle);
    if (!SQL_SUCCEEDED(rc)) return fail(rc, "Allocating statement handle", connection2_, SQL_HANDLE_DBC);

    // A failed query or binding of the database list closes the cursor it may have left open.
    auto databaseFailure = [&](SQLRETURN rc, const char* step) -> DatabaseTableMap& {
        fail(rc, step, controlStatement_, SQL_HANDLE_STMT);
        ResetStatement(controlStatement_);
        return result;
    };
    WideColumn name(nameBytes), remarks(nameBytes), tableName(nameBytes);
    SQLINTEGER size = 0;  // bound because the procedure returns it; not used
    SQLLEN sizeIndicator = 0;
    rc = Await(controlStatement_,
               [&] { return SQLExecDirect(controlStatement_, (SQLCHAR*)"EXEC sp_databases", SQL_NTS); });
    if (!SQL_SUCCEEDED(rc)) return databaseFailure(rc, "Enum databases");
    rc = name.Bind(controlStatement_, 1);
    if (!SQL_SUCCEEDED(rc)) return databaseFailure(rc, "Bind 1st column (EnumDB)");
    rc = SQLBindCol(controlStatement_, 2, SQL_C_SLONG, &size, 0, &sizeIndicator);
    if (!SQL_SUCCEEDED(rc)) return databaseFailure(rc, "Bind 2nd column (EnumDB)");
    rc = remarks.Bind(controlStatement_, 3);
    if (!SQL_SUCCEEDED(rc)) return databaseFailure(rc, "Bind 3rd column (EnumDB)");

    // A cut name is another object's name or none: it is neither listed nor used, and the listing reports it.
    auto refuseCutName = [&](const char* what, const WideColumn& column) {
        const std::string text = instanceName_ + ":" + what + " longer than " + std::to_string(nameBytes) +
                                 " bytes, not listed: " + column.Narrow() + "\n";
        VLOG(Vexil::Severity::error, channel) << text;
        if (result.error.empty()) result.error = text;
    };

    append(includeTables ? "<dt>Databases &amp; Tables</dt>" : "<dt>Databases</dt>");
    append("<dd><ul class='no-bullets'>");
    while (SQL_SUCCEEDED(rc = Await(controlStatement_, [&] { return SQLFetch(controlStatement_); }))) {
        if (name.Truncated()) {
            refuseCutName("EnumDB: database name", name);
            continue;
        }
        const std::string database = name.Narrow();
        append("<li><i class='fa fa-database'></i> " + html(database) + "</li>" + (includeTables ? "<li>" : ""));
        result.databases.push_back(database);
        if (!includeTables) continue;

        // A table list that cannot be read ends the whole listing.
        auto tableFailure = [&](SQLRETURN rc, const char* step) -> DatabaseTableMap& {
            fail(rc, step, tables.handle, SQL_HANDLE_STMT);
            ResetStatement(tables.handle);
            ResetStatement(controlStatement_);
            append("ERROR</li>");
            return result;
        };
        ResetStatement(tables.handle);
        const std::u16string use = u"use " + Vexil::toWide(quotedIdentifier(database));
        rc = SQLPrepareW(tables.handle, (SQLWCHAR*)use.c_str(), SQL_NTS);
        if (!SQL_SUCCEEDED(rc)) return tableFailure(rc, "Enum tables (prep)");
        rc = Await(tables.handle, [&] { return SQLExecute(tables.handle); });
        if (!SQL_SUCCEEDED(rc)) return tableFailure(rc, "Enum tables (exec)");
        ResetStatement(tables.handle);
        rc = Await(tables.handle, [&] {
            return SQLExecDirect(tables.handle, (SQLCHAR*)"select TABLE_NAME from INFORMATION_SCHEMA.TABLES", SQL_NTS);
        });
        if (!SQL_SUCCEEDED(rc)) return tableFailure(rc, "Enum tables");
        rc = tableName.Bind(tables.handle, 1);
        if (!SQL_SUCCEEDED(rc)) return tableFailure(rc, "Bind 1st column (EnumTable)");

        append("<ul class='no-bullets db-table-list'>");
        // A database without tables is entered with an empty list.
        std::vector<std::string>& list = result.tables[database];
        bool anyRow = false;
        while (SQL_SUCCEEDED(rc = Await(tables.handle, [&] { return SQLFetch(tables.handle); }))) {
            anyRow = true;
            if (tableName.Truncated()) {
                refuseCutName("EnumTable: table name", tableName);
                continue;
            }
            const std::string table = tableName.Narrow();
            append("<li><i class='fa fa-table'></i> " + html(table) + "</li>");
            list.push_back(table);
        }
        if (rc == SQL_NO_DATA && !anyRow) {
            append("<li class='no-tables'>No tables</li>");
            VLOG(Vexil::Severity::debug, channel) << "Found DB " << database << " for instance " << instance;
        } else if (rc != SQL_NO_DATA) {
            // The list is cut: the page says so rather than showing it as complete.
            fail(rc, "EnumTable (fetchscroll)", tables.handle, SQL_HANDLE_STMT);
            append("<li>ERROR</li>");
        }
        ResetStatement(tables.handle);
        append("</ul>");
    }
    if (rc != SQL_NO_DATA) {
        fail(rc, "EnumDB (fetchscroll)", controlStatement_, SQL_HANDLE_STMT);
        append("<li>ERROR</li>");
    }
    append("</ul></dd><dl>");
    ResetStatement(controlStatement_);
    return result;
}
