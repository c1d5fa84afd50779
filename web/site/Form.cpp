/*
 * Ties a list of fields to a single HTML form and runs its post back through the same fields.
 * render() writes the fields (into a copy of the layout when one is set), issues a fresh nonce and
 * marks it valid. fill() then copies posted values into the fields whose names match, clears that
 * validity on a missing or wrong nonce and empties the nonce. validate() refuses the whole post on
 * a bad nonce, then collects every field's failure before throwing once.
 */
#include "web/site/Form.h"

#include "web/server/request.h"

#include <boost/property_tree/ptree.hpp>

namespace Vexil {

namespace {

std::string errorText(const std::string& message, const FormValidationException::FieldErrors& errors)
{
    // A non-empty message wins. Otherwise there is one line per field; the map is ordered by
    // pointer, so the lines need not follow the form's field order.
    if (!message.empty()) return message;
    std::string text;
    for (const auto& [field, failure] : errors) text += field->name + ": " + failure + "\n";
    return text;
}

}  // namespace

// errors_ is declared before text_, so errorText reads the member that was moved into, not the
// emptied parameter.
FormValidationException::FormValidationException(const std::string& message, FieldErrors errors)
    : ValidationException(message), errors_(std::move(errors)), text_(errorText(message, errors_))
{
}

Form::Form(const std::string& name, const std::string& action)
    : name(name), action(action), nonceField(std::make_shared<HiddenField>("nonce"))
{
}

void Form::fill(const http::server::request& request)
{
    // Browsers post nothing for an unchecked box, so each box is cleared first and only a posted
    // one turns checked again.
    for (auto& field : fields)
        if (dynamic_cast<CheckBox*>(field.get())) field->setValue(std::string("0"));
    bool nonceSeen = false;
    auto take = [&](const std::string& key, const std::string& value, bool recordButton) {
        for (auto& field : fields) {
            // Every field with the key's name takes the value. A submit button is recorded as
            // clicked only for url-encoded posts, never for JSON.
            if (field->name != key) continue;
            field->setValue(value);
            if (auto* button = dynamic_cast<Button*>(field.get()); recordButton && button && button->type == Button::submit)
                clickedButton = field;
        }
        if (key == nonceField->name) {
            nonceSeen = true;
            // This can only clear the flag, never set it. A post that repeats the nonce key with
            // one wrong value fails, and so does any post after the nonce has been emptied.
            if (value != nonce() || nonce().empty()) nonceValid_ = false;
        }
    };
    if (request.isUrlEncoded()) {
        for (const auto& [key, value] : request.params) take(key, value, true);
    } else if (request.isJson()) {
        const boost::property_tree::ptree tree = request.parseJsonBody();
        // Only the top-level keys are read, each with the node's own text.
        for (const auto& [key, node] : tree) take(key, node.data(), false);
    }
    // Refused like a wrong one: a post without the nonce did not come from the rendered form.
    if (!nonceSeen) nonceValid_ = false;
    // Single use: the field object is shared with the copy kept in the session, so a replay of this post fails.
    nonceField->setValue(std::string());
}

void Form::validate()
{
    // The nonce is checked first, and its exception carries no field errors, so what() returns
    // nonceMessage alone.
    if (!nonceValid_) throw FormValidationException(nonceMessage, {});
    FormValidationException::FieldErrors errors;
    // Each field is validated even after one fails, so the exception lists every failing field.
    for (auto& field : fields) {
        try {
            field->validate();
        } catch (const ValidationException& e) {
            errors[field] = e.what();
        }
    }
    if (!errors.empty()) throw FormValidationException("", std::move(errors));
}

std::string Form::render()
{
    // A method other than 0 or 1 writes an empty method attribute.
    std::string out = "<form name=\"" + name + "\" id =\"" + name + "\" method=\"" +
                      (method == 1 ? "POST" : method == 0 ? "GET" : "") + "\" action=\"" + action + "\">";
    // A copy renders, so the form keeps its layout's values: a form kept in the session after it was rendered
    // renders the same page again.
    PageTemplate layout = layout_;
    for (auto& field : fields) {
        std::string html = field->render();
        // With a layout, each field's HTML fills the slot named after the field, and labels are
        // not written. Without one, a label is written as "label:" just before its field.
        if (hasLayout_) layout.setValue(field->name, html, PageTemplate::nextRender);
        else if (!field->label.empty()) out += field->label + ":" + html;
        else out += html;
    }
    if (hasLayout_) out += layout.render();
    out += " " + footer;
    // The nonce is issued after the fields render and is marked valid, so a copy stored after
    // render() starts out accepting the matching post.
    nonceField->generateValue();
    nonceValid_ = true;
    out += nonceField->render();
    return out + "</form>";
}

void Form::setLayout(PageTemplate layout)
{
    layout_ = std::move(layout);
    hasLayout_ = true;
}

std::shared_ptr<Field> Form::findField(const std::string& fieldName) const
{
    for (const auto& field : fields)
        if (field->name == fieldName) return field;
    return nullptr;
}

std::vector<std::shared_ptr<Field>> Form::findFieldsByPrefix(const std::string& prefix) const
{
    std::vector<std::shared_ptr<Field>> found;
    for (const auto& field : fields)
        if (field->name.compare(0, prefix.size(), prefix) == 0) found.push_back(field);
    return found;
}

}  // namespace Vexil
