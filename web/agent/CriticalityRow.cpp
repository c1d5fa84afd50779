// The alert-level row of the audit policy forms: one select per output format, with its range check.

#include "settings/CriticalityValidators.h"
#include "web/agent/AgentWebSite.h"

#include <memory>

namespace Vexil {

namespace {

// Each @@@Name@@@ placeholder has the same name as one of the selects built below, so the row can
// be filled with setValue(select->getName(), ...).
constexpr const char* criticalityRowTemplate =
    "<tr class=\"set-criticality\">\r\n"
    "\t<td><strong>Select the Alert Level</strong></td>\r\n"
    "\t<td>\r\n"
    "\t\t<div><strong>Vexil</strong> @@@VexilAlertLevel@@@</div>\r\n"
    "\t\t<div><strong>Syslog</strong> @@@SyslogAlertLevel@@@</div>\r\n"
    "\t\t<div><strong>CEF</strong> @@@CefAlertLevel@@@</div>\r\n"
    "\t\t<div><strong>LEEF</strong> @@@LeefAlertLevel@@@</div>\r\n"
    "\t</td>\r\n"
    "</tr>\r\n";

// Builds one select with its options, the current setting as its value and a single range
// validator, so a posted value outside that format's range fails when the form is validated.
std::shared_ptr<ComboBox> levelSelect(const std::string& name, std::vector<std::pair<std::string, std::string>> options,
                                      const std::string& value, std::shared_ptr<Validatable> validator)
{
    auto select = std::make_shared<ComboBox>(name);
    select->options = std::move(options);
    select->setValue(value);
    select->validators.push_back(std::move(validator));
    return select;
}

// Options run from first to 10, each labelled by its own number except the two ends: first=0 gives
// 11 options ("0 - Least Important", 1 to 9, "10 - Most Important"), and first=1 gives 10.
std::vector<std::pair<std::string, std::string>> numberedOptions(int first, const std::string& firstLabel)
{
    std::vector<std::pair<std::string, std::string>> options{{std::to_string(first), firstLabel}};
    for (int i = first + 1; i < 10; ++i) options.emplace_back(std::to_string(i), std::to_string(i));
    options.emplace_back("10", "10 - Most Important");
    return options;
}

}  // namespace

std::string AgentWebSite::renderCriticalityRow(Form& form, const std::string& native, const std::string& syslog,
                                               const std::string& cef, const std::string& leef)
{
    // The array order decides the order in which the four selects are appended to form.fields.
    // Each one joins the form so that fill and validate reach it on a post, and each is rendered
    // into its own placeholder.
    const std::shared_ptr<ComboBox> selects[] = {
        levelSelect("VexilAlertLevel",
                    {{"0", "Clear"}, {"1", "Information"}, {"2", "Warning"}, {"3", "Priority"}, {"4", "Critical"}},
                    native, std::make_shared<VexilCriticalityValidator>()),
        levelSelect("SyslogAlertLevel",
                    {{"0", "Emergency"}, {"1", "Alert"}, {"2", "Critical"}, {"3", "Error"}, {"4", "Warning"},
                     {"5", "Notice"}, {"6", "Info"}, {"7", "Debug"}},
                    syslog, std::make_shared<SyslogCriticalityValidator>()),
        levelSelect("CefAlertLevel", numberedOptions(0, "0 - Least Important"), cef,
                    std::make_shared<CEFCriticalityValidator>()),
        levelSelect("LeefAlertLevel", numberedOptions(1, "1 - Least Important"), leef,
                    std::make_shared<LEEFCriticalityValidator>())};
    PageTemplate row(criticalityRowTemplate);
    for (const auto& select : selects) {
        form.fields.push_back(select);
        row.setValue(select->getName(), select->render(), PageTemplate::nextRender);
    }
    return row.render();
}

}  // namespace Vexil
