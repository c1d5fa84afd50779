/*
 * Implements the helpers and fixed tables of an objective value. It checks the event selection of
 * field 1 and wipes the login password on destruction and on clear. It builds the SQL Trace groups
 * and Extended Events categories once, on first use, and looks them up by exact name. It also
 * splits list fields on commas and adds or strips the stars around the general match field. Both
 * tables are function-local statics, so the pointers the find functions return stay valid for the
 * rest of the process.
 */
#include "settings/ObjectiveRecord.h"

#include "common/UnicodeText.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace {

// Commas go only between names: {"a","b"} gives "a,b", and no names give "".
std::string joined(const std::vector<const char*>& names)
{
    std::string text;
    for (const char* name : names) {
        if (!text.empty()) text += ",";
        text += name;
    }
    return text;
}

}  // namespace

SelectionFault objectiveSelectionFault(const std::string& selection)
{
    constexpr std::size_t minimumExtendedSelection = 3;
    constexpr std::ptrdiff_t extendedSelectionDollars = 2;
    // A selection without '$' is a SQL Trace list; one with '$' is an Extended Events selection.
    if (selection.find('$') == std::string::npos)
        return selection.size() >= traceSelectionLimit ? SelectionFault::traceTooLong : SelectionFault::none;
    // "$$" fails here as too short even though it has exactly two dollars.
    if (selection.size() < minimumExtendedSelection) return SelectionFault::extendedTooShort;
    // Exactly two dollars are needed: "$a$" passes, "$a$b$" fails.
    if (std::count(selection.begin(), selection.end(), '$') != extendedSelectionDollars)
        return SelectionFault::extendedDelimiters;
    return SelectionFault::none;
}

ObjectiveRecord::~ObjectiveRecord()
{
    // OPENSSL_cleanse overwrites the bytes in a way the compiler may not remove, so the password
    // does not stay in freed memory.
    if (!loginPassword.empty()) OPENSSL_cleanse(loginPassword.data(), loginPassword.size());
}

void ObjectiveRecord::clear()
{
    // Wiped before the loop below, because clearing the string only sets its size to zero and
    // leaves the bytes in place.
    if (!loginPassword.empty()) OPENSSL_cleanse(loginPassword.data(), loginPassword.size());
    // Leaves the ten attribute texts empty rather than at their defaults.
    attributes.clear();
    for (std::string* text : {&groups, &anyEventIds, &users, &generalMatch, &userMatchType, &generalMatchType,
                              &sqlInstance, &database, &loginType, &loginUser, &loginPassword, &dbFilterType,
                              &dbFilterList, &rawValue, &eventClasses})
        text->clear();
    for (std::int32_t* flag : {&persistent, &excludeServiceAccount, &scrubLiterals, &userMatchTrace, &userMatchExclude,
                               &dbFilterExclude, &generalMatchExclude, &includeSelect, &generalMatchRegex})
        *flag = 0;
    extendedEvents = false;
}

const std::vector<TraceEventGroup>& traceEventGroups()
{
    // Each class list is kept exactly as it appears in field 1, so a group can be matched against
    // the stored text.
    static const std::vector<TraceEventGroup> groups = {
        {"Logon_Logoff", "14,15,20", "str_eventid_match_logon_logoff"},
        {"User_Group_Management_Events", "104,105,106,107,108,109,110,111", "str_eventid_match_account_administration"},
        {"User_Right_DDL_Events", "118", "str_eventid_match_data_definition"},
        {"User_Right_DML_Events", "114", "str_eventid_match_data_manipulation"},
        {"User_Right_Priv_Events", "102,103,112,113,132,133,170,171,172", "str_eventid_match_privileges"},
        {"SQL_Events", "40", "str_eventid_match_query_tracking"},
        {"Error_Events", "33,67", "str_eventid_match_exception_reporting"},
        {"Object_Events", "128,129,130,131,134,135,152,153,164,173,175,176,177,178,180",
         "str_eventid_match_database_object_access"},
    };
    return groups;
}

const TraceEventGroup* findTraceEventGroup(const std::string& name)
{
    // Compares names exactly, with case, over the eight groups.
    for (const TraceEventGroup& group : traceEventGroups())
        if (name == group.name) return &group;
    return nullptr;
}

const std::vector<ExtendedEventsCategory>& extendedEventsCategories()
{
    // Each default list is joined with commas. Some events belong to several categories:
    // sqlserver.object_created is in four, and sqlserver.degree_of_parallelism is in two.
    static const std::vector<ExtendedEventsCategory> categories = {
        {"LOGON_LOGOFF_EVENTS_EX", "str_eventid_match_logon_logoff",
         joined({"sqlserver.login", "sqlserver.logout", "sqlserver.prelogin_traceid",
                 "sqlserver.ual_instrument_called", "sqlserver.connectivity_ring_buffer_recorded",
                 "sqlserver.security_authentication_perf_login", "sqlserver.security_authentication_perf_find_login",
                 "sqlserver.security_authentication_perf_create_logintoken"})},
        {"USER_GROUP_ADMIN_EVENTS_EX", "str_eventid_match_account_administration",
         joined({"sqlserver.object_altered", "sqlserver.object_created", "sqlserver.object_deleted",
                 "sqlserver.hadr_db_manager_user_control"})},
        {"OBJECT_EVENTS_EX", "str_eventid_match_database_object_access",
         joined({"sqlserver.broker_transmission_object_delete_begin",
                 "sqlserver.broker_transmission_object_delete_end"})},
        {"SQL_EVENTS_EX", "str_eventid_match_query_tracking",
         joined({"sqlserver.sql_batch_starting", "sqlserver.sql_statement_starting",
                 "sqlserver.degree_of_parallelism", "sqlserver.plan_guide_successful",
                 "sqlserver.plan_guide_unsuccessful", "sqlserver.query_cache_removal_statistics",
                 "sqlserver.query_no_cqscan_cache_due_to_memory_limitation"})},
        {"USE_OF_USER_RIGHTS_DDL_EVENTS_EX", "str_eventid_match_data_definition",
         joined({"sqlos.node_created", "sqlserver.object_created", "sqlserver.object_deleted",
                 "sqlserver.object_altered", "sqlserver.database_created", "sqlserver.alwayson_ddl_executed",
                 "sqlserver.alter_table_update_data", "sqlserver.hadr_db_manager_user_control",
                 "sqlserver.recovery_simple_log_truncate", "sqlserver.hadr_ddl_failover_execution_state",
                 "sqlserver.index_build_extents_allocation", "filestream.filetable_store_item_moverename"})},
        {"USE_OF_USER_RIGHTS_PRIV_EVENTS_EX", "str_eventid_match_privileges",
         joined({"sqlserver.object_created", "sqlserver.object_deleted", "sqlserver.object_altered",
                 "sqlserver.hadr_db_manager_user_control"})},
        {"USE_OF_USER_RIGHTS_DML_EVENTS_EX", "str_eventid_match_data_manipulation",
         joined({"sqlserver.cursor_prepare", "sqlserver.cursor_open", "sqlserver.cursor_execute",
                 "sqlserver.cursor_manager_cursor_begin", "sqlserver.cursor_close", "sqlserver.object_created",
                 "sqlserver.object_deleted", "sqlserver.object_altered", "sqlserver.logreader_add_compensation_range",
                 "sqlserver.rollback_tran_completed", "sqlserver.rollback_tran_starting",
                 "sqlserver.commit_tran_completed", "sqlserver.commit_tran_starting",
                 "sqlserver.group_commit_value_changed", "sqlserver.query_rpc_insert_row",
                 "sqlserver.degree_of_parallelism", "sqlserver.alter_table_update_data",
                 "sqlserver.databases_bulk_insert_rows", "sqlserver.query_rpc_insert_index_row",
                 "sqlserver.query_rpc_locate_or_insert_row", "sqlserver.databases_bulk_insert_throughput",
                 "sqlserver.query_rpc_prepare_cmd_insert_row", "sqlserver.query_rpc_process_cmd_insert_row",
                 "sqlserver.full_update_instead_of_partial_update"})},
        {"ERROR_EVENTS_EX", "str_eventid_match_exception_reporting",
         joined({"sqlserver.cdc_error", "sqlserver.oledb_error", "sqlserver.error_reported",
                 "sqlserver.errorlog_written", "filestream.filetable_nso_error", "sqlserver.background_job_error",
                 "sqlserver.plan_guide_unsuccessful", "sqlos.exception_ring_buffer_recorded",
                 "sqlos.dump_exception_routine_executed", "filestream.filetable_application_error",
                 "sqlserver.broker_transmission_exception", "sqlserver.security_error_ring_buffer_recorded",
                 "sqlserver.hadr_wsfc_change_notifier_severe_error"})},
    };
    return categories;
}

const std::string* findExtendedEventsCategory(const std::string& name)
{
    for (const ExtendedEventsCategory& category : extendedEventsCategories())
        if (name == category.name) return &category.defaultEvents;
    return nullptr;
}

// Splits like the attribute list but neither trims nor pads: "a,,b," gives {"a","b"}, " a" keeps
// its space, and "" gives no items.
std::vector<std::string> splitObjectiveItems(const std::string& text)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

std::string WrapGeneralMatch(const std::string& pattern)
{
    // The pattern is first cut by utf8Prefix to at most the field length. A 10-character pattern
    // then becomes 12 characters with both stars, and a 511-character one becomes 512 with only
    // the opening star.
    const std::string text(Vexil::utf8Prefix(pattern, ObjectiveRecord::generalMatchLength));
    // The stored field holds 512 characters: a pattern of full length has no room for the closing star.
    return "*" + text + (text.size() == ObjectiveRecord::generalMatchLength ? "" : "*");
}

std::string UnwrapGeneralMatch(const std::string& field)
{
    std::string text = field;
    // Only one star is dropped at each end, so "**a**" becomes "*a*". "*" and "" both become "".
    if (!text.empty() && text.front() == '*') text.erase(0, 1);
    if (!text.empty() && text.back() == '*') text.pop_back();
    // The cut is repeated here, so a field longer than the limit is still brought back to at most
    // 511.
    return std::string(Vexil::utf8Prefix(text, ObjectiveRecord::generalMatchLength));
}
