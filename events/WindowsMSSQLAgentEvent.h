#pragma once
// One SQL Server audit row as an event.

#include "events/AuditRowRecord.h"
#include "events/Event.h"

#include <array>
#include <cstdint>
#include <string_view>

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
    void renderVexil(std::string& out, const OutputFormat& outputFormat) override;
    boost::property_tree::ptree buildTree() override;

    // For the latest-events page.
    std::string startTime() const { return std::string(field(StartTime)); }
    std::string databaseName() const { return std::string(field(DatabaseName)); }
    std::string eventId() const { return std::string(field(EventId)); }
    std::string eventClass() const { return std::string(field(EventClass)); }
    std::string spid() const { return std::string(field(Spid)); }
    std::string userName() const { return std::string(field(UserName)); }

protected:
    // The row's texts count at the length of the cache record that carries them, which is longer (it labels them):
    // the length of the heartbeat's message that the event becomes when it is reloaded.
    std::size_t kindTextBytes() const override;
    // Writes the members of Event.Data straight into a JSON object.
    bool appendJsonDataMembers(std::string& out) const override;

private:
    // The row's texts.
    enum Field : std::uint8_t {
        EventId,
        TextData,
        SqlVersion,
        StartTime,
        UserName,
        NtUserName,
        SessionLoginName,
        DatabaseName,
        ObjectName,
        RoleName,
        TargetUserName,
        DbUserName,
        TargetLoginName,
        EventHostName,
        ApplicationName,
        ErrorString,
        Spid,
        EventClass,
        FieldCount
    };
    std::string_view field(Field which) const;
    void setFields(const std::array<std::string_view, FieldCount>& values);
    // Measures the cache record once the row is set.
    void measureRecord();
    // The members of Event.Data in their order, for the tree and for the JSON written straight: put(key, value) and
    // putError(id, text) for the nested Error object.
    template <class Put, class PutError>
    void forEachDataMember(Put&& put, PutError&& putError) const;

    // Every text of the row in one buffer, each ending at its offset: a queue holds thousands of events, and most
    // of these texts are short or empty.
    std::string fields_;
    std::array<std::uint32_t, FieldCount> ends_{};
    std::int32_t success_ = 0;
    std::int32_t errorNumber_ = 0;
    std::int64_t permissions_ = 0;
    std::int64_t transId_ = 0;
    std::size_t recordLength_ = 0;
};

}  // namespace Vexil
