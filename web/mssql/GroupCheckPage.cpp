// The "Check Groups" page: the logins an objective's user match expands to (directory and local groups, server
// roles), per instance, through a connector of its own. Failures of the directory or the server appear as critical
// entries of the list; the lookups are bounded by the connector's login and directory time limits.

#include "web/mssql/WindowsMSSQLAgentWebSite.h"

#include "collector/CSQLConnector.h"
#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "service/CVexilMSSQLService.h"
#include "service/SqlInstanceList.h"
#include "web/agent/PageSupport.h"
#include "web/mssql/ObjectivePageSupport.h"
#include "web/server/reply.h"
#include "web/site/Session.h"

#include <boost/algorithm/string/predicate.hpp>

#include <locale>
#include <stdexcept>

VEXIL_FILE_LOGGER();

namespace Vexil {

using namespace objectives;

namespace {

constexpr const char* checkGroupsLayout =
    "<header class=\"main-header\"><h1><i class=\"fa fa-fw fa-chevron-right\"></i> Check Groups</h1></header>\r\n"
    "<table class=\"check-groups-table no-head\"><tbody>@@@GROUP_MEMBERS@@@</tbody></table>\r\n";

bool sameText(const std::string& a, const std::string& b)
{
    return boost::algorithm::iequals(a, b, std::locale::classic());
}

std::string row(const std::string& block) { return "<tr><td>" + block + "</td></tr>\r\n"; }

}  // namespace

std::string WindowsMSSQLAgentWebSite::getGroupMembers(ObjectiveRecord& record, CSQLConnector& connector)
{
    const std::string& instance = record.sqlInstance;
    std::string target;
    if (instance.rfind(".\\", 0) == 0) {
        target = instance;
    } else if (const std::size_t slash = instance.find('\\'); slash != std::string::npos) {
        target = sameText(instance.substr(slash + 1), "mssqlserver") ? instance.substr(0, slash) : instance;
    } else {
        target = ".\\" + instance;
    }
    target = target.substr(0, CSQLConnector::maxInstanceText);
    std::string out = "<dt>Target Instance</dt><dd>" + htmlEscape(target, true) + "</dd>";
    if (sameText(target, ".\\MSSQLSERVER") || sameText(target, ".\\(local)")) target = "(local)";

    LoginSet members;
    connector.TryConnectWithDrivers(members, target, record.database, record.loginUser, record.loginPassword);
    const std::string connection = connector.GetConnectionString();
    out += "<dt>RoleEnum Connection String</dt><dd>" + htmlEscape(connection, true) + "</dd>";
    VLOG(Severity::error, "Web") << "RoleEnum:GetGroupMembers Connection string is: " << connection;
    out += "<dt>Group Members</dt><dd class='group-members-list'>";
    for (const auto& [name, found] : members) out += formatCriticalSpan(name, found != 0);
    if (members.empty()) out += "<font color=\"red\">No group members found</font>";
    out += "</dd>";
    return out;
}

void WindowsMSSQLAgentWebSite::handleCheckGroupsPage(const http::server::request&, http::server::reply& rep,
                                                     const std::shared_ptr<Session>& session)
{
    reportCoreStatus();
    const auto name = session->getAttribute<std::string>(attrObjectiveName);
    if (!session->hasAttribute(attrAction) || !name || !service_) {
        notifications.setMessage(pages::sessionInvalid, 2);
        rep.redirect("/objective");
        return;
    }
    bool persistent = false;
    const int number = objectiveNumberOf(*name, persistent);
    ObjectiveRecord record;
    if (number <= 0 || !service_->Read_Objective_Registry(number, record, persistent)) {
        notifications.setMessage("Cannot read objective, please try again", 2);
        rep.redirect("/objective");
        return;
    }
    const std::vector<std::uint16_t> ports = configuredPorts();

    // One block for the record's instance: the ports in order until one completes.
    const auto block = [&](const char* failureText) {
        std::string text;
        for (const std::uint16_t port : ports) {
            try {
                std::unique_ptr<CSQLConnector> connector = makeConnector(port);
                connector->SetUserFilter(record.users, record.userMatchExclude != 0, false,
                                         record.excludeServiceAccount);
                text += "<dl>" + getGroupMembers(record, *connector) + "</dl>";
                return text;
            } catch (const std::runtime_error& e) {
                VLOG(Severity::error, "---") << failureText << e.what();
            }
        }
        return text;
    };

    std::string rows;
    if (!sameText(record.sqlInstance, "(all)")) {
        const std::string text = block("Exception occurred fetching group members: ");
        if (!ports.empty()) rows = row(text);
    } else {
        for (const std::string& instance : SqlInstanceList::discover()) {
            record.sqlInstance = ".\\" + instance;
            if (sameText(record.sqlInstance, ".\\MSSQLSERVER") || sameText(record.sqlInstance, ".\\(local)"))
                record.sqlInstance = "(local)";
            const std::string text = block("Exception occurred obtaining group members: ");
            if (!text.empty()) rows += row(text);
        }
    }
    PageTemplate page(checkGroupsLayout);
    page.setValue("GROUP_MEMBERS", rows, PageTemplate::nextRender);
    rep.content = renderMainPage(session, page.render());
}

}  // namespace Vexil
