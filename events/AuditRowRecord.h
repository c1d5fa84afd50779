#pragma once
// One matching audit row, copied from the connector by the primary loop and turned into an audit event.

#include "events/Event.h"

#include <cstdint>
#include <string>

namespace Vexil {

struct AuditRowRecord {
    std::string eventClass;
    std::string loginName;
    std::string sqlVersion;
    std::string startTime;
    std::string ntUserName;
    std::string sessionLoginName;
    std::string instanceDatabase;
    std::string objectName;
    std::string roleName;
    std::string targetUserName;
    std::string dbUserName;
    std::string targetLoginName;
    std::string hostName;
    std::string applicationName;
    std::int32_t success = 0;
    EventLevels attributes;
    std::int64_t permissions = 0;
    std::int64_t transactionId = 0;
    std::string errorText;
    std::int32_t error = 0;
    std::string spid;
    std::string eventSubClass;
    std::int32_t maskLiterals = 0;
};

}  // namespace Vexil
