#pragma once
// The agent core's own sink of the agent log: an asynchronous Boost.Log sink with an unbounded queue and a feeding
// thread of its own, which formats every record as the agent line and hands record and line to one function.
// Boost.Log stays inside LogSink.cpp; the handler sees a plain record.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Vexil::log {

// What the handler needs of a record.
struct AgentLogRecord {
    std::string channel;
    std::optional<int> severity;
    std::string message;
    // The "TimeStamp" attribute in the simple form; empty when the record has none.
    std::string timeText;
};

// Formats a record as "[agent version][time stamp][channel][severity] message".
class sink_formatter {
public:
    sink_formatter(const std::string& agentName, const std::string& agentVersion);

private:
    friend class formatted_sink;
    std::string agentName_;
    std::string agentVersion_;
};

// Calls one function for every record with its formatted line.
class sink_backend {
public:
    using Handler = std::function<void(const AgentLogRecord&, const std::string&)>;
    explicit sink_backend(Handler handler) : handler_(std::move(handler)) {}
    void consume(const AgentLogRecord& record, const std::string& line) const { handler_(record, line); }

private:
    Handler handler_;
};

// The backend with its formatter, fed asynchronously. Registered with the logging core while attached.
class formatted_sink {
public:
    formatted_sink(sink_backend backend, sink_formatter formatter);
    ~formatted_sink();
    formatted_sink(const formatted_sink&) = delete;
    formatted_sink& operator=(const formatted_sink&) = delete;

    // Adds the sink to the logging core and starts its feeding thread.
    void attach();
    // Leaves the logging core, lets the queued records drain through the handler and ends the feeding thread.
    void release();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Vexil::log
