#pragma once
// One configured destination. Its description texts are a persistent format: configId (full description) keys its
// queue, targetId (target description) names the queue's cache file. Changing a character orphans cache files.

#include "events/FileTarget.h"
#include "events/NetworkTarget.h"
#include "events/OutputFormat.h"
#include "events/RateLimits.h"

#include <cstdint>
#include <string>

namespace Vexil {

struct DestinationConfig {
    static constexpr std::int32_t fileKind = 0;
    static constexpr std::int32_t networkKind = 1;

    std::int32_t kind = networkKind;
    NetworkTarget target;
    FileTarget file;
    OutputFormat outputFormat;
    RateLimits rateLimits;

    // "File:<path>" or "Network:<target>", then ":" and the output format's description.
    std::string describeTarget() const;
    // The target description, ":" and the rate limits.
    std::string describe() const;
    // Lower-case hex SHA-1 of describeTarget().
    std::string targetId() const;
    // Lower-case hex SHA-1 of describe().
    std::string configId() const;
    // Lower-case hex SHA-1 of where the destination delivers ("File:<path>" or "Network:<host>:<port>:<protocol>"),
    // without its format, certificate check or rate limits: a destination changed in those keeps its events.
    std::string placeId() const;
    // Name of the queue's cache file in the cache folder: targetId() + ".cache".
    std::string cacheFileName() const;
};

}  // namespace Vexil
