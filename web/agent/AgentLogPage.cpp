// "/agentlog": the agent's log level (applied at once) and the heartbeat interval and file export (read by the
// agent core when it starts).

#include "common/Logging.h"
#include "common/ValidationException.h"
#include "settings/AgentSettings.h"
#include "settings/NumberValidator.h"
#include "settings/PathValidator.h"
#include "settings/SettingsVocabulary.h"
#include "web/agent/AgentWebSite.h"
#include "web/agent/PageSupport.h"
#include "web/server/reply.h"
#include "web/server/request.h"
#include "web/static/StaticFiles.h"

#include <map>

VEXIL_FILE_LOGGER()

namespace Vexil
{

namespace
{

namespace Key = Cfg::ConfigKey;
const std::string& Config = Cfg::Section::Config;
// The upper bound for a custom interval, used in the placeholder text and in both range checks.
constexpr std::uint32_t maxHeartbeatMinutes = 65535;

// The preset intervals in minutes. The map keeps its keys sorted, so the options appear from
// Disabled (0) up to 1 day (1440).
const std::map<int, std::string>& HeartbeatIntervalOptions()
{
    static const std::map<int, std::string> options = {
        {0, "Disabled"}, {15, "15 mins"}, {60, "1 hour"}, {360, "6 hours"}, {1440, "1 day"}};
    return options;
}

// Copies the named static file's contents into a string.
std::string text(const char* file)
{
    return std::string(StaticFiles::get(file));
}

} // namespace

Form AgentWebSite::renderAgentLogPage()
{
    Form form("HeartBeatConfig", "/agentlog");
    PageTemplate layout(text("agentlog.html"));

    auto level = std::make_shared<ComboBox>("AgentLog");
    // Level 0 is never offered as an option.
    for (const auto& [number, name] : LogLevelNames)
        if (number != 0) level->options.emplace_back(std::to_string(number), name);
    const std::uint32_t configured = settings.getInt(Config, Key::AgentLog);
    // A stored level of 0, or a number with no name, falls back to 0, which none of the offered
    // options carry.
    const bool known = LogLevelNames.count(static_cast<int>(configured)) != 0 && configured != 0;
    level->setValue(std::uint64_t{known ? configured : 0});
    pages::lockToSetting(*level, settings, Config, Key::AgentLog);

    const std::uint32_t minutes = settings.getInt(Config, Key::HeartBeat);
    // A stored interval that is not a preset, e.g. 30, selects Custom and puts 30 in the text
    // field.
    const bool preset = HeartbeatIntervalOptions().count(static_cast<int>(minutes)) != 0;
    auto frequency = std::make_shared<ComboBox>("HeartbeatFrequency");
    for (const auto& [number, label] : HeartbeatIntervalOptions())
        frequency->options.emplace_back(std::to_string(number), label);
    frequency->options.emplace_back("Custom", "Custom");
    frequency->setValue(preset ? std::to_string(minutes) : std::string("Custom"));
    frequency->setExtraAttributes("id=\"HeartbeatFrequency\"");
    const bool frequencyLocked = pages::lockToSetting(*frequency, settings, Config, Key::HeartBeat);

    auto custom = std::make_shared<TextField>("HeartbeatFrequency_custom", 0, 10);
    custom->cssClass = "add-gap-top";
    custom->setExtraAttributes("placeholder=\"1-" + std::to_string(maxHeartbeatMinutes) + " minutes\"");
    // The range validator is attached only when Custom is chosen at render time; the post handler
    // repeats the check for every Custom choice.
    if (!preset) {
        custom->setValue(std::uint64_t{minutes});
        custom->validators.push_back(std::make_shared<NumberValidator<0, 0, false>>(1, maxHeartbeatMinutes));
    }
    // The custom field is disabled when a policy locks the frequency or when a preset is chosen.
    custom->setDisabled(frequencyLocked || preset);

    auto fileExport = std::make_shared<CheckBox>("HeartBeatFileExport");
    fileExport->setValue(std::uint64_t{settings.getInt(Config, Key::HeartBeatFileExport)});
    // With the heartbeat off (0 minutes), both the export box and the path are shown disabled.
    if (minutes == 0) fileExport->disabledText = "true";

    auto path = std::make_shared<TextField>("HeartBeatOutputPath", 0, 1023);
    path->setValue(settings.getString(Config, Key::HeartBeatOutputPath));
    path->setDisabled(minutes == 0);
    // Checked where the heartbeat file output will open it, so the default (the program's folder) passes.
    path->validators.push_back(std::make_shared<PathValidator>(heartBeatFolderRule()));

    auto submit = std::make_shared<Button>(Button::submit, "ui_submit");
    submit->setValue(std::string("Change Configuration"));
    auto reset = std::make_shared<Button>(Button::reset, "ui_reset");
    reset->setValue(std::string("Reset Form"));

    form.fields = {level, frequency, custom, fileExport, path, submit, reset};
    // Each *_GPO slot of the template shows the policy tag of its setting.
    for (const auto& [field, key] : {std::pair{"AgentLog_GPO", &Key::AgentLog},
                                     {"HeartbeatFrequency_GPO", &Key::HeartBeat},
                                     {"HeartBeatFileExport_GPO", &Key::HeartBeatFileExport},
                                     {"HeartBeatOutputPath_GPO", &Key::HeartBeatOutputPath}})
        layout.setValue(field, pages::policyTagOf(settings, Config, *key), PageTemplate::nextRender);
    layout.setValue("GPODescription", renderPolicyLegend(), PageTemplate::nextRender);
    form.setLayout(layout);
    return form;
}

void AgentWebSite::saveAgentLogSettings(Form& form)
{
    // A key a policy supplies keeps its value: neither the store nor the running log level takes a posted one.
    if (!settings.isKeyReadOnly(Config, Key::AgentLog)) {
        const std::int32_t level = form.findField("AgentLog")->getIntValue();
        settings.setInt(Config, Key::AgentLog, static_cast<std::uint32_t>(level));
        applyLogLevels(std::to_string(level));
    }
    const auto frequency = form.findField("HeartbeatFrequency");
    // With Custom, the minutes come from the text field; otherwise the selected option's value is
    // itself the number of minutes.
    const auto interval = frequency->getValue() == "Custom" ? form.findField("HeartbeatFrequency_custom") : frequency;
    settings.setInt(Config, Key::HeartBeat, static_cast<std::uint32_t>(interval->getIntValue()));
    // With the heartbeat off, the export box and path are not saved, so their earlier values are
    // kept.
    if (interval->getValue() != "0") {
        settings.setInt(Config, Key::HeartBeatFileExport, form.findField("HeartBeatFileExport")->getIntValue());
        settings.setString(Config, Key::HeartBeatOutputPath, form.findField("HeartBeatOutputPath")->getValue());
    }
}

void AgentWebSite::handleAgentLogPage(const http::server::request& req, http::server::reply& rep,
                                      const std::shared_ptr<Session>& session)
{
    reportCoreStatus();
    Form form = renderAgentLogPage();
    const std::string scripts = text("agentlog.js");
    // Storing the form in the session is what lets the next post be matched and filled against the
    // form as it was shown.
    auto show = [&](Form& shown, bool store) {
        const std::string html = shown.render();
        if (store) session->setAttribute("Form", shown);
        rep.content = renderMainPage(session, html, scripts);
    };
    // A GET only shows a fresh form and stores it.
    if (req.method != http::server::method_post) return show(form, true);

    // With no stored form there is nothing to fill a post into, so a fresh form is shown with the
    // session notice.
    auto stored = pages::storedForm(*session, form.name);
    if (!stored) {
        notifications.setMessage(pages::sessionInvalid, 2);
        return show(form, true);
    }
    // The post fills the stored copy, so the fields and validators are the ones that were
    // rendered.
    form = *stored;
    try {
        form.fill(req);
        form.validate();
        // Values only the page offers: a crafted post cannot make the save read a non-number.
        for (const char* name : {"AgentLog", "HeartbeatFrequency"})
            pages::requireOption(static_cast<ComboBox&>(*form.findField(name)));
        const auto& box = static_cast<CheckBox&>(*form.findField("HeartBeatFileExport"));
        const std::string choice = form.findField("HeartbeatFrequency")->getValue();
        const std::string customText = form.findField("HeartbeatFrequency_custom")->getValue();
        // These two checks show the form without storing it, so the session keeps the form stored
        // earlier.
        if (box.isChecked() && form.findField("HeartBeatOutputPath")->getValue().empty()) {
            notifications.setMessage("Set HearBeat Export Path", 4);
            return show(form, false);
        }
        if (choice == "Custom" && customText.empty()) {
            notifications.setMessage("Set HeartBeat Custom Frequency", 4);
            return show(form, false);
        }
        // Needed because the custom field carries its own validator only when Custom was already
        // chosen at render time.
        if (choice == "Custom") {
            NumberValidator<0, 0, false> check(1, maxHeartbeatMinutes);
            check.setValue(customText);
            check.validate();
        }
        saveAgentLogSettings(form);
    } catch (const ValidationException& e) {
        notifications.setMessage(e.what(), 4);
        return show(form, true);
    }
    // The interval and export settings are read when the agent core starts, so the change is
    // marked pending.
    setConfigPending(true);
    VLOG(Severity::info, "---")
        << "Heartbeat Configuration Settings updated successfully : agent restart required to apply changes";
    notifications.addMessage("Configuration Settings updated successfully", 0, false);
    // A redirect after a successful save, so the browser loads the page again with a GET.
    rep.redirect("/agentlog");
}

} // namespace Vexil
