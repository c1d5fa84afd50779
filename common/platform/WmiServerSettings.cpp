/*
 * Finds which SQL Server instances on a host belong to a given WMI configuration namespace by
 * reading that host's registry. Each listed instance's id leads to its major version, the version
 * gives a namespace name, and instances whose namespace matches are collected.
 */
#include "common/platform/WmiServerSettings.h"

#include "common/platform/WinRegistry.h"

#include <boost/algorithm/string/predicate.hpp>

#include <locale>
#include <optional>

namespace Vexil {

namespace {

const std::string namespaceBase = "ROOT\\Microsoft\\SqlServer\\ComputerManagement";
constexpr int firstVersion = 9;

std::optional<int> leadingNumber(const std::string& text, std::size_t from)
{
    std::size_t end = from;
    while (end < text.size() && end - from < 4 && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == from) return std::nullopt;
    return std::stoi(text.substr(from, end - from));
}

std::optional<int> majorVersion(const RegistryKey& root, const std::string& id)
{
    RegistryKey setup;
    std::string version;
    // A readable Version value decides on its own, even when it yields no number. The id is parsed
    // only when Version cannot be read.
    if (WinRegistry::openKeyEx(root, sqlServerRegistryRoot + "\\" + id + "\\Setup", KEY_READ, setup) == ERROR_SUCCESS &&
        WinRegistry::readString(setup, "Version", version))
        return leadingNumber(version, 0);
    if (!boost::algorithm::istarts_with(id, "MSSQL", std::locale::classic())) return std::nullopt;
    if (id.size() > 5 && id[5] == '.') return firstVersion;
    // "MSSQL10_50.X" gives 10 and "MSSQL11.SALES" gives 11.
    return leadingNumber(id, 5);
}

// 9 maps to the bare base name, and 11 maps to the base name with "11" appended.
std::string namespaceOf(int major) { return major == firstVersion ? namespaceBase : namespaceBase + std::to_string(major); }

}  // namespace

bool queryServerSettingsInstanceNames(const std::string& wmiNamespace, const std::string& host,
                                      std::vector<std::string>& names)
{
    RegistryKey root;
    if (WinRegistry::connectRegistry(host, HKEY_LOCAL_MACHINE, root) != ERROR_SUCCESS) return false;
    RegistryKey list;
    if (WinRegistry::openKeyEx(root, sqlServerRegistryRoot + "\\Instance Names\\SQL", KEY_READ, list) != ERROR_SUCCESS)
        return false;
    std::vector<std::string> instances;
    if (!WinRegistry::enumerateValues(list, instances)) return false;

    bool exists = false;
    std::vector<std::string> found;
    for (const std::string& instance : instances) {
        std::string id;
        if (!WinRegistry::readString(list, instance, id)) continue;
        const auto major = majorVersion(root, id);
        if (!major || !boost::algorithm::iequals(namespaceOf(*major), wmiNamespace, std::locale::classic())) continue;
        exists = true;
        found.push_back(instance);
    }
    // Names are appended only on success, so a false return leaves the caller's list untouched.
    if (!exists) return false;
    names.insert(names.end(), found.begin(), found.end());
    return true;
}

}  // namespace Vexil
