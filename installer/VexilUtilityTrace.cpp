// The older agent library's trace definition file for one objective, written into the install folder.

#include "installer/VexilUtility.h"

#include "common/platform/WideText.h"
#include "common/platform/WindowsPath.h"
#include "installer/TraceDefinitionFile.h"

#include <cctype>
#include <cstdio>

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
    const std::string path = installLocation() + "\\VexilObj_" + std::to_string(number) + instance() + ".tdf";
    const std::filesystem::path local = Vexil::WindowsPath::toLocal(path);
    std::FILE* file = local.empty() ? nullptr : std::fopen(local.c_str(), "wb");
    if (!file) {
        if (logged) log(LogKind::debugLog, "ERROR opening TDF file for writing");
        return std::nullopt;
    }
    if (logged) {
        log(LogKind::debugLog, "writing filename to buffer [%s]", path.c_str());
        log(LogKind::debugLog, "TDF file open for writing: %s [%x,%x]", path.c_str(), 9, 0);
    }
    auto write = [file](const std::string& bytes) { std::fwrite(bytes.data(), 1, bytes.size(), file); };
    write(TraceDefinitionFile::fixedPart());

    ObjectiveSettings& objective = scratch();
    std::string connection, masked;
    bool ok = buildConnectionString(number, connection, masked) && readObjective(number, objective) == 0;
    if (ok) {
        const std::string eventIds = std::string(objective.eventIds).substr(0, 2045);
        if (logged) log(LogKind::debugLog, "BuildTDF list: %s", eventIds.c_str());
        const TraceDefinitionFile::Selection selected = TraceDefinitionFile::selectEvents(eventIds);
        if (logged)
            for (std::size_t id = 0; id < selected.size(); ++id)
                if (selected[id]) log(LogKind::debugLog, "BuildTDF eventID:%d", static_cast<int>(id));
        write(TraceDefinitionFile::eventPart(selected));

        MemberSet users;
        expandUserFilter(users, number);
        ok = readObjective(number, objective) == 0;
        if (ok) {
            if (logged) {
                for (const auto& [user, value] : users)
                    log(LogKind::debugLog, "User filter - %s", Vexil::toNarrow(user).c_str());
                if (objective.includeSelect == 0) log(LogKind::debugLog, "SELECT filter");
            }
            write(TraceDefinitionFile::filterPart(objective, users));
        }
    }
    std::fclose(file);
    if (!ok) return std::nullopt;
    return path;
}
