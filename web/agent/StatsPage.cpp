// "/stats": throughput of every destination since start and over the last day, with a graph of the bytes sent per
// five-minute window; and the destination summary with the last heartbeat that the SQL Server pages show.

#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "events/Destination.h"
#include "events/Event.h"
#include "settings/AgentSettings.h"
#include "settings/SettingsVocabulary.h"
#include "web/agent/AgentConsoleCore.h"
#include "web/agent/AgentWebSite.h"
#include "web/server/reply.h"
#include "web/server/request.h"
#include "web/static/StaticFiles.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <limits>
#include <sstream>
#include <stdexcept>

// Builds the HTML for the statistics page and the destination summary from the agent core's
// destinations and their rate statistics. Each part fills a bundled page template: values are set
// for the next render, then it is rendered. handleStatsPage renders one section per destination,
// joins them into the stats page, and hands the result to renderMainPage with the page's script.
// renderDestinationSummary builds table rows and a heartbeat line. Times follow the UseUTC
// setting, and the offset text is appended only when UTC is in use.
VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

// The view's size is passed along, so the template takes exactly the file's bytes whether or not
// they end in a null.
PageTemplate staticPage(const char* file)
{
    const std::string_view text = StaticFiles::get(file);
    return PageTemplate(text.data(), text.size());
}

// Counts are shown as unsigned 32-bit numbers; a larger one shows as 0 and is logged.
std::string count32(std::uint64_t value)
{
    // 4294967295 is shown as is, while 4294967296 shows as "0" and logs an error.
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        VLOG(Severity::error, "---") << "bad numeric conversion: positive overflow";
        return "0";
    }
    return std::to_string(value);
}

// The stream's default formatting keeps six significant digits, so 1234567.0 becomes "1.23457e+06"
// and 2.5 stays "2.5".
std::string defaultDouble(double value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

// Whole seconds since the clock's epoch; any fraction is truncated.
std::int64_t secondsOf(std::chrono::system_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// Each history entry but the last is a point at start + i * window seconds. The last entry is
// placed at the current time instead. With start 1000, window 300 and history {5, 7, 2}, the text
// is "{ x: 1000, y: 5},{ x: 1300, y: 7},{ x: <now>, y: 2}". An empty history gives an empty
// string.
std::string AgentWebSite::graphPoints(const std::vector<double>& history, std::int64_t start, std::int64_t window)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < history.size(); ++i) {
        if (i != 0) out += ",";
        out += "{ x: " + std::to_string(start + static_cast<std::int64_t>(i) * window) +
               ", y: " + defaultDouble(history[i]) + "}";
    }
    if (!history.empty())
        out += ",{ x: " + std::to_string(static_cast<std::int64_t>(std::time(nullptr))) +
               ", y: " + defaultDouble(history.back()) + "}";
    return out;
}

std::string AgentWebSite::formatUtcOffset()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{}, local{};
    if (gmtime_r(&now, &utc) == nullptr) throw std::runtime_error("could not convert calendar time to UTC time");
    localtime_r(&now, &local);
    // mktime reads both structures as local time, so copying the local daylight-saving flag keeps
    // it from shifting one side. The difference is then the local zone's offset from UTC in
    // seconds.
    utc.tm_isdst = local.tm_isdst;
    const long difference = static_cast<long>(std::difftime(std::mktime(&local), std::mktime(&utc)));
    const long minutes = (difference < 0 ? -difference : difference) / 60;
    char text[16];
    // The sign is taken from the seconds and the magnitude is split into hours and minutes. 5400
    // gives "UTC+01:30" and -18000 gives "UTC-05:00".
    std::snprintf(text, sizeof text, "UTC%c%02ld:%02ld", difference < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return text;
}

bool AgentWebSite::useUtc()
{
    try {
        return settings.getInt(Cfg::Section::Config, Cfg::ConfigKey::UseUTC) != 0;
    } catch (const std::exception& e) {
        VLOG(Severity::debug, "---") << "Error getting UTC data." << e.what();
        // Any failure to read the setting falls back to UTC.
        return true;
    }
}

std::string AgentWebSite::formatTime(std::chrono::system_clock::time_point t)
{
    const bool utc = useUtc();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    if (utc) gmtime_r(&seconds, &tm);
    else localtime_r(&seconds, &tm);
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    // tm_wday (0–6) and tm_mon (0–11) index the name tables. The layout is "Day, YYYY-Mon-DD
    // hh:mm:ss".
    std::snprintf(text, sizeof text, "%s, %04d-%s-%02d %02d:%02d:%02d", days[tm.tm_wday], tm.tm_year + 1900,
                  months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(text) + " " + (utc ? formatUtcOffset() : "");
}

std::string AgentWebSite::appendUtcOffset(const std::string& text)
{
    // Leaves the text unchanged when local time is in use.
    return useUtc() ? text + " " + formatUtcOffset() : text;
}

void AgentWebSite::handleStatsPage(const http::server::request&, http::server::reply& rep,
                                   const std::shared_ptr<Session>& session)
{
    reportCoreStatus();
    const auto list = agentCore.destinations();
    std::string sections;
    // Numbering starts at 1, so sections get the ids "Destination1", "Destination2" and so on, in
    // list order.
    unsigned n = 0;
    for (const auto& destination : list) {
        ++n;
        const RateStatistics& stats = destination->statistics();
        PageTemplate section = staticPage("stats_destination.html");
        // Binds each value to this destination's own template; a fresh template is loaded per
        // destination so no value carries over.
        auto set = [&section](const char* name, const std::string& value) {
            section.setValue(name, value, PageTemplate::nextRender);
        };
        set("DESTINATION_ID", "Destination" + std::to_string(n));
        set("DESTINATION_NAME", "Destination " + std::to_string(n));
        set("DESTINATION_ENDPOINT", htmlEscape(destination->displayLabel()));
        set("DESTINATION_STATUS", destination->statusHtml());
        set("DESTINATION_STARTED", htmlEscape(formatTime(stats.startTime())));
        set("STAT_DESTINATION_TOTAL", htmlEscape(formatByteSize(stats.totalBytes())));
        set("STAT_DESTINATION_AVERAGE", htmlEscape(formatByteSize(stats.averageBytes())));
        set("STAT_DESTINATION_TOTAL_EVENTS", count32(stats.totalEvents()));
        set("STAT_DESTINATION_DAILY_TOTAL", htmlEscape(formatByteSize(stats.dailyTotal())));
        set("STAT_DESTINATION_DAILY_AVERAGE", htmlEscape(formatByteSize(stats.dailyAverage())));
        set("STAT_DESTINATION_DAILY_TOTAL_EVENTS", count32(stats.dailyEvents()));
        set("DAILY_PLOT", graphPoints(stats.history(), secondsOf(stats.historyStart()), stats.windowSeconds()));
        sections += section.render();
    }
    PageTemplate page = staticPage("stats.html");
    // With no destinations the page shows "none" instead of an empty list.
    page.setValue("DESTINATIONS", list.empty() ? std::string("none") : sections, PageTemplate::nextRender);
    page.setNumber("DESTINATIONS_COUNT", static_cast<std::uint32_t>(list.size()), PageTemplate::nextRender);
    // The page body and the stats script go to renderMainPage, which builds the full reply.
    rep.content = renderMainPage(session, page.render(), std::string(StaticFiles::get("stats.js")));
}

std::string AgentWebSite::renderDestinationSummary()
{
    PageTemplate summary = staticPage("summary.html");
    const auto list = agentCore.destinations();
    std::string rows;
    for (const auto& destination : list) {
        const RateStatistics& stats = destination->statistics();
        // The label and the byte rate are escaped, while statusHtml is inserted as markup. The
        // event rate is a plain number followed directly by "EPS".
        rows += "<tr><td>" + htmlEscape(destination->displayLabel()) + "</td><td>" + destination->statusHtml() +
                "</td><td>" + htmlEscape(formatByteSize(stats.currentRate())) + ", " +
                std::to_string(stats.currentEventRate()) + "EPS</td></tr>";
    }
    summary.setValue("DESTINATIONS", list.empty() ? "<td colspan='3'>No destinations are defined.</td>" : rows,
                     PageTemplate::nextRender);
    std::string heartbeat;
    // A heartbeat setting of 0 means disabled and is checked first. Otherwise the last heartbeat's
    // date and time are shown, or a notice when none has been sent.
    if (settings.getInt(Cfg::Section::Config, Cfg::ConfigKey::HeartBeat) == 0) heartbeat = "Heartbeats are disabled";
    else if (auto last = agentCore.lastHeartbeat()) heartbeat = htmlEscape(last->dateTimeText(" "));
    else heartbeat = "No heartbeat has been sent as yet";
    summary.setValue("HEARTBEAT", heartbeat, PageTemplate::nextRender);
    return summary.render();
}

}  // namespace Vexil
