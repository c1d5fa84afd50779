#include "collector/OdbcSupport.h"
#include "collector/CSQLConnector.h"
#include "collector/CurrentRow.h"
#include "collector/StatementStop.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "common/UnicodeText.h"
#include "common/platform/WideText.h"

#include <sql.h>
#include <sqlext.h>

#include <boost/locale/encoding_utf.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>

VEXIL_FILE_LOGGER()

namespace {

const char* const channel = "SQLConnector";

const char* const driverNames[CSQLConnector::driverCount] = {
    "ODBC Driver 17 for SQL Server", "ODBC Driver 13 for SQL Server", "ODBC Driver 11 for SQL Server",
    "SQL Server Native Client 11.0", "SQL Server Native Client 10.0", "SQL Server",
};


bool equalsNoCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A length handed to ODBC must fit the interface's length type; a text that does not is never run.
template <typename Length>
bool odbcLength(std::size_t size, Length& out)
{
    try {
        out = boost::numeric_cast<Length>(size);
        return true;
    } catch (const boost::numeric::bad_numeric_cast& e) {
        VLOG(Vexil::Severity::error, channel) << "Bad numeric cast: " << e.what();
        return false;
    }
}

std::string noFurtherInformation(const std::string& instanceName, const std::string& step, int returnCode)
{
    return instanceName + ":" + step + " - Error: Returned [" + std::to_string(returnCode) +
           "] (no further information is available)";
}

}  // namespace

CSQLConnector::CSQLConnector(bool clusterMode, const std::string& clusterInstanceName, int debugLevel,
                             std::uint16_t port, std::shared_ptr<const Vexil::ConnectorHostFacts> hostFacts)
    : clusterMode_(clusterMode),
      clusterInstanceName_(clusterInstanceName),
      debugLevel_(debugLevel),
      port_(port),
      row_(std::make_unique<CurrentRow>()),
      expressions_(std::make_unique<MatchExpressions>())
{
    VLOG(Vexil::Severity::debug, channel) << "DebugLevel: " << debugLevel_;
    if (!hostFacts) hostFacts = Vexil::ConnectorHostFacts::local();

    std::uint32_t error = 0;
    if (!hostFacts->primaryDomainFlatName(domainName_, error)) {
        domainName_.clear();
        VLOG(Vexil::Severity::warning, channel) << "Could not retrieve DC Role info: " << error;
    }

    std::string serviceName = "VexilMSSQL";
    if (clusterMode_) serviceName += "$" + clusterInstanceName_;
    std::u16string account;
    switch (hostFacts->serviceStartAccount(serviceName, account, error)) {
    case Vexil::ConnectorHostFacts::AccountLookup::found: {
        if (equalsNoCase(Vexil::toNarrow(account), "LocalSystem")) account = u"NT AUTHORITY\\SYSTEM";
        serviceAccount_ = account.substr(0, maxInstanceText);
        serviceAccountLower_ = Vexil::foldCase(Vexil::toNarrow(serviceAccount_));
        break;
    }
    case Vexil::ConnectorHostFacts::AccountLookup::noServiceManager:
        std::printf("ERROR: Unable to connect to Service Manager\n");
        break;
    case Vexil::ConnectorHostFacts::AccountLookup::noService:
        std::printf("ERROR: Unable to connect to Service: %s\n", serviceName.c_str());
        break;
    case Vexil::ConnectorHostFacts::AccountLookup::queryFailed:
        std::printf("ERROR: Unable to query the service parameter: 0x%x\n", error);
        break;
    }
}

CSQLConnector::~CSQLConnector() { Disconnect(); }

const char* CSQLConnector::DriverName(int driverIndex)
{
    return driverIndex >= 0 && driverIndex < driverCount ? driverNames[driverIndex] : nullptr;
}

bool CSQLConnector::BuildConnectionString(std::string& connectionString, std::string& maskedString,
                                          const std::string& server, const std::string& database, int driverIndex,
                                          const std::string& user, const std::string& password, std::uint16_t port)
{
    const char* driver = DriverName(driverIndex);
    if (!driver) {
        VLOG(Vexil::Severity::error, channel) << "Invalid SQL_DRIVER_VERSION : " << driverIndex;
        return false;
    }
    // An absent password is sent as two double-quote characters, as the drivers have always been given it.
    std::string passwordPart = password.empty() ? std::string("\"\"") : Vexil::odbcBraced(password);
    std::string serverPart =
        "server=" + Vexil::odbcBraced(port == 1433 ? server : server + "," + std::to_string(port)) +
        ";trusted_connection=yes;";
    std::string loginPart, maskedLoginPart;
    if (!user.empty()) {
        loginPart = "uid=" + Vexil::odbcBraced(user) + ";" + "pwd=" + passwordPart + ";";
        maskedLoginPart = "uid=" + Vexil::odbcBraced(user) + ";" + "pwd=****;";
    }
    std::string tail = "database=" + Vexil::odbcBraced(database) + ";" + "Application Name=" + applicationName;
    std::string head = "driver=" + Vexil::odbcBraced(driver) + ";";
    connectionString = (head + serverPart + loginPart + tail).substr(0, maxConnectionString);
    maskedString = (head + serverPart + maskedLoginPart + tail).substr(0, maxConnectionString);
    return true;
}

bool CSQLConnector::IsValidInstanceName(const std::string& instanceName)
{
    std::u32string name;
    try {
        name = boost::locale::conv::utf_to_utf<char32_t>(instanceName, boost::locale::conv::stop);
    } catch (const boost::locale::conv::conversion_error&) {
        return false;  // not UTF-8
    }
    if (name.empty() || name.size() > 16) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char32_t c = name[i];
        const bool letter = c < 0x80 ? std::isalpha(static_cast<int>(c)) != 0 : Vexil::isUnicodeLetter(c);
        const bool allowed = letter || c == '_' || c == '#' || (i > 0 && (c == '$' || (c >= '0' && c <= '9')));
        if (!allowed) return false;
    }
    return true;
}

void CSQLConnector::ResolveTargetInstance(const std::string& sqlInstance)
{
    server_ = sqlInstance.substr(0, maxInstanceText);
    VLOG(Vexil::Severity::info, channel) << "TARGET INSTANCE (in) is: " << server_;
    auto slash = server_.find('\\');
    if (slash == std::string::npos) {
        instanceName_ = "MSSQLSERVER";
    } else {
        instanceName_ = server_.substr(slash + 1);
        if (equalsNoCase(instanceName_, "MSSQLSERVER")) server_ = clusterMode_ ? server_.substr(0, slash) : "(local)";
    }
    VLOG(Vexil::Severity::info, channel) << "TARGET INSTANCE (use) is: " << server_;
}

int CSQLConnector::CheckOdbcResult(int returnCode, const std::string& step, OdbcHandle handle, bool force,
                                   short handleType, std::string& diagnosticText)
{
    diagnosticText.clear();
    if (!force && returnCode != SQL_ERROR && returnCode != SQL_INVALID_HANDLE) return 0;

    const std::string unknown = noFurtherInformation(instanceName_, step, returnCode);
    if (!handle) {
        VLOG(Vexil::Severity::error, channel) << unknown;
        return returnCode;
    }
    SQLCHAR state[SQL_SQLSTATE_SIZE + 1] = {0};
    SQLINTEGER native = 0;
    SQLCHAR message[maxDiagnosticMessage + 1] = {0};
    SQLSMALLINT messageLength = 0;
    SQLRETURN rc = SQLGetDiagRec(handleType, handle, 1, state, &native, message, sizeof message, &messageLength);
    if (!SQL_SUCCEEDED(rc)) {
        diagnosticText = unknown;
        VLOG(Vexil::Severity::error, channel) << unknown;
        return returnCode;
    }
    const std::string stateText = reinterpret_cast<const char*>(state);
    std::string line = instanceName_ + ":" + step + " - Error: Returned [" + std::to_string(returnCode) +
                       "] (Statement[" + stateText + "] NativeError[" + std::to_string(native) + "] MessageText[" +
                       reinterpret_cast<const char*>(message) + "])";
    VLOG(Vexil::Severity::error, channel) << line;
    diagnosticText = line + "\n";
    if (equalsNoCase(stateText, "HY001")) return 2;
    return native != 0 ? native : returnCode;
}

int CSQLConnector::LogError(int returnCode, const std::string& step, OdbcHandle handle, bool force, short handleType)
{
    std::string text;
    int result = CheckOdbcResult(returnCode, step, handle, force, handleType, text);
    if (result != 0) {
        lastErrorText_ = text;
        VLOG(Vexil::Severity::error, "---") << "LogError : " << text;
    }
    return result;
}

std::string CSQLConnector::OdbcErrorText(int returnCode, const std::string& step, OdbcHandle handle, short handleType)
{
    std::string text;
    CheckOdbcResult(returnCode, step, handle, false, handleType, text);
    return text;
}

std::string CSQLConnector::FailureText(int returnCode, const std::string& step, OdbcHandle handle, short handleType,
                                       bool keep)
{
    std::string text;
    // A step can also fail with a code the check passes (an unexpected end of a fetch); it is reported all the same,
    // and so is a failure the driver could not describe.
    const bool checked = CheckOdbcResult(returnCode, step, handle, false, handleType, text) != 0;
    if (text.empty()) {
        text = noFurtherInformation(instanceName_, step, returnCode);
        if (!checked) VLOG(Vexil::Severity::error, channel) << text;
    }
    if (text.back() != '\n') text += '\n';
    if (keep) {
        lastErrorText_ = text;
        VLOG(Vexil::Severity::error, "---") << "LogError : " << text;
    }
    return text;
}

bool CSQLConnector::AllocateConnection(OdbcHandle& connection)
{
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, environment_, &dbc);
    if (LogError(rc, "Allocating connection handle", environment_, false, SQL_HANDLE_ENV) != 0) return false;
    connection = dbc;
    SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(5), 0);
    return true;
}

bool CSQLConnector::Connect(const std::string& tracePath, int traceSize, int traceCount, int objectiveNumber,
                            const std::string& sqlInstance, const std::string& database, const std::string& user,
                            const std::string& password, const std::vector<int>& eventClassIds,
                            const std::vector<std::string>& extendedEvents, int databaseExclude,
                            const std::string& databaseList, int noPermissionFilter, std::uint16_t port)
{
    traceSize_ = traceSize;
    traceCount_ = traceCount;
    eventClassIds_ = eventClassIds;
    extendedEvents_ = extendedEvents;
    databaseExclude_ = databaseExclude;
    databaseList_ = databaseList;
    noPermissionFilter_ = noPermissionFilter;

    ResolveTargetInstance(sqlInstance);
    if (!IsValidInstanceName(instanceName_)) {
        lastErrorText_ = "Instance name refused, it may hold only letters, digits, \"_\", \"$\" and \"#\": \"" +
                         instanceName_ + "\"";
        VLOG(Vexil::Severity::error, channel) << sqlInstance << ":" << lastErrorText_;
        return false;
    }

    SQLHENV env = SQL_NULL_HENV;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    if (LogError(rc, "Allocating Environment Handle", nullptr, false, SQL_HANDLE_ENV) != 0) return false;
    environment_ = env;
    rc = SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (LogError(rc, "Setting environment to ODBC v3", env, false, SQL_HANDLE_ENV) != 0) return false;
    if (!AllocateConnection(connection1_)) return false;

    // The connector's own port decides the string; the drivers are tried newest first.
    bool connected = false;
    // The failure of the first driver that is installed and answered: what the drivers not installed say after it
    // ("Can't open lib", "Data source name not found") tells nothing of the server.
    std::optional<std::string> answered;
    for (int driver = 0; driver < driverCount && !connected; ++driver) {
        BuildConnectionString(connectionString_, maskedConnectionString_, server_, database, driver, user, password,
                              port_);
        VLOG(Vexil::Severity::debug, channel) << "Connection string is [1]: " << maskedConnectionString_;
        SQLSMALLINT length = 0;
        if (!odbcLength(connectionString_.size(), length)) continue;
        rc = SQLDriverConnect(connection1_, nullptr, (SQLCHAR*)connectionString_.c_str(), length, nullptr, 0, nullptr,
                              SQL_DRIVER_NOPROMPT);
        connected = LogError(rc, "Connecting to database [1]", connection1_, false, SQL_HANDLE_DBC) == 0;
        // The driver manager's own messages name it; a driver's do not.
        if (!connected && !answered && lastErrorText_.find("Driver Manager]") == std::string::npos)
            answered = lastErrorText_;
    }
    if (!connected && answered) lastErrorText_ = *answered;
    if (!connected) {
        VLOG(Vexil::Severity::error, channel) << "Could not establish connection using any ODBC driver [1]";
        return false;
    }
    connected1_ = true;
    VLOG(Vexil::Severity::info, channel) << "Connection established using connection string [1] : "
                                         << maskedConnectionString_;

    char version[maxVersionText + 1] = {0};
    SQLSMALLINT versionLength = 0;
    rc = SQLGetInfo(connection1_, SQL_DBMS_VER, version, sizeof version, &versionLength);
    if (LogError(rc, "Determining MSSQL version", connection1_, false, SQL_HANDLE_DBC) != 0) return false;
    dbmsVersion_ = version;
    if (std::sscanf(version, "%d.%d.%d", &versionMajor_, &versionMinor_, &versionBuild_) != 3) {
        VLOG(Vexil::Severity::error, channel) << sqlInstance << ":Unable to extract database version\n";
        return false;
    }

    if (!OpenConnection(connection2_, connected2_, "Connecting to database[2]") || !AllocateStatements()) return false;

    tracePath_ = tracePath;
    objectiveNumber_ = objectiveNumber;
    VLOG(Vexil::Severity::info, channel) << "_TracePath is: " << tracePath_;

    if (!extendedEvents_.empty()) {
        if (versionMajor_ < 11) {
            lastErrorText_ = "VexilMSSQL supports Extended Events starting from SQL Server 2012";
            VLOG(Vexil::Severity::error, channel) << sqlInstance << ":" << lastErrorText_;
            return false;
        }
        method_ = CollectionMethod::extendedEvents;
        usesExtendedEvents_ = true;
        return SetUpExtendedEvents();
    }

    // File traces from SQL Server 2005 on; SQL Server 2000 only has rowset traces.
    method_ = versionMajor_ >= 9 ? CollectionMethod::fileTrace : CollectionMethod::rowsetTrace;
    if (!SetUpTrace()) return false;
    VLOG(Vexil::Severity::info, channel) << sqlInstance << ":Trace Initialization complete";
    return true;
}

bool CSQLConnector::OpenConnection(OdbcHandle& connection, bool& connected, const char* step)
{
    if (!AllocateConnection(connection)) return false;
    SQLSMALLINT length = 0;
    if (!odbcLength(connectionString_.size(), length)) return false;
    const SQLRETURN rc = SQLDriverConnect(connection, nullptr, (SQLCHAR*)connectionString_.c_str(), length, nullptr,
                                          0, nullptr, SQL_DRIVER_NOPROMPT);
    connected = LogError(rc, step, connection, false, SQL_HANDLE_DBC) == 0;
    return connected;
}

bool CSQLConnector::AllocateStatements()
{
    struct Allocation {
        OdbcHandle connection;
        OdbcHandle* statement;
        const char* step;
    };
    for (const Allocation& a : {Allocation{connection1_, &controlStatement_, "Allocating statement handle"},
                                Allocation{connection1_, &readStatement_, "Allocating logging handle"},
                                Allocation{connection2_, &errorTextStatement_, "Allocating ErrString handle"}}) {
        SQLHSTMT stmt = SQL_NULL_HSTMT;
        const SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, a.connection, &stmt);
        if (LogError(rc, a.step, a.connection, false, SQL_HANDLE_DBC) != 0) return false;
        *a.statement = stmt;
        const auto limit = a.statement == &readStatement_ ? readTimeout_ : statementTimeout_;
        SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(limit.count()), 0);
    }
    return true;
}

bool CSQLConnector::ConnectionDead() const
{
    for (OdbcHandle connection : {connection1_, connection2_}) {
        if (!connection) continue;
        SQLUINTEGER dead = SQL_CD_FALSE;
        if (SQL_SUCCEEDED(SQLGetConnectAttr(connection, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
            dead == SQL_CD_TRUE)
            return true;
    }
    return false;
}

bool CSQLConnector::RestoreConnection()
{
    if (!connectionLost_ && !ConnectionDead()) return true;
    if (!connectionLost_)
        VLOG(Vexil::Severity::warning, channel) << instanceName_ << ":The connection of objective " << objectiveNumber_
                                                << " was lost: it is made again, and the trace read on from where "
                                                   "it was";
    // A stop tries it once: the login's wait would come again at every step of the stop.
    if (connectionLost_ && stopped_ && stopped_()) return false;
    connectionLost_ = true;
    // A rowset trace ends with the connection that reads it; a file trace or a session goes on on the server.
    if (method_ != CollectionMethod::fileTrace && method_ != CollectionMethod::extendedEvents) return false;
    ReleaseStatement(readStatement_);
    ReleaseStatement(controlStatement_);
    ReleaseStatement(errorTextStatement_);
    ReleaseConnection(connection1_, connected1_);
    ReleaseConnection(connection2_, connected2_);
    // The trace's filter leaves out the first connection's own session only: the rows of the new one are told by
    // its application name and login, as those of the agent's other connections are.
    if (!OpenConnection(connection1_, connected1_, "Connecting to database [1]") ||
        !OpenConnection(connection2_, connected2_, "Connecting to database[2]") || !AllocateStatements())
        return false;
    if (method_ == CollectionMethod::fileTrace ? !PrepareTraceStatements() : !PrepareErrorTextStatement()) return false;
    connectionLost_ = false;
    VLOG(Vexil::Severity::info, channel) << instanceName_ << ":The connection of objective " << objectiveNumber_
                                         << " is made again";
    return true;
}

void CSQLConnector::ReleaseStatement(OdbcHandle& statement)
{
    if (!statement) return;
    SQLFreeHandle(SQL_HANDLE_STMT, statement);
    statement = nullptr;
}

void CSQLConnector::ReleaseConnection(OdbcHandle& connection, bool& connected)
{
    if (!connection) return;
    if (connected) SQLDisconnect(connection);
    connected = false;
    SQLFreeHandle(SQL_HANDLE_DBC, connection);
    connection = nullptr;
}

bool CSQLConnector::IsSilenced() const
{
    // Of a server already silent when the stop came, nothing more is awaited either.
    return silenced_ || (unansweredSince_ && statementStop_ && statementStop_->deadline());
}

short CSQLConnector::Await(OdbcHandle statement, const std::function<short()>& call)
{
    if (IsSilenced()) {
        lastErrorText_ = instanceName_ + ":the server did not answer during the stop; nothing more is sent to it\n";
        return SQL_ERROR;
    }
    if (readTimeoutChanged_ && statement == readStatement_) {
        SQLSetStmtAttr(statement, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(readTimeout_.count()), 0);
        readTimeoutChanged_ = false;
    }
    std::optional<StatementStop::UnderWay> underWay;
    if (statementStop_) underWay.emplace(*statementStop_, statement);
    if (underWay && underWay->deadline()) {
        // What is left of the stop's time, in the whole seconds of the attribute, never past it but for the one
        // second that is the least (0 would be no limit at all).
        const auto left = std::chrono::floor<std::chrono::seconds>(*underWay->deadline() - std::chrono::steady_clock::now());
        SQLULEN limit = 0;
        SQLGetStmtAttr(statement, SQL_ATTR_QUERY_TIMEOUT, &limit, 0, nullptr);
        const auto bounded = static_cast<SQLULEN>(std::max<std::chrono::seconds::rep>(left.count(), 1));
        if (limit == 0 || bounded < limit)
            SQLSetStmtAttr(statement, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(bounded), 0);
    }
    const auto begun = std::chrono::steady_clock::now();
    const short rc = call();
    const bool underStop = underWay && underWay->deadline();
    underWay.reset();
    if (rc == SQL_ERROR) {
        SQLCHAR state[SQL_SQLSTATE_SIZE + 1] = {0};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_STMT, statement, 1, state, &native, nullptr, 0, &length)))
            state[0] = 0;
        const std::string stateText = reinterpret_cast<const char*>(state);
        if (stateText == "HYT00") {
            // The server's silence. Once a statement ran out of the stop's time, the stop is answered without
            // waiting on the server again.
            if (!unansweredSince_) unansweredSince_ = begun;
            silenced_ = silenced_ || underStop;
            if (!underStop && statement == readStatement_ && readTimeout_.count() > 0 &&
                readTimeout_ < statementTimeout_ * readTimeoutGrowth) {
                // A read of many trace files may take longer than the control statements: the next one waits
                // longer, and a silent server is still named at every read that runs out of its time.
                VLOG(Vexil::Severity::warning, channel)
                    << instanceName_ << ":The trace read of objective " << objectiveNumber_ << " ran out of its "
                    << readTimeout_.count() << " s: the next one waits up to " << 2 * readTimeout_.count() << " s";
                readTimeout_ *= 2;
                // Set before the next read: setting it now would clear the diagnostics the caller reports.
                readTimeoutChanged_ = true;
            }
        } else if (stateText != "HY008") {  // a cancelled statement says nothing of the server
            unansweredSince_.reset();
        }
    } else if (rc != SQL_INVALID_HANDLE) {
        unansweredSince_.reset();
    }
    return rc;
}

void CSQLConnector::Disconnect()
{
    ReportGeneralMatchFailures();
    // A trace whose connection was lost is removed on a new one, so that it does not go on on the server; a stop
    // does not wait for it.
    if ((traceCreated_ || usesExtendedEvents_) && !(stopped_ && stopped_()) && !RestoreConnection())
        VLOG(Vexil::Severity::warning, channel) << instanceName_ << ":Trace " << traceId_ << " of objective "
                                                << objectiveNumber_
                                                << " could not be removed: the connection to the server is lost";
    // A read still open keeps connection 1 busy: the session or trace could not be removed on it.
    if (readStatement_) SQLFreeStmt(readStatement_, SQL_CLOSE);
    if (IsSilenced()) {
        // Removing it would wait on a server that does not answer: the trace or session and its files stay, and the
        // next start finds them, closes them and counts what they held.
        VLOG(Vexil::Severity::warning, channel)
            << instanceName_ << ":The server does not answer: the trace or session of objective " << objectiveNumber_
            << " is left on it for the next start to close";
        traceCreated_ = false;
        ReleaseStatement(controlStatement_);
    } else if (usesExtendedEvents_ && versionMajor_ >= 11 && controlStatement_) {
        // The session or trace on the server goes with the control statement; its files are deleted after it.
        DropEventSession();
        ReleaseStatement(controlStatement_);
    } else {
        VLOG(Vexil::Severity::info, channel) << "VexilMSSQL SQLDisconnect[" << traceId_ << "]";
        if (controlStatement_ && traceCreated_ && traceId_ >= 0) {
            if (captureStopped_)
                CloseTrace(controlStatement_, traceId_);
            else
                StopTrace(controlStatement_, traceId_);
        }
        traceCreated_ = false;
        ReleaseStatement(controlStatement_);
    }
    captureStopped_ = false;
    if (!IsSilenced()) DeleteSessionFiles();
    // Every handle is cleared as it is released, so a second call releases nothing.
    ReleaseStatement(readStatement_);
    ReleaseStatement(errorTextStatement_);
    ReleaseConnection(connection1_, connected1_);
    ReleaseConnection(connection2_, connected2_);
    if (environment_) {
        SQLFreeHandle(SQL_HANDLE_ENV, environment_);
        environment_ = nullptr;
    }
    VLOG(Vexil::Severity::info, channel) << "VexilMSSQL SQLDisconnect complete[" << traceId_ << "]";
}
