// The audit policy editor ("/setobjective"): shows the trace or Extended Events form for a new objective or for
// the one the list handed over, and stores a posted form as the objective's value.
//
// What a post stores to (add or modify, which number, which section) is fixed in the session when the form is
// built; a post can change the objective's settings, never its place.

#include "web/mssql/WindowsMSSQLAgentWebSite.h"

#include "collector/CSQLConnector.h"
#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "settings/ObjectiveRecord.h"
#include "web/mssql/MSSQLConsoleService.h"
#include "settings/ObjectiveValue.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"
#include "web/agent/PageSupport.h"
#include "web/mssql/ObjectivePageSupport.h"
#include "web/server/reply.h"
#include "web/server/request.h"
#include "web/site/Session.h"

#include <cstdio>
#include <stdexcept>

VEXIL_FILE_LOGGER();

namespace Vexil {

using namespace objectives;

namespace {

// A user match text longer than this is cut. The same number appears in the warning that
// postEditor shows.
constexpr std::size_t userMatchLimit = 256;

// The trace groups in the order a stored list names them: the high-level boxes, then the user-rights boxes, each
// by ascending field name, then the exception and any-event boxes.
const std::pair<const char*, const char*> traceGroupBoxes[] = {
    {"str_eventid_match_account_administration", "User_Group_Management_Events"},
    {"str_eventid_match_database_object_access", "Object_Events"},
    {"str_eventid_match_logon_logoff", "Logon_Logoff"},
    {"str_eventid_match_query_tracking", "SQL_Events"},
    {"str_eventid_match_data_definition", "User_Right_DDL_Events"},
    {"str_eventid_match_data_manipulation", "User_Right_DML_Events"},
    {"str_eventid_match_privileges", "User_Right_Priv_Events"},
    {"str_eventid_match_exception_reporting", "Error_Events"},
    {"str_eventid_match_any_events", "Any_Event"}};

std::string value(const Form& form, const std::string& name)
{
    // A missing field reads as empty text, so callers need not check whether the form has the
    // field.
    const auto field = form.findField(name);
    return field ? field->getValue() : std::string();
}

bool checked(const Form& form, const std::string& name)
{
    const auto field = form.findField(name);
    // A box counts as checked only when its integer value is exactly 1. A missing field counts as
    // unchecked.
    return field && field->getIntValue() == 1;
}

// A choice the page offers; anything else was posted by hand.
std::string choice(const Form& form, const std::string& name, std::initializer_list<const char*> allowed,
                   bool emptyAllowed)
{
    const std::string text = value(form, name);
    // An empty value passes only where the caller allows it, for example the database filter type.
    if (text.empty() && emptyAllowed) return text;
    // The match is exact and case-sensitive: "include" is refused where "Include" is offered.
    for (const char* option : allowed)
        if (text == option) return text;
    throw ValidationException("Invalid value for " + name);
}

// Texts the objective reader would cut are refused, so a value reads back as it was saved.
void checkLength(const std::string& text, std::size_t limit, const std::string& what)
{
    // The limit is on the string's size in bytes, as std::string counts it.
    if (text.size() > limit)
        throw ValidationException(what + " is too long: at most " + std::to_string(limit) + " characters are stored");
}

template <typename T>
std::optional<T> attribute(Session& session, const std::string& name)
{
    return session.getAttribute<T>(name);
}

}  // namespace

void WindowsMSSQLAgentWebSite::handleSetObjectivePage(const http::server::request& req, http::server::reply& rep,
                                                      const std::shared_ptr<Session>& session)
{
    reportCoreStatus();
    const auto action = attribute<std::string>(*session, attrAction);
    // Without the action and both objective counts, the session is treated as invalid and the user
    // is sent back to the list.
    if (!action || !session->hasAttribute(attrObjectiveCount) || !session->hasAttribute(attrPersistCount)) {
        notifications.setMessage(pages::sessionInvalid, 2);
        rep.redirect("/objective");
        return;
    }
    try {
        // A GET shows the editor and a post stores it. A ValidationException from either ends on
        // the list page with a level-4 message.
        if (req.method == http::server::method_post) postEditor(*action, req, rep, session);
        else showEditor(*action, rep, session);
    } catch (const ValidationException& e) {
        VLOG(Severity::error, "Web") << "ValidationException: " << e.what();
        notifications.setMessage(e.what(), 4);
        rep.redirect("/objective");
    }
}

void WindowsMSSQLAgentWebSite::showEditor(const std::string& action, http::server::reply& rep,
                                          const std::shared_ptr<Session>& session)
{
    // postEditor's retryWith sets this to "true". A retry then shows the refused form from the
    // session instead of building a new one.
    const bool retry = attribute<std::string>(*session, attrAddRetry).value_or("") == "true";
    const bool modify = action == actionModify || action == actionModifyExtendedEvent;
    const bool add = action == actionAddTrace || action == actionAddExtendedEvent;
    std::optional<Form> form;
    std::string scripts;

    // A new form is built only for a known add or modify action on a first visit. Every other case
    // reuses the form stored in the session.
    if ((modify || add) && !retry) {
        EditTarget target;
        ObjectiveRecord record;
        if (modify) {
            bool persistent = false;
            const int number = objectiveNumberOf(attribute<std::string>(*session, attrObjectiveName).value_or(""),
                                                 persistent);
            // A number of zero or less means the session's objective name does not map to a stored
            // objective.
            if (number <= 0) {
                notifications.addMessage("Invalid Audit Policy number given for deletion", 4, false);
                rep.redirect("/objective");
                return;
            }
            if (!service.readObjective(number, record, persistent))
                throw ValidationException("Objective is not valid");
            target.isAdd = false;
            target.persistent = persistent;
            target.number = number;
            // The stored text lets storeObjective detect a change made by someone else while the
            // form was open.
            target.storedText = record.rawValue;
            // The password is kept only for a user login. Only this copy and whatever the browser
            // posts ever fill it; the field itself shows a placeholder.
            target.keptPassword = record.loginType == "Login_User" ? record.loginPassword : "";
        } else {
            record = newObjectiveRecord(action == actionAddExtendedEvent);
            target.persistentOnly = attribute<std::string>(*session, attrAddOnlyPersist).value_or("") == "1";
        }
        // In cluster mode the instance is fixed: a new objective takes the cluster's instance, and
        // a modification keeps the one it was read with.
        if (service.isClusterMode()) target.fixedInstance = target.isAdd ? clusterInstanceText() : record.sqlInstance;
        const bool extendedEvents = modify ? record.extendedEvents : action == actionAddExtendedEvent;
        // The action becomes the Extended Events modification, so later posts and retries take the
        // Extended Events path.
        if (modify && extendedEvents) session->setAttribute(attrAction, actionModifyExtendedEvent);
        form = extendedEvents ? buildExEventObjectiveForm(record, target, scripts)
                              : buildTraceObjectiveForm(record, target, scripts);
        // The target and the record stay in the session; a post can read them but cannot change
        // them.
        session->setAttribute(attrEditTarget, target);
        session->setAttribute(attrEditRecord, record);
    } else {
        const auto target = attribute<EditTarget>(*session, attrEditTarget);
        form = pages::storedForm(*session, "Objective");
        // A stored form with a different action, or a missing target, means the session no longer
        // matches this editor.
        if (!form || !target || form->action != "/setobjective") throw ValidationException(pages::sessionInvalid);
        const std::string current = attribute<std::string>(*session, attrAction).value_or("");
        const bool extendedEvents = current == actionAddExtendedEvent || current == actionModifyExtendedEvent;
        std::size_t count = 0;
        const std::string selection = extendedEvents ? readSelectedExEvents(*form, count) : "";
        // The Extended Events form is built again around the refused selection, so the trees show it.
        if (extendedEvents && count > 0) {
            ObjectiveRecord record = attribute<ObjectiveRecord>(*session, attrEditRecord).value_or(ObjectiveRecord());
            record.groups = selection.substr(0, ObjectiveRecord::groupsLength);
            form = buildExEventObjectiveForm(record, *target, scripts);
        } else {
            scripts = objectiveFormScripts(extendedEvents);
        }
    }
    const std::string html = form->render();
    // The shown form is stored so that the next post fills this same form.
    session->setAttribute("Form", *form);
    rep.content = renderMainPage(session, html, scripts);
}

void WindowsMSSQLAgentWebSite::postEditor(const std::string& action, const http::server::request& req,
                                          http::server::reply& rep, const std::shared_ptr<Session>& session)
{
    auto stored = pages::storedForm(*session, "Objective");
    auto target = attribute<EditTarget>(*session, attrEditTarget);
    if (!stored || !target || stored->action != "/setobjective") {
        VLOG(Severity::error, "Web") << "bad_any_cast Exception: no objective form in the session";
        notifications.setMessage(pages::sessionInvalid, 2);
        rep.redirect("/");
        return;
    }
    Form form = *stored;
    const bool extendedEvents = action == actionAddExtendedEvent || action == actionModifyExtendedEvent;
    ObjectiveRecord record = attribute<ObjectiveRecord>(*session, attrEditRecord).value_or(ObjectiveRecord());
    // A retry keeps the filled form and marks the session for retry. It then redirects to the
    // editor, which shows that form with the message.
    const auto retryWith = [&](const std::string& message, int level) {
        notifications.setMessage(message, level);
        session->setAttribute("Form", form);
        session->setAttribute(attrAddRetry, std::string("true"));
        rep.redirect("/setobjective");
    };
    try {
        form.fill(req);
        // The password stays here: what the browser posted is kept, and only the placeholder goes back to it.
        if (const auto password = form.findField("str_sqldb_password")) {
            // Posting the placeholder unchanged keeps the stored password, and any other posted
            // value replaces it. A posted empty value clears the password, and the field then goes
            // back empty.
            if (password->getValue() != storedSecretPlaceholder) target->keptPassword = password->getValue();
            password->setValue(target->keptPassword.empty() ? std::string() : storedSecretPlaceholder);
            // The target is stored again so that a later post, or a retry, keeps the same
            // password.
            session->setAttribute(attrEditTarget, *target);
        }
        form.validate();
        if (!extendedEvents) {
            // The event id text is normalised first. A value still not a number list is refused
            // with the normalised text in the message.
            const std::string ids = parseNumberList(value(form, "str_eventid_text"));
            if (!isNumberListText(ids))
                return retryWith("You have configured an audit policy with an invalid event id string " + ids, 4);
        }
        if (checked(form, "str_general_match_regex")) {
            RegexValidator regex;
            regex.setValue(value(form, "str_general_match"));
            try {
                regex.validate();
            } catch (const ValidationException& e) {
                VLOG(Severity::error, "Web") << "ValidationException: " << e.what();
                retryWith(e.what(), 4);
                // The hint shows the search text converted as a wildcard pattern to a regular
                // expression. snprintf cuts a hint longer than the buffer.
                char text[1024];
                std::snprintf(text, sizeof text, "Do you mean this '%s' in Regular Expression?",
                              wildcardToRegex(value(form, "str_general_match"), 0).c_str());
                notifications.addMessage(text, 1, false);
                VLOG(Severity::error, "Web") << "ValidationException occured during handleSetObjectivePage";
                return;
            }
        }
        // The save routines return whether the user match text was cut. Any refusal reaches the
        // catch below.
        const bool truncated =
            extendedEvents ? saveExEventObjective(form, *target, record) : saveTraceObjective(form, *target);
        setConfigPending(true);
        VLOG(Severity::warning, "Web") << "Audit Policy Settings updated successfully : agent restart required to "
                                          "apply changes";
        notifications.addMessage("Audit Policy Settings updated successfully", 0, false);
        if (truncated)
            notifications.addMessage("Some user search terms are ignored due to reach the maximum length of " +
                                         std::to_string(userMatchLimit) + " characters.",
                                     2, false);
        session->setAttribute(attrAddRetry, std::string("false"));
        rep.redirect("/objective");
    } catch (const ValidationException& e) {
        VLOG(Severity::error, "Web") << "ValidationException: " << e.what();
        // For Extended Events the record filled by saveExEventObjective is kept, so the retried
        // form can rebuild its trees around it.
        if (extendedEvents) session->setAttribute(attrEditRecord, record);
        retryWith(e.what(), 4);
    }
}

bool WindowsMSSQLAgentWebSite::readCommonFields(Form& form, const EditTarget& target, ObjectiveRecord& record)
{
    // A new objective is persistent when only persistent objectives may be added or the box is
    // checked. A modification keeps the section it was read from.
    record.persistent = target.isAdd ? (target.persistentOnly || checked(form, "dw_persistent")) : target.persistent;
    // A fixed instance overrides anything posted for the instance field.
    record.sqlInstance = target.fixedInstance.empty() ? value(form, "str_sqldb_instance") : target.fixedInstance;
    record.database = value(form, "str_sqldb_database");
    record.loginType = choice(form, "str_sqldb_login_type", {"Login_Local", "Login_User"}, false);
    record.loginUser = record.loginType == "Login_User" ? value(form, "str_sqldb_username") : "";
    // The password is taken from the target and never from the posted field, which holds only the
    // placeholder.
    record.loginPassword = record.loginType == "Login_User" ? target.keptPassword : "";
    record.dbFilterType = choice(form, "str_sqldb_filter_type", {"Include", "Exclude"}, true);
    record.dbFilterList = value(form, "str_sqldb_filter_val");
    record.scrubLiterals = checked(form, "str_cid_scrub");
    record.generalMatchType = choice(form, "str_event_match_type", {"Include", "Exclude"}, false);
    record.generalMatch = value(form, "str_general_match");
    record.generalMatchRegex = checked(form, "str_general_match_regex");
    record.userMatchType = choice(form, "str_user_match_type", {"Include", "Exclude"}, false);
    record.userMatchTrace = checked(form, "str_user_match_trace");
    record.excludeServiceAccount = checked(form, "str_service_acct_ex");
    std::string users = value(form, "str_user_match");
    // Text longer than userMatchLimit is cut to the record's users length, and the returned flag
    // triggers the warning.
    const bool truncated = users.size() > userMatchLimit;
    if (truncated) {
        VLOG(Severity::warning, "Web") << "User match term string reaches maximum : ignoring the rest";
        users.resize(ObjectiveRecord::usersLength);
    }
    record.users = users;
    // Each alert level box must hold one of its own options; a hand-made value is refused.
    for (const char* name : {"VexilAlertLevel", "SyslogAlertLevel", "CefAlertLevel", "LeefAlertLevel"})
        pages::requireOption(static_cast<ComboBox&>(*form.findField(name)));
    ObjectiveAttributes& a = record.attributes;
    a.vexilAlertLevel = value(form, "VexilAlertLevel");
    // All three syslog levels get the single value of the one syslog box.
    a.syslogAlertLevel = a.syslogAlertLevel2 = a.syslogAlertLevel3 = value(form, "SyslogAlertLevel");
    a.cefAlertLevel = value(form, "CefAlertLevel");
    a.leefAlertLevel = value(form, "LeefAlertLevel");

    // An exclude filter with no databases would exclude nothing, so it is refused.
    if (record.dbFilterType == "Exclude" && record.dbFilterList.empty())
        throw ValidationException("Must specify database(s) for 'Exclude' filter");
    checkLength(record.sqlInstance, 255, "The MS SQL instance");
    checkLength(record.database, ObjectiveRecord::databaseLength, "The database");
    checkLength(record.loginUser, ObjectiveRecord::loginUserLength, "The username");
    checkLength(record.loginPassword, ObjectiveRecord::loginPasswordLength, "The password");
    checkLength(record.dbFilterList, ObjectiveRecord::dbFilterListLength, "The database filter");
    checkLength(record.generalMatch, ObjectiveRecord::generalMatchLength, "The general search term");
    // The database names are checked only after every length check has passed.
    validateDatabaseNames(record.sqlInstance, record.database, record.dbFilterList);
    return truncated;
}

bool WindowsMSSQLAgentWebSite::saveTraceObjective(Form& form, const EditTarget& target)
{
    ObjectiveRecord record;
    // The common fields are read first, so their refusals stop the save before the event groups
    // are looked at.
    const bool truncated = readCommonFields(form, target, record);
    std::string groups;
    // Groups are joined in table order. For example, checking the logon and error boxes gives
    // "Logon_Logoff,Error_Events".
    for (const auto& [box, group] : traceGroupBoxes)
        if (checked(form, box)) groups += (groups.empty() ? "" : ",") + std::string(group);
    if (groups.empty())
        throw ValidationException("You have configured an audit policy without selecting either of high level "
                                  "events, user rights events or other events");
    record.groups = groups;
    // Including SELECT counts only together with the data manipulation box.
    record.includeSelect = checked(form, "str_eventid_match_data_manipulation") &&
                           checked(form, "str_eventid_match_including_select");
    // Event ids are stored only when the any-event box is checked.
    if (checked(form, "str_eventid_match_any_events"))
        record.anyEventIds = parseNumberList(value(form, "str_eventid_text"));
    storeObjective(record, target, false);
    return truncated;
}

bool WindowsMSSQLAgentWebSite::saveExEventObjective(Form& form, const EditTarget& target, ObjectiveRecord& record)
{
    // The record is cleared first. Fields from the session's copy do not carry over, and the
    // caller's record ends up holding what was posted.
    record = ObjectiveRecord();
    if (target.fixedInstance.empty())
        pages::requireOption(static_cast<ComboBox&>(*form.findField("str_sqldb_instance")));
    std::size_t count = 0;
    // The selection is read before the common fields, so a refusal still leaves it in the record
    // for the retry.
    record.groups = readSelectedExEvents(form, count);
    const bool truncated = readCommonFields(form, target, record);
    // Tree node ids come back from the browser: only package.event names may stand in the selection.
    const std::size_t firstMark = record.groups.find('$');
    // A lone "$" item is skipped, and a trailing '$' is removed before the name is checked.
    for (const std::string& name : splitObjectiveItems(record.groups.substr(firstMark + 1)))
        if (name != "$" && !CSQLConnector::IsExtendedEventName(name.back() == '$' ? name.substr(0, name.size() - 1)
                                                                                   : name))
            throw ValidationException("Invalid Extended Event name: " + name);
    if (count == 0)
        throw ValidationException("You have configured an objective without selecting either of high level events, "
                                  "user rights events or other events");
    // The selection must hold between 1 and maxExtendedEvents events.
    if (count > maxExtendedEvents)
        throw ValidationException("Maximum " + std::to_string(maxExtendedEvents) +
                                  " events can be selected for an extended event objective");
    storeObjective(record, target, true);
    return truncated;
}

void WindowsMSSQLAgentWebSite::storeObjective(ObjectiveRecord& record, const EditTarget& target, bool extendedEvents)
{
    const std::string duplicate =
        extendedEvents ? "Saving objective failed. This objective is copy of an existing objective"
                       : "Saving audit policy failed. This audit policy is copy of an existing audit policy";
    std::string text;
    try {
        // The service refuses a value its reader would not accept. That refusal is reported to the
        // user as a validation failure.
        text = service.objectiveText(record, extendedEvents);
    } catch (const std::invalid_argument& e) {
        throw ValidationException(std::string(extendedEvents ? "Saving objective failed. " : "Saving audit policy failed. ") +
                                  e.what());
    }
    // The lock covers the whole duplicate check, the write and the save, so two posts cannot both
    // claim the same free number.
    std::lock_guard lock(objectiveEditMutex_);
    const std::string& section = record.persistent ? persistentObjectiveSection : Cfg::Section::Objective;
    // No two objectives may hold the same text (the service keys their status by it), and a modification goes only
    // to the objective it was read from.
    int freeNumber[2] = {0, 0};
    // Each section is scanned from number 1 upward until the first missing value, which becomes
    // that section's free number. For example, with Objective1 to Objective3 present, the free
    // number is 4.
    for (const bool persistent : {false, true}) {
        const std::string& s = persistent ? persistentObjectiveSection : Cfg::Section::Objective;
        int n = 1;
        for (;; ++n) {
            const std::string name = Cfg::objectiveValueName(static_cast<unsigned>(n));
            if (!mssqlSettings_.hasKey(s, name)) break;
            // A modified objective is not compared with its own stored value.
            const bool self = !target.isAdd && persistent == target.persistent && n == target.number;
            if (!self && mssqlSettings_.getString(s, name) == text) throw ValidationException(duplicate);
        }
        freeNumber[persistent] = n;
    }
    // An added objective takes the first free number of its own section.
    int number = freeNumber[record.persistent != 0];
    if (!target.isAdd) {
        const std::string name = Cfg::objectiveValueName(static_cast<unsigned>(target.number));
        // A modification is refused when its value was removed or changed after the form was
        // built.
        if (!mssqlSettings_.hasKey(section, name) || mssqlSettings_.getString(section, name) != target.storedText)
            throw ValidationException("The audit policy was changed or removed meanwhile, please open it again");
        number = target.number;
    }
    try {
        // Duplicates are checked by the service only for additions. A true result means the write
        // was refused.
        if (service.writeObjective(number, record, target.isAdd, extendedEvents)) throw ValidationException(duplicate);
    } catch (const std::invalid_argument& e) {
        throw ValidationException(std::string("Saving audit policy failed. ") + e.what());
    }
    // When the text of a modified objective changed, the status kept under its old text is
    // dropped.
    if (!target.isAdd && target.storedText != text) mssqlSettings_.removeObjectiveStatus(target.storedText);
    // The settings are saved before they are copied to the other cluster nodes.
    mssqlSettings_.save();
    service.pushSettingsToRemoteNodes();
}

}  // namespace Vexil
