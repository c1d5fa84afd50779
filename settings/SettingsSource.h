#pragma once
// Where one layer of the settings store reads its tree and, for the writable layer, writes it back.
// A configuration tree has two levels: sections under the root, keys with text values under the sections.
// Sources take no lock: the store serialises its calls, and a source is used by one thread at a time.

#include <boost/property_tree/ptree_fwd.hpp>
#include <memory>
#include <string>

namespace Vexil {

class SettingsSource {
public:
    SettingsSource() = default;
    SettingsSource(const SettingsSource&) = delete;
    SettingsSource& operator=(const SettingsSource&) = delete;

    virtual bool isWritable() const { return writable_; }
    virtual bool isAvailable() = 0;
    // Fills the tree. Mode 1 leaves out the status sections where the source has them; other modes read everything.
    virtual bool read(boost::property_tree::ptree& tree, int mode) = 0;
    virtual bool write(const boost::property_tree::ptree& tree) { return false; }

    // A unit of work on the storage behind the source: what is read and written through the source until commit
    // is seen by every other reader and writer as a whole, and undone when the object ends without commit.
    class Transaction {
    public:
        virtual ~Transaction() = default;
        virtual bool isOpen() const = 0;  // false when it could not begin: then nothing may be written
        virtual bool commit() = 0;
        // Why it could not begin, to follow the source's description in a log line.
        virtual std::string failure() const { return "is busy"; }
    };
    // Null when the source has no such unit (in-memory sources: the store's own lock covers them).
    virtual std::unique_ptr<Transaction> beginTransaction() { return nullptr; }
    // One line for logs and for layer names.
    virtual std::string describe() const = 0;
    virtual ~SettingsSource() = default;

    void setWritable(bool writable) { writable_ = writable; }

private:
    bool writable_ = true;
};

}  // namespace Vexil
