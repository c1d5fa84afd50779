/*
 * Implements the helpers declared beside the configuration names: the lookup of a section's number
 * and the building of list value names, the service name and the service's layer keys from the
 * shared constants.
 */
#include "settings/SettingsVocabulary.h"

namespace Vexil::Cfg {

int registrySectionNumber(std::string_view section)
{
    auto it = RegistrySectionOrder.find(section);
    // Lookup is exact, so a name that differs only in case, such as "config", gives
    // UnknownSectionNumber (16).
    return it == RegistrySectionOrder.end() ? UnknownSectionNumber : it->second;
}

std::string destinationValueName(unsigned index, const std::string& field)
{
    // The index is written in decimal without padding: index 12 with field "Host" gives
    // "Destination12Host".
    return NetworkKey::Destination + std::to_string(index) + field;
}

std::string fileOutputValueName(unsigned index, const std::string& field)
{
    return NetworkKey::FileOutput + std::to_string(index) + field;
}

std::string qomValueName(unsigned index, const std::string& field)
{
    return Section::QOM + std::to_string(index) + field;
}

std::string objectiveValueName(unsigned index)
{
    return ObjectiveKey::Prefix + std::to_string(index);
}

std::string serviceName(const std::string& clusterInstance)
{
    // An empty instance gives the bare program name; instance "SQL1" gives the program name
    // followed by "$SQL1".
    return clusterInstance.empty() ? ProgramName : ProgramName + "$" + clusterInstance;
}

std::vector<LayerKey> serviceLayerKeys(const std::string& serviceName)
{
    // SGP and AGP each take two keys at one level, with the 5000 key listed before the 4000 one,
    // so that key is tried first for its level. Only the last entry, the local layer, is writable
    // and uses serviceName.
    return {
        {1, Layer::Remote, 5000, RegistryKey::ProductRoot + "\\" + ProgramName + "-" + Layer::Remote, false},
        {2, Layer::SGP, 5000, RegistryKey::FamilyPolicyCurrent, false},
        {2, Layer::SGP, 4000, RegistryKey::FamilyPolicy + "\\" + ProgramName, false},
        {3, Layer::AGP, 5000, RegistryKey::PolicyRoot + "\\" + ProgramName + "\\5.0.0.0", false},
        {3, Layer::AGP, 4000, RegistryKey::PolicyRoot + "\\" + ProgramName, false},
        {4, Layer::LR, 0, RegistryKey::ProductRoot + "\\" + serviceName, true},
    };
}

}  // namespace Vexil::Cfg
