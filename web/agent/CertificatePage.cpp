// "/certificate": the console's certificate, the certificate checking of destinations and of the agent-manager link,
// and the creation of a self-signed certificate.

#include "common/CertificateStore.h"
#include "common/Logging.h"
#include "common/System.h"
#include "common/ValidationException.h"
#include "settings/AgentSettings.h"
#include "settings/SettingsVocabulary.h"
#include "web/agent/AgentWebSite.h"
#include "web/agent/PageSupport.h"
#include "web/server/reply.h"
#include "web/server/request.h"
#include "web/static/StaticFiles.h"

#include <algorithm>
#include <cctype>

// Builds, answers and saves the console's certificate page. buildCertificateForm makes the form
// from the certificate store and the certificate settings, and adds a level 2 message for each
// preference set to ANY. handleCertificatePage clears level 2 first, so that only the current
// warnings show. A post is filled into the form the session kept from the last render, so it is
// checked against the options that were shown. The Generate button creates a self-signed
// certificate; any other submit goes through saveCertificateSettings, which writes nothing unless
// every field passes.
VEXIL_FILE_LOGGER()

namespace Vexil
{

namespace
{

namespace Key = Cfg::CertificateKey;
const std::string& Section = Cfg::Section::Certificate;

// Gives each preference select the same two choices; the caller sets its current value from the
// settings.
std::shared_ptr<ComboBox> preferenceSelect(const std::string& name)
{
    auto select = std::make_shared<ComboBox>(name);
    select->options = {{"ANY", "Accept Any - Ideal for self signed certificates"},
                       {"STRICT", "Strict Checking - Verifies entire certificate chain"}};
    return select;
}

} // namespace

Form AgentWebSite::buildCertificateForm()
{
    Form form("CertificateConfig", "/certificate");
    const std::string_view text = StaticFiles::get("certificate.html");
    PageTemplate layout(text.data(), text.size());

    auto web = std::make_shared<ComboBox>("web_select");
    try {
        // If the store cannot be read, it throws CertificateStoreException, and the catch below
        // turns the select into a disabled one with a single empty option, the same as an empty
        // store.
        auto records = System::getInstance().getCertificateStore().getCertificates();
        if (records.empty()) {
            web->options = {{"", "The agent could not find any certificates with private keys available"}};
            web->setValue(std::string());
            web->setDisabled(true);
        } else {
            // Sorted by common name; stable_sort keeps the store's own order among certificates
            // that share a name.
            std::stable_sort(records.begin(), records.end(), [](const CertificateInfo& a, const CertificateInfo& b) {
                return a.commonName < b.commonName;
            });
            for (const auto& record : records) {
                // Only certificates with a private key are offered. The option's value is the
                // thumbprint as stored; only its label has whitespace turned into colons, e.g. "AB
                // 12 CD" is shown as "AB:12:CD".
                if (record.privateKeyPem.empty()) continue;
                std::string pairs = record.thumbprint;
                std::replace_if(
                    pairs.begin(), pairs.end(), [](unsigned char c) { return std::isspace(c) != 0; }, ':');
                web->options.emplace_back(record.thumbprint, record.commonName + " (" + pairs + ")");
            }
            web->setValue(settings.getString(Section, Key::WebCertID));
            pages::lockToSetting(*web, settings, Section, Key::WebCertID);
        }
        layout.setValue("web_select_GPO", pages::policyTagOf(settings, Section, Key::WebCertID),
                        PageTemplate::nextRender);
    } catch (const CertificateStoreException&) {
        web->options = {{"", "Certificate Store Unavailable"}};
        web->setValue(std::string());
        web->setDisabled(true);
        layout.setValue("web_select_GPO", "", PageTemplate::nextRender);
    }

    auto generate = std::make_shared<Button>(Button::submit, "web_generate");
    generate->setValue(std::string("Generate"));

    std::vector<std::shared_ptr<Field>> preferences;
    // One pass per preference: name is both the field name and the template prefix, and key points
    // to its settings key, so the tag goes to e.g. "destination_preference_GPO".
    for (const auto& [name, key] : {std::pair{"destination_preference", &Key::DestinationCertPreference},
                                    {"destination_preference_QOM", &Key::DestinationCertPreferenceQOM}}) {
        auto select = preferenceSelect(name);
        const std::string mode = settings.getString(Section, *key);
        select->setValue(mode);
        pages::lockToSetting(*select, settings, Section, *key);
        layout.setValue(std::string(name) + "_GPO", pages::policyTagOf(settings, Section, *key),
                        PageTemplate::nextRender);
        // ANY stays available but must not go unnoticed: the peer's certificate is then not checked at all.
        if (mode == "ANY")
            notifications.addMessage(std::string(name == std::string("destination_preference")
                                                     ? "Network destinations"
                                                     : "The Vexil Agent Manager link") +
                                         " accept any certificate (ANY): the peer's certificate is not checked",
                                     2, false);
        preferences.push_back(select);
    }

    auto submit = std::make_shared<Button>(Button::submit, "ui_submit");
    submit->setValue(std::string("Submit"));
    auto reset = std::make_shared<Button>(Button::reset, "ui_reset");
    reset->setValue(std::string("Reset"));

    // preferences holds exactly the two selects made above, in the order destination_preference,
    // destination_preference_QOM. saveCertificateSettings finds fields by these names.
    form.fields = {web, preferences[0], preferences[1], generate, submit, reset};
    form.setLayout(layout);
    return form;
}

void AgentWebSite::saveCertificateSettings(Form& form)
{
    // Each posted field name is paired with the settings key it writes. The static_cast below
    // depends on buildCertificateForm having made all three of these fields as ComboBoxes.
    const std::pair<const char*, const std::string*> fields[] = {
        {"web_select", &Key::WebCertID},
        {"destination_preference", &Key::DestinationCertPreference},
        {"destination_preference_QOM", &Key::DestinationCertPreferenceQOM}};
    // Everything is checked before anything is written: a refused save changes nothing. A key a policy supplies
    // keeps its value whatever was posted.
    std::vector<std::pair<const std::string*, std::string>> writes;
    for (const auto& [name, key] : fields) {
        if (settings.isKeyReadOnly(Section, *key)) continue;
        const auto& select = static_cast<const ComboBox&>(*form.findField(name));
        // A disabled web select (store unreadable or empty) has nothing to save, so the stored
        // thumbprint is kept.
        if (select.disabled || select.options.empty()) continue;
        pages::requireOption(select);
        writes.emplace_back(key, select.getValue());
    }
    for (const auto& [key, value] : writes) settings.setString(Section, *key, value);
}

void AgentWebSite::handleCertificatePage(const http::server::request& req, http::server::reply& rep,
                                         const std::shared_ptr<Session>& session)
{
    reportCoreStatus();
    // Cleared before buildCertificateForm adds the ANY warnings again, so they match the settings
    // as they are now.
    notifications.removeLevel(2);
    Form form = buildCertificateForm();
    if (req.method == http::server::method_post) {
        // Without the form from the last render, the post cannot be matched to what was shown, so
        // nothing changes and only a message is set.
        auto stored = pages::storedForm(*session, form.name);
        if (!stored) {
            notifications.setMessage(pages::sessionInvalid, 2);
        } else {
            form = *stored;
            try {
                form.fill(req);
                form.validate();
                // Generate creates the certificate and stops there: the posted selections are not
                // saved, and the redirect makes the next GET list the new certificate.
                if (form.clickedButton && form.clickedButton->name == "web_generate") {
                    System::getInstance().getCertificateStore().createSelfSignedCertificate("Vexil Agent");
                    notifications.setMessage("Self Signed certificate successfully created and installed", 0);
                    rep.redirect("/certificate");
                    return;
                }
                saveCertificateSettings(form);
                // The new values apply only after an agent restart, as the log line says; the
                // change is marked as pending.
                setConfigPending(true);
                VLOG(Severity::info, "---") << "Certificate Configuration Settings updated successfully : agent "
                                               "restart required to apply changes";
                notifications.addMessage("Certificate Settings updated successfully", 0, false);
                // The page is built again so that it shows what is now in force, the ANY warnings included.
                form = buildCertificateForm();
            } catch (const ValidationException& e) {
                // After a failed check the form keeps the posted values, so the page shows them
                // together with the message.
                notifications.setMessage(e.what(), 4);
            } catch (const CertificateStoreException& e) {
                notifications.setMessage(e.what(), 4);
            }
        }
    }
    const std::string html = form.render();
    // Kept for the next post, which is filled into this form rather than a freshly built one.
    session->setAttribute("Form", form);
    rep.content = renderMainPage(session, html);
}

} // namespace Vexil
