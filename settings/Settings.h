#pragma once
// The layered configuration store. Several sources contribute layers of a two-level tree (sections holding keys
// with text values); a lower level number wins. The store remembers which layer supplies each key (its owner),
// keeps the merged result over a tree of defaults, writes only to the one writable layer, keeps secrets encrypted
// under the configuration's private key, and exchanges whole configurations with other sources.
//
// Locking: every public operation that is not marked otherwise takes the store's (non-recursive) mutex and calls
// the matching overridable operation. Overridable operations never lock; they take a SettingsLock as proof that
// the caller holds the mutex, so subclasses can combine them freely. An overridable operation must never call a
// public locking operation of the same store.
//
//     Vexil::Settings settings;
//     settings.addSource(1, &policySource, "AGP", 5000);
//     settings.addSource(4, &localSource, "LR", 0);
//     if (settings.load(0)) port = settings.getInt("Remote", "WebPort");

#include "settings/EncryptedKeyEntry.h"
#include "settings/PrivateKeyLocation.h"
#include "settings/SettingError.h"
#include "settings/SettingsException.h"
#include "settings/SettingsLayer.h"

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Vexil {

class LoadedLayer;
class SettingsSource;

// Proof that the caller holds a store's mutex.
using SettingsLock = std::unique_lock<std::timed_mutex>;

class Settings {
public:
    using KeyPair = std::pair<std::string, std::string>;  // section, key

    Settings();
    virtual ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // Layers. No lock: register every layer before the store is shared. A source is not owned.
    void addSource(std::uint8_t level, SettingsSource* source, const std::string& name = "",
                   std::uint32_t schemaVersion = 0);
    // Reads the first available source of every level, validates, merges. On false (a source that could not be
    // read) and on an exception from a hook, the previous configuration stays as it was.
    bool load(int mode = 0);
    // The same, given up (false, the previous configuration kept) once stopped() answers true: asked before each
    // layer is read and once more before the configuration is replaced.
    bool load(int mode, const std::function<bool()>& stopped);
    // The layer and the cause of the last failed load.
    std::string getLoadError() const;
    // Writes the writable layer to its source in one write. False without a writable layer or when the write fails.
    bool save();
    // Sets the section's values (key, value pairs) and saves them, in one step: a load on another thread comes before
    // or after, never between them to put back what the store held. False as save.
    bool setStringsAndSave(const std::string& section, const std::vector<KeyPair>& values);
    void clear();
    std::unique_ptr<Settings> clone();

    // Registration by the schema validator. No lock: called while the store is built, or under the lock.
    void registerDefault(const std::string& section, const std::string& key, std::uint64_t number);
    void registerDefault(const std::string& section, const std::string& key, const std::string& text);
    void addComparisonExclusions(const std::vector<std::string>& sections);
    void addLocalSection(const std::string& section);
    void addLocalConfigKey(const std::string& key);
    // A key whose value is a secret (a password, a password hash, a token): masked in every log record and dump.
    // Encrypted keys, the private key and names that say "password", "token" or "authkey" count without it.
    void addSecretKey(const std::string& section, const std::string& key);

    // Single values (locking).
    bool hasKey(const std::string& section, const std::string& key);
    std::uint32_t getInt(const std::string& section, const std::string& key);
    std::string getString(const std::string& section, const std::string& key);
    void setString(const std::string& section, const std::string& key, const std::string& value);
    void setInt(const std::string& section, const std::string& key, std::uint64_t value);
    void removeSection(const std::string& section);
    void removeKey(const std::string& section, const std::string& key);
    // The name of the layer that supplies the key, "D" when only its default exists.
    std::string getKeySource(const std::string& section, const std::string& key);
    std::vector<std::string> getValuesWithPrefix(const std::string& section, const std::string& prefix);
    bool isKeyReadOnly(const std::string& section, const std::string& key);
    // No lock. There is no way back: refused writes are then ignored silently.
    void disablePermissionExceptions();

    // Encrypted keys (locking).
    void setPrivateKey();
    void addToEncryptedKeys(const std::string& section, const std::string& suffix, const std::string& prefix = "");
    bool isEncryptedSetting(const std::string& section, const std::string& key);
    // Re-keys a free-standing configuration tree: a fresh private key, every encrypted value re-encrypted under it.
    // No lock; uses only the private key location and the encrypted-key list, which are fixed after construction.
    void changePrivateKeyPTree(boost::property_tree::ptree& tree);
    bool reEncryptKeyPTree(const std::string& section, const std::string& key, const std::string& oldKey,
                           const std::string& newKey, boost::property_tree::ptree& tree);

    // Whole configurations (locking).
    bool exportTo(SettingsSource& target);
    bool importFrom(SettingsSource& source, bool strict, bool recordErrors);
    // A document from outside (a push of the manager) made to fit this configuration: its secrets re-encrypted from its
    // own private key to the one in force, and its private key taken out, so that it never replaces the host's.
    void adoptKeyInForce(boost::property_tree::ptree& tree);
    // True when both configurations are equal. Takes one store in its turn and only tries the other, so that two
    // stores compared both ways at once cannot deadlock.
    bool compare(Settings& other);
    void addKeyExclusion(const KeyPair& key, const std::set<KeyPair>& dependents);
    void removeAllKeyExclusions();

    // Setting errors: guarded by a lock of their own, so the manager link may read them beside a load.
    void addSettingError(std::int32_t code);
    std::vector<SettingError> getSettingErrors() const;

    bool isTLS13Minimum();
    bool isImported() const;  // no lock

    // Indented rendering of any tree for log records; values whose names say they are secret are masked.
    static std::string dumpTree(const boost::property_tree::ptree& node, int depth = 0);

protected:
    // Copies what a clone carries (see clone). Subclasses' clone use it with the original's lock held.
    Settings(const Settings& other, const SettingsLock& otherLock);

    SettingsLock lockStore() const;

    // Overridable operations: the caller holds the lock.
    virtual bool hasSection(const SettingsLock&, const std::string& section) const;
    virtual bool hasKey(const SettingsLock&, const std::string& section, const std::string& key) const;
    virtual std::uint32_t getInt(const SettingsLock&, const std::string& section, const std::string& key) const;
    virtual std::string getString(const SettingsLock&, const std::string& section, const std::string& key) const;
    virtual std::optional<std::uint32_t> getOptionalInt(const SettingsLock&, const std::string& section,
                                                        const std::string& key) const;
    virtual std::optional<std::string> getOptionalString(const SettingsLock&, const std::string& section,
                                                         const std::string& key) const;
    virtual void setInt(const SettingsLock&, const std::string& section, const std::string& key, std::uint64_t value);
    virtual void setString(const SettingsLock&, const std::string& section, const std::string& key,
                           const std::string& value);
    virtual void removeKey(const SettingsLock&, const std::string& section, const std::string& key);
    virtual void removeSection(const SettingsLock&, const std::string& section);
    virtual bool tryRemoveKey(const SettingsLock&, const std::string& section, const std::string& key);
    virtual bool tryRemoveSection(const SettingsLock&, const std::string& section);
    virtual std::string getKeySource(const SettingsLock&, const std::string& section, const std::string& key) const;
    virtual std::set<std::string> getKeys(const SettingsLock&, const std::string& section,
                                          const std::string& prefix) const;
    virtual std::vector<std::pair<std::string, std::string>> getIndexedValues(const SettingsLock&,
                                                                              const std::string& section,
                                                                              const std::string& prefix) const;
    virtual std::vector<std::string> getValuesWithPrefix(const SettingsLock&, const std::string& section,
                                                         const std::string& prefix) const;
    // The effective configuration, one line per key, secrets masked.
    virtual std::string toString(const SettingsLock&) const;
    virtual void clear(const SettingsLock&);
    virtual bool isKeyReadOnly(const SettingsLock&, const std::string& section, const std::string& key) const;
    virtual bool isSectionReadOnly(const SettingsLock&, const std::string& section) const;
    virtual std::unique_ptr<Settings> clone(const SettingsLock&) const;
    virtual bool compare(const SettingsLock&, const Settings& other, const SettingsLock& otherLock) const;
    virtual std::uint32_t detectSchemaVersion(const SettingsLock&, LoadedLayer& layer);
    virtual void validateLayer(const SettingsLock&, std::uint32_t version, LoadedLayer& layer);
    virtual std::uint32_t upgradeLayer(const SettingsLock&, std::uint32_t version, LoadedLayer& layer);
    virtual bool acceptKeyFromLayer(const SettingsLock&, const std::string& section, const std::string& key,
                                    const SettingsLayer* layer);
    virtual void onLoaded(const SettingsLock&);
    virtual void onBeforeSave(const SettingsLock&);
    // Whether save writes the key; it may change the value that is written (not the one held).
    virtual bool shouldSaveKey(const SettingsLock&, const std::string& section, const std::string& key,
                               std::string& value);
    virtual void removeSameKey(const SettingsLock&, const KeyPair& key, boost::property_tree::ptree& a,
                               boost::property_tree::ptree& b) const;
    virtual bool isSecretKey(const SettingsLock&, const std::string& section, const std::string& key) const;

    // Replaces the private key and re-encrypts every encrypted value (called from onLoaded).
    void changePrivateKey(const SettingsLock&);
    bool reEncryptKey(const SettingsLock&, const std::string& section, const std::string& key,
                      const std::string& oldKey, const std::string& newKey);
    bool isEncryptedSetting(const SettingsLock&, const std::string& section, const std::string& key) const;
    // The working key of a private key text under this store's location; empty when there is none.
    std::string workingKey(const std::string& privateKey) const;

    // State for subclasses (lock held).
    const SettingsLayer* getWriteLayer(const SettingsLock&) const;
    const SettingsLayer* getKeyOwner(const SettingsLock&, const std::string& section, const std::string& key) const;
    const boost::property_tree::ptree& getDefaults(const SettingsLock&) const;
    const std::vector<std::string>& getLocalSections(const SettingsLock&) const;
    const std::vector<KeyPair>& getLocalConfigKeys(const SettingsLock&) const;
    const PrivateKeyLocation& getPrivateKeyLocation(const SettingsLock&) const;
    const std::vector<EncryptedKeyEntry>& getEncryptedKeys(const SettingsLock&) const;

private:
    struct Impl;
    bool save(const SettingsLock& lock);
    void prepareLayer(const SettingsLock&, LoadedLayer& layer, std::uint32_t version,
                      std::vector<SettingError>& errors);
    void refuse(const std::string& section, const std::string& key) const;
    // What a save writes: the stored tree with the program's own changes since known (the layer as last read or
    // written) applied. Without known, every value of wanted counts as the program's.
    boost::property_tree::ptree keepStoreEdits(const SettingsLock&,
                                               const std::optional<boost::property_tree::ptree>& known,
                                               const boost::property_tree::ptree& wanted,
                                               const boost::property_tree::ptree& current) const;
    void checkLock(const SettingsLock& lock) const;
    // A free-standing tree's secrets re-encrypted from its own private key to the one in force, which it then holds.
    void rekeyUnderKeyInForce(const SettingsLock& lock, boost::property_tree::ptree& tree) const;

    std::unique_ptr<Impl> impl_;
};

}  // namespace Vexil
