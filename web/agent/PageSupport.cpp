/*
 * Helpers that the configuration pages call while rendering and posting: they fetch the page's
 * stored form from the session, lock fields supplied by a read-only layer, and check selector
 * posts against the offered options.
 */
#include "web/agent/PageSupport.h"

#include "common/ValidationException.h"
#include "settings/Settings.h"
#include "web/agent/AgentWebSite.h"
#include "web/site/Field.h"
#include "web/site/Session.h"

namespace Vexil::pages
{

std::optional<Form> storedForm(Session& session, const std::string& formName)
{
    auto form = session.getAttribute<Form>("Form");
    if (!form || form->name != formName) return std::nullopt;
    return form;
}

bool lockToSetting(Field& field, Settings& settings, const std::string& section, const std::string& key)
{
    const bool readOnly = settings.isKeyReadOnly(section, key);
    if (readOnly) field.setDisabled(true);
    return readOnly;
}

std::string policyTagOf(Settings& settings, const std::string& section, const std::string& key)
{
    return AgentWebSite::policyTag(settings.getKeySource(section, key), false);
}

void requireOption(const ComboBox& select)
{
    const std::string value = select.Validatable::getValue();
    for (const auto& option : select.options)
        if (option.first == value) return;
    throw ValidationException("Invalid value for " + select.name);
}

} // namespace Vexil::pages
