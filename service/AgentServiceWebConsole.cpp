// The web console of the agent core: rebuilt at every start on the certificate chosen from the certificate store
// (or generated), and stopped before the site and server are made again.

#include "service/AgentService.h"

#include "common/CertificateStore.h"
#include "common/Logging.h"
#include "common/System.h"
#include "settings/AgentSettings.h"
#include "settings/SettingsVocabulary.h"
#include "web/server/WebServer.h"
#include "web/site/WebSite.h"

#include <stdexcept>

// Builds and tears down the agent core's web console. startWebConsole first stops any running
// console, then makes the site through createWebSite and publishes it under siteMutex. It then
// chooses a certificate: the one whose ID Certificate "WebCertID" holds, else the one found under
// the agent certificate name, else a newly generated self-signed one. Last, it starts a WebServer
// on that certificate and site. Certificate-store and runtime errors are logged and leave the site
// set but no server. stopWebConsole stops the server before it drops the site.
VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

const std::string agentCertificateName = "Vexil Agent";
const std::string webCertId = "WebCertID";

}  // namespace

void AgentService::startWebConsole()
{
    // With remote access off the console is only torn down: no site, no certificate work, no
    // server.
    if (settings.getInt(Cfg::Section::Remote, Cfg::RemoteKey::Allow) == 0) {
        stopWebConsole();
        return;
    }
    const std::string port = settings.getString(Cfg::Section::Remote, Cfg::RemoteKey::WebPort);
    // Stopped before the new site is stored, because stopWebConsole resets webSite and would
    // otherwise drop the new one.
    stopWebConsole();
    {
        // The one place the console's site is made, so the allowed clients hold from its first request and after
        // every restart of the console.
        auto site = createWebSite();
        if (site && settings.getInt(Cfg::Section::Remote, Cfg::RemoteKey::Restrict) != 0)
            site->setAllowedHosts(settings.getRestrictIPList());
        std::lock_guard lock(siteMutex);
        webSite = std::move(site);
    }

    CertificateStore& store = System::getInstance().getCertificateStore();
    // Writes the chosen ID and saves at once, so the next start finds the same certificate by ID
    // instead of searching or generating again.
    const auto remember = [&](const std::string& id) {
        settings.setString(Cfg::Section::Certificate, webCertId, id);
        settings.save();
    };
    try {
        const std::string configured = settings.getString(Cfg::Section::Certificate, webCertId);
        CertificateInfo certificate;
        if (configured.empty()) {
            try {
                certificate = store.findCertificateByName(agentCertificateName, agentCertificateName, true);
            } catch (const CertificateStoreException&) {
                // No certificate under the agent name: one is generated, and if that fails too the
                // exception reaches the outer catch and no server starts.
                try {
                    const std::string id = store.createSelfSignedCertificate(agentCertificateName);
                    certificate = store.findCertificateById(id);
                    VLOG(Severity::info, "---") << "Generated new self signed host certificate with ID: '" << id << "'";
                } catch (const CertificateStoreException& e) {
                    VLOG(Severity::info, "---") << "Certificate creation exception: " << e.what();
                    throw;
                }
            }
            remember(certificate.thumbprint);
        } else {
            try {
                certificate = store.findCertificateById(configured);
            } catch (const CertificateStoreException&) {
                try {
                    // The configured ID no longer resolves: fall back to the name. If that also
                    // fails, the certificate is left empty, and the private-key check below then
                    // generates a new one.
                    certificate = store.findCertificateByName(agentCertificateName, agentCertificateName, true);
                    remember(certificate.thumbprint);
                    VLOG(Severity::info, "---") << "Successfully reverted to previously created self signed "
                                                   "certificate with ID: '"
                                                << certificate.thumbprint << "'";
                } catch (...) {
                    VLOG(Severity::info, "---") << "Failed to revert to previously created self signed certificate.";
                    certificate = CertificateInfo{};
                }
            }
        }
        // Also reached with the empty certificate from the fallback above. A failed generation is
        // turned into runtime_error, which the outer catch logs.
        if (certificate.privateKeyPem.empty()) {
            VLOG(Severity::info, "---") << "Private key for Remote Web Console Certificate specified cannot be found. "
                                           "Generating new self signed certificate.";
            std::string id;
            try {
                id = store.createSelfSignedCertificate(agentCertificateName);
            } catch (const CertificateStoreException& e) {
                VLOG(Severity::error, "---") << "Certificate creation exception: " << e.what();
                throw std::runtime_error("Failed to generate new self-signed certificate or insufficent privilege, "
                                         "unable to start webserver");
            }
            remember(id);
            certificate = store.findCertificateById(id);
        }

        // Copied under siteMutex because web server threads read webSite; the server keeps this
        // copy.
        std::shared_ptr<WebSite> site;
        {
            std::lock_guard lock(siteMutex);
            site = webSite;
        }
        webServer = std::make_unique<WebServer>(port, site, settings.isTLS13Minimum() ? 1 : 0, "0.0.0.0", "Web");
        webServer->loadCertificate(certificate.certificatePem, certificate.privateKeyPem);
        webServer->start();
    } catch (const CertificateStoreException& e) {
        VLOG(Severity::error, "---") << "Unable to start Remote Web Console: " << e.what();
    } catch (const std::runtime_error& e) {
        VLOG(Severity::error, "---") << "Unable to start Remote Web Console: " << e.what();
    }
}

void AgentService::stopWebConsole()
{
    // The server is stopped and destroyed first, then the site is dropped under its lock. On a
    // second call the server part is skipped.
    if (webServer) {
        webServer->stop();
        webServer.reset();
    }
    std::lock_guard lock(siteMutex);
    webSite.reset();
}

unsigned short AgentService::webConsolePort() const { return webServer ? webServer->localPort() : 0; }

}  // namespace Vexil
