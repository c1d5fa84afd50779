/*
 * Supplies the connector's host facts from the running machine. The primary domain's flat name
 * comes from DomainInfo and is widened to UTF-16. A service's start account is read as the
 * ObjectName value under that service's key in the machine's service definitions. local() hands
 * out a new shared, read-only instance on each call.
 */
#include "collector/ConnectorHostFacts.h"

#include "common/platform/DomainInfo.h"
#include "common/platform/WinRegistry.h"
#include "common/platform/WideText.h"

namespace Vexil {

namespace {

constexpr std::uint32_t errorFileNotFound = 2;
const char* const servicesKey = "SYSTEM\\CurrentControlSet\\Services";

class LocalHostFacts : public ConnectorHostFacts {
public:
    bool primaryDomainFlatName(std::u16string& name, std::uint32_t& error) const override
    {
        std::string flat;
        const bool found = DomainInfo().primaryDomainFlatName(flat, error);
        // name is filled even when the lookup fails, from whatever flat then holds.
        name = toWide(flat);
        return found;
    }

    AccountLookup serviceStartAccount(const std::string& serviceName, std::u16string& account,
                                      std::uint32_t& error) const override
    {
        // Outputs are cleared first, so every early return leaves an empty account and error 0.
        account.clear();
        error = 0;
        // Service definitions live where the service control manager keeps them.
        WinRegistry services(HKEY_LOCAL_MACHINE, servicesKey);
        RegistryKey servicesHandle = services.openKey(false);
        if (!servicesHandle) return AccountLookup::noServiceManager;
        RegistryKey service = WinRegistry::openSubKey(servicesHandle, serviceName);
        if (!service) return AccountLookup::noService;
        // Any read failure, whether or not the value exists, reports the file-not-found code 2.
        if (!WinRegistry::readWideString(service, u"ObjectName", account)) {
            error = errorFileNotFound;
            return AccountLookup::queryFailed;
        }
        return AccountLookup::found;
    }
};

}  // namespace

std::shared_ptr<const ConnectorHostFacts> ConnectorHostFacts::local() { return std::make_shared<LocalHostFacts>(); }

}  // namespace Vexil
