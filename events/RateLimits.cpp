/*
 * Renders the rate limit settings as text; the limit figures appear only when the limit is
 * enabled.
 */
#include "events/RateLimits.h"

namespace Vexil {

std::string RateLimits::toString() const
{
    std::string text = "RateLimits(";
    if (enabled) {
        text += "EPS(limit:" + std::to_string(limit) + ",notifyEnabled:" + (notifyEnabled ? "1" : "0") +
                ",notifyMsgFrequency:" + std::to_string(notifyMsgFrequency) + ")";
    }
    return text + ")";
}

}  // namespace Vexil
