// The "Audit Policy Configuration" page: one row per objective with its status, Delete (done here), Modify and
// Check Groups (handed to the editor and the group check through the session), and the two add buttons. Also the
// route block of the audit policy pages and the helpers they share.

#include "web/mssql/WindowsMSSQLAgentWebSite.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "settings/ObjectiveRecord.h"
#include "web/mssql/MSSQLConsoleService.h"
#include "settings/ObjectiveAttributes.h"
#include "settings/ObjectiveValue.h"
#include "settings/PortList.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"
#include "web/agent/PageSupport.h"
#include "web/mssql/ObjectivePageSupport.h"
#include "web/server/reply.h"
#include "web/server/request.h"
#include "web/site/Session.h"

#include <cstdlib>

VEXIL_FILE_LOGGER();

namespace Vexil {

using namespace objectives;

namespace {

// OBJECTIVES and GPODescription are set by buildObjectiveList. The other placeholders carry the
// names of the fields that buildObjectiveList pushes onto the form.
constexpr const char* listLayout =
    "<header class=\"main-header\"><h1><i class=\"fa fa-fw fa-chevron-right\"></i> Audit Policy Configuration</h1>"
    "</header>\r\n"
    "<p>The following audit policies of the VEXIL unit are active:</p>\r\n"
    "<table class=\"objectives-table alternate-2\"><thead><tr><th>Action Required</th><th>Policy</th>"
    "<th>Persistent</th><th>Instance</th><th>Type</th><th>DB</th><th>Criticality</th><th>Events</th>"
    "<th>DB Match Type</th><th>DB Match</th><th>User Match Type</th><th>User Match</th>"
    "<th>General Match Type</th><th>General Match</th><th>Status</th></tr></thead>\r\n"
    "<tbody>@@@OBJECTIVES@@@</tbody></table>\r\n"
    "<p>Add a new audit policy using @@@ui_add_Ex_Event@@@ or @@@ui_add_trace@@@ "
    "<font color=\"RED\"><i>(Deprecated)</i></font></p>\r\n"
    "@@@GPODescription@@@\r\n"
    "@@@objective_count@@@@@@persist_objective_count@@@@@@addOnlyPersist@@@\r\n";

// Each objective gives two rows: the data row and a hidden error row. The error row's class
// becomes has-error when statusCells finds an error, and the script reads that class.
constexpr const char* rowTemplate =
    "<tr class=\"row-@@@CRITICALITY@@@\"><td>@@@Delete@@@@@@Modify@@@@@@Check_Groups@@@</td>"
    "<td>@@@Objective_GPO@@@</td><td>@@@Persistent@@@</td><td>@@@Instance@@@</td><td>@@@Type@@@</td>"
    "<td>@@@Database@@@</td><td class=\"severity-text\">@@@CRITICALITY@@@</td><td>@@@Events@@@</td>"
    "<td>@@@DB_Match_Type@@@</td><td>@@@DB_Match@@@</td><td>@@@User_Match_Type@@@</td><td>@@@User_Match@@@</td>"
    "<td>@@@General_Match_Type@@@</td><td>@@@General_Match@@@</td>"
    "<td class=\"status\" data-msg=\"@@@Objective_Status@@@\"><!-- --></td></tr>\r\n"
    "<tr class=\"row-@@@CRITICALITY@@@ row-objective-error @@@Objective_Errors_CSS_Class@@@ hidden\">"
    "<td><i class=\"fa fa-exclamation-triangle\"></i> Error Information</td>"
    "<td colspan=\"13\"><ul class=\"no-bullets\">@@@Objective_Errors@@@</ul></td></tr>\r\n";

// The status cell shows data-msg lowercased, inserted as a text node. When the next row has
// has-error, the cell also gets an icon and a View/Hide button. A click toggles the error row's
// hidden class and reruns the parse, which updates the button label.
constexpr const char* listScript =
    "<script>\r\n"
    "function parseObjectivesTable() {\r\n"
    "  $('table.objectives-table td.status').each(function () {\r\n"
    "    var cell = $(this), row = cell.closest('tr'), next = row.next('tr');\r\n"
    "    var message = String(cell.attr('data-msg') || '').toLowerCase();\r\n"
    "    if (next.hasClass('has-error')) {\r\n"
    "      cell.addClass('cell-critical').empty().append($('<i class=\"fa fa-exclamation-triangle\"></i> '))\r\n"
    "        .append(document.createTextNode(' ' + message)).append('<br>')\r\n"
    "        .append($('<button type=\"button\" class=\"btn-qs toggle-error\"></button>')\r\n"
    "          .text(next.hasClass('hidden') ? 'View' : 'Hide'));\r\n"
    "    } else {\r\n"
    "      cell.text(message);\r\n"
    "    }\r\n"
    "  });\r\n"
    "}\r\n"
    "$(document).on('click', '.toggle-error', function () {\r\n"
    "  $(this).closest('tr').next('tr').toggleClass('hidden');\r\n"
    "  parseObjectivesTable();\r\n"
    "});\r\n"
    "$(parseObjectivesTable);\r\n"
    "</script>\r\n";

constexpr const char* deletedMessage = "Audit Policy deleted successfully";

// The Delete, Modify and Check Groups buttons of one row share the row key as their name. The
// value, which is the action text, tells handleObjectivePage which one was clicked.
std::shared_ptr<Button> submitButton(const std::string& name, const std::string& value)
{
    auto button = std::make_shared<Button>(Button::submit, name);
    button->setValue(value);
    return button;
}

std::shared_ptr<HiddenField> hiddenField(const std::string& name, const std::string& value)
{
    auto field = std::make_shared<HiddenField>(name);
    field->setValue(value);
    return field;
}

// Any type containing "Exclude" reads Exclude, and every other value, empty included, reads
// Include.
std::string matchTypeText(const std::string& type) { return type.find("Exclude") != std::string::npos ? "Exclude" : "Include"; }

// The Events cell: the first ten events or groups, the total, and a warning for events known to be frequent.
std::string eventsCell(const ObjectiveRecord& record)
{
    const std::string& groups = record.groups;
    // With extendedEvents set, ids is the same text as groups, so the second block below is
    // skipped.
    const std::string& ids = record.extendedEvents ? record.groups : record.anyEventIds;
    if (groups.empty() && ids.empty()) return "";
    std::string text;
    std::size_t n = 0;
    bool frequent = false;
    const auto total = [&n] {
        return "<b> ... Total " + std::to_string(n) + (n == 1 ? " Event" : " Events") + "</b>";
    };
    if (!groups.empty()) {
        // A trailing "$" is stripped from each item, and an item that is "$" alone or ends up
        // empty is not counted.
        for (std::string piece : splitObjectiveItems(groups)) {
            if (piece == "$") continue;
            if (!piece.empty() && piece.back() == '$') piece.pop_back();
            if (piece.empty()) continue;
            // Whole names only: a name that merely contains a frequent one is not frequent.
            if (("," + frequentExEventList + ",").find("," + piece + ",") != std::string::npos) frequent = true;
            // Every item is counted but only the first ten are shown. With twelve groups and no
            // ids, ten names appear, followed by "... Total 12 Events".
            if (++n <= 10) text += htmlEscape(piece, true) + ",<br>";
        }
        // For a trace objective with ids, the total is written after the ids instead.
        if (record.extendedEvents || ids.empty()) text += total();
    }
    if (!record.extendedEvents && !ids.empty()) {
        // The ids text counts as one more item however many ids it lists, and "*" is shown as all
        // trace events instead of a total.
        ++n;
        text += htmlEscape(ids, true);
        text += ids == "*" ? "<b> ... All trace events</b>" : total();
    }
    if (frequent)
        text += " <p style=\"color:red\">Frequent Extended Event(s) found. Check user guide for more details</p>";
    return text;
}

// The shown status: an error beats every known state, then PENDING, CONNECTING and CONNECTED.
void statusCells(const std::vector<std::string>& statuses, std::string& status, std::string& errors,
                 std::string& errorClass)
{
    // The status starts empty. For {"CONNECTED","PENDING"}, CONNECTED is taken first and PENDING
    // then replaces it. For {"lost","CONNECTED"}, the status becomes ERROR and CONNECTED is
    // skipped.
    for (const std::string& s : statuses) {
        if (s == "CONNECTED" || s == "PENDING" || s == "CONNECTING") {
            if (status == "ERROR") continue;
            if (s == "CONNECTED" && (status == "PENDING" || status == "CONNECTING")) continue;
            if (s == "CONNECTING" && status == "PENDING") continue;
            status = s;
            errorClass.clear();
        } else {
            status = "ERROR";
            errorClass = "has-error";
            // Every unknown status adds its own list item, so all errors are listed even though
            // the status shows ERROR once.
            errors += "<li>" + htmlEscape(s, true) + "</li>";
        }
    }
}

}  // namespace

void WindowsMSSQLAgentWebSite::registerObjectivePages()
{
    // A generic lambda that takes any member handler pointer and serves it as HTML.
    const auto route = [this](const std::string& path, auto member) {
        addHandler(
            path,
            [this, member](const http::server::request& req, http::server::reply& rep,
                           const std::shared_ptr<Session>& session) { (this->*member)(req, rep, session); },
            "text/html");
    };
    route("/objective", &WindowsMSSQLAgentWebSite::handleObjectivePage);
    route("/setobjective", &WindowsMSSQLAgentWebSite::handleSetObjectivePage);
    route("/checkgroups", &WindowsMSSQLAgentWebSite::handleCheckGroupsPage);
    route("/ViewExEvents", &WindowsMSSQLAgentWebSite::handleViewExEventsPage);
    // Each entry maps a URL path to a file and its content type.
    for (const auto& [path, file, type] :
         {std::tuple{"/jstree_style.min.css", "jstree_style.min.css", "text/css"},
          std::tuple{"/jquery3.5.1.min.js", "jquery3.5.1.min.js", "text/javascript"},
          std::tuple{"/jstree.min.js", "jstree.min.js", "text/javascript"},
          std::tuple{"/throbber.gif", "throbber.gif", "image/gif"}, std::tuple{"/32px.png", "32px.png", "image/png"},
          std::tuple{"/40px.png", "40px.png", "image/png"}})
        addStatic(path, file, type);
}

std::string WindowsMSSQLAgentWebSite::clusterInstanceText()
{
    // Empty when not in cluster mode. Otherwise the result is the virtual server text and the
    // cluster instance name joined by a backslash.
    if (!service.isClusterMode()) return "";
    std::string virtualServer;
    service.findClusterSqlInstance(service.clusterInstanceName(), virtualServer);
    return virtualServer + "\\" + service.clusterInstanceName();
}

std::vector<std::uint16_t> WindowsMSSQLAgentWebSite::configuredPorts()
{
    // The port list is read from the MSSQLPortNumbers value of the Config section.
    return parsePortList(mssqlSettings_.getString(Cfg::Section::Config, "MSSQLPortNumbers"));
}

int WindowsMSSQLAgentWebSite::objectiveNumberOf(const std::string& rowKey, bool& persistent)
{
    // The row key counts as persistent if it contains the persistent section name anywhere.
    persistent = rowKey.find(persistentObjectiveSection) != std::string::npos;
    const std::size_t skip = persistent ? persistentObjectiveSection.size() : std::string("Objective").size();
    // Skips the prefix and parses the rest. "Objective12" skips 9 characters and gives 12. A key
    // no longer than the prefix, or one whose rest does not start with a digit, gives 0.
    if (rowKey.size() <= skip) return 0;
    return std::atoi(rowKey.c_str() + skip);
}

// Reads the ordinary objectives, then the persistent ones, into table rows. Every button rendered
// into a row is also pushed onto the form so a later post can be matched against it. The counts
// and the read-only flag travel as hidden fields.
Form WindowsMSSQLAgentWebSite::buildObjectiveList(std::string& scripts)
{
    Form form("Objective", "/objective");
    auto addOnlyPersist = hiddenField(attrAddOnlyPersist, "");
    std::string rows;
    int counts[2] = {0, 0};
    ObjectiveRecord record;
    for (const bool persistent : {false, true}) {
        const std::string& section = persistent ? persistentObjectiveSection : Cfg::Section::Objective;
        // A gap ends a section's list, as it ends the service's reading.
        for (int n = 1; service.readObjective(n, record, persistent); ++n) {
            // counts[0] holds the ordinary objectives and counts[1] the persistent ones, indexed
            // by the bool.
            ++counts[persistent];
            const std::string valueName = Cfg::objectiveValueName(static_cast<unsigned>(n));
            const std::string rowKey = (persistent ? persistentObjectiveSection : "Objective") + std::to_string(n);
            const bool readOnly = mssqlSettings_.isKeyReadOnly(section, valueName);
            // The field is overwritten on each row, so it ends with the read-only state of the
            // last objective read.
            addOnlyPersist->setValue(std::string(readOnly ? "1" : "0"));

            PageTemplate row(rowTemplate);
            const auto set = [&row](const std::string& name, const std::string& value) {
                row.setValue(name, value, PageTemplate::nextRender);
            };
            for (const auto& [placeholder, action] : {std::pair{"Delete", "Delete"}, std::pair{"Modify", "Modify"},
                                                      std::pair{"Check_Groups", "Check Groups"}}) {
                auto button = submitButton(rowKey, action);
                button->setDisabled(readOnly);
                // The button is marked disabled both in the field and in its rendered attributes,
                // and handleObjectivePage refuses a post of a disabled button.
                if (readOnly) button->setExtraAttributes("disabled");
                set(placeholder, button->render());
                form.fields.push_back(button);
            }
            char* end = nullptr;
            // A level that is not a number parses to 0.
            const long level = std::strtol(record.attributes.vexilAlertLevel.c_str(), &end, 10);
            const std::string criticality = auditPolicyActionText(static_cast<std::int32_t>(level));
            std::string status, errors, errorClass;
            // The status entry is looked up by the objective's raw value, and
            // getOrCreateObjectiveStatus creates one if none exists.
            statusCells(mssqlSettings_.getOrCreateObjectiveStatus(record.rawValue), status, errors, errorClass);

            set("Objective_GPO", policyTag(mssqlSettings_.getKeySource(section, valueName), false));
            set("Persistent", persistent ? "Yes" : "No");
            set("Instance", htmlEscape(record.sqlInstance, true));
            set("Type", record.extendedEvents ? "Extended Event" : "Trace<br><font color=\"RED\"><i>(Deprecated)</i></font>");
            set("Database", htmlEscape(record.database, true));
            set("CRITICALITY", criticality);
            set("Events", eventsCell(record));
            set("DB_Match_Type", matchTypeText(record.dbFilterType));
            set("DB_Match", htmlEscape(record.dbFilterList, true));
            set("User_Match_Type", matchTypeText(record.userMatchType));
            set("User_Match", htmlEscape(record.users, true));
            set("General_Match_Type", matchTypeText(record.generalMatchType));
            set("General_Match", htmlEscape(record.generalMatch, true));
            set("Objective_Status", htmlEscape(status, true));
            set("Objective_Errors", errors);
            set("Objective_Errors_CSS_Class", errorClass);
            rows += row.render();
        }
    }

    PageTemplate layout(listLayout);
    // With no objectives at all, the table body holds this sentence instead of rows.
    if (counts[0] + counts[1] == 0) rows = "<br>There are no current audit policies active.<br><br>";
    layout.setValue("OBJECTIVES", rows, PageTemplate::persistent);
    layout.setValue("GPODescription", renderPolicyLegend(), PageTemplate::persistent);
    form.fields.push_back(addOnlyPersist);
    form.fields.push_back(submitButton("ui_add_trace", actionAddTrace));
    form.fields.push_back(submitButton("ui_add_Ex_Event", actionAddExtendedEvent));
    // These counts are what handleObjectivePage copies into the session after a post.
    form.fields.push_back(hiddenField(attrObjectiveCount, std::to_string(counts[0])));
    form.fields.push_back(hiddenField(attrPersistCount, std::to_string(counts[1])));
    form.setLayout(layout);
    scripts = listScript;
    return form;
}

void WindowsMSSQLAgentWebSite::handleObjectivePage(const http::server::request& req, http::server::reply& rep,
                                                   const std::shared_ptr<Session>& session)
{
    // Level 2 notifications are rebuilt on each visit, so a stale notice of that level does not
    // linger.
    reportCoreStatus();
    notifications.removeLevel(2);
    if (settings.localObjectivesIgnored())
        notifications.addMessage("Local registry audit policies were found and ignored due to GPO audit policies", 2,
                                 false);
    std::string scripts;
    Form form = buildObjectiveList(scripts);
    // Storing the form in the session is what lets the next post be matched against the buttons
    // this render produced.
    const auto show = [&] {
        const std::string html = form.render();
        session->setAttribute("Form", form);
        rep.content = renderMainPage(session, html, scripts);
    };
    // A GET only shows the list.
    if (req.method != http::server::method_post) return show();

    auto stored = pages::storedForm(*session, form.name);
    // The stored form must be this page's own, with the same action. Otherwise the session is
    // reported invalid and the list is shown again.
    if (!stored || stored->action != form.action) {
        VLOG(Severity::error, "Web") << "bad_any_cast Exception: no objective list form in the session";
        notifications.setMessage(pages::sessionInvalid, 2);
        return show();
    }
    try {
        Form posted = *stored;
        // The values the page computed, read before the post can overwrite the shared fields.
        std::map<std::string, std::string> kept;
        for (const std::string& name : {attrObjectiveCount, attrPersistCount, attrAddOnlyPersist})
            kept[name] = posted.findField(name)->getValue();
        // fill() may overwrite the hidden fields, so their computed values were saved just above
        // and are the ones put into the session.
        posted.fill(req);
        posted.validate();
        for (const auto& [name, value] : kept) session->setAttribute(name, value);
        const std::shared_ptr<Field> clicked = posted.clickedButton;
        // A post with no recognised button clicked just redraws the list.
        if (!clicked) return show();
        const std::string action = clicked->getValue();
        const std::string rowKey = clicked->getName();
        // A button the page rendered disabled (a policy sets the objective) was posted by hand.
        if (clicked->disabled) throw ValidationException("This audit policy is set by a policy and cannot be changed");
        // Delete finishes here and falls through to the redirect, so a reload does not post it
        // again.
        if (action == "Delete") {
            deleteObjective(rowKey);
        } else if (action == actionModify || action == actionCheckGroups) {
            session->setAttribute(attrObjectiveName, rowKey);
            session->setAttribute(attrAction, action);
            if (action == actionModify) session->setAttribute(attrAddRetry, std::string("false"));
            // The editor and the group check read the row key and the action from the session.
            rep.redirect(action == actionModify ? "/setobjective" : "/checkgroups");
            return;
        } else if (action == actionAddTrace || action == actionAddExtendedEvent) {
            session->setAttribute(attrAction, action);
            session->setAttribute(attrAddRetry, std::string("false"));
            rep.redirect("/setobjective");
            return;
        } else {
            return show();
        }
    } catch (const ValidationException& e) {
        VLOG(Severity::error, "Web") << "ValidationException: " << e.what();
        notifications.setMessage(e.what(), 4);
    }
    // Reached after a delete or a refused post, and any message waits in the notifications.
    rep.redirect("/objective");
}

// Deletion happens under objectiveEditMutex_. The key must still exist and its status must not be
// CONNECTING. After the objective is removed, its status entry goes, the settings are saved,
// pushed to the remote nodes and reloaded, in that order.
void WindowsMSSQLAgentWebSite::deleteObjective(const std::string& rowKey)
{
    bool persistent = false;
    const int number = objectiveNumberOf(rowKey, persistent);
    // A row key whose number parses to 0 or less is refused before any settings are touched.
    if (number <= 0) throw ValidationException("Invalid Audit Policy number given for deletion");
    const std::string& section = persistent ? persistentObjectiveSection : Cfg::Section::Objective;
    const std::string valueName = Cfg::objectiveValueName(static_cast<unsigned>(number));
    {
        std::lock_guard lock(objectiveEditMutex_);
        if (!mssqlSettings_.hasKey(section, valueName))
            throw ValidationException("Cannot read objective, please try again");
        const std::string value = mssqlSettings_.getString(section, valueName);
        if (mssqlSettings_.objectiveStatusContains(value, "CONNECTING"))
            throw ValidationException("An audit policy cannot be deleted during connecting state");
        // Every later objective moves up one number, however many there are.
        service.removeObjective(section, static_cast<unsigned>(number));
        mssqlSettings_.removeObjectiveStatus(value);
        // The save comes before the push so the nodes get the objective list as it is after the
        // removal, and load() then rereads what was saved.
        mssqlSettings_.save();
        service.pushSettingsToRemoteNodes();
        mssqlSettings_.load();
    }
    // The pending flag and the message are set outside the lock, once the deletion has succeeded.
    setConfigPending(true);
    VLOG(Severity::warning, "---") << "Audit Policy deleted successfully : agent restart required to apply changes";
    notifications.setMessage(deletedMessage, 0);
}

}  // namespace Vexil
