#pragma once
// Small pieces the agent's configuration pages share: the stored form of a page, policy locks and tags of fields,
// and the check that a posted selector value is one the page offered.

#include "web/site/Form.h"

#include <memory>
#include <optional>
#include <string>

namespace Vexil
{

class ComboBox;
class Field;
class Session;
class Settings;

namespace pages
{

constexpr const char* sessionInvalid = "Your session has become invalid, please try again";

// The form kept in the session when it is the named page's own form; empty otherwise (none, another kind, or the
// form of another page), which the page answers as an invalid session.
std::optional<Form> storedForm(Session& session, const std::string& formName);

// Disables the field when a read-only (policy) layer supplies the key; answers whether it did.
bool lockToSetting(Field& field, Settings& settings, const std::string& section, const std::string& key);

// The formatted policy tag of the layer that supplies the key.
std::string policyTagOf(Settings& settings, const std::string& section, const std::string& key);

// Throws ValidationException unless the selector's value is one of its options: a crafted post cannot store a
// value the page does not offer.
void requireOption(const ComboBox& select);

} // namespace pages
} // namespace Vexil
