/*
 * Routes agent log records to standard error and lets the level thresholds change at run time.
 * initLogging installs one synchronous sink with the agent line format. Each LogStatement opens a
 * record carrying its own Channel and Severity attributes when built, collects text in its stream
 * and pushes the record when destroyed, unless the core's filter turned it away at open.
 * applyLogLevels turns a level text into setLogLevel calls, which either set one global severity
 * threshold or update a shared per-channel map and install it as the core filter.
 */
#include "common/Logging.h"
#include "common/LogFormat.h"

#include <boost/core/null_deleter.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/log/attributes.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/expressions/predicates/channel_severity_filter.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/regex.hpp>

#include <iostream>
#include <mutex>

namespace logging = boost::log;
namespace expr = boost::log::expressions;
using boost::log::trivial::severity_level;

namespace Vexil {

namespace {

// The same two keywords feed the per-channel filter and the line formatter, so their names must
// match the attributes FileLogger::open attaches.
BOOST_LOG_ATTRIBUTE_KEYWORD(channelKeyword, "Channel", std::string)
BOOST_LOG_ATTRIBUTE_KEYWORD(severityKeyword, "Severity", severity_level)

using ChannelFilter = expr::channel_severity_filter_actor<std::string, severity_level>;

// Created on the first level change, lives until exit.
ChannelFilter& channelFilter()
{
    // Function-local static, built once and thread-safely; it keeps every channel's threshold
    // across calls, including while a global threshold is installed instead.
    static ChannelFilter filter = expr::channel_severity_filter(channelKeyword, severityKeyword);
    return filter;
}

FileLogger& loggingLogger()
{
    static FileLogger logger;
    return logger;
}

// Exact lower-case names only; anything else raises the lexical conversion error.
severity_level severityFromName(const std::string& name)
{
    static const char* const names[] = {"trace", "debug", "info", "warning", "error", "fatal"};
    for (int i = 0; i < 6; ++i) {
        // Index i is the matching Boost trivial level, since both orders run from trace to fatal.
        if (name == names[i]) return static_cast<severity_level>(i);
    }
    throw boost::bad_lexical_cast(typeid(std::string), typeid(severity_level));
}

// A plain number: at most one leading sign, then only decimal digits that fit in 32 bits.
bool parseLevelNumber(const std::string& spec, long long& value)
{
    if (spec.empty()) return false;
    size_t pos = 0;
    bool negative = false;
    if (spec[0] == '+' || spec[0] == '-') {
        negative = spec[0] == '-';
        pos = 1;
    }
    // Ten digits at most keeps v within unsigned long long before the 32-bit test: "4294967296" is
    // refused there, "12a" in the loop and a lone "-" here.
    if (pos == spec.size() || spec.size() - pos > 10) return false;
    unsigned long long v = 0;
    for (size_t i = pos; i < spec.size(); ++i) {
        if (spec[i] < '0' || spec[i] > '9') return false;
        v = v * 10 + static_cast<unsigned>(spec[i] - '0');
    }
    if (v > 0xFFFFFFFFull) return false;
    value = negative ? -static_cast<long long>(v) : static_cast<long long>(v);
    return true;
}

}  // namespace

// Names for the numeric levels that levelNumberToSeverity sorts: 0 to 3 map one to one, 8 is Debug
// and 9 is Trace.
const std::map<int, std::string> LogLevelNames = {{0, "Fatal"}, {1, "Error"}, {2, "Warning"},
                                                  {3, "Info"},  {8, "Debug"}, {9, "Trace"}};

std::string severityName(int severity)
{
    static const char* const names[] = {"trace", "debug", "info", "warning", "error", "fatal"};
    if (severity >= 0 && severity <= 5) return names[severity];
    return std::to_string(severity);
}

Severity levelNumberToSeverity(long long number)
{
    // Negative numbers and 9 or more mean trace, while 4 through 8 all mean debug; for example, 5
    // gives debug and 12 gives trace.
    if (number < 0 || number >= 9) return Severity::trace;
    switch (number) {
    case 0: return Severity::fatal;
    case 1: return Severity::error;
    case 2: return Severity::warning;
    case 3: return Severity::info;
    default: return Severity::debug;
    }
}

void setLogLevel(const std::string& channel, int threshold)
{
    // Level changes come from start-up, the agent core and the console's request threads: one at a time.
    static std::mutex changeLock;
    std::lock_guard<std::mutex> guard(changeLock);
    ChannelFilter& filter = channelFilter();
    // Logged before the new filter goes in, so this line itself is judged by the old filter.
    VEXIL_LOG(loggingLogger(), Severity::info, "Logging")
        << "Setting logging level to " << channel << (channel.empty() ? "" : ":") << severityName(threshold);

    auto core = logging::core::get();
    if (channel.empty()) {
        // A global threshold replaces the core filter; the channel map is kept and comes back with
        // the next per-channel call.
        core->set_filter(severityKeyword >= static_cast<severity_level>(threshold));
        return;
    }
    filter[channel] = static_cast<severity_level>(threshold);
    // Channels absent from the map get the filter's default result, so once any channel is named,
    // records of the others are judged by that default rather than by a threshold.
    core->set_filter(filter);
}

bool applyLogLevels(const std::string& spec)
{
    long long number = 0;
    if (parseLevelNumber(spec, number)) {
        setLogLevel("", levelNumberToSeverity(number));
        return true;
    }
    std::string failing = spec;
    try {
        if (spec.find(':') != std::string::npos) {
            // Puts the Logging channel at info first, so the messages of the following setLogLevel
            // calls keep passing the channel filter.
            setLogLevel("Logging", Severity::info);
            static const boost::regex pairExpression("([a-zA-Z]+):([a-zA-Z]+)(?:,){0,1}");
            // The iterator finds each name:level pair and skips the text between matches, so
            // "Net:debug,Db:trace" sets Net to debug, then Db to trace. An unknown level such as
            // "DEBUG" throws at that pair, leaving the earlier pairs applied.
            boost::sregex_iterator it(spec.begin(), spec.end(), pairExpression), end;
            for (; it != end; ++it) {
                failing = (*it)[2].str();
                severity_level level = severityFromName(failing);
                setLogLevel((*it)[1].str(), static_cast<int>(level));
            }
            return true;
        }
        setLogLevel("", static_cast<int>(severityFromName(spec)));
        return true;
    } catch (const boost::bad_lexical_cast& e) {
        VEXIL_LOG(loggingLogger(), Severity::fatal, "Logging") << "Invalid logging level given:" << failing << e.what();
        return false;
    }
}

boost::log::formatter agentLineFormatter(const std::string& agentName, const std::string& version)
{
    // TimeStamp is one of the common attributes initLogging adds, so it appears only once
    // initLogging has run.
    return expr::format("[%1% %2%][%3%][%4%][%5%] %6%") % agentName % version %
                               expr::attr<boost::posix_time::ptime>("TimeStamp") % channelKeyword %
                               severityKeyword % expr::smessage;
}

void initLogging(const std::string& agentName, const std::string& version)
{
    auto core = logging::core::get();
    logging::add_common_attributes();

    using Backend = logging::sinks::text_ostream_backend;
    auto backend = boost::make_shared<Backend>();
    // null_deleter is used because the sink does not own std::cerr, and auto_flush writes each
    // record out at once.
    backend->add_stream(boost::shared_ptr<std::ostream>(&std::cerr, boost::null_deleter()));
    backend->auto_flush(true);
    auto sink = boost::make_shared<logging::sinks::synchronous_sink<Backend>>(backend);
    sink->set_formatter(agentLineFormatter(agentName, version));
    core->add_sink(sink);
}

// Nothing is shared between the statements of a file: each record carries its own channel and severity, so that
// threads logging from one file at once never touch the same attribute.
struct FileLogger::Impl {};

struct FileLogger::Record {
    logging::record record;
};

FileLogger::FileLogger() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, as unique_ptr's deleter requires.
FileLogger::~FileLogger() = default;

std::unique_ptr<FileLogger::Record> FileLogger::open(Severity severity, std::string_view channel)
{
    auto core = logging::core::get();
    // Returns null when logging is off or the core's filter rejects the record, so a filtered
    // statement pushes nothing.
    if (!core->get_logging_enabled()) return nullptr;
    // Looked up once: a name is registered with the logging library on its first use.
    static const logging::attribute_name channelAttribute("Channel");
    static const logging::attribute_name severityAttribute("Severity");
    logging::attribute_set attributes;
    attributes.insert(channelAttribute, logging::attributes::constant<std::string>(std::string(channel)));
    attributes.insert(severityAttribute,
                      logging::attributes::constant<severity_level>(static_cast<severity_level>(severity)));
    logging::record rec = core->open_record(attributes);
    if (!rec) return nullptr;
    auto result = std::make_unique<Record>();
    result->record = std::move(rec);
    return result;
}

void FileLogger::push(std::unique_ptr<Record> record, std::string message)
{
    if (!record) return;
    {
        // The stream's scope ends before the push, so the message is flushed into the record and
        // the stream is released from it first.
        logging::record_ostream stream(record->record);
        stream << message;
        stream.flush();
    }
    logging::core::get()->push_record(std::move(record->record));
}

LogStatement::LogStatement(FileLogger& logger, Severity severity, std::string_view channel)
    : logger_(logger), record_(logger.open(severity, channel))
{
}

LogStatement::~LogStatement()
{
    // A statement whose record was never opened drops its text here.
    if (record_) logger_.push(std::move(record_), stream_.str());
}

}  // namespace Vexil
