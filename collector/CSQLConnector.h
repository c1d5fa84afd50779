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

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CSQLConnector {
public:
    using OdbcHandle = void*;

    static constexpr int driverCount = 6;
    static constexpr std::size_t maxConnectionString = 1279;
    static constexpr std::size_t maxInstanceText = 259;
    static constexpr std::size_t maxVersionText = 127;
    static constexpr std::size_t maxDiagnosticMessage = 1023;

    enum class CollectionMethod { none, fileTrace, rowsetTrace, extendedEvents };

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

    // Both outputs get "driver=...;..." for the driver index (0 to 5); false for any other index. Values from the
    // objective are wrapped in { } with every } doubled; the masked output shows "pwd=****;".
    static bool BuildConnectionString(std::string& connectionString, std::string& maskedString,
                                      const std::string& server, const std::string& database, int driverIndex,
                                      const std::string& user, const std::string& password, std::uint16_t port);
    static const char* DriverName(int driverIndex);

    // The ODBC result check of every step: 0 when the code is no failure. Otherwise the native error of the
    // handle's first diagnostic record (the return code when that is 0, 2 for a memory allocation failure), with
    // its text stored as the last error text. force checks codes that are otherwise no failure.
    int LogError(int returnCode, const std::string& step, OdbcHandle handle, bool force, short handleType);
    int CheckOdbcResult(int returnCode, const std::string& step, OdbcHandle handle, bool force, short handleType,
                        std::string& diagnosticText);
    std::string OdbcErrorText(int returnCode, const std::string& step, OdbcHandle handle, short handleType);

    std::string GetConnectionString() const { return maskedConnectionString_; }
    std::string GetLastErrorText() const { return lastErrorText_; }
    bool UsesExtendedEvents() const { return usesExtendedEvents_; }
    CollectionMethod GetCollectionMethod() const { return method_; }
    const std::string& GetInstanceName() const { return instanceName_; }
    const std::string& GetServerName() const { return server_; }
    const std::string& GetDbmsVersion() const { return dbmsVersion_; }
    int GetMajorVersion() const { return versionMajor_; }
    const std::u16string& GetDomainName() const { return domainName_; }
    const std::u16string& GetServiceAccount() const { return serviceAccount_; }
    const std::string& GetServiceAccountLower() const { return serviceAccountLower_; }

private:
    void ResolveTargetInstance(const std::string& sqlInstance);
    bool AllocateConnection(OdbcHandle& connection);
    bool SetUpTrace();
    bool SetUpExtendedEvents();
    void ReleaseStatement(OdbcHandle& statement);
    void ReleaseConnection(OdbcHandle& connection, bool& connected);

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
    OdbcHandle controlStatement_ = nullptr;
    OdbcHandle readStatement_ = nullptr;
    OdbcHandle errorTextStatement_ = nullptr;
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
    std::int64_t lastEventSequence_ = 0;

    std::string lastErrorText_;

    // Host facts.
    std::u16string domainName_;
    std::u16string serviceAccount_;
    std::string serviceAccountLower_;
};
