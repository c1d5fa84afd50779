/*
 * Expands a directory group over LDAP into the set of account names a connector matches logins
 * against. DirectorySearch wraps one LDAP handle: open binds it, rootAttribute reads the root
 * entry, execute runs paged subtree searches, readEntry reads one entry and members collects
 * ranged member lists. ListDomainGroupMembers finds a group by account name, and
 * EnumerateGroupMembers and WalkGroupMembers walk its member DNs, recursing into nested groups and
 * entering users. FindDomainUsers then adds users by primary group and by the group's own name.
 * Three per-thread values are shared: the last extended error, the nesting depth and the session
 * cache. Failures are entered into the LoginSet as notices with value 0, while accounts carry 1.
 */
#include "collector/DirectoryLookup.h"
#include "collector/MultiWildMatch.h"

#include "common/Logging.h"
#include "common/platform/WideText.h"

#include <ldap.h>

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <map>
#include <memory>

VEXIL_FILE_LOGGER()

namespace {

const char* const channel = "SQLConnector";

// Waits on the directory are bounded: connecting, and each operation.
constexpr int connectTimeoutSeconds = 5;
// Also passed as each search's own time limit, so a slow server ends a call after this many
// seconds.
constexpr int operationTimeoutSeconds = 30;
// Entries asked for per page of a paged search; the server may return fewer.
constexpr int pageSize = 1000;
// A server that keeps handing out pages or member ranges cannot keep the expansion busy for ever.
constexpr int maxPages = 10000;
constexpr int maxMemberRanges = 10000;
// Nested groups deeper than this are not followed (the visited set already ends cycles).
constexpr int maxNesting = 100;
// An account or group name longer than the directory's own limit is refused, not cut.
constexpr std::size_t maxAccountName = 259;
// Bound on the default naming context's length plus seven, checked before the context becomes the
// search base.
constexpr std::size_t maxSearchBase = 259;

// Wraps a system error code in the 0x8007xxxx form, keeping only its low 16 bits; zero stays zero,
// so success passes through unchanged. Example: 5 becomes 0x80070005.
constexpr std::uint32_t systemError(std::uint32_t code) { return code == 0 ? 0 : 0x80070000u | (code & 0xffff); }

// The extended error of the last failed directory call on this thread, as the directory interface keeps it.
struct ExtendedError {
    // The directory result code of the last failure, or 0 after an operation has reset it.
    int code = 0;
    std::string description;
};
// Set by DirectorySearch::failed and by open's refusal to send a password in clear, reset at the
// start of each DirectorySearch operation, and read by GetADsErrorText. Because it is per thread,
// walks on other threads do not overwrite it.
thread_local ExtendedError lastExtendedError;
// Depth of the ListDomainGroupMembers calls now active on this thread. Its Depth guard raises and
// lowers it, and it is compared with maxNesting.
thread_local int nesting = 0;

// The system error a directory result stands for.
std::uint32_t fromLdapResult(int rc)
{
    // Any result not listed falls to the generic directory error at the default, and server-down
    // and connect errors share one code.
    switch (rc) {
    case LDAP_SUCCESS: return 0;
    case LDAP_OPERATIONS_ERROR: return systemError(8224);
    case LDAP_PROTOCOL_ERROR: return systemError(8225);
    case LDAP_TIMELIMIT_EXCEEDED: return systemError(8226);
    case LDAP_SIZELIMIT_EXCEEDED: return systemError(8227);
    case LDAP_AUTH_METHOD_NOT_SUPPORTED: return systemError(8231);
    case LDAP_STRONG_AUTH_REQUIRED: return systemError(8232);
    case LDAP_CONFIDENTIALITY_REQUIRED: return systemError(8237);
    case LDAP_NO_SUCH_OBJECT: return systemError(8240);
    case LDAP_INVALID_DN_SYNTAX: return systemError(8242);
    case LDAP_INVALID_CREDENTIALS: return systemError(1326);
    case LDAP_INSUFFICIENT_ACCESS: return systemError(5);
    case LDAP_BUSY: return systemError(8206);
    case LDAP_UNAVAILABLE: return systemError(8207);
    case LDAP_UNWILLING_TO_PERFORM: return systemError(8245);
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR: return systemError(8250);
    case LDAP_LOCAL_ERROR: return systemError(8251);
    case LDAP_FILTER_ERROR: return systemError(8254);
    case LDAP_TIMEOUT: return systemError(1460);
    case LDAP_NO_MEMORY: return systemError(8);
    default: return systemError(8341);
    }
}

// The system's message texts of the codes the directory calls give.
std::string systemMessage(std::uint32_t code)
{
    // Keyed by the low 16 bits alone, so a wrapped code such as 0x80070005 and the bare code 5
    // find the same text. An unknown code gives an empty string, which callers replace with a
    // generic text.
    static const std::map<std::uint32_t, const char*> messages = {
        {5, "Access is denied."},
        {8, "Not enough memory resources are available to process this command."},
        {1326, "The user name or password is incorrect."},
        {1460, "This operation returned because the timeout period expired."},
        {8206, "The directory service is busy."},
        {8207, "The directory service is unavailable."},
        {8224, "An operations error occurred."},
        {8225, "A protocol error occurred."},
        {8226, "The time limit for this request was exceeded."},
        {8227, "The size limit for this request was exceeded."},
        {8231, "The authentication method is not supported."},
        {8232, "A more secure authentication method is required for this server."},
        {8237, "The server requires a secure connection."},
        {8240, "There is no such object on the server."},
        {8242, "An invalid dn syntax has been specified."},
        {8245, "The server is unwilling to process the request."},
        {8250, "The server is not operational."},
        {8251, "A local error has occurred."},
        {8254, "The search filter cannot be recognized."},
        {8341, "A directory service error has occurred."},
    };
    auto it = messages.find(code & 0xffff);
    return it == messages.end() ? std::string() : it->second;
}

std::string narrow(const std::u16string& text) { return Vexil::toNarrow(text); }

// Bare hexadecimal without a 0x prefix, where upper chooses the digit case; 0x8007203A prints as
// 8007203A or 8007203a.
std::string hex(std::uint32_t code, bool upper)
{
    char text[16];
    std::snprintf(text, sizeof text, upper ? "%X" : "%x", code);
    return text;
}

bool isLoopback(const std::string& uri)
{
    LDAPURLDesc* description = nullptr;
    if (ldap_url_parse(uri.c_str(), &description) != LDAP_URL_SUCCESS) return false;
    std::string scheme = description->lud_scheme ? description->lud_scheme : "";
    std::string host = description->lud_host ? description->lud_host : "";
    // Scheme and host are copied out before the description is freed, since its strings belong to
    // it.
    ldap_free_urldesc(description);
    if (scheme == "ldapi") return true;
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Notices share the login set with accounts, but they carry the value 0 where accounts carry 1,
// and they keep the case of their text.
void enterNotice(LoginSet& logins, const std::string& notice) { logins[toWideUtf8(notice)] = 0; }

// The relative identifier of a binary security identifier: its last sub-authority.
bool relativeIdentifier(const std::string& sid, std::string& rid)
{
    // A binary identifier holds a revision byte, a sub-authority count byte, a six-byte authority
    // and then count four-byte little-endian sub-authorities, so its length must be exactly 8 + 4
    // * count. With count 5 it must be 28 bytes, and the last sub-authority starts at offset 24.
    if (sid.size() < 8) return false;
    const std::size_t count = static_cast<unsigned char>(sid[1]);
    if (count == 0 || sid.size() != 8 + 4 * count) return false;
    const unsigned char* last = reinterpret_cast<const unsigned char*>(sid.data()) + 8 + 4 * (count - 1);
    // Little-endian assembly: the bytes 01 02 00 00 give 0x0201, written as the decimal string
    // 513. The top byte is cast before its shift so that a value of 0x80 or more is not shifted as
    // a signed int.
    const std::uint32_t value = last[0] | (last[1] << 8) | (last[2] << 16) | (static_cast<std::uint32_t>(last[3]) << 24);
    rid = std::to_string(value);
    return true;
}

// The value of a DN's first relative name (unescaped).
std::string firstRdnValue(const std::string& dn)
{
    // Takes the first attribute of the first RDN, so CN=Sales\, East,OU=Groups yields Sales, East.
    // A DN that does not parse or is empty yields an empty string, which callers skip.
    LDAPDN parsed = nullptr;
    if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || !parsed || !parsed[0] ||
        !parsed[0][0]) {
        // Whatever was parsed is freed before the empty result is returned.
        if (parsed) ldap_dnfree(parsed);
        return std::string();
    }
    std::string value(parsed[0][0]->la_value.bv_val, parsed[0][0]->la_value.bv_len);
    ldap_dnfree(parsed);
    return value;
}

// One session per controller and thread while a walk that uses it runs: nested groups reuse their parent's.
std::shared_ptr<Vexil::DirectorySearch> openSession(const std::string& controller, std::uint32_t& result)
{
    // Holds weak references, so the cache keeps no session alive by itself. A session is reused
    // only while some caller on this thread still holds it, such as a walk and the nested groups
    // it reaches, and it is unbound once the last holder lets go. The next walk opens a fresh
    // session.
    thread_local std::map<std::string, std::weak_ptr<Vexil::DirectorySearch>> sessions;
    result = 0;
    // operator[] creates an empty entry for a new controller; locking that entry yields null,
    // which leads to opening a session.
    if (auto live = sessions[controller].lock()) return live;
    auto session = std::make_shared<Vexil::DirectorySearch>();
    const Vexil::DirectoryEndpoint endpoint = Vexil::DomainInfo().endpointOf(controller);
    result = session->open(endpoint);
    // A failed session is not cached, so the next call for the same controller tries again; result
    // holds open's code.
    if (result != 0) return nullptr;
    std::string base = endpoint.baseDn;
    // An endpoint that names its own base is searched there. Otherwise the root entry is asked,
    // first for defaultNamingContext and, failing that, for namingContexts. Only the second
    // lookup's error is returned.
    if (base.empty()) {
        // As a serverless path does, search the controller's default naming context.
        if (session->rootAttribute("defaultNamingContext", base) != 0 &&
            (result = session->rootAttribute("namingContexts", base)) != 0)
            return nullptr;
    }
    session->setBase(base);
    // Cached only after the base is set, so a reused session always searches its first base.
    sessions[controller] = session;
    return session;
}

}  // namespace

namespace Vexil {

// Escapes the characters a filter value cannot hold literally as a backslash and two hex digits,
// so a*(b) becomes a\2a\28b\29. Without this, a group name containing a star or a parenthesis
// would change the filter's meaning. Other bytes, including UTF-8 sequences, pass unchanged.
std::string ldapFilterValue(std::string_view value)
{
    std::string out;
    for (char c : value) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
            char escaped[4];
            // The four-byte buffer fits the three characters and the terminator.
            std::snprintf(escaped, sizeof escaped, "\\%02x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

DirectorySearch::~DirectorySearch()
{
    // Unbinding also frees the handle, and an object that was never opened holds none.
    if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
}

// Records the result code, the operation's description and any server diagnostic text as this
// thread's extended error, then returns the wrapped system error for that result. Every failure
// path below goes through here, except open's password refusal and readEntry's missing entry.
std::uint32_t DirectorySearch::failed(int ldapResult, const std::string& operation)
{
    lastExtendedError.code = ldapResult;
    char* diagnostic = nullptr;
    // Without a handle, as after a failed initialise, there is no diagnostic to append.
    if (ld_) ldap_get_option(ld_, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic);
    lastExtendedError.description = operation + ": " + ldap_err2string(ldapResult);
    if (diagnostic) {
        if (*diagnostic) lastExtendedError.description += " (" + std::string(diagnostic) + ")";
        ldap_memfree(diagnostic);
    }
    return fromLdapResult(ldapResult);
}

// Any earlier handle is unbound first, so open can be called again on the same object. On every
// failure after initialise the handle stays set, and the next open or the destructor unbinds it.
std::uint32_t DirectorySearch::open(const DirectoryEndpoint& endpoint)
{
    // The extended error describes the last failure of this operation, never one before it.
    lastExtendedError = ExtendedError();
    if (ld_) {
        ldap_unbind_ext_s(ld_, nullptr, nullptr);
        ld_ = nullptr;
    }
    // ldap_initialize only parses the URI and prepares the handle. The connection is made by the
    // first operation, StartTLS or the bind, under the network timeout set below.
    int rc = ldap_initialize(&ld_, endpoint.uri.c_str());
    if (rc != LDAP_SUCCESS) {
        ld_ = nullptr;
        return failed(rc, "initialise " + endpoint.uri);
    }
    const int version = LDAP_VERSION3;
    ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
    // With referrals off, a search answer that points at another server is not followed.
    ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    timeval connectTimeout{connectTimeoutSeconds, 0};
    ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &connectTimeout);
    timeval operationTimeout{operationTimeoutSeconds, 0};
    ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &operationTimeout);
    // The controller's certificate is checked; TLS 1.2 is the lowest version.
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    ldap_set_option(ld_, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    const int minimum = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
    ldap_set_option(ld_, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minimum);
    // Builds a new TLS context for this handle so that the certificate and version settings above
    // apply to it; the value 0 asks for a client context.
    const int newContext = 0;
    ldap_set_option(ld_, LDAP_OPT_X_TLS_NEWCTX, &newContext);

    // An ldaps URI is encrypted from the start, so StartTLS is sent only for plain URIs that ask
    // for it. secure then records whether the bind travels encrypted.
    bool secure = endpoint.uri.rfind("ldaps://", 0) == 0;
    if (endpoint.startTls && !secure) {
        rc = ldap_start_tls_s(ld_, nullptr, nullptr);
        if (rc != LDAP_SUCCESS) return failed(rc, "StartTLS with " + endpoint.uri);
        secure = true;
    }
    // With no bind DN the bind is anonymous, using a null DN and empty credentials. A DN without a
    // password also binds with empty credentials.
    berval credentials{0, nullptr};
    const char* dn = nullptr;
    if (!endpoint.bindDn.empty()) {
        dn = endpoint.bindDn.c_str();
        if (!endpoint.bindPassword.empty()) {
            // A password is sent only over TLS or to a loopback address. Otherwise the bind is not
            // tried, and the confidentiality error is recorded by hand because no library call
            // failed.
            if (!secure && !isLoopback(endpoint.uri)) {
                lastExtendedError = {LDAP_CONFIDENTIALITY_REQUIRED,
                                     "bind to " + endpoint.uri + ": a password is sent only over TLS"};
                return fromLdapResult(LDAP_CONFIDENTIALITY_REQUIRED);
            }
            // The credentials point into the endpoint's own string, which outlives the synchronous
            // bind.
            credentials.bv_val = const_cast<char*>(endpoint.bindPassword.data());
            credentials.bv_len = endpoint.bindPassword.size();
        }
    }
    // A failed simple bind maps through fromLdapResult; invalid credentials, for instance, become
    // 0x8007052E.
    rc = ldap_sasl_bind_s(ld_, dn, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return failed(rc, "bind to " + endpoint.uri);
    return 0;
}

// Reads one attribute from the root entry, using an empty base and base scope and asking for at
// most one entry. When the read succeeds but the entry or attribute is missing, or its first value
// is empty, the result is E_ADS_PROPERTY_NOT_FOUND with no extended error set.
std::uint32_t DirectorySearch::rootAttribute(const char* name, std::string& value)
{
    lastExtendedError = ExtendedError();
    value.clear();
    std::uint32_t rc = 0;
    bool found = false;
    // The attribute list is a null-terminated array of mutable pointers, as the C interface takes;
    // the strings themselves are not changed.
    std::vector<char*> list{const_cast<char*>(name), nullptr};
    LDAPMessage* result = nullptr;
    timeval timeout{operationTimeoutSeconds, 0};
    int lrc = ldap_search_ext_s(ld_, "", LDAP_SCOPE_BASE, "(objectClass=*)", list.data(), 0, nullptr, nullptr,
                                &timeout, 1, &result);
    if (lrc != LDAP_SUCCESS) {
        rc = failed(lrc, "read the root entry");
    } else if (LDAPMessage* entry = ldap_first_entry(ld_, result)) {
        auto all = values(entry, name);
        if (!all.empty() && !all.front().empty()) {
            value = all.front();
            found = true;
        }
    }
    // The result message is freed on every path, whether or not the search succeeded.
    if (result) ldap_msgfree(result);
    if (rc == 0 && !found) rc = E_ADS_PROPERTY_NOT_FOUND;
    return rc;
}

// Runs a subtree search under base_ one page at a time with the paged-results control. Each page's
// entries go to onEntry until it returns false, and the server's cookie is sent back to ask for
// the next page. rows counts every entry passed to the handler, including one that stopped the
// walk. firstPageFailed tells callers whether page 0 failed, so nothing was read, or whether a
// later page broke a walk that had already delivered entries.
std::uint32_t DirectorySearch::execute(const std::string& filter, const std::vector<const char*>& attributes,
                                       const EntryHandler& onEntry, std::size_t& rows, bool& firstPageFailed)
{
    lastExtendedError = ExtendedError();
    rows = 0;
    firstPageFailed = false;
    std::vector<char*> list;
    for (const char* a : attributes) list.push_back(const_cast<char*>(a));
    list.push_back(nullptr);
    berval* cookie = nullptr;
    std::uint32_t status = 0;
    // After maxPages pages the loop ends with status 0, and the handler keeps whatever it has
    // seen.
    for (int page = 0; page < maxPages; ++page) {
        LDAPControl* pageControl = nullptr;
        berval empty{0, nullptr};
        // The first page is asked with an empty cookie, and later pages with the server's last
        // cookie.
        int rc = ldap_create_page_control(ld_, pageSize, cookie ? cookie : &empty, 0, &pageControl);
        if (rc != LDAP_SUCCESS) {
            status = failed(rc, "page control");
            firstPageFailed = page == 0;
            break;
        }
        LDAPControl* controls[] = {pageControl, nullptr};
        LDAPMessage* result = nullptr;
        timeval timeout{operationTimeoutSeconds, 0};
        rc = ldap_search_ext_s(ld_, base_.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), list.data(), 0, controls,
                               nullptr, &timeout, LDAP_NO_LIMIT, &result);
        // Each page builds its own control, which is freed whether or not the search succeeded.
        ldap_control_free(pageControl);
        if (rc != LDAP_SUCCESS) {
            if (result) ldap_msgfree(result);
            status = failed(rc, "search " + filter);
            firstPageFailed = page == 0;
            break;
        }
        bool go = true;
        for (LDAPMessage* entry = ldap_first_entry(ld_, result); entry && go; entry = ldap_next_entry(ld_, entry)) {
            ++rows;
            go = onEntry(entry);
        }
        LDAPControl** serverControls = nullptr;
        int code = 0;
        ldap_parse_result(ld_, result, &code, nullptr, nullptr, nullptr, &serverControls, 0);
        ldap_msgfree(result);
        // The old cookie is freed before the new one is read, so at most one cookie is held
        // between pages.
        if (cookie) {
            ber_bvfree(cookie);
            cookie = nullptr;
        }
        if (LDAPControl* response = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, serverControls, nullptr)) {
            ber_int_t estimate = 0;
            berval next{0, nullptr};
            // An empty cookie marks the last page. The cookie is duplicated because next's memory
            // is freed right after.
            if (ldap_parse_pageresponse_control(ld_, response, &estimate, &next) == LDAP_SUCCESS && next.bv_len > 0)
                cookie = ber_bvdup(&next);
            if (next.bv_val) ldap_memfree(next.bv_val);
        }
        if (serverControls) ldap_controls_free(serverControls);
        // Ends when the handler stopped the walk or the server sent no further cookie; a cookie
        // still held after a stop is freed below.
        if (!go || !cookie) break;
    }
    if (cookie) ber_bvfree(cookie);
    return status;
}

// Reads one entry by its DN with a base-scope search and hands it to onEntry, ignoring the
// handler's return value. A search that succeeds but returns no entry is reported as
// LDAP_NO_SUCH_OBJECT's system error, without setting the extended error.
std::uint32_t DirectorySearch::readEntry(const std::string& dn, const std::vector<const char*>& attributes,
                                         const EntryHandler& onEntry)
{
    lastExtendedError = ExtendedError();
    std::vector<char*> list;
    for (const char* a : attributes) list.push_back(const_cast<char*>(a));
    list.push_back(nullptr);
    LDAPMessage* result = nullptr;
    timeval timeout{operationTimeoutSeconds, 0};
    int rc = ldap_search_ext_s(ld_, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", list.data(), 0, nullptr, nullptr,
                               &timeout, 1, &result);
    std::uint32_t status = 0;
    if (rc != LDAP_SUCCESS) {
        status = failed(rc, "read " + dn);
    } else if (LDAPMessage* entry = ldap_first_entry(ld_, result)) {
        onEntry(entry);
    } else {
        status = fromLdapResult(LDAP_NO_SUCH_OBJECT);
    }
    if (result) ldap_msgfree(result);
    return status;
}

// Values are taken as counted byte strings, so binary values such as objectSid keep any zero bytes
// inside them. A missing attribute yields an empty vector.
std::vector<std::string> DirectorySearch::values(ldapmsg* entry, const char* attribute) const
{
    std::vector<std::string> out;
    berval** list = ldap_get_values_len(ld_, entry, attribute);
    if (!list) return out;
    for (berval** v = list; *v; ++v) out.emplace_back((*v)->bv_val, (*v)->bv_len);
    ldap_value_free_len(list);
    return out;
}

// An entry whose DN cannot be read yields an empty string.
std::string DirectorySearch::dnOf(ldapmsg* entry) const
{
    char* dn = ldap_get_dn(ld_, entry);
    std::string out = dn ? dn : "";
    if (dn) ldap_memfree(dn);
    return out;
}

// Collects every value of a group's member attribute into out, following ranged retrieval. Each
// round reads the entry asking for wanted, and an attribute such as member;range=0-1499 sets the
// next request to member;range=1500-*. A range ending in * is the last, so next stays empty and
// the call returns 0. A read failure returns its code, with out holding the values of the rounds
// already read.
std::uint32_t DirectorySearch::members(const std::string& dn, std::vector<std::string>& out)
{
    out.clear();
    // Servers that cut long member lists hand them out in ranges ("member;range=0-1499"); ask until the last.
    std::string wanted = "member";
    for (int round = 0; round < maxMemberRanges; ++round) {
        std::string next;
        std::uint32_t rc = readEntry(dn, {wanted.c_str()}, [&](ldapmsg* entry) {
            BerElement* position = nullptr;
            // Attributes are walked by name because the server answers a ranged request under a
            // name of its own, not the one asked for.
            for (char* name = ldap_first_attribute(ld_, entry, &position); name;
                 name = ldap_next_attribute(ld_, entry, position)) {
                const std::string attribute = name;
                auto vals = values(entry, name);
                ldap_memfree(name);
                const std::string rangePrefix = "member;range=";
                if (attribute.size() >= rangePrefix.size() &&
                    strncasecmp(attribute.c_str(), rangePrefix.c_str(), rangePrefix.size()) == 0) {
                    const std::string range = attribute.substr(rangePrefix.size());
                    const auto dash = range.find('-');
                    const std::string high = dash == std::string::npos ? "*" : range.substr(dash + 1);
                    if (high != "*" && !high.empty() && high.find_first_not_of("0123456789") == std::string::npos)
                        next = "member;range=" + std::to_string(std::stoull(high) + 1) + "-*";
                } else if (strcasecmp(attribute.c_str(), "member") != 0) {
                    // Any attribute that is neither member nor a member range is skipped.
                    continue;
                }
                out.insert(out.end(), vals.begin(), vals.end());
            }
            if (position) ber_free(position, 0);
            return true;
        });
        if (rc != 0) return rc;
        if (next.empty()) return 0;
        wanted = next;
    }
    // After maxMemberRanges rounds, out keeps what was read and success is reported.
    return 0;
}

}  // namespace Vexil

std::u16string toWideUtf8(const std::string& text) { return Vexil::toWide(text); }

// A non-empty memberFilter is a pattern list the account must match, while an empty filter admits
// every account. The key is lower-cased, so DOMAIN\Ann and domain\ann are one login, and its value
// 1 marks an account rather than a notice.
bool EnterMember(LoginSet& logins, const std::u16string& account, const std::u16string& memberFilter)
{
    if (!memberFilter.empty() && !multiwwildmatchi(memberFilter, account)) return false;
    std::u16string key = account;
    toLowerWide(key);
    logins[key] = 1;
    return true;
}

// Maps the codes 0x80005000 to 0x80005010 to their names by offset; for example, 0x8000500D gives
// index 13, E_ADS_PROPERTY_NOT_FOUND. The array's 17 names cover that range exactly. Any other
// code except E_ADS_INVALID_FILTER gives an empty string.
std::string GetADsErrorName(std::uint32_t code)
{
    static const char* const names[] = {
        "E_ADS_BAD_PATHNAME",           "E_ADS_INVALID_DOMAIN_OBJECT",  "E_ADS_INVALID_USER_OBJECT",
        "E_ADS_INVALID_COMPUTER_OBJECT", "E_ADS_UNKNOWN_OBJECT",        "E_ADS_PROPERTY_NOT_SET",
        "E_ADS_PROPERTY_NOT_SUPPORTED", "E_ADS_PROPERTY_INVALID",       "E_ADS_BAD_PARAMETER",
        "E_ADS_OBJECT_UNBOUND",         "E_ADS_PROPERTY_NOT_MODIFIED",  "E_ADS_PROPERTY_MODIFIED",
        "E_ADS_CANT_CONVERT_DATATYPE",  "E_ADS_PROPERTY_NOT_FOUND",     "E_ADS_OBJECT_EXISTS",
        "E_ADS_SCHEMA_VIOLATION",       "E_ADS_COLUMN_NOT_SET",
    };
    if (code >= 0x80005000u && code <= 0x80005010u) return names[code - 0x80005000u];
    if (code == Vexil::E_ADS_INVALID_FILTER) return "E_ADS_INVALID_FILTER";
    return std::string();
}

// Turns a code into text for notices and logs. Directory-interface codes are given by name, and
// codes wrapped by systemError by their message, falling back to Error and the signed decimal
// value. Any other code is returned at once as bare upper-case hexadecimal, without the extended
// error.
std::string GetADsErrorText(std::uint32_t code)
{
    if (code == 0) return "Success";
    std::string text;
    // The directory interface's own codes (0x80005000 and up); 0x80004005 and its like are not among them.
    if ((code & 0x5000) == 0x5000) {
        text = GetADsErrorName(code);
    } else if (((code >> 16) & 0x1fff) != 7) {
        return hex(code, true);
    } else {
        text = systemMessage(code);
        // The cast is signed, so a wrapped code with no message text prints as a negative decimal.
        if (text.empty()) text = "Error " + std::to_string(static_cast<std::int32_t>(code));
    }
    // The extended error is this thread's last recorded failure, and every DirectorySearch
    // operation resets it. A code must therefore be turned into text before another operation
    // starts.
    if (lastExtendedError.code != 0 && lastExtendedError.code != 13 && !lastExtendedError.description.empty())
        text += "  -- Extended Error --- LDAP Provider : " + lastExtendedError.description;
    return text;
}

// Runs one user search with the given filter and enters each sAMAccountName as domain\name through
// EnterMember, skipping empty or over-long names. A failed search leaves one notice in logins,
// worded by whether the first page failed and, if so, whether the filter was rejected.
void FindDomainUsers(CSQLConnector& connector, Vexil::DirectorySearch& search, const std::u16string& domain,
                     const std::u16string& memberFilter, const std::u16string& ldapFilter, LoginSet& logins,
                     const std::string& noticePrefix, const std::string& searchType)
{
    (void)connector;
    VLOG(Vexil::Severity::debug, channel) << "--FindDomainUsers : searchstring " << narrow(ldapFilter)
                                          << " : searchType " << searchType;
    std::size_t rows = 0;
    bool firstPageFailed = false;
    std::uint32_t rc = search.execute(
        narrow(ldapFilter), {"sAMAccountName"},
        [&](ldapmsg* entry) {
            auto names = search.values(entry, "sAMAccountName");
            // Returning true keeps the walk going across every entry and every page.
            if (names.empty() || names.front().empty() || names.front().size() > maxAccountName) return true;
            const std::u16string account = domain + u"\\" + Vexil::toWide(names.front());
            if (EnterMember(logins, account, memberFilter)) {
                VLOG(Vexil::Severity::debug, channel) << "Adding user '" << narrow(account)
                                                      << "' into filter (objectClass=user," << searchType
                                                      << ") : " << noticePrefix;
            } else {
                VLOG(Vexil::Severity::debug, channel)
                    << "User '" << narrow(account) << "' ignored, did not match filter '" << narrow(memberFilter)
                    << "' (objectClass = user," << searchType << ") : " << noticePrefix;
            }
            return true;
        },
        rows, firstPageFailed);
    // Users entered before a later page failed stay entered, and the notice is added alongside
    // them.
    if (rc == 0) return;
    std::string notice;
    if (firstPageFailed && rc == Vexil::HRESULT_DS_FILTER_UNKNOWN) {
        notice = noticePrefix + " : Could not execute query. An invalid filter was specified (objectClass=user," +
                 searchType + ") {Error: " + GetADsErrorText(rc) + "}";
    } else if (firstPageFailed) {
        notice = noticePrefix + " : Query failed to run. HRESULT " + hex(rc, false) + " (objectClass=user," +
                 searchType + "): {Error: " + GetADsErrorText(rc) + "}";
    } else {
        notice = "GetFirstRow FAILED (iCount=0) (objectClass=user," + searchType + ") : " + noticePrefix +
                 " {Error: " + GetADsErrorText(rc) + "}";
    }
    VLOG(Vexil::Severity::debug, channel) << notice;
    enterNotice(logins, notice);
}

// Reads the group's member DNs through the session that found the group and passes them to
// WalkGroupMembers. A read failure is only logged, with no notice, and its code is returned.
std::uint32_t EnumerateGroupMembers(CSQLConnector& connector, Vexil::DirectoryGroup& group,
                                    const std::u16string& domainController, const std::u16string& domain,
                                    LoginSet& logins, LoginSet& visited, const std::u16string& memberFilter)
{
    VLOG(Vexil::Severity::debug, channel) << "--EnumerateGroupMembers";
    Vexil::DirectoryMembers members{group.search, {}};
    std::uint32_t rc = group.search->members(group.dn, members.dns);
    if (rc != 0) {
        VLOG(Vexil::Severity::debug, channel) << "Members of " << group.dn << " not read {Error: "
                                              << GetADsErrorText(rc) << "}";
        return rc;
    }
    return connector.WalkGroupMembers(members, domainController, domain, logins, visited, memberFilter);
}

// Reads each member DN's account name and object classes, one entry at a time. A group recurses
// through ListDomainGroupMembers by name, with the same visited set and filter, so cycles and
// depth are checked there; any other entry is entered as domain\account. Members that cannot be
// read or have no usable name are logged and skipped, and the walk returns 0 in every case.
std::int32_t CSQLConnector::WalkGroupMembers(Vexil::DirectoryMembers& members, const std::u16string& domainController,
                                             const std::u16string& domain, LoginSet& logins, LoginSet& visited,
                                             const std::u16string& memberFilter)
{
    for (const std::string& dn : members.dns) {
        std::string account;
        bool isGroup = false;
        std::uint32_t rc = members.search->readEntry(dn, {"sAMAccountName", "objectClass"}, [&](ldapmsg* entry) {
            auto names = members.search->values(entry, "sAMAccountName");
            if (!names.empty()) account = names.front();
            for (const std::string& c : members.search->values(entry, "objectClass"))
                if (strcasecmp(c.c_str(), "group") == 0) isGroup = true;
            return true;
        });
        if (rc != 0) {
            // A member outside this directory (another domain, a removed object) cannot be named here.
            VLOG(Vexil::Severity::debug, channel) << "Member " << dn << " not read {Error: " << GetADsErrorText(rc)
                                                  << "}";
            continue;
        }
        if (isGroup) {
            // Searched by its account name, which the group search matches; its relative name may differ.
            const std::string name = account.empty() ? firstRdnValue(dn) : account;
            if (name.empty() || name.size() > maxAccountName) continue;
            // Nested groups are looked up again through domainController, so with a named
            // controller this walk's cached session is reused.
            ListDomainGroupMembers(*this, Vexil::toWide(name), domainController, domain, logins, visited,
                                   memberFilter);
            continue;
        }
        if (account.empty() || account.size() > maxAccountName) {
            VLOG(Vexil::Severity::debug, channel) << "Member " << dn << " has no usable account name";
            continue;
        }
        const std::u16string member = domain + u"\\" + Vexil::toWide(account);
        if (!EnterMember(logins, member, memberFilter))
            VLOG(Vexil::Severity::debug, channel) << "User '" << narrow(member) << "' ignored, did not match filter '"
                                                  << narrow(memberFilter) << "'";
    }
    return 0;
}

// Expands one group of one domain into logins. It finds the group object by account name, walks
// its member attribute, then adds the users whose primary group is this group and any user whose
// account name equals the group's. It returns 1 when the group object was found, 0 when the host's
// own domain could not be located or bound, and -1 when the group was already visited, nested too
// deep, or could not be searched or found. Each problem is entered as a notice.
std::int32_t ListDomainGroupMembers(CSQLConnector& connector, const std::u16string& group,
                                    const std::u16string& domainController, const std::u16string& domain,
                                    LoginSet& logins, LoginSet& visited, const std::u16string& memberFilter)
{
    // Marked per domain and without regard to case, so that a group met again under another spelling ends there.
    std::u16string mark = domain + u"\\" + group;
    toLowerWide(mark);
    auto seen = visited.find(mark);
    // A group already in visited ends here with -1, which stops cycles such as A in B in A. The
    // mark stays after return, so a group reached by two branches is expanded once per walk.
    if (seen != visited.end() && seen->second != 0) return -1;
    visited[mark] = 1;

    VLOG(Vexil::Severity::debug, channel) << "--ListDomainGroupMembers";
    const std::string prefix = "[" + narrow(domainController) + "] " + narrow(domain) + "\\" + narrow(group);
    // Checked after the mark is set, so a group refused for depth is not tried again in this walk.
    if (nesting >= maxNesting) {
        enterNotice(logins, prefix + " : Error: Groups nested deeper than " + std::to_string(maxNesting) +
                                " levels are not searched");
        return -1;
    }
    // The guard lowers nesting on every return below, so the count stays correct after early
    // exits.
    struct Depth {
        Depth() { ++nesting; }
        ~Depth() { --nesting; }
    } depth;

    std::uint32_t rc = 0;
    std::shared_ptr<Vexil::DirectorySearch> search;
    // An empty controller name means this host's domain: a controller is located, a fresh session
    // is bound to its endpoint, and the base is read from its root entry. Such sessions are not
    // cached.
    if (domainController.empty()) {
        // Without a controller name: this host's domain, from its root entry's default naming context.
        Vexil::DomainControllerInfo info;
        if (Vexil::DomainInfo().getDcName("", Vexil::DS_RETURN_DNS_NAME | Vexil::DS_ONLY_LDAP_NEEDED, info) != 0) {
            // The same value as systemError(8250), whose text is The server is not operational.
            rc = 0x80070000u | 8250;
        } else {
            search = std::make_shared<Vexil::DirectorySearch>();
            rc = search->open(info.endpoint);
        }
        if (rc != 0) {
            VLOG(Vexil::Severity::debug, channel) << "DGWin2k: Could not open RootDSE.";
            enterNotice(logins, prefix + " : Error: Could not open RootDSE {Error : " + GetADsErrorText(rc) + "}");
            return 0;
        }
        VLOG(Vexil::Severity::debug, channel) << "DGWin2k: Grabbed RootDSE.";
        std::string context;
        // As in openSession, namingContexts is tried when defaultNamingContext fails, but here the
        // first lookup's code is reported.
        if ((rc = search->rootAttribute("defaultNamingContext", context)) != 0 &&
            search->rootAttribute("namingContexts", context) != 0) {
            enterNotice(logins, prefix + " : Error: Could not get Default Naming Context {Error : " +
                                    GetADsErrorText(rc) + "}");
            return -1;
        }
        VLOG(Vexil::Severity::debug, channel) << "DGWin2k: Grabbed defaultNamingContext.";
        // A context longer than maxSearchBase less seven is refused rather than cut; for example,
        // a 253-character context gives 260 and ends with a notice.
        if (context.size() + 7 > maxSearchBase) {
            VLOG(Vexil::Severity::debug, channel) << "DGWin2k: Tiny buffer. Out of here.";
            enterNotice(logins, prefix + " : Error: Buffer is too small for the domain name : " + context);
            return -1;
        }
        search->setBase(context);
    } else {
        // With a controller name, the session comes from this thread's cache and is shared with
        // the nested groups of the same walk.
        search = openSession(narrow(domainController), rc);
        if (!search) {
            const std::string error = GetADsErrorText(rc);
            VLOG(Vexil::Severity::debug, channel) << "Could not bind to the domain container : " << prefix << error;
            enterNotice(logins, prefix + " : Could not bind to the domain container {Error: " + error + "}");
            return -1;
        }
    }
    VLOG(Vexil::Severity::debug, channel) << "DGWin2k: Opened object.";

    // The name is escaped, so a group named a*b matches only itself and not every name that starts
    // with a and ends with b.
    const std::string filter = "(&(objectClass=group)(sAMAccountName=" + Vexil::ldapFilterValue(narrow(group)) + "))";
    std::string groupDn;
    std::string rid;
    std::size_t rows = 0;
    bool firstPageFailed = false;
    rc = search->execute(
        filter, {"objectSid"},
        [&](ldapmsg* entry) {
            // Only the first matching entry is used. Its DN is the source of the member list, and
            // its objectSid gives the relative identifier for the primary-group search.
            groupDn = search->dnOf(entry);
            auto sids = search->values(entry, "objectSid");
            if (!sids.empty() && relativeIdentifier(sids.front(), rid)) {
                VLOG(Vexil::Severity::debug, channel) << "GetColumn - objectSid SUCCEEDED for (objectClass=group) : "
                                                      << prefix;
            } else {
                VLOG(Vexil::Severity::debug, channel)
                    << "GetColumn - objectSid FAILED for (objectClass = group) { Error: "
                    << GetADsErrorText(Vexil::E_ADS_COLUMN_NOT_SET) << "} : " << prefix;
            }
            return false;  // the first row only
        },
        rows, firstPageFailed);

    std::int32_t result = -1;
    if (rc == 0 && rows > 0) {
        VLOG(Vexil::Severity::debug, channel) << "ExecuteSearch SUCCEEDED for (objectClass=group) : " << prefix;
        VLOG(Vexil::Severity::debug, channel) << "Calling EnumerateGroupMembers for (objectClass=group) : " << prefix;
        // The group borrows the raw session pointer, and search keeps the session alive until this
        // call returns.
        Vexil::DirectoryGroup found{search.get(), groupDn};
        EnumerateGroupMembers(connector, found, domainController, domain, logins, visited, memberFilter);
        VLOG(Vexil::Severity::debug, channel) << "Finished EnumerateGroupMembers for (objectClass=group) : " << prefix;
        result = 1;
    } else if (rc == 0) {
        // Code 1 falls to the hexadecimal branch, so the text is simply 1.
        const std::string error = GetADsErrorText(1);
        VLOG(Vexil::Severity::debug, channel) << prefix << " : Searched all rows with match count = 0 (objectClass = group) : "
                                              << prefix << "{ Error: " << error << "}";
        enterNotice(logins, prefix + " : No group object could be found (objectClass = group) {Error: " + error + "}");
    } else if (rc == Vexil::HRESULT_DS_FILTER_UNKNOWN) {
        enterNotice(logins, prefix +
                                " : Could not execute query. An invalid filter was specified (objectClass = group) "
                                "{Error: " +
                                GetADsErrorText(rc) + "}");
    } else {
        const std::string error = GetADsErrorText(rc);
        VLOG(Vexil::Severity::debug, channel) << "ExecuteSearch FAILED for (objectClass=group) {Error: " << error
                                              << "} : " << prefix;
        enterNotice(logins, prefix + " : Query failed to run (objectClass = group). HRESULT: " + hex(rc, false) +
                                " {Error: " + error + "}");
    }

    VLOG(Vexil::Severity::debug, channel) << "Finished (objectClass=group) : " << prefix;
    const std::string account = Vexil::ldapFilterValue(narrow(group));
    // Users whose primary group is this group are searched by a primaryGroupID equal to its
    // relative identifier. When no identifier was read, this search is skipped.
    if (!rid.empty())
        FindDomainUsers(connector, *search, domain, memberFilter,
                        toWideUtf8("(&(objectClass=user)(primaryGroupID=" + Vexil::ldapFilterValue(rid) + "))"),
                        logins, prefix, "primaryGroupID");
    // Runs even when no group was found, so a name that belongs to a user account rather than a
    // group enters that user. A failure leaves one notice.
    FindDomainUsers(connector, *search, domain, memberFilter,
                    toWideUtf8("(&(objectClass=user)(sAMAccountName=" + account + "))"), logins, prefix,
                    "sAMAccountName");
    return result;
}
