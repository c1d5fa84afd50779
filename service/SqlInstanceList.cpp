/*
 * Collects the SQL Server instance names of this host from WMI and from the registry, then keeps
 * only those that match the agent's cluster mode. discover queries each of the four WMI namespaces
 * in turn, and after that reads "InstalledInstances" through three registry views: the default
 * one, the 64-bit one and the 32-bit one. Every source adds into one std::set, so a name that
 * several sources report appears once. A source that cannot be opened or read is logged at debug
 * level and skipped. The filtering against IsClusterMode happens once, at the end, over the merged
 * set.
 */
#include "service/SqlInstanceList.h"

#include "common/Logging.h"
#include "common/platform/WinRegistry.h"
#include "common/platform/WmiServerSettings.h"
#include "service/ClusterSupport.h"

VEXIL_FILE_LOGGER();

namespace {

using namespace Vexil;

// Queried in this order. The result of each query is ignored, so a namespace that is missing on
// the host adds nothing and does not stop the later ones.
const std::u16string wmiNamespaces[] = {u"ROOT\\Microsoft\\SqlServer\\ComputerManagement",
                                        u"ROOT\\Microsoft\\SqlServer\\ComputerManagement10",
                                        u"ROOT\\Microsoft\\SqlServer\\ComputerManagement11",
                                        u"ROOT\\Microsoft\\SqlServer\\ComputerManagement12"};

// The value's buffer: larger lists are refused rather than read in part.
constexpr std::size_t installedInstancesBuffer = 816;

// A multi-string's names in narrow text; the size the list takes as narrow text, terminators included.
std::vector<std::string> multiStringNames(const std::string& utf16, std::size_t& narrowSize)
{
    // The registry value arrives as UTF-16 bytes. It is converted to narrow text before splitting,
    // so the sizes below count narrow characters, not UTF-16 bytes.
    const std::string text = toNarrow(fromUtf16Bytes(utf16));
    std::vector<std::string> names;
    std::size_t start = 0;
    // Splits at each NUL character. A REG_SZ value, or a multi-string whose last terminator was
    // dropped, still yields its last name because the search falls back to the end of the text.
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        // Empty pieces are skipped, such as the double NUL that ends a REG_MULTI_SZ, so they never
        // become names.
        if (end > start) names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // The size counts the list's final terminator plus one terminator per name. For example,
    // "MSSQLSERVER" and "SQLEXPRESS" give 1 + 12 + 11 = 24.
    narrowSize = 1;
    for (const std::string& name : names) narrowSize += name.size() + 1;
    return names;
}

}  // namespace

void GetInstanceNames(std::uint32_t access, std::set<std::string>& names)
{
    RegistryKey key;
    // The access mask selects the registry view, such as KEY_WOW64_64KEY or KEY_WOW64_32KEY, so
    // the same root is read in each view that discover passes.
    if (WinRegistry::openKeyEx(HKEY_LOCAL_MACHINE, sqlServerRegistryRoot, access, key) != ERROR_SUCCESS) {
        VLOG(Severity::debug, "---") << "Cannot RegOpenKeyEx " << sqlServerRegistryRoot << " with registry options "
                                     << access << " : exiting GetInstanceNames";
        return;
    }
    // A successful open can still leave the key empty. This check covers that case before the key
    // is queried.
    if (!key) {
        VLOG(Severity::debug, "---")
            << "Cannot RegOpenKeyEx InstalledInstances : regKey is nullptr : exiting GetInstanceNames";
        return;
    }
    std::uint32_t type = 0;
    std::string data;
    // Only string types are accepted. A value of any other type is treated as unreadable, the same
    // as a failed query.
    if (WinRegistry::queryValue(key, "InstalledInstances", type, data) != ERROR_SUCCESS ||
        (type != REG_MULTI_SZ && type != REG_SZ)) {
        VLOG(Severity::debug, "---") << "Cannot RegQueryValueEx " << sqlServerRegistryRoot << " with registry options "
                                     << access << " : exiting GetInstanceNames";
        return;
    }
    std::size_t size = 0;
    const std::vector<std::string> list = multiStringNames(data, size);
    // A list whose narrow size is 816 or more is refused entirely, so no part of an oversized
    // value is added.
    if (size >= installedInstancesBuffer) {
        VLOG(Severity::debug, "---") << "Invalid registry value at " << sqlServerRegistryRoot
                                     << " : exiting GetInstanceNames";
        return;
    }
    // Only the first name is logged, but every name is inserted.
    VLOG(Severity::debug, "---") << "Found InstalledInstances : " << (list.empty() ? "" : list.front());
    names.insert(list.begin(), list.end());
}

bool GetWmiInstanceNames(const std::u16string& wmiNamespace, std::set<std::string>& names)
{
    std::vector<std::string> found;
    if (!queryServerSettingsInstanceNames(toNarrow(wmiNamespace), "", found)) return false;
    names.insert(found.begin(), found.end());
    return true;
}

std::set<std::string> FilterClusterInstances(const std::set<std::string>& names,
                                             const std::function<bool(const std::string&)>& isClustered)
{
    // Read once per call, so every name is judged against the same mode.
    const bool clusterMode = IsClusterMode();
    std::set<std::string> kept;
    for (const std::string& name : names)
        if (isClustered(name) == clusterMode) kept.insert(name);
    return kept;
}

std::set<std::string> SqlInstanceList::discover() { return discover(IsClusteredInstance); }

std::set<std::string> SqlInstanceList::discover(const std::function<bool(const std::string&)>& isClustered)
{
    std::set<std::string> names;
    // WMI comes first, but the order does not affect the result, because the set orders and
    // deduplicates the names.
    for (const std::u16string& wmiNamespace : wmiNamespaces) GetWmiInstanceNames(wmiNamespace, names);
    // Three views of the same registry root. On a 64-bit host the 32-bit view can list instances
    // that the 64-bit view does not.
    for (std::uint32_t access : {KEY_READ, KEY_READ | KEY_WOW64_64KEY, KEY_READ | KEY_WOW64_32KEY})
        GetInstanceNames(access, names);
    return FilterClusterInstances(names, isClustered);
}
