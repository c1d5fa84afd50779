/*
 * Answers domain questions from a JSON description in the host's folder, reading and parsing it
 * again on every call through readDescription, so edits take effect at once. readDescription turns
 * the file into a Description of plain structs. It refuses files that are not regular or are
 * oversized, and drops a bind password that group or others can read. The public lookups then only
 * search that Description. Failures come back as the domain-controller error codes, and an
 * unreadable or malformed description counts as no domain at all.
 */
#include "common/platform/DomainInfo.h"

#include "common/Logging.h"
#include "common/platform/PlatformRoot.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

VEXIL_FILE_LOGGER()

namespace Vexil {

namespace {

// The description is a small hand-written file; anything larger is not one.
constexpr std::size_t maxDescriptionSize = 1024 * 1024;
// A flat name longer than this is refused only when the caller says the name is flat; the 255
// limit holds for every name.
constexpr std::size_t maxFlatNameLength = 15;

struct Controller {
    std::string name;
    std::string uri;
};

struct Domain {
    std::string flat;
    std::string dns;
    std::vector<Controller> controllers;
    DirectoryEndpoint endpoint;  // everything but the URI
};

struct Description {
    std::string primary;
    std::vector<Domain> domains;
};

bool sameName(const std::string& a, const std::string& b) { return boost::algorithm::iequals(a, b, std::locale::classic()); }

// A missing key and a non-string value both read as empty text, so a wrong type alone never fails
// the read.
std::string textOf(const boost::json::object& object, const char* key)
{
    const boost::json::value* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// False when there is no readable description; a broken one is logged and counts as none.
bool readDescription(const std::string& path, Description& out)
{
    // stat follows a link, so the type, size and permission checks apply to the file it leads to.
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return false;
    if (!S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) > maxDescriptionSize) {
        VLOG(Severity::error, "---") << "Domain description not used (not a file, or larger than "
                                     << maxDescriptionSize << " bytes): " << path;
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    try {
        const boost::json::value document = boost::json::parse(text.str());
        // Any shape error throws: a root, domain or controller that is not an object makes
        // as_object fail, and the catch below drops the whole description.
        const boost::json::object& root = document.as_object();
        out.primary = textOf(root, "domain");
        // A password that others can read is no secret: it is not sent.
        const bool private_ = (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
        if (const boost::json::value* domains = root.if_contains("domains"); domains && domains->is_array()) {
            for (const boost::json::value& item : domains->as_array()) {
                const boost::json::object& d = item.as_object();
                Domain domain;
                domain.flat = textOf(d, "flat");
                domain.dns = textOf(d, "dns");
                domain.endpoint.baseDn = textOf(d, "base");
                domain.endpoint.bindDn = textOf(d, "bindDn");
                const boost::json::value* tls = d.if_contains("startTLS");
                domain.endpoint.startTls = tls && tls->is_bool() && tls->as_bool();
                std::string password = textOf(d, "bindPassword");
                // With mode 0600 the password is kept; with 0640 it is cleared and a warning is
                // logged.
                if (!password.empty() && !private_) {
                    VLOG(Severity::warning, "---") << "Domain description " << path
                                                   << " can be read by others: its bind password is not used";
                    password.clear();
                }
                domain.endpoint.bindPassword = password;
                if (const boost::json::value* list = d.if_contains("controllers"); list && list->is_array()) {
                    for (const boost::json::value& c : list->as_array()) {
                        Controller controller{textOf(c.as_object(), "name"), textOf(c.as_object(), "uri")};
                        if (controller.name.empty()) continue;
                        if (controller.uri.empty()) controller.uri = "ldap://" + controller.name;
                        domain.controllers.push_back(controller);
                    }
                }
                out.domains.push_back(std::move(domain));
            }
        }
        return true;
    } catch (const std::exception& e) {
        VLOG(Severity::error, "---") << "Domain description not readable: " << path << ": " << e.what();
        return false;
    }
}

bool validDomainName(const std::string& name, bool flat)
{
    if (flat && name.size() > maxFlatNameLength) return false;
    if (name.size() > 255) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos;
    });
}

}  // namespace

DomainInfo::DomainInfo(std::string hostDirectory)
{
    // With no folder given the local host's is used; when even that is empty, path_ stays empty
    // and every lookup reports no domain.
    if (hostDirectory.empty()) hostDirectory = PlatformRoot::hostDirectory(PlatformRoot::localHostName());
    path_ = hostDirectory.empty() ? std::string() : hostDirectory + "/domain.json";
}

bool DomainInfo::primaryDomainFlatName(std::string& name, std::uint32_t& error) const
{
    name.clear();
    Description description;
    // No file, a broken file or a file without "domain" all give ERROR_NO_SUCH_DOMAIN, with name
    // left cleared.
    if (path_.empty() || !readDescription(path_, description) || description.primary.empty()) {
        error = DS_ERROR_NO_SUCH_DOMAIN;
        return false;
    }
    name = description.primary;
    error = 0;
    return true;
}

std::uint32_t DomainInfo::getDcName(const std::string& domain, std::uint32_t flags, DomainControllerInfo& out) const
{
    out = DomainControllerInfo();
    // Asking for both return forms, or stating both input forms, is ERROR_INVALID_FLAGS; flags
    // naming neither form are allowed.
    if (((flags & DS_RETURN_DNS_NAME) && (flags & DS_RETURN_FLAT_NAME)) ||
        ((flags & DS_IS_DNS_NAME) && (flags & DS_IS_FLAT_NAME)))
        return DS_ERROR_INVALID_FLAGS;
    if (!validDomainName(domain, (flags & DS_IS_FLAT_NAME) != 0)) return DS_ERROR_INVALID_DOMAINNAME;

    Description description;
    if (path_.empty() || !readDescription(path_, description)) return DS_ERROR_NO_SUCH_DOMAIN;
    // An empty domain means this host's domain; when the description names none, there is nothing
    // to look for.
    const std::string wanted = domain.empty() ? description.primary : domain;
    if (wanted.empty()) return DS_ERROR_NO_SUCH_DOMAIN;
    for (const Domain& d : description.domains) {
        // DS_IS_DNS_NAME compares only the dns field and DS_IS_FLAT_NAME only the flat field; with
        // neither flag both are tried. Every comparison ignores case.
        const bool match = (flags & DS_IS_DNS_NAME)    ? sameName(d.dns, wanted)
                           : (flags & DS_IS_FLAT_NAME) ? sameName(d.flat, wanted)
                                                       : sameName(d.dns, wanted) || sameName(d.flat, wanted);
        if (!match) continue;
        // The first matching domain decides: with no controllers the lookup fails instead of
        // trying a later entry of the same name.
        if (d.controllers.empty()) return DS_ERROR_NO_SUCH_DOMAIN;
        // Only the first controller is returned, its name prefixed with two backslashes, so dc1
        // becomes \\dc1.
        out.controllerName = "\\\\" + d.controllers.front().name;
        out.domainName = (flags & DS_RETURN_DNS_NAME) ? d.dns : d.flat;
        // The asked-for form falls back to the other when empty: without DS_RETURN_DNS_NAME the
        // flat name is wanted, yet a domain with only a dns name still returns that.
        if (out.domainName.empty()) out.domainName = (flags & DS_RETURN_DNS_NAME) ? d.flat : d.dns;
        out.endpoint = d.endpoint;
        out.endpoint.uri = d.controllers.front().uri;
        return 0;
    }
    return DS_ERROR_NO_SUCH_DOMAIN;
}

std::uint32_t DomainInfo::enumerateDomainTrusts(std::vector<TrustedDomain>& out) const
{
    out.clear();
    Description description;
    if (path_.empty() || !readDescription(path_, description) || description.primary.empty())
        return DS_ERROR_NO_SUCH_DOMAIN;
    for (const Domain& d : description.domains) {
        // Each entry naming the primary domain by either name goes to the front, and the rest keep
        // file order. With primary CORP and domains [OTHER, CORP], the result is CORP, OTHER.
        const bool own = sameName(d.flat, description.primary) || sameName(d.dns, description.primary);
        const TrustedDomain entry{d.flat, d.dns};
        if (own) out.insert(out.begin(), entry);
        else out.push_back(entry);
    }
    return 0;
}

DirectoryEndpoint DomainInfo::endpointOf(const std::string& controllerName) const
{
    // All leading backslashes are stripped, so \\dc1 and dc1 look up the same controller.
    std::string name = controllerName;
    while (!name.empty() && name.front() == '\\') name.erase(0, 1);
    Description description;
    if (!path_.empty() && readDescription(path_, description)) {
        for (const Domain& d : description.domains)
            for (const Controller& c : d.controllers)
                if (sameName(c.name, name)) {
                    DirectoryEndpoint endpoint = d.endpoint;
                    endpoint.uri = c.uri;
                    return endpoint;
                }
    }
    DirectoryEndpoint endpoint;
    endpoint.uri = "ldap://" + name;
    return endpoint;
}

std::string DomainInfo::errorName(std::uint32_t error)
{
    // Only the lookup's error codes have names; any other code, 0 included, gives empty text.
    switch (error) {
    case DS_ERROR_NOT_ENOUGH_MEMORY: return "ERROR_NOT_ENOUGH_MEMORY";
    case DS_ERROR_INVALID_FLAGS: return "ERROR_INVALID_FLAGS";
    case DS_ERROR_INVALID_DOMAINNAME: return "ERROR_INVALID_DOMAINNAME";
    case DS_ERROR_NO_SUCH_DOMAIN: return "ERROR_NO_SUCH_DOMAIN";
    default: return std::string();
    }
}

}  // namespace Vexil
