/*
 * TestSettings opens Settings' protected operations to tests, either by re-exporting overloads or
 * by wrapping a lock-taking call in locked(). locked() takes the store lock through lockStore()
 * and hands it to the callback. Three optional std::function hooks stand in for layer validation,
 * key acceptance and the post-load step. SwitchSource wraps an in-memory PTreeSource behind its
 * own mutex, so tests can switch availability, force reads to fail, swap the tree and count reads
 * while other threads load through it. treeOf builds a property tree from dotted paths.
 */
#pragma once
// A store whose hooks tests can set, with locked access to its overridable operations, and sources that can be
// made unavailable or unreadable.

#include "settings/LoadedLayer.h"
#include "settings/PTreeSource.h"
#include "settings/Settings.h"

#include <boost/property_tree/ptree.hpp>
#include <functional>
#include <mutex>

namespace Vexil::test {

class TestSettings : public Settings {
public:
    using Settings::getInt;
    using Settings::getString;
    using Settings::hasKey;
    using Settings::isKeyReadOnly;
    using Settings::removeKey;
    using Settings::removeSection;
    using Settings::setString;

    // When set, replaces the store's own layer validation entirely, because validateLayer returns
    // before calling the base version.
    std::function<void(LoadedLayer&)> validate;
    // Receives the section, the key and the layer the key comes from; when unset, every key is
    // accepted.
    std::function<bool(const std::string&, const std::string&, const SettingsLayer*)> accept;
    // Called from onLoaded with the store lock still held, so the hook can use lock-taking
    // overloads without locking again.
    std::function<void(TestSettings&, const SettingsLock&)> loaded;

    // Runs f with the store's lock held.
    template <typename F>
    auto locked(F f)
    {
        // The lock lives until f returns, and f's result is returned as is, so f must not store
        // the lock beyond the call.
        SettingsLock lock = lockStore();
        return f(lock);
    }
    std::string dump()
    {
        return locked([&](const SettingsLock& l) { return toString(l); });
    }
    std::optional<std::uint32_t> optionalInt(const std::string& s, const std::string& k)
    {
        return locked([&](const SettingsLock& l) { return getOptionalInt(l, s, k); });
    }
    std::vector<std::pair<std::string, std::string>> indexed(const std::string& s, const std::string& p)
    {
        return locked([&](const SettingsLock& l) { return getIndexedValues(l, s, p); });
    }
    bool sectionReadOnly(const std::string& s)
    {
        return locked([&](const SettingsLock& l) { return isSectionReadOnly(l, s); });
    }
    void rotatePrivateKey()
    {
        locked([&](const SettingsLock& l) { changePrivateKey(l); });
    }
    // Unlike the wrappers above, this calls workingKey without taking the store lock.
    std::string keyFor(const std::string& privateKey) { return workingKey(privateKey); }

protected:
    void validateLayer(const SettingsLock& l, std::uint32_t version, LoadedLayer& layer) override
    {
        // Returning here skips Settings::validateLayer, so a test hook must do any checks it still
        // needs itself.
        if (validate) return validate(layer);
        Settings::validateLayer(l, version, layer);
    }
    bool acceptKeyFromLayer(const SettingsLock& l, const std::string& s, const std::string& k,
                            const SettingsLayer* layer) override
    {
        // Without a hook every key from every layer is kept.
        return accept ? accept(s, k, layer) : true;
    }
    void onLoaded(const SettingsLock& l) override
    {
        if (loaded) loaded(*this, l);
    }
};

// An in-memory source that can be switched unavailable or unreadable, and whose tree may be replaced while
// other threads load from it.
class SwitchSource : public PTreeSource {
public:
    SwitchSource(const boost::property_tree::ptree& tree, const std::string& name, bool writable)
        : PTreeSource(tree, name)
    {
        setWritable(writable);
    }
    bool isAvailable() override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return available;
    }
    bool read(boost::property_tree::ptree& tree, int mode) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++reads;
        // The read is counted even when it is made to fail; failRead short-circuits before the
        // base read, so the caller's tree is left untouched.
        return !failRead && PTreeSource::read(tree, mode);
    }
    bool write(const boost::property_tree::ptree& tree) override
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++writes;
        return PTreeSource::write(tree);
    }
    boost::property_tree::ptree held()
    {
        boost::property_tree::ptree out;
        std::lock_guard<std::mutex> guard(mutex_);
        // Taken under the same mutex as set and write, so a snapshot never interleaves with a
        // replacement from another thread.
        PTreeSource::read(out, 0);
        return out;
    }
    void set(const boost::property_tree::ptree& tree)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Bypasses the writes counter, so only writes made through the store are counted.
        PTreeSource::write(tree);
    }
    void setFailRead(bool fail)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        failRead = fail;
    }
    void setAvailable(bool on)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        available = on;
    }
    int readCount()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return reads;
    }

private:
    std::mutex mutex_;
    bool available = true;
    bool failRead = false;
    int reads = 0;
    int writes = 0;
};

// A tree from "Section.Key" = value pairs.
inline boost::property_tree::ptree treeOf(std::initializer_list<std::pair<std::string, std::string>> values)
{
    boost::property_tree::ptree tree;
    // put splits the path on '.', so {"Gen.K0", "g1"} gives a child Gen holding K0 = g1; a
    // repeated path overwrites the earlier value.
    for (const auto& [path, value] : values) tree.put(path, value);
    return tree;
}

}  // namespace Vexil::test
