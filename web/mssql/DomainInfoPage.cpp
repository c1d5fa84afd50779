// "/DomainInfo": the domains this host's domain trusts, with a controller of each, from the host's domain facts.
// Every text is escaped: domain and controller names come from outside the program.

#include "common/CommonFunctions.h"
#include "common/platform/DomainInfo.h"
#include "web/mssql/WindowsMSSQLAgentWebSite.h"
#include "web/server/reply.h"
#include "web/site/Session.h"

namespace Vexil {

namespace {

// Each "@@@NAME@@@" is filled by setValue with NAME. HEADING and DOMAININFO are set here, and each
// table row comes from rowLayout.
constexpr const char* pageLayout =
    "@@@HEADING@@@"
    "<table><thead><tr style=\"background-color:#FFFFBB\"><th>Domain Name (DNS)</th><th>Domain Name (NetBIOS)</th>"
    "<th>Domain Controller Name</th></tr></thead><tbody>@@@DOMAININFO@@@</tbody></table>";
constexpr const char* rowLayout =
    "<tr><td>@@@DnsDomainName@@@</td><td>@@@NetbiosDomainName@@@</td><td>@@@DomainControllerName@@@</td></tr>";

}  // namespace

void WindowsMSSQLAgentWebSite::buildDomainInfo(Form& form)
{
    form = Form("DomainInfo", "/DomainInfo");
    PageTemplate page(pageLayout);
    page.setValue("HEADING", pageHeading("Domain Information"), PageTemplate::nextRender);
    const DomainInfo domains;
    std::vector<TrustedDomain> trusts;
    // The table body is filled only when the trust enumeration returns 0.
    if (domains.enumerateDomainTrusts(trusts) == 0) {
        std::string rows;
        PageTemplate row(rowLayout);
        for (const TrustedDomain& domain : trusts) {
            // A down-level domain has no DNS name: its controller is asked for by its flat name.
            const bool dns = !domain.dnsName.empty();
            DomainControllerInfo controller;
            // The Windows domain controller lookup flags ask for a controller that offers LDAP and
            // for its name in DNS form, and say whether the domain name given is a DNS name or a
            // flat name.
            const std::uint32_t result =
                domains.getDcName(dns ? domain.dnsName : domain.flatName,
                                  DS_ONLY_LDAP_NEEDED | DS_RETURN_DNS_NAME | (dns ? DS_IS_DNS_NAME : DS_IS_FLAT_NAME),
                                  controller);
            row.setValue("DnsDomainName", htmlEscape(domain.dnsName, true), PageTemplate::nextRender);
            row.setValue("NetbiosDomainName", htmlEscape(domain.flatName, true), PageTemplate::nextRender);
            // When the lookup fails, the cell shows the numeric result instead of a name.
            row.setValue("DomainControllerName",
                         result == 0 ? htmlEscape(controller.controllerName, true)
                                     : "ERROR : " + std::to_string(result),
                         PageTemplate::nextRender);
            // One template is reused for every trust: the three values are set again before each
            // render, and the rendered rows are appended.
            rows += row.render();
        }
        page.setValue("DOMAININFO", rows, PageTemplate::nextRender);
    }
    form.setLayout(page);
}

void WindowsMSSQLAgentWebSite::handleDomainInfoPage(const http::server::request&, http::server::reply& rep,
                                                    const std::shared_ptr<Session>& session)
{
    guardPage(rep, "/", "/", [&] {
        Form form("DomainInfo", "/DomainInfo");
        buildDomainInfo(form);
        const std::string html = form.render();
        // The form is stored in the session only after it has rendered without throwing inside
        // guardPage.
        session->setAttribute("Form", form);
        rep.content = renderMainPage(session, html);
    });
}

}  // namespace Vexil
