#include "events/WindowsMSSQLAgentEvent.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdio>
#include <limits>
#include <stdexcept>
#include <sstream>
#include <utility>
#include <vector>

namespace Vexil {

namespace {

// "2024-01-02 03:04:05.123" as "Jan 02 2024 03:04:05"; false when the text is not such a time.
bool cefStartTime(const std::string& text, std::string& out)
{
    int year, month, day, hour, minute, second, consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &consumed) != 6)
        return false;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    if (text[consumed] != '\0' && text[consumed] != '.') return false;
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%s %02d %04d %02d:%02d:%02d", monthAbbreviation(month - 1), day, year, hour,
                  minute, second);
    out = buffer;
    return true;
}

}  // namespace

WindowsMSSQLAgentEvent::WindowsMSSQLAgentEvent(const std::string& sourceName, const std::string& text,
                                               const std::string& hostName)
    : Event(sourceName, hostName)
{
    std::array<std::string_view, FieldCount> values{};
    values[TextData] = text;
    setFields(values);
}

WindowsMSSQLAgentEvent::~WindowsMSSQLAgentEvent() = default;

std::string_view WindowsMSSQLAgentEvent::field(Field which) const
{
    const std::uint32_t begin = which == 0 ? 0 : ends_[which - 1];
    return std::string_view(fields_).substr(begin, ends_[which] - begin);
}

void WindowsMSSQLAgentEvent::setFields(const std::array<std::string_view, FieldCount>& values)
{
    std::size_t total = 0;
    for (const auto value : values) total += value.size();
    if (total > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("audit row texts too long");
    std::string packed;
    packed.reserve(total);
    for (std::size_t i = 0; i < values.size(); ++i) {
        packed += values[i];
        ends_[i] = static_cast<std::uint32_t>(packed.size());
    }
    fields_ = std::move(packed);
}

void WindowsMSSQLAgentEvent::setFromRecord(const AuditRowRecord& record)
{
    std::array<std::string_view, FieldCount> values{};
    values[EventId] = record.eventClass;
    values[TextData] = field(TextData);
    values[SqlVersion] = record.sqlVersion;
    values[StartTime] = record.startTime;
    values[UserName] = record.loginName;
    values[NtUserName] = record.ntUserName;
    values[SessionLoginName] = record.sessionLoginName;
    values[DatabaseName] = record.instanceDatabase;
    values[ObjectName] = record.objectName;
    values[RoleName] = record.roleName;
    values[TargetUserName] = record.targetUserName;
    values[DbUserName] = record.dbUserName;
    values[TargetLoginName] = record.targetLoginName;
    values[EventHostName] = record.hostName;
    values[ApplicationName] = record.applicationName;
    values[ErrorString] = record.errorText;
    values[Spid] = record.spid;
    values[EventClass] = record.eventSubClass;
    setFields(values);
    success_ = record.success;
    setLevels(record.attributes);
    permissions_ = record.permissions;
    transId_ = record.transactionId;
    errorNumber_ = record.error;
}

void WindowsMSSQLAgentEvent::writeBody(std::ostream& stream, const std::string& delimiter)
{
    std::string text;
    appendBody(text, delimiter);
    stream << text;
}

void WindowsMSSQLAgentEvent::appendBody(std::string& text, const std::string& delimiter)
{
    // Line breaks of the statement stay as they are: the native formats carry the text unchanged.
    text += "TextData,";
    text += field(TextData);
    if (permissions_ != 0) text += delimiter + "Permissions," + std::to_string(permissions_);
    text += delimiter + "Success," + std::to_string(success_);
    const std::pair<const char*, Field> labelled[] = {
        {"ObjectName,", ObjectName},         {"SessionLoginName,", SessionLoginName},
        {"NTUserName,", NtUserName},         {"RoleName,", RoleName},
        {"TargetUserName,", TargetUserName}, {"DBUserName,", DbUserName},
        {"TargetLoginName,", TargetLoginName}, {"HostName,", EventHostName},
        {"ApplicationName,", ApplicationName}};
    for (const auto& [label, which] : labelled) {
        const std::string_view value = field(which);
        if (value.empty()) continue;
        text += delimiter;
        text += label;
        text += value;
    }
    if (errorNumber_ != 0) {
        text += delimiter + "Error," + std::to_string(errorNumber_) + delimiter + "ErrorString,";
        text += field(ErrorString);
    }
    if (transId_ != 0) text += delimiter + "TransID," + std::to_string(transId_);
    for (const Field which : {StartTime, SqlVersion, EventId, EventClass, Spid, DatabaseName, UserName}) {
        text += delimiter;
        text += field(which);
    }
}

std::string WindowsMSSQLAgentEvent::toVexil(const OutputFormat& outputFormat)
{
    const std::string delimiter = outputFormat.delimiterText();
    std::string text;
    text.reserve(512);
    text += hostName + delimiter + sourceName + delimiter;
    for (const Field which : {StartTime, SqlVersion, EventId, EventClass, Spid, DatabaseName, UserName}) {
        text += field(which);
        text += delimiter;
    }
    const std::pair<const char*, Field> always[] = {{"ObjectName,", ObjectName},
                                                    {"RoleName,", RoleName},
                                                    {"TargetUserName,", TargetUserName},
                                                    {"DBUserName,", DbUserName},
                                                    {"TargetLoginName,", TargetLoginName}};
    for (const auto& [label, which] : always) {
        text += label;
        text += field(which);
        text += delimiter;
    }
    appendBody(text, delimiter);
    text += delimiter + "VexilCriticLevel," + std::to_string(levels.criticality);
    writeTrailingFields(text, outputFormat);
    return text;
}

void WindowsMSSQLAgentEvent::writeCefBody(std::ostream& stream)
{
    std::string text;
    appendCefBody(text);
    stream << text;
}

void WindowsMSSQLAgentEvent::appendCefBody(std::string& text)
{
    // A SQL client picks its own host and application names: every value is escaped, so none can add a field.
    text += escapeCef(field(EventId), true) + '|' + escapeCef(sourceName, true) + '|' +
            std::to_string(levels.cefSeverity) + '|';
    text += "dvcpid=" + escapeCef(field(Spid), false) + " dvchost=" + escapeCef(field(EventHostName), false) +
            " suser=" + escapeCef(field(NtUserName), false) + " outcome=" + std::to_string(success_) + ' ';
    std::string start;
    if (!cefStartTime(std::string(field(StartTime)), start)) start = escapeCef(field(StartTime), false);
    text += "start=" + start + ' ';

    text += "msg=";
    auto item = [&text](const char* key, std::string_view value) {
        text += key;
        text += escapeCef(value, false);
        text += ' ';
    };
    auto present = [&](const char* key, Field which) {
        if (!field(which).empty()) item(key, field(which));
    };
    item("SQLVersion\\=", field(SqlVersion));
    item("DBName\\=", field(DatabaseName));
    item("usrName\\=", field(UserName));
    present("SessionUsername\\=", SessionLoginName);
    present("Role\\=", RoleName);
    if (permissions_ != 0) item("Permissions\\=", std::to_string(permissions_));
    present("ObjectName\\=", ObjectName);
    present("TargetUserName\\=", TargetUserName);
    present("DBUserName\\=", DbUserName);
    present("TargetLoginName\\=", TargetLoginName);
    present("ApplicationName\\=", ApplicationName);
    if (errorNumber_ != 0) {
        item("Error\\=", std::to_string(errorNumber_));
        item("ErrorString\\=", field(ErrorString));
    }
    if (transId_ != 0) item("TransID\\=", std::to_string(transId_));
    text += "text\\=" + escapeCef(field(TextData), false);
}

void WindowsMSSQLAgentEvent::writeLeefBody(std::ostream& stream)
{
    std::string text;
    appendLeefBody(text);
    stream << text;
}

void WindowsMSSQLAgentEvent::appendLeefBody(std::string& text)
{
    text += field(EventId);
    text += '|';
    text += leefAttribute("URL", sourceName) + leefAttribute("sev", std::to_string(levels.leefSeverity)) +
            leefAttribute("cat", field(EventClass)) + leefAttribute("devTimeFormat", "yyyy-MM-dd HH:mm:ss.SSS") +
            leefAttribute("devTime", field(StartTime)) + leefAttribute("usrName", field(UserName));
    if (!field(EventHostName).empty()) text += leefAttribute("resource", field(EventHostName));
    text += leefAttribute("policy", field(Spid));
    if (!field(SessionLoginName).empty()) text += leefAttribute("accountName", field(SessionLoginName));
    if (!field(RoleName).empty()) text += leefAttribute("Role", field(RoleName));
    text += leefAttribute("SQLVersion", field(SqlVersion)) + leefAttribute("DBName", field(DatabaseName));
    if (!field(TextData).empty()) text += leefAttribute("msg", field(TextData));
    text += leefAttribute("outcome", std::to_string(success_));
    if (permissions_ != 0) text += leefAttribute("Permissions", std::to_string(permissions_));
    const std::pair<const char*, Field> optional[] = {
        {"ObjectName", ObjectName},         {"TargetUserName", TargetUserName},
        {"DBUserName", DbUserName},         {"TargetLoginName", TargetLoginName},
        {"ApplicationName", ApplicationName}};
    for (const auto& [key, which] : optional) {
        if (!field(which).empty()) text += leefAttribute(key, field(which));
    }
    if (errorNumber_ != 0)
        text += leefAttribute("Error", std::to_string(errorNumber_)) + leefAttribute("ErrorString", field(ErrorString));
    if (transId_ != 0) text += leefAttribute("TransID", std::to_string(transId_));
    if (!field(NtUserName).empty()) text += leefAttribute("NTUsername", field(NtUserName));
}

template <class Put, class PutError>
void WindowsMSSQLAgentEvent::forEachDataMember(Put&& put, PutError&& putError) const
{
    auto putPresent = [&](const char* key, Field which) {
        if (!field(which).empty()) put(key, field(which));
    };
    put("StartTime", field(StartTime));
    put("SQLVersion", field(SqlVersion));
    put("EventID", field(EventId));
    put("EventClass", field(EventClass));
    put("SPID", field(Spid));
    put("DatabaseName", field(DatabaseName));
    put("Username", field(UserName));
    putPresent("TextData", TextData);
    putPresent("ObjectName", ObjectName);
    putPresent("RoleName", RoleName);
    putPresent("TargetUserName", TargetUserName);
    putPresent("DatabaseUserName", DbUserName);
    putPresent("TargetLoginName", TargetLoginName);
    if (permissions_ != 0) put("Permissions", std::to_string(permissions_));
    putPresent("SessionLoginName", SessionLoginName);
    putPresent("NTUserName", NtUserName);
    putPresent("EventHostname", EventHostName);
    putPresent("ApplicationName", ApplicationName);
    if (errorNumber_ != 0) putError(std::to_string(errorNumber_), field(ErrorString));
    if (transId_ != 0) put("TransID", std::to_string(transId_));
}

boost::property_tree::ptree WindowsMSSQLAgentEvent::buildTree()
{
    // Every key is added once, in this order: appended directly rather than looked up by path.
    using boost::property_tree::ptree;
    ptree tree;
    ptree& data = tree.put_child("Event.Data", ptree());
    forEachDataMember(
        [&data](const char* key, std::string_view value) { data.push_back({key, ptree(std::string(value))}); },
        [&data](const std::string& id, std::string_view text) {
            ptree error;
            error.push_back({"ID", ptree(id)});
            error.push_back({"String", ptree(std::string(text))});
            data.push_back({"Error", std::move(error)});
        });
    return tree;
}

bool WindowsMSSQLAgentEvent::appendJsonDataMembers(std::string& out) const
{
    bool first = true;
    auto member = [&](const char* key) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += key;
        out += "\":";
    };
    forEachDataMember(
        [&](const char* key, std::string_view value) {
            member(key);
            appendJsonString(out, value);
        },
        [&](const std::string& id, std::string_view text) {
            member("Error");
            out += "{\"ID\":";
            appendJsonString(out, id);
            out += ",\"String\":";
            appendJsonString(out, text);
            out += '}';
        });
    return true;
}

}  // namespace Vexil
