/*
 * Tests the form and field classes of the web console: a form renders its fields with a fresh
 * nonce each time, fills them from a URL-encoded or JSON post, and validates every field,
 * gathering all errors into one exception. A post is accepted only with the nonce of the latest
 * rendering, and only once, even across copies of the form. The field tests check that every kind
 * escapes what it writes into the page, how combo boxes, check boxes and radio groups render their
 * state, and how text is parsed as a 32-bit integer.
 */
#include "web/site/Field.h"
#include "web/site/Form.h"

#include "web/server/request.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Vexil;

namespace {

// Builds a POST whose body is URL-encoded, so fill reads the values from params rather than from a
// JSON body.
http::server::request post(std::vector<std::pair<std::string, std::string>> params)
{
    http::server::request r;
    r.method = http::server::method_post;
    r.content_type = "application/x-www-form-urlencoded";
    r.params = std::move(params);
    return r;
}

// A validator whose validate always throws with the given text, so a test can make one field fail
// on purpose.
class AlwaysFails : public Validatable {
public:
    explicit AlwaysFails(std::string text) : text_(std::move(text)) {}
    void validate() override { throw ValidationException(text_); }

private:
    std::string text_;
};

}  // namespace

// Each case uses a fresh form that is rendered twice, so the first nonce is stale by the time of
// the post. The post goes to a copy made between the two renderings. Only the current nonce is
// accepted, and only the first time it is used.
TEST(Form, APostCarriesExactlyTheNonceOfTheLastRenderingOnce)
{
    struct Case {
        const char* what;
        const char* nonce;  // "first", "current", "" (empty) or nullptr (none)
        bool replay;
        bool accepted;
    } cases[] = {
        {"stale nonce", "first", false, false}, {"no nonce", nullptr, false, false},
        {"empty nonce", "", false, false},      {"right nonce", "current", false, true},
        {"replayed nonce", "current", true, false},
    };
    for (const auto& c : cases) {
        Form form("f", "/x");
        form.fields.push_back(std::make_shared<TextField>("name", 0, 10));
        const std::string first = form.render();
        const std::string firstNonce = form.nonce();
        EXPECT_NE(first.find("value=\"" + firstNonce + "\""), std::string::npos);
        // Because the nonce field is shared, the second render below also changes the nonce that
        // kept checks against.
        Form kept = form;  // as the session keeps it: the nonce field is shared
        form.render();
        // If the second render reused the nonce, the stale case could not be told apart from the
        // right one.
        ASSERT_NE(form.nonce(), firstNonce);
        std::vector<std::pair<std::string, std::string>> params{{"name", "a"}};
        if (c.nonce) {
            const std::string text = c.nonce == std::string("first") ? firstNonce
                                     : c.nonce == std::string("current") ? form.nonce() : "";
            params.push_back({"nonce", text});
        }
        // A first copy uses up the nonce, so the attempt below, with the same nonce, must fail.
        if (c.replay) {
            Form once = kept;
            once.fill(post(params));
            EXPECT_NO_THROW(once.validate());
        }
        Form attempt = kept;
        attempt.fill(post(params));
        if (c.accepted) {
            EXPECT_NO_THROW(attempt.validate()) << c.what;
        } else {
            // The value "a" is within the field's bounds of 0 to 10, so the only possible failure
            // here is the nonce message itself.
            try {
                attempt.validate();
                ADD_FAILURE() << c.what;
            } catch (const FormValidationException& e) {
                EXPECT_STREQ(e.what(), Form::nonceMessage) << c.what;
            }
        }
    }
}

TEST(Form, FillsFieldsValidatesAllOfThemAndRendersLabelsAndFooter)
{
    Form form("f", "/x");
    auto a = std::make_shared<TextField>("a", 0, 3);
    auto b = std::make_shared<TextField>("b", 0, 0);
    b->validators.push_back(std::make_shared<AlwaysFails>("bad b"));
    auto box = std::make_shared<CheckBox>("box");
    box->setValue(std::string("1"));
    auto go = std::make_shared<Button>(Button::submit, "go");
    auto stop = std::make_shared<Button>(Button::submit, "stop");
    a->label = "Path";
    form.fields = {a, b, box, go, stop};
    const std::string html = form.render();
    // rfind at position 0 checks a prefix: the form tag must be followed directly by the label
    // text "Path:" and then a's input.
    EXPECT_EQ(html.rfind("<form name=\"f\" id =\"f\" method=\"POST\" action=\"/x\">Path:<input type=\"text\"", 0), 0u);
    EXPECT_NE(html.find("/> <input type=\"hidden\""), std::string::npos) << html;

    // Both buttons are posted; the form records stop, the later of the two in fields. The check
    // box is not posted, so it reads as unchecked.
    form.fill(post({{"a", "toolong"}, {"b", "x"}, {"go", "1"}, {"stop", "1"}, {"nonce", form.nonce()}}));
    EXPECT_EQ(box->getIntValue(), 0);  // not posted: unchecked
    EXPECT_EQ(form.clickedButton, stop);
    // Validation goes on after a fails, so both a's error and b's error are reported. Each message
    // starts with the field name and ends with a newline. The check box and the buttons add no
    // errors.
    try {
        form.validate();
        FAIL();
    } catch (const FormValidationException& e) {
        EXPECT_EQ(e.errors().size(), 2u);
        const std::string text = e.what();
        // "toolong" has 7 characters, over a's maximum of 3.
        EXPECT_NE(text.find("a: Number of characters not in bound. Must be less than '3' characters\n"),
                  std::string::npos);
        EXPECT_NE(text.find("b: bad b\n"), std::string::npos);
    }
    EXPECT_EQ(a->getValue(), "toolong");  // kept for the page to show again
    // An empty prefix matches every field, all five of them.
    EXPECT_EQ(form.findFieldsByPrefix("").size(), 5u);
    EXPECT_EQ(form.findField("b"), b);
}

// String members of the JSON body fill the matching fields. A nested object given for b leaves b
// empty. The nonce is read from the body as well, so validation passes.
TEST(Form, ReadsAJsonBody)
{
    Form form("f", "/x");
    auto a = std::make_shared<TextField>("a", 0, 0);
    auto b = std::make_shared<TextField>("b", 0, 0);
    form.fields = {a, b};
    form.render();
    http::server::request r;
    r.content_type = "application/json";
    r.body = "{\"a\": \"1\", \"b\": {\"c\": \"2\"}, \"nonce\": \"" + form.nonce() + "\"}";
    form.fill(r);
    EXPECT_EQ(a->getValue(), "1");
    EXPECT_EQ(b->getValue(), "");
    EXPECT_NO_THROW(form.validate());
}

// The evil text holds a quote, angle brackets, a percent sign and an ampersand. It is set as the
// value and the title of every field, and as both value and label of each combo and radio option.
// No field may write a raw script tag or a quote that closes an attribute.
TEST(Field, EveryKindEscapesWhatItWritesIntoThePage)
{
    const std::string evil = "\"><script>x('%&')</script>";
    std::vector<std::shared_ptr<Field>> fields = {
        std::make_shared<TextField>("t", 0, 0), std::make_shared<TextArea>("ta", 4, 2),
        std::make_shared<Button>(Button::button, "btn"), std::make_shared<HiddenField>("h"),
        std::make_shared<ComboBox>("c"), std::make_shared<RadioGroup>("r")};
    static_cast<ComboBox&>(*fields[4]).options = {{evil, evil}};
    static_cast<RadioGroup&>(*fields[5]).options = {{evil, evil}};
    for (auto& field : fields) {
        field->setValue(evil);
        field->title = evil;
        const std::string html = field->render();
        EXPECT_EQ(html.find("<script>"), std::string::npos) << html;
        EXPECT_EQ(html.find("\"><"), std::string::npos) << html;
    }
    // A password field never writes its value back into the page.
    PasswordField password("p");
    password.setValue(std::string("secret"));
    EXPECT_EQ(password.render().find("secret"), std::string::npos);
}

TEST(Field, RendersTheStatesPagesRelyOn)
{
    TextField text("t", 5, 10);
    text.setValue(std::string("a\"%&<>'"));
    // The escapes are: quote to &quot;, % to &#37;, & to &amp;, < and > to &lt; and &gt;, and the
    // apostrophe to &#39;.
    EXPECT_NE(text.render().find("value=\"a&quot;&#37;&amp;&lt;&gt;&#39;\""), std::string::npos) << text.render();
    // With a maximum of 10, a value of exactly 10 characters passes, so the upper bound is
    // inclusive.
    text.setValue(std::string(10, 'x'));
    EXPECT_NO_THROW(text.validate());

    ComboBox combo("c");
    // "Warning" gets the class criticality-WARNING, but lowercase "warning" gets no class, so the
    // match is case-sensitive. A disabled combo marks each option disabled, and the option equal
    // to the value is marked selected.
    combo.options = {{"2", "Warning"}, {"3", "warning"}, {"4", "Critical"}};
    combo.setValue(std::string("4"));
    combo.setDisabled(true);
    const std::string html = combo.render();
    EXPECT_NE(html.find("<option value=\"2\"class=\"criticality-WARNING\" disabled=\"disabled\">"), std::string::npos)
        << html;
    EXPECT_NE(html.find("<option value=\"3\" disabled=\"disabled\">"), std::string::npos);
    EXPECT_NE(html.find("class=\"criticality-CRITICAL\" selected>"), std::string::npos);

    CheckBox box("b");
    // Both empty and "0" leave the box unchecked with integer value 0. Any other text, such as
    // "yes", checks it and gives 1, while getValue then returns an empty string.
    for (const char* value : {"", "0"}) {
        box.setValue(std::string(value));
        EXPECT_EQ(box.render().find("checked"), std::string::npos);
        EXPECT_EQ(box.getIntValue(), 0);
    }
    box.setValue(std::string("yes"));
    EXPECT_NE(box.render().find(" checked "), std::string::npos);
    EXPECT_EQ(box.getIntValue(), 1);
    EXPECT_EQ(box.getValue(), "");

    RadioGroup group("g");
    group.options = {{"a", "A"}, {"b", "B"}};
    // A value that matches no option leaves every radio button unchecked.
    group.setValue(std::string("z"));
    EXPECT_EQ(group.render().find("checked"), std::string::npos);
}

TEST(Field, IntegerValues)
{
    struct Case {
        const char* text;
        bool ok;
        std::int32_t value;
    } cases[] = {{"-5", true, -5}, {"+7", true, 7}, {"", false, 0}, {"12abc", false, 0}, {"2147483648", false, 0},
                 {"-", false, 0}};
    TextField field("n", 0, 0);
    for (const auto& c : cases) {
        field.setValue(std::string(c.text));
        if (c.ok) EXPECT_EQ(field.getIntValue(), c.value) << c.text;
        else EXPECT_THROW(field.getIntValue(), std::invalid_argument) << c.text;
    }
}

TEST(RegexValidator, RejectsBrokenExpressionsWithAHint)
{
    RegexValidator v;
    v.setValue(std::string(".*"));
    EXPECT_NO_THROW(v.validate());
    // "a[b" has an unclosed bracket, so it does not compile. The resulting message ends with a
    // hint.
    v.setValue(std::string("a[b"));
    try {
        v.validate();
        FAIL();
    } catch (const ValidationException& e) {
        EXPECT_TRUE(std::string(e.what()).ends_with("in Regular Expression?")) << e.what();
    }
}
