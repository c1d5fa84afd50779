// "/eventlog": the destinations' state and the latest audit events sent, newest first, reloading itself through
// "/eventlogAutoRefresh". Every text of an event is escaped; an event id enters a link only as a number (the lookup
// form) or URL-encoded (the Extended Events browser).

#include "common/CommonFunctions.h"
#include "events/WindowsMSSQLAgentEvent.h"
#include "settings/ObjectiveAttributes.h"
#include "web/mssql/MSSQLConsoleService.h"
#include "web/mssql/WindowsMSSQLAgentWebSite.h"
#include "web/server/reply.h"
#include "web/site/Session.h"

#include <cstdio>

namespace Vexil {

namespace {

constexpr const char* pageLayout =
    "@@@HEADING@@@"
    "@@@DESTINATIONS_AND_HEARTBEATS@@@"
    "<h3>Events</h3>"
    "<table class=\"latest-events\"><thead><tr><th>&nbsp;</th><th>Date/Time</th><th>System</th><th>DB Name</th>"
    "<th>ID</th><th>Class</th><th>Connection</th><th>Username</th><th>Details</th></tr></thead>"
    "<tbody>@@@EVENTS@@@</tbody></table>";

constexpr const char* rowLayout =
    "<tr class=\"@@@CLASS_IS_NEW@@@ row-@@@CLASS_CRITICALITY@@@\"><td><i class=\"fa fa-bell-o\"></i></td>"
    "<td>@@@WHEN@@@</td><td>@@@HOSTNAME@@@</td><td>@@@DB_NAME@@@</td><td>@@@ID@@@</td><td>@@@CLASS@@@</td>"
    "<td>@@@CONNECTION_ID@@@</td><td>@@@USERNAME@@@</td><td>@@@DETAILS@@@</td></tr>";

std::string e(const std::string& text) { return htmlEscape(text, true); }

// Everything but unreserved characters as %XX, so that an id stays one query value.
std::string urlEncode(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

}  // namespace

void WindowsMSSQLAgentWebSite::handleEventLogAutoRefresh(const http::server::request&, http::server::reply& rep,
                                                         const std::shared_ptr<Session>&)
{
    rep.redirect("/eventlog");
}

void WindowsMSSQLAgentWebSite::handleEventLogPage(const http::server::request&, http::server::reply& rep,
                                                  const std::shared_ptr<Session>& session)
{
    guardPage(rep, "/eventlog", "/", [&] {
        PageTemplate page(pageLayout);
        page.setValue("HEADING", pageHeading("Latest Events"), PageTemplate::nextRender);
        page.setValue("DESTINATIONS_AND_HEARTBEATS", renderDestinationSummary(), PageTemplate::nextRender);

        // The ring is copied under its lock; the rows are built from the copy.
        const auto events = service.latestEvents();
        std::string rows;
        bool formStored = false;
        PageTemplate row(rowLayout);
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            WindowsMSSQLAgentEvent& event = **it;
            if (!event.isSent()) continue;
            const auto set = [&row](const char* name, const std::string& value) {
                row.setValue(name, value, PageTemplate::nextRender);
            };
            set("CLASS_IS_NEW", event.isViewed() ? "" : "is-new");
            set("CLASS_CRITICALITY", auditPolicyActionText(event.criticality()));
            set("WHEN", e(appendUtcOffset(event.startTime())));
            set("HOSTNAME", e(event.hostname()));
            set("DB_NAME", e(event.databaseName()));
            const std::string id = event.eventId();
            if (isAllDigits(id)) {
                // Only digits: safe in names and texts as they are.
                Form lookup("IDLookupForm" + id, "/IDLookup");
                auto idField = std::make_shared<HiddenField>("id");
                idField->setValue(id);
                auto version = std::make_shared<HiddenField>("ver");
                version->setValue(std::string("2005"));
                lookup.fields = {idField, version};
                lookup.setFooter("<a href=\"javascript:{document.getElementById('IDLookupForm" + id +
                                 "').submit();}\" onclick=\"document.forms['IDLookupForm" + id +
                                 "'].submit(); return false;\" >" + id + "</a>");
                set("ID", lookup.render());
                // The newest event with a numeric id is the one whose lookup the session checks.
                if (!formStored) {
                    session->setAttribute("Form", lookup);
                    formStored = true;
                }
            } else {
                // URL-encoded, the id holds only characters that need no escaping in the attribute.
                set("ID", "<a href=\"/ViewExEvents?exEventID=" + urlEncode(id) + "\">" + e(id) + "</a>");
            }
            set("CLASS", e(event.eventClass()));
            set("CONNECTION_ID", e(event.spid()));
            set("USERNAME", event.userName().empty() ? "-" : e(event.userName()));
            set("DETAILS", e(event.toString()));
            rows += row.render() + "\n";
            event.setViewed();
        }
        if (events.empty()) rows = "<td></td><td colspan='8'>No events are currently available</td>";
        page.setValue("EVENTS", rows, PageTemplate::nextRender);
        rep.setRefresh(getPathSessionText("/eventlog"));
        rep.content = renderMainPage(session, page.render());
    });
}

}  // namespace Vexil
