#pragma once
// One element of the service's objective list: everything one connector needs of one objective on one instance.

#include "collector/TraceEventClass.h"
#include "events/Event.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct ObjectiveNode {
    // Limits of the texts, in characters.
    static constexpr std::size_t textLength = 255;
    static constexpr std::size_t generalMatchLength = 511;
    static constexpr std::size_t rawValueLength = 40761;

    std::vector<std::string> eventNames;  // Extended Events: each name once, in the order found
    std::array<std::int32_t, Vexil::traceEventClassCount> eventIds{};  // SQL Trace: ascending, first idCount used
    std::int32_t idCount = 0;  // ids in eventIds, or names in eventNames
    Vexil::EventLevels attributes;
    std::int32_t userMatchExclude = 0;
    std::int32_t userMatchTrace = 0;
    std::int32_t excludeServiceAccount = 0;
    std::int32_t scrubLiterals = 0;
    std::int32_t generalMatchExclude = 0;
    std::string users;
    bool generalMatchRegex = false;
    std::string generalMatchPattern;  // a regular expression; a leading "!" means the text must not match
    std::string instance;
    std::string database;
    std::string loginUser;      // empty unless the login type is "Login_User"
    std::string loginPassword;  // a secret, never logged
    std::int32_t dbFilterExclude = 0;
    std::string dbFilterList;
    std::int32_t includeSelect = 0;
    std::string rawValue;  // the objective's value text: the key of its status list

    // The selected trace classes as the connector takes them; none for an Extended Events node.
    std::vector<int> eventIdList() const
    {
        if (!eventNames.empty()) return {};
        return std::vector<int>(eventIds.begin(), eventIds.begin() + idCount);
    }
};
