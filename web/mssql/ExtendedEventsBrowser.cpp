// The Extended Events catalogue of an instance as trees: the browser page ("/ViewExEvents") and the channel and
// category trees of the Extended Events objective form. Every catalogue text goes through the tree's cleaning; an
// instance that does not answer is said so on the page.

#include "web/mssql/WindowsMSSQLAgentWebSite.h"

#include "collector/CSQLConnector.h"
#include "common/CommonFunctions.h"
#include "common/Logging.h"
#include "common/System.h"
#include "common/UnicodeText.h"
#include "web/mssql/MSSQLConsoleService.h"
#include "settings/ClusterInstanceInfo.h"
#include "settings/WindowsMSSQLConfiguration.h"
#include "web/agent/PageSupport.h"
#include "web/server/reply.h"
#include "web/server/request.h"
#include "web/site/JSTree.h"
#include "web/site/Session.h"

#include <boost/algorithm/string/case_conv.hpp>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <functional>
#include <set>

// Builds Extended Events catalogue pages as jsTree views. fetchCatalogue runs the catalogue read
// through the lookups_ gate and tries each configured port until one answers. fillTree then turns
// the resulting maps into trees. The browser page takes its instance from the cluster settings or
// from a combo box of local instances, and marks the events that match an optional filter. The
// objective trees mark the events named in a selection string split on '$' and ','.
// handleViewExEventsPage rebuilds the form on every request and stores it in the session, where a
// later post finds it again to read the chosen instance.
VEXIL_FILE_LOGGER();

namespace Vexil {

namespace {

// AVAILABLE_INSTANCES and ui_submit carry the names of the combo box and button built in
// buildExtendedEventsPage; JS_TREE_VIEW receives either the catalogue block or an error message.
constexpr const char* browserLayout =
    "<link rel=\"stylesheet\" href=\"/jstree_style.min.css\">\r\n"
    "<header class=\"main-header\"><h1><i class=\"fa fa-fw fa-chevron-right\"></i> List of Extended Events Available "
    "to Capture by VexilMSSQL</h1></header>\r\n"
    "@@@AVAILABLE_INSTANCES@@@<br>@@@ui_submit@@@\r\n"
    "@@@JS_TREE_VIEW@@@\r\n";

// Filled once per looked-up instance; on a failed lookup TOTAL_EXTENDED_EVENTS is left unset and
// JSTREE_USAGE_JAVASCRIPT holds the error text instead of the tree.
constexpr const char* blockTemplate =
    "<br><h3>Available Extended Events on SQL Server Instance - @@@INSTANCE_NAME@@@</h3>\r\n"
    "<p>Click on the arrow(s) to open or close the tree branches.</p>\r\n"
    "<b>@@@TOTAL_EXTENDED_EVENTS@@@</b>\r\n"
    "@@@JSTREE_USAGE_JAVASCRIPT@@@\r\n";

// Passed to renderMainPage only by handleViewExEventsPage.
constexpr const char* treeScripts = "<script src=\"/jstree.min.js\"></script>\r\n";

// One tree from one catalogue map: a numbered top node per group, a child per event. Returns the event count.
std::size_t fillTree(JSTree& tree, const XeEventMap& groups, const std::function<bool(const XeEventInfo&)>& selected)
{
    // Group ids are a running count, so the first group is "1" and the second "2". Event ids are
    // package.eventName, the same text eventId builds, so a list of chosen ids can be matched
    // against them.
    std::size_t events = 0, n = 0;
    for (const auto& [group, list] : groups) {
        tree.addNode({std::to_string(++n), toNarrowString(group), "", false, false});
        for (const XeEventInfo& event : list) {
            ++events;
            tree.addNodes({toNarrowString(event.package) + "." + toNarrowString(event.eventName),
                           toNarrowString(event.eventName), toNarrowString(event.description), true, selected(event)});
        }
    }
    // Events only: two groups of 3 and 4 events return 7, and callers take the group count from
    // groups.size().
    return events;
}

// Always contains a '.', so it never equals an empty part of a selection.
std::string eventId(const XeEventInfo& event) { return toNarrowString(event.package) + "." + toNarrowString(event.eventName); }

// Every separator yields a part: "a,,b" gives {"a", "", "b"}, "a," gives {"a", ""} and "" gives
// {""}. The result is never empty and positions keep their meaning.
std::vector<std::string> splitKeepingEmpty(const std::string& text, char mark)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(mark, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

}  // namespace

// Returns true with both maps replaced only if some configured port answered; on false the
// caller's maps are left as they were.
bool WindowsMSSQLAgentWebSite::fetchCatalogue(const std::string& instance, XeEventMap& categories,
                                              XeEventMap& channels)
{
    // The read may outlive this request (the gate bounds the wait): it fills maps of its own.
    struct Shared {
        std::mutex mutex;
        XeEventMap categories, channels;
        bool answered = false;
    };
    // Held by shared_ptr and copied into the task, so the result slots stay alive if the read
    // finishes after this function has returned.
    auto shared = std::make_shared<Shared>();
    MSSQLConsoleService& owner = service;
    // The port list is copied when the task is created; ports are tried in that order and the
    // first successful read ends the loop.
    const auto outcome = lookups_.run([shared, instance, ports = configuredPorts(), &owner] {
        for (const std::uint16_t port : ports) {
            XeEventMap categories, channels;
            std::string error;
            if (!owner.makeLookupConnector(port)->GetExtendedEvents(categories, channels, error, instance, port)) {
                // A failing port is only logged, and the loop moves on to the next one; if none
                // succeeds, answered stays false.
                VLOG(Severity::error, "---") << "Cannot get extended evnts : " << error;
                continue;
            }
            // Locked so the handoff below never reads the maps while the task writes them.
            std::lock_guard lock(shared->mutex);
            shared->categories = std::move(categories);
            shared->channels = std::move(channels);
            shared->answered = true;
            return;
        }
    });
    // handleViewExEventsPage turns this exception into a notification and a redirect to "/".
    if (outcome == SqlLookupGate::Outcome::busy)
        throw ValidationException("Too many SQL Server lookups are running, please try again later");
    std::lock_guard lock(shared->mutex);
    // False when no port answered, or when the task has not stored a result by the time run
    // returns.
    if (!shared->answered) return false;
    categories = std::move(shared->categories);
    channels = std::move(shared->channels);
    return true;
}

// Case-insensitive lookup in a query split on ',' rather than '&'. The first piece that contains
// the name anywhere and holds an '=' gives everything after that '=', lowercased and not
// URL-decoded: "exEventID=Login" returns "login". An empty query or name, or no match, returns "".
std::string WindowsMSSQLAgentWebSite::queryParameterValue(const std::string& query, const std::string& name)
{
    if (query.empty() || name.empty()) return "";
    const std::string upperQuery = boost::algorithm::to_upper_copy(query, std::locale::classic());
    const std::string upperName = boost::algorithm::to_upper_copy(name, std::locale::classic());
    if (upperQuery.find(upperName) == std::string::npos) return "";
    for (const std::string& piece : splitKeepingEmpty(upperQuery, ',')) {
        if (piece.empty() || piece.find(upperName) == std::string::npos) continue;
        const std::size_t equals = piece.find('=');
        if (equals == std::string::npos) continue;
        return boost::algorithm::to_lower_copy(piece.substr(equals + 1), std::locale::classic());
    }
    return "";
}

// Sets instance to the one actually looked up; a non-empty filter marks the events whose name
// equals it case-insensitively.
Form WindowsMSSQLAgentWebSite::buildExtendedEventsPage(const std::string& filter, std::string& instance)
{
    Form form("ViewExtendedEvents", "/ViewExEvents");
    PageTemplate page(browserLayout);
    // In cluster mode the passed instance is ignored and no combo box is offered. A default
    // instance MSSQLSERVER gives the virtual host alone; otherwise instance name sql1 on host
    // VHOST gives VHOST\SQL1.
    if (service.isClusterMode()) {
        const ClusterInstanceInfo info = mssqlSettings_.getClusterInstanceInfo();
        const std::string name = boost::algorithm::to_upper_copy(info._clusterInstanceName, std::locale::classic());
        instance = name == "MSSQLSERVER" ? info._clusterVirtualHostName : info._clusterVirtualHostName + "\\" + name;
    } else {
        // With no local instances the page shows only the error, and the form has no fields, so
        // nothing is looked up.
        if (service.sqlInstances().empty()) {
            page.setValue("JS_TREE_VIEW",
                          "<tr><td><b><font color=red>Failed to enumerate SQL Server instances. Make sure VexilMSSQL "
                          "service account has proper admin rights on this machine.</font></b></td></tr>",
                          PageTemplate::persistent);
            form.setLayout(page);
            return form;
        }
        auto select = std::make_shared<ComboBox>("AVAILABLE_INSTANCES");
        listLocalInstances(*select, false);
        bool offered = false;
        for (const auto& option : select->options)
            if (foldCase(option.first) == foldCase(instance)) {
                select->setValue(option.first);
                instance = option.first;
                offered = true;
            }
        // Only an instance of this host is looked up: anything else posted falls back to the first one.
        if (!offered) instance = select->options.front().first;
        auto submit = std::make_shared<Button>(Button::submit, "ui_submit");
        submit->setValue(std::string("Get Extended Events"));
        form.fields.push_back(select);
        form.fields.push_back(submit);
    }

    std::string view;
    XeEventMap categories, channels;
    // One tree per page: every configured port reaches the same instance.
    const bool answered = fetchCatalogue(instance, categories, channels);
    if (answered) {
        JSTree tree("jstreeExEvents", filter, "Selected Extended Events: ", false, false);
        // The filter, already lowercased by queryParameterValue, is compared with the bare event
        // name, not with the package.eventName id.
        const std::size_t events = fillTree(tree, categories, [&filter](const XeEventInfo& e) {
            return !filter.empty() && foldCase(toNarrowString(e.eventName)) == foldCase(filter);
        });
        PageTemplate block(blockTemplate);
        block.setValue("INSTANCE_NAME", htmlEscape(instance, true), PageTemplate::nextRender);
        block.setValue("TOTAL_EXTENDED_EVENTS",
                       "Categories: " + std::to_string(categories.size()) + ", Events : " + std::to_string(events),
                       PageTemplate::nextRender);
        block.setValue("JSTREE_USAGE_JAVASCRIPT", tree.render(), PageTemplate::nextRender);
        // Only a page that shows a tree gets this field; the failure block has none.
        form.fields.push_back(std::make_shared<HiddenField>("SELECTED_NODES_IDS"));
        view += block.render();
    }
    // Replaces the whole view with the error block.
    if (!answered) {
        PageTemplate block(blockTemplate);
        block.setValue("INSTANCE_NAME", htmlEscape(instance, true), PageTemplate::nextRender);
        block.setValue("JSTREE_USAGE_JAVASCRIPT", "<p style=\"color:red\">Unable to connect.</p>",
                       PageTemplate::nextRender);
        view = block.render();
    }
    page.setValue("JS_TREE_VIEW", view, PageTemplate::persistent);
    form.setLayout(page);
    return form;
}

// Fills the objective form's channel and category trees and their stats into layout. It returns
// false without touching layout when the instance cannot be read, though addObjective has already
// been added to the form by then.
bool WindowsMSSQLAgentWebSite::buildExEventTrees(Form& form, PageTemplate& layout, const std::string& instance,
                                                 const std::string& selection)
{
    auto add = std::make_shared<HiddenField>("addObjective");
    add->setValue(std::string("1"));
    // Added only when absent, so building the trees again on the same form does not duplicate it.
    if (!form.findField("addObjective")) form.fields.push_back(add);
    // Sections are separated by '$', and the second and third hold comma-separated ids.
    // "x$sqlserver.login$sqlos.wait" chooses sqlserver.login in the channel tree and sqlos.wait in
    // the category tree; the first section is not read here.
    std::vector<std::string> sections = splitKeepingEmpty(selection, '$');
    // Padding to three sections lets a short or empty selection index [1] and [2]; the empty parts
    // then match no id.
    sections.resize(std::max<std::size_t>(sections.size(), 3));
    const std::vector<std::string> chosenChannels = splitKeepingEmpty(sections[1], ',');
    const std::vector<std::string> chosenCategories = splitKeepingEmpty(sections[2], ',');

    std::string target = instance;
    // An exact, case-sensitive \MSSQLSERVER suffix is dropped, so "VHOST\MSSQLSERVER" is looked up
    // as "VHOST", the form buildExtendedEventsPage uses for a default instance.
    if (service.isClusterMode()) {
        const std::size_t slash = target.find('\\');
        if (slash != std::string::npos && slash + 1 < target.size() && target.substr(slash + 1) == "MSSQLSERVER")
            target.resize(slash);
    }
    XeEventMap categories, channels;
    const bool answered = fetchCatalogue(target, categories, channels);
    if (!answered) return false;

    // The channel tree, then the category tree, each with the events the selection names in its section.
    const auto addTree = [&](const char* name, const XeEventMap& groups, const std::vector<std::string>& chosen,
                             const std::string& treeKey, const std::string& statsKey, const std::string& statsText) {
        JSTree tree(name, "", "", true, true);
        const std::size_t events = fillTree(tree, groups, [&chosen](const XeEventInfo& e) {
            return std::find(chosen.begin(), chosen.end(), eventId(e)) != chosen.end();
        });
        layout.setValue(treeKey, tree.render(), PageTemplate::persistent);
        layout.setValue(statsKey,
                        statsText + std::to_string(groups.size()) + ", Total Extended Events : " +
                            std::to_string(events),
                        PageTemplate::persistent);
        // One hidden field per tree, named after it, e.g.
        // SELECTED_NODES_IDS_jstreeExEventsChannels.
        form.fields.push_back(std::make_shared<HiddenField>("SELECTED_NODES_IDS_" + std::string(name)));
    };
    addTree("jstreeExEventsChannels", channels, chosenChannels, "JSTREE_CHANNEL_EVENTS", "CHANNEL_EVENTS_STATS",
            "Available Channels: ");
    addTree("jstreeExEventsCategories", categories, chosenCategories, "JSTREE_CATEGORY_EVENTS",
            "CATEGORY_EVENTS_STATS", "Available Categories: ");
    form.setLayout(layout);
    return true;
}

// A GET builds the page with the exEventID query value as filter. A POST rebuilds it, with no
// filter, for the instance chosen in the form stored by the previous render.
void WindowsMSSQLAgentWebSite::handleViewExEventsPage(const http::server::request& req, http::server::reply& rep,
                                                      const std::shared_ptr<Session>& session)
{
    reportCoreStatus();
    try {
        std::string instance;
        Form form("ViewExtendedEvents", "/ViewExEvents");
        if (req.method != http::server::method_post) {
            form = buildExtendedEventsPage(queryParameterValue(req.query, "exEventID"), instance);
        } else {
            // A post with no stored form sends the user home with a session-invalid notice.
            auto stored = pages::storedForm(*session, form.name);
            if (!stored) {
                VLOG(Severity::error, "Web") << "bad_any_cast Exception: no Extended Events form in the session";
                notifications.setMessage(pages::sessionInvalid, 2);
                rep.redirect("/");
                return;
            }
            stored->fill(req);
            // May throw ValidationException, which is handled by the catch below.
            stored->validate();
            const auto select = stored->findField("AVAILABLE_INSTANCES");
            // The cluster-mode form has no combo box, so an empty name results; cluster mode
            // ignores the name anyway.
            instance = select ? select->getValue() : "";
            form = buildExtendedEventsPage("", instance);
        }
        const std::string html = form.render();
        // Stored so the next post fills and reads this rebuilt form.
        session->setAttribute("Form", form);
        rep.content = renderMainPage(session, html, treeScripts);
    } catch (const ValidationException& e) {
        VLOG(Severity::error, "Web") << "ValidationException: " << e.what();
        notifications.setMessage(e.what(), 4);
        rep.redirect("/");
    }
}

}  // namespace Vexil
