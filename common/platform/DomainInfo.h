#pragma once
// The domain facts that the directory itself does not give: the domain this host belongs to and where the
// controllers of each known (own or trusted) domain are. Read from "domain.json" in the host's folder on every
// lookup; no file means a machine outside any domain.
//
//   {"domain": "CORP",                                     flat name of this host's domain
//    "domains": [{"flat": "CORP", "dns": "corp.example",
//                 "controllers": [{"name": "dc1.corp.example", "uri": "ldap://192.0.2.10:389"}],
//                 "base": "dc=corp,dc=example",              optional: naming context to search (else the
//                                                            controller's root entry says)
//                 "startTLS": false,                         optional
//                 "bindDn": "cn=reader,dc=corp,dc=example",  optional, else anonymous
//                 "bindPassword": "..."}]}                   used only while the file is readable by its owner alone
//
// A controller without "uri" is reached as ldap://<name>.

#include <cstdint>
#include <string>
#include <vector>

namespace Vexil {

// The domain-controller lookup's flags and results, with their Windows values.
inline constexpr std::uint32_t DS_ONLY_LDAP_NEEDED = 0x00008000;
inline constexpr std::uint32_t DS_IS_FLAT_NAME = 0x00010000;
inline constexpr std::uint32_t DS_IS_DNS_NAME = 0x00020000;
inline constexpr std::uint32_t DS_RETURN_DNS_NAME = 0x40000000;
inline constexpr std::uint32_t DS_RETURN_FLAT_NAME = 0x80000000;

inline constexpr std::uint32_t DS_ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t DS_ERROR_INVALID_FLAGS = 1004;
inline constexpr std::uint32_t DS_ERROR_INVALID_DOMAINNAME = 1212;
inline constexpr std::uint32_t DS_ERROR_NO_SUCH_DOMAIN = 1355;

// How to reach one domain controller's directory.
struct DirectoryEndpoint {
    std::string uri;           // ldap://, ldaps:// or ldapi:// URI
    std::string baseDn;        // empty: ask the controller's root entry
    bool startTls = false;
    std::string bindDn;        // empty: anonymous
    std::string bindPassword;  // a secret: never logged
};

struct DomainControllerInfo {
    std::string controllerName;  // "\\" and the controller's host name
    std::string domainName;      // flat or DNS name, as asked for
    DirectoryEndpoint endpoint;
};

// One domain of the trust list: this host's domain or one it trusts.
struct TrustedDomain {
    std::string flatName;
    std::string dnsName;  // empty for a down-level domain
};

class DomainInfo {
public:
    // hostDirectory: the host folder holding domain.json; empty means the local host's.
    explicit DomainInfo(std::string hostDirectory = std::string());

    // Flat name of this host's domain; false with ERROR_NO_SUCH_DOMAIN outside a domain.
    bool primaryDomainFlatName(std::string& name, std::uint32_t& error) const;

    // This host's domain first, then the other domains it knows (trusts), in the description's order; 0, or
    // ERROR_NO_SUCH_DOMAIN for a host outside any domain.
    std::uint32_t enumerateDomainTrusts(std::vector<TrustedDomain>& out) const;

    // A controller of the named domain (flat or DNS name by flags; empty: this host's domain). 0 or an error.
    std::uint32_t getDcName(const std::string& domain, std::uint32_t flags, DomainControllerInfo& out) const;

    // How to reach a controller by its host name (with or without leading "\\"): as domain.json says, else
    // ldap://<name> with an anonymous bind.
    DirectoryEndpoint endpointOf(const std::string& controllerName) const;

    // The name of a domain-controller lookup error ("ERROR_NO_SUCH_DOMAIN"), empty for other codes.
    static std::string errorName(std::uint32_t error);

private:
    std::string path_;
};

}  // namespace Vexil
