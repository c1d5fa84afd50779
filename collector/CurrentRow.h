#pragma once
// The buffers one audit row is fetched into, bound to the read statement's columns, and the compiled expressions of
// the row test. Only the connector's own sources include this header.

#include "collector/CSQLConnector.h"
#include "collector/MultiWildMatch.h"

#include <boost/regex.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

struct CSQLConnector::MatchExpressions {
    // The user-written general match, when it is one; over code points, so that case folds over Unicode.
    std::shared_ptr<boost::wregex> generalRegex;
    // The wildcard general match and the user patterns, read once per objective load rather than once per row.
    WildcardList generalMatch{"^.*.*.*$", true};
    WildcardList userPatterns;
    // The database list with its names case-folded as logins are.
    std::vector<std::string> foldedDatabases;
};

struct CSQLConnector::CurrentRow {
    // The 21 columns of the file trace's read statement, in its column order.
    char textData[65535];
    std::int64_t transactionId;
    char ntUserName[128];
    char hostName[512];
    char applicationName[512];
    char loginName[128];
    std::int32_t spid;
    char startTime[128];
    std::int64_t permissions;
    std::int32_t eventSubClass;
    std::int32_t success;
    std::int32_t eventClass;
    std::int32_t error;
    char objectName[512];
    char databaseName[512];
    char roleName[512];
    char targetUserName[512];
    char dbUserName[512];
    char targetLoginName[512];
    std::int64_t eventSequence;
    char sessionLoginName[128];
    std::int64_t indicators[21];

    // The result of the error-text lookup.
    char errorString[512];
    std::int64_t errorStringIndicator;

    // One row of the rowset trace: a column id and that column's data.
    std::int32_t columnId;
    std::int32_t dataLength;
    unsigned char data[131070];
    std::int64_t dataIndicator;
    std::int64_t rowsetIndicators[2];

    CurrentRow() { std::memset(static_cast<void*>(this), 0, sizeof *this); }

    // Every field but the event sequence, which is also the read statement's position. The statement text is
    // emptied by its first byte: whoever fills it ends it, and clearing all of it for every row cost more than
    // reading the row.
    void clearFields()
    {
        std::int64_t sequence = eventSequence;
        textData[0] = 0;
        std::memset(static_cast<void*>(&transactionId), 0,
                    offsetof(CurrentRow, errorString) - offsetof(CurrentRow, transactionId));
        eventSequence = sequence;
    }
};
