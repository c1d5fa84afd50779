#pragma once
// One registry key under HKEY_LOCAL_MACHINE as a settings layer: its sub-keys are the sections, their values the keys.
//
// Values that read completely as an unsigned 32-bit decimal number are stored as REG_DWORD and come back in plain
// decimal ("007" returns as "7", "-1" as "4294967295"); every other text is stored as REG_SZ.

#include "common/platform/WinRegistry.h"
#include "settings/SettingsSource.h"

#include <set>

namespace Vexil {

class RegistrySource : public SettingsSource {
public:
    // The key path is relative to HKEY_LOCAL_MACHINE; the key is neither opened nor created here.
    RegistrySource(const std::string& keyPath, bool writable);

    bool isAvailable() override;
    // Mode 1 leaves out the sections "Status" and "State"; any other mode reads every section.
    // False when the key is missing or a sub-key or value cannot be read; the tree may then hold part of the key.
    bool read(boost::property_tree::ptree& tree, int mode) override;
    // Makes the key hold exactly the sections and keys of the tree: missing ones are created, stale ones deleted.
    // The "Status" sub-key is never written or deleted, except that an empty tree deletes the whole key.
    // False on the first registry failure; what was already changed stays changed.
    bool write(const boost::property_tree::ptree& tree) override;
    std::string describe() const override { return "Registry:" + registry_.getPath(); }
    // One transaction of the host's registry store.
    std::unique_ptr<Transaction> beginTransaction() override;

private:
    WinRegistry registry_;
    std::set<std::string> protectedSections_;
};

}  // namespace Vexil
