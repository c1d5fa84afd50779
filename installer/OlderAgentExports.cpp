// Exports of the older agent library, called by agent programs of the older design one at a time. Names are the
// functions' own (the installer platform's decoration, "_Name@bytes", cannot be an ELF symbol name). Texts are
// narrow UTF-8, wide texts UTF-16; texts handed out are freed with VexilFreeText. Buffers the caller passes are
// written within the size given; a result that does not fit is a failure, never cut into a different value.

#include "installer/Exports.h"
#include "installer/OlderAgentRecords.h"
#include "installer/OlderWildMatch.h"
#include "installer/VexilUtility.h"

#include "collector/CSQLConnector.h"
#include "common/platform/WideText.h"
#include "common/platform/WindowsPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

// Most exports below check this for null and return their fallback without it.
VexilUtility* utility() { return VexilUtility::current(); }

// No failure leaves an export as an exception: its callers are C programs.
template <typename R, typename Body>
R shielded(R fallback, Body&& body)
{
    // Any exception becomes the caller's fallback value, so a C caller only ever sees a return
    // code.
    try {
        return body();
    } catch (...) {
        return fallback;
    }
}

template <typename Body>
void shielded(Body&& body)
{
    try {
        body();
    } catch (...) {
    }
}

// A text in the library's own allocation, for VexilFreeText.
char* handOut(const std::string& text)
{
    // The text is allocated with malloc so that VexilFreeText's free matches it. When malloc
    // fails, null is passed on to the caller.
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

std::size_t wideLength(const char16_t* text)
{
    // Counts the UTF-16 units before the zero terminator; the text must not be null.
    std::size_t n = 0;
    while (text[n]) ++n;
    return n;
}

}  // namespace

VEXIL_EXPORT void VexilFreeText(void* text) { std::free(text); }

// Entry, registry sections and objectives.

VEXIL_EXPORT int VexilDLLInit(const char* version, const char* agentName, const char* sourceName, const char* target,
                              std::uint32_t flags)
{
    // Only the low byte of flags reaches create, so a flag value of 0x100 counts as 0.
    return shielded<int>(
        0, [&]() -> int { return VexilUtility::create(version, agentName, sourceName, target, flags & 0xFF) ? 1 : 0; });
}

// -1 for a missing record: no code of the decoder says that.
VEXIL_EXPORT int Read_Objective_Registry(int number, ObjectiveSettings* out)
{
    return shielded<int>(0, [&]() -> int {
        if (!utility()) return 0;
        // Null output gives -1. Without a utility the result is 0. Otherwise it is readObjective's
        // own result.
        if (!out) return -1;
        return utility()->readObjective(number, *out);
    });
}

VEXIL_EXPORT std::uint32_t Read_Network_Registry(NetworkSettings* out)
{
    return shielded<std::uint32_t>(
        0u, [&]() -> std::uint32_t { return utility() && out ? utility()->readNetwork(*out) : 0; });
}

VEXIL_EXPORT std::uint32_t Read_Remote_Registry(RemoteSettings* out)
{
    return shielded<std::uint32_t>(
        0u, [&]() -> std::uint32_t { return utility() && out ? utility()->readRemote(*out) : 0; });
}

VEXIL_EXPORT std::uint32_t Read_Config_Registry(ConfigSettings* out)
{
    return shielded<std::uint32_t>(
        0u, [&]() -> std::uint32_t { return utility() && out ? utility()->readConfig(*out) : 0; });
}

VEXIL_EXPORT std::uint32_t Read_AgentLog_Registry(AgentLogSettings* out)
{
    // Returns 0 whether or not the record was filled.
    return shielded<std::uint32_t>(0u, [&]() -> std::uint32_t {
        if (utility() && out) utility()->readAgentLog(*out);
        return 0;
    });
}

VEXIL_EXPORT std::uint32_t MyGetProfileDWORD(const char* section, const char* name, std::uint32_t fallback)
{
    return shielded<std::uint32_t>(0u, [&]() -> std::uint32_t {
        if (!utility()) return 0;
        // Without a utility the result is 0, but a missing section or name gives the caller's
        // fallback.
        if (!section || !name) return fallback;
        return utility()->readDword(section, name, fallback);
    });
}

VEXIL_EXPORT int MyGetProfileString(const char* section, const char* name, char* buffer, std::uint32_t size)
{
    return shielded<int>(0, [&]() -> int {
        if (!utility() || !section || !name || !buffer || size == 0) return 0;
        // A section that does not open counts as success (1) and leaves the buffer untouched. The
        // same rule holds in both write exports below.
        if (!utility()->sectionOpens(section)) return 1;
        // size is passed to readText as its limit; an empty result is a failure that leaves the
        // buffer untouched.
        const auto text = utility()->readText(section, name, size);
        if (!text) return 0;
        std::memcpy(buffer, text->c_str(), text->size() + 1);
        return 1;
    });
}

VEXIL_EXPORT int MyWriteProfileDWORD(const char* section, const char* name, std::uint32_t value)
{
    return shielded<int>(0, [&]() -> int {
        if (!utility() || !section || !name) return 0;
        if (!utility()->sectionOpens(section)) return 1;
        return utility()->writeDword(section, name, value) ? 1 : 0;
    });
}

VEXIL_EXPORT int MyWriteProfileString(const char* section, const char* name, const char* text)
{
    return shielded<int>(0, [&]() -> int {
        if (!utility() || !section || !name || !text) return 0;
        if (!utility()->sectionOpens(section)) return 1;
        return utility()->writeText(section, name, text) ? 1 : 0;
    });
}

VEXIL_EXPORT std::uint32_t GetDestPort()
{
    return shielded<std::uint32_t>(
        0u, [&]() -> std::uint32_t { return utility() ? utility()->readDword("Network", "DestPort", 6161) : 0; });
}

VEXIL_EXPORT std::uint32_t GetMemCheckTimeout()
{
    return shielded<std::uint32_t>(
        0u, [&]() -> std::uint32_t { return utility() ? utility()->readDword("Config", "MemCheckTimeout", 60) : 0; });
}

VEXIL_EXPORT std::uint32_t GetUNENCRYPTED_OBJ()
{
    return shielded<std::uint32_t>(
        0u, [&]() -> std::uint32_t { return utility() ? utility()->readDword("Config", "UnencryptedObj", 0) : 0; });
}

// Read without checking for a utility, so it works even before VexilDLLInit.
VEXIL_EXPORT std::int32_t GetWebResetFlag() { return webResetFlag; }

// A name longer than the buffer leaves it empty.
VEXIL_EXPORT void GetHostname(char* buffer, std::uint32_t size)
{
    shielded([&] {
        if (!utility() || !buffer || size == 0) return;
        // The buffer is cleared before the name is copied, so a name that does not fit leaves it
        // empty.
        buffer[0] = 0;
        const std::string name = utility()->clientName();
        if (name.size() + 1 <= size) std::memcpy(buffer, name.c_str(), name.size() + 1);
    });
}

VEXIL_EXPORT bool CheckObjective(int number)
{
    return shielded<bool>(
        false, [&]() -> bool { return utility() && utility()->readObjective(number, utility()->scratch()) == 0; });
}

// The member-set type of the older agents, by value; exported under its C++ name.
__attribute__((visibility("default"))) MemberSet maptest(MemberSet set) { return set; }

// Log writer and network sending.

VEXIL_EXPORT void DebugMsg(std::uint32_t kind, const char* format, ...)
{
    if (!utility() || !format) return;
    char message[8192];
    std::va_list args;
    va_start(args, format);
    // vsnprintf cuts the message to 8191 characters plus the terminator. The formatting runs
    // outside shielded.
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    shielded([&] { utility()->writeLog(kind, message); });
}

VEXIL_EXPORT void DebugConfig(std::int32_t level, std::uint32_t console, const char* path)
{
    shielded([&] {
        // Only the low byte of console decides whether console output is on.
        if (utility()) utility()->debugConfig(level, (console & 0xFF) != 0, path);
    });
}

VEXIL_EXPORT int RegisterHeader(const char* header, const char* second)
{
    return shielded<int>(0, [&]() -> int {
        if (!utility() || !header || !second) return 0;
        return utility()->registerHeader(header, second) ? 1 : 0;
    });
}

// Sockets need no start-up here.
VEXIL_EXPORT int InitWinsock(char* buffer, std::uint32_t size) { return buffer ? 1 : 0; }

VEXIL_EXPORT int TerminateWinsock(int socket)
{
    // Any socket other than -1 is closed; the result is always 0.
    if (socket != -1) ::close(socket);
    return 0;
}

VEXIL_EXPORT bool IsWorkingSetOverLimit()
{
    return shielded<bool>(false, [&]() -> bool { return utility() && utility()->workingSetOverLimit(); });
}

VEXIL_EXPORT int escape(const char* source, char* destination, std::uint32_t size, const EscapeRule* rules)
{
    if (!destination || size == 0) return 0;
    std::size_t written = 0;
    // A null source gives an empty, terminated result. The loop stops once only the terminator's
    // byte is left.
    for (const char* c = source; c && *c && written + 1 < size; ++c) {
        const EscapeRule* rule = rules;
        while (rule && rule->character && rule->character != *c) ++rule;
        if (rule && rule->character) {
            // A rule with a null replacement removes its character.
            const char* replacement = rule->replacement ? rule->replacement : "";
            const std::size_t length = std::strlen(replacement);
            // A replacement that does not fit ends the output before it. For example, size 4,
            // source "a&b" and rule '&' to "&amp;" give "a", because 1+5+1 > 4.
            if (written + length + 1 > size) break;
            std::memcpy(destination + written, replacement, length);
            written += length;
        } else {
            destination[written++] = *c;
        }
    }
    destination[written] = 0;
    // The destination is always terminated, and the result is 0 in every case.
    return 0;
}

VEXIL_EXPORT void strip_special(char* destination, std::uint32_t size, const char* source)
{
    if (!destination || size == 0) return;
    std::size_t written = 0;
    for (const char* c = source; c && *c && written + 1 < size; ++c)
        destination[written++] = (*c == '\t' || *c == '\n' || *c == '\r') ? ' ' : *c;
    destination[written] = 0;
}

// Trace definition files and ODBC.

VEXIL_EXPORT char* BuildTDF(int number)
{
    return shielded<char*>(nullptr, [&]() -> char* {
        if (!utility()) return nullptr;
        const auto path = utility()->buildTraceDefinition(number);
        // The handed-out path must be freed with VexilFreeText. Null means no definition was
        // built.
        return path ? handOut(*path) : nullptr;
    });
}

VEXIL_EXPORT char* GetObjUser(int number)
{
    return shielded<char*>(nullptr, [&]() -> char* {
        ObjectiveSettings objective;
        if (!utility() || utility()->readObjective(number, objective) != 0) return nullptr;
        // Null when no objective was read; otherwise a copy of the login user to be freed with
        // VexilFreeText, as in GetObjPassword.
        return handOut(objective.loginUser);
    });
}

VEXIL_EXPORT char* GetObjPassword(int number)
{
    return shielded<char*>(nullptr, [&]() -> char* {
        ObjectiveSettings objective;
        if (!utility() || utility()->readObjective(number, objective) != 0) return nullptr;
        return handOut(objective.loginPassword);
    });
}

VEXIL_EXPORT int UseServiceAccount(int number)
{
    return shielded<int>(0, [&]() -> int {
        // -1 without a utility, 0 when the objective cannot be read, and 1 only for login type
        // "Login_Local".
        if (!utility()) return -1;
        ObjectiveSettings objective;
        if (utility()->readObjective(number, objective) != 0) return 0;
        return std::strcmp(objective.loginType, "Login_Local") == 0 ? 1 : 0;
    });
}

VEXIL_EXPORT int LogError(int returnCode, const char* message, void* handle, std::uint32_t force, short handleType)
{
    // The fallback here is 1, unlike the 0 of most exports.
    return shielded<int>(1, [&]() -> int {
        if (!utility()) return 1;
        return utility()->logOdbcError(returnCode, message, handle, (force & 0xFF) != 0, handleType);
    });
}

// Wildcard matching and group membership.

VEXIL_EXPORT bool wildmatchi(const char* pattern, const char* end, const char* text)
{
    return shielded<bool>(false, [&]() -> bool {
        // The pattern is the range from pattern up to end, not a terminated text; a reversed range
        // gives false.
        if (!pattern || !end || !text || end < pattern) return false;
        return older::wildmatchi(std::string_view(pattern, static_cast<std::size_t>(end - pattern)), text);
    });
}

VEXIL_EXPORT bool wwildmatchi(const char16_t* pattern, const char16_t* end, const char16_t* text)
{
    return shielded<bool>(false, [&]() -> bool {
        if (!pattern || !end || !text || end < pattern) return false;
        return older::wwildmatchi(std::u16string_view(pattern, static_cast<std::size_t>(end - pattern)),
                                  std::u16string(text, wideLength(text)));
    });
}

VEXIL_EXPORT bool multiwildmatchi(const char* list, const char* text, char separator)
{
    return shielded<bool>(false, [&]() -> bool {
        if (!list || !text) return false;
        return older::multiwildmatchi(list, text, separator);
    });
}

VEXIL_EXPORT bool multiwwildmatchi(const char16_t* list, const char16_t* text, char16_t separator)
{
    return shielded<bool>(false, [&]() -> bool {
        if (!list || !text) return false;
        return older::multiwwildmatchi(std::u16string(list, wideLength(list)), std::u16string(text, wideLength(text)),
                                       separator);
    });
}

VEXIL_EXPORT bool multiwildmatchi_list(const char* list, const char* text, const MemberSet* set)
{
    return shielded<bool>(false, [&]() -> bool {
        if (!text) return false;
        // A null set becomes one shared empty set, and a null list becomes "". When both are
        // empty, multiwildmatchiList matches any text.
        static const MemberSet none;
        return older::multiwildmatchiList(list ? list : "", text, set ? *set : none);
    });
}

VEXIL_EXPORT void GroupCheckAndEnum(MemberSet* set, int number, const char* server)
{
    shielded([&] {
        if (!utility() || !set) return;
        // The server name is cut to 259 characters before it replaces the utility's server.
        if (server && *server) utility()->setServer(std::string(server).substr(0, 259));
        utility()->expandUserFilter(*set, number);
    });
}

VEXIL_EXPORT void wcstolower(char16_t* text)
{
    if (!text) return;
    // In place, so each unit by the program's case folding where that gives one unit (it may give more, as for
    // "\u00DF"; such units and surrogates stay).
    shielded([&] {
        for (char16_t* c = text; *c; ++c) {
            if (*c >= 0xD800 && *c <= 0xDFFF) continue;
            std::u16string one(1, *c);
            toLowerWide(one);
            if (one.size() == 1) *c = one[0];
        }
    });
}

VEXIL_EXPORT int validate_file_or_directory(const char* path)
{
    return shielded<int>(0, [&]() -> int {
        if (!path) return 0;
        const std::string text = path;
        // Only a drive-letter path such as "C:\Logs" is accepted: a letter, a colon and a
        // backslash, followed by at least nothing more. "C:" alone gives 0.
        if (text.size() <= 2 || !std::isalpha(static_cast<unsigned char>(text[0])) || text[1] != ':' || text[2] != '\\')
            return 0;
        const std::filesystem::path local = Vexil::WindowsPath::toLocal(text);
        struct stat info {};
        if (local.empty() || ::stat(local.c_str(), &info) != 0) return 0;
        // 2 for a directory, 1 for anything else that exists, and 0 for a path that stat cannot
        // reach.
        return S_ISDIR(info.st_mode) ? 2 : 1;
    });
}
