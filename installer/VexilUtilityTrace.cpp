// The older agent library's trace definition file for one objective, written into the install folder.

#include "installer/VexilUtility.h"

#include "common/CommonFunctions.h"
#include "common/platform/WideText.h"
#include "common/platform/WindowsPath.h"
#include "installer/TraceDefinitionFile.h"

#include <cctype>

std::optional<std::string> VexilUtility::buildTraceDefinition(int number)
{
    const bool logged = debugLevel > 6;
    if (logged) log(LogKind::debugLog, "BuildTDF start (%d)", number);
    // The instance becomes part of the file name: only the characters an instance name may hold.
    for (char c : instance()) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '$' && c != '#') {
            if (logged) log(LogKind::debugLog, "ERROR opening TDF file for writing");
            return std::nullopt;
        }
    }
    // The install location is kept as the installer wrote it, usually with a closing "\\".
    std::string folder = installLocation();
    while (!folder.empty() && folder.back() == '\\') folder.pop_back();
    const std::string path = folder + "\\VexilObj_" + std::to_string(number) + instance() + ".tdf";
    // The objective decides what the file holds: one that cannot be read leaves no file, and none truncated.
    ObjectiveSettings& objective = scratch();
    std::string connection, masked;
    if (!buildConnectionString(number, connection, masked) || readObjective(number, objective) != 0)
        return std::nullopt;
    const std::string eventIds = std::string(objective.eventIds).substr(0, 2045);
    if (logged) log(LogKind::debugLog, "BuildTDF list: %s", eventIds.c_str());
    const TraceDefinitionFile::Selection selected = TraceDefinitionFile::selectEvents(eventIds);
    if (logged)
        for (std::size_t id = 0; id < selected.size(); ++id)
            if (selected[id]) log(LogKind::debugLog, "BuildTDF eventID:%d", static_cast<int>(id));
    std::string content = TraceDefinitionFile::fixedPart() + TraceDefinitionFile::eventPart(selected);
    MemberSet users;
    expandUserFilter(users, number);
    if (readObjective(number, objective) != 0) return std::nullopt;
    if (logged) {
        for (const auto& [user, value] : users)
            log(LogKind::debugLog, "User filter - %s", Vexil::toNarrow(user).c_str());
        if (objective.includeSelect == 0) log(LogKind::debugLog, "SELECT filter");
    }
    content += TraceDefinitionFile::filterPart(objective, users);

    // Owner-only, and made new beside the name, then moved there: never written through a link, which could lead
    // anywhere, nor into a file that has another name as well.
    const std::filesystem::path local = Vexil::WindowsPath::toLocal(path);
    if (local.empty() ||
        !Vexil::writeFileAside(local.parent_path().string(), local.filename().string(), content, 0600)) {
        if (logged) log(LogKind::debugLog, "ERROR opening TDF file for writing");
        return std::nullopt;
    }
    if (logged) {
        log(LogKind::debugLog, "writing filename to buffer [%s]", path.c_str());
        log(LogKind::debugLog, "TDF file open for writing: %s [%x,%x]", path.c_str(), 9, 0);
    }
    return path;
}
