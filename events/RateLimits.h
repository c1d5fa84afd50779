#pragma once
// The events-per-second limit of one destination. Part of the queue key, not of the cache file name.

#include <cstdint>
#include <string>

namespace Vexil {

struct RateLimits {
    bool enabled = false;
    std::uint32_t limit = 1000000;
    bool notifyEnabled = false;
    std::uint32_t notifyMsgFrequency = 1;

    // "RateLimits()" when off, "RateLimits(EPS(limit:..,notifyEnabled:..,notifyMsgFrequency:..))" when on.
    std::string toString() const;
    bool isEnabled() const { return enabled; }
    std::uint32_t getLimit() const { return limit; }
};

}  // namespace Vexil
