#pragma once
// One ODBC link from the agent to one SQL Server instance, on one port, for one objective.
//
//     CSQLConnector connector(false, "", debugLevel, 1433);
//     if (connector.Connect(tracePath, size, count, objectiveNumber, "HOST\\INST", "master", "", "", classIds,
//                           xeEvents, false, "", 0, 1433)) { ... }
//     connector.Disconnect();   // also run by the destructor
//
// Narrow texts are UTF-8 and go to ODBC through its narrow calls; wide texts are UTF-16 (std::u16string).
// ODBC handles are kept as opaque pointers so that this header does not pull in the ODBC headers.

#include "collector/ConnectorHostFacts.h"
#include "events/Event.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// The numeric attributes of an objective that every audit event carries: criticality, three syslog severities,
// CEF and LEEF severity.
using ObjectiveAttributeValues = Vexil::EventLevels;

class WildcardList;
class StatementStop;

namespace Vexil {
class LocalAccounts;
struct DirectoryMembers;
}  // namespace Vexil

// Logins a user list expands to: lower-case key, value 1 for a login, 0 for a notice that explains a failed lookup.
using LoginSet = std::map<std::u16string, std::int32_t>;

// One event of a server's Extended Events catalogue, and the catalogue sorted by category (keyword) or by channel.
struct XeEventInfo {
    std::u16string eventName;
    std::u16string keyword;
    std::u16string package;
    std::u16string channel;
    std::u16string description;
};
using XeEventMap = std::map<std::u16string, std::vector<XeEventInfo>>;

// The databases of an instance in the server's order and, when asked for, the tables of each.
struct DatabaseTableMap {
    std::vector<std::string> databases;
    std::map<std::string, std::vector<std::string>> tables;
    // Empty when the listing ran to its end; otherwise the diagnostic text of the failure, and the lists hold only
    // what was read before it.
    std::string error;
};

// Lower-cases in place, unit by unit, through the C library's wide mapping.
void toLowerWide(std::u16string& text);

class CSQLConnector {
public:
    using OdbcHandle = void*;

    // The application name of every connection of the agent; with the agent's own login it marks the agent's own
    // statements in what the server records.
    static constexpr const char* applicationName = "VexilMSSQL";

    static constexpr int driverCount = 6;
    static constexpr std::size_t maxConnectionString = 1279;
    static constexpr std::size_t maxInstanceText = 259;
    static constexpr std::size_t maxVersionText = 127;
    static constexpr std::size_t maxDiagnosticMessage = 1023;

    static constexpr std::size_t maxAgentSpids = 1024;
    static constexpr std::size_t maxTraceFileName = 259;
    static constexpr std::size_t maxUserFilter = 255;
    static constexpr std::size_t maxGeneralMatch = 511;

    enum class CollectionMethod { none, fileTrace, rowsetTrace, extendedEvents };

    // What the last read step gave: a row, the end of the new rows, or a failure (the position is kept, so the
    // rows are read again at the next turn).
    enum class ReadStatus { row, end, failed };

    // One value handed to SQL Server as a bound parameter.
    struct SqlParameter {
        enum class Kind { int32, int64, text } kind;
        std::int64_t number = 0;
        std::string text;  // UTF-8, sent as Unicode
        static SqlParameter Int(std::int32_t v) { return {Kind::int32, v, {}}; }
        static SqlParameter BigInt(std::int64_t v) { return {Kind::int64, v, {}}; }
        static SqlParameter Text(const std::string& v) { return {Kind::text, 0, v}; }
    };

    // hostFacts: null reads the facts of this host.
    CSQLConnector(bool clusterMode, const std::string& clusterInstanceName, int debugLevel, std::uint16_t port,
                  std::shared_ptr<const Vexil::ConnectorHostFacts> hostFacts = nullptr);
    virtual ~CSQLConnector();
    CSQLConnector(const CSQLConnector&) = delete;
    CSQLConnector& operator=(const CSQLConnector&) = delete;

    // traceSize: MB per trace or session file; traceCount: files kept. eventClassIds: the objective's trace event
    // classes; extendedEvents: its ordered Extended Events names (empty for SQL Trace). True when ready to read.
    bool Connect(const std::string& tracePath, int traceSize, int traceCount, int objectiveNumber,
                 const std::string& sqlInstance, const std::string& database, const std::string& user,
                 const std::string& password, const std::vector<int>& eventClassIds,
                 const std::vector<std::string>& extendedEvents, int databaseExclude, const std::string& databaseList,
                 int noPermissionFilter, std::uint16_t port);

    // Removes what Connect set up and releases every handle; safe on a connector that never connected.
    void Disconnect();
    // Stops the trace or session from capturing while its files stay, so that what it captured can be read to its
    // end before Disconnect removes it. False when there is nothing to stop or it could not be stopped. A rowset
    // trace is read only while it runs: read it to its end first, nothing of it can be read afterwards.
    bool StopCapture();
    bool IsCaptureStopped() const { return captureStopped_; }
    // Starts again what StopCapture stopped; true when it runs.
    bool ResumeCapture();
    // For a connector that takes over from one of the same objective and instance (a reset), called before Connect:
    // the trace or session is made and defined under the other of two names while the previous one still runs, and
    // starts only with StartCapture, which the caller runs right after stopping the previous one. The server is then
    // untraced between those two calls only, and no row is captured by both.
    void TakeOverFrom(const CSQLConnector& previous);
    // Starts what TakeOverFrom held back; true when the trace or session runs. A start that failed stays held, so
    // that it can be tried again.
    bool StartCapture();
    bool IsStartHeld() const { return startHeld_; }
    // Rows the stopped file trace holds after the last one read; -1 when the server does not say within the limit
    // (whole seconds, at least one).
    std::int64_t CountUnreadRows(std::chrono::seconds limit);

    // Both outputs get "driver=...;..." for the driver index (0 to 5); false for any other index. Values from the
    // objective are wrapped in { } with every } doubled; the masked output shows "pwd=****;".
    static bool BuildConnectionString(std::string& connectionString, std::string& maskedString,
                                      const std::string& server, const std::string& database, int driverIndex,
                                      const std::string& user, const std::string& password, std::uint16_t port);
    static const char* DriverName(int driverIndex);
    // Instance names become parts of file and session names: only what SQL Server allows in one passes (at most 16
    // letters, digits, "_", "$" and "#", starting with a letter, "_" or "#").
    static bool IsValidInstanceName(const std::string& instanceName);

    // The ODBC result check of every step: 0 when the code is no failure. Otherwise the native error of the
    // handle's first diagnostic record (the return code when that is 0, 2 for a memory allocation failure), with
    // its text stored as the last error text. force checks codes that are otherwise no failure.
    int LogError(int returnCode, const std::string& step, OdbcHandle handle, bool force, short handleType);
    int CheckOdbcResult(int returnCode, const std::string& step, OdbcHandle handle, bool force, short handleType,
                        std::string& diagnosticText);
    std::string OdbcErrorText(int returnCode, const std::string& step, OdbcHandle handle, short handleType);

    // SQL Trace steps, in the order Connect runs them.
    bool CreateVexilTraceID(OdbcHandle statement, const std::string& tracePath, int objectiveNumber, int traceSize,
                            int traceCount);
    int FindVexilTraceID(OdbcHandle statement, const std::string& fileName);
    bool FindVexilSPID(OdbcHandle statement);
    bool SetTraceFilters(OdbcHandle statement, int databaseExclude, const std::string& databaseList,
                         int noPermissionFilter);
    bool StartVexilTraceID(OdbcHandle statement, const std::vector<int>& eventClassIds);
    bool StopTrace(OdbcHandle statement, std::int32_t traceId);
    // StopTrace's second half, for a trace that StopCapture stopped already.
    bool CloseTrace(OdbcHandle statement, std::int32_t traceId);
    // False for the classes a server of that major version has no events for.
    static bool IsEventClassRequested(int eventClass, int majorVersion);
    // A name as a LIKE pattern that matches only that name ("_", "%" and "[" in brackets).
    static std::string LikeLiteral(const std::string& name);
    static const std::vector<int>& TraceColumns(int majorVersion);

    // Reading: LogGrab_Start, then LogGrab_Next until false, then CloseLogCursor.
    int LogGrab_Start();
    bool LogGrab_Next();
    int CloseLogCursor();
    ReadStatus GetReadStatus() const { return readStatus_; }
    bool IsOwnSession(std::int32_t spid) const;
    // The current row records a statement of one of the agent's own connections: the agent's application name and
    // the login the agent's connection has (both together; either alone may be any user's).
    bool IsOwnConnectionRow() const;
    // The login of the connector's own connection, as the server names it (empty until the set-up found it).
    const std::string& GetOwnLogin() const { return ownLogin_; }

    // Lookups of the web console, each on a connector that the page builds for it and destroys afterwards.
    static constexpr std::size_t maxPageText = 32767;
    // The server's Extended Events catalogue, over a connection of its own to "master". False with errorText on a
    // failure; a failure part-way through the rows keeps the rows read before it in the maps.
    bool GetExtendedEvents(XeEventMap& categories, XeEventMap& channels, std::string& errorText,
                           const std::string& server, std::uint16_t port);
    // The databases (and tables) of the instance on the connector's port, also appended to page as an HTML list cut
    // at maxPageText. Uses the connector's own handles: call it on an unconnected connector.
    DatabaseTableMap& EnumDatabases(DatabaseTableMap& result, const std::string& instance, std::string& page,
                                    bool includeTables);

    // Asked between the statements of a long set-up (a trace's events, one statement per event and column): once it
    // answers true the set-up is given up, what it made is removed, and Connect fails.
    void SetStopCheck(std::function<bool()> stopped) { stopped_ = std::move(stopped); }
    // Every statement of the trace or session waits at most this long for the server (0: no limit); set before
    // Connect. A statement that runs out of it fails with HYT00. The read's own time doubles each time a read runs
    // out of it, up to readTimeoutGrowth times this: a server that reads a large set of trace files slowly is read.
    void SetStatementTimeout(std::chrono::seconds limit) { statementTimeout_ = readTimeout_ = limit; }
    static constexpr int readTimeoutGrowth = 16;
    // The stop that cancels the statement under way from another thread and bounds the later ones by its
    // deadline. Once one of them went unanswered after the stop, no further statement is sent: the server is
    // silent, and the stop is answered in its time (the trace then stays on the server, for the next start).
    void SetStatementStop(std::shared_ptr<StatementStop> stop) { statementStop_ = std::move(stop); }
    // Since when the server has not answered: the start of the first of the statements in a row that ran out of
    // their time; none once one is answered.
    std::optional<std::chrono::steady_clock::time_point> UnansweredSince() const { return unansweredSince_; }
    // The server let a statement run out of the stop's time, or was not answering when the stop came: nothing more
    // is sent to it.
    bool IsSilenced() const;
    // Runs one call that waits on the server (an execution or a fetch on the statement) so that the stop reaches
    // it, bounded by the stop's deadline once there is one, and notes whether the server answered.
    short Await(OdbcHandle statement, const std::function<short()>& call);

    // Objective filters.
    void SetUserFilter(const std::string& users, bool exclude, bool filterOnServer, std::int32_t excludeServiceAccount);
    void SetMatchOptions(const ObjectiveAttributeValues& attributes, bool generalMatchExclude,
                         const std::string& generalMatch, bool regex, std::int32_t maskLiterals);
    void SetAgentSPIDs(const std::int32_t* ids, std::int32_t count);
    std::int32_t GetOwnSPID() const { return ownSpid_; }
    ObjectiveAttributeValues& GetObjectiveAttributes(ObjectiveAttributeValues& out) const;
    std::int32_t GetMaskLiterals() const { return maskLiterals_; }
    // The row test: true when the current row matches the objective; a row that does not is counted as ignored.
    bool IgnoreServiceAcct();
    bool UserMatch(const std::string& patterns, const std::string& login, const LoginSet& logins) const;
    // Expands the user list into userPatterns and a login set (the connector's own when none is given). 2 when the
    // user filter is applied on the server and the expanded logins differ from those installed there, else 0.
    std::int32_t GroupCheckAndEnum(LoginSet* logins = nullptr);
    // Group and role expansion. The web console's group check: expands the user list into logins with each driver
    // in turn until a role lookup reaches the server; the expansion's result.
    int TryConnectWithDrivers(LoginSet& logins, const std::string& server, const std::string& database,
                              const std::string& user, const std::string& password);
    // Enters the members of one directory group (nested groups followed through visited).
    std::int32_t WalkGroupMembers(Vexil::DirectoryMembers& members, const std::u16string& domainController,
                                  const std::u16string& domain, LoginSet& logins, LoginSet& visited,
                                  const std::u16string& memberFilter);
    // The local machine's groups (tests hand in another machine's).
    void SetLocalAccounts(std::shared_ptr<const Vexil::LocalAccounts> accounts);
    friend void RoleEval(CSQLConnector& connector, const std::u16string& role, LoginSet& logins, LoginSet& visited);
    friend void GroupEval(CSQLConnector& connector, const std::u16string& group, LoginSet& logins, LoginSet& visited);
    friend std::int32_t ListLocalGroupMembers(CSQLConnector& connector, const std::u16string& group,
                                              LoginSet& logins, LoginSet& visited,
                                              const std::u16string& memberFilter);

    const LoginSet& GetLoginSet() const { return loginSet_; }
    const LoginSet& GetServerLoginSet() const { return serverLoginSet_; }
    const std::string& GetUserPatterns() const { return userPatterns_; }
    std::uint64_t GetIgnoredRowCount() const { return ignoredRows_; }
    std::uint64_t GetOwnSessionRowCount() const { return ownSessionRows_; }

    // The current row; texts point into the connector's buffers and stay valid until the next fetch.
    std::string GetEventClassText() const;
    std::int64_t GetEventSequence() const;
    const std::string& GetDBMSVersion() const { return dbmsVersion_; }
    const char* GetTextData() const;
    const char* GetLoginName() const;
    const char* GetNTUserName() const;
    const char* GetSessionLoginName() const;
    const char* GetDatabaseName() const;
    const char* GetInstanceDatabase();
    const char* GetObjectName() const;
    const char* GetRoleName() const;
    const char* GetTargetUserName() const;
    const char* GetDBUserName() const;
    const char* GetTargetLoginName() const;
    const char* GetHostName() const;
    const char* GetApplicationName() const;
    const char* GetStartTime() const;
    std::string GetSPID() const;
    std::string GetEventSubClass() const;
    std::int64_t GetPermissions() const;
    std::int32_t GetSuccess() const;
    std::int32_t GetError() const;
    std::int64_t GetTransactionID() const;
    // The message text of the row's error number from the server's message table; empty for 0 or on any failure.
    std::string GetErrorString();

    // Extended Events session, in the order Connect runs it; reading goes through LogGrab_Start and LogGrab_Next.
    // Event names are accepted only as package.event of identifier characters; every other outside value in the
    // session's DDL is quoted, and the reads take theirs as bound parameters.
    struct SessionFileState {
        std::int64_t readOffset = 0;      // file_offset of the last event taken from the file
        std::int64_t restartOffset = 0;   // the last buffer before readOffset, all of whose events were taken
        std::int64_t rowsAtOffset = 0;    // events taken from the buffer at readOffset
        bool bufferComplete = false;      // every event of the buffer at readOffset was taken
        bool readThisRound = false;
        std::string digest;               // content when the last read through the file reached its end
    };
    bool CheckExtendedEvents();
    // Both return how many files they removed.
    std::size_t DeleteSessionFiles();
    void DropEventSession();
    void DropEventSessionNamed(const std::string& name);
    bool CreateEventSession(OdbcHandle statement, const std::string& tracePath, int traceSize, int traceCount,
                            const std::vector<std::string>& eventNames);
    bool StartEventSession(OdbcHandle statement, int objectiveNumber);
    bool StopEventSession();
    bool InitReadExtendedEventSession(OdbcHandle statement, const std::string& fileName, std::int64_t offset);
    void RefreshSessionFiles();
    int ReadNextSessionFile(OdbcHandle statement);
    // False when the event was taken by an earlier read and is to be passed over.
    bool RecordSessionFileOffset(const std::string& fileName, std::int64_t offset);
    void ParseEventXml();
    static bool IsExtendedEventName(const std::string& name);
    // The session's name, also the start of its files' names; generation 1 is the other of the two names that
    // replace each other at a reset.
    static std::string SessionName(const std::string& instanceName, int objectiveNumber, int generation = 0);
    const std::string& GetSessionName() const;
    std::map<std::string, SessionFileState> GetSessionFiles() const;

    std::int32_t GetTraceId() const { return traceId_; }
    const std::string& GetTraceFileName() const { return traceFileName_; }
    std::string GetConnectionString() const { return maskedConnectionString_; }
    std::string GetLastErrorText() const { return lastErrorText_; }
    bool UsesExtendedEvents() const { return usesExtendedEvents_; }
    CollectionMethod GetCollectionMethod() const { return method_; }
    const std::string& GetInstanceName() const { return instanceName_; }
    int GetObjectiveNumber() const { return objectiveNumber_; }
    const std::string& GetServerName() const { return server_; }
    const std::string& GetDbmsVersion() const { return dbmsVersion_; }
    int GetMajorVersion() const { return versionMajor_; }
    const std::u16string& GetDomainName() const { return domainName_; }
    const std::u16string& GetServiceAccount() const { return serviceAccount_; }
    const std::string& GetServiceAccountLower() const { return serviceAccountLower_; }

    struct CurrentRow;
    struct MatchExpressions;
    struct SessionState;
    struct SessionStateDeleter {
        void operator()(SessionState* state) const;
    };

private:
    void ResolveTargetInstance(const std::string& sqlInstance);
    bool AllocateConnection(OdbcHandle& connection);
    // Connects with the connection string that Connect found to work.
    bool OpenConnection(OdbcHandle& connection, bool& connected, const char* step);
    bool AllocateStatements();
    // Whether the driver says a connection is dead (the server or the network broke it).
    bool ConnectionDead() const;
    // A connection found dead is made again, for the same trace or session, which go on on the server without it:
    // their rows are read on from where the reads were. False while it cannot be made (its error is the last).
    bool RestoreConnection();
    bool SetUpTrace();
    bool SetUpExtendedEvents();
    void ReleaseStatement(OdbcHandle& statement);
    void ReleaseConnection(OdbcHandle& connection, bool& connected);
    bool PrepareTraceStatements();
    void BindReadColumns();
    bool DeleteOldTraceFiles(OdbcHandle statement, int generation);
    void SetDatabaseFilter(bool include, const std::string& list);
    bool GeneralMatchGaveUp(const char* kind, const char* error);
    void ReportGeneralMatchFailures();
    bool UserMatch(const WildcardList& patterns, const std::string& login, const LoginSet& logins) const;
    std::size_t DeleteTraceFiles();
    // rows: what the files held (-1: they could not be counted; none: they were not counted).
    void ReportGivenUpFiles(std::size_t count, std::optional<std::int64_t> rows = std::nullopt) const;
    // The rows of the file trace after the sequence, from the file on through the rollover files that follow it;
    // -1 when the server does not say within the limit. A count reads the whole file, as long as the reading it
    // stands for.
    std::int64_t CountTraceRows(OdbcHandle statement, const std::string& file, std::int64_t after,
                                std::chrono::seconds limit, const std::string& step);
    // 1 running, 0 not running (stopped, or defined and never started), -1 when the server does not say.
    int TraceStatus(OdbcHandle statement, std::int32_t traceId);
    // Deletes the regular files of the trace folder whose names the test accepts; failures are logged.
    std::size_t DeleteOwnFiles(const std::function<bool(const std::string&)>& isOwn) const;
    bool IsOwnTraceFile(const std::string& leafName, int generation) const;
    // The trace file's name without ".trc" for one of the two names.
    std::string TraceFileBase(int generation) const;
    // The generations whose leftovers a new trace or session removes: both, except beside a running predecessor.
    std::vector<int> LeftoverGenerations() const;
    // Sets the trace or session running.
    bool RunCapture();
    bool NextFileTraceRow();
    bool NextRowsetTraceRow();
    // Runs a statement with its values bound as parameters and checks the result under the step text: 0 on
    // success. With errorText the diagnostic text is handed back instead of being kept as the last error.
    int ExecuteWithParameters(OdbcHandle statement, const std::string& sql, const std::vector<SqlParameter>& params,
                              const std::string& step, std::string* errorText = nullptr);
    static void ResetStatement(OdbcHandle statement);
    // The diagnostic text of a failed step, never empty and ending in a line feed; keep also stores and logs it as
    // the last error, as LogError does.
    std::string FailureText(int returnCode, const std::string& step, OdbcHandle handle, short handleType, bool keep);
    bool PrepareErrorTextStatement();
    bool NextSessionRow();
    // Reads event_data (whole, in pieces, into the XML reader), file_name and file_offset of the fetched row.
    int ReadEventColumns();
    SessionState& Session();

    // Identity and set-up values.
    bool clusterMode_;
    std::string clusterInstanceName_;
    int debugLevel_;
    std::uint16_t port_;
    int objectiveNumber_ = 0;
    std::string instanceName_;
    std::string server_;
    std::string tracePath_;
    int traceSize_ = 0;
    int traceCount_ = 0;
    std::vector<int> eventClassIds_;
    std::vector<std::string> extendedEvents_;
    int databaseExclude_ = 0;
    std::string databaseList_;
    int noPermissionFilter_ = 0;

    // ODBC handles, all owned.
    OdbcHandle environment_ = nullptr;
    OdbcHandle connection1_ = nullptr;
    OdbcHandle connection2_ = nullptr;
    bool connected1_ = false;
    bool connected2_ = false;
    // The connections were found dead and are not made again yet.
    bool connectionLost_ = false;
    OdbcHandle controlStatement_ = nullptr;
    OdbcHandle readStatement_ = nullptr;
    OdbcHandle errorTextStatement_ = nullptr;
    // Message texts by error number, in the language of the error-text connection: looked up once each, kept until
    // the statement is prepared on a connection again. A number without a message is kept as the empty text.
    std::unordered_map<std::int32_t, std::string> errorTexts_;
    std::string connectionString_;
    std::string maskedConnectionString_;

    // Server facts.
    std::string dbmsVersion_;
    int versionMajor_ = 0;
    int versionMinor_ = 0;
    int versionBuild_ = 0;

    // Collection state.
    CollectionMethod method_ = CollectionMethod::none;
    bool usesExtendedEvents_ = false;
    std::int32_t traceId_ = 0;
    std::int32_t ownSpid_ = 0;
    std::string ownLogin_;
    std::int64_t lastEventSequence_ = 0;

    std::string traceFileName_;
    std::u16string traceFileNameParameter_;
    std::int64_t traceFileNameIndicator_ = 0;
    bool traceCreated_ = false;
    bool captureStopped_ = false;
    // Which of the two names the trace or session has, and whether its start waits for StartCapture.
    int generation_ = 0;
    bool takingOver_ = false;
    bool startHeld_ = false;
    std::vector<std::int32_t> agentSpids_;
    std::int32_t agentSpidCount_ = 0;
    ReadStatus readStatus_ = ReadStatus::end;
    bool rowAvailable_ = false;
    std::unique_ptr<CurrentRow> row_;
    std::string instanceDatabase_;

    // Objective filters.
    LoginSet loginSet_;
    LoginSet serverLoginSet_;
    std::int32_t maskLiterals_ = 0;
    ObjectiveAttributeValues attributes_;
    bool userExclude_ = true;
    std::string userPatterns_;
    std::string userFilter_;
    bool userFilterOnServer_ = false;
    std::int32_t excludeServiceAccount_ = 0;
    bool generalMatchExclude_ = false;
    bool generalMatchRegex_ = false;
    std::string generalMatch_ = "^.*.*.*$";
    bool databaseInclude_ = true;
    std::vector<std::string> databaseFilter_;
    bool groupCheckMode_ = false;
    std::unique_ptr<MatchExpressions> expressions_;
    std::unique_ptr<SessionState, SessionStateDeleter> session_;
    std::uint64_t ignoredRows_ = 0;
    std::uint64_t ownSessionRows_ = 0;
    // Rows on which the user-written general match gave up, and how many of them the log has been told of.
    std::uint64_t generalMatchFailures_ = 0;
    std::uint64_t generalMatchFailuresReported_ = 0;

    std::string lastErrorText_;
    std::function<bool()> stopped_;
    std::chrono::seconds statementTimeout_{0};
    std::chrono::seconds readTimeout_{0};
    bool readTimeoutChanged_ = false;  // readTimeout_ is not set on the read statement yet
    std::shared_ptr<StatementStop> statementStop_;
    std::optional<std::chrono::steady_clock::time_point> unansweredSince_;
    bool silenced_ = false;

    // Group and role expansion: the local groups, and whether the role lookup of a group check reached a server.
    std::shared_ptr<const Vexil::LocalAccounts> localAccounts_;
    bool retryConnect_ = false;
    bool roleConnectTried_ = false;

    // Host facts.
    std::u16string domainName_;
    std::u16string serviceAccount_;
    std::string serviceAccountLower_;
};

// Adds the members of one server role ("role" or "role:memberFilter"; empty: every server principal).
void RoleEval(CSQLConnector& connector, const std::u16string& role, LoginSet& logins, LoginSet& visited);
// Adds the members of one group reference: domain\name, name@dns.domain or name, optionally ":memberFilter".
void GroupEval(CSQLConnector& connector, const std::u16string& group, LoginSet& logins, LoginSet& visited);
// 1 listed, 0 no such local group, -1 refused.
std::int32_t ListLocalGroupMembers(CSQLConnector& connector, const std::u16string& group, LoginSet& logins,
                                   LoginSet& visited, const std::u16string& memberFilter);
