// The two forms of the audit policy editor (SQL Trace and Extended Events), the instances the Extended Events form
// offers, and the reading of an Extended Events selection back from a posted form.

#include "web/mssql/WindowsMSSQLAgentWebSite.h"

#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "common/System.h"
#include "common/UnicodeText.h"
#include "settings/ObjectiveRecord.h"
#include "web/mssql/MSSQLConsoleService.h"
#include "settings/NonEmptyValidator.h"
#include "web/mssql/ObjectivePageSupport.h"

#include <boost/algorithm/string/replace.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

// Builds the two audit policy editor forms from an ObjectiveRecord and an EditTarget, and turns a
// posted Extended Events selection back into the objective's groups text. Each builder starts from
// a layout string whose @@@name@@@ placeholders are filled in two ways: fixed texts are replaced
// up front, and the remaining placeholders are filled by Form fields pushed in a set order. That
// order is the connection fields, then the form's own event fields, then the match fields, then
// the closing fields. The Extended Events form asks the service for local instances, gives each
// category a script array, and passes the stored groups text to buildExEventTrees.
// readSelectedExEvents writes that same groups layout back: category names, then two tree
// selections each led by "$,".
VEXIL_FILE_LOGGER();

namespace Vexil {

using namespace objectives;

namespace {

// Form manipulations shared by both forms; every value it handles comes from the page itself.
constexpr const char* pageScript =
    "<script>\r\n"
    "// Form manipulations (enable, disable, prefill) depending on related fields.\r\n"
    "$(function () {\r\n"
    "  var level = $('#VexilAlertLevel');\r\n"
    "  function levelClass() { level.attr('class', level.find('option:selected').attr('class') || ''); }\r\n"
    "  level.on('change', levelClass); levelClass();\r\n"
    "  function loginType() {\r\n"
    "    var user = $('input[name=str_sqldb_login_type]:checked').val() === 'Login_User';\r\n"
    "    $('#str_sqldb_username, #str_sqldb_password').prop('disabled', !user);\r\n"
    "  }\r\n"
    "  $('input[name=str_sqldb_login_type]').on('change', loginType); loginType();\r\n"
    "  function dataManipulation() {\r\n"
    "    $('#str_eventid_match_including_select')\r\n"
    "      .prop('disabled', !$('#str_eventid_match_data_manipulation').is(':checked'));\r\n"
    "  }\r\n"
    "  $('#str_eventid_match_data_manipulation').on('change', dataManipulation); dataManipulation();\r\n"
    "  function anyEvents() {\r\n"
    "    var text = $('#str_eventid_text');\r\n"
    "    if ($('#str_eventid_match_any_events').is(':checked')) {\r\n"
    "      text.prop('disabled', false); if (text.val() === '') text.val('*');\r\n"
    "    } else { text.val('').prop('disabled', true); }\r\n"
    "  }\r\n"
    "  $('#str_eventid_match_any_events').on('change', anyEvents); anyEvents();\r\n"
    "});\r\n"
    "</script>\r\n";

// Rows shared by both layouts; @@@KIND@@@ and @@@INSTANCE_HELP@@@ are replaced with plain text per
// form, and every other placeholder here names a field that addConnectionFields pushes.
constexpr const char* connectionRows =
    "<tr><td>Make the @@@KIND@@@ Persistent<br><small>The @@@KIND@@@ will be stored separate from the standard "
    "@@@KIND@@@ list</small></td><td>@@@dw_persistent@@@</td></tr>\r\n"
    "<tr><td>Identify the MS SQL instance to be monitored<br><small>@@@INSTANCE_HELP@@@</small></td>"
    "<td>@@@str_sqldb_instance@@@</td></tr>\r\n"
    "<tr><td>Identify the database to connect to</td><td>@@@str_sqldb_database@@@</td></tr>\r\n"
    "<tr><td>Database authentication method</td><td>@@@str_sqldb_login_type@@@</td></tr>\r\n"
    "<tr><td>Specify username for authentication to the database</td><td>@@@str_sqldb_username@@@</td></tr>\r\n"
    "<tr><td>Specify password for authentication to the database</td><td>@@@str_sqldb_password@@@</td></tr>\r\n"
    "<tr><td>Specify Database filter<br><small>Enter exact database name(s), comma separated. To apply @@@KIND@@@ "
    "to all databases leave this blank. Wildcards not accepted.</small></td>"
    "<td>@@@str_sqldb_filter_type@@@ @@@str_sqldb_filter_val@@@</td></tr>\r\n";

// Closing rows shared by both forms. @@@Criticalities@@@ is filled by addClosingFields through
// layout.setValue rather than by a field, and the table ends here, so these rows must come last in
// the concatenation.
constexpr const char* matchRows =
    "<tr><td>Client Identifying Data Scrubbing<br><small>CID Scrubbing will remove any potentially sensitive data "
    "from the audit stream</small></td><td>@@@str_cid_scrub@@@</td></tr>\r\n"
    "<tr><td>Select the General Match Type</td><td>@@@str_event_match_type@@@</td></tr>\r\n"
    "<tr><td>General Search Term<br><small>Wildcards accepted</small></td><td>@@@str_general_match@@@ "
    "@@@str_general_match_regex@@@ Regular expression</td></tr>\r\n"
    "<tr><td>Select the User Match Type</td><td>@@@str_user_match_type@@@<br>@@@str_user_match_trace@@@ "
    "@@@USER_FILTER_LABEL@@@<br>@@@str_service_acct_ex@@@ Do NOT audit the Service Account</td></tr>\r\n"
    "<tr><td>User Search Term<br><small>User Names, comma separated. Wildcards accepted</small></td>"
    "<td>@@@str_user_match@@@</td></tr>\r\n"
    "@@@Criticalities@@@\r\n"
    "</table>\r\n"
    "@@@objective_count@@@@@@persist_objective_count@@@\r\n"
    "<p>@@@ui_ChangeConfiguration@@@ @@@ui_reset@@@</p>\r\n";

// SQL Trace event rows; the Data Manipulation and Any events boxes are the ones pageScript watches
// to enable or disable their dependent fields.
constexpr const char* traceEventRows =
    "<tr><td>Identify the high level event</td><td>@@@str_eventid_match_logon_logoff@@@ Logon or Logoff<br>"
    "@@@str_eventid_match_account_administration@@@ Account Administration<br>"
    "@@@str_eventid_match_database_object_access@@@ Database Object Access<br>"
    "@@@str_eventid_match_query_tracking@@@ Query Tracking</td></tr>\r\n"
    "<tr><td>Use of user rights</td><td>@@@str_eventid_match_data_definition@@@ Data Definition<br>"
    "@@@str_eventid_match_privileges@@@ Privileges<br>"
    "@@@str_eventid_match_data_manipulation@@@ Data Manipulation =&gt; "
    "@@@str_eventid_match_including_select@@@ Including SELECT</td></tr>\r\n"
    "<tr><td>Others</td><td>@@@str_eventid_match_exception_reporting@@@ Exception Reporting<br>"
    "@@@str_eventid_match_any_events@@@ Any events</td></tr>\r\n"
    "<tr><td>Event ID Search Term<br><small>Optional, Comma separated: only used by the 'Any Event' setting "
    "above</small></td><td>@@@str_eventid_text@@@</td></tr>\r\n";

// Extended Events rows; @@@selected_group_events@@@ is the disabled TextArea that
// handleCheckboxClicked rewrites, and the two JSTREE placeholders are left for buildExEventTrees
// or for the error notice.
constexpr const char* exEventRows =
    "<tr><td>Select Group Extended Events</td><td>Identify the high level event<br>"
    "@@@str_eventid_match_logon_logoff@@@ Logon or Logoff<br>"
    "@@@str_eventid_match_account_administration@@@ Account Administration<br>"
    "@@@str_eventid_match_database_object_access@@@ Database Object Access<br>"
    "@@@str_eventid_match_query_tracking@@@ Query Tracking<br>Use of user rights<br>"
    "@@@str_eventid_match_data_definition@@@ Data Definition<br>@@@str_eventid_match_privileges@@@ Privileges<br>"
    "@@@str_eventid_match_data_manipulation@@@ Data Manipulation<br>Others<br>"
    "@@@str_eventid_match_exception_reporting@@@ Exception Reporting<br>@@@selected_group_events@@@</td></tr>\r\n"
    "<tr><td>Select Channel Extended Events</td><td><b>@@@CHANNEL_EVENTS_STATS@@@</b><br>"
    "@@@JSTREE_CHANNEL_EVENTS@@@</td></tr>\r\n"
    "<tr><td>Select Category Extended Events</td><td><b>@@@CATEGORY_EVENTS_STATS@@@</b><br>"
    "@@@JSTREE_CATEGORY_EVENTS@@@</td></tr>\r\n";

// Concatenates header, connection rows, trace event rows and match rows into one string, then
// swaps the per-form texts in before the string becomes a PageTemplate.
std::string traceLayout()
{
    std::string layout(std::string(
        "<header class=\"main-header\"><h1><i class=\"fa fa-fw fa-chevron-right\"></i> Audit Policy Configuration"
        "</h1></header>\r\n<p>The following parameters of the VEXIL audit policy may be set:</p>\r\n"
        "<table class=\"no-head objective-configuration-table\">\r\n") +
                       connectionRows + traceEventRows + matchRows);
    // The fixed texts go in by replacement: the placeholders of the fields stay for the form's rendering.
    boost::algorithm::replace_all(layout, "@@@KIND@@@", "audit policy");
    boost::algorithm::replace_all(
        layout, "@@@INSTANCE_HELP@@@",
        "Enter exact MS SQL instance name with '.\\' prefix. To apply audit policy to all instances enter (all); "
        "whereas (local) refers to default MS SQL server instance name i.e. 'MSSQLSERVER'. See 'Enumerate "
        "Databases' link to find MS SQL instances on this machine.");
    boost::algorithm::replace_all(layout, "@@@USER_FILTER_LABEL@@@", "Apply user filter directly to the trace");
    return layout;
}

// Each category adds an array entry ['checkBoxId', @@@categoryName@@@], and
// buildExEventObjectiveForm later fills that placeholder with the category's events as a JSON
// array. In the browser, handleCheckboxClicked then lists one event per line for every checked
// box.
std::string exEventLayout()
{
    std::string categoryScript =
        "<script>\r\nvar categoryEvents = [\r\n";
    for (const ExtendedEventsCategory& c : extendedEventsCategories())
        categoryScript += "  ['" + c.checkBox + "', @@@" + c.name + "@@@],\r\n";
    categoryScript +=
        "];\r\n"
        "function handleCheckboxClicked() {\r\n"
        "  var preview = '';\r\n"
        "  for (var i = 0; i < categoryEvents.length; ++i)\r\n"
        "    if (document.getElementById(categoryEvents[i][0]).checked)\r\n"
        "      for (var j = 0; j < categoryEvents[i][1].length; ++j) preview += categoryEvents[i][1][j] + '\\r\\n';\r\n"
        "  document.getElementById('selected_group_events').value = preview;\r\n"
        "}\r\n</script>\r\n";
    std::string layout(std::string(
        "<link rel=\"stylesheet\" href=\"/jstree_style.min.css\">\r\n"
        "<header class=\"main-header\"><h1><i class=\"fa fa-fw fa-chevron-right\"></i> Objectives Configuration"
        "</h1></header>\r\n<p>The following parameters of the VEXIL objective may be set:</p>\r\n"
        "<table class=\"no-head objective-configuration-table\">\r\n") +
                       connectionRows + exEventRows + matchRows + categoryScript);
    boost::algorithm::replace_all(layout, "@@@KIND@@@", "objective");
    boost::algorithm::replace_all(layout, "@@@INSTANCE_HELP@@@",
                                  "The MS SQL instance on this machine the objective audits.");
    boost::algorithm::replace_all(
        layout, "@@@USER_FILTER_LABEL@@@",
        "Apply user filter directly to the extended event session <b> - Strongly Recommended</b>");
    return layout;
}

// Shared constructors that set a field's initial value in one call; checkBox stores "1" or "0",
// which readSelectedExEvents later compares with getIntValue() == 1.
std::shared_ptr<TextField> textField(const std::string& name, std::uint32_t maxLength, const std::string& value)
{
    auto field = std::make_shared<TextField>(name, 0, maxLength);
    field->setValue(value);
    return field;
}

std::shared_ptr<RadioGroup> radioGroup(const std::string& name,
                                       std::vector<std::pair<std::string, std::string>> options,
                                       const std::string& value)
{
    auto group = std::make_shared<RadioGroup>(name);
    group->options = std::move(options);
    group->setValue(value);
    return group;
}

std::shared_ptr<CheckBox> checkBox(const std::string& name, bool checked)
{
    auto box = std::make_shared<CheckBox>(name);
    box->setValue(std::string(checked ? "1" : "0"));
    return box;
}

std::shared_ptr<HiddenField> hidden(const std::string& name, const std::string& value)
{
    auto field = std::make_shared<HiddenField>(name);
    field->setValue(value);
    return field;
}

// Substring test, so any stored type containing "Exclude" maps to the Exclude option and every
// other value, empty included, maps to Include at the call sites that use it.
bool isExclude(const std::string& type) { return type.find("Exclude") != std::string::npos; }

// Items of a comma-separated text, as a JSON array of strings or as lines. The texts are the fixed category lists.
std::string jsonStringList(const std::string& text, bool json)
{
    std::string out = json ? "[" : "";
    for (const std::string& item : splitObjectiveItems(text)) out += json ? "\"" + item + "\"," : item + "\n";
    if (json && out.back() == ',') out.pop_back();
    return json ? out + "]" : out;
}

// The connection part shared by both forms (fields 1 and 3 to 8; the instance field is the caller's).
void addConnectionFields(Form& form, const ObjectiveRecord& record, const WindowsMSSQLAgentWebSite::EditTarget& target,
                         NotificationArea& notifications, const std::string& persistMessage,
                         const std::shared_ptr<Field>& instance)
{
    auto persistent = checkBox("dw_persistent", target.persistent);
    // Adding while only persistent entries are allowed: level-2 messages are dropped for the given
    // one, and the box is forced on.
    if (target.isAdd && target.persistentOnly) {
        notifications.removeLevel(2);
        notifications.addMessage(persistMessage, 2, false);
        persistent->setValue(std::string("1"));
    }
    // Read-only where the store decides: a box rendered disabled is still posted, and the save ignores it.
    if (!target.isAdd || target.persistentOnly) persistent->setDisabled(true);
    form.fields.push_back(persistent);
    form.fields.push_back(instance);
    form.fields.push_back(textField("str_sqldb_database", 772, record.database));
    // Any login type other than "Login_User" is treated as service credentials, and the username
    // is then blanked as well as disabled.
    const bool userLogin = record.loginType == "Login_User";
    form.fields.push_back(radioGroup("str_sqldb_login_type",
                                     {{"Login_Local", "Use service credentials"},
                                      {"Login_User", "Specify username and password"}},
                                     userLogin ? "Login_User" : "Login_Local"));
    auto user = textField("str_sqldb_username", 512, userLogin ? record.loginUser : "");
    // The stored password never goes to the browser: a placeholder stands for it.
    auto password = textField("str_sqldb_password", 255,
                              userLogin && !target.keptPassword.empty() ? AgentWebSite::storedSecretPlaceholder : "");
    password->setPasswordMode();
    user->setDisabled(!userLogin);
    password->setDisabled(!userLogin);
    form.fields.push_back(user);
    form.fields.push_back(password);
    // An empty stored filter type leaves both radio options unselected, unlike the match types
    // below, which fall back to Include.
    form.fields.push_back(radioGroup("str_sqldb_filter_type", {{"Include", "Include"}, {"Exclude", "Exclude"}},
                                     record.dbFilterType.empty() ? "" : isExclude(record.dbFilterType) ? "Exclude"
                                                                                                       : "Include"));
    form.fields.push_back(textField("str_sqldb_filter_val", 512, record.dbFilterList));
}

// Pushes the match fields in layout order; the general and user search terms must be non-empty,
// which is why newObjectiveRecord starts both at "*".
void addMatchFields(Form& form, const ObjectiveRecord& record)
{
    form.fields.push_back(checkBox("str_cid_scrub", record.scrubLiterals != 0));
    form.fields.push_back(radioGroup("str_event_match_type", {{"Include", "Include"}, {"Exclude", "Exclude"}},
                                     isExclude(record.generalMatchType) ? "Exclude" : "Include"));
    auto general = textField("str_general_match", 1024, record.generalMatch);
    general->validators.push_back(std::make_shared<NonEmptyValidator>());
    form.fields.push_back(general);
    form.fields.push_back(checkBox("str_general_match_regex", record.generalMatchRegex != 0));
    form.fields.push_back(radioGroup("str_user_match_type", {{"Include", "Include"}, {"Exclude", "Exclude"}},
                                     isExclude(record.userMatchType) ? "Exclude" : "Include"));
    form.fields.push_back(checkBox("str_user_match_trace", record.userMatchTrace != 0));
    form.fields.push_back(checkBox("str_service_acct_ex", record.excludeServiceAccount != 0));
    auto users = textField("str_user_match", 512, record.users);
    users->validators.push_back(std::make_shared<NonEmptyValidator>());
    form.fields.push_back(users);
}

// The alert levels, the hidden counts and the buttons; the layout takes the criticality row.
void addClosingFields(Form& form, const ObjectiveRecord& record, const WindowsMSSQLAgentWebSite::EditTarget& target,
                      PageTemplate& layout)
{
    const ObjectiveAttributes& a = record.attributes;
    layout.setValue("Criticalities",
                    AgentWebSite::renderCriticalityRow(form, a.vexilAlertLevel, a.syslogAlertLevel, a.cefAlertLevel,
                                                       a.leefAlertLevel),
                    PageTemplate::persistent);
    form.fields.push_back(hidden("objective_count", target.isAdd ? "" : std::to_string(target.number)));
    form.fields.push_back(hidden("persist_objective_count", target.isAdd ? "" : std::to_string(target.number)));
    auto submit = std::make_shared<Button>(Button::submit, "ui_ChangeConfiguration");
    submit->setValue(std::string("Change Configuration"));
    auto reset = std::make_shared<Button>(Button::reset, "ui_reset");
    reset->setValue(std::string("Reset Form"));
    form.fields.push_back(submit);
    form.fields.push_back(reset);
    form.fields.push_back(hidden("addObjective", target.isAdd ? "1" : "0"));
}

}  // namespace

// Defaults for a new objective. In cluster mode the instance is the cluster's text; otherwise the
// Extended Events form gets an empty instance, which its builder replaces with the first instance
// offered, and the trace form gets "(local)". The user filter is applied to the session only for
// Extended Events.
ObjectiveRecord WindowsMSSQLAgentWebSite::newObjectiveRecord(bool extendedEvents)
{
    ObjectiveRecord record;
    // The Extended Events form offers this host's instances and shows the first of them for a new objective.
    record.sqlInstance = service.isClusterMode() ? clusterInstanceText() : extendedEvents ? "" : "(local)";
    record.database = "master";
    record.loginType = "Login_Local";
    record.generalMatch = "*";
    record.generalMatchType = "Include";
    record.users = "*";
    record.userMatchType = "Include";
    record.userMatchTrace = extendedEvents ? 1 : 0;
    return record;
}

// Builds the SQL Trace form; scripts receives the page script without jstree.
Form WindowsMSSQLAgentWebSite::buildTraceObjectiveForm(const ObjectiveRecord& record, const EditTarget& target,
                                                       std::string& scripts)
{
    Form form("Objective", "/setobjective");
    PageTemplate layout(traceLayout());
    auto instance = textField("str_sqldb_instance", 260, record.sqlInstance);
    // In cluster mode the instance is fixed: the cluster's text when adding, the stored one when
    // editing. Its width is the text length plus 5, so a 20-character name gives size=25.
    if (service.isClusterMode()) {
        instance->setValue(target.isAdd ? clusterInstanceText() : record.sqlInstance);
        instance->setDisabled(true);
        instance->setExtraAttributes("size=" + std::to_string(instance->getValue().size() + 5));
    }
    VLOG(Severity::error, "Web") << "str_sqldb_instance : " << instance->getValue();
    addConnectionFields(form, record, target, notifications,
                        "GPO audit policies are active so only persistent audit policies can be added locally",
                        instance);

    // The group boxes, checked by the group names the reader found (whole names of its list).
    const std::vector<std::string> groups = splitObjectiveItems(record.groups);
    const auto hasGroup = [&groups](const std::string& name) {
        return std::find(groups.begin(), groups.end(), name) != groups.end();
    };
    // Each box is checked when the trace group bound to its field name appears among the record's
    // groups; if several groups share a field name, the last one in traceEventGroups() decides.
    for (const char* name : {"str_eventid_match_logon_logoff", "str_eventid_match_account_administration",
                             "str_eventid_match_database_object_access", "str_eventid_match_query_tracking",
                             "str_eventid_match_data_definition", "str_eventid_match_privileges",
                             "str_eventid_match_data_manipulation"}) {
        bool checked = false;
        for (const TraceEventGroup& group : traceEventGroups())
            if (group.checkBox == std::string(name)) checked = hasGroup(group.name);
        form.fields.push_back(checkBox(name, checked));
    }
    // Including SELECT can be checked only together with the DML group; without it the box is
    // rendered with a disabled attribute, and pageScript keeps that state in step with the Data
    // Manipulation box.
    const bool dml = hasGroup("User_Right_DML_Events");
    auto select = checkBox("str_eventid_match_including_select", dml && record.includeSelect != 0);
    if (!dml) select->setExtraAttributes(" disabled");
    form.fields.push_back(select);
    form.fields.push_back(checkBox("str_eventid_match_exception_reporting", hasGroup("Error_Events")));
    // An objective with the free id list keeps it: the reader finds it before the list's bar.
    const bool any = hasGroup(anyEventGroupName) || !record.anyEventIds.empty();
    form.fields.push_back(checkBox("str_eventid_match_any_events", any));
    // An enabled Any events box with no stored ids shows "*", matching what pageScript prefills in
    // the browser.
    auto ids = textField("str_eventid_text", 38400, any ? (record.anyEventIds.empty() ? "*" : record.anyEventIds) : "");
    ids->setDisabled(!any);
    form.fields.push_back(ids);
    addMatchFields(form, record);
    addClosingFields(form, record, target, layout);
    form.setLayout(layout);
    scripts = objectiveFormScripts(false);
    return form;
}

// Builds the Extended Events form. listLocalInstances can throw ValidationException before any
// field exists, and scripts receives the page script plus jstree.
Form WindowsMSSQLAgentWebSite::buildExEventObjectiveForm(const ObjectiveRecord& record, const EditTarget& target,
                                                         std::string& scripts)
{
    Form form("Objective", "/setobjective");
    PageTemplate layout(exEventLayout());
    auto instance = std::make_shared<ComboBox>("str_sqldb_instance");
    const std::string defaultInstance = listLocalInstances(*instance, true);
    // The objective's own instance when this host still offers it, else the first one offered.
    std::string shown = defaultInstance;
    // Compares case-folded names. When adding, the first offered instance is always kept; when
    // editing, the last matching option wins.
    for (const auto& option : instance->options)
        if (!target.isAdd && foldCase(option.first) == foldCase(record.sqlInstance)) shown = option.first;
    instance->setValue(shown);
    if (service.isClusterMode()) {
        instance->setDisabled(true);
        instance->setExtraAttributes("size=" + std::to_string(shown.size() + 5));
    }
    addConnectionFields(form, record, target, notifications,
                        "GPO objectives are active so only persistent objectives can be added locally", instance);

    // Only the text before the first '$' holds checked category names; the rest belongs to the two
    // trees, in the layout readSelectedExEvents writes.
    const std::string checkedLabels = record.groups.substr(0, record.groups.find('$'));
    const std::vector<std::string> labels = splitObjectiveItems(checkedLabels);
    std::string preview;
    // The boxes in ascending order of their field names, as the page lays them out.
    std::vector<const ExtendedEventsCategory*> byField;
    for (const ExtendedEventsCategory& c : extendedEventsCategories()) byField.push_back(&c);
    // Sorted by checkbox field name as a plain string comparison, so the push order follows the
    // names and not the order of extendedEventsCategories().
    std::sort(byField.begin(), byField.end(), [](auto* a, auto* b) { return a->checkBox < b->checkBox; });
    for (const ExtendedEventsCategory* c : byField) {
        const bool checked = std::find(labels.begin(), labels.end(), c->name) != labels.end();
        auto box = checkBox(c->checkBox, checked);
        box->setExtraAttributes("onclick=\"handleCheckboxClicked()\"");
        form.fields.push_back(box);
        // Fills the category's @@@name@@@ entry in the script array, so the browser preview and
        // the server preview list the same events.
        layout.setValue(c->name, jsonStringList(c->defaultEvents, true), PageTemplate::persistent);
        // The server-side preview holds one line per default event of every checked category, so
        // the disabled area is correct before any click.
        if (checked) preview += jsonStringList(c->defaultEvents, false);
    }
    auto previewArea = std::make_shared<TextArea>("selected_group_events", 40, 5);
    previewArea->setValue(preview);
    previewArea->setDisabled(true);
    form.fields.push_back(previewArea);
    addMatchFields(form, record);
    addClosingFields(form, record, target, layout);
    // The trees of the instance the objective names (the first offered one for a new objective).
    const bool answered = buildExEventTrees(form, layout, shown, target.isAdd ? "" : record.groups);
    // When the instance does not answer, a red notice takes the channel tree's place on the page.
    if (!answered) {
        layout.setValue("JSTREE_CHANNEL_EVENTS",
                        "<p style=\"color:red\">The SQL Server instance did not answer: its Extended Events cannot "
                        "be shown.</p>",
                        PageTemplate::persistent);
        form.setLayout(layout);
    }
    scripts = objectiveFormScripts(true);
    return form;
}

// The shared form script always comes first; the jstree library is added only for the Extended
// Events form.
std::string WindowsMSSQLAgentWebSite::objectiveFormScripts(bool extendedEvents)
{
    return std::string(pageScript) + (extendedEvents ? "<script src=\"/jstree.min.js\"></script>\r\n" : "");
}

// Fills select with pairs of instance text and host-qualified name and returns the first text.
// With instances {MSSQLSERVER, SALES} on host1 it gives ("(local)","host1\MSSQLSERVER"),
// (".\SALES","host1\SALES"), then ("(all)","(all)") when withAll, and returns "(local)".
std::string WindowsMSSQLAgentWebSite::listLocalInstances(ComboBox& select, bool withAll)
{
    const std::set<std::string> names = service.sqlInstances();
    // No instances means the page cannot be built, so the caller gets a ValidationException
    // instead of an empty list.
    if (names.empty())
        throw ValidationException("Failed to enumerate SQL Server instances. Make sure VexilMSSQL service account "
                                  "has proper admin rights on this machine");
    // In cluster mode the cluster text is the only option, and the host name is never looked up.
    if (service.isClusterMode()) {
        const std::string text = clusterInstanceText();
        select.options.emplace_back(text, text);
        return text;
    }
    const std::string host = getFqdn();
    if (host == "localhost.localdomain")
        throw ValidationException("Failed to get hostname. Make sure VexilMSSQL service account has proper admin "
                                  "rights on this machine : error code " +
                                  std::to_string(errno));
    for (const std::string& name : names)
        select.options.emplace_back(name == "MSSQLSERVER" ? "(local)" : ".\\" + name, host + "\\" + name);
    // "(all)" is offered only with two or more instances, and after the real ones, so front()
    // stays a real instance.
    if (withAll && names.size() > 1) select.options.emplace_back("(all)", "(all)");
    return select.options.front().first;
}

// Keeps the comma-joined items that do not start with a number. For "12,sql_batch_completed", "12"
// parses and is dropped, and the result is "sql_batch_completed".
std::string WindowsMSSQLAgentWebSite::selectedEventNames(const std::string& ids)
{
    std::string kept;
    for (const std::string& item : splitObjectiveItems(ids)) {
        const char* start = item.c_str();
        char* end = nullptr;
        std::strtod(start, &end);
        // Group nodes have numeric ids; an item read as a number from its start is one of them.
        if (end != start) continue;
        kept += (kept.empty() ? "" : ",") + item;
    }
    return kept;
}

// Builds the groups text as checked category names, then "$," plus the channel tree's events, then
// "$," plus the category tree's events. For example: "A,B$,x,y$,". count is added to, not reset,
// so the caller sets its start value.
std::string WindowsMSSQLAgentWebSite::readSelectedExEvents(const Form& form, std::size_t& count)
{
    std::string result;
    for (const ExtendedEventsCategory& c : extendedEventsCategories()) {
        const auto box = form.findField(c.checkBox);
        if (!box || box->getIntValue() != 1) continue;
        if (!result.empty()) result += ",";
        result += c.name;
        // A category counts its default events as commas plus one, so "a,b,c" adds 3.
        count += static_cast<std::size_t>(std::count(c.defaultEvents.begin(), c.defaultEvents.end(), ',')) + 1;
    }
    for (const char* tree : {"SELECTED_NODES_IDS_jstreeExEventsChannels", "SELECTED_NODES_IDS_jstreeExEventsCategories"}) {
        // The separator is written before the missing or empty check, so both tree sections are
        // always present and the '$' split on reading always finds them.
        result += "$,";
        const auto field = form.findField(tree);
        if (!field || field->getValue().empty()) continue;
        const std::string names = selectedEventNames(field->getValue());
        result += names;
        // Only events count: a selection of group nodes alone selects nothing.
        count += splitObjectiveItems(names).size();
    }
    return result;
}

}  // namespace Vexil
