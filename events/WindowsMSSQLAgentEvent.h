#pragma once
// One SQL Server audit row as an event.

#include "events/AuditRowRecord.h"
#include "events/Event.h"

namespace Vexil {

class WindowsMSSQLAgentEvent : public Event {
public:
    WindowsMSSQLAgentEvent(const std::string& sourceName, const std::string& text, const std::string& hostName);
    ~WindowsMSSQLAgentEvent() override;

    void setFromRecord(const AuditRowRecord& record);

    void writeBody(std::ostream& stream, const std::string& delimiter) override;
    void appendBody(std::string& text, const std::string& delimiter) override;
    void appendCefBody(std::string& text) override;
    void appendLeefBody(std::string& text) override;
    void writeCefBody(std::ostream& stream) override;
    void writeLeefBody(std::ostream& stream) override;
    std::string toVexil(const OutputFormat& outputFormat) override;
    boost::property_tree::ptree buildTree() override;

    // For the latest-events page.
    std::string startTime() const { return startTime_; }
    std::string databaseName() const { return databaseName_; }
    std::string eventId() const { return eventId_; }
    std::string eventClass() const { return eventClass_; }
    std::string spid() const { return spid_; }
    std::string userName() const { return userName_; }

private:
    std::string eventId_;
    std::string textData_;
    std::string sqlVersion_;
    std::string startTime_;
    std::string userName_;
    std::string ntUserName_;
    std::string sessionLoginName_;
    std::string databaseName_;
    std::string objectName_;
    std::string roleName_;
    std::string targetUserName_;
    std::string dbUserName_;
    std::string targetLoginName_;
    std::string eventHostName_;
    std::string applicationName_;
    std::int32_t success_ = 0;
    std::int64_t permissions_ = 0;
    std::int64_t transId_ = 0;
    std::string errorString_;
    std::int32_t errorNumber_ = 0;
    std::string spid_;
    std::string eventClass_;
};

}  // namespace Vexil
