// "/general": where and how large the server-side traces are, the group lookup and memory watch intervals, plain
// objectives and the SQL Server ports, each with the layer that supplies it. Everything posted is checked before
// anything is written.

#include "common/Logging.h"
#include "settings/NumberValidator.h"
#include "settings/PathValidator.h"
#include "settings/PortList.h"
#include "settings/SettingsVocabulary.h"
#include "settings/WindowsMSSQLConfiguration.h"
#include "web/agent/PageSupport.h"
#include "web/mssql/WindowsMSSQLAgentWebSite.h"
#include "web/server/reply.h"
#include "web/server/request.h"
#include "web/site/Session.h"

// Builds the General Configuration form from saved settings and writes posted values back.
// buildGeneralForm creates one field per setting, locks each to its setting, fills its policy
// column, then adds the buttons and the derived total trace size. handleGeneralPage renders that
// form on GET and keeps it in the session. On POST it takes the stored form back, fills and
// validates it. saveGeneralSettings then writes every key no policy holds, saves once, and the
// handler flags a pending restart.
VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

// Every key on this page is read from and written to this one section.
const std::string& Config = Cfg::Section::Config;

// Each field's name also names its slot, with a matching _GPO slot for the policy column;
// TotalTraceSize is computed, not a field.
constexpr const char* layout =
    "@@@HEADING@@@"
    "<table class=\"network-config-options no-head\">"
    "<tr><td><b>Path to write trace files</b></td><td>@@@TracePath@@@</td><td>@@@TracePath_GPO@@@</td></tr>"
    "<tr><td><b>Maximum Trace File Size (10-100 MB)</b></td><td>@@@TraceSize@@@ (MB)</td>"
    "<td>@@@TraceSize_GPO@@@</td></tr>"
    "<tr><td><b>Maximum Trace File Count (10-100)</b></td><td>@@@TraceCount@@@</td><td>@@@TraceCount_GPO@@@</td></tr>"
    "<tr><td><b>Total Trace Size</b></td><td>@@@TotalTraceSize@@@ (MB)</td><td></td></tr>"
    "<tr><td><b>AD Group Lookup Frequency (2-100 minutes)</b></td><td>@@@LookupTimeout@@@ (minutes)</td>"
    "<td>@@@LookupTimeout_GPO@@@</td></tr>"
    "<tr><td><b>Use plain text objective data</b></td><td>@@@UnencryptedObj@@@</td>"
    "<td>@@@UnencryptedObj_GPO@@@</td></tr>"
    "<tr><td><b>Memory Check Frequency (2-100 minutes)</b><p class=\"supporting\">Zero to disable</p></td>"
    "<td>@@@MemCheckTimeout@@@ minutes</td><td>@@@MemCheckTimeout_GPO@@@</td></tr>"
    "<tr><td><b>Memory Usage Limit</b><p class=\"supporting\">If memory usage passes this threshold, the agent will "
    "exit. Please use the service recovery options to automatically restart the agent if required</p></td>"
    "<td>@@@MemCheckLimit@@@</td><td>@@@MemCheckLimit_GPO@@@</td></tr>"
    "<tr><td><b>MSSQL Port Number(s)</b><p class=\"supporting\">To use dynamic ports specify port 1433</p></td>"
    "<td>@@@MSSQLPortNumbers@@@</td><td>@@@MSSQLPortNumbers_GPO@@@</td></tr>"
    "</table>"
    "@@@ui_submit@@@@@@ui_reset@@@@@@GPODescription@@@";

// Key name and the range handed to the field's NumberValidator.
struct NumberKey {
    const char* key;
    std::uint32_t minimum;
    std::uint32_t maximum;
};
// Order here is the order of the numeric fields on the form.
constexpr NumberKey numberKeys[] = {{"TraceSize", 10, 100},
                                    {"TraceCount", 10, 100},
                                    {"LookupTimeout", 2, 100},
                                    {"MemCheckTimeout", 2, 100},
                                    {"MemCheckLimit", 10, 100}};

}  // namespace

void WindowsMSSQLAgentWebSite::buildGeneralForm(Form& form)
{
    // Starts from a fresh form, so whatever the caller passed is discarded.
    form = Form("GeneralConfig", "/general");
    PageTemplate page(layout);
    page.setValue("HEADING", pageHeading("General Configuration"), PageTemplate::nextRender);

    auto tracePath = std::make_shared<TextField>("TracePath", 30, 1023);
    tracePath->setValue(mssqlSettings_.getString(Config, "TracePath"));
    tracePath->validators.push_back(std::make_shared<PathValidator>(traceFolderRule()));
    form.fields.push_back(tracePath);
    for (const NumberKey& number : numberKeys) {
        auto field = std::make_shared<TextField>(number.key, 5, 11);
        // The field shows the saved setting, never an earlier post.
        field->setValue(std::uint64_t{mssqlSettings_.getInt(Config, number.key)});
        field->validators.push_back(std::make_shared<NumberValidator<0, 0, false>>(number.minimum, number.maximum));
        // The check box sits between the lookup interval and the memory watch.
        if (std::string(number.key) == "MemCheckTimeout") {
            auto plain = std::make_shared<CheckBox>("UnencryptedObj");
            plain->setValue(std::uint64_t{mssqlSettings_.getInt(Config, "UnencryptedObj") != 0 ? 1u : 0u});
            form.fields.push_back(plain);
        }
        form.fields.push_back(field);
    }
    // This field carries no validator; the list is checked in saveGeneralSettings.
    auto ports = std::make_shared<TextField>("MSSQLPortNumbers", 30, 1023);
    ports->setValue(mssqlSettings_.getString(Config, "MSSQLPortNumbers"));
    form.fields.push_back(ports);
    // Runs before the buttons are added, so only the eight setting fields are locked and get a
    // policy tag.
    for (const auto& field : form.fields) {
        pages::lockToSetting(*field, mssqlSettings_, Config, field->getName());
        page.setValue(field->getName() + "_GPO", pages::policyTagOf(mssqlSettings_, Config, field->getName()),
                      PageTemplate::nextRender);
    }
    auto submit = std::make_shared<Button>(Button::submit, "ui_submit");
    submit->setValue(std::string("Change Configuration"));
    auto reset = std::make_shared<Button>(Button::reset, "ui_reset");
    reset->setValue(std::string("Reset Form"));
    form.fields.push_back(submit);
    form.fields.push_back(reset);

    // Widened to 64 bits before multiplying: 100 MB by 100 files shows 10000. The total reflects
    // the saved values, not the form.
    const std::uint64_t total = std::uint64_t{mssqlSettings_.getInt(Config, "TraceSize")} *
                                mssqlSettings_.getInt(Config, "TraceCount");
    page.setValue("TotalTraceSize", std::to_string(total), PageTemplate::nextRender);
    page.setValue("GPODescription", renderPolicyLegend(), PageTemplate::nextRender);
    form.setLayout(page);
}

// Expects a form built by buildGeneralForm and already validated, since each field is looked up by
// name without a null check.
void WindowsMSSQLAgentWebSite::saveGeneralSettings(Form& form)
{
    const auto value = [&form](const std::string& name) { return form.findField(name)->getValue(); };
    // The form's validators have passed; the port list is the last check, made before anything is written.
    const bool portsLocked = mssqlSettings_.isKeyReadOnly(Config, "MSSQLPortNumbers");
    // A locked port list is neither checked nor written.
    if (!portsLocked) validatePortList(value("MSSQLPortNumbers"));

    // A key a policy supplies keeps its value.
    const auto writable = [this](const std::string& key) { return !mssqlSettings_.isKeyReadOnly(Config, key); };
    if (writable("TracePath")) mssqlSettings_.setString(Config, "TracePath", value("TracePath"));
    // The check box is saved through getIntValue like the numeric fields.
    for (const char* key : {"TraceSize", "TraceCount", "LookupTimeout", "UnencryptedObj", "MemCheckTimeout",
                            "MemCheckLimit"})
        if (writable(key))
            mssqlSettings_.setInt(Config, key, static_cast<std::uint32_t>(form.findField(key)->getIntValue()));
    if (!portsLocked) mssqlSettings_.setString(Config, "MSSQLPortNumbers", value("MSSQLPortNumbers"));
    // One save after all keys are set; if validatePortList throws, nothing has been written.
    mssqlSettings_.save();
}

void WindowsMSSQLAgentWebSite::handleGeneralPage(const http::server::request& req, http::server::reply& rep,
                                                 const std::shared_ptr<Session>& session)
{
    guardPage(rep, "/general", "/general", [&] {
        Form form("GeneralConfig", "/general");
        // Built on every request; a GET renders it, while a POST replaces it with the stored one.
        buildGeneralForm(form);
        if (req.method != http::server::method_post) {
            const std::string html = form.render();
            session->setAttribute("Form", form);
            rep.content = renderMainPage(session, html);
            return;
        }
        // The form from the previous render, so the post is filled into the fields and validators
        // the user saw.
        form = takeForm(*session, "GeneralConfig");
        form.fill(req);
        form.validate();
        saveGeneralSettings(form);
        // The new values take effect only after an agent restart, as the log line says.
        setConfigPending(true);
        VLOG(Severity::info, "---")
            << "General Configuration Settings updated successfully : agent restart required to apply changes";
        notifications.addMessage("Configuration Settings updated successfully", 0, false);
        // Redirecting after the post makes a reload repeat a GET rather than the save.
        rep.redirect("/general");
    });
}

}  // namespace Vexil
