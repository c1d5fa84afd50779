/*
 * Keeps a layered configuration under one store lock. load reads the sources in level order,
 * passes each through the overridable detect, validate and upgrade hooks, and merges every
 * supplied "Section.Key" path into one tree, recording the layer that owns it; getters fall back
 * from that tree to the registered defaults. Changes touch only keys owned by the writable layer
 * or by none, and save rebuilds that layer and merges it with what the store holds now. Methods
 * taking a SettingsLock expect one from lockStore, which hands the mutex out in turn under
 * contention. Encrypted key families are re-encrypted when the private key changes.
 */
#include "settings/Settings.h"

#include "common/AES256CipherAuth.h"
#include "common/CommonFunctions.h"
#include "common/Encryption.h"
#include "common/Logging.h"
#include "settings/LoadedLayer.h"
#include "settings/ObjectiveValue.h"
#include "settings/SecretMask.h"
#include "settings/SettingsKeyMaterial.h"
#include "settings/SettingsSource.h"
#include "settings/SettingsVocabulary.h"

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <sstream>

VEXIL_FILE_LOGGER()

namespace Vexil {

using boost::property_tree::ptree;

namespace {

// How long a caller of lockStore waits for the lock as a plain mutex's waiter before callers take it in turn.
constexpr std::chrono::milliseconds turnAfter{2};

// Timed on the system clock, whose timed wait the thread sanitizer sees (the steady clock's it does not); a clock
// set back only delays the turn.
bool takeWithinTurnBound(SettingsLock& lock)
{
    // Tries at once, then waits at most turnAfter (2 ms) for the mutex; true once it is held.
    return lock.try_lock_until(std::chrono::system_clock::now() + turnAfter);
}

// The dot is the tree's path separator, so a key whose name holds a dot addresses a deeper node.
std::string keyPath(const std::string& section, const std::string& key) { return section + "." + key; }

// Section and key of a path: its first and second element.
std::pair<std::string, std::string> splitPath(const std::string& path)
{
    auto dot = path.find('.');
    if (dot == std::string::npos) return {path, ""};
    // Any third element is dropped: "Config.A.B" gives "Config" and "A", and "Config" alone gives
    // an empty key.
    auto next = path.find('.', dot + 1);
    return {path.substr(0, dot), path.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1)};
}

// Names that say they hold a secret, whoever registered them.
bool nameLooksSecret(const std::string& key)
{
    std::string name = key;
    // Matched on a lower-case copy anywhere in the name: "ProxyPassword" contains "password" and
    // counts, as does "MyTokenValue".
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* word : {"password", "passwd", "authkey", "keyauth", "agentkey", "token", "secret", "privatekey"}) {
        if (name.find(word) != std::string::npos) return true;
    }
    return false;
}

// An empty prefix matches every text; a text shorter than the prefix never matches.
bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// Puts every leaf of source into target at the same path.
void overlayLeaves(ptree& target, const ptree& source, const std::string& path = "")
{
    if (source.empty()) {
        // Only nodes without children are copied, each by put, which replaces the value already at
        // that path or creates the nodes leading to it; the root's own data is never copied.
        if (!path.empty()) target.put(path, source.data());
        return;
    }
    for (const auto& [name, child] : source) overlayLeaves(target, child, path.empty() ? name : path + "." + name);
}

// Every leaf path of a tree.
void leafPaths(const ptree& node, std::set<std::string>& out, const std::string& path = "")
{
    if (node.empty()) {
        // Paths join names with "."; an empty tree yields none, and an inner node's own data is
        // not a leaf.
        if (!path.empty()) out.insert(path);
        return;
    }
    for (const auto& [name, child] : node) leafPaths(child, out, path.empty() ? name : path + "." + name);
}

void sortRecursive(ptree& node)
{
    // Orders every level by name so that the tree equality in compare, which follows child order,
    // does not depend on the order in which keys were added.
    node.sort([](const ptree::value_type& a, const ptree::value_type& b) { return a.first < b.first; });
    for (auto& child : node) sortRecursive(child.second);
}

// Letters, digits, letters: the form of the numbered encrypted keys ("QOM2AuthKey").
bool splitIndexedName(const std::string& key, std::string& prefix, std::string& suffix)
{
    auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0;
    while (i < key.size() && isLetter(key[i])) ++i;
    size_t digits = i;
    while (digits < key.size() && isDigit(key[digits])) ++digits;
    size_t end = digits;
    while (end < key.size() && isLetter(key[end])) ++end;
    // Each of the three runs must be non-empty and the last must reach the end: "QOM2AuthKey"
    // gives "QOM" and "AuthKey", while "AuthKey", "2Key", "QOM2" and "QOM2Auth-Key" do not split.
    if (i == 0 || digits == i || end == digits || end != key.size()) return false;
    prefix = key.substr(0, i);
    suffix = key.substr(digits);
    return true;
}

bool matchesEntry(const std::vector<EncryptedKeyEntry>& entries, const std::string& section, const std::string& key)
{
    std::string prefix, suffix;
    // A numbered name matches an entry of its section with the same prefix and suffix, whatever
    // its number; any other name matches an entry whose suffix is the whole name.
    if (splitIndexedName(key, prefix, suffix)) {
        return std::any_of(entries.begin(), entries.end(), [&](const EncryptedKeyEntry& e) {
            return e.section == section && e.prefix == prefix && e.suffix == suffix;
        });
    }
    return std::any_of(entries.begin(), entries.end(),
                       [&](const EncryptedKeyEntry& e) { return e.section == section && e.suffix == key; });
}

// The keys of a family among the names of its section, in index order: prefix, a decimal index from 1 without
// leading zeros, suffix. Every one of them, not only an unbroken run from 1: a key after a gap left under an old
// private key could never be decrypted again.
template <typename Names>
std::vector<std::string> familyKeys(const EncryptedKeyEntry& entry, const Names& names)
{
    // Keyed by the number, so the result runs in numeric order: "QOM2AuthKey" comes before
    // "QOM10AuthKey", though it sorts after it as text.
    std::map<unsigned long long, std::string> found;
    for (const std::string& name : names) {
        // The name must carry both prefix and suffix and be longer than the two together, leaving
        // at least one character for the index.
        if (name.size() <= entry.prefix.size() + entry.suffix.size() || !startsWith(name, entry.prefix) ||
            name.compare(name.size() - entry.suffix.size(), entry.suffix.size(), entry.suffix) != 0) {
            continue;
        }
        const std::string digits =
            name.substr(entry.prefix.size(), name.size() - entry.prefix.size() - entry.suffix.size());
        // At most nine digits keep stoull far from overflow; "QOM02AuthKey" and "QOMxAuthKey" are
        // skipped.
        if (digits.size() > 9 || digits[0] == '0' ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        found.emplace(std::stoull(digits), name);
    }
    std::vector<std::string> keys;
    for (auto& [n, name] : found) keys.push_back(name);
    return keys;
}

// The names of the section's children in tree order, duplicates included; none when the section is
// missing.
std::vector<std::string> childNames(const ptree& tree, const std::string& section)
{
    std::vector<std::string> names;
    auto node = tree.find(section);
    if (node != tree.not_found()) {
        for (const auto& child : node->second) names.push_back(child.first);
    }
    return names;
}

// The value re-encrypted from the old working key to the new one; empty (logged with the prefix, never with the
// value) when it is missing or does not decrypt.
std::optional<std::string> reEncryptValue(const char* prefix, const std::string& section, const std::string& key,
                                          const std::optional<std::string>& value, const std::string& oldKey,
                                          const std::string& newKey)
{
    if (!value) {
        VLOG(Severity::warning, "---") << prefix << "Section: " << section << ", Key: " << key << " not found";
        return std::nullopt;
    }
    AES256CipherAuth current(*value, oldKey, true);
    // A value that opens to empty text counts as one that does not decrypt.
    if (!current.isValid() || current.getValue().empty()) {
        VLOG(Severity::warning, "---") << prefix << "Section: " << section << ", Key: " << key
                                       << " cannot be decrypted";
        return std::nullopt;
    }
    AES256CipherAuth next(current.getValue(), newKey, false);
    // A failure of this second step returns empty without a log record.
    if (!next.isValid()) return std::nullopt;
    return next.serialize();
}

// Re-encrypts one value of a free-standing tree.
bool reEncryptInTree(const std::string& section, const std::string& key, const std::string& oldKey,
                     const std::string& newKey, ptree& tree)
{
    // Reads from and writes to the same tree at the value's own path; a missing value is passed on
    // as empty so that reEncryptValue logs it.
    auto stored = tree.get_optional<std::string>(keyPath(section, key));
    auto next = reEncryptValue("Settings::reEncryptKeyPTree: ", section, key,
                               stored ? std::optional<std::string>(*stored) : std::nullopt, oldKey, newKey);
    if (!next) return false;
    // A put the tree refuses is logged without the value and counts as not re-encrypted.
    try {
        tree.put(keyPath(section, key), *next);
    } catch (const boost::property_tree::ptree_bad_data& e) {
        VLOG(Severity::error, "---") << "Settings::reEncryptKeyPTree - invalid input: " << e.what();
        return false;
    } catch (const boost::property_tree::ptree_error& e) {
        VLOG(Severity::error, "---") << "Settings::reEncryptKeyPTree - invalid setting: " << e.what();
        return false;
    }
    return true;
}

// A new private key for a free-standing tree, with every encrypted value re-encrypted under it: a fresh one, or the
// text given, which the tree takes even when none of its values decrypts under its own key.
void rekeyTree(ptree& tree, const PrivateKeyLocation& location, const std::vector<EncryptedKeyEntry>& entries,
               const std::optional<std::string>& given = std::nullopt)
{
    const std::string prefix = "Settings::changePrivateKeyPTree: ";
    if (!location.isValid()) {
        VLOG(Severity::trace, "---") << prefix << "Invalid private key";
        return;
    }
    const std::string path = keyPath(location.section, location.key);
    auto current = tree.get_optional<std::string>(path);
    if (!current) {
        VLOG(Severity::trace, "---") << prefix << "Private key not found";
        return;
    }
    if (current->empty()) {
        VLOG(Severity::trace, "---") << prefix << "Private key is empty";
        return;
    }
    // Values are re-encrypted under keys derived by deriveHexKey with the location's length and
    // material, not under the stored key texts themselves.
    const std::string oldKey = deriveHexKey(*current, location.keyLength, location.keyMaterial);
    // The stored text of the new key is either the given one or a random hex string of the
    // location's key length.
    const std::string newText = given ? *given : genRandHexString(location.keyLength);
    const std::string newKey = deriveHexKey(newText, location.keyLength, location.keyMaterial);
    if (newText.empty() || newKey.empty()) {
        VLOG(Severity::error, "---") << prefix << "No new private key";
        return;
    }
    // Re-encrypt into a copy, so that a key that cannot be stored leaves the tree as it was.
    ptree next = tree;
    bool any = false;
    for (const auto& entry : entries) {
        for (const auto& key : familyKeys(entry, childNames(tree, entry.section))) {
            // The call comes before "|| any" so every key is tried even after one succeeded; a key
            // that fails keeps its old text in the copy.
            any = reEncryptInTree(entry.section, key, oldKey, newKey, next) || any;
        }
    }
    // A fresh key is stored only when at least one value moved under it; a given key is stored
    // even when none did.
    if (!any && !given) {
        VLOG(Severity::trace, "---") << prefix << "Couldn't decrypt using existing private key";
        return;
    }
    try {
        next.put(path, newText);
    } catch (const boost::property_tree::ptree_bad_data& e) {
        VLOG(Severity::error, "---") << "Settings::changePrivateKeyPTree - invalid input: " << e.what();
        return;
    } catch (const boost::property_tree::ptree_error& e) {
        VLOG(Severity::error, "---") << "Settings::changePrivateKeyPTree - invalid setting: " << e.what();
        return;
    }
    // The copy replaces the tree only once the new key is in it, so the values and their key
    // change together.
    tree.swap(next);
}

// The values the validation refused in an imported tree are not stored: each keeps what the layer holds now, or
// becomes empty where it holds nothing (a removed value would end a numbered list there).
void keepStoredValues(SettingsSource& layer, const std::set<std::string>& refused, ptree& imported)
{
    if (refused.empty()) return;
    ptree stored;
    bool read = false;
    try {
        // An unavailable layer, a failed read and a read that throws all leave read false, and
        // every refused path then becomes empty.
        read = layer.isAvailable() && layer.read(stored, 0);
    } catch (const std::exception&) {
    }
    // put creates a refused path the imported tree lacks; with the layer read, a path the layer
    // lacks also becomes empty.
    for (const auto& path : refused) imported.put(path, read ? stored.get<std::string>(path, "") : std::string());
}

}  // namespace

struct Settings::Impl {
    // The store lock handed out by lockStore; timed so that takeWithinTurnBound can bound its
    // wait.
    mutable std::timed_mutex mutex;
    // A caller that takes the lock straight back after a save or load (a saver in a loop, a flood of console saves)
    // would take it again and again before a waiter is woken. So lockStore takes it as a plain mutex would until a
    // caller has waited turnAfter for it; from then on callers queue and take it in turn, until one of them gets it
    // sooner (or finds nobody behind it).
    mutable std::atomic<bool> inTurn{false};
    mutable std::mutex turnMutex;
    mutable std::condition_variable turnTaken;
    // Ticket counters: a queued caller draws nextTurn and waits until turn reaches its number;
    // turn only grows in lockStore's TurnGuard.
    mutable std::uint64_t nextTurn = 0, turn = 0;  // under turnMutex
    // Loaded and set values by "Section.Key"; defaults stay apart and are read only where this
    // tree has no node.
    ptree merged;
    ptree defaults;
    // Sections that compare drops from both trees.
    std::set<std::string> comparisonExclusions;
    // Kept without duplicates and only handed to subclasses through getLocalSections and
    // getLocalConfigKeys.
    std::vector<std::string> localSections;
    std::vector<KeyPair> localKeys;
    mutable std::mutex errorMutex;  // guards errors only
    // Replaced by each load that reads a layer and by each import; a failed save appends to it.
    std::vector<SettingError> errors;
    PrivateKeyLocation keyLocation;
    std::vector<EncryptedKeyEntry> encryptedKeys;
    const SettingsLayer* writeLayer = nullptr;  // into layers
    // The writable layer's tree as the last load prepared it or the last import replaced it; save
    // lays it over the defaults.
    ptree writeTree;
    // The writable layer as the program last knew it (read by the last load, or as the last save meant to write it).
    // A save writes only what the program changed against it, so values edited in the store meanwhile stay.
    std::optional<ptree> writeStored;
    // The layer that supplied each path; null marks a key the program removed, which save then
    // drops from the writable layer.
    std::map<std::string, const SettingsLayer*> owners;
    std::list<SettingsLayer> layers;  // stable addresses for owners and writeLayer
    // Keys that compare ignores, together with their dependents, when the two stores hold
    // different values for them.
    std::map<KeyPair, std::set<KeyPair>> keyExclusions;
    // Whether refused changes throw SettingsPermissionDeniedException or are only logged.
    std::atomic<bool> permissionExceptions{true};
    // Set by importFrom and cleared by load; while set, save skips onBeforeSave and the default
    // shouldSaveKey leaves owned values out, so the imported tree is written as it stands.
    std::atomic<bool> imported{false};
    std::string loadError;  // why the last load failed
    // What log records and dumps mask; carried into clones, unlike the encryption state.
    std::set<KeyPair> secretKeys{{Cfg::Section::Config, Cfg::ConfigKey::AgentKey}};
    std::vector<EncryptedKeyEntry> secretEntries;

    // Null both for a path never loaded or set and for one the program removed.
    const SettingsLayer* ownerOf(const std::string& path) const
    {
        auto it = owners.find(path);
        return it == owners.end() ? nullptr : it->second;
    }
    // Whether a write to a key with this owner goes to the writable layer.
    bool ownerWritable(const SettingsLayer* owner) const { return owner == nullptr || owner->source->isWritable(); }
};

Settings::Settings() : impl_(std::make_unique<Impl>()) {}

Settings::~Settings() = default;

Settings::Settings(const Settings& other, const SettingsLock& otherLock) : impl_(std::make_unique<Impl>())
{
    // The source is read under its own lock, which the caller must hold.
    other.checkLock(otherLock);
    const Impl& from = *other.impl_;
    impl_->merged = from.merged;
    impl_->defaults = from.defaults;
    impl_->comparisonExclusions = from.comparisonExclusions;
    impl_->localSections = from.localSections;
    impl_->localKeys = from.localKeys;
    // The copied layers point at the same sources; only the list nodes are new.
    impl_->layers = from.layers;
    // The copies have new addresses, so the writable layer is found again by walking both lists in
    // step: it is the copy at the same position.
    auto mine = impl_->layers.begin();
    for (auto theirs = from.layers.begin(); theirs != from.layers.end(); ++theirs, ++mine) {
        if (&*theirs == from.writeLayer) impl_->writeLayer = &*mine;
    }
    impl_->writeTree = from.writeTree;
    impl_->writeStored = from.writeStored;
    impl_->keyExclusions = from.keyExclusions;
    impl_->permissionExceptions = from.permissionExceptions.load();
    impl_->imported = from.imported.load();
    impl_->secretKeys = from.secretKeys;
    impl_->secretEntries = from.secretEntries;
}

SettingsLock Settings::lockStore() const
{
    Impl& d = *impl_;
    SettingsLock lock(d.mutex, std::defer_lock);
    // The fast path, while no queue is in force: an immediate try, then up to turnAfter of
    // waiting; a caller still without the lock switches everyone to turns.
    if (!d.inTurn.load() && (lock.try_lock() || takeWithinTurnBound(lock))) return lock;
    d.inTurn = true;
    std::unique_lock<std::mutex> turns(d.turnMutex);
    // Draws a ticket; waiting on the condition releases turnMutex, and the time of queuing counts
    // toward the test in TurnGuard.
    const std::uint64_t mine = d.nextTurn++;
    const auto queued = std::chrono::steady_clock::now();
    d.turnTaken.wait(turns, [&] { return d.turn == mine; });
    turns.unlock();
    // Hands the turn on once this caller has the lock, or if taking it throws.
    struct TurnGuard {
        Impl& d;
        std::chrono::steady_clock::time_point queued;
        ~TurnGuard()
        {
            std::unique_lock<std::mutex> turns(d.turnMutex);
            // The next ticket is served either way. Turns end when nobody is left queued or this
            // caller got the lock within turnAfter of queuing: locked 1 ms after queuing ends
            // them, 5 ms keeps them.
            if (++d.turn == d.nextTurn || std::chrono::steady_clock::now() - queued < turnAfter) d.inTurn = false;
            turns.unlock();
            d.turnTaken.notify_all();
        }
    } guard{d, queued};
    // Callers that found no queue may still take it first, each once; callers arriving now queue behind this one.
    while (!takeWithinTurnBound(lock)) d.inTurn = true;
    return lock;
}

void Settings::checkLock(const SettingsLock& lock) const
{
    // Checked only where assertions are compiled in; the lock must be held and be this store's.
    assert(lock.owns_lock() && lock.mutex() == &impl_->mutex);
    (void)lock;
}

// ---- Layers, loading, saving ----

void Settings::addSource(std::uint8_t level, SettingsSource* source, const std::string& name,
                         std::uint32_t schemaVersion)
{
    // A null source is ignored. Sources are not owned: each must outlive this store and its
    // clones.
    if (source == nullptr) return;
    auto& layers = impl_->layers;
    // Layers stay sorted by level; a layer of a level already present goes after the earlier ones
    // of that level.
    auto at = std::find_if(layers.begin(), layers.end(), [&](const SettingsLayer& l) { return l.level > level; });
    auto added = layers.insert(at, SettingsLayer{level, name.empty() ? source->describe() : name, source, schemaVersion});
    if (source->isWritable()) {
        // The writable layer is the first one of this level, which is the added one unless an
        // earlier layer shares its level.
        impl_->writeLayer = &*std::find_if(layers.begin(), layers.end(),
                                           [&](const SettingsLayer& l) { return l.level == level; });
    }
    (void)added;
}

void Settings::prepareLayer(const SettingsLock& lock, LoadedLayer& layer, std::uint32_t version,
                            std::vector<SettingError>& errors)
{
    // Version 0 asks the layer for its own; errors are taken after validation and before the
    // upgrade, whose returned version is not used.
    if (version == 0) version = detectSchemaVersion(lock, layer);
    validateLayer(lock, version, layer);
    errors = std::move(layer.getSettingErrors());
    upgradeLayer(lock, version, layer);
}

bool Settings::load(int mode) { return load(mode, {}); }

bool Settings::load(int mode, const std::function<bool()>& stopped)
{
    SettingsLock lock = lockStore();
    Impl& d = *impl_;

    // Everything is read and prepared aside; the store changes only once every level has been read.
    struct Read {
        const SettingsLayer* layer;
        std::unique_ptr<LoadedLayer> loaded;
    };
    // Staged results: writeTree and writeStored stay empty unless the writable layer is read, so a
    // load that skips it keeps the earlier ones.
    std::vector<Read> read;
    std::optional<std::vector<SettingError>> errors;
    std::optional<ptree> writeTree;
    std::optional<ptree> writeStored;
    std::optional<std::uint8_t> levelRead;
    const auto givenUp = [&] {
        if (!stopped || !stopped()) return false;
        d.loadError = "stopped";
        VLOG(Severity::trace, "Settings") << "Loading settings stopped";
        return true;
    };
    for (const SettingsLayer& layer : d.layers) {
        // Layers are sorted by level, so once a source of a level has been read the rest of that
        // level are skipped; an unavailable source leaves the next one of its level to be tried.
        if (levelRead && *levelRead == layer.level) continue;  // the first available source of a level wins
        if (givenUp()) return false;
        VLOG(Severity::trace, "Settings")
            << "Loading Settings From: " << layer.source->describe() << " (Name:" << layer.name << ")";
        if (!layer.source->isAvailable()) continue;
        ptree tree;
        bool ok = false;
        std::string cause = "could not be read";
        try {
            ok = layer.source->read(tree, mode);
        } catch (const std::exception& e) {
            VLOG(Severity::trace, "Settings") << "\t" << e.what();
            cause = e.what();
        }
        // Any failed or throwing read ends the load before anything has changed; the store keeps
        // its previous values.
        if (!ok) {
            d.loadError = layer.source->describe() + ": " + cause;
            VLOG(Severity::trace, "Settings") << "\tFailed to read source from backend";
            VLOG(Severity::trace, "Settings") << "Failed loading settings";
            return false;
        }
        if (&layer == d.writeLayer) writeStored = tree;
        auto loaded = std::make_unique<LoadedLayer>(d.defaults, *layer.source, tree, false, false);
        // The check borrows this call's lock; the loaded layers die with the call.
        loaded->setSecretCheck([&](const std::string& s, const std::string& k) { return isSecretKey(lock, s, k); });
        // Reset for each layer read, so only the last prepared layer's errors are kept.
        errors.emplace();
        prepareLayer(lock, *loaded, layer.schemaVersion, *errors);
        if (&layer == d.writeLayer) writeTree = loaded->getTree();
        read.push_back({&layer, std::move(loaded)});
        levelRead = layer.level;
    }

    if (givenUp()) return false;
    clear(lock);
    // Ownership: every supplied path goes to the first layer, in level order, that accepts it.
    std::set<std::string> paths;
    for (const auto& r : read) {
        for (const auto& path : r.loaded->getSuppliedKeys()) {
            if (!path.empty()) paths.insert(path);
        }
    }
    // Paths are taken in sorted order; each goes to the first layer, in level order, that supplied
    // it, holds a value there and is accepted by acceptKeyFromLayer, and a path no layer passes
    // stays out of the merged tree.
    for (const auto& path : paths) {
        auto [section, key] = splitPath(path);
        for (const auto& r : read) {
            if (r.loaded->getSuppliedKeys().count(path) == 0) continue;
            auto value = r.loaded->getTree().get_optional<std::string>(path);
            if (!value) continue;  // marked, but the layer holds nothing there
            // The owner is the first registered layer with this source.
            const SettingsLayer* registered = nullptr;
            for (const auto& layer : d.layers) {
                if (layer.source == &r.loaded->getSource()) {
                    registered = &layer;
                    break;
                }
            }
            // A subclass may turn a layer's key down here, leaving it to a later level.
            if (!acceptKeyFromLayer(lock, section, key, registered)) continue;
            d.merged.put(path, *value);
            d.owners[path] = registered;
            break;
        }
    }
    if (writeTree) {
        d.writeTree.swap(*writeTree);
        d.writeStored = std::move(writeStored);
    }
    if (errors) {
        std::lock_guard<std::mutex> guard(d.errorMutex);
        d.errors = std::move(*errors);
    }
    // A load ends any import: the next save is again built from loaded and changed values.
    d.imported = false;
    VLOG(Severity::trace, "Settings") << "Loaded Settings:\n " << toString(lock);
    onLoaded(lock);
    return true;
}

std::string Settings::getLoadError() const
{
    SettingsLock lock = lockStore();
    return impl_->loadError;
}

bool Settings::save()
{
    SettingsLock lock = lockStore();
    return save(lock);
}

// One lock over the changes and the save; a setString that throws leaves the earlier values set in
// memory and nothing saved.
bool Settings::setStringsAndSave(const std::string& section, const std::vector<KeyPair>& values)
{
    SettingsLock lock = lockStore();
    for (const auto& [key, value] : values) setString(lock, section, key, value);
    return save(lock);
}

bool Settings::save(const SettingsLock& lock)
{
    checkLock(lock);
    Impl& d = *impl_;
    if (d.writeLayer == nullptr) {
        VLOG(Severity::warning, "Settings") << "Failed to save settings: no writable layer";
        return false;
    }
    // After an import the onBeforeSave hook is skipped.
    if (!d.imported) onBeforeSave(lock);

    // Starts from the defaults, so registered defaults are part of what the layer is meant to
    // hold, with the writable layer's own tree on top.
    ptree out = d.defaults;
    overlayLeaves(out, d.writeTree);
    for (const auto& [path, owner] : d.owners) {
        // Keys of other layers stay out; those owned by the writable layer or by none (removed by
        // the program) are applied.
        if (owner != nullptr && owner != d.writeLayer) continue;
        auto [section, key] = splitPath(path);
        if (section.empty() || key.empty()) continue;
        auto node = d.merged.get_child_optional(path);
        std::string value = node ? node->data() : std::string();
        // The hook may leave the key out or change the value in place before it is used.
        if (!shouldSaveKey(lock, section, key, value)) continue;
        if (node) {
            out.put(path, value);
            continue;
        }
        // Removed by the program: the key goes, and its section with it when nothing else is left there.
        auto sectionNode = out.find(section);
        if (sectionNode == out.not_found()) continue;
        sectionNode->second.erase(key);
        if (sectionNode->second.empty()) out.erase(section);
    }
    // One unit on the storage: the check of what is stored and the whole write, the private key with the values
    // encrypted under it, are seen by other readers whole, and a write that fails part-way leaves nothing behind.
    SettingsSource& source = *d.writeLayer->source;
    // A source without transactions returns null; the save then goes ahead without one.
    std::unique_ptr<SettingsSource::Transaction> transaction = source.beginTransaction();
    if (transaction && !transaction->isOpen()) {
        VLOG(Severity::warning, "Settings") << "Failed to save settings: " << source.describe() << " "
                                            << transaction->failure();
        return false;
    }
    // The store is the truth: what the program did not change since it read the layer keeps what is stored now,
    // and a value that changed in the store meanwhile is never written over.
    ptree current;
    // An unavailable source counts as holding nothing.
    if (source.isAvailable()) {
        bool read = false;
        try {
            read = source.read(current, 0);
        } catch (const std::exception&) {
        }
        if (!read) {
            VLOG(Severity::warning, "Settings") << "Failed to save settings: " << source.describe()
                                                << " could not be read";
            return false;
        }
    }
    // This merged tree, not out, goes to the store; out only becomes the view compared with at the
    // next save.
    const ptree written = keepStoreEdits(lock, d.writeStored, out, current);
    try {
        // The commit runs only after a successful write; without a transaction the write alone
        // decides.
        if (source.write(written) && (!transaction || transaction->commit())) {
            // From now on the program's own view is what it compares with: a value it kept unchanged stays the
            // store's at the next save too, whatever the store holds.
            d.writeStored = std::move(out);
            return true;
        }
        VLOG(Severity::warning, "Settings") << "Failed to save settings: " << d.writeLayer->source->describe();
        return false;
    } catch (const std::runtime_error& e) {
        VLOG(Severity::warning, "Settings") << "Failed to save settings: " << e.what();
        addSettingError(0);
        return false;
    }
}

ptree Settings::keepStoreEdits(const SettingsLock& lock, const std::optional<ptree>& known, const ptree& wanted,
                               const ptree& current) const
{
    ptree result = current;
    // With no known view, the program's values are laid over the store's and nothing stored is
    // removed.
    if (!known) {
        overlayLeaves(result, wanted);
        return result;
    }
    // Only leaves count: a missing node and a node with children both read as no value.
    const auto valueAt = [](const ptree& tree, const std::string& path) -> std::optional<std::string> {
        auto node = tree.get_child_optional(path);
        if (!node || !node->empty()) return std::nullopt;
        return node->data();
    };
    const PrivateKeyLocation& location = impl_->keyLocation;
    const auto isSecretUnit = [&](const std::string& path) {
        auto [section, key] = splitPath(path);
        return (section == location.section && key == location.key) || isEncryptedSetting(lock, section, key);
    };
    std::set<std::string> paths;
    leafPaths(*known, paths);
    leafPaths(current, paths);
    // The private key and the values encrypted under it go together: when the store holds another key or another
    // secret than was read, the program's secrets would not decrypt under what is stored, so the store's stay whole.
    const bool storeChangedSecrets = std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
        return isSecretUnit(path) && valueAt(current, path) != valueAt(*known, path);
    });
    paths.clear();
    leafPaths(*known, paths);
    leafPaths(wanted, paths);
    // A three-way merge per path: known A=1, wanted A=2, store A=1 writes 2; store A=3 keeps 3;
    // wanted A=1 keeps whatever the store holds. A value only the program added is written unless
    // the store gained one meanwhile.
    for (const auto& path : paths) {
        const auto was = valueAt(*known, path);
        const auto want = valueAt(wanted, path);
        if (want == was || valueAt(current, path) != was) continue;
        if (storeChangedSecrets && isSecretUnit(path)) continue;
        if (want) {
            result.put(path, *want);
            continue;
        }
        // Removed by the program and unchanged in the store: the key is erased, and its section
        // too when left empty.
        auto [section, key] = splitPath(path);
        auto sectionNode = result.find(section);
        if (sectionNode == result.not_found()) continue;
        sectionNode->second.erase(key);
        if (sectionNode->second.empty()) result.erase(result.to_iterator(sectionNode));
    }
    return result;
}

void Settings::clear()
{
    SettingsLock lock = lockStore();
    clear(lock);
}

void Settings::clear(const SettingsLock& lock)
{
    checkLock(lock);
    // Only merged values and owners go; defaults, layers, writeTree and the registrations stay.
    impl_->merged = ptree();
    impl_->owners.clear();
}

std::unique_ptr<Settings> Settings::clone()
{
    SettingsLock lock = lockStore();
    return clone(lock);
}

std::unique_ptr<Settings> Settings::clone(const SettingsLock& lock) const
{
    return std::unique_ptr<Settings>(new Settings(*this, lock));
}

// ---- Registration ----

void Settings::registerDefault(const std::string& section, const std::string& key, std::uint64_t number)
{
    // Numbers are kept as decimal text, like every tree value.
    impl_->defaults.put(keyPath(section, key), std::to_string(number));
}

void Settings::registerDefault(const std::string& section, const std::string& key, const std::string& text)
{
    impl_->defaults.put(keyPath(section, key), text);
}

void Settings::addComparisonExclusions(const std::vector<std::string>& sections)
{
    impl_->comparisonExclusions.insert(sections.begin(), sections.end());
}

void Settings::addLocalSection(const std::string& section)
{
    auto& list = impl_->localSections;
    // Empty and repeated names are ignored.
    if (!section.empty() && std::find(list.begin(), list.end(), section) == list.end()) list.push_back(section);
}

void Settings::addLocalConfigKey(const std::string& key)
{
    auto& list = impl_->localKeys;
    // Local keys always belong to the Config section.
    KeyPair pair{Cfg::Section::Config, key};
    if (!key.empty() && std::find(list.begin(), list.end(), pair) == list.end()) list.push_back(pair);
}

void Settings::addSecretKey(const std::string& section, const std::string& key)
{
    SettingsLock lock = lockStore();
    impl_->secretKeys.insert({section, key});
}

bool Settings::isSecretKey(const SettingsLock& lock, const std::string& section, const std::string& key) const
{
    checkLock(lock);
    // Secret by exact registration, by matching an encrypted key family, or by a name containing
    // one of the secret words.
    if (impl_->secretKeys.count({section, key}) != 0) return true;
    if (matchesEntry(impl_->secretEntries, section, key)) return true;
    return nameLooksSecret(key);
}

// ---- Reading and writing values ----

bool Settings::hasSection(const SettingsLock& lock, const std::string& section) const
{
    checkLock(lock);
    // A section counts when either the merged tree or the defaults hold it.
    return impl_->merged.find(section) != impl_->merged.not_found() ||
           impl_->defaults.find(section) != impl_->defaults.not_found();
}

bool Settings::hasKey(const SettingsLock& lock, const std::string& section, const std::string& key) const
{
    checkLock(lock);
    if (section.empty() || key.empty()) return false;
    // A path the tree cannot handle counts as missing.
    try {
        const std::string path = keyPath(section, key);
        return impl_->merged.get_child_optional(path) || impl_->defaults.get_child_optional(path);
    } catch (const boost::property_tree::ptree_error&) {
        return false;
    }
}

namespace {

// A key comes from the merged configuration, else from its registered default; tree errors become settings errors.
template <typename T>
T readMergedOrDefault(const ptree& merged, const ptree& defaults, const std::string& section, const std::string& key,
                      const std::string& path)
{
    // The tree is chosen by presence alone: a merged value that does not convert throws as bad
    // data and never falls back to the default.
    const ptree& tree = merged.get_child_optional(path) ? merged : defaults;
    try {
        return tree.get<T>(path);
    } catch (const boost::property_tree::ptree_bad_data& e) {
        throw SettingsBadDataException(section, key, e.what());
    } catch (const boost::property_tree::ptree_bad_path& e) {
        throw SettingsKeyNotFoundException(section, key, e.what());
    } catch (const boost::property_tree::ptree_error& e) {
        throw SettingsException(section, key, e.what());
    }
}

}  // namespace

std::uint32_t Settings::getInt(const SettingsLock& lock, const std::string& section, const std::string& key) const
{
    checkLock(lock);
    return readMergedOrDefault<std::uint32_t>(impl_->merged, impl_->defaults, section, key, keyPath(section, key));
}

std::string Settings::getString(const SettingsLock& lock, const std::string& section, const std::string& key) const
{
    checkLock(lock);
    return readMergedOrDefault<std::string>(impl_->merged, impl_->defaults, section, key, keyPath(section, key));
}

std::optional<std::uint32_t> Settings::getOptionalInt(const SettingsLock& lock, const std::string& section,
                                                      const std::string& key) const
{
    checkLock(lock);
    const std::string path = keyPath(section, key);
    for (const ptree* tree : {&impl_->merged, &impl_->defaults}) {
        // The first tree holding the path decides: a merged value that is not a 32-bit number
        // gives empty, not the default.
        if (auto node = tree->get_child_optional(path)) {
            auto value = node->get_value_optional<std::uint32_t>();
            return value ? std::optional<std::uint32_t>(*value) : std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> Settings::getOptionalString(const SettingsLock& lock, const std::string& section,
                                                       const std::string& key) const
{
    checkLock(lock);
    const std::string path = keyPath(section, key);
    for (const ptree* tree : {&impl_->merged, &impl_->defaults}) {
        // A merged node hides the default even when its text is empty.
        if (auto node = tree->get_child_optional(path)) return node->data();
    }
    return std::nullopt;
}

void Settings::refuse(const std::string& section, const std::string& key) const
{
    // Throws unless disablePermissionExceptions was called; then the change is only logged at
    // debug level.
    if (impl_->permissionExceptions) throw SettingsPermissionDeniedException(section, key);
    VLOG(Severity::debug, "Settings") << "Change of " << section << "." << key << " ignored: the key is read-only";
}

void Settings::setString(const SettingsLock& lock, const std::string& section, const std::string& key,
                         const std::string& value)
{
    checkLock(lock);
    Impl& d = *impl_;
    const std::string path = keyPath(section, key);
    // Refused for an empty section or key, a key owned by a read-only layer, or a store without a
    // writable layer.
    if (section.empty() || key.empty() || !d.ownerWritable(d.ownerOf(path)) || d.writeLayer == nullptr) {
        refuse(section, key);
        return;
    }
    try {
        d.merged.put(path, value);
    } catch (const boost::property_tree::ptree_bad_data& e) {
        throw SettingsBadDataException(section, key, e.what());
    } catch (const boost::property_tree::ptree_error& e) {
        throw SettingsException(section, key, e.what());
    }
    // The key now belongs to the writable layer, so save writes it and later changes to it are
    // allowed.
    d.owners[path] = d.writeLayer;
}

void Settings::setInt(const SettingsLock& lock, const std::string& section, const std::string& key,
                      std::uint64_t value)
{
    // Stored as decimal text; getInt reads 32 bits and fails on a larger number, which then reads
    // back through getString only.
    setString(lock, section, key, std::to_string(value));
}

void Settings::removeKey(const SettingsLock& lock, const std::string& section, const std::string& key)
{
    Impl& d = *impl_;
    // hasSection also checks the lock.
    if (!hasSection(lock, section)) throw SettingsSectionNotFoundException(section);
    const std::string path = keyPath(section, key);
    auto entry = d.owners.find(path);
    // A key supplied by a layer is removable only when that layer is writable and the store has a
    // writable layer.
    if (entry != d.owners.end() && entry->second != nullptr) {
        if (!entry->second->source->isWritable() || d.writeLayer == nullptr) {
            refuse(section, key);
            return;
        }
        auto sectionNode = d.merged.find(section);
        if (sectionNode == d.merged.not_found() || sectionNode->second.find(key) == sectionNode->second.not_found()) {
            throw SettingsKeyNotFoundException(section, key, "Key not found");
        }
        sectionNode->second.erase(key);
        // Null ownership tells save to drop the key; a registered default for it shows again
        // through the getters.
        entry->second = nullptr;
        return;
    }
    // A key with no owner can only be a default, which cannot be removed; neither merged nor
    // default, it is not found.
    if (!d.defaults.get_child_optional(path)) throw SettingsKeyNotFoundException(section, key, "Key not found");
    refuse(section, key);
}

void Settings::removeSection(const SettingsLock& lock, const std::string& section)
{
    checkLock(lock);
    Impl& d = *impl_;
    auto sectionNode = d.merged.find(section);
    if (sectionNode == d.merged.not_found()) throw SettingsSectionNotFoundException(section);
    // Every key is checked before anything changes, so a refused section is left whole.
    for (const auto& [key, child] : sectionNode->second) {
        const std::string path = keyPath(section, key);
        if (!d.ownerWritable(d.ownerOf(path))) {
            if (d.permissionExceptions) throw SettingsPermissionDeniedException(section, path);
            VLOG(Severity::debug, "Settings") << "Removal of section " << section << " ignored: " << path
                                              << " is read-only";
            return;
        }
    }
    if (d.writeLayer == nullptr) {
        refuse(section, "");
        return;
    }
    // Owners are cleared to null so save drops the section's keys from the writable layer; a
    // section held only by the defaults is never found here.
    for (const auto& [key, child] : sectionNode->second) d.owners[keyPath(section, key)] = nullptr;
    d.merged.erase(section);
}

bool Settings::tryRemoveKey(const SettingsLock& lock, const std::string& section, const std::string& key)
{
    // False when removeKey throws a SettingsException; a refusal that is only logged still returns
    // true.
    try {
        removeKey(lock, section, key);
        return true;
    } catch (const SettingsException&) {
        return false;
    }
}

bool Settings::tryRemoveSection(const SettingsLock& lock, const std::string& section)
{
    // Only a missing section or a refusal becomes false; a refusal that is only logged returns
    // true, and other exceptions pass on.
    try {
        removeSection(lock, section);
        return true;
    } catch (const SettingsSectionNotFoundException&) {
        return false;
    } catch (const SettingsPermissionDeniedException&) {
        return false;
    }
}

std::string Settings::getKeySource(const SettingsLock& lock, const std::string& section, const std::string& key) const
{
    if (!hasKey(lock, section, key)) throw SettingsException(section, key, "Section/Key Not Found");
    const SettingsLayer* owner = impl_->ownerOf(keyPath(section, key));
    // Keys without an owner, such as those only defaulted, report "D".
    return owner ? owner->name : "D";
}

std::set<std::string> Settings::getKeys(const SettingsLock& lock, const std::string& section,
                                        const std::string& prefix) const
{
    checkLock(lock);
    std::set<std::string> keys;
    bool found = false;
    // The names of both trees, deduplicated and sorted by the set; the section is missing only
    // when neither tree holds it.
    for (const ptree* tree : {&impl_->merged, &impl_->defaults}) {
        auto sectionNode = tree->find(section);
        if (sectionNode == tree->not_found()) continue;
        found = true;
        for (const auto& [name, child] : sectionNode->second) {
            if (startsWith(name, prefix)) keys.insert(name);
        }
    }
    if (!found) throw SettingsSectionNotFoundException(section);
    return keys;
}

std::vector<std::pair<std::string, std::string>> Settings::getIndexedValues(const SettingsLock& lock,
                                                                            const std::string& section,
                                                                            const std::string& prefix) const
{
    checkLock(lock);
    // The section must be in the merged tree, though values may come from the defaults.
    if (impl_->merged.find(section) == impl_->merged.not_found()) throw SettingsSectionNotFoundException(section);
    std::vector<std::pair<std::string, std::string>> out;
    // Counts from 0, skipping a missing 0 but stopping at the first later gap: with Url0 absent
    // and Url1, Url2, Url4 present, prefix "Url" returns only Url1 and Url2.
    for (unsigned n = 0;; ++n) {
        const std::string key = prefix + std::to_string(n);
        auto value = getOptionalString(lock, section, key);
        if (!value) {
            if (n == 0) continue;
            break;
        }
        out.emplace_back(key, *value);
    }
    return out;
}

std::vector<std::string> Settings::getValuesWithPrefix(const SettingsLock& lock, const std::string& section,
                                                       const std::string& prefix) const
{
    checkLock(lock);
    auto sectionNode = impl_->merged.find(section);
    if (sectionNode == impl_->merged.not_found()) throw SettingsSectionNotFoundException(section);
    std::vector<std::string> out;
    // Only merged names, in tree order; each value goes through getString.
    for (const auto& [name, child] : sectionNode->second) {
        if (startsWith(name, prefix)) out.push_back(getString(lock, section, name));
    }
    return out;
}

bool Settings::isKeyReadOnly(const SettingsLock& lock, const std::string& section, const std::string& key) const
{
    if (!hasSection(lock, section)) throw SettingsSectionNotFoundException(section);
    const std::string path = keyPath(section, key);
    // An owned key is read-only when its layer is; a key only defaulted is read-only only without
    // a writable layer.
    if (const SettingsLayer* owner = impl_->ownerOf(path)) {
        return !owner->source->isWritable() || impl_->writeLayer == nullptr;
    }
    if (!impl_->defaults.get_child_optional(path)) throw SettingsKeyNotFoundException(section, key, "Key not found");
    return impl_->writeLayer == nullptr;
}

bool Settings::isSectionReadOnly(const SettingsLock& lock, const std::string& section) const
{
    if (!hasSection(lock, section)) throw SettingsSectionNotFoundException(section);
    auto sectionNode = impl_->merged.find(section);
    if (sectionNode != impl_->merged.not_found()) {
        for (const auto& [key, child] : sectionNode->second) {
            // One key owned by a read-only layer makes the whole section read-only, as
            // removeSection refuses the whole section for it.
            if (!impl_->ownerWritable(impl_->ownerOf(keyPath(section, key)))) return true;
        }
    }
    return impl_->writeLayer == nullptr;
}

std::string Settings::toString(const SettingsLock& lock) const
{
    checkLock(lock);
    // Defaults with the merged values over them; each line names the owning layer, or "Default".
    ptree all = impl_->defaults;
    overlayLeaves(all, impl_->merged);
    std::ostringstream out;
    std::function<void(const ptree&, const std::string&)> walk = [&](const ptree& node, const std::string& path) {
        if (node.empty()) {
            auto [section, key] = splitPath(path);
            const SettingsLayer* owner = impl_->ownerOf(path);
            std::string value = isSecretKey(lock, section, key) ? maskSecret(node.data()) : node.data();
            // A plain objective carries its login's password.
            if (section == Cfg::Section::Objective || section == persistentObjectiveSection)
                value = maskObjectivePassword(value);
            out << path << "  = \"" << value << "\" [" << (owner ? owner->name : "Default") << "]\n";
            return;
        }
        for (const auto& [name, child] : node) walk(child, path.empty() ? name : path + "." + name);
    };
    walk(all, "");
    return out.str();
}

std::string Settings::dumpTree(const ptree& node, int depth)
{
    const std::string indent(2 * depth, ' ');
    std::string out;
    if (node.empty()) {
        // An empty tree at the top prints a marker; an empty node below prints its quoted data.
        if (depth == 0) return "{ <empty ptree> }\n";
        return indent + "\"" + node.data() + "\"";
    }
    if (depth > 0) out += "\n";
    // A node whose children are all unnamed prints as a list; otherwise as an object, in which
    // unnamed children are left out.
    const bool list = std::all_of(node.begin(), node.end(), [](const ptree::value_type& c) { return c.first.empty(); });
    if (list) {
        out += indent + "[\n";
        for (auto it = node.begin(); it != node.end(); ++it) {
            out += dumpTree(it->second, depth + 1);
            if (std::next(it) != node.end()) out += ",";
            out += "\n";
        }
        out += indent + "]";
    } else {
        out += indent + "{\n";
        std::vector<const ptree::value_type*> named;
        for (const auto& child : node) {
            if (!child.first.empty()) named.push_back(&child);
        }
        const std::string inner(2 * (depth + 1), ' ');
        for (size_t i = 0; i < named.size(); ++i) {
            const ptree& child = named[i]->second;
            // Only leaves whose names look secret are masked; registered secret keys are not
            // consulted here.
            const bool masked = child.empty() && nameLooksSecret(named[i]->first);
            out += inner + "\"" + named[i]->first + "\": " +
                   (masked ? inner + "\"" + maskSecret(child.data()) + "\"" : dumpTree(child, depth + 1));
            if (i + 1 < named.size()) out += ",";
            out += "\n";
        }
        out += indent + "}";
    }
    if (depth == 0) out += "\n";
    return out;
}

void Settings::disablePermissionExceptions() { impl_->permissionExceptions = false; }

// ---- Hooks ----

std::uint32_t Settings::detectSchemaVersion(const SettingsLock&, LoadedLayer& layer)
{
    // Config.schema of the layer, or 0 when the layer gives none.
    return layer.getOptionalInt(Cfg::Section::Config, "schema").value_or(0);
}

// The default accepts the layer whole; subclasses override these hooks to validate, upgrade and
// filter.
void Settings::validateLayer(const SettingsLock&, std::uint32_t, LoadedLayer& layer) { layer.markAllKeys(); }

std::uint32_t Settings::upgradeLayer(const SettingsLock&, std::uint32_t version, LoadedLayer&) { return version; }

bool Settings::acceptKeyFromLayer(const SettingsLock&, const std::string&, const std::string&, const SettingsLayer*)
{
    return true;
}

void Settings::onLoaded(const SettingsLock&) {}

void Settings::onBeforeSave(const SettingsLock&) {}

bool Settings::shouldSaveKey(const SettingsLock&, const std::string&, const std::string&, std::string&)
{
    // By default every owned key is saved, except after an import.
    return !impl_->imported;
}

// ---- Locked public forms ----

bool Settings::hasKey(const std::string& section, const std::string& key)
{
    SettingsLock lock = lockStore();
    return hasKey(lock, section, key);
}

std::uint32_t Settings::getInt(const std::string& section, const std::string& key)
{
    SettingsLock lock = lockStore();
    return getInt(lock, section, key);
}

std::string Settings::getString(const std::string& section, const std::string& key)
{
    SettingsLock lock = lockStore();
    return getString(lock, section, key);
}

void Settings::setString(const std::string& section, const std::string& key, const std::string& value)
{
    SettingsLock lock = lockStore();
    setString(lock, section, key, value);
}

void Settings::setInt(const std::string& section, const std::string& key, std::uint64_t value)
{
    SettingsLock lock = lockStore();
    setInt(lock, section, key, value);
}

void Settings::removeSection(const std::string& section)
{
    SettingsLock lock = lockStore();
    removeSection(lock, section);
}

void Settings::removeKey(const std::string& section, const std::string& key)
{
    SettingsLock lock = lockStore();
    removeKey(lock, section, key);
}

std::string Settings::getKeySource(const std::string& section, const std::string& key)
{
    SettingsLock lock = lockStore();
    return getKeySource(lock, section, key);
}

std::vector<std::string> Settings::getValuesWithPrefix(const std::string& section, const std::string& prefix)
{
    SettingsLock lock = lockStore();
    return getValuesWithPrefix(lock, section, prefix);
}

bool Settings::isKeyReadOnly(const std::string& section, const std::string& key)
{
    SettingsLock lock = lockStore();
    return isKeyReadOnly(lock, section, key);
}

bool Settings::isTLS13Minimum()
{
    SettingsLock lock = lockStore();
    auto value = getOptionalInt(lock, Cfg::Section::Config, Cfg::ConfigKey::TLS13Minimum);
    // Missing, non-numeric or 0 all mean false.
    return value && *value != 0;
}

bool Settings::isImported() const { return impl_->imported; }

// ---- Encrypted keys ----

void Settings::setPrivateKey()
{
    SettingsLock lock = lockStore();
    PrivateKeyLocation location;
    // Only the key material is set here; section, key and length are the location's own.
    location.keyMaterial = settingsKeyMaterial();
    if (location.section.empty() || location.key.empty() || location.keyMaterial.empty()) {
        VLOG(Severity::error, "---") << "Settings::setPrivateKey: Invalid private key details.";
        return;
    }
    impl_->keyLocation = location;
    // The private key is masked in log records and dumps from now on.
    impl_->secretKeys.insert({location.section, location.key});
}

void Settings::addToEncryptedKeys(const std::string& section, const std::string& suffix, const std::string& prefix)
{
    SettingsLock lock = lockStore();
    if (section.empty() || suffix.empty()) {
        VLOG(Severity::error, "---") << "Settings::addToEncryptedKeys: Invalid key details.";
        return;
    }
    EncryptedKeyEntry entry{section, suffix, prefix};
    auto& list = impl_->encryptedKeys;
    // An entry equal to one already registered is refused and logged.
    if (std::find(list.begin(), list.end(), entry) != list.end()) {
        VLOG(Severity::error, "---") << "Settings::addToEncryptedKeys: Duplicate key.";
        return;
    }
    list.push_back(entry);
    // Also recorded for masking, which clones carry.
    impl_->secretEntries.push_back(entry);
}

bool Settings::isEncryptedSetting(const std::string& section, const std::string& key)
{
    SettingsLock lock = lockStore();
    return isEncryptedSetting(lock, section, key);
}

bool Settings::isEncryptedSetting(const SettingsLock& lock, const std::string& section, const std::string& key) const
{
    checkLock(lock);
    const PrivateKeyLocation& location = impl_->keyLocation;
    // The private key itself counts as an encrypted setting.
    if (location.isValid() && section == location.section && key == location.key) return true;
    return matchesEntry(impl_->encryptedKeys, section, key);
}

std::string Settings::workingKey(const std::string& privateKey) const
{
    const PrivateKeyLocation& location = impl_->keyLocation;
    return deriveHexKey(privateKey, location.keyLength, location.keyMaterial);
}

bool Settings::reEncryptKey(const SettingsLock& lock, const std::string& section, const std::string& key,
                            const std::string& oldKey, const std::string& newKey)
{
    // Reads the merged value or the default; the result goes through setString, which makes the
    // key the writable layer's or refuses it.
    auto next = reEncryptValue("Settings::reEncryptKey: ", section, key, getOptionalString(lock, section, key),
                               oldKey, newKey);
    if (!next) return false;
    setString(lock, section, key, *next);
    return true;
}

void Settings::changePrivateKey(const SettingsLock& lock)
{
    checkLock(lock);
    const std::string prefix = "Settings::changePrivateKey: ";
    const PrivateKeyLocation& location = impl_->keyLocation;
    if (!location.isValid()) {
        VLOG(Severity::trace, "---") << prefix << "Invalid private key";
        return;
    }
    auto current = getOptionalString(lock, location.section, location.key);
    if (!current) {
        VLOG(Severity::trace, "---") << prefix << "Private key not found";
        return;
    }
    if (current->empty()) {
        VLOG(Severity::trace, "---") << prefix << "Private key is empty";
        return;
    }
    const std::string oldKey = workingKey(*current);

    // Every value that the current key opens must be re-encrypted together with the key change: a value that
    // could not be rewritten (a policy layer owns it) would stay under a key that no longer exists.
    std::vector<KeyPair> values;
    // The private key's own ownership is checked first; a key that cannot be rewritten keeps every
    // value as it is.
    bool blocked = isKeyReadOnly(lock, location.section, location.key);
    for (const auto& entry : impl_->encryptedKeys) {
        std::set<std::string> names;
        // The prefix narrows the names; familyKeys then keeps only the numbered members.
        if (hasSection(lock, entry.section)) names = getKeys(lock, entry.section, entry.prefix);
        for (const auto& key : familyKeys(entry, names)) {
            auto value = getOptionalString(lock, entry.section, key);
            if (!value) continue;
            values.emplace_back(entry.section, key);
            AES256CipherAuth opened(*value, oldKey, true);
            // Only values that open under the current key can block: a read-only value that does
            // not open would not be rewritten anyway.
            if (opened.isValid() && isKeyReadOnly(lock, entry.section, key)) blocked = true;
        }
    }
    if (blocked) {
        VLOG(Severity::trace, "---") << prefix << "Private key or encrypted value is read-only, key kept";
        return;
    }
    const std::string newText = genRandHexString(location.keyLength);
    const std::string newKey = workingKey(newText);
    if (newText.empty() || newKey.empty()) {
        VLOG(Severity::error, "---") << prefix << "No new private key";
        return;
    }
    bool any = false;
    // Each value is tried even after one succeeded; when none did, nothing was changed and the old
    // key stays.
    for (const auto& [section, key] : values) any = reEncryptKey(lock, section, key, oldKey, newKey) || any;
    if (!any) {
        VLOG(Severity::trace, "---") << prefix << "Couldn't decrypt using existing private key";
        return;
    }
    // The new key text is stored last, after the values under it.
    setString(lock, location.section, location.key, newText);
}

// A fresh random key, as for exportTo.
void Settings::changePrivateKeyPTree(ptree& tree) { rekeyTree(tree, impl_->keyLocation, impl_->encryptedKeys); }

bool Settings::reEncryptKeyPTree(const std::string& section, const std::string& key, const std::string& oldKey,
                                 const std::string& newKey, ptree& tree)
{
    return reEncryptInTree(section, key, oldKey, newKey, tree);
}

// ---- Whole configurations ----

bool Settings::exportTo(SettingsSource& target)
{
    // Refused before anything is read when the target cannot be written.
    if (!target.isWritable()) return false;
    ptree copy;
    PrivateKeyLocation location;
    std::vector<EncryptedKeyEntry> entries;
    {
        // The store is held only while copying; re-keying and writing run outside the lock.
        SettingsLock lock = lockStore();
        copy = impl_->defaults;
        overlayLeaves(copy, impl_->merged);
        location = impl_->keyLocation;
        entries = impl_->encryptedKeys;
    }
    // The exported copy gets its own fresh key, unless none of its values decrypts under the
    // current one.
    rekeyTree(copy, location, entries);
    return target.write(copy);
}

bool Settings::importFrom(SettingsSource& source, bool strict, bool recordErrors)
{
    SettingsLock lock = lockStore();
    Impl& d = *impl_;
    // Without a writable layer nothing is read.
    if (d.writeLayer == nullptr) return false;
    ptree tree;
    // A read that fails leaves the store unchanged; one that throws passes the exception on.
    if (!source.read(tree, 0)) return false;
    // The document's secrets go under the private key in force, not a new one: the other layers' secrets (a managed
    // layer's keys) are encrypted under it too, and nothing could re-encrypt them. The document's own key, which
    // whoever holds the document knows, is never kept.
    rekeyUnderKeyInForce(lock, tree);
    LoadedLayer layer(d.defaults, source, tree, strict, recordErrors);
    layer.setSecretCheck([&](const std::string& s, const std::string& k) { return isSecretKey(lock, s, k); });
    std::vector<SettingError> errors;
    prepareLayer(lock, layer, 0, errors);  // a strict validation failure leaves the store as it was
    // Values the validation refused keep what the writable layer stores now.
    keepStoredValues(*d.writeLayer->source, layer.getRefusedKeys(), tree);
    {
        std::lock_guard<std::mutex> guard(d.errorMutex);
        d.errors = std::move(errors);
    }
    // The imported tree becomes the writable layer's tree, which the next save writes; the merged
    // values change only at the next load.
    d.writeTree.swap(tree);
    d.imported = true;
    return true;
}

void Settings::rekeyUnderKeyInForce(const SettingsLock& lock, ptree& tree) const
{
    // The text of the private key in force, merged or default; empty counts as none, and the tree
    // then gets a fresh key.
    std::optional<std::string> inForce;
    if (impl_->keyLocation.isValid()) {
        inForce = getOptionalString(lock, impl_->keyLocation.section, impl_->keyLocation.key);
        if (inForce && inForce->empty()) inForce.reset();
    }
    rekeyTree(tree, impl_->keyLocation, impl_->encryptedKeys, inForce);
}

void Settings::adoptKeyInForce(ptree& tree)
{
    SettingsLock lock = lockStore();
    rekeyUnderKeyInForce(lock, tree);
    const PrivateKeyLocation& location = impl_->keyLocation;
    const auto section = tree.find(location.section);
    if (section == tree.not_found()) return;
    // The key in force is taken out again, so the tree carries its values under that key but never
    // the key; an emptied section goes too.
    section->second.erase(location.key);
    if (section->second.empty()) tree.erase(tree.to_iterator(section));
}

bool Settings::compare(Settings& other)
{
    // Comparing with itself would lock the same mutex twice.
    if (&other == this) return true;
    // One store in its turn, the other only tried: when the try fails, both are let go and taken the other way
    // round, so two stores compared both ways at once cannot deadlock, and neither skips its waiters' turns.
    Settings* first = this;
    Settings* second = &other;
    while (true) {
        SettingsLock held = first->lockStore();
        // The second store is only tried, never queued for, so this thread never waits while
        // holding the first.
        SettingsLock tried(second->impl_->mutex, std::try_to_lock);
        // The locks go back in the order of the stores they belong to.
        if (tried.owns_lock()) return first == this ? compare(held, other, tried) : compare(tried, other, held);
        held.unlock();
        std::swap(first, second);
    }
}

bool Settings::compare(const SettingsLock& lock, const Settings& other, const SettingsLock& otherLock) const
{
    checkLock(lock);
    other.checkLock(otherLock);
    ptree a = impl_->defaults;
    overlayLeaves(a, impl_->merged);
    ptree b = other.impl_->defaults;
    overlayLeaves(b, other.impl_->merged);
    // Only this store's section exclusions apply, to both trees alike.
    for (const auto& section : impl_->comparisonExclusions) {
        a.erase(section);
        b.erase(section);
    }
    // An excluded key whose values differ is dropped with its dependents from both trees; a key
    // missing on either side, or a read that throws, leaves both trees as they are.
    for (const auto& [pair, dependents] : impl_->keyExclusions) {
        try {
            const auto& [section, key] = pair;
            if (!hasKey(lock, section, key) || !other.hasKey(otherLock, section, key)) continue;
            if (getString(lock, section, key) == other.getString(otherLock, section, key)) continue;
            removeSameKey(lock, pair, a, b);
            for (const auto& dependent : dependents) removeSameKey(lock, dependent, a, b);
        } catch (const SettingsException&) {
        }
    }
    sortRecursive(a);
    sortRecursive(b);
    return a == b;
}

void Settings::removeSameKey(const SettingsLock&, const KeyPair& pair, ptree& a, ptree& b) const
{
    for (ptree* tree : {&a, &b}) {
        auto section = tree->find(pair.first);
        // Stops at the first tree that lacks the section.
        if (section == tree->not_found()) return;
        section->second.erase(pair.second);
    }
}

void Settings::addKeyExclusion(const KeyPair& key, const std::set<KeyPair>& dependents)
{
    SettingsLock lock = lockStore();
    // Dependents are added to any already registered for the key.
    impl_->keyExclusions[key].insert(dependents.begin(), dependents.end());
}

void Settings::removeAllKeyExclusions()
{
    SettingsLock lock = lockStore();
    impl_->keyExclusions.clear();
}

void Settings::addSettingError(std::int32_t code)
{
    // The time is taken before the error lock; now may throw, and nothing is recorded then.
    SettingError error = SettingError::now(code);
    std::lock_guard<std::mutex> guard(impl_->errorMutex);
    impl_->errors.push_back(std::move(error));
}

std::vector<SettingError> Settings::getSettingErrors() const
{
    std::lock_guard<std::mutex> guard(impl_->errorMutex);
    // A copy, so the caller reads it without holding the lock.
    return impl_->errors;
}

// ---- State for subclasses ----

const SettingsLayer* Settings::getWriteLayer(const SettingsLock& lock) const
{
    // These accessors return references into the store, read under the caller's lock.
    checkLock(lock);
    return impl_->writeLayer;
}

const SettingsLayer* Settings::getKeyOwner(const SettingsLock& lock, const std::string& section,
                                           const std::string& key) const
{
    checkLock(lock);
    return impl_->ownerOf(keyPath(section, key));
}

const ptree& Settings::getDefaults(const SettingsLock& lock) const
{
    checkLock(lock);
    return impl_->defaults;
}

const std::vector<std::string>& Settings::getLocalSections(const SettingsLock& lock) const
{
    checkLock(lock);
    return impl_->localSections;
}

const std::vector<Settings::KeyPair>& Settings::getLocalConfigKeys(const SettingsLock& lock) const
{
    checkLock(lock);
    return impl_->localKeys;
}

const PrivateKeyLocation& Settings::getPrivateKeyLocation(const SettingsLock& lock) const
{
    checkLock(lock);
    return impl_->keyLocation;
}

const std::vector<EncryptedKeyEntry>& Settings::getEncryptedKeys(const SettingsLock& lock) const
{
    checkLock(lock);
    return impl_->encryptedKeys;
}

}  // namespace Vexil
