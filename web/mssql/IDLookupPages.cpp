// "/FindIDLookup" and "/IDLookup": the description of a SQL Trace event class in the list of SQL Server 2000 or
// 2005. The query passes from one page to the other in the session's form, never in the URL; the id is a number
// from the form's check before it is used.

#include "collector/TraceEventClass.h"
#include "common/CommonFunctions.h"
#include "common/ValidationException.h"
#include "settings/NumberValidator.h"
#include "web/mssql/WindowsMSSQLAgentWebSite.h"
#include "web/server/reply.h"
#include "web/server/request.h"
#include "web/site/Session.h"

#include <map>

namespace Vexil {

namespace {

// Layout of the find form. HEADING is filled here; the other markers take the form's fields by
// name.
constexpr const char* findLayout =
    "@@@HEADING@@@"
    "<table class=\"no-head\"><tr><td><b>Event ID</b></td><td>@@@EVENTID@@@</td></tr>"
    "<tr><td><b>MSSQL version</b></td><td>@@@MSSQLVERSION@@@</td></tr></table>"
    "@@@ui_submit@@@@@@ui_reset@@@";

// Layout of the result page. The id, the heading and the escaped description are filled in by
// handleIDLookupPage.
constexpr const char* lookupLayout =
    "@@@HEADING@@@<h4>Event ID</h4><div>@@@EVENTID@@@</div><h4>Description</h4><div>@@@DESCRIPTION@@@</div>";

// The SQL Server 2000 list: classes 0 to 118, worded as the 2005 list except these.
constexpr std::size_t classes2000 = 119;
// The map is built once, on the first call, and the same static object is returned every time
// after that.
const std::map<std::uint32_t, const char*>& descriptions2000()
{
    static const std::map<std::uint32_t, const char*> texts = {
        {14, "Occurs when a user successfully logs in to SQL Server. Subclass(Connection Type): 1 - Non-Pooled, "
             "2 - Pooled"},
        {21, "Indicates that events have been logged in the Microsoft Windows NT application log."},
        {39, "Indicates that the execution version of a stored procedure has been found in the procedure cache."},
        {44, "Indicates that a statement within a stored procedure is about to execute."},
        {45, "Indicates that a statement within a stored procedure has completed."},
        {60, "Indicates that a finer-grained lock has been converted to a coarser-grained lock."},
        {75, "A cursor opened on a Transact-SQL statement by ODBC or DB-Library has been recompiled either directly "
             "or due to a schema change."},
        {76, "A cursor on a Transact-SQL statement is converted by SQL Server from one type to another."},
        {77, "A prepared cursor on a Transact-SQL statement is deleted by ODBC, OLE DB, or DB-Library. Triggered for "
             "ANSI and non-ANSI cursors."},
        {81, "Microsoft SQL Server memory usage has increased or decreased by either 1 megabyte (MB) or 5 percent of "
             "the maximum server memory, whichever is greater."},
        {93, "Indicates that the log file grew automatically."},
        {96, "Displays the query plan tree of the SQL statement being executed."},
        {97, "Displays the query plan with full compile-time details of the SQL statement being executed."},
        {98, "Displays the query plan with full run-time details (including the actual number of rows passing "
             "through each operation) of the SQL statement that was executed."},
        {105, "Occurs when a Microsoft Windows NT login right is added or removed; for sp_grantlogin, "
              "sp_revokelogin, and sp_denylogin."},
        {107, "Occurs when a SQL Server login password is changed. Passwords are not recorded."},
        {114, "Occurs when an object permission (such as SELECT) is used, both successfully or unsuccessfully."}};
    return texts;
}

std::string description(std::uint32_t version, std::uint32_t id)
{
    // For 2005, every id below traceEventClassCount takes its text from the shared table; any
    // other id yields an empty string.
    if (version == 2005) return id < traceEventClassCount ? traceEventClasses[id].description : "";
    // Any other version, and any 2000 id of 119 or more, gives an empty string. eventDescription
    // turns that into the fallback text.
    if (version != 2000 || id >= classes2000) return "";
    // Both calls return the same static map, so comparing the iterator with end() is valid. For
    // example, 2000 with id 14 uses its own wording here, while id 15 falls through to the shared
    // table.
    if (const auto it = descriptions2000().find(id); it != descriptions2000().end()) return it->second;
    return traceEventClasses[id].description;
}

}  // namespace

std::string WindowsMSSQLAgentWebSite::eventDescription(std::uint32_t version, std::uint32_t id,
                                                       const std::string& idText)
{
    std::string text = description(version, id);
    // The fallback repeats the id as the user gave it, for example "No description available for
    // EventID 150".
    return text.empty() ? "No description available for EventID " + idText : text;
}

void WindowsMSSQLAgentWebSite::buildFindIDLookupForm(Form& form)
{
    // The form is rebuilt from scratch on every call, so nothing from an earlier request carries
    // over.
    form = Form("FindIDLookupForm", "/FindIDLookup");
    auto id = std::make_shared<TextField>("EVENTID", 0, 3);
    // The event id must be a number from 1 to 203.
    id->validators.push_back(std::make_shared<NumberValidator<0, 0, false>>(1, 203));
    auto version = std::make_shared<ComboBox>("MSSQLVERSION");
    // Only these two versions are offered. The post handler checks the value again, because a
    // posted value can differ from the offered ones.
    version->options = {{"2000", "2000"}, {"2005", "2005"}};
    auto submit = std::make_shared<Button>(Button::submit, "ui_submit");
    submit->setValue(std::string("Find Event Description"));
    auto reset = std::make_shared<Button>(Button::reset, "ui_reset");
    reset->setValue(std::string("Reset Form"));
    form.fields = {id, version, submit, reset};
    PageTemplate page(findLayout);
    page.setValue("HEADING", pageHeading("EventID Lookup"), PageTemplate::nextRender);
    form.setLayout(page);
}

void WindowsMSSQLAgentWebSite::handleFindIDLookupPage(const http::server::request& req, http::server::reply& rep,
                                                      const std::shared_ptr<Session>& session)
{
    guardPage(rep, "/FindIDLookup", "/FindIDLookup", [&] {
        Form form("FindIDLookupForm", "/FindIDLookup");
        buildFindIDLookupForm(form);
        // A GET renders the empty form and stores it as "Form", so that the post can be matched
        // against it.
        if (req.method != http::server::method_post) {
            const std::string html = form.render();
            session->setAttribute("Form", form);
            rep.content = renderMainPage(session, html);
            return;
        }
        // A post works on the form stored in the session. It is filled from the request and
        // validated; any failure throws inside guardPage.
        form = takeForm(*session, "FindIDLookupForm");
        form.fill(req);
        form.validate();
        // Only the versions the list offers: any other would show nothing but the "no description" text.
        const std::string versionText = form.findField("MSSQLVERSION")->getValue();
        if (versionText != "2000" && versionText != "2005")
            throw ValidationException("Invalid value for MSSQLVERSION");
        Form lookup("IDLookupForm", "/IDLookup");
        auto id = std::make_shared<HiddenField>("id");
        // The validated integer is stored as an unsigned 32-bit value, widened to 64 bits for the
        // hidden field.
        id->setValue(std::uint64_t{static_cast<std::uint32_t>(form.findField("EVENTID")->getIntValue())});
        auto version = std::make_shared<HiddenField>("ver");
        version->setValue(versionText);
        lookup.fields = {id, version};
        // The lookup page takes the query from the session without a posted nonce: mark it as already checked.
        lookup.render();
        session->setAttribute("Form", lookup);
        // The nonce of the form just rendered is kept here. handleIDLookupPage compares it with
        // the stored form's nonce to recognise this redirect.
        session->setAttribute("LookupPrepared", lookup.nonce());
        rep.redirect("/IDLookup");
    });
}

void WindowsMSSQLAgentWebSite::handleIDLookupPage(const http::server::request& req, http::server::reply& rep,
                                                  const std::shared_ptr<Session>& session)
{
    guardPage(rep, "/FindIDLookup", "/FindIDLookup", [&] {
        // takeForm returns the IDLookupForm stored in the session, whether it came from the find
        // page or from another page.
        Form form = takeForm(*session, "IDLookupForm");
        const auto prepared = session->getAttribute<std::string>("LookupPrepared");
        // The query counts as coming from the find page only when both a prepared nonce exists and
        // it equals the stored form's nonce.
        const bool fromFindPage = prepared && *prepared == form.nonce();
        // The find page's redirect carries no values: its stored query stands. A row's link of the latest-events
        // page posts its id and the nonce of that row's form.
        if (!fromFindPage || req.method == http::server::method_post) {
            // In every other case, including any post, the request's values replace the stored
            // ones and must pass the form's checks.
            form.fill(req);
            form.validate();
        }
        const std::string idText = form.findField("id")->getValue();
        const std::string versionText = form.findField("ver")->getValue();
        // Allowing at most nine digits keeps std::stoul below 4,294,967,295. The largest accepted
        // value, 999,999,999, fits the 32-bit casts below without wrapping.
        if (!isAllDigits(idText) || !isAllDigits(versionText) || idText.size() > 9 || versionText.size() > 9)
            throw ValidationException("The event ID and the version must be numbers");
        PageTemplate page(lookupLayout);
        page.setValue("HEADING", pageHeading("Event Lookup"), PageTemplate::nextRender);
        // After the check above the id holds only digits, so it goes into the page unescaped.
        page.setValue("EVENTID", idText, PageTemplate::nextRender);
        // The description is escaped before insertion; the fallback text contains the id as the
        // user typed it.
        page.setValue("DESCRIPTION",
                      htmlEscape(eventDescription(static_cast<std::uint32_t>(std::stoul(versionText)),
                                                  static_cast<std::uint32_t>(std::stoul(idText)), idText)),
                      PageTemplate::nextRender);
        rep.content = renderMainPage(session, page.render());
    });
}

}  // namespace Vexil
