#include "installer/OlderWildMatch.h"

#include "installer/VexilUtility.h"

#include "collector/CSQLConnector.h"
#include "common/CommonFunctions.h"
#include "common/WildcardPattern.h"
#include "common/platform/WideText.h"

namespace older {

namespace {

// The "DMM:" diagnostics go to the utility's log while there is one and the level asks for them.
template <typename... Args>
void dmm(const char* format, Args... args)
{
    if (debugLevel <= 0) return;
    if (VexilUtility* u = VexilUtility::current()) u->log(LogKind::debugLog, format, args...);
}

template <typename String, typename Match>
bool walkList(const String& listIn, const String& text, typename String::value_type separator, Match matches, bool wide)
{
    String list = listIn;
    bool onMatch = true;
    if (!list.empty() && list.front() == '^') {
        dmm(wide ? "DMM: multiwwildmatchi - IS FALSE MATCH" : "DMM: multiwildmatchi - IS FALSE MATCH");
        list.erase(0, 1);
        onMatch = false;
    }
    // Every piece between separators, the last ending with the list; a piece that would start at the very end
    // (after a closing separator) is no piece.
    for (std::size_t start = 0; start < list.size();) {
        std::size_t end = list.find(separator, start);
        if (end == String::npos) end = list.size();
        if (matches(std::basic_string_view<typename String::value_type>(list).substr(start, end - start), text)) {
            dmm(wide ? "DMM: multiwwildmatchi - RETURN match == TRUE" : "DMM: multiwildmatchi - RETURN match == TRUE");
            return onMatch;
        }
        start = end + 1;
    }
    dmm(wide ? "DMM: multiwwildmatchi - RETURN match == FALSE" : "DMM: multiwildmatchi - RETURN match == FALSE");
    return !onMatch;
}

}  // namespace

// The older library counts and folds characters as its callers' texts hold them: bytes with single-byte folding,
// UTF-16 units with wide folding.
bool wildmatchi(std::string_view pattern, const std::string& text)
{
    using Vexil::WildcardPattern;
    return WildcardPattern::fromWildcards(pattern, true, WildcardPattern::Units::bytes).matches(text);
}

bool wwildmatchi(std::u16string_view pattern, const std::u16string& text)
{
    using Vexil::WildcardPattern;
    return WildcardPattern::fromWildcards(pattern, true, WildcardPattern::Units::utf16Units).matches(text);
}

bool multiwildmatchi(const std::string& list, const std::string& text, char separator)
{
    dmm("DMM: multiwildmatchi(%s,%s,%c)", list.c_str(), text.c_str(), separator);
    return walkList(list, text, separator, wildmatchi, false);
}

bool multiwwildmatchi(const std::u16string& list, const std::u16string& text, char16_t separator)
{
    if (debugLevel > 0)
        dmm("DMM: multiwwildmatchi(%s,%s,%s)", Vexil::toNarrow(list).c_str(), Vexil::toNarrow(text).c_str(),
            Vexil::toNarrow(std::u16string(1, separator)).c_str());
    return walkList(list, text, separator, wwildmatchi, true);
}

bool multiwildmatchiList(const std::string& list, const std::string& text,
                         const std::map<std::u16string, std::int32_t>& set)
{
    if (list.empty() && set.empty()) return true;
    if (multiwildmatchi(list, text, ',')) return true;
    const std::u16string wide = lowerWide(text);
    for (const auto& [key, value] : set) {
        std::u16string lower = key;
        toLowerWide(lower);
        if (lower == wide) return true;
    }
    return false;
}

}  // namespace older
