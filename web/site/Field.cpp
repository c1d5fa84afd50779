/*
 * Renders each kind of form field as an HTML fragment and checks its value. Each render() builds
 * its tag from quoted() attribute pieces and escapes the texts it writes first. Most kinds append
 * extraFragment() just before the tag closes, so a page's extra attributes come last. Validation
 * has two layers: a kind may check its own rule first (TextField's length), then Field::validate
 * hands the value to each attached validator in turn.
 */
#include "web/site/Field.h"

#include "common/CommonFunctions.h"

#include <boost/regex.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace Vexil {

namespace {

// Every value that reaches an attribute or element content is escaped, whatever the page put into it.
std::string esc(const std::string& text) { return htmlEscape(text, true); }

// Builds ` attr="value"` with its own leading space and does not escape; callers escape text
// values, and numbers from std::to_string need none.
std::string quoted(const char* attribute, const std::string& value)
{
    return std::string(" ") + attribute + "=\"" + value + "\"";
}

// Gives the class attribute for an option only when both value and label match one row: value "2"
// with label "Warning" gives the WARNING class, while "2" with any other label gives an empty
// string.
const char* criticalityClass(const std::string& value, const std::string& label)
{
    static const struct {
        const char* value;
        const char* label;
        const char* cls;
    } rows[] = {{"0", "Clear", "class=\"criticality-CLEAR\""},
                {"1", "Information", "class=\"criticality-INFORMATION\""},
                {"2", "Warning", "class=\"criticality-WARNING\""},
                {"3", "Priority", "class=\"criticality-PRIORITY\""},
                {"4", "Critical", "class=\"criticality-CRITICAL\""}};
    for (const auto& row : rows)
        if (value == row.value && label == row.label) return row.cls;
    return "";
}

}  // namespace

Field::Field(const std::string& name, const std::string& style, const std::string& cssClass)
    : style(style), cssClass(cssClass), name(name)
{
}

void Field::validate()
{
    // Each validator gets the current value before it checks. The first one that throws ends the
    // loop, so the later validators do not run.
    for (const auto& validator : validators) {
        validator->setValue(value_);
        validator->validate();
    }
}

std::int32_t Field::getIntValue() const
{
    const std::string& text = value_;
    // A leading sign is skipped by the digit check but still read by strtoll. For example, "+42"
    // gives 42, "-" alone has size equal to digits and throws, and "12a" or " 12" fail the digit
    // check.
    std::size_t digits = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos)
        throw std::invalid_argument("bad lexical cast: source type value could not be interpreted as target");
    // errno is cleared so that ERANGE can only come from this call. A value that fits long long
    // but not 32 bits, such as "2147483648", is refused by the range test instead.
    errno = 0;
    long long number = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE || number < INT32_MIN || number > INT32_MAX)
        throw std::invalid_argument("bad lexical cast: source type value could not be interpreted as target");
    return static_cast<std::int32_t>(number);
}

std::string Field::styleFragment() const { return style.empty() ? "" : quoted("style", esc(style)); }
std::string Field::classFragment() const { return cssClass.empty() ? "" : quoted("class", esc(cssClass)); }
std::string Field::titleFragment() const { return title.empty() ? "" : quoted("title", esc(title)); }

Button::Button(int type, const std::string& name) : Field(name), type(type)
{
    // The default value is the caption the browser shows: a submit button reads "Submit" until the
    // page sets another value, and an unknown type gets an empty one.
    value_ = type == button ? "Click" : type == submit ? "Submit" : type == reset ? "Reset" : "";
}

std::string Button::render()
{
    std::string out = "<input type=\"";
    out += type == button ? "BUTTON" : type == submit ? "SUBMIT" : type == reset ? "RESET" : "";
    out += "\"" + quoted("name", esc(name)) + quoted("id", esc(name)) + quoted("value", esc(value_));
    out += styleFragment() + classFragment() + titleFragment();
    if (disabled) out += "disabled";
    return out + extraFragment() + "/>";
}

TextField::TextField(const std::string& name, std::uint32_t size, std::uint32_t maxLength)
    : Field(name), size(size), maxLength(maxLength)
{
}

void TextField::validate()
{
    // A maxLength of 0 means no limit. The size is counted in bytes, so with maxLength 5 the
    // 6-byte "655350" throws here, before any validator runs.
    if (maxLength > 0 && value_.size() > maxLength)
        throw ValidationException("Number of characters not in bound. Must be less than '" +
                                  std::to_string(maxLength) + "' characters");
    Field::validate();
}

std::string TextField::render()
{
    std::string out = passwordMode ? "<input type=\"password\" " : "<input type=\"text\" ";
    out += " " + quoted("name", esc(name)) + " " + quoted("id", esc(name)) + " " + quoted("value", esc(value_));
    out += styleFragment() + classFragment();
    // The maxlength and size attributes are left out when 0, so the browser applies its own
    // defaults.
    if (maxLength > 0) out += quoted("maxlength", std::to_string(maxLength));
    if (size > 0) out += quoted("size", std::to_string(size));
    out += titleFragment();
    if (disabled) out += " disabled ";
    return out + extraFragment() + ">";
}

// A size of 0 leaves out the size attribute, and 128 bytes is both the maxlength attribute and the
// limit TextField::validate checks.
PasswordField::PasswordField(const std::string& name) : TextField(name, 0, 128) {}

std::string PasswordField::render()
{
    // No value attribute is written here, unlike TextField::render.
    std::string out = "<input type=\"password\" ";
    out += " " + quoted("name", esc(name)) + " " + quoted("id", esc(name));
    out += styleFragment() + classFragment();
    if (maxLength > 0) out += quoted("maxlength", std::to_string(maxLength));
    if (size > 0) out += quoted("size", std::to_string(size));
    out += titleFragment();
    if (disabled) out += "disabled";
    return out + extraFragment() + ">";
}

TextArea::TextArea(const std::string& name, std::uint32_t columns, std::uint32_t rows)
    : Field(name), rows(rows), columns(columns)
{
}

std::string TextArea::render()
{
    std::string out = "<textarea ";
    out += " " + quoted("name", esc(name)) + " " + quoted("id", esc(name));
    out += styleFragment() + classFragment();
    if (rows > 0) out += quoted("rows", std::to_string(rows));
    if (columns > 0) out += quoted("cols", std::to_string(columns));
    out += titleFragment();
    if (disabled) out += " disabled";
    // The value goes into the element content rather than an attribute, escaped like the
    // attributes.
    return out + extraFragment() + ">" + esc(value_) + "</textarea>";
}

std::string ComboBox::render()
{
    std::string out = "<select ";
    out += " " + quoted("name", esc(name)) + " " + quoted("id", esc(name));
    out += styleFragment() + classFragment() + titleFragment();
    if (disabled) out += " disabled=\"disabled\"";
    out += extraFragment() + " >\n";
    // Options are written in the vector's order. The one whose value equals the field's value is
    // selected. When the box is disabled, the others are disabled too, which leaves only the
    // selected choice.
    for (const auto& [value, label] : options) {
        out += "<option value=\"" + xmlEscape(value) + "\"" + criticalityClass(value, label);
        if (value == value_) out += " selected";
        else if (disabled) out += " disabled=\"disabled\"";
        out += ">" + esc(label) + "</option>\n";
    }
    return out + " </select>\n";
}

// The value also serves as the field's name, and RadioGroup::render uses the button's label as the
// id suffix.
RadioButton::RadioButton(const std::string& value, const std::string& label, const std::string& style,
                         const std::string& cssClass)
    : Field(value, style, cssClass)
{
    value_ = value;
    this->label = label;
}

std::string RadioGroup::render()
{
    std::string out;
    auto item = [&](const std::string& open, const std::string& itemStyle, const std::string& idSuffix,
                    const std::string& value, const std::string& text) {
        // The input closes the label that open starts, so clicking the text selects the button.
        // Its id is the group name plus a suffix, for example "mode_on" for group "mode" and value
        // "on".
        out += open + "<input type=\"radio\" " + itemStyle + titleFragment() + quoted("name", esc(name)) +
               quoted("id", esc(name + "_" + idSuffix)) + quoted("value", esc(value));
        if (value == value_) out += " checked ";
        // A disabled group keeps its inputs enabled and blocks clicks instead; browsers do not
        // post disabled inputs, so the checked value still reaches fill.
        if (disabled) out += "onclick=\"return false\"";
        out += extraFragment() + "> " + esc(text) + "</label>";
        if (lineBreak) out += "<br>";
    };
    // Plain (value, text) options take precedence. The RadioButton objects are used only when
    // options is empty, and each of those brings its own style and class.
    if (!options.empty()) {
        for (const auto& [value, text] : options)
            item("<label class='label_" + esc(name) + "_" + esc(value) + "'>", styleFragment(), value, value, text);
    } else {
        for (auto& button : radioButtons)
            item("<label" + button.classFragment() + ">", button.styleFragment(), button.label,
                 button.Validatable::getValue(), button.label);
    }
    return out;
}

std::string HiddenField::render()
{
    // Two spaces separate the attributes, and substr(1) drops quoted()'s own leading space. Unlike
    // the other kinds, no extra attributes are added.
    return "<input type=\"hidden\"  " + quoted("name", esc(name)).substr(1) + "  " + quoted("id", esc(name)).substr(1) +
           "  " + quoted("value", esc(value_)).substr(1) + ">";
}

void HiddenField::generateValue() { value_ = generateGuid(); }

std::string CheckBox::render()
{
    // The browser posts "1" for a checked box. isChecked treats any value other than empty or "0"
    // as checked.
    std::string out = "<input type=\"checkbox\"" + quoted("name", esc(name)) + quoted("id", esc(name)) + " value=\"1\"";
    out += styleFragment() + classFragment();
    if (isChecked()) out += " checked ";
    if (disabled) out += " onclick=\"return false\"";
    out += titleFragment();
    // A non-empty disabledText is written as the value of a disabled attribute, which the browser
    // reads as disabled whatever the text is.
    if (!disabledText.empty()) out += quoted("disabled", esc(disabledText));
    return out + extraFragment() + ">";
}

void RegexValidator::validate()
{
    try {
        // Only compiling the value in Perl syntax is tested; the regex itself is discarded.
        boost::regex expression(value_, boost::regex::perl);
    } catch (const boost::regex_error& e) {
        // The error text appends a suggestion that wildcardToRegex builds from the same value.
        throw ValidationException(std::string(e.what()) + " : Do you mean this " + wildcardToRegex(value_, 0) +
                                  "in Regular Expression?");
    }
}

}  // namespace Vexil
