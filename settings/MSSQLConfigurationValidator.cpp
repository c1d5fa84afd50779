/*
 * Adds the SQL Server agent's keys to the agent settings schema. The constructor lets the base
 * schema register its defaults first and then registers this agent's defaults. It takes the
 * program folder from the given System, or from the process-wide instance when none is given.
 * validate runs the base checks and returns early for schema version 0. For any other version it
 * bounds each Config key, checks the port list and marks both objective sections. Layers of schema
 * version 4000 and 5000 then get their own extra checks.
 */
#include "settings/MSSQLConfigurationValidator.h"

#include "common/System.h"
#include "settings/LoadedLayer.h"
#include "settings/NonEmptyValidator.h"
#include "settings/NumberValidator.h"
#include "settings/ObjectiveValue.h"
#include "settings/PathValidator.h"
#include "settings/PortList.h"
#include "settings/SettingsVocabulary.h"

namespace MSSQL {

using namespace Vexil;
namespace Section = Vexil::Cfg::Section;

namespace {

const std::string LookupTimeout = "LookupTimeout";
const std::string MemCheckLimit = "MemCheckLimit";
const std::string MemCheckTimeout = "MemCheckTimeout";
const std::string TraceCount = "TraceCount";
const std::string TracePath = "TracePath";
const std::string TraceSize = "TraceSize";
const std::string UnencryptedObj = "UnencryptedObj";
const std::string MSSQLPortNumbers = "MSSQLPortNumbers";
// Passed as the fallback of the TracePath and OutputFilePath checks.
const std::string windowsRoot = "C:\\";

using Number = NumberValidator<0, 0, 0>;

// The folder of the running program with its trailing separator, taken once per process.
const std::string& programFolder(System& system)
{
    // A function-local static is built only on the first call, so the System given then fixes the
    // folder for every later caller.
    static const std::string folder = [&system] {
        std::string text = system.getExecutableDirectory().string();
        // Adds a separator unless the text is empty or already ends in one, so "C:\\Agent" becomes
        // "C:\\Agent/".
        if (!text.empty() && text.back() != '/' && text.back() != '\\') text += '/';
        return text;
    }();
    return folder;
}

}  // namespace

MSSQLConfigurationValidator::MSSQLConfigurationValidator(Settings& settings, const std::string& agentKeyDefault,
                                                         const std::string& tlsAuthKeyDefault,
                                                         const std::string& authKeyDefault, System* system)
    : AgentSettingsSchemaValidator(settings, agentKeyDefault, tlsAuthKeyDefault, authKeyDefault, system)
{
    // The base constructor still receives the raw pointer, which may be null.
    System& host = system ? *system : System::getInstance();
    registerDefault(Section::Config, LookupTimeout, 60);
    registerDefault(Section::Config, MemCheckLimit, 100);
    registerDefault(Section::Config, MemCheckTimeout, 60);
    registerDefault(Section::Config, TraceCount, 10);
    // The trace files go into the program's own folder unless the layer says otherwise.
    registerDefault(Section::Config, TracePath, programFolder(host));
    registerDefault(Section::Config, TraceSize, 10);
    registerDefault(Section::Config, UnencryptedObj, 0);
    registerDefault(Section::Config, MSSQLPortNumbers, std::string(defaultPortList));
    // Registered after the base constructor has run, alongside the Config defaults.
    registerDefault(Section::Network, Cfg::NetworkKey::CacheSizeM, 1);
    registerDefault(Section::Remote, Cfg::RemoteKey::WebPort, 6163);
}

void MSSQLConfigurationValidator::validate(std::uint32_t schemaVersion, LoadedLayer& layer)
{
    // The base checks run first, so the checks below see a layer the agent schema has already
    // validated.
    AgentSettingsSchemaValidator::validate(schemaVersion, layer);
    // Version 0 gets only the base schema's checks.
    if (schemaVersion == 0) return;

    // Each validator is built as a temporary at the call site and passed on as an lvalue for the
    // duration of the check.
    auto check = [&layer](const std::string& section, const std::string& key, Validatable&& validator) {
        layer.validateKey(section, key, validator);
    };
    auto checkOr = [&layer](const std::string& section, const std::string& key, Validatable&& validator,
                            const std::string& fallback) { layer.validateKey(section, key, validator, fallback); };

    // Bounds are inclusive: 2 and 100 pass, while 1 and 101 fail.
    check(Section::Config, LookupTimeout, Number(2, 100));
    check(Section::Config, MemCheckLimit, Number(10, 100));
    check(Section::Config, MemCheckTimeout, Number(2, 100));
    // The registered default of 10 sits exactly on the minimum.
    check(Section::Config, TraceCount, Number(10, 100));
    checkOr(Section::Config, TracePath, PathValidator("", 1, false), windowsRoot);
    check(Section::Config, TraceSize, Number(10, 100));
    // Accepts only 0 or 1.
    check(Section::Config, UnencryptedObj, Number(0, 1));
    validatePortListKey(layer, MSSQLPortNumbers);
    layer.markSection(Section::Objective);
    layer.markSection(persistentObjectiveSection);
    // "Remote"/"WebPort" has the agent schema's check with the same bounds, which has put the default into a layer
    // without it; a second check would count that default as supplied by every layer.

    if (schemaVersion == 4000) {
        // The 4000 checks each carry a fallback, "0" for the numbers and an empty text for the
        // heartbeat path.
        checkOr(Section::Config, Cfg::ConfigKey::FileExport, Number(0, 1), "0");
        checkOr(Section::Config, Cfg::ConfigKey::HeartBeatOutputPath, NonEmptyValidator(), "");
        checkOr(Section::Config, Cfg::ConfigKey::OutputFilePath, PathValidator("", 0, true), windowsRoot);
        // In a 4000 layer 0 is accepted. A 5000 layer needs at least 1, the registered default,
        // and gets no fallback.
        checkOr(Section::Network, Cfg::NetworkKey::CacheSizeM, Number(0, 1024), "0");
    } else if (schemaVersion == 5000) {
        check(Section::Network, Cfg::NetworkKey::CacheSizeM, Number(1, 1024));
    }
}

}  // namespace MSSQL
