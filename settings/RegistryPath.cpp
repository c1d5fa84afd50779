/*
 * Splits a registry path text into root, key path and value name, and decides whether it reaches
 * into protected keys. splitRegistryPath cuts only at backslashes and recognises a root only by
 * its exact, case-sensitive name. isProtectedRegistryPath compares key path components in upper
 * case, skipping empty ones and taking either separator. It tests them against each protected root
 * both as written and with WOW6432NODE after that root's first component.
 */
#include "settings/RegistryPath.h"

#include "common/platform/RegistryKey.h"
#include "common/platform/WinRegistry.h"
#include "settings/SettingsVocabulary.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include <array>
#include <vector>

namespace Vexil {

namespace {

bool isRootName(const std::string& text)
{
    static const std::array<std::string, 5> roots = {"HKEY_CURRENT_USER", "HKEY_USERS", "HKEY_LOCAL_MACHINE",
                                                     "HKEY_CLASSES_ROOT", "HKEY_CURRENT_CONFIG"};
    for (const auto& root : roots)
        if (text == root) return true;
    return false;
}

// Components in upper case without empty ones, so that doubled or trailing separators compare alike.
std::vector<std::string> components(const std::string& keyPath)
{
    std::vector<std::string> parts;
    std::string current;
    // The appended separator flushes the last component, so "Software\\X\" gives SOFTWARE and X.
    for (char c : keyPath + "\\") {
        if (c == '\\' || c == '/') {
            if (!current.empty()) parts.push_back(boost::algorithm::to_upper_copy(current));
            current.clear();
        } else {
            current += c;
        }
    }
    return parts;
}

bool startsWith(const std::vector<std::string>& path, const std::vector<std::string>& prefix)
{
    if (path.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (path[i] != prefix[i]) return false;
    return true;
}

}  // namespace

RegistryPath splitRegistryPath(const std::string& path)
{
    RegistryPath parts;
    // Only a backslash separates here, unlike in components.
    const auto firstSeparator = path.find('\\');
    std::string rest;
    if (firstSeparator == std::string::npos) {
        // A lone root name, such as "HKEY_USERS", has no key path and no value name.
        if (isRootName(path)) {
            parts.root = path;
            return parts;
        }
        rest = path;
    } else if (isRootName(path.substr(0, firstSeparator))) {
        parts.root = path.substr(0, firstSeparator);
        rest = path.substr(firstSeparator + 1);
    } else {
        rest = path;
    }
    const auto lastSeparator = rest.rfind('\\');
    // "HKEY_LOCAL_MACHINE\Software\A\Val" gives key path "Software\A" and value name "Val"; a text
    // without a backslash is all value name.
    if (lastSeparator == std::string::npos) {
        parts.valueName = rest;
    } else {
        parts.keyPath = rest.substr(0, lastSeparator);
        parts.valueName = rest.substr(lastSeparator + 1);
    }
    return parts;
}

bool isProtectedRegistryPath(const RegistryPath& path)
{
    // Only roots that hiveFromName maps to the local-machine hive can be protected.
    if (hiveFromName(path.root) != HKEY_LOCAL_MACHINE) return false;
    const auto keyParts = components(path.keyPath);
    for (const std::string& root : {Cfg::RegistryKey::ProductRoot, Cfg::RegistryKey::PolicyRoot}) {
        auto protectedParts = components(root);
        if (startsWith(keyParts, protectedParts)) return true;
        // The 32-bit view of the same keys.
        protectedParts.insert(protectedParts.begin() + 1, "WOW6432NODE");
        if (startsWith(keyParts, protectedParts)) return true;
    }
    return false;
}

}  // namespace Vexil
