#pragma once
// Boost.Log pieces shared by the sinks: include only where a sink is built.

#include <boost/log/expressions/formatter.hpp>
#include <string>

namespace Vexil {

// "[agent version][time stamp][channel][severity] message", the agent log line.
boost::log::formatter agentLineFormatter(const std::string& agentName, const std::string& version);

}  // namespace Vexil
