// The "Check Groups" page: the logins an objective's user match expands to (directory and local groups, server
// roles), per instance, through a connector of its own. Failures of the directory or the server appear as critical
// entries of the list; the lookups are bounded by the connector's login and directory time limits.

#include "web/mssql/WindowsMSSQLAgentWebSite.h"

#include "collector/CSQLConnector.h"
#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "settings/ObjectiveRecord.h"
#include "web/mssql/MSSQLConsoleService.h"
#include "web/agent/PageSupport.h"
#include "web/mssql/ObjectivePageSupport.h"
#include "web/server/reply.h"
#include "web/site/Session.h"

#include <boost/algorithm/string/predicate.hpp>

#include <locale>
#include <mutex>
#include <stdexcept>

VEXIL_FILE_LOGGER();

namespace Vexil {

using namespace objectives;

namespace {

// Page skeleton. @@@GROUP_MEMBERS@@@ is replaced by the rows that handleCheckGroupsPage builds,
// one table row per instance block.
constexpr const char* checkGroupsLayout =
    "<header class=\"main-header\"><h1><i class=\"fa fa-fw fa-chevron-right\"></i> Check Groups</h1></header>\r\n"
    "<table class=\"check-groups-table no-head\"><tbody>@@@GROUP_MEMBERS@@@</tbody></table>\r\n";

bool sameText(const std::string& a, const std::string& b)
{
    // Compares without regard to case under the classic locale, so the result does not depend on
    // the process's global locale. For example, "MSSQLServer" matches "mssqlserver".
    return boost::algorithm::iequals(a, b, std::locale::classic());
}

// Wraps one block in a single-cell table row. The block is inserted as it is, so it must already
// be HTML.
std::string row(const std::string& block) { return "<tr><td>" + block + "</td></tr>\r\n"; }

}  // namespace

std::string WindowsMSSQLAgentWebSite::getGroupMembers(ObjectiveRecord& record, CSQLConnector& connector)
{
    const std::string& instance = record.sqlInstance;
    std::string target;
    // A name already in the local form ".\name" is kept unchanged.
    if (instance.rfind(".\\", 0) == 0) {
        target = instance;
    } else if (const std::size_t slash = instance.find('\\'); slash != std::string::npos) {
        // A "host\MSSQLSERVER" name becomes just the host, which is how the default instance is
        // addressed. Any other "host\name" stays whole. For example, "db1\mssqlserver" becomes
        // "db1", while "db1\sales" is kept.
        target = sameText(instance.substr(slash + 1), "mssqlserver") ? instance.substr(0, slash) : instance;
    } else {
        // A bare name is taken as a local instance: "SALES" becomes ".\SALES".
        target = ".\\" + instance;
    }
    // The target is cut to the connector's length limit before it is shown or used, so the page
    // displays what is actually connected to.
    target = target.substr(0, CSQLConnector::maxInstanceText);
    // The target is escaped and shown before the local default instance is rewritten, so the page
    // shows the derived name rather than "(local)".
    std::string out = "<dt>Target Instance</dt><dd>" + htmlEscape(target, true) + "</dd>";
    // The local default instance connects as "(local)", whichever of its two spellings the target
    // has.
    if (sameText(target, ".\\MSSQLSERVER") || sameText(target, ".\\(local)")) target = "(local)";

    LoginSet members;
    // The connector fills members while it connects. The connection string shown next is read from
    // the connector after this attempt.
    connector.TryConnectWithDrivers(members, target, record.database, record.loginUser, record.loginPassword);
    const std::string connection = connector.GetConnectionString();
    out += "<dt>RoleEnum Connection String</dt><dd>" + htmlEscape(connection, true) + "</dd>";
    VLOG(Severity::error, "Web") << "RoleEnum:GetGroupMembers Connection string is: " << connection;
    out += "<dt>Group Members</dt><dd class='group-members-list'>";
    // Each entry's second value goes to formatCriticalSpan as a flag; any nonzero value counts as
    // true.
    for (const auto& [name, found] : members) out += formatCriticalSpan(name, found != 0);
    // An empty set still produces a visible line, so the list is never blank.
    if (members.empty()) out += "<font color=\"red\">No group members found</font>";
    out += "</dd>";
    return out;
}

void WindowsMSSQLAgentWebSite::handleCheckGroupsPage(const http::server::request&, http::server::reply& rep,
                                                     const std::shared_ptr<Session>& session)
{
    reportCoreStatus();
    const auto name = session->getAttribute<std::string>(attrObjectiveName);
    // Without the action attribute or the objective name, the session is treated as invalid and
    // the user goes back to the list.
    if (!session->hasAttribute(attrAction) || !name) {
        notifications.setMessage(pages::sessionInvalid, 2);
        rep.redirect("/objective");
        return;
    }
    bool persistent = false;
    // objectiveNumberOf also reports, through persistent, which section the name belongs to. A
    // number of zero or less means the name is not a usable objective.
    const int number = objectiveNumberOf(*name, persistent);
    ObjectiveRecord record;
    if (number <= 0 || !service.readObjective(number, record, persistent)) {
        notifications.setMessage("Cannot read objective, please try again", 2);
        rep.redirect("/objective");
        return;
    }
    const std::vector<std::uint16_t> ports = configuredPorts();
    // The instances to check, each with the record as it connects there.
    std::vector<ObjectiveRecord> targets;
    // "(all)" expands to every instance of this host. Each target is a copy of the record with
    // only its instance replaced.
    const bool all = sameText(record.sqlInstance, "(all)");
    if (!all) {
        targets.push_back(record);
    } else {
        for (const std::string& instance : service.sqlInstances()) {
            ObjectiveRecord one = record;
            one.sqlInstance = ".\\" + instance;
            // Same mapping as in getGroupMembers: the local default instance is reached as
            // "(local)".
            if (sameText(one.sqlInstance, ".\\MSSQLSERVER") || sameText(one.sqlInstance, ".\\(local)"))
                one.sqlInstance = "(local)";
            targets.push_back(one);
        }
    }

    // The lookups run through the site's gate, bounded in time; they may outlive this request, so they own
    // what they use.
    struct Shared {
        std::mutex mutex;
        std::vector<std::string> blocks;
    };
    // The results live in a shared_ptr copied into the task, and the task holds its own copies of
    // targets and ports. A lookup still running after run returns therefore writes into memory
    // that is still alive.
    auto shared = std::make_shared<Shared>();
    MSSQLConsoleService& owner = service;
    const char* failureText =
        all ? "Exception occurred obtaining group members: " : "Exception occurred fetching group members: ";
    const auto outcome = lookups_.run([shared, targets, ports, failureText, &owner]() mutable {
        for (ObjectiveRecord& target : targets) {
            std::string text;
            // The ports in order until one completes.
            for (const std::uint16_t port : ports) {
                try {
                    std::unique_ptr<CSQLConnector> connector = owner.makeLookupConnector(port);
                    connector->SetUserFilter(target.users, target.userMatchExclude != 0, false,
                                             target.excludeServiceAccount);
                    text += "<dl>" + getGroupMembers(target, *connector) + "</dl>";
                    break;
                } catch (const std::runtime_error& e) {
                    VLOG(Severity::error, "---") << failureText << e.what();
                }
            }
            // Exactly one block is appended per instance the task reaches, even an empty one. The
            // lock is needed because the page may be reading the blocks at the same time.
            std::lock_guard lock(shared->mutex);
            shared->blocks.push_back(text);
        }
    });
    if (outcome == SqlLookupGate::Outcome::busy)
        notifications.setMessage("Too many SQL Server lookups are running, please try again later", 2);

    std::string rows;
    {
        // Reads under the same lock, because a timed-out task may still be appending.
        std::lock_guard lock(shared->mutex);
        for (const std::string& block : shared->blocks)
            if (!ports.empty() && (!all || !block.empty())) rows += row(block);
    }
    if (outcome == SqlLookupGate::Outcome::timedOut)
        rows += row("<font color=\"red\">SQL Server or the directory did not answer within " +
                    std::to_string(lookups_.settings().limit.count() / 1000) +
                    " seconds: the members of the instances not listed are unknown</font>");
    PageTemplate page(checkGroupsLayout);
    // The rows go in unescaped, because getGroupMembers already escaped its text parts.
    page.setValue("GROUP_MEMBERS", rows, PageTemplate::nextRender);
    rep.content = renderMainPage(session, page.render());
}

}  // namespace Vexil
