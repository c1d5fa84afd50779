#pragma once
// What the audit policy pages share: the action texts the list hands to the editor, the Extended Events that the
// list warns about, and the session attributes that carry an editor session.

#include <string>

namespace Vexil::objectives {

inline const std::string actionAddTrace = "Add Trace";
inline const std::string actionAddExtendedEvent = "Add Extended Event";
inline const std::string actionModify = "Modify";
inline const std::string actionModifyExtendedEvent = "Modify Extended Event";
inline const std::string actionCheckGroups = "Check Groups";

// Extended Events that produce a great many rows.
inline const std::string frequentExEventList =
    "sqlserver.lock_acquired,sqlserver.lock_escalation,sqlserver.lock_released,sqlserver.lock_cancel,"
    "sqlserver.query_pre_execution_showplan,sqlserver.query_post_execution_showplan,"
    "sqlserver.inaccurate_cardinality_estimate,sqlserver.query_post_compilation_showplan,sqlsni.sni_allocate_id,"
    "sqlsni.sni_deallocate_id,sqlsni.sni_enter,sqlsni.sni_error,sqlsni.sni_leave,sqlsni.sni_packet,"
    "sqlsni.sni_packet_data,sqlsni.sni_trace,sqlsni.sni_update_id,sqlserver.transaction_log";

// The most events an Extended Events objective may select.
inline constexpr std::size_t maxExtendedEvents = 150;

// Session attributes of the objective pages.
inline const std::string attrAction = "Action";
inline const std::string attrObjectiveName = "objective_name";
inline const std::string attrObjectiveCount = "objective_count";
inline const std::string attrPersistCount = "persist_objective_count";
inline const std::string attrAddOnlyPersist = "addOnlyPersist";
inline const std::string attrAddRetry = "AddRetry";
// The editor's target and, for the Extended Events retry form, the record the last save filled.
inline const std::string attrEditTarget = "EditTarget";
inline const std::string attrEditRecord = "EditRecord";

}  // namespace Vexil::objectives
