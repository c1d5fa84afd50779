#pragma once
// Form fields of the console: each has a name (its name and id attribute, matched against posted parameters), a
// text value, optional validators and render(), which writes the field's HTML. Values written into attributes are
// HTML-escaped by every kind; the password field never writes its value back.
//
//   auto port = std::make_shared<TextField>("WebPort", 5, 5);
//   port->setValue(settings.getString("Remote", "WebPort"));
//   port->validators.push_back(std::make_shared<NumberValidator>(1, 65535));
//   form.fields.push_back(port);

#include "common/Validatable.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Vexil {

class Field : public Validatable {
public:
    Field(const std::string& name, const std::string& style = "", const std::string& cssClass = "");

    using Validatable::setValue;
    void setValue(const std::string& value) override { value_ = value; }
    virtual void setValue(std::uint64_t number) { value_ = std::to_string(number); }
    // Runs the validators in order on the value; the first failure leaves.
    void validate() override;
    virtual std::string getValue() const { return value_; }
    // The value as a decimal integer with an optional sign; throws std::invalid_argument when empty, not wholly a
    // number or out of range.
    virtual std::int32_t getIntValue() const;
    virtual std::string render() = 0;

    void setDisabled(bool disabled) { this->disabled = disabled; }
    void setExtraAttributes(const std::string& text) { extraAttributes = text; }
    const std::string& getName() const { return name; }

    std::string style;
    std::string cssClass;
    std::string label;
    bool disabled = false;
    std::string title;
    std::string name;
    std::string disabledText;
    std::vector<std::shared_ptr<Validatable>> validators;
    std::string extraAttributes;

    // The attribute fragments every kind shares: empty when the member is empty.
    std::string styleFragment() const;
    std::string classFragment() const;
    std::string titleFragment() const;
    std::string extraFragment() const { return " " + extraAttributes; }
};

class Button : public Field {
public:
    enum Type : int { button = 0, submit = 1, reset = 2 };
    Button(int type, const std::string& name);
    std::string render() override;
    int type;
};

class TextField : public Field {
public:
    TextField(const std::string& name, std::uint32_t size, std::uint32_t maxLength);
    // Refuses a value longer than the maximum length (in bytes), then runs the validators.
    void validate() override;
    std::string render() override;
    void setSize(std::uint32_t n) { size = n; }
    void setSingleCharacter() { maxLength = 1; }
    void setPasswordMode() { passwordMode = true; }
    std::uint32_t size;
    std::uint32_t maxLength;
    bool passwordMode = false;
};

// Never renders its value: the page shows an empty input (or a placeholder the page chooses).
class PasswordField : public TextField {
public:
    explicit PasswordField(const std::string& name);
    std::string render() override;
};

class TextArea : public Field {
public:
    TextArea(const std::string& name, std::uint32_t columns, std::uint32_t rows);
    std::string render() override;
    std::uint32_t rows;
    std::uint32_t columns;
};

class ComboBox : public Field {
public:
    explicit ComboBox(const std::string& name) : Field(name) {}
    std::string render() override;
    std::vector<std::pair<std::string, std::string>> options;  // (value, label)
};

class RadioButton : public Field {
public:
    RadioButton(const std::string& value, const std::string& label, const std::string& style,
                const std::string& cssClass);
    std::string render() override { return ""; }
};

class RadioGroup : public Field {
public:
    explicit RadioGroup(const std::string& name) : Field(name) {}
    std::string render() override;
    std::vector<std::pair<std::string, std::string>> options;  // (value, label)
    std::vector<RadioButton> radioButtons;
    bool lineBreak = false;
};

class HiddenField : public Field {
public:
    explicit HiddenField(const std::string& name) : Field(name) {}
    std::string render() override;
    // A new random UUID as the value (the form's nonce).
    void generateValue();
};

// Browsers post nothing for an unchecked box: the form sets "0" before it fills.
class CheckBox : public Field {
public:
    explicit CheckBox(const std::string& name) : Field(name) {}
    std::string getValue() const override { return ""; }
    std::int32_t getIntValue() const override { return isChecked() ? 1 : 0; }
    bool isChecked() const { return !value_.empty() && value_ != "0"; }
    std::string render() override;
};

// Checks that the value is a valid regular expression.
class RegexValidator : public Validatable {
public:
    void validate() override;
};

}  // namespace Vexil
