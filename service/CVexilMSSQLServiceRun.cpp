// The primary loop of the SQL Server agent: every turn writes the heartbeat mark, reconnects, refreshes group
// filters, watches memory and the stored configuration, waits for a request, performs resets and reads every
// connector's new audit rows into events.

#include "service/CVexilMSSQLService.h"

#include "collector/CSQLConnector.h"
#include "common/Logging.h"
#include "common/platform/ProcessMemory.h"
#include "common/platform/SystemdNotify.h"
#include "events/AuditRowRecord.h"
#include "events/WindowsMSSQLAgentEvent.h"
#include "service/ClusterSupport.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <map>
#include <sstream>
#include <thread>

VEXIL_FILE_LOGGER()

using Vexil::Severity;
namespace Cfg = Vexil::Cfg;

namespace {

constexpr std::size_t shortField = 128;       // 127 characters
constexpr std::size_t longField = 512;        // 511 characters
constexpr std::size_t statementField = 6144;  // 6143 characters
constexpr std::size_t workingSetBytes = 20 * 1024 * 1024;

using Clock = std::chrono::steady_clock;

std::int64_t secondsSince(Clock::time_point then, Clock::time_point now)
{
    return std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
}

// A driver's error text as part of an objective's status, which is one line: its line breaks (it ends in one)
// become spaces, and none is left at its end.
std::string statusLine(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// The rows given up, as a warning names them: a count that did not say gives a lower bound, or none.
std::string givenUpRows(std::int64_t rows, bool counted, const char* unsaid)
{
    std::ostringstream out;
    if (counted)
        out << rows << " audit row(s)";
    else if (rows == 0)
        out << "an unknown number of audit row(s) (" << unsaid << ")";
    else
        out << "at least " << rows << " audit row(s) (" << unsaid << ")";
    return out.str();
}

std::string memoryText(double mebibytes)
{
    std::ostringstream out;
    out << std::setw(2) << mebibytes;
    return out.str();
}

}  // namespace

std::shared_ptr<Vexil::WindowsMSSQLAgentEvent> CVexilMSSQLService::makeAuditEvent(const std::string& text,
                                                                                   const std::string& hostAddress)
{
    return std::make_shared<Vexil::WindowsMSSQLAgentEvent>("MSSQLLog", text, hostAddress);
}

std::string CVexilMSSQLService::FlattenFieldText(const char* source, std::size_t size)
{
    if (!source || size == 0) return std::string();
    std::string out(source, strnlen(source, size - 1));
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

void CVexilMSSQLService::MaskLiterals(std::string& text)
{
    bool inside = false;
    for (char& c : text) {
        if (c == '\'' || c == '"') {
            inside = !inside;
        } else if (inside) {
            c = '#';
        }
    }
}

bool CVexilMSSQLService::ConvertStartTime(const std::string& text, bool extendedEvents, bool useUtc, std::string& out)
{
    out = text;
    if (text.empty()) return true;
    if (extendedEvents) {
        if (useUtc) {
            const std::size_t t = out.find('T');
            if (t != std::string::npos) out[t] = ' ';
            if (!out.empty() && out.back() == 'Z') out.pop_back();
            return true;
        }
        std::tm parsed{};
        std::istringstream in(text);
        in >> std::get_time(&parsed, "%Y-%m-%dT%H:%M:%S");
        if (in.fail()) return true;
        const time_t seconds = timegm(&parsed);
        std::tm local{};
        localtime_r(&seconds, &local);
        char buffer[64];
        std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
        out = buffer;
        if (text.back() == 'Z') {
            const std::size_t dot = text.find('.');
            if (dot != std::string::npos && dot < text.size() - 1) out += text.substr(dot, text.size() - 1 - dot);
        }
        return true;
    }
    if (!useUtc) return true;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d.%d", &year, &month, &day, &hour, &minute, &second, &millis) !=
        7)
        return false;
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    const time_t seconds = mktime(&local);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[64];
    // Milliseconds always with three digits: ".5" would read as half a second.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    out = buffer;
    return true;
}

void CVexilMSSQLService::CopyRow(CSQLConnector& connector)
{
    Vexil::AuditRowRecord& r = *auditRecord;
    r.eventClass = connector.GetEventClassText();
    r.spid = connector.GetSPID();
    r.eventSubClass = connector.GetEventSubClass();
    r.permissions = connector.GetPermissions();
    r.success = connector.GetSuccess();
    r.maskLiterals = connector.GetMaskLiterals();
    connector.GetObjectiveAttributes(r.attributes);
    r.error = connector.GetError();
    r.errorText = FlattenFieldText(connector.GetErrorString().c_str(), longField);
    r.transactionId = connector.GetTransactionID();
    const std::string start = FlattenFieldText(connector.GetStartTime(), shortField);
    if (!ConvertStartTime(start, connector.UsesExtendedEvents(),
                          configuration.getInt(Cfg::Section::Config, Cfg::ConfigKey::UseUTC) != 0, r.startTime))
        VLOG(Severity::debug, "Main") << "Unable to extract event start time in UTC";
    r.loginName = FlattenFieldText(connector.GetLoginName(), shortField);
    r.sessionLoginName = FlattenFieldText(connector.GetSessionLoginName(), shortField);
    statementText = FlattenFieldText(connector.GetTextData(), statementField);
    r.ntUserName = FlattenFieldText(connector.GetNTUserName(), shortField);
    r.instanceDatabase = FlattenFieldText(connector.GetInstanceDatabase(), longField);
    r.objectName = FlattenFieldText(connector.GetObjectName(), longField);
    r.roleName = FlattenFieldText(connector.GetRoleName(), longField);
    r.targetUserName = FlattenFieldText(connector.GetTargetUserName(), longField);
    r.dbUserName = FlattenFieldText(connector.GetDBUserName(), longField);
    r.targetLoginName = FlattenFieldText(connector.GetTargetLoginName(), longField);
    r.hostName = FlattenFieldText(connector.GetHostName(), longField);
    r.applicationName = FlattenFieldText(connector.GetApplicationName(), longField);
    r.sqlVersion = FlattenFieldText(connector.GetDBMSVersion().c_str(), shortField);
    if (r.maskLiterals && !statementText.empty()) MaskLiterals(statementText);
}

std::uint32_t CVexilMSSQLService::ConfigurationCheckSeconds()
{
    if (loopTimings.configurationCheck) return *loopTimings.configurationCheck;
    return configuration.getInt(Cfg::Section::Network, Cfg::NetworkKey::CheckTime);
}

void CVexilMSSQLService::StopLoop()
{
    running = 0;
    WebResetFlag = 0;
}

bool CVexilMSSQLService::PauseUnlessStopped(std::chrono::milliseconds limit)
{
    if (stopRequested) return true;
    if (wakeEvent) Vexil::ManualResetEvent::waitAny({wakeEvent.get()}, limit);
    return stopRequested;
}

bool CVexilMSSQLService::WaitForRoom(std::chrono::milliseconds limit, bool roomOnly)
{
    // The last read before the traces go waits for room only: a stop's wake event stays set through it.
    const int woken =
        roomOnly ? (Vexil::ManualResetEvent::waitAny({&queueRoom()}, limit) == 0 ? 2 : -1)
                 : Vexil::ManualResetEvent::waitAny({wakeEvent.get(), webResetEvent.get(), &queueRoom()}, limit);
    if (woken != 2) return false;
    queueRoom().reset();
    return true;
}

bool CVexilMSSQLService::OfferHeldEvent(std::chrono::milliseconds roomWait, bool roomOnly)
{
    while (heldEvent) {
        const unsigned result = sendEvent(heldEvent);
        if (result == 0) {
            if (!WaitForRoom(roomWait, roomOnly)) return false;
            continue;
        }
        heldEvent.reset();
        if (result == 2) return WaitForRoom(roomWait, roomOnly);
    }
    return true;
}

std::vector<CSQLConnector*> CVexilMSSQLService::Pointers(const ConnectorList& list)
{
    std::vector<CSQLConnector*> pointers;
    for (const auto& connector : list) pointers.push_back(connector.get());
    return pointers;
}

void CVexilMSSQLService::ReadConnectors(const std::vector<CSQLConnector*>& list, TurnCounters& counters,
                                        ReadMode mode, std::optional<Clock::time_point>& readUntil)
{
    const bool ignoreReset = mode == ReadMode::removal || mode == ReadMode::handOver;
    const bool roomOnly = mode == ReadMode::removal;
    const std::uint32_t heartbeat = configuration.getInt(Cfg::Section::Config, Cfg::ConfigKey::HeartBeat);
    const std::uint32_t checkTime = ConfigurationCheckSeconds();
    const std::string hostAddress = configuration.getHostIP();
    // A read that goes on through a reset or a stop is bounded once the agent is stopping: the stop is answered in
    // time.
    const auto outOfTime = [&] {
        if (!ignoreReset) return false;
        if (!readUntil && (stopRequested || running == 0 || restartRequested))
            readUntil = Clock::now() + loopTimings.stopReading;
        if (!readUntil || Clock::now() < *readUntil) return false;
        counters.timedOut = true;
        return true;
    };
    const auto roomWait = [&] {
        if (!readUntil) return loopTimings.turnWait;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*readUntil - Clock::now());
        return std::clamp(left, std::chrono::milliseconds(0), loopTimings.turnWait);
    };
    for (CSQLConnector* connectorPointer : list) {
        CSQLConnector& connector = *connectorPointer;
        counters.reachedEnd = false;
        counters.failed = false;
        if (outOfTime()) return;
        heartbeatMark(heartbeat, false);
        if (!ignoreReset && internalResetCheck(checkTime)) {
            VLOG(Severity::debug, "Main") << "Breaking logs grabbing loop to perform: WEB Server Timeout Reset.";
            WebResetFlag = 2;
            return;
        }
        ++counters.visited;
        if (stopRequested && !ignoreReset) {
            StopLoop();
            return;
        }
        *auditRecord = Vexil::AuditRowRecord{};
        const int started = connector.LogGrab_Start();
        if (started != 0) {
            counters.failed = true;
            counters.unreadable.insert(&connector);
            if (mode != ReadMode::turn || ReadFailureWaits(connector)) continue;
            if (started == 2) {
                VLOG(Severity::debug, "Main")
                    << "ERROR: Memory allocation error when attempting to capture events, going to sleep";
                WebResetFlag = 3;
                if (webResetEvent) webResetEvent->set();
            } else {
                TurnReadFailed(connector);
            }
            continue;
        }
        const std::uint64_t readBefore = counters.read;
        while (ignoreReset || WebResetFlag == 0) {
            if (outOfTime()) break;
            if (!OfferHeldEvent(roomWait(), roomOnly)) break;
            if (stopRequested && !ignoreReset) {
                StopLoop();
                break;
            }
            *auditRecord = Vexil::AuditRowRecord{};
            if (!connector.LogGrab_Next()) {
                counters.failed = connector.GetReadStatus() == CSQLConnector::ReadStatus::failed;
                counters.reachedEnd = !counters.failed;
                break;
            }
            ++counters.read;
            if (!connector.IgnoreServiceAcct()) {
                if (consoleMode) VLOG(Severity::trace, "Main") << "No audit policy match, continuing... []";
                continue;
            }
            ++counters.matched;
            if (consoleMode) {
                VLOG(Severity::trace, "Main")
                    << "ID:[" << connector.GetEventClassText() << "] (" << connector.GetEventClassText() << ")"
                    << "Text:[" << FlattenFieldText(connector.GetTextData(), statementField) << "]"
                    << "DBName:[" << FlattenFieldText(connector.GetDatabaseName(), longField) << "]"
                    << "Username:[" << FlattenFieldText(connector.GetLoginName(), shortField) << "]"
                    << "NTUsername:[" << FlattenFieldText(connector.GetNTUserName(), shortField) << "]"
                    << "StartTime:[" << FlattenFieldText(connector.GetStartTime(), shortField) << "]"
                    << "SPID:" << connector.GetSPID() << "EventClass: " << connector.GetEventSubClass()
                    << "EvtSeq: " << connector.GetEventSequence();
            }
            CopyRow(connector);
            auto event = makeAuditEvent(statementText, hostAddress);
            event->setFromRecord(*auditRecord);
            const unsigned result = sendEvent(event);
            if (result == 0) {
                // Offered again before any further row, once there is room.
                heldEvent = std::move(event);
                if (!WaitForRoom(roomWait(), roomOnly)) break;
                continue;
            }
            ++counters.added;
            if (result == 2 && !WaitForRoom(roomWait(), roomOnly)) break;
        }
        connector.CloseLogCursor();
        if (counters.failed) {
            counters.unreadable.insert(&connector);
            if (mode == ReadMode::turn && !ReadFailureWaits(connector)) TurnReadFailed(connector);
        } else if (counters.reachedEnd) {
            counters.unreadable.erase(&connector);
        }
        if (mode == ReadMode::turn && !counters.failed && (counters.reachedEnd || counters.read != readBefore) &&
            readFailures_.erase(&connector) + unanswered_.erase(&connector) != 0)
            SetConnectorStatus(connector, "CONNECTED");
    }
}

void CVexilMSSQLService::TurnReadFailed(const CSQLConnector& connector)
{
    ReadFailures& failures = readFailures_.try_emplace(&connector, ReadFailures{0, loopTimings.now()}).first->second;
    ++failures.tries;
    // One reset per failing trace: it makes the trace an old one, tried again under a bound while its successor is
    // read.
    if (failures.resetAsked) return;
    // A passing fault (a lost link, a statement time-out) is gone by the next turn, which reads on from the same
    // row: only a read that fails again is worth the rows a reset loses between the two traces. While old traces
    // are read, the new traces would wait for them: it is asked for once they are done, if the read still fails.
    if (failures.tries < 2 || !retiring.empty()) {
        SetConnectorStatus(connector, "The trace could not be read: " + statusLine(connector.GetLastErrorText()) +
                                          " It is tried again at the next turn.");
        return;
    }
    failures.resetAsked = true;
    VLOG(Severity::debug, "Main") << "ERROR: Error reading logs from trace... restarting";
    WebResetFlag = 2;
    if (webResetEvent) webResetEvent->set();
}

bool CVexilMSSQLService::ReadFailureWaits(const CSQLConnector& connector)
{
    if (stopRequested) return true;
    const auto since = connector.UnansweredSince();
    if (!since) return false;
    // A new trace would wait on the same server: this one is read again once it answers.
    unanswered_.insert(&connector);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - *since).count();
    SetConnectorStatus(connector, "The server has not answered for " + std::to_string(seconds) +
                                      " s: " + statusLine(connector.GetLastErrorText()) +
                                      " The trace is read again at the next turn.");
    return true;
}

void CVexilMSSQLService::ReadAndRemoveTraces()
{
    waiting.clear();
    std::vector<CSQLConnector*> all = Pointers(retiring);
    for (CSQLConnector* connector : Pointers(connectors)) all.push_back(connector);
    ReadBeforeRemoval(all);
    retiring.clear();
    readFailures_.clear();
    unanswered_.clear();
    Disconnect();
}

void CVexilMSSQLService::ReadBeforeRemoval(const std::vector<CSQLConnector*>& list)
{
    if (list.empty()) return;
    TurnCounters counters;
    std::optional<Clock::time_point> readUntil;
    const Clock::time_point begun = Clock::now();
    // Most of it while the traces still run, so that they stop only for the little that came since.
    ReadConnectors(list, counters, ReadMode::removal, readUntil);
    bool stopped = false;
    // A rowset trace cannot be read once stopped: it is read as it runs, and stops as it is removed.
    for (CSQLConnector* connector : list)
        if (connector->GetCollectionMethod() != CSQLConnector::CollectionMethod::rowsetTrace)
            stopped = connector->StopCapture() || stopped;
    // A stopped trace holds a fixed set of rows; a server may answer them in batches, so passes go on until one
    // brings nothing. The bound only guards against a trace that could not be stopped and goes on capturing.
    constexpr int maxPasses = 1000;
    for (int pass = 0; stopped && !heldEvent && !counters.timedOut && pass < maxPasses; ++pass) {
        const std::uint64_t before = counters.read;
        ReadConnectors(list, counters, ReadMode::removal, readUntil);
        if (counters.read == before) break;
    }
    if (counters.read != 0)
        VLOG(Severity::info, "Main") << "Read " << counters.read << " audit row(s) before removing the traces, "
                                     << counters.added << " added to the send cache";
    // A trace whose server went silent cannot be counted: its loss is named by where its reading ended.
    std::vector<CSQLConnector*> losing = list;
    for (const CSQLConnector* connector : list) {
        if (!connector->IsSilenced()) continue;
        counters.unreadable.erase(connector);
        losing.erase(std::find(losing.begin(), losing.end(), connector));
        // A file trace's rows are numbered: the first one lost is named.
        const std::string position =
            connector->GetCollectionMethod() == CSQLConnector::CollectionMethod::fileTrace
                ? " (event sequence " + std::to_string(connector->GetEventSequence()) + ")"
                : std::string();
        VLOG(Severity::warning, "Main")
            << "The server did not answer within the stop's time: the audit rows that the trace of objective "
            << connector->GetObjectiveNumber() << " on " << connector->GetInstanceName()
            << " captured after the last one read" << position
            << " were not read and are lost; the trace stays on the server until the next start closes it (no answer for "
            << std::chrono::duration_cast<std::chrono::seconds>(
                   Clock::now() - connector->UnansweredSince().value_or(Clock::now()))
                   .count()
            << " s)";
    }
    if (!counters.timedOut && !heldEvent && counters.unreadable.empty()) return;
    // Nothing is given up silently: what the traces still hold goes with them, and at a stop or a restart the event
    // the queues refused goes with the loop. Without those, only the traces whose read failed lost rows.
    const bool heldLost = heldEvent && (stopRequested || running == 0 || restartRequested);
    if (losing.empty() && !heldLost) return;
    if (!counters.timedOut && !heldEvent)
        losing.erase(std::remove_if(losing.begin(), losing.end(),
                                    [&](const CSQLConnector* c) { return counters.unreadable.count(c) == 0; }),
                     losing.end());
    auto [unread, counted] = CountGivenUp(losing);
    if (heldLost) ++unread;
    std::ostringstream given;
    given << givenUpRows(unread, counted, "a trace did not say how many it held");
    if (counters.timedOut)
        VLOG(Severity::warning, "Main")
            << "The stop gave up reading the traces after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count()
            << " ms: " << given.str() << " they held were not read and are lost";
    else if (heldLost)
        VLOG(Severity::warning, "Main") << "The queues refused events before the traces were removed: "
                                        << given.str() << " (the refused one and those the traces held after it) "
                                        << "are lost";
    else if (heldEvent)
        VLOG(Severity::warning, "Main") << "The queues refused events before the traces were removed: "
                                        << given.str() << " the traces held after the held event are lost";
    else
        VLOG(Severity::warning, "Main") << "The traces could not be read to their end before they were removed: "
                                        << given.str() << " they held were not read and are lost ("
                                        << statusLine(losing.front()->GetLastErrorText()) << ")";
}

std::pair<std::int64_t, bool> CVexilMSSQLService::CountGivenUp(const std::vector<CSQLConnector*>& list)
{
    std::int64_t rows = 0;
    bool counted = true;
    const Clock::time_point until = Clock::now() + loopTimings.countBound;
    for (CSQLConnector* connector : list) {
        // The server's time-out counts in whole seconds: what is left of the bound, rounded up.
        const auto left = std::chrono::ceil<std::chrono::seconds>(until - Clock::now());
        const std::int64_t count = left.count() > 0 ? connector->CountUnreadRows(left) : -1;
        if (count < 0) counted = false;
        rows += std::max<std::int64_t>(count, 0);
    }
    return {rows, counted};
}

bool CVexilMSSQLService::ReadToEnd(CSQLConnector& connector, TurnCounters& total, ReadMode mode)
{
    // A stopped trace holds a fixed set of rows, which a server may answer in batches: passes go on until one
    // brings nothing. One still capturing has reached its end when a pass reached the end of its rows so far.
    constexpr int maxPasses = 1000;
    for (int pass = 0; pass < maxPasses; ++pass) {
        TurnCounters counters;
        std::optional<Clock::time_point> unbounded;
        ReadConnectors({&connector}, counters, mode, unbounded);
        total.visited += counters.visited;
        total.read += counters.read;
        total.matched += counters.matched;
        total.added += counters.added;
        total.failed = counters.failed;
        if (counters.failed || !counters.reachedEnd || heldEvent) return false;
        if (mode == ReadMode::retiring && !connector.IsCaptureStopped() &&
            connector.GetCollectionMethod() != CSQLConnector::CollectionMethod::rowsetTrace) {
            // An old trace that could not be stopped at its hand-over (its server did not answer) is stopped once
            // it answers, and its rows read to the end after that: until then it goes on capturing.
            if (!connector.StopCapture()) {
                total.failed = true;
                return false;
            }
            continue;
        }
        if (counters.read == 0 || !connector.IsCaptureStopped()) return true;
        if (stopRequested || (mode == ReadMode::retiring && WebResetFlag != 0)) return false;
    }
    return false;
}

void CVexilMSSQLService::ReadRetiring(TurnCounters& counters)
{
    for (auto it = retiring.begin(); it != retiring.end();) {
        CSQLConnector& connector = **it;
        const std::uint64_t readBefore = counters.read;
        const bool done = ReadToEnd(connector, counters, ReadMode::retiring);
        if (stopRequested) return;
        CSQLConnector* successor = Predecessor(connectors, connector.GetInstanceName(), connector.GetObjectiveNumber());
        const std::string objective = "objective " + std::to_string(connector.GetObjectiveNumber()) + " on " +
                                      connector.GetInstanceName();
        if (!counters.failed) {
            // Only a read that fetched a row or reached the end shows the trace readable again; one that ended
            // before either (a reset pending, the queues full) says nothing of it.
            if ((done || counters.read != readBefore) && readFailures_.erase(&connector) != 0) {
                VLOG(Severity::info, "Main") << "The previous trace of " << objective << " is read again";
                if (successor) SetConnectorStatus(*successor, "CONNECTED");
            }
            if (!done) {
                // The queues are full: the rest is read as they make room.
                ++it;
                continue;
            }
        } else {
            const Clock::time_point now = loopTimings.now();
            ReadFailures& failures = readFailures_.try_emplace(&connector, ReadFailures{0, now}).first->second;
            ++failures.tries;
            const double seconds = std::chrono::duration<double>(now - failures.since).count();
            const std::string error = statusLine(connector.GetLastErrorText());
            if (failures.tries < loopTimings.retiringTries || now - failures.since < loopTimings.retiringPatience) {
                VLOG(Severity::warning, "Main")
                    << "The previous trace of " << objective << " could not be read (try " << failures.tries
                    << "): " << error << "; it is tried again every turn and given up after "
                    << loopTimings.retiringTries << " tries over " << loopTimings.retiringPatience.count()
                    << " s, and its successor is read meanwhile";
                if (successor)
                    SetConnectorStatus(*successor, "The previous trace could not be read (try " +
                                                       std::to_string(failures.tries) + "): " + error +
                                                       " It is tried again; the new trace is read meanwhile.");
                ++it;
                continue;
            }
            const auto [rows, counted] = CountGivenUp({&connector});
            VLOG(Severity::warning, "Main")
                << "The previous trace of " << objective << " could not be read to its end after "
                << failures.tries << " tries in " << std::fixed << std::setprecision(1) << seconds
                << " s: " << givenUpRows(rows, counted, "the server did not say how many") << " it held are lost ("
                << error << ")";
            readFailures_.erase(&connector);
            if (successor) SetConnectorStatus(*successor, "CONNECTED");
        }
        // Removing the connector closes its trace and deletes its files.
        it = retiring.erase(it);
    }
}

bool CVexilMSSQLService::HandOver(CSQLConnector& old, CSQLConnector& successor)
{
    const std::string objective =
        "objective " + std::to_string(successor.GetObjectiveNumber()) + " on " + successor.GetInstanceName();
    if (old.GetCollectionMethod() == CSQLConnector::CollectionMethod::rowsetTrace && !old.IsCaptureStopped()) {
        // Read only while it runs: to its end first, and only then stopped.
        TurnCounters counters;
        if (!ReadToEnd(old, counters, ReadMode::handOver)) {
            VLOG(Severity::info, "Main") << "The previous trace of " << objective
                                         << " is not read to its end yet: it goes on, and its successor waits";
            return false;
        }
    }
    if (!old.StopCapture()) {
        VLOG(Severity::warning, "Main") << "The previous trace of " << objective
                                        << " could not be stopped: it goes on, and its successor waits";
        SetConnectorStatus(successor, "The previous trace could not be stopped; the new trace waits for it");
        return false;
    }
    if (successor.StartCapture()) return true;
    VLOG(Severity::error, "Main") << "Failed to start the new trace of " << objective << ": "
                                  << successor.GetLastErrorText();
    std::string status = "Failed to start the new trace, tried again: " + statusLine(successor.GetLastErrorText());
    if (old.ResumeCapture()) {
        VLOG(Severity::info, "Main") << "The previous trace of " << objective
                                     << " goes on until its successor starts";
        status += " The previous trace goes on.";
    } else {
        VLOG(Severity::error, "Main") << "The previous trace of " << objective
                                      << " could not be started again either: the objective is not traced until "
                                         "the start succeeds";
        status += " The objective is not traced.";
    }
    SetConnectorStatus(successor, status);
    return false;
}

void CVexilMSSQLService::SetConnectorStatus(const CSQLConnector& connector, const std::string& status)
{
    const auto it = objectiveOf.find(&connector);
    if (it != objectiveOf.end()) configuration.setObjectiveStatus(it->second, {status});
}

void CVexilMSSQLService::StartCaptures(ConnectorList& previous)
{
    for (auto& connector : connectors) {
        const CSQLConnector* predecessor =
            Predecessor(previous, connector->GetInstanceName(), connector->GetObjectiveNumber());
        const auto before = std::find_if(previous.begin(), previous.end(),
                                         [&](const auto& old) { return old.get() == predecessor; });
        if (before == previous.end()) {
            if (!connector->StartCapture()) {
                VLOG(Severity::error, "Main") << "Failed to start the new trace of objective "
                                              << connector->GetObjectiveNumber() << " on "
                                              << connector->GetInstanceName() << ": "
                                              << connector->GetLastErrorText();
                SetConnectorStatus(*connector, "Failed to start the trace, tried again: " +
                                                   statusLine(connector->GetLastErrorText()));
                waiting.push_back(std::move(connector));
            }
            continue;
        }
        std::unique_ptr<CSQLConnector> old = std::move(*before);
        previous.erase(before);
        if (HandOver(*old, *connector)) {
            // A rowset trace was read to its end before it stopped; any other is read to its end from now on.
            if (old->GetCollectionMethod() != CSQLConnector::CollectionMethod::rowsetTrace)
                retiring.push_back(std::move(old));
        } else {
            // The old trace goes on as the objective's connector; its successor waits for it.
            waiting.push_back(std::move(connector));
            connector = std::move(old);
        }
    }
    connectors.erase(std::remove(connectors.begin(), connectors.end(), nullptr), connectors.end());
    // Old traces without a successor: stopped, and read to their end as the others. One whose successor could not
    // connect goes on, as one whose successor could not start: stopped now, it would capture nothing until the
    // connection is made.
    for (auto& old : previous) {
        if (successorFailed_.count(old.get()) != 0) {
            connectors.push_back(std::move(old));
            continue;
        }
        if (old->GetCollectionMethod() != CSQLConnector::CollectionMethod::rowsetTrace) old->StopCapture();
        retiring.push_back(std::move(old));
    }
    previous.clear();
    successorFailed_.clear();
    ForgetRemovedConnectors();
}

void CVexilMSSQLService::ForgetRemovedConnectors()
{
    const auto owned = [](const ConnectorList& list, const CSQLConnector* connector) {
        return std::any_of(list.begin(), list.end(), [&](const auto& c) { return c.get() == connector; });
    };
    for (auto it = objectiveOf.begin(); it != objectiveOf.end();)
        it = owned(connectors, it->first) || owned(retiring, it->first) || owned(waiting, it->first)
                 ? std::next(it)
                 : objectiveOf.erase(it);
    for (auto it = readFailures_.begin(); it != readFailures_.end();)
        it = owned(connectors, it->first) || owned(retiring, it->first) ? std::next(it) : readFailures_.erase(it);
    std::erase_if(unanswered_, [&](const CSQLConnector* c) { return !owned(connectors, c) && !owned(retiring, c); });
}

void CVexilMSSQLService::RetryWaitingStarts()
{
    for (auto it = waiting.begin(); it != waiting.end();) {
        CSQLConnector& successor = **it;
        const CSQLConnector* predecessor =
            Predecessor(connectors, successor.GetInstanceName(), successor.GetObjectiveNumber());
        const auto current = std::find_if(connectors.begin(), connectors.end(),
                                          [&](const auto& c) { return c.get() == predecessor; });
        bool started;
        if (current == connectors.end()) {
            started = successor.StartCapture();
            if (started) connectors.push_back(std::move(*it));
        } else {
            started = HandOver(**current, successor);
            if (started) {
                std::unique_ptr<CSQLConnector> old = std::move(*current);
                *current = std::move(*it);
                if (old->GetCollectionMethod() != CSQLConnector::CollectionMethod::rowsetTrace)
                    retiring.push_back(std::move(old));
                else
                    readFailures_.erase(old.get());
            }
        }
        if (!started) {
            ++it;
            continue;
        }
        VLOG(Severity::info, "Main") << "The new trace of objective " << successor.GetObjectiveNumber() << " on "
                                     << successor.GetInstanceName() << " runs";
        // Out of the waiting ones (its owner is connectors now) before its status says it runs.
        it = waiting.erase(it);
        SetConnectorStatus(successor, "CONNECTED");
    }
}

void CVexilMSSQLService::FullReset(std::uint32_t flag)
{
    if (flag == 3) {
        // After a memory error the traces go before the pause; the next ones are made after it.
        ReadAndRemoveTraces();
        VLOG(Severity::debug, "Service") << "A request has been made to restart the agent after waiting for 10 seconds";
        if (PauseUnlessStopped(loopTimings.resetPause)) return;
    }
    // The old traces go on capturing while the agent core restarts and the objectives are read again: the caller
    // replaces them at once, so that the server is untraced only while the new ones are made.
    Vexil::AgentService::reset();
    PushSettingsToRemoteNodes();
    std::unique_lock lock(hostHeadMutex, std::defer_lock);
    if (!lock.try_lock_for(hostHeadWait)) {
        VLOG(Severity::error, "Main") << "ERROR: Failed to lock Host Head Mutex in FULL_WEB_RESET with GetLastError: "
                                      << ETIMEDOUT;
    } else {
        currentObjective = nullptr;
        objectiveList.clear();
        lock.unlock();
        loadObjectives();
    }
    // The configuration read again replaces the previous one: what that and the reading took goes back to the system.
    Vexil::ProcessMemory::releaseFreedMemory();
    VLOG(Severity::trace, "Main") << "Set WebResetFlag to zero (full)";
}

void CVexilMSSQLService::Run()
{
    // A stop that came while the service was set up ends it before its configuration is read a second time.
    if (stopRequested) return;
    VLOG(Severity::info, "Service") << "VexilMSSQL running";
    // The start reads the configuration as every request so far left it.
    const std::uint64_t takenAtStart = resetRequests.load();
    start();
    auditRecord = std::make_unique<Vexil::AuditRowRecord>();
    std::optional<Clock::time_point> lastFailedConnect;

    Vexil::ProcessMemory memory;
    if (!memory.query()) VLOG(Severity::error, "Main") << "GetProcessMemoryInfo failed (" << errno << ")";
    if (debugLevel > 0)
        VLOG(Severity::info, "Main") << "Working Set: Min-" << memory.minimumWorkingSet() << "- Max-"
                                     << memory.maximumWorkingSet();
    // A fixed working set has no equivalent here: the call succeeds without effect.
    Vexil::ProcessMemory::setWorkingSet(workingSetBytes, workingSetBytes);
    VLOG(Severity::info, "Main") << "VexilMSSQL is Running";
    Vexil::notifySystemd("READY=1");
    PushSettingsToRemoteNodes();
    loadObjectives();

    std::optional<Clock::time_point> lastStartTry;
    bool connectPending = false;
    const auto connectNow = [&] {
        // A reset makes and defines the new traces while the old ones still run, then stops each old one and starts
        // its successor back to back: the server is untraced only between those two calls, and no row is captured
        // twice. The old traces are read to their end in the turns that follow, as the queues take their rows, and
        // removed then. Successors still waiting are made anew.
        connectPending = false;
        waiting.clear();
        ConnectorList previous = std::move(connectors);
        connectors.clear();
        const bool ok = Connect(configuration.getString(Cfg::Section::Config, "TracePath"),
                                configuration.getInt(Cfg::Section::Config, "TraceSize"),
                                configuration.getInt(Cfg::Section::Config, "TraceCount"), previous);
        // An old trace whose successor could not connect goes on until the connection is tried again.
        const bool successorFailed = !successorFailed_.empty();
        StartCaptures(previous);
        lastStartTry = loopTimings.now();
        lastFailedConnect = ok && !successorFailed ? std::nullopt : lastStartTry;
        if (!connectors.empty()) {
            std::map<std::string, std::string> instances;
            for (const auto& connector : connectors)
                instances[connector->GetInstanceName()] = connector->GetDBMSVersion();
            configuration.setDatabaseInstances(instances);
        }
    };
    connectNow();
    Clock::time_point lastLookup = loopTimings.now(), lastMemCheck = lastLookup;
    // A successor whose start failed is tried again once reconnectAfter has passed since the last try, and so is
    // the connection when every objective failed to connect, or an old trace goes on for a successor that could
    // not; the turn's wait ends then. Old traces still to read hold the names new traces would take.
    const auto startRetryDue = [&] { return *lastStartTry + loopTimings.reconnectAfter; };
    const auto reconnectDue = [&]() -> std::optional<Clock::time_point> {
        if (!retiring.empty()) return std::nullopt;
        if (lastFailedConnect) return *lastFailedConnect + loopTimings.reconnectAfter;
        if (!connectors.empty() || !waiting.empty()) return std::nullopt;
        return Clock::time_point::min();
    };

    endResetRequestsUpTo(takenAtStart);
    heldEvent.reset();
    VLOG(Severity::debug, "Main") << "Initialization complete, entering primary loop.";

    while (running != 0) {
        heartbeatMark(configuration.getInt(Cfg::Section::Config, Cfg::ConfigKey::HeartBeat), false);
        const Clock::time_point now = loopTimings.now();

        // New traces are made only once no old one is left to read: the old ones hold the names they would take.
        if ((retiring.empty() && connectPending) || (reconnectDue() && now >= *reconnectDue())) connectNow();

        const auto lookupMinutes = configuration.getInt(Cfg::Section::Config, "LookupTimeout");
        if (lookupMinutes != 0 && secondsSince(lastLookup, now) > lookupMinutes * loopTimings.minute.count()) {
            lastLookup = now;
            for (const auto& connector : connectors)
                if (connector->GroupCheckAndEnum() == 2) WebResetFlag = 2;
        }

        const auto memMinutes = configuration.getInt(Cfg::Section::Config, "MemCheckTimeout");
        if (memMinutes != 0 && secondsSince(lastMemCheck, now) > memMinutes * loopTimings.minute.count()) {
            lastMemCheck = now;
            if (!memory.query()) {
                VLOG(Severity::error, "Main") << "GetProcessMemoryInfo failed: " << errno;
            } else {
                const double usage = static_cast<double>(memory.workingSetSize()) / 1048576.0;
                VLOG(Severity::info, "Service") << "Current memory usage: " << memoryText(usage);
                const auto limit = configuration.getInt(Cfg::Section::Config, "MemCheckLimit");
                if (usage > static_cast<double>(limit)) {
                    VLOG(Severity::error, "Service") << "Agent has breached the assigned memory cap of " << limit
                                                     << " Current usage " << memoryText(usage);
                    // The process restarts as a stop ends it: the traces are read within the stop's time, what
                    // they still hold is named, and the pause follows once they are gone.
                    restartRequested = 1;
                    BoundStatements();
                    break;
                }
            }
        }

        if (internalResetCheck(ConfigurationCheckSeconds())) {
            VLOG(Severity::debug, "Main") << "FULL_WEB_RESET: Timeout Reset.";
            WebResetFlag = 2;
        }
        if (stopRequested) {
            StopLoop();
            break;
        }

        VLOG(Severity::debug, "Main") << "Waiting for Multiple Objects 5s.....";
        // A queue that refused an event in the last turn ends the wait as soon as it has room again; a reset
        // already requested does not wait at all.
        std::chrono::milliseconds waitLimit =
            WebResetFlag != 0 ? std::chrono::milliseconds(0) : loopTimings.turnWait;
        if (!waiting.empty() && lastStartTry)
            waitLimit = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(startRetryDue() - now),
                                   std::chrono::milliseconds(0), waitLimit);
        if (const auto due = reconnectDue(); due && lastFailedConnect)
            waitLimit = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*due - now),
                                   std::chrono::milliseconds(0), waitLimit);
        const int woken =
            Vexil::ManualResetEvent::waitAny({wakeEvent.get(), webResetEvent.get(), &queueRoom()}, waitLimit);
        VLOG(Severity::info, "Main") << "sending logs.....";
        if (woken == 0) {
            wakeEvent->reset();
            if (stopRequested) {
                StopLoop();
                break;
            }
        } else if (woken == 1) {
            VLOG(Severity::debug, "Main") << "HandleWebThread[Parent]: WEB Server Reset event received";
            webResetEvent->reset();
            if (WebResetFlag == 0) VLOG(Severity::debug, "Main") << "HandleWebThread[Parent]: DMM WebResetFlag is ZERO";
        } else if (woken == 2) {
            queueRoom().reset();
            VLOG(Severity::debug, "Main") << "The queues have room again";
        } else {
            VLOG(Severity::debug, "Main") << "Timeout hit";
        }

        if (const std::uint32_t flag = WebResetFlag; flag != 0) {
            const std::uint64_t taken = resetRequests.load();
            VLOG(Severity::debug, "Service") << "HandleWebThread: resetting the web thread[" << flag << "]";
            if (flag == 2 || flag == 3) {
                FullReset(flag);
                if (!stopRequested) {
                    if (retiring.empty()) {
                        connectNow();
                    } else {
                        VLOG(Severity::info, "Main") << "The new traces are made once the previous ones ("
                                                     << retiring.size() << ") are read to their end";
                        connectPending = true;
                    }
                }
            } else if (flag != 1) {
                VLOG(Severity::debug, "Service") << "HandleWebThread: WebResetFlag Out of Bounds [" << flag << "]";
            }
            endResetRequestsUpTo(taken);
        }
        if (!waiting.empty() && (!lastStartTry || loopTimings.now() >= startRetryDue())) {
            lastStartTry = loopTimings.now();
            RetryWaitingStarts();
        }

        VLOG(Severity::debug, "Main") << "Checking for new SQL event messages...";
        if (connectors.empty() && retiring.empty()) {
            VLOG(Severity::info, "Service") << "No vexil audit policies are active";
            // Only an agent without objectives pauses: one whose connection failed tries again next turn. A reset
            // request ends the pause (and the next turn's wait) at once.
            if (objectiveList.empty())
                Vexil::ManualResetEvent::waitAny({wakeEvent.get(), webResetEvent.get()}, loopTimings.idlePause);
        } else {
            TurnCounters counters;
            std::optional<Clock::time_point> unbounded;
            // An old trace's rows come before its successor's: the successor is read once the old one is done.
            ReadRetiring(counters);
            std::vector<CSQLConnector*> current;
            // While the old one cannot be read, its successor is: its rows would otherwise wait on the server,
            // where its files roll over.
            for (const auto& connector : connectors) {
                const CSQLConnector* old =
                    Predecessor(retiring, connector->GetInstanceName(), connector->GetObjectiveNumber());
                if (!old || RetiringFails(old)) current.push_back(connector.get());
            }
            if (!stopRequested) ReadConnectors(current, counters, ReadMode::turn, unbounded);
            VLOG(Severity::info, "Main") << "Checked " << counters.visited << "DB connections, "
                                         << " Messages count (Raw Grab) " << counters.read
                                         << " Messages count (After audit policies match) " << counters.matched
                                         << " Messages count (Ignored by audit policies) "
                                         << (counters.read - counters.matched)
                                         << " Messages count (Added to send cache) " << counters.added;
        }
        if (stopRequested) StopLoop();
    }

    // Rows that arrived since the last read go to the queues (and so to the cache files) before the traces go.
    // The old traces first, whose rows come before their successors'.
    ReadAndRemoveTraces();
    if (restartRequested) PauseUnlessStopped(loopTimings.resetPause);
    Vexil::AgentService::stop();
    clearRunFlag();
    shutdown();
    resume();
    heldEvent.reset();
    auditRecord.reset();
}
