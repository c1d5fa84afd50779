#include "service/LogSink.h"

#include "common/LogFormat.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/unbounded_fifo_queue.hpp>
#include <boost/log/trivial.hpp>

#include <chrono>
#include <thread>

namespace Vexil::log {

namespace logging = boost::log;
namespace sinks = boost::log::sinks;

namespace {

AgentLogRecord plainRecord(const logging::record_view& view)
{
    AgentLogRecord record;
    if (auto channel = logging::extract<std::string>("Channel", view)) record.channel = *channel;
    if (auto severity = logging::extract<logging::trivial::severity_level>("Severity", view))
        record.severity = static_cast<int>(*severity);
    if (auto message = logging::extract<std::string>("Message", view)) record.message = *message;
    if (auto stamp = logging::extract<boost::posix_time::ptime>("TimeStamp", view))
        record.timeText = boost::posix_time::to_simple_string(*stamp);
    return record;
}

class Backend : public sinks::basic_formatted_sink_backend<char, sinks::synchronized_feeding> {
public:
    explicit Backend(sink_backend backend) : backend_(std::move(backend)) {}

    void consume(const logging::record_view& view, const string_type& line)
    {
        // A handler failure must not end the feeding thread: the record is lost, the log goes on.
        try {
            backend_.consume(plainRecord(view), line);
        } catch (...) {
        }
    }

private:
    sink_backend backend_;
};

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

// Each record reaches the feeding thread through a queue inside libboost_log, which the thread sanitizer does not
// see: the hand-off is told to it record by record (the record's values stand for the record), so that the feeding
// thread's reads of a record are ordered after its making and a race on anything else still shows.
void recordHandedOff([[maybe_unused]] const logging::record_view& view)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<logging::attribute_value_set*>(&view.attribute_values()));
#endif
}

void recordTakenOver([[maybe_unused]] const logging::record_view& view)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<logging::attribute_value_set*>(&view.attribute_values()));
#endif
}

// A logging thread reaches the sink through Boost.Log's core, which holds it by a reference the library counts
// inside itself: when the agent drops its own reference (releaseLogSink), the thread that last used the sink is
// ordered before the deletion by that count, which the runtime does not see. Each use tells it so (sinkUsed), and
// the release takes those uses over (sinkReleased) before the sink may go.
void sinkUsed([[maybe_unused]] const void* sink)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(sink));
#endif
}

void sinkReleased([[maybe_unused]] const void* sink)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(sink));
#endif
}

class AsyncSink : public sinks::asynchronous_sink<Backend, sinks::unbounded_fifo_queue> {
public:
    using asynchronous_sink::asynchronous_sink;
    bool will_consume(const logging::attribute_value_set& attributes) override
    {
        const bool taken = asynchronous_sink::will_consume(attributes);
        sinkUsed(this);
        return taken;
    }
    void consume(const logging::record_view& view) override
    {
        recordHandedOff(view);
        asynchronous_sink::consume(view);
        sinkUsed(this);
    }
    bool try_consume(const logging::record_view& view) override
    {
        recordHandedOff(view);
        const bool taken = asynchronous_sink::try_consume(view);
        sinkUsed(this);
        return taken;
    }
};

}  // namespace

sink_formatter::sink_formatter(const std::string& agentName, const std::string& agentVersion)
    : agentName_(agentName), agentVersion_(agentVersion)
{
}

struct formatted_sink::Impl {
    boost::shared_ptr<Backend> backend;
    sink_formatter formatter;
    boost::shared_ptr<AsyncSink> sink;
};

formatted_sink::formatted_sink(sink_backend backend, sink_formatter formatter)
    : impl_(std::make_unique<Impl>(Impl{boost::make_shared<Backend>(std::move(backend)), std::move(formatter), {}}))
{
}

formatted_sink::~formatted_sink() { release(); }

void formatted_sink::attach()
{
    if (impl_->sink) return;
    // The frontend starts its feeding thread as it is made.
    impl_->sink = boost::make_shared<AsyncSink>(impl_->backend);
    // The formatter is the first to read a record on the feeding thread.
    impl_->sink->set_formatter(
        [line = agentLineFormatter(impl_->formatter.agentName_, impl_->formatter.agentVersion_)](
            const logging::record_view& view, logging::formatting_ostream& out) {
            recordTakenOver(view);
            line(view, out);
        });
    logging::core::get()->add_sink(impl_->sink);
}

void formatted_sink::release()
{
    if (!impl_->sink) return;
    logging::core::get()->remove_sink(impl_->sink);
    // Ends the feeding thread; what it had not taken yet is handed to the handler here, in order.
    impl_->sink->stop();
    impl_->sink->flush();
    // A thread that took the sink before its removal gives it up as soon as its record is handed over.
    for (int waited = 0; impl_->sink.use_count() > 1 && waited < 1000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sinkReleased(impl_->sink.get());
    impl_->sink.reset();
}

}  // namespace Vexil::log
