#pragma once
// Members of domain groups read from the directory over LDAP: the group by its account name, its members with
// nested groups followed, the users whose primary group it is, and the user of that name when it names no group.
// Every member found enters the login set as a lower-case domain\account key (value 1); every failed step enters a
// notice (value 0) that says what failed.
//
// Values put into search filters are escaped (RFC 4515), so a name can only ever name itself. The bind password
// is sent only over TLS or to this machine, and is never logged.

#include "collector/CSQLConnector.h"
#include "common/platform/DomainInfo.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct ldap;
struct ldapmsg;

namespace Vexil {

// Result codes in the directory interface's form: 0, 0x8007xxxx for system errors, 0x80005xxx for its own.
inline constexpr std::uint32_t S_ADS_NOMORE_ROWS = 0x00005012;
inline constexpr std::uint32_t E_ADS_PROPERTY_NOT_FOUND = 0x8000500D;
inline constexpr std::uint32_t E_ADS_COLUMN_NOT_SET = 0x80005010;
inline constexpr std::uint32_t E_ADS_INVALID_FILTER = 0x80005014;
inline constexpr std::uint32_t HRESULT_DS_FILTER_UNKNOWN = 0x8007203E;

// One bound session to one domain controller, searching the subtree below its base in pages of 1000 entries.
class DirectorySearch {
public:
    using EntryHandler = std::function<bool(ldapmsg* entry)>;  // false stops the walk

    DirectorySearch() = default;
    ~DirectorySearch();
    DirectorySearch(const DirectorySearch&) = delete;
    DirectorySearch& operator=(const DirectorySearch&) = delete;

    // Connects and binds. 0 or a result code.
    std::uint32_t open(const DirectoryEndpoint& endpoint);
    // One attribute of the controller's root entry (the first value). 0 or a result code.
    std::uint32_t rootAttribute(const char* name, std::string& value);
    void setBase(const std::string& base) { base_ = base; }
    const std::string& base() const { return base_; }

    // A subtree search below the base; rows counts the entries handed to the handler. 0, or the result code of
    // the first failed page (firstPageFailed tells whether any row came before it).
    std::uint32_t execute(const std::string& filter, const std::vector<const char*>& attributes,
                          const EntryHandler& onEntry, std::size_t& rows, bool& firstPageFailed);
    // One entry by its DN.
    std::uint32_t readEntry(const std::string& dn, const std::vector<const char*>& attributes,
                            const EntryHandler& onEntry);

    std::vector<std::string> values(ldapmsg* entry, const char* attribute) const;
    std::string dnOf(ldapmsg* entry) const;
    // The member DNs of a group entry, over as many ranged reads as the server asks for.
    std::uint32_t members(const std::string& dn, std::vector<std::string>& out);

private:
    std::uint32_t failed(int ldapResult, const std::string& operation);

    ldap* ld_ = nullptr;
    std::string base_;
};

struct DirectoryGroup {
    DirectorySearch* search = nullptr;
    std::string dn;
};

struct DirectoryMembers {
    DirectorySearch* search = nullptr;
    std::vector<std::string> dns;
};

// An LDAP filter value (RFC 4515): "*", "(", ")", "\" and NUL as \hh.
std::string ldapFilterValue(std::string_view value);

}  // namespace Vexil

// 1 when the group was found and walked, 0 when no search base could be found (only without a controller name),
// -1 otherwise (already visited, or a failed step entered as a notice).
std::int32_t ListDomainGroupMembers(CSQLConnector& connector, const std::u16string& group,
                                    const std::u16string& domainController, const std::u16string& domain,
                                    LoginSet& logins, LoginSet& visited, const std::u16string& memberFilter);
std::uint32_t EnumerateGroupMembers(CSQLConnector& connector, Vexil::DirectoryGroup& group,
                                    const std::u16string& domainController, const std::u16string& domain,
                                    LoginSet& logins, LoginSet& visited, const std::u16string& memberFilter);
void FindDomainUsers(CSQLConnector& connector, Vexil::DirectorySearch& search, const std::u16string& domain,
                     const std::u16string& memberFilter, const std::u16string& ldapFilter, LoginSet& logins,
                     const std::string& noticePrefix, const std::string& searchType);

// Enters domain\account (lower case) unless the member filter rejects it; false when rejected.
bool EnterMember(LoginSet& logins, const std::u16string& account, const std::u16string& memberFilter);

// "Success" for 0, the directory interface's error name, "%X" of a code of another facility, or the system text.
std::string GetADsErrorText(std::uint32_t code);
std::string GetADsErrorName(std::uint32_t code);
std::u16string toWideUtf8(const std::string& text);
