// "/remote": who may use the console and how (allowed clients, password and lock-out, port, TLS 1.3), and the
// agent-manager servers. Keys and passwords never reach the browser: the page shows a placeholder, and posting it
// back keeps what is stored.

#include "common/HostValidator.h"
#include "common/Logging.h"
#include "common/PasswordAuth.h"
#include "common/ValidationException.h"
#include "events/NetworkTarget.h"
#include "settings/AgentSettings.h"
#include "settings/HostValidatorList.h"
#include "settings/NumberValidator.h"
#include "settings/QOMAuthKeyValidator.h"
#include "settings/SettingsVocabulary.h"
#include "web/agent/AgentWebSite.h"
#include "web/agent/PageSupport.h"
#include "web/server/reply.h"
#include "web/server/request.h"
#include "web/static/StaticFiles.h"

#include <algorithm>

VEXIL_FILE_LOGGER()

namespace Vexil
{

namespace
{

namespace RK = Cfg::RemoteKey;
const std::string& Remote = Cfg::Section::Remote;
const std::string& QOM = Cfg::Section::QOM;
// The first manager's posted port is compared with this value in checkManagerSettings, which warns
// when they differ.
constexpr std::uint16_t managerDefaultPort = 6262;

using Port = NumberValidator<0, 0, false>;

PageTemplate staticPage(const char* file)
{
    const std::string_view text = StaticFiles::get(file);
    return PageTemplate(text.data(), text.size());
}

std::string withoutBlanks(std::string text)
{
    text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return c == ' ' || c == '\t'; }),
               text.end());
    return text;
}

// A text field of at most maxLength characters whose value must lie between low and high; for
// example MaxFailAttempt allows one character in the range 3 to 6.
std::shared_ptr<TextField> numberField(const std::string& name, std::uint32_t maxLength, std::uint32_t low,
                                       std::uint32_t high)
{
    auto field = std::make_shared<TextField>(name, 0, maxLength);
    field->validators.push_back(std::make_shared<Port>(low, high));
    return field;
}

} // namespace

const std::string AgentWebSite::storedSecretPlaceholder = "********";

// The fields of server n are named QOMn_IP, QOMn_Port and QOMn_AuthKey (QOM2_Port for n=2), and
// saveAccessSettings finds them by that prefix. Without a server, the row is empty apart from a
// port read from the first server's setting, and no field is locked or tagged.
std::string AgentWebSite::renderManagerRows(Form& form, unsigned n, const ManagerTarget* server)
{
    PageTemplate rows = staticPage("managerrows.html");
    const std::string prefix = "QOM" + std::to_string(n) + "_";
    auto ip = std::make_shared<TextField>(prefix + "IP", 0, 253);
    auto port = std::make_shared<TextField>(prefix + "Port", 0, 5);
    auto key = std::make_shared<TextField>(prefix + "AuthKey", 0, 4096);
    // The stored key stays on the agent; the built-in placeholder key is not shown either.
    key->setValue(storedSecretPlaceholder);
    key->setPasswordMode();
    if (server) {
        ip->setValue(server->host);
        port->setValue(std::uint64_t{server->port});
        rows.setValue("qomcip_set", "", PageTemplate::nextRender);
    } else {
        port->setValue(settings.getString(QOM, Cfg::qomValueName(1, Cfg::QOMKey::Port)));
        rows.setValue("qomcip_set", "QOM IP is not set", PageTemplate::nextRender);
    }
    key->validators.push_back(std::make_shared<QOMAuthKeyValidator>());
    ip->validators.push_back(std::make_shared<HostValidator>(HostValidator::addressOrName, 0, false));
    port->validators.push_back(std::make_shared<Port>(1, 65535));
    form.fields.insert(form.fields.end(), {ip, port, key});
    // Pairs each field with its key, so that qomValueName builds the per-server setting name used
    // for both the lock and the policy tag.
    const std::pair<std::shared_ptr<TextField>, const std::string*> fields[] = {
        {ip, &Cfg::QOMKey::IP}, {port, &Cfg::QOMKey::Port}, {key, &Cfg::QOMKey::AuthKey}};
    const char* tags[] = {"QOMCIP_GPO", "QOMCPort_GPO", "QOMCAuthKey_GPO"};
    for (int i = 0; i < 3; ++i) {
        const std::string name = Cfg::qomValueName(n, *fields[i].second);
        if (server) pages::lockToSetting(*fields[i].first, settings, QOM, name);
        rows.setValue(tags[i], server ? pages::policyTagOf(settings, QOM, name) : "", PageTemplate::nextRender);
    }
    rows.setValue("QOMCIP", ip->render(), PageTemplate::nextRender);
    rows.setValue("QOMCPort", port->render(), PageTemplate::nextRender);
    rows.setValue("QOMCAuthKey", key->render(), PageTemplate::nextRender);
    rows.setValue("QOMCAuthKeyEye", renderPasswordToggle(prefix + "AuthKey"), PageTemplate::nextRender);
    return rows.render();
}

void AgentWebSite::checkManagerSettings(Form& form)
{
    // Warns only when the form has a first manager row. A port that is not a number ends the
    // check, so the key warning is skipped as well.
    if (form.findFieldsByPrefix("QOM1_").empty()) return;
    std::uint16_t port = 0;
    try {
        port = static_cast<std::uint16_t>(form.findField("QOM1_Port")->getIntValue());
    } catch (const std::invalid_argument&) {
        return;
    }
    if (port != managerDefaultPort)
        notifications.addMessage("You have configured Vexil Agent Manager port to " + std::to_string(port) +
                                     ", whereas Vexil Agent Manager uses port " + std::to_string(managerDefaultPort) +
                                     " as the default port.",
                                 2, false);
    // Judged on the stored key, which the page does not show; the warning does not repeat the built-in key.
    const std::string key = settings.getManagerAuthKey();
    // An empty stored key and the built-in placeholder key both produce the same level-2 warning.
    if (key.empty() || key == AgentSettings::placeholderManagerAuthKey)
        notifications.addMessage("You have not configured Vexil Agent Manager Authentication key yet. Using default "
                                 "Authentication key.",
                                 2, false);
}

// Builds the form for both get and post. Each setting in rows is read, locked when a policy layer
// supplies it, and tagged in the layout as <name>_GPO; scripts receives remote.js for the page.
Form AgentWebSite::renderRemotePage(std::string& scripts)
{
    PageTemplate layout = staticPage("remote.html");
    Form form("RemoteConfig", "/remote");

    auto tls13 = std::make_shared<CheckBox>("TLS13Minimum");
    auto restrict = std::make_shared<CheckBox>("Restrict");
    auto restrictIp = std::make_shared<TextField>("RestrictIP", 0, 64009);
    auto accessKey = std::make_shared<CheckBox>("AccessKey");
    auto password = std::make_shared<PasswordField>("AccessKeyAuth");
    password->setExtraAttributes("autocomplete=\"off\"");
    auto maxFail = numberField("MaxFailAttempt", 1, 3, 6);
    auto lockTime = numberField("Locktime", 2, 15, 60);
    auto webPort = numberField("WebPort", 5, 1, 65535);
    restrictIp->validators.push_back(std::make_shared<HostValidatorList>(true, ",", false));

    struct Row {
        std::shared_ptr<Field> field;
        const std::string* section;
        const std::string* key;
    } rows[] = {{restrict, &Remote, &RK::Restrict},      {restrictIp, &Remote, &RK::RestrictIP},
                {accessKey, &Remote, &RK::AccessKey},    {password, &Remote, &RK::AccessKeyAuth},
                {maxFail, &Remote, &RK::MaxFailAttempt}, {lockTime, &Remote, &RK::LockTime},
                {webPort, &Remote, &RK::WebPort},        {tls13, &Cfg::Section::Config, &Cfg::ConfigKey::TLS13Minimum}};
    for (const auto& row : rows) {
        // The password and the allowed-client list are not numbers, so they skip getInt. The list
        // is set as text below, and the password field stays empty.
        if (row.field != password && row.field != restrictIp)
            row.field->setValue(std::uint64_t{settings.getInt(*row.section, *row.key)});
        pages::lockToSetting(*row.field, settings, *row.section, *row.key);
        layout.setValue(row.field->name + "_GPO", pages::policyTagOf(settings, *row.section, *row.key),
                        PageTemplate::nextRender);
    }
    restrictIp->setValue(settings.getString(Remote, RK::RestrictIP));
    // Dependent fields start disabled: the client list while Restrict is 0, and the fail count and
    // lock time while AccessKey is 0.
    if (settings.getInt(Remote, RK::Restrict) == 0) restrictIp->setDisabled(true);
    if (settings.getInt(Remote, RK::AccessKey) == 0) {
        maxFail->setDisabled(true);
        lockTime->setDisabled(true);
    }
    // The page shows only whether a password hash is stored, never the hash itself. A stored
    // password while login is off also adds a level-2 notice.
    if (!settings.getString(Remote, RK::AccessKeyAuth).empty()) {
        layout.setValue("accesskey_auth", "Password is set", PageTemplate::nextRender);
        if (settings.getInt(Remote, RK::AccessKey) != 1)
            notifications.addMessage("Password is set but remote control authentication is disabled", 2, false);
    } else {
        layout.setValue("accesskey_auth", "No Password is set", PageTemplate::nextRender);
    }

    form.fields.push_back(tls13);
    std::string managerRows;
    const auto servers = settings.getQOMServers();
    // Renders one row set per configured server, numbered from 1, or a single empty row 1 when no
    // server is configured.
    for (unsigned n = 1; n <= servers.size(); ++n) managerRows += renderManagerRows(form, n, &servers[n - 1]);
    if (servers.empty()) managerRows = renderManagerRows(form, 1, nullptr);
    layout.setValue("QOMC_DESTINATIONS", managerRows, PageTemplate::nextRender);
    layout.setValue("GPODescription", renderPolicyLegend(), PageTemplate::nextRender);

    auto submit = std::make_shared<Button>(Button::submit, "ui_submit");
    submit->setValue(std::string("Change Configuration"));
    auto reset = std::make_shared<Button>(Button::reset, "ui_reset");
    reset->setValue(std::string("Reset Form"));
    // This order becomes the order of form.fields, after TLS13Minimum and the manager rows.
    form.fields.insert(form.fields.end(),
                       {restrict, restrictIp, maxFail, lockTime, accessKey, password, webPort, submit, reset});
    form.setLayout(layout);
    scripts = std::string(StaticFiles::get("remote.js"));
    return form;
}

// Reads the access fields and the manager rows from a form that handleRemotePage has already
// filled and validated, and writes them to the Remote, Config and QOM settings.
void AgentWebSite::saveAccessSettings(Form& form)
{
    auto value = [&form](const std::string& name) { return form.findField(name)->getValue(); };
    auto number = [&form](const std::string& name) {
        return static_cast<std::uint32_t>(form.findField(name)->getIntValue());
    };
    // Everything is read and checked before anything is written: a refused save changes nothing.
    const std::uint32_t required = number("AccessKey");
    const std::string password = value("AccessKeyAuth");
    const bool passwordLocked = settings.isKeyReadOnly(Remote, RK::AccessKeyAuth);
    const bool hasPassword = !settings.getString(Remote, RK::AccessKeyAuth).empty();
    const bool wasRequired = settings.getInt(Remote, RK::AccessKey) != 0;
    // Switching the login on takes a password in the same save, unless it is on already with one stored.
    if (required != 0 && (password.empty() || passwordLocked) && !(hasPassword && wasRequired))
        throw ValidationException("You must have a password set to enable Authentication");

    std::vector<ManagerTarget> servers;
    const auto current = settings.getQOMServers();
    // Walks the rows QOM1_, QOM2_ and so on until the first number that has no fields, so any rows
    // after a gap are not read.
    for (unsigned n = 1;; ++n) {
        const std::string prefix = "QOM" + std::to_string(n) + "_";
        if (form.findFieldsByPrefix(prefix).empty()) break;
        ManagerTarget server;
        // An existing server is copied, so the settings this page does not show are kept; only the
        // host, port and key come from the form.
        if (n <= current.size()) server = current[n - 1];
        server.host = withoutBlanks(value(prefix + "IP"));
        server.port = static_cast<std::uint16_t>(number(prefix + "Port"));
        const std::string key = value(prefix + "AuthKey");
        // The placeholder keeps the stored key of an existing server; for a new row it leaves the
        // key empty.
        if (key != storedSecretPlaceholder)
            server.managerAuthKey = key;
        else if (n > current.size())
            server.managerAuthKey.clear();
        servers.push_back(server);
    }
    std::string hash;
    // The password is stored only as a PasswordAuth string, and only when one was typed and the
    // key is not locked. An empty post keeps the stored hash.
    if (!password.empty() && !passwordLocked) hash = PasswordAuth(password).toString();

    if (!hash.empty()) {
        settings.setString(Remote, RK::AccessKeyAuth, hash);
        if (required == 0) notifications.setMessage("Password is set but remote control authentication is disabled", 2);
    }
    // Cleared so that the typed password is not rendered back after the save.
    form.findField("AccessKeyAuth")->setValue(std::string());
    settings.setInt(Remote, RK::Restrict, number("Restrict"));
    settings.setString(Remote, RK::RestrictIP, withoutBlanks(value("RestrictIP")));
    settings.setInt(Remote, RK::AccessKey, required);
    settings.setInt(Remote, RK::WebPort, number("WebPort"));
    settings.setInt(Remote, RK::MaxFailAttempt, number("MaxFailAttempt"));
    settings.setInt(Remote, RK::LockTime, number("Locktime"));
    settings.setInt(Cfg::Section::Config, Cfg::ConfigKey::TLS13Minimum, number("TLS13Minimum"));
    // The server list built above is written last.
    settings.setQOMServers(servers);
}

// Runs checkManagerSettings on the fresh form on every request, so its warnings reflect the saved
// settings. A post is filled into the form stored in the session. After a save, the configuration
// is marked pending and the browser is redirected; a ValidationException shows its message and
// renders the posted form again.
void AgentWebSite::handleRemotePage(const http::server::request& req, http::server::reply& rep,
                                    const std::shared_ptr<Session>& session)
{
    notifications.removeLevel(2);
    reportCoreStatus();
    std::string scripts;
    Form form = renderRemotePage(scripts);
    checkManagerSettings(form);
    if (req.method == http::server::method_post) {
        auto stored = pages::storedForm(*session, form.name);
        if (!stored) {
            notifications.setMessage(pages::sessionInvalid, 2);
        } else {
            form = *stored;
            try {
                form.fill(req);
                form.validate();
                saveAccessSettings(form);
                setConfigPending(true);
                VLOG(Severity::info, "---")
                    << "Remote Configuration Settings updated successfully : agent restart required to apply changes";
                notifications.setMessage("Configuration Settings updated successfully", 0);
                rep.redirect("/remote");
                return;
            } catch (const ValidationException& e) {
                notifications.setMessage(e.what(), 4);
            }
            // The password is never written back into the page.
            form.findField("AccessKeyAuth")->setValue(std::string());
        }
    }
    const std::string html = form.render();
    session->setAttribute("Form", form);
    rep.content = renderMainPage(session, html, scripts);
}

} // namespace Vexil
