#pragma once
// The console's HTML form: an ordered list of fields rendered inside a form element (directly or through a layout
// template), filled from a posted request and validated in one pass. A hidden "nonce", renewed at each rendering,
// ties a post to the rendering the session was given: a post whose nonce is missing or differs fails as a whole.
//
// A page uses one form across two requests of a session:
//   view:  Form form("net", "/network"); ...fields...; content = form.render(); session->setAttribute("Form", form);
//   post:  Form form = *session->getAttribute<Form>("Form"); form.fill(request); form.validate(); read the fields
// The copy kept in the session shares its field objects (the nonce field included) with the rendered one.

#include "common/ValidationException.h"
#include "common/Validatable.h"
#include "web/site/Field.h"
#include "web/site/PageTemplate.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace http::server {
struct request;
}

namespace Vexil {

class FormValidationException : public ValidationException {
public:
    using FieldErrors = std::map<std::shared_ptr<Field>, std::string>;
    FormValidationException(const std::string& message, FieldErrors errors);
    const char* what() const noexcept override { return text_.c_str(); }
    const FieldErrors& errors() const { return errors_; }

private:
    FieldErrors errors_;
    std::string text_;
};

class Form : public Validatable {
public:
    static constexpr const char* nonceMessage =
        "The posted form does not verify with the generated form, please try again";

    Form(const std::string& name, const std::string& action);
    Form(const Form& other) = default;
    Form& operator=(const Form& other) = default;
    Form& operator=(Form&& other) = default;

    using Validatable::setValue;
    void setValue(const std::string&) override {}

    // Takes the posted values (url-encoded or JSON body) into the fields. Check boxes are set to "0" first.
    void fill(const http::server::request& request);
    // Throws FormValidationException when the nonce check failed or any field fails.
    void validate() override;
    // The form's HTML; renews the nonce.
    std::string render();
    void setLayout(PageTemplate layout);
    void setFooter(const std::string& text) { footer = text; }
    std::shared_ptr<Field> findField(const std::string& name) const;
    std::vector<std::shared_ptr<Field>> findFieldsByPrefix(const std::string& prefix) const;
    const std::string& nonce() const { return nonceField->Validatable::getValue(); }

    std::string name;
    std::string action;
    int method = 1;  // 1 POST, 0 GET
    std::vector<std::shared_ptr<Field>> fields;
    std::shared_ptr<Field> clickedButton;

private:
    PageTemplate layout_;
    bool hasLayout_ = false;
    std::shared_ptr<HiddenField> nonceField;
    // False until a post carried exactly the nonce of the last rendering. A post without a nonce fails too.
    bool nonceValid_ = false;
    std::string footer;
};

}  // namespace Vexil
