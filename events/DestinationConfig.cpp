/*
 * Builds a destination's description texts and hashes them into its identifiers. describe()
 * extends describeTarget(), so configId changes whenever targetId does, and also when only the
 * rate limits change.
 */
#include "events/DestinationConfig.h"

#include "common/CommonFunctions.h"

namespace Vexil {

std::string DestinationConfig::describeTarget() const
{
    // Only fileKind selects the file path: any other kind value, not just networkKind, is
    // described as a network target.
    const std::string where = kind == fileKind ? "File:" + file.pathText() : "Network:" + target.toString();
    return where + ":" + outputFormat.describe();
}

std::string DestinationConfig::describe() const { return describeTarget() + ":" + rateLimits.toString(); }

std::string DestinationConfig::targetId() const { return sha1Hex(describeTarget()); }

std::string DestinationConfig::configId() const { return sha1Hex(describe()); }

std::string DestinationConfig::placeId() const
{
    // This text is built separately rather than from describeTarget(), so the output format never
    // enters this hash.
    return sha1Hex(kind == fileKind ? "File:" + file.pathText()
                                    : "Network:" + target.host + ":" + std::to_string(target.port) + ":" +
                                          protocolToString(target.protocol));
}

std::string DestinationConfig::cacheFileName() const { return targetId() + ".cache"; }

}  // namespace Vexil
