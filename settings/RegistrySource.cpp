#include "settings/RegistrySource.h"

#include "common/platform/RegistryStore.h"
#include "settings/SettingsVocabulary.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

namespace Vexil {

namespace {

using boost::property_tree::ptree;

// Section and value names compare as the registry compares them (without regard to case), so that a stored name
// that differs from the tree's only in case is updated in place and not then deleted as stale.
bool sameName(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::toupper(x) == std::toupper(y);
           });
}

void removeFirst(std::vector<std::string>& names, const std::string& name)
{
    auto it = std::find_if(names.begin(), names.end(), [&](const std::string& n) { return sameName(n, name); });
    if (it != names.end()) names.erase(it);
}

// Names with "." do not map onto the two-level tree (the tree's path separator would nest them). They are not
// the agent's own; they are neither read, written nor deleted, so that other writers' values survive.
bool outsideTree(const std::string& name) { return name.find('.') != std::string::npos; }

// White space, an optional sign, decimal digits that fit 32 bits, white space; a minus sign wraps modulo 2^32.
std::optional<std::uint32_t> asDword(const std::string& text)
{
    size_t i = 0;
    auto space = [&](size_t at) { return std::isspace(static_cast<unsigned char>(text[at])) != 0; };
    while (i < text.size() && space(i)) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    size_t digits = i;
    std::uint64_t value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        value = value * 10 + static_cast<unsigned>(text[i++] - '0');
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    if (i == digits) return std::nullopt;
    while (i < text.size() && space(i)) ++i;
    if (i != text.size()) return std::nullopt;
    auto number = static_cast<std::uint32_t>(value);
    return negative ? static_cast<std::uint32_t>(0u - number) : number;
}

// A value of a type that this source never writes (multi-strings, expandable strings, binary, 64-bit numbers)
// reads as its raw bytes; rewriting it unchanged would turn it into a plain string. Such a value whose text is
// unchanged stays as it is stored.
bool keptAsStored(const RegistryKey& key, const std::string& name, const std::string& text)
{
    std::uint32_t type = REG_NONE;
    std::string data;
    if (WinRegistry::queryValue(key, name, type, data) != ERROR_SUCCESS || type == REG_SZ || type == REG_DWORD) {
        return false;
    }
    std::string stored;
    return WinRegistry::readBinary(key, name, stored) && stored == text;
}

ptree& childOf(ptree& parent, const std::string& key)
{
    auto it = parent.find(key);
    if (it != parent.not_found()) return it->second;
    return parent.push_back({key, ptree()})->second;
}

}  // namespace

namespace {

class RegistryTransaction : public SettingsSource::Transaction {
public:
    explicit RegistryTransaction(std::shared_ptr<RegistryStore> store) : store_(std::move(store)), tx_(*store_) {}
    bool isOpen() const override { return tx_.status() == RegistryStore::Status::ok; }
    bool commit() override { return tx_.commit() == RegistryStore::Status::ok; }

private:
    std::shared_ptr<RegistryStore> store_;
    RegistryStore::Transaction tx_;
};

// The store could not be opened (refused, as one with a second name is): the reason says why.
class FailedTransaction : public SettingsSource::Transaction {
public:
    explicit FailedTransaction(std::string reason) : reason_(std::move(reason)) {}
    bool isOpen() const override { return false; }
    bool commit() override { return false; }
    std::string failure() const override { return "cannot be opened: " + reason_; }

private:
    std::string reason_;
};

}  // namespace

std::unique_ptr<SettingsSource::Transaction> RegistrySource::beginTransaction()
{
    auto store = registry_.getStore();
    std::string error;
    if (!store && !(store = RegistryStore::forHost("", &error))) return std::make_unique<FailedTransaction>(error);
    return std::make_unique<RegistryTransaction>(std::move(store));
}

RegistrySource::RegistrySource(const std::string& keyPath, bool writable)
    : registry_(HKEY_LOCAL_MACHINE, keyPath), protectedSections_{Cfg::Section::Status}
{
    setWritable(writable);
}

// A store that cannot be opened is not a missing key: the layer counts, and its read fails with the cause, so that
// no configuration is taken from defaults in its place.
bool RegistrySource::isAvailable() { return !registry_.getStore() || registry_.keyExists(""); }

bool RegistrySource::read(ptree& out, int mode)
{
    std::string error;
    if (!registry_.getStore() && !RegistryStore::forHost("", &error))
        throw std::runtime_error("the registry store cannot be read: " + error);
    if (!registry_.keyExists("")) return false;
    RegistryKey key = registry_.openKey(false);
    std::vector<std::string> sections;
    if (!key || !WinRegistry::enumerateSubKeys(key, sections)) return false;

    if (mode == 1) {
        // Exact names here: the status-free read skips only the agent's own spelling.
        for (const std::string* skip : {&Cfg::Section::Status, &Cfg::Section::State}) {
            auto it = std::find(sections.begin(), sections.end(), *skip);
            if (it != sections.end()) sections.erase(it);
        }
    }

    for (const std::string& section : sections) {
        if (outsideTree(section)) continue;
        RegistryKey sub = WinRegistry::openSubKey(key, section);
        if (!sub) return false;
        // Every value of the section in one pass: a layer may hold tens of thousands of objectives.
        std::vector<WinRegistry::StoredValue> values;
        if (!WinRegistry::readValues(sub, values)) return false;
        ptree* node = nullptr;  // a section without values adds nothing to the tree
        for (const WinRegistry::StoredValue& value : values) {
            if (outsideTree(value.name)) continue;
            std::string text;
            std::uint32_t number = 0;
            if (WinRegistry::dwordOf(value, number)) text = std::to_string(number);
            else if (!WinRegistry::stringOf(value, text)) text = WinRegistry::bytesOf(value);
            if (!node) node = &childOf(out, section);
            childOf(*node, value.name).data() = text;
        }
    }
    return true;
}

bool RegistrySource::write(const ptree& in)
{
    if (!registry_.keyExists("") && !registry_.createKey("")) return false;
    if (in.empty()) return registry_.deleteKey("");

    RegistryKey key = registry_.openKey(true);
    if (!key) return false;
    std::vector<std::string> staleSections;
    WinRegistry::enumerateSubKeys(key, staleSections);  // a short list only leaves stale sections behind

    auto isProtected = [&](const std::string& name) {
        return std::any_of(protectedSections_.begin(), protectedSections_.end(),
                           [&](const std::string& p) { return sameName(p, name); });
    };

    for (const auto& [section, keys] : in) {
        if (isProtected(section) || outsideTree(section)) continue;
        RegistryKey sub = WinRegistry::subKeyExists(key, section) ? WinRegistry::openSubKey(key, section)
                                                                   : WinRegistry::createSubKey(key, section);
        if (!sub) return false;
        std::vector<std::string> staleValues;
        if (!WinRegistry::enumerateValues(sub, staleValues)) return false;

        for (const auto& [name, node] : keys) {
            if (outsideTree(name)) continue;
            const std::string& text = node.data();
            removeFirst(staleValues, name);
            if (keptAsStored(sub, name, text)) continue;
            auto number = asDword(text);
            bool written = number ? WinRegistry::writeDword(sub, name, *number)
                                  : WinRegistry::writeString(sub, name, text);
            if (!written) return false;
        }
        for (const std::string& name : staleValues) {
            if (outsideTree(name)) continue;
            if (!WinRegistry::deleteValue(sub, name)) return false;
        }
        removeFirst(staleSections, section);
    }

    for (const std::string& section : staleSections) {
        if (isProtected(section) || outsideTree(section)) continue;
        if (!registry_.deleteKey(section)) return false;
    }
    return true;
}

}  // namespace Vexil
