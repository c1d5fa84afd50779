#pragma once
// A settings tree held in memory under a display name.

#include "settings/SettingsSource.h"

#include <memory>

namespace Vexil {

class PTreeSource : public SettingsSource {
public:
    PTreeSource();
    PTreeSource(const boost::property_tree::ptree& tree, const std::string& name);
    PTreeSource(boost::property_tree::ptree&& tree, const std::string& name);
    ~PTreeSource() override;

    bool isAvailable() override { return true; }
    // The tree becomes a copy of the held tree; the mode is ignored.
    bool read(boost::property_tree::ptree& tree, int mode) override;
    // The held tree becomes a copy of the given tree.
    bool write(const boost::property_tree::ptree& tree) override;
    std::string describe() const override;

private:
    std::unique_ptr<boost::property_tree::ptree> tree_;
    std::string name_;
};

}  // namespace Vexil
