#include "events/WindowsMSSQLAgentEvent.h"

#include <boost/property_tree/ptree.hpp>

#include <cstdio>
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
    : Event(sourceName, hostName), textData_(text)
{
}

WindowsMSSQLAgentEvent::~WindowsMSSQLAgentEvent() = default;

void WindowsMSSQLAgentEvent::setFromRecord(const AuditRowRecord& record)
{
    eventId_ = record.eventClass;
    userName_ = record.loginName;
    sqlVersion_ = record.sqlVersion;
    startTime_ = record.startTime;
    ntUserName_ = record.ntUserName;
    sessionLoginName_ = record.sessionLoginName;
    databaseName_ = record.instanceDatabase;
    objectName_ = record.objectName;
    roleName_ = record.roleName;
    targetUserName_ = record.targetUserName;
    dbUserName_ = record.dbUserName;
    targetLoginName_ = record.targetLoginName;
    eventHostName_ = record.hostName;
    applicationName_ = record.applicationName;
    success_ = record.success;
    setLevels(record.attributes);
    permissions_ = record.permissions;
    transId_ = record.transactionId;
    errorString_ = record.errorText;
    errorNumber_ = record.error;
    spid_ = record.spid;
    eventClass_ = record.eventSubClass;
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
    text += textData_;
    if (permissions_ != 0) text += delimiter + "Permissions," + std::to_string(permissions_);
    text += delimiter + "Success," + std::to_string(success_);
    const std::pair<const char*, const std::string*> labelled[] = {
        {"ObjectName,", &objectName_},         {"SessionLoginName,", &sessionLoginName_},
        {"NTUserName,", &ntUserName_},         {"RoleName,", &roleName_},
        {"TargetUserName,", &targetUserName_}, {"DBUserName,", &dbUserName_},
        {"TargetLoginName,", &targetLoginName_}, {"HostName,", &eventHostName_},
        {"ApplicationName,", &applicationName_}};
    for (const auto& [label, value] : labelled) {
        if (value->empty()) continue;
        text += delimiter;
        text += label;
        text += *value;
    }
    if (errorNumber_ != 0)
        text += delimiter + "Error," + std::to_string(errorNumber_) + delimiter + "ErrorString," + errorString_;
    if (transId_ != 0) text += delimiter + "TransID," + std::to_string(transId_);
    for (const std::string* value : {&startTime_, &sqlVersion_, &eventId_, &eventClass_, &spid_, &databaseName_,
                                     &userName_}) {
        text += delimiter;
        text += *value;
    }
}

std::string WindowsMSSQLAgentEvent::toVexil(const OutputFormat& outputFormat)
{
    const std::string delimiter = outputFormat.delimiterText();
    std::string text;
    text.reserve(512);
    text += hostName + delimiter + sourceName + delimiter;
    for (const std::string* value : {&startTime_, &sqlVersion_, &eventId_, &eventClass_, &spid_, &databaseName_,
                                     &userName_}) {
        text += *value;
        text += delimiter;
    }
    const std::pair<const char*, const std::string*> always[] = {{"ObjectName,", &objectName_},
                                                                 {"RoleName,", &roleName_},
                                                                 {"TargetUserName,", &targetUserName_},
                                                                 {"DBUserName,", &dbUserName_},
                                                                 {"TargetLoginName,", &targetLoginName_}};
    for (const auto& [label, value] : always) {
        text += label;
        text += *value;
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
    text += escapeCef(eventId_, true) + '|' + escapeCef(sourceName, true) + '|' + std::to_string(levels.cefSeverity) +
            '|';
    text += "dvcpid=" + escapeCef(spid_, false) + " dvchost=" + escapeCef(eventHostName_, false) +
            " suser=" + escapeCef(ntUserName_, false) + " outcome=" + std::to_string(success_) + ' ';
    std::string start;
    if (!cefStartTime(startTime_, start)) start = escapeCef(startTime_, false);
    text += "start=" + start + ' ';

    text += "msg=";
    auto item = [&text](const char* key, const std::string& value) {
        text += key;
        text += escapeCef(value, false);
        text += ' ';
    };
    item("SQLVersion\\=", sqlVersion_);
    item("DBName\\=", databaseName_);
    item("usrName\\=", userName_);
    if (!sessionLoginName_.empty()) item("SessionUsername\\=", sessionLoginName_);
    if (!roleName_.empty()) item("Role\\=", roleName_);
    if (permissions_ != 0) item("Permissions\\=", std::to_string(permissions_));
    if (!objectName_.empty()) item("ObjectName\\=", objectName_);
    if (!targetUserName_.empty()) item("TargetUserName\\=", targetUserName_);
    if (!dbUserName_.empty()) item("DBUserName\\=", dbUserName_);
    if (!targetLoginName_.empty()) item("TargetLoginName\\=", targetLoginName_);
    if (!applicationName_.empty()) item("ApplicationName\\=", applicationName_);
    if (errorNumber_ != 0) {
        item("Error\\=", std::to_string(errorNumber_));
        item("ErrorString\\=", errorString_);
    }
    if (transId_ != 0) item("TransID\\=", std::to_string(transId_));
    text += "text\\=" + escapeCef(textData_, false);
}

void WindowsMSSQLAgentEvent::writeLeefBody(std::ostream& stream)
{
    std::string text;
    appendLeefBody(text);
    stream << text;
}

void WindowsMSSQLAgentEvent::appendLeefBody(std::string& text)
{
    text += eventId_ + '|';
    text += leefAttribute("URL", sourceName) + leefAttribute("sev", std::to_string(levels.leefSeverity)) +
            leefAttribute("cat", eventClass_) + leefAttribute("devTimeFormat", "yyyy-MM-dd HH:mm:ss.SSS") +
            leefAttribute("devTime", startTime_) + leefAttribute("usrName", userName_);
    if (!eventHostName_.empty()) text += leefAttribute("resource", eventHostName_);
    text += leefAttribute("policy", spid_);
    if (!sessionLoginName_.empty()) text += leefAttribute("accountName", sessionLoginName_);
    if (!roleName_.empty()) text += leefAttribute("Role", roleName_);
    text += leefAttribute("SQLVersion", sqlVersion_) + leefAttribute("DBName", databaseName_);
    if (!textData_.empty()) text += leefAttribute("msg", textData_);
    text += leefAttribute("outcome", std::to_string(success_));
    if (permissions_ != 0) text += leefAttribute("Permissions", std::to_string(permissions_));
    const std::pair<const char*, const std::string*> optional[] = {
        {"ObjectName", &objectName_},         {"TargetUserName", &targetUserName_},
        {"DBUserName", &dbUserName_},         {"TargetLoginName", &targetLoginName_},
        {"ApplicationName", &applicationName_}};
    for (const auto& [key, value] : optional) {
        if (!value->empty()) text += leefAttribute(key, *value);
    }
    if (errorNumber_ != 0)
        text += leefAttribute("Error", std::to_string(errorNumber_)) + leefAttribute("ErrorString", errorString_);
    if (transId_ != 0) text += leefAttribute("TransID", std::to_string(transId_));
    if (!ntUserName_.empty()) text += leefAttribute("NTUsername", ntUserName_);
}

boost::property_tree::ptree WindowsMSSQLAgentEvent::buildTree()
{
    // Every key is added once, in this order: appended directly rather than looked up by path, which is most of
    // the cost of a JSON line.
    using boost::property_tree::ptree;
    ptree tree;
    ptree& data = tree.put_child("Event.Data", ptree());
    auto put = [&data](const char* key, const std::string& value) { data.push_back({key, ptree(value)}); };
    auto putPresent = [&put](const char* key, const std::string& value) {
        if (!value.empty()) put(key, value);
    };
    put("StartTime", startTime_);
    put("SQLVersion", sqlVersion_);
    put("EventID", eventId_);
    put("EventClass", eventClass_);
    put("SPID", spid_);
    put("DatabaseName", databaseName_);
    put("Username", userName_);
    putPresent("TextData", textData_);
    putPresent("ObjectName", objectName_);
    putPresent("RoleName", roleName_);
    putPresent("TargetUserName", targetUserName_);
    putPresent("DatabaseUserName", dbUserName_);
    putPresent("TargetLoginName", targetLoginName_);
    if (permissions_ != 0) put("Permissions", std::to_string(permissions_));
    putPresent("SessionLoginName", sessionLoginName_);
    putPresent("NTUserName", ntUserName_);
    putPresent("EventHostname", eventHostName_);
    putPresent("ApplicationName", applicationName_);
    if (errorNumber_ != 0) {
        ptree error;
        error.push_back({"ID", ptree(std::to_string(errorNumber_))});
        error.push_back({"String", ptree(errorString_)});
        data.push_back({"Error", std::move(error)});
    }
    if (transId_ != 0) put("TransID", std::to_string(transId_));
    return tree;
}

}  // namespace Vexil
