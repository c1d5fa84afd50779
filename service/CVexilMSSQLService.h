#pragma once
// The SQL Server agent service: start-up, one connector per SQL Server port and objective node, the service control
// requests, the objectives it reads from and writes to the configuration, the list of objective nodes that
// configures its connectors, the ring of the latest audit events and the copy of its configuration to the other
// cluster nodes.
//
// Threads: the service thread runs OnInit, Run, Connect, Disconnect, start and shutdown and every connector call;
// the control handler's thread runs OnStop, OnShutdown and OnUserControl (flags, log, wake event, and the cancel of
// the statement a connector has under way through the shared StatementStop); web server
// workers and the manager link call requestRestart and applyRemoteSettings; the destination manager's thread calls
// onQueueEvent, which touches only the ring under its lock.

#include "common/platform/ManualResetEvent.h"
#include "service/ClusterSupport.h"
#include "service/CNTService.h"
#include "service/ObjectiveNode.h"
#include "service/ObjectiveRecord.h"
#include "web/mssql/MSSQLConsoleService.h"

#include <chrono>
#include <cstdint>
#include <forward_list>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class CSQLConnector;
class StatementStop;

namespace Vexil {
class Event;
class WindowsMSSQLAgentEvent;
class WindowsMSSQLConfiguration;
struct AuditRowRecord;
template <typename EventType, std::size_t Capacity>
class EventBuffer;
}  // namespace Vexil

// The waits of the primary loop. The program runs with these; tests shorten them.
struct PrimaryLoopTimings {
    // Longest wait of one turn for the wake or the reset event.
    std::chrono::milliseconds turnWait{5000};
    // The pause of a turn without any connector (a stop request ends it).
    std::chrono::milliseconds idlePause{5000};
    // A failed connection is tried again when the last attempt is older than this.
    std::chrono::seconds reconnectAfter{5};
    // The pause before a full reset requested after a memory error, and before the restart after a memory breach.
    std::chrono::milliseconds resetPause{10000};
    // The unit of Config "LookupTimeout" and "MemCheckTimeout".
    std::chrono::seconds minute{60};
    // How often the stored configuration is compared with the running one; unset: Network "CheckTime" (whose
    // shortest value is ten minutes).
    std::optional<std::uint32_t> configurationCheck;
    // How long a stop reads the traces' rows before it removes them: well inside a service manager's stop time-out.
    std::chrono::milliseconds stopReading{2500};
    // How long one statement of a trace waits for the server: a server that stops answering holds the loop no
    // longer, and the objective's status names the silence. A stop cancels the statement under way and bounds the
    // later ones by its reading time.
    std::chrono::seconds statementTimeout{15};
    // How long the counts of the rows given up (by a stop, or with a trace that could not be read) may take, all
    // together: each reads a whole trace file, as long as the reading it stands for. Past it the figure is a lower
    // bound.
    std::chrono::seconds countBound{1};
    // An old trace whose read fails is tried again every turn, and given up (its unread rows counted in the log) only
    // once it has failed this many times in a row over at least retiringPatience: long enough for a passing fault (a
    // statement time-out, a deadlock, a server busy for a while) to pass. Its successor is read meanwhile.
    int retiringTries{5};
    std::chrono::seconds retiringPatience{60};
    // The clock of the loop's intervals (retries, give-ups, look-ups); a test steps its own over a boundary.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class CVexilMSSQLService : public CNTService, public Vexil::MSSQLConsoleService {
public:
    // The ring of the latest audit events sent to network destinations, as the web pages find it.
    using LatestEvents = Vexil::EventBuffer<Vexil::WindowsMSSQLAgentEvent, 20>;
    static const std::string latestEventsName;  // "MSSQL"

    explicit CVexilMSSQLService(Vexil::WindowsMSSQLConfiguration& configuration,
                                const Vexil::AgentServiceTimings& timings = {});
    ~CVexilMSSQLService() override;
    CVexilMSSQLService(const CVexilMSSQLService&) = delete;
    CVexilMSSQLService& operator=(const CVexilMSSQLService&) = delete;

    // ---- Agent core slots ----
    void requestRestart() override;
    bool applyRemoteSettings(const boost::property_tree::ptree& tree, std::vector<Vexil::SettingError>& errors,
                             bool& changed) override;
    void start() override;
    void shutdown() override;
    bool isRunning() override { return running != 0; }
    bool isResetIdle() override { return WebResetFlag == 0; }
    void onQueueEvent(std::shared_ptr<Vexil::Queue> queue, std::shared_ptr<Vexil::Event> event,
                      Vexil::Queue::CallbackType kind) override;
    std::shared_ptr<Vexil::WebSite> createWebSite() override;

    // ---- What the SQL Server pages ask of the service ----
    std::vector<std::shared_ptr<Vexil::WindowsMSSQLAgentEvent>> latestEvents() override;
    void requestFullReset() override;
    std::set<std::string> sqlInstances() override;
    bool isClusterMode() override;
    std::string clusterInstanceName() override;
    bool findClusterSqlInstance(const std::string& instance, std::string& virtualServer) override;
    std::unique_ptr<CSQLConnector> makeLookupConnector(std::uint16_t port) override;
    bool readObjective(int number, ObjectiveRecord& record, bool persistent) override
    {
        return Read_Objective_Registry(number, record, persistent);
    }
    std::string objectiveText(const ObjectiveRecord& record, bool extendedEvents) override
    {
        return formatObjective(record, extendedEvents);
    }
    void removeObjective(const std::string& section, unsigned number) override { removeObjectiveValue(section, number); }
    void pushSettingsToRemoteNodes() override { PushSettingsToRemoteNodes(); }

    // ---- Service framework slots ----
    // The service thread's body: start-up, the primary loop that reads every connector and hands matches on as
    // events, resets, and the tear-down. Returns when the service stops or must restart.
    void Run() override;
    bool OnInit() override;
    void OnStop() override;
    void OnShutdown() override;
    void OnSignal() override {}
    bool OnUserControl(std::uint32_t code) override;

    // ---- Connectors ----

    using ConnectorList = std::vector<std::unique_ptr<CSQLConnector>>;
    // (Re)connects one connector per objective node on the first port of Config "MSSQLPortNumbers" that accepts
    // any. True when a connector is connected or there is no objective. A connector of an objective that one of
    // replaced has on the same instance takes over from it: its trace is defined but waits for StartCaptures.
    bool Connect(const std::string& tracePath, int traceSize, int traceCount, const ConnectorList& replaced = {});
    // The connector of previous that a new one of that instance and objective number takes over from, or null.
    static CSQLConnector* Predecessor(const ConnectorList& previous, const std::string& instanceName,
                                      int objectiveNumber);
    // Hands each objective over from its connector in previous to its successor: the old trace stops and the new
    // one starts right after it. A handed-over old trace is read to its end in the turns that follow (retiring);
    // one that could not be stopped or read to its end, or whose successor could not start, goes on as the
    // objective's connector while its successor waits to be tried again; so does one whose successor could not
    // connect, until the connection is tried again. Takes what it keeps out of previous.
    void StartCaptures(ConnectorList& previous);
    // Old traces still to be read to their end, and successors whose start waits for their predecessor.
    std::size_t retiringCount() const { return retiring.size(); }
    std::size_t waitingCount() const { return waiting.size(); }
    // Destroys every connector (each removes its trace or session).
    void Disconnect();
    std::size_t connectorCount() const { return connectors.size(); }

    // The command line's debug level, handed to every connector.
    int debugLevel = 0;
    // Set when the program runs in the foreground (-c): rows are then summarised in the trace log.
    bool consoleMode = false;
    PrimaryLoopTimings loopTimings;

    // ---- Audit rows ----

    // A new audit event with the source name "MSSQLLog", the statement text and the host address.
    static std::shared_ptr<Vexil::WindowsMSSQLAgentEvent> makeAuditEvent(const std::string& text,
                                                                         const std::string& hostAddress);
    // Copies at most size - 1 characters of the source, a TAB, line feed or carriage return becoming a space.
    static std::string FlattenFieldText(const char* source, std::size_t size);
    // Replaces every character between quotes by "#"; an unmatched quote masks the rest of the text.
    static void MaskLiterals(std::string& text);
    // The start time as the event shows it: Extended Events times (UTC, "...T...Z") in UTC or local time, SQL Trace
    // times (local) in UTC when useUtc is set; otherwise as read. False when a trace time could not be converted.
    static bool ConvertStartTime(const std::string& text, bool extendedEvents, bool useUtc, std::string& out);

    // ---- Objectives in the configuration ----

    // Reads "Objective<index>" of "PersistentObj" (persistent) or "Objective" into the record. False when the value
    // is missing or invalid (one log record); the record is then partly filled and must not be used.
    bool Read_Objective_Registry(int index, ObjectiveRecord& record, bool persistent);
    // The same, asking the cluster (in cluster mode) through the caller's lookup: one load reads the cluster once.
    bool Read_Objective_Registry(int index, ObjectiveRecord& record, bool persistent, ClusterInstanceLookup& cluster);
    // Builds the value text (the Extended Events form of field 1 when extendedEvents is set) and stores it as
    // "Objective<index>" in "PersistentObj" (record.persistent) or "Objective". True when it was refused as a
    // duplicate of an objective already known (nothing stored), false when it was stored with the status "PENDING".
    // Throws std::invalid_argument, storing nothing, for a value that the reader would refuse (a field with a TAB
    // or a NUL, an event selection out of its form); the store's exceptions pass through.
    bool writeObjective(int index, const ObjectiveRecord& record, bool checkDuplicate, bool extendedEvents) override;
    // The value text writeObjective stores; throws as writeObjective does.
    static std::string formatObjective(const ObjectiveRecord& record, bool extendedEvents);

    // ---- Objective list ----

    // Rebuilds the objective statuses and adds the nodes of every objective of "Objective" and "PersistentObj".
    void loadObjectives();
    // Removes the value at index from the section, moving every later value up one index (no gap is left).
    // False, with nothing changed, when a value from index on belongs to a layer the agent cannot write.
    bool removeObjectiveValue(const std::string& section, unsigned index);
    // One node for the objective, or one per instance of allInstances for "(all)".
    void addObjective(ObjectiveRecord& record, const std::vector<std::string>& allInstances);
    // The connection targets of "(all)": the instances discovered on this host, without the clustered ones.
    static std::vector<std::string> discoverAllInstances(ClusterInstanceLookup& cluster);
    // Builds one node and links it first; null when the list could not be locked in time (the node is dropped).
    const ObjectiveNode* AddToList(const std::string& eventClasses, const std::string& users,
                                   const std::string& generalMatchPattern, bool generalMatchRegex,
                                   const Vexil::EventLevels& attributes, int generalMatchExclude,
                                   int userMatchExclude, int userMatchTrace, int excludeServiceAccount,
                                   const std::string& instance, const std::string& database,
                                   const std::string& loginType, const std::string& loginUser,
                                   const std::string& loginPassword, int dbFilterExclude,
                                   const std::string& dbFilterList, int includeSelect, int scrubLiterals,
                                   const std::string& rawValue);
    // Frees every node (under the list's lock).
    void freeObjectives();
    // The nodes, most recently added first. Read on the service thread, which is the only one that changes them.
    const std::forward_list<ObjectiveNode>& objectives() const { return objectiveList; }

    // ---- Cluster ----

    // Copies the sections of the local configuration to every other cluster node. 0 when done or not in cluster
    // mode, -1 when the host name or the cluster cannot be read, -2 when the settings could not be saved first or a
    // key could not be copied to some node (the other keys and nodes are still copied).
    int PushSettingsToRemoteNodes();
    // Replaces the key on the node by the local key's values, as one change on the node. False, leaving the node's
    // key as it was, on any failure.
    bool CopyToRemoteRegistry(const std::string& keyPath, const std::string& node);

    // How long a change of the objective list waits for its lock.
    std::chrono::milliseconds hostHeadWait{1500};

protected:
    // Every reset asked for from outside (the console, the manager link), counted before WebResetFlag is set: a
    // request that comes while a start or a reset reads the configuration and connects is not cleared with the one
    // being served, and is served next.
    std::atomic<std::uint64_t> resetRequests{0};
    // After a start or reset that took the requests counted up to taken: the flag cleared, or set again for those
    // that came meanwhile.
    void endResetRequestsUpTo(std::uint64_t taken);

    // One pass over the connectors: reads each one's new rows while the queues take them. ignoreReset reads on
    // while a reset is pending (the last read before a full reset removes the traces).
    struct TurnCounters {
        std::uint64_t visited = 0, read = 0, matched = 0, added = 0;
        bool timedOut = false;
        // Of the last connector read: its rows ended at the end of what it holds, or its read failed (it could not
        // start, or a fetch failed part-way).
        bool reachedEnd = false, failed = false;
        // The connectors whose last read with these counters failed: what they hold unread is lost if they go now.
        std::set<const CSQLConnector*> unreadable;
    };
    // turn: the rows of a turn, which a stop or reset request ends, and a read error turns into a reset request
    // (the failing trace then retires, bounded as an old trace is);
    // retiring: an old trace's rows, read as a turn's, whose read error asks for nothing; handOver: those of a
    // rowset trace read to its end within the reset that replaces it, which goes on through that reset's request;
    // removal: the last read before the traces go, which goes on through a reset request and whose waits for room
    // only a stop's time bound ends.
    enum class ReadMode { turn, retiring, handOver, removal };
    // Once a stop is requested, a removal's read ends at readUntil (set then, stopReading on).
    void ReadConnectors(const std::vector<CSQLConnector*>& list, TurnCounters& counters, ReadMode mode,
                        std::optional<std::chrono::steady_clock::time_point>& readUntil);
    static std::vector<CSQLConnector*> Pointers(const ConnectorList& list);
    // Reads what the connectors hold that was not read yet, stops them and reads them to their end before they
    // are removed; a stop bounds it by time, and the rows given up (by the bound, a refused event or a read that
    // fails) are counted in one warning.
    void ReadBeforeRemoval(const std::vector<CSQLConnector*>& list);
    // Reads the retiring traces as far as the queues take their rows, and removes each once read to its end. One
    // whose read fails is tried again at the next turn (its successor runs already: no reset is asked for), and
    // given up with its unread rows once it has failed retiringTries times over retiringPatience.
    void ReadRetiring(TurnCounters& counters);
    // A turn's read of a current trace failed: its status says so, and once it has failed twice in a row with no
    // old trace left to read, one reset is asked for that makes it an old trace; its failures count as that one's
    // tries.
    void TurnReadFailed(const CSQLConnector& connector);
    // A turn's read failed without the trace being at fault: the agent is stopping (its last read follows), or the
    // server did not answer in time (the status names the silence; the trace is read again at the next turn).
    // True when the failure asks for nothing more.
    bool ReadFailureWaits(const CSQLConnector& connector);
    // Reads the traces as a stop does (bounded once stopping) and removes them.
    void ReadAndRemoveTraces();
    // Whether the trace's last read failed: the successor of such an old trace is read meanwhile.
    bool RetiringFails(const CSQLConnector* connector) const { return readFailures_.count(connector) != 0; }
    // The rows the connectors hold unread, counted within the count bound; false in the second when a count did not
    // say (failed or ran out of time), the first then counting only those that did.
    std::pair<std::int64_t, bool> CountGivenUp(const std::vector<CSQLConnector*>& list);
    // Reads a connector as far as the queues take its rows; true when it reached the end of what it holds (for one
    // still capturing, the end of its rows so far).
    bool ReadToEnd(CSQLConnector& connector, TurnCounters& counters, ReadMode mode);
    // Stops the old trace and starts its successor right after it; false, with the old trace running (started
    // again if it had to be stopped), when that could not be done in full.
    bool HandOver(CSQLConnector& old, CSQLConnector& successor);
    // Tries again the successors that wait for their start.
    void RetryWaitingStarts();
    // Shows the objective's state in its status.
    void SetConnectorStatus(const CSQLConnector& connector, const std::string& status);
    // Offers the held event again; false when the connector's rows end (it stays held while it is refused).
    bool OfferHeldEvent(std::chrono::milliseconds roomWait, bool roomOnly);
    // After the queues refused an event or became full: waits until the delivery thread made room, at most the limit
    // (a turn's wait; less when a stop's reading runs out of time). False when the wait ended otherwise (time-out;
    // unless roomOnly, a stop or reset request): the rows end then.
    bool WaitForRoom(std::chrono::milliseconds limit, bool roomOnly = false);
    // Copies the connector's current row into the record and the statement text.
    void CopyRow(CSQLConnector& connector);
    void FullReset(std::uint32_t flag);
    std::uint32_t ConfigurationCheckSeconds();
    // The running flag and WebResetFlag cleared as at every stop.
    void StopLoop();
    // Waits for the wake event at most the limit; true when a stop was requested.
    bool PauseUnlessStopped(std::chrono::milliseconds limit);

    // A connector for the port; tests give theirs the host facts of the test.
    virtual std::unique_ptr<CSQLConnector> makeConnector(std::uint16_t port);

    Vexil::WindowsMSSQLConfiguration& configuration;
    // Made with the service: a stop may set it from the control handler while the agent is still starting.
    const std::unique_ptr<Vexil::ManualResetEvent> wakeEvent = std::make_unique<Vexil::ManualResetEvent>();
    std::unique_ptr<Vexil::ManualResetEvent> webResetEvent;
    std::uint16_t waitCount = 2;
    ConnectorList connectors;
    // Old traces, stopped, that a reset handed over to their successors: read first in every turn, and removed
    // once read to their end. While any remains, the next reset makes no new traces (the names of two generations
    // are taken).
    ConnectorList retiring;
    // Successors, defined, whose start waits until their predecessor in connectors can hand over.
    ConnectorList waiting;
    // The connectors of the last Connect's replaced ones whose successor could not connect: they go on.
    std::set<const CSQLConnector*> successorFailed_;
    // The traces whose last read failed: how many times in a row, and since when (the loop's clock). A current
    // trace's failure counts as the first try of it as an old trace, which the reset it asks for makes it.
    struct ReadFailures {
        int tries = 0;
        std::chrono::steady_clock::time_point since;
        // The reset that replaces it was asked for.
        bool resetAsked = false;
    };
    std::map<const CSQLConnector*, ReadFailures> readFailures_;
    // The traces whose status names the server's silence, until a read of theirs is answered.
    std::set<const CSQLConnector*> unanswered_;
    // Cancels the statement a connector has under way when the agent stops (from the stopping thread), and bounds
    // the later ones by the stop's time. Made with the service: a stop may come while it starts.
    const std::shared_ptr<StatementStop> statementStop_;
    // A stop's or a restart's: the statements from now on are bounded by its reading time.
    void BoundStatements();
    // Forgets the statuses and failures of connectors no longer owned (a pointer may be reused).
    void ForgetRemovedConnectors();
    // The objective (its raw value) of every connector Connect made, for its status.
    std::map<const CSQLConnector*, std::string> objectiveOf;
    std::map<std::string, std::uint32_t> instanceCounters;
    const ObjectiveNode* currentObjective = nullptr;
    // The name the objective list's lock is known by ("VexilMSSQLAgentLock[$instance]HostHead").
    std::string hostHeadName;
    // Guards every change of the objective list.
    std::timed_mutex hostHeadMutex;
    std::forward_list<ObjectiveNode> objectiveList;

    // The primary loop's state, on the service thread alone.
    std::shared_ptr<Vexil::Event> heldEvent;
    std::unique_ptr<Vexil::AuditRowRecord> auditRecord;
    std::string statementText;
};
